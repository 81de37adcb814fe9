// Sections: conversions, value checks, datum database, defaults marker.
#include <cmath>

#include "fsh_fixture.h"
#include "ksf_cfg.h"
#include "qposlib.h"
#include "sapp.h"

namespace {

// A section message of `words` words with the given payload from word 6.
std::vector<uint16_t> msg(uint16_t section, uint16_t words, std::initializer_list<std::pair<int, uint16_t>> set = {}) {
    // Words not named in the set stay 0, which the value checks then see as real values. A message
    // needs at least 4 words for the header written here.
    std::vector<uint16_t> m(words, 0);
    m[0] = QBPMSG_DATA_CFG;
    m[1] = 7;
    // The length counts the words after the first three: a 42-word message carries 39.
    m[2] = (uint16_t)(words - 3);
    m[3] = section;
    // Positions count from the start of the message, not from the payload, so a pair can also set
    // header word 5, as the default case of valid() does. Nothing checks the position against the
    // size.
    for (auto& p : set) m[(size_t)p.first] = p.second;
    return m;
}

// A double takes three message words, which is why neighbouring values sit at 6, 9 and 12.
void put_dbl(std::vector<uint16_t>& m, int k, double v) { QPOSLIB_DBL_dbl2qbp(&m[(size_t)k], v); }

// Baseline messages for the checks: each case below changes one of these, so a refusal can be put
// down to that change. Several values sit right on a limit, so that one step more must fail.
// Section 9 is the exception, as its write is refused whatever the baseline.
std::vector<uint16_t> valid(uint16_t section) {
    switch (section) {
        case 0: {
            // Word 6 packs two numbers, the protocol in the high byte and the mode in the low
            // byte: 0x0808 is protocol 8 with mode 8. The 1000 in word 8 is the lowest value
            // accepted.
            auto m = msg(0, 42, {{6, 0x0000}, {7, 1}, {8, 1000}});
            qbp_put32(m.data(), 10, 9600);
            qbp_put32(m.data(), 12, 29);
            return m;
        }
        // Negative values travel as 16-bit two's complement, so -420 is stored as 65116.
        case 1: return msg(1, 16, {{6, 50}, {7, 100}, {8, 10}, {9, 5}, {10, 100}, {11, 10}, {12, 50000}, {13, (uint16_t)-420}, {14, 7}});
        // The pair 999, 999 passes although 13 is already refused as a zone: it is a special
        // value, the one the factory defaults store, and not a time zone.
        case 3: return msg(3, 8, {{6, 999}, {7, 999}});
        case 4: {
            auto m = msg(4, 124);
            // Each word holds four 4-bit fields, here all 2. The checks stop before word 123, so a
            // bad field has to be placed at 122 or lower to be noticed.
            for (int k = 6; k < 124; ++k) m[(size_t)k] = 0x2222;
            return m;
        }
        case 7: {
            auto m = msg(7, 22, {{18, 1500}});
            put_dbl(m, 6, 48.5);
            put_dbl(m, 9, -120.25);
            put_dbl(m, 12, 300.0);
            // The last second of a week: 7 * 86400 = 604800, and that value itself is refused.
            qbp_put32(m.data(), 20, 604799);
            return m;
        }
        case 11: return msg(11, 22, {{6, 1}, {7, 7}, {8, 100}, {11, 5}, {12, 2}, {13, 0}, {21, 31}});
        case 13: {
            // Word 24, the datum number, stays 0 here: a write that gives axis and flattening may
            // not name a database entry as well.
            auto m = msg(13, 26);
            put_dbl(m, 10, 6378137.0);
            put_dbl(m, 13, 1 / 298.257223563);
            return m;
        }
        case 16: return msg(16, 26, {{24, 1}});
        case 17: {
            auto m = msg(17, 14, {{12, 120}});
            put_dbl(m, 6, 50.0);
            put_dbl(m, 9, 1.0);
            return m;
        }
        // Word 8 accepts -1 and word 9 accepts 999 although both lie outside the normal ranges,
        // where 2711 and 21 are refused.
        case 18: return msg(18, 14, {{8, (uint16_t)-1}, {9, 999}, {10, 3}, {11, 6000}, {12, 3000}});
        case 28: {
            auto m = msg(28, 12, {{6, 1}, {10, 600}});
            // Unlike the time of week in section 7, the sleep time includes its limit: 604800
            // passes and 604801 fails.
            qbp_put32(m.data(), 8, 604800);
            return m;
        }
        // Word 5 is the sub-number. Sections 5 and 6 need a satellite number there for a write,
        // and 1 is a valid one.
        default: return msg(section, 64, {{5, 1}});
    }
}

}  // namespace

