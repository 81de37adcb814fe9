// Assistance frame protocol package: framing, bit fields, acknowledges and
// the output frames of the assistance subsystem's reports.
#include "agps_proto.h"

#include <cmath>
#include <cstring>

#include "agps_upcalls.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qbp_comops.h"
#include "qposlib.h"

// Receives assistance frames from a host port and sends the subsystem's reports back out in the
// same frame layout. AGPS_proto_activate fills this table and registers it, so the port code works
// through its entries. On input, AGPS_receiveUART collects a frame in the input area,
// AGPS_msgCheck tests its end, AGPS_3GPP_msgHandler acts on it and AGPS_receiveError answers a
// refusal. On output, AGPS_3GPP_BuildOutputMessage turns a message into a frame with the bit-field
// writer and the out wrapper writes it to the port. Both directions share AGPS_CONTEXT, whose
// portIndex must be set by the init entry first, since it tags acknowledges and selects the
// messages a port sends.
KAVEX_PROTOCOL_PACKAGE agps_3gpp_package;

static const char AGPS_PREFIX_V1[AGPS_PREFIX_LEN + 1] = "#!GSMA";
static const char AGPS_PREFIX_V2[AGPS_PREFIX_LEN + 1] = "KAP200";

// ------------------------------------------------------------ bit fields

void AGPS_init(AGPS_BITS* b, void* buf, uint32_t size) {
    b->buf = static_cast<uint8_t*>(buf);
    b->size = size;
    b->pos = 0;
    b->overrun = 0;
}

int AGPS_putData(AGPS_BITS* b, uint32_t value, int n) {
    if (!b || n < 1 || n > 32)
        return -1;
    // Room for the whole field is checked before the first bit is written, so a refused field
    // changes neither the buffer nor the position.
    if (b->pos + (uint32_t)n > b->size * 8u) {
        b->overrun = 1;
        return -1;
    }
    for (int i = n - 1; i >= 0; --i) {
        uint32_t byte = b->pos >> 3;
        // Bits fill each byte from the top: position 10 gives byte 1 and mask 0x20.
        uint8_t mask = (uint8_t)(0x80u >> (b->pos & 7u));
        // Zero bits are cleared explicitly, so the result does not depend on what the buffer held
        // before.
        if ((value >> i) & 1u)
            b->buf[byte] = (uint8_t)(b->buf[byte] | mask);
        else
            b->buf[byte] = (uint8_t)(b->buf[byte] & ~mask);
        ++b->pos;
    }
    return 0;
}

uint32_t AGPS_getData(AGPS_BITS* b, int n) {
    if (!b || n < 1 || n > 32)
        return 0;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        // Stays 0 past the end. The position still advances there, so a caller can read all its
        // fields and test the overrun mark once afterwards.
        uint32_t bit = 0;
        if (b->pos < b->size * 8u)
            bit = (b->buf[b->pos >> 3] >> (7u - (b->pos & 7u))) & 1u;
        else
            b->overrun = 1;
        v = (v << 1) | bit;
        ++b->pos;
    }
    return v;
}

int32_t AGPS_getSigned(AGPS_BITS* b, int n) {
    uint32_t v = AGPS_getData(b, n);
    // Copies the field's top bit into all higher bits: for n = 4, binary 1010 becomes 0xFFFFFFFA,
    // which is -6. A 32-bit field is already full width, and a shift by 32 would be undefined.
    if (n >= 1 && n < 32 && (v & (1u << (n - 1))))
        v |= ~((1u << n) - 1u);
    return (int32_t)v;
}

void AGPS_skip(AGPS_BITS* b, int n) {
    // Moves without looking at the buffer size; a later AGPS_getData beyond the end sets the
    // overrun mark.
    if (b && n > 0)
        b->pos += (uint32_t)n;
}

uint8_t AGPS_ChecksumCreate(const uint8_t* data, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = (uint8_t)(sum + data[i]);
    return sum;
}

