// Engine time source and the system-clock policy.
#include "krn_time.h"

#include <cerrno>
#include <ctime>

#include "krn_clock.h"
#include "krn_trace.h"
#include "krn_upcalls.h"

// Reads and sets the system clock under a policy held in these globals. Bit 1 of this word permits
// setting and bit 0 permits reading. A set request passes the permission, the date check and up to
// three hold periods before the clock is read, and the clock is moved only when it is too far from
// the requested time. The QPOS calls convert their own date layout and go through the KRN calls,
// so the same policy governs both. Hold periods are measured on the engine's millisecond clock,
// which does not use the calendar time.
uint32_t _SystemTimeCfg = 3;
// In milliseconds, but applied in whole seconds: 1500 shifts the clock by 1 s.
int32_t _lSetSysTimeOffset = 0;
uint32_t _dwSetSysTimeRate = 0;
uint32_t _dwSetSysTimeValid = 0;
uint32_t _dwGetSysTimeRate = 0;
// The three flags mark a hold that is still running. Once a hold has expired its flag is cleared,
// so a later wrap of the 32-bit millisecond count cannot bring it back.
int _bSysTimeSet = 0;
int _bSysTimeInvalid = 0;
int _bSysTimeGet = 0;
uint32_t _dwTimeSet = 0;
uint32_t _dwTimeGet = 0;
uint32_t _dwSetCount = 0;
uint32_t _dwGetCount = 0;
uint32_t _dwLastLog = 0;
int32_t _nLogCount = 0;

// 24 hours in milliseconds: 24 * 3600 * 1000.
static const uint32_t kStatsPeriodMs = 86400000u;

uint32_t KRN_GetTime(void)
{
    return KRN_ClockMs();
}

void KRN_SystemTimeReset(void)
{
    _SystemTimeCfg = 3;
    _lSetSysTimeOffset = 0;
    _dwSetSysTimeRate = 0;
    _dwSetSysTimeValid = 0;
    _dwGetSysTimeRate = 0;
    _bSysTimeSet = _bSysTimeInvalid = _bSysTimeGet = 0;
    _dwTimeSet = _dwTimeGet = 0;
    _dwSetCount = _dwGetCount = 0;
    _dwLastLog = 0;
    _nLogCount = 0;
}

// Replaces both permissions at once: set 1 and get 0 gives 2. Rates and offset keep their values.
int KRN_SystemTimeConfig(int set, int get)
{
    _SystemTimeCfg = (set ? 2u : 0u) | (get ? 1u : 0u);
    return 0;
}

// Limits are stored only for a direction that is enabled; otherwise the earlier values remain.
// Rates are in seconds, offset and validity in milliseconds.
int KRN_SystemTimeConfigEx(int set, int get, int32_t offsetMs, uint32_t setRateS,
                           uint32_t setValidMs, uint32_t getRateS)
{
    KRN_SystemTimeConfig(set, get);
    if (get)
        _dwGetSysTimeRate = getRateS;
    if (set) {
        _lSetSysTimeOffset = offsetMs;
        _dwSetSysTimeRate = setRateS;
        _dwSetSysTimeValid = setValidMs;
    }
    return 0;
}

// A plausible calendar date and time of day.
static bool date_ok(const KRN_SYSTEMTIME *t)
{
    // Second 60 is let through for a leap second; timegm carries it into the next minute.
    return t->year >= 1970 && t->month >= 1 && t->month <= 12 && t->day >= 1 &&
           t->day <= 31 && t->hour >= 0 && t->hour < 24 && t->minute >= 0 && t->minute < 60 &&
           t->second >= 0 && t->second < 61;
}

