// SBAS feature frame: initialisation, the start condition with its pause
// traces, the main entry's gating and routing of GEO messages and
// acquisition failures, start and stop, the per-epoch track handling
// (tracked-GEO events, position, debug message), the GEO almanac and usage
// queries and the clears. The decoder, selection and window entries are
// recorded through linker wraps, as are the satellite directions and the
// broadcast ionospheric delays the debug message reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "krn_trace.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "rm_sv.h"
#include "sbas_data.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "vr_bus_recorder.h"

namespace {

// Holds the wrapped calls in the order they were made. Tests compare the whole vector, so a
// missing, extra or misplaced call fails them, and they clear it just before the step under test.
std::vector<std::string> g_calls;
std::string g_trace;
// A PRN without an entry here makes the direction wrap return 0xFFFE, which is how a test creates
// a satellite whose direction is unknown.
std::map<uint16_t, RM_SV_direction> g_dirs;   // known directions
std::map<uint16_t, double> g_klob;             // broadcast delays, m

void call(const std::string& s) { g_calls.push_back(s); }
// Formats the argument as unpadded upper-case hex, so PRN 138 is logged as "HandleMsg 0x8A" and
// zero as "0x0". The expected strings in the tests must use the same spelling.
void call(const std::string& s, unsigned long v) {
    char b[32];
    snprintf(b, sizeof b, " 0x%lX", v);
    g_calls.push_back(s + b);
}

// The "|" after each text keeps a search from matching across the end of one trace and the start
// of the next.
void sink(const char* t) { g_trace += std::string(t) + "|"; }

}  // namespace

// Linked with --wrap: the frame's calls of the decoder, selection, window and
// satellite prediction land here.
extern "C" {
// The symbol is the mangled C++ name, which encodes the parameter types (Pt is a pointer to
// uint16_t). If the signature of a wrapped function changes, its wrap here has to be renamed too,
// or the call no longer lands in it. The logged word is the first payload word, where subframe()
// puts the PRN.
void __wrap__Z14SBAS_HandleMsgPt(QbpMsg* m) { call("HandleMsg", m[QBP_W_PAYLOAD]); }
void __wrap__Z16SBAS_InitChannelt(uint16_t c) {
    // Besides logging, this wrap zeroes the channel, so the PRN lookup below finds no GEO left
    // over from an earlier test.
    memset(&SBAS_data.ch[c], 0, sizeof SBAS_data.ch[c]);
    call("InitChannel", c);
}
void __wrap__Z22SBAS_HandleLostPrnDataj(uint32_t m) { call("HandleLostPrnData", m); }
void __wrap__Z25SBAS_ClearIonoChannelDatat(uint16_t c) { call("ClearIono", c); }
void __wrap__Z30SBAS_ClearIntegrityChannelDatat(uint16_t c) { call("ClearIntegrity", c); }
// The lookup is not logged, so it never shows up in an expected call list. PRN 0 has to be refused
// explicitly, because a cleared channel also holds PRN 0 and would otherwise match.
int16_t __wrap__Z20SBAS_GetChannelByPrnt(uint16_t prn) {
    for (int16_t c = 0; c < KAVEX_SBAS_SAT_NUM; ++c)
        if (prn != 0 && SBAS_data.ch[c].prn == prn)
            return c;
    return -1;
}
void __wrap__Z15SBAS_HandleTickv() { call("HandleTick"); }
void __wrap__Z13SBAS_SEL_Initv() { call("SEL_Init"); }
void __wrap__Z14SBAS_SEL_Startv() { call("SEL_Start"); }
void __wrap__Z13SBAS_SEL_Stopi(int d) { call("SEL_Stop", (unsigned long)d); }
void __wrap__Z15SBAS_SEL_ConfigPKt(const QbpMsg* m) { call("SEL_Config", m[QBP_W_ID]); }
void __wrap__Z23SBAS_SEL_ConfigCompletev() { call("SEL_ConfigComplete"); }
void __wrap__Z20SBAS_SEL_CheckSearchv() { call("SEL_CheckSearch"); }
void __wrap__Z25SBAS_SEL_HandlePrnSuccessj(uint32_t m) { call("SEL_Success", m); }
void __wrap__Z30SBAS_SEL_HandlePrnTrackFailurej(uint32_t m) { call("SEL_TrackFailure", m); }
void __wrap__Z28SBAS_SEL_HandlePrnAcqFailurej(uint32_t m) { call("SEL_AcqFailure", m); }
void __wrap__Z25SBAS_SEL_ClearAlmanacDatav() { call("SEL_ClearAlmanac"); }
void __wrap__Z24SBAS_SEL_ClearPrehistoryv() { call("SEL_ClearPrehistory"); }
void __wrap__Z19SBAS_UpdatePositionv() { call("UpdatePosition"); }
uint16_t __wrap__Z28RM_SV_get_SatelliteDirectiontP15RM_SV_DIRECTION(uint16_t prn, RM_SV_direction* out) {
    // The output is zeroed before the lookup, so a caller that ignores the 0xFFFE status reads
    // zeros and not stale data.
    memset(out, 0, sizeof *out);
    auto it = g_dirs.find(prn);
    if (it == g_dirs.end())
        return 0xFFFE;
    *out = it->second;
    return 0;
}
double __wrap__Z14RM_SV_get_ionot(uint16_t prn) {
    auto it = g_klob.find(prn);
    return it == g_klob.end() ? 0.0 : it->second;
}
}