int AGPS_msgCheck(const uint8_t* frame, size_t len) {
    // 12 is a frame with an empty payload: 6 prefix, 1 id, 2 length and 3 closing bytes. The test
    // also keeps the indexes counted back from len in range.
    if (len < 12)
        return AGPS_CODE_NO_STAR;
    if (frame[len - 3] != '*')
        return AGPS_CODE_NO_STAR;
    if (frame[len - 1] != 0x0D)
        return AGPS_CODE_NO_CR;
    // The sum covers everything up to and including the '*' at len - 3, and is compared with the
    // byte just before the CR.
    if (AGPS_ChecksumCreate(frame, len - 2) != frame[len - 2])
        return AGPS_CODE_CHECKSUM;
    return AGPS_CODE_OK;
}

// ------------------------------------------------------------ package

int AGPS_proto_activate(void) {
    // Entries of the table not assigned below stay zero.
    memset(&agps_3gpp_package, 0, sizeof agps_3gpp_package);
    agps_3gpp_package.key = AGPS_PROTO_KEY;
    agps_3gpp_package.proto_init = AGPS_3GPP_proto_init;
    agps_3gpp_package.in_wrapper = AGPS_3GPP_proto_in_wrapper;
    agps_3gpp_package.out_wrapper = AGPS_3GPP_proto_out_wrapper;
    agps_3gpp_package.proto_routine = AGPS_proto_routine;
    agps_3gpp_package.proto_subscribe = AGPS_proto_subscribe;
    PROTOCOL_add(&agps_3gpp_package);
    return 0;
}

void AGPS_init_data(void) {}

int AGPS_3GPP_proto_init(void* ctx, QPOS_MSG_PORT* port, uint16_t busPort, uint16_t portIndex) {
    (void)port;
    if (!ctx)
        return -1;
    AGPS_CONTEXT* c = static_cast<AGPS_CONTEXT*>(ctx);
    c->busPort = busPort;
    c->portIndex = portIndex;
    return 0;
}

int AGPS_proto_subscribe(void* ctx, const void* arg, uint16_t request, uint16_t sender) {
    (void)arg;
    if (!ctx)
        return -1;
    AGPS_CONTEXT* c = static_cast<AGPS_CONTEXT*>(ctx);
    // Two buffers are used in turn, so a new subscription does not overwrite the message handed to
    // the bus just before it.
    c->subIndex = (uint16_t)((c->subIndex + 1u) % 2u);
    uint16_t* m = c->subMsg[c->subIndex];
    QBP_InitQbpMsg(m, AGPS_W_SUB, request, sender);
    m[QBP_W_PAYLOAD] = QBPMSG_PROTO_AGPS_OUT;
    QBP_SendQbpMsg(m);
    return 0;
}

int AGPS_proto_routine(void* ctx, QbpMsg* msg) {
    if (!ctx || !msg)
        return 0;
    AGPS_CONTEXT* c = static_cast<AGPS_CONTEXT*>(ctx);
    // The length is tested before words 6 and 7 are read. The word kept here decides in
    // AGPS_receiveError which kind of acknowledge the port gets.
    if (msg[QBP_W_ID] == QBPMSG_CFG_OUTPUT && qbp_plen(msg) >= 5 && msg[7] == c->portIndex)
        c->protoWord = msg[6];
    return 0;
}

void AGPS_3GPP_IN_QBP_SendQbpMsg(uint16_t portIndex, uint16_t busPort, QbpMsg* msg) {
    // The hook decides what goes on: the message it returns is sent, and null drops it.
    QbpMsg* m = USER_protocol_receive_qbp(AGPS_PROTO_KEY, portIndex, busPort, msg);
    if (m)
        QBP_SendQbpMsg(m);
}

// Outputs are built in a few static buffers, the location report once per
// fix: each goes out as a copy from the per-epoch ring, so a receiver that
// lags still reads every one.
void AGPS_3GPP_OUT_QBP_SendQbpMsg(QbpMsg* msg) {
    QbpMsg* m = USER_protocol_send_qbp(AGPS_PROTO_KEY, msg);
    if (!m)
        return;
    // A message longer than the ring's limit is sent directly instead.
    if (qbp_total_words(m) <= QBP_EPOCH_RING_WORDS)
        (void)QBP_RingSend(&QBP_epochRing, m);
    else
        QBP_SendQbpMsg(m);
}

// ------------------------------------------------------------ acknowledges

