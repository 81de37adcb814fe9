// Cooperative kernel: task creation, scheduling order, no-switch sections,
// start and stop tasks, result codes and task information.
#include "qpos_test_fixture.h"

#include <cstring>

using namespace qtest;

namespace {

// The task bodies in these tests capture nothing, so the handles they share with the test stand at
// namespace scope.
QPOS_TASK tA, tB, tC, tD, tH, tL, tW;

// ---------------------------------------------------------------- priorities

struct PriorityCase {
    // The priority passed to QPOS_CreateTask, next to the one its block must hold afterwards.
    int16_t asked;
    int16_t given;
};

class Priority : public Kernel, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(Priority, OnlyTheAcceptedValuesStay)
{
    ASSERT_EQ(start(nullptr), 0);
    QPOS_TASK t;
    // The test never runs the kernel, so the empty body does not matter: the priority is settled
    // at creation and read straight from the block.
    ASSERT_EQ(QPOS_CreateTask(&t, "P", [] {}, GetParam().asked, 0), 0);
    QPOS_FCB *b = block_of(&t);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->priority, GetParam().given);
}

// An unlisted priority is neither refused nor moved to the nearest accepted one: 71 becomes 39,
// not 70, and 40 becomes 39 just as -10 does.
INSTANTIATE_TEST_SUITE_P(Table, Priority,
                         ::testing::Values(PriorityCase{10, 10}, PriorityCase{20, 20},
                                           PriorityCase{30, 30}, PriorityCase{39, 39},
                                           PriorityCase{50, 50}, PriorityCase{60, 60},
                                           PriorityCase{70, 70}, PriorityCase{80, 39},
                                           PriorityCase{71, 39}, PriorityCase{0, 39},
                                           PriorityCase{40, 39}, PriorityCase{-10, 39},
                                           PriorityCase{100, 39}));

TEST_F(Kernel, StartTaskIsKavexMainAtPriority39WithEqualStackShare)
{
    ASSERT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, 0x54000, 0), 0);
    EXPECT_STREQ(tcbArray[0].name, "kavex_main");
    EXPECT_EQ(tcbArray[0].task, &kavex_task);
    EXPECT_EQ(tcbArray[0].priority, 39);
    // Starting the kernel only queues the start task; its code runs once QPOS_RunKernel is called.
    EXPECT_EQ(tcbArray[0].state, QPOS_FIB_READY);
    // The heap is split evenly over the task limit: 0x54000 / 14 = 0x6000 bytes for each stack.
    EXPECT_EQ(tcbArray[0].stackLength, 0x6000);
    EXPECT_EQ(tcbArray[0].stackSize, 0x6000);
    EXPECT_NE(trace().find("INFO: QPOS_StartKernel("), std::string::npos);
}

TEST_F(Kernel, InvalidStartParametersAreRefused)
{
    struct {
        int maxTasks;
        void *heap;
        uint32_t size;
    } cases[] = {{0, g_heap, 0x1000}, {14, nullptr, 0x1000}, {14, g_heap, 0}, {-1, g_heap, 0x1000}};
    for (auto &c : cases) {
        // Cleared for each case, so that the message of an earlier case cannot satisfy the search
        // below.
        trace().clear();
        EXPECT_EQ(QPOS_StartKernel(c.maxTasks, g_mainStack, sizeof g_mainStack, c.heap, c.size, 0),
                  -1);
        EXPECT_NE(trace().find("\nERROR: Invalid QPOS_StartKernel() parameters\n"),
                  std::string::npos);
    }
}

// ---------------------------------------------------------------- order

