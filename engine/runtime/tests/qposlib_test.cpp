// QBP double, configuration wrappers, HFR host files and file reading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "ksf_cfg.h"
#include "qbp_msg.h"
#include "qposlib.h"
#include "vr_test.h"

// Each row gives the low mantissa word, the high mantissa word and the exponent. The mantissa is
// the frexp fraction times 2^31: 3.0 is 0.75 * 2^2, so the words are 0x60000000 and exponent 2.
// Negative values use two's complement, as -1.0 with 0xC0000000 shows.
TEST(QbpDouble, Vectors) {
    struct { double v; uint16_t w0, w1, w2; } cases[] = {
        {1.0, 0x0000, 0x4000, 0x0001},
        {-1.0, 0x0000, 0xC000, 0x0001},
        {0.5, 0x0000, 0x4000, 0x0000},
        {3.0, 0x0000, 0x6000, 0x0002},
        {1.0 / 3.0, 0x5555, 0x5555, 0xFFFF},
        {6378137.0, 0x9900, 0x6152, 0x0017},
        {1575.42e6, 0x0060, 0x5DE7, 0x001F},
        {0.0066943799901378, 0x43C7, 0x6DAE, 0xFFF9},
        {0.0, 0, 0, 0},
    };
    for (auto& c : cases) {
        // Nonzero start values make the 0.0 row prove that all three words are written, not just
        // left alone.
        uint16_t w[3] = {1, 2, 3};
        int16_t e = QPOSLIB_DBL_dbl2qbp(w, c.v);
        EXPECT_EQ(w[0], c.w0) << c.v;
        EXPECT_EQ(w[1], c.w1) << c.v;
        EXPECT_EQ(w[2], c.w2) << c.v;
        EXPECT_EQ((uint16_t)e, c.w2);
    }
    uint16_t w[3];
    QPOSLIB_DBL_dbl2qbp(w, 1.0 / 3.0);
    // 1/3 is 0.6667 * 2^-1, and 0.6667 * 2^31 cuts to 1431655765 (0x55555555). Decoding gives
    // 1431655765 / 2^32, slightly under 1/3.
    double back = QPOSLIB_DBL_qbp2dbl(w);
    EXPECT_LT(back, 1.0 / 3.0);  // truncated, not rounded
    EXPECT_DOUBLE_EQ(back, 0.33333333325572312);
    // A zero mantissa decodes to 0.0 whatever the exponent word holds.
    uint16_t z[3] = {0, 0, 0x1234};
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(z), 0.0);
    // NaN and infinity have no representation and encode as plain zero, so a reader cannot tell
    // them from 0.0.
    QPOSLIB_DBL_dbl2qbp(w, NAN);
    EXPECT_EQ(w[0] | w[1] | w[2], 0);
    QPOSLIB_DBL_dbl2qbp(w, -INFINITY);
    EXPECT_EQ(w[0] | w[1] | w[2], 0);
}

// Against frexp/ldexp on random values: the mantissa is the fraction scaled
// by 2^31 and truncated, and powers of two go round exactly.
TEST(QbpDouble, RandomAgainstFrexp) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> frac(-1.0, 1.0);
    std::uniform_int_distribution<int> ex(-200, 200);
    for (int i = 0; i < 20000; ++i) {
        double v = std::ldexp(frac(rng), ex(rng));
        if (v == 0.0) continue;
        int e;
        double f = std::frexp(v, &e);
        double scaled = std::trunc(f * 2147483648.0);
        uint16_t w[3];
        ASSERT_EQ(QPOSLIB_DBL_dbl2qbp(w, v), e);
        // The two halves are joined unsigned and then cast, so that the top bit of w[1] becomes
        // the sign.
        int32_t mant = (int32_t)(((uint32_t)w[1] << 16) | w[0]);
        ASSERT_EQ((double)mant, scaled) << v;
        // The fraction lies in [0.5, 1), so a normalised mantissa never falls below 2^30 in size.
        ASSERT_GE(std::fabs((double)mant), 1073741824.0);
        double back = QPOSLIB_DBL_qbp2dbl(w);
        // Truncation goes toward zero for both signs, so the decoded size can shrink but not grow,
        // and by less than one mantissa step, 2^(e-31).
        ASSERT_LE(std::fabs(back), std::fabs(v));
        ASSERT_LT(std::fabs(v - back), std::ldexp(1.0, e - 31));
        // A power of two has the fraction 0.5 exactly, hence mantissa 2^30 with nothing to cut
        // off.
        double p = std::ldexp(v < 0 ? -1.0 : 1.0, ex(rng));
        QPOSLIB_DBL_dbl2qbp(w, p);
        ASSERT_EQ(QPOSLIB_DBL_qbp2dbl(w), p);
    }
}

