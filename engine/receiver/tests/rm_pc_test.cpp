// Power control: acquisition duty cycling, tracker duty cycling (commands 14
// and 15 with the chip's confirmations) and interval navigation (sleep
// command, wake-up Dopplers), as scripted sequences of epochs.
#include "krn_trace.h"
#include "rm_nv.h"
#include "rm_plan_stage.h"

using namespace stage;

namespace {

// Drives the power control functions directly, with no receiver loop: a test writes configuration
// and navigation globals, runs a handler once per epoch, then checks RM_PC_data and the commands
// taken from the message queue. All of that state is global, so inputs must be in place before the
// handler runs, and the queue must be drained before the next expectation about commands. Chip
// confirmations are injected as notices and take effect in a later epoch. Table tests call reset()
// for each case where state would otherwise carry over, while step tables rely on it carrying
// over.
class Power : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // RM_AQ_sv is global and outlives the fixture, so the default goes back here rather than
    // leaving one test's value to whatever runs next.
    void TearDown() override { RM_AQ_sv = RM_AQ_svDefault; }
};

// Advances the acquisition side only; the tracker side has its own handler, run by epoch().
void epochs(int n) {
    for (int k = 0; k < n; ++k)
        RM_PC_acqTrackHandler();
}

// ---- acquisition duty cycling ----

TEST_F(Power, ConfidenceSixGrantsOnePrnPerSixtyEpochsAndEachOncePerPeriod) {
    // Either switch turns on acquisition duty cycling: tracker_dc is used here, search_dc in the
    // next test.
    CF_AL_data.tracker_dc = 1;
    NavState.lgf_confidence = 6;
    // Each step runs its epochs first and then asks once; state carries over, so the order
    // matters. In the fourth step PRN 3 is refused although 61 epochs have passed, and PRN 4 is
    // granted without a further epoch, so a refusal does not use up the grant.
    struct Step {
        int epochs;
        uint16_t prn;
        uint16_t want;
    } steps[] = {
        {60, 3, 0},    // 60 epochs: not yet
        {1, 3, 1},     // 61
        {0, 4, 0},     // the period restarts with a grant
        {61, 3, 0},    // granted in this period
        {0, 4, 1},
        {121, 3, 1},   // a new period
        {0, 3, 0},
    };
    int k = 0;
    for (const auto& s : steps) {
        ++k;
        epochs(s.epochs);
        EXPECT_EQ(RM_PC_isAcqEnabled(s.prn), s.want) << "step " << k;
    }
    // PRN 4 was granted in the earlier period and its bit is gone, so a new period clears the
    // masks. PRN 3 is in both: granted first, then refused by the last step.
    EXPECT_EQ(RM_PC_data.blocked_mask, bit(3));
    EXPECT_EQ(RM_PC_data.granted_mask, bit(3));
}

TEST_F(Power, LowConfidenceOrNoDutyCyclingNeverBlocks) {
    // All 32 PRNs are asked within the same epoch, so a single grant per epoch would already fail
    // here.
    for (uint16_t k : {0, 1, 2}) {
        reset();
        CF_AL_data.search_dc = 1;
        NavState.lgf_confidence = k;
        for (uint16_t prn = 1; prn <= 32; ++prn)
            EXPECT_EQ(RM_PC_isAcqEnabled(prn), 1) << k;
    }
    reset();
    // High confidence alone does not block: with both switches off the PRN is granted, and the
    // epoch counter stays at 0 although five epochs ran.
    NavState.lgf_confidence = 10;
    epochs(5);
    EXPECT_EQ(RM_PC_isAcqEnabled(7), 1);
    EXPECT_EQ(RM_PC_data.gps_epochs, 0);
    // Confidence 3: one epoch apart.
    CF_AL_data.search_dc = 1;
    NavState.lgf_confidence = 3;
    EXPECT_EQ(RM_PC_isAcqEnabled(7), 0);
    // Two epochs for a spacing of one, just as confidence 6 needs 61 for a spacing of 60.
    epochs(2);
    EXPECT_EQ(RM_PC_isAcqEnabled(7), 1);
    // Duty cycling switched off again clears the masks.
    CF_AL_data.search_dc = 0;
    epochs(1);
    EXPECT_EQ(RM_PC_data.blocked_mask | RM_PC_data.granted_mask, 0u);
}

