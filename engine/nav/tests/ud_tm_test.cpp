// Time keeping: stamps, offers, epoch arithmetic, host-clock seed, clock
// corrections and the user-data debug message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "entry_call_log.h"
#include "krn_clock.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "nav_state.h"
#include "nav_time_doubles.h"
#include "qposlib.h"
#include "rm_core.h"
#include "rm_nv.h"
#include "rm_tt.h"
#include "tm_conv.h"
#include "ud_tm.h"
#include "ud_up.h"

namespace {

// Seconds since 1970 that fakeGet hands to the engine. The fixture does not reset it, so a test
// that installs kFakeOps has to assign it before it calls UD_TM_Start.
int64_t g_fakeUnix;
int fakeGet(int64_t* sec) {
    *sec = g_fakeUnix;
    return 0;
}
// Answers -1 where fakeGet answers 0, and stores nothing, so the fake clock keeps the value the
// test gave it.
int fakeSet(int64_t) { return -1; }
const KRN_SYSCLOCK_OPS kFakeOps = {fakeGet, fakeSet};

class TimeKeeping : public ::testing::Test {
protected:
    // The fake clock is set to 100000 before UD_TM_Init runs, since stamps take their host_ms from
    // it; that is where the 100000 expected in several tests comes from. The resets also bring the
    // event counters of the doubles back to a known start.
    void SetUp() override {
        KRN_ClockSetFake(100000);
        KRN_SystemTimeReset();
        nav_time_doubles_reset();
        entry_call_log_reset();
        UD_TM_Init();
    }
    // The clock hooks are process-wide, so they are put back here; otherwise the next test in the
    // same binary would still run on the fake time. Tests that install a trace sink take it out
    // themselves.
    void TearDown() override {
        KRN_ClockSetSystemOps(nullptr);
        KRN_ClockSetReal();
    }
    // Builds a stamp with a valid epoch at 1000 ms. UD_TM_InitStruct runs first to fill what is
    // not set here, such as host_ms and the fraction, so the assignments must come after it. Tests
    // that need a weaker or stronger stamp overwrite uncertainty and quality afterwards.
    static UD_TM_time known(uint16_t week, uint32_t tow, uint16_t source) {
        UD_TM_time s;
        UD_TM_InitStruct(&s, 0);
        s.week = week;
        s.tow_ms = tow;
        s.source = source;
        s.epoch_ms = 1000;
        s.epoch_sub = 0;
        s.flags = UD_TM_FLAG_EPOCH_VALID;
        s.uncertainty = 100000;
        s.quality = 1;
        return s;
    }
};

TEST_F(TimeKeeping, InitStructClearsOrCopies) {
    UD_TM_time s;
    // Filled with a pattern first, so that a field UD_TM_InitStruct forgets to write shows up as
    // 0x55 bytes and not as a lucky zero.
    memset(&s, 0x55, sizeof s);
    UD_TM_InitStruct(&s, 0);
    // An unknown stamp is not all zeros: epoch -2, time of week and uncertainty all ones, and week
    // 0xFFFF mean unknown, because 0 is a valid epoch and time of week.
    EXPECT_EQ(s.epoch_ms, -2);
    EXPECT_EQ(s.epoch_sub, 0xFFFFFFFEu);
    EXPECT_EQ(s.tow_ms, 0xFFFFFFFFu);
    EXPECT_EQ(s.week, 0xFFFF);
    EXPECT_EQ(s.uncertainty, 0xFFFFFFFFu);
    EXPECT_EQ(s.quality, 0);
    EXPECT_EQ(s.source, 0);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.tow_frac, 0.0);
    EXPECT_EQ(s.host_ms, 100000);
    UD_TM_data.current = known(2449, 5000, 7);
    UD_TM_data.current.tow_frac = 0.25;
    // With source 4 the week, time of week, fraction and epoch come from the current time, but
    // uncertainty and quality start out unknown: the caller has to state how good its own stamp
    // is.
    UD_TM_InitStruct(&s, 4);
    EXPECT_EQ(s.week, 2449);
    EXPECT_EQ(s.tow_ms, 5000u);
    EXPECT_EQ(s.tow_frac, 0.25);
    EXPECT_EQ(s.epoch_ms, 1000);
    EXPECT_EQ(s.uncertainty, 0xFFFFFFFFu);
    EXPECT_EQ(s.quality, 0);
    EXPECT_EQ(s.source, 4);
    UD_TM_time out;
    EXPECT_EQ(UD_TM_GetTime(nullptr), 0);
    UD_TM_Init();
    // After UD_TM_Init there is no current time, and a result of 0 tells the caller so.
    EXPECT_EQ(UD_TM_GetTime(&out), 0);
}

