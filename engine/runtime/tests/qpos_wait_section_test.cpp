// A task that waits inside a no-switch section takes its count along: while
// it waits, the other tasks yield to each other and a wake-up of a higher
// task preempts; when it resumes it is inside its section again.
//
// The scene is the flash file system's: "Flush" holds the lock and waits,
// inside its own section, for a native thread; "Storage" waits for the lock
// (inside the semaphore's section); A and B take turns meanwhile and A wakes
// the higher task H.
#include "qpos_test_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "krn_thread.h"

using namespace qtest;

namespace {

QPOS_TASK tF, tS, tH, tA, tB;
QPOS_SEMAPHORE g_lock;
QPOSLIB_NATIVE_THREAD g_flusher;
std::atomic<bool> g_othersDone{false};
std::atomic<bool> g_flusherTimedOut{false};
bool g_wakeInSection;

const uint16_t kFlushDone = 0x4000;

// The native thread: one pass when activated, answered once A and B are
// through (so the lock stays held for their whole turn-taking).
void flusher_entry(void)
{
    QPOSLIB_THREAD1_Wait(&g_flusher);
    for (int i = 0; i < 60000 && !g_othersDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_flusherTimedOut = !g_othersDone;
    QPOSLIB_THREAD1_SignalTask(&g_flusher, kFlushDone);
}

std::string forbid_state()
{
    return QPOS_IsForbid() ? " (in section)" : "";
}

void flush_task(void)
{
    QPOS_ObtainSemaphore(&g_lock);
    log("F holds");
    QPOS_Forbid();
    QPOSLIB_THREAD1_Activate(&g_flusher);
    QPOS_WaitSignal(kFlushDone);
    log("F resumes" + forbid_state());
    QPOS_ReleaseSemaphore(&g_lock);   // grants Storage; no switch inside the section
    log("F released");
    QPOS_Permit();
}

void storage_task(void)
{
    QPOS_ObtainSemaphore(&g_lock);
    log("S holds" + forbid_state());
    QPOS_ReleaseSemaphore(&g_lock);
    QPOS_StopKernel();
}

void high_task(void)
{
    QPOS_WaitSignal(0x0001);
    log("H");
}

void a_task(void)
{
    for (int i = 0; i < 3; ++i) {
        log("A" + std::to_string(i));
        if (i == 1) {
            if (g_wakeInSection) {
                QPOS_Forbid();
                QPOS_SetSignal(&tH, 0x0001);
                QPOS_Yield();                 // returns at once inside the section
                log("A woke H" + forbid_state());
                QPOS_Permit();                // leaving never switches
            } else {
                QPOS_SetSignal(&tH, 0x0001);  // H runs at once
                log("A woke H" + forbid_state());
            }
        }
        QPOS_Yield();
    }
}

void b_task(void)
{
    for (int i = 0; i < 3; ++i) {
        log("B" + std::to_string(i));
        QPOS_Yield();
    }
    g_othersDone = true;
}

class WaitingSection : public Kernel, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        Kernel::SetUp();
        KRN_ClockSetReal();   // a real thread, real waits
        g_othersDone = false;
        g_flusherTimedOut = false;
        g_wakeInSection = GetParam();
        QPOS_InitSemaphore(&g_lock);
    }
};

TEST_P(WaitingSection, OthersStillYieldAndPreempt)
{
    ASSERT_EQ(start([] {
                  ASSERT_EQ(QPOSLIB_THREAD1_Create(&g_flusher, &tF, flusher_entry, 5, 0, "Flush"), 0);
                  QPOS_CreateTask(&tF, "Flush", flush_task, 50, 0);
                  QPOS_CreateTask(&tS, "Storage", storage_task, 50, 0);
                  QPOS_CreateTask(&tH, "H", high_task, 60, 0);
                  QPOS_CreateTask(&tA, "A", a_task, 30, 0);
                  QPOS_CreateTask(&tB, "B", b_task, 30, 0);
              }),
              0);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    QPOS_Release();   // joins the native thread
    EXPECT_FALSE(g_flusherTimedOut.load());

    // A wake-up outside a section preempts at once (A, preempted, files in
    // behind B); inside A's own section it waits until A yields outside it.
    std::vector<std::string> turns =
        g_wakeInSection
            ? std::vector<std::string>{"A0", "B0", "A1", "A woke H (in section)", "H", "B1", "A2", "B2"}
            : std::vector<std::string>{"A0", "B0", "A1", "H", "B1", "A woke H", "B2", "A2"};
    std::vector<std::string> want{"F holds"};
    want.insert(want.end(), turns.begin(), turns.end());
    want.insert(want.end(), {"F resumes (in section)", "F released", "S holds"});
    EXPECT_EQ(events(), want);
    EXPECT_EQ(g_lock.count, 0);
    EXPECT_EQ(g_lock.waiters, 0);
    EXPECT_EQ(nForbidCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Wake, WaitingSection, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("InsideOwnSection")
                                            : std::string("OutsideASection");
                         });

} // namespace
