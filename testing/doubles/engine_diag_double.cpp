// Records the system-time reports through the real report's test tap.
#include "engine_diag_double.h"
#include "svc_internal.h"

std::vector<SystemTimeDiagCall> g_systemTimeDiagCalls;

namespace {
void tap(uint32_t getCount, uint32_t setCount, uint32_t msSinceSet, int32_t diffMs)
{
    g_systemTimeDiagCalls.push_back({getCount, setCount, msSinceSet, diffMs});
}
struct Install {
    Install() { g_KRN_SystemTimeDiagTap = tap; }
} s_install;
}  // namespace

void engine_diag_double_reset(void)
{
    g_systemTimeDiagCalls.clear();
    g_KRN_SystemTimeDiagTap = tap;
}