void AGPS_responseNativeAck(uint16_t tag, uint16_t* msg, uint16_t protocol, uint16_t id,
                            uint16_t code) {
    QBP_InitQbpMsg(msg, AGPS_W_NATIVE_ACK, QBPMSG_PROTO_AGPS_OUT, QBP_PORT_AGPS_ACK);
    // The tag is merged in after the header has been set up, keeping the other flag bits. The out
    // wrapper reads it back to pick the port.
    msg[QBP_W_FLAGS] = (uint16_t)(msg[QBP_W_FLAGS] | ((tag << QBP_FLAG_TAG_SHIFT) & QBP_FLAG_TAG_MASK));
    // The high byte of this word is the frame version. It is 0 here, so the acknowledge goes out
    // with AGPS_PREFIX_V1.
    msg[3] = AGPS_OUT_ACK;
    msg[4] = protocol;
    msg[5] = id;
    msg[6] = code;
    QBP_SendQbpMsg(msg);
}

void AGPS_responseGenericAck(uint16_t tag, uint16_t* msg, uint16_t id, uint16_t code,
                             uint16_t extra, uint16_t flags) {
    QBP_InitQbpMsg(msg, AGPS_W_GENERIC_ACK, QBPMSG_DATA_CMD_RESPONSE, QBP_PORT_AGPS_ACK);
    msg[QBP_W_FLAGS] = (uint16_t)(msg[QBP_W_FLAGS] | ((tag << QBP_FLAG_TAG_SHIFT) & QBP_FLAG_TAG_MASK));
    // Success mark, the reverse of the code: 1 for code 0, otherwise 0.
    msg[3] = code == 0 ? 1 : 0;
    msg[4] = id;
    msg[5] = flags;
    msg[6] = code;
    msg[7] = extra;
    QBP_SendQbpMsg(msg);
}

void AGPS_receiveError(AGPS_CONTEXT* c, uint16_t protocol, uint16_t id, uint16_t code) {
    // Ports are tagged from 1 because the out wrapper takes tag 0 as meant for every port;
    // portIndex 0 gives tag 1.
    uint16_t tag = (uint16_t)(c->portIndex + 1u);
    uint16_t active = (uint16_t)(c->protoWord >> 8);
    if (active == 0x04 || active == 0x01)
        AGPS_responseNativeAck(tag, c->nativeAck, protocol, id, code);
    else
        AGPS_responseGenericAck(tag, c->genericAck, id, code, 0, protocol);
}

// ------------------------------------------------------------ receiving

// Version (1 or 2) of the prefix starting with octet b, 0 for none.
static int agps_prefix_version(uint8_t b) {
    // The two prefixes differ in their first octet, so one octet is enough to tell them apart.
    if (b == (uint8_t)AGPS_PREFIX_V1[0])
        return 1;
    if (b == (uint8_t)AGPS_PREFIX_V2[0])
        return 2;
    return 0;
}

// 1 when the n bytes at p could start a frame (they match the beginning of
// one of the prefixes).
static int agps_prefix_candidate(const uint8_t* p, size_t n) {
    // Only the bytes at hand are compared, so a prefix cut off by the end of the buffer still
    // counts: "KA" is a candidate, "KB" is not.
    if (n > AGPS_PREFIX_LEN)
        n = AGPS_PREFIX_LEN;
    if (n == 0)
        return 0;
    return memcmp(p, AGPS_PREFIX_V1, n) == 0 || memcmp(p, AGPS_PREFIX_V2, n) == 0;
}

// Byte source of one call: bytes kept from a refused attempt, then the port.
typedef struct AGPS_RX {
    uint8_t* buf;
    // Valid bytes at the front of buf. The port is read only for what these do not cover.
    size_t have;
    QPOS_COM_PORT* port;
} AGPS_RX;

// Makes the first `want` bytes available; -1 when the port fails,
// AGPS_COM_TIMEOUT when the bytes stop coming.
static int agps_need(AGPS_RX* rx, size_t want) {
    if (want > AGPS_MAX_FRAME)
        return -1;
    while (rx->have < want) {
        size_t chunk = want - rx->have;
        int r = qbp_com_read(rx->port, rx->buf + rx->have, (int16_t)chunk, AGPS_COM_GAP);
        if (r != 0)
            return r == AGPS_COM_TIMEOUT ? r : -1;
        // Counted only after the whole chunk has arrived, so a failed read leaves `have` at the
        // last complete request.
        rx->have += chunk;
    }
    return 0;
}

