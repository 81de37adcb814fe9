// The SBAS message builder against CRC-24Q values computed by python3-crcmod
// (generator 0x1864CFB, initial value 0) and against the 0x0202 word layout.
#include <gtest/gtest.h>

#include <cstring>

#include "qbp_msg.h"
#include "sbas_msg.h"

using namespace vr_gnss;

TEST(SbasMsgBuilder, Crc24qCheckValue) {
    const char* s = "123456789";
    EXPECT_EQ(Crc24qBytes(reinterpret_cast<const uint8_t*>(s), 9), 0xCDE703u);
}

TEST(SbasMsgBuilder, Type1ParityAgreesWithCrcmod) {
    // Preamble 0x53, type 1, PRNs 1 2 3 5 8 13 21 32 120 129 138, IODP 2.
    SbasMsg m = SbasType1({1, 2, 3, 5, 8, 13, 21, 32, 120, 129, 138}, 2);
    EXPECT_EQ(SbasGet(m, 226, 24), 0x052A60u);
    EXPECT_TRUE(SbasParityOk(m));
    EXPECT_EQ(SbasGet(m, 0, 8), 0x53u);
    EXPECT_EQ(SbasGet(m, 8, 6), 1u);
    EXPECT_EQ(SbasGet(m, 14, 3), 7u);     // PRNs 1..3
    EXPECT_EQ(SbasGet(m, 13 + 120, 1), 1u);
    EXPECT_EQ(SbasGet(m, 224, 2), 2u);
    for (int p = 0; p < 250; ++p) {       // every single-bit error is seen
        SbasMsg e = m;
        SbasPut(e, p, 1, SbasGet(e, p, 1) ^ 1u);
        EXPECT_FALSE(SbasParityOk(e)) << p;
    }
}

TEST(SbasMsgBuilder, SubframeMessageLayout) {
    SbasMsg m = SbasTypeFill(9, 77);
    uint16_t q[VR_SBAS_SF_MSG_WORDS];
    BuildSbasSubframeMsg(q, 129, 0x12345678u, m);
    EXPECT_EQ(q[0], 0x0202);
    EXPECT_EQ(q[3], 129);
    EXPECT_EQ(qbp_get32(q, 8), 0x12345678u);
    for (int p = 0; p < 250; ++p) {
        uint32_t w = qbp_get32(q, 10 + 2 * (p / 32));
        EXPECT_EQ((w >> (31 - p % 32)) & 1u, SbasGet(m, p, 1)) << p;
    }
    EXPECT_EQ(SbasGet(m, 8, 6), 9u);
    EXPECT_TRUE(SbasParityOk(m));
}