// The fraction stays in 0 to below 1 and whole milliseconds carry into the week. First row: 0 +
// 0.1 - 0.25 = -0.15 ms, so one millisecond is borrowed, which leaves a fraction of 0.85 and a
// time of week of -1, that is 604799999 of week 2448.
TEST_F(TimeKeeping, AddMillisecondsTable) {
    struct {
        uint16_t week;
        uint32_t tow;
        double frac, add;
        uint16_t wantWeek;
        uint32_t wantTow;
        double wantFrac;
    } cases[] = {
        {2449, 0, 0.1, -0.25, 2448, 604799999, 0.85},
        {2449, 604799999, 0.0, 1.0, 2450, 0, 0.0},
        {0xFFFF, 604799999, 0.0, 1.0, 0xFFFF, 0, 0.0},       // unknown week stays unknown
        {0xFFFF, 0, 0.5, -1.0, 0xFFFF, 604799999, 0.5},
        {2449, 0xFFFFFFFF, 0.0, 5.0, 2449, 0xFFFFFFFF, 0.0}, // unknown time of week stays unknown
        {2449, 1000, 0.75, 2.5, 2449, 1003, 0.25},
        {2449, 1000, 0.25, -1000.5, 2448, 604799999, 0.75},
        {2449, 5000, 0.25, -1000.5, 2449, 3999, 0.75},
    };
    for (auto& c : cases) {
        // Only the three fields under test are filled and the rest are zero, so the result cannot
        // depend on the epoch or the flags.
        UD_TM_time s{};
        s.week = c.week;
        s.tow_ms = c.tow;
        s.tow_frac = c.frac;
        UD_TM_AddMStoTow(c.add, &s);
        EXPECT_EQ(s.week, c.wantWeek) << c.tow << " " << c.add;
        EXPECT_EQ(s.tow_ms, c.wantTow) << c.tow << " " << c.add;
        // Compared with a tolerance because sums such as 0.1 - 0.25 + 1 are not exact in binary.
        EXPECT_NEAR(s.tow_frac, c.wantFrac, 1e-9);
    }
}

// The result is the given time minus the current one in milliseconds, limited to one week either
// way. From 1000 ms in week 2449, week 2450 at 1000 gives exactly 604800000, while 1001 already
// gives the limit mark 604800001. An unknown week or time of week gives the negative mark.
TEST_F(TimeKeeping, DifferenceToCurrentTimeTable) {
    EXPECT_EQ(UD_TM_DiffToCurrentTime(2449, 0), 2147483647);   // no time
    UD_TM_data.current = known(2449, 1000, 7);
    struct {
        uint16_t week;
        uint32_t tow;
        int32_t want;
    } cases[] = {
        {2451, 0, 604800001},         {2447, 604799999, -604800001}, {0xFFFF, 5, -604800001},
        {2449, 0xFFFFFFFF, -604800001}, {2449, 2500, 1500},         {2448, 604799000, -2000},
        {2450, 1000, 604800000},      {2450, 1001, 604800001},       {2448, 1000, -604800000},
        {2448, 999, -604800001},
    };
    for (auto& c : cases)
        EXPECT_EQ(UD_TM_DiffToCurrentTime(c.week, c.tow), c.want) << c.week << " " << c.tow;
    // A current stamp with a time of week but no week counts as no time at all, so the answer is
    // the same 2147483647 as after UD_TM_Init.
    UD_TM_data.current.week = 0xFFFF;
    EXPECT_EQ(UD_TM_DiffToCurrentTime(2449, 0), 2147483647);
}

