// Kernel signal word, its kernel timer, and the clock seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "krn_clock.h"
#include "krn_signal.h"
#include "qpos_kernel.h"

#if __has_include("serial_ports_double.h")
#include "serial_ports_double.h"
// Tests the kernel's signal word, the single timer that feeds it, and the clock beneath both.
// Pending bits, g_ptimer and the clock mode are shared by the whole process, so the SignalWord
// fixture resets them around each test. KRN_WaitForSignals returns pending bits at once; otherwise
// it blocks until a bit is set or the timer runs out. The ClockSeam tests drive the clock
// directly. This macro enables the serial port test, which needs the double's call counters.
#define HAVE_SERIAL_DOUBLE 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct SignalWord : ::testing::Test {
    void SetUp() override
    {
        KRN_ClockSetReal();
        // Taking the word clears it; passing null throws the old bits away.
        KRN_GetSignals(nullptr);
        // A timer left running would make the next KRN_StartTimer fail, since only one is
        // accepted.
        if (g_ptimer)
            KRN_StopTimer(g_ptimer);
    }
    void TearDown() override
    {
        if (g_ptimer)
            KRN_StopTimer(g_ptimer);
        KRN_GetSignals(nullptr);
        KRN_ClockSetReal();
    }
};

TEST_F(SignalWord, BitsMergeUntilTakenAndTheWordIsThenClear)
{
    KRN_SetSignal(KRN_SIG_COM_RX(0));
    KRN_SetSignal(KRN_SIG_THREADS);
    KRN_SetSignal(KRN_SIG_COM_RX(0));
    uint32_t w = 0;
    KRN_GetSignals(&w);
    // Setting the same bit twice leaves one bit, so the word is 0x4020000 and the number of calls
    // is lost.
    EXPECT_EQ(w, 0x20000u | 0x4000000u);
    KRN_GetSignals(&w);
    EXPECT_EQ(w, 0u);
}

TEST_F(SignalWord, BitValues)
{
    EXPECT_EQ(KRN_SIG_STOP, 0x80000000u);
    EXPECT_EQ(KRN_SIG_THREADS, 0x4000000u);
    EXPECT_EQ(KRN_SIG_TIMER, 0x1000000u);
    // Each port's pair lies two bits above the previous one: for port 2, 0x10000 << 4 is 0x100000.
    const uint32_t tx[] = {0x10000, 0x40000, 0x100000};
    const uint32_t rx[] = {0x20000, 0x80000, 0x200000};
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(KRN_SIG_COM_TX(n), tx[n]);
        EXPECT_EQ(KRN_SIG_COM_RX(n), rx[n]);
    }
}

TEST_F(SignalWord, TimedWaitEndsWithTheTimerBitAfterItsTimeOut)
{
    KRN_TIMER t = {10, KRN_SIG_TIMER};
    ASSERT_EQ(KRN_StartTimer(&t), 0);
    auto t0 = Clock::now();
    uint32_t w = 0;
    KRN_WaitForSignals(&w);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(w, KRN_SIG_TIMER);
    // The measured time is cut to whole milliseconds, so a 10 ms wait may read as 9.
    EXPECT_GE(ms, 9);
    EXPECT_LT(ms, 2000);
}

TEST_F(SignalWord, WaitWithoutTimerBlocksUntilAnotherThreadSetsABit)
{
    std::atomic<bool> woke{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // woke is set only after the wait returns, so false here means that the main thread has
        // not passed it 50 ms on.
        EXPECT_FALSE(woke.load());
        KRN_SetSignal(KRN_SIG_COM_TX(1));
    });
    uint32_t w = 0;
    KRN_WaitForSignals(&w);
    woke = true;
    setter.join();
    EXPECT_EQ(w, KRN_SIG_COM_TX(1));
}

TEST_F(SignalWord, PendingBitsReturnAtOnceWithoutWaiting)
{
    // The 5000 ms timer lies far beyond the 1000 ms bound, so an early return can only come from
    // the pending bit.
    KRN_TIMER t = {5000, KRN_SIG_TIMER};
    ASSERT_EQ(KRN_StartTimer(&t), 0);
    KRN_SetSignal(KRN_SIG_STOP);
    auto t0 = Clock::now();
    uint32_t w = 0;
    KRN_WaitForSignals(&w);
    EXPECT_EQ(w, KRN_SIG_STOP);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
}

TEST_F(SignalWord, FakeClockTimedWaitAdvancesVirtualTime)
{
    KRN_ClockSetFake(1000);
    KRN_TIMER t = {250, KRN_SIG_TIMER};
    ASSERT_EQ(KRN_StartTimer(&t), 0);
    uint32_t w = 0;
    KRN_WaitForSignals(&w);
    EXPECT_EQ(w, KRN_SIG_TIMER);
    // No other thread advances the clock: the wait itself moves it from 1000 by the timer's 250.
    EXPECT_EQ(KRN_ClockMs(), 1250u);
}

TEST_F(SignalWord, OnlyOneKernelTimer)
{
    KRN_TIMER a = {10, KRN_SIG_TIMER}, b = {10, KRN_SIG_TIMER};
    EXPECT_EQ(KRN_StartTimer(&a), 0);
    EXPECT_EQ(KRN_StartTimer(&b), -1);
    // The two timers have equal contents, so a timer is told apart by its address and b cannot
    // stop a.
    EXPECT_EQ(KRN_StopTimer(&b), -1);
    EXPECT_EQ(KRN_StopTimer(&a), 0);
    EXPECT_EQ(KRN_StopTimer(&a), -1);
    EXPECT_EQ(g_ptimer, nullptr);
}

