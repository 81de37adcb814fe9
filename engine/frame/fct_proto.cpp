// Factory-test protocol package.
#include "fct_proto.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "krn_trace.h"
#include "qbp_bus.h"
#include "qbp_comops.h"
#include "qposlib.h"
#include "sapp.h"

// Runs a test of one satellite signal as a protocol package of the host port, driven by bus
// messages. COM's tasks call the hooks registered in fct_package: init resets FCT_data and
// subscribes, and the routine passes each message to FCT_task, which turns track messages into
// measurements and three text messages. Those texts travel over the bus to FCT_send_message, which
// writes them to the serial port. FCT_data holds both the running results and the message buffers,
// one per kind, so building one message never overwrites another kind.
FCT_DATA FCT_data;
KAVEX_PROTOCOL_PACKAGE fct_package;

static const uint16_t FCT_subIds[4] = {QBPMSG_REGISTRATION, QBPMSG_DATA_CFG, QBPMSG_TRACK,
                                       QBPMSG_DEBUG_CHIP};

int FCT_activate(void) {
    // The record must not be linked while it is cleared; Kavex_activate_features empties the
    // package list before it calls here. in_wrapper stays null, so Com_UartTask offers this
    // package no input octets.
    memset(&fct_package, 0, sizeof fct_package);
    fct_package.key = FCT_PROTO_KEY;
    fct_package.proto_init = FCT_proto_init;
    fct_package.out_wrapper = FCT_send_message;
    fct_package.proto_routine = FCT_proto_routine;
    fct_package.proto_subscribe = FCT_proto_subscribe;
    PROTOCOL_add(&fct_package);
    return 0;
}

void FCT_initUtest(void) {
    FCT_data.minCn = 999;
    FCT_data.maxDrift = 0.0;
    FCT_data.lastOffset = 0.0;
    FCT_data.epochs = 0;
    // A missing key or a value outside 1 to 32 selects PRN 1. The range matters because FCT_task
    // shifts by testPrn - 1, which must stay within 0 to 31.
    int32_t prn = QPOSLIB_CfgGetInt32("Kavex:FactoryTestUtestPrn", 1);
    FCT_data.testPrn = (int16_t)((prn < 1 || prn > 32) ? 1 : prn);
}

static void FCT_subscribeSub(void) {
    uint16_t* m = FCT_data.subMsg;
    QBP_InitQbpMsg(m, 7, QBPMSG_SUBSCRIBE, FCT_BUS_PORT);
    for (int k = 0; k < 4; ++k)
        m[3 + k] = FCT_subIds[k];
    QBP_SendQbpMsg(m);
}

int FCT_proto_init(void* ctx, QPOS_MSG_PORT* port, uint16_t busPort, uint16_t portIndex) {
    (void)ctx; (void)busPort; (void)portIndex;
    FCT_data = FCT_DATA();
    FCT_initUtest();
    // The bus port is attached before subscribing and announcing the start, so that answers have a
    // port to arrive at.
    QBP_SetSubsQbpPort(FCT_BUS_PORT, port);
    FCT_subscribeSub();
    FCT_sendInfoMsg(QBPMSG_INFO_STARTED);
    if (Trace_LogLevel & TRACE_LIFECYCLE)
        QPOS_DbgMsgF("Factory test started");
    return 0;
}

int FCT_proto_subscribe(void* ctx, const void* arg, uint16_t request, uint16_t sender) {
    (void)ctx; (void)arg;
    uint16_t* m = FCT_data.hostSubMsg;
    // request becomes the message id, so one body serves both the subscribe and the unsubscribe
    // that COM_proto_subscribe asks for.
    QBP_InitQbpMsg(m, 4, request, (uint16_t)(sender & 0x1Fu));
    m[3] = QBPMSG_PROTO_FCT_TEXT;
    QBP_SendQbpMsg(m);
    return 0;
}

int FCT_proto_routine(void* ctx, QbpMsg* msg) {
    (void)ctx;
    if (msg)
        FCT_task(msg);
    return 0;
}