TEST_F(TimeKeeping, DifferenceToCurrentEpoch) {
    // With 16 sub-counts to the millisecond, a sub-count of 8 is half a millisecond in the cases
    // below.
    RM_RF_data.sub_per_ms = 16;
    EXPECT_EQ(UD_TM_DiffToCurrentEpoch(5, 0), 2147483647);
    UD_TM_data.current = known(2449, 1000, 7);
    // Epoch -2 is the mark for an unknown epoch, so it gives the out-of-range value and is not
    // taken as a distance of -1002 ms.
    EXPECT_EQ(UD_TM_DiffToCurrentEpoch(-2, 0), -604800001);
    EXPECT_EQ(UD_TM_DiffToCurrentEpoch(1002, 8), 3);   // 2.5 ms rounds up
    // Rounding adds 0.5 and then cuts towards zero, so it is not symmetric: +2.5 becomes 3, but a
    // whole -2 becomes -1.5 and then -1. Code that compares against small negative distances has
    // to allow for this.
    EXPECT_EQ(UD_TM_DiffToCurrentEpoch(998, 0), -1);   // -2 + 0.5 truncated
    EXPECT_EQ(UD_TM_DiffToCurrentEpoch(1000 + 604800001, 0), 604800001);
    // The first epoch minus the second: 5.0 - 3.5 = 1.5 ms.
    EXPECT_DOUBLE_EQ(UD_TM_GetDeltaEpoch3(5, 0, 3, 8), 1.5);
    // Across the wrap of the 32-bit millisecond count.
    EXPECT_DOUBLE_EQ(UD_TM_GetDeltaEpoch3(-2147483647 - 1, 0, 2147483647, 0), 1.0);
    RM_RF_data.sub_per_ms = 0;   // not configured: whole milliseconds only
    EXPECT_DOUBLE_EQ(UD_TM_GetDeltaEpoch3(5, 3, 3, 8), 2.0);
}

TEST_F(TimeKeeping, OffersAndEvents) {
    UD_TM_time s = known(2449, 604800000, UD_TM_SRC_TOW_PRECISE);
    UD_TM_SetTime(&s);   // the end of the week itself is accepted
    EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_TOW_PRECISE);
    // 604800000 is the full length of a week, so the stored stamp is carried over to week 2450 at
    // 0 ms.
    EXPECT_EQ(UD_TM_data.current.week, 2450);
    EXPECT_EQ(UD_TM_data.current.tow_ms, 0u);
    EXPECT_EQ(g_rmTimeEvents, 1);
    // The same value that UD_TM_DiffToCurrentTime gives for an unknown week, so whoever receives
    // the event can tell a first time from a jump.
    EXPECT_EQ(g_rmLastDeltaTime, -604800001);   // there was no time before
    EXPECT_EQ(UD_TM_data.current.host_ms, 100000);

    s = known(2449, 604800001, UD_TM_SRC_TOW_PRECISE);
    // The higher quality rules out ranking as the reason for the refusal: the time of week is one
    // millisecond past the end of the week.
    s.quality = 9;
    UD_TM_SetTime(&s);   // refused
    EXPECT_EQ(UD_TM_data.current.tow_ms, 0u);
    EXPECT_EQ(g_rmTimeEvents, 1);

    // A forced stamp is taken as it is.
    s = known(2000, 5, UD_TM_SRC_FORCED);
    // Differs from the fake clock's 100000, which shows that the host stamp of a forced time is
    // kept and not renewed. Such a time also raises no event.
    s.host_ms = 77;
    UD_TM_SetTime(&s);
    EXPECT_EQ(UD_TM_data.current.week, 2000);
    EXPECT_EQ(UD_TM_data.current.host_ms, 77);
    EXPECT_EQ(g_rmTimeEvents, 1);

    // Time jump: old minus new.
    UD_TM_data.current = known(2449, 10000, UD_TM_SRC_HOST);
    UD_TM_data.current.uncertainty = UD_TM_UNC_CAP;
    // The rank is held apart from the stamp. A test that writes the current time directly renews
    // it here, as the next offer would otherwise be weighed against the rank of the time before.
    TM_internal_data.rank = TM_calculateRank(&UD_TM_data.current);
    s = known(2449, 12000, UD_TM_SRC_TOW_PRECISE);
    UD_TM_SetTime(&s);
    // 10000 - 12000 = -2000. Both stamps carry epoch 1000, so the epoch difference is 0.
    EXPECT_EQ(g_rmLastDeltaTime, -2000);
    EXPECT_EQ(g_rmLastDeltaEpoch, 0);
}