TEST_F(Power, SbasSearchesAtMostEveryTwoPeriods) {
    CF_AL_data.tracker_dc = 1;
    NavState.lgf_confidence = 6;
    // At the same confidence a GPS PRN would be granted after 61 epochs; SBAS is still refused at
    // 120 and granted at 121.
    epochs(120);
    EXPECT_EQ(RM_PC_isAcqEnabled(120), 0);
    epochs(1);
    EXPECT_EQ(RM_PC_isAcqEnabled(138), 1);
    EXPECT_EQ(RM_PC_isAcqEnabled(138), 0);
    // 0 and 139 lie just outside the GPS range 1 to 32 and the SBAS range 120 to 138. They are not
    // duty cycled, so they pass even right after an SBAS grant.
    EXPECT_EQ(RM_PC_isAcqEnabled(0), 1);
    EXPECT_EQ(RM_PC_isAcqEnabled(139), 1);
}

// ---- tracker duty cycling ----

// Five reported GPS channels at 35 dB-Hz with 8000 s of ephemeris, PDOP 2.
void comfortable() {
    // Baseline in which no switch-off reason holds, so that a test can break one condition and see
    // only its effect.
    CF_AL_data.tracker_dc_caps = 2710;
    CF_AL_data.tracker_dc = 1;
    hot();
    NavState.dop[1] = 2.0;
    // Bits 0 to 4 are channels, while the ephemeris times are indexed by PRN, which is channel
    // plus one here.
    NavState.reported_mask = 0x1F;
    for (uint16_t k = 0; k < 5; ++k) {
        channel(k, (uint16_t)(k + 1), 35, 50);
        g_db_epheTimeLeft[k + 1] = 8000;
    }
}

// The fields follow the order of words 4 to 11 of the debug message, which epoch() relies on when
// it fills the struct by position.
struct Debug {
    uint16_t reasons, info, refresh, powerOn, sats, ephe, threshold, pdop;
};
// A bytewise compare is valid because eight uint16_t members leave no padding.
bool operator==(const Debug& a, const Debug& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}
// Lets GoogleTest print a failed comparison by field instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Debug& d) {
    char b[160];
    snprintf(b, sizeof b, "{reasons 0x%03X info 0x%04X refresh %u on %u sats %u ephe %u thr %u pdop %u}",
             d.reasons, d.info, d.refresh, d.powerOn, d.sats, d.ephe, d.threshold, d.pdop);
    return os << b;
}

// One epoch: the debug message and the commands it sent.
std::pair<Debug, std::vector<Cmd>> epoch() {
    // The handler must run before the drain, as both the debug message and the commands come from
    // this one pass.
    RM_PC_trackHandler();
    auto msgs = drain();
    Debug d{};
    int n = 0;
    for (const auto& m : only(msgs, 0x0603)) {
        EXPECT_EQ(m.size(), 12u);
        EXPECT_EQ(m[3], 34);
        EXPECT_EQ(m[1] & 0x1F, 3);
        d = Debug{m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11]};
        ++n;
    }
    // Without this check a missing debug message would leave d all zero, which reads as "no reason
    // to switch off".
    EXPECT_EQ(n, 1);
    return {d, commands(msgs)};
}

// Builds a notice with one payload word, the 1 in the third place being its count. The call only
// stores the word and sets a flag; the next tracker epoch acts on it, so callers run an epoch
// before checking the outcome.
void info(uint16_t id, uint16_t word) {
    uint16_t m[4] = {id, 0, 1, word};
    RM_PC_processTrackerDutyCyclingInfo(m);
}