TEST_F(SignalWord, OptimalStackSizeIsZeroForEveryTask)
{
    EXPECT_EQ(KRN_GetOptimalStackSize("ESP", 1024), 0);
    EXPECT_EQ(KRN_GetOptimalStackSize("kavex_main", 0), 0);
    EXPECT_EQ(KRN_GetOptimalStackSize(nullptr, -1), 0);
}

#ifdef HAVE_SERIAL_DOUBLE
TEST_F(SignalWord, KernelPassHandsOnlyTheSerialBitsToTheSerialPorts)
{
    // The counters must be cleared before QPOS_Init, whose own call is the first one counted.
    serial_ports_double_reset();
    QPOS_Init();
    EXPECT_EQ(g_initSerialPortsCalls, 1);
    KRN_SetSignal(KRN_SIG_COM_RX(0) | KRN_SIG_COM_TX(2) | KRN_SIG_THREADS);
    ProcessSignals(0);
    EXPECT_EQ(g_serviceSerialPortsCalls, 1);
    // The ports get 0x20000 | 0x100000 = 0x120000; the threads bit is held back.
    EXPECT_EQ(g_serviceSerialPortsBits, KRN_SIG_COM_RX(0) | KRN_SIG_COM_TX(2));
    ProcessSignals(0);   // only the timer bit: the serial ports are not called
    EXPECT_EQ(g_serviceSerialPortsCalls, 1);
    QPOS_Release();
}
#endif

// ---------------------------------------------------------------- clock seam

TEST(ClockSeam, TimespecAddCarriesAndDropsSubMilliseconds)
{
    struct Case {
        time_t sec;
        long nsec;
        uint32_t ms;
        time_t wantSec;
        long wantNsec;
    } cases[] = {
        {10, 999000000, 1, 11, 0},             // exactly 1000 ms carries
        {10, 500000000, 500, 11, 0},
        {10, 500999999, 499, 10, 999000000},   // the sub-millisecond rest is dropped
        {10, 0, 2500, 12, 500000000},
        {10, 999999999, 999, 11, 998000000},
        {0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        struct timespec ts = {c.sec, c.nsec};
        // The nanoseconds are cut to whole milliseconds before adding. 500999999 ns is 500 ms, and
        // with 499 gives 999 ms and no carry. 999999999 ns is 999 ms, and with 999 gives 1998 ms:
        // one second carried and 998000000 ns left.
        _krn_timespec_add(&ts, c.ms);
        EXPECT_EQ(ts.tv_sec, c.wantSec) << c.nsec << "+" << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.wantNsec) << c.nsec << "+" << c.ms;
    }
}

TEST(ClockSeam, FakeClockSetAdvanceAndWrap)
{
    KRN_ClockSetFake(0xFFFFFF00u);
    EXPECT_EQ(KRN_ClockIsFake(), 1);
    EXPECT_EQ(KRN_ClockMs(), 0xFFFFFF00u);
    // The 32-bit counter wraps: 0xFFFFFF00 + 0x200 leaves 0x100.
    KRN_ClockAdvance(0x200);
    EXPECT_EQ(KRN_ClockMs(), 0x100u);
    KRN_ClockSetReal();
    EXPECT_EQ(KRN_ClockIsFake(), 0);
    uint32_t a = KRN_ClockMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t b = KRN_ClockMs();
    // Unsigned subtraction gives the right interval even if the counter wraps between the
    // readings.
    EXPECT_GE(b - a, 19u);
    EXPECT_LT(b - a, 5000u);
}

TEST(ClockSeam, SleepOnTheFakeClockEndsWhenTheClockIsAdvanced)
{
    KRN_ClockSetFake(0);
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        KRN_ClockSleepMs(120000);   // two minutes of fake time
        done = true;
    });
    // This pause is real time, giving the sleeper a chance to block before the fake clock moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    // Half of the 120000 ms must not end the sleep; the second advance completes it.
    KRN_ClockAdvance(60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    KRN_ClockAdvance(60000);
    sleeper.join();
    EXPECT_TRUE(done.load());
    KRN_ClockSetReal();
}

TEST(ClockSeam, MonotonicDeadlineIsAheadOfNow)
{
    struct timespec now, dl;
    // Reading now before the deadline is made means that any delay between the calls only raises
    // d. The lower bound of 1.49 leaves room for rounding down.
    clock_gettime(CLOCK_MONOTONIC, &now);
    KRN_ClockDeadline(&dl, 1500);
    double d = (double)(dl.tv_sec - now.tv_sec) + (double)(dl.tv_nsec - now.tv_nsec) / 1e9;
    EXPECT_GT(d, 1.49);
    EXPECT_LT(d, 2.5);
    pthread_cond_t c;
    // A timed wait measures its deadline on the clock its condition variable was set up with. The
    // default is the realtime clock, which does not fit a monotonic deadline.
    ASSERT_EQ(KRN_CondInitMonotonic(&c), 0);
    pthread_cond_destroy(&c);
}

} // namespace