namespace {

typedef std::vector<std::string> Calls;
typedef std::vector<uint16_t> Msg;
const uint16_t kRecPort = 20;
vrtest::BusRecorder g_rec;

// Tracker channel k holds a PRN at a C/N0.
void track(uint16_t k, uint16_t prn, uint16_t cn0) {
    // The entry is written directly into the tracker's table: the PRN goes into the flags word
    // with the remaining bits zero.
    MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = prn;
    // The filled high byte checks that the C/N0 is masked out of the word. A weak channel at 19 is
    // stored as 0x5A13, which read whole would be far above the limit of 20 and never count as
    // weak.
    MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] = (uint16_t)(0x5A00u | cn0);   // quality in the high byte
}

// n GPS channels of which `weak` are below 20 dB-Hz, from channel 0.
void gps_channels(uint16_t n, uint16_t weak) {
    // The values sit on both sides of the limit: 19 is weak, 20 is not.
    for (uint16_t k = 0; k < n; ++k)
        track(k, (uint16_t)(k + 1), k < weak ? 19 : 20);
    // The rest of the 16 channels get PRN 0, which removes satellites of an earlier epoch. Their
    // C/N0 stays good, so it is the PRN that must exclude them. Since this also wipes channels set
    // by hand, call track() after gps_channels(), not before. Entry 16 is left alone.
    for (uint16_t k = n; k < 16; ++k)
        track(k, 0, 45);
}

// Builds a GEO message of three header words and plen payload words. The default of 23 is the
// shortest length the main entry accepts in these tests; 22 is refused. With plen 0 there is no
// room for the PRN, so it is not written.
Msg subframe(uint16_t prn, uint16_t plen = 23) {
    Msg m(3u + plen, 0);
    m[0] = QBPMSG_SUBFRAME;
    m[2] = plen;
    if (plen >= 1)
        m[3] = prn;
    return m;
}

// The search kind takes payload word 0 and the 32-bit mask words 1 and 2, so a complete message
// needs plen 3. Shorter ones leave out what does not fit, which keeps the writes inside the
// vector.
Msg acq_failure(uint16_t kind, uint32_t mask, uint16_t plen = 3) {
    Msg m(3u + plen, 0);
    m[0] = QBPMSG_ACQ_FAILURE;
    m[2] = plen;
    if (plen >= 1)
        m[3] = kind;
    if (plen >= 3)
        qbp_put32(m.data(), 4, mask);
    return m;
}

// Puts the frame into a known idle state: SBAS enabled, time and position unknown, no tracked
// satellites and an empty interface table. unpause() and run() then take it step by step to the
// running state, and table-driven tests call SetUp() again to start a row afresh.
class SbasFrame : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_DEBUG_DATA});
        KRN_TraceSetSink(sink);
        saved_level_ = Trace_LogLevel;
        Trace_LogLevel |= TRACE_SBAS;
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        memset(&CF_AL_data, 0, sizeof CF_AL_data);
        CF_AL_data.sbas_mode = 1;
        memset(&UD_TM_data, 0, sizeof UD_TM_data);
        // Week 0xFFFF and the all-ones time of week mean "unknown". Until a test sets both, track
        // handling leaves the position invalid, so no position update, search check or debug
        // message appears.
        UD_TM_data.current.week = 0xFFFF;
        UD_TM_data.current.tow_ms = 0xFFFFFFFFu;
        // The cast limits the clear to the UD_position base, leaving alone whatever else the
        // object holds.
        memset(static_cast<UD_position*>(&UD_UP_data), 0, sizeof(UD_position));
        // With the table empty, stopping SBAS erases nothing. Tests that expect the erase calls
        // must install SBAS_clear after this point.
        memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
        g_dirs.clear();
        g_klob.clear();
        SBAS_initialize();
        // SBAS_initialize() has itself logged the channel and selection initialisation, which
        // would otherwise precede the calls of each test.
        g_calls.clear();
        g_trace.clear();
        (void)vrtest::bus_drain(kRecPort);
    }
    void TearDown() override {
        KRN_TraceSetSink(nullptr);
        Trace_LogLevel = saved_level_;
        memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
    }
    // Three good epochs: start counter at 3.
    void unpause() {
        // Six good channels satisfy the condition, so three epochs take the counter through 1 and
        // 2 to 3, where the pause ends. The "pause OFF" trace this causes is dropped afterwards.
        gps_channels(6, 0);
        for (int i = 0; i < 3; ++i)
            SBAS_MonitorStartCondition();
        ASSERT_EQ(SBAS_data.start_count, 3);
        g_trace.clear();
    }
    // Started and running.
    void run() {
        unpause();
        // SBAS_start() only records the request. The frame goes into the running state at the next
        // message that passes the gates, so one GEO message is sent here and its calls are
        // cleared.
        SBAS_start();
        Msg m = subframe(130);
        SBAS_main(m.data());
        ASSERT_TRUE(SBAS_is_running());
        g_calls.clear();
        g_trace.clear();
    }
    void set_time_and_position() {
        UD_TM_data.current.week = 2100;
        UD_TM_data.current.tow_ms = 345600123u;
        // Latitude and longitude are in radians here; the frame converts them to degrees for its
        // own record.
        UD_UP_data.lat = 0.8;
        UD_UP_data.lon = -0.3;
        UD_UP_data.x = 3.0e6;
        UD_UP_data.y = -9.2e5;
        UD_UP_data.z = 4.5e6;
    }
    uint32_t saved_level_ = 0;
};