TEST_F(Power, TrackerDutyCyclingSwitchesOnConfirmsAndYieldsToSearches) {
    comfortable();
    // Four settling epochs after the first fix.
    for (int k = 0; k < 4; ++k) {
        auto e = epoch();
        EXPECT_EQ(e.first.reasons, 0x200) << k;
        EXPECT_TRUE(e.second.empty()) << k;
    }
    auto e = epoch();
    // Levels of 35 dB-Hz give a threshold of 32, the upper limit, and a threshold above 30 selects
    // a power-on time of 100.
    EXPECT_EQ(e.first, (Debug{0, 0, 0, 100, 5, 5, 32, 2}));
    EXPECT_EQ(e.second, (std::vector<Cmd>{{14, 100}}));
    // Unconfirmed: sent again every fourth epoch.
    std::vector<size_t> sent;
    // The first repeat comes in the third epoch after the original command, and the next one four
    // epochs later.
    for (int k = 0; k < 8; ++k)
        sent.push_back(epoch().second.size());
    EXPECT_EQ(sent, (std::vector<size_t>{0, 0, 1, 0, 0, 0, 1, 0}));
    // A notice that does not match the value does not confirm.
    info(0x0813, 0x4065);
    epoch();
    EXPECT_TRUE(RM_PC_data.tracker_flags & RM_PC_TR_OUTSTANDING);
    // 0x4064 is the on bit 0x4000 plus 0x64, which is the 100 that was sent; 0x4065 above carried
    // 101.
    info(0x0813, 0x4064);
    // Six epochs are longer than the repeat spacing of four, so an outstanding command would show
    // up here.
    for (int k = 0; k < 6; ++k)
        EXPECT_TRUE(epoch().second.empty()) << k;
    EXPECT_FALSE(RM_PC_data.tracker_flags & RM_PC_TR_OUTSTANDING);

    // A search switches it off at once; while searching it stays off.
    RM_PC_setSearchState(1);
    // Drained before any epoch runs, so the command comes from RM_PC_setSearchState itself.
    EXPECT_EQ(commands(drain()), (std::vector<Cmd>{{15, 0}}));
    e = epoch();
    EXPECT_EQ(e.first.reasons, 0x004);
    EXPECT_EQ(e.first.powerOn, 500);
    EXPECT_TRUE(e.second.empty());
    info(0x0814, 0x0000);
    epoch();
    EXPECT_FALSE(RM_PC_data.tracker_flags & RM_PC_TR_OUTSTANDING);

    // Searches done: on again; the chip's refreshes step the power-on time.
    RM_PC_setSearchState(0);
    // Settling applies after the first fix only, so the command goes out in the very next epoch.
    EXPECT_EQ(epoch().second, (std::vector<Cmd>{{14, 100}}));
    // Bit 0x8000 marks a refresh and the rest confirms 100. The stored word counts once per epoch,
    // so a single notice brings the count to 4 after four epochs, and the time then drops from 100
    // to 80.
    info(0x0814, 0xC064);
    std::vector<std::vector<Cmd>> cmds;
    for (int k = 0; k < 4; ++k)
        cmds.push_back(epoch().second);
    EXPECT_EQ(cmds, (std::vector<std::vector<Cmd>>{{}, {}, {}, {{14, 80}}}));
    EXPECT_EQ(RM_PC_data.refresh_count, 4);
}

