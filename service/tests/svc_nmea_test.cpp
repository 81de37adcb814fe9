// NMEA status parser on recorded sentences, field splitting, NMEA log files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../engine/runtime/tests/frm_trace_capture.h"
#include "krn_clock.h"
#include "ksf_cfg.h"
#include "svc_internal.h"
#include "vr_test.h"

namespace {

// The fixture brings the shared globals the parser works on to a known start before each test: no
// fix, no satellites, no running time measurement, no log options, and a fake clock at 100000 ms.
// Tests pass text through feed() and then check g_KSF_Svc fields and counted trace lines, so exact
// states and milliseconds can be expected.
class NmeaStatus : public ::testing::Test {
protected:
    TraceCapture trace;
    void SetUp() override
    {
        KSF_CfgOpen(0);
        KSF_SvcInit();
        KRN_ClockSetFake(100000);
        g_KSF_Svc.kavexState = KSF_KAVEX_NOFIX;
        g_KSF_Svc.wTtffFlags = 0;
        g_KSF_Svc.dwTtffStart = 0;
        g_KSF_Svc.bySatellites = 0;
        g_KSF_Svc.wBestSnr = 0;
        g_KSF_Svc.cfgBits = 0;
        g_KSF_Svc.dwNmeaLogSplit = 0;
        KSF_SvcResetKavexStatus();
        gsv_svs = 0;
        // Cleared last, so that lines traced by the set-up calls above do not enter a test's
        // counts.
        TraceCapture::clear();
    }
    void TearDown() override
    {
        // LogFileNamingAndSplit has already stopped the log when this runs, so the stop has to
        // bear a second call.
        _KSF_NmeaLogStop();
        KRN_ClockSetReal();
    }
    int feed(const std::string &s) { return KSF_SvcUpdateKavexStatus(s.data(), (int)s.size()); }
};

TEST(BreakMessage, SplitsFieldsAndChecksum)
{
    // The count takes in the sentence name and the checksum: $GPGSA, A, 3, 05, 12 and 1E make 6.
    // Empty fields count too, so two commas before the line end give 3.
    struct Case { const char *line; int count; const char *last; } cases[] = {
        {"$GPGSA,A,3,05,12*1E\r\n", 6, "1E"},
        {"$PQLM,STOP\r\n", 2, "STOP"},
        {"$GPRMC,,A", 2, ""},   // a terminator in the buffer does not count the open field
        {",,\r\n", 3, ""},
    };
    for (auto &c : cases) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s", c.line);
        char *f[32];
        int n = breakMessage(buf, f, 32);
        EXPECT_EQ(n, c.count) << c.line;
        // Without this check a count of 0 would index f[-1].
        if (n > 0) {
            EXPECT_STREQ(f[n - 1], c.last) << c.line;
        }
    }
    char many[200];
    std::string s = "$X";
    // "$X" and 40 more fields make 41, beyond the 32 pointers in f, so the split has to stop at
    // the array's size.
    for (int i = 0; i < 40; i++) s += ",1";
    snprintf(many, sizeof many, "%s\r\n", s.c_str());
    char *f[32];
    EXPECT_EQ(breakMessage(many, f, 32), 32);
}

TEST_F(NmeaStatus, GsaFixOnceAndSleepingKeepsStatus)
{
    EXPECT_EQ(feed("$GPGSA,A,3,05,12,,,,,,,,,,,1.0,1.0,1.0*00\r\n"), 1);
    EXPECT_EQ(g_KSF_Svc.kavexState, 3u);
    EXPECT_EQ(g_KSF_Svc.bySatellites, 2);
    // The same fix again is no change of state, so the trace line stays at one.
    feed("$GPGSA,A,3,05,12,,,,,,,,,,,1.0,1.0,1.0*00\r\n");
    EXPECT_EQ(TraceCapture::count("INFO: 3D fix acquired"), 1);
    feed("$GPGSA,A,2,05,,,,,,,,,,,,1.0,1.0,1.0*00\r\n");
    EXPECT_EQ(g_KSF_Svc.kavexState, 2u);
    // A sleeping receiver's sentence is still parsed (feed returns 1), but its 3D fix must not
    // replace the sleeping state, 8.
    g_KSF_Svc.kavexState = KSF_KAVEX_SLEEPING;
    EXPECT_EQ(feed("$GPGSA,A,3,05,12*00\r\n"), 1);
    EXPECT_EQ(g_KSF_Svc.kavexState, 8u);
}