TEST_F(SbasFrame, InitialiseClearsTheRecordInitialisesChannelsSelectionAndDebugMessage) {
    // The fields are dirtied first, so the zeros checked below can only come from the
    // initialisation.
    SBAS_data.flags = 0xFFFF;
    SBAS_data.start_count = 3;
    SBAS_data.pos_valid = 1;
    g_calls.clear();
    SBAS_initialize();
    EXPECT_EQ(g_calls, (Calls{"InitChannel 0x0", "InitChannel 0x1", "InitChannel 0x2", "SEL_Init"}));
    EXPECT_EQ(SBAS_data.flags, 0);
    EXPECT_EQ(SBAS_data.start_count, 0);
    EXPECT_EQ(SBAS_data.pos_valid, 0);
    const QbpMsg* d = SBAS_data.debug_msg;
    EXPECT_EQ(d[0], 0x0603);
    EXPECT_EQ(d[1] & 0x1F, 3);
    // The length leaves out the three header words. With 102 words in all it is 99, which is 3
    // fixed words plus 6 for each of 16 satellites.
    EXPECT_EQ(d[2], SBAS_DEBUG_WORDS - 3);
    EXPECT_EQ(d[3], 5);
    EXPECT_FALSE(SBAS_is_running());
}

// Start counter over a scripted run of epochs: at least 4 GPS channels with at
// most 2 weak ones count up to 3; anything else drops to 0.
TEST_F(SbasFrame, StartConditionCountsGoodEpochsAndTracesThePause) {
    // The count saturates: the epoch with 12 channels leaves it at 3 and traces nothing. "Pause
    // ON" is traced only when the count falls from 3. In the last step it falls from 1 to 0
    // without a trace, because the pause had not been lifted yet.
    struct Step {
        uint16_t gps, weak;
        uint16_t count;
        const char* trace;   // expected trace of the epoch ("" none)
    } steps[] = {
        {4, 2, 1, ""}, {4, 0, 2, ""}, {5, 1, 3, "SBAS pause OFF"}, {12, 2, 3, ""},
        {4, 3, 0, "SBAS pause ON"},   // 4 tracked, 3 weak
        {4, 0, 1, ""}, {4, 0, 2, ""}, {4, 0, 3, "SBAS pause OFF"},
        {3, 0, 0, "SBAS pause ON"},   // too few
        {3, 0, 0, ""},                // already 0: no trace
        {16, 2, 1, ""}, {16, 3, 0, ""},
    };
    for (const Step& s : steps) {
        gps_channels(s.gps, s.weak);
        g_trace.clear();
        SBAS_MonitorStartCondition();
        EXPECT_EQ(SBAS_data.start_count, s.count) << s.gps << "/" << s.weak;
        if (*s.trace) {
            EXPECT_NE(g_trace.find(s.trace), std::string::npos) << g_trace;
            // Searches again from behind the expected text, which itself contains "pause", so a
            // second pause trace in the same epoch fails the test.
            EXPECT_EQ(g_trace.find("pause", g_trace.find(s.trace) + strlen(s.trace)), std::string::npos) << g_trace;
        } else {
            EXPECT_EQ(g_trace.find("pause"), std::string::npos) << g_trace;
        }
    }
}

// Only GPS PRNs 1 to 32 of the 16 tracker channels count: SBAS PRNs, PRN 33
// and the acquisition entry (16) do not.
TEST_F(SbasFrame, StartConditionCountsOnlyGpsTrackerChannels) {
    // Three GPS channels are one short of the minimum, so counting any of the next three entries
    // by mistake would reach four and move the counter.
    gps_channels(3, 0);
    track(3, 120, 45);
    track(4, 33, 45);
    track(16, 7, 45);
    for (int i = 0; i < 3; ++i)
        SBAS_MonitorStartCondition();
    EXPECT_EQ(SBAS_data.start_count, 0);
    // PRN 32, the upper end of the GPS range, is the missing fourth channel, and one epoch is then
    // enough for a count of 1.
    track(5, 32, 45);
    SBAS_MonitorStartCondition();
    EXPECT_EQ(SBAS_data.start_count, 1);
}

