// Time keeping: the engine's one GPS time stamp tied to the chip's
// measurement epoch, the getters and epoch conversions, the UTC calendar and
// packed UTC words, and the user-data debug message (0x0603 kind 7).
#pragma once
#include <cstdint>

#define UD_TM_EPOCH_UNSET   (-2)
#define UD_TM_SUB_UNSET     0xFFFFFFFEu
#define UD_TM_TOW_UNKNOWN   0xFFFFFFFFu
#define UD_TM_WEEK_UNKNOWN  0xFFFFu
#define UD_TM_UNC_UNKNOWN   0xFFFFFFFFu
#define UD_TM_UNC_CAP       1000000000u        // 10 s in 10 ns units
#define UD_TM_MS_PER_WEEK   604800000u
#define UD_TM_L1_HZ         1575420000.0

// Stamp flags.
#define UD_TM_FLAG_EPOCH_VALID 0x0001u
#define UD_TM_FLAG_PROPAGATE   0x0002u
#define UD_TM_FLAG_APPROX_TOW  0x0004u

// `time_flags`.
#define UD_TM_TF_UTC_RECALC   0x0001u
#define UD_TM_TF_TOW_MISMATCH 0x0008u
#define UD_TM_TF_WEEK_KNOWN   0x0020u
#define UD_TM_TF_UTC_DB       0x0040u
#define UD_TM_TF_LEAP_NOW     0x8000u

// Source types.
enum {
    UD_TM_SRC_NONE = 0,
    UD_TM_SRC_LGF = 1,
    UD_TM_SRC_TOW_APPROX = 2,
    UD_TM_SRC_RTC = 4,
    UD_TM_SRC_ASSIST = 5,
    UD_TM_SRC_FIX = 6,
    UD_TM_SRC_HOST = 7,
    UD_TM_SRC_PROPAGATED = 8,
    UD_TM_SRC_FORCED = 10,
    UD_TM_SRC_PR_CORR = 11,
    UD_TM_SRC_WEEK = 12,
    UD_TM_SRC_RTC_PROP = 13,
    UD_TM_SRC_ACQ_EPOCH = 14,
    UD_TM_SRC_ASSIST_PROP = 15,
    UD_TM_SRC_TOW_PRECISE = 16,
    UD_TM_SRC_HOST_PROP = 17
};

typedef struct UD_TM_TIME {
    int32_t epoch_ms;         // chip epoch, ms count (-2 not set)
    uint32_t epoch_sub;       // samples within the ms
    uint32_t tow_ms;          // GPS time of week, ms
    double tow_frac;          // ms, 0 <= f < 1
    uint16_t week;            // full GPS week
    uint16_t flags;
    uint32_t uncertainty;     // 10 ns units
    uint16_t quality;         // confirmation count
    uint16_t source;
    int32_t host_ms;          // host ms clock when made or accepted
} UD_TM_time;

typedef struct UD_UTC_CALENDAR {
    uint16_t year;            // modulo 100
    uint16_t month;           // 1..12
    uint16_t weekday;         // 0 = Sunday
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint32_t ms;              // ms within the minute; 60000.. during an inserted second
    double utc_offset;        // GPS - UTC, s, as applied
    uint16_t leap_day;        // DN
    int16_t leap_now;         // dtLS
    int16_t leap_future;      // dtLSF
    uint16_t leap_week;       // WN_LSF modulo 256
} UD_UTC_calendar;

typedef struct UD_TM_DATA {
    uint16_t time_flags;
    int32_t delta_tow;
    double delta_epoch;
    UD_TM_time current;
    double epoch_scale;
    double delta_time;
} UD_TM_DATA;

extern UD_TM_DATA UD_TM_data;

#define UD_DBG_WORDS 18
extern uint16_t UD_DBG_data[UD_DBG_WORDS];

void UD_TM_Init(void);
void UD_TM_Start(void);
void UD_TM_InitStruct(UD_TM_time* stamp, uint16_t source);
void UD_TM_SetTime(UD_TM_time* stamp);
int UD_TM_GetTime(UD_TM_time* out);
void UD_TM_GetUTCTime(UD_UTC_calendar* out);
void UD_TM_gps_to_utc(UD_UTC_calendar* out, const UD_TM_time* stamp);
uint16_t UD_TM_UTC_to_YYMMDD(const UD_UTC_calendar* cal);
uint16_t UD_TM_UTC_to_HHMM(const UD_UTC_calendar* cal);
uint16_t UD_TM_UTC_to_MS(const UD_UTC_calendar* cal);
int32_t UD_TM_DiffToCurrentTime(uint16_t week, uint32_t tow_ms);
int32_t UD_TM_DiffToCurrentEpoch(int32_t epoch_ms, uint32_t epoch_sub);
double UD_TM_GetDeltaEpoch3(int32_t ms1, uint32_t sub1, int32_t ms2, uint32_t sub2);
void UD_TM_SetMsCorrection(double correction_ms, uint32_t uncertainty, uint16_t source);
void UD_TM_AddMStoTow(double ms, UD_TM_time* stamp);
int32_t UD_TM_PlatformEpochToEpoch(void);
int UD_TM_GpsTimeAtEpoch(UD_TM_time* out, uint32_t epoch_ms, uint32_t epoch_sub);

