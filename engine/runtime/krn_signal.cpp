// The kernel signal word.
#include "krn_signal.h"

#include <cerrno>
#include <pthread.h>

#include "krn_clock.h"
#include "krn_thread.h"

// Collects wake-up bits from other threads in one word and hands them to the engine thread in a
// single take. Setters OR their bits in and broadcast; a reader copies the word and clears it
// under the same mutex, so repeated bits merge into one and none is lost between copy and clear. A
// blocking wait also ends when the registered timer runs out, which adds the timer's bits as if
// they had been set. KRN_ProcessSignals then passes the native-thread bit on to the thread module.
uint32_t g_signals = 0;
KRN_TIMER *g_ptimer = nullptr;
static pthread_mutex_t g_signals_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_event;
static pthread_once_t g_event_once = PTHREAD_ONCE_INIT;

static void event_init(void)
{
    KRN_CondInitMonotonic(&g_event);
}

// The condition needs a run-time set-up for the monotonic clock, so setter and waiter both go
// through pthread_once; whichever comes first makes it.
int KRN_SetSignal(uint32_t bits)
{
    pthread_once(&g_event_once, event_init);
    pthread_mutex_lock(&g_signals_mutex);
    g_signals |= bits;
    pthread_cond_broadcast(&g_event);
    pthread_mutex_unlock(&g_signals_mutex);
    return 0;
}

int KRN_GetSignals(uint32_t *out)
{
    pthread_mutex_lock(&g_signals_mutex);
    if (out)
        *out = g_signals;
    g_signals = 0;
    pthread_mutex_unlock(&g_signals_mutex);
    return 0;
}

int KRN_WaitForSignals(uint32_t *out)
{
    pthread_once(&g_event_once, event_init);
    pthread_mutex_lock(&g_signals_mutex);
    // The word is tested again after each wake-up, so a wake-up that brought no bits leads to
    // another wait.
    while (g_signals == 0) {
        if (!g_ptimer) {
            pthread_cond_wait(&g_event, &g_signals_mutex);
            continue;
        }
        if (KRN_ClockIsFake()) {
            // Virtual time: the time-out passes at once.
            KRN_ClockAdvance(g_ptimer->timeoutMs);
            g_signals |= g_ptimer->bits;
            break;
        }
        struct timespec ts;
        KRN_ClockDeadline(&ts, g_ptimer->timeoutMs);
        int rc = pthread_cond_timedwait(&g_event, &g_signals_mutex, &ts);
        // The mutex was released during the wait and KRN_StopTimer may have run, so the pointer is
        // tested again before its bits are read.
        if (rc == ETIMEDOUT && g_ptimer)
            g_signals |= g_ptimer->bits;
    }
    if (out)
        *out = g_signals;
    g_signals = 0;
    pthread_mutex_unlock(&g_signals_mutex);
    return 0;
}

// Keeps the caller's pointer, not a copy, so the timer must stay alive until KRN_StopTimer is
// called with that same pointer.
int KRN_StartTimer(KRN_TIMER *timer)
{
    int rc = 0;
    pthread_mutex_lock(&g_signals_mutex);
    if (g_ptimer)
        rc = -1;
    else
        g_ptimer = timer;
    pthread_mutex_unlock(&g_signals_mutex);
    return rc;
}

int KRN_StopTimer(KRN_TIMER *timer)
{
    int rc = 0;
    pthread_mutex_lock(&g_signals_mutex);
    if (!timer || g_ptimer != timer)
        rc = -1;
    else
        g_ptimer = nullptr;
    pthread_mutex_unlock(&g_signals_mutex);
    return rc;
}

int KRN_ProcessSignals(uint32_t word)
{
    if (word & KRN_SIG_THREADS)
        QPOSLIB_THREAD1_KernelHandler();
    return 0;
}

int KRN_Initialize(void)
{
    return QPOSLIB_THREAD1_Init();
}

int KRN_Uninitialize(void)
{
    return QPOSLIB_THREAD1_Deinit();
}

int KRN_GetOptimalStackSize(const char *, int16_t)
{
    return 0;
}