// A frame whose bytes stopped coming is answered as a short one; what
// follows is read as a new first octet.
static int agps_cut_short(AGPS_CONTEXT* c, AGPS_RX* rx) {
    c->frameBytes = 0;
    // The id is at index 6, so it is known only when at least 7 bytes were taken; otherwise the
    // answer carries 0.
    AGPS_receiveError(c, 4, rx->have > 6 ? rx->buf[6] : 0, AGPS_CODE_NO_STAR);
    return AGPS_RX_REFUSED;
}

// Drops the bytes before the first frame candidate at or after `from`;
// 1 when one remains, 0 when every byte was dropped.
static int agps_resync(AGPS_RX* rx, size_t from) {
    for (size_t p = from; p < rx->have; ++p)
        if (agps_prefix_candidate(rx->buf + p, rx->have - p)) {
            // The source and destination can overlap, hence memmove. The candidate must end up at
            // buf[0], where the receive loop expects each frame to start.
            memmove(rx->buf, rx->buf + p, rx->have - p);
            rx->have -= p;
            return 1;
        }
    rx->have = 0;
    return 0;
}

int AGPS_receiveUART(AGPS_CONTEXT* c, uint16_t firstOctet, AGPS_INPUT_AREA* area,
                     QPOS_COM_PORT* port) {
    // The range test comes before the cast, which would otherwise turn 0x0123 into 0x23, the '#'
    // that opens a prefix.
    if (!c || !area || firstOctet > 0xFF || !agps_prefix_version((uint8_t)firstOctet))
        return AGPS_RX_NOT_MINE;
    AGPS_RX rx = {area->frame, 0, port};
    rx.buf[0] = (uint8_t)firstOctet;
    rx.have = 1;
    // Outcome of the latest finished attempt. It is returned when a following candidate ends in a
    // failed read, so a frame already handled is still reported as such.
    int result = AGPS_RX_NOT_MINE;
    // One candidate frame per pass. Bytes left in the buffer are worked off here because the
    // caller has no count of them.
    for (;;) {
        int version = agps_prefix_version(rx.buf[0]);
        const char* prefix = version == 2 ? AGPS_PREFIX_V2 : AGPS_PREFIX_V1;
        c->frameBytes = 1;
        int prefixOk = 1;
        // Octets are fetched one at a time, so a mismatch is noticed without waiting for octets
        // that may never come.
        for (size_t i = 1; i < AGPS_PREFIX_LEN; ++i) {
            if (agps_need(&rx, i + 1) != 0) {
                c->frameBytes = 0;
                return result;
            }
            c->frameBytes = (int16_t)(i + 1);
            if (rx.buf[i] != (uint8_t)prefix[i]) {
                prefixOk = 0;
                break;
            }
        }
        if (!prefixOk) {
            // Not a frame after all; a prefix may start among the octets read.
            c->frameBytes = 0;
            result = AGPS_RX_NOT_MINE;
            // The search starts at 1 so that each pass drops at least one byte. After "##" the
            // second '#' is kept as a new start.
            if (!agps_resync(&rx, 1))
                return result;
            continue;
        }
        // The id first: a frame cut short after it is answered with it.
        int got = agps_need(&rx, AGPS_PREFIX_LEN + 1);
        if (got == 0)
            got = agps_need(&rx, AGPS_PREFIX_LEN + 3);
        if (got == AGPS_COM_TIMEOUT)
            return agps_cut_short(c, &rx);
        // A port failure other than a timeout is not answered; the previous outcome is returned.
        if (got != 0) {
            c->frameBytes = 0;
            return result;
        }
        uint8_t id = rx.buf[6];
        uint32_t len = ((uint32_t)rx.buf[7] << 8) | rx.buf[8];
        // Checked before the payload is read, as the frame buffer is sized for AGPS_MAX_PAYLOAD.
        // This exit does not search the bytes already read for another prefix.
        if (len > AGPS_MAX_PAYLOAD) {
            if (Trace_LogLevel & TRACE_AGPS)
                QPOS_DbgMsgF("ERR: bad sz: %d", (int)len);
            c->frameBytes = 0;
            return AGPS_RX_TOO_LONG;
        }
        // A payload of 2 bytes gives 6 + 3 + 2 + 3 = 14.
        size_t total = AGPS_PREFIX_LEN + 3 + len + 3;
        got = agps_need(&rx, total);
        if (got == AGPS_COM_TIMEOUT)
            return agps_cut_short(c, &rx);
        if (got != 0) {
            c->frameBytes = 0;
            return result;
        }
        c->frameBytes = (int16_t)total;
        int code = AGPS_msgCheck(rx.buf, total);
        // The handler sees only frames whose '*', CR and sum were right.
        if (code == AGPS_CODE_OK)
            code = AGPS_3GPP_msgHandler(c, rx.buf, area, (uint16_t)version);
        c->frameBytes = 0;
        if (code != AGPS_CODE_OK) {
            AGPS_receiveError(c, 4, id, (uint16_t)code);
            result = AGPS_RX_REFUSED;
        } else {
            result = 0;
        }
        // A frame whose end did not check out may have run into the next
        // frame: look for a prefix inside it. Bytes read past a frame are
        // the start of the next one.
        size_t from = (code >= AGPS_CODE_NO_STAR && code <= AGPS_CODE_CHECKSUM) ? 1 : total;
        if (!agps_resync(&rx, from))
            return result;
    }
}

