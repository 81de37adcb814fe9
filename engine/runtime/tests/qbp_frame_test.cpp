// Chip-link frame: golden bytes, sequence numbers, the reader's refusals and
// log records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus_comport_double.h"
#include "qbp_comops.h"
#include "krn_clock.h"
#include "krn_trace.h"
#include "qbp_frame.h"
#include "qbp_layout.h"
#include "qbp_msg.h"
#include "qposlib.h"

namespace {

std::vector<std::string> g_traces;
void sink(const char* t) { g_traces.push_back(t); }

int count_traces(const std::string& needle) {
    int n = 0;
    for (auto& t : g_traces)
        if (t.find(needle) != std::string::npos) ++n;
    return n;
}

typedef std::vector<uint8_t> Bytes;

Bytes frame_of(QBP_LINK_STATE* link, const uint16_t* msg, uint32_t ms) {
    Bytes b(2 * QBP_SEND_MAX_WORDS + 12);
    int32_t n = qbp_frame_build(link, msg, ms, b.data(), (uint32_t)b.size());
    if (n < 0) return Bytes();
    b.resize((size_t)n);
    return b;
}

// Independent frame assembly for the reader tests: header, body bytes as
// given, sequence, tail.
Bytes wire(uint16_t n, const Bytes& body, uint16_t seq, uint16_t tail = 0x1234) {
    Bytes b(8 + body.size() + 4, 0);
    b[0] = 0xFC; b[1] = 0xD2; b[2] = (uint8_t)(n >> 8); b[3] = (uint8_t)n;
    for (size_t i = 0; i < body.size(); ++i) b[8 + i] = body[i];
    b.resize(8 + body.size());
    b.push_back((uint8_t)(seq >> 8)); b.push_back((uint8_t)seq);
    b.push_back((uint8_t)(tail >> 8)); b.push_back((uint8_t)tail);
    return b;
}

struct FrameTest : ::testing::Test {
    QPOS_COM_PORT* port = nullptr;
    void SetUp() override {
        bus_com_reset();
        port = qbp_com_open(1);
        g_traces.clear();
        KRN_TraceSetSink(sink);
        QBP_globalState = 3;
    }
    void TearDown() override {
        KRN_TraceSetSink(nullptr);
        KRN_ClockSetReal();
    }
    // Feeds the bytes and reads one frame the way the receiver task does.
    int receive(QBP_LINK_STATE* link, const Bytes& b, uint16_t* buf, uint16_t max = 320) {
        bus_com_feed(1, Bytes(b.begin() + 1, b.end()));
        return QBP_ReceiveUart(link, b[0], port, buf, max);
    }
};

}  // namespace

TEST_F(FrameTest, FreshLinkSynchronize) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    uint16_t sync[4];
    QBP_InitQbpMsg(sync, 4, 0x0105, 0);
    const Bytes expect = {0xFC, 0xD2, 0x00, 0x04, 0x33, 0x44, 0x11, 0x22, 0x01, 0x05,
                          0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0x12, 0x34};
    EXPECT_EQ(frame_of(&link, sync, 0x11223344u), expect);
    Bytes second = frame_of(&link, sync, 0x11223344u);
    ASSERT_EQ(second.size(), 20u);
    EXPECT_EQ(second[16], 0x00);
    EXPECT_EQ(second[17], 0x01);
}

TEST_F(FrameTest, SequenceProgressionAndRestartBit) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    uint16_t m[4];
    QBP_InitQbpMsg(m, 4, 0x0801, 3);
    std::vector<uint16_t> seqs;
    for (int i = 0; i < 131; ++i) {
        Bytes f = frame_of(&link, m, 0);
        seqs.push_back((uint16_t)((f[16] << 8) | f[17]));
    }
    EXPECT_EQ(seqs[0], 0x0080);
    EXPECT_EQ(seqs[1], 0x0001);
    EXPECT_EQ(seqs[127], 0x007F);
    EXPECT_EQ(seqs[128], 0x0000);  // wraps without the restart bit
    EXPECT_EQ(seqs[130], 0x0002);
    // A message without a layout builds nothing and keeps the sequence.
    uint16_t nav[10];
    QBP_InitQbpMsg(nav, 10, 0x0206, 3);
    EXPECT_TRUE(frame_of(&link, nav, 0).empty());
    EXPECT_EQ(link.txSeq, 3);
}

