// Numeric keys of the configuration store: a value is taken only when its
// whole text, blanks around it aside, is a number of the getter's kind; any
// other is refused with the getter's default and one line in the
// application log naming the key, the text and the value used.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
// stays whole, and a line break given by a caller shows escaped.
TEST_F(ConfigNumbers, RefusalLineShowsTheTextAsWritten)
{
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    std::string longText = "1" + std::string(130, 'x');
    KSF_CfgSetString("Kavex:L", longText.c_str());
    vrtest::write_file(log, "");
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:L", 4), 4);
    KSF_CfgLogRefusedValue("Kavex:M", "1\r\n2", "a whole number", "0");
    // A stored value with an escape sequence, a backslash and a zero-byte
    // escape in text: shown escaped, so that it reads back as written.
    KSF_CfgSetString("Kavex:TcxoPpb", "1\x1b[31m\\x00");
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:TcxoPpb", 9), 500);
    EXPECT_EQ(refusals(), "WARNING: Kavex:L=" + longText.substr(0, 120) + "... refused (a whole number): 4 used\n"
                          "WARNING: Kavex:M=1\\x0d\\x0a2 refused (a whole number): 0 used\n"
                          "WARNING: Kavex:TcxoPpb=1\\x1b[31m\\\\x00 refused (0 to 6000): 500 used\n");
}

// Every key whose meaning has a range or a list of values: the ends (or the
// listed values) taken, one past each end (or a neighbour off the list)
// refused with one line and the key's default in the file.
TEST_F(ConfigNumbers, RangedKeysRefuseOnePastEachEnd)
{
    const struct {
        const char* key;   // after "Kavex:"
        bool decimal;      // read as a double
        std::vector<std::string> taken, refused;
        const char* def;   // the value used for a refused one
        const char* takes;
    } keys[] = {
        {"ChipID", false, {"2700", "2710"}, {"2699", "2701", "2709", "2711"}, "2700", "2700 or 2710"},
        {"DRspeedDecay", true, {"0", "0.0", "1", "1.0", "0.5"}, {"-0.1", "1.5", "1.0000001", "-1e-300"}, "0.95",
         "0.0 to 1.0"},
        {"FactoryTestMode", false, {"0", "1"}, {"-1", "2"}, "0", "0 or 1"},
        {"FirstFixOptReacqMode", false, {"1", "3"}, {"0", "4"}, "3", "1 to 3"},
        {"FirstFixOptStartMode", false, {"1", "3"}, {"0", "4"}, "3", "1 to 3"},
        {"GpsCtrlGpio1", false, {"0", "2"}, {"-1", "3"}, "0", "0 to 2"},
        {"GpsCtrlGpio1Polarity", false, {"0", "1"}, {"-1", "2"}, "0", "0 or 1"},
        {"GpsCtrlGpio2", false, {"0", "2"}, {"-1", "3"}, "0", "0 to 2"},
        {"GpsCtrlGpio2Polarity", false, {"0", "1"}, {"-1", "2"}, "0", "0 or 1"},
        {"GpsProcAutoSleepTimer", false, {"0", "65535"}, {"-1", "65536"}, "5", "0 to 65535"},
        {"KavexFlashFlushBlockSize", false, {"1", "2", "4", "8", "16", "32", "64"}, {"0", "3", "63", "65", "128"},
         "2", "1, 2, 4, 8, 16, 32 or 64"},
        {"KavexFlashFlushInterval", false, {"-1", "0", "32000"}, {"-2", "32001"}, "30", "-1 to 32000"},
        {"LNAConfig", false, {"1", "2"}, {"0", "3"}, "1", "1 or 2"},
        {"ReceiverComPortDtr", false, {"0", "2"}, {"-1", "3"}, "1", "0 to 2"},
        {"ReceiverComPortDtrPolarity", false, {"0", "1"}, {"-1", "2"}, "0", "0 or 1"},
        {"ReceiverComPortRts", false, {"0", "2"}, {"-1", "3"}, "0", "0 to 2"},
        {"ReceiverComPortRtsPolarity", false, {"0", "1"}, {"-1", "2"}, "1", "0 or 1"},
        {"ReceiverComPortSpeed", true, {"115200", "230400", "460800", "921600"},
         {"115199", "921601", "57600", "0"}, "115200", "115200, 230400, 460800 or 921600"},
        {"UraIndexLimit", false, {"-1", "15"}, {"-2", "16"}, "-1", "-1 to 15"},
    };
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    for (const auto& k : keys) {
        const std::string key = std::string("Kavex:") + k.key;
        auto get = [&](const std::string& text) {
            KSF_CfgSetString(key.c_str(), text.c_str());
            char out[32];
            if (k.decimal)
                snprintf(out, sizeof out, "%g", KSF_CfgGetDouble(key.c_str(), -99));
            else
                snprintf(out, sizeof out, "%d", (int)KSF_CfgGetInt32(key.c_str(), -99));
            return std::string(out);
        };
        for (const std::string& t : k.taken) {
            vrtest::write_file(log, "");
            char want[32];
            snprintf(want, sizeof want, "%g", strtod(t.c_str(), nullptr));
            EXPECT_EQ(get(t), want) << key << "=" << t;
            EXPECT_EQ(refusals(), "") << key << "=" << t;
        }
        for (const std::string& t : k.refused) {
            vrtest::write_file(log, "");
            char want[32];
            snprintf(want, sizeof want, "%g", strtod(k.def, nullptr));
            EXPECT_EQ(get(t), want) << key << "=" << t;
            EXPECT_EQ(refusals(), "WARNING: " + key + "=" + t + " refused (" + k.takes + "): " + want + " used\n");
        }
    }
}

