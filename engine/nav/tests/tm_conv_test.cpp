// Time conversions and ranking: GPS <-> UTC against the published
// leap-second list and a table made with `date -u`, leap-second display,
// week rollover, defaults, ranking and acceptance rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nav_time_doubles.h"
#include "rm_core.h"
#include "rm_tt.h"
#include "tm_conv.h"
#include "ud_tm.h"
#include "vr_test.h"

namespace {

// Signed 64-bit on purpose: week 2449 times this is about 1.48e12 ms, far beyond 32 bits, and
// differences taken with it may go negative.
const int64_t MSW = 604800000;
// Unix time of 1980-01-06 00:00:00 UTC. Unix = GPS seconds + this - (GPS - UTC).
const int64_t GPS_EPOCH_UNIX = 315964800;

// Entries are kept in ascending order of unix. gpsMinusUtc lets the last match win and
// broadcastFor reads the entry before an event, so an unsorted list would break both.
struct Leap {
    int64_t unix;   // start of the first UTC day with the new count
    int tai;        // TAI - UTC from then on
};

// The published list (NTP seconds, TAI - UTC).
std::vector<Leap> readLeapList() {
    std::vector<Leap> out;
    // If the file is absent the loop reads nothing and the vector stays empty; the callers assert
    // on its size before they use it.
    std::ifstream f("/usr/share/zoneinfo/leap-seconds.list");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        long long ntp;
        int tai;
        // NTP counts from 1900, so 2208988800 s are taken off to reach 1970. Example: 3692217600
        // becomes 1483228800, which is 2017-01-01, with TAI - UTC = 37. Text after the two numbers
        // is ignored.
        if (is >> ntp >> tai)
            out.push_back({ntp - 2208988800LL, tai});
    }
    return out;
}

// Walks the whole list and keeps the last entry that starts at or before `unix`; an instant before
// the first entry gets 10. TAI is ahead of GPS by a constant 19 s, so 37 in the list means GPS -
// UTC = 18.
int gpsMinusUtc(const std::vector<Leap>& list, int64_t unix) {
    int tai = 10;
    for (const Leap& l : list)
        if (unix >= l.unix)
            tai = l.tai;
    return tai - 19;
}

// One table line: a UTC calendar reading, the GPS week and time of week (ms) of the same instant,
// and GPS - UTC in seconds. The seconds field is 60 in a row that lies inside an inserted leap
// second.
struct Row {
    int Y, M, D, h, m, s, ms;
    uint16_t week;
    uint32_t tow;
    int off;
    std::string text;
};

// A line that does not give all ten numbers is skipped without a message, so the caller checks the
// row count. The digits after the decimal point are read as an integer: they must be three, since
// ".5" would count as 5 ms.
std::vector<Row> readTable() {
    std::vector<Row> out;
    std::ifstream f(vrtest::source_dir() + "/engine/nav/tests/data/gps_utc_table.txt");
    std::string line;
    while (std::getline(f, line)) {
        Row r;
        unsigned week;
        unsigned long tow;
        if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d %u %lu %d", &r.Y, &r.M, &r.D, &r.h, &r.m, &r.s,
                   &r.ms, &week, &tow, &r.off) == 10) {
            r.week = (uint16_t)week;
            r.tow = (uint32_t)tow;
            r.text = line;
            out.push_back(r);
        }
    }
    return out;
}

// The code under test keeps its state in globals (UD_TM_data, TM_internal_data, g_sdbUtc). Loops
// call this for each case so that no case inherits the stamp, rank or leap parameters of the one
// before.
void reset() {
    nav_time_doubles_reset();
    UD_TM_Init();
}

// UTC parameters a satellite would broadcast around an instant: the nearest
// event of the list when it lies within 100 weeks, else no pending change.
void broadcastFor(const std::vector<Leap>& list, int64_t unix, uint16_t week) {
    const Leap* best = nullptr;
    int64_t bestD = 0;
    // Starts at 1 because the count before the event is read from the preceding entry, (best - 1).
    for (size_t k = 1; k < list.size(); ++k) {
        if (list[k].unix <= GPS_EPOCH_UNIX)
            continue;
        // The distance is absolute, so a past event is as good a candidate as a coming one;
        // between two equally near events the earlier stays.
        int64_t d = std::llabs(list[k].unix - unix);
        if (!best || d < bestD) {
            best = &list[k];
            bestD = d;
        }
    }
    SDB_UTC& u = g_sdbUtc;
    u = SDB_UTC{};
    u.rx_tow_s = 0;
    u.rx_week = week;
    // Week numbers in the UTC parameters carry only their low 8 bits, here and in wn_lsf below.
    u.wn_t = week & 0xFF;
    u.source = 0;
    int now = gpsMinusUtc(list, unix);
    // An 8-bit week tells past from future only within about 128 weeks; the limit of 100 keeps the
    // announced event inside that range.
    if (best && bestD < 100 * 604800) {
        // The change happens at the end of the day before best->unix. For 2017-01-01 this gives
        // day 13509 since the GPS epoch: week 1929, sent as 1929 & 255 = 137, and day 7, with
        // Sunday as day 1.
        int64_t dayIndex = (best->unix - 86400 - GPS_EPOCH_UNIX) / 86400;   // the event's UTC day
        u.dt_ls = (int16_t)((best - 1)->tai - 19);
        u.dt_lsf = (int16_t)(best->tai - 19);
        u.wn_lsf = (uint16_t)((dayIndex / 7) & 0xFF);
        u.dn = (uint16_t)(dayIndex % 7 + 1);
    } else {
        // With equal counts before and after, the event week and day have no effect on the offset;
        // they only need to be in range.
        u.dt_ls = u.dt_lsf = (int16_t)now;
        u.wn_lsf = (uint16_t)(week & 0xFF);
        u.dn = 1;
    }
}