TEST_F(Kernel, HigherPriorityFirstEqualPrioritiesInArrivalOrder)
{
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tA, "A", [] { log("A"); }, 30, 0);
                  QPOS_CreateTask(&tB, "B", [] { log("B"); }, 50, 0);
                  QPOS_CreateTask(&tC, "C", [] { log("C"); }, 50, 0);
                  QPOS_CreateTask(&tD, "D", [] { log("D"); }, 10, 0);
                  // Logged before B and C although they outrank the start task (50 against 39):
                  // creating a higher task does not switch to it, so the start task runs on to its
                  // end.
                  log("main");
              }),
              0);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0), QPOS_STATE_RUNNING);
    EXPECT_EQ(events(), (std::vector<std::string>{"main", "B", "C", "A", "D"}));
}

// A yield hands one turn to the head of the ready queue even when that task ranks lower. H (50)
// gives way to L (30), and L's own yield brings H back, which then runs to its end before L2.
TEST_F(Kernel, YieldLetsALowerReadyHeadRunOnce)
{
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tH, "H", [] {
                      log("H1");
                      QPOS_Yield();
                      log("H2");
                  }, 50, 0);
                  QPOS_CreateTask(&tL, "L", [] {
                      log("L1");
                      QPOS_Yield();
                      log("L2");
                  }, 30, 0);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"H1", "L1", "H2", "L2"}));
}

// A task that yields goes behind the others of its priority, so two equal tasks alternate
// strictly.
TEST_F(Kernel, EqualPriorityTasksTakeTurnsOnYield)
{
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tA, "A", [] {
                      for (int i = 0; i < 3; ++i) {
                          log("A" + std::to_string(i));
                          QPOS_Yield();
                      }
                  }, 30, 0);
                  QPOS_CreateTask(&tB, "B", [] {
                      for (int i = 0; i < 3; ++i) {
                          log("B" + std::to_string(i));
                          QPOS_Yield();
                      }
                  }, 30, 0);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"A0", "B0", "A1", "B1", "A2", "B2"}));
}

// ---------------------------------------------------------------- no-switch sections

bool g_forbid;

// Body of the lower task L, run once with and once without a no-switch section around the wake-up.
// The position of "H" among its log lines shows where the switch took place.
void waker(void)
{
    if (g_forbid)
        QPOS_Forbid();
    // H (50) outranks the running L (30). Outside a section the switch happens within this call,
    // so "H" comes before "L1"; inside one, H only becomes ready and L goes on.
    QPOS_SetSignal(&tH, 0x0001);
    log("L1");
    if (g_forbid) {
        EXPECT_EQ(QPOS_IsForbid(), 1);
        QPOS_Yield();                 // returns at once inside the section
        EXPECT_EQ(QPOS_Permit(), 0);  // leaving never switches
    }
    log("L2");
    // With the section left, this is the first point where the woken H can run, hence "H" between
    // "L2" and "L3". In the other case H has already ended and the yield changes nothing.
    QPOS_Yield();
    log("L3");
}

// Whether the waker enters a no-switch section, and the event order that must follow.
struct ForbidCase {
    bool forbid;
    std::vector<std::string> order;
};

class NoSwitch : public Kernel, public ::testing::WithParamInterface<ForbidCase> {};