TEST_F(SbasFrame, TracesOnlyWithTheSbasTraceBit) {
    Trace_LogLevel &= ~TRACE_SBAS;
    unpause();
    gps_channels(6, 0);
    // All four clear bits are set, which gives four traces when the trace bit is on.
    SBAS_clear(0xF);
    EXPECT_EQ(g_trace, "");
}

// The main entry's gates, each row one situation with its messages.
TEST_F(SbasFrame, MainTakesMessagesOnlyWhenStartedEnabledAndUnpaused) {
    struct Row {
        const char* name;
        bool start;
        uint16_t sbas_mode, acq_mode, tracker_dc;
        bool unpaused;
        bool runs;
    } rows[] = {
        {"all met", true, 1, 0, 0, true, true},
        {"not started", false, 1, 0, 0, true, false},
        {"SBAS off", true, 0, 0, 0, true, false},
        {"assisted acquisition", true, 1, 1, 0, true, false},
        {"duty cycling", true, 1, 0, 1, true, false},
        {"paused", true, 1, 0, 0, false, false},
        {"search duty cycling only", true, 1, 0, 0, true, true},
    };
    for (const Row& r : rows) {
        // The test framework runs SetUp() once per test, not per row. Without this call a row
        // would inherit the start request, counter and running state of the one before.
        SetUp();
        CF_AL_data.sbas_mode = r.sbas_mode;
        CF_AL_data.acq_mode = r.acq_mode;
        CF_AL_data.tracker_dc = r.tracker_dc;
        // This row has the same fields as "all met" and is told apart by its name alone, so the
        // string here must match the one in the table.
        if (std::string(r.name) == "search duty cycling only")
            CF_AL_data.search_dc = 1;
        if (r.unpaused)
            unpause();
        if (r.start)
            SBAS_start();
        // PRNs 120 and 138 are the two ends of the accepted range. The all-ones mask must reach
        // the selection cut to the 19 bits of these PRNs, 0x7FFFF.
        Msg a = subframe(120), b = subframe(138), c = acq_failure(1, 0xFFFFFFFFu);
        SBAS_main(a.data());
        SBAS_main(b.data());
        SBAS_main(c.data());
        // The first message both starts the selection and is decoded; it is not used up by the
        // start. The later messages do not start it again.
        const Calls want = r.runs ? Calls{"SEL_Start", "HandleMsg 0x78", "HandleMsg 0x8A", "SEL_AcqFailure 0x7FFFF"}
                                  : Calls{};
        EXPECT_EQ(g_calls, want) << r.name;
        EXPECT_EQ(SBAS_is_running() != 0, r.runs) << r.name;
        if (r.runs) {
            EXPECT_NE(g_trace.find("SBAS started 0x800"), std::string::npos) << g_trace;
        }
    }
}

// While running, only GEO messages of PRN 120 to 138 that hold the message
// bits and acquisition failures of SBAS searches with their mask go on.
TEST_F(SbasFrame, MainRoutesOnlyGeoMessagesAndSbasSearchFailures) {
    run();
    // Mask bit n stands for PRN 120 + n, so 0x40001 is PRN 120 and PRN 138. A mask with bits above
    // 18 only, such as 0xFFF80000, becomes 0 but is still handed on.
    struct Row {
        Msg m;
        const char* want;   // "" nothing
    } rows[] = {
        {subframe(119), ""},
        {subframe(139), ""},
        {subframe(0), ""},
        {subframe(5), ""},
        {subframe(121), "HandleMsg 0x79"},
        {subframe(121, 22), ""},          // message bits cut short
        {subframe(121, 0), ""},
        {acq_failure(0, 0x1), ""},
        {acq_failure(2, 0x1), ""},
        {acq_failure(1, 0x00040001u), "SEL_AcqFailure 0x40001"},
        {acq_failure(1, 0xFFF80000u), "SEL_AcqFailure 0x0"},
        {acq_failure(1, 0x1, 2), ""},     // mask cut short
        {acq_failure(1, 0x1, 0), ""},
    };
    for (Row& r : rows) {
        // The same contents are sent once more under another message ID. They must add no call,
        // which shows that routing goes by ID and not by the payload.
        Msg other = r.m;
        other[0] = QBPMSG_TRACK;
        g_calls.clear();
        SBAS_main(r.m.data());
        SBAS_main(other.data());
        EXPECT_EQ(g_calls, *r.want ? Calls{r.want} : Calls{}) << r.m[0] << " " << r.m[2];
    }
    EXPECT_TRUE(SBAS_is_running());
}