// A null time only asks whether setting is permitted. With a time given, 0 means that the clock
// was really changed; a refusal, a failure or a clock already within 2 s gives -1.
int KRN_SetSystemTime(const KRN_SYSTEMTIME *t)
{
    if (!t)
        return (_SystemTimeCfg & 2u) ? 0 : -1;
    uint32_t now = KRN_GetTime();
    if (!(_SystemTimeCfg & 2u) || !date_ok(t))
        return -1;
    if (_dwSetSysTimeValid && _bSysTimeInvalid) {
        if ((uint32_t)(now - _dwTimeSet) < _dwSetSysTimeValid)
            return -1;
        _bSysTimeInvalid = 0;
    }
    if (_dwSetSysTimeRate && _bSysTimeSet) {
        // The rate is in seconds and the clock in milliseconds: a rate of 90 blocks further sets
        // for 90000 ms after the last one.
        if ((uint64_t)(uint32_t)(now - _dwTimeSet) < (uint64_t)_dwSetSysTimeRate * 1000u)
            return -1;
        _bSysTimeSet = 0;
    }
    // Limits how often a set request goes on to read the system clock; KRN_GetSystemTime does not
    // apply this rate.
    if (_dwGetSysTimeRate && _bSysTimeGet) {
        if ((uint64_t)(uint32_t)(now - _dwTimeGet) < (uint64_t)_dwGetSysTimeRate * 1000u)
            return -1;
        _bSysTimeGet = 0;
    }

    int64_t sys = 0;
    if (KRN_ClockGetSystem(&sys) != 0)
        return -1;
    _dwTimeGet = now;
    if (_dwGetSysTimeRate)
        _bSysTimeGet = 1;
    ++_dwGetCount;

    struct tm tmv = {};
    tmv.tm_year = t->year - 1900;
    tmv.tm_mon = t->month - 1;
    tmv.tm_mday = t->day;
    tmv.tm_hour = t->hour;
    tmv.tm_min = t->minute;
    tmv.tm_sec = t->second;
    int64_t target = (int64_t)timegm(&tmv);
    int64_t offsetS = _lSetSysTimeOffset / 1000;
    // The system clock should run offsetS ahead of the given time. With an offset of 3600 s and a
    // clock 3605 s ahead, diff is 5 and the clock goes back to target + 3600.
    int64_t diff = sys - offsetS - target;

    int result = -1;
    if (diff > 2 || diff < -2) {
        if (KRN_ClockSetSystem(target + offsetS) == 0) {
            KRN_TraceF("\nINFO: KRN_SetSystemTime() set system time to %d:%d:%d, offset %ldms "
                       "(diff=%lds)\n\n",
                       t->hour, t->minute, t->second, (long)_lSetSysTimeOffset, (long)diff);
            if (_dwSetSysTimeValid)
                _bSysTimeInvalid = 1;
            if (_dwSetSysTimeRate)
                _bSysTimeSet = 1;
            ++_dwSetCount;
            _dwTimeSet = KRN_GetTime();
            result = 0;
        } else {
            KRN_TraceP("ERROR: KRN_SetSystemTime() cannot set system time: ");
        }
    }

    if (_dwSetCount > 0) {
        ++_nLogCount;
        // Once the clock has been set, the first five requests that get this far are reported,
        // then about one a day.
        if (_nLogCount <= 5 || (uint32_t)(now - _dwLastLog) >= kStatsPeriodMs) {
            int64_t diffMs = diff * 1000;
            // Held to the 32-bit range of the report: 3000000 s would be 3000000000 ms and is cut
            // to 2147483647.
            if (diffMs > INT32_MAX)
                diffMs = INT32_MAX;
            if (diffMs < INT32_MIN)
                diffMs = INT32_MIN;
            KRN_SystemTimeDiag(_dwGetCount, _dwSetCount, (uint32_t)(KRN_GetTime() - _dwTimeSet),
                               (int32_t)diffMs);
            _dwLastLog = _dwTimeGet;
        }
    }
    return result;
}

// Fills in UTC. A null pointer only asks whether reading is permitted. For the validity period
// after a set the read is refused.
int KRN_GetSystemTime(KRN_SYSTEMTIME *t)
{
    if (!(_SystemTimeCfg & 1u))
        return -1;
    if (!t)
        return 0;
    if (_dwSetSysTimeValid && _bSysTimeInvalid) {
        if ((uint32_t)(KRN_GetTime() - _dwTimeSet) < _dwSetSysTimeValid)
            return -1;
        _bSysTimeInvalid = 0;
    }
    int64_t sys = 0;
    if (KRN_ClockGetSystem(&sys) != 0)
        return -1;
    time_t tt = (time_t)sys;
    struct tm tmv;
    if (!gmtime_r(&tt, &tmv))
        return -1;
    t->year = (int16_t)(tmv.tm_year + 1900);
    t->month = (int16_t)(tmv.tm_mon + 1);
    t->weekday = (int16_t)tmv.tm_wday;
    t->day = (int16_t)tmv.tm_mday;
    t->hour = (int16_t)tmv.tm_hour;
    t->minute = (int16_t)tmv.tm_min;
    t->second = (int16_t)tmv.tm_sec;
    // The system clock is read in whole seconds, so there is no fraction to give.
    t->milliseconds = 0;
    ++_dwGetCount;
    return 0;
}

int QPOS_SetSysTime(const QPOS_SYSTIME *t)
{
    if (!(_SystemTimeCfg & 2u))
        return -1;
    if (!t)
        return 0;
    // Up to 60999 is taken, which leaves room for second 60 as in date_ok.
    if (t->msInMinute < 0 || t->msInMinute >= 61000)
        return -1;
    KRN_SYSTEMTIME k;
    // Years count from 2000 here, so 24 means 2024; 59250 ms in the minute becomes 59 s and 250
    // ms.
    k.year = (int16_t)(t->year + 2000);
    k.month = t->month;
    k.weekday = t->weekday;
    k.day = t->day;
    k.hour = t->hour;
    k.minute = t->minute;
    k.second = (int16_t)(t->msInMinute / 1000);
    k.milliseconds = (int16_t)(t->msInMinute % 1000);
    return KRN_SetSystemTime(&k);
}

// The reverse of QPOS_SetSysTime: 2024 becomes 24 and second 59 becomes 59000 ms. The caller's
// structure is left untouched when the read fails.
int QPOS_GetSysTime(QPOS_SYSTIME *t)
{
    if (!t)
        return (_SystemTimeCfg & 1u) ? 0 : -1;
    KRN_SYSTEMTIME k;
    if (KRN_GetSystemTime(&k) != 0)
        return -1;
    t->year = (int16_t)(k.year - 2000);
    t->month = k.month;
    t->weekday = k.weekday;
    t->day = k.day;
    t->hour = k.hour;
    t->minute = k.minute;
    t->msInMinute = (int32_t)k.second * 1000 + k.milliseconds;
    return 0;
}