TEST(SappSections, ConversionsBetweenSectionsFilesAndEchoes) {
    // Numbered sections map by a fixed offset: section 5 runs from file 6 for satellite 1 to 37
    // for satellite 32, and 127 (all satellites) gives 6001. 10002 is the answer where the section
    // or sub-number has no file, and echo 0 means that no message is sent for the section.
    struct Case { uint16_t section, sub, file, echo; } cases[] = {
        {0, 1, 83, 0x0401}, {0, 7, 89, 0x0401}, {0, 8, 10002, 0x0401}, {1, 0, 2, 0x0402}, {2, 0, 10002, 0},
        {3, 0, 4, 0x0403}, {4, 0, 82, 0x0411}, {5, 1, 6, 0x0405}, {5, 32, 37, 0x0405}, {5, 127, 6001, 0x0405},
        {5, 0, 10002, 0x0405}, {6, 1, 38, 0x0406}, {6, 127, 6002, 0x0406}, {7, 0, 9000, 0x0414}, {8, 0, 71, 0x0407},
        {9, 0, 10000, 0x0409}, {10, 0, 72, 0x0408}, {11, 0, 73, 0x040A}, {12, 0, 10002, 0}, {13, 0, 75, 0x040C},
        {14, 0, 81, 0x0410}, {15, 0, 80, 0}, {16, 0, 75, 0x040C}, {17, 0, 78, 0x040E}, {18, 0, 77, 0x040D},
        {19, 0, 79, 0x040F}, {20, 0, 74, 0x0412}, {21, 0, 76, 0x0413}, {22, 0, 5033, 0}, {23, 5, 1005, 0},
        {23, 34, 10004, 0}, {24, 33, 1033, 0}, {25, 0, 90, 0x0415}, {26, 0, 91, 0x0416}, {27, 0, 5, 0x0404},
        {28, 0, 92, 0x0417}, {29, 0, 93, 0x0418}, {30, 0, 10002, 0}, {128, 0, 10002, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SAPP_convSectToFile(c.section, c.sub), c.file) << c.section << "/" << c.sub;
        EXPECT_EQ(SAPP_convSectToQbp(c.section), c.echo) << c.section;
    }
    // The way back is not a full inverse. File 75 serves sections 13 and 16 but gives 13, and 1024
    // stands for no section, even for files such as 80 and 9000 that a section maps to above.
    struct Back { uint16_t file, section, sub; } back[] = {
        {2, 1, 0}, {4, 3, 0}, {5, 27, 0}, {6, 5, 1}, {37, 5, 32}, {38, 6, 1}, {69, 6, 32}, {71, 8, 0}, {75, 13, 0},
        {82, 4, 0}, {83, 0, 1}, {89, 0, 7}, {90, 25, 0}, {93, 29, 0}, {1001, 24, 1}, {1033, 24, 33}, {10000, 9, 0},
        {80, 1024, 0}, {5033, 1024, 0}, {9000, 1024, 0}, {6001, 1024, 0}, {10004, 1024, 0},
    };
    for (const Back& b : back) {
        // Preset to a value no row expects, so the test fails if the conversion leaves the
        // sub-number unwritten, also when it finds no section.
        uint16_t sub = 99;
        EXPECT_EQ(SAPP_convFileToSect(b.file, &sub), b.section) << b.file;
        EXPECT_EQ(sub, b.sub) << b.file;
    }
    // Offsets and lengths of the two pieces that make up a section kept per navigation mode: first
    // the words common to both modes, then those of the mode asked for.
    uint16_t o[2], l[2];
    // File 73 has 20 words: 12 common, 4 for mode 0 and 4 for mode 1, so the mode 1 piece starts
    // at 12 + 4 = 16.
    EXPECT_EQ(SAPP_convFileToParts(73, 1, o, l), 1);
    EXPECT_EQ(o[0], 0); EXPECT_EQ(l[0], 12); EXPECT_EQ(o[1], 16); EXPECT_EQ(l[1], 4);
    // File 2 has no common words, only 10 for each mode, so mode 0 starts at 0.
    EXPECT_EQ(SAPP_convFileToParts(2, 0, o, l), 1);
    EXPECT_EQ(l[0], 0); EXPECT_EQ(o[1], 0); EXPECT_EQ(l[1], 10);
    EXPECT_EQ(SAPP_convFileToParts(78, 1, o, l), 1);
    EXPECT_EQ(o[1], 8); EXPECT_EQ(l[1], 8);
    // A result of 0 says that the file is not split by mode.
    EXPECT_EQ(SAPP_convFileToParts(75, 1, o, l), 0);
}