TEST_P(NoSwitch, WakingAHigherTask)
{
    // The waker takes no arguments, so the case reaches it through this global, set before the
    // kernel starts.
    g_forbid = GetParam().forbid;
    ASSERT_EQ(start([] {
                  // H has the higher priority, so it runs first and is already waiting when L
                  // sends the signal.
                  QPOS_CreateTask(&tH, "H", [] {
                      EXPECT_EQ(QPOS_WaitSignal(0x0001), 0x0001);
                      log("H");
                  }, 50, 0);
                  QPOS_CreateTask(&tL, "L", waker, 30, 0);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoSwitch,
    ::testing::Values(ForbidCase{true, {"L1", "L2", "H", "L3"}},
                      ForbidCase{false, {"H", "L1", "L2", "L3"}}));

TEST_F(Kernel, PermitNeverGoesBelowZeroAndSectionsNest)
{
    // A Permit without a Forbid leaves the count at 0. Were it to go to -1, the next Forbid would
    // only bring it back to 0 and protect nothing.
    EXPECT_EQ(QPOS_Permit(), 0);
    QPOS_Forbid();
    QPOS_Forbid();
    // The answer is a flag, not the depth: it is 1 with two sections open.
    EXPECT_EQ(QPOS_IsForbid(), 1);
    // Permit returns the sections still open, so two Forbids need two Permits before switching is
    // allowed again.
    EXPECT_EQ(QPOS_Permit(), 1);
    EXPECT_EQ(QPOS_IsForbid(), 1);
    EXPECT_EQ(QPOS_Permit(), 0);
    EXPECT_EQ(QPOS_IsForbid(), 0);
}

// ---------------------------------------------------------------- task limit

TEST_F(Kernel, FifteenthTaskFailsWithNoFreeBlocks)
{
    static const char *names[] = {"t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                  "t8", "t9", "t10", "t11", "t12", "t13", "t14"};
    static QPOS_TASK tasks[14];
    static int results[14];
    ASSERT_EQ(start([] {
                  // The start task holds one of the 14 blocks while it creates the others, so 13
                  // creations succeed and the last, the fifteenth task in all, fails.
                  for (int i = 0; i < 14; ++i)
                      results[i] = QPOS_CreateTask(&tasks[i], names[i], [] {}, 30, 0);
              },
                    14, 0x54000),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(results[i], 0) << names[i];
    EXPECT_EQ(results[13], -1);
    EXPECT_NE(trace().find("\nERROR: FIB_HeapAlloc: no free FIBs, task limit exceeded!!!\n\n"),
              std::string::npos);
    // Fourteen stacks of 0x6000 use up the 0x54000 heap exactly, so the heap is full too at this
    // point; the task limit must be the one reported.
    EXPECT_EQ(trace().find("stack heap space exceeded"), std::string::npos);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(tcbArray[i].stackLength, 0x6000);
}

TEST_F(Kernel, HeapExhaustedWhenAStackDoesNotFit)
{
    // Four tasks on 4 * 0x1000 bytes give each stack a share of 0x1000.
    ASSERT_EQ(start(nullptr, 4, 4 * 0x1000), 0);
    QPOS_TASK t1, t2;
    uint8_t *next = ptcbStackHeap;
    // The heap ends at 0x4000, so 0x800 bytes remain where a stack needs 0x1000. Free blocks are
    // still there, which leaves the heap as the only reason to fail.
    ptcbStackHeap = ptcbStackHeapStart + 0x3800;   // less than one share left
    trace().clear();
    EXPECT_EQ(QPOS_CreateTask(&t1, "x1", [] {}, 30, 0), -1);
    EXPECT_NE(trace().find("\nERROR: FIB_HeapAlloc: stack heap space exceeded!!!\n\n"),
              std::string::npos);
    // A creation that fails must leave the ready queue as it was, with the start task alone in it.
    EXPECT_EQ(pReadyQ, &tcbArray[0]);   // nothing queued
    EXPECT_EQ(tcbArray[0].next, nullptr);
    ptcbStackHeap = next;
    EXPECT_EQ(QPOS_CreateTask(&t1, "x1", [] {}, 30, 0), 0);
    EXPECT_EQ(QPOS_CreateTask(&t2, "x2", [] {}, 30, 0), 0);
    // The start task, x1 and x2 took 0x1000 each.
    EXPECT_EQ(ptcbStackHeap, ptcbStackHeapStart + 0x3000);
}

// ---------------------------------------------------------------- stop path

TEST_F(Kernel, StopWhileStartingIsDroppedLaterStopShutsDown)
{
    // The stop is asked for from inside the start task, while the kernel still counts as starting.
    g_kavexMainHook = [] {
        QPOS_StopKernel();
        QPOS_Yield();   // the kernel pass creates the stop task, which drops the stop
        log("main done");
    };
    g_kavexStopHook = [] { log("stop"); };
    ASSERT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, kBigHeap, 0), 0);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0), QPOS_STATE_RUNNING);
    EXPECT_EQ(g_kavexStopCalls, 0);
    // The request is cleared, not kept for later: the kernel goes on running until a new stop is
    // asked for.
    EXPECT_EQ(bShutdown, 0);
    // The dropped stop task took a block of its own while the start task lived.
    EXPECT_STREQ(tcbArray[1].name, "kavex_main");
    EXPECT_EQ(tcbArray[1].state, QPOS_FIB_ENDED);

    QPOS_StopKernel();
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    EXPECT_EQ(g_kavexStopCalls, 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"main done", "stop"}));
    // Once shut down, the kernel only reports that state, whichever way it is run.
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0), QPOS_STATE_SHUTDOWN);
    EXPECT_EQ(mainTask.state, QPOS_FIB_ENDED);
}