TEST_F(TimeKeeping, RealTimeClockNotRankedOverDecodedTime) {
    RM_RF_data.sub_per_ms = 16;
    UD_TM_data.current = known(2449, 10000, UD_TM_SRC_TOW_APPROX);
    UD_TM_time s = known(2449, 50000, UD_TM_SRC_RTC);
    // Uncertainty and quality are made far better than those of the current time, so only the kind
    // of source can make this offer lose.
    s.uncertainty = 1;
    s.quality = 100;
    s.epoch_ms = 1500;
    UD_TM_SetTime(&s);
    EXPECT_EQ(UD_TM_data.current.tow_ms, 10000u);
    EXPECT_EQ(UD_TM_data.current.epoch_ms, 1000);
    EXPECT_EQ(g_rmTimeEvents, 0);
    // With the propagate flag the current time follows to the stamp's epoch.
    UD_TM_data.current.flags |= UD_TM_FLAG_PROPAGATE;
    UD_TM_SetTime(&s);
    // The offer's epoch lies 500 ms after the current one, so 10000 becomes 10500. The offer's own
    // 50000 is not used, and the flag is cleared, so it serves for one step only.
    EXPECT_EQ(UD_TM_data.current.tow_ms, 10500u);
    EXPECT_EQ(UD_TM_data.current.epoch_ms, 1500);
    EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_PROPAGATED);
    EXPECT_FALSE(UD_TM_data.current.flags & UD_TM_FLAG_PROPAGATE);
}

TEST_F(TimeKeeping, StartSeedsFromHostClock) {
    g_fakeUnix = 1797499800;   // 2026-12-17 09:30:00 UTC
    KRN_ClockSetSystemOps(&kFakeOps);
    UD_TM_Start();   // first start: only marks the last good fix
    EXPECT_EQ(UD_TM_data.current.source, 0);
    // The first start leaves a validity bit in both NVRAM and flash; the second start finds it and
    // reads the host clock.
    EXPECT_TRUE(RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD] & 0x20);
    EXPECT_TRUE(RM_NV_data.flash[RM_NV_FLASH_VALIDITY_WORD] & 0x20);
    UD_TM_Start();
    const UD_TM_time& c = UD_TM_data.current;
    EXPECT_EQ(c.source, UD_TM_SRC_HOST);
    EXPECT_EQ(c.week, 2449);
    // 1797499800 - 315964800 = 1481535000 s since the GPS start. Taking off 2449 weeks of 604800 s
    // leaves 379800 s, and the 18 leap seconds make it 379818 s.
    EXPECT_EQ(c.tow_ms, 379818000u);   // `date -u` and 18 leap seconds
    EXPECT_EQ(c.uncertainty, UD_TM_UNC_CAP);
    EXPECT_EQ(c.quality, 5);
    EXPECT_EQ(g_rmTimeEvents, 1);
    UD_UTC_calendar cal{};
    UD_TM_GetUTCTime(&cal);
    // The way back to UTC has to take the 18 seconds off again to land on 09:30:00 exactly.
    EXPECT_EQ(UD_TM_UTC_to_YYMMDD(&cal), (26 << 9) | (12 << 5) | 17);
    EXPECT_EQ(UD_TM_UTC_to_HHMM(&cal), (9 << 6) | 30);
    EXPECT_EQ(UD_TM_UTC_to_MS(&cal), 0);
}

std::string g_trace;
// Appends, so a second, unwanted line also shows in a comparison. Each case has to clear g_trace
// first.
void traceSink(const char* text) { g_trace += text; }

