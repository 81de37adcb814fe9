// System-time policy through the clock seams: threshold, offset, set rate,
// valid time, get rate and statistics; date conversion against fixed epochs.
#include <gtest/gtest.h>

#include <vector>

#include "krn_clock.h"
#include "krn_time.h"
#include "krn_trace.h"

#if __has_include("engine_diag_double.h")
#include "engine_diag_double.h"
#define HAVE_DIAG_DOUBLE 1
#endif

namespace {

// Tests place this clock at a chosen distance from the time they pass in, then look at g_sets to
// see whether the policy wrote to it. A successful fake_set also moves it, so the next call sees a
// corrected clock. It stands still otherwise: KRN_ClockAdvance moves only the engine's millisecond
// clock, by which the rates and the valid time are measured.
int64_t g_sys;                  // the fake wall clock, seconds
std::vector<int64_t> g_sets;    // every setting made
bool g_failSet;

int fake_get(int64_t *sec)
{
    *sec = g_sys;
    return 0;
}

int fake_set(int64_t sec)
{
    // Fails before anything is recorded, so g_sets and g_sys keep their values.
    if (g_failSet) {
        errno = EPERM;
        return -1;
    }
    g_sets.push_back(sec);
    g_sys = sec;
    return 0;
}

const KRN_SYSCLOCK_OPS kFakeOps = {fake_get, fake_set};

const int64_t kY2000 = 946684800;   // 2000-01-01T00:00:00Z
const int64_t kGpsEpoch = 315964800;   // 1980-01-06T00:00:00Z

// Does no range check, so tests can build impossible dates. Weekday stays 0 even for 2000-01-01, a
// Saturday, and such dates are still accepted for setting.
KRN_SYSTEMTIME date(int y, int mo, int d, int h, int mi, int s)
{
    KRN_SYSTEMTIME t = {(int16_t)y, (int16_t)mo, 0, (int16_t)d, (int16_t)h, (int16_t)mi,
                        (int16_t)s, 0};
    return t;
}

struct SysTime : ::testing::Test {
    void SetUp() override
    {
        // Counters and times of earlier settings would otherwise carry over and upset the rate and
        // count checks.
        KRN_SystemTimeReset();
        KRN_ClockSetSystemOps(&kFakeOps);
        KRN_ClockSetFake(1000000);
        g_sets.clear();
        g_failSet = false;
        g_sys = kY2000;
#ifdef HAVE_DIAG_DOUBLE
        engine_diag_double_reset();
#endif
    }
    void TearDown() override
    {
        KRN_ClockSetSystemOps(nullptr);
        KRN_ClockSetReal();
        KRN_SystemTimeReset();
    }
};

TEST_F(SysTime, EngineClockIsTheDaemonClock)
{
    EXPECT_EQ(KRN_GetTime(), 1000000u);
    KRN_ClockAdvance(5);
    EXPECT_EQ(KRN_GetTime(), 1000005u);
    KRN_ClockSetFake(0xFFFFFFFFu);
    // 0xFFFFFFFF + 2 in 32 bits gives 1.
    KRN_ClockAdvance(2);
    EXPECT_EQ(KRN_GetTime(), 1u);   // wraps after about 49.7 days
}

struct ThresholdCase {
    int64_t sysOffset;   // system clock minus the received time, seconds
    int result;
    bool set;
};

class Threshold : public SysTime, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(Threshold, OnlyAClockMoreThanTwoSecondsOffIsSet)
{
    // As the tests use them, the arguments are: setting allowed, reading allowed, offset in ms,
    // set rate in seconds, valid time in ms after a setting, get rate in seconds. Zero in the last
    // four means no offset and no limit.
    KRN_SystemTimeConfigEx(1, 1, 0, 0, 0, 0);
    g_sys = kY2000 + 3600 + GetParam().sysOffset;
    KRN_SYSTEMTIME t = date(2000, 1, 1, 1, 0, 0);
    // With sysOffset 3 the clock reads kY2000 + 3603 against a received 3600; 3 exceeds 2, so it
    // is set back to 3600. A difference of 2 either way returns -1, which here means nothing was
    // set.
    EXPECT_EQ(KRN_SetSystemTime(&t), GetParam().result);
    if (GetParam().set) {
        ASSERT_EQ(g_sets.size(), 1u);
        EXPECT_EQ(g_sets[0], kY2000 + 3600);
    } else {
        EXPECT_TRUE(g_sets.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Threshold,
                         ::testing::Values(ThresholdCase{0, -1, false}, ThresholdCase{2, -1, false},
                                           ThresholdCase{-2, -1, false}, ThresholdCase{3, 0, true},
                                           ThresholdCase{-3, 0, true},
                                           ThresholdCase{86400, 0, true}));

TEST_F(SysTime, OffsetIsAddedWhenSetting)
{
    KRN_SystemTimeConfigEx(1, 1, 18000, 0, 0, 0);
    // Twenty years off, so the threshold cannot be what stops the first setting.
    g_sys = kGpsEpoch;
    KRN_SYSTEMTIME t = date(2000, 1, 1, 0, 0, 0);
    EXPECT_EQ(KRN_SetSystemTime(&t), 0);
    ASSERT_EQ(g_sets.size(), 1u);
    // 18000 ms is 18 s. The second call must compare against the received time plus this offset,
    // or it would find 18 s of error and set again.
    EXPECT_EQ(g_sets[0], kY2000 + 18);
    // Now 18 s ahead of the received time, as configured: nothing to do.
    EXPECT_EQ(KRN_SetSystemTime(&t), -1);
    EXPECT_EQ(g_sets.size(), 1u);
}

TEST_F(SysTime, SettingNotAllowed)
{
    KRN_SystemTimeConfig(0, 1);
    g_sys = 0;
    KRN_SYSTEMTIME t = date(2000, 1, 1, 0, 0, 0);
    EXPECT_EQ(KRN_SetSystemTime(&t), -1);
    // A null pointer asks only whether setting is allowed: -1 here, 0 once it is enabled below,
    // and no clock is written either way.
    EXPECT_EQ(KRN_SetSystemTime(nullptr), -1);
    QPOS_SYSTIME q = {0, 1, 6, 1, 0, 0, 0};
    EXPECT_EQ(QPOS_SetSysTime(&q), -1);
    EXPECT_EQ(QPOS_SetSysTime(nullptr), -1);
    EXPECT_TRUE(g_sets.empty());
    KRN_SystemTimeConfig(1, 0);
    EXPECT_EQ(KRN_SetSystemTime(nullptr), 0);
    EXPECT_EQ(QPOS_SetSysTime(nullptr), 0);
    KRN_SYSTEMTIME out;
    EXPECT_EQ(KRN_GetSystemTime(&out), -1);
    EXPECT_EQ(KRN_GetSystemTime(nullptr), -1);
    EXPECT_EQ(QPOS_GetSysTime(nullptr), -1);
}

TEST_F(SysTime, SetRateRefusesASecondSettingWithinTheRate)
{
    KRN_SystemTimeConfigEx(1, 1, 0, 60, 0, 0);
    g_sys = 0;
    KRN_SYSTEMTIME t = date(2000, 1, 1, 0, 0, 0);
    EXPECT_EQ(KRN_SetSystemTime(&t), 0);
    // Puts the clock wrong again, so that only the rate can refuse the next call. A rate of 60
    // refuses at 59999 ms and allows at 60000.
    g_sys = 0;
    KRN_ClockAdvance(59999);
    EXPECT_EQ(KRN_SetSystemTime(&t), -1);
    EXPECT_EQ(g_sets.size(), 1u);
    KRN_ClockAdvance(1);
    EXPECT_EQ(KRN_SetSystemTime(&t), 0);
    EXPECT_EQ(g_sets.size(), 2u);
}

TEST_F(SysTime, ValidTimeRefusesReadingsAfterASetting)
{
    KRN_SystemTimeConfigEx(1, 1, 0, 0, 5000, 0);
    g_sys = 0;
    KRN_SYSTEMTIME t = date(2000, 1, 1, 0, 0, 0);
    KRN_SYSTEMTIME out;
    // Readings are allowed before the first setting; the 5000 ms refusal starts with the setting,
    // still holds at 4999 and ends at 5000.
    EXPECT_EQ(KRN_GetSystemTime(&out), 0);
    EXPECT_EQ(KRN_SetSystemTime(&t), 0);
    EXPECT_EQ(KRN_GetSystemTime(&out), -1);
    KRN_ClockAdvance(4999);
    EXPECT_EQ(KRN_GetSystemTime(&out), -1);
    KRN_ClockAdvance(1);
    EXPECT_EQ(KRN_GetSystemTime(&out), 0);
    EXPECT_EQ(out.year, 2000);
}

TEST_F(SysTime, GetRateLimitsHowOftenTheSetPathReadsTheClock)
{
    KRN_SystemTimeConfigEx(1, 1, 0, 0, 0, 10);
    KRN_SYSTEMTIME t = date(2000, 1, 1, 0, 0, 0);
    g_sys = kY2000;
    EXPECT_EQ(KRN_SetSystemTime(&t), -1);   // read: in step, nothing to set
    // Now far off, so a call that did read the clock would set it. The -1 below therefore comes
    // from the get rate of 10 s.
    g_sys = 0;
    KRN_ClockAdvance(9999);
    EXPECT_EQ(KRN_SetSystemTime(&t), -1);   // refused before reading
    EXPECT_TRUE(g_sets.empty());
    KRN_ClockAdvance(1);
    EXPECT_EQ(KRN_SetSystemTime(&t), 0);
    // Counts real reads only: the first and third calls, not the refused one.
    EXPECT_EQ(_dwGetCount, 2u);
}

TEST_F(SysTime, FailedSettingIsReportedAsFailure)
{
    std::string out;
    static std::string *sink;
    // The sink is a plain function pointer and cannot capture, so it reaches the local string
    // through this static. It must be detached before the string goes away.
    sink = &out;
    KRN_TraceSetSink([](const char *t) { *sink += t; });
    KRN_SystemTimeConfigEx(1, 1, 0, 0, 0, 0);
    g_sys = 0;
    g_failSet = true;
    KRN_SYSTEMTIME t = date(2000, 1, 1, 0, 0, 0);
    EXPECT_EQ(KRN_SetSystemTime(&t), -1);
    // Only settings that succeed are counted.
    EXPECT_EQ(_dwSetCount, 0u);
    KRN_TraceSetSink(nullptr);
    EXPECT_NE(out.find("errno=1"), std::string::npos);
}

TEST_F(SysTime, SettingIsTracedWithOffsetAndDifference)
{
    std::string out;
    static std::string *sink;
    sink = &out;
    KRN_TraceSetSink([](const char *t) { *sink += t; });
    KRN_SystemTimeConfigEx(1, 1, -2000, 0, 0, 0);
    // The clock is 10 s ahead of the received 12:34:56 and the offset asks for 2 s behind, so the
    // difference is 10 + 2 = 12 s. The trace shows the received time, while the value set is
    // 12:34:54.
    g_sys = kY2000 + 12 * 3600 + 34 * 60 + 56 + 10;
    KRN_SYSTEMTIME t = date(2000, 1, 1, 12, 34, 56);
    EXPECT_EQ(KRN_SetSystemTime(&t), 0);
    KRN_TraceSetSink(nullptr);
    EXPECT_NE(out.find("\nINFO: KRN_SetSystemTime() set system time to 12:34:56, offset "
                       "-2000ms (diff=12s)\n\n"),
              std::string::npos);
    EXPECT_EQ(g_sets[0], kY2000 + 12 * 3600 + 34 * 60 + 56 - 2);
}

#ifdef HAVE_DIAG_DOUBLE
TEST_F(SysTime, StatisticsForTheFirstFiveCallsThenDaily)
{
    KRN_SystemTimeConfigEx(1, 1, 0, 0, 0, 0);
    KRN_SYSTEMTIME t = date(2000, 1, 1, 0, 0, 0);
    g_sys = kY2000;
    EXPECT_EQ(KRN_SetSystemTime(&t), -1);   // nothing set yet: no statistics
    EXPECT_TRUE(g_systemTimeDiagCalls.empty());
    g_sys = kY2000 - 4;
    EXPECT_EQ(KRN_SetSystemTime(&t), 0);
    ASSERT_EQ(g_systemTimeDiagCalls.size(), 1u);
    // The call that set nothing also read the clock, hence two reads and one setting.
    EXPECT_EQ(g_systemTimeDiagCalls[0].getCount, 2u);
    EXPECT_EQ(g_systemTimeDiagCalls[0].setCount, 1u);
    EXPECT_EQ(g_systemTimeDiagCalls[0].msSinceSet, 0u);
    EXPECT_EQ(g_systemTimeDiagCalls[0].diffMs, -4000);
    // The setting made report one; the calls at +1000 to +4000 ms make reports two to five, and
    // those at +5000 and +6000 make none.
    for (int i = 0; i < 6; ++i) {
        KRN_ClockAdvance(1000);
        KRN_SetSystemTime(&t);
    }
    ASSERT_EQ(g_systemTimeDiagCalls.size(), 5u);
    EXPECT_EQ(g_systemTimeDiagCalls[4].msSinceSet, 4000u);
    EXPECT_EQ(g_systemTimeDiagCalls[4].diffMs, 0);
    // The last report was at +4000 ms; now at +6000 ms.
    KRN_ClockAdvance(86400000u - 2000u - 1u);
    // The next report is due a day after the last, at 4000 + 86400000 = 86404000 ms. This call
    // comes at 86403999, one millisecond early.
    KRN_SetSystemTime(&t);
    EXPECT_EQ(g_systemTimeDiagCalls.size(), 5u);
    KRN_ClockAdvance(1);
    KRN_SetSystemTime(&t);
    EXPECT_EQ(g_systemTimeDiagCalls.size(), 6u);
}
#endif

TEST_F(SysTime, EngineDateConversions)
{
    KRN_SystemTimeConfigEx(1, 1, 0, 0, 0, 0);
    g_sys = 0;
    QPOS_SYSTIME q = {0, 1, 6, 1, 0, 0, 59999};   // 2000-01-01 00:00:59.999
    EXPECT_EQ(QPOS_SetSysTime(&q), 0);
    ASSERT_EQ(g_sets.size(), 1u);
    // The 59999 ms are cut to 59 whole seconds, not rounded up to 60.
    EXPECT_EQ(g_sets[0], kY2000 + 59);

    g_sys = kY2000 + 86399;   // 2000-01-01 23:59:59, a Saturday
    QPOS_SYSTIME out;
    EXPECT_EQ(QPOS_GetSysTime(&out), 0);
    // The engine's year counts from 2000, and its seconds are folded into msInMinute, so 59 s
    // reads back as 59000.
    EXPECT_EQ(out.year, 0);
    EXPECT_EQ(out.month, 1);
    EXPECT_EQ(out.weekday, 6);
    EXPECT_EQ(out.day, 1);
    EXPECT_EQ(out.hour, 23);
    EXPECT_EQ(out.minute, 59);
    EXPECT_EQ(out.msInMinute, 59000);

    g_sys = kGpsEpoch;
    KRN_SYSTEMTIME k;
    EXPECT_EQ(KRN_GetSystemTime(&k), 0);
    EXPECT_EQ(k.year, 1980);
    EXPECT_EQ(k.month, 1);
    EXPECT_EQ(k.day, 6);
    EXPECT_EQ(k.weekday, 0);   // a Sunday
    EXPECT_EQ(k.milliseconds, 0);

    // 2016-12-31 23:59:60 (a leap second) is set as the next second.
    g_sys = 0;
    KRN_SYSTEMTIME leap = date(2016, 12, 31, 23, 59, 60);
    EXPECT_EQ(KRN_SetSystemTime(&leap), 0);
    // This is 2017-01-01 00:00:00 UTC: second 60 simply carries over.
    EXPECT_EQ(g_sets.back(), 1483228800);
}

TEST_F(SysTime, ImplausibleDatesAreRefused)
{
    KRN_SystemTimeConfigEx(1, 1, 0, 0, 0, 0);
    // Far from the dates below, so a refusal comes from the date and not from the threshold.
    g_sys = 0;
    // Each entry breaks one field. Second 61 is refused although 60 passes as a leap second, and
    // 1969 lies before the epoch.
    KRN_SYSTEMTIME bad[] = {date(2000, 13, 1, 0, 0, 0), date(2000, 0, 1, 0, 0, 0),
                            date(2000, 1, 0, 0, 0, 0), date(2000, 1, 1, 24, 0, 0),
                            date(2000, 1, 1, 0, 60, 0), date(2000, 1, 1, 0, 0, 61),
                            date(1969, 1, 1, 0, 0, 0)};
    for (auto &b : bad)
        EXPECT_EQ(KRN_SetSystemTime(&b), -1);
    // 61000 ms is second 61 again, this time in the engine's own format.
    QPOS_SYSTIME q = {0, 1, 6, 1, 0, 0, 61000};
    EXPECT_EQ(QPOS_SetSysTime(&q), -1);
    EXPECT_TRUE(g_sets.empty());
}

} // namespace