TEST_F(Kernel, StopTaskReusesTheEndedStartTasksBlock)
{
    ASSERT_EQ(start([] { log("main"); }), 0);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0), QPOS_STATE_RUNNING);
    EXPECT_EQ(tcbArray[0].state, QPOS_FIB_ENDED);
    g_kavexStopHook = [] {
        // The start and stop tasks share the handle kavex_task, so a lookup from the stop hook
        // finds the stop task's own block.
        QPOS_FCB *self = block_of(&kavex_task);
        log(self == &tcbArray[0] ? "block0" : "other");
    };
    QPOS_StopKernel();
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    EXPECT_EQ(events(), (std::vector<std::string>{"main", "block0"}));
    // Block 1 never got a stack: the stop task took over the ended start task's block instead of
    // claiming another share of the heap.
    EXPECT_EQ(tcbArray[1].stackBase, nullptr);
}

TEST_F(Kernel, SecondStopWhileStoppingIsDropped)
{
    ASSERT_EQ(start([] {}), 0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    // The hook runs inside the stop task, so this second request arrives while a stop is in
    // progress. The second stop task must end without calling the hook again, which is why the
    // call count stays at 1.
    g_kavexStopHook = [] {
        log("stop");
        QPOS_StopKernel();
        QPOS_Yield();   // a second stop task starts and finds a stop running
        log("stop end");
    };
    QPOS_StopKernel();
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    EXPECT_EQ(g_kavexStopCalls, 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"stop", "stop end"}));
}

TEST_F(Kernel, WaitingTasksAreListedAndEndedAtShutdown)
{
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tW, "W", [] {
                      QPOS_WaitSignal(0x0011);
                      log("never");
                  }, 20, 0);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    // 0x0100 is outside the awaited mask 0x0011, so it is recorded without waking W. The shutdown
    // warning prints both values, which shows what a stuck task waited for and what it got.
    QPOS_SetSignal(&tW, 0x0100);   // received, not awaited: still waiting
    QPOS_StopKernel();
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    // W is ended where it waits; the code after its QPOS_WaitSignal does not run.
    EXPECT_TRUE(events().empty());
    EXPECT_NE(trace().find("\nWARNING: some fibers still waiting after shutdown:\n"
                           "  sigWait:0011 sigRecvd:0100  [W]\n\n"),
              std::string::npos);
    // Shutdown clears the block's link to its handle, so the block is looked up by name, which is
    // kept.
    QPOS_FCB *w = nullptr;
    for (int i = 0; i < tcbsMaxTasks; ++i)
        if (tcbArray[i].name && strcmp(tcbArray[i].name, "W") == 0)
            w = &tcbArray[i];
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->state, QPOS_FIB_ENDED);
    EXPECT_EQ(w->task, nullptr);
    EXPECT_EQ(pReadyQ, nullptr);
    EXPECT_EQ(pWaitQ, nullptr);
}

// ---------------------------------------------------------------- result codes

