#include "qbp_bus_double.h"
#include "krn_upcalls.h"

#include <cstring>

std::vector<std::vector<uint16_t>> g_qbpSentMsgs;

void qbp_bus_double_reset(void)
{
    g_qbpSentMsgs.clear();
}

uint16_t *QBP_InitQbpMsg(uint16_t *buf, uint16_t words, uint16_t id, uint16_t sender)
{
    if (!buf || words < 3)
        return buf;
    memset(buf, 0, (size_t)words * 2u);
    buf[0] = id;
    buf[1] = (uint16_t)(sender & 0x1F);
    buf[2] = (uint16_t)(words - 3);
    return buf;
}

void QBP_SendQbpMsg(uint16_t *msg)
{
    if (!msg)
        return;
    g_qbpSentMsgs.emplace_back(msg, msg + 3u + msg[2]);
    QPOS_dbgQbpData(msg);
}