// A double key at the ends of what a double holds: refused with the line,
// or taken when inside the key's range.
TEST_F(ConfigNumbers, DoubleExtremesOfARangedKey)
{
    const struct {
        const char* text;
        bool taken;
    } cases[] = {
        {"1.5", false}, {"-0.1", false}, {"1e200", false}, {"-1e200", false},
        {"1.7976931348623157e308", false}, {"-1.7976931348623157e308", false},
        {"18446744073709551616", false}, {"0x10000000000000000", false},
        {"4.9406564584124654e-324", true}, {"2.2250738585072014e-308", true},
    };
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    for (const auto& c : cases) {
        KSF_CfgSetString("Kavex:DRspeedDecay", c.text);
        vrtest::write_file(log, "");
        double v = KSF_CfgGetDouble("Kavex:DRspeedDecay", 0.25);
        if (c.taken) {
            EXPECT_EQ(v, strtod(c.text, nullptr)) << c.text;
            EXPECT_EQ(refusals(), "") << c.text;
        } else {
            EXPECT_EQ(v, 0.95) << c.text;
            EXPECT_EQ(refusals(), std::string("WARNING: Kavex:DRspeedDecay=") + c.text +
                                      " refused (0.0 to 1.0): 0.95 used\n");
        }
    }
}

// A refused value reads as the key's default in the file, the value a
// missing key gets there, whatever default the caller passes; a key
// without one in the file gets the caller's.
TEST_F(ConfigNumbers, RefusedValueFallsBackToTheFileDefault)
{
    const struct {
        const char* key;
        int32_t callerDefault;
        int32_t used;
        const char* takes;   // a ranged key names its range
    } cases[] = {
        {"Kavex:EspPriority", 0, 19, "0 to 65535"},
        {"Kavex:GpsProcAutoSleepTimer", 0, 5, "0 to 65535"},
        {"Kavex:FirstFixOptStartMode", 0, 3, "1 to 3"},
        {"Kavex:FirstFixOptReacqMode", 0, 3, "1 to 3"},
        {"Kavex:HdopThreshold", 7, 30, "0 to 65535"},
        {"Kavex:DebugLogTraceConsole", 7, 7, "a whole number"},
    };
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    for (const auto& c : cases) {
        KSF_CfgSetString(c.key, "x1");
        vrtest::write_file(log, "");
        EXPECT_EQ(KSF_CfgGetInt32(c.key, c.callerDefault), c.used) << c.key;
        EXPECT_EQ(refusals(), std::string("WARNING: ") + c.key + "=x1 refused (" + c.takes + "): " +
                                  std::to_string(c.used) + " used\n");
    }
}

// On/off values: one reading for every on/off key. What it does not take
// is refused with one line and the key's default in the file.
TEST_F(ConfigNumbers, OnOffSpellings)
{
    const struct {
        const char* text;
        int on;   // 1 on, 0 off, -1 refused
    } cases[] = {
        {"1", 1}, {"0", 0}, {"yes", 1}, {"no", 0}, {"true", 1}, {"false", 0}, {"Y", 1}, {"n", 0},
        {"T", 1}, {"f", 0}, {"YES", 1}, {"False", 0}, {" 1 ", 1},
        {"01", -1}, {"010", -1}, {"0x1", -1}, {"00", -1}, {"2", -1}, {"-1", -1}, {"+1", -1},
        {"on", -1}, {"off", -1}, {"yess", -1}, {"nope", -1}, {"tru", -1}, {"1.0", -1}, {"", -1},
        {"1 0", -1},
    };
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    for (const auto& c : cases) {
        for (const char* key : {"Kavex:AutoStart", "Kavex:LogNmea"}) {
            int def = strcmp(key, "Kavex:AutoStart") == 0 ? 1 : 0;
            KSF_CfgSetString(key, c.text);
            vrtest::write_file(log, "");
            // The caller's default differs from the file's: a refusal shows which is used.
            EXPECT_EQ(KSF_CfgGetBoolean(key, int16_t(1 - def)), c.on < 0 ? def : c.on) << key << "=" << c.text;
            int16_t v = 7;
            EXPECT_EQ(KSF_CfgReadBoolean(key, &v), c.on < 0 ? -1 : 1) << key << "=" << c.text;
            EXPECT_EQ(v, c.on < 0 ? 7 : c.on);
            EXPECT_EQ(refusals(), c.on < 0 ? std::string("WARNING: ") + key + "=" + c.text +
                                                 " refused (0 or 1 (no or yes, false or true)): " +
                                                 std::to_string(def) + " used\n"
                                           : std::string())
                << key << "=" << c.text;
        }
    }
}

}  // namespace