int AGPS_3GPP_proto_in_wrapper(void* ctx, uint16_t firstOctet, void* inputArea, QPOS_COM_PORT* port) {
    return AGPS_receiveUART(static_cast<AGPS_CONTEXT*>(ctx), firstOctet,
                            static_cast<AGPS_INPUT_AREA*>(inputArea), port);
}

// ------------------------------------------------------------ sending

uint32_t AGPS_uncertaintyCode(uint32_t metres) {
    // Inverse of 10 x (1.1^K - 1), rounded down. The division is in whole numbers, so anything
    // under 10 m gives 0; 100 m gives log(11) / log(1.1) = 25.16, code 25. The cap of 127 fits the
    // 7-bit field.
    double k = std::log((double)(metres / 10u) + 1.0) / std::log(1.1);
    return k >= 127.0 ? 127u : (uint32_t)k;
}

uint32_t AGPS_altUncertaintyCode(uint32_t metres) {
    // The same for 45 x (1.025^K - 1): under 45 m gives 0, and 100 m counts as 2 steps, log(3) /
    // log(1.025) = 44.49, code 44.
    double k = std::log((double)(metres / 45u) + 1.0) / std::log(1.025);
    return k >= 127.0 ? 127u : (uint32_t)k;
}

// Clamped conversion toward zero.
static int32_t agps_clamp_i32(double v) {
    // True only for NaN, which differs from itself. NaN and out-of-range values are caught first
    // because converting them to an integer is undefined.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return (-2147483647 - 1);
    return (int32_t)v;
}

static uint32_t agps_kmh(uint16_t cms) {
    // Centimetres per second to whole km/h, a factor of 0.036: 1000 becomes 36. The largest input
    // times 225 still fits 32 bits.
    return (uint32_t)cms * 225u / 6250u;
}

