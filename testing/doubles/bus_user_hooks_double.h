// Test double of the user hooks the bus and chip link call: settable
// platform values and line speed, and a recording send hook that may drop.
#pragma once
#include <cstdint>

extern uint16_t g_busUserQposValues[20];   // copied into the platform values
extern uint32_t g_busUserMaSpeed;          // 0: leave the speed
extern int g_busUserSendBinCalls;
extern uint16_t g_busUserSendBinLen;       // length seen by the last call
extern int g_busUserSendBinDrop;           // 1: the hook drops the output
void bus_user_hooks_reset(void);
