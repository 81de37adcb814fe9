// The NMEA protocol package: package record, per-port initialisation, the
// input wrapper that cuts sentences from the port, the output wrapper with
// the per-port output mask, and the routine that feeds the NMEA subsystem.
#include <cstring>

#include "krn_trace.h"
#include "qbp_comops.h"
#include "nmea.h"

// Ties the NMEA ports to the message bus: NMEA_activate registers a table of callbacks, and each
// port runs them with its own context, which NMEA_proto_init has to reset first. Incoming
// sentences are cut into a ring of buffers, tagged with portIndex + 1 and posted; outgoing ones
// are filtered by that tag and by the port's sentence mask, then written. Bus messages update the
// mask and, only in the task that initialised port 0, go on to the subsystem. A posted buffer
// stays in use on the bus, so the receiver waits for its release before refilling it.
KAVEX_PROTOCOL_PACKAGE nmea_package;

#define NMEA_WRITE_MAX 4096  // longest port write

uint16_t NMEA_hosted_ports(void) {
    uint16_t n = USER_getComSubsHostedPortsNum();
    if (n < 1)
        return 1;
    return n > NMEA_MAX_PORTS ? (uint16_t)NMEA_MAX_PORTS : n;
}

// Compares the message addresses in the bus's pool with begin (included) and begin + bytes
// (excluded); a slot with marker 0 does not count, whatever pointer it holds.
int nmea_queued(const void* begin, size_t bytes) {
    const uint8_t* lo = static_cast<const uint8_t*>(begin);
    for (const QbpPoolSlot& s : QBP_qposMsgPool) {
        const uint8_t* m = reinterpret_cast<const uint8_t*>(s.qbpMsg);
        if (s.marker != 0 && m >= lo && m < lo + bytes)
            return 1;
    }
    return 0;
}

// Each input buffer adds 0 or 1, and so does each pending or ready request record that carries
// this port's tag, portIndex + 1.
uint16_t nmea_port_load(const void* inputArea, uint16_t portIndex) {
    uint16_t n = 0;
    for (uint16_t i = 0; i < NMEA_INPUT_BUFFERS; ++i)
        n = (uint16_t)(n + nmea_queued(static_cast<const uint8_t*>(inputArea) + (size_t)i * NMEA_INPUT_BUFFER_BYTES,
                                       NMEA_INPUT_BUFFER_BYTES));
    for (uint16_t i = 0; i < NMEA_request_count(); ++i)
        if ((NMEA_requests[i].state & (NMEA_REQ_PENDING | NMEA_REQ_READY)) && nmea_tag(NMEA_requests[i].msg) == portIndex + 1)
            ++n;
    return n;
}

// Clears the destination first, so that encoders reading fixed word numbers find 0 past the end of
// a short message; a null message gives all zeros.
void nmea_pad_copy(uint16_t* dst, const QbpMsg* msg) {
    memset(dst, 0, NMEA_LOCAL_WORDS * sizeof(uint16_t));
    if (!msg)
        return;
    uint32_t words = qbp_total_words(msg);
    if (words > NMEA_LOCAL_WORDS)
        words = NMEA_LOCAL_WORDS;
    memcpy(dst, msg, words * sizeof(uint16_t));
    if (qbp_id(msg) == QBPMSG_DATA_SATELLITE) {
        // Only whole items that the copy holds are read.
        uint32_t items = (words > 6 ? words - 6 : 0) / 22u;
        // With 50 words copied, (50 - 6) / 22 gives 2 items. If the length claims 3, it is cut to
        // 2 * 22 + 3 = 47, which the encoders divide by 22 to get 2 again.
        if (qbp_plen(msg) / 22u > items)
            dst[QBP_W_PLEN] = (uint16_t)(items * 22u + 3u);
    }
}

