// User hooks: engine events reaching the service with the playback-running
// flag, the NMEA rate settings and their filter over a run of fixes (hook
// alone and through the NMEA package to the host port), the NMEACFG command,
// the NMEA traces, the auto-sleep chip command, the flash flush settings and
// the storage defaults read from the configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agps_upcalls.h"
#include "applog.h"
#include "ksf_cfg.h"
#include "ksf_svc.h"
#include "ksf_sys.h"
#include "nmea_fixture.h"
#include "qbp_upcalls.h"
#include "sapp.h"
#include "user_hooks.h"
#include "vr_test.h"

using namespace nmeatest;

namespace {

// The trace sink is a plain function without a context argument, so what it receives has to land
// in a file-level string. Tests search it for substrings and clear it themselves between steps;
// text left from an earlier step would satisfy a later search.
std::string g_tr;
void tr_sink(const char* t) { g_tr += t; }

// Events the service traced, with the playback-running flag at that moment.
struct Seen {
    int event;
    int flag;
};
// Filled by event_sink while a hook is still running. Cleared before each hook call in the event
// test, so its size tells how many events that one call delivered.
std::vector<Seen> g_seen;
// Picks the event number out of the service's trace line and ignores other traces, for which
// sscanf does not return 1. The flag is read inside the sink, that is, while the service is
// handling the event and before the hook returns. This shows whether a hook changed the flag
// before or after it told the service; reading it after the call could not.
void event_sink(const char* t) {
    int e = 0;
    if (sscanf(t, "INFO: KSF_SvcKavexEvent: event %d", &e) == 1)
        g_seen.push_back({e, __atomic_load_n(&g_KSF_SysG.bPlaybackRunning, __ATOMIC_SEQ_CST)});
}

// A text message as the NMEA input wrapper posts it (length = characters +
// NUL); like the wrapper's buffers it holds as many words as characters,
// since bus copies count the length in words.
std::vector<uint16_t> text_msg(const std::string& s) {
    // Three header words, one word per character and two spare ones. A 13-character sentence gives
    // 18 words, although its characters fill only 7 of the 15 payload words.
    std::vector<uint16_t> m(3 + s.size() + 2, 0);
    QBP_InitQbpMsg(m.data(), (uint16_t)m.size(), QBPMSG_PROTO_NMEA, 1);
    qbp_put_text(m.data(), 3, 2 * (m.size() - 3), s.c_str());
    // Written last because the header was set up with the size of the whole buffer. The word ends
    // up as the text length with its NUL: 14 for a 13-character sentence, not the 15 payload
    // words.
    m[2] = (uint16_t)(s.size() + 1);
    return m;
}

// Carries a valid header over a zeroed payload. That is enough for the hooks given this message
// directly, whose tests look at the fix count or at the chip command; tests that need real
// sentences build theirs with nmea_nav_fix.
std::vector<uint16_t> fix_msg() {
    std::vector<uint16_t> m(136, 0);
    QBP_InitQbpMsg(m.data(), 136, QBPMSG_DATA_NAVIGATION, 3);
    return m;
}

// Offers text to the send hook as the NMEA output wrapper does; true when
// it lets the text through (unchanged).
bool passes(const std::string& text, uint16_t key = 0) {
    // Turns the send hook's in-out arguments into a yes or no. Blocked text must come back as a
    // null pointer together with length 0; text let through must keep both the pointer and the
    // length it came with. Any other combination is recorded as a test failure here, so callers
    // need to look at the result alone. Key 0 stands for the NMEA package.
    std::vector<uint16_t> m = text_msg(text);
    // The hook receives the address of the pointer and of the length and may change both. It works
    // on a copy, so the caller's text stays intact for the length comparison below.
    std::string copy = text;
    void* out = &copy[0];
    uint16_t len = (uint16_t)copy.size();
    USER_protocol_send_bin(key, 0, 1, m.data(), &out, &len);
    // The comma expression records the failure and still yields false, so a null pointer with a
    // left-over length counts as blocked but fails the test.
    if (out == nullptr)
        return len == 0 ? false : (ADD_FAILURE() << "null output with a length", false);
    EXPECT_EQ(out, (void*)&copy[0]);
    EXPECT_EQ(len, text.size());
    return true;
}

// The order GGA, GSA, GSV, RMC is the order of the numbers in the configuration list and in the
// NMEACFG command. rates() returns the same order, so a table row can be compared with it
// directly.
void set_rates(uint32_t gga, uint32_t gsa, uint32_t gsv, uint32_t rmc) {
    USER_nmea_GGA_int = gga;
    USER_nmea_GSA_int = gsa;
    USER_nmea_GSV_int = gsv;
    USER_nmea_RMC_int = rmc;
}
std::vector<uint32_t> rates() {
    return {USER_nmea_GGA_int, USER_nmea_GSA_int, USER_nmea_GSV_int, USER_nmea_RMC_int};
}

// Gives each test an empty configuration, its own log file and the default rates, because the
// hooks keep their state in globals that outlive a test. Tests change keys afterwards and call the
// hook that reads them again; setting a key alone has no effect on settings already loaded.
class Hooks : public ::testing::Test {
protected:
    // The trace level is a process-wide variable that several tests overwrite. The saved value
    // goes back in TearDown, so the order in which tests run does not matter.
    uint32_t savedTrace = 0;
    vrtest::TempDir dir;
    std::string logPath;
    void SetUp() override {
        // The application log of these tests stays in their folder.
        logPath = dir.file("Kavex.log");
        // Comes before the configuration is read, since a refused value writes a line to the
        // application log. Tests that check such lines read them back from this path.
        KSF_LogMsgInit(logPath.c_str(), "KavexSvc");
        g_tr.clear();
        KRN_TraceSetSink(tr_sink);
        savedTrace = Trace_LogLevel;
        // Opening again starts without the keys set before. The tables rely on this: they reopen
        // per row, so that a null value really means a missing key and not the value of the
        // previous row.
        KSF_CfgOpen(0);
        QBP_InitQbpLibrary();
        // With no rate key set this loads 1,1,1,1 and switches the NMEACFG command off, which is
        // the starting point the tests assume.
        USER_protocol_init(0);
        // The fix count is not touched by the start hook, so it is set back here. A count left
        // over from another test would shift the fixes at which a sentence is due.
        USER_nmea_timecnt = 0;
    }
    void TearDown() override {
        Trace_LogLevel = savedTrace;
        // The sink is taken out before the configuration closes, so nothing traced from here on
        // reaches g_tr.
        KRN_TraceSetSink(nullptr);
        KSF_CfgClose();
    }
};

}  // namespace

// ------------------------------------------------------------ events

TEST(HookEvents, ReachTheServiceWithThePlaybackFlag) {
    // This test stands outside the Hooks fixture: it needs the sink that samples the flag instead
    // of the one that collects text, and it has to start before the service is initialised.
    KRN_TraceSetSink(event_sink);
    g_seen.clear();
    // Before the service exists: the flag still moves, the answer is 0.
    g_KSF_SysG.bPlaybackRunning = 0;
    // With no service to ask, the return value is 0, yet event 10 still sets the flag and event 11
    // still clears it. The empty g_seen afterwards proves that nothing was handed on.
    EXPECT_EQ(KSF_SysKavexEvent(10), 0);
    EXPECT_EQ(g_KSF_SysG.bPlaybackRunning, 1);
    EXPECT_EQ(KSF_SysKavexEvent(11), 0);
    EXPECT_EQ(g_KSF_SysG.bPlaybackRunning, 0);
    EXPECT_TRUE(g_seen.empty());

    ASSERT_EQ(KSF_SvcInit(), 1);
    // Hooks are run from both flag values, which separates a hook that sets the flag from one that
    // leaves it alone. USER_pgml_start_playback begun with 0 must be seen with 1, so the flag has
    // to change before the service is told; the stop hook begun with 1 must likewise be seen with
    // 0. Resume and pause show the flag they started with.
    struct Case {
        const char* hook;
        void (*call)(void);
        int event;
        int flagBefore;
        int flagSeen;   // as the service sees it
    } cases[] = {
        {"USER_SDK_init", USER_SDK_init, 1, 0, 0},
        {"USER_SDK_init", USER_SDK_init, 1, 1, 1},
        {"USER_resume_kavex", USER_resume_kavex, 4, 0, 0},
        {"USER_resume_kavex", USER_resume_kavex, 4, 1, 1},
        {"USER_pause_kavex", USER_pause_kavex, 5, 0, 0},
        {"USER_pause_kavex", USER_pause_kavex, 5, 1, 1},
        {"USER_pgml_start_playback", USER_pgml_start_playback, 10, 0, 1},
        {"USER_pgml_start_playback", USER_pgml_start_playback, 10, 1, 1},
        {"USER_pgml_stop_playback", USER_pgml_stop_playback, 11, 1, 0},
        {"USER_pgml_stop_playback", USER_pgml_stop_playback, 11, 0, 0},
    };
    for (const Case& c : cases) {
        g_seen.clear();
        g_KSF_SysG.bPlaybackRunning = c.flagBefore;
        c.call();
        // Stops the test when the event is missing or doubled, since the lines below index the
        // first entry.
        ASSERT_EQ(g_seen.size(), 1u) << c.hook;
        EXPECT_EQ(g_seen[0].event, c.event) << c.hook;
        EXPECT_EQ(g_seen[0].flag, c.flagSeen) << c.hook;
        EXPECT_EQ(g_KSF_SysG.bPlaybackRunning, c.flagSeen) << c.hook;
    }
    // The service's answer comes back; other numbers pass through untouched.
    g_seen.clear();
    g_KSF_SysG.bPlaybackRunning = 1;
    // Now that the service exists the answer is 1 instead of the 0 seen earlier. Event 7 is
    // neither start nor stop, so it is delivered while the flag keeps the 1 set above.
    EXPECT_EQ(KSF_SysKavexEvent(4), 1);
    EXPECT_EQ(KSF_SysKavexEvent(7), 1);
    EXPECT_EQ(g_KSF_SysG.bPlaybackRunning, 1);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].event, 7);
    // The flag and the service are global, so both are put back for the tests that follow, and the
    // sink is removed last.
    g_KSF_SysG.bPlaybackRunning = 0;
    KSF_SvcDeinit();
    KRN_TraceSetSink(nullptr);
}

// ------------------------------------------------------------ rate settings

