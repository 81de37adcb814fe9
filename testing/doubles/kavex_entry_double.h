// Test double of the engine entry (kavex_main / kavex_stop): counts calls and
// runs the hooks a test installs.
#pragma once

extern int g_kavexMainCalls;
extern int g_kavexStopCalls;
extern void (*g_kavexMainHook)(void);
extern void (*g_kavexStopHook)(void);

void kavex_entry_double_reset(void);
