// Run-time configuration changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "applog.h"
#include "fsh.h"
#include "kavex_main.h"
#include "cfg_changes.h"
#include "krn_event.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "ksf_svc.h"
#include "nav_config.h"
#include "sapp.h"
#include "svc_internal.h"
#include "user_hooks.h"
#include "vr_test.h"

namespace {

// Trace texts in the order they were written. The list is a global because the sink is a plain
// function and has no fixture to reach. It keeps growing during a test, so a test that checks the
// trace clears it just before the call it looks at.
std::vector<std::string> g_traced;
void sink(const char* text) { g_traced.push_back(text); }

// Every test here starts from the same state: a store holding the defaults and already saved to an
// ini file in a temporary directory, the service on, the engine status stopped, and no
// configuration bits set. A test then makes a change through KSF_SvcSetConfigSetting and looks at
// where it can show: the return value, the stored text, the file, the fields of g_KSF_Svc, the
// event and the log. Several tests also close the store and load the file again to play the next
// start.
class CfgChange : public ::testing::Test {
protected:
    void SetUp() override
    {
        KRN_TraceSetSink(sink);
        g_traced.clear();
        // The log lies in the temporary directory so that tests can empty it and read it back to
        // count the lines a single call wrote.
        KSF_LogMsgInit(dir.file("Kavex.log").c_str(), "KavexSvc");
        snprintf(g_KavexIniFile, sizeof g_KavexIniFile, "%s", dir.file("Kavex.ini").c_str());
        // Closing first drops any store still open, so that the open below starts from an empty
        // one and not from another test's values.
        KSF_CfgClose();
        ASSERT_EQ(KSF_CfgOpen(64), 1);
        KSF_CfgSetDefaults();
        // The defaults go to disk here, so a test can compare the file before and after a change,
        // and a refused change has a file that must stay as it was.
        ASSERT_EQ(KSF_CfgSaveFile(g_KavexIniFile, 1), 1);
        // The event has to exist before a change is made, since some keys signal it.
        KRN_CreateEvent(&g_KSF_Svc.svcEvent, "Svc");
        KSF_SvcSetServiceState(KSF_SVC_ON);
        g_KSF_Svc.kavexState = KSF_KAVEX_STOPPED;
        g_KSF_Svc.workerFlags = KSF_WF_RUN;
        // g_KSF_Svc is one global for the whole program. Bits and times left by an earlier test
        // would otherwise show up in the exact comparisons below.
        g_KSF_Svc.cfgBits = 0;
        g_KSF_Svc.dwNmeaLogSplit = g_KSF_Svc.dwRestartTimeout = 0;
        g_KSF_Svc.dwWakeupTimeout = g_KSF_Svc.dwSleepTimeout = 0;
    }
    void TearDown() override
    {
        // The state leaves ON before the event is destroyed. In the UNINIT state a change is
        // refused, so none can signal an event that is gone.
        KSF_SvcSetServiceState(KSF_SVC_UNINIT);
        KRN_DestroyEvent(&g_KSF_Svc.svcEvent);
        KSF_CfgClose();
        KRN_TraceSetSink(nullptr);
    }
    // Reads the flag directly and neither waits nor clears it. The answer concerns the last change
    // only if the event was reset before that change.
    bool woken() { return g_KSF_Svc.svcEvent.signalled != 0; }
    // As a member it exists before SetUp runs and outlasts TearDown, so the log and the ini file
    // have a place for the whole test.
    vrtest::TempDir dir;
};

// Each key is looked up as written, in lower case and in upper case, and must give the same code.
// The codes run from 1 to 19 and from 100 to 115.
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
    // 19 codes in the first run and 16 in the second make 35. The count catches a row dropped from
    // this table, which the loop below could not notice.
    EXPECT_EQ(sizeof rows / sizeof rows[0], 35u);
    for (const auto& r : rows) {
        std::string lower = r.key, upper = r.key;
        for (char& c : lower) c = char(tolower(c));
        for (char& c : upper) c = char(toupper(c));
        EXPECT_EQ(KSF_SvcConfigKeyCode(r.key), r.code) << r.key;
        EXPECT_EQ(KSF_SvcConfigKeyCode(lower.c_str()), r.code) << lower;
        EXPECT_EQ(KSF_SvcConfigKeyCode(upper.c_str()), r.code) << upper;
    }
    // Code 0 means the key is not in the table. LogQbp is a key the store knows but that has no
    // change code, and AutoStartX shows that a key that merely begins like a listed one does not
    // match.
    EXPECT_EQ(KSF_SvcConfigKeyCode("Kavex:LogQbp"), 0);
    EXPECT_EQ(KSF_SvcConfigKeyCode("Kavex:AutoStartX"), 0);
}

// One change and its expected effect. The bits are compared as a whole word, so a row also proves
// that the other bits stay: AutoStopPort=0 takes 0x41 to 0x1, clearing 0x40 and leaving 0x1 alone.
struct Effect {
    const char* key;
    const char* value;
    uint32_t bitsBefore;
    uint32_t bitsAfter;
    bool wake;
};

