// libFuzzer target over the $PQLM decoder: the input is a burst of lines as
// the host port's input wrapper posts them (each line a QBPMSG_PROTO_NMEA
// message of at most 128 characters, tagged for one of the hosted ports).
// Every configuration request the decoder sends is answered as the storage
// would (section data, written or refused, the data words taken from the
// input), so the request records, echoes and replies run too. The bus, the
// port and the hooks are small local stand-ins; every message sent is read
// whole so an overrun shows under the address sanitizer.
//
// First input byte: bit 0 ends each line with its correct checksum and
// CR LF, bit 1 answers the requests, bits 2-3 the hosted port count - 1,
// bits 4-5 the answers' status (0 data, 1 written, 2 refused, 3 from the
// operation).
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "krn_trace.h"
#include "nmea.h"
#include "qbp_bus.h"
#include "qbp_comops.h"
#include "qbp_ring.h"

uint32_t Trace_LogLevel = 0xFFFFFFFFu;

static uint32_t g_sum;
static uint16_t g_ports = 1;
static uint16_t g_pending[64][NMEA_W_CMDOUT];
static int g_pendingCount;

struct QPOS_COM_PORT { int unused; };

static void read_whole(const uint16_t* m) {
    uint32_t words = qbp_total_words(m);
    if (qbp_id(m) == QBPMSG_PROTO_NMEA) {
        // The length word counts characters; the text and its NUL are inside.
        size_t n = m[QBP_W_PLEN];
        for (size_t i = 0; i <= n; ++i) g_sum += qbp_get_byte(m, 2u * QBP_W_PAYLOAD + i);
        if (qbp_get_byte(m, 2u * QBP_W_PAYLOAD + n) != 0) __builtin_trap();
        return;
    }
    for (uint32_t i = 0; i < words; ++i) g_sum += m[i];
}

void QBP_SendQbpMsg(uint16_t* msg) {
    if (!msg) return;
    read_whole(msg);
    if (qbp_id(msg) == QBPMSG_DATA_CFG && qbp_sender(msg) == NMEA_BUS_PORT && g_pendingCount < 64 &&
        qbp_total_words(msg) <= NMEA_W_CMDOUT) {
        memset(g_pending[g_pendingCount], 0, sizeof g_pending[0]);
        memcpy(g_pending[g_pendingCount], msg, qbp_total_words(msg) * 2u);
        ++g_pendingCount;
    }
}
void QBP_SetSubsQbpPort(uint16_t, QPOS_MSG_PORT*) {}
// Nothing stays queued, so the text rings give their buffers at once.
int QBP_RingSendWords(QBP_MSG_RING*, const QbpMsg* msg, uint32_t) {
    QBP_SendQbpMsg(const_cast<uint16_t*>(msg));
    return 0;
}
// No receiver: nothing posted stays queued.
QbpPoolSlot QBP_qposMsgPool[QBP_POOL_SLOTS];
void KRN_TraceF(const char*, ...) {}
void QPOS_Yield(void) {}

void QPOS_DbgMsgF(const char* fmt, ...) {
    char t[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t, sizeof t, fmt, ap);
    va_end(ap);
}
void QPOS_AssertHandler(uint16_t, const char*, uint16_t) {}
void QPOS_Delay(uint32_t) {}
// Time moves on with every reading, so waiting commands get given up too.
static uint32_t g_ms;
uint32_t QPOS_getms(void) { return g_ms += 700; }
QPOS_TASK* QPOS_FindTask(const char*) { return nullptr; }
int qbp_com_read(QPOS_COM_PORT*, void*, int16_t, uint16_t) { return -1; }
int qbp_com_write(QPOS_COM_PORT*, const void*, int16_t length, uint16_t) { return length; }