TEST_F(NmeaStatus, GsvCycleCountsStrongSatellites)
{
    feed("$GPGSV,3,1,03,01,10,100,15*00\r\n");
    feed("$GPGSV,3,2,03,02,10,100,40*00\r\n");
    // The signal strengths of the cycle are 15, 40 and 33. Two satellites count, so 15 is too weak
    // and 33 is enough. The strength is read both directly before the checksum and, as here,
    // before a trailing comma.
    EXPECT_EQ(feed("$GPGSV,3,3,03,03,10,100,33,*00\r\n"), 1);
    EXPECT_EQ(g_KSF_Svc.bySatellites, 2);
    EXPECT_EQ(g_KSF_Svc.wBestSnr, 40);
    // Sentence 2 without sentence 1: the accumulators restart.
    feed("$GPGSV,3,2,01,07,10,100,20,*00\r\n");
    EXPECT_EQ(gsv_cnt, 0);
}

TEST_F(NmeaStatus, PauseThenResume)
{
    g_KSF_Svc.kavexState = KSF_KAVEX_RUNNING;
    feed("$PQLM,STOP*00\r\n");
    EXPECT_EQ(g_KSF_Svc.kavexState, 10u);
    // Status V carries no fix, yet the sentence alone shows that output is running again and takes
    // the state from 10 to 4.
    feed("$GPRMC,120000,V,,,,,,,010120,,,N*00\r\n");
    EXPECT_EQ(g_KSF_Svc.kavexState, 4u);
    EXPECT_EQ(TraceCapture::count("INFO: kavex resumed ..."), 1);
    // Text without CR LF is not parsed.
    g_KSF_Svc.kavexState = KSF_KAVEX_RUNNING;
    EXPECT_EQ(feed("$GPRMC,1,A"), 0);
}

TEST_F(NmeaStatus, TimeToFirstFix)
{
    g_KSF_Svc.wTtffFlags = 1;
    g_KSF_Svc.dwTtffStart = KRN_ClockMs();
    KRN_ClockAdvance(1500);
    feed("$GPRMC,120000,A,4807.038,N,01131.000,E,0.0,0.0,010120,,,A*00\r\n");
    EXPECT_EQ(TraceCapture::count("INFO: The TTFF of VDD start including the firmware upload is 1500 ms"), 1);
    // The first fix ended the earlier measurement, so the flag and the start time are set again
    // for a second one.
    g_KSF_Svc.wTtffFlags = 1;
    g_KSF_Svc.dwTtffStart = KRN_ClockMs();
    KRN_ClockAdvance(100);
    feed("$PQLM,START,HOT*00\r\n");
    KRN_ClockAdvance(700);
    feed("$GPGGA,120001,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*00\r\n");
    EXPECT_EQ(TraceCapture::count("INFO: Kavex commanded start is detected with the mask HOT"), 1);
    // The fix comes 800 ms after dwTtffStart was set but 700 ms after the START sentence, so that
    // sentence restarts the measurement.
    EXPECT_EQ(TraceCapture::count("INFO: The TTFF is 700 ms"), 1);
    EXPECT_STREQ(g_KSF_Svc.szUtcTime, "120001");
}

