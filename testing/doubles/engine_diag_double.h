// Records of the system-time statistics reports (through the report's tap).
#pragma once
#include <cstdint>
#include <vector>

struct SystemTimeDiagCall {
    uint32_t getCount;
    uint32_t setCount;
    uint32_t msSinceSet;
    int32_t diffMs;
};
extern std::vector<SystemTimeDiagCall> g_systemTimeDiagCalls;
void engine_diag_double_reset(void);