// The auto start, sleep and stop keys signal the event as well as changing their bit. The
// AutoStartService, LogNmea and erase keys change only the bit. The erase bits can be set by a
// change but are not cleared by one.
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
        // Without the reset, a signal from the row before would make a key that should not wake
        // look as if it did.
        KRN_ResetEvent(&g_KSF_Svc.svcEvent);
        EXPECT_EQ(KSF_SvcSetConfigSetting(e.key, e.value), 1);
        EXPECT_EQ(g_KSF_Svc.cfgBits, e.bitsAfter);
        EXPECT_EQ(woken(), e.wake);
        // The store keeps the text as it was given, so TRUE stays TRUE and is not turned into 1.
        // The first row also shows that a key in lower case reaches the same entry.
        EXPECT_STREQ(KSF_CfgGetString(e.key), e.value);
    }
}

// The log split and watchdog times follow a change as the next start reads
// the stored text: a decimal number, its whole part kept.
TEST_F(CfgChange, NumbersFollowTheValue)
{
    // The rows fix how a number is read: 010 is ten and not octal eight, 0x10 is 16, 2e1 with
    // blanks around it is 20, and 1.5 loses its fraction. Values outside the field are clamped and
    // not wrapped, so 99999999999 gives 0xFFFFFFFF and -5 gives 0.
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
        // A watchdog time signals the event, while the log split is only stored in its field.
        EXPECT_EQ(woken(), r.wake);
        // The start's reading of what was stored gives the same.
        *r.field = 12345;
        // The field was just overwritten with 12345, which no row expects, so a loader that
        // skipped the key would fail the check below and not pass on the value left by the change.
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
    // The refused rows cover trailing letters, empty texts, a second decimal point, a number too
    // large for a double (9e999) and numbers that are well formed but not allowed, such as ChipID
    // 2711. For an on/off key even 01 is refused, because it takes only the listed spellings. The
    // watchdog time 036 is taken, as a leading zero is allowed in a decimal number.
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
        // The text is copied because the call under test may replace what the store holds. A key
        // without a value gives null, which must not reach the std::string constructor, so it
        // becomes an empty text.
        std::string kept = KSF_CfgGetString(r.key) ? KSF_CfgGetString(r.key) : "";
        const std::string file = vrtest::read_file(g_KavexIniFile);
        const uint32_t bits = g_KSF_Svc.cfgBits, restart = g_KSF_Svc.dwRestartTimeout;
        // Emptying the log for each row lets the checks below speak of this one call, including
        // the check that it wrote a single line.
        vrtest::write_file(dir.file("Kavex.log"), "");
        KRN_ResetEvent(&g_KSF_Svc.svcEvent);
        // A taken value must be stored exactly as spelled and leave no refusal in the log. The
        // checks after this block are for refused values only.
        if (r.takes == nullptr) {
            EXPECT_EQ(KSF_SvcSetConfigSetting(r.key, r.value), 1);
            EXPECT_STREQ(KSF_CfgGetString(r.key), r.value);
            EXPECT_EQ(vrtest::read_file(dir.file("Kavex.log")).find("refused"), std::string::npos)
                << vrtest::read_file(dir.file("Kavex.log"));
            continue;
        }
        EXPECT_EQ(KSF_SvcSetConfigSetting(r.key, r.value), 0);
        EXPECT_EQ(KSF_CfgGetString(r.key), kept);
        // Compares the whole file, so a refusal may not even rewrite it with other contents or arm
        // an erase in it.
        EXPECT_EQ(vrtest::read_file(g_KavexIniFile), file);
        EXPECT_EQ(g_KSF_Svc.cfgBits, bits);
        EXPECT_EQ(g_KSF_Svc.dwRestartTimeout, restart);
        EXPECT_FALSE(woken());
        std::string log = vrtest::read_file(dir.file("Kavex.log"));
        // For the first row this builds "WARNING: Kavex:AutoStart=yess refused (0 or 1 (no or yes,
        // false or true)): 1 used". It is searched for and not compared with the whole log,
        // because each log line begins with the time and the name.
        std::string line = std::string("WARNING: ") + r.key + "=" + r.value + " refused (" + r.takes + "): " + kept +
                           " used\n";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        // Looks for a second line break after the first one. If the log held no line break at all
        // this would pass too, so it relies on the search above having found the line.
        EXPECT_EQ(log.find("\n", log.find("\n") + 1), std::string::npos) << "one line: " << log;
    }
}

// The refusal lines of a log for one key.
std::string refusals_of(const std::string& log, const std::string& key)
{
    // Collects the matching lines in log order, each with its line break, so a caller can compare
    // the result with the exact text it expects. An empty result means the key was not refused.
    std::string out;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        // The piece includes the line break at its end. A last line without one is taken up to the
        // end of the log.
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        // The equals sign belongs to the search text, so that MinSignalCN0 does not also pick up
        // the lines of MinSignalCN0Ped.
        size_t w = line.find("WARNING: " + key + "=");   // after the time and the name
        // Cutting at the warning drops the time in front of it, which differs from run to run and
        // would spoil an exact comparison.
        if (w != std::string::npos && line.find(" refused (") != std::string::npos) out += line.substr(w);
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
}

// Where the next start reads a key: the engine's stored-section readers,
// its navigation, feature and flash readers, or the store's getters (the
// frequency plan's as the chip boot reads it).
enum StartReader { SA, COM, NAV, FSH, FEAT, GETINT, GETDBL, WORD };