// Switching SBAS off while running stops it at the next message with the
// search-disable command, erases ionospheric and integrity data through the
// table's clear entry, and drops the message.
TEST_F(SbasFrame, EnableLostWhileRunningStopsWithDisableAndErases) {
    // Stopping erases through this table entry, so the erase calls below appear only because it is
    // set.
    EXT_SBAS_interface.SBAS_clear = SBAS_clear;
    run();
    CF_AL_data.sbas_mode = 0;
    Msg m = subframe(125);
    SBAS_main(m.data());
    // The argument 1 asks the selection to disable the search as well. No "HandleMsg 0x7D"
    // follows, so the message that triggered the stop is not decoded.
    EXPECT_EQ(g_calls, (Calls{"SEL_Stop 0x1", "ClearIono 0x0", "ClearIono 0x1", "ClearIono 0x2",
                              "ClearIntegrity 0x0", "ClearIntegrity 0x1", "ClearIntegrity 0x2"}));
    EXPECT_FALSE(SBAS_is_running());
    EXPECT_NE(g_trace.find("SBAS stopped"), std::string::npos);
    EXPECT_NE(g_trace.find("SBAS iono erased"), std::string::npos);
    EXPECT_NE(g_trace.find("SBAS integrity erased"), std::string::npos);
    EXPECT_EQ(g_trace.find("almanacs erased"), std::string::npos);
    // Still requested: enabling again restarts at the next message.
    g_calls.clear();
    // A single message is enough to restart: this kind of stop keeps the start request and leaves
    // the counter at 3, unlike SBAS_stop().
    CF_AL_data.sbas_mode = 1;
    SBAS_main(m.data());
    EXPECT_EQ(g_calls, (Calls{"SEL_Start", "HandleMsg 0x7D"}));
}

TEST_F(SbasFrame, PauseWhileRunningStopsAtTheNextMessage) {
    run();
    // Three weak channels out of four exceed the limit of two, so one epoch drops the counter from
    // 3 to 0.
    gps_channels(4, 3);
    SBAS_MonitorStartCondition();
    Msg m = subframe(125);
    SBAS_main(m.data());
    EXPECT_EQ(g_calls, (Calls{"SEL_Stop 0x1"}));   // no clear entry in the table
    EXPECT_FALSE(SBAS_is_running());
}

TEST_F(SbasFrame, StopEndsRunningWithoutDisableAndNeedsANewStart) {
    EXT_SBAS_interface.SBAS_clear = SBAS_clear;
    run();
    SBAS_stop();
    // The argument is 0 here, against 1 when a lost condition stops the frame. The erasing is the
    // same in both cases.
    EXPECT_EQ(g_calls, (Calls{"SEL_Stop 0x0", "ClearIono 0x0", "ClearIono 0x1", "ClearIono 0x2",
                              "ClearIntegrity 0x0", "ClearIntegrity 0x1", "ClearIntegrity 0x2"}));
    EXPECT_FALSE(SBAS_is_running());
    EXPECT_EQ(SBAS_data.start_count, 0);
    EXPECT_EQ(SBAS_data.flags & SBAS_FLAG_START_REQ, 0);
    // Not started: nothing, even after the counter is back at 3.
    g_calls.clear();
    // Brings the counter back to 3, so the missing start request is the only thing left that can
    // hold the message back.
    unpause();
    Msg m = subframe(125);
    SBAS_main(m.data());
    EXPECT_EQ(g_calls, Calls{});
    // Stopping again while not running changes nothing else.
    SBAS_stop();
    EXPECT_EQ(g_calls, Calls{});
}

// Track epochs with the tracked GEO set changing: new ones go to the
// selection's success handling, lost ones to its track failure and then to
// the decoder.
TEST_F(SbasFrame, TrackHandlingReportsGainedAndLostGeos) {
    // SBAS_start() is never called in this test: track handling depends on the enables and the
    // counter, not on the running state. Time is still unknown, so no position calls mix into the
    // expected lists.
    unpause();
    struct Epoch {
        std::vector<uint16_t> geos;
        Calls want;
    } epochs[] = {
        {{120, 138}, {"HandleTick", "SEL_Success 0x40001"}},
        {{120, 138}, {"HandleTick"}},
        {{138, 126}, {"HandleTick", "SEL_Success 0x40", "SEL_TrackFailure 0x1", "HandleLostPrnData 0x1"}},
        {{}, {"HandleTick", "SEL_TrackFailure 0x40040", "HandleLostPrnData 0x40040"}},
        {{119, 139, 0}, {"HandleTick"}},
    };
    for (const Epoch& e : epochs) {
        // Rewrites all 16 channels, dropping the GEOs of the previous epoch while the six GPS
        // channels hold the counter at 3. In the third epoch PRN 126 is new (bit 6, 0x40), PRN 120
        // is gone (bit 0, 0x1), and PRN 138 stays and is not reported.
        gps_channels(6, 0);
        uint16_t k = 10;
        for (uint16_t prn : e.geos)
            track(k++, prn, 40);
        g_calls.clear();
        SBAS_handle_track();
        EXPECT_EQ(g_calls, e.want);
        EXPECT_NE(SBAS_data.flags & SBAS_FLAG_CACHE_STALE, 0);
    }
}