TEST_F(Power, SwitchOffReasons) {
    // Each case changes the baseline and expects the exact reason bits. Four satellites give
    // 0x160, which is 0x020 for the count, 0x040 for too few ephemerides and 0x100 for the signal
    // level, since with four satellites the threshold is 0.
    struct {
        const char* name;
        void (*setup)();
        uint16_t reasons;
        int32_t powerOn = 100;   // value of command 14 when switched on
    } cases[] = {
        {"comfortable", [] {}, 0},
        {"chip model 2711", [] { CF_AL_data.tracker_dc_caps = 2711; }, 0},
        {"chip model 2700", [] { CF_AL_data.tracker_dc_caps = 2700; }, 0x001},
        {"search duty cycling only", [] { CF_AL_data.tracker_dc = 0; CF_AL_data.search_dc = 1; }, 0x002},
        {"searching", [] { RM_PC_data.tracker_flags |= RM_PC_TR_SEARCHING; }, 0x004},
        {"SBAS running", [] { EXT_SBAS_interface.SBAS_is_running = [] { return 1; }; }, 0x008},
        {"SBAS stopped", [] { EXT_SBAS_interface.SBAS_is_running = [] { return 0; }; }, 0},
        {"no fix", [] { NavState.mode = 0; }, 0x010},
        {"four reported", [] { NavState.reported_mask = 0x0F; }, 0x160},
        {"four channels counted", [] { CF_AL_data.channels = 4; }, 0x160},
        {"SBAS channel", [] { channel(4, 125, 35, 50); channel(5, 6, 35, 50); NavState.reported_mask = 0x3F;
                              // PRN 125 takes the place of a GPS satellite in channel 4, and PRN 6
                              // in channel 5 brings GPS back to five. The SBAS channel itself is
                              // no reason to switch off.
                              g_db_epheTimeLeft[6] = 8000; }, 0},
        {"7169 s of ephemeris", [] { g_db_epheTimeLeft[2] = 7169; }, 0x040},
        {"7170 s of ephemeris", [] { g_db_epheTimeLeft[2] = 7170; }, 0},
        {"PDOP 6.0", [] { NavState.dop[1] = 6.0; }, 0},
        {"PDOP 6.01", [] { NavState.dop[1] = 6.01; }, 0x080},
        {"19 dB-Hz", [] { for (uint16_t k = 0; k < 5; ++k) MP_QT_data[4 + 18 * k + 1] = 19; }, 0x100},
        {"20 dB-Hz", [] { for (uint16_t k = 0; k < 5; ++k) MP_QT_data[4 + 18 * k + 1] = 20; }, 0, 500},
        // Switching off echoes the chip's bit 0x2000.
        {"chip raised 0x2000", [] { info(0x0813, 0x2000); }, 0x200},
    };
    for (const auto& c : cases) {
        reset();
        comfortable();
        for (int k = 0; k < 4; ++k)
            epoch();   // settling after the first fix
        // Applied after settling, so that bit 0x200 does not mix with the reason under test.
        c.setup();
        auto e = epoch();
        EXPECT_EQ(e.first.reasons, c.reasons) << c.name;
        // An unsupported chip ends the evaluation early: the message carries fixed values, with 0
        // satellites and PDOP 50, although five satellites are set up.
        if (c.reasons == 0x001) {
            EXPECT_EQ(e.first, (Debug{0x001, 0, 0, 500, 0, 0, 0, 50})) << c.name;
        }
        std::vector<Cmd> want;
        if (c.reasons == 0)
            want.push_back({14, c.powerOn});
        // The other switch-off cases expect no command, because duty cycling had not been switched
        // on yet.
        if (RM_PC_data.info & 0x2000)
            want.push_back({15, 0x2000});
        EXPECT_EQ(e.second, want) << c.name;
    }
}

TEST_F(Power, SignalThresholdIsTheFifthStrongestLevel) {
    struct {
        std::vector<uint16_t> cn0;
        uint16_t threshold;
    } cases[] = {
        {{35, 35, 35, 35, 35}, 32}, {{35, 35, 35, 30, 28}, 28}, {{30, 30, 30, 30, 30}, 30},
        {{25, 24, 23, 22, 21}, 21}, {{31, 29, 29, 27, 25, 23, 20}, 23}, {{40, 40, 40, 40, 10}, 10},
        {{40, 40, 40, 40}, 0},      {{}, 0},
    };
    for (const auto& c : cases) {
        reset();
        // Every channel is marked as reported, so the satellite count depends only on the channels
        // filled below.
        NavState.reported_mask = 0xFFFF;
        for (uint16_t k = 0; k < c.cn0.size(); ++k)
            channel(k, (uint16_t)(k + 1), c.cn0[k], 50);
        RM_PC_navstate nav;
        RM_PC_tracker_dc_get_navstate(&nav);
        EXPECT_EQ(nav.threshold, c.threshold) << ::testing::PrintToString(c.cn0);
        EXPECT_EQ(nav.sats, c.cn0.size());
    }
}

TEST_F(Power, SwitchOnPowerOnTimeByThreshold) {
    struct {
        uint16_t threshold, bit;
        int32_t value;
    } cases[] = {{31, 0, 100}, {30, 0, 200}, {25, 0, 200}, {24, 0, 500}, {32, 0x2000, 0x2000 | 100}};
    for (const auto& c : cases) {
        reset();
        // Starts from the off state. It sends nothing itself, as the drained list holds command 14
        // alone.
        RM_PC_tracker_dc_switch_off(0);
        RM_PC_navstate nav{};
        nav.threshold = c.threshold;
        RM_PC_tracker_dc_switch_on(&nav, c.bit);
        EXPECT_EQ(commands(drain()), (std::vector<Cmd>{{14, c.value}})) << c.threshold;
        EXPECT_TRUE(RM_PC_data.tracker_flags & RM_PC_TR_ON);
    }
}