// Sets week and time of week only. A test that depends on source, epoch, quality or uncertainty
// must set them itself afterwards.
UD_TM_time stampAt(uint16_t week, uint32_t tow) {
    UD_TM_time s;
    UD_TM_InitStruct(&s, 0);
    s.week = week;
    s.tow_ms = tow;
    return s;
}

// Checks each row in a circle: the table's offset against the list, GPS to UTC, then UTC back to
// GPS. The leap parameters come from the list, so an error in the table and one in the conversion
// cannot hide each other easily.
TEST(TimeConversion, TableAgainstLeapListAndDate) {
    std::vector<Leap> list = readLeapList();
    ASSERT_GT(list.size(), 20u) << "leap-seconds.list not readable";
    std::vector<Row> rows = readTable();
    // An exact count, because readTable drops unreadable lines silently.
    ASSERT_EQ(rows.size(), 33u);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        reset();
        const bool leapRow = r.s == 60;
        int64_t gpsMs = (int64_t)r.week * MSW + r.tow;
        // In a row with second 60 the old offset still applies, so `unix` already lands on the
        // first second of the next day. For 2016-12-31 23:59:60 with offset 17 it is 1483228800,
        // where the list says 18; one second less gives 17 and the right day. Hence the `unix - 1`
        // below.
        int64_t unix = gpsMs / 1000 + GPS_EPOCH_UNIX - r.off;
        // The table's offset is the list's.
        EXPECT_EQ(r.off, gpsMinusUtc(list, leapRow ? unix - 1 : unix));
        broadcastFor(list, unix, r.week);
        UD_TM_data.current = stampAt(r.week, r.tow);
        UD_TM_data.current.source = UD_TM_SRC_FORCED;
        // Derives the working leap parameters from g_sdbUtc and the current time, so both must be
        // in place before this call.
        TM_UTCcorr();

        // GPS -> UTC.
        UD_UTC_calendar cal{};
        UD_TM_time s = stampAt(r.week, r.tow);
        UD_TM_gps_to_utc(&cal, &s);
        EXPECT_EQ(cal.year, r.Y % 100);
        EXPECT_EQ(cal.month, r.M);
        EXPECT_EQ(cal.day, r.D);
        EXPECT_EQ(cal.hour, r.h);
        EXPECT_EQ(cal.minute, r.m);
        // The field holds seconds and milliseconds of the minute together; an inserted second
        // therefore reads 60000 to 60999.
        EXPECT_EQ(cal.ms, (uint32_t)(r.s * 1000 + r.ms));
        int64_t dayUnix = (leapRow ? unix - 1 : unix);
        // Day 0 plus 4 is Thursday when Sunday is 0.
        EXPECT_EQ(cal.weekday, ((dayUnix / 86400) + 4) % 7);   // 1970-01-01 was a Thursday
        EXPECT_NEAR(cal.utc_offset, r.off, 1e-9);
        // Packed as year in the bits from 9 up, month in bits 5 to 8 and day in bits 0 to 4:
        // 2005-04-02 is 2560 + 128 + 2 = 2690.
        EXPECT_EQ(UD_TM_UTC_to_YYMMDD(&cal), (uint16_t)(((r.Y % 100) << 9) | (r.M << 5) | r.D));
        EXPECT_EQ(UD_TM_UTC_to_HHMM(&cal), (uint16_t)((r.h << 6) | r.m));
        // Even the largest value, 60999 in a leap second, fits 16 bits.
        EXPECT_EQ(UD_TM_UTC_to_MS(&cal), (uint16_t)(r.s * 1000 + r.ms));

        // UTC -> GPS with the same parameters.
        UD_UTC_calendar in{};
        in.year = (uint16_t)(r.Y % 100);
        in.month = (uint16_t)r.M;
        in.day = (uint16_t)r.D;
        in.hour = (uint16_t)r.h;
        in.minute = (uint16_t)r.m;
        in.ms = (uint32_t)(r.s * 1000 + r.ms);
        // TM_UTCtoGPS takes the leap parameters from the calendar it is given, not from the
        // working set of TM_UTCcorr, so they are copied in here.
        in.leap_now = g_sdbUtc.dt_ls;
        in.leap_future = g_sdbUtc.dt_lsf;
        in.leap_week = g_sdbUtc.wn_lsf;
        in.leap_day = g_sdbUtc.dn;
        uint16_t wk = 0;
        uint32_t tow = 0;
        TM_UTCtoGPS(&in, &wk, &tow);
        // The way back must also keep 23:59:60 apart from the 00:00:00 that follows, although both
        // are one day's length after midnight.
        EXPECT_EQ(wk, r.week);
        EXPECT_EQ(tow, r.tow);

        // Calendar to GPS without leap seconds.
        if (!leapRow) {
            // The calendar reading is taken as if it were GPS time, so the offset is removed from
            // the expected value. Leap rows are left out: without leap seconds, second 60 has no
            // time of its own.
            int64_t g = gpsMs - (int64_t)r.off * 1000;
            UD_TM_YYMMDD_HHMMMS_to_GPS((uint16_t)r.Y, (uint16_t)r.M, (uint16_t)r.D, (uint16_t)r.h,
                                       (uint16_t)r.m, (uint16_t)(r.s * 1000 + r.ms), &wk, &tow);
            EXPECT_EQ(wk, g / MSW);
            EXPECT_EQ(tow, g % MSW);
        }
    }
}

