// Numeric keys of the configuration store: a value is taken only when its
// whole text, blanks around it aside, is a number of the getter's kind; any
// other is refused with the getter's default and one line in the
// application log naming the key, the text and the value used.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "applog.h"
#include "ksf_cfg.h"
#include "vr_test.h"

namespace {

class ConfigNumbers : public ::testing::Test {
protected:
    void SetUp() override
    {
        KSF_CfgClose();
        log = dir.file("app.log");
        KSF_LogMsgInit(log.c_str(), "KavexSvc");
    }
    void TearDown() override { KSF_CfgClose(); }
    // The log's lines that say "refused", without their time stamps.
    std::string refusals()
    {
        std::string text = vrtest::read_file(log), out;
        size_t at = 0;
        while ((at = text.find("WARNING: ", at)) != std::string::npos) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at + 1);
            if (line.find(" refused (") != std::string::npos) out += line;
            at = end;
        }
        return out;
    }
    vrtest::TempDir dir;
    std::string log;
};

// One key, one text, read by each kind: what each getter answers and the
// line it writes (none when taken).
TEST_F(ConfigNumbers, EachKindTakesOnlyItsOwnSpellings)
{
    const struct {
        const char* text;
        const char* asInt32;    // the answer, or null: refused (default -7)
        const char* asUint32;   // null: refused (default 9)
        const char* asDouble;   // null: refused (default 2.5)
    } cases[] = {
        {"12", "12", "12", "12"},
        {"+12", "12", "12", "12"},
        {"-12", "-12", "4294967284", "-12"},
        {"012", "10", "10", "12"},              // octal integers, decimal fractions
        {"08", nullptr, nullptr, "8"},
        {"0x1F", "31", "31", "31"},
        {"0x1G", nullptr, nullptr, nullptr},
        {"0xF0000000", nullptr, "4026531840", "4026531840"},
        {"4294967296", nullptr, nullptr, "4294967296"},
        {"99999999999999999999", nullptr, nullptr, "1e+20"},
        {"12.5", nullptr, nullptr, "12.5"},
        {".5", nullptr, nullptr, "0.5"},
        {"1e3", nullptr, nullptr, "1000"},
        {"12abc", nullptr, nullptr, nullptr},
        {"abc", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
        {"1 2", nullptr, nullptr, nullptr},
        {"inf", nullptr, nullptr, nullptr},
        {"nan", nullptr, nullptr, nullptr},
        {"1e999", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        ASSERT_EQ(KSF_CfgOpen(0), 1);
        ASSERT_EQ(KSF_CfgSetString("Kavex:N", c.text), 0);
        vrtest::write_file(log, "");
        std::string want;
        char got[64];
        snprintf(got, sizeof got, "%d", (int)KSF_CfgGetInt32("Kavex:N", -7));
        EXPECT_EQ(got, std::string(c.asInt32 ? c.asInt32 : "-7"));
        if (!c.asInt32) want += std::string("WARNING: Kavex:N=") + c.text + " refused (a whole number): -7 used\n";
        snprintf(got, sizeof got, "%u", (unsigned)KSF_CfgGetUnsignedInt32("Kavex:N", 9u));
        EXPECT_EQ(got, std::string(c.asUint32 ? c.asUint32 : "9"));
        if (!c.asUint32) want += std::string("WARNING: Kavex:N=") + c.text + " refused (a whole number): 9 used\n";
        snprintf(got, sizeof got, "%.17g", KSF_CfgGetDouble("Kavex:N", 2.5));
        EXPECT_EQ(got, std::string(c.asDouble ? c.asDouble : "2.5"));
        if (!c.asDouble) want += std::string("WARNING: Kavex:N=") + c.text + " refused (a decimal number): 2.5 used\n";
        EXPECT_EQ(refusals(), want);
    }
}

// Blanks around a value are not part of it; a file's values come without
// them, a value set in memory may hold them.
TEST_F(ConfigNumbers, BlanksAroundTheNumberAreNotPartOfIt)
{
    std::string path = dir.file("k.ini");
    vrtest::write_file(path, "[Kavex]\nA =  0x10  \nB=\t-3 ; a comment\nC = 12 abc\nD = \nE = 08\n");
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:A", 0), 16);
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:B", 0), -3);
    EXPECT_EQ(KSF_CfgGetDouble("Kavex:B", 0), -3.0);
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:C", 5), 5);
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:D", 5), 5);
    EXPECT_EQ(KSF_CfgGetUnsignedInt32("Kavex:E", 5), 5u);
    EXPECT_EQ(refusals(), "WARNING: Kavex:C=12 abc refused (a whole number): 5 used\n"
                          "WARNING: Kavex:D= refused (a whole number): 5 used\n"
                          "WARNING: Kavex:E=08 refused (a whole number): 5 used\n");
}

// The readers say taken, absent or refused, log nothing and leave the
// value alone unless taken; absent is also a key without a value (a
// section) and a closed store.
TEST_F(ConfigNumbers, ReadersTellTakenAbsentAndRefused)
{
    int32_t i = 1;
    uint32_t u = 2;
    double d = 3;
    EXPECT_EQ(KSF_CfgReadInt32("Kavex:A", &i), 0);   // closed
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    KSF_CfgSetString("Kavex", nullptr);
    KSF_CfgSetString("Kavex:A", "0x7FFFFFFF");
    KSF_CfgSetString("Kavex:B", "7 days");
    vrtest::write_file(log, "");
    EXPECT_EQ(KSF_CfgReadInt32("Kavex:A", &i), 1);
    EXPECT_EQ(i, INT32_MAX);
    EXPECT_EQ(KSF_CfgReadUnsignedInt32("kavex:a", &u), 1);
    EXPECT_EQ(u, 2147483647u);
    EXPECT_EQ(KSF_CfgReadDouble("KAVEX:A", &d), 1);
    EXPECT_EQ(d, 2147483647.0);
    i = 1;
    u = 2;
    d = 3;
    EXPECT_EQ(KSF_CfgReadInt32("Kavex:B", &i), -1);
    EXPECT_EQ(KSF_CfgReadUnsignedInt32("Kavex:B", &u), -1);
    EXPECT_EQ(KSF_CfgReadDouble("Kavex:B", &d), -1);
    EXPECT_EQ(KSF_CfgReadInt32("Kavex:Absent", &i), 0);
    EXPECT_EQ(KSF_CfgReadInt32("Kavex", &i), 0);      // a section has no value
    EXPECT_EQ(KSF_CfgReadInt32(nullptr, &i), 0);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(u, 2u);
    EXPECT_EQ(d, 3.0);
    EXPECT_EQ(vrtest::read_file(log), "");
}

// The line shows the value as written; a long one is cut so that the line
// stays whole, and a line break given by a caller shows as "?".
TEST_F(ConfigNumbers, RefusalLineShowsTheTextAsWritten)
{
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    std::string longText = "1" + std::string(130, 'x');
    KSF_CfgSetString("Kavex:L", longText.c_str());
    vrtest::write_file(log, "");
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:L", 4), 4);
    KSF_CfgLogRefusedValue("Kavex:M", "1\r\n2", "a whole number", "0");
    EXPECT_EQ(refusals(), "WARNING: Kavex:L=" + longText.substr(0, 120) + "... refused (a whole number): 4 used\n"
                          "WARNING: Kavex:M=1??2 refused (a whole number): 0 used\n");
}

}  // namespace