// Runs one reader on the open store only for the refusal lines it writes to the log; the values it
// reads are thrown away. The key matters only to the three getters, since the other readers go
// through their whole group of keys, so a caller has to pick its key's lines out of the log.
void start_reads(StartReader r, const char* key)
{
    switch (r) {
    case SA: {
        // The reader fills a copy, so the shared factory defaults keep their values for the next
        // call.
        SAPP_FACTORY_DEFAULTS f = far_init_values;
        USER_SDK_SA_values(&f);
        break;
    }
    case COM: {
        SAPP_COM_DEFAULTS p = {};
        // The speed and the mask below are the defaults the key table expects the refusal lines to
        // name: 9600, and 29, which is 0x1D.
        p.baud = 9600;
        p.items[0] = 29;
        USER_SDK_SA_com_init(&p, 1);
        break;
    }
    case NAV: {
        CF_AL_USER u = {};
        USER_SDK_NAV_init(&u);
        break;
    }
    case FSH: {
        FSH_CONFIGURATION c = {};
        USER_fsh_config(&c);
        break;
    }
    case FEAT: USER_default_features(nullptr); break;
    // The fallback of 0 does not decide what the refusal line says. A refused ChipID is still
    // expected to be reported with 2700 used, the key's own default.
    case GETINT: KSF_CfgGetInt32(key, 0); break;
    case GETDBL: KSF_CfgGetDouble(key, 0); break;
    case WORD: KSF_CfgGetWord(key, KSF_CFG_PLAN_AUTO); break;
    }
}

