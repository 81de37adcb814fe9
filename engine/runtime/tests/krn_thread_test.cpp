// Native engine threads: activation, signals back to the owner task through
// the signal word, shutdown, stack size and per-thread nice values.
#include "qpos_test_fixture.h"

#include <atomic>
#include <chrono>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "krn_thread.h"

using namespace qtest;

namespace {

// The tests drive threads through this object, which sits at namespace scope because worker_entry
// takes no argument and can reach it only by name. In the first test the owner task activates the
// worker and blocks in QPOS_WaitSignal; the worker wakes, tests g_stopWorker, counts a round and
// signals back, so the two sides take strict turns. Other tests signal or activate from the test
// body to pin down the order of events.
QPOSLIB_NATIVE_THREAD g_worker;
std::atomic<bool> g_stopWorker{false};
std::atomic<int> g_rounds{0};
// -100 lies outside the nice range of -20 to 19, so a leftover value shows that the thread never
// stored its own.
std::atomic<int> g_workerNice{-100};

// On Linux the nice value belongs to the thread, so PRIO_PROCESS with a thread id reads the
// caller's value alone.
int thread_nice(void)
{
    errno = 0;
    return getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
}

// The entry of a native thread: wait, check the stop flag, work, answer.
void worker_entry(void)
{
    g_workerNice = thread_nice();
    for (;;) {
        QPOSLIB_THREAD1_Wait(&g_worker);
        // Tested after the wake and before the work, so the activation sent at shutdown ends the
        // thread without counting a fourth round.
        if (g_stopWorker)
            return;
        ++g_rounds;
        QPOSLIB_THREAD1_SignalTask(&g_worker, 0x0200);
    }
}

class Native : public Kernel {
protected:
    void SetUp() override
    {
        Kernel::SetUp();
        KRN_ClockSetReal();   // real threads, real waits
        // These globals outlive a test, so each run must put them back.
        g_stopWorker = false;
        g_rounds = 0;
        g_workerNice = -100;
    }
};

TEST_F(Native, OwnerActivatesThreadAndWaitsForItsSignal)
{
    int mainNice = thread_nice();
    // Static, so that the captureless lambdas can name it.
    static QPOS_TASK owner;
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&owner, "ESP", [] {
                      ASSERT_EQ(QPOSLIB_THREAD1_Create(&g_worker, &owner, worker_entry, 12, 1024,
                                                       "ESPTHREAD"),
                                0);
                      for (int i = 0; i < 3; ++i) {
                          // The worker counts before it signals and then waits again, so g_rounds
                          // cannot move between the signal and the log line. That makes the logged
                          // 1, 2, 3 exact; 512 is 0x0200 in decimal.
                          QPOSLIB_THREAD1_Activate(&g_worker);
                          uint16_t got = QPOS_WaitSignal(0x0200);
                          log("round " + std::to_string(g_rounds.load()) + " " +
                              std::to_string(got));
                      }
                      // Must be set before the shutdown wakes the worker, or it would take that
                      // wake for another round and go back to waiting.
                      g_stopWorker = true;
                      QPOS_StopKernel();
                  }, 30, 0);
              }),
              0);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    EXPECT_EQ(events(), (std::vector<std::string>{"round 1 512", "round 2 512", "round 3 512"}));
    EXPECT_STREQ(g_worker.name, "ESPTHRE");   // at most 7 characters
    EXPECT_EQ(g_worker.nice, 12);
    QPOS_Release();   // joins the thread
    EXPECT_EQ(g_workerNice.load(), 12);        // the thread's own nice value
    EXPECT_EQ(thread_nice(), mainNice);        // not the whole process
    EXPECT_NE(trace().find("INFO: QPOSLIB_THREAD1_Create: creating native thread ESPTHRE: "),
              std::string::npos);
    EXPECT_NE(trace().find("INFO: ThreadStartFunction: native thread ESPTHRE starting: "),
              std::string::npos);
    EXPECT_NE(trace().find("INFO: QPOSLIB_THREAD1_Deinit: QPOSLIB thread ESPTHRE has exited\n"),
              std::string::npos);
    EXPECT_EQ(LIST_HeadNode(&thread_list), nullptr);
}