TEST_F(Hooks, RateSettingsFromTheConfiguration) {
    // The largest value a 32-bit interval holds. The table takes it as it is and refuses the next
    // number up, so a parser that wrapped 4294967296 to 0 or 4294967297 to 1 would not fill the
    // other fields as expected.
    const uint32_t kMax = 0xFFFFFFFFu;
    // A refused text gives all four rates 1, never part of the list: the row 4294967296,7,1,1 must
    // not leave the 7 behind. An empty field counts as 0 only between two commas; at the start or
    // the end of the list it makes the text invalid. Blanks are taken after the fourth number but
    // not before the first.
    struct Case {
        const char* value;  // null: key missing
        std::vector<uint32_t> want;
    } cases[] = {
        {nullptr, {1, 1, 1, 1}},
        {"2,2,2,2", {2, 2, 2, 2}},
        {"2,2,2,2 ", {2, 2, 2, 2}},            // trailing blank
        {"4,3,2,1\tand more", {1, 1, 1, 1}},   // more text after the blank
        {"2,2,2,2x", {1, 1, 1, 1}},            // letter after the fourth
        {"1,1,1", {1, 1, 1, 1}},               // three numbers
        {"5,,3,1", {5, 0, 3, 1}},              // empty field between commas: 0
        {"0,0,0,0", {0, 0, 0, 0}},
        {",1,1,1", {1, 1, 1, 1}},
        {"1,1,1,", {1, 1, 1, 1}},
        {"", {1, 1, 1, 1}},
        {" 1,1,1,1", {1, 1, 1, 1}},
        {"-1,1,1,1", {1, 1, 1, 1}},
        {"1;1;1;1", {1, 1, 1, 1}},
        {"4294967295,7,1,1", {kMax, 7, 1, 1}},   // the largest interval
        {"1,1,1,4294967295", {1, 1, 1, kMax}},
        // Past 32 bits: refused like a malformed text.
        {"4294967296,7,1,1", {1, 1, 1, 1}},
        {"4294967297,1,1,1", {1, 1, 1, 1}},
        {"99999999999,7,1,1", {1, 1, 1, 1}},
        {"2,2,18446744073709551617,2", {1, 1, 1, 1}},
        {"1,1,1,4294967296", {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        KSF_CfgOpen(0);
        if (c.value)
            KSF_CfgSetString("Kavex:NmeaOutputRate", c.value);
        // Nine appears in no expected result, so a start that failed to write the rates would show
        // up, even in the rows that expect the default 1.
        set_rates(9, 9, 9, 9);
        USER_protocol_init(0);
        EXPECT_EQ(rates(), c.want) << (c.value ? c.value : "(missing)");
    }
    // 254 characters fit the buffer; 255 do not.
    std::string ok = "3,3,3,3" + std::string(247, ' ');
    // Seven characters of list and 247 blanks. Trailing blanks are allowed, so the text below that
    // is one blank longer can be refused for its length alone: the rates go from 3 to 1 with no
    // other difference.
    ASSERT_EQ(ok.size(), 254u);
    KSF_CfgSetString("Kavex:NmeaOutputRate", ok.c_str());
    USER_protocol_init(0);
    EXPECT_EQ(rates(), (std::vector<uint32_t>{3, 3, 3, 3}));
    KSF_CfgSetString("Kavex:NmeaOutputRate", (ok + " ").c_str());
    USER_protocol_init(0);
    EXPECT_EQ(rates(), (std::vector<uint32_t>{1, 1, 1, 1}));
    // Other packages' start loads nothing.
    KSF_CfgSetString("Kavex:NmeaOutputRate", "7,7,7,7");
    // The rates still hold the 1,1,1,1 from the refusal above. Had either of these keys loaded the
    // list, they would now read 7.
    USER_protocol_init(0x0101);
    USER_protocol_init(0x0404);
    EXPECT_EQ(rates(), (std::vector<uint32_t>{1, 1, 1, 1}));
    // The search is case-sensitive. It looks for the upper-case text of the NMEA traces, which the
    // key name NmeaOutputRate does not match.
    EXPECT_EQ(g_tr.find("NMEA"), std::string::npos) << "no trace for any of it: " << g_tr;
}

TEST_F(Hooks, CommandEnableFromTheConfiguration) {
    struct Case {
        const char* value;
        int want;
    } cases[] = {{nullptr, 0}, {"1", 1}, {"yes", 1}, {"True", 1}, {"0", 0}, {"no", 0}, {"maybe", 0}};
    for (const Case& c : cases) {
        KSF_CfgOpen(0);
        if (c.value)
            KSF_CfgSetString("Kavex:NmeaOutputRateCommand", c.value);
        // Neither 0 nor 1, so the comparison shows that the start hook wrote the variable even
        // when the key is missing or its text is not a yes or no.
        _NMEACFGenabled = 7;
        USER_protocol_init(0);
        EXPECT_EQ(_NMEACFGenabled, c.want) << (c.value ? c.value : "(missing)");
    }
}

// ------------------------------------------------------------ rate filter

TEST_F(Hooks, RateFilterOverASequenceOfFixes) {
    // Which sentences pass at each fix count 1..12.
    struct Case {
        // A sentence is due when the fix count is a multiple of its interval, and interval 0
        // blocks it altogether. With 5,1,0,3 this sends GGA at fixes 5 and 10, GSA at each fix,
        // GSV not at all and RMC at 3, 6, 9 and 12.
        std::vector<uint32_t> rates;  // GGA, GSA, GSV, RMC
        const char* gga;              // one character per fix: x sent, . not
        const char* gsa;
        const char* gsv;
        const char* rmc;
    } cases[] = {
        {{1, 1, 1, 1}, "xxxxxxxxxxxx", "xxxxxxxxxxxx", "xxxxxxxxxxxx", "xxxxxxxxxxxx"},
        {{0, 0, 0, 0}, "............", "............", "............", "............"},
        {{5, 1, 0, 3}, "....x....x..", "xxxxxxxxxxxx", "............", "..x..x..x..x"},
        {{2, 4, 6, 12}, ".x.x.x.x.x.x", "...x...x...x", ".....x.....x", "...........x"},
    };
    const char* heads[] = {"$GPGGA", "$GPGSA", "$GPGSV", "$GPRMC"};
    for (const Case& c : cases) {
        set_rates(c.rates[0], c.rates[1], c.rates[2], c.rates[3]);
        USER_nmea_timecnt = 0;
        std::string got[4];
        std::vector<uint16_t> fix = fix_msg();
        for (int n = 1; n <= 12; ++n) {
            // The routine hook does the counting and hands the message back; the send hook merely
            // reads the count. The fix therefore has to be offered before the sentences that
            // belong to it, and the first fix is number 1, not 0.
            ASSERT_EQ(USER_protocol_routine(0, fix.data()), fix.data());
            EXPECT_EQ(USER_nmea_timecnt, (uint32_t)n);
            for (int s = 0; s < 4; ++s)
                got[s] += passes(std::string(heads[s]) + ",1,2,3*00\r\n") ? 'x' : '.';
            // Every other text passes.
            EXPECT_TRUE(passes("$GPVTG,1*00\r\n"));
            EXPECT_TRUE(passes("$PQLM,OK,01*00\r\n"));
            // Close to $GPGSA and $GPGSV but without their last letter. It must pass even where
            // both intervals are 0, so the filter has to compare the complete sentence name.
            EXPECT_TRUE(passes("$GPGS,1\r\n"));
        }
        EXPECT_EQ(got[0], c.gga);
        EXPECT_EQ(got[1], c.gsa);
        EXPECT_EQ(got[2], c.gsv);
        EXPECT_EQ(got[3], c.rmc);
    }
}

TEST_F(Hooks, FixCountWrapsAt65535) {
    set_rates(3, 1, 1, 2);
    std::vector<uint16_t> fix = fix_msg();
    // The count runs from 0 to 65534 and 65535 itself does not occur. 65532 is a multiple of both
    // 3 and 2, 65533 of neither, 65534 of 2 alone. After the wrap 0 is a multiple of everything,
    // so RMC goes out on two fixes in a row, 65534 and 0.
    struct Step {
        uint32_t count;  // after the fix
        bool gga;        // interval 3
        bool rmc;        // interval 2
    } steps[] = {
        {65532, true, true}, {65533, false, false}, {65534, false, true},
        {0, true, true},      // the wrap lets every non-zero interval through
        {1, false, false},    {2, false, true}, {3, true, false},
    };
    // One below the first row, because the count moves before the sentences are checked.
    USER_nmea_timecnt = 65531;
    for (const Step& s : steps) {
        USER_protocol_routine(0, fix.data());
        EXPECT_EQ(USER_nmea_timecnt, s.count);
        EXPECT_EQ(passes("$GPGGA,1*00\r\n"), s.gga) << s.count;
        EXPECT_EQ(passes("$GPRMC,1*00\r\n"), s.rmc) << s.count;
    }
    // Only fix messages of the NMEA package count.
    std::vector<uint16_t> sat = fix;
    // The same buffer with a different message number. Neither this message nor the real fix under
    // another package's key may move the count, which stays at the 3 the last step left.
    sat[0] = QBPMSG_DATA_SATELLITE;
    USER_protocol_routine(0, sat.data());
    USER_protocol_routine(0x0404, fix.data());
    EXPECT_EQ(USER_nmea_timecnt, 3u);
    EXPECT_EQ(USER_protocol_routine(0, nullptr), nullptr);
}

TEST_F(Hooks, OtherOutputPassesUntouched) {
    // With these rates every GGA, GSA, GSV and RMC from the NMEA package would be blocked, so
    // whatever passes below does so because the filter does not apply to it.
    set_rates(0, 0, 0, 0);
    USER_nmea_timecnt = 1;
    // Binary and assistance packages.
    EXPECT_TRUE(passes("$GPGGA,1*00\r\n", 0x0101));
    EXPECT_TRUE(passes("$GPGGA,1*00\r\n", 0x0404));
    // A message that is not text, a null output, a zero length.
    std::vector<uint16_t> m = text_msg("$GPGGA,1*00\r\n");
    m[0] = QBPMSG_DATA_NAVIGATION;
    char buf[] = "$GPGGA,1*00\r\n";
    void* out = buf;
    // Counts the characters without the NUL, as the output length does in passes(). The three
    // calls that follow each disable one condition of the filter: the message number, then the
    // output pointer, then the length. In each case the hook must leave pointer and length as they
    // were.
    uint16_t len = 13;
    USER_protocol_send_bin(0, 0, 1, m.data(), &out, &len);
    EXPECT_EQ(out, (void*)buf);
    EXPECT_EQ(len, 13);
    // The message is text again, so from here on the null pointer and then the zero length are
    // what keeps the filter out, not the message number.
    m[0] = QBPMSG_PROTO_NMEA;
    out = nullptr;
    USER_protocol_send_bin(0, 0, 1, m.data(), &out, &len);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 13);
    out = buf;
    len = 0;
    USER_protocol_send_bin(0, 0, 1, m.data(), &out, &len);
    EXPECT_EQ(out, (void*)buf);
    EXPECT_EQ(len, 0);
    // Text that does not start with "$" is never filtered; with the warning
    // bit it is reported with its size.
    Trace_LogLevel = TRACE_NMEA_WARN;
    // The missing dollar sign leaves 12 characters, the size the warning has to name. The text
    // passes although its name resembles a sentence whose interval is 0.
    EXPECT_TRUE(passes("GPGGA,1*00\r\n"));
    EXPECT_NE(g_tr.find("NMEAOUT: WARNING: non-NMEA message of size 12 bytes\n"), std::string::npos) << g_tr;
    g_tr.clear();
    Trace_LogLevel = 0;
    EXPECT_TRUE(passes("GPGGA,1*00\r\n"));
    EXPECT_EQ(g_tr, "");
}

// ------------------------------------------------------------ traces

TEST_F(Hooks, NmeaTextTraces) {
    Trace_LogLevel = TRACE_NMEA_TEXT;
    // Two lines in one message. Each CR LF ends a trace line, while the lone CR in the second part
    // does not. Control characters and bytes above ASCII are written as a backslash and two
    // hexadecimal digits, so CR LF reads \0D\0A and 0xFF reads \FF.
    std::vector<uint16_t> in = text_msg("$GPGGA,1*00\r\n$PQ\x01\t\r\xff");
    USER_protocol_routine(0, in.data());
    EXPECT_NE(g_tr.find(":NMEAIN: <$GPGGA,1*00\\0D\\0A\n"), std::string::npos) << g_tr;
    EXPECT_NE(g_tr.find(":NMEAIN: <$PQ\\01\\09\\0D\\FF\n"), std::string::npos) << g_tr;
    // At most 100 characters of input.
    g_tr.clear();
    // The dollar sign and 98 letters make 99 characters, so X is the hundredth and last one
    // traced. Y, Z and the CR LF fall away; the expected line ends directly after X.
    std::string longIn = "$" + std::string(98, 'a') + "XYZ\r\n";
    in = text_msg(longIn);
    USER_protocol_routine(0, in.data());
    EXPECT_NE(g_tr.find(":NMEAIN: <$" + std::string(98, 'a') + "X\n"), std::string::npos) << g_tr;
    // Output lines, and a rest without CR LF.
    g_tr.clear();
    // RMC is at interval 1 and VTG is not filtered, so both sentences go out. The second has no CR
    // LF and must still get a trace line of its own.
    passes("$GPRMC,1*00\r\n$GPVTG");
    EXPECT_NE(g_tr.find(":NMEAOUT: $GPRMC,1*00\\0D\\0A\n"), std::string::npos) << g_tr;
    EXPECT_NE(g_tr.find(":NMEAOUT: $GPVTG\n"), std::string::npos) << g_tr;
    // Without the bit, nothing; other packages never.
    g_tr.clear();
    Trace_LogLevel = 0;
    in = text_msg("$GPGGA,1*00\r\n");
    USER_protocol_routine(0, in.data());
    passes("$GPRMC,1*00\r\n");
    Trace_LogLevel = TRACE_NMEA_TEXT;
    // The trace bit is on for these last two calls, so the package key alone must keep them
    // silent: once on the input side and once on the output side.
    USER_protocol_routine(0x0404, in.data());
    passes("$GPRMC,1*00\r\n", 0x0101);
    EXPECT_EQ(g_tr, "");
}

// ------------------------------------------------------------ NMEACFG

TEST_F(Hooks, NmeacfgCommand) {
    // A command takes effect as a whole or not at all. The row with 2,2,2,-3 must leave 1,1,1,1,
    // so the numbers may be stored only after the fourth has been checked. Unlike the
    // configuration list, the command accepts signs, blanks around the numbers and separators
    // other than a comma, but no empty number. A disabled command or another package's key is
    // refused without a trace; a malformed one gets a warning.
    struct Case {
        const char* what;
        int enabled;
        uint16_t key;
        std::string text;
        int result;
        std::vector<uint32_t> rates;  // after the command (from 1,1,1,1)
        const char* trace;            // expected debug text, "" none
    } cases[] = {
        {"accepted", 1, 0, sentence("NMEACFG,1,1,5,1"), 0, {1, 1, 5, 1},
         "INFO: KavexSys::USER_nmea_decoder() decoded: NMEACFG,1,1,5,1"},
        {"other separators", 1, 0, "$NMEACFG;7;8;9;10*00\r\n", 0, {7, 8, 9, 10},
         "INFO: KavexSys::USER_nmea_decoder() decoded: NMEACFG,7,8,9,10"},
        {"signed numbers", 1, 0, "$NMEACFG,2,+3,+4,-0*00\r\n", 0, {2, 3, 4, 0},
         "INFO: KavexSys::USER_nmea_decoder() decoded: NMEACFG,2,3,4,0"},
        {"the largest interval", 1, 0, "$NMEACFG,4294967295,1,1,7*00\r\n", 0, {0xFFFFFFFFu, 1, 1, 7},
         "INFO: KavexSys::USER_nmea_decoder() decoded: NMEACFG,4294967295,1,1,7"},
        // A number that is no interval: refused like a malformed command.
        {"negative", 1, 0, "$NMEACFG,-1,1,1,1*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,-1,1,1,1*00"},
        {"negative last", 1, 0, "$NMEACFG,2,2,2,-3*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,2,2,2,-3*00"},
        {"past 32 bits", 1, 0, "$NMEACFG,2,4294967296,2,2*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,2,4294967296,2,2*00"},
        {"past 64 bits", 1, 0, "$NMEACFG,99999999999999999999,1,1,1*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,99999999999999999999"},
        {"blanks around the numbers", 1, 0, "$NMEACFG, 2 , 3,4 ,5*00\r\n", 0, {2, 3, 4, 5},
         "INFO: KavexSys::USER_nmea_decoder() decoded: NMEACFG,2,3,4,5"},
        {"without a checksum", 1, 0, "$NMEACFG,2,3,4,5\r\n", 0, {2, 3, 4, 5},
         "INFO: KavexSys::USER_nmea_decoder() decoded: NMEACFG,2,3,4,5"},
        // Each of the four must be a number as written, and nothing follows
        // the fourth but the checksum.
        {"numbers missing", 1, 0, "$NMEACFG,3\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,3"},
        {"an empty number", 1, 0, "$NMEACFG,1,,5,1*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,1,,5,1*00"},
        {"letters after a number", 1, 0, "$NMEACFG,1x,1,5,1*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,1x,1,5,1*00"},
        {"letters after the last", 1, 0, "$NMEACFG,1,1,5,1x*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,1,1,5,1x*00"},
        {"a fifth number", 1, 0, "$NMEACFG,1,1,5,1,9*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,1,1,5,1,9*00"},
        {"a sign alone", 1, 0, "$NMEACFG,1,+,5,1*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,1,+,5,1*00"},
        {"hexadecimal", 1, 0, "$NMEACFG,0x2,1,5,1*00\r\n", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACFG,0x2,1,5,1*00"},
        {"disabled", 0, 0, sentence("NMEACFG,1,1,5,1"), -1, {1, 1, 1, 1}, ""},
        {"other package", 1, 0x0404, sentence("NMEACFG,1,1,5,1"), -1, {1, 1, 1, 1}, ""},
        {"foreign sentence", 1, 0, sentence("GPXYZ,1"), -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $GPXYZ,1*"},
        {"as a $PQLM command", 1, 0, sentence("PQLM,NMEACFG,1,1,5,1"), -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $PQLM,NMEACFG,1,1,5,1*"},
        {"name cut short", 1, 0, "$NMEACF", -1, {1, 1, 1, 1},
         "WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: $NMEACF"},
    };
    for (const Case& c : cases) {
        g_tr.clear();
        // The messages about decoded and ignored commands depend on this bit. The second half of
        // the loop repeats the same command without it, to show that tracing has no part in the
        // result.
        Trace_LogLevel = TRACE_NMEA_TEXT;
        set_rates(1, 1, 1, 1);
        _NMEACFGenabled = c.enabled;
        std::vector<uint16_t> m = text_msg(c.text);
        EXPECT_EQ(USER_protocol_decoder(c.key, m.data()), c.result) << c.what;
        EXPECT_EQ(rates(), c.rates) << c.what;
        // Expected texts are matched as part of the trace, so rows may stop early, for instance
        // before the checksum that sentence() works out. An empty expectation is stricter: nothing
        // may be traced.
        if (*c.trace)
            EXPECT_NE(g_tr.find(c.trace), std::string::npos) << c.what << ": " << g_tr;
        else
            EXPECT_EQ(g_tr, "") << c.what;
        // Without the trace bit the same result, silently.
        g_tr.clear();
        Trace_LogLevel = 0;
        // The first call may have changed the rates, so they go back to 1 before the command is
        // decoded a second time; otherwise the second result would prove nothing.
        set_rates(1, 1, 1, 1);
        EXPECT_EQ(USER_protocol_decoder(c.key, m.data()), c.result) << c.what;
        EXPECT_EQ(rates(), c.rates) << c.what;
        EXPECT_EQ(g_tr, "") << c.what;
    }
    // A stored command of 128 characters and more is read to its end, no
    // further: the last number is 12 (past the end its digits would run on
    // past 32 bits).
    _NMEACFGenabled = 1;
    // The head $NMEACFG,6,6,6, is 15 characters long; 111 zeros bring it to 126, and 12 fills
    // places 127 and 128. The digits 3 begin at place 129. Leading zeros do not change a decimal
    // number, so stopping at the right place gives 12, whereas one character more would give 123.
    std::string big = "$NMEACFG,6,6,6," + std::string(111, '0') + "12" + std::string(80, '3');
    std::vector<uint16_t> m(3 + 110, 0);
    QBP_InitQbpMsg(m.data(), (uint16_t)m.size(), QBPMSG_PROTO_NMEA, 5);
    qbp_put_bytes(m.data(), 6, big.data(), 2 * 110);
    EXPECT_EQ(USER_protocol_decoder(0, m.data()), 0);
    EXPECT_EQ(rates(), (std::vector<uint32_t>{6, 6, 6, 12}));
}

// The settings hold until the next start of the host port's main task.
TEST_F(Hooks, NmeacfgHoldsUntilTheNextStart) {
    KSF_CfgSetString("Kavex:NmeaOutputRate", "1,1,1,1");
    KSF_CfgSetString("Kavex:NmeaOutputRateCommand", "1");
    // Loads the rates and the permission for the command in one go. The decoder looks at what was
    // loaded here, not at the keys.
    USER_protocol_init(0);
    std::vector<uint16_t> m = text_msg(sentence("NMEACFG,1,1,5,1"));
    EXPECT_EQ(USER_protocol_decoder(0, m.data()), 0);
    EXPECT_EQ(rates(), (std::vector<uint32_t>{1, 1, 5, 1}));
    // Reads the list again, so the 5 that the command had set for GSV gives way to the 1 from the
    // configuration. The command does not write its rates back to the store.
    USER_protocol_init(0);
    EXPECT_EQ(rates(), (std::vector<uint32_t>{1, 1, 1, 1}));
    KSF_CfgSetString("Kavex:NmeaOutputRateCommand", "0");
    // Same message as before, now answered with -1: withdrawing the permission takes effect at the
    // next start, not when the key is changed.
    USER_protocol_init(0);
    EXPECT_EQ(USER_protocol_decoder(0, m.data()), -1);
}

// ------------------------------------------------------------ through the NMEA package

namespace {

// Builds the configuration message for the host port. The length word 39 is the 42 words of the
// buffer less the 3 header words and has to follow if the size changes. The mask in word 13
// selects the sentence kinds by bit: GGA is bit 0, GSA bit 2, GSV bit 3 and RMC bit 4.
std::vector<uint16_t> port_cfg(uint16_t mask) {
    std::vector<uint16_t> m(42, 0);
    m[0] = 0x0401;
    m[1] = 7;
    m[2] = 39;
    m[6] = 0;   // NMEA
    m[7] = 0;   // port index
    m[8] = 1000;
    qbp_put32(m.data(), 10, 115200);
    m[13] = mask;
    return m;
}

// Runs the hooks in their real surroundings: messages go into the NMEA task, its sentences arrive
// at the host's bus port, and write_out() passes them to the output wrapper, where the send hook
// decides what reaches the serial port. Tests look at the bytes written there. The base class
// provides the bus and the ports.
class HooksOnThePort : public NmeaBus {
protected:
    NMEA_CONTEXT ctx;
    QPOS_COM_PORT* port = nullptr;
    void SetUp() override {
        // The base class goes first, since the lines below use the NMEA port it sets up.
        NmeaBus::SetUp();
        USER_nmea_timecnt = 0;
        port = qbp_com_open(0);
        NMEA_proto_init(&ctx, &nmea.port, 1, 0);
        std::vector<uint16_t> ready = {0x080D, 1, 1, 0};
        SubsNMEATask(ready.data());
        // 0x1D is 1 + 4 + 8 + 16. Only the four kinds that have a rate setting are switched on, so
        // no unfiltered sentence mixes into the expected lists.
        std::vector<uint16_t> cfg = port_cfg(0x1D);   // GGA, GSA, GSV, RMC
        SubsNMEATask(cfg.data());
        // The configuration is given to the task, which produces the sentences, and also to the
        // wrapper's routine, which looks after the port.
        NMEA_proto_routine(&ctx, cfg.data());
        std::vector<uint16_t> v(64, 0);
        v[0] = 0x0409; v[1] = 7; v[2] = 61; v[3] = 9;
        qbp_put_bytes(v.data(), 16, "GVR 2.1", 7);
        v[41] = 0x0103;
        qbp_put32(v.data(), 44, 16367600);
        SubsNMEATask(v.data());
        // Writes out whatever the start-up messages produced, and the next line throws it away.
        // Without this pair the first check of a test would find sentences it did not cause.
        write_out();
        bus_com_take_written(0);
    }
    void TearDown() override {
        // The port is closed while the base class's surroundings still exist; the reverse order
        // would close it after they are gone.
        qbp_com_close(port);
        NmeaBus::TearDown();
    }
    // Hands what reached the host's bus port to the output wrapper.
    void write_out() {
        // Sentences stay in the host's bus port until this is called, so a test has to call it
        // before it looks at the written bytes. The filter uses the fix count at that moment:
        // writing out once per fix keeps sentence and count together.
        for (auto& m : host.drain())
            NMEA_send_message(&ctx, m.data(), nullptr, port);
    }
    // Sentence heads written to the port, in order.
    std::vector<std::string> written_heads() {
        // Taking the bytes also empties the port, so each call reports what was written since the
        // last one.
        std::vector<uint8_t> w = bus_com_take_written(0);
        std::string s(w.begin(), w.end());
        std::vector<std::string> h;
        size_t at = 0;
        while ((at = s.find('$', at)) != std::string::npos) {
            // Six characters give talker and sentence name, such as $GPGGA. For the shorter $PQLM
            // the sixth one is the comma, which is why an expected value reads $PQLM with a comma.
            h.push_back(s.substr(at, 6));
            // Steps past the dollar sign just found; otherwise the search would stop at the same
            // place forever.
            ++at;
        }
        return h;
    }
};

}  // namespace

TEST_F(HooksOnThePort, RatesFilterTheSentencesOnTheHostPort) {
    KSF_CfgSetString("Kavex:NmeaOutputRate", "1,0,3,2");
    // Loads the list set above: GGA on each fix, GSA off, GSV on each third and RMC on each second
    // fix. The fixture already ran the start-up traffic, and this call leaves the fix count at 0.
    USER_protocol_init(0);
    std::vector<uint16_t> fix = nmea_nav_fix(NmeaFix());
    std::vector<uint16_t> sats = nmea_nav_sats({{2, 10, 20, 40, 3, false}});
    std::vector<std::string> perFix;
    for (int n = 1; n <= 6; ++n) {
        SubsNMEATask(fix.data());
        SubsNMEATask(sats.data());
        write_out();
        std::string line;
        // Drops the first three characters, so $GPGGA becomes GGA. The sixth entry holds all three
        // kinds, because 6 is a multiple of 1, 2 and 3; GSV stands last since the satellites
        // message follows the fix.
        for (auto& h : written_heads())
            line += h.substr(3) + " ";
        perFix.push_back(line);
    }
    EXPECT_EQ(perFix, (std::vector<std::string>{
                          "GGA ",
                          "GGA RMC ",
                          "GGA GSV ",
                          "GGA RMC ",
                          "GGA ",
                          "GGA RMC GSV ",
                      }));
    // Six, although twelve messages were sent: the satellites messages do not count.
    EXPECT_EQ(USER_nmea_timecnt, 6u);
}

TEST_F(HooksOnThePort, NmeacfgSentenceChangesTheRatesWithoutAnswer) {
    KSF_CfgSetString("Kavex:NmeaOutputRateCommand", "1");
    USER_protocol_init(0);
    std::vector<uint16_t> in = text_msg(sentence("NMEACFG,0,1,1,0"));
    nmea_set_tag(in.data(), 1);
    // The command now takes the way of real input, through the NMEA task to the decoder hook,
    // instead of being handed to the hook directly.
    SubsNMEATask(in.data());
    write_out();
    EXPECT_TRUE(written_heads().empty()) << "no answer to the command";
    EXPECT_EQ(rates(), (std::vector<uint32_t>{0, 1, 1, 0}));
    std::vector<uint16_t> fix = nmea_nav_fix(NmeaFix());
    SubsNMEATask(fix.data());
    write_out();
    // GGA and RMC are blocked by their 0. GSV is let through by its 1 but does not appear, as no
    // satellites message is sent in this test.
    EXPECT_EQ(written_heads(), (std::vector<std::string>{"$GPGSA"}));
    // Refused while the command is off: the decoder's error line answers.
    KSF_CfgSetString("Kavex:NmeaOutputRateCommand", "0");
    // The start also reloads the rates. No rate key is set here, so they return to 1,1,1,1 and the
    // refused command below must leave them there.
    USER_protocol_init(0);
    SubsNMEATask(in.data());
    write_out();
    // The hook's -1 hands the sentence on to the package's own decoder, whose $PQLM line now
    // answers. An accepted command was silent, as checked above.
    EXPECT_EQ(written_heads(), (std::vector<std::string>{"$PQLM,"}));
    EXPECT_EQ(rates(), (std::vector<uint32_t>{1, 1, 1, 1}));
}

// ------------------------------------------------------------ auto-sleep

namespace {

// Listens on the bus in place of the chip. The port and the subscription message are members, so
// they still exist after bind() has returned; the probe has to live as long as messages may be
// sent to it.
struct ChipProbe {
    QPOS_MSG_PORT port;
    uint16_t sub[5];
    void bind() {
        QPOS_InitPort(&port, 0x0010, nullptr);
        QBP_SetSubsQbpPort(0, &port);
        QBP_InitQbpMsg(sub, 5, QBPMSG_SUBSCRIBE, 0);
        // The first payload word names the message number the port wants to receive.
        sub[3] = QBPMSG_GC_COMMAND;
        QBP_SendQbpMsg(sub);
    }
    // Empties the port and returns the chip commands found. QBP_IsMsgAvailable answers 0 when
    // something is waiting, so the loop runs on 0.
    std::vector<std::vector<uint16_t>> drain() {
        std::vector<std::vector<uint16_t>> out;
        while (QBP_IsMsgAvailable(0) == 0) {
            if (QBP_IsQbpMsg(0) == -1) {
                // Something that is not a bus message still has to be taken off the queue;
                // otherwise the loop would find it again and not end.
                QBP_GetMsg(0);
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(0);
            // Copied by its own length word, 3 header words plus the payload, because the message
            // belongs to the bus and the list outlives it.
            if (m && m[0] == QBPMSG_GC_COMMAND)
                out.emplace_back(m, m + 3 + m[2]);
        }
        return out;
    }
};

// Writes the words in the byte order the device gets, high byte first. The command for 30 seconds
// has six words, hence 24 digits: 0705 as the message number, 0003 as the payload length and 001e
// as the last word.
std::string hex_bytes(const std::vector<uint16_t>& w) {
    std::vector<uint8_t> b(2 * w.size());
    qbp_words_to_bytes(w.data(), w.size(), b.data());
    std::string s;
    char h[4];
    for (uint8_t x : b) {
        snprintf(h, sizeof h, "%02x", x);
        s += h;
    }
    return s;
}

}  // namespace

TEST_F(Hooks, AutoSleepCommandAfterEveryFix) {
    ChipProbe chip;
    chip.bind();
    // A timer of 0 means that no command is sent, whether the key is missing or says 0. Refused
    // texts give 5 instead. The row 0x10000 tells range checking from cutting: its low 16 bits are
    // 0, which would have switched the command off.
    struct Case {
        const char* value;  // "Kavex:GpsProcAutoSleepTimer", null missing
        uint16_t timer;
        const char* bytes;  // the 0x0705 message as the device lays it out, "" none
    } cases[] = {
        {nullptr, 0, ""},
        {"0", 0, ""},
        {"30", 30, "070500030003000d0000001e"},
        {"65535", 65535, "070500030003000d0000ffff"},
        // Outside 0 to 65535, or no number: refused, the default 5 seconds.
        {"0x10000", 5, "070500030003000d00000005"},
        {"70000", 5, "070500030003000d00000005"},
        {"-1", 5, "070500030003000d00000005"},
        {"5s", 5, "070500030003000d00000005"},
    };
    std::vector<uint16_t> fix = fix_msg();
    for (const Case& c : cases) {
        KSF_CfgOpen(0);
        if (c.value)
            KSF_CfgSetString("Kavex:GpsProcAutoSleepTimer", c.value);
        // Reads the key into the timer variable. The fix hook works from that variable, so a
        // changed key needs this call before it takes effect.
        USER_nav_startup();
        EXPECT_EQ(_GpsProcAutoSleepTimer, c.timer) << (c.value ? c.value : "(missing)");
        // Two fixes in a row show that the command is sent anew after each one and not just once
        // after the start.
        for (int i = 0; i < 2; ++i) {
            USER_fix_message(fix.data());
            auto got = chip.drain();
            if (*c.bytes) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(hex_bytes(got[0]), c.bytes);
            } else {
                EXPECT_TRUE(got.empty());
            }
        }
    }
    // SDK_autosleep alone builds the same message in the hook's buffer.
    SDK_autosleep(5);
    // Six words: the header and three of payload. The bytes equal those of the rows that fell back
    // to 5, so both ways to the chip build the same message.
    EXPECT_EQ(hex_bytes(std::vector<uint16_t>(sdk_gwcontrol, sdk_gwcontrol + 6)), "070500030003000d00000005");
    // Checked apart from the buffer, since a filled buffer does not prove that it was sent. The
    // loop above left the port empty, so the one message comes from this call.
    EXPECT_EQ(chip.drain().size(), 1u);
}

// ------------------------------------------------------------ storage

TEST_F(Hooks, FlashFlushSettingsFromKeys) {
    // A missing key and a refused one differ. Without a key the value already in the record stays,
    // even -1 and -7, where -7 would be out of range as a key. With a refused text the record gets
    // 30 or 2 regardless of what it held: the last rows start with 7 and 4 so that keeping them
    // would be noticed.
    struct Case {
        const char* interval;   // null: key missing
        const char* blockSize;
        int16_t startInterval, startBlock;
        int16_t wantInterval, wantBlock;
    } cases[] = {
        {nullptr, nullptr, 30, 2, 30, 2},
        {nullptr, nullptr, -1, -7, -1, -7},   // signed present values kept
        {"0", "4", 30, 2, 0, 4},
        {"-1", "0x40", 30, 2, -1, 64},
        {"32000", "1", 30, 2, 32000, 1},
        // Outside -1 to 32000 or 1, 2, 4 ... 64, or no number: refused, the
        // key's default.
        {"-5", "0x20", 7, 4, 30, 32},
        {"70000", "40000", 7, 4, 30, 2},
        {"32001", "3", 7, 4, 30, 2},
        {"abc", "", 7, 4, 30, 2},
    };
    for (const Case& c : cases) {
        KSF_CfgOpen(0);
        if (c.interval)
            KSF_CfgSetString("Kavex:KavexFlashFlushInterval", c.interval);
        if (c.blockSize)
            KSF_CfgSetString("Kavex:KavexFlashFlushBlockSize", c.blockSize);
        FSH_CONFIGURATION cfg = {};
        // Not tied to a key. It is set to something other than 0 so that the check below can tell
        // an untouched field from a cleared one.
        cfg.sectors = 3;
        cfg.flushInterval = c.startInterval;
        cfg.flushBlockSize = c.startBlock;
        USER_fsh_config(&cfg);
        EXPECT_EQ(cfg.flushInterval, c.wantInterval) << (c.interval ? c.interval : "(missing)");
        EXPECT_EQ(cfg.flushBlockSize, c.wantBlock) << (c.blockSize ? c.blockSize : "(missing)");
        EXPECT_EQ(cfg.sectors, 3);
    }
    // Nothing to compare: the test passes if the hook accepts a missing record and returns.
    USER_fsh_config(nullptr);
}

TEST_F(Hooks, FactoryDefaultsFromKeys) {
    // Pointers to members let one table pair a key with its field and one loop check them. The
    // type covers the 16-bit fields only; the four double thresholds have a table of their own and
    // the 32-bit sleep time is handled by itself.
    typedef int16_t SAPP_FACTORY_DEFAULTS::*F16;
    struct Key16 {
        const char* key;
        F16 field;
        int32_t value;  // taken: in the range of a checked section, else any
    } keys16[] = {
        {"Kavex:TimeoutTo2DReacq", &SAPP_FACTORY_DEFAULTS::timeoutTo2DReacq, 1000},
        {"Kavex:TimeoutTo2DStart", &SAPP_FACTORY_DEFAULTS::timeoutTo2DStart, 1001},
        {"Kavex:MinSignalCN0", &SAPP_FACTORY_DEFAULTS::minCn0, 58},
        {"Kavex:MinSignalCN0Ped", &SAPP_FACTORY_DEFAULTS::minCn0Ped, 59},
        {"Kavex:PinningPosUpdateTimeout", &SAPP_FACTORY_DEFAULTS::pinPosTimeout, 1004},
        {"Kavex:PinningPosUpdateTimeoutPed", &SAPP_FACTORY_DEFAULTS::pinPosTimeoutPed, 1005},
        {"Kavex:PinningDeepModeDelay", &SAPP_FACTORY_DEFAULTS::pinDeepDelay, 1006},
        {"Kavex:PinningDeepModeDelayPed", &SAPP_FACTORY_DEFAULTS::pinDeepDelayPed, 1007},
        {"Kavex:AlgorithmAllow2Dstart", &SAPP_FACTORY_DEFAULTS::allow2DStart, 6},
        {"Kavex:TcxoPpb", &SAPP_FACTORY_DEFAULTS::tcxoPpb, 1009},
        {"Kavex:TcxoAgingPpb", &SAPP_FACTORY_DEFAULTS::tcxoAgingPpb, 1010},
        {"Kavex:RtcUncertainty", &SAPP_FACTORY_DEFAULTS::rtcUncertainty, 1011},
        {"Kavex:AlgorithmSbas", &SAPP_FACTORY_DEFAULTS::sbas, 0},
        {"Kavex:AlgorithmSbasPed", &SAPP_FACTORY_DEFAULTS::sbasPed, 0},
        {"Kavex:AlgorithmPrefilter", &SAPP_FACTORY_DEFAULTS::prefilter, 0},
        {"Kavex:AlgorithmPrefilterPed", &SAPP_FACTORY_DEFAULTS::prefilterPed, 0},
        {"Kavex:AlgorithmRaimMode", &SAPP_FACTORY_DEFAULTS::raimMode, 1016},
        {"Kavex:AlgorithmRaimModePed", &SAPP_FACTORY_DEFAULTS::raimModePed, 1017},
        {"Kavex:AlgorithmNavigationMode", &SAPP_FACTORY_DEFAULTS::navMode, 0},
        {"Kavex:AlgorithmPostFilter", &SAPP_FACTORY_DEFAULTS::postFilter, 19},
        {"Kavex:AlgorithmPostFilterPed", &SAPP_FACTORY_DEFAULTS::postFilterPed, 20},
        {"Kavex:AlgorithmMinSoftElevation", &SAPP_FACTORY_DEFAULTS::minSoftElevation, 21},
        {"Kavex:AlgorithmMinHardElevation", &SAPP_FACTORY_DEFAULTS::minHardElevation, 22},
        {"Kavex:AlgorithmAltitudeAidingValue", &SAPP_FACTORY_DEFAULTS::altitudeAiding, 1023},
        {"Kavex:AlgorithmAntennaDelay", &SAPP_FACTORY_DEFAULTS::antennaDelay, -124},
        {"Kavex:AlgorithmTrackerDutyCycling", &SAPP_FACTORY_DEFAULTS::trackerDutyCycling, 1},
        {"Kavex:SearchEngineDutyCycleEnabled", &SAPP_FACTORY_DEFAULTS::searchEngineDutyCycling, 1},
        {"Kavex:LNAConfig", &SAPP_FACTORY_DEFAULTS::lnaConfig, 2},
        {"Kavex:IntervalNavigationControlFlags", &SAPP_FACTORY_DEFAULTS::ivnControlFlags, 1},
        {"Kavex:IntervalNavigationFixTime", &SAPP_FACTORY_DEFAULTS::ivnFixTime, 529},
        {"Kavex:IntervalNavigationWaitTime", &SAPP_FACTORY_DEFAULTS::ivnWaitTime, 1030},
        {"Kavex:RTCCalibrationEnableStatus", &SAPP_FACTORY_DEFAULTS::rtcCalibrationEnable, 0},
        {"Kavex:RTCCalibrationInterval", &SAPP_FACTORY_DEFAULTS::rtcCalibrationInterval, 1032},
    };
    typedef double SAPP_FACTORY_DEFAULTS::*FD;
    struct KeyD {
        const char* key;
        FD field;
    } keysD[] = {
        {"Kavex:PinningPositionThreshold", &SAPP_FACTORY_DEFAULTS::pinPosThreshold},
        {"Kavex:PinningPositionThresholdPed", &SAPP_FACTORY_DEFAULTS::pinPosThresholdPed},
        {"Kavex:PinningVelocityThreshold", &SAPP_FACTORY_DEFAULTS::pinVelThreshold},
        {"Kavex:PinningVelocityThresholdPed", &SAPP_FACTORY_DEFAULTS::pinVelThresholdPed},
    };
    // 33 keys for 16-bit fields, 4 for thresholds and the sleep time make 38. A key added to a
    // table without thought for the rest stops the test here.
    ASSERT_EQ(sizeof keys16 / sizeof keys16[0] + sizeof keysD / sizeof keysD[0] + 1, 38u);

    // No key: the compiled record stays as it is, bit for bit (negative
    // 16-bit fields included).
    SAPP_FACTORY_DEFAULTS r = far_init_values;
    r.antennaDelay = -420;
    // Far above the 604800 that the key accepts, and still kept. The range applies to values read
    // from a key, not to what the record already holds.
    r.ivnSleepTime = 0xFFFFFFF0u;
    SAPP_FACTORY_DEFAULTS before = r;
    USER_SDK_SA_init(&r);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
    EXPECT_STREQ(User_VersionString, "");

    // Each key reaches its own field: a value other than its default per key
    // (distinct where the field's range allows).
    for (size_t i = 0; i < sizeof keys16 / sizeof keys16[0]; ++i) {
        KSF_CfgSetInt32(keys16[i].key, keys16[i].value);
        // Guards the table itself: if the chosen value equalled the compiled one, a key that is
        // not read at all would pass the check further down.
        ASSERT_NE(far_init_values.*(keys16[i].field), keys16[i].value) << keys16[i].key;
    }
    // The thresholds get 0.25, 1.25, 2.25 and 3.25. A quarter has an exact binary form, so the
    // comparison below can ask for equality without a tolerance.
    for (size_t i = 0; i < sizeof keysD / sizeof keysD[0]; ++i)
        KSF_CfgSetString(keysD[i].key, (std::to_string(i) + ".25").c_str());
    KSF_CfgSetString("Kavex:IntervalNavigationSleepTime", "604800");
    // Starts again from the compiled record, because r still holds the altered antenna delay and
    // sleep time from the first part.
    r = far_init_values;
    USER_SDK_SA_init(&r);
    // The loop compares after narrowing to the field's type. Where the values are distinct, two
    // keys mixed up would be noticed at both of their fields.
    for (size_t i = 0; i < sizeof keys16 / sizeof keys16[0]; ++i)
        EXPECT_EQ(r.*(keys16[i].field), (int16_t)keys16[i].value) << keys16[i].key;
    for (size_t i = 0; i < sizeof keysD / sizeof keysD[0]; ++i)
        EXPECT_EQ(r.*(keysD[i].field), (double)i + 0.25) << keysD[i].key;
    EXPECT_EQ(r.ivnSleepTime, 604800u);
    EXPECT_EQ(vrtest::read_file(logPath).find("refused"), std::string::npos) << "every value taken";
    // Fields without a key are left alone.
    EXPECT_EQ(r.datumNumber, far_init_values.datumNumber);
    EXPECT_EQ(r.tzHours, far_init_values.tzHours);
    EXPECT_EQ(memcmp(r.datumCode, far_init_values.datumCode, sizeof r.datumCode), 0);

    // A negative antenna delay kept whole in its signed field; a negative
    // sleep time and an amplifier other than 1 or 2 are refused: the key's
    // default.
    KSF_CfgSetString("Kavex:AlgorithmAntennaDelay", "-500");
    KSF_CfgSetString("Kavex:LNAConfig", "0x12345");
    KSF_CfgSetString("Kavex:IntervalNavigationSleepTime", "-2");
    // The record is not reset first. It still holds 2 for the amplifier and 604800 for the sleep
    // time, so the 1 and the 0 checked below are the keys' defaults and not values that were
    // simply left alone.
    USER_SDK_SA_init(&r);
    // 65536 - 500 is 65036, or 0xFE0C: the same 16 bits seen without a sign.
    EXPECT_EQ((uint16_t)r.antennaDelay, 0xFE0Cu);
    EXPECT_EQ((uint16_t)r.lnaConfig, 1u);
    EXPECT_EQ(r.ivnSleepTime, 0u);

    // The user version text: its first 6 characters; empty when missing.
    struct V {
        const char* value;
        const char* want;
    } versions[] = {{"ABCDEFGHI", "ABCDEF"}, {"ab c", "ab c"}, {"", ""}, {nullptr, ""}};
    for (const V& v : versions) {
        // Reopened per row, so that the null row meets a missing key and not the version text of
        // an earlier row.
        KSF_CfgOpen(0);
        if (v.value)
            KSF_CfgSetString("Kavex:UserVersion", v.value);
        r = far_init_values;
        USER_SDK_SA_init(&r);
        EXPECT_STREQ(User_VersionString, v.want) << (v.value ? v.value : "(missing)");
    }
}

// A value past the range its stored section takes is refused when it is
// read: the default stays and the application log (mirrored to the trace)
// names the key, the value refused and the value used.
TEST_F(Hooks, SettingsPastTheirRangeAreRefusedOutLoud) {
    // A plain function pointer is enough, since the lambdas made by the two macros capture
    // nothing. Widening to 64 bits lets fields of either sign and the 32-bit time share one
    // expected type.
    typedef int64_t (*Get)(const SAPP_FACTORY_DEFAULTS&);
// Goes through uint16_t so that a field holding 40000 reads as 40000 and not as a negative number.
#define U16(f) [](const SAPP_FACTORY_DEFAULTS& r) -> int64_t { return (uint16_t)r.f; }
// Takes the field as it is declared. It serves the signed antenna delay and also the 32-bit sleep
// time, which the other macro would cut to 16 bits.
#define S16(f) [](const SAPP_FACTORY_DEFAULTS& r) -> int64_t { return r.f; }
    // The rows sit in pairs on both sides of a limit, for example 45 taken and 46 refused. On/off
    // keys are read by spelling: 0 and no are off, but 0x0, 00 and 01 are refused and give the
    // default, which for AlgorithmSbas is 1. A timeout of 0 is refused where the pinning
    // thresholds of the same record are above 0 and taken for the pedestrian key, whose thresholds
    // are 0.
    struct Case {
        const char* key;   // after "Kavex:"
        const char* value;
        Get get;
        int64_t want;
        const char* used;  // in the log line; null: taken, nothing logged
    } cases[] = {
        {"AlgorithmPostFilter", "0x1F", U16(postFilter), 31, nullptr},
        {"AlgorithmPostFilter", "0", U16(postFilter), 0, nullptr},
        {"AlgorithmPostFilter", "0x20", U16(postFilter), 31, "31"},
        {"AlgorithmPostFilter", "0x3F", U16(postFilter), 31, "31"},
        {"AlgorithmPostFilter", "0x80", U16(postFilter), 31, "31"},
        {"AlgorithmPostFilter", "0xFF", U16(postFilter), 31, "31"},
        {"AlgorithmPostFilter", "0x100", U16(postFilter), 31, "31"},
        {"AlgorithmPostFilter", "0x10000", U16(postFilter), 31, "31"},   // not cut to 0
        {"AlgorithmPostFilter", "-1", U16(postFilter), 31, "31"},
        {"AlgorithmPostFilterPed", "31", U16(postFilterPed), 31, nullptr},
        {"AlgorithmPostFilterPed", "32", U16(postFilterPed), 31, "31"},
        {"AlgorithmMinHardElevation", "45", U16(minHardElevation), 45, nullptr},
        {"AlgorithmMinHardElevation", "46", U16(minHardElevation), 2, "2"},
        {"AlgorithmMinHardElevation", "0", U16(minHardElevation), 0, nullptr},
        {"AlgorithmMinHardElevation", "-1", U16(minHardElevation), 2, "2"},
        {"AlgorithmMinSoftElevation", "45", U16(minSoftElevation), 45, nullptr},
        {"AlgorithmMinSoftElevation", "46", U16(minSoftElevation), 5, "5"},
        {"AlgorithmAltitudeAidingValue", "20000", U16(altitudeAiding), 20000, nullptr},
        {"AlgorithmAltitudeAidingValue", "20001", U16(altitudeAiding), 100, "100"},
        {"AlgorithmAltitudeAidingValue", "-1", U16(altitudeAiding), 100, "100"},
        {"AlgorithmAllow2Dstart", "7", U16(allow2DStart), 7, nullptr},
        {"AlgorithmAllow2Dstart", "8", U16(allow2DStart), 0, "0"},
        {"AlgorithmSbas", "0", U16(sbas), 0, nullptr},
        {"AlgorithmSbas", "2", U16(sbas), 1, "1"},
        {"AlgorithmSbasPed", "2", U16(sbasPed), 1, "1"},
        {"AlgorithmPrefilter", "2", U16(prefilter), 1, "1"},
        {"AlgorithmPrefilterPed", "0", U16(prefilterPed), 0, nullptr},
        {"AlgorithmPrefilterPed", "2", U16(prefilterPed), 1, "1"},
        {"AlgorithmNavigationMode", "0", U16(navMode), 0, nullptr},
        {"AlgorithmNavigationMode", "2", U16(navMode), 1, "1"},
        {"AlgorithmAntennaDelay", "-500", S16(antennaDelay), -500, nullptr},
        {"AlgorithmAntennaDelay", "500", S16(antennaDelay), 500, nullptr},
        {"AlgorithmAntennaDelay", "501", S16(antennaDelay), 0, "0"},
        {"AlgorithmAntennaDelay", "-501", S16(antennaDelay), 0, "0"},
        {"AlgorithmTrackerDutyCycling", "1", U16(trackerDutyCycling), 1, nullptr},
        {"AlgorithmTrackerDutyCycling", "2", U16(trackerDutyCycling), 0, "0"},
        {"SearchEngineDutyCycleEnabled", "2", U16(searchEngineDutyCycling), 0, "0"},
        // On/off keys: the store's one on/off reading.
        {"AlgorithmSbas", "no", U16(sbas), 0, nullptr},
        {"AlgorithmSbasPed", "False", U16(sbasPed), 0, nullptr},
        {"AlgorithmSbas", "01", U16(sbas), 1, "1"},
        {"AlgorithmSbas", "0x0", U16(sbas), 1, "1"},
        {"AlgorithmTrackerDutyCycling", "yes", U16(trackerDutyCycling), 1, nullptr},
        {"AlgorithmTrackerDutyCycling", "0x1", U16(trackerDutyCycling), 0, "0"},
        {"SearchEngineDutyCycleEnabled", "TRUE", U16(searchEngineDutyCycling), 1, nullptr},
        {"RTCCalibrationEnableStatus", "n", U16(rtcCalibrationEnable), 0, nullptr},
        {"RTCCalibrationEnableStatus", "2", U16(rtcCalibrationEnable), 1, "1"},
        {"RTCCalibrationEnableStatus", "00", U16(rtcCalibrationEnable), 1, "1"},
        {"MinSignalCN0", "60", U16(minCn0), 60, nullptr},
        {"MinSignalCN0", "61", U16(minCn0), 7, "7"},
        {"MinSignalCN0Ped", "61", U16(minCn0Ped), 7, "7"},
        {"TcxoPpb", "6000", U16(tcxoPpb), 6000, nullptr},
        {"TcxoPpb", "6001", U16(tcxoPpb), 500, "500"},   // the key's default, not the record's 0
        {"TcxoAgingPpb", "3000", U16(tcxoAgingPpb), 3000, nullptr},
        {"TcxoAgingPpb", "3001", U16(tcxoAgingPpb), 1000, "1000"},
        {"IntervalNavigationControlFlags", "1", U16(ivnControlFlags), 1, nullptr},
        {"IntervalNavigationControlFlags", "2", U16(ivnControlFlags), 0, "0"},
        {"IntervalNavigationSleepTime", "604800", S16(ivnSleepTime), 604800, nullptr},
        {"IntervalNavigationSleepTime", "604801", S16(ivnSleepTime), 0, "0"},
        {"IntervalNavigationSleepTime", "4294967295", S16(ivnSleepTime), 0, "0"},
        {"IntervalNavigationSleepTime", "-1", S16(ivnSleepTime), 0, "0"},
        {"IntervalNavigationFixTime", "600", U16(ivnFixTime), 600, nullptr},
        {"IntervalNavigationFixTime", "601", U16(ivnFixTime), 0, "0"},
        {"PinningPosUpdateTimeout", "1", U16(pinPosTimeout), 1, nullptr},
        {"PinningPosUpdateTimeout", "0", U16(pinPosTimeout), 120, "120"},   // thresholds 50 and 1
        {"PinningPosUpdateTimeout", "65536", U16(pinPosTimeout), 120, "120"},
        {"PinningPosUpdateTimeoutPed", "0", U16(pinPosTimeoutPed), 0, nullptr},  // thresholds 0
    };
#undef U16
#undef S16
    for (const Case& c : cases) {
        std::string key = std::string("Kavex:") + c.key, what = key + "=" + c.value;
        KSF_CfgOpen(0);
        // Emptied per row. The rows without an expected line demand an empty log, which anything
        // left from the row before would spoil.
        vrtest::write_file(logPath, "");
        g_tr.clear();
        KSF_CfgSetString(key.c_str(), c.value);
        SAPP_FACTORY_DEFAULTS r = far_init_values;
        USER_SDK_SA_init(&r);
        EXPECT_EQ(c.get(r), c.want) << what;
        std::string log = vrtest::read_file(logPath);
        if (c.used) {
            std::string line = "WARNING: " + what + " refused (";
            // Finds the start of the refusal for this key and value. Its position then anchors the
            // next two searches, which is why a missing line ends the row at once.
            size_t at = log.find(line);
            if (at == std::string::npos) {
                ADD_FAILURE() << what << ": not logged: " << log;
                continue;
            }
            EXPECT_NE(log.find("): " + std::string(c.used) + " used\n", at), std::string::npos) << log;
            // Looks behind the part already matched, which contains the word itself. A second
            // refusal for the same value would be found here, so a value must be reported once.
            EXPECT_EQ(log.find("refused", at + line.size()), std::string::npos) << "one line: " << log;
            EXPECT_NE(g_tr.find(line), std::string::npos) << "traced too: " << g_tr;
        } else {
            EXPECT_EQ(log, "") << what;
        }
    }
    // Thresholds: 0 or more (NaN refused); the present value stays.
    struct D {
        // The refused thresholds keep 50, 1 or 0, the values of the compiled record. NaN needs its
        // row because it compares false with everything: a test of the form "below 0" would let it
        // through.
        const char* key;
        const char* value;
        double SAPP_FACTORY_DEFAULTS::*field;
        double want;
        const char* used;
    } doubles[] = {
        {"Kavex:PinningPositionThreshold", "0", &SAPP_FACTORY_DEFAULTS::pinPosThreshold, 0.0, nullptr},
        {"Kavex:PinningPositionThreshold", "-0.1", &SAPP_FACTORY_DEFAULTS::pinPosThreshold, 50.0, "50.0"},
        {"Kavex:PinningPositionThreshold", "nan", &SAPP_FACTORY_DEFAULTS::pinPosThreshold, 50.0, "50.0"},
        {"Kavex:PinningVelocityThreshold", "-1", &SAPP_FACTORY_DEFAULTS::pinVelThreshold, 1.0, "1.0"},
        {"Kavex:PinningVelocityThresholdPed", "-1", &SAPP_FACTORY_DEFAULTS::pinVelThresholdPed, 0.0, "0.0"},
        {"Kavex:PinningPositionThresholdPed", "2.5", &SAPP_FACTORY_DEFAULTS::pinPosThresholdPed, 2.5, nullptr},
    };
    for (const D& c : doubles) {
        std::string what = std::string(c.key) + "=" + c.value;
        KSF_CfgOpen(0);
        vrtest::write_file(logPath, "");
        KSF_CfgSetString(c.key, c.value);
        SAPP_FACTORY_DEFAULTS r = far_init_values;
        USER_SDK_SA_init(&r);
        EXPECT_EQ(r.*(c.field), c.want) << what;
        std::string log = vrtest::read_file(logPath);
        // The whole line is compared, with the used value written to one decimal: 50.0 and not 50.
        if (c.used)
            EXPECT_NE(log.find("WARNING: " + what + " refused (0 or more): " + c.used + " used\n"), std::string::npos)
                << log;
        else
            EXPECT_EQ(log, "") << what;
    }
}

// The host port's mask and speed: a mask past every kind or a speed the
// port does not take is refused; a mask the speed cannot carry loses kinds
// until the rest fit (the $PQLM reports first, the fix kinds last), and the
// log says which and why.
TEST_F(Hooks, PortMaskFitsItsSpeed) {
    // The budget depends on the speed: room for 900 at 9600 baud and 450 at 4800. The default 0x1D
    // costs 519, so it fits the first and not the second, where dropping GSV (bit 3) leaves 0x15.
    // The full mask at 4800 baud loses bits 8 to 12 and GSV: 0x1FFF - 0x1F00 - 0x8 = 0xF7. The log
    // names the kinds in the order they were dropped, not in bit order.
    struct Case {
        const char* mask;   // null: the default
        const char* speed;  // null: the default 9600
        uint32_t wantMask, wantBaud;
        const char* line;   // expected in the log, "" none
    } cases[] = {
        {"0x1FFF", nullptr, 0x0FFF, 9600,
         "WARNING: Kavex:NmeaOutputMask=0x1FFF: its sentences (cost 1000) do not fit the host port's 9600 baud "
         "(Kavex:NmeaComPort1Speed, room for 900): AGC left out, 0xFFF used\n"},
        {"0x1FFF", "115200", 0x1FFF, 115200, ""},
        {nullptr, "4800", 0x15, 4800,
         "WARNING: Kavex:NmeaOutputMask=0x1D: its sentences (cost 519) do not fit the host port's 4800 baud "
         "(Kavex:NmeaComPort1Speed, room for 450): GSV left out, 0x15 used\n"},
        {"0x1FFF", "4800", 0x00F7, 4800,
         "WARNING: Kavex:NmeaOutputMask=0x1FFF: its sentences (cost 1000) do not fit the host port's 4800 baud "
         "(Kavex:NmeaComPort1Speed, room for 450): AGC, QUAL, SDB, CLKOFFSET, FOM, GSV left out, 0xF7 used\n"},
        {nullptr, "9600", 0x1D, 9600, ""},
        {"0x1F7", "9600", 0x1F7, 9600, ""},   // cost 897: fits
        {"0x2000", nullptr, 0x1D, 9600, "WARNING: Kavex:NmeaOutputMask=0x2000 refused (0 to 0x1FFF): 0x1D used\n"},
        {"0x10000", nullptr, 0x1D, 9600, "WARNING: Kavex:NmeaOutputMask=0x10000 refused (0 to 0x1FFF): 0x1D used\n"},
        {"0", nullptr, 0, 9600, ""},
        {nullptr, "12345", 0x1D, 9600, "WARNING: Kavex:NmeaComPort1Speed=12345 refused (4800, 9600, "},
        {nullptr, "-1", 0x1D, 9600, "WARNING: Kavex:NmeaComPort1Speed=-1 refused ("},
        {nullptr, "921600", 0x1D, 921600, ""},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.mask ? c.mask : "(mask)") + " at " + (c.speed ? c.speed : "(speed)");
        KSF_CfgOpen(0);
        vrtest::write_file(logPath, "");
        // A port name is required for the speed key to count. Without one the port gets 115200
        // baud, and the narrow speeds could not be tested.
        KSF_CfgSetString("Kavex:NmeaComPort1Name", "/dev/null");
        if (c.mask) KSF_CfgSetString("Kavex:NmeaOutputMask", c.mask);
        if (c.speed) KSF_CfgSetString("Kavex:NmeaComPort1Speed", c.speed);
        SAPP_COM_DEFAULTS port = {};
        // The speed and mask the record holds on entry; 29 is 0x1D. Rows with a null speed or mask
        // expect these values, as long as they fit together.
        port.baud = 9600;
        port.items[0] = 29;
        USER_SDK_SA_com_init(&port, 1);
        EXPECT_EQ(port.items[0], c.wantMask) << what;
        EXPECT_EQ(port.baud, c.wantBaud) << what;
        // Asks the budget function itself about the result, independently of the numbers in the
        // table, so a row with a wrong expectation would not hide a mask that is too large.
        EXPECT_TRUE(SAPP_portCarries(port.baud, (uint16_t)port.items[0])) << what;
        std::string log = vrtest::read_file(logPath);
        // Some rows give only the beginning of the line, since the list of speeds follows. Rows
        // with an empty text demand that nothing at all is logged.
        if (*c.line)
            EXPECT_NE(log.find(c.line), std::string::npos) << what << ": " << log;
        else
            EXPECT_EQ(log, "") << what;
    }
}

// A value is taken only when its whole text is a number in its spelling
// (decimal, "0x" hexadecimal, leading-"0" octal; a decimal fraction for the
// thresholds); any other is refused as a value out of range is: the key's
// default (for the rate list all 1) and one line naming the key, the text
// and the value used. Each kind of key: a range-checked unsigned and signed
// field, the bit masks, a threshold, a list, the 16-bit fields (their
// range what the field holds), a 32-bit time, the host port's speed list
// and the rate list.
TEST_F(Hooks, SpellingsOfEachKindOfKey) {
    // Makes a runner for a key of the factory record: take the compiled record, let the hook read
    // the keys, return one field as text. The getter is captured by value, so the runner can be
    // stored in the table after this call has returned.
    auto sa = [](std::function<std::string(const SAPP_FACTORY_DEFAULTS&)> get) {
        return [get]() {
            SAPP_FACTORY_DEFAULTS r = far_init_values;
            USER_SDK_SA_init(&r);
            return get(r);
        };
    };
    // The same for the host port. The argument picks what the runner returns: the speed in decimal
    // or the mask in hexadecimal, each written as the refusal line writes it.
    auto com = [](bool baud) {
        return [baud]() {
            // Set inside the runner because the store is reopened for each row; the speed key has
            // no effect without a name.
            KSF_CfgSetString("Kavex:NmeaComPort1Name", "/dev/null");
            SAPP_COM_DEFAULTS port = {};
            port.baud = 9600;
            port.items[0] = 29;
            USER_SDK_SA_com_init(&port, 1);
            char t[24];
            snprintf(t, sizeof t, baud ? "%u" : "0x%X", baud ? (unsigned)port.baud : (unsigned)port.items[0]);
            return std::string(t);
        };
    };
    // Here the start hook is what reads the key. The rates are joined with commas to look like the
    // list in the log line.
    auto rateList = []() {
        USER_protocol_init(0);
        std::vector<uint32_t> v = rates();
        return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
               std::to_string(v[3]);
    };
    auto num = [](int64_t v) { return std::to_string(v); };
    auto soft = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.minSoftElevation); });
    auto delay = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num(r.antennaDelay); });
    auto post = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.postFilter); });
    auto lna = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.lnaConfig); });
    auto deep = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.pinDeepDelay); });
    auto deepPed = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.pinDeepDelayPed); });
    auto to2DStart = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.timeoutTo2DStart); });
    auto to2DReacq = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.timeoutTo2DReacq); });
    auto rtc = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.rtcUncertainty); });
    auto rtcCal = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.rtcCalibrationInterval); });
    auto wait = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num((uint16_t)r.ivnWaitTime); });
    // The detour over uint16_t prevents sign extension: a field with all 16 bits set prints 0xFFFF
    // and not 0xFFFFFFFF.
    auto hexOf = [](int16_t v) {
        char t[16];
        snprintf(t, sizeof t, "0x%X", (unsigned)(uint16_t)v);
        return std::string(t);
    };
    auto raim = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return hexOf(r.raimMode); });
    auto raimPed = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return hexOf(r.raimModePed); });
    auto sleep = sa([=](const SAPP_FACTORY_DEFAULTS& r) { return num(r.ivnSleepTime); });
    // One decimal, as in the log, because the same text is compared with the result and with the
    // value named as used.
    auto pin = sa([](const SAPP_FACTORY_DEFAULTS& r) {
        char t[32];
        snprintf(t, sizeof t, "%.1f", r.pinPosThreshold);
        return std::string(t);
    });
    const char* speeds = "4800, 9600, 14400, 19200, 28800, 38400, 56700, 57600, 115200, 230400, 460800 or 921600";
    const char* rateTakes = "four intervals a,b,c,d, each 0 to 4294967295";
    struct Case {
        // The expected text serves twice: as the runner's result and, in a refused row, as the
        // value the log says was used. The spelling rules differ by kind of key: 012 is 10 for the
        // elevation, read as octal, but 12.0 for the threshold, and 02 in the rate list is decimal
        // 2. So 08 and 04800 are refused where octal applies, since 8 is no octal digit.
        const char* key;    // after "Kavex:"
        const char* value;
        std::function<std::string()> run;
        std::string want;
        const char* takes;  // in the refusal line; null: taken, nothing logged
    } cases[] = {
        // unsigned, 0 to 45 (default 5)
        {"AlgorithmMinSoftElevation", "12", soft, "12", nullptr},
        {"AlgorithmMinSoftElevation", "+12", soft, "12", nullptr},
        {"AlgorithmMinSoftElevation", "012", soft, "10", nullptr},
        {"AlgorithmMinSoftElevation", "0xC", soft, "12", nullptr},
        {"AlgorithmMinSoftElevation", "0", soft, "0", nullptr},
        {"AlgorithmMinSoftElevation", "08", soft, "5", "0 to 45"},
        {"AlgorithmMinSoftElevation", "12abc", soft, "5", "0 to 45"},
        {"AlgorithmMinSoftElevation", "abc", soft, "5", "0 to 45"},
        {"AlgorithmMinSoftElevation", "", soft, "5", "0 to 45"},
        {"AlgorithmMinSoftElevation", "0x1G", soft, "5", "0 to 45"},
        {"AlgorithmMinSoftElevation", "1.5", soft, "5", "0 to 45"},
        {"AlgorithmMinSoftElevation", "12 13", soft, "5", "0 to 45"},
        {"AlgorithmMinSoftElevation", "99999999999", soft, "5", "0 to 45"},
        // signed, -500 to 500 (default 0)
        {"AlgorithmAntennaDelay", "-12", delay, "-12", nullptr},
        {"AlgorithmAntennaDelay", "-0x10", delay, "-16", nullptr},
        {"AlgorithmAntennaDelay", "-010", delay, "-8", nullptr},
        {"AlgorithmAntennaDelay", "- 12", delay, "0", "-500 to 500"},
        {"AlgorithmAntennaDelay", "-", delay, "0", "-500 to 500"},
        {"AlgorithmAntennaDelay", "--1", delay, "0", "-500 to 500"},
        {"AlgorithmAntennaDelay", "-12ns", delay, "0", "-500 to 500"},
        // bit masks: 0 to 0x1F (default 0x1F), 0 to 0x1FFF (default 0x1D)
        {"AlgorithmPostFilter", "0x1F", post, "31", nullptr},
        {"AlgorithmPostFilter", "0X0a", post, "10", nullptr},
        {"AlgorithmPostFilter", "010", post, "8", nullptr},
        {"AlgorithmPostFilter", "abc", post, "31", "0 to 31"},
        {"AlgorithmPostFilter", "", post, "31", "0 to 31"},
        {"AlgorithmPostFilter", "0x1g", post, "31", "0 to 31"},
        {"AlgorithmPostFilter", "0x", post, "31", "0 to 31"},
        {"AlgorithmPostFilter", "0b11", post, "31", "0 to 31"},
        {"NmeaOutputMask", "0x3D", com(false), "0x3D", nullptr},
        {"NmeaOutputMask", "035", com(false), "0x1D", nullptr},
        {"NmeaOutputMask", "", com(false), "0x1D", "0 to 0x1FFF"},
        {"NmeaOutputMask", "abc", com(false), "0x1D", "0 to 0x1FFF"},
        {"NmeaOutputMask", "0x1Dz", com(false), "0x1D", "0 to 0x1FFF"},
        {"NmeaOutputMask", "0x1D,0x20", com(false), "0x1D", "0 to 0x1FFF"},
        // a threshold: a decimal fraction, 0 or more (default 50.0)
        {"PinningPositionThreshold", "12.5", pin, "12.5", nullptr},
        {"PinningPositionThreshold", ".5", pin, "0.5", nullptr},
        {"PinningPositionThreshold", "1e1", pin, "10.0", nullptr},
        {"PinningPositionThreshold", "012", pin, "12.0", nullptr},
        {"PinningPositionThreshold", "0x10", pin, "16.0", nullptr},
        {"PinningPositionThreshold", "12.5m", pin, "50.0", "0 or more"},
        {"PinningPositionThreshold", "", pin, "50.0", "0 or more"},
        {"PinningPositionThreshold", "abc", pin, "50.0", "0 or more"},
        {"PinningPositionThreshold", "1,5", pin, "50.0", "0 or more"},
        {"PinningPositionThreshold", "inf", pin, "50.0", "0 or more"},
        {"PinningPositionThreshold", ".", pin, "50.0", "0 or more"},
        // a list of two
        {"LNAConfig", "2", lna, "2", nullptr},
        {"LNAConfig", "two", lna, "1", "1 or 2"},
        {"LNAConfig", "2x", lna, "1", "1 or 2"},
        {"LNAConfig", "3", lna, "1", "1 or 2"},
        {"LNAConfig", "0", lna, "1", "1 or 2"},
        // 16-bit fields read as unsigned, 0 to 65535: whole up to 65535, never their low 16 bits
        {"PinningDeepModeDelay", "65535", deep, "65535", nullptr},
        {"PinningDeepModeDelay", "70000", deep, "600", "0 to 65535"},
        {"PinningDeepModeDelay", "-1", deep, "600", "0 to 65535"},
        {"PinningDeepModeDelayPed", "0x10000", deepPed, "0", "0 to 65535"},
        {"TimeoutTo2DStart", "0xFFFF", to2DStart, "65535", nullptr},
        {"TimeoutTo2DStart", "65536", to2DStart, "0", "0 to 65535"},
        {"TimeoutTo2DReacq", "100000", to2DReacq, "0", "0 to 65535"},
        {"RtcUncertainty", "65537", rtc, "100", "0 to 65535"},
        {"RtcUncertainty", "1", rtc, "1", nullptr},
        {"RTCCalibrationInterval", "65536", rtcCal, "60", "0 to 65535"},
        {"IntervalNavigationWaitTime", "4294967296", wait, "0", "0 to 65535"},
        {"IntervalNavigationWaitTime", "40000", wait, "40000", nullptr},
        // RAIM bits, 0 to 0xFFFF (default 0xFFF; the pedestrian key has none
        // in the file: the record's value)
        {"AlgorithmRaimMode", "0xFFFF", raim, "0xFFFF", nullptr},
        {"AlgorithmRaimMode", "0x10FFF", raim, "0xFFF", "0 to 0xFFFF"},
        {"AlgorithmRaimModePed", "0x1FFF", raimPed, "0x1FFF", nullptr},
        {"AlgorithmRaimModePed", "0x10000", raimPed, "0xFFF", "0 to 0xFFFF"},
        {"AlgorithmRaimModePed", "-1", raimPed, "0xFFF", "0 to 0xFFFF"},
        // a 32-bit time, 0 to 604800 (default 0)
        {"IntervalNavigationSleepTime", "0x3C", sleep, "60", nullptr},
        {"IntervalNavigationSleepTime", "60s", sleep, "0", "0 to 604800"},
        {"IntervalNavigationSleepTime", "", sleep, "0", "0 to 604800"},
        // the host port's speeds (default 9600)
        {"NmeaComPort1Speed", "4800", com(true), "4800", nullptr},
        {"NmeaComPort1Speed", "0x12C0", com(true), "4800", nullptr},
        {"NmeaComPort1Speed", "56700", com(true), "56700", nullptr},
        {"NmeaComPort1Speed", "57600", com(true), "57600", nullptr},
        {"NmeaComPort1Speed", "04800", com(true), "9600", speeds},   // octal digits only
        {"NmeaComPort1Speed", "4800baud", com(true), "9600", speeds},
        {"NmeaComPort1Speed", "", com(true), "9600", speeds},
        {"NmeaComPort1Speed", "19200.0", com(true), "9600", speeds},
        {"NmeaComPort1Speed", "12345", com(true), "9600", speeds},
        // the rate list: four decimal intervals (all 1 when refused)
        {"NmeaOutputRate", "2,0,3,4", rateList, "2,0,3,4", nullptr},
        {"NmeaOutputRate", "2,,3,4", rateList, "2,0,3,4", nullptr},
        {"NmeaOutputRate", "02,2,2,2", rateList, "2,2,2,2", nullptr},   // decimal: no octal
        {"NmeaOutputRate", "", rateList, "1,1,1,1", rateTakes},
        {"NmeaOutputRate", "2,2,2,2x", rateList, "1,1,1,1", rateTakes},
        {"NmeaOutputRate", "2, 2,2,2", rateList, "1,1,1,1", rateTakes},
        {"NmeaOutputRate", "0x2,2,2,2", rateList, "1,1,1,1", rateTakes},
        {"NmeaOutputRate", "2,2,2", rateList, "1,1,1,1", rateTakes},
        {"NmeaOutputRate", "2,2,2,2,2", rateList, "1,1,1,1", rateTakes},
        {"NmeaOutputRate", "2,2,2,2 # every 2 s", rateList, "1,1,1,1", rateTakes},
    };
    for (const Case& c : cases) {
        std::string key = std::string("Kavex:") + c.key, what = key + "=" + c.value;
        KSF_CfgOpen(0);
        // Makes sure the store accepted the text, so that a refusal below comes from reading the
        // value and not from failing to set it.
        ASSERT_EQ(KSF_CfgSetString(key.c_str(), c.value), 0) << what;
        // Emptied after the key is set and before the runner reads it, so the lines found belong
        // to the reading.
        vrtest::write_file(logPath, "");
        EXPECT_EQ(c.run(), c.want) << what;
        std::string log = vrtest::read_file(logPath), refusals;
        // Collects the refusal lines and passes over other warnings, such as the one about a mask
        // that does not fit its speed. Comparing the collection as a whole checks the wording and
        // also the number of lines: none for a value taken, exactly one for a value refused.
        for (size_t at = 0; (at = log.find("WARNING: ", at)) != std::string::npos;) {
            size_t end = log.find('\n', at);
            if (log.substr(at, end - at).find(" refused (") != std::string::npos)
                refusals += log.substr(at, end - at + 1);
            at = end;
        }
        // For LNAConfig with the text two this expects: WARNING: Kavex:LNAConfig=two refused (1 or
        // 2): 1 used.
        EXPECT_EQ(refusals, c.takes ? "WARNING: " + what + " refused (" + c.takes + "): " + c.want + " used\n" : "")
            << what;
    }
}

