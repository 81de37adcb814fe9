// $PQLM reports and configuration replies against golden texts (checksums
// checked with an independent XOR when written); the same texts natively
// and on the big-endian target.
#include "nmea_fixture.h"
#include "qposlib.h"

using namespace nmeatest;

namespace {

// k counts words from m, not bytes. The callers that place two doubles side by side step k by
// three words.
void put_dbl(uint16_t* m, size_t k, double v) { QPOSLIB_DBL_dbl2qbp(m + k, v); }

// Runs one configuration answer through the encoder and returns all it wrote. The encoder has two
// outputs, so both are joined: a test sees an unexpected second text, and an empty result means
// that neither buffer got one.
std::string reply(const std::vector<uint16_t>& a) {
    static uint16_t m[NMEA_LOCAL_WORDS];
    // The vectors end right after their last field, so the encoder is given a copy in a buffer of
    // fixed size instead of the vector itself.
    nmea_pad_copy(m, a.data());
    char text[204], esp[84];
    NMEA_encode_cfg_reply(m, text, esp);
    return std::string(esp) + text;
}

// Builds a 0x020C answer: three header words, then section, op and entry in words 3 to 5, then the
// fields from word 6. A field index in the tests below is therefore the message word minus 6.
std::vector<uint16_t> answer(uint16_t section, uint16_t op, uint16_t entry, std::vector<uint16_t> fields) {
    std::vector<uint16_t> a(6 + fields.size(), 0);
    a[0] = 0x020C;
    a[1] = 7;
    // The length word leaves out the three header words. Two fields make 8 words, so the length is
    // 5.
    a[2] = (uint16_t)(a.size() - 3);
    a[3] = section;
    a[4] = op;
    a[5] = entry;
    for (size_t i = 0; i < fields.size(); ++i)
        a[6 + i] = fields[i];
    return a;
}

}  // namespace

TEST(NmeaReports, PerFixReports) {
    NmeaFix f;
    f.quality = 1;
    f.hour = 12;
    f.minute = 35;
    f.msInMinute = 19000;
    f.fom = 123.456;
    f.clkOffset = 1000;
    // One bit per accuracy value, bit i for acc[i]. A cleared bit leaves the field empty but keeps
    // its comma.
    f.accFlags = 0x7F;
    // The third and fifth values print with two decimals, the others with one. 3.25 lies halfway
    // between two printable values and is expected as 3.2.
    double acc[7] = {12.5, 3.25, 0.25, 2.5, 1.75, 100.5, 9.9};
    for (int i = 0; i < 7; ++i)
        f.acc[i] = acc[i];
    Msg m = nmea_nav_fix(f);
    char t[320];
    NMEA_encode_fom(m.data(), t, sizeof t);
    EXPECT_STREQ(t, "$PQLM,FOM,123.456*6D\r\n");
    NMEA_encode_qlt(m.data(), t);
    EXPECT_STREQ(t, "$PQLM,QUAL,123519.000,12.5,3.2,0.25,2.5,1.75,100.5,9.9*28\r\n");
    f.accFlags = 0;
    m = nmea_nav_fix(f);
    NMEA_encode_qlt(m.data(), t);
    EXPECT_STREQ(t, "$PQLM,QUAL,123519.000,,,,,,,*36\r\n");
    // Bit 2 alone selects acc[2], so whatever is printed must stand in the third accuracy field.
    f.accFlags = 0x04;
    f.acc[2] = 1.5;  // outside -1..1: empty
    m = nmea_nav_fix(f);
    NMEA_encode_qlt(m.data(), t);
    EXPECT_STREQ(t, "$PQLM,QUAL,123519.000,,,,,,,*36\r\n");
    f.acc[2] = -1.0;  // bound included
    m = nmea_nav_fix(f);
    NMEA_encode_qlt(m.data(), t);
    EXPECT_STREQ(t, "$PQLM,QUAL,123519.000,,,-1.00,,,,*04\r\n");

    NMEA_SUBS_DATA d;
    memset(&d, 0, sizeof d);
    // clockFreq is still 0 here, and both the frequency and the offset must print as zeros
    // although the fix carries an offset of 1000.
    NMEA_encode_clk(m.data(), t, &d);  // before the version section
    EXPECT_STREQ(t, "$PQLM,CLKOFFSET,00.00000,0.000*55\r\n");
    d.clockFreq = 16367600;
    // The offset is scaled to the clock frequency: 1000 * 16.36760 / 1575.42 (the GPS L1 carrier
    // in MHz) = 10.389.
    NMEA_encode_clk(m.data(), t, &d);
    EXPECT_STREQ(t, "$PQLM,CLKOFFSET,16.36760,10.389*65\r\n");
    // Without a fix the offset field is empty, while the frequency, which comes from d and not
    // from the fix, stays.
    f.quality = 0;
    m = nmea_nav_fix(f);
    NMEA_encode_clk(m.data(), t, &d);
    EXPECT_STREQ(t, "$PQLM,CLKOFFSET,16.36760,*78\r\n");
}