// Every key of the key table that has a range or a list of values: one past
// each end (or a neighbour off the list) set at run time is refused at once
// with one line naming the value in use, nothing stored, no erase armed;
// the ends are taken. The same values in the file at the next start give
// the same line there, and the ends no line.
TEST_F(CfgChange, EveryRangedKeyRefusesAtRunTimeWhatTheNextStartRefuses)
{
    // Besides the values next to each end, some rows hold numbers that would look valid if cut to
    // 16 bits: 70000 would become 4464 and 65537 would become 1. PinningPosUpdateTimeout takes
    // values from 1 here, because its default thresholds are above zero and 0 is then refused; the
    // Ped thresholds default to 0.0, so its Ped twin takes 0.
    const struct {
        const char* key;   // after "Kavex:"
        StartReader reader;
        // The words the refusal line shows in brackets. They are compared letter by letter, so a
        // changed range or wording has to be changed here too.
        const char* takes;
        const char* used;  // the default, as the line shows it
        std::vector<std::string> taken, refused;
    } keys[] = {
        {"AlgorithmAllow2Dstart", SA, "0 to 7", "0", {"0", "7"}, {"-1", "8"}},
        {"AlgorithmAltitudeAidingValue", SA, "0 to 20000", "100", {"0", "20000"}, {"-1", "20001"}},
        {"AlgorithmAntennaDelay", SA, "-500 to 500", "0", {"-500", "500"}, {"-501", "501"}},
        {"AlgorithmMinHardElevation", SA, "0 to 45", "2", {"0", "45"}, {"-1", "46"}},
        {"AlgorithmMinSoftElevation", SA, "0 to 45", "5", {"0", "45"}, {"-1", "46"}},
        {"AlgorithmNavigationMode", SA, "0 to 1", "1", {"0", "1"}, {"-1", "2"}},
        {"AlgorithmPostFilter", SA, "0 to 31", "31", {"0", "0x1F"}, {"-1", "32"}},
        {"AlgorithmPostFilterPed", SA, "0 to 31", "31", {"0", "31"}, {"-1", "0x20"}},
        {"AlgorithmPrefilter", SA, "0 to 1", "1", {"0", "1"}, {"-1", "2"}},
        {"AlgorithmPrefilterPed", SA, "0 to 1", "1", {"0", "1"}, {"-1", "2"}},
        {"AlgorithmRaimMode", SA, "0 to 0xFFFF", "0xFFF", {"0", "0xFFFF"}, {"-1", "0x10000"}},
        {"IntervalNavigationControlFlags", SA, "0 to 1", "0", {"0", "1"}, {"-1", "2"}},
        {"IntervalNavigationFixTime", SA, "0 to 600", "0", {"0", "600"}, {"-1", "601"}},
        {"IntervalNavigationSleepTime", SA, "0 to 604800", "0", {"0", "604800"}, {"-1", "604801"}},
        {"IntervalNavigationWaitTime", SA, "0 to 65535", "0", {"0", "65535"}, {"-1", "65536"}},
        {"LNAConfig", SA, "1 or 2", "1", {"1", "2"}, {"0", "3"}},
        {"MinSignalCN0", SA, "0 to 60", "7", {"0", "60"}, {"-1", "61"}},
        {"MinSignalCN0Ped", SA, "0 to 60", "7", {"0", "60"}, {"-1", "61"}},
        {"PinningPositionThreshold", SA, "0 or more", "50.0", {"0", "1e300"}, {"-0.001", "-1e300"}},
        {"PinningPositionThresholdPed", SA, "0 or more", "0.0", {"0", "2.5"}, {"-0.001"}},
        {"PinningVelocityThreshold", SA, "0 or more", "1.0", {"0", "3.5"}, {"-0.001"}},
        {"PinningVelocityThresholdPed", SA, "0 or more", "0.0", {"0", "4.5"}, {"-0.001"}},
        {"PinningPosUpdateTimeout", SA, "0 to 65535", "120", {"1", "65535"}, {"-1", "65536", "70000"}},
        {"PinningPosUpdateTimeoutPed", SA, "0 to 65535", "1", {"0", "65535"}, {"-1", "65536"}},
        {"PinningDeepModeDelay", SA, "0 to 65535", "600", {"0", "65535"}, {"-1", "65536", "70000"}},
        {"PinningDeepModeDelayPed", SA, "0 to 65535", "0", {"0", "65535"}, {"-1", "65536"}},
        {"RtcUncertainty", SA, "0 to 65535", "100", {"0", "65535"}, {"-1", "65536", "65537"}},
        {"RTCCalibrationInterval", SA, "0 to 65535", "60", {"0", "65535"}, {"-1", "65536"}},
        {"TimeoutTo2DReacq", SA, "0 to 65535", "0", {"0", "65535"}, {"-1", "65536", "100000"}},
        {"TimeoutTo2DStart", SA, "0 to 65535", "0", {"0", "0xFFFF"}, {"-1", "65536", "0x10000"}},
        {"TcxoPpb", SA, "0 to 6000", "500", {"0", "6000"}, {"-1", "6001"}},
        {"TcxoAgingPpb", SA, "0 to 3000", "1000", {"0", "3000"}, {"-1", "3001"}},
        {"NmeaOutputMask", COM, "0 to 0x1FFF", "0x1D", {"0", "0x1FFF"}, {"-1", "0x2000"}},
        {"NmeaComPort1Speed", COM,
         "4800, 9600, 14400, 19200, 28800, 38400, 56700, 57600, 115200, 230400, 460800 or 921600", "9600",
         {"4800", "921600"}, {"0", "4799", "4801", "921601"}},
        {"DRspeedDecay", NAV, "0.0 to 1.0", "0.95", {"0", "1"}, {"-0.001", "1.5"}},
        {"FirstFixOptReacqMode", NAV, "1 to 3", "3", {"1", "3"}, {"0", "4"}},
        {"FirstFixOptStartMode", NAV, "1 to 3", "3", {"1", "3"}, {"0", "4"}},
        {"UraIndexLimit", NAV, "-1 to 15", "-1", {"-1", "15"}, {"-2", "16"}},
        {"DRtimeLimitHigh", NAV, "0 to 65535", "4", {"0", "65535"}, {"-1", "65536"}},
        {"DRtimeLimitLow", NAV, "0 to 65535", "10", {"0", "65535"}, {"-1", "65536", "70000"}},
        {"HdopThreshold", NAV, "0 to 65535", "30", {"0", "65535"}, {"-1", "65536"}},
        {"Esp", FEAT, "0 to 65535", "3", {"0", "65535"}, {"-1", "65536"}},
        {"EspPriority", FEAT, "0 to 65535", "19", {"0", "65535"}, {"-1", "65536"}},
        {"KavexFlashFlushBlockSize", FSH, "1, 2, 4, 8, 16, 32 or 64", "2", {"1", "64"}, {"0", "3", "65"}},
        {"KavexFlashFlushInterval", FSH, "-1 to 32000", "30", {"-1", "32000"}, {"-2", "32001"}},
        {"ChipID", GETINT, "2700 or 2710", "2700", {"2700", "2710"}, {"2699", "2701", "2709", "2711"}},
        {"FactoryTestMode", GETINT, "0 or 1", "0", {"0", "1"}, {"-1", "2"}},
        {"GpsCtrlGpio1", GETINT, "0 to 2", "0", {"0", "2"}, {"-1", "3"}},
        {"GpsCtrlGpio1Polarity", GETINT, "0 or 1", "0", {"0", "1"}, {"-1", "2"}},
        {"GpsCtrlGpio2", GETINT, "0 to 2", "0", {"0", "2"}, {"-1", "3"}},
        {"GpsCtrlGpio2Polarity", GETINT, "0 or 1", "0", {"0", "1"}, {"-1", "2"}},
        {"GpsCtrlGpio1ControlMethod", GETINT, "-32768 to 32767", "0", {"-32768", "32767"}, {"-32769", "32768"}},
        {"GpsCtrlGpio2ControlMethod", GETINT, "-32768 to 32767", "0", {"-32768", "32767"}, {"-32769", "65535"}},
        {"GpsProcAutoSleepTimer", GETINT, "0 to 65535", "5", {"0", "65535"}, {"-1", "65536"}},
        {"ReceiverComPortDtr", GETINT, "0 to 2", "1", {"0", "2"}, {"-1", "3"}},
        {"ReceiverComPortDtrPolarity", GETINT, "0 or 1", "0", {"0", "1"}, {"-1", "2"}},
        {"ReceiverComPortRts", GETINT, "0 to 2", "0", {"0", "2"}, {"-1", "3"}},
        {"ReceiverComPortRtsPolarity", GETINT, "0 or 1", "1", {"0", "1"}, {"-1", "2"}},
        {"ReceiverComPortSpeed", GETDBL, "115200, 230400, 460800 or 921600", "115200", {"115200", "921600"},
         {"115199", "921601"}},
        // The frequency plan's words, in either case, and texts that are none of them.
        {"KavexMode", WORD, "AUTO, QLIM1 or GSM26", "AUTO",
         {"AUTO", "auto", "QLIM1", "qlim1", "RFM_QLIM1", "Rfm_Qlim1", "GSM26", "gsm26"},
         {"GSM-26", "", "QLIM 1", "GSM26x", "RFM_GSM26", "QLIM", "0", "AUTO,GSM26"}},
    };
    // The table above covers every ranged key the file holds.
    std::string file = vrtest::read_file(g_KavexIniFile);
    // Keys with one of these texts are described by their kind alone and have no range of their
    // own, so the count below passes over them. FactoryTestMode has its own text, 0 or 1, and is
    // counted.
    std::vector<std::string> kindTexts = {KSF_CFG_TAKES_INTEGER, KSF_CFG_TAKES_DECIMAL, KSF_CFG_TAKES_ONOFF,
                                          KSF_CFG_TAKES_RATES};
    size_t ranged = 0;
    // Each pass stands on a line break and looks at the line after it. Comments and lines without
    // an equals sign, such as section headings, are skipped.
    for (size_t at = 0; (at = file.find('\n', at)) != std::string::npos; ++at) {
        size_t eq = file.find('=', at + 1), nl = file.find('\n', at + 1);
        if (eq == std::string::npos || eq > nl || file[at + 1] == ';') continue;
        std::string key = "Kavex:" + file.substr(at + 1, eq - at - 1);
        const char* takes = KSF_CfgKeyTakesText(key.c_str());
        // std::find compares the texts and not the pointers, because the list holds std::string
        // values.
        if (takes == nullptr || std::find(kindTexts.begin(), kindTexts.end(), takes) != kindTexts.end()) continue;
        ++ranged;
        bool listed = false;
        for (const auto& k : keys) listed = listed || key == std::string("Kavex:") + k.key;
        EXPECT_TRUE(listed) << key << " (" << takes << ") is not in the table";
    }
    // The loop above shows that each ranged key in the file has a row. Equal counts then show that
    // no row is left over for a key that is gone or has lost its range.
    EXPECT_EQ(ranged, sizeof keys / sizeof keys[0]);

    const std::string logPath = dir.file("Kavex.log");
    for (const auto& k : keys) {
        const std::string key = std::string("Kavex:") + k.key;
        // The first pass tries the refused values and the second the taken ones.
        for (int taken = 0; taken < 2; ++taken) {
            for (const std::string& v : taken ? k.taken : k.refused) {
                SCOPED_TRACE(key + "=" + v);
                // Defaults in the file, no erase armed.
                KSF_CfgClose();
                // The store is rebuilt from the defaults for every single value. Otherwise a taken
                // value would stay in use, and the next refusal would name it and not the default
                // the row expects.
                ASSERT_EQ(KSF_CfgOpen(64), 1);
                KSF_CfgSetDefaults();
                // Both erases are armed by default. They are set to 0 so that a refused change
                // that arms one can be seen.
                KSF_CfgSetString("Kavex:EraseFlashOnce", "0");
                KSF_CfgSetString("Kavex:EraseNvRamOnce", "0");
                ASSERT_EQ(KSF_CfgSaveFile(g_KavexIniFile, 0), 1);
                const std::string before = vrtest::read_file(g_KavexIniFile);
                const std::string stored = KSF_CfgGetString(key.c_str());
                g_KSF_Svc.cfgBits = 0;
                vrtest::write_file(logPath, "");
                int r = KSF_SvcSetConfigSetting(key.c_str(), v.c_str());
                // One text serves both halves of the test. For TcxoPpb and 6001 it is "WARNING:
                // Kavex:TcxoPpb=6001 refused (0 to 6000): 500 used".
                const std::string line = "WARNING: " + key + "=" + v + " refused (" + k.takes + "): " + k.used + " used\n";
                if (taken) {
                    EXPECT_EQ(r, 1);
                    EXPECT_EQ(KSF_CfgGetString(key.c_str()), v);
                    EXPECT_EQ(refusals_of(vrtest::read_file(logPath), key), "");
                } else {
                    EXPECT_EQ(r, 0);
                    const std::string log = vrtest::read_file(logPath);
                    EXPECT_EQ(refusals_of(log, key), line);
                    // Counts all line breaks in the log, so a further message of another kind
                    // fails as well.
                    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
                    EXPECT_EQ(KSF_CfgGetString(key.c_str()), stored);
                    EXPECT_EQ(vrtest::read_file(g_KavexIniFile), before);
                    EXPECT_EQ(g_KSF_Svc.cfgBits, 0u);
                    EXPECT_STREQ(KSF_CfgGetString("Kavex:EraseFlashOnce"), "0");
                    EXPECT_STREQ(KSF_CfgGetString("Kavex:EraseNvRamOnce"), "0");
                    // The same value in the file.
                    KSF_CfgSetString(key.c_str(), v.c_str());
                    // KSF_CfgSetString stores a text without the checks of a run-time change,
                    // which is how the refused value gets into the file, as if it had been edited
                    // by hand. A taken value needs no such step, since the change itself saved it.
                    ASSERT_EQ(KSF_CfgSaveFile(g_KavexIniFile, 1), 1);
                }
                // The next start reads the file.
                KSF_CfgClose();
                // Loading into a closed store makes the reader below see what the file holds and
                // not what was left in memory. The log is emptied after the load, so only the
                // reader's lines are looked at.
                ASSERT_EQ(KSF_CfgLoadFile(g_KavexIniFile), 1);
                vrtest::write_file(logPath, "");
                start_reads(k.reader, key.c_str());
                EXPECT_EQ(refusals_of(vrtest::read_file(logPath), key), taken ? "" : line);
            }
        }
    }
}