// A taken time that moves a known week is said in one trace line, the week
// before, the week after and the source, in the same 1024-week cycle too;
// the week next to it reached as the time of week crosses a week's end, on
// or back, is no move, nor is an unknown week before.
TEST_F(TimeKeeping, EveryMoveOfAKnownWeekIsSaidSaveAWeeksEnd) {
    KRN_TraceSetSink(traceSink);
    // What counts is how far the time moves, not only the week number. 2100/604799000 to 2101/500
    // is 1500 ms forward and stays silent; 2100/302400000 to 2101/302400000 is a whole week and is
    // said.
    struct Case {
        uint16_t week;
        uint32_t tow;
        uint16_t to_week;
        uint32_t to_tow;
        bool said;
    } cases[] = {
        {2100, 604799000, 2101, 500, false},
        {2100, 500, 2099, 604799000, false},
        {2100, 302400000, 2100, 302500000, false},
        {0xFFFF, 302400000, 2048, 302400000, false},
        {2100, 302400000, 2101, 302400000, true},
        {2100, 100000, 2101, 500000000, true},
        {2100, 604799000, 2102, 500, true},
        {2100, 302400000, 2048, 302400000, true},
        {2100, 302400000, 2559, 302400000, true},
        {2048, 1000, 2047, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.week) + "/" + std::to_string(c.tow) + " -> " + std::to_string(c.to_week) +
                     "/" + std::to_string(c.to_tow));
        UD_TM_Init();
        UD_TM_data.current = known(c.week, c.tow, UD_TM_SRC_HOST);
        // The old time is given the capped uncertainty so that the offer outranks it; a refused
        // offer would never reach the week check.
        UD_TM_data.current.uncertainty = UD_TM_UNC_CAP;
        g_trace.clear();
        UD_TM_time s = known(c.to_week, c.to_tow, UD_TM_SRC_TOW_PRECISE);
        UD_TM_SetTime(&s);
        // The trace means something only if the offer was taken, hence an assertion that ends the
        // test.
        ASSERT_EQ(UD_TM_data.current.week, c.to_week);
        EXPECT_EQ(g_trace, c.said ? "WARNING: TM_updateTime: week " + std::to_string(c.week) + " moved to week " +
                                        std::to_string(c.to_week) + " by a time of source 16\n"
                                  : std::string());
    }
    KRN_TraceSetSink(nullptr);
}

// A week outside 1024 to 4095 is refused from every source that offers a
// full week, with or without a time before: the time stays as it was, no
// time event, one trace line; the bound's own weeks are taken.
TEST_F(TimeKeeping, WeeksOutsideThePlausibleBoundAreRefusedFromEverySource) {
    KRN_TraceSetSink(traceSink);
    const uint16_t sources[] = {UD_TM_SRC_LGF,    UD_TM_SRC_RTC,  UD_TM_SRC_ASSIST,     UD_TM_SRC_HOST,
                                UD_TM_SRC_FORCED, UD_TM_SRC_WEEK, UD_TM_SRC_TOW_PRECISE};
    for (uint16_t source : sources)
        for (bool before : {false, true}) {
            // 1023 and 4096 are the nearest weeks outside the bound, and 0xFFFE sits right beside
            // 0xFFFF, the mark for an unknown week.
            for (uint16_t week : {0, 3, 292, 1023, 4096, 4388, 0x7FFF, 0xFFFE}) {
                SCOPED_TRACE("source " + std::to_string(source) + ", week " + std::to_string(week) +
                             (before ? ", a time before" : ", no time before"));
                UD_TM_Init();
                if (before) {
                    UD_TM_data.current = known(1316, 518400000, UD_TM_SRC_HOST);
                    UD_TM_data.current.uncertainty = UD_TM_UNC_CAP;
                }
                // A copy, not a reference, because the checks below compare the state after the
                // call with the one before it.
                const UD_TM_time was = UD_TM_data.current;
                g_rmTimeEvents = 0;
                g_trace.clear();
                UD_TM_time s = known(week, 518460000, source);
                UD_TM_SetTime(&s);
                EXPECT_EQ(UD_TM_data.current.week, was.week);
                EXPECT_EQ(UD_TM_data.current.tow_ms, was.tow_ms);
                EXPECT_EQ(UD_TM_data.current.source, was.source);
                EXPECT_EQ(g_rmTimeEvents, 0);
                EXPECT_EQ(g_trace, "WARNING: UD_TM_SetTime: time of source " + std::to_string(source) +
                                       " refused: week " + std::to_string(week) +
                                       " is outside weeks 1024 to 4095\n");
            }
            for (uint16_t week : {1024, 1316, 4095}) {
                UD_TM_Init();
                g_trace.clear();
                // UD_TM_Init has just removed any earlier time, so ranking cannot get in the way
                // and only the bound decides.
                UD_TM_time s = known(week, 518460000, source);
                UD_TM_SetTime(&s);
                EXPECT_EQ(UD_TM_data.current.week, week) << source << " " << week;
                EXPECT_EQ(g_trace.find("UD_TM_SetTime"), std::string::npos) << g_trace;
            }
        }
    KRN_TraceSetSink(nullptr);
}

