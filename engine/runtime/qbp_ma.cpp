// Chip-link tasks "MaRecv" and "MaSend".
#include "qbp_ma.h"
#include "qbp_ring.h"

#include "applog.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "qbp_comops.h"
#include "qbp_platform.h"

MA_SUBS_DATA MA_subs_data;
MA_LINK_WATCH MA_linkWatch;

namespace {
QPOS_MSG g_stopMsg;

// A pending signal 0x200 (the serial object's notice) is cleared after each
// frame; when it was the only pending signal it is reported.
void clear_rx_notice(uint16_t line) {
    uint16_t old = QPOS_ChangeSignal(0, 0x0200);
    if (old == 0x0200)
        QPOS_AssertHandler(line, "MA_receiver", (uint16_t)sizeof("MA_receiver"));
}

// The chip line ended while the link runs (the serial layer made it a null
// port, whose reads never end: the task waits there until the stop).
void line_ended(void) {
    if (__atomic_load_n(&MA_linkWatch.ended, __ATOMIC_RELAXED))
        return;
    __atomic_store_n(&MA_linkWatch.ended, 1, __ATOMIC_RELEASE);
    KSF_LogMsg("ERROR: MA_receiver: the GPS chip line ended (hang-up, end of file or read error): "
               "no message from the chip until the engine is started again\n");
}

// Codes of the chip command 0x0705 (word 3) that stop, sleep or start it.
enum { kCmdStop = 1, kCmdStart = 4, kCmdSleep = 5, kCmdStartAssisted = 12 };

// The chip told to stop or sleep is quiet until it is told to start.
void watch_command(const QbpMsg* m) {
    if (qbp_id(m) != QBPMSG_GC_COMMAND || qbp_plen(m) < 1)
        return;
    const uint16_t code = m[QBP_W_PAYLOAD];
    if (code == kCmdStop || code == kCmdSleep)
        __atomic_store_n(&MA_linkWatch.quiet, 1, __ATOMIC_RELEASE);
    else if (code == kCmdStart || code == kCmdStartAssisted)
        __atomic_store_n(&MA_linkWatch.quiet, 0, __ATOMIC_RELEASE);
}
}  // namespace

void MA_GetLinkWatch(MA_LINK_WATCH* out) {
    out->running = __atomic_load_n(&MA_linkWatch.running, __ATOMIC_ACQUIRE);
    out->ended = __atomic_load_n(&MA_linkWatch.ended, __ATOMIC_ACQUIRE);
    out->quiet = __atomic_load_n(&MA_linkWatch.quiet, __ATOMIC_ACQUIRE);
    out->lastRxMs = __atomic_load_n(&MA_linkWatch.lastRxMs, __ATOMIC_RELAXED);
}

int Init_Subsystem_Ma(void) {
    QPOS_Forbid();
    // Cleared from a static copy: the record (about 41 KB) does not fit on a
    // task stack as a temporary.
    static const MA_SUBS_DATA cleared = MA_SUBS_DATA();
    MA_subs_data = cleared;
    QBP_InitLinkState(&MA_subs_data.link);
    MA_subs_data.speed = 115200;
    QBP_InitQbpMsg(MA_subs_data.versionMsg, 6, QBPMSG_DEBUG_VERSION, QBP_PORT_CHIP);
    qbp_put32(MA_subs_data.versionMsg, 4, MA_VERSION_REQUEST);
    QBP_InitQbpMsg(MA_subs_data.syncMsg, 4, QBPMSG_SYNCHRONIZE, QBP_PORT_CHIP);
    USER_SDK_MA_init(&MA_subs_data.speed);
    MA_subs_data.running = 1;
    __atomic_store_n(&MA_linkWatch.lastRxMs, KRN_GetTime(), __ATOMIC_RELAXED);
    __atomic_store_n(&MA_linkWatch.ended, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&MA_linkWatch.quiet, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&MA_linkWatch.running, 1, __ATOMIC_RELEASE);
    QPOS_CreateTask(&MA_subs_data.recvTask, "MaRecv", MA_QbpReceiverTask, 70, 1000);
    QPOS_CreateTask(&MA_subs_data.sendTask, "MaSend", MA_QbpSenderTask, 71, 1000);
    QPOS_Permit();
    return 0;
}

int Stop_Subsystem_Ma(void) {
    if (!MA_subs_data.running)
        return 0;
    QPOS_Forbid();
    MA_subs_data.running = 0;
    __atomic_store_n(&MA_linkWatch.running, 0, __ATOMIC_RELEASE);
    KAVEX_CloseSubsComPort(0);  // wakes a task blocked on the line
    MA_subs_data.com = nullptr;
    QPOS_Permit();
    g_stopMsg = QPOS_MSG();
    QPOS_PutMsg(&MA_subs_data.port, &g_stopMsg);
    QBP_CleanSubsQbpPort(QBP_PORT_CHIP);
    return 0;
}