// The refusal names the value in use, not the stored text: a value the
// start refused is in use as the key's default. A pinning update time-out
// of 0 while a threshold of its mode is set is refused as at start. A line
// break or an escape sequence in a refused value reaches the log escaped,
// at run time and at start alike.
TEST_F(CfgChange, RefusalNamesTheValueInUseAndShowsTheTextEscaped)
{
    // In the first row the file holds AutoStart=2, which is itself not allowed, so the value in
    // use is the default 1 and the refusal of 3 must name 1 and not 2. The mask row is the
    // opposite case: 0x3D is allowed and so is named at run time, but once 0x2000 has replaced it
    // in the file the start falls back to 0x1D.
    const struct {
        const char* key;
        const char* inFile;   // null: the default
        const char* value;
        StartReader reader;
        const char* line;     // also at the next start with the value in the file,
        const char* startUsed;  // there with this value used (null: the same)
    } rows[] = {
        {"Kavex:AutoStart", "2", "3", GETINT, "WARNING: Kavex:AutoStart=3 refused (0 or 1 (no or yes, false or true)): 1 used\n",
         nullptr},
        {"Kavex:TcxoPpb", "9999", "6001", SA, "WARNING: Kavex:TcxoPpb=6001 refused (0 to 6000): 500 used\n", nullptr},
        {"Kavex:NmeaOutputMask", "0x3D", "0x2000", COM,
         "WARNING: Kavex:NmeaOutputMask=0x2000 refused (0 to 0x1FFF): 0x3D used\n", "0x1D"},
        {"Kavex:PinningPosUpdateTimeout", nullptr, "0", SA,
         "WARNING: Kavex:PinningPosUpdateTimeout=0 refused (1 to 65535 while a pinning threshold is set): 120 used\n",
         nullptr},
        {"Kavex:AutoStart", nullptr, "1\r", GETINT,
         "WARNING: Kavex:AutoStart=1\\x0d refused (0 or 1 (no or yes, false or true)): 1 used\n", nullptr},
        {"Kavex:TcxoPpb", nullptr, "1\x1b[2J", SA,
         "WARNING: Kavex:TcxoPpb=1\\x1b[2J refused (0 to 6000): 500 used\n", nullptr},
        // Keys outside the change-code table: read by their kind and range.
        {"Kavex:LogQbp", nullptr, "maybe", GETINT,
         "WARNING: Kavex:LogQbp=maybe refused (0 or 1 (no or yes, false or true)): 0 used\n", nullptr},
        {"Kavex:NmeaOutputRate", "2,0,3,4", "2,2", SA,
         "WARNING: Kavex:NmeaOutputRate=2,2 refused (four intervals a,b,c,d, each 0 to 4294967295): 2,0,3,4 used\n",
         "1,1,1,1"},
    };
    const std::string logPath = dir.file("Kavex.log");
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        KSF_CfgClose();
        ASSERT_EQ(KSF_CfgOpen(64), 1);
        KSF_CfgSetDefaults();
        // The text goes straight into the store, so a row can begin with a stored value that a
        // run-time change would refuse.
        if (r.inFile) KSF_CfgSetString(r.key, r.inFile);
        ASSERT_EQ(KSF_CfgSaveFile(g_KavexIniFile, 0), 1);
        const std::string before = vrtest::read_file(g_KavexIniFile);
        vrtest::write_file(logPath, "");
        g_KSF_Svc.cfgBits = 0;
        EXPECT_EQ(KSF_SvcSetConfigSetting(r.key, r.value), 0);
        const std::string log = vrtest::read_file(logPath);
        EXPECT_EQ(refusals_of(log, r.key), r.line);
        // A raw carriage return or escape sequence must not reach the log. The comparison above
        // expects it spelled out, as in 1\x0d, and this count shows that the refusal stays on one
        // line.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_EQ(vrtest::read_file(g_KavexIniFile), before);
        EXPECT_EQ(g_KSF_Svc.cfgBits, 0u);
        // At start, for a value a file can hold.
        if (strpbrk(r.value, "\r\n") != nullptr) continue;
        KSF_CfgSetString(r.key, r.value);
        ASSERT_EQ(KSF_CfgSaveFile(g_KavexIniFile, 1), 1);
        KSF_CfgClose();
        ASSERT_EQ(KSF_CfgLoadFile(g_KavexIniFile), 1);
        vrtest::write_file(logPath, "");
        // These three keys are not read by the readers of start_reads, so each gets its own call
        // and the reader named in its row is not used.
        if (strcmp(r.key, "Kavex:NmeaOutputRate") == 0)
            USER_protocol_init(0);
        else if (strcmp(r.key, "Kavex:LogQbp") == 0)
            KSF_CfgGetBoolean(r.key, 0);
        else if (strcmp(r.key, "Kavex:AutoStart") == 0)
            _KSF_SvcLoadSvcCfg();
        else
            start_reads(r.reader, r.key);
        std::string want = r.line;
        if (r.startUsed != nullptr) {
            // Cuts out the value between the closing bracket and the word used, and puts the
            // start's value there. For the mask row 0x3D becomes 0x1D. Searching from the end
            // finds the last bracket, as the accepted values may contain brackets too.
            size_t at = want.rfind("): ") + 3;
            want.replace(at, want.rfind(" used") - at, r.startUsed);
        }
        EXPECT_EQ(refusals_of(vrtest::read_file(logPath), r.key), want);
    }
}