// At a count of 4 a decrease moves by 20 but stops at the target, so 50 towards 40 gives 40, not
// 30. An increase goes straight to the target, as 100 to 180 shows. Counts 0 and 3 leave a higher
// value alone.
TEST_F(Power, PowerOnTimeSteps) {
    struct {
        uint16_t e, counter, target, result;
        bool changed;
    } cases[] = {{100, 4, 40, 80, true},   {100, 3, 40, 100, false}, {50, 4, 40, 40, true},
                 {100, 4, 180, 180, true}, {10, 0, 5, 10, false},    {40, 8, 40, 40, false},
                 {20, 4, 0, 0, true}};
    for (const auto& c : cases) {
        RM_PC_data.power_on_time = c.e;
        EXPECT_EQ(RM_PC_tracker_dc_update_power_on_time(c.counter, c.target), c.changed ? 1 : 0);
        EXPECT_EQ(RM_PC_data.power_on_time, c.result);
    }
}

// Command 14 needs bit 0x4000 set and the same time value; command 15 needs that bit clear. If the
// command echoes 0x2000, it is confirmed once the chip has dropped that bit: 0x2064 is answered by
// 0x4064, not by 0x6064.
TEST_F(Power, ChipConfirmsCommands) {
    struct {
        uint16_t code, value, info;
        bool confirmed;
    } cases[] = {{14, 100, 0x4064, true},     {14, 100, 0x0064, false},   {14, 100, 0x4065, false},
                 {14, 0x2064, 0x6064, false}, {14, 0x2064, 0x4064, true}, {15, 0, 0x0000, true},
                 {15, 0, 0x4000, false},      {15, 0x2000, 0x2000, false}, {15, 0x2000, 0x0000, true}};
    for (const auto& c : cases) {
        reset();
        RM_PC_tracker_dc_send_cmd(c.code, c.value);
        EXPECT_EQ(commands(drain()), (std::vector<Cmd>{{c.code, c.value}}));
        RM_PC_tracker_dc_send_cmd(c.code, c.value);   // outstanding: not again
        EXPECT_TRUE(drain().empty());
        RM_PC_tracker_dc_complete_cmd(c.info);
        EXPECT_EQ(!(RM_PC_data.tracker_flags & RM_PC_TR_OUTSTANDING), c.confirmed)
            << c.code << " " << c.value << " " << c.info;
    }
}

TEST_F(Power, OnlyDutyCyclingNoticesAreTaken) {
    info(0x0813, 0x1234);
    EXPECT_EQ(RM_PC_data.info, 0x1234);
    EXPECT_TRUE(RM_PC_data.tracker_flags & RM_PC_TR_INFO);
    info(0x0814, 0x4321);
    EXPECT_EQ(RM_PC_data.info, 0x4321);
    info(0x0815, 0x1111);
    // A payload count of 0 and no fourth word: the count must be checked before the payload is
    // read.
    uint16_t empty[3] = {0x0813, 0, 0};
    RM_PC_processTrackerDutyCyclingInfo(empty);
    RM_PC_processTrackerDutyCyclingInfo(nullptr);
    EXPECT_EQ(RM_PC_data.info, 0x4321);
}

// RM_PC_checkStatus returns the state bits selected by the mask. The full mask after
// RM_PC_powerSleep shows that bit 2 alone is left.
TEST_F(Power, PowerStateSetters) {
    EXPECT_EQ(RM_PC_checkStatus(0xFFFF), 9);
    RM_PC_sleep();
    EXPECT_EQ(RM_PC_checkStatus(0x0006), 2);
    RM_PC_stop();
    EXPECT_EQ(RM_PC_checkStatus(0x0002), 0);
    RM_PC_powerSleep();
    EXPECT_EQ(RM_PC_checkStatus(0xFFFF), 2);
    RM_PC_set_dutycycle(0x1234);
    EXPECT_EQ(RM_PC_data.dutycycle, 0x1234);
}

// ---- interval navigation ----

std::string g_trace;
void traceSink(const char* text) { g_trace += text; }

// GPS week 2449, 2026-12-17; GPS - UTC = 18 s.
const uint16_t kWeek = 2449;
// Four days into the GPS week, which starts on Sunday, plus the leap seconds. 12:00:00 gives
// 345600 + 43200 + 18 = 388818 s, or 388818000 ms.
uint32_t towOf(int h, int m, int s) { return (4u * 86400u + (uint32_t)(h * 3600 + m * 60 + s) + 18u) * 1000u; }

