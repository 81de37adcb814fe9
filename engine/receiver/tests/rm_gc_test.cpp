// Chip command builders: word images of each message, its bytes on the chip
// line (little-endian fields by the chip link's layouts), the rings and the
// disable collector.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qbp_bus.h"
#include "qbp_layout.h"
#include "rm_gc.h"
#include "vr_bus_recorder.h"

namespace {

using Words = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

vrtest::BusRecorder g_chip;

class RmGc : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_chip, QBP_PORT_CHIP,
                           {QBPMSG_GC_DELAY, QBPMSG_GC_TCXO, QBPMSG_GC_COMMAND, QBPMSG_GC_SAT_SEARCH,
                            QBPMSG_GC_DISABLE, QBPMSG_GC_PPS, QBPMSG_GC_RTC_WRITE, QBPMSG_GC_PRN_PROTECT,
                            QBPMSG_RTC_READ});
        RM_GC_Init();
        g_index_tcxo = 0;
        g_index_sat = 0;
    }
};

// The chip-line bytes of a host-order message.
Bytes link_bytes(const Words& w) {
    Words conv(w);
    EXPECT_EQ(QBP_ConvertEndianness(conv.data(), conv.data(), 0), 0);
    Bytes b(conv.size() * 2);
    qbp_words_to_bytes(conv.data(), conv.size(), b.data());
    return b;
}

Words only(const std::vector<Words>& sent) {
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Words() : sent[0];
}

struct Golden {
    const char* what;
    void (*build)(void);
    Words words;
    Bytes link;   // empty: no layout on the chip line
};

void b_delay(void) { RM_GC_sendDelay(-30); }
void b_tcxo(void) { RM_GC_sendTcxo(-100, 15754, 20); }
void b_cmd(void) { RM_GC_sendCmd(5, RM_GC_CMD_SLEEP, 3723); }
void b_cmd_neg(void) { RM_GC_sendCmd(0, RM_GC_CMD_CLEAR, -2); }
void b_pps(void) { RM_GC_sendPps(0x01020304, 16367, 999, 16000); }
void b_protect(void) { RM_GC_sendPrnProtect(0x00080001); }
void b_sat(void) {
    QbpMsg* m = RM_GC_getSat();
    m[RM_GC_SAT_W_PRIORITY] = 75;
    m[RM_GC_SAT_W_DOPPLER] = (uint16_t)-2198;
    m[RM_GC_SAT_W_DOPPLER_UNC] = 250;
    m[RM_GC_SAT_W_CODE_PHASE] = 65472;
    m[RM_GC_SAT_W_WINDOW] = 0xFFFF;
    m[RM_GC_SAT_W_SENSITIVITY] = 0xB800;
    m[RM_GC_SAT_W_BIT_EDGE] = 0x7FFF;
    m[RM_GC_SAT_W_KIND] = 4;
    qbp_put32(m, RM_GC_SAT_W_EPOCH, 123456789u);
    qbp_put32(m, RM_GC_SAT_W_MASK, 1u << (138 - 120));   // SBAS PRN 138
    RM_GC_sendSat(m);
}
void b_disable(void) {
    QbpMsg* m = RM_GC_getDisable();
    qbp_put32(m, RM_GC_DIS_W_GPS_SEARCH, 0xFFFFFFFFu);
    qbp_put32(m, RM_GC_DIS_W_GPS_TRACK, 1u << 6);
    qbp_put32(m, RM_GC_DIS_W_SBAS_TRACK, 1u << 2);
    RM_GC_sendDisable();
}