TEST(TimeConversion, DefaultsAreTheLatestPublishedLeapSecond) {
    std::vector<Leap> list = readLeapList();
    ASSERT_GE(list.size(), 2u);
    const Leap& last = list.back();
    // Same derivation as in broadcastFor: the day that ends with the change, counted from the GPS
    // epoch.
    int64_t dayIndex = (last.unix - 86400 - GPS_EPOCH_UNIX) / 86400;
    reset();
    TM_UTCcorr();   // no database record
    EXPECT_EQ(TM_internal_data.leap_now, last.tai - 19);
    EXPECT_EQ(TM_internal_data.leap_future, last.tai - 19);
    EXPECT_EQ(TM_internal_data.leap_week, (dayIndex / 7) % 256);
    EXPECT_EQ(TM_internal_data.leap_day, dayIndex % 7 + 1);
    // The literals repeat the values derived above, so the test fails both when the defaults
    // change and when the installed list gains a newer entry.
    EXPECT_EQ(TM_internal_data.leap_now, 18);
    EXPECT_EQ(TM_internal_data.leap_week, 137);
    EXPECT_EQ(TM_internal_data.leap_day, 7);
    EXPECT_DOUBLE_EQ(TM_internal_data.utc_offset, 18.0);
    // The flag tells that the offset rests on a database record, so it must be clear while the
    // defaults are in use.
    EXPECT_TRUE(UD_TM_data.time_flags == 0 || !(UD_TM_data.time_flags & UD_TM_TF_UTC_DB));

    // A database record that holds only defaults is not used either.
    g_sdbUtc = SDB_UTC{-1, 0xFFFF, 15, 589824, 34, 232, 4, 15, 0.0, 0.0, SDB_UTC_SOURCE_DEFAULTS};
    // The record says 15 s; still reading 18 proves that its source mark, not its content, decides
    // that it is ignored.
    TM_UTCcorr();
    EXPECT_EQ(TM_internal_data.leap_now, 18);

    // With defaults, 2026-12-17 09:30:00.250 UTC reads right.
    UD_UTC_calendar cal{};
    // 379818.25 s less 18 s is 4 days, 9 h 30 min and 0.25 s into the week, a Thursday.
    UD_TM_time s = stampAt(2449, 379818250);
    UD_TM_gps_to_utc(&cal, &s);
    EXPECT_EQ(cal.year, 26);
    EXPECT_EQ(cal.month, 12);
    EXPECT_EQ(cal.day, 17);
    EXPECT_EQ(cal.hour, 9);
    EXPECT_EQ(cal.minute, 30);
    EXPECT_EQ(cal.ms, 250u);
}

// Leap second in the middle of a week (ΔtLS 15 -> 16 at the end of
// Wednesday): shown as 23:59:60 for the whole inserted second.
TEST(TimeConversion, InsertedSecondMidWeek) {
    reset();
    // Day 4 is Wednesday, as Sunday is 1. Its end is 4 x 86400 s in UTC and 15 s later in GPS
    // time, so the inserted second covers 15000 to 15999 ms past that day count and midnight comes
    // at 16000.
    g_sdbUtc = SDB_UTC{0, 1000, 15, 0, 1000 & 0xFF, 1000 & 0xFF, 4, 16, 0.0, 0.0, 0};
    UD_TM_data.current = stampAt(1000, 0);
    TM_UTCcorr();
    struct {
        uint32_t tow;
        uint16_t weekday, hour, minute;
        uint32_t ms;
    } cases[] = {
        {4 * 86400000u + 14000, 3, 23, 59, 59000},
        {4 * 86400000u + 14999, 3, 23, 59, 59999},
        {4 * 86400000u + 15000, 3, 23, 59, 60000},
        {4 * 86400000u + 15500, 3, 23, 59, 60500},
        {4 * 86400000u + 15999, 3, 23, 59, 60999},
        {4 * 86400000u + 16000, 4, 0, 0, 0},
        {4 * 86400000u + 17000, 4, 0, 0, 1000},
    };
    // No reset per case: the parameters are set once, and the conversion must choose the old or
    // the new count from each stamp alone.
    for (auto& c : cases) {
        SCOPED_TRACE(c.tow);
        UD_UTC_calendar cal{};
        UD_TM_time s = stampAt(1000, c.tow);
        UD_TM_gps_to_utc(&cal, &s);
        EXPECT_EQ(cal.weekday, c.weekday);
        EXPECT_EQ(cal.hour, c.hour);
        EXPECT_EQ(cal.minute, c.minute);
        EXPECT_EQ(cal.ms, c.ms);
    }
}

