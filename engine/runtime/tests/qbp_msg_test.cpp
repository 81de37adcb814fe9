// Message words, catalogue and the shared word/byte accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qbp_msg.h"

// The ids are walked in rising order, so the running count n doubles as the expected index: valid
// ids are numbered from 0 without gaps, in numeric order.
TEST(QbpCatalogue, ValidIdsAreExactly127) {
    int n = 0;
    // A 32-bit counter, because a uint16_t would wrap after 0xFFFF and the loop would never end.
    for (uint32_t id = 0; id <= 0xFFFF; ++id)
        if (qbp_id_valid((uint16_t)id)) {
            EXPECT_EQ(qbp_id_index((uint16_t)id), n) << std::hex << id;
            ++n;
        }
    EXPECT_EQ(n, QBP_NUM_IDS);
}

TEST(QbpCatalogue, BoundaryIds) {
    struct { uint16_t id; int valid; } cases[] = {
        {0x0000, 0}, {0x0100, 0}, {0x0101, 1}, {0x0105, 1}, {0x0106, 0},
        {0x021D, 1}, {0x021E, 0}, {0x0300, 0}, {0x0307, 1}, {0x0308, 0},
        {0x0418, 1}, {0x0419, 0}, {0x0504, 1}, {0x0505, 0}, {0x0609, 1},
        {0x060A, 0}, {0x070D, 1}, {0x070E, 0}, {0x0814, 1}, {0x0815, 0},
        {0x090A, 1}, {0x090B, 0}, {0x0A06, 1}, {0x0A07, 0}, {0x0B01, 0},
        {0xFFFF, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(qbp_id_valid(c.id), c.valid) << std::hex << c.id;
    // The last of 127 ids has index 126, since indexes start at 0.
    EXPECT_EQ(qbp_id_index(0x0A06), 126);
    EXPECT_STREQ(qbp_id_name(0x0201), "QBPMSG_TRACK");
    EXPECT_STREQ(qbp_id_name(0x0212), "spare");
    EXPECT_STREQ(qbp_id_name(0x0814), "QBPMSG_TRACKER_DC_INFO_2");
    EXPECT_EQ(qbp_id_name(0x0B01), nullptr);
}

TEST(QbpMsg, InitZeroesAndFillsHeader) {
    // Four words longer than the message and filled with a non-zero pattern, so that both the
    // zeroing and a write past the end would show.
    uint16_t buf[40];
    for (auto& w : buf) w = 0xBEEF;
    QbpMsg* m = QBP_InitQbpMsg(buf, 36, 0x0101, 0x2C);  // sender masked to 0x0C
    ASSERT_EQ(m, buf);
    EXPECT_EQ(qbp_id(m), 0x0101);
    EXPECT_EQ(qbp_flags(m), 0x000C);
    // The payload length leaves out the three header words: 36 - 3 = 33.
    EXPECT_EQ(qbp_plen(m), 33);
    EXPECT_EQ(qbp_total_words(m), 36u);
    for (int i = 3; i < 36; ++i) EXPECT_EQ(buf[i], 0);
    EXPECT_EQ(buf[36], 0xBEEF);  // nothing written past the message
}

TEST(QbpMsg, ThirtyTwoBitHighWordFirst) {
    uint16_t w[4] = {0, 0, 0, 0};
    qbp_put32(w, 1, 0x12345678u);
    EXPECT_EQ(w[1], 0x1234);
    EXPECT_EQ(w[2], 0x5678);
    EXPECT_EQ(qbp_get32(w, 1), 0x12345678u);
    // -2 is 0xFFFFFFFE, stored as 0xFFFF then 0xFFFE; the signed getter must bring the sign back.
    qbp_put32(w, 0, (uint32_t)-2);
    EXPECT_EQ(qbp_get_i32(w, 0), -2);
}

TEST(QbpMsg, ByteViewIsHighByteFirstOnEveryHost) {
    uint16_t w[3] = {0x4142, 0x4344, 0};
    EXPECT_EQ(qbp_get_byte(w, 0), 0x41);
    EXPECT_EQ(qbp_get_byte(w, 1), 0x42);
    EXPECT_EQ(qbp_get_byte(w, 3), 0x44);
    // Byte 4 is the high half of word 2, so the word becomes 0x7F00 and its low half stays 0.
    qbp_put_byte(w, 4, 0x7F);
    EXPECT_EQ(w[2], 0x7F00);
    uint8_t out[6];
    qbp_words_to_bytes(w, 3, out);
    const uint8_t expect[6] = {0x41, 0x42, 0x43, 0x44, 0x7F, 0x00};
    EXPECT_EQ(0, memcmp(out, expect, 6));
    uint16_t back[3] = {1, 2, 3};
    qbp_bytes_to_words(expect, 5, back);  // odd count: low byte of last word 0
    EXPECT_EQ(back[0], 0x4142);
    EXPECT_EQ(back[2], 0x7F00);
    // In place: bytes read into the word array's memory, then decoded.
    uint16_t inplace[2];
    memcpy(inplace, expect, 4);
    // Source and destination are the same memory, so both bytes of a word must be read before that
    // word is written.
    qbp_bytes_to_words(reinterpret_cast<uint8_t*>(inplace), 4, inplace);
    EXPECT_EQ(inplace[0], 0x4142);
    EXPECT_EQ(inplace[1], 0x4344);
}

TEST(QbpMsg, TextInWords) {
    uint16_t m[10];
    for (auto& w : m) w = 0xFFFF;
    // Eight bytes from word 3 cover words 3 to 6: seven characters, then the terminator in the low
    // half of word 6.
    EXPECT_EQ(qbp_put_text(m, 3, 8, "MaRecvXYZ"), 7u);  // cut to cap - 1
    EXPECT_EQ(m[3], ('M' << 8) | 'a');
    EXPECT_EQ(m[6], ('X' << 8) | 0);
    char s[16];
    EXPECT_EQ(qbp_copy_text(s, sizeof s, m, 3, 8), 7u);
    EXPECT_STREQ(s, "MaRecvX");
    EXPECT_EQ(qbp_copy_text(s, 4, m, 3, 8), 3u);  // destination size honoured
    EXPECT_STREQ(s, "MaR");
    uint8_t blk[3] = {1, 2, 3};
    qbp_put_bytes(m, 1, blk, 3);  // odd start: low byte of word 0
    EXPECT_EQ(m[0] & 0xFF, 1);
    EXPECT_EQ(m[1], 0x0203);
    uint8_t got[3];
    qbp_get_bytes(m, 1, got, 3);
    EXPECT_EQ(0, memcmp(got, blk, 3));
}