TEST(SappSections, ValueChecks) {
    // Limits are tested from both sides where it matters: an axis of 6299999 fails and 6300000
    // passes. When a range changes in the checks, both neighbours have to move here.
    struct Case {
        const char* what;
        uint16_t section;
        // 0 checks a write and 1 a read. A read passes with values that a write refuses, since its
        // payload is not going to be stored.
        int16_t mode;
        void (*mutate)(std::vector<uint16_t>&);
        int expect;
    } cases[] = {
        {"0 valid", 0, 0, [](std::vector<uint16_t>&) {}, 0},
        {"0 port index 7", 0, 0, [](std::vector<uint16_t>& m) { m[7] = 7; }, -1},
        {"0 word 8 below 1000", 0, 0, [](std::vector<uint16_t>& m) { m[8] = 999; }, -1},
        {"0 word 8 60001", 0, 0, [](std::vector<uint16_t>& m) { m[8] = 60001; }, -1},
        {"0 protocol 6", 0, 0, [](std::vector<uint16_t>& m) { m[6] = 0x0600; }, -1},
        {"0 mode 6", 0, 0, [](std::vector<uint16_t>& m) { m[6] = 0x0006; }, -1},
        {"0 mode 2", 0, 0, [](std::vector<uint16_t>& m) { m[6] = 0x0002; }, -1},
        {"0 protocol 8 mode 8", 0, 0, [](std::vector<uint16_t>& m) { m[6] = 0x0808; }, 0},
        {"0 mask 29 at 5536 baud", 0, 0, [](std::vector<uint16_t>& m) { qbp_put32(m.data(), 10, 5536); }, 0},
        {"0 mask 29 at 5535 baud", 0, 0, [](std::vector<uint16_t>& m) { qbp_put32(m.data(), 10, 5535); }, -1},
        {"0 other protocol costs nothing", 0, 0, [](std::vector<uint16_t>& m) { m[6] = 0x0100; qbp_put32(m.data(), 10, 0); }, 0},
        {"0 all sentences at 9600", 0, 0, [](std::vector<uint16_t>& m) { qbp_put32(m.data(), 12, 0xFFFF); }, -1},
        {"0 short message", 0, 0, [](std::vector<uint16_t>& m) { m[2] = 8; }, -1},
        {"1 valid", 1, 0, [](std::vector<uint16_t>&) {}, 0},
        {"1 word 13 above 0", 1, 0, [](std::vector<uint16_t>& m) { m[13] = 1; }, -1},
        {"1 word 13 -1001", 1, 0, [](std::vector<uint16_t>& m) { m[13] = (uint16_t)-1001; }, -1},
        {"1 word 7 451", 1, 0, [](std::vector<uint16_t>& m) { m[7] = 451; }, -1},
        {"1 word 14 61", 1, 0, [](std::vector<uint16_t>& m) { m[14] = 61; }, -1},
        {"3 valid", 3, 0, [](std::vector<uint16_t>&) {}, 0},
        {"3 zone -11:45", 3, 0, [](std::vector<uint16_t>& m) { m[6] = (uint16_t)-11; m[7] = 45; }, 0},
        {"3 zone 13", 3, 0, [](std::vector<uint16_t>& m) { m[6] = 13; }, -1},
        {"3 minutes 20", 3, 0, [](std::vector<uint16_t>& m) { m[7] = 20; }, -1},
        {"4 valid", 4, 0, [](std::vector<uint16_t>&) {}, 0},
        {"4 nibble 5", 4, 0, [](std::vector<uint16_t>& m) { m[122] = 0x2522; }, -1},
        {"4 last word unchecked", 4, 0, [](std::vector<uint16_t>& m) { m[123] = 0xFFFF; }, 0},
        {"5 write PRN 0", 5, 0, [](std::vector<uint16_t>& m) { m[5] = 0; }, -1},
        {"5 write all", 5, 0, [](std::vector<uint16_t>& m) { m[5] = 127; }, 0},
        {"5 read anything", 5, 1, [](std::vector<uint16_t>& m) { m[5] = 0; }, 0},
        {"6 write PRN 33", 6, 0, [](std::vector<uint16_t>& m) { m[5] = 33; }, -1},
        {"7 valid", 7, 0, [](std::vector<uint16_t>&) {}, 0},
        {"7 latitude 91", 7, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[6], 91.0); }, -1},
        {"7 height -501", 7, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[12], -501.0); }, -1},
        {"7 week -1", 7, 0, [](std::vector<uint16_t>& m) { m[18] = 0xFFFF; }, -1},
        {"7 time of week 604800", 7, 0, [](std::vector<uint16_t>& m) { qbp_put32(m.data(), 20, 604800); }, -1},
        {"9 write", 9, 0, [](std::vector<uint16_t>&) {}, -1},
        {"9 read", 9, 1, [](std::vector<uint16_t>&) {}, 0},
        {"11 valid", 11, 0, [](std::vector<uint16_t>&) {}, 0},
        {"11 mode 2", 11, 0, [](std::vector<uint16_t>& m) { m[6] = 2; }, -1},
        {"11 elevation 46", 11, 0, [](std::vector<uint16_t>& m) { m[11] = 46; }, -1},
        {"11 antenna delay -501", 11, 0, [](std::vector<uint16_t>& m) { m[13] = (uint16_t)-501; }, -1},
        {"11 word 21 32", 11, 0, [](std::vector<uint16_t>& m) { m[21] = 32; }, -1},
        {"13 given by parameters", 13, 0, [](std::vector<uint16_t>&) {}, 0},
        {"13 write with a number", 13, 0, [](std::vector<uint16_t>& m) { m[24] = 5; }, -1},
        {"13 read of a number", 13, 1, [](std::vector<uint16_t>& m) { m[24] = 5; }, 0},
        {"13 flattening 2", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[13], 2.0); }, -1},
        {"13 negative axis", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[10], -1.0); }, -1},
        {"13 axis and flattening 0", 13, 0, [](std::vector<uint16_t>& m) {
             // Zero for both does not count as "not given" in a write; the read case further down
             // accepts the same message.
             QPOSLIB_DBL_dbl2qbp(&m[10], 0.0); QPOSLIB_DBL_dbl2qbp(&m[13], 0.0); }, -1},
        {"13 axis 6299999", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[10], 6299999.0); }, -1},
        {"13 axis 6300000", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[10], 6300000.0); }, 0},
        {"13 axis 6400000", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[10], 6400000.0); }, 0},
        {"13 axis 6400001", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[10], 6400001.0); }, -1},
        {"13 flattening 1/249", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[13], 1 / 249.0); }, -1},
        {"13 flattening 1/250.01", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[13], 1 / 250.01); }, 0},
        {"13 flattening 1/349.99", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[13], 1 / 349.99); }, 0},
        {"13 flattening 1/351", 13, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[13], 1 / 351.0); }, -1},
        {"13 read of an empty datum", 13, 1, [](std::vector<uint16_t>& m) {
             QPOSLIB_DBL_dbl2qbp(&m[10], 0.0); QPOSLIB_DBL_dbl2qbp(&m[13], 0.0); }, 0},
        {"16 valid", 16, 0, [](std::vector<uint16_t>&) {}, 0},
        {"16 number 221", 16, 0, [](std::vector<uint16_t>& m) { m[24] = 221; }, 0},
        {"16 number 222", 16, 0, [](std::vector<uint16_t>& m) { m[24] = 222; }, -1},
        {"16 number 0", 16, 0, [](std::vector<uint16_t>& m) { m[24] = 0; }, -1},
        {"17 valid", 17, 0, [](std::vector<uint16_t>&) {}, 0},
        {"17 no time-out with thresholds", 17, 0, [](std::vector<uint16_t>& m) { m[12] = 0; }, -1},
        {"17 no time-out, no thresholds", 17, 0, [](std::vector<uint16_t>& m) {
             // A time-out of 0 is accepted only together with two zero thresholds; with either
             // threshold set it is an error.
             m[12] = 0; QPOSLIB_DBL_dbl2qbp(&m[6], 0.0); QPOSLIB_DBL_dbl2qbp(&m[9], 0.0); }, 0},
        {"17 negative threshold", 17, 0, [](std::vector<uint16_t>& m) { QPOSLIB_DBL_dbl2qbp(&m[9], -1.0); }, -1},
        {"18 valid", 18, 0, [](std::vector<uint16_t>&) {}, 0},
        {"18 code 2710", 18, 0, [](std::vector<uint16_t>& m) { m[8] = 2710; }, 0},
        {"18 code 2711", 18, 0, [](std::vector<uint16_t>& m) { m[8] = 2711; }, -1},
        {"18 word 9 21", 18, 0, [](std::vector<uint16_t>& m) { m[9] = 21; }, -1},
        {"18 word 10 4", 18, 0, [](std::vector<uint16_t>& m) { m[10] = 4; }, -1},
        {"28 valid", 28, 0, [](std::vector<uint16_t>&) {}, 0},
        {"28 sleep 604801", 28, 0, [](std::vector<uint16_t>& m) { qbp_put32(m.data(), 8, 604801); }, -1},
        {"28 wait 601", 28, 0, [](std::vector<uint16_t>& m) { m[10] = 601; }, -1},
        {"unchecked section 25", 25, 0, [](std::vector<uint16_t>& m) { m[6] = 0xFFFF; }, 0},
    };
    for (const Case& c : cases) {
        // A new baseline for each case, so that one change cannot leak into the next.
        std::vector<uint16_t> m = valid(c.section);
        c.mutate(m);
        EXPECT_EQ(SAPP_CheckSection(m.data(), c.section, c.mode), c.expect) << c.what;
    }
    // Reads pass for all sections from 0 to 29, including 9, which refuses writes.
    for (uint16_t s = 0; s < 30; ++s) EXPECT_EQ(SAPP_CheckSection(valid(s).data(), s, 1), 0) << s;
}