// A removed second (ΔtLS 18 -> 17 at the end of Tuesday): 23:59:58 is
// followed by 00:00:00, both ways.
TEST(TimeConversion, RemovedSecond) {
    reset();
    const uint16_t wk = 2500;
    g_sdbUtc = SDB_UTC{0, wk, 18, 0, wk & 0xFF, wk & 0xFF, 3, 17, 0.0, 0.0, 0};
    UD_TM_data.current = stampAt(wk, 0);
    TM_UTCcorr();
    // With the old count this instant would be midnight. As 23:59:59 is left out, midnight comes
    // at ev - 1000, and ev already reads 00:00:01.
    const uint32_t ev = 3 * 86400000u + 18000u;   // GPS time of the end of Tuesday before the change
    struct {
        uint32_t tow;
        uint16_t weekday, hour, minute;
        uint32_t ms;
    } cases[] = {{ev - 2000, 2, 23, 59, 58000}, {ev - 1001, 2, 23, 59, 58999}, {ev - 1000, 3, 0, 0, 0},
                 {ev, 3, 0, 0, 1000}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.tow);
        UD_UTC_calendar cal{};
        UD_TM_time s = stampAt(wk, c.tow);
        UD_TM_gps_to_utc(&cal, &s);
        EXPECT_EQ(cal.weekday, c.weekday);
        EXPECT_EQ(cal.hour, c.hour);
        EXPECT_EQ(cal.minute, c.minute);
        EXPECT_EQ(cal.ms, c.ms);
        // And back.
        cal.leap_now = 18;
        cal.leap_future = 17;
        cal.leap_week = wk & 0xFF;
        cal.leap_day = 3;
        uint16_t w2;
        uint32_t t2;
        // The inverse must choose the count by the calendar date: Wednesday 00:00:00 takes 17, and
        // 3 x 86400 + 17 s is ev - 1000 ms, while Tuesday 23:59:58 still takes 18.
        TM_UTCtoGPS(&cal, &w2, &t2);
        EXPECT_EQ(w2, wk);
        EXPECT_EQ(t2, c.tow);
    }
}

// A change announced across the wrap of the 8-bit week (now 250, event 20)
// is not applied early.
TEST(TimeConversion, EventWeekAcrossEightBitWrap) {
    reset();
    // The difference has to be taken modulo 256: 20 - 250 = -230, which is 26 weeks ahead.
    // Compared as plain numbers, 20 would look past and the offset would be 19 already.
    const uint16_t now = 2042, ev = 2068;   // 2042 & 255 = 250, 2068 & 255 = 20
    g_sdbUtc = SDB_UTC{0, now, 18, 0, now & 0xFF, ev & 0xFF, 3, 19, 0.0, 0.0, 0};
    UD_TM_data.current = stampAt(now, 5000);
    TM_UTCcorr();
    UD_UTC_calendar cal{};
    UD_TM_time s = stampAt(now, 5000);
    UD_TM_gps_to_utc(&cal, &s);
    EXPECT_NEAR(cal.utc_offset, 18.0, 1e-12);
    EXPECT_EQ(cal.ms, 60000u - 13000u);   // 23:59:47 of the Saturday before
    // The parameters were derived 26 weeks earlier and are not refreshed; the conversion itself
    // has to find that this stamp lies in the inserted second and the next one, 1 s later, after
    // it.
    s = stampAt(ev, 3 * 86400000u + 18000);
    UD_TM_gps_to_utc(&cal, &s);
    EXPECT_EQ(cal.ms, 60000u);
    s = stampAt(ev, 3 * 86400000u + 19000);
    UD_TM_gps_to_utc(&cal, &s);
    EXPECT_NEAR(cal.utc_offset, 19.0, 1e-12);
    EXPECT_EQ(cal.hour, 0);
    EXPECT_EQ(cal.ms, 0u);
}