TEST_F(Kernel, ResultCodesFollowTheKernelState)
{
    ASSERT_EQ(start([] {
                  QPOS_WaitSignal(0x0001);   // the start task is still inside kavex_main
              }),
              0);
    // Running until idle also returns when the remaining tasks only wait. The result tells how far
    // the kernel has come: it is still starting as long as kavex_main has not returned.
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0), QPOS_STATE_STARTING);
    QPOS_SetSignal(&kavex_task, 0x0001);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0), QPOS_STATE_RUNNING);

    // The same on the way down: a stop hook that waits keeps the kernel in the shutting-down state
    // until its signal comes.
    g_kavexStopHook = [] { QPOS_WaitSignal(0x0002); };
    QPOS_StopKernel();
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0), QPOS_STATE_SHUTTING_DOWN);
    // The handle kavex_task now stands for the stop task, where above it stood for the start task.
    QPOS_SetSignal(&kavex_task, 0x0002);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0), QPOS_STATE_SHUTDOWN);
}

TEST_F(Kernel, TimeSliceEndsTheRunAtATaskSwitch)
{
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tA, "A", [] {
                      for (int i = 0; i < 100; ++i) {
                          KRN_ClockAdvance(3);
                          log("A");
                          QPOS_Yield();
                      }
                  }, 30, 0);
              }),
              0);
    // The result is a sum: the kernel state plus a mark that the slice ran out. The time is
    // checked at a task switch, so a turn is not cut short: the clock has moved 9 ms after three
    // turns and 12 ms after the fourth.
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_SLICE, 10), QPOS_STATE_RUNNING + QPOS_STATE_SLICE_ENDED);
    // 3 ms per turn: the slice of 10 ms has run out after the fourth turn.
    EXPECT_EQ(events().size(), 4u);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0), QPOS_STATE_RUNNING);
    // The next run carries on where the slice stopped: 4 turns before, 96 now.
    EXPECT_EQ(events().size(), 100u);
}

// ---------------------------------------------------------------- priorities at run time

TEST_F(Kernel, SetTaskPriorityCases)
{
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tW, "W", [] {
                      QPOS_WaitSignal(0x0001);
                      log("W");
                  }, 20, 0);
                  QPOS_CreateTask(&tA, "A", [] {
                      log("A1");
                      // raising a ready task above the running one switches to it
                      EXPECT_EQ(QPOS_SetTaskPriority(&tB, 60), 10);
                      log("A2");
                      // a waiting task only gets the value
                      EXPECT_EQ(QPOS_SetTaskPriority(&tW, 70), 20);
                      EXPECT_EQ(block_of(&tW)->state, QPOS_FIB_WAITING);
                      // lowering itself lets the ready head run
                      EXPECT_EQ(QPOS_SetTaskPriority(&tA, 5), 50);
                      log("A3");
                  }, 50, 0);
                  QPOS_CreateTask(&tB, "B", [] { log("B"); }, 10, 0);
                  QPOS_CreateTask(&tC, "C", [] { log("C"); }, 20, 0);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"A1", "B", "A2", "C", "A3"}));
    // A handle that was never given to QPOS_CreateTask has no block, so the call answers -1.
    QPOS_TASK unknown;
    EXPECT_EQ(QPOS_SetTaskPriority(&unknown, 30), -1);
    // W still waits, and the old value returned is the 70 that A gave it.
    EXPECT_EQ(QPOS_SetTaskPriority(&tW, 30), 70);
}

TEST_F(Kernel, FindTaskByNameAndRunningTask)
{
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tA, "Nav", [] {
                      // A null name asks for the running task; outside any task, as at the end of
                      // this test, the answer is null.
                      EXPECT_EQ(QPOS_FindTask(nullptr), &tA);
                      // COM has the same priority and was created later, so it has not run yet: a
                      // task can be found as soon as it is ready.
                      EXPECT_EQ(QPOS_FindTask("COM"), &tB);
                      QPOS_WaitSignal(1);
                  }, 30, 0);
                  QPOS_CreateTask(&tB, "COM", [] { QPOS_WaitSignal(1); }, 30, 0);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(QPOS_FindTask("Nav"), &tA);
    EXPECT_EQ(QPOS_FindTask("kavex_main"), nullptr);   // ended
    EXPECT_EQ(QPOS_FindTask("none"), nullptr);
    EXPECT_EQ(QPOS_FindTask(nullptr), nullptr);        // outside the kernel
}

