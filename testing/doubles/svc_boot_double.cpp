// Test double of the chip boot and the protocol log start and stop, until
// they are built: the boot answers success, the chip controls are recorded.
#include "svc_boot_double.h"

int g_svcBootResult = 0;
int g_svcBootCalls = 0;
int g_svcChipLineHeld = 0;
std::vector<std::pair<int, int>> g_svcGpsControls;

void svc_boot_double_reset(void)
{
    g_svcBootResult = 0;
    g_svcBootCalls = 0;
    g_svcChipLineHeld = 0;
    g_svcGpsControls.clear();
}

int KSF_SysBootGps(void)
{
    ++g_svcBootCalls;
    return g_svcBootResult;
}

int _KSF_SysGpsControl(int role, int level)
{
    g_svcGpsControls.push_back({role, level});
    return 0;
}

int KSF_SysChipLineHeld(void) { return g_svcChipLineHeld; }

void _KSF_QbpLogStart(void) {}
void _KSF_QbpLogStop(void) {}
