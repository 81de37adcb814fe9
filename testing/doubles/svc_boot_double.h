// Test double of the chip boot (answers g_svcBootResult, 0 = success), the
// chip's reset and power controls (recorded), the chip line and the protocol
// log start and stop (nothing).
#pragma once
#include <utility>
#include <vector>

extern int g_svcBootResult;
extern int g_svcBootCalls;
extern int g_svcChipLineHeld;
extern std::vector<std::pair<int, int>> g_svcGpsControls;
void svc_boot_double_reset(void);