// The host clock seeds the time only from a date of 1980 to 2079 (the
// calendar's two-digit years) whose week lies within the bound: a clock
// never set (1970), one of 1985 or 2064, or one past 2079 (which would read
// as 20xx) gives no time and one trace line.
TEST_F(TimeKeeping, HostClockOutsideThePlausibleWeeksGivesNoTime) {
    KRN_TraceSetSink(traceSink);
    KRN_ClockSetSystemOps(&kFakeOps);
    // GPS week and second of week to seconds since 1970 (18 leap seconds,
    // the engine's count without a UTC page).
    auto unix = [](int64_t week, int64_t tow_s) { return 315964800 + week * 604800 + tow_s - 18; };
    // The helper above gives, for week 1024 and 100 s, 315964800 + 619315200 + 100 - 18 =
    // 935280082.
    struct Case {
        const char* what;
        int64_t unix;
        uint16_t week;   // 0xFFFF: no time
        // Text that the single trace line must contain, or null when no line may appear. The space
        // after the week number keeps "week 292 " from matching a longer number.
        const char* line;
    } cases[] = {
        {"never set", 0, 0xFFFF, "year 1970"},
        {"1979-12-31", 315446400, 0xFFFF, "year 1979"},
        {"week 0", unix(0, 3600), 0xFFFF, "week 0 "},
        {"week 292", unix(292, 518400), 0xFFFF, "week 292 "},
        {"week 1023", unix(1023, 604000), 0xFFFF, "week 1023 "},
        {"week 1024", unix(1024, 100), 1024, nullptr},
        {"week 1316", unix(1316, 518400), 1316, nullptr},
        {"week 4095", unix(4095, 1000), 4095, nullptr},
        {"week 4096", unix(4096, 1000), 0xFFFF, "week 4096 "},
        {"week 4388", unix(4388, 1000), 0xFFFF, "week 4388 "},
        {"2080-01-01", 3471292800, 0xFFFF, "year 2080"},
        {"2100-06-01", 4115491200, 0xFFFF, "year 2100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device's clock is 32-bit: it ends in January 2038.
        if (sizeof(time_t) < 8 && c.unix > INT32_MAX)
            continue;
        UD_TM_Init();
        // The first start after UD_TM_Init would only set the validity marks. With the host-time
        // bit set by hand, a single start reads the clock.
        RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD] |= RM_NV_VALID_HOST_TIME;
        g_fakeUnix = c.unix;
        g_trace.clear();
        UD_TM_Start();
        EXPECT_EQ(UD_TM_data.current.week, c.week);
        EXPECT_EQ(UD_TM_data.current.source, c.week == 0xFFFF ? UD_TM_SRC_NONE : UD_TM_SRC_HOST);
        if (c.line) {
            EXPECT_NE(g_trace.find(c.line), std::string::npos) << g_trace;
            EXPECT_EQ(std::count(g_trace.begin(), g_trace.end(), '\n'), 1) << g_trace;
        } else {
            EXPECT_EQ(g_trace, "");
        }
    }
    KRN_TraceSetSink(nullptr);
}

// The UTC words of the fix are those of the time rounded to the nearest
// millisecond, not cut: a time a fraction below the second reads as that
// second, across a day and a week too.
TEST_F(TimeKeeping, UtcWordsAreRoundedToTheMillisecond) {
    // The ms word counts milliseconds within the minute, up to 59999, which still fits 16 bits.
    // Example: 379817999 + 0.5 rounds to 379818000 and reads 09:30 with 0 ms, while + 0.4999 stays
    // at 379817999 and reads 09:29 with 59999 ms.
    struct Case {
        uint32_t tow_ms;
        double frac;
        uint16_t yymmdd, hhmm, ms;
    } cases[] = {
        // 2026-12-17 09:30:00 UTC is week 2449, 379818000 ms (18 leap seconds).
        {379817999, 0.6, (26 << 9) | (12 << 5) | 17, (9 << 6) | 30, 0},
        {379817999, 0.5, (26 << 9) | (12 << 5) | 17, (9 << 6) | 30, 0},
        {379817999, 0.4999, (26 << 9) | (12 << 5) | 17, (9 << 6) | 29, 59999},
        {379818123, 0.5, (26 << 9) | (12 << 5) | 17, (9 << 6) | 30, 124},
        {379818123, 0.0, (26 << 9) | (12 << 5) | 17, (9 << 6) | 30, 123},
        // The last millisecond of week 2449: week 2450 starts 2026-12-19
        // 23:59:42 UTC.
        {604799999, 0.7, (26 << 9) | (12 << 5) | 19, (23 << 6) | 59, 42000},
        {604799999, 0.3, (26 << 9) | (12 << 5) | 19, (23 << 6) | 59, 41999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tow_ms) + " + " + std::to_string(c.frac));
        UD_TM_Init();
        TM_UTCcorr();
        UD_TM_data.current = known(2449, c.tow_ms, UD_TM_SRC_FIX);
        UD_TM_data.current.tow_frac = c.frac;
        UD_UTC_calendar cal{};
        UD_TM_GetUTCTime(&cal);
        EXPECT_EQ(UD_TM_UTC_to_YYMMDD(&cal), c.yymmdd);
        EXPECT_EQ(UD_TM_UTC_to_HHMM(&cal), c.hhmm);
        EXPECT_EQ(UD_TM_UTC_to_MS(&cal), c.ms);
        // Rounding is for the calendar words alone; if it were written back, each readout would
        // shift the engine's time.
        EXPECT_EQ(UD_TM_data.current.tow_ms, c.tow_ms) << "the time itself is kept";
    }
}