int FCT_send_message(void* ctx, QbpMsg* msg, void* buffer, QPOS_COM_PORT* port) {
    (void)ctx; (void)buffer;
    if (!msg || msg[QBP_W_ID] != QBPMSG_PROTO_FCT_TEXT || msg[QBP_W_PLEN] == 0)
        return 0;
    char text[FCT_TEXT_MAX + 1];
    // The payload-length word holds the value FCT_sendText stored there. It is used as a character
    // limit and capped at 127, so that the terminator still fits in text.
    size_t cap = msg[QBP_W_PLEN] < FCT_TEXT_MAX ? msg[QBP_W_PLEN] : FCT_TEXT_MAX;
    size_t n = qbp_copy_text(text, cap + 1, msg, 3, cap);
    if (n > 0)
        qbp_com_write(port, text, (int16_t)n, 0);
    return 0;
}

// ------------------------------------------------------------ builders

void FCT_sendInfoMsg(uint16_t id) {
    QBP_InitQbpMsg(FCT_data.infoMsg, 4, id, FCT_BUS_PORT);
    QBP_SendQbpMsg(FCT_data.infoMsg);
}

void FCT_sendGwCmd(uint16_t code, uint32_t value) {
    uint16_t* m = FCT_data.cmdMsg;
    QBP_InitQbpMsg(m, 6, QBPMSG_GC_COMMAND, FCT_BUS_PORT);
    m[3] = code;
    qbp_put32(m, 4, value);
    QBP_SendQbpMsg(m);
}

void FCT_sendHWConfig(void) {
    uint16_t* m = FCT_data.hwMsg;
    QBP_InitQbpMsg(m, 14, QBPMSG_CFG_HW, FCT_BUS_PORT);
    m[8] = 0xFFFF;
    m[9] = 0xFFFF;
    QBP_SendQbpMsg(m);
}

void FCT_sendOutputConfig(void) {
    // Hosted port 0's defaults as the storage would start them.
    SAPP_COM_DEFAULTS rec = {};
    rec.baud = 9600;
    rec.items[0] = 29;
    USER_SDK_SA_com_init(&rec, 1);
    uint16_t* m = FCT_data.portMsg;
    // com_configure reads word 6 as the port's protocol and words 10 and 11 as its speed. Of the
    // record the user hook may change, only baud is sent.
    QBP_InitQbpMsg(m, 42, QBPMSG_CFG_OUTPUT, FCT_BUS_PORT);
    m[6] = FCT_PROTO_KEY;
    qbp_put32(m, 10, rec.baud);
    QBP_SendQbpMsg(m);
}

void FCT_sendDisableMask(uint32_t mask) {
    uint16_t* m = FCT_data.disableMsg;
    QBP_InitQbpMsg(m, 12, QBPMSG_GC_DISABLE, FCT_BUS_PORT);
    qbp_put32(m, 4, mask);
    qbp_put32(m, 6, mask);
    qbp_put32(m, 8, 0xFFFFFFFFu);
    qbp_put32(m, 10, 0xFFFFFFFFu);
    QBP_SendQbpMsg(m);
}

// ------------------------------------------------------------ uTest

void FCT_collectUtestTrack(const QbpMsg* msg) {
    uint32_t words = qbp_total_words(msg);
    // Record i spans message words 18i .. 18i + 17; its clock value lies in
    // words 18i + 20 and 18i + 21. Only records present in the message.
    for (int32_t i = 0; i < FCT_data.channels; ++i) {
        uint32_t base = 18u * (uint32_t)i;
        // For i = 1 base is 18: the PRN is word 24 and the clock value words 38 and 39, so the
        // message needs at least 40 words.
        if (base + 21u >= words)
            return;
        if (msg[base + 6] != (uint16_t)FCT_data.testPrn)
            continue;
        // Both levels come in units of 1/256 and lose their fraction: 10240 gives 40, and 42 after
        // the correction. The sign of mean alone decides whether both get the correction.
        int16_t mean = (int16_t)((int16_t)msg[base + 9] / 256);
        int16_t min = (int16_t)((int16_t)msg[base + 10] / 256);
        if (mean > 0) {
            mean = (int16_t)(mean + 2);
            min = (int16_t)(min + 2);
        }
        FCT_data.meanCn = mean;
        FCT_data.minCn = min;
        double v = (double)qbp_get_i32(msg, base + 20);
        double offset = v * FCT_data.refFreq / 274877906944.0 / 1.57542e9 * 1000000.0;
        // The first epoch has no earlier offset to compare with and only stores its own. Later
        // epochs keep the largest step: offsets of 0.50 and then 0.75 give a drift of 250.
        if (FCT_data.epochs != 0) {
            double drift = std::fabs(FCT_data.lastOffset - offset) * 1000.0;
            if (drift > FCT_data.maxDrift)
                FCT_data.maxDrift = drift;
        }
        ++FCT_data.epochs;
        FCT_data.lastOffset = offset;
        return;
    }
}