// The A1 term uses the signed time from the reference, also when the
// reference lies ahead of the current time.
TEST(TimeConversion, DriftTermWithReferenceAhead) {
    reset();
    // Offset = 18 + A0 + A1 x (time - reference). With 300000 s against 400000 s the last term is
    // 1e-9 x -100000 = -1e-4 s; an unsigned difference would give a huge positive value.
    g_sdbUtc = SDB_UTC{0, 2449, 18, 400000, 2449 & 0xFF, 137, 7, 18, 1e-6, 1e-9, 0};
    UD_TM_data.current = stampAt(2449, 300000000);   // 300000 s, 100000 s before tot
    TM_UTCcorr();
    EXPECT_NEAR(TM_internal_data.utc_offset, 18.0 + 1e-6 - 1e-4, 1e-12);
    // One week earlier than the reference week, across the 8-bit wrap.
    g_sdbUtc.wn_t = 0;
    // The time of week equals the reference's, so only the week term is left. 255 against 0 must
    // count as one week back, -604800 s, and not as 255 weeks ahead.
    UD_TM_data.current = stampAt(2559, 400000000);   // 2559 & 255 = 255
    TM_UTCcorr();
    EXPECT_NEAR(TM_internal_data.utc_offset, 18.0 + 1e-6 + 1e-9 * (0.0 - 604800.0), 1e-12);
    EXPECT_TRUE(UD_TM_data.time_flags & UD_TM_TF_UTC_DB);
}

// With no time known, three calls in a row read 0, 1000 and 2000 ms of the first minute of
// 1980-01-06: the calendar stays valid and still moves on.
TEST(TimeConversion, WithoutTimeTheCalendarCountsFromTheEpoch) {
    reset();
    for (uint32_t k = 0; k < 3; ++k) {
        UD_UTC_calendar cal{};
        UD_TM_GetUTCTime(&cal);
        EXPECT_EQ(cal.year, 80);
        EXPECT_EQ(cal.month, 1);
        EXPECT_EQ(cal.day, 6);
        EXPECT_EQ(cal.hour, 0);
        EXPECT_EQ(cal.minute, 0);
        EXPECT_EQ(cal.ms, k * 1000);
    }
}

TEST(TimeConversion, WorkedExamples) {
    reset();
    UD_UTC_calendar cal{};
    cal.year = 12;
    cal.month = 1;
    cal.day = 1;
    cal.leap_now = 15;
    cal.leap_future = 15;
    uint16_t wk;
    uint32_t tow;
    // 2012-01-01 is a Sunday, so the time of week is just the 15 leap seconds. The event week and
    // day stay 0, which does no harm while both counts are equal.
    TM_UTCtoGPS(&cal, &wk, &tow);
    EXPECT_EQ(wk, 1669);
    EXPECT_EQ(tow, 15000u);
    UD_TM_YYMMDD_HHMMMS_to_GPS(1980, 1, 6, 0, 0, 0, &wk, &tow);
    EXPECT_EQ(wk, 0);
    EXPECT_EQ(tow, 0u);
    // Takes the full year, unlike the two-digit year of the calendar struct. Friday 12:30:30 is 5
    // x 86400 + 45030 = 477030 s.
    UD_TM_YYMMDD_HHMMMS_to_GPS(2012, 3, 2, 12, 30, 30000, &wk, &tow);
    EXPECT_EQ(wk, 1677);
    EXPECT_EQ(tow, 477030000u);
}

// Calendar date to GPS time (no leap seconds) by the Gregorian rule; the
// expected values are those of `date -u -d DATE +%s` less 315964800 s.
TEST(TimeConversion, CalendarToGpsAcrossCenturyYears) {
    // 2100 and 2200 are not leap years, 2000 and 2400 are. The rows at 2100-02-28 23:59:59 and
    // 2100-03-01 differ by one second, 86399 to 86400 s, so a 29 February inserted there would
    // show at once.
    const struct {
        uint16_t Y, M, D, h, m, ms;
        uint16_t week;
        uint32_t tow;
    } rows[] = {
        {1980, 1, 6, 0, 0, 0, 0, 0},
        {2000, 2, 29, 12, 0, 0, 1051, 216000000},
        {2000, 3, 1, 0, 0, 0, 1051, 259200000},
        {2099, 12, 31, 23, 59, 59000, 6260, 431999000},
        {2100, 2, 28, 23, 59, 59000, 6269, 86399000},
        {2100, 3, 1, 0, 0, 0, 6269, 86400000},
        {2100, 3, 1, 0, 0, 30000, 6269, 86430000},
        {2100, 12, 31, 12, 0, 0, 6312, 475200000},
        {2104, 2, 29, 0, 0, 0, 6477, 432000000},
        {2200, 3, 1, 6, 0, 0, 11486, 540000000},
        {2400, 2, 29, 0, 0, 0, 21922, 172800000},
        {2400, 3, 1, 0, 0, 0, 21922, 259200000},
    };
    for (const auto& r : rows) {
        uint16_t wk = 0;
        uint32_t tow = 0;
        UD_TM_YYMMDD_HHMMMS_to_GPS(r.Y, r.M, r.D, r.h, r.m, r.ms, &wk, &tow);
        EXPECT_EQ(wk, r.week) << r.Y << "-" << r.M << "-" << r.D;
        EXPECT_EQ(tow, r.tow) << r.Y << "-" << r.M << "-" << r.D;
    }
}

