// Run-time configuration changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "applog.h"
#include "cfg_changes.h"
#include "krn_event.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "ksf_svc.h"
#include "svc_internal.h"
#include "vr_test.h"

namespace {

std::vector<std::string> g_traced;
void sink(const char* text) { g_traced.push_back(text); }

class CfgChange : public ::testing::Test {
protected:
    void SetUp() override
    {
        KRN_TraceSetSink(sink);
        g_traced.clear();
        KSF_LogMsgInit(dir.file("Kavex.log").c_str(), "KavexSvc");
        snprintf(g_KavexIniFile, sizeof g_KavexIniFile, "%s", dir.file("Kavex.ini").c_str());
        KSF_CfgClose();
        ASSERT_EQ(KSF_CfgOpen(64), 1);
        KSF_CfgSetDefaults();
        ASSERT_EQ(KSF_CfgSaveFile(g_KavexIniFile, 1), 1);
        KRN_CreateEvent(&g_KSF_Svc.svcEvent, "Svc");
        KSF_SvcSetServiceState(KSF_SVC_ON);
        g_KSF_Svc.kavexState = KSF_KAVEX_STOPPED;
        g_KSF_Svc.workerFlags = KSF_WF_RUN;
        g_KSF_Svc.cfgBits = 0;
        g_KSF_Svc.dwNmeaLogSplit = g_KSF_Svc.dwRestartTimeout = 0;
        g_KSF_Svc.dwWakeupTimeout = g_KSF_Svc.dwSleepTimeout = 0;
    }
    void TearDown() override
    {
        KSF_SvcSetServiceState(KSF_SVC_UNINIT);
        KRN_DestroyEvent(&g_KSF_Svc.svcEvent);
        KSF_CfgClose();
        KRN_TraceSetSink(nullptr);
    }
    bool woken() { return g_KSF_Svc.svcEvent.signalled != 0; }
    vrtest::TempDir dir;
};

TEST_F(CfgChange, KeyTableLookupIgnoresCase)
{
    const struct {
        int32_t code;
        const char* key;
    } rows[] = {
        {1, "Kavex:TcxoPpb"}, {2, "Kavex:TcxoAgingPpb"}, {3, "Kavex:KavexMode"}, {4, "Kavex:ChipID"},
        {5, "Kavex:NmeaOutputMask"}, {6, "Kavex:PinningPositionThreshold"},
        {7, "Kavex:PinningVelocityThreshold"}, {8, "Kavex:PinningPosUpdateTimeout"},
        {9, "Kavex:PinningDeepModeDelay"}, {10, "Kavex:AlgorithmAllow2Dstart"}, {11, "Kavex:MinSignalCN0"},
        {12, "Kavex:AlgorithmSbas"}, {13, "Kavex:AlgorithmPrefilter"}, {14, "Kavex:AlgorithmRaimMode"},
        {15, "Kavex:AlgorithmNavigationMode"}, {16, "Kavex:AlgorithmPostFilter"},
        {17, "Kavex:AlgorithmMinSoftElevation"}, {18, "Kavex:AlgorithmMinHardElevation"},
        {19, "Kavex:AlgorithmAltitudeAidingValue"}, {100, "Kavex:AutoStart"}, {101, "Kavex:AutoStartPort"},
        {102, "Kavex:AutoSleepPort"}, {103, "Kavex:AutoStopPort"}, {104, "Kavex:AutoStartService"},
        {105, "Kavex:LogNmea"}, {106, "Kavex:LogNmeaSplit"}, {107, "Kavex:WatchDogRestartTimeout"},
        {108, "Kavex:WatchDogWakeupTimeout"}, {109, "Kavex:WatchDogSleepTimeout"},
        {110, "Kavex:EraseFlashOnce"}, {111, "Kavex:EraseNvRamOnce"},
        {112, "Kavex:NmeaVirtualComPort1Name"}, {113, "Kavex:NmeaVirtualComPort2Name"},
        {114, "Kavex:NmeaVirtualComPort3Name"}, {115, "Kavex:NmeaComPort1Name"},
    };
    EXPECT_EQ(sizeof rows / sizeof rows[0], 35u);
    for (const auto& r : rows) {
        std::string lower = r.key, upper = r.key;
        for (char& c : lower) c = char(tolower(c));
        for (char& c : upper) c = char(toupper(c));
        EXPECT_EQ(KSF_SvcConfigKeyCode(r.key), r.code) << r.key;
        EXPECT_EQ(KSF_SvcConfigKeyCode(lower.c_str()), r.code) << lower;
        EXPECT_EQ(KSF_SvcConfigKeyCode(upper.c_str()), r.code) << upper;
    }
    EXPECT_EQ(KSF_SvcConfigKeyCode("Kavex:LogQbp"), 0);
    EXPECT_EQ(KSF_SvcConfigKeyCode("Kavex:AutoStartX"), 0);
}

struct Effect {
    const char* key;
    const char* value;
    uint32_t bitsBefore;
    uint32_t bitsAfter;
    bool wake;
};

TEST_F(CfgChange, BitsFollowTheValue)
{
    const Effect rows[] = {
        {"kavex:autostart", "0", 0x1, 0x0, true},
        {"Kavex:AutoStart", "TRUE", 0x0, 0x1, true},
        {"Kavex:AutoStartPort", "1", 0x0, 0x10, true},
        {"Kavex:AutoSleepPort", "1", 0x0, 0x20, true},
        {"Kavex:AutoStopPort", "1", 0x0, 0x40, true},
        {"Kavex:AutoStopPort", "0", 0x41, 0x1, true},
        {"Kavex:AutoStartService", "1", 0x0, 0x2, false},
        {"Kavex:LogNmea", "yes", 0x0, 0x400, false},
        {"Kavex:LogNmea", "0", 0x401, 0x1, false},
        // A zero leaves an armed erase armed.
        {"Kavex:EraseFlashOnce", "0", 0x100, 0x100, false},
        {"Kavex:EraseFlashOnce", "y", 0x0, 0x100, false},
        {"Kavex:EraseNvRamOnce", "0", 0x200, 0x200, false},
        {"Kavex:EraseNvRamOnce", "1", 0x0, 0x200, false},
        // Keys outside the table are only stored.
        {"Kavex:LogQbp", "1", 0x0, 0x0, false},
        {"Kavex:Brand:New", "x", 0x0, 0x0, false},
    };
    for (const Effect& e : rows) {
        SCOPED_TRACE(std::string(e.key) + "=" + e.value);
        g_KSF_Svc.cfgBits = e.bitsBefore;
        KRN_ResetEvent(&g_KSF_Svc.svcEvent);
        EXPECT_EQ(KSF_SvcSetConfigSetting(e.key, e.value), 1);
        EXPECT_EQ(g_KSF_Svc.cfgBits, e.bitsAfter);
        EXPECT_EQ(woken(), e.wake);
        EXPECT_STREQ(KSF_CfgGetString(e.key), e.value);
    }
}

// The log split and watchdog times follow a change as the next start reads
// the stored text: a decimal number, its whole part kept.
TEST_F(CfgChange, NumbersFollowTheValue)
{
    const struct {
        const char* key;
        const char* value;
        uint32_t* field;
        uint32_t expect;
        bool wake;
    } rows[] = {
        {"Kavex:LogNmeaSplit", "010", &g_KSF_Svc.dwNmeaLogSplit, 10, false},
        {"Kavex:LogNmeaSplit", "99999999999", &g_KSF_Svc.dwNmeaLogSplit, 0xFFFFFFFFu, false},
        {"Kavex:WatchDogRestartTimeout", "30", &g_KSF_Svc.dwRestartTimeout, 30, true},
        {"Kavex:WatchDogRestartTimeout", "1.5", &g_KSF_Svc.dwRestartTimeout, 1, true},
        {"Kavex:WatchDogRestartTimeout", "-5", &g_KSF_Svc.dwRestartTimeout, 0, true},
        {"Kavex:WatchDogWakeupTimeout", "0x10", &g_KSF_Svc.dwWakeupTimeout, 16, true},
        {"Kavex:WatchDogWakeupTimeout", " 2e1 ", &g_KSF_Svc.dwWakeupTimeout, 20, true},
        {"Kavex:WatchDogSleepTimeout", "5", &g_KSF_Svc.dwSleepTimeout, 5, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        KRN_ResetEvent(&g_KSF_Svc.svcEvent);
        EXPECT_EQ(KSF_SvcSetConfigSetting(r.key, r.value), 1);
        EXPECT_EQ(*r.field, r.expect);
        EXPECT_EQ(woken(), r.wake);
        // The start's reading of what was stored gives the same.
        *r.field = 12345;
        _KSF_SvcLoadSvcCfg();
        EXPECT_EQ(*r.field, r.expect);
    }
}

// A numeric key of the table takes only a number as written (integers
// with automatic base; the pinning thresholds, the log split and the
// watchdog times decimal numbers): any
// other value is refused like a failed change, the value in use is kept,
// nothing is armed or woken, and one line names the key, the text and the
// value kept.
TEST_F(CfgChange, NumbersNotAsWrittenAreRefusedAndKept)
{
    const struct {
        const char* key;
        const char* value;
        const char* takes;  // null: taken
    } rows[] = {
        {"Kavex:AutoStart", "yess", "0 or 1 (no or yes, false or true)"},
        {"Kavex:AutoStart", "1x", "0 or 1 (no or yes, false or true)"},
        {"Kavex:AutoStart", "", "0 or 1 (no or yes, false or true)"},
        {"Kavex:AutoStartPort", "08", "0 or 1 (no or yes, false or true)"},
        {"Kavex:LogNmea", "0x1G", "0 or 1 (no or yes, false or true)"},
        {"Kavex:LogNmeaSplit", "10 min", "a decimal number"},
        {"Kavex:WatchDogRestartTimeout", "30s", "a decimal number"},
        {"Kavex:WatchDogWakeupTimeout", "1.5.2", "a decimal number"},
        {"Kavex:WatchDogSleepTimeout", "9e999", "a decimal number"},
        {"Kavex:WatchDogSleepTimeout", "", "a decimal number"},
        {"Kavex:EraseFlashOnce", "on", "0 or 1 (no or yes, false or true)"},
        {"Kavex:EraseNvRamOnce", "-", "0 or 1 (no or yes, false or true)"},
        {"Kavex:AlgorithmSbas", "off", "0 or 1 (no or yes, false or true)"},
        {"Kavex:AlgorithmSbas", "01", "0 or 1 (no or yes, false or true)"},
        {"Kavex:NmeaOutputMask", "", "0 to 0x1FFF"},
        {"Kavex:NmeaOutputMask", "0x1Dz", "0 to 0x1FFF"},
        {"Kavex:ChipID", "2710a", "2700 or 2710"},
        {"Kavex:ChipID", "2711", "2700 or 2710"},
        {"Kavex:AlgorithmMinSoftElevation", "12abc", "0 to 45"},
        {"Kavex:PinningPositionThreshold", "12.5m", "0 or more"},
        {"Kavex:PinningVelocityThreshold", "", "0 or more"},
        // Taken: numbers in their spelling, and the keys that hold texts.
        {"Kavex:AutoStart", "false", nullptr},
        {"Kavex:ChipID", "2710", nullptr},
        {"Kavex:WatchDogRestartTimeout", "036", nullptr},
        {"Kavex:PinningPositionThreshold", "12.5", nullptr},
        {"Kavex:KavexMode", "GSM26", nullptr},
        {"Kavex:NmeaVirtualComPort1Name", "12abc", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        std::string kept = KSF_CfgGetString(r.key) ? KSF_CfgGetString(r.key) : "";
        const std::string file = vrtest::read_file(g_KavexIniFile);
        const uint32_t bits = g_KSF_Svc.cfgBits, restart = g_KSF_Svc.dwRestartTimeout;
        vrtest::write_file(dir.file("Kavex.log"), "");
        KRN_ResetEvent(&g_KSF_Svc.svcEvent);
        if (r.takes == nullptr) {
            EXPECT_EQ(KSF_SvcSetConfigSetting(r.key, r.value), 1);
            EXPECT_STREQ(KSF_CfgGetString(r.key), r.value);
            EXPECT_EQ(vrtest::read_file(dir.file("Kavex.log")).find("refused"), std::string::npos)
                << vrtest::read_file(dir.file("Kavex.log"));
            continue;
        }
        EXPECT_EQ(KSF_SvcSetConfigSetting(r.key, r.value), 0);
        EXPECT_EQ(KSF_CfgGetString(r.key), kept);
        EXPECT_EQ(vrtest::read_file(g_KavexIniFile), file);
        EXPECT_EQ(g_KSF_Svc.cfgBits, bits);
        EXPECT_EQ(g_KSF_Svc.dwRestartTimeout, restart);
        EXPECT_FALSE(woken());
        std::string log = vrtest::read_file(dir.file("Kavex.log"));
        std::string line = std::string("WARNING: ") + r.key + "=" + r.value + " refused (" + r.takes + "): " + kept +
                           " used\n";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("\n", log.find("\n") + 1), std::string::npos) << "one line: " << log;
    }
}

TEST_F(CfgChange, EngineSettingsRearmTheErase)
{
    KSF_CfgSetString("Kavex:EraseFlashOnce", "0");
    KSF_CfgSetString("Kavex:EraseNvRamOnce", "0");
    KRN_ResetEvent(&g_KSF_Svc.svcEvent);
    EXPECT_EQ(KSF_SvcSetConfigSetting("Kavex:AlgorithmSbas", "0"), 1);
    EXPECT_STREQ(KSF_CfgGetString("Kavex:AlgorithmSbas"), "0");
    EXPECT_STREQ(KSF_CfgGetString("Kavex:EraseFlashOnce"), "1");
    EXPECT_STREQ(KSF_CfgGetString("Kavex:EraseNvRamOnce"), "1");
    EXPECT_EQ(g_KSF_Svc.cfgBits, KSF_CFG_ERASEFLASH | KSF_CFG_ERASENVRAM);
    EXPECT_FALSE(woken());
    // The change is saved to the configuration file.
    std::string file = vrtest::read_file(g_KavexIniFile);
    EXPECT_NE(file.find("\nAlgorithmSbas=0\n"), std::string::npos);
    EXPECT_NE(file.find("\nEraseFlashOnce=1\n"), std::string::npos);
    EXPECT_EQ(KSF_CfgIsChanged(), 0);
}

TEST_F(CfgChange, PortNamesReloadOnlyWhileTheEngineIsDown)
{
    const struct {
        uint32_t status;
        bool reload;
    } rows[] = {{15, true}, {14, true}, {4, false}, {3, false}, {13, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        g_KSF_Svc.kavexState = r.status;
        g_KSF_Svc.workerFlags = KSF_WF_RUN;
        KRN_ResetEvent(&g_KSF_Svc.svcEvent);
        g_traced.clear();
        EXPECT_EQ(KSF_SvcSetConfigSetting("Kavex:NmeaVirtualComPort1Name", "/tmp/x"), 1);
        EXPECT_EQ((g_KSF_Svc.workerFlags & KSF_WF_RELOAD_PORTS) != 0, r.reload);
        EXPECT_EQ(woken(), r.reload);
        bool tracedReload = false;
        for (auto& t : g_traced) tracedReload |= (t == "INFO: Update NMEA ports config\n");
        EXPECT_EQ(tracedReload, r.reload);
        EXPECT_STREQ(KSF_CfgGetString("Kavex:NmeaVirtualComPort1Name"), "/tmp/x");
    }
}

TEST_F(CfgChange, RefusedWhileTheServiceIsOff)
{
    for (int32_t state : {KSF_SVC_OFF, KSF_SVC_STOPPED}) {
        KSF_SvcSetServiceState(state);
        g_traced.clear();
        EXPECT_EQ(KSF_SvcSetConfigSetting("Kavex:AutoStart", "0"), 0);
        EXPECT_STREQ(KSF_CfgGetString("Kavex:AutoStart"), "1");
        char want[128];
        snprintf(want, sizeof want,
                 "ERROR: KSF_SvcSetConfigSetting: failed; service state not active. Current service state=<%d>\n",
                 int(state));
        ASSERT_FALSE(g_traced.empty());
        EXPECT_EQ(g_traced.back(), want);
    }
    KSF_SvcSetServiceState(KSF_SVC_ON);
    EXPECT_EQ(KSF_SvcSetConfigSetting(nullptr, "1"), 0);
    EXPECT_EQ(KSF_SvcSetConfigSetting("Kavex:AutoStart", nullptr), 0);
    KSF_SvcSetServiceState(KSF_SVC_UNINIT);
    EXPECT_EQ(KSF_SvcSetConfigSetting("Kavex:AutoStart", "0"), 0);
}

TEST_F(CfgChange, FailedStoreChangeIsLogged)
{
    KSF_CfgClose();
    EXPECT_EQ(KSF_SvcSetConfigSetting("Kavex:AutoStart", "0"), 0);
    std::string log = vrtest::read_file(dir.file("Kavex.log"));
    EXPECT_NE(log.find("ERROR: KSF_SvcSetConfigSetting: failed to set a config value. key=<Kavex:AutoStart>, "
                       "value=0, err=-1\n"),
              std::string::npos);
}

TEST_F(CfgChange, ChangesThatWouldBreakTheFileAreRefused)
{
    // The operator turned AutoStart off.
    ASSERT_EQ(KSF_SvcSetConfigSetting("Kavex:AutoStart", "0"), 1);
    const std::string saved = vrtest::read_file(g_KavexIniFile);
    ASSERT_NE(saved.find("\nAutoStart=0\n"), std::string::npos);
    const struct {
        const char* key;
        std::string value;
    } bad[] = {
        {"Kavex:LogFolder", "/tmp\nAutoStart=1"},
        {"Kavex:LogFolder", "/tmp\r\n[Other]"},
        {"Kavex:LogFolder", "/tmp\r"},
        {"Kavex:AutoStart", "1\n"},
        {"Kavex:Log\nFolder", "1"},
        {"Kavex:LogFolder\r", "1"},
        {"Kavex:LogFolder", "it's; \"this\""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.key + (" = " + b.value));
        uint32_t before = g_KSF_Svc.cfgBits;
        EXPECT_EQ(KSF_SvcSetConfigSetting(b.key, b.value.c_str()), 0);
        std::string v = b.value;
        EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, b.key, uint32_t(strlen(b.key) + 1), &v[0],
                                   uint32_t(v.size() + 1), nullptr), 0);
        EXPECT_EQ(g_KSF_Svc.cfgBits, before);
        EXPECT_EQ(vrtest::read_file(g_KavexIniFile), saved);
    }
    // A NUL byte inside the text the request carries.
    char value[] = "/tmp\0AutoStart=1";
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, "Kavex:LogFolder", 16, value, sizeof value, nullptr), 0);
    char key[] = "Kavex:LogFolder\0x";
    char one[] = "1";
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, key, sizeof key, one, sizeof one, nullptr), 0);
    EXPECT_EQ(vrtest::read_file(g_KavexIniFile), saved);
    // The refusals left the application log one line each.
    std::string log = vrtest::read_file(dir.file("Kavex.log"));
    EXPECT_EQ(log.find("\nAutoStart="), std::string::npos) << log;
    EXPECT_EQ(log.find("\n[Other]"), std::string::npos) << log;

    // Texts sized exactly or padded with NUL bytes, or without a size, are taken.
    char exact[] = {'/', 'v', 'a', 'r'};
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, "Kavex:LogFolder", 0, exact, sizeof exact, nullptr), 1);
    EXPECT_STREQ(KSF_CfgGetString("Kavex:LogFolder"), "/var");
    char padded[32] = "/srv/a;b";
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, "Kavex:LogFolder", 16, padded, sizeof padded, nullptr), 1);
    EXPECT_STREQ(KSF_CfgGetString("Kavex:LogFolder"), "/srv/a;b");

    // The next start loads the file with the operator's setting.
    KSF_CfgClose();
    ASSERT_EQ(KSF_CfgLoadFile(g_KavexIniFile), 1);
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:AutoStart", 7), 0);
    EXPECT_STREQ(KSF_CfgGetString("Kavex:LogFolder"), "/srv/a;b");
}