// Fields of every code in one frame: 16-bit high byte first, 32-bit low
// half first, QBP double words in order, byte pairs second byte first.
TEST_F(FrameTest, GoldenFieldCodes) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    uint16_t gc[6];
    QBP_InitQbpMsg(gc, 6, 0x0705, 3);
    gc[3] = 13;
    qbp_put32(gc, 4, 0x00010203u);
    const Bytes expect = {0xFC, 0xD2, 0x00, 0x06, 0x00, 0x10, 0x00, 0x00,
                          0x07, 0x05, 0x00, 0x03, 0x00, 0x03, 0x00, 0x0D, 0x02, 0x03, 0x00, 0x01,
                          0x00, 0x80, 0x12, 0x34};
    EXPECT_EQ(frame_of(&link, gc, 0x10), expect);

    uint16_t nv[40];
    QBP_InitQbpMsg(nv, 40, 0x0701, 17);
    qbp_put32(nv, 4, 0xA1B2C3D4u);
    QPOSLIB_DBL_dbl2qbp(&nv[32], 6378137.0);
    nv[39] = 0xBEEF;
    Bytes f = frame_of(&link, nv, 0);
    ASSERT_EQ(f.size(), 92u);
    const Bytes head = {0x07, 0x01, 0x00, 0x11, 0x00, 0x25, 0x00, 0x00, 0xC3, 0xD4, 0xA1, 0xB2};
    EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 20), head);
    const Bytes dbl = {0x99, 0x00, 0x61, 0x52, 0x00, 0x17};
    EXPECT_EQ(Bytes(f.begin() + 8 + 64, f.begin() + 8 + 70), dbl);
    EXPECT_EQ(f[8 + 78], 0xBE);
    EXPECT_EQ(f[8 + 79], 0xEF);

    uint16_t txt[132];
    QBP_InitQbpMsg(txt, 132, 0x0501, 8);
    qbp_put_text(txt, 3, 258, "0042:hello");
    f = frame_of(&link, txt, 0);
    ASSERT_EQ(f.size(), 276u);
    const std::string body(f.begin() + 8, f.begin() + 8 + 18);
    EXPECT_EQ(body, std::string("\x05\x01\x00\x08\x00\x81" "00" "24" "h:" "le" "ol" "\0\0", 18));
    // The assertion's file name sits in 16-bit words: its own order.
    uint16_t as[36];
    QBP_InitQbpMsg(as, 36, 0x0503, 8);
    as[3] = 142;
    qbp_put_text(as, 4, 64, "ma.c");
    f = frame_of(&link, as, 0);
    EXPECT_EQ(std::string(f.begin() + 8 + 6, f.begin() + 8 + 12), std::string("\x00\x8E" "ma.c", 6));
}

TEST_F(FrameTest, ReceiveRoundTripAndLengthLimits) {
    QBP_LINK_STATE tx, rx;
    QBP_InitLinkState(&tx);
    QBP_InitLinkState(&rx);
    std::vector<uint16_t> m(321, 0), buf(400, 0xEEEE);
    for (int k = 0; k < 321; ++k) m[k] = (uint16_t)(k * 7);
    QBP_InitQbpMsg(m.data(), 0, 0, 0);
    m[0] = 0x0201; m[1] = 0; m[2] = 317;  // N = 320
    Bytes f = frame_of(&tx, m.data(), 5);
    ASSERT_EQ(receive(&rx, f, buf.data()), 0);
    EXPECT_EQ(std::vector<uint16_t>(buf.begin(), buf.begin() + 320),
              std::vector<uint16_t>(m.begin(), m.begin() + 320));
    EXPECT_EQ(QBP_globalState, 0);
    m[2] = 318;  // N = 321: refused before the body is read
    f = frame_of(&tx, m.data(), 5);
    ASSERT_EQ(f.size(), 654u);
    bus_com_feed(1, Bytes(f.begin() + 1, f.begin() + 4));
    EXPECT_EQ(QBP_ReceiveUart(&rx, 0xFC, port, buf.data(), 320), -1);
    EXPECT_EQ(buf[320], 0xEEEE);  // nothing written past the maximum
}

