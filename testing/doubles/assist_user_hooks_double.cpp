/*
 * Answers the frame hook with a preset result and copies each non-null frame, so a test picks the
 * verdict first and inspects the offered bytes afterwards.
 */
#include "assist_user_hooks_double.h"

#include "agps_upcalls.h"

int g_assistReceiveBinResult = -1;
std::vector<std::vector<uint8_t>> g_assistReceiveBin;

void assist_user_hooks_reset(void) {
    g_assistReceiveBinResult = -1;
    g_assistReceiveBin.clear();
}

int USER_protocol_receive_bin(uint16_t key, uint16_t portIndex, uint16_t busPort,
                              const uint8_t* frame, uint16_t length) {
    (void)key; (void)portIndex; (void)busPort;
    if (frame)
        g_assistReceiveBin.emplace_back(frame, frame + length);
    return g_assistReceiveBinResult;
}
