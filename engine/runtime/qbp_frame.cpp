// Chip-link frame writer and reader, log records.
#include "qbp_frame.h"

#include "krn_trace.h"
#include "qbp_layout.h"
#include "qbp_comops.h"
#include "qposlib.h"

// Turns bus messages into chip-link frames and back. Sending converts the message to link words,
// wraps them in a start mark, length, clock, sequence number and end mark, and writes them in
// chunks; receiving reads the same fields in order, checks them and converts the words in the
// caller's buffer. QBP_LINK_STATE carries the sequence numbers of one line and has to be set up
// with QBP_InitLinkState before use. QBP_globalState is shared by all lines and decides whether a
// gap in the numbers is reported.
uint16_t QBP_globalState = 3;

void QBP_InitLinkState(QBP_LINK_STATE* link) {
    if (!link)
        return;
    link->flags = 0;
    // The first frame carries the restart mark; next_seq keeps only the low seven bits, so later
    // frames go without it.
    link->txSeq = QBP_SEQ_RESTART;
    link->rxSeq = 0;
}

void QBP_SetState(uint16_t state) {
    QPOS_Forbid();
    QBP_globalState = state;
    QPOS_Permit();
}

namespace {

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)(v & 0xFFu);
}
inline uint16_t get_be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// Sequence numbers run from 0 to 127 and then start again: (127 + 1) & 0x7F is 0.
inline uint16_t next_seq(uint16_t seq) { return (uint16_t)((seq + 1) & 0x7Fu); }

// Two send buffers, so that a second sender (the other line) does not
// overwrite a frame that is still being written while the first waits.
struct SendBuffer {
    int busy;
    uint16_t link[QBP_SEND_MAX_WORDS];
    uint8_t wire[2 * QBP_SEND_MAX_WORDS + QBP_FRAME_OVERHEAD];
};
SendBuffer g_send[2];

// Converts msg into link words (N words); -1 when no layout or too large.
int32_t to_link(const QbpMsg* msg, uint16_t* link, uint32_t maxWords) {
    uint32_t n = qbp_total_words(msg);
    if (n > maxWords)
        return -1;
    if (QBP_ConvertEndiannessN(link, msg, 0, n) != 0)
        return -1;
    return (int32_t)n;
}

int32_t build(QBP_LINK_STATE* link, const QbpMsg* msg, uint32_t ms, uint16_t* linkWords,
              uint8_t* out, uint32_t outBytes) {
    if (!link || !msg || !out)
        return -1;
    int32_t n = to_link(msg, linkWords, QBP_SEND_MAX_WORDS);
    // The fixed fields take 8 bytes before the message words and 4 after them.
    if (n < 0 || (uint32_t)n * 2 + QBP_FRAME_OVERHEAD > outBytes)
        return -1;
    out[0] = 0xFC;
    out[1] = 0xD2;
    put_be16(out + 2, (uint16_t)n);
    put_be16(out + 4, (uint16_t)(ms & 0xFFFFu));
    put_be16(out + 6, (uint16_t)(ms >> 16));
    uint8_t* p = out + 8;
    for (int32_t k = 0; k < n; ++k) {  // link words go low byte first
        // A link word holds a 16-bit value with its bytes swapped, so low byte first puts the high
        // byte on the wire first: id 0x0701 is link word 0x0107 and goes out as 07 01.
        p[2 * k] = (uint8_t)(linkWords[k] & 0xFFu);
        p[2 * k + 1] = (uint8_t)(linkWords[k] >> 8);
    }
    p += 2 * n;
    put_be16(p, link->txSeq);
    p[2] = 0x12;
    p[3] = 0x34;
    // Reached only once the frame is complete, so a refused message uses up no number.
    link->txSeq = next_seq(link->txSeq);
    return n * 2 + QBP_FRAME_OVERHEAD;
}

void unhandled(const char* who, uint16_t id) {
    if (Trace_LogLevel & TRACE_QBP_ERROR)
        QPOS_DbgMsgF("ERROR: %s: Unhandled QBPMSG 0x%04x", who, id);
}