// 10-bit broadcast weeks resolve to the cycle nearest the reference week;
// a reference before the 1999 rollover or after the plausible bound is
// refused and the fixed cycle taken.
TEST(TimeConversion, BroadcastWeekRollover) {
    // From week 2449, 914 gives 1938 (511 back) and 913 gives 1937, exactly 512 back: a tie goes
    // to the earlier cycle. 912 would be 513 back, so it becomes 2960, 511 ahead. References 1023
    // and 4096 are refused, 1024 and 4095 accepted; a refused one gives 2048 plus the broadcast
    // week.
    struct {
        uint16_t ref;       // 0xFFFF: no time at all
        uint16_t week10;
        uint16_t full;
    } cases[] = {
        {0xFFFF, 0, 2048},   {0xFFFF, 401, 2449}, {0xFFFF, 1023, 3071},
        {2449, 401, 2449},   {2449, 400, 2448},   {2449, 402, 2450},
        {2048, 1023, 2047},  {2047, 0, 2048},     {1500, 476, 1500},
        {1023, 0, 2048},     {1024, 1023, 1023},  {3071, 0, 3072},
        {2449, 913, 1937},   {2449, 914, 1938},   {2449, 912, 2960},
        {10, 1020, 3068},    {100, 1020, 3068},   {4095, 0, 4096},
        {4096, 0, 2048},     {0x7FFF, 5, 2053},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ref) + " " + std::to_string(c.week10));
        reset();
        if (c.ref != 0xFFFF) {
            UD_TM_data.current = stampAt(c.ref, 1000);
            UD_TM_data.current.source = UD_TM_SRC_HOST;
        }
        uint16_t got = UD_TM_ExtendWeek(c.week10);
        EXPECT_EQ(got, c.full);
        // Whatever cycle is chosen, the ten broadcast bits must come through unchanged.
        EXPECT_EQ(got & 1023, c.week10);
        if (UD_TM_WeekPlausible(c.ref)) {
            EXPECT_LE(std::abs((int)got - (int)c.ref), 512);
        }
    }
    // The reference may come from the history when the current week is unknown.
    reset();
    UD_TM_data.current = stampAt(2449, 1000);
    UD_TM_data.current.source = UD_TM_SRC_HOST;
    // The known week has to be pushed before the current one is wiped on the next line.
    TM_updateHistory();
    UD_TM_data.current.week = UD_TM_WEEK_UNKNOWN;
    EXPECT_EQ(UD_TM_ExtendWeek(401), 2449);
}

TEST(TimeRanking, RankTable) {
    // The ranks follow a weight per source times (quality + 1): source 2 has 8, so quality 1 gives
    // 16. An uncertainty of 0 or 0xFFFFFFFF gives 0, and the unlisted source 40 has weight 1. The
    // last row, 105 x 401 = 42105, does not fit 16 signed bits and is expected as the wrapped,
    // negative value.
    struct {
        uint16_t source, quality;
        uint32_t unc;
        int16_t rank;
    } cases[] = {
        {2, 1, 1000000, 16},    {2, 1, 0xFFFFFFFF, 0}, {5, 0, 1000, 105},  {2, 1, 0, 0},
        {0, 3, 1000, 0},        {1, 0, 5, 1},          {3, 0, 5, 6},       {4, 1, 5, 6},
        {6, 0, 5, 7},           {7, 5, 5, 6},          {8, 2, 5, 15},      {9, 0, 5, 7},
        {10, 0, 5, 1},          {11, 0, 5, 1},         {12, 0, 5, 8},      {13, 0, 5, 3},
        {14, 0, 5, 2},          {15, 1, 5, 4},         {16, 0, 5, 9},      {17, 0, 5, 1},
        {40, 2, 5, 3},          {5, 400, 5, (int16_t)(uint16_t)(105 * 401)},
    };
    for (auto& c : cases) {
        UD_TM_time s{};
        s.source = c.source;
        s.quality = c.quality;
        s.uncertainty = c.unc;
        EXPECT_EQ(TM_calculateRank(&s), c.rank) << c.source << " " << c.quality;
    }
}

// One row of the acceptance test: the current time before the call, the stamp offered, and what
// must hold afterwards.
struct Offer {
    const char* what;
    uint16_t curSource;
    uint32_t curUnc;
    uint16_t curWeek;
    uint32_t curTow;
    uint16_t curFlags;
    uint16_t source, quality;
    uint32_t unc;
    uint16_t week;
    uint32_t tow;
    // In the rows 0 leaves source, week and time of week alone and 2 takes all three from the
    // offer. 1 lies between: a differing broadcast week, for example, replaces week and source but
    // keeps time of week 5000.
    int result;             // TM_updateTime
    uint16_t newSource;     // current source afterwards
    uint16_t newWeek;
    uint32_t newTow;
    uint16_t offerQuality;  // the offered stamp's quality afterwards
};