void timeAt(uint32_t towMs) {
    UD_TM_data.current.week = kWeek;
    UD_TM_data.current.tow_ms = towMs;
    UD_TM_data.current.tow_frac = 0.0;
}

// The current time placed so that the time keeper reads the UTC time of day.
void utcAt(int h, int m, int s) {
    timeAt(towOf(h, m, s));
    UD_UTC_calendar cal;
    UD_TM_GetUTCTime(&cal);
    // The time keeper may apply another UTC offset than towOf. If it read 12:00:18 for 12:00:00,
    // off would be -18 and the second call would set the time 18 s earlier.
    int32_t off = (h * 3600 + m * 60 + s) - (int32_t)(cal.hour * 3600u + cal.minute * 60u + cal.ms / 1000u);
    timeAt((uint32_t)((int32_t)towOf(h, m, s) + off * 1000));
    UD_TM_GetUTCTime(&cal);
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(cal.hour * 3600u + cal.minute * 60u + cal.ms / 1000u, (uint32_t)(h * 3600 + m * 60 + s));
}

// Aligned sleeps end 3 s before a multiple of the sleep time. 12:34:56 is 296 s into its 600 s
// slot, so 600 - 296 - 3 = 301. At 12:39:55 only 2 s would remain, so a whole slot is added; the 4
// s at 12:39:53 are kept. Ephemeris validity cuts the sleep to 60 s before its end, 1000 - 60 =
// 940, unless less than 60 s are left.
TEST_F(Power, SleepLength) {
    struct {
        const char* name;
        uint16_t control;
        uint32_t sleep;
        int h, m, s;
        uint32_t minValidity;
        int32_t want;
    } cases[] = {
        {"aligned at 12:34:56", 1, 600, 12, 34, 56, 0xFFFFFFFF, 301},
        {"aligned at 12:39:55", 1, 600, 12, 39, 55, 0xFFFFFFFF, 602},
        {"aligned at 12:39:53", 1, 600, 12, 39, 53, 0xFFFFFFFF, 4},
        {"not aligned", 0, 600, 12, 39, 55, 0xFFFFFFFF, 600},
        {"cut by the ephemeris", 0, 3600, 12, 0, 0, 1000, 940},
        {"ephemeris below 60 s", 0, 3600, 12, 0, 0, 30, 3600},
    };
    for (const auto& c : cases) {
        reset();
        CF_IT_data.control = c.control;
        CF_IT_data.sleep_time = c.sleep;
        utcAt(c.h, c.m, c.s);
        RM_PC_data.min_ephe_validity = c.minValidity;
        g_trace.clear();
        uint32_t level = Trace_LogLevel;
        Trace_LogLevel |= TRACE_POWER;
        KRN_TraceSetSink(traceSink);
        RM_PC_IT_SendSleep();
        KRN_TraceSetSink(nullptr);
        Trace_LogLevel = level;
        char line[80];
        snprintf(line, sizeof line, "Time to sleep:%d utc Min_good_ephe_validity:%u", (int)c.want,
                 (unsigned)c.minValidity);
        EXPECT_NE(g_trace.find(line), std::string::npos) << g_trace;
        if (c.control) {
            snprintf(line, sizeof line, "Time to sleep:%d utc seconds:%d", (int)c.want, c.s);
            EXPECT_NE(g_trace.find(line), std::string::npos) << g_trace;
        }
        EXPECT_EQ(commands(drain()), (std::vector<Cmd>{{5, c.want}})) << c.name;
        // The sleep command makes the time unknown, which is why each case sets the clock again.
        EXPECT_EQ(UD_TM_data.current.week, UD_TM_WEEK_UNKNOWN) << c.name;
    }
}

