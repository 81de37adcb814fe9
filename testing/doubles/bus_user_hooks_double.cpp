/*
 * Feeds the values a test has set into the platform hooks and records what the send hook is given.
 * Reset returns these variables to zero, which leaves the line speed alone and lets output
 * through.
 */
#include "bus_user_hooks_double.h"

#include "qbp_upcalls.h"

uint16_t g_busUserQposValues[20];
uint32_t g_busUserMaSpeed;
int g_busUserSendBinCalls;
uint16_t g_busUserSendBinLen;
int g_busUserSendBinDrop;

void bus_user_hooks_reset(void) {
    for (auto& v : g_busUserQposValues) v = 0;
    g_busUserMaSpeed = 0;
    g_busUserSendBinCalls = 0;
    g_busUserSendBinLen = 0;
    g_busUserSendBinDrop = 0;
}

void USER_SDK_QPOS_init(uint16_t* values) {
    for (int i = 0; i < 20; ++i) values[i] = g_busUserQposValues[i];
}

void USER_SDK_MA_init(uint32_t* speed) {
    if (g_busUserMaSpeed)
        *speed = g_busUserMaSpeed;
}

void USER_protocol_send_bin(uint16_t key, uint16_t portIndex, uint16_t busPort, QbpMsg* msg,
                            void** out, uint16_t* outLength) {
    (void)key; (void)portIndex; (void)busPort; (void)msg;
    ++g_busUserSendBinCalls;
    // Taken before a drop zeroes *outLength, so the test still sees the length that was offered.
    g_busUserSendBinLen = *outLength;
    if (g_busUserSendBinDrop) {
        *out = nullptr;
        *outLength = 0;
    }
}