void PROTOCOL_add(KAVEX_PROTOCOL_PACKAGE*) {}
void PROTOCOL_complete_switch(uint16_t, uint16_t) {}
uint16_t USER_getComSubsHostedPortsNum(void) { return g_ports; }
QbpMsg* USER_protocol_routine(uint16_t, QbpMsg* m) { return m; }
int USER_protocol_decoder(uint16_t, QbpMsg*) { return -1; }
QbpMsg* USER_protocol_receive_qbp(uint16_t, uint16_t, uint16_t, QbpMsg* m) { return m; }
QbpMsg* USER_protocol_send_qbp(uint16_t, QbpMsg* m) { return m; }
void USER_protocol_send_bin(uint16_t, uint16_t, uint16_t, QbpMsg*, void**, uint16_t*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    g_ports = (uint16_t)(((mode >> 2) & 3) + 1);
    g_pendingCount = 0;
    g_ms = 0;
    static QPOS_MSG_PORT port;
    Init_Subsystem_NMEA(&port);
    // As the port configuration echo would: NMEA on every hosted port.
    for (uint16_t p = 0; p < g_ports; ++p) {
        uint16_t cfg[42] = {0};
        QBP_InitQbpMsg(cfg, 42, QBPMSG_CFG_OUTPUT, 7);
        cfg[7] = p;
        qbp_put32(cfg, 12, 0x1FFF);
        SubsNMEATask(cfg);
    }

    size_t pos = 1;
    uint16_t tagPort = 0;
    static uint16_t in[NMEA_INPUT_BUFFERS][NMEA_INPUT_WORDS];
    int slot = 0;
    while (pos < size) {
        // One line: up to a line feed, at most 128 characters with the end.
        char line[NMEA_MAX_SENTENCE + 8];
        size_t n = 0;
        while (pos < size && data[pos] != '\n' && n < NMEA_MAX_SENTENCE - 6) line[n++] = (char)data[pos++];
        if (pos < size) ++pos;
        line[n] = '\0';
        size_t len = strlen(line);
        if (mode & 1) {
            unsigned x = 0;
            for (size_t i = 1; i < len; ++i) x ^= (uint8_t)line[i];
            len += (size_t)snprintf(line + len, sizeof line - len, "*%02X\r\n", x);
        }
        uint16_t* m = in[slot];
        slot = (slot + 1) % NMEA_INPUT_BUFFERS;
        QBP_InitQbpMsg(m, 3, QBPMSG_PROTO_NMEA, 1);
        qbp_put_text(m, QBP_W_PAYLOAD, 2u * (NMEA_INPUT_WORDS - QBP_W_PAYLOAD), line);
        m[QBP_W_PLEN] = (uint16_t)(len + 1);
        nmea_set_tag(m, (uint16_t)(tagPort + 1));
        tagPort = (uint16_t)((tagPort + 1) % g_ports);
        SubsNMEATask(m);
    }

    if (mode & 2) {
        // The storage's answers, in order, their data words from the input.
        size_t k = 1;
        for (int i = 0; i < g_pendingCount; ++i) {
            const uint16_t* r = g_pending[i];
            static uint16_t a[NMEA_LOCAL_WORDS];
            uint16_t words = 64;
            QBP_InitQbpMsg(a, words, QBPMSG_DATA_CFG_RESPONSE, 7);
            for (uint16_t w = 6; w < words; ++w, k += 2)
                a[w] = (uint16_t)((k < size ? data[k] << 8 : 0) | (k + 1 < size ? data[k + 1] : 0));
            a[3] = r[3];
            uint16_t status = (uint16_t)((mode >> 4) & 3);
            if (status == 3) status = (r[4] & 7u) == 0 ? 0 : 1;
            else if (status == 2) status = 3;
            a[4] = (uint16_t)((r[4] & 0xFF00u) | status);
            a[5] = r[5];
            nmea_set_tag(a, nmea_tag(r));
            SubsNMEATask(a);
            if (r[3] == 3 && (r[4] & 7u) != 0) {
                // A written section 3 is echoed as well.
                QBP_InitQbpMsg(a, 8, QBPMSG_CFG_USER, 7);
                a[6] = r[6];
                a[7] = r[7];
                nmea_set_tag(a, nmea_tag(r));
                SubsNMEATask(a);
            }
        }
    }
    // Every request that is still pending holds a terminated text.
    for (uint16_t i = 0; i < NMEA_request_count(); ++i) {
        const NMEA_REQUEST& r = NMEA_requests[i];
        if (!(r.state & NMEA_REQ_PENDING)) continue;
        char t[NMEA_MAX_SENTENCE + 2];
        size_t n = qbp_copy_text(t, sizeof t, r.msg, QBP_W_PAYLOAD, NMEA_MAX_SENTENCE + 1);
        if (n > NMEA_MAX_SENTENCE) __builtin_trap();
    }
    return 0;
}