// Kind 128; bits written to b, the id and payload length returned.
static int agps_measurement_location(const QbpMsg* m, AGPS_BITS* b, uint8_t* id, uint16_t* len) {
    uint16_t fix = m[6];
    if (fix != 2 && fix != 3)
        return -1;
    // A 3D fix adds 16 bits of altitude and 8 of its uncertainty, the 3 bytes between lengths 19
    // and 22. Any change to the fields below must keep these lengths in step.
    int is3d = fix == 3;
    *id = 0x13;
    *len = is3d ? 22 : 19;
    AGPS_putData(b, qbp_get32(m, 4) & 0xFFFFFFu, 24);
    AGPS_putData(b, is3d ? 0x90u : 0x30u, 8);
    double lat = QPOSLIB_DBL_qbp2dbl(m + 10);
    double lon = QPOSLIB_DBL_qbp2dbl(m + 13);
    double alat = std::fabs(lat);
    double n = std::floor(alat * 8388608.0 / 90.0);
    // Sign and magnitude: -45 degrees gives sign 1 and code 4194304. At 90 degrees the scaled
    // value is 8388608, one more than 23 bits hold, so it is capped. NaN fails both tests and
    // gives 0.
    uint32_t latCode = n >= 8388607.0 ? 8388607u : (n > 0.0 ? (uint32_t)n : 0u);
    AGPS_putData(b, lat < 0.0 ? 1u : 0u, 1);
    AGPS_putData(b, latCode, 23);
    // Two's complement in 24 bits: -90 degrees scales to -4194304, sent as 0xC00000.
    AGPS_putData(b, (uint32_t)agps_clamp_i32(lon * 16777216.0 / 360.0) & 0xFFFFFFu, 24);
    if (is3d) {
        // The word is read as signed, so 0xFFF6 is -10 and is sent as sign 1, magnitude 10. For
        // -32768 the magnitude needs the cap below to fit 15 bits.
        int32_t alt = (int16_t)m[16];
        uint32_t mag = (uint32_t)(alt < 0 ? -alt : alt);
        if (mag > 0x7FFFu)
            mag = 0x7FFFu;
        AGPS_putData(b, alt < 0 ? 1u : 0u, 1);
        AGPS_putData(b, mag, 15);
    }
    AGPS_putData(b, 0, 1);
    AGPS_putData(b, AGPS_uncertaintyCode(qbp_get32(m, 18)), 7);
    AGPS_putData(b, 0, 1);
    AGPS_putData(b, AGPS_uncertaintyCode(qbp_get32(m, 20)), 7);
    AGPS_putData(b, m[22] & 0xFFu, 8);
    if (is3d) {
        AGPS_putData(b, 0, 1);
        AGPS_putData(b, AGPS_altUncertaintyCode(m[17]), 7);
    }
    AGPS_putData(b, 0, 1);
    AGPS_putData(b, m[23], 7);
    // These 4 + 3 + 9 bits make two full bytes, so the speed and its uncertainty start on byte
    // boundaries.
    AGPS_putData(b, 2, 4);
    AGPS_putData(b, 0, 3);
    AGPS_putData(b, m[7], 9);
    AGPS_putData(b, agps_kmh(m[8]), 16);
    // 0xFFFF is passed on as 0xFF. Other values are capped below, since AGPS_putData keeps just
    // the low 8 bits and 256 would be sent as 0.
    uint32_t unc = m[9] == 0xFFFFu ? 0xFFu : agps_kmh(m[9]);
    AGPS_putData(b, unc > 0xFFu ? 0xFFu : unc, 8);
    return 0;
}

static int agps_sdb_status(const QbpMsg* m, AGPS_BITS* b, uint8_t* id, uint16_t* len) {
    uint32_t mask = qbp_get32(m, 8);
    uint32_t k = 0;
    for (int p = 0; p < 32; ++p)
        if (mask & (1u << p))
            ++k;
    *id = 0x0A;
    *len = (uint16_t)((14u * k + 42u) / 8u);
    // The fixed fields take 10 + 8 + 5 + 4 + 8 = 35 bits and each entry 14; the 42 in the length
    // is 35 plus 7 to round up. Eight entries are 147 bits, so 19 bytes.
    AGPS_putData(b, m[4], 10);
    AGPS_putData(b, m[5], 8);
    AGPS_putData(b, k, 5);
    AGPS_putData(b, m[6], 4);
    AGPS_putData(b, m[7], 8);
    // Entries go out from the highest number to the lowest. Bit prn - 1 of the mask selects them,
    // and the data byte is found by prn, not by how many entries were written.
    for (int prn = 32; prn >= 1; --prn)
        if (mask & (1u << (prn - 1))) {
            AGPS_putData(b, (uint32_t)prn, 6);
            AGPS_putData(b, qbp_get_byte(m, 20u + (size_t)(prn - 1)), 8);
        }
    return 0;
}