// Changing an engine setting arms both erases again, in the stored texts and in the bits, and
// saves all of it in the same call. It does not signal the event.
TEST_F(CfgChange, EngineSettingsRearmTheErase)
{
    // Both start at 0 because their default is 1, which would hide whether the change armed them.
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
    // The line breaks on both sides make this match a whole line and not the end of a longer key
    // or value.
    EXPECT_NE(file.find("\nAlgorithmSbas=0\n"), std::string::npos);
    EXPECT_NE(file.find("\nEraseFlashOnce=1\n"), std::string::npos);
    // 0 means the store holds nothing that is not yet in the file.
    EXPECT_EQ(KSF_CfgIsChanged(), 0);
}

// A port name is stored whatever the engine is doing, but the request to reload the ports, the
// signal and the trace line come only in statuses 14 and 15.
TEST_F(CfgChange, PortNamesReloadOnlyWhileTheEngineIsDown)
{
    const struct {
        uint32_t status;
        bool reload;
    } rows[] = {{15, true}, {14, true}, {4, false}, {3, false}, {13, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        g_KSF_Svc.kavexState = r.status;
        // Writing the flags afresh removes the reload request of the row before. The rows that
        // expect none come after rows that set it.
        g_KSF_Svc.workerFlags = KSF_WF_RUN;
        KRN_ResetEvent(&g_KSF_Svc.svcEvent);
        g_traced.clear();
        EXPECT_EQ(KSF_SvcSetConfigSetting("Kavex:NmeaVirtualComPort1Name", "/tmp/x"), 1);
        EXPECT_EQ((g_KSF_Svc.workerFlags & KSF_WF_RELOAD_PORTS) != 0, r.reload);
        EXPECT_EQ(woken(), r.reload);
        bool tracedReload = false;
        // The trace is searched as a whole, since the change may write other lines around this
        // one.
        for (auto& t : g_traced) tracedReload |= (t == "INFO: Update NMEA ports config\n");
        EXPECT_EQ(tracedReload, r.reload);
        EXPECT_STREQ(KSF_CfgGetString("Kavex:NmeaVirtualComPort1Name"), "/tmp/x");
    }
}

// A change is taken only while the service is on. In the other states tried here it returns 0 and
// leaves the stored value alone.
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
        // Stops the test here if nothing was traced, because calling back() on an empty vector is
        // undefined.
        ASSERT_FALSE(g_traced.empty());
        EXPECT_EQ(g_traced.back(), want);
    }
    // The service is on again, so the two refusals below come from the null key and the null value
    // and not from the state.
    KSF_SvcSetServiceState(KSF_SVC_ON);
    EXPECT_EQ(KSF_SvcSetConfigSetting(nullptr, "1"), 0);
    EXPECT_EQ(KSF_SvcSetConfigSetting("Kavex:AutoStart", nullptr), 0);
    KSF_SvcSetServiceState(KSF_SVC_UNINIT);
    EXPECT_EQ(KSF_SvcSetConfigSetting("Kavex:AutoStart", "0"), 0);
}