TEST(NmeaReports, AgcSdbTdc) {
    // A level of 32768 prints as 100.0, so 16384 gives 50.0, 3277 gives 10.0 and 65535 gives
    // 200.0. Word 6 is signed: 0xFFCE is -50 and prints as -0.2. Word 16 is split into hex digits,
    // so 0x0ABC gives 10,11,12.
    uint16_t agc[20] = {0x0602, 0x0200, 17, 1, 7, 300, 0xFFCE, 100, 32768, 16384, 3277, 0, 1, 2, 3, 65535,
                        0x0ABC, 42, 0xFFFF, 12};
    char t[320];
    NMEA_encode_agc(agc, t);
    EXPECT_STREQ(t, "$PQLM,AGC,7,300,-0.2,0.3,100.0,50.0,10.0,0.0,0.0,0.0,0.0,200.0,10,11,12,42,-1,12*5D\r\n");
    uint16_t zero[20] = {0};
    NMEA_encode_agc(zero, t);
    EXPECT_STREQ(t, "$PQLM,AGC,0,0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0,0,0,0,0,0*69\r\n");

    NMEA_SUBS_DATA d;
    memset(&d, 0, sizeof d);
    d.ionoSource = 2;
    d.epheExist = 0x80000005;
    d.almExist = 0xFFFFFFFF;
    // PRN n sets bit n - 1. PRN 1, 3 and 32 are in view (80000005), but PRN 3 has no signal
    // strength and drops out of the other mask (80000001). The hidden PRN 5 and the SBAS PRN 122
    // set no bit in either.
    Msg s = nmea_nav_sats({{1, 0, 0, 40, 3, false}, {3, 0, 0, 0, 2, false}, {32, 0, 0, 20, 2, false},
                           {5, 0, 0, 30, 2, true}, {122, 0, 0, 30, 4, false}});
    NMEA_encode_sdb(s.data(), t, &d);
    EXPECT_STREQ(t, "$PQLM,SDB,GPS,80000005,ffffffff,80000001,80000005,F*72\r\n");
    // The last field follows ionoSource: 2 gave F, 1 gives T.
    d.ionoSource = 1;
    NMEA_encode_sdb(s.data(), t, &d);
    EXPECT_STREQ(t, "$PQLM,SDB,GPS,80000005,ffffffff,80000001,80000005,T*60\r\n");

    // Words 4 and 5 print in hex, then words 8 to 11, and last words 7 and 6 in that reversed
    // order. Distinct values make a swapped field visible.
    uint16_t dbg[12] = {0x0603, 3, 9, 34, 0xBEEF, 0x0012, 6, 7, 8, 9, 10, 65535};
    NMEA_encode_tracker_dc_debug(dbg, t);
    EXPECT_STREQ(t, "$PQLM,TDC,0xBEEF,0x0012,8,9,10,65535,7,6*49\r\n");
}

