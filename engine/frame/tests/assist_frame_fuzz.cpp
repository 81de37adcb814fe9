// libFuzzer target over the assistance frame reader and input handlers: the
// input is the byte stream of the host port. The bus, the port and the
// hooks are small local stand-ins; every message sent is read whole so an
// overrun shows under the address sanitizer.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agps_proto.h"
#include "agps_upcalls.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "qbp_comops.h"
#include "qbp_ring.h"

uint32_t Trace_LogLevel = 0xFFFFFFFFu;

static const uint8_t* g_data;
static size_t g_size, g_pos;
static uint32_t g_sum;

struct QPOS_COM_PORT { int unused; };

int qbp_com_read(QPOS_COM_PORT*, void* buffer, int16_t length, uint16_t) {
    if (length < 1 || g_pos + (size_t)length > g_size)
        return -1;
    memcpy(buffer, g_data + g_pos, (size_t)length);
    g_pos += (size_t)length;
    if (length & 1)
        static_cast<uint8_t*>(buffer)[length] = 0;  // as the port objects do
    return 0;
}

int qbp_com_write(QPOS_COM_PORT*, const void* data, int16_t length, uint16_t) {
    for (int16_t i = 0; i < length; ++i) g_sum += static_cast<const uint8_t*>(data)[i];
    return 0;
}

void QBP_SendQbpMsg(uint16_t* msg) {
    for (uint32_t i = 0; i < qbp_total_words(msg); ++i) g_sum += msg[i];
}

// Nothing stays queued, so the ring gives its buffer at once.
QBP_MSG_RING QBP_epochRing;
int QBP_RingSend(QBP_MSG_RING*, const QbpMsg* msg) {
    QBP_SendQbpMsg(const_cast<uint16_t*>(msg));
    return 0;
}

void QPOS_DbgMsgF(const char* fmt, ...) {
    char t[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t, sizeof t, fmt, ap);
    va_end(ap);
}

void PROTOCOL_add(KAVEX_PROTOCOL_PACKAGE*) {}
void USER_protocol_send_bin(uint16_t, uint16_t, uint16_t, QbpMsg*, void**, uint16_t*) {}
QbpMsg* USER_protocol_receive_qbp(uint16_t, uint16_t, uint16_t, QbpMsg* m) { return m; }
QbpMsg* USER_protocol_send_qbp(uint16_t, QbpMsg* m) { return m; }
int USER_protocol_receive_bin(uint16_t, uint16_t, uint16_t, const uint8_t* f, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) g_sum += f[i];
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AGPS_INPUT_AREA area;
    alignas(8) static uint8_t slot[PROTOCOL_CONTEXT_BYTES];
    static QPOS_COM_PORT port;
    AGPS_CONTEXT* c = reinterpret_cast<AGPS_CONTEXT*>(slot);
    memset(slot, 0, sizeof slot);
    AGPS_3GPP_proto_init(c, nullptr, 1, 0);
    c->protoWord = size > 0 && (data[0] & 1) ? 0x0400 : 0;
    g_data = data;
    g_size = size;
    g_pos = 0;
    // The host-port reader: every non-zero octet is offered as a first octet.
    while (g_pos < g_size) {
        uint8_t first = g_data[g_pos++];
        if (first == 0) continue;
        AGPS_receiveUART(c, first, &area, &port);
        if (c->frameBytes != 0) __builtin_trap();
    }
    // The same bytes as a 0x0303 message for the output side.
    uint16_t msg[64] = {0};
    size_t n = size < sizeof msg ? size : sizeof msg;
    for (size_t i = 0; i < n; ++i)
        msg[i / 2] = (uint16_t)(msg[i / 2] | (data[i] << ((i & 1) ? 0 : 8)));
    msg[0] = QBPMSG_PROTO_AGPS_OUT;
    msg[2] = (uint16_t)(msg[2] % 62);
    uint8_t out[AGPS_MAX_FRAME];
    uint16_t len = AGPS_3GPP_BuildOutputMessage(msg, out);
    if (len > 112) __builtin_trap();
    for (uint16_t i = 0; i < len; ++i) g_sum += out[i];
    return 0;
}
