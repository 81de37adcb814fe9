// Named manual-reset events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "krn_clock.h"
#include "krn_event.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks that an event stays signalled until it is reset, wakes all its waiters, and times out on
// either the real or the fake clock. Each test creates its event before use, and waiting threads
// are joined before it is destroyed. This helper measures real time on the steady clock, cut to
// whole milliseconds.
long elapsed_ms(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(Event, SetEventReleasesEveryWaitUntilReset)
{
    KRN_EVENT ev;
    ASSERT_EQ(KRN_CreateEvent(&ev, "QbpLog"), 0);
    EXPECT_EQ(ev.signalled, 0);
    EXPECT_EQ(KRN_SetEvent(&ev), 0);
    auto t0 = Clock::now();
    // Repeated waits succeed because a wait does not use up the signal.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KRN_WaitForEvent(&ev, 5000), KRN_WAIT_SIGNALED);
    EXPECT_EQ(KRN_WaitForEvent(&ev, 0), KRN_WAIT_SIGNALED);
    EXPECT_LT(elapsed_ms(t0), 1000);
    EXPECT_EQ(KRN_ResetEvent(&ev), 0);
    t0 = Clock::now();
    EXPECT_EQ(KRN_WaitForEvent(&ev, 100), KRN_WAIT_TIMEOUT);
    long ms = elapsed_ms(t0);
    // 99 allows for the cut to whole milliseconds.
    EXPECT_GE(ms, 99);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(KRN_DestroyEvent(&ev), 0);
}

TEST(Event, SetFromAnotherThreadWakesEveryWaiter)
{
    KRN_EVENT ev;
    ASSERT_EQ(KRN_CreateEvent(&ev, "multi"), 0);
    std::atomic<int> woken{0};
    std::thread waiters[3];
    for (auto &w : waiters)
        w = std::thread([&] {
            // A time-out of 0 means no limit: on an unset event these threads block until
            // KRN_SetEvent.
            if (KRN_WaitForEvent(&ev, 0) == KRN_WAIT_SIGNALED)
                ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woken.load(), 0);
    KRN_SetEvent(&ev);
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ(woken.load(), 3);
    KRN_DestroyEvent(&ev);
}

TEST(Event, TimeOutCountsOnTheFakeClock)
{
    KRN_EVENT ev;
    ASSERT_EQ(KRN_CreateEvent(&ev, "fake"), 0);
    // The fake clock must be on before the waiter starts, so that its 10000 ms are counted from
    // fake time 0.
    KRN_ClockSetFake(0);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = KRN_WaitForEvent(&ev, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(result.load(), -1);   // ten seconds of fake time have not passed
    KRN_ClockAdvance(10000);
    waiter.join();
    EXPECT_EQ(result.load(), KRN_WAIT_TIMEOUT);
    KRN_ClockSetReal();
    KRN_DestroyEvent(&ev);
}

TEST(Event, NameIsCopiedWithAtMostEightCharacters)
{
    KRN_EVENT ev;
    ASSERT_EQ(KRN_CreateEvent(&ev, "FlashFlushEvent"), 0);
    EXPECT_EQ(std::string(ev.name, 8), "FlashFlu");
    KRN_DestroyEvent(&ev);
    ASSERT_EQ(KRN_CreateEvent(&ev, "ab"), 0);
    // The third character compared is the terminator of the short name.
    EXPECT_EQ(std::string(ev.name, 3), std::string("ab\0", 3));
    KRN_DestroyEvent(&ev);
}

TEST(Event, NullEventIsRefused)
{
    // Refusal is 1 throughout, where success is 0.
    EXPECT_EQ(KRN_CreateEvent(nullptr, "x"), 1);
    EXPECT_EQ(KRN_SetEvent(nullptr), 1);
    EXPECT_EQ(KRN_ResetEvent(nullptr), 1);
    EXPECT_EQ(KRN_WaitForEvent(nullptr, 10), 1);
    EXPECT_EQ(KRN_DestroyEvent(nullptr), 1);
}

} // namespace
