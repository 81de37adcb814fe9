/*
 * Copies each logged message into a list for the test; a null message is skipped.
 */
#include "protocol_log_double.h"
#include "krn_upcalls.h"

std::vector<std::vector<uint16_t>> g_protocolLogMsgs;

void protocol_log_double_reset(void)
{
    g_protocolLogMsgs.clear();
}

void QPOS_dbgQbpData(const uint16_t *msg)
{
    if (!msg)
        return;
    // Three header words plus the payload count in msg[2]: a count of 4 copies 7 words.
    uint32_t words = 3u + msg[2];
    g_protocolLogMsgs.emplace_back(msg, msg + words);
}