int read_exact(QPOS_COM_PORT* port, void* buf, uint32_t n) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        // The serial calls take an int16_t length, so longer transfers are split well below 32767
        // bytes.
        uint32_t chunk = n > 4096 ? 4096 : n;
        if (qbp_com_read(port, p, (int16_t)chunk, 0) != 0)
            return -1;
        p += chunk;
        n -= chunk;
    }
    return 0;
}

}  // namespace

int32_t qbp_frame_build(QBP_LINK_STATE* link, const QbpMsg* msg, uint32_t ms, uint8_t* out,
                        uint32_t outBytes) {
    // One scratch array for all callers, so two calls must not overlap. QBP_SendUart uses the
    // array of its own send buffer instead.
    static uint16_t linkWords[QBP_SEND_MAX_WORDS];
    return build(link, msg, ms, linkWords, out, outBytes);
}

int QBP_SendUart(QBP_LINK_STATE* link, QPOS_COM_PORT* port, QbpMsg* msg) {
    if (!link || !msg)
        return -1;
    // With both buffers busy the message is refused at once with -1, not queued.
    SendBuffer* sb = !g_send[0].busy ? &g_send[0] : !g_send[1].busy ? &g_send[1] : nullptr;
    if (!sb)
        return -1;
    int32_t bytes = build(link, msg, QPOS_getms(), sb->link, sb->wire, sizeof sb->wire);
    if (bytes < 0) {
        // Building also fails for a message that is too large; only a missing layout is traced as
        // unhandled.
        if (QBP_GetLayout(msg, 0, nullptr) == nullptr)
            unhandled("QBP_SendUart", qbp_id(msg));
        return -1;
    }
    sb->busy = 1;
    int rc = 0;
    for (int32_t off = 0; off < bytes && rc == 0;) {
        int32_t chunk = bytes - off > 4096 ? 4096 : bytes - off;
        if (qbp_com_write(port, sb->wire + off, (int16_t)chunk, 0) != 0)
            rc = -1;
        off += chunk;
    }
    sb->busy = 0;
    return rc;
}

// The caller has already read firstOctet. A failed check returns at once and leaves the rest of
// the frame unread, and the buffer may by then hold part of a message.
int QBP_ReceiveUart(QBP_LINK_STATE* link, uint16_t firstOctet, QPOS_COM_PORT* port,
                    uint16_t* buffer, uint16_t maxWords) {
    if (!link || !buffer)
        return -1;
    uint8_t b[6];
    if (firstOctet != 0xFC)
        return -1;
    if (read_exact(port, b, 1) != 0 || b[0] != 0xD2)
        return -1;
    if (read_exact(port, b, 2) != 0)
        return -1;
    uint16_t n = get_be16(b);
    if (n > maxWords || n < QBP_HDR_WORDS)
        return -1;
    if (read_exact(port, b, 4) != 0)  // sender's clock, not used here
        return -1;
    // The body lands in the buffer's memory and is decoded in place: each
    // pair on the wire is a link word, low byte first.
    uint8_t* raw = reinterpret_cast<uint8_t*>(buffer);
    if (read_exact(port, raw, 2u * n) != 0)
        return -1;
    for (uint16_t k = 0; k < n; ++k) {
        // Both bytes are read before the word that shares their memory is written, which makes
        // decoding in place work on either byte order.
        uint8_t lo = raw[2 * k], hi = raw[2 * k + 1];
        buffer[k] = (uint16_t)(lo | ((uint16_t)hi << 8));
    }
    if (read_exact(port, b, 2) != 0)
        return -1;
    uint16_t seq = get_be16(b);
    // The first frame on a line sets the expected number, so joining in the middle of a sequence
    // is not taken for a gap.
    if (!(link->flags & QBP_LINK_RX_KNOWN)) {
        link->rxSeq = (uint16_t)(seq & 0x7Fu);
        link->flags |= QBP_LINK_RX_KNOWN;
    }
    if (seq & QBP_SEQ_RESTART) {
        if (seq & 0x7Fu)
            QPOS_AssertHandler(142, "QBP_ReceiveUart", (uint16_t)sizeof("QBP_ReceiveUart"));
    } else if (QBP_globalState == 0 && (seq & 0x7Fu) != link->rxSeq) {
        QPOS_AssertHandler(146, "QBP_ReceiveUart", (uint16_t)sizeof("QBP_ReceiveUart"));
    }
    // Follows the number received, not the one expected, so a gap is reported once: expecting 5
    // and getting 7 leads to 8 next. A wrong number does not reject the frame.
    link->rxSeq = next_seq(seq);
    if (read_exact(port, b, 2) != 0 || get_be16(b) != 0x1234)
        return -1;
    // The message must be whole: its length word and its layout fit N. The
    // length comes first, so that a malformed frame teaches the layout
    // choice nothing (the track channel count), and the layout is picked
    // from the message's own words only (a selector word 3 needs N > 3).
    uint16_t id = qbp_swap16(buffer[QBP_W_ID]);
    // N counts the three header words too, so a payload of 5 words needs N = 8.
    if ((uint32_t)qbp_swap16(buffer[QBP_W_PLEN]) + QBP_HDR_WORDS != n)
        return -1;
    const uint16_t head[4] = {buffer[0], buffer[1], buffer[2], n > 3 ? buffer[3] : (uint16_t)0};
    const char* layout = QBP_GetLayout(head, 1, nullptr);
    if (!layout) {
        unhandled("QBP_ReceiveUart", id);
        return -1;
    }
    // The two subscription messages carry an id list of varying length, so they may be shorter
    // than their layout.
    if (id != QBPMSG_SUBSCRIBE && id != QBPMSG_UNSUBSCRIBE &&
        qbp_layout_bytes(layout) > 2u * n)
        return -1;
    if (QBP_ConvertEndiannessN(buffer, buffer, 1, n) != 0) {
        unhandled("QBP_ReceiveUart", id);
        return -1;
    }
    // The first accepted frame moves the state to 0, and from then on sequence gaps are reported.
    if (QBP_globalState == 1 || QBP_globalState == 3)
        QBP_SetState(0);
    return 0;
}