// The tick and start condition run whatever the state; everything else waits
// for the enables and the start counter; the stale bit is always set.
TEST_F(SbasFrame, TrackHandlingGates) {
    set_time_and_position();
    struct Row {
        const char* name;
        uint16_t sbas_mode, acq_mode, tracker_dc;
        uint16_t good_epochs;
        bool works;
    } rows[] = {
        {"met", 1, 0, 0, 3, true},      {"SBAS off", 0, 0, 0, 3, false},
        {"assisted", 1, 1, 0, 3, false}, {"duty cycling", 1, 0, 2, 3, false},
        {"paused", 1, 0, 0, 2, false},
    };
    for (const Row& r : rows) {
        SetUp();
        // Has to follow SetUp(), which resets time and position to unknown.
        set_time_and_position();
        CF_AL_data.sbas_mode = r.sbas_mode;
        CF_AL_data.acq_mode = r.acq_mode;
        CF_AL_data.tracker_dc = r.tracker_dc;
        gps_channels(6, 0);
        track(12, 129, 40);
        // Runs one epoch fewer than the row asks for, because SBAS_handle_track() checks the start
        // condition itself. For 3 good epochs the counter is 2 here and reaches 3 inside the call;
        // for 2 it ends at 2 and the frame stays paused.
        for (uint16_t i = 0; i + 1 < r.good_epochs; ++i)
            SBAS_MonitorStartCondition();
        g_calls.clear();
        SBAS_handle_track();
        // PRN 129 is bit 9, hence 0x200. The position is updated before the search check.
        const Calls want = r.works ? Calls{"HandleTick", "SEL_Success 0x200", "UpdatePosition", "SEL_CheckSearch"}
                                   : Calls{"HandleTick"};
        EXPECT_EQ(g_calls, want) << r.name;
        EXPECT_EQ(SBAS_data.pos_valid, r.works ? 1 : 0) << r.name;
        EXPECT_EQ(vrtest::bus_drain(kRecPort).size(), r.works ? 1u : 0u) << r.name;
        EXPECT_NE(SBAS_data.flags & SBAS_FLAG_CACHE_STALE, 0) << r.name;
    }
}

TEST_F(SbasFrame, PositionNeedsWeekTimeOfWeekAndAnEcefPosition) {
    unpause();
    // One nonzero coordinate is enough for a valid position, and week 0 is a valid week; only the
    // unknown markers or an all-zero position are refused.
    struct Row {
        uint16_t week;
        uint32_t tow;
        double x, y, z;
        bool valid;
    } rows[] = {
        {2100, 1000, 1, 0, 0, true},       {2100, 1000, 0, 0, -1, true},
        {0xFFFF, 1000, 1, 2, 3, false},    {2100, 0xFFFFFFFFu, 1, 2, 3, false},
        {2100, 1000, 0, 0, 0, false},      {0, 0, 0, 1, 0, true},
    };
    for (const Row& r : rows) {
        // Set beforehand so that the refused rows show the flag being cleared, not merely left at
        // 0.
        SBAS_data.pos_valid = 1;
        UD_TM_data.current.week = r.week;
        UD_TM_data.current.tow_ms = r.tow;
        UD_UP_data.x = r.x;
        UD_UP_data.y = r.y;
        UD_UP_data.z = r.z;
        UD_UP_data.lat = -0.5;
        UD_UP_data.lon = 3.0;
        g_calls.clear();
        SBAS_handle_track();
        EXPECT_EQ(SBAS_data.pos_valid, r.valid ? 1 : 0) << r.week << " " << r.tow;
        EXPECT_EQ(std::find(g_calls.begin(), g_calls.end(), "UpdatePosition") != g_calls.end(), r.valid);
        if (r.valid) {
            EXPECT_EQ(SBAS_data.week, r.week);
            EXPECT_EQ(SBAS_data.tow_ms, r.tow);
            EXPECT_DOUBLE_EQ(SBAS_data.x, r.x);
            EXPECT_DOUBLE_EQ(SBAS_data.z, r.z);
            EXPECT_NEAR(SBAS_data.lat, -0.5 * 180.0 / M_PI, 1e-12);
            EXPECT_NEAR(SBAS_data.lon, 3.0 * 180.0 / M_PI, 1e-12);
        }
    }
}

