/*
 * Counts engine start and stop calls and passes them on to optional test hooks, once reset has
 * registered the two static functions with the kernel.
 */
#include "kavex_entry_double.h"
#include "qpos_kernel.h"

int g_kavexMainCalls = 0;
int g_kavexStopCalls = 0;
void (*g_kavexMainHook)(void) = nullptr;
void (*g_kavexStopHook)(void) = nullptr;

static void double_main(void)
{
    ++g_kavexMainCalls;
    if (g_kavexMainHook)
        g_kavexMainHook();
}

static void double_stop(void)
{
    ++g_kavexStopCalls;
    if (g_kavexStopHook)
        g_kavexStopHook();
}

void kavex_entry_double_reset(void)
{
    g_kavexMainCalls = 0;
    g_kavexStopCalls = 0;
    g_kavexMainHook = nullptr;
    g_kavexStopHook = nullptr;
    QPOS_SetEngineEntry(double_main, double_stop);
}

void kavex_entry_double_uninstall(void)
{
    // Counts and hooks keep their last values here; only the reset clears them.
    QPOS_SetEngineEntry(nullptr, nullptr);
}