// GGA, RMC and GSA go out at every speed the host port takes, whatever the
// mask; what does not fit goes first from the $PQLM reports, then from the
// standard sentences without a fix, and the line names every kind left out.
TEST_F(Hooks, FixKindsAreTheLastAPortBudgetDrops) {
    const uint32_t listed[] = {4800, 9600, 14400, 19200, 28800, 38400, 56700, 57600, 115200, 230400, 460800, 921600};
    // The place in this list is the bit in the mask: GGA is bit 0, GSV bit 3 and AGC bit 12. The
    // checks on the log depend on that order.
    const char* kinds[] = {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG", "ZDA", "DTM", "FOM", "QUAL", "CLKOFFSET", "SDB", "AGC"};
    // Rank of a kind by its bit; a lower rank has to go first. GGA, GSA and RMC (bits 0, 2 and 4,
    // together 0x15) have 2, the $PQLM reports from bit 8 up have 0 and the remaining standard
    // sentences have 1.
    auto tier = [](int b) { return b == 0 || b == 2 || b == 4 ? 2 : b >= 8 ? 0 : 1; };
    // At 4800 and 9600 baud all 8192 masks are tried; the ten faster speeds get one mask each.
    // That adds up to 16394 rounds, each of which empties and reads the log file.
    for (uint32_t baud : listed) {
        // From 14400 baud on every kind fits: the whole mask shows it.
        for (uint32_t mask = baud <= 9600 ? 0 : 0x1FFF; mask <= 0x1FFF; ++mask) {
            std::string what = std::to_string(baud) + " baud, mask " + std::to_string(mask);
            KSF_CfgOpen(0);
            KSF_CfgSetString("Kavex:NmeaComPort1Name", "/dev/null");
            KSF_CfgSetInt32("Kavex:NmeaComPort1Speed", (int32_t)baud);
            KSF_CfgSetInt32("Kavex:NmeaOutputMask", (int32_t)mask);
            vrtest::write_file(logPath, "");
            SAPP_COM_DEFAULTS port = {};
            port.baud = 9600;
            port.items[0] = 29;
            USER_SDK_SA_com_init(&port, 1);
            uint32_t kept = port.items[0];
            // A wrong speed or an added bit ends the test at once; letting it run on could repeat
            // the same failure thousands of times.
            ASSERT_EQ(port.baud, baud) << what;
            ASSERT_EQ(kept & ~mask, 0u) << what;
            EXPECT_EQ(kept & 0x15u, mask & 0x15u) << what << ": the fix kinds all kept";
            EXPECT_TRUE(SAPP_portCarries(baud, (uint16_t)kept)) << what;
            // No kind is left out while one of a lower tier stays.
            uint32_t left = mask & ~kept;
            // Compares each kind left out with each kind kept. It does not fix an order within a
            // rank, so the hook may choose there: leaving out FOM while AGC stays is allowed,
            // leaving out GLL while AGC stays is not.
            for (int a = 0; a < 13; ++a)
                for (int b = 0; b < 13; ++b)
                    if ((left >> a & 1) && (kept >> b & 1)) {
                        EXPECT_LE(tier(a), tier(b)) << what << ": " << kinds[a] << " left out, " << kinds[b] << " kept";
                    }
            std::string log = vrtest::read_file(logPath);
            if (left == 0) {
                // A mask that fits is taken without a word, including mask 0, where there is
                // nothing to leave out.
                EXPECT_EQ(log, "") << what;
                continue;
            }
            for (int b = 0; b < 13; ++b) {
                std::string name = std::string(kinds[b]);
                // The names start behind the closing bracket and colon of the line and end before
                // the words "left out".
                size_t at = log.find("): ");
                // A space is put before the list and a comma behind it, so that the first and last
                // names have the same borders as the others. AGC, QUAL becomes " AGC, QUAL,", and
                // a search for " QUAL," meets whole names only.
                bool named = at != std::string::npos &&
                             (" " + log.substr(at + 3, log.find(" left out") - at - 3) + ",").find(" " + name + ",") !=
                                 std::string::npos;
                // Works both ways: a kind left out must be named, and a kind that was kept must
                // not be.
                EXPECT_EQ(named, (left >> b & 1) != 0) << what << ": " << name << " in " << log;
            }
        }
    }
}

TEST_F(Hooks, PortDefaultsFromKeys) {
    // Mask and speed are handled apart: without a port name, or with an empty one, the speed is
    // 115200 while the mask key still counts. The last row needs two steps: -1 is refused in
    // favour of 0x1D, and that loses GSV at 4800 baud, which leaves 0x15.
    struct Case {
        const char* mask;   // "Kavex:NmeaOutputMask"; null missing
        const char* name;   // "Kavex:NmeaComPort1Name"
        const char* speed;  // "Kavex:NmeaComPort1Speed"
        uint32_t wantMask, wantBaud;
    } cases[] = {
        {nullptr, nullptr, nullptr, 29, 115200},
        {"0x1001D", nullptr, "57600", 0x1D, 115200},   // no port name: 115200 whatever the speed
        {"0x3F", "", "57600", 0x3F, 115200},
        {nullptr, "/dev/ttyS1", "57600", 29, 57600},
        {nullptr, "/dev/ttyS1", nullptr, 29, 9600},    // present value kept
        // A mask past every kind is refused; at 4800 baud the default mask
        // leaves GSV out.
        {"-1", "/dev/ttyS1", "4800", 0x15, 4800},
    };
    for (const Case& c : cases) {
        KSF_CfgOpen(0);
        if (c.mask) KSF_CfgSetString("Kavex:NmeaOutputMask", c.mask);
        if (c.name) KSF_CfgSetString("Kavex:NmeaComPort1Name", c.name);
        if (c.speed) KSF_CfgSetString("Kavex:NmeaComPort1Speed", c.speed);
        // Three entries with equal contents, so that a change to the second or third would be
        // seen. The hook is told the true count and must still stop after the first.
        SAPP_COM_DEFAULTS ports[3] = {};
        for (auto& p : ports) {
            p.baud = 9600;
            p.items[0] = 29;
        }
        USER_SDK_SA_com_init(ports, 3);
        EXPECT_EQ(ports[0].items[0], c.wantMask) << (c.mask ? c.mask : "(missing)");
        EXPECT_EQ(ports[0].baud, c.wantBaud) << (c.name ? c.name : "(no name)");
        // Only the first entry, whatever the count.
        EXPECT_EQ(ports[1].baud, 9600u);
        EXPECT_EQ(ports[2].items[0], 29u);
    }
    SAPP_COM_DEFAULTS one = {};
    one.baud = 9600;
    // With a count of 0 even the first entry is off limits. Without a port name it would otherwise
    // have been set to 115200.
    USER_SDK_SA_com_init(&one, 0);   // no entry: nothing written
    EXPECT_EQ(one.baud, 9600u);
}

// ------------------------------------------------------------ the rest

TEST_F(Hooks, HooksThatHandBackWhatTheyAreGiven) {
    EXPECT_EQ(USER_getComSubsHostedPortsNum(), 1);
    uint16_t values[20];
    for (int i = 0; i < 20; ++i) values[i] = (uint16_t)i;
    USER_SDK_QPOS_init(values);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(values[i], i);
    uint32_t speed = 115200;
    USER_SDK_MA_init(&speed);
    EXPECT_EQ(speed, 115200u);
    std::vector<uint16_t> m = text_msg("$GPGGA\r\n");
    EXPECT_EQ(USER_protocol_receive_qbp(0, 0, 1, m.data()), m.data());
    EXPECT_EQ(USER_protocol_send_qbp(0x0404, m.data()), m.data());
    EXPECT_EQ(USER_protocol_subscribe(0x0404, 0x0103, 1), 0x0404);
    uint8_t frame[4] = {1, 2, 3, 4};
    // The exception among the hooks that get data: this one answers -1 and not the length 4 it was
    // given.
    EXPECT_EQ(USER_protocol_receive_bin(0x0404, 0, 1, frame, 4), -1);
    uint16_t data[3] = {1, 2, 3};
    EXPECT_EQ(USER_com_data_content(0, 82, data, 3), 3);
    EXPECT_EQ(USER_nav_data_content(0, 82, data, 3), 3);
    EXPECT_EQ(USER_data_content(0, 82, data, 3), 3);
    USER_protocol_close(0);
    USER_satellite_message(m.data());
    USER_SDK_cleanup();
    USER_SDK_GW_init();
    USER_proto_activate();
    // Covers all calls above, including those without a result to compare: none of them may trace
    // anything.
    EXPECT_EQ(g_tr, "");
}

TEST_F(HooksOnThePort, NmeacfgSetsGsvToEveryFifthFix) {
    KSF_CfgSetString("Kavex:NmeaOutputRateCommand", "yes");
    USER_protocol_init(0);
    std::vector<uint16_t> in = text_msg(sentence("NMEACFG,1,1,5,1"));
    nmea_set_tag(in.data(), 1);
    // Sent before the first fix, when the count is still 0. GSV is therefore due at fixes 5 and 10
    // and the pattern begins with four gaps.
    SubsNMEATask(in.data());
    std::vector<uint16_t> fix = nmea_nav_fix(NmeaFix());
    std::vector<uint16_t> sats = nmea_nav_sats({{2, 10, 20, 40, 3, false}});
    std::string gsvAt;
    for (int n = 1; n <= 10; ++n) {
        SubsNMEATask(fix.data());
        SubsNMEATask(sats.data());
        write_out();
        int gga = 0, gsv = 0;
        for (auto& h : written_heads()) {
            gga += h == "$GPGGA";
            gsv += h == "$GPGSV";
        }
        // GGA at interval 1 must appear exactly once per fix. This shows that the way to the port
        // works on the fixes where GSV is missing, so that a gap in the pattern is due to the
        // filter.
        EXPECT_EQ(gga, 1) << n;
        gsvAt += gsv ? 'x' : '.';
    }
    EXPECT_EQ(gsvAt, "....x....x");
}
