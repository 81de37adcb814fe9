// Named manual-reset events on CLOCK_MONOTONIC.
#include "krn_event.h"

#include <cerrno>
#include <cstring>

#include "krn_clock.h"
#include "krn_trace.h"

// Traces a failed thread call with the event's name and the error text.
static int fail(const char *fmt, const KRN_EVENT *ev, int rc)
{
    // The stored name may fill all 8 bytes with no terminator, so it is copied into 9 bytes and
    // ended there before it is printed.
    char name[9];
    memcpy(name, ev->name, 8);
    name[8] = '\0';
    // Pthread calls return their error number and leave errno alone, so it is put there for the
    // trace to turn into text.
    errno = rc;
    KRN_TraceP(fmt, name);
    return rc;
}

// Builds the mutex first and the condition second; the event starts unsignalled, so a wait blocks
// until KRN_SetEvent.
int KRN_CreateEvent(KRN_EVENT *ev, const char *name)
{
    if (!ev)
        return 1;
    memset(ev->name, 0, sizeof ev->name);
    // A longer name is cut to 8 characters, so "ABCDEFGHIJ" is kept as "ABCDEFGH"; a null name
    // leaves eight zero bytes.
    if (name)
        memcpy(ev->name, name, strnlen(name, sizeof ev->name));
    ev->signalled = 0;
    int rc = pthread_mutex_init(&ev->mutex, nullptr);
    if (rc != 0)
        return fail("ERROR: KRN_CreateEvent(%s): pthread_mutex_init failed: ", ev, rc);
    rc = KRN_CondInitMonotonic(&ev->cond);
    if (rc != 0) {
        // Only the mutex exists; the condition was never made.
        fail("ERROR: KRN_CreateEvent(%s): pthread_cond_init failed: ", ev, rc);
        pthread_mutex_destroy(&ev->mutex);
        return rc;
    }
    return 0;
}

// Tries to destroy both objects even when the first call fails. If both fail, the mutex error is
// the one returned. No thread may still be waiting on the event.
int KRN_DestroyEvent(KRN_EVENT *ev)
{
    if (!ev)
        return 1;
    int rcCond = pthread_cond_destroy(&ev->cond);
    if (rcCond != 0)
        fail("ERROR: KRN_DestroyEvent(%s): pthread_cond_destroy failed: ", ev, rcCond);
    int rcMutex = pthread_mutex_destroy(&ev->mutex);
    if (rcMutex != 0)
        fail("ERROR: KRN_DestroyEvent(%s): pthread_mutex_destroy failed: ", ev, rcMutex);
    return rcMutex != 0 ? rcMutex : rcCond;
}

int KRN_SetEvent(KRN_EVENT *ev)
{
    if (!ev)
        return 1;
    int rc = pthread_mutex_lock(&ev->mutex);
    if (rc != 0)
        return fail("ERROR: KRN_SetEvent(%s): pthread_mutex_lock failed: ", ev, rc);
    // The flag changes under the mutex that waiters hold while they test it, so a set cannot slip
    // in between a waiter's test and its sleep.
    ev->signalled = 1;
    int rcB = pthread_cond_broadcast(&ev->cond);
    if (rcB != 0)
        fail("ERROR: KRN_SetEvent(%s): pthread_cond_broadcast failed: ", ev, rcB);
    // The unlock is done even after a failed broadcast, or every later call on this event would
    // block. The broadcast error takes precedence in the result.
    int rcU = pthread_mutex_unlock(&ev->mutex);
    if (rcU != 0)
        fail("ERROR: KRN_SetEvent(%s): pthread_mutex_unlock failed: ", ev, rcU);
    return rcB != 0 ? rcB : rcU;
}

// Only clears the flag. Threads already released by KRN_SetEvent are not called back.
int KRN_ResetEvent(KRN_EVENT *ev)
{
    if (!ev)
        return 1;
    int rc = pthread_mutex_lock(&ev->mutex);
    if (rc != 0)
        return fail("ERROR: KRN_ResetEvent(%s): pthread_mutex_lock failed: ", ev, rc);
    ev->signalled = 0;
    rc = pthread_mutex_unlock(&ev->mutex);
    if (rc != 0)
        return fail("ERROR: KRN_ResetEvent(%s): pthread_mutex_unlock failed: ", ev, rc);
    return 0;
}

int KRN_WaitForEvent(KRN_EVENT *ev, uint32_t ms)
{
    if (!ev)
        return 1;
    int rc = pthread_mutex_lock(&ev->mutex);
    if (rc != 0)
        return fail("ERROR: KRN_WaitForEvent(%s): pthread_mutex_lock failed: ", ev, rc);
    int result = KRN_WAIT_SIGNALED;
    // A signalled event returns at once and the flag stays set, which is what lets later waits
    // pass too.
    if (!ev->signalled) {
        if (ms != 0 && KRN_ClockIsFake()) {
            // Time-out on the fake clock: look at it every few real ms.
            uint32_t start = KRN_ClockMs();
            // The unsigned difference stays right when the millisecond count wraps: from
            // 0xFFFFFFF0 to 0x10 it gives 32. The loop also ends when the fake clock is switched
            // off.
            while (!ev->signalled && KRN_ClockIsFake() &&
                   (uint32_t)(KRN_ClockMs() - start) < ms) {
                struct timespec ts;
                KRN_ClockDeadline(&ts, 5);
                rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, &ts);
                if (rc != 0 && rc != ETIMEDOUT) {
                    result = fail("ERROR: KRN_WaitForEvent(%s): pthread_cond_timedwait failed: ", ev, rc);
                    break;
                }
                if (rc == 0)
                    break;       // woken: one wait only, as with the real clock
            }
            // The flag is tested again because the event may have been set while the last short
            // wait was timing out.
            if (result == KRN_WAIT_SIGNALED && !ev->signalled && rc == ETIMEDOUT)
                result = KRN_WAIT_TIMEOUT;
        } else if (ms != 0) {
            struct timespec ts;
            KRN_ClockDeadline(&ts, ms);
            rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, &ts);
            if (rc == ETIMEDOUT)
                result = KRN_WAIT_TIMEOUT;
            else if (rc != 0)
                result = fail("ERROR: KRN_WaitForEvent(%s): pthread_cond_timedwait failed: ", ev, rc);
        } else {
            rc = pthread_cond_wait(&ev->cond, &ev->mutex);
            if (rc != 0)
                result = fail("ERROR: KRN_WaitForEvent(%s): pthread_cond_wait failed: ", ev, rc);
        }
    }
    // The wait calls return with the mutex held, so each path above leads here. An unlock error
    // replaces the wait's own result.
    rc = pthread_mutex_unlock(&ev->mutex);
    if (rc != 0)
        return fail("ERROR: KRN_WaitForEvent(%s): pthread_mutex_unlock failed: ", ev, rc);
    return result;
}