// Sentences that claim a fix without a satellite used are no fix: neither
// the fix state nor the time to first fix takes them.
TEST_F(NmeaStatus, FixWithoutSatellitesIsNoFix)
{
    // fix is the expected number of time-to-first-fix lines, state the expected kavexState. The
    // two are separate: the GGA row with one satellite ends the time measurement but leaves the
    // state at no fix, while the GSA row with satellite 05 changes both.
    struct Case { const char *line; int fix; unsigned state; } cases[] = {
        {"$GPGGA,001449.999,3509.6523,N,13936.8297,E,1,00,50.0,32.72,M,37.72,M,,*00\r\n", 0, KSF_KAVEX_NOFIX},
        {"$GPGSA,A,2,,,,,,,,,,,,,50.0,50.0,50.0*00\r\n", 0, KSF_KAVEX_NOFIX},
        {"$GPGSA,A,3,,,,,,,,,,,,,1.0,1.0,1.0*00\r\n", 0, KSF_KAVEX_NOFIX},
        {"$GPGGA,001449.000,3509.6523,N,13936.8297,E,1,01,9.0,32.72,M,37.72,M,,*00\r\n", 1, KSF_KAVEX_NOFIX},
        {"$GPGSA,A,2,05,,,,,,,,,,,,1.0,1.0,1.0*00\r\n", 1, KSF_KAVEX_FIX2D},
    };
    for (auto &c : cases) {
        // Each row needs fresh state and an empty trace, so the fixture's set-up and tear-down run
        // again inside the test, in addition to the framework's own calls.
        SetUp();
        g_KSF_Svc.wTtffFlags = 1;
        g_KSF_Svc.dwTtffStart = KRN_ClockMs();
        KRN_ClockAdvance(500);
        feed(c.line);
        EXPECT_EQ(TraceCapture::count("INFO: The TTFF of VDD start including the firmware upload is 500 ms"), c.fix)
            << c.line;
        EXPECT_EQ(g_KSF_Svc.kavexState, c.state) << c.line;
        EXPECT_EQ(TraceCapture::count("INFO: 2D fix acquired"), c.state == KSF_KAVEX_FIX2D ? 1 : 0) << c.line;
        TearDown();
    }
}

TEST_F(NmeaStatus, RecordedSentencesGiveStatusText)
{
    std::string data = vrtest::read_file(vrtest::source_dir() + "/service/tests/data/fix.nmea");
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(feed(data), 1);
    char text[64] = {0};
    g_KSF_Svc.serviceState = KSF_SVC_ON;
    ASSERT_EQ(KSF_SvcGetKavexStatus(text, sizeof text), 1);
    g_KSF_Svc.serviceState = KSF_SVC_OFF;
    EXPECT_STREQ(text, "3,123519,5,46");   // 5 used (GSA), best SNR 46 (GSV)
}

TEST_F(NmeaStatus, LogFileNamingAndSplit)
{
    vrtest::TempDir dir;
    g_KSF_Svc.cfgBits = KSF_CFG_LOGNMEA;
    snprintf(g_KSF_Svc.szLogFolder, sizeof g_KSF_Svc.szLogFolder, "%s/logs", dir.path().c_str());
    g_KSF_Svc.dwNmeaLogSplit = 10;
    _KSF_NmeaLogStart();
    // Copied, because the split may put a new name into szNmeaLogFileName.
    std::string first = szNmeaLogFileName;
    // The added lengths are "/logs/" (6), a name of 12 characters and ".nmea" (5).
    ASSERT_EQ(first.size(), dir.path().size() + 6 + 12 + 5) << first;
    EXPECT_EQ(first.substr(first.size() - 5), ".nmea");
    feed("$GPRMC,1,A*00\r\n");
    KRN_ClockAdvance(9 * 60000 + 58000);
    feed("$GPRMC,2,A*00\r\n");
    EXPECT_EQ(std::string(szNmeaLogFileName), first);   // 9 min 58 s: same file
    KRN_ClockAdvance(1000);
    feed("$GPRMC,3,A*00\r\n");                       // 9 min 59 s: split
    _KSF_NmeaLogStop();
    // Named files are read directly (directory listing is unreliable under
    // the 32-bit emulator).
    std::string second = szNmeaLogFileName;
    std::string all = vrtest::read_file(first);
    // With the same name the first read already holds everything, and a second would only double
    // the text.
    if (second != first) all += vrtest::read_file(second);
    int files = all.empty() ? 0 : 1;
    EXPECT_GE(files, 1);   // the split may reuse the name within the same second
    EXPECT_NE(all.find("$GPRMC,3,A"), std::string::npos);
    // One line is from the start and one from the split, which proves the split even when both
    // files have the same name.
    EXPECT_EQ(TraceCapture::count("INFO: _NmeaOpenLog: created NMEA log file"), 2);
}

}  // namespace
