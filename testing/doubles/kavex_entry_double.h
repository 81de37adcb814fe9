// Test double of the engine entry: a harness that runs its own tasks on the
// kernel installs these in place of kavex_main / kavex_stop; they count calls
// and run the hooks a test installs.
#pragma once

extern int g_kavexMainCalls;
extern int g_kavexStopCalls;
extern void (*g_kavexMainHook)(void);
extern void (*g_kavexStopHook)(void);

// Clears counts and hooks and makes the kernel's start and stop tasks run
// the double (until kavex_entry_double_uninstall).
void kavex_entry_double_reset(void);
// The start and stop tasks run the engine's own kavex_main / kavex_stop again.
void kavex_entry_double_uninstall(void);