TEST(TimeRanking, AcceptanceTable) {
    const uint16_t U = 0xFFFF;
    const uint32_t T = 0xFFFFFFFF;
    // The two rows against the rtc enclose the limit for agreement: 700000 - 100001 = 599999 ms
    // raises the offer's quality to 2, 700001 - 100000 = 600001 ms leaves it at 1. Disagreement
    // with assistance lowers it to 0.
    Offer cases[] = {
        {"assistance over a fix time", 6, 100, 2449, 5000, 1, 5, 0, 10, 2449, 9000, 0, 6, 2449, 5000, 0},
        {"assistance, current more certain, week known", 7, 100, 2449, 5000, 1, 5, 0, 1000, 2449, 9000, 0, 7, 2449, 5000, 0},
        {"assistance, current more certain, week unknown", 2, 100, U, 5000, 1, 5, 0, 1000, 2449, 9000, 1, 2, 2449, 5000, 0},
        {"assistance, better", 7, 100000000, 2449, 5000, 1, 5, 1, 1000, 2449, 9000, 2, 5, 2449, 9000, 1},
        {"assistance with quality 0 is not ranked", 7, 100000000, 2449, 5000, 1, 5, 0, 1000, 2449, 9000, 1, 7, 2449, 5000, 0},
        {"broadcast week equal", 8, 100, 2449, 5000, 1, 12, 0, 100, 2449, 7000, 0, 8, 2449, 5000, 0},
        {"broadcast week differs", 8, 100, 2448, 5000, 1, 12, 0, 100, 2449, 7000, 1, 12, 2449, 5000, 0},
        {"approximate tow against rtc, confirmed", 13, 1000000000, 2449, 700000, 1, 2, 1, 1000000, 2449, 100001, 2, 2, 2449, 100001, 2},
        {"approximate tow against rtc, too far", 13, 1000000000, 2449, 700001, 1, 2, 1, 1000000, 2449, 100000, 2, 2, 2449, 100000, 1},
        {"approximate tow disagrees with assistance", 5, 100000, 2449, 5000000, 1, 2, 1, 1000000, 2449, 9000000, 1, 5, 2449, 5000000, 0},
        {"host clock replaced by precise tow", 17, 1000000000, 2449, 5000, 1, 16, 1, 100, 2449, 5200, 2, 16, 2449, 5200, 1},
        {"lower rank, no time: epoch only", 0, T, U, T, 0, 2, 0, 1000000, U, T, 1, 0, U, T, 0},
        {"unknown week stays unknown", 7, 1000000000, U, 604799000, 1, 16, 1, 100, U, 604799500, 1, 16, U, 604799500, 1},
    };
    for (const Offer& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // A reference to the global, so the checks after TM_updateTime see what the call has made
        // of it.
        UD_TM_time& cur = UD_TM_data.current;
        cur = stampAt(c.curWeek, c.curTow);
        cur.source = c.curSource;
        cur.uncertainty = c.curUnc;
        cur.quality = 1;
        cur.flags = c.curFlags;
        cur.epoch_ms = 1000;
        cur.epoch_sub = 0;
        // The rank of the current time is stored apart from the stamp. Writing the stamp directly
        // leaves the old rank behind, so it is computed again before the offer is compared with
        // it.
        TM_internal_data.rank = TM_calculateRank(&cur);
        UD_TM_time s = stampAt(c.week, c.tow);
        s.source = c.source;
        s.quality = c.quality;
        s.uncertainty = c.unc;
        // Same epoch as the current time, so the two times of week compare directly, with no
        // elapsed time between them.
        s.epoch_ms = 1000;
        s.epoch_sub = 0;
        s.flags = UD_TM_FLAG_EPOCH_VALID;
        EXPECT_EQ(TM_updateTime(&s), c.result);
        EXPECT_EQ(cur.source, c.newSource);
        EXPECT_EQ(cur.week, c.newWeek);
        EXPECT_EQ(cur.tow_ms, c.newTow);
        EXPECT_EQ(s.quality, c.offerQuality);
    }
}