// The debug message: time of week, then for each cache entry with a PRN and a
// known direction its PRN, elevation, SBAS delay and sigma, the broadcast
// delay x 256 truncated, and its flags; in cache order, payload 3 + 6 n.
TEST_F(SbasFrame, DebugMessageReportsCacheEntriesWithKnownDirection) {
    unpause();
    set_time_and_position();
    const SBAS_IONO_ENTRY cache[] = {
        {5, 1234, 567, 0x8F0F}, {0, 999, 999, 0x8000}, {17, 0, 0, 0x0003},
        {9, 42, 43, 0x8A0A},    {31, 65535, 65535, 0x9F0F},
    };
    // Clears the whole cache before the five entries are copied in, so the remaining ones have PRN
    // 0 and are skipped.
    memset(SBAS_data.iono, 0, sizeof SBAS_data.iono);
    memcpy(SBAS_data.iono, cache, sizeof cache);
    // The second value is the elevation that the message repeats.
    g_dirs[5] = RM_SV_direction{100, 250, 0.0};
    g_dirs[17] = RM_SV_direction{-3000, -20, 0.0};
    g_dirs[31] = RM_SV_direction{0, 1570, 0.0};   // PRN 9: direction unknown
    g_klob[5] = 3.0 + 1.0 / 256 + 0.999 / 256;   // 769.999 -> 769
    g_klob[17] = 200.5;                          // 51328
    g_klob[31] = -1.5;                           // -384 kept in 16 bits
    SBAS_handle_track();
    std::vector<Msg> sent = vrtest::bus_drain(kRecPort);
    ASSERT_EQ(sent.size(), 1u);
    const Msg& d = sent[0];
    // The time of week is split into high and low words: 345600123 is 0x1499707B, giving 0x1499
    // and 0x707B. Of the five cache entries two drop out, the one with PRN 0 and PRN 9, which
    // leaves three blocks of six words.
    const Msg want = {5, 345600123u >> 16, 345600123u & 0xFFFF,
                      5, 250, 1234, 567, 769, 0x8F0F,
                      17, (uint16_t)-20, 0, 0, 51328, 0x0003,
                      31, 1570, 65535, 65535, (uint16_t)-384, 0x9F0F};
    EXPECT_EQ(d[0], 0x0603);
    EXPECT_EQ(d[2], 3 + 6 * 3);
    EXPECT_EQ(Msg(d.begin() + 3, d.begin() + 3 + want.size()), want);
}

// Sixteen reported satellites fill the 102 words; a broadcast delay beyond the
// 32-bit range is clamped, not converted out of range.
TEST_F(SbasFrame, DebugMessageFullAndOutOfRangeBroadcastDelay) {
    unpause();
    set_time_and_position();
    for (uint16_t i = 0; i < SBAS_IONO_CACHE_SIZE; ++i) {
        SBAS_data.iono[i] = SBAS_IONO_ENTRY{(uint16_t)(i + 1), i, i, 0x8000};
        g_dirs[(uint16_t)(i + 1)] = RM_SV_direction{0, (int16_t)(10 * i), 0.0};
    }
    // Times 256, these exceed the 32-bit range, and converting such a double or a NaN to an
    // integer is undefined in C++. The clamped limits 0x7FFFFFFF and 0x80000000 have the low words
    // 0xFFFF and 0x0000; NaN is expected as 0.
    g_klob[1] = 1e12;
    g_klob[2] = -1e12;
    g_klob[3] = NAN;
    SBAS_handle_track();
    std::vector<Msg> sent = vrtest::bus_drain(kRecPort);
    ASSERT_EQ(sent.size(), 1u);
    const Msg& d = sent[0];
    EXPECT_EQ(d[2], SBAS_DEBUG_WORDS - 3);
    // The index is made of 3 header words, 3 fixed payload words and word 4 of the satellite's
    // block, the broadcast delay. Each further satellite adds 6.
    EXPECT_EQ(d[3 + 3 + 4], 0xFFFF);    // INT32_MAX in 16 bits
    EXPECT_EQ(d[3 + 3 + 6 + 4], 0x0000);
    EXPECT_EQ(d[3 + 3 + 12 + 4], 0x0000);
    EXPECT_EQ(d[3 + 3 + 15 * 6], 16);
    EXPECT_EQ(d[3 + 3 + 15 * 6 + 1], 150);
}