TEST_F(TimeKeeping, ClockCorrectionFromFix) {
    UD_TM_data.current = known(2449, 604799999, UD_TM_SRC_PROPAGATED);
    UD_TM_data.current.epoch_ms = 4242;
    // 604799999 + 1.25 runs past the week's end by 0.25 ms: week 2450, 0 ms, fraction 0.25. The
    // reference taken next also sees the second correction further down.
    UD_TM_SetMsCorrection(1.25, 300, UD_TM_SRC_FIX);
    const UD_TM_time& c = UD_TM_data.current;
    EXPECT_EQ(c.week, 2450);
    EXPECT_EQ(c.tow_ms, 0u);
    EXPECT_NEAR(c.tow_frac, 0.25, 1e-12);
    EXPECT_EQ(c.source, UD_TM_SRC_FIX);
    EXPECT_EQ(c.uncertainty, 300u);
    EXPECT_EQ(RM_TT_data.flags, RM_TT_PPS_DUE | RM_TT_PHASE_DUE);
    // A correction from a fix also records the current epoch and its uncertainty as the anchor.
    EXPECT_EQ(TM_internal_data.anchor_epoch_ms, 4242);
    EXPECT_EQ(TM_internal_data.anchor_uncertainty, 300u);
    EXPECT_EQ(g_rmTimeEvents, 1);
    // Old minus new in whole milliseconds, across the change of week: from the last millisecond of
    // 2449 to the first of 2450.
    EXPECT_EQ(g_rmLastDeltaTime, -1);
    // Pseudorange correction: no time-transfer flags, no anchor.
    RM_TT_data.flags = 0;
    // 0.25 - 0.5 = -0.25 ms borrows a millisecond and goes back over the week's start, to
    // 604799999 with fraction 0.75 in week 2449. The anchor keeps 300, not this call's 400.
    UD_TM_SetMsCorrection(-0.5, 400, UD_TM_SRC_PR_CORR);
    EXPECT_EQ(RM_TT_data.flags, 0);
    EXPECT_EQ(TM_internal_data.anchor_uncertainty, 300u);
    EXPECT_NEAR(c.tow_frac, 0.75, 1e-12);
    EXPECT_EQ(c.tow_ms, 604799999u);
    EXPECT_EQ(c.week, 2449);
}