// Full GPS weeks. Every week that is only known modulo a cycle (the 10-bit
// broadcast week, the 8-bit almanac week) is made full by one rule: the full
// week nearest a reference week, UD_TM_WeekNear.
//
// A reference is plausible from week UD_TM_WEEK_FIRST (the 1999 rollover)
// to UD_TM_WEEK_LAST (2058); any other is refused. References by rank:
//   UD_TM_WREF_OWN     the engine's own time (decoded, assistance);
//   UD_TM_WREF_CLOCK   the chip's clock or the host's (runs while off);
//   UD_TM_WREF_STORED  the stored state (code table, stored ephemerides);
//   UD_TM_WREF_GUESS   none of them: the fixed cycle.
// The clock outranks the stored state: stored weeks are from the past, may
// be years old and may be corrupt; a stored week whole cycles from the
// clock's is refused.
#define UD_TM_DEFAULT_WEEK_CYCLES 2
#define UD_TM_WEEK_FIRST 1024
#define UD_TM_WEEK_LAST 4095
enum { UD_TM_WREF_GUESS = 0, UD_TM_WREF_STORED = 1, UD_TM_WREF_CLOCK = 2, UD_TM_WREF_OWN = 3 };
// True for a full week within the plausible bound.
inline bool UD_TM_WeekPlausible(uint16_t week) { return week >= UD_TM_WEEK_FIRST && week <= UD_TM_WEEK_LAST; }
// The full week with `value` (modulo `modulus`, a power of two) nearest
// `ref`: within -modulus/2 .. modulus/2 - 1 of it.
uint16_t UD_TM_WeekNear(uint16_t value, uint16_t modulus, uint16_t ref);
// UD_TM_WeekNear of a 10-bit week.
uint16_t UD_TM_ExtendWeekNear(uint16_t week10, uint16_t ref);
// True when full weeks a and b lie a cycle or more apart (b's 10-bit week
// nearest a is not b); false when either is unknown.
bool UD_TM_WeeksContradict(uint16_t a, uint16_t b);
// Full week of a 10-bit week near the best-ranked plausible reference;
// *rank (when given) takes that reference's rank.
uint16_t UD_TM_ExtendWeekRanked(uint16_t week10, uint16_t* rank);
uint16_t UD_TM_ExtendWeek(uint16_t week10);
// Notes a full week of the clock or the stored state; false when refused
// (implausible, or a stored week a cycle from the clock's).
bool UD_TM_NoteWeekReference(uint16_t week, uint16_t rank);
// The noted week of a rank (UD_TM_WREF_CLOCK or _STORED), or 0xFFFF.
uint16_t UD_TM_NotedWeek(uint16_t rank);
// Rank of the week of the engine's own time; UD_TM_weekRank is the rank of
// the week the engine took last (a broadcast week: that of the reference it
// was made near; 0xFFFF: none).
uint16_t UD_TM_OwnWeekRank(void);
// Rank of a stamp source's week; 0xFFFF for a source that carries the week
// of the time it was made from.
uint16_t UD_TM_SourceWeekRank(uint16_t source);
extern uint16_t UD_TM_weekRank;
// Forgets the noted references (start of the engine).
void UD_TM_WeekReferencesInit(void);
// Best known full week, or 0xFFFF.
uint16_t UD_TM_ReferenceWeek(void);
// Forgets the week of the current time and of the history (a week found in
// the wrong 1024-week cycle); the time of week stays.
void UD_TM_ForgetWeek(void);
// Moves the known week of the current time (and of its history) to `week`,
// the time of week kept, said in one trace line with `source`; nothing for
// an unknown current week or a week outside the plausible bound.
void UD_TM_MoveWeek(uint16_t week, uint16_t source);
// True, with one trace line, for a week of a time of `source` outside the
// plausible bound (which refuses the whole time).
bool UD_TM_WeekRefused(uint16_t week, uint16_t source);
// The stamp rounded to the nearest millisecond (fraction 0).
void UD_TM_RoundToMs(UD_TM_time* stamp);

void UD_DBG_init(void);
void UD_DBG_send(void);