// Refused frames: bad sync, N below 3, a length word other than N - 3, a
// message shorter than its layout, a bad tail, an id without a layout.
TEST_F(FrameTest, ReaderRefusals) {
    uint16_t buf[320];
    struct Case { const char* what; Bytes frame; int rc; } cases[] = {
        {"second sync", {0xFC, 0xD3, 0, 4}, -1},
        {"N = 2", wire(2, {0x01, 0x05, 0, 0}, 0x80), -1},
        {"N = 4 sync", wire(4, {0x01, 0x05, 0, 0, 0, 1, 0, 0}, 0x80), 0},
        {"plen too big", wire(4, {0x01, 0x05, 0, 0, 0, 9, 0, 0}, 0x80), -1},
        {"short for layout", wire(4, {0x05, 0x07, 0, 0, 0, 1, 0, 0}, 0x80), -1},
        {"bad tail", wire(4, {0x01, 0x05, 0, 0, 0, 1, 0, 0}, 0x80, 0x1235), -1},
        {"no layout", wire(4, {0x02, 0x06, 0, 0, 0, 1, 0, 0}, 0x80), -1},
        {"short subscription", wire(4, {0x01, 0x03, 0, 1, 0, 1, 0x02, 0x01}, 0x80), 0},
    };
    for (auto& c : cases) {
        QBP_LINK_STATE rx;
        QBP_InitLinkState(&rx);
        bus_com_reset();
        port = qbp_com_open(1);
        EXPECT_EQ(receive(&rx, c.frame, buf), c.rc) << c.what;
    }
    EXPECT_EQ(count_traces("QBP_ReceiveUart: Unhandled QBPMSG 0x0206"), 1);
    EXPECT_EQ(buf[3], 0x0201);  // the subscription converted to host order
}

TEST_F(FrameTest, SequenceChecksReportButDeliver) {
    QBP_LINK_STATE rx;
    QBP_InitLinkState(&rx);
    uint16_t buf[320];
    Bytes body = {0x08, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    QBP_globalState = 3;
    ASSERT_EQ(receive(&rx, wire(4, body, 5), buf), 0);  // learns 5
    ASSERT_EQ(receive(&rx, wire(4, body, 7), buf), 0);  // gap: reported, delivered
    EXPECT_EQ(count_traces("ASSERTION FAILED: QBP_ReceiveUart: line 146"), 1);
    ASSERT_EQ(receive(&rx, wire(4, body, 8), buf), 0);
    ASSERT_EQ(receive(&rx, wire(4, body, 0x80), buf), 0);  // restart is fine
    ASSERT_EQ(receive(&rx, wire(4, body, 0x83), buf), 0);  // restart bit with 3
    EXPECT_EQ(count_traces("line 142"), 1);
    EXPECT_EQ(rx.rxSeq, 0x04);
    EXPECT_EQ(count_traces("line 146"), 1);
    EXPECT_EQ(buf[0], 0x0802);
}

TEST_F(FrameTest, SendUartWritesTheFrameAndRefusesWhatCannotGo) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    uint16_t m[6];
    QBP_InitQbpMsg(m, 6, 0x0705, 3);
    ASSERT_EQ(QBP_SendUart(&link, port, m), 0);
    Bytes w = bus_com_take_written(1);
    ASSERT_EQ(w.size(), 24u);
    EXPECT_EQ(w[0], 0xFC);
    EXPECT_EQ(w[21], 0x80);
    uint16_t nav[8];
    QBP_InitQbpMsg(nav, 8, 0x0206, 3);
    EXPECT_EQ(QBP_SendUart(&link, port, nav), -1);
    EXPECT_TRUE(bus_com_take_written(1).empty());
    EXPECT_EQ(count_traces("QBP_SendUart: Unhandled QBPMSG 0x0206"), 1);
    // N = 7250 goes (in several writes), N = 7251 does not.
    std::vector<uint16_t> big(7251, 0);
    QBP_InitQbpMsg(big.data(), 7250, 0x0103, 3);
    ASSERT_EQ(QBP_SendUart(&link, port, big.data()), 0);
    EXPECT_EQ(bus_com_take_written(1).size(), 14512u);
    QBP_InitQbpMsg(big.data(), 7251, 0x0103, 3);
    EXPECT_EQ(QBP_SendUart(&link, port, big.data()), -1);
    EXPECT_TRUE(bus_com_take_written(1).empty());
}