static void FCT_sendText(int k, const char* text) {
    uint16_t* m = FCT_data.text[k];
    QBP_InitQbpMsg(m, FCT_TEXT_WORDS, QBPMSG_PROTO_FCT_TEXT, FCT_BUS_PORT);
    m[QBP_W_PLEN] = (uint16_t)qbp_put_text(m, 3, 2u * (FCT_TEXT_WORDS - 3u), text);
    QBP_SendQbpMsg(m);
}

void FCT_sendUtestResults(void) {
    char t[FCT_TEXT_MAX + 1];
    snprintf(t, sizeof t, "I= %3d, Q= %3d\n", (int)FCT_data.i, (int)FCT_data.q);
    FCT_sendText(0, t);
    snprintf(t, sizeof t, "Clock MaxDrift= %6.4f PPB\nClock Offset  = %6.4f PPM\n",
             FCT_data.maxDrift, FCT_data.lastOffset / 1000.0);
    FCT_sendText(1, t);
    snprintf(t, sizeof t, "MeanCN        = %3i.00\nMinCN         = %3i.00\n",
             (int)FCT_data.meanCn, (int)FCT_data.minCn);
    FCT_sendText(2, t);
}

void FCT_task(QbpMsg* msg) {
    uint32_t words = qbp_total_words(msg);
    switch (msg[QBP_W_ID]) {
    case QBPMSG_REGISTRATION:
        FCT_sendInfoMsg(QBPMSG_INFO_READY);
        break;
    case QBPMSG_SYNCHRONIZE:
        FCT_subscribeSub();
        FCT_sendInfoMsg(QBPMSG_INFO_READY);
        break;
    case QBPMSG_DATA_CFG: {
        if (words < 5)
            break;
        uint16_t section = msg[3];
        // The low three bits select the operation: 1 delivers data, which is taken here, and 0
        // asks for data, which is answered. Com_ConfigureRequest sends such a request with 0.
        uint16_t op = (uint16_t)(msg[4] & 7u);
        uint16_t sender = qbp_sender(msg);
        if (op == 1 && section == 15) {
            if (words < 21)
                break;
            FCT_data.channels = (int16_t)msg[20];
            // The whole part is in words 10 and 11, with a signed fraction in word 12: 16384 adds
            // 0.5 and -16384 subtracts 0.5.
            FCT_data.refFreq = (double)qbp_get32(msg, 10) + (double)(int16_t)msg[12] / 32768.0;
            FCT_sendGwCmd(10, 0);
            // For test PRN 5 the mask is ~0x10 = 0xFFFFFFEF, a set bit for each PRN but the tested
            // one.
            if (sender == QBP_PORT_REPLAY)
                FCT_sendDisableMask(~(1u << (FCT_data.testPrn - 1)));
        } else if (op == 0) {
            if (sender == QBP_PORT_REPLAY)
                FCT_sendHWConfig();
            else if (sender == QBP_PORT_HOST)
                FCT_sendOutputConfig();
        }
        break;
    }
    case QBPMSG_DEBUG_CHIP:
        if (words >= 6 && msg[3] == 1) {
            FCT_data.i = (int16_t)msg[4];
            FCT_data.q = (int16_t)msg[5];
        }
        break;
    case QBPMSG_TRACK:
        // If the test PRN is not in the message, the fields keep their previous values and the
        // reports repeat them.
        FCT_collectUtestTrack(msg);
        FCT_sendUtestResults();
        break;
    default:
        break;
    }
}
