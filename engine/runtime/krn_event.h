// Named manual-reset events.  One KRN_SetEvent releases every waiter and every
// later wait until KRN_ResetEvent.  Timed waits run on CLOCK_MONOTONIC; with
// the fake clock of krn_clock.h on, the time-out is counted on the fake clock.
#pragma once

#include <cstdint>
#include <pthread.h>

#define KRN_WAIT_SIGNALED 0
#define KRN_WAIT_TIMEOUT  258

typedef struct KRN_EVENT {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t signalled;
    char name[8];             // at most 8 characters, not necessarily terminated
} KRN_EVENT;

// Each returns 0 or the error number of the failing thread call (traced).
int KRN_CreateEvent(KRN_EVENT *ev, const char *name);   // 1 for a null event
int KRN_DestroyEvent(KRN_EVENT *ev);
int KRN_SetEvent(KRN_EVENT *ev);
int KRN_ResetEvent(KRN_EVENT *ev);
// 0 signalled, 258 time-out (ms 0 waits without limit), else an error number.
int KRN_WaitForEvent(KRN_EVENT *ev, uint32_t ms);