TEST(SappSections, DatumDatabase) {
    const SAPP_DATUM* w84 = SAPP_datum(1);
    // Stops the test here on a null pointer, before the lines below read through it.
    ASSERT_NE(w84, nullptr);
    // The code is a field of 8 characters, so the length is given rather than relying on a
    // terminator; c_str() then ends the text at the first padding zero.
    EXPECT_STREQ(std::string(w84->code, 8).c_str(), "WGS84");
    EXPECT_EQ(w84->a, 6378137.0);
    EXPECT_EQ(w84->f, 0.0033528106647474805);
    const SAPP_DATUM* w72 = SAPP_datum(217);
    EXPECT_EQ(std::string(w72->code, 5), "WGS72");
    EXPECT_EQ(w72->f, 0.003352779454167505);
    EXPECT_EQ(w72->a, 6378135.0);
    // Number 220 is a real entry with zero axis and flattening. It can be selected, so code that
    // divides by the flattening has to expect 0.
    const SAPP_DATUM* inv = SAPP_datum(220);
    EXPECT_EQ(std::string(inv->code, 7), "INVALID");
    EXPECT_EQ(inv->a, 0.0);
    EXPECT_EQ(inv->f, 0.0);
    const SAPP_DATUM* kkj = SAPP_datum(221);
    EXPECT_EQ(kkj->dx, -78);
    EXPECT_EQ(kkj->dy, -231);
    EXPECT_EQ(kkj->dz, -97);
    EXPECT_EQ(kkj->a, 6378388.0);  // International
    // The table holds the flattening itself, not its inverse, and the tolerance covers the
    // rounding of the division.
    EXPECT_NEAR(1.0 / kkj->f, 297.0, 1e-9);
    const SAPP_DATUM* tok = SAPP_datum(208);   // Bessel 1841
    EXPECT_EQ(tok->a, 6377397.155);
    // Numbers run from 1 to 221; both neighbours of that range give a null pointer instead of a
    // clamped entry.
    EXPECT_EQ(SAPP_datum(0), nullptr);
    EXPECT_EQ(SAPP_datum(222), nullptr);
    // Entries 62 and 177 share their code with different shifts.
    EXPECT_EQ(std::string(SAPP_datum(62)->code, 5), std::string(SAPP_datum(177)->code, 5));
    // An entry is therefore identified by its number alone; a search by code could return the
    // wrong shifts.
    EXPECT_NE(SAPP_datum(62)->dx, SAPP_datum(177)->dx);
    // A datum message refreshed from the database.
    std::vector<uint16_t> m = msg(13, 26, {{9, 0x1111}, {24, 2}, {25, 0x2222}});
    // Word 24 picks entry 2, whose shifts, axis and code are written into the message. Words 9 and
    // 25 hold marker values that must come through unchanged.
    SAPP_updateDatum(m.data());
    EXPECT_EQ((int16_t)m[6], -166);
    EXPECT_EQ(m[9], 0x1111);
    EXPECT_EQ(m[25], 0x2222);
    // The expected axis makes the same trip through three words, as 48 bits cannot hold every
    // double exactly; comparing with the plain constant could fail on rounding.
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(&m[10]), QPOSLIB_DBL_qbp2dbl([] {
        // Static because the lambda returns a pointer to it, which is read after the lambda has
        // ended.
        static uint16_t w[3];
        QPOSLIB_DBL_dbl2qbp(w, 6378249.145);
        return w;
    }()));
    char code[9] = {0};
    // The offset counts bytes: 32 is message word 16. The ninth byte of the buffer stays 0 and
    // ends the text.
    qbp_get_bytes(m.data(), 32, code, 8);
    EXPECT_STREQ(code, "ADI-M");
}