class Interval : public Power {
protected:
    // The order matters: the base class resets the globals first, and RM_PC_Start runs last, with
    // configuration and satellites in place.
    void SetUp() override {
        Power::SetUp();
        CF_IT_data.control = 0;
        CF_IT_data.sleep_time = 600;
        CF_IT_data.fix_time = 30;
        CF_IT_data.wait_time = 120;
        // Six satellites high with 8000 s of ephemeris.
        for (uint16_t prn = 1; prn <= 6; ++prn) {
            g_db_epheTimeLeft[prn] = 8000;
            sv().sat[prn].direction = true;
            sv().sat[prn].elevation = 600;
            sv().sat[prn].doppler = true;
            sv().sat[prn].dopplerMhz = -1000;
        }
        sv().sat[3].scheduled = -1234567;
        sv().sat[7].scheduled = 2500000;
        RM_PC_Start();
    }
    // Runs interval navigation at t0 + dt seconds; the commands it sent.
    std::vector<Cmd> at(uint32_t dt) {
        // Once the sleep command has made the time unknown, the clock is no longer set, so later
        // calls see what the receiver would see. Only dt 0 starts it again.
        if (UD_TM_data.current.week != UD_TM_WEEK_UNKNOWN || dt == 0)
            timeAt(towOf(12, 0, 0) + dt * 1000u);
        RM_PC_IT_update();
        return commands(drain());
    }
};

TEST_F(Interval, SleepsAfterTheFixTimeWithWakeUpDopplers) {
    RM_EV_data = 2;   // running
    EXPECT_TRUE(at(0).empty());
    hot();
    EXPECT_TRUE(at(10).empty());
    EXPECT_TRUE(at(39).empty());
    // The fix was first seen at 10 s, and the fix time of 30 s counts from there.
    EXPECT_EQ(at(40), (std::vector<Cmd>{{5, 600}}));
    // The high byte is the Doppler in steps of 256 Hz, rounded, and the low byte is the PRN. -1234
    // + 128 = -1106 rounds down to -5 steps, 0xFB; 2500 + 128 = 2628 gives 10, 0x0A.
    EXPECT_EQ(RM_NV_data.nvram[16], 0xFB03);   // -1234 + 128 Hz, PRN 3
    EXPECT_EQ(RM_NV_data.nvram[17], 0x0A07);   // 2500 + 128 Hz, PRN 7
    EXPECT_EQ(RM_PC_data.min_ephe_validity, 8000u);
    EXPECT_EQ(RM_EV_data, 1);   // navigation stopped before the sleep
    // Time is unknown after the sleep command: nothing more.
    EXPECT_TRUE(at(41).empty());
}

TEST_F(Interval, SleepsAfterTheWaitTimeWithoutAFix) {
    EXPECT_TRUE(at(0).empty());
    EXPECT_TRUE(at(119).empty());
    EXPECT_EQ(at(120), (std::vector<Cmd>{{5, 600}}));
}

// With a fix at 0 s the sleep would be due at 30 s. Three ephemerides are too few, so the receiver
// stays awake, but only until more than 60 s have passed, even though no further ephemeris
// arrives.
TEST_F(Interval, StaysAwakeToCollectEphemerides) {
    for (uint16_t prn = 4; prn <= 6; ++prn)
        g_db_epheTimeLeft[prn] = 0;   // three with ephemeris
    hot();
    EXPECT_TRUE(at(0).empty());
    EXPECT_TRUE(RM_PC_data.it_flags & RM_PC_IT_EPHE);
    EXPECT_TRUE(at(30).empty());
    EXPECT_TRUE(at(60).empty());
    EXPECT_EQ(at(61), (std::vector<Cmd>{{5, 600}}));
}

TEST_F(Interval, OffOrWithoutTime) {
    CF_IT_data.sleep_time = 0;
    hot();
    EXPECT_TRUE(at(0).empty());
    EXPECT_TRUE(at(1000).empty());
    CF_IT_data.sleep_time = 600;
    UD_TM_data.current.tow_ms = UD_TM_TOW_UNKNOWN;
    RM_PC_IT_update();
    EXPECT_EQ(RM_PC_data.it_flags, 0);
    // Aligned to UTC without a sleep time: no alignment (no division by 0).
    CF_IT_data.control = 1;
    CF_IT_data.sleep_time = 0;
    RM_PC_data.min_ephe_validity = 0xFFFFFFFF;
    // Called directly, because RM_PC_IT_update does not go to sleep while the sleep time is 0.
    RM_PC_IT_SendSleep();
    EXPECT_EQ(commands(drain()), (std::vector<Cmd>{{5, 0}}));
}

}  // namespace