TEST(NmeaReports, ConfigurationReplies) {
    // 32-bit values have their high word first: 0x0001, 0xC200 is 0x0001C200 = 115200.
    std::vector<uint16_t> s0 = answer(0, 0, 1, {0x0000, 0, 4800, 0, 0x0001, 0xC200, 0, 0x001D});
    EXPECT_EQ(reply(s0), "$PQLM,CFG_R,00,0000,0,4800,115200,1D*2D\r\n");
    EXPECT_EQ(reply(answer(1, 0, 0, {1, 10, 2, 3, 100, 5, 50000, 0xFC18, 60})),
              "$PQLM,CFG_R,01,1,10,2,3,100,5,50000,-1000,60*48\r\n");
    EXPECT_EQ(reply(answer(3, 0, 0, {0xFFFB, 30})), "$PQLM,CFG_R,03,-5,30*57\r\n");
    std::vector<uint16_t> s8(20, 0);
    qbp_put32(s8.data(), 0, (uint32_t)-1234567);
    qbp_put32(s8.data(), 2, 7654321);
    qbp_put32(s8.data(), 4, 50);
    qbp_put32(s8.data(), 6, 604799);
    // From here on single words follow the four 32-bit values. The 0xFFFF in field 9 is
    // sign-extended and then printed unsigned, hence 4294967295.
    s8[8] = 2100;
    s8[9] = 0xFFFF;
    s8[10] = 0x1F;
    put_dbl(s8.data(), 12, 2.5);
    s8[18] = 7;
    s8[19] = 0xAB;
    EXPECT_EQ(reply(answer(8, 0, 0, s8)),
              "$PQLM,CFG_R,08,-1234567,7654321,50,604799,2100,4294967295,1f,2.50,7,ab*1E\r\n");
    EXPECT_EQ(reply(answer(10, 0, 0, {4, 0x1F, 0x0002, 0x7E77})), "$PQLM,CFG_R,10,4,001f,00027E77*71\r\n");
    EXPECT_EQ(reply(answer(11, 0, 0, {1, 0x1F, 2, 3, 4, 0xFFFF, 0xFFFE, 0xFFFD, 0xAB, 1, 0, 0, 4, 5, 6, 7})),
              "$PQLM,CFG_R,11,1,1f,2,3,4,-1,-2,-3,ab,1,0,4,5,6,7*2F\r\n");
    std::vector<uint16_t> s13(20, 0);
    s13[0] = 5;
    s13[1] = 2;
    s13[2] = 0xFFF6;
    put_dbl(s13.data(), 4, 1.5);
    put_dbl(s13.data(), 7, -0.25);
    qbp_put_bytes(s13.data(), 20, "ADINDAN-MAX\0\0\0\0\0", 16);  // words 16-23, at most 7 shown
    s13[18] = 12;
    EXPECT_EQ(reply(answer(13, 0, 0, s13)), "$PQLM,CFG_R,13,5,2,-10,1.5000,-0.2500,ADINDAN,012*1E\r\n");
    std::vector<uint16_t> s17(8, 0);
    put_dbl(s17.data(), 0, 0.75);
    put_dbl(s17.data(), 3, 12.126);
    s17[6] = 3;
    s17[7] = 65535;
    EXPECT_EQ(reply(answer(17, 0, 0, s17)), "$PQLM,CFG_R,17,0.75,12.13,3,65535*79\r\n");
    // The two leading words are not shown. The same word 0xFFFF prints as -1 in one field and as
    // 4294967295 in the last, so signedness belongs to the field.
    EXPECT_EQ(reply(answer(18, 0, 0, {9, 9, 1, 2, 0xFFFF, 4, 5, 0xFFFF})), "$PQLM,CFG_R,18,1,2,-1,4,5,4294967295*55\r\n");
    EXPECT_EQ(reply(answer(28, 0, 0, {1, 0, 0x0001, 0x0000, 2, 3})), "$PQLM,CFG_R,28,1,65536,2,3*46\r\n");
    EXPECT_EQ(reply(answer(29, 0, 0, {1, 2})), "$PQLM,CFG_R,29,1,2*47\r\n");
    // Written, refused, unknown section, other status.
    EXPECT_EQ(reply(answer(0, 1, 1, {})), "$PQLM,CFG_S,00,00*62\r\n");
    // 0x2101 is answered like op 1: the upper byte does not change the outcome.
    EXPECT_EQ(reply(answer(3, 0x2101, 0, {})), "$PQLM,CFG_S,03*4D\r\n");
    EXPECT_EQ(reply(answer(3, 3, 0, {})), "$PQLM,ERR,05,00007,00000*47\r\n");
    EXPECT_EQ(reply(answer(2, 0, 0, {1, 2})), "$PQLM,ERR,05,00004,00000*44\r\n");
    // Op 2 gives no sentence at all, not even an error.
    EXPECT_EQ(reply(answer(3, 2, 0, {})), "");
}

