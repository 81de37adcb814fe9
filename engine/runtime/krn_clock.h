// The daemon-wide injectable clock.
//
// Every timer, delay and time-out of the daemon reads time through this seam:
// KRN_ClockMs() is the monotonic millisecond clock (wrapping at 32 bits; take
// differences as uint32_t).  Timed waits on condition variables use
// CLOCK_MONOTONIC (KRN_CondInitMonotonic + KRN_ClockDeadline) so that a step
// of the wall clock (set from GPS) neither stalls nor fires them.
//
// Tests switch to a fake clock with KRN_ClockSetFake() and move it with
// KRN_ClockAdvance().  While the fake clock is on, the kernel's blocking wait
// for its own timer advances the fake clock by the time-out instead of
// sleeping, so timer scenarios run in virtual time.  KRN_ClockSleepMs()
// sleeps in real time, or, with the fake clock, until the fake time has moved
// on by that much (woken by KRN_ClockAdvance).
//
// The wall clock (read and set) is a second seam, KRN_SYSCLOCK_OPS, so the
// system-time policy can be tested without privileges.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>

uint32_t KRN_ClockMs(void);

// Test hooks: fake monotonic clock.
void KRN_ClockSetFake(uint32_t ms);     // switch to the fake clock, starting at ms
void KRN_ClockAdvance(uint32_t ms);     // move the fake clock on (wakes KRN_ClockSleepMs)
void KRN_ClockSetReal(void);            // back to CLOCK_MONOTONIC
int  KRN_ClockIsFake(void);             // 1 while the fake clock is on

// Sleeps ms milliseconds on the daemon clock (see above).
void KRN_ClockSleepMs(uint32_t ms);

// Condition variables for timed waits: initialise on CLOCK_MONOTONIC and build
// an absolute CLOCK_MONOTONIC deadline ms from now (real time).  Returns the
// error number of the failing call, 0 when done.
int  KRN_CondInitMonotonic(pthread_cond_t *cond);
void KRN_ClockDeadline(struct timespec *ts, uint32_t ms);

// Adds ms to a time: whole milliseconds of ts (the rest dropped) plus ms,
// carrying into the seconds.
void _krn_timespec_add(struct timespec *ts, uint32_t ms);

// Wall clock seam.  get: seconds since 1970 (UTC) into *sec, 0 or -1.
// set: sets the wall clock to sec, 0 or -1 (errno set).
typedef struct KRN_SYSCLOCK_OPS {
    int (*get)(int64_t *sec);
    int (*set)(int64_t sec);
} KRN_SYSCLOCK_OPS;

// Installs other operations (null restores the real clock_gettime/settime).
void KRN_ClockSetSystemOps(const KRN_SYSCLOCK_OPS *ops);
int  KRN_ClockGetSystem(int64_t *sec);
int  KRN_ClockSetSystem(int64_t sec);
