// The daemon-wide injectable clock (see krn_clock.h).
#include "krn_clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

// Both fake clock values are atomic so KRN_ClockMs can read them without the lock; they are
// changed under s_mutex so that a sleeper cannot miss a wake-up.
std::atomic<int> s_fake{0};
std::atomic<uint32_t> s_fakeMs{0};
pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
// It needs CLOCK_MONOTONIC and so cannot use the static initializer; functions that touch it run
// init_once first.
pthread_cond_t s_cond;
pthread_once_t s_once = PTHREAD_ONCE_INIT;
clockid_t s_clockId = CLOCK_MONOTONIC;

void init_once(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        s_clockId = CLOCK_REALTIME;
    KRN_CondInitMonotonic(&s_cond);
}

int real_get(int64_t *sec)
{
    struct timespec ts;
    if (!sec || clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    *sec = (int64_t)ts.tv_sec;
    return 0;
}

int real_set(int64_t sec)
{
    struct timespec ts;
    ts.tv_sec = (time_t)sec;
    ts.tv_nsec = 0;
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
}

const KRN_SYSCLOCK_OPS s_realOps = {real_get, real_set};
std::atomic<const KRN_SYSCLOCK_OPS *> s_ops{&s_realOps};

} // namespace

uint32_t KRN_ClockMs(void)
{
    if (s_fake.load())
        return s_fakeMs.load();
    pthread_once(&s_once, init_once);
    struct timespec ts;
    clock_gettime(s_clockId, &ts);
    // The cast wraps after 4294967295 ms, about 49.7 days.
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000));
}

void KRN_ClockSetFake(uint32_t ms)
{
    pthread_once(&s_once, init_once);
    pthread_mutex_lock(&s_mutex);
    // The time is stored before the flag, so a reader without the lock that sees the fake clock
    // switched on does not get an older time.
    s_fakeMs.store(ms);
    s_fake.store(1);
    pthread_cond_broadcast(&s_cond);
    pthread_mutex_unlock(&s_mutex);
}

void KRN_ClockAdvance(uint32_t ms)
{
    pthread_once(&s_once, init_once);
    pthread_mutex_lock(&s_mutex);
    s_fakeMs.fetch_add(ms);
    pthread_cond_broadcast(&s_cond);
    pthread_mutex_unlock(&s_mutex);
}

void KRN_ClockSetReal(void)
{
    pthread_once(&s_once, init_once);
    pthread_mutex_lock(&s_mutex);
    // Sleepers on the fake clock wake and return at once, even if their time is not up.
    s_fake.store(0);
    pthread_cond_broadcast(&s_cond);
    pthread_mutex_unlock(&s_mutex);
}

int KRN_ClockIsFake(void)
{
    return s_fake.load() ? 1 : 0;
}

void KRN_ClockSleepMs(uint32_t ms)
{
    pthread_once(&s_once, init_once);
    if (ms == 0)
        return;
    if (!s_fake.load()) {
        struct timespec req, rem;
        req.tv_sec = (time_t)(ms / 1000u);
        req.tv_nsec = (long)(ms % 1000u) * 1000000L;
        // A signal cuts nanosleep short; the loop goes on with the remainder.
        while (nanosleep(&req, &rem) != 0 && errno == EINTR)
            req = rem;
        return;
    }
    pthread_mutex_lock(&s_mutex);
    uint32_t start = s_fakeMs.load();
    // The unsigned difference survives a wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    while (s_fake.load() && (uint32_t)(s_fakeMs.load() - start) < ms) {
        struct timespec ts;
        // The wait is limited to 100 ms of real time, after which the condition is checked again.
        KRN_ClockDeadline(&ts, 100);
        pthread_cond_timedwait(&s_cond, &s_mutex, &ts);
    }
    pthread_mutex_unlock(&s_mutex);
}

int KRN_CondInitMonotonic(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

void _krn_timespec_add(struct timespec *ts, uint32_t ms)
{
    if (!ts)
        return;
    ts->tv_sec += (time_t)(ms / 1000u);
    long msec = ts->tv_nsec / 1000000L + (long)(ms % 1000u);
    // One carry is enough, as the sum is at most 999 + 999. Adding 2500 ms to 1.7 s gives 3 s and
    // 1200 ms, then 4 s and 200 ms.
    if (msec >= 1000) {
        ts->tv_sec += 1;
        msec -= 1000;
    }
    ts->tv_nsec = msec * 1000000L;
}

void KRN_ClockDeadline(struct timespec *ts, uint32_t ms)
{
    clock_gettime(CLOCK_MONOTONIC, ts);
    _krn_timespec_add(ts, ms);
}

void KRN_ClockSetSystemOps(const KRN_SYSCLOCK_OPS *ops)
{
    // The table is kept by pointer, so it must stay valid while installed.
    s_ops.store(ops ? ops : &s_realOps);
}

int KRN_ClockGetSystem(int64_t *sec)
{
    return s_ops.load()->get(sec);
}

int KRN_ClockSetSystem(int64_t sec)
{
    return s_ops.load()->set(sec);
}