void NMEA_activate(void) {
    memset(&nmea_package, 0, sizeof nmea_package);
    nmea_package.key = NMEA_PROTOCOL_KEY;
    nmea_package.proto_init = NMEA_proto_init;
    nmea_package.in_wrapper = NMEA_receive_msg;
    nmea_package.out_wrapper = NMEA_send_message;
    nmea_package.proto_routine = NMEA_proto_routine;
    nmea_package.proto_subscribe = NMEA_proto_subscribe;
    PROTOCOL_add(&nmea_package);
}

int NMEA_proto_init(void* ctx, QPOS_MSG_PORT* port, uint16_t busPort, uint16_t portIndex) {
    NMEA_CONTEXT* c = static_cast<NMEA_CONTEXT*>(ctx);
    if (!c)
        return -1;
    memset(c, 0, sizeof *c);
    // Only port 0 gets an owner; the other contexts keep the null from memset, so their routine
    // does not feed the subsystem.
    if (portIndex == 0) {
        Init_Subsystem_NMEA(port);
        c->owner = QPOS_FindTask(nullptr);
    }
    c->crlfPending = 1;
    c->busPort = busPort;
    c->portIndex = portIndex;
    return 0;
}

int NMEA_receive_msg(void* ctx, uint16_t firstOctet, void* inputArea, QPOS_COM_PORT* port) {
    NMEA_CONTEXT* c = static_cast<NMEA_CONTEXT*>(ctx);
    if (firstOctet != '$') {
        if (Trace_LogLevel & TRACE_NMEA)
            QPOS_DbgMsgF("NMEA exp 0x%X recv 0x%X(%c)", 0x24u, (unsigned)firstOctet, (char)firstOctet);
        return -1;
    }
    if (!c || !inputArea)
        return 0;
    if (c->inIndex < 0 || c->inIndex >= NMEA_INPUT_BUFFERS)
        c->inIndex = 0;
    uint16_t* buf = static_cast<uint16_t*>(inputArea) + (size_t)c->inIndex * NMEA_INPUT_WORDS;
    // The port is not read while the sentence posted from this buffer eight
    // sentences ago still waits for its receivers, nor while its sentences
    // on the bus and its commands waiting for answers fill the port's eight
    // request records (after a while the oldest command is given up).
    uint32_t since = QPOS_getms();
    for (;;) {
        int held = nmea_queued(buf, NMEA_INPUT_BUFFER_BYTES);
        int late = (uint32_t)(QPOS_getms() - since) >= NMEA_INPUT_WAIT_MS;
        if (held && late) {
            KRN_TraceF("WARNING: NMEA port %u: input buffers full, sentence dropped\n", (unsigned)c->portIndex);
            return 0;
        }
        // A busy buffer is not reused even after the wait, as that would overwrite a message its
        // receivers still need; a full load only delays the read until the time is up.
        if (!held && (late || nmea_port_load(inputArea, c->portIndex) < NMEA_INPUT_BUFFERS))
            break;
        QPOS_Yield();
    }
    c->inIndex = (int16_t)((c->inIndex + 1) % NMEA_INPUT_BUFFERS);
    QBP_InitQbpMsg(buf, 3, QBPMSG_PROTO_NMEA, c->busPort);
    const size_t first = 2u * QBP_W_PAYLOAD;
    size_t n = 0;
    qbp_put_byte(buf, first + n++, '$');
    for (;;) {
        uint8_t b[2] = {0, 0};
        if (qbp_com_read(port, b, 1, 0) != 0)
            return 0;  // the line failed: the sentence is lost
        // The "$" is then stored at place 0, so "$GP$GPGLL" leaves only "$GPGLL".
        if (b[0] == '$')
            n = 0;  // a new sentence starts here
        qbp_put_byte(buf, first + n++, b[0]);
        if (b[0] == '\n')
            break;
        if (n >= NMEA_MAX_SENTENCE)
            return 0;  // too long: dropped
    }
    qbp_put_byte(buf, first + n, 0);
    buf[QBP_W_PLEN] = (uint16_t)(n + 1);
    nmea_set_tag(buf, (uint16_t)(c->portIndex + 1));
    QbpMsg* out = USER_protocol_receive_qbp(NMEA_PROTOCOL_KEY, c->portIndex, c->busPort, buf);
    if (out)
        QBP_SendQbpMsg(out);
    return 0;
}