// ---------------------------------------------------------------- task information

TEST_F(Kernel, TaskInfoRecordChecks)
{
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tA, "Worker", [] {
                      // Filling 2000 bytes of the task's stack gives the stack figure checked
                      // below a known lower limit.
                      volatile char buf[2000];
                      memset((char *)buf, 1, sizeof buf);
                      QPOS_WaitSignal(0x0004);
                  }, 60, 0);
              },
                    14, 14 * 0x8000, 1),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);

    EXPECT_EQ(QPOS_GetTaskInfo(nullptr), -2);
    QPOS_TASK_INFO info;
    memset(&info, 0, sizeof info);
    // One byte short of the 288-byte record, and refused with -2 as a null pointer is. A larger
    // size such as 300 is accepted and set to 288, even when the index is then refused with -1.
    info.size = 287;
    EXPECT_EQ(QPOS_GetTaskInfo(&info), -2);
    info.size = 300;
    // Index 0 is the host's main task and the 14 blocks follow as 1 to 14, so 15 is the first one
    // past the end.
    info.index = 15;
    EXPECT_EQ(QPOS_GetTaskInfo(&info), -1);
    EXPECT_EQ(info.size, 288);
    info.index = -1;
    EXPECT_EQ(QPOS_GetTaskInfo(&info), -1);
    info.index = 5;   // never had a stack
    EXPECT_EQ(QPOS_GetTaskInfo(&info), -1);

    info.index = 0;
    EXPECT_EQ(QPOS_GetTaskInfo(&info), QPOS_FIB_READY);
    EXPECT_STREQ(info.name, "Non-Fiber Host Main Task");
    EXPECT_EQ(info.priority, 0);

    // Block 0 of the table is index 1. An ended task still reports its name and the stack it used.
    info.index = 1;
    EXPECT_EQ(QPOS_GetTaskInfo(&info), QPOS_FIB_ENDED);
    EXPECT_STREQ(info.name, "kavex_main");
    EXPECT_GT(info.stackUsed, 0);
    EXPECT_LT(info.stackUsed, info.stackLength);

    info.index = 2;
    EXPECT_EQ(QPOS_GetTaskInfo(&info), QPOS_FIB_WAITING);
    EXPECT_STREQ(info.name, "Worker");
    EXPECT_EQ(info.priority, 60);
    EXPECT_EQ(info.sigWait, 0x0004);
    EXPECT_EQ(info.stackLength, 0x8000);
    EXPECT_GE(info.stackUsed, 2000);   // measured at once while it waits
    EXPECT_LT(info.stackUsed, info.stackLength);
    // The record held the longer host name two queries earlier, so the whole rest of the field
    // must be zeroed, not just one terminator written.
    for (size_t i = strlen("Worker"); i < sizeof info.name; ++i)
        EXPECT_EQ(info.name[i], 0);
}

TEST_F(Kernel, EngineClockAddsTheOffset)
{
    uint32_t t0 = QPOS_getms();
    QPOS_addms(5000);
    // The unsigned difference stays right even if the 32-bit clock wraps between the two readings.
    EXPECT_EQ((uint32_t)(QPOS_getms() - t0), 5000u);
    QPOS_addms(-7000);
    // Offsets add up: 5000 - 7000 leaves the clock 2000 ms behind t0.
    EXPECT_EQ((uint32_t)(t0 - QPOS_getms()), 2000u);
    KRN_ClockSetFake(0xFFFFFFF0u);
    QPOS_TIME_addition = 0x20;
    // 0xFFFFFFF0 + 0x20 = 0x100000010, of which the low 32 bits are 0x10.
    EXPECT_EQ(QPOS_getms(), 0x10u);   // wraps at 32 bits
}