void MA_QbpReceiverTask(void) {
    MA_SUBS_DATA* d = &MA_subs_data;
    QPOS_Forbid();
    QPOS_COM_PORT* com = KAVEX_OpenSubsComPort(0);
    if (com)
        qbp_com_set_speed(com, d->speed);
    d->com = com;
    QPOS_Permit();
    if (!com || qbp_com_set_task(com, 6, 0x0200, &d->recvTask) != 0)
        return;
    // The receive buffers as a ring: a frame is not read into a buffer that
    // a receiver has not taken yet.
    QBP_MSG_RING ring = QBP_RING_OVER(&d->rxBuffers[0][0], QBP_RECV_MAX_WORDS, MA_RX_BUFFERS, 0);
    ring.next = (uint16_t)((d->rxIndex + 1) % MA_RX_BUFFERS);
    while (d->running) {
        uint16_t* buf = QBP_RingNext(&ring);
        if (buf)
            d->rxIndex = (uint16_t)((buf - &d->rxBuffers[0][0]) / QBP_RECV_MAX_WORDS);
        uint16_t* into = buf ? buf : d->rxDropped;
        d->errorReported = 0;
        for (;;) {
            int octet = PROTOCOL_get_first_octet(com);
            if (octet == 0 && !d->running)
                return;
            if (KAVEX_ReadQbpMsgFromUart(&d->link, (uint16_t)octet, com, into) == 0)
                break;
            clear_rx_notice(72);
            if (QBP_globalState == 0 && !d->errorReported) {
                QPOS_AssertHandler(76, "MA_receiver", (uint16_t)sizeof("MA_receiver"));
                d->errorReported = 1;
            }
            if (!d->running)
                return;
            if (QPOS_ComLost(com))
                line_ended();
        }
        clear_rx_notice(81);
        __atomic_store_n(&MA_linkWatch.lastRxMs, KRN_GetTime(), __ATOMIC_RELAXED);
        if (!buf)
            continue;
        if (Trace_LogLevel & TRACE_CHIP_LINK)
            QPOS_DbgMsgF("INFO: RX: QBPMSG 0x%04x plen=%04x Sub=%02x @%lu", (unsigned)qbp_id(buf),
                         (unsigned)qbp_plen(buf), (unsigned)qbp_sender(buf),
                         (unsigned long)QPOS_getms());
        if (qbp_id(buf) == QBPMSG_INFO_START)
            __atomic_store_n(&MA_linkWatch.quiet, 0, __ATOMIC_RELEASE);
        buf[QBP_W_FLAGS] |= QBP_FLAG_FROM_CHIP;
        QBP_SendQbpMsg(buf);
    }
}

void MA_QbpSenderTask(void) {
    MA_SUBS_DATA* d = &MA_subs_data;
    QPOS_InitPort(&d->port, 0x0004, &d->sendTask);
    QBP_SetSubsQbpPort(QBP_PORT_CHIP, &d->port);
    QPOS_Forbid();
    QPOS_COM_PORT* com = KAVEX_OpenSubsComPort(0);
    if (com)
        d->com = com;
    QPOS_Permit();
    if (!com)
        return;
    QBP_SendUart(&d->link, com, d->syncMsg);
    while (d->running) {
        QBP_WaitMsg(QBP_PORT_CHIP);
        while (d->running && QBP_IsMsgAvailable(QBP_PORT_CHIP) == 0) {
            if (QBP_IsQbpMsg(QBP_PORT_CHIP) == -1) {
                QBP_GetMsg(QBP_PORT_CHIP);  // the stop message
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(QBP_PORT_CHIP);
            if (!m)
                continue;
            // Larger than the send buffer: never sent.
            if (qbp_total_words(m) > QBP_SEND_MAX_WORDS) {
                QPOS_AssertHandler(85, "MA_sender", (uint16_t)sizeof("MA_sender"));
                continue;
            }
            if (qbp_id(m) == QBPMSG_SYNCHRONIZE && qbp_plen(m) >= 1 && m[QBP_W_PAYLOAD] == 0) {
                d->syncMsg[QBP_W_PAYLOAD] = 1;
                QBP_SendUart(&d->link, com, d->syncMsg);
            }
            if (QBP_SendUart(&d->link, com, m) == 0)
                watch_command(m);
            if (Trace_LogLevel & TRACE_CHIP_LINK)
                QPOS_DbgMsgF("INFO: TX: QBPMSG 0x%04x plen=%04x Sub=%02x @%lu",
                             (unsigned)qbp_id(m), (unsigned)qbp_plen(m),
                             (unsigned)qbp_sender(m), (unsigned long)QPOS_getms());
            if (d->versionCountdown-- == 0) {
                QBP_SendUart(&d->link, com, d->versionMsg);
                d->versionCountdown = MA_VERSION_COUNTDOWN;
            }
        }
    }
}
