// Engine time source and the policy for setting and reading the system clock.
#pragma once

#include <cstdint>

// Date record of the kernel layer.
typedef struct KRN_SYSTEMTIME {
    int16_t year;             // full year
    int16_t month;            // 1..12
    int16_t weekday;          // 0..6
    int16_t day;
    int16_t hour;
    int16_t minute;
    int16_t second;
    int16_t milliseconds;
} KRN_SYSTEMTIME;

// Engine date record.
typedef struct QPOS_SYSTIME {
    int16_t year;             // year - 2000
    int16_t month;
    int16_t weekday;
    int16_t day;
    int16_t hour;
    int16_t minute;
    int32_t msInMinute;       // second * 1000 + milliseconds
} QPOS_SYSTIME;

// Policy state.
extern uint32_t _SystemTimeCfg;       // bit 1 set allowed, bit 0 get allowed
extern int32_t _lSetSysTimeOffset;
extern uint32_t _dwSetSysTimeRate;
extern uint32_t _dwSetSysTimeValid;
extern uint32_t _dwGetSysTimeRate;
extern int _bSysTimeSet;
extern int _bSysTimeInvalid;
extern int _bSysTimeGet;
extern uint32_t _dwTimeSet;
extern uint32_t _dwTimeGet;
extern uint32_t _dwSetCount;
extern uint32_t _dwGetCount;
extern uint32_t _dwLastLog;
extern int32_t _nLogCount;

uint32_t KRN_GetTime(void);           // monotonic ms, wraps at 32 bits
int KRN_SystemTimeConfig(int set, int get);
int KRN_SystemTimeConfigEx(int set, int get, int32_t offsetMs, uint32_t setRateS,
                           uint32_t setValidMs, uint32_t getRateS);
int KRN_SetSystemTime(const KRN_SYSTEMTIME *t);
int KRN_GetSystemTime(KRN_SYSTEMTIME *t);
int QPOS_SetSysTime(const QPOS_SYSTIME *t);
int QPOS_GetSysTime(QPOS_SYSTIME *t);

// Test hook: back to the state at program start (policy 3, marks and counters 0).
void KRN_SystemTimeReset(void);