TEST_F(TimeKeeping, GpsTimeAtOtherEpochs) {
    RM_RF_data.sub_per_ms = 16;
    UD_TM_time out;
    EXPECT_EQ(UD_TM_GpsTimeAtEpoch(&out, 0, 0), 0);
    UD_TM_data.current = known(2449, 100000, UD_TM_SRC_FIX);
    UD_TM_data.current.epoch_ms = 50000;
    UD_TM_data.current.tow_frac = 0.25;
    // 40 s before: back by the full 40 s.
    ASSERT_EQ(UD_TM_GpsTimeAtEpoch(&out, 10000, 0), 1);
    EXPECT_EQ(out.tow_ms, 60000u);
    EXPECT_EQ(out.week, 2449);
    // The time worked out for another epoch carries no source and no known uncertainty; the
    // current stamp's values are not passed on with it.
    EXPECT_EQ(out.source, 0);
    EXPECT_EQ(out.uncertainty, 0xFFFFFFFFu);
    EXPECT_EQ(out.epoch_ms, 10000);
    // Across the start of the week.
    UD_TM_data.current.tow_ms = 30000;
    // The sub-count 8 of 16 adds half a millisecond to the fraction 0.25. 30000 - 40000 = -10000
    // ms falls before the week's start and becomes 604790000 in week 2448.
    ASSERT_EQ(UD_TM_GpsTimeAtEpoch(&out, 10000, 8), 1);
    EXPECT_EQ(out.week, 2448);
    EXPECT_EQ(out.tow_ms, 30000u + 604800000u - 40000u);
    EXPECT_NEAR(out.tow_frac, 0.75, 1e-9);
    // Forward across the end of the week.
    UD_TM_data.current.tow_ms = 604799000;
    // The epoch lies 2000 ms ahead: 604799000 + 2000 = 604801000, which is 1000 ms into week 2450.
    ASSERT_EQ(UD_TM_GpsTimeAtEpoch(&out, 52000, 0), 1);
    EXPECT_EQ(out.week, 2450);
    EXPECT_EQ(out.tow_ms, 1000u);
    // Unknown week stays unknown.
    UD_TM_data.current.week = 0xFFFF;
    ASSERT_EQ(UD_TM_GpsTimeAtEpoch(&out, 52000, 0), 1);
    EXPECT_EQ(out.week, 0xFFFF);
}

TEST_F(TimeKeeping, PlatformEpochFromHostClock) {
    EXPECT_EQ(UD_TM_PlatformEpochToEpoch(), -2);
    UD_TM_data.current = known(2449, 1000, UD_TM_SRC_FIX);
    // Chosen close to the top of the signed range: 1000 ms of host time later the count passes
    // 2147483647 and wraps to -2147483296. The expected value is added up unsigned because signed
    // overflow is undefined in C++.
    UD_TM_data.current.epoch_ms = 2147483000;
    UD_TM_data.current.host_ms = 100000;
    KRN_ClockAdvance(1000);
    EXPECT_EQ(UD_TM_PlatformEpochToEpoch(), (int32_t)(2147483000u + 1000u));
}

TEST_F(TimeKeeping, DebugMessage) {
    UD_DBG_init();
    UD_UP_data.uncertainty = 12.5;
    UD_TM_data.current = known(2449, 1000, UD_TM_SRC_FIX);
    // Above the signed 32-bit limit, so the value comes out right only if it is converted to
    // double as unsigned.
    UD_TM_data.current.uncertainty = 3000000000u;
    NavState.mode = NAV_MODE_FIX_VALID;
    UD_DBG_send();
    EXPECT_EQ(UD_DBG_data[0], 0x0603);
    EXPECT_EQ(UD_DBG_data[1] & 0x1F, 3);
    EXPECT_EQ(UD_DBG_data[2], 15);
    EXPECT_EQ(UD_DBG_data[3], 7);
    // Each packed double takes three words, hence the starts at 4, 7 and 10. The packed form holds
    // fewer digits than a double, so the large uncertainty is checked with a tolerance of 2.
    EXPECT_DOUBLE_EQ(QPOSLIB_DBL_qbp2dbl(UD_DBG_data + 4), 4.0);
    EXPECT_DOUBLE_EQ(QPOSLIB_DBL_qbp2dbl(UD_DBG_data + 7), 12.5);
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(UD_DBG_data + 10), 3000000000.0, 2.0);
    EXPECT_EQ(UD_DBG_data[16], UD_TM_SRC_FIX);
    for (int k : {13, 14, 15, 17})
        EXPECT_EQ(UD_DBG_data[k], 0) << k;
    NavState.mode = 0;
    UD_DBG_send();
    // Without a valid fix mode the same field carries 100.0 in place of 4.0.
    EXPECT_DOUBLE_EQ(QPOSLIB_DBL_qbp2dbl(UD_DBG_data + 4), 100.0);
}

TEST_F(TimeKeeping, PackedDateExample) {
    UD_UTC_calendar cal{};
    cal.year = 12;
    cal.month = 3;
    cal.day = 2;
    // 12 * 512 + 3 * 32 + 2 = 6144 + 96 + 2 = 6242. The year is the two-digit one.
    EXPECT_EQ(UD_TM_UTC_to_YYMMDD(&cal), 6242);
}

}  // namespace