// With the store closed while the service is on, the change passes the state check and fails in
// the store. The caller sees only 0; the key, the value and the store's error -1 go to the log.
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
    // The saved file with AutoStart=0 is the reference for all refusals below. A text that slipped
    // through could add a second AutoStart line and undo this setting.
    const std::string saved = vrtest::read_file(g_KavexIniFile);
    ASSERT_NE(saved.find("\nAutoStart=0\n"), std::string::npos);
    // A line break in a key or value would end its line in the file, and the rest would be read as
    // a new entry or section: the first row would add AutoStart=1. The last row mixes both kinds
    // of quote mark with a semicolon; a semicolon alone is fine, as the a;b value further down
    // shows.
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
        // The request takes a writable buffer, so it gets a copy. The sizes passed count the
        // closing NUL byte of the key and of the value.
        std::string v = b.value;
        EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, b.key, uint32_t(strlen(b.key) + 1), &v[0],
                                   uint32_t(v.size() + 1), nullptr), 0);
        EXPECT_EQ(g_KSF_Svc.cfgBits, before);
        EXPECT_EQ(vrtest::read_file(g_KavexIniFile), saved);
    }
    // A NUL byte inside the text the request carries.
    char value[] = "/tmp\0AutoStart=1";
    // The size 16 is the 15 characters of the key and its NUL. The value is 17 bytes long, but
    // read as a C string it would end after /tmp; the text behind the NUL is what gets it refused.
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, "Kavex:LogFolder", 16, value, sizeof value, nullptr), 0);
    char key[] = "Kavex:LogFolder\0x";
    char one[] = "1";
    // The same check for the key: its buffer goes on with an x after the NUL, so it does not pass
    // as plain LogFolder.
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, key, sizeof key, one, sizeof one, nullptr), 0);
    EXPECT_EQ(vrtest::read_file(g_KavexIniFile), saved);
    // The refusals left the application log one line each.
    std::string log = vrtest::read_file(dir.file("Kavex.log"));
    // A refused value written to the log as it is would begin a line of its own there. Finding
    // neither text at the start of a line shows that the breaks were not copied.
    EXPECT_EQ(log.find("\nAutoStart="), std::string::npos) << log;
    EXPECT_EQ(log.find("\n[Other]"), std::string::npos) << log;

    // Texts sized exactly or padded with NUL bytes, or without a size, are taken.
    char exact[] = {'/', 'v', 'a', 'r'};
    // A key size of 0 means that no size is given and the key ends at its NUL. The value is the
    // other case: four characters with no NUL, so its size alone marks the end.
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, "Kavex:LogFolder", 0, exact, sizeof exact, nullptr), 1);
    EXPECT_STREQ(KSF_CfgGetString("Kavex:LogFolder"), "/var");
    char padded[32] = "/srv/a;b";
    // The rest of the 32 bytes is zero. NUL bytes that have no text after them count as padding
    // and are not refused.
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, "Kavex:LogFolder", 16, padded, sizeof padded, nullptr), 1);
    EXPECT_STREQ(KSF_CfgGetString("Kavex:LogFolder"), "/srv/a;b");

    // The next start loads the file with the operator's setting.
    KSF_CfgClose();
    ASSERT_EQ(KSF_CfgLoadFile(g_KavexIniFile), 1);
    // The fallback 7 is neither setting, so a key missing from the loaded file would not pass for
    // the operator's 0.
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:AutoStart", 7), 0);
    EXPECT_STREQ(KSF_CfgGetString("Kavex:LogFolder"), "/srv/a;b");
}