// A ".qbp" record is the frame: record words, bytes exchanged and written
// high byte first, equal the frame's bytes.
TEST_F(FrameTest, LogRecordIsTheFrame) {
    // Both frames carry the millisecond clock: hold it still.
    KRN_ClockSetFake(0x0091C796u);
    QBP_LINK_STATE log, ref;
    QBP_InitLinkState(&log);
    QBP_InitLinkState(&ref);
    uint16_t m[6];
    QBP_InitQbpMsg(m, 6, 0x0705, 3);
    qbp_put32(m, 4, 0xDEADBEEFu);
    EXPECT_EQ(QPOSLIB_encapTransferMsg(&log, nullptr, m, 0), 12);
    uint16_t rec[20];
    EXPECT_EQ(QPOSLIB_encapTransferMsg(&log, rec, m, 11), 0);  // too small
    ASSERT_EQ(QPOSLIB_encapTransferMsg(&log, rec, m, 20), 12);
    EXPECT_EQ(rec[0], 0xD2FC);
    EXPECT_EQ(rec[11], 0x3412);
    uint8_t bytes[24];
    qbp_record_to_bytes(rec, 12, bytes);
    uint32_t ms = QPOS_getms();
    EXPECT_EQ(Bytes(bytes, bytes + 24), frame_of(&ref, m, ms));
    // The log writer's own steps give the same bytes: exchange, then memory order.
    QPOSLIB_swapOctets(rec, 12);
    uint8_t viaSwap[24];
    qbp_words_to_bytes(rec, 12, viaSwap);
    EXPECT_EQ(0, memcmp(viaSwap, bytes, 24));
    uint16_t nav[8];
    QBP_InitQbpMsg(nav, 8, 0x0206, 3);
    EXPECT_EQ(QPOSLIB_encapTransferMsg(&log, rec, nav, 20), 0);
    EXPECT_EQ(log.txSeq, 1);
}

// Each track frame is read with the layout of its own length, whatever
// came before it: a frame refused for its length word, then 16- and
// 12-channel tracks in both orders. The 32-bit fields at words 4-5 and at
// the last two words go low half first on the line.
TEST_F(FrameTest, TrackFramesTakeTheLayoutOfTheirOwnLength) {
    QBP_LINK_STATE rx;
    QBP_InitLinkState(&rx);
    QBP_LINK_STATE tx;
    QBP_InitLinkState(&tx);
    std::vector<uint16_t> buf(320, 0);
    // 0x0201 claiming plen 223 (12 channels) in a frame of N = 4.
    EXPECT_EQ(receive(&rx, wire(4, {0x02, 0x01, 0x00, 0x00, 0x00, 0xDF, 0x00, 0x00}, 0x80), buf.data()), -1);
    const uint16_t lengths[] = {298, 226, 226, 298, 226};
    uint16_t seq = 1;
    for (uint16_t n : lengths) {
        SCOPED_TRACE(n);
        Bytes body(2u * n, 0);
        const uint16_t plen = (uint16_t)(n - 3);
        body[0] = 0x02; body[1] = 0x01; body[4] = (uint8_t)(plen >> 8); body[5] = (uint8_t)plen;
        const uint8_t count[4] = {0x33, (uint8_t)n, 0x11, 0x22};  // 0x1122 33nn
        memcpy(&body[8], count, 4);
        memcpy(&body[2u * (n - 2)], count, 4);
        ASSERT_EQ(receive(&rx, wire(n, body, seq), buf.data()), 0);
        EXPECT_EQ(qbp_get32(buf.data(), 4), 0x11223300u | (n & 0xFFu));
        EXPECT_EQ(qbp_get32(buf.data(), n - 2), 0x11223300u | (n & 0xFFu));
        // The writer (chip line, binary host port) frames it back the same.
        tx.txSeq = seq++;
        EXPECT_EQ(frame_of(&tx, buf.data(), 0), wire(n, body, (uint16_t)(seq - 1)));
    }
}

// A three-word message whose id picks its layout by word 3 has no word 3:
// it has no layout, and nothing past the caller's three words is read.
TEST_F(FrameTest, SelectorOfAThreeWordMessageIsNotReadPastIt) {
    struct Case { const char* what; Bytes body; } cases[] = {
        {"0x020B", {0x02, 0x0B, 0x00, 0x00, 0x00, 0x00}},
        {"0x0602", {0x06, 0x02, 0x00, 0x00, 0x00, 0x00}},
    };
    for (auto& c : cases) {
        QBP_LINK_STATE rx;
        QBP_InitLinkState(&rx);
        std::vector<uint16_t> exact(3, 0);   // the caller's buffer, no more
        EXPECT_EQ(receive(&rx, wire(3, c.body, 0x80), exact.data(), 3), -1) << c.what;
    }
    EXPECT_EQ(count_traces("QBP_ReceiveUart: Unhandled QBPMSG 0x020b"), 1);
    EXPECT_EQ(count_traces("QBP_ReceiveUart: Unhandled QBPMSG 0x0602"), 1);
}
