/*
 * Keeps a copy of each message sent, then passes it to the protocol log entry.
 */
#include "qbp_bus_double.h"
#include "krn_upcalls.h"

std::vector<std::vector<uint16_t>> g_qbpSentMsgs;

void qbp_bus_double_reset(void)
{
    g_qbpSentMsgs.clear();
}

void QBP_SendQbpMsg(uint16_t *msg)
{
    if (!msg)
        return;
    g_qbpSentMsgs.emplace_back(msg, msg + 3u + msg[2]);
    QPOS_dbgQbpData(msg);
}