TEST_F(Native, TwoSignalsBeforeAPassArriveAsOneSet)
{
    static QPOS_TASK owner;
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&owner, "Owner", [] {
                      log(std::to_string(QPOS_WaitSignal(0x0003)));
                  }, 30, 0);
              }),
              0);
    // Lets the owner reach its wait before any signal is sent.
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    ASSERT_EQ(QPOSLIB_THREAD1_Create(&g_worker, &owner, [] {
                  QPOSLIB_THREAD1_Wait(&g_worker);
              }, 0, 0, "two"), 0);
    QPOSLIB_THREAD1_SignalTask(&g_worker, 0x0001);
    QPOSLIB_THREAD1_SignalTask(&g_worker, 0x0002);
    uint32_t w = 0;
    // Both signals share one KRN_SIG_THREADS bit in the signal word, while the thread's pending
    // field gathers 0x0001 | 0x0002. The next pass hands the owner 3 in a single wake and clears
    // pending.
    KRN_GetSignals(&w);
    EXPECT_EQ(w, KRN_SIG_THREADS);
    KRN_SetSignal(w);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"3"}));
    EXPECT_EQ(g_worker.pending, 0);
}

TEST_F(Native, ActivationBeforeTheWaitIsNotLost)
{
    static std::atomic<bool> ran{false};
    ran = false;
    QPOSLIB_NATIVE_THREAD t;
    static QPOSLIB_NATIVE_THREAD *self;
    // The entry has no argument or capture, so the static pointer is its way to the local t.
    self = &t;
    static std::atomic<bool> go{false};
    go = false;
    ASSERT_EQ(QPOSLIB_THREAD1_Create(&t, nullptr, [] {
                  // Holds the thread back until the check of t.activate is done; otherwise its
                  // wait could use up the activation first.
                  while (!go)
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  QPOSLIB_THREAD1_Wait(self);   // already activated: returns at once
                  ran = true;
                  QPOSLIB_THREAD1_Wait(self);   // the shutdown's activation
              }, 19, 0, "early"), 0);
    QPOSLIB_THREAD1_Activate(&t);
    EXPECT_EQ(t.activate, 1);
    go = true;
    // Gives up after 2000 sleeps of 1 ms, so a lost activation fails the test instead of hanging
    // this loop.
    for (int i = 0; i < 2000 && !ran; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran.load());
    QPOSLIB_THREAD1_Deinit();
}

TEST_F(Native, NiceIsClampedAndSmallStacksAreRaised)
{
    struct {
        int asked;
        int16_t stored;
    } cases[] = {{-5, 0}, {0, 0}, {19, 19}, {40, 19}};
    for (auto &c : cases) {
        QPOSLIB_NATIVE_THREAD t;
        static QPOSLIB_NATIVE_THREAD *cur;
        cur = &t;
        // Asks for a stack of only 16 each time; Create still has to return 0.
        ASSERT_EQ(QPOSLIB_THREAD1_Create(&t, nullptr, [] { QPOSLIB_THREAD1_Wait(cur); },
                                         c.asked, 16, "n"),
                  0)
            << c.asked;
        EXPECT_EQ(t.nice, c.stored);
        // Ends the thread before t leaves scope and cur is pointed at the next one.
        QPOSLIB_THREAD1_Deinit();
    }
}

TEST_F(Native, RefusedNegativeNiceIsTracedAndTheThreadGoesOn)
{
    std::atomic<int> rc{1}, nice{100};
    int mainNice = thread_nice();
    // Runs on a thread of its own, so that the main thread's nice value can be shown to stay as it
    // was.
    std::thread th([&] {
        rc = KRN_SetThreadNice(-5, "reader");
        nice = thread_nice();
    });
    th.join();
    if (geteuid() == 0) {
        EXPECT_EQ(rc.load(), 0);
        EXPECT_EQ(nice.load(), -5);
    } else {
        EXPECT_EQ(rc.load(), -1);
        EXPECT_NE(trace().find("WARNING: reader: cannot set nice value -5: errno="),
                  std::string::npos);
    }
    EXPECT_EQ(thread_nice(), mainNice);
}

TEST_F(Native, MutexHelpers)
{
    // The order matters: a pthread mutex must be unlocked before it is destroyed.
    pthread_mutex_t m;
    EXPECT_EQ(QPOSLIB_THREAD1_MutexInit(&m), 0);
    EXPECT_EQ(QPOSLIB_THREAD1_MutexLock(&m), 0);
    EXPECT_EQ(QPOSLIB_THREAD1_MutexUnlock(&m), 0);
    EXPECT_EQ(QPOSLIB_THREAD1_MutexDeinit(&m), 0);
    EXPECT_EQ(QPOSLIB_THREAD1_MutexLock(nullptr), -1);
}

} // namespace
