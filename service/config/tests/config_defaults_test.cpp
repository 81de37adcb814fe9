// Configuration keys and defaults: the file a new daemon writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "applog.h"
#include "ksf_cfg.h"
#include "vr_test.h"

namespace {

// Checks the configuration store from the daemon's side: which keys and comments the defaults add,
// and what a save leaves in the file. The KSF_Cfg calls take no handle, so the tests share one
// open configuration, and the fixture closes it before and after each test. A test opens an empty
// store or loads a file, then applies the defaults, and then saves or queries. The golden file
// gives the exact text expected of a new configuration.
std::string golden()
{
    return vrtest::read_file(vrtest::source_dir() + "/service/config/tests/data/Kavex_defaults.ini");
}

class ConfigDefaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A configuration left open by another test in this process would mix its keys into this
        // one.
        KSF_CfgClose();
        KSF_LogMsgInit(dir.file("app.log").c_str(), "KavexSvc");
    }
    void TearDown() override { KSF_CfgClose(); }
    vrtest::TempDir dir;
};

TEST_F(ConfigDefaults, NewFileIsByteEqualToTheGoldenFile)
{
    std::string path = dir.file("Kavex.ini");
    ASSERT_EQ(KSF_CfgOpen(64), 1);
    KSF_CfgSetDefaults();
    ASSERT_EQ(KSF_CfgSaveFile(path.c_str(), 1), 1);
    std::string g = golden();
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(vrtest::read_file(path), g);
    // Ten characters cover two line feeds, the seven of "[Kavex]" and the line feed after it.
    EXPECT_EQ(g.compare(0, 10, "\n\n[Kavex]\n"), 0);
}

TEST_F(ConfigDefaults, KeysCommentsAndEraseNotes)
{
    ASSERT_EQ(KSF_CfgOpen(64), 1);
    KSF_CfgSetDefaults();
    // 123 keys besides the section; each has a comment block of ";" lines.
    std::string g = golden();
    int keys = 0;
    size_t pos = 0;
    // Each step looks at the character after a line feed, so the first line of the file is not
    // examined. Nothing is lost, because the golden file begins with blank lines.
    while ((pos = g.find('\n', pos)) != std::string::npos) {
        pos++;
        if (pos < g.size() && g[pos] != ';' && g[pos] != '\n' && g[pos] != '[') keys++;
    }
    EXPECT_EQ(keys, 123);
    const char* erase[] = {"AlgorithmAllow2Dstart", "HdopThreshold", "MinSignalCN0", "MinSignalCN0Ped",
                           "NmeaOutputMask", "KavexMode", "PinningDeepModeDelay", "PinningPositionThreshold",
                           "PinningPosUpdateTimeout", "PinningVelocityThreshold", "RtcUncertainty",
                           "TcxoAgingPpb", "TcxoPpb", "UraIndexLimit"};
    int withNote = 0;
    for (const char* k : erase) {
        std::string key = std::string("Kavex:") + k;
        const char* c = KSF_CfgGetComment(key.c_str());
        ASSERT_NE(c, nullptr) << k;
        EXPECT_NE(strstr(c, "(when changing this setting, set EraseFlashOnce and EraseNvRamOnce to 1)"), nullptr)
            << k;
    }
    // No other block carries the note.
    pos = 0;
    // The search text names both erase settings, so the shorter interval navigation note, which
    // names EraseFlashOnce alone, is not counted.
    while ((pos = g.find("set EraseFlashOnce and EraseNvRamOnce to 1)", pos)) != std::string::npos) {
        withNote++;
        pos++;
    }
    EXPECT_EQ(withNote, 14);
    EXPECT_NE(strstr(KSF_CfgGetComment("Kavex:IntervalNavigationControlFlags"),
                     "(when changing interval navigation settings, set EraseFlashOnce to 1)"),
              nullptr);
    EXPECT_STREQ(KSF_CfgGetComment("Kavex:ChipID"), "; GPS chip ID\n; 2700 = CV2700, 2710 = CV2710");
    EXPECT_STREQ(KSF_CfgGetComment("Kavex:EraseNvRamOnce"),
                 "; Erase Device NVRAM Storage before next Kavex start, automatically disabled after erasure\n"
                 "; 0=disabled, 1=enabled");
    // Hexadecimal defaults print through 32 bits on every host.
    EXPECT_STREQ(KSF_CfgGetString("Kavex:CplOptions"), "0xFFFFFFFF");
    EXPECT_STREQ(KSF_CfgGetString("Kavex:DebugLogTraceLevel"), "0xF0000000");
    // 0xF0000000 is 4026531840, above the signed 32-bit range, so the unsigned getter has to read
    // it.
    EXPECT_EQ(KSF_CfgGetUnsignedInt32("Kavex:DebugLogTraceLevel", 0), 0xF0000000u);
    EXPECT_STREQ(KSF_CfgGetString("Kavex:PinningPositionThreshold"), "50.0");
    EXPECT_STREQ(KSF_CfgGetString("Kavex:UraIndexLimit"), "-1");
}

TEST_F(ConfigDefaults, CompleteFileIsNotRewritten)
{
    std::string path = dir.file("Kavex.ini");
    vrtest::write_file(path, golden());
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
    KSF_CfgSetDefaults();
    // Applying defaults to a file that has all keys must not mark the store as changed; the save
    // then answers 0 instead of 1.
    EXPECT_EQ(KSF_CfgIsChanged(), 0);
    EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 1), 0);
}

TEST_F(ConfigDefaults, UserValuesAndLetterCaseSurvive)
{
    std::string path = dir.file("Kavex.ini");
    vrtest::write_file(path, "[kavex]\nAutoStart=0\n; my pipe\nnmeanamedpipein1name=/tmp/in\n");
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
    KSF_CfgSetDefaults();
    ASSERT_EQ(KSF_CfgSaveFile(path.c_str(), 1), 1);
    std::string out = vrtest::read_file(path);
    // One section, under the user's spelling; the user's keys come first,
    // without a comment where the user removed it.
    EXPECT_EQ(out.find("[Kavex]"), std::string::npos);
    const std::string head = "\n\n[kavex]\nAutoStart=0\n\n; my pipe\nnmeanamedpipein1name=/tmp/in\n\n; Allow";
    // rfind with position 0 can match at the start only, which makes this a prefix test.
    EXPECT_EQ(out.rfind(head, 0), 0u) << out.substr(0, 80);
    // The user's own line matches at offset 9, after "\n\n[kavex]". Starting at 20 therefore finds
    // only a second AutoStart.
    EXPECT_EQ(out.find("\nAutoStart=", 20), std::string::npos);
    KSF_CfgClose();
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:AutoStart", 1), 0);
    EXPECT_STREQ(KSF_CfgGetComment("Kavex:AutoStart"), "");
    // The single-blank default reads back empty once rewritten and reloaded.
    EXPECT_STREQ(KSF_CfgGetString("Kavex:GpsCtrlGpio1DevName"), "");
    // One rewrite must be enough: defaults applied to the reloaded file find nothing left to add.
    KSF_CfgSetDefaults();
    EXPECT_EQ(KSF_CfgIsChanged(), 0);
}

}  // namespace
