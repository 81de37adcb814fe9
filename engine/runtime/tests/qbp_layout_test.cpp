// Byte-order layouts: golden link bytes per field code, round trips for
// every layout, and messages shorter or longer than their layout.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qbp_layout.h"
#include "qbp_msg.h"

namespace {

std::vector<uint8_t> bytes_of(const uint16_t* w, size_t n) {
    std::vector<uint8_t> b(n * 2);
    qbp_words_to_bytes(w, n, b.data());
    return b;
}

struct LayoutTest : ::testing::Test {};

}  // namespace

TEST_F(LayoutTest, SizesOfTheCatalogueLayouts) {
    struct { const char* name; uint32_t bytes; } expect[] = {
        {"structDesc_registration", 71}, {"structDesc_subscribe", 36},
        {"structDesc_synchronize", 8}, {"structDesc_track12", 452},
        {"structDesc_track16", 596}, {"structDesc_subframe", 64},
        {"structDesc_track_rawdata", 520}, {"structDesc_acq_data", 36},
        {"structDesc_acq_fail", 12}, {"structDesc_cfg_hwdata", 52},
        {"structDesc_cfg_hw", 28}, {"structDesc_timepulse", 16},
        {"structDesc_cfg_algorithm", 44}, {"structDesc_static_space_", 264},
        {"structDesc_error", 12}, {"structDesc_assert", 72},
        {"structDesc_debug_agc", 40}, {"structDesc_debug_acq", 44},
        {"structDesc_debug_gw_config", 52}, {"structDesc_chip_aux", 12},
        {"structDesc_debug_stack", 12}, {"structDesc_debug_version", 12},
        {"structDesc_nvram_lgf", 80}, {"structDesc_meas_phase", 8},
        {"structDesc_clock_offset", 12}, {"structDesc_gw_gmlcontrol", 12},
        {"structDesc_gw_prnupdate", 32}, {"structDesc_gw_prndelete", 24},
        {"structDesc_pps_control", 16}, {"structDesc_rtc_write", 36},
        {"structDesc_rtc_read", 72}, {"structDesc_pps_acknowledge", 12},
        {"structDesc_info", 8}, {"structDesc_cfg_version", 128},
    };
    int i = 0;
    const char* name;
    for (; qbp_layout_at(i, &name, nullptr, nullptr); ++i) {
        ASSERT_LT(i, (int)(sizeof expect / sizeof expect[0]));
        EXPECT_STREQ(name, expect[i].name);
        EXPECT_EQ(qbp_layout_bytes(qbp_layout_at(i, nullptr, nullptr, nullptr)), expect[i].bytes) << name;
    }
    EXPECT_EQ(i, 34);
}

TEST_F(LayoutTest, WhichIdsHaveALayout) {
    uint16_t m[8] = {0, 0, 5, 0, 0, 0, 0, 0};
    struct { uint16_t id; int sel; const char* name; } cases[] = {
        {0x0206, -1, nullptr}, {0x0102, -1, nullptr}, {0x0301, -1, nullptr},
        {0x0101, -1, "structDesc_registration"}, {0x0104, -1, "structDesc_subscribe"},
        {0x020B, 15, "structDesc_cfg_hwdata"}, {0x020B, 18, "structDesc_cfg_hw"},
        {0x020B, 5, nullptr}, {0x040D, -1, "structDesc_cfg_hw"},
        {0x0602, 1, "structDesc_debug_agc"}, {0x0602, 3, "structDesc_debug_gw_config"},
        {0x0602, 4, nullptr}, {0x0814, -1, "structDesc_info"}, {0x0803, -1, nullptr},
        {0x0709, -1, nullptr}, {0x070D, -1, "structDesc_pps_acknowledge"},
        // The satellite database's messages and sections stay in the engine:
        // ephemeris, almanac, UTC, ionosphere, ephemeris status, sections
        // 21, 25 and 26 and their read-backs, the integrity and monitoring
        // read-backs, the failure report of the position cache.
        {0x0208, -1, nullptr}, {0x0209, -1, nullptr}, {0x020A, -1, nullptr},
        {0x0213, -1, nullptr}, {0x0217, -1, nullptr}, {0x021D, -1, nullptr},
        {0x020B, 21, nullptr}, {0x020B, 25, nullptr}, {0x020B, 26, nullptr},
        {0x0413, -1, nullptr}, {0x0415, -1, nullptr}, {0x0416, -1, nullptr},
        {0x0411, -1, nullptr}, {0x040F, -1, nullptr}, {0x0603, 18, nullptr},
    };
    for (auto& c : cases) {
        m[0] = c.id;
        m[3] = (uint16_t)(c.sel < 0 ? 0 : c.sel);
        const char* name = nullptr;
        const char* l = QBP_GetLayout(m, 0, &name);
        if (!c.name) {
            EXPECT_EQ(l, nullptr) << std::hex << c.id;
            EXPECT_EQ(QBP_ConvertEndianness(m, m, 0), -1);
        } else {
            ASSERT_NE(l, nullptr) << std::hex << c.id;
            EXPECT_STREQ(name, c.name);
        }
    }
    EXPECT_EQ(QBP_ConvertEndianness(nullptr, nullptr, 0), -1);
}