int KAVEX_ReadQbpMsgFromUart(QBP_LINK_STATE* link, uint16_t firstOctet, QPOS_COM_PORT* port,
                             uint16_t* buffer) {
    return QBP_ReceiveUart(link, firstOctet, port, buffer, QBP_RECV_MAX_WORDS);
}

// Builds the same frame as an array of words. A null out only returns the size needed, in words,
// and uses up no sequence number; 0 means failure.
int32_t QPOSLIB_encapTransferMsg(QBP_LINK_STATE* link, uint16_t* out, const QbpMsg* msg,
                                 uint32_t outWords) {
    if (!link || !msg)
        return 0;
    uint32_t n = qbp_total_words(msg);
    uint32_t size = n + QBP_RECORD_EXTRA;
    if (!out)
        return (int32_t)size;
    if (outWords < size)
        return 0;
    if (QBP_ConvertEndiannessN(out + 4, msg, 0, n) != 0)
        return 0;
    uint32_t ms = QPOS_getms();
    // Stored low byte first this gives FC D2, and 0x3412 at the end gives 12 34, the marks of a
    // serial frame.
    out[0] = 0xD2FC;
    out[1] = qbp_swap16((uint16_t)n);
    out[2] = qbp_swap16((uint16_t)(ms & 0xFFFFu));
    out[3] = qbp_swap16((uint16_t)(ms >> 16));
    out[4 + n] = qbp_swap16(link->txSeq);
    out[5 + n] = 0x3412;
    link->txSeq = next_seq(link->txSeq);
    return (int32_t)size;
}

// Writes the low byte of each word first on any host: 0xD2FC is swapped to 0xFCD2 and stored as FC
// D2. out needs 2 * count bytes.
void qbp_record_to_bytes(const uint16_t* record, uint32_t count, uint8_t* out) {
    for (uint32_t k = 0; k < count; ++k) {
        uint16_t w = qbp_swap16(record[k]);
        out[2 * k] = (uint8_t)(w >> 8);
        out[2 * k + 1] = (uint8_t)(w & 0xFFu);
    }
}