TEST(TimeRanking, PropagationSourcesAndUncertaintyGrowth) {
    struct {
        // Propagation turns sources 5, 4 and 7 into 15, 13 and 17, which then stay as they are, so
        // a later ranking still knows the origin; the other sources listed become 8.
        uint16_t from, to;
    } cases[] = {{5, 15}, {15, 15}, {4, 13}, {13, 13}, {7, 17}, {17, 17}, {6, 8}, {2, 8}, {12, 8}, {16, 8}};
    for (auto& c : cases) {
        reset();
        UD_TM_data.current = stampAt(2449, 1000);
        UD_TM_data.current.source = c.from;
        UD_TM_data.current.epoch_ms = 0;
        UD_TM_data.current.epoch_sub = 0;
        UD_TM_data.current.uncertainty = 100;
        TM_propagateTime(10, 0);
        EXPECT_EQ(UD_TM_data.current.source, c.to) << c.from;
        EXPECT_EQ(UD_TM_data.current.tow_ms, 1010u);
    }

    // 1000 ppb: 1 s of chip time adds 50 units; the growth is counted to the
    // epoch the time had before each step.
    reset();
    RM_RF_data.tcxo_ppb = 1000;
    // With 16 sub-units to the millisecond, the 8 passed below are half a millisecond, the 0.5
    // expected in tow_frac.
    RM_RF_data.sub_per_ms = 16;
    UD_TM_time s = stampAt(2449, 604799500);
    s.source = UD_TM_SRC_TOW_PRECISE;
    s.quality = 1;
    s.uncertainty = 100000;
    s.epoch_ms = 0;
    s.epoch_sub = 0;
    s.flags = 1;
    // Must be taken whole: the uncertainty of 100000 is the base of all the sums that follow.
    ASSERT_EQ(TM_updateTime(&s), 2);
    TM_propagateTime(1000, 8);
    EXPECT_EQ(UD_TM_data.current.uncertainty, 100000u);
    EXPECT_EQ(UD_TM_data.current.week, 2450);   // rolled over into the next week
    EXPECT_EQ(UD_TM_data.current.tow_ms, 500u);
    EXPECT_NEAR(UD_TM_data.current.tow_frac, 0.5, 1e-12);
    TM_propagateTime(2000, 8);
    // The first step's second is charged only now, one step late: 100000 + 50.
    EXPECT_EQ(UD_TM_data.current.uncertainty, 100050u);
    EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_PROPAGATED);
    // Capped at 10 s.
    RM_RF_data.tcxo_ppb = 60000;
    // About 23 days in one step. Its growth is not counted until the next call, which is why a
    // step of 1 ms follows before the cap is checked.
    TM_propagateTime(2000 + 2000000000, 8);
    TM_propagateTime(2001 + 2000000000, 8);
    EXPECT_EQ(UD_TM_data.current.uncertainty, UD_TM_UNC_CAP);
}

TEST(TimeRanking, RolloverKeepsUnknownWeek) {
    reset();
    UD_TM_data.current = stampAt(2449, 604800100);
    TM_handle_TOW_rollover();
    EXPECT_EQ(UD_TM_data.current.week, 2450);
    EXPECT_EQ(UD_TM_data.current.tow_ms, 100u);
    // An unknown week must not be counted up: 0xFFFF + 1 in 16 bits would turn it into a plausible
    // week 0.
    UD_TM_data.current = stampAt(UD_TM_WEEK_UNKNOWN, 604800100);
    TM_handle_TOW_rollover();
    EXPECT_EQ(UD_TM_data.current.week, UD_TM_WEEK_UNKNOWN);
    EXPECT_EQ(UD_TM_data.current.tow_ms, 100u);
    // The unknown mark is far larger than a week, so a plain size test would take it for a
    // rollover; neither field may change.
    UD_TM_data.current = stampAt(2449, UD_TM_TOW_UNKNOWN);
    TM_handle_TOW_rollover();
    EXPECT_EQ(UD_TM_data.current.tow_ms, UD_TM_TOW_UNKNOWN);
    EXPECT_EQ(UD_TM_data.current.week, 2449);
}

TEST(TimeRanking, HistoryRingAndDeltas) {
    reset();
    UD_TM_time& c = UD_TM_data.current;
    c = stampAt(2449, 1000);
    c.source = 7;
    c.epoch_ms = 0;
    TM_updateHistory();
    EXPECT_EQ(TM_internal_data.newest, 1);   // the first push writes entry 1
    TM_updateHistory();
    TM_updateHistory();
    EXPECT_EQ(TM_internal_data.count, 3);
    c.week = 2450;
    c.tow_ms = 500;
    c.tow_frac = 0.25;
    c.epoch_ms = 604799500;
    // Deltas are taken against the newest history entry, so this must run before the current time
    // is pushed. One week plus 500 - 1000 ms is 604799500 ms, and tow_frac adds the 0.25.
    TM_update_deltas();
    EXPECT_EQ(UD_TM_data.delta_tow, 604799500);
    EXPECT_DOUBLE_EQ(UD_TM_data.delta_time, 604799500.25);
    EXPECT_DOUBLE_EQ(UD_TM_data.delta_epoch, 604799500.0);
    TM_updateHistory();
    EXPECT_EQ(TM_internal_data.count, 4);
    TM_updateHistory();
    // The ring holds four entries; a fifth push replaces one and the count stays.
    EXPECT_EQ(TM_internal_data.count, 4);
}

TEST(TimeRanking, TimeCheckLowersQuality) {
    reset();
    UD_TM_time& c = UD_TM_data.current;
    c = stampAt(2449, 5000);
    c.source = 8;
    c.quality = 3;
    c.uncertainty = 100;
    // 2 ms away from a current time whose uncertainty is small, enough to count as a mismatch.
    UD_TM_time s = stampAt(2449, 5002);
    TM_checkTime(&s);
    EXPECT_EQ(c.quality, 2);
    EXPECT_TRUE(UD_TM_data.time_flags & UD_TM_TF_TOW_MISMATCH);
    s.tow_ms = 5000;
    TM_checkTime(&s);
    // Agreement clears the flag but does not give back the quality lost before.
    EXPECT_EQ(c.quality, 2);
    EXPECT_FALSE(UD_TM_data.time_flags & UD_TM_TF_TOW_MISMATCH);
}

}  // namespace
