// The 16-bit clamps: NaN gives 0, values beyond the range take its ends,
// values inside it are truncated toward zero like the 32-bit clamps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "krn_clamp.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

TEST(KrnClamp, Signed16) {
    EXPECT_EQ(KRN_ClampI16(std::nan("")), 0);
    EXPECT_EQ(KRN_ClampI16(kInf), 32767);
    EXPECT_EQ(KRN_ClampI16(-kInf), -32768);
    EXPECT_EQ(KRN_ClampI16(1e300), 32767);
    EXPECT_EQ(KRN_ClampI16(-1e300), -32768);
    EXPECT_EQ(KRN_ClampI16(32767.9), 32767);
    EXPECT_EQ(KRN_ClampI16(32768.0), 32767);
    EXPECT_EQ(KRN_ClampI16(-32768.9), -32768);
    EXPECT_EQ(KRN_ClampI16(-32769.0), -32768);
    EXPECT_EQ(KRN_ClampI16(32766.9), 32766);
    EXPECT_EQ(KRN_ClampI16(-32767.9), -32767);
    EXPECT_EQ(KRN_ClampI16(2.7), 2);
    EXPECT_EQ(KRN_ClampI16(-2.7), -2);
    EXPECT_EQ(KRN_ClampI16(-0.5), 0);
}

TEST(KrnClamp, Unsigned16) {
    EXPECT_EQ(KRN_ClampU16(std::nan("")), 0u);
    EXPECT_EQ(KRN_ClampU16(kInf), 65535u);
    EXPECT_EQ(KRN_ClampU16(-kInf), 0u);
    EXPECT_EQ(KRN_ClampU16(-1.0), 0u);
    EXPECT_EQ(KRN_ClampU16(0.99), 0u);
    EXPECT_EQ(KRN_ClampU16(65534.9), 65534u);
    EXPECT_EQ(KRN_ClampU16(65535.5), 65535u);
    EXPECT_EQ(KRN_ClampU16(65536.0), 65535u);
    EXPECT_EQ(KRN_ClampU16(4294967296.0), 65535u);
    EXPECT_EQ(KRN_ClampU16(1234.56), 1234u);
}

// The same answers as the 32-bit clamp limited to 16 bits afterwards.
TEST(KrnClamp, AgreeWithThe32BitClampLimited) {
    for (double v = -70000.0; v <= 70000.0; v += 0.37) {
        const int32_t i = KRN_ClampI32(v);
        EXPECT_EQ(KRN_ClampI16(v), (int16_t)(i > 32767 ? 32767 : i < -32768 ? -32768 : i)) << v;
        const uint32_t u = KRN_ClampU32(v);
        EXPECT_EQ(KRN_ClampU16(v), (uint16_t)(u > 0xFFFFu ? 0xFFFFu : u)) << v;
    }
}

}  // namespace
