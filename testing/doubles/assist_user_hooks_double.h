// Test double of the user hooks of the assistance and factory-test
// package: the frame hook for unknown ids (refuses by default, keeps what
// it saw).
#pragma once
#include <cstdint>
#include <vector>

extern int g_assistReceiveBinResult;                        // -1: refuse
extern std::vector<std::vector<uint8_t>> g_assistReceiveBin;  // frames offered
void assist_user_hooks_reset(void);