// Values from the message tables; bytes written out field by field,
// little-endian, as the chip line carries them.
const Golden kGolden[] = {
    {"delay -30 ms", b_delay, {0x0703, 0x0003, 0x0001, 0xFFE2},
     {0x03, 0x07, 0x03, 0x00, 0x01, 0x00, 0xE2, 0xFF}},
    // -100 / 1.5754 = -63.47 -> -63; 15754 / 1.5754 = 10000.
    {"clock -100 Hz +- 15754 Hz reason 20", b_tcxo, {0x0704, 0x0003, 0x0003, 0xFFC1, 10000, 20},
     {0x04, 0x07, 0x03, 0x00, 0x03, 0x00, 0xC1, 0xFF, 0x10, 0x27, 0x14, 0x00}},
    {"sleep 1 h 2 min 3 s, tag 5", b_cmd, {0x0705, 0xA003, 0x0003, 5, 0x0000, 0x0E8B},
     {0x05, 0x07, 0x03, 0xA0, 0x03, 0x00, 0x05, 0x00, 0x8B, 0x0E, 0x00, 0x00}},
    {"clear, value -2", b_cmd_neg, {0x0705, 0x0003, 0x0003, 11, 0xFFFF, 0xFFFE},
     {0x05, 0x07, 0x03, 0x00, 0x03, 0x00, 0x0B, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}},
    {"pps", b_pps, {0x0708, 0x0003, 0x0005, 16367, 0x0102, 0x0304, 999, 16000},
     {0x08, 0x07, 0x03, 0x00, 0x05, 0x00, 0xEF, 0x3F, 0x04, 0x03, 0x02, 0x01, 0xE7, 0x03, 0x80, 0x3E}},
    {"search SBAS 138", b_sat,
     {0x0706, 0x0003, 0x000D, 75, 0xF76A, 250, 0, 65472, 0xFFFF, 0xB800, 0x7FFF, 4, 0x075B, 0xCD15,
      0x0004, 0x0000},
     {0x06, 0x07, 0x03, 0x00, 0x0D, 0x00, 0x4B, 0x00, 0x6A, 0xF7, 0xFA, 0x00, 0x00, 0x00, 0xC0, 0xFF,
      0xFF, 0xFF, 0x00, 0xB8, 0xFF, 0x7F, 0x04, 0x00, 0x15, 0xCD, 0x5B, 0x07, 0x00, 0x00, 0x04, 0x00}},
    {"disable", b_disable,
     {0x0707, 0x0003, 0x0009, 0, 0xFFFF, 0xFFFF, 0x0000, 0x0040, 0, 0, 0x0000, 0x0004},
     {0x07, 0x07, 0x03, 0x00, 0x09, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}},
    // No layout: it never reaches the chip.
    {"prn protect", b_protect, {0x070C, 0x0003, 0x0003, 0, 0x0008, 0x0001}, {}},
};

TEST_F(RmGc, EachBuilderSendsItsWordImageAndChipBytes) {
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.what);
        g.build();
        Words w = only(vrtest::bus_drain(QBP_PORT_CHIP));
        EXPECT_EQ(w, g.words);
        if (g.link.empty()) {
            EXPECT_EQ(QBP_GetLayout(w.data(), 0, nullptr), nullptr);
        } else {
            EXPECT_EQ(link_bytes(w), g.link);
        }
    }
}

TEST_F(RmGc, OffsetConversionTruncatesTowardZero) {
    struct {
        int16_t hz;
        uint16_t unc;
        uint16_t ppb;
        uint16_t uncPpb;
    } cases[] = {
        {-100, 0, (uint16_t)-63, 0}, {100, 1, 63, 0}, {1, 2, 0, 1}, {-1, 15753, 0, 9999},
        {15754, 65535, 10000, 41598}, {-32768, 0, (uint16_t)-20799, 0},
    };
    for (const auto& c : cases) {
        RM_GC_sendTcxo(c.hz, c.unc, 0);
        Words w = only(vrtest::bus_drain(QBP_PORT_CHIP));
        ASSERT_EQ(w.size(), 6u);
        EXPECT_EQ(w[3], c.ppb) << c.hz;
        EXPECT_EQ(w[4], c.uncPpb) << c.unc;
    }
}

// The clock, search and command rings advance before use: slot 1 first,
// slot 0 last, then slot 1 again.
TEST_F(RmGc, RingsAdvanceBeforeUse) {
    for (int k = 1; k <= 7; ++k) {
        RM_GC_sendCmd(0, RM_GC_CMD_START, k);
        EXPECT_EQ(gc.cmd_index, k % RM_GC_CMD_RING) << k;
        EXPECT_EQ(qbp_get32(gc.cmd[k % RM_GC_CMD_RING], RM_GC_CMD_W_VALUE), (uint32_t)k);
    }
    for (int k = 1; k <= 9; ++k) {
        RM_GC_sendTcxo((int16_t)k, 0, 0);
        EXPECT_EQ(g_index_tcxo, k % RM_GC_TCXO_RING);
    }
    for (int k = 1; k <= 21; ++k)
        EXPECT_EQ(RM_GC_getSat(), gc.sat[k % RM_GC_SAT_RING]) << k;
    // Each sent buffer stays as sent until its slot comes round again.
    std::vector<Words> sent = vrtest::bus_drain(QBP_PORT_CHIP);
    ASSERT_EQ(sent.size(), 16u);
    EXPECT_EQ(sent[8][RM_GC_TCXO_W_OFFSET], 1u);   // slot 2 still holds 2 Hz (1 ppb)
}