// Needs the storage alone: the defaults are written by a direct call, without kernel, bus or
// client task.
class SappDefaults : public fshtest::FshTest {};

TEST_F(SappDefaults, MarkerIsWrittenOnlyWhenEveryDefaultWasWritten) {
    start(1);
    SAPP_InitializeFsh();
    // File 4090 is the marker, a single word 0xFFFF that says the set of defaults is complete.
    EXPECT_EQ(get(4090), std::vector<uint16_t>{0xFFFF});
    EXPECT_EQ(get(83).size(), 36u);
    // A nearly full image: some defaults cannot be written.
    ASSERT_EQ(FSH_Format(0, 0), 0);
    // 32300 words take 64600 of the 65536 bytes of the only sector. The 936 left, less what the
    // storage needs for itself, are too few for all the defaults.
    put(4000, std::vector<uint16_t>(32300, 1));
    SAPP_InitializeFsh();
    // The helper returns 0xDEAD and the error code when a file cannot be opened. A partly written
    // set must leave no marker, or it would pass for a complete one.
    EXPECT_EQ(get(4090), (std::vector<uint16_t>{0xDEAD, (uint16_t)FSH_ERR_ABSENT}));
}

TEST_F(SappDefaults, PortHookValuesReachThePortFile) {
    // The port-default hook reads the mask and the speed of the client port
    // from the configuration; one port is hosted, so one port file.
    KSF_CfgOpen(0);
    // Bit 16 is set here, beyond the known kinds. The whole value is refused, so the low bits 0x3F
    // are not kept either.
    KSF_CfgSetString("Kavex:NmeaOutputMask", "0x1003F");
    // The speed key counts only with a port name set; without one the port file gets 115200.
    KSF_CfgSetString("Kavex:NmeaComPort1Name", "/dev/ttyS1");
    KSF_CfgSetString("Kavex:NmeaComPort1Speed", "57600");
    start(1);
    // The hook reads the keys during this call, so they must be set before it and the
    // configuration closed only afterwards.
    SAPP_InitializeFsh();
    KSF_CfgClose();
    std::vector<uint16_t> p1 = get(83);
    ASSERT_EQ(p1.size(), 36u);
    // Files leave out the six header words: the speed at message word 10 is at word 4 here, and
    // the mask at 12 is at 6.
    EXPECT_EQ(qbp_get32(p1.data(), 4), 57600u);
    EXPECT_EQ(qbp_get32(p1.data(), 6), 0x1Du) << "a mask past every kind refused: the default";
    // File 84 would belong to port 2, as port files count up from 83 for port 1.
    EXPECT_EQ(get(84), (std::vector<uint16_t>{0xDEAD, (uint16_t)FSH_ERR_ABSENT}));
}