// A held clock stands still however far time runs, follows an offset, and
// runs on from where it stood once released.
TEST_F(Kernel, HeldEngineClockStandsAndRunsOnFromWhereItStood)
{
    KRN_ClockSetFake(1000);
    QPOS_TIME_addition = 0;
    QPOS_HoldMs(5000);
    // The underlying clock moves 7 ms, but the engine clock stays at 5000. These 7 ms must not
    // appear after the release either, so releasing has to take them out of the offset.
    KRN_ClockAdvance(7);
    EXPECT_EQ(QPOS_getms(), 5000u);
    QPOS_addms(-100);
    EXPECT_EQ(QPOS_getms(), 4900u);
    QPOS_ReleaseMs();
    EXPECT_EQ(QPOS_getms(), 4900u);
    KRN_ClockAdvance(3);
    EXPECT_EQ(QPOS_getms(), 4903u);
    QPOS_ReleaseMs();   // not held: nothing moves
    EXPECT_EQ(QPOS_getms(), 4903u);
    // A new run of the kernel does not start held.
    QPOS_Release();
    QPOS_HoldMs(1);
    // Init drops the hold left by the earlier run, and the clock runs on from the held value: 1 +
    // 5 = 6.
    QPOS_Init();
    KRN_ClockAdvance(5);
    EXPECT_EQ(QPOS_getms(), 6u);
}

// Two tasks that yield in turn until time passes, while a lower one holds
// the clock, let the clock run again instead of spinning for ever ahead of
// the holder.
int s_turns;
// The engine time read by the waiter that left its loop last.
uint32_t s_seen;

// Yields until the engine clock moves. Each turn advances the underlying clock by 1 ms, which does
// not show while the clock is held. The limit of 50 turns, shared by both waiters, lets the test
// fail instead of hanging.
void wait_for_time()
{
    const uint32_t t0 = QPOS_getms();
    while (QPOS_getms() == t0 && s_turns < 50) {
        KRN_ClockAdvance(1);
        ++s_turns;
        QPOS_Yield();
    }
    s_seen = QPOS_getms();
}

TEST_F(Kernel, TasksThatYieldWhileAnotherHoldsTheClockLetItRun)
{
    s_turns = 0;
    KRN_ClockSetFake(1000);
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tH, "Holder", [] {
                      QPOS_HoldMs(5000);
                      QPOS_CreateTask(&tW, "Waiter1", wait_for_time, 50, 0);
                      QPOS_CreateTask(&tL, "Waiter2", wait_for_time, 50, 0);
                      // Both waiters (50) outrank the holder (30) and keep handing the turn to
                      // each other, so the holder cannot get to its release. The kernel itself has
                      // to let the clock run.
                      QPOS_Yield();
                      QPOS_ReleaseMs();
                  }, 30, 0);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    // Far below the limit of 50, so the waiters left their loops because time moved and not
    // because the turns ran out.
    EXPECT_LT(s_turns, 5);
    EXPECT_GT(s_seen, 5000u);
}

TEST_F(Kernel, KernelPassHandsSerialBitsAndCreatesStopTask)
{
    ASSERT_EQ(start([] {}), 0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    KRN_SetSignal(KRN_SIG_COM_RX(1) | KRN_SIG_COM_TX(2));
    // The pass is called directly, without QPOS_RunKernel, so its effect on the blocks can be
    // checked before any task runs. Serial bits alone must not start a task in the ended block.
    ProcessSignals(0);
    EXPECT_EQ(tcbArray[0].state, QPOS_FIB_ENDED);
    KRN_SetSignal(KRN_SIG_STOP);
    ProcessSignals(0);
    EXPECT_EQ(tcbArray[0].state, QPOS_FIB_READY);   // the stop task took the block
    // The pass must leave no no-switch section open, or tasks could no longer switch afterwards.
    EXPECT_EQ(QPOS_IsForbid(), 0);
}

} // namespace
