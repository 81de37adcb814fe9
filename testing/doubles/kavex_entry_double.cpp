#include "kavex_entry_double.h"
#include "krn_upcalls.h"

int g_kavexMainCalls = 0;
int g_kavexStopCalls = 0;
void (*g_kavexMainHook)(void) = nullptr;
void (*g_kavexStopHook)(void) = nullptr;

void kavex_entry_double_reset(void)
{
    g_kavexMainCalls = 0;
    g_kavexStopCalls = 0;
    g_kavexMainHook = nullptr;
    g_kavexStopHook = nullptr;
}

void kavex_main(void)
{
    ++g_kavexMainCalls;
    if (g_kavexMainHook)
        g_kavexMainHook();
}

void kavex_stop(void)
{
    ++g_kavexStopCalls;
    if (g_kavexStopHook)
        g_kavexStopHook();
}