TEST_F(SbasFrame, GeoAlmanacFromTheSearchTable) {
    // PRN 133 sits in slot 0 and PRN 120 in slot 4, so the lookup must compare PRNs and not
    // compute a slot. The second word holds the health in its high byte, and bit 0x40 marks an
    // almanac as present; PRN 120 has 0x7F20, without that bit, and is refused.
    SBAS_data.table[0] = SBAS_SEARCH_ENTRY{133, 0x4000 | 0x0040 | 0x0027, 16384, -16384, 255};
    SBAS_data.table[4] = SBAS_SEARCH_ENTRY{120, 0x7F00 | 0x0020, 1, 1, 1};   // no almanac
    SBAS_data.table[18] = SBAS_SEARCH_ENTRY{138, 0xFF40, -1, 0, -256};
    SBAS_GEO_ALMANAC a;
    memset(&a, 0, sizeof a);
    EXPECT_EQ(SBAS_get_almanac(133, &a), 1);
    EXPECT_EQ(a.health, 0x40);
    EXPECT_DOUBLE_EQ(a.x, 16384 * 2600.0);
    EXPECT_DOUBLE_EQ(a.y, -16384 * 2600.0);
    EXPECT_DOUBLE_EQ(a.z, 255 * 26000.0);
    EXPECT_EQ(SBAS_get_almanac(138, &a), 1);
    // The health byte must be taken as unsigned: 0xFF40 gives 0xFF, not a sign-extended 0xFFFF.
    EXPECT_EQ(a.health, 0xFF);
    EXPECT_DOUBLE_EQ(a.x, -2600.0);
    EXPECT_DOUBLE_EQ(a.z, -256 * 26000.0);
    struct Row {
        uint16_t prn;
        bool null;
    } refused[] = {{120, false}, {121, false}, {139, false}, {119, false}, {0, false}, {133, true}};
    for (const Row& r : refused) {
        SBAS_GEO_ALMANAC b;
        // The fill pattern shows that a refused query leaves the caller's record untouched.
        memset(&b, 0x77, sizeof b);
        EXPECT_EQ(SBAS_get_almanac(r.prn, r.null ? nullptr : &b), 0) << r.prn;
        EXPECT_EQ(b.health, 0x7777) << r.prn;
    }
}

// The result is 3 when the GEO is in use and 2 otherwise. Flag 0x1 is enough by itself, while flag
// 0x2 also needs coverage bit 0x1 or 0x2 in the current IGP buffer. The cleared channel selects
// buffer 0, so the row with 0x4 there and 0x3 in buffer 1 still gives 2.
TEST_F(SbasFrame, UsageByChannelFlagsAndCoverage) {
    struct Row {
        uint16_t flags, cov0, cov1;
        int usage;
    } rows[] = {
        {0x1, 0, 0, 3},     {0x0, 0x7, 0x7, 2}, {0x2, 0x1, 0x1, 3}, {0x2, 0x2, 0x6, 3},
        {0x2, 0x4, 0x3, 2}, {0x2, 0x8, 0x8, 2}, {0x2, 0x0, 0x7, 2}, {0x4, 0x7, 0x7, 2},
        {0x3, 0x0, 0x0, 3},
    };
    for (const Row& r : rows) {
        memset(SBAS_data.ch, 0, sizeof SBAS_data.ch);
        SBAS_data.ch[1].prn = 129;
        SBAS_data.ch[1].flags = r.flags;
        SBAS_data.ch[1].igp[0].coverage = r.cov0;
        SBAS_data.ch[1].igp[1].coverage = r.cov1;
        EXPECT_EQ(SBAS_get_usage(129), r.usage) << r.flags << " " << r.cov0 << " " << r.cov1;
        EXPECT_EQ(SBAS_get_usage(130), 2);
        EXPECT_EQ(SBAS_get_usage(0), 2);
    }
}

TEST_F(SbasFrame, ClearByBitsInOrderWithTraces) {
    struct Row {
        uint16_t bits;
        Calls calls;
        std::vector<std::string> traces;
    } rows[] = {
        {0x0, {}, {}},
        {0x2, {"SEL_ClearAlmanac"}, {"SBAS almanacs erased"}},
        {0x8, {"SEL_ClearPrehistory"}, {"SBAS prehistory erased"}},
        {0xF,
         {"ClearIono 0x0", "ClearIono 0x1", "ClearIono 0x2", "SEL_ClearAlmanac", "ClearIntegrity 0x0",
          "ClearIntegrity 0x1", "ClearIntegrity 0x2", "SEL_ClearPrehistory"},
         {"SBAS iono erased", "SBAS almanacs erased", "SBAS integrity erased", "SBAS prehistory erased"}},
    };
    for (const Row& r : rows) {
        g_calls.clear();
        g_trace.clear();
        SBAS_clear(r.bits);
        EXPECT_EQ(g_calls, r.calls) << r.bits;
        size_t at = 0;
        for (const std::string& t : r.traces) {
            // Each search starts where the previous trace was found, so the traces must also come
            // in the listed order.
            at = g_trace.find(t, at);
            EXPECT_NE(at, std::string::npos) << t;
        }
        EXPECT_EQ(g_trace.find("erased") == std::string::npos, r.traces.empty());
    }
}

TEST_F(SbasFrame, ConfigurationGoesToTheSelection) {
    // Three header words plus the 12 payload words announced in word 2.
    Msg m(15, 0);
    m[0] = QBPMSG_CFG_SBAS_SCORING;
    m[2] = 12;
    SBAS_config(m.data());
    // A null message must stop in the frame: the selection's wrap reads the message ID and would
    // dereference it. The expected list therefore has a single SEL_Config.
    SBAS_config(nullptr);
    SBAS_config_complete();
    EXPECT_EQ(g_calls, (Calls{"SEL_Config 0x410", "SEL_ConfigComplete"}));
}

}  // namespace
