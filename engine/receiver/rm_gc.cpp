// Chip command builders (messages from port 3 to the chip link).
#include "rm_gc.h"

#include <cstring>

#include "qbp_bus.h"

// Builds chip commands in static buffers and hands them to the message bus. A queued message is
// read later from the same memory, so commands that can follow one another closely rotate through
// rings, while delay, PPS and PRN protect reuse one buffer each. Search requests are fetched,
// filled by the caller and then sent. Disable masks instead gather in one current message until
// RM_GC_sendDisable sends it and moves on.
RM_GC_RECORD gc;
uint16_t g_index_tcxo;
uint16_t g_index_sat;
uint16_t g_index_disable = 0xFFFF;

// The index wraps at the ring size: with size 6, 4 gives 5 and 5 gives 0.
static uint16_t ring_next(uint16_t index, uint16_t size) {
    uint16_t n = (uint16_t)(index + 1);
    return n >= size ? (uint16_t)0 : n;
}

void RM_GC_Init(void) {
    memset(&gc, 0, sizeof gc);
    // The zeroed disable buffers are rebuilt at the next RM_GC_getDisable;
    // a kept index would leave the current one without its header.
    g_index_disable = 0xFFFF;
}

void RM_GC_sendCmd(uint16_t tag, uint16_t code, int32_t value) {
    if (gc.cmd_index >= RM_GC_CMD_RING)
        gc.cmd_index = 0;
    // The index advances before use, so the first command after RM_GC_Init goes into slot 1, and a
    // slot is reused only after six commands.
    gc.cmd_index = ring_next(gc.cmd_index, RM_GC_CMD_RING);
    uint16_t* m = gc.cmd[gc.cmd_index];
    QBP_InitQbpMsg(m, RM_GC_CMD_WORDS, QBPMSG_GC_COMMAND, QBP_PORT_NAV);
    m[RM_GC_CMD_W_CODE] = code;
    qbp_put32(m, RM_GC_CMD_W_VALUE, (uint32_t)value);
    // The mask keeps just the tag bits, 13 to 15, so a larger tag cannot spill into the rest of
    // the flags word. Tag 2 becomes 0x4000.
    m[QBP_W_FLAGS] = (uint16_t)((m[QBP_W_FLAGS] & ~QBP_FLAG_TAG_MASK) |
                                ((uint16_t)(tag << QBP_FLAG_TAG_SHIFT) & QBP_FLAG_TAG_MASK));
    QBP_SendQbpMsg(m);
}

QbpMsg* RM_GC_getSat(void) {
    // The slot is taken here, not at sending, so a request that is fetched and then dropped still
    // uses up one of the 20.
    g_index_sat = ring_next(g_index_sat >= RM_GC_SAT_RING ? (uint16_t)0 : g_index_sat, RM_GC_SAT_RING);
    return QBP_InitQbpMsg(gc.sat[g_index_sat], RM_GC_SAT_WORDS, QBPMSG_GC_SAT_SEARCH, QBP_PORT_NAV);
}

void RM_GC_sendSat(QbpMsg* request) {
    if (request)
        QBP_SendQbpMsg(request);
}

void RM_GC_sendDelay(int16_t correction) {
    QBP_InitQbpMsg(gc.delay, RM_GC_DELAY_WORDS, QBPMSG_GC_DELAY, QBP_PORT_NAV);
    gc.delay[RM_GC_DELAY_W_SHIFT] = (uint16_t)correction;
    QBP_SendQbpMsg(gc.delay);
}

void RM_GC_sendTcxo(int16_t offsetHz, uint16_t uncertaintyHz, uint16_t reason) {
    g_index_tcxo = ring_next(g_index_tcxo >= RM_GC_TCXO_RING ? (uint16_t)0 : g_index_tcxo, RM_GC_TCXO_RING);
    uint16_t* m = gc.tcxo[g_index_tcxo];
    QBP_InitQbpMsg(m, RM_GC_TCXO_WORDS, QBPMSG_GC_TCXO, QBP_PORT_NAV);
    // Both quotients stay well inside 16 bits (|Hz| <= 65535 / 1.5754).
    m[RM_GC_TCXO_W_OFFSET] = (uint16_t)(int16_t)(offsetHz / 1.5754);
    // The conversion to ppb truncates: 1000 Hz gives 634.76 and is stored as 634.
    m[RM_GC_TCXO_W_UNC] = (uint16_t)(uint32_t)(uncertaintyHz / 1.5754);
    m[RM_GC_TCXO_W_REASON] = reason;
    QBP_SendQbpMsg(m);
}

void RM_GC_sendPps(int32_t edgeEpochMs, int16_t edgeSubCount, uint16_t periodMs,
                   uint16_t periodSubCount) {
    QBP_InitQbpMsg(gc.pps, RM_GC_PPS_WORDS, QBPMSG_GC_PPS, QBP_PORT_NAV);
    gc.pps[RM_GC_PPS_W_EDGE_SUB] = (uint16_t)edgeSubCount;
    qbp_put32(gc.pps, RM_GC_PPS_W_EDGE_MS, (uint32_t)edgeEpochMs);
    gc.pps[RM_GC_PPS_W_PERIOD_MS] = periodMs;
    gc.pps[RM_GC_PPS_W_PERIOD_SUB] = periodSubCount;
    QBP_SendQbpMsg(gc.pps);
}

void RM_GC_sendRtcWrite(QbpMsg* message) {
    if (message)
        QBP_SendQbpMsg(message);
}

QbpMsg* RM_GC_getDisable(void) {
    // The index 0xFFFF lies outside the ring and forces set-up on first use. Later calls return
    // the same message, so bits from several callers add up.
    if (g_index_disable >= RM_GC_DISABLE_RING) {
        g_index_disable = 0;
        QBP_InitQbpMsg(gc.disable[0], RM_GC_DISABLE_WORDS, QBPMSG_GC_DISABLE, QBP_PORT_NAV);
    }
    return gc.disable[g_index_disable];
}

void RM_GC_sendDisable(void) {
    uint16_t* m = RM_GC_getDisable();
    // With all four masks zero nothing is sent, and the message stays current for further bits.
    if (qbp_get32(m, RM_GC_DIS_W_GPS_SEARCH) == 0 && qbp_get32(m, RM_GC_DIS_W_GPS_TRACK) == 0 &&
        qbp_get32(m, RM_GC_DIS_W_SBAS_SEARCH) == 0 && qbp_get32(m, RM_GC_DIS_W_SBAS_TRACK) == 0)
        return;
    QBP_SendQbpMsg(m);
    g_index_disable = ring_next(g_index_disable, RM_GC_DISABLE_RING);
    // The next slot gets its header right away, because RM_GC_getDisable builds one only when the
    // index is out of range. This also wipes the masks sent a full ring ago.
    QBP_InitQbpMsg(gc.disable[g_index_disable], RM_GC_DISABLE_WORDS, QBPMSG_GC_DISABLE, QBP_PORT_NAV);
}

void RM_GC_sendRtcRead(QbpMsg* message) {
    if (message)
        QBP_SendQbpMsg(message);
}

void RM_GC_sendPrnProtect(int32_t mask) {
    QBP_InitQbpMsg(gc.prn_protect, RM_GC_PRN_PROTECT_WORDS, QBPMSG_GC_PRN_PROTECT, QBP_PORT_NAV);
    qbp_put32(gc.prn_protect, RM_GC_PROT_W_MASK, (uint32_t)mask);
    QBP_SendQbpMsg(gc.prn_protect);
}