int NMEA_send_message(void* ctx, QbpMsg* msg, void* outputArea, QPOS_COM_PORT* port) {
    (void)outputArea;
    NMEA_CONTEXT* c = static_cast<NMEA_CONTEXT*>(ctx);
    if (!c || !msg)
        return 0;
    // Comes before the filters, so even a message that is then held back gets the pending CR LF
    // written.
    if (c->crlfPending) {
        qbp_com_write(port, "\r\n", 2, 0);
        c->crlfPending = 0;
    }
    if (qbp_id(msg) != QBPMSG_PROTO_NMEA || qbp_sender(msg) == c->busPort)
        return 0;
    uint16_t tag = nmea_tag(msg);
    if (tag != 0 && tag != c->portIndex + 1)
        return 0;
    uint16_t len = qbp_plen(msg);
    if (len == 0)
        return 0;
    if (len > NMEA_WRITE_MAX)
        len = NMEA_WRITE_MAX;
    // The length word counts characters; the buffer holds at least that
    // many words, so the bytes are inside it.
    char text[NMEA_WRITE_MAX + 1];
    qbp_get_bytes(msg, 2u * QBP_W_PAYLOAD, text, len);
    text[len] = '\0';
    // A bit of 0 marks text that the mask does not govern; it passes even while the mask is still
    // 0 after initialisation.
    uint16_t bit = NMEA_calc_mask(text);
    if (bit != 0 && !(bit & c->sentenceMask))
        return 0;
    void* out = text;
    uint16_t outLen = len;
    USER_protocol_send_bin(NMEA_PROTOCOL_KEY, c->portIndex, c->busPort, msg, &out, &outLen);
    if (!out || outLen == 0)
        return 0;
    // The hook receives the addresses of both and may change them, so the length is capped again
    // before the narrowing cast.
    return qbp_com_write(port, out, (int16_t)(outLen > NMEA_WRITE_MAX ? NMEA_WRITE_MAX : outLen), 0);
}

int NMEA_proto_routine(void* ctx, QbpMsg* msg) {
    NMEA_CONTEXT* c = static_cast<NMEA_CONTEXT*>(ctx);
    if (!c || !msg)
        return 0;
    // Word 13 is read, hence the 14 words. A nonzero high byte in word 6 sets the mask to 0, which
    // stops every sentence that has a mask bit.
    if (qbp_id(msg) == QBPMSG_CFG_OUTPUT && qbp_total_words(msg) >= 14 && msg[7] == c->portIndex)
        c->sentenceMask = (msg[6] >> 8) == 0 ? msg[13] : 0;
    if (c->owner && QPOS_FindTask(nullptr) == c->owner && qbp_sender(msg) != NMEA_BUS_PORT)
        SubsNMEATask(msg);
    return 0;
}

int NMEA_proto_subscribe(void* ctx, const void* idList, uint16_t id, uint16_t busPort) {
    (void)idList;
    NMEA_CONTEXT* c = static_cast<NMEA_CONTEXT*>(ctx);
    if (!c)
        return -1;
    // Two buffers take turns, so the previous request stays intact while this one is sent; the
    // third call reuses the first buffer.
    uint16_t* m = c->subMsg[c->subIndex & 1];
    c->subIndex ^= 1;
    QBP_InitQbpMsg(m, 6, id, busPort);
    m[3] = QBPMSG_PROTO_NMEA;
    m[4] = 0;
    QBP_SendQbpMsg(m);
    return 0;
}

int NMEA_proto_close(void* ctx) {
    NMEA_CONTEXT* c = static_cast<NMEA_CONTEXT*>(ctx);
    if (c && c->owner && QPOS_FindTask(nullptr) == c->owner)
        Stop_Subsystem_NMEA();
    return 0;
}