// An on/off key means the same whether it is changed at run time or read at
// the next start: the same state, or refused with one line at both (at the
// start the key's default is used).
TEST_F(CfgChange, OnOffSpellingsMeanTheSameAtRunTimeAndAtTheNextStart)
{
    // The last field is the state the start falls back to. It differs from key to key, so a
    // refused text can mean on for one key and off for another.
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
    // Only the words and the plain digits 0 and 1 count, in either case. Numbers with the value 0
    // or 1 in another spelling, such as 01 or 0x1, are refused.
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
            // A result of 0 is accepted as well as 1, since the keys may already be 0 and leave
            // nothing to save, as after a row that turned its key off.
            ASSERT_GE(KSF_CfgSaveFile(g_KavexIniFile, 1), 0);
            // The bits must start cleared: a zero does not clear an armed erase, so an off
            // spelling of an erase key would otherwise show the bit of an earlier row.
            g_KSF_Svc.cfgBits = 0;
            vrtest::write_file(dir.file("Kavex.log"), "");
            int r = KSF_SvcSetConfigSetting(k.key, sp.text);
            std::string log = vrtest::read_file(dir.file("Kavex.log"));
            std::string refusal = std::string("WARNING: ") + k.key + "=" + sp.text + " refused (" + takes + "): ";
            if (sp.on < 0) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(g_KSF_Svc.cfgBits, 0u);
                // At run time the value in use is the 0 set above, whatever the key's default is.
                // AutoStart=on therefore reports 0 used here, and 1 used at the start below, where
                // the refused text has replaced the 0 in the file.
                EXPECT_NE(log.find(refusal + "0 used\n"), std::string::npos) << log;
                // The same text in the file at the next start.
                KSF_CfgSetString(k.key, sp.text);
                ASSERT_EQ(KSF_CfgSaveFile(g_KavexIniFile, 1), 1);
            } else {
                EXPECT_EQ(r, 1);
                EXPECT_EQ(g_KSF_Svc.cfgBits, sp.on ? k.bit : 0u);
                EXPECT_EQ(log.find("refused"), std::string::npos) << log;
            }
            // Kept before the bits are cleared for the start, so the two results can be compared.
            const uint32_t atRunTime = g_KSF_Svc.cfgBits & k.bit;
            // The next start: the file loaded again and the service's keys read.
            KSF_CfgClose();
            ASSERT_EQ(KSF_CfgLoadFile(g_KavexIniFile), 1);
            vrtest::write_file(dir.file("Kavex.log"), "");
            g_KSF_Svc.cfgBits = 0;
            _KSF_SvcLoadSvcCfg();
            log = vrtest::read_file(dir.file("Kavex.log"));
            if (sp.on < 0) {
                // Only the key's own bit is looked at, because the loader reads the other service
                // keys as well and sets their bits in the same word.
                EXPECT_EQ(g_KSF_Svc.cfgBits & k.bit, k.def ? k.bit : 0u);
                EXPECT_NE(log.find(refusal + std::to_string(k.def) + " used\n"), std::string::npos) << log;
            } else {
                // For a taken spelling the start must come to the same state from the saved text
                // alone, without a refusal.
                EXPECT_EQ(g_KSF_Svc.cfgBits & k.bit, atRunTime);
                EXPECT_EQ(log.find("refused"), std::string::npos) << log;
            }
        }
    }
}

}  // namespace