TEST(QposlibCfg, StringCopyLimits) {
    KSF_CfgOpen(0);
    // The copy takes at most 254 characters whatever the buffer: the 255 of "Kavex:B" would fit
    // the 300 bytes and are still refused.
    std::string s254(254, 'a'), s255(255, 'b');
    KSF_CfgSetString("Kavex:A", s254.c_str());
    KSF_CfgSetString("Kavex:B", s255.c_str());
    KSF_CfgSetString("Kavex:C", "short");
    KSF_CfgSetString("Kavex:E", "");
    char buf[300];
    EXPECT_EQ(QPOSLIB_CfgGetStringCopy("Kavex:A", buf, sizeof buf, 0), buf);
    EXPECT_EQ(std::string(buf), s254);
    EXPECT_EQ(QPOSLIB_CfgGetStringCopy("Kavex:B", buf, sizeof buf, 0), nullptr);
    EXPECT_EQ(QPOSLIB_CfgGetStringCopy("Kavex:Missing", buf, sizeof buf, 0), nullptr);
    // The destination's size is honoured.
    char small[6];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(QPOSLIB_CfgGetStringCopy("Kavex:C", small, sizeof small, 0), small);
    EXPECT_STREQ(small, "short");
    char tiny[5];
    memset(tiny, 'x', sizeof tiny);
    EXPECT_EQ(QPOSLIB_CfgGetStringCopy("Kavex:C", tiny, sizeof tiny, 0), nullptr);
    EXPECT_EQ(tiny[0], 'x');
    EXPECT_EQ(QPOSLIB_CfgStringIsEmpty("Kavex:E"), 1);
    EXPECT_EQ(QPOSLIB_CfgStringIsEmpty("Kavex:C"), 0);
    KSF_CfgSetString("Kavex:N", "0x10");
    KSF_CfgSetString("Kavex:D", "2.5");
    KSF_CfgSetString("Kavex:T", "yes");
    // Integers may be written in hexadecimal, so "0x10" reads as 16; the second argument is the
    // result for a missing key.
    EXPECT_EQ(QPOSLIB_CfgGetInt32("Kavex:N", 3), 16);
    EXPECT_EQ(QPOSLIB_CfgGetInt32("Kavex:Missing", 3), 3);
    EXPECT_EQ(QPOSLIB_CfgGetDouble("Kavex:D", 1.0), 2.5);
    EXPECT_EQ(QPOSLIB_CfgGetBoolean("Kavex:T", 0), 1);
    KSF_CfgOpen(0);
}

namespace {
// Runs slot 1 of the global HFR_data on a file in a temporary folder. `dir` must stay declared
// before `path`, whose initialiser uses it, and TearDown closes the slot so that no open file
// reaches the next test.
struct HfrTest : ::testing::Test {
    vrtest::TempDir dir;
    std::string path = dir.file("ephem");
    void SetUp() override {
        KSF_CfgOpen(0);
        KSF_CfgSetString("Kavex:EEFileFullName", path.c_str());
    }
    void TearDown() override {
        QPOSLIB_HFR_deinit(1);
        KSF_CfgOpen(0);
    }
};
}  // namespace

TEST_F(HfrTest, LittleEndianWordsOnEveryHost) {
    // The length is passed explicitly because the sixth byte is zero, where a plain C string would
    // end.
    vrtest::write_file(path, std::string("\x5A\xA5\x34\x12\xFF\x00\x01\x02", 8));
    ASSERT_EQ(QPOSLIB_HFR_init(1, 0), 0);
    EXPECT_EQ(HFR_data[1].size, 4u);
    uint16_t w[4];
    ASSERT_EQ(QPOSLIB_HFR_read(1, 0, w, 4), 0);
    EXPECT_EQ(w[0], 0xA55A);
    EXPECT_EQ(w[1], 0x1234);
    EXPECT_EQ(w[2], 0x00FF);
    EXPECT_EQ(w[3], 0x0201);
    ASSERT_EQ(QPOSLIB_HFR_read(1, 3, w, 1), 0);
    EXPECT_EQ(w[0], 0x0201);
    EXPECT_EQ(QPOSLIB_HFR_read(1, 3, w, 2), -1);  // size - 1, two words
    // An offset beyond the 4 words fails even when no words are asked for.
    EXPECT_EQ(QPOSLIB_HFR_read(1, 5, w, 0), -1);
}

