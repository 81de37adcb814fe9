// Time conversions and time-source ranking behind time keeping: acceptance
// of offered stamps, propagation to new epochs, the time check, GPS <-> UTC
// with leap seconds and calendar <-> GPS week and time of week.
#pragma once
#include <cstdint>

#include "ud_tm.h"

typedef struct TM_HISTORY {
    int16_t rank;
    UD_TM_time stamp;
} TM_HISTORY;

typedef struct TM_INTERNAL {
    int16_t newest;
    int16_t count;
    TM_HISTORY history[3];
    int16_t rank;
    int32_t anchor_epoch_ms;
    uint32_t anchor_epoch_sub;
    uint32_t anchor_uncertainty;
    double utc_offset;
    int16_t leap_day;
    int16_t leap_now;
    int16_t leap_future;
    int16_t leap_week;
    int32_t fallback_ms;
} TM_INTERNAL;

extern TM_INTERNAL TM_internal_data;

// Leap-second parameters used while the database has no UTC page: those in
// force since 2017-01-01 (event week 1929, day 7).
#define TM_DEFAULT_LEAP_NOW    18
#define TM_DEFAULT_LEAP_FUTURE 18
#define TM_DEFAULT_LEAP_WEEK   (1929 % 256)
#define TM_DEFAULT_LEAP_DAY    7

int TM_updateTime(UD_TM_time* stamp);
// Says in one trace line, headed `who`, a known week moved by a time of
// `source` (not the next week reached at a week's end).
void TM_sayWeekMove(const char* who, const UD_TM_time* before, const UD_TM_time* after, uint16_t source);
int16_t TM_calculateRank(const UD_TM_time* stamp);
void TM_updateHistory(void);
void TM_propagateTime(int32_t epoch_ms, uint32_t epoch_sub);
void TM_checkTime(const UD_TM_time* stamp);
void TM_update_deltas(void);
void TM_handle_TOW_rollover(void);
void TM_clearInternalData(void);
void TM_UTCcorr(void);
void TM_GPStoUTC(UD_UTC_calendar* out, const UD_TM_time* stamp);
void TM_UTCtoGPS(const UD_UTC_calendar* cal, uint16_t* week, uint32_t* tow_ms);
void UD_TM_YYMMDD_HHMMMS_to_GPS(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                                uint16_t minute, uint16_t ms_in_minute, uint16_t* week,
                                uint32_t* tow_ms);
// GPS milliseconds per chip-epoch millisecond from the RF settings and the
// clock offset.
double TM_epochScale(void);
