#include "engine_diag_double.h"
#include "krn_upcalls.h"

std::vector<SystemTimeDiagCall> g_systemTimeDiagCalls;

void engine_diag_double_reset(void)
{
    g_systemTimeDiagCalls.clear();
}

int KRN_SystemTimeDiag(uint32_t getCount, uint32_t setCount, uint32_t msSinceSet,
                       int32_t diffMs)
{
    g_systemTimeDiagCalls.push_back({getCount, setCount, msSinceSet, diffMs});
    return 0;
}