TEST_F(HfrTest, EraseOfSlotOneIsWholeFile) {
    vrtest::write_file(path, std::string("\x01\x02\x03\x04\x05\x06", 6));
    ASSERT_EQ(QPOSLIB_HFR_init(1, 0), 0);
    EXPECT_EQ(QPOSLIB_HFR_erase(1, 1, 1), -1);  // any offset but 0
    EXPECT_EQ(QPOSLIB_HFR_erase(1, 0, 1), 0);   // count ignored: all 3 words
    EXPECT_EQ(vrtest::read_file(path), std::string(6, '\xFF'));
    EXPECT_EQ(QPOSLIB_HFR_deinit(1), 0);
    EXPECT_EQ(HFR_data[1].size, 0u);
    EXPECT_EQ(HFR_data[1].file, nullptr);
}

TEST_F(HfrTest, MissingFileCreatedOnlyWithASize) {
    ASSERT_EQ(QPOSLIB_HFR_init(1, 0), 0);  // missing, size 0: no file
    EXPECT_EQ(HFR_data[1].file, nullptr);
    EXPECT_EQ(HFR_data[1].size, 0u);
    uint16_t w[1];
    EXPECT_EQ(QPOSLIB_HFR_read(1, 0, w, 1), -1);
    // A second init on the same slot, now with a size: 5 words become 10 bytes of 0xFF.
    ASSERT_EQ(QPOSLIB_HFR_init(1, 5), 0);  // created and erased
    EXPECT_EQ(vrtest::read_file(path), std::string(10, '\xFF'));
    EXPECT_EQ(HFR_data[1].size, 5u);
}

TEST_F(HfrTest, ExistingFileIsNeverTruncated) {
    // A folder where the file should be: not ENOENT, so no "w+b" create.
    std::string sub = dir.file("sub");
    ASSERT_EQ(vrtest::run("mkdir " + sub), 0);
    KSF_CfgSetString("Kavex:EEFileFullName", sub.c_str());
    EXPECT_EQ(QPOSLIB_HFR_init(1, 5), -1);
    // A read-only file keeps its content and stays readable.
    vrtest::write_file(path, std::string("\x11\x22", 2));
    KSF_CfgSetString("Kavex:EEFileFullName", path.c_str());
    ASSERT_EQ(vrtest::run("chmod 0444 " + path), 0);
    // The size asked for, 7 words, neither extends nor erases a file that exists; it keeps its two
    // bytes.
    ASSERT_EQ(QPOSLIB_HFR_init(1, 7), 0);
    EXPECT_EQ(vrtest::read_file(path), std::string("\x11\x22", 2));
    uint16_t w[1];
    EXPECT_EQ(QPOSLIB_HFR_read(1, 0, w, 1), 0);
    EXPECT_EQ(w[0], 0x2211);
    // No path configured.
    KSF_CfgOpen(0);  // a fresh store without the key
    EXPECT_EQ(QPOSLIB_HFR_init(1, 0), -1);
    EXPECT_EQ(QPOSLIB_HFR_init(2, 0), -1);
}

TEST(QposlibFile, ReadFileWithAndWithoutSwap) {
    vrtest::TempDir d;
    std::string p = d.file("rec");
    vrtest::write_file(p, std::string("\xFC\xD2\x00\x04\x41", 5));
    FILE* f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The filler shows whether the pad byte is really written: if it were left alone, the odd read
    // below would give 0xEE41 and not 0x0041.
    uint16_t w[3] = {0xEEEE, 0xEEEE, 0xEEEE};
    // The count is in bytes. With the flag at 0 the first byte is the high one (FC D2 gives
    // 0xFCD2), with 1 it is the low one (00 04 gives 0x0400).
    ASSERT_EQ(QPOSLIB_readFile(f, w, 2, 0), 0);
    EXPECT_EQ(w[0], 0xFCD2);
    ASSERT_EQ(QPOSLIB_readFile(f, w, 3, 1), 0);  // odd: pad byte takes part
    EXPECT_EQ(w[0], 0x0400);
    EXPECT_EQ(w[1], 0x0041);
    EXPECT_EQ(QPOSLIB_readFile(f, w, 1, 0), -1);  // end of file
    fclose(f);
    uint16_t s[2] = {0x1234, 0xABCD};
    EXPECT_EQ(QPOSLIB_swapOctets(s, 2), -1);
    EXPECT_EQ(s[0], 0x3412);
    // This count is in bytes too: the third byte has no partner, so s[1] stays as it was.
    SwapBytes(s, 3);
    EXPECT_EQ(s[1], 0xABCD);
}