TEST(NmeaReports, EspAndVersionLines) {
    // With field 0 at zero all 32 entries must print as -1, although the words themselves hold 0.
    std::vector<uint16_t> esp(36, 0);  // words 6..41
    EXPECT_EQ(reply(answer(23, 0, 0, esp)),
              "$PQLM,ESP,2,1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1*69\r\n"
              "$PQLM,ESP,2,2,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1*6A\r\n");
    // Now the entries count: fields 4 to 35 are shown, sixteen to a line, and unsigned, as the
    // last one with 65535 proves.
    esp[0] = 1;
    for (int i = 0; i < 32; ++i)
        esp[4 + i] = (uint16_t)(i == 31 ? 65535 : i);
    EXPECT_EQ(reply(answer(23, 0, 0, esp)),
              "$PQLM,ESP,2,1,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15*69\r\n"
              "$PQLM,ESP,2,2,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,65535*58\r\n");

    std::vector<uint16_t> v(58, 0);  // words 6..63
    qbp_put32(v.data(), 0, 0x01020304);
    // The same 32-bit value stands in words 6-7 and 62-63. While the two agree, the field after
    // "2,2" is empty.
    qbp_put32(v.data(), 56, 0x01020304);
    qbp_put_bytes(v.data(), 4, "GVR 2.1.7 build 42", 18);  // from word 8
    v[34] = 0x2710;                                        // word 40
    v[35] = 0x0103;                                        // word 41: QBP 1.3
    qbp_put32(v.data(), 38, 16367600);                     // words 44-45
    v[40] = 3;                                             // word 46
    v[45] = 0xBEEF;                                        // word 51
    v[47] = 0xFFFE;                                        // word 53
    v[48] = 5;                                             // word 54
    v[49] = 0xFFFF;                                        // word 55
    EXPECT_EQ(reply(answer(9, 0, 0, v)),
              "$PQLM,CFG_R,09,2,1,GVR 2.1.7 build 42,2710,QBP_1.3*7A\r\n"
              "$PQLM,CFG_R,09,2,2,,BEEF,-2,5,16367600,3,4294967295*79\r\n");
    // A difference in one bit of the second copy is enough for DIFF.
    qbp_put32(v.data(), 56, 0x01020305);
    std::string r = reply(answer(9, 0, 0, v));
    EXPECT_NE(r.find("$PQLM,CFG_R,09,2,2,DIFF,BEEF,"), std::string::npos) << r;
}

// A version text with characters that would break the sentence: each is
// shown as "_", so both lines keep their fields, checksums (computed here)
// and CR LF.
TEST(NmeaReports, VersionTextCannotBreakTheVersionLines) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"GVR 2.1*7", "GVR 2.1_7"},
        {"GVR,2.1", "GVR_2.1"},
        {"GVR$GPGGA", "GVR_GPGGA"},
        {"A\r\n$B*C", "A___B_C"},
        {"x\x01\x7f\x80\xff!\\^~y", "x________y"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890",
         "1234567890123456789012345678901234567890123456789012345678901234"},  // words 8 to 39
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> v(58, 0);  // words 6..63
        std::string t = c.text;
        qbp_put_bytes(v.data(), 4, t.data(), t.size() < 70 ? t.size() : 70);
        // Must follow the text: the 70-character case runs past word 39 into words 40 to 42, and
        // these two lines put words 40 and 41 right again.
        v[34] = 0xFFFF;  // word 40: the flash type
        v[35] = 0x0300;  // word 41
        v[45] = 1;       // word 51
        std::string r = reply(answer(9, 0, 0, v));
        std::vector<std::string> lines;
        for (size_t p = 0; p < r.size();) {
            size_t e = r.find("\r\n", p);
            ASSERT_NE(e, std::string::npos) << r;
            lines.push_back(r.substr(p, e - p));
            p = e + 2;
        }
        ASSERT_EQ(lines.size(), 2u) << r;
        for (const std::string& l : lines) {
            // The star must be followed by exactly two digits, so that nothing of the text can end
            // the sentence early.
            size_t star = l.find('*');
            ASSERT_NE(star, std::string::npos) << l;
            EXPECT_EQ(star + 3, l.size()) << l;
            EXPECT_EQ(l.find('$', 1), std::string::npos) << l;
            // The checksum covers what lies between "$" and "*", both excluded.
            unsigned x = 0;
            for (size_t i = 1; i < star; ++i)
                x ^= (unsigned char)l[i];
            EXPECT_EQ(strtoul(l.c_str() + star + 1, nullptr, 16), x) << l;
            for (char ch : l)
                EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << l;
        }
        EXPECT_EQ(lines[0].substr(0, lines[0].find('*')),
                  std::string("$PQLM,CFG_R,09,2,1,") + c.shown + ",ffff,QBP_3.0")
            << c.text;
    }
}