// An on/off key means the same whether it is changed at run time or read at
// the next start: the same state, or refused with one line at both (at the
// start the key's default is used).
TEST_F(CfgChange, OnOffSpellingsMeanTheSameAtRunTimeAndAtTheNextStart)
{
    const struct {
        const char* key;
        uint32_t bit;
        int def;   // at start, for a refused value
    } keys[] = {
        {"Kavex:AutoStart", 0x1, 1},          {"Kavex:AutoStartPort", 0x10, 0},
        {"Kavex:AutoSleepPort", 0x20, 0},     {"Kavex:AutoStopPort", 0x40, 0},
        {"Kavex:AutoStartService", 0x2, 1},   {"Kavex:LogNmea", 0x400, 0},
        {"Kavex:EraseFlashOnce", 0x100, 1},   {"Kavex:EraseNvRamOnce", 0x200, 1},
    };
    const struct {
        const char* text;
        int on;   // -1 refused
    } spellings[] = {
        {"1", 1}, {"0", 0}, {"yes", 1}, {"NO", 0}, {"true", 1}, {"False", 0}, {"y", 1}, {"f", 0},
        {"01", -1}, {"010", -1}, {"0x1", -1}, {"0x0", -1}, {"2", -1}, {"-1", -1}, {"on", -1}, {"yes!", -1},
    };
    const std::string takes = "0 or 1 (no or yes, false or true)";
    for (const auto& k : keys) {
        for (const auto& sp : spellings) {
            SCOPED_TRACE(std::string(k.key) + "=" + sp.text);
            // A known state before the change: every key off in the file.
            for (const auto& other : keys) KSF_CfgSetString(other.key, "0");
            ASSERT_GE(KSF_CfgSaveFile(g_KavexIniFile, 1), 0);
            g_KSF_Svc.cfgBits = 0;
            vrtest::write_file(dir.file("Kavex.log"), "");
            int r = KSF_SvcSetConfigSetting(k.key, sp.text);
            std::string log = vrtest::read_file(dir.file("Kavex.log"));
            std::string refusal = std::string("WARNING: ") + k.key + "=" + sp.text + " refused (" + takes + "): ";
            if (sp.on < 0) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(g_KSF_Svc.cfgBits, 0u);
                EXPECT_NE(log.find(refusal + "0 used\n"), std::string::npos) << log;
                // The same text in the file at the next start.
                KSF_CfgSetString(k.key, sp.text);
                ASSERT_EQ(KSF_CfgSaveFile(g_KavexIniFile, 1), 1);
            } else {
                EXPECT_EQ(r, 1);
                EXPECT_EQ(g_KSF_Svc.cfgBits, sp.on ? k.bit : 0u);
                EXPECT_EQ(log.find("refused"), std::string::npos) << log;
            }
            const uint32_t atRunTime = g_KSF_Svc.cfgBits & k.bit;
            // The next start: the file loaded again and the service's keys read.
            KSF_CfgClose();
            ASSERT_EQ(KSF_CfgLoadFile(g_KavexIniFile), 1);
            vrtest::write_file(dir.file("Kavex.log"), "");
            g_KSF_Svc.cfgBits = 0;
            _KSF_SvcLoadSvcCfg();
            log = vrtest::read_file(dir.file("Kavex.log"));
            if (sp.on < 0) {
                EXPECT_EQ(g_KSF_Svc.cfgBits & k.bit, k.def ? k.bit : 0u);
                EXPECT_NE(log.find(refusal + std::to_string(k.def) + " used\n"), std::string::npos) << log;
            } else {
                EXPECT_EQ(g_KSF_Svc.cfgBits & k.bit, atRunTime);
                EXPECT_EQ(log.find("refused"), std::string::npos) << log;
            }
        }
    }
}

}  // namespace