// Golden link bytes for fields of codes 2, 4 and 6 (0x0701) and 1 (0x0501).
TEST_F(LayoutTest, GoldenLinkBytesPerFieldCode) {
    uint16_t m[40] = {0x0701, 0x0003, 37, 0x0102};
    qbp_put32(m, 4, 0xA1B2C3D4u);       // code 4 (words 4-5)
    m[20] = 0x1122;                      // code 2
    m[32] = 0x0000; m[33] = 0x4000; m[34] = 0x0001;  // code 6: 1.0
    m[39] = 0x5566;                      // last code-2 word
    uint16_t link[40];
    ASSERT_EQ(QBP_ConvertEndianness(link, m, 0), 0);
    auto b = bytes_of(link, 40);
    const uint8_t head[] = {0x01, 0x07, 0x03, 0x00, 0x25, 0x00, 0x02, 0x01,
                            0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(0, memcmp(b.data(), head, sizeof head));
    EXPECT_EQ(b[40], 0x22); EXPECT_EQ(b[41], 0x11);
    const uint8_t dbl[] = {0x00, 0x00, 0x00, 0x40, 0x01, 0x00};
    EXPECT_EQ(0, memcmp(&b[64], dbl, 6));
    EXPECT_EQ(b[78], 0x66); EXPECT_EQ(b[79], 0x55);

    // Code 1: the text's bytes travel as they are in the byte view.
    uint16_t t[132];
    QBP_InitQbpMsg(t, 132, 0x0501, 8);
    qbp_put_text(t, 3, 258, "0042:hello");
    uint16_t tl[132];
    ASSERT_EQ(QBP_ConvertEndianness(tl, t, 0), 0);
    auto tb = bytes_of(tl, 132);
    const uint8_t thead[] = {0x01, 0x05, 0x08, 0x00, 0x81, 0x00, '0', '0', '4', '2', ':', 'h'};
    EXPECT_EQ(0, memcmp(tb.data(), thead, sizeof thead));
}

// host -> link -> host gives the same words for every layout, with random
// content; the link form differs from the host form wherever a field has
// two distinct bytes.
TEST_F(LayoutTest, RoundTripEveryLayout) {
    std::mt19937 rng(1234);
    for (int i = 0;; ++i) {
        const char* name;
        uint16_t id;
        int sel;
        const char* layout = qbp_layout_at(i, &name, &id, &sel);
        if (!layout)
            break;
        uint32_t bytes = qbp_layout_bytes(layout);
        uint16_t words = (uint16_t)((bytes + 1) / 2);
        if (std::string(name) == "structDesc_registration")
            words = 36;
        std::vector<uint16_t> m(words), link(words, 0xEEEE), back(words, 0xDDDD);
        for (auto& w : m) w = (uint16_t)rng();
        m[0] = id;
        m[2] = (uint16_t)(words - 3);
        if (sel >= 0) m[3] = (uint16_t)sel;
        if (std::string(name) == "structDesc_track12") m[2] = 223;
        if (std::string(name) == "structDesc_track16") m[2] = 295;
        ASSERT_EQ(QBP_ConvertEndianness(link.data(), m.data(), 0), 0) << name;
        EXPECT_EQ(qbp_swap16(link[0]), id) << name;
        ASSERT_EQ(QBP_ConvertEndianness(back.data(), link.data(), 1), 0) << name;
        EXPECT_EQ(back, m) << name;
        // In place both ways.
        std::vector<uint16_t> inplace = m;
        ASSERT_EQ(QBP_ConvertEndianness(inplace.data(), nullptr, 0), 0);
        EXPECT_EQ(inplace, link) << name;
        ASSERT_EQ(QBP_ConvertEndianness(nullptr, inplace.data(), 1), 0);
        EXPECT_EQ(inplace, m) << name;
    }
}

// Each track message takes its layout from its own payload length, in any
// order of 12- and 16-channel messages, in host and in link order: its
// epoch counts (the 32-bit fields at words 4-5 and at its last two words)
// go low byte first on the link and come back as they were.
TEST_F(LayoutTest, TrackLayoutFromEachMessagesOwnLength) {
    const uint16_t order[] = {223, 295, 223, 223, 295, 295, 100, 223, 295};
    for (int fromLink = 0; fromLink < 2; ++fromLink) {
        for (uint16_t plen : order) {
            SCOPED_TRACE(testing::Message() << "plen " << plen << " fromLink " << fromLink);
            const uint32_t n = plen + 3u;
            std::vector<uint16_t> m(n);
            for (uint32_t k = 0; k < n; ++k) m[k] = (uint16_t)(0x0101u * (k % 200 + 1));
            m[0] = 0x0201;
            m[2] = plen;
            qbp_put32(m.data(), 4, 0x00ABCDEFu + plen);
            qbp_put32(m.data(), n - 2, 0x00ABCDEFu + plen);
            std::vector<uint16_t> link(n), back(n);
            ASSERT_EQ(QBP_ConvertEndianness(link.data(), m.data(), 0), 0);
            const char* name = nullptr;
            QBP_GetLayout(fromLink ? link.data() : m.data(), fromLink, &name);
            EXPECT_STREQ(name, plen == 223 ? "structDesc_track12" : "structDesc_track16");
            if (plen == 100)
                continue;  // shorter than the 16-channel layout
            auto b = bytes_of(link.data(), n);
            const uint32_t e = 0x00ABCDEFu + plen;
            const uint8_t le[4] = {(uint8_t)e, (uint8_t)(e >> 8), (uint8_t)(e >> 16), (uint8_t)(e >> 24)};
            EXPECT_EQ(0, memcmp(&b[8], le, 4));
            EXPECT_EQ(0, memcmp(&b[2 * (n - 2)], le, 4));
            ASSERT_EQ(QBP_ConvertEndianness(back.data(), link.data(), 1), 0);
            EXPECT_EQ(back, m);
        }
    }
}

// The walk never passes the message's own words; words after the layout
// are copied unchanged into another buffer.
TEST_F(LayoutTest, ShortAndLongMessagesAgainstTheirLayout) {
    // 0x0103 with two ids (5 words) against the 18-word layout.
    uint16_t sub[5] = {0x0103, 0x0003, 2, 0x0201, 0x0206};
    uint16_t out[20];
    for (auto& w : out) w = 0xEEEE;
    ASSERT_EQ(QBP_ConvertEndianness(out, sub, 0), 0);
    EXPECT_EQ(out[3], 0x0102);
    EXPECT_EQ(out[4], 0x0602);
    EXPECT_EQ(out[5], 0xEEEE);  // nothing written past the message

    // 0x0103 with 20 ids (23 words): words 18 to 22 copied unchanged.
    uint16_t lng[23] = {0x0103, 0x0003, 20};
    for (int k = 3; k < 23; ++k) lng[k] = (uint16_t)(0x0200 + k);
    uint16_t lo[24];
    for (auto& w : lo) w = 0xEEEE;
    ASSERT_EQ(QBP_ConvertEndianness(lo, lng, 0), 0);
    EXPECT_EQ(lo[17], qbp_swap16(lng[17]));
    for (int k = 18; k < 23; ++k) EXPECT_EQ(lo[k], lng[k]) << k;
    EXPECT_EQ(lo[23], 0xEEEE);

    // Registration: 36 words, 35.5-word layout; the last byte is copied.
    uint16_t reg[36];
    QBP_InitQbpMsg(reg, 36, 0x0101, 3);
    qbp_put_text(reg, 3, 66, "Navigation");
    reg[35] = 0x00AB;  // byte 70 (a code-1 byte), byte 71 beyond the layout
    uint16_t rl[36];
    for (auto& w : rl) w = 0xEEEE;
    ASSERT_EQ(QBP_ConvertEndianness(rl, reg, 0), 0);
    EXPECT_EQ(rl[35], 0x00AB);
    EXPECT_EQ(rl[3], reg[3]);

    // A bounded walk: a 0x0501 claiming 129 payload words in a 10-word buffer.
    uint16_t txt[10] = {0x0501, 0x0008, 129};
    uint16_t tl[12];
    for (auto& w : tl) w = 0xEEEE;
    ASSERT_EQ(QBP_ConvertEndiannessN(tl, txt, 0, 10), 0);
    EXPECT_EQ(tl[10], 0xEEEE);
    EXPECT_EQ(tl[11], 0xEEEE);

    // A cut field is not converted: a 0x0205 of 5 words has half a 32-bit value.
    uint16_t af[5] = {0x0205, 0, 2, 0x1234, 0xABCD};
    uint16_t al[5];
    ASSERT_EQ(QBP_ConvertEndianness(al, af, 0), 0);
    EXPECT_EQ(al[3], 0x3412);
    EXPECT_EQ(al[4], 0xABCD);
}