TEST_F(RmGc, DisableCollectsUntilABitIsSet) {
    QbpMsg* first = RM_GC_getDisable();
    EXPECT_EQ(first, gc.disable[0]);
    RM_GC_sendDisable();
    EXPECT_TRUE(vrtest::bus_drain(QBP_PORT_CHIP).empty());
    EXPECT_EQ(RM_GC_getDisable(), first);
    // Bits OR-ed in by two callers leave together.
    qbp_put32(RM_GC_getDisable(), RM_GC_DIS_W_GPS_SEARCH, 1u << 4);
    QbpMsg* d = RM_GC_getDisable();
    qbp_put32(d, RM_GC_DIS_W_SBAS_SEARCH, qbp_get32(d, RM_GC_DIS_W_SBAS_SEARCH) | 0xFFFFFFFFu);
    RM_GC_sendDisable();
    Words w = only(vrtest::bus_drain(QBP_PORT_CHIP));
    EXPECT_EQ(w, (Words{0x0707, 3, 9, 0, 0, 0x0010, 0, 0, 0xFFFF, 0xFFFF, 0, 0}));
    // A fresh empty buffer in the next slot; four slots, then slot 0 again.
    EXPECT_EQ(RM_GC_getDisable(), gc.disable[1]);
    EXPECT_EQ(Words(gc.disable[1], gc.disable[1] + 12), (Words{0x0707, 3, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (int k = 2; k <= 4; ++k) {
        qbp_put32(RM_GC_getDisable(), RM_GC_DIS_W_GPS_TRACK, 1);
        RM_GC_sendDisable();
        EXPECT_EQ(RM_GC_getDisable(), gc.disable[k % 4]);
    }
    EXPECT_EQ(vrtest::bus_drain(QBP_PORT_CHIP).size(), 3u);
}

// Re-initialisation zeroes the buffers; the first disable afterwards still
// leaves as a complete 0x0707 (the ring is set up again, not left pointing
// at a zeroed slot).
TEST_F(RmGc, FirstDisableAfterReinitIsSent) {
    qbp_put32(RM_GC_getDisable(), RM_GC_DIS_W_GPS_SEARCH, 1);
    RM_GC_sendDisable();
    qbp_put32(RM_GC_getDisable(), RM_GC_DIS_W_GPS_SEARCH, 2);
    RM_GC_sendDisable();
    ASSERT_EQ(vrtest::bus_drain(QBP_PORT_CHIP).size(), 2u);
    RM_GC_Init();
    qbp_put32(RM_GC_getDisable(), RM_GC_DIS_W_GPS_TRACK, 1u << 31);
    RM_GC_sendDisable();
    Words w = only(vrtest::bus_drain(QBP_PORT_CHIP));
    EXPECT_EQ(w, (Words{0x0707, 3, 9, 0, 0, 0, 0x8000, 0, 0, 0, 0, 0}));
}

TEST_F(RmGc, CallerBuiltMessagesGoOutUnchanged) {
    uint16_t rtc[RM_GC_RTC_WRITE_WORDS];
    QBP_InitQbpMsg(rtc, RM_GC_RTC_WRITE_WORDS, QBPMSG_GC_RTC_WRITE, QBP_PORT_NAV);
    rtc[RM_GC_RTC_W_FLAGS] = 0x12;
    qbp_put32(rtc, RM_GC_RTC_W_TOW, 345600000u);
    rtc[RM_GC_RTC_W_WEEK] = 1316;
    RM_GC_sendRtcWrite(rtc);
    Words w = only(vrtest::bus_drain(QBP_PORT_CHIP));
    EXPECT_EQ(w, Words(rtc, rtc + RM_GC_RTC_WRITE_WORDS));
    // 1316 = 0x0524 at byte 28, time of week at bytes 20-23, little-endian.
    Bytes b = link_bytes(w);
    EXPECT_EQ(b[28], 0x24);
    EXPECT_EQ(b[29], 0x05);
    EXPECT_EQ((Bytes(b.begin() + 20, b.begin() + 24)), (Bytes{0x00, 0x70, 0x99, 0x14}));
    RM_GC_sendRtcWrite(nullptr);
    RM_GC_sendSat(nullptr);
    EXPECT_TRUE(vrtest::bus_drain(QBP_PORT_CHIP).empty());
}

}  // namespace