uint16_t AGPS_3GPP_BuildOutputMessage(const QbpMsg* m, uint8_t* out) {
    if (!m || !out || m[QBP_W_ID] != QBPMSG_PROTO_AGPS_OUT)
        return 0;
    // Word 3 holds both: 0x0280 is version 2, kind 128.
    uint16_t kind = (uint16_t)(m[3] & 0xFFu);
    uint16_t version = (uint16_t)(m[3] >> 8);
    uint32_t words = qbp_total_words(m);
    const char* prefix;
    // Version 0, as in messages that leave the high byte unset, is sent like version 1.
    if (version <= 1) {
        prefix = AGPS_PREFIX_V1;
    } else if (version == 2) {
        prefix = AGPS_PREFIX_V2;
    } else {
        if (Trace_LogLevel & TRACE_AGPS)
            QPOS_DbgMsgF("COM: agps err ver 0x%x ver %d", (unsigned)kind, (int)version);
        return 0;
    }
    if (Trace_LogLevel & TRACE_AGPS)
        QPOS_DbgMsgF("COM: agps msgid 0x%x ver %d", (unsigned)kind, (int)version);
    memcpy(out, prefix, AGPS_PREFIX_LEN);
    uint8_t* payload = out + AGPS_PREFIX_LEN + 3;
    // Clears the payload so that the unused bits after the last field go out as 0.
    memset(payload, 0, AGPS_MAX_PAYLOAD);
    AGPS_BITS b;
    AGPS_init(&b, payload, 128);
    uint8_t id = 0;
    uint16_t len = 0;
    switch (kind) {
    case AGPS_OUT_MEAS_LOCATION:
        // Each kind tests the message size before its words are read; this one reads up to word
        // 23.
        if (words < 24 || agps_measurement_location(m, &b, &id, &len) != 0)
            return 0;
        break;
    case AGPS_OUT_FW_VERSION:
        if (words < 48)
            return 0;
        id = 0x0D;
        len = 88;
        for (size_t i = 0; i < 88; ++i)
            payload[i] = qbp_get_byte(m, 8 + i);
        break;
    case AGPS_OUT_SDB_STATUS:
        if (words < 26)
            return 0;
        agps_sdb_status(m, &b, &id, &len);
        break;
    case AGPS_OUT_ACK:
        if (words < 7)
            return 0;
        id = 0x00;
        len = 2;
        payload[0] = (uint8_t)(m[5] & 0xFFu);
        payload[1] = (uint8_t)(m[6] & 0xFFu);
        break;
    case AGPS_OUT_GPS_INIT:
        if (words < 5)
            return 0;
        id = 0x01;
        len = 1;
        payload[0] = (uint8_t)(m[4] & 0xFFu);
        break;
    default:
        return 0;
    }
    out[6] = id;
    out[7] = (uint8_t)(len >> 8);
    out[8] = (uint8_t)(len & 0xFFu);
    // For a payload of 2 bytes the '*' is at 11, the sum at 12 and the CR at 13. The sum must come
    // after the header and the '*' are in place, because it covers them.
    size_t star = AGPS_PREFIX_LEN + 3 + len;
    out[star] = '*';
    out[star + 1] = AGPS_ChecksumCreate(out, star + 1);
    out[star + 2] = 0x0D;
    return (uint16_t)(star + 3);
}

int AGPS_3GPP_proto_out_wrapper(void* ctx, QbpMsg* msg, void* outputArea, QPOS_COM_PORT* port) {
    (void)outputArea;
    if (!ctx || !msg || msg[QBP_W_ID] != QBPMSG_PROTO_AGPS_OUT)
        return 0;
    AGPS_CONTEXT* c = static_cast<AGPS_CONTEXT*>(ctx);
    uint16_t tag = (uint16_t)(msg[QBP_W_FLAGS] >> QBP_FLAG_TAG_SHIFT);
    // A tagged message is sent only by the port it names; an untagged one passes here on every
    // port.
    if (tag != 0 && tag != c->portIndex + 1u)
        return 0;
    uint8_t frame[AGPS_MAX_FRAME];
    uint16_t len = AGPS_3GPP_BuildOutputMessage(msg, frame);
    if (len == 0)
        return 0;
    void* out = frame;
    // The hook gets the addresses of the pointer and the length and can change either, so both are
    // tested again before the write.
    USER_protocol_send_bin(AGPS_PROTO_KEY, c->portIndex, c->busPort, msg, &out, &len);
    if (out && len)
        qbp_com_write(port, out, (int16_t)len, 0);
    return 0;
}
