// Task signals, semaphores, timers on the fake clock, and message ports.
#include "qpos_test_fixture.h"

#include <cstring>

using namespace qtest;

namespace {

// Task bodies here are lambdas without captures, so they reach tasks and semaphores through
// globals or statics. The task objects must also outlive the start lambda that creates them,
// because the tasks run on after it returns.
QPOS_TASK tA, tB, tC, tD, tE, tX;
// Shared by several tests, each of which calls QPOS_InitSemaphore first so that no state carries
// over.
QPOS_SEMAPHORE g_sem;

// Pads to at least four digits, so signal 5 reads "0005". A full 32-bit value needs eight digits
// and a terminator, well within the buffer.
std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%04x", (unsigned)v);
    return b;
}

// ---------------------------------------------------------------- signals

TEST_F(Kernel, WaitSignalTakesPendingBitsAtOnceLeavingOthers)
{
    ASSERT_EQ(start([] {
                  QPOS_SetSignal(&kavex_task, 0x0005);   // to itself: just received
                  // From pending 0005 this wait takes 0001 and leaves 0004. ChangeSignal(0, 0)
                  // then reports 0004 without touching it, and the wait on 0014 returns 0004, the
                  // part of its mask that was pending, without needing the other bit.
                  log(hex(QPOS_WaitSignal(0x0001)));
                  log(hex(QPOS_ChangeSignal(0, 0)));     // test without waiting
                  log(hex(QPOS_WaitSignal(0x0014)));
                  // The second argument is the mask of bits to change, the first gives their new
                  // values: 0300 under mask 0100 sets just 0100. The return value is the state
                  // before the change, hence 0000 here and 0100 from the next call, which clears
                  // everything.
                  log(hex(QPOS_ChangeSignal(0x0300, 0x0100)));
                  log(hex(QPOS_ChangeSignal(0, 0xFFFF)));
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"0001", "0004", "0004", "0000", "0100"}));
}

TEST_F(Kernel, BitsNotAwaitedLeaveTheTaskWaitingUntilAMatchingWait)
{
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tA, "A", [] {
                      log("A " + hex(QPOS_WaitSignal(0x0001)));
                      log("A " + hex(QPOS_WaitSignal(0x0002)));
                  }, 50, 0);
                  QPOS_CreateTask(&tB, "B", [] {
                      // A is waiting for 0001 only, so 0002 is recorded but does not make it run,
                      // and B carries on to its log line.
                      QPOS_SetSignal(&tA, 0x0002);
                      log("B after 2");
                      // This bit ends A's wait, and A at priority 50 runs ahead of B at 30. Its
                      // second wait finds 0002 already recorded and returns at once, so both A
                      // lines appear before "B after 1".
                      QPOS_SetSignal(&tA, 0x0001);
                      log("B after 1");
                  }, 30, 0);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"B after 2", "A 0001", "A 0002", "B after 1"}));
}

TEST_F(Kernel, SignalToUnknownOrEndedTaskIsIgnored)
{
    ASSERT_EQ(start([] {}), 0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    // Never passed to QPOS_CreateTask, so the kernel has no entry for it.
    QPOS_TASK stranger;
    QPOS_SetSignal(&stranger, 0x0001);
    QPOS_SetSignal(&kavex_task, 0x0001);   // ended
    QPOS_SetSignal(nullptr, 0x0001);
    // An ignored signal must neither leave a bit behind in the first slot nor put anything on the
    // ready queue.
    EXPECT_EQ(tcbArray[0].sigRecvd, 0);
    EXPECT_EQ(pReadyQ, nullptr);
}

// ---------------------------------------------------------------- semaphores

TEST_F(Kernel, ExclusiveOwnerNestsAndNeedsTwoReleases)
{
    QPOS_InitSemaphore(&g_sem);
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&tA, "A", [] {
                      // Obtaining again as the owner nests instead of blocking: the count goes to
                      // 2, and the first release only brings it back to 1, with A still the owner.
                      QPOS_ObtainSemaphore(&g_sem);
                      QPOS_ObtainSemaphore(&g_sem);
                      log("A holds " + std::to_string(g_sem.count));
                      EXPECT_EQ(QPOS_AttemptSemaphore(&g_sem), 0);   // not even its owner
                      QPOS_Delay(10);                                // B queues meanwhile
                      QPOS_ReleaseSemaphore(&g_sem);
                      log("A released once");
                      // A and B have equal priority, so a yield gives B its chance to run. Without
                      // the yields the log could not show which release frees the semaphore.
                      QPOS_Yield();
                      QPOS_ReleaseSemaphore(&g_sem);
                      log("A released twice");
                      QPOS_Yield();
                      log("A end");
                  }, 30, 0);
                  QPOS_CreateTask(&tB, "B", [] {
                      QPOS_ObtainSemaphore(&g_sem);
                      log("B holds");
                      QPOS_ReleaseSemaphore(&g_sem);
                  }, 30, 0);
              }),
              0);
    settle();
    // B waits inside the semaphore's no-switch section, which does not hold A
    // back: A's yield after the first release finds B still waiting, the one
    // after the second lets B take the semaphore.
    EXPECT_EQ(events(), (std::vector<std::string>{"A holds 2", "A released once",
                                                  "A released twice", "B holds", "A end"}));
    EXPECT_EQ(g_sem.count, 0);
    EXPECT_EQ(g_sem.owner, nullptr);
    EXPECT_EQ(g_sem.waiters, 0);
}

TEST_F(Kernel, AttemptsReportTakenAsMinusOne)
{
    ASSERT_EQ(start([] {
                  QPOS_SEMAPHORE s;
                  QPOS_InitSemaphore(&s);
                  // An attempt never waits: -1 means the semaphore was taken, 0 that it was not.
                  // Shared attempts add up even within one task, which brings the count to 2.
                  EXPECT_EQ(QPOS_AttemptSemaphoreShared(&s), -1);
                  EXPECT_EQ(QPOS_AttemptSemaphoreShared(&s), -1);
                  EXPECT_EQ(s.count, 2);
                  // Shared holds rule out an exclusive one, even when the same task has them all.
                  // Each hold needs its own release, so two calls follow before the next attempt
                  // can succeed.
                  EXPECT_EQ(QPOS_AttemptSemaphore(&s), 0);
                  QPOS_ReleaseSemaphore(&s);
                  QPOS_ReleaseSemaphore(&s);
                  EXPECT_EQ(QPOS_AttemptSemaphore(&s), -1);
                  EXPECT_EQ(s.owner, &kavex_task);
                  // The other way round is refused as well: the exclusive owner does not get a
                  // shared hold through an attempt.
                  EXPECT_EQ(QPOS_AttemptSemaphoreShared(&s), 0);
                  QPOS_ReleaseSemaphore(&s);
                  EXPECT_EQ(s.count, 0);
                  EXPECT_EQ(s.owner, nullptr);
                  QPOS_ReleaseSemaphore(&s);   // a release without a hold changes nothing
                  EXPECT_EQ(s.count, 0);
                  log("done");
              }),
              0);
    settle();
    EXPECT_EQ(events(), (std::vector<std::string>{"done"}));
}

// Three shared holders and one exclusive waiter: the waiter runs after the
// third release; a fourth shared request meanwhile passes at once.
TEST_F(Kernel, SharedHoldersThenExclusiveWaiter)
{
    QPOS_InitSemaphore(&g_sem);
    ASSERT_EQ(start([] {
                  // Static because the three tasks go on using these objects after the start
                  // lambda has returned.
                  static QPOS_TASK s[3];
                  static const char *names[] = {"S1", "S2", "S3"};
                  for (int i = 0; i < 3; ++i)
                      QPOS_CreateTask(&s[i], names[i], [] {
                          QPOS_ObtainSemaphoreShared(&g_sem);
                          // The three tasks share one body, so each learns its name by finding the
                          // running task, QPOS_FindTask(nullptr), in tcbArray. The first slot's
                          // name is merely the starting value.
                          const char *me = tcbArray[0].name;
                          for (int k = 0; k < tcbsMaxTasks; ++k)
                              if (tcbArray[k].task == QPOS_FindTask(nullptr))
                                  me = tcbArray[k].name;
                          log(std::string(me) + " shared");
                          QPOS_WaitSignal(0x0001);
                          QPOS_ReleaseSemaphore(&g_sem);
                          log(std::string(me) + " released");
                      }, 50, 0);
                  // Priorities set the scene: the three holders at 50 get in first, X comes next
                  // and has to queue, and S4 at 30 then waits for its signal.
                  QPOS_CreateTask(&tX, "X", [] {
                      QPOS_ObtainSemaphore(&g_sem);
                      log("X exclusive");
                      QPOS_ReleaseSemaphore(&g_sem);
                  }, 40 /* becomes 39 */, 0);
                  QPOS_CreateTask(&tD, "S4", [] {
                      QPOS_WaitSignal(0x0002);
                      // X is already queued, yet a newly arriving shared request still joins the
                      // current holders. S4 releases straight away, so the count is back at 3 for
                      // the steps below.
                      EXPECT_EQ(g_sem.waiters, 1);
                      QPOS_ObtainSemaphoreShared(&g_sem);
                      log("S4 shared");
                      QPOS_ReleaseSemaphore(&g_sem);
                  }, 30, 0);
              }),
              0);
    // Running until idle returns while tasks are still blocked, so the test can inspect the
    // semaphore and send signals from outside before it runs the kernel again.
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"S1 shared", "S2 shared", "S3 shared"}));
    EXPECT_EQ(g_sem.count, 3);
    EXPECT_EQ(g_sem.waiters, 1);
    QPOS_SetSignal(&tD, 0x0002);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events().back(), "S4 shared");
    // The task array is local to the start lambda, so the holders are looked up by name. This is
    // done before any of them is signalled, since each one ends after its release.
    QPOS_TASK *holders[3];
    for (int i = 0; i < 3; ++i)
        holders[i] = QPOS_FindTask(i == 0 ? "S1" : i == 1 ? "S2" : "S3");
    // Going idle between signals fixes the order of the releases. The count falls 3, 2, 1, 0 and X
    // gets in only at 0; "S3 released" still precedes it because S3 outranks X and continues
    // first.
    for (int i = 0; i < 3; ++i) {
        QPOS_SetSignal(holders[i], 0x0001);
        QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    }
    EXPECT_EQ(events(),
              (std::vector<std::string>{"S1 shared", "S2 shared", "S3 shared", "S4 shared",
                                        "S1 released", "S2 released", "S3 released",
                                        "X exclusive"}));
    EXPECT_EQ(g_sem.count, 0);
}

// Waiters queued behind an exclusive owner: shared ones at the front are all
// woken, up to the first exclusive one; exclusive waiters are served first come
// first served whatever their priority.
TEST_F(Kernel, ReleaseWakesSharedWaitersUpToTheFirstExclusive)
{
    QPOS_InitSemaphore(&g_sem);
    ASSERT_EQ(start([] {
                  // At priority 70 E takes the semaphore before the others run. Those all have
                  // priority 10 and so queue in the order of creation: A, B, X, C.
                  QPOS_CreateTask(&tE, "E", [] {
                      QPOS_ObtainSemaphore(&g_sem);
                      QPOS_WaitSignal(0x0001);   // others queue meanwhile
                      log("E release");
                      QPOS_ReleaseSemaphore(&g_sem);
                  }, 70, 0);
                  QPOS_CreateTask(&tA, "A", [] {
                      QPOS_ObtainSemaphoreShared(&g_sem);
                      log("A shared");
                      QPOS_WaitSignal(0x0001);
                      QPOS_ReleaseSemaphore(&g_sem);
                  }, 10, 0);
                  QPOS_CreateTask(&tB, "B", [] {
                      QPOS_ObtainSemaphoreShared(&g_sem);
                      log("B shared");
                      QPOS_WaitSignal(0x0001);
                      QPOS_ReleaseSemaphore(&g_sem);
                  }, 10, 0);
                  QPOS_CreateTask(&tX, "X", [] {
                      QPOS_ObtainSemaphore(&g_sem);
                      log("X exclusive");
                      QPOS_ReleaseSemaphore(&g_sem);
                  }, 10, 0);
                  QPOS_CreateTask(&tC, "C", [] {
                      QPOS_ObtainSemaphoreShared(&g_sem);
                      log("C shared");
                      QPOS_ReleaseSemaphore(&g_sem);
                  }, 10, 0);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(g_sem.waiters, 4);
    QPOS_SetSignal(&tE, 0x0001);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    // E's release admits A and B together, giving a count of 2. C also wants a shared hold but
    // stays behind X: a request already in the queue does not overtake, unlike the fresh request
    // of S4 in the test above.
    EXPECT_EQ(events(), (std::vector<std::string>{"E release", "A shared", "B shared"}));
    EXPECT_EQ(g_sem.count, 2);
    EXPECT_EQ(g_sem.waiters, 2);   // X, then C behind it
    // X needs both shared holds gone, so one signal would not be enough. When X releases in turn,
    // C follows.
    QPOS_SetSignal(&tA, 0x0001);
    QPOS_SetSignal(&tB, 0x0001);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"E release", "A shared", "B shared",
                                                  "X exclusive", "C shared"}));
    EXPECT_EQ(g_sem.count, 0);
    EXPECT_EQ(g_sem.waiters, 0);
}

TEST_F(Kernel, ExclusiveWaitersAreServedInArrivalOrder)
{
    QPOS_InitSemaphore(&g_sem);
    ASSERT_EQ(start([] {
                  // Held by the starting task so that all three workers find the semaphore taken
                  // and have to queue.
                  QPOS_ObtainSemaphore(&g_sem);
                  static QPOS_TASK w[3];
                  static const char *names[] = {"W10", "W70", "W30"};
                  static const int16_t prio[] = {10, 70, 30};
                  for (int i = 0; i < 3; ++i)
                      QPOS_CreateTask(&w[i], names[i], [] {
                          QPOS_ObtainSemaphore(&g_sem);
                          for (int k = 0; k < tcbsMaxTasks; ++k)
                              if (tcbArray[k].task == QPOS_FindTask(nullptr))
                                  log(tcbArray[k].name);
                          QPOS_ReleaseSemaphore(&g_sem);
                      }, prio[i], 0);
                  QPOS_Delay(5);   // all three queue, highest priority first
                  log("release");
                  QPOS_ReleaseSemaphore(&g_sem);
              }),
              0);
    settle();
    // The workers were created as W10, W70, W30; what counts is the order in which they reached
    // the semaphore.
    EXPECT_EQ(events(), (std::vector<std::string>{"release", "W70", "W30", "W10"}));
}

// ---------------------------------------------------------------- timers

struct DelayCase {
    // Requested delay, with the expected time on the engine clock beside it. Cut to 16 bits, 65536
    // would become 0 and 200000 would become 3392, so these rows expose a length narrowed on its
    // way.
    uint32_t ms;
    uint32_t elapsed;
};

// Joins the kernel fixture with gtest's parameter interface, so TEST_P bodies have both the kernel
// helpers and GetParam().
class Delay : public Kernel, public ::testing::WithParamInterface<DelayCase> {};

// Carry the requested delay into the task and the measured time back out, as the lambda captures
// nothing from the test.
uint32_t g_delay, g_elapsed;

TEST_P(Delay, RunsOnTheEngineClock)
{
    g_delay = GetParam().ms;
    ASSERT_EQ(start([] {
                  uint32_t t0 = QPOS_getms();
                  QPOS_Delay(g_delay);
                  g_elapsed = QPOS_getms() - t0;
              }),
              0);
    // The task has ended by now, but the kernel is still up: nobody asked it to stop.
    EXPECT_EQ(settle(), QPOS_STATE_RUNNING);
    EXPECT_EQ(g_elapsed, GetParam().elapsed);
    EXPECT_EQ(g_ptimer, nullptr);   // the last timer gone, the kernel timer is withdrawn
}

// 0 returns at once; lengths above 16 bits are not cut short.
INSTANTIATE_TEST_SUITE_P(Table, Delay,
                         ::testing::Values(DelayCase{0, 0}, DelayCase{1, 1}, DelayCase{250, 250},
                                           DelayCase{65535, 65535}, DelayCase{65536, 65536},
                                           DelayCase{200000, 200000}));

TEST_F(Kernel, PeriodicAndOneShotTimersSignalTheirTasks)
{
    // Timers are handed over by address and stay in use while the kernel runs, so they must not
    // live on a stack frame that goes away.
    static QPOS_TIMER periodic, oneShot, stopped;
    ASSERT_EQ(start([] {
                  uint32_t t0 = QPOS_getms();
                  // The first number is the time to the first signal, the second the repeat
                  // interval; 0 there makes it fire once.
                  QPOS_InitTimer(&periodic, 100, 100, &kavex_task, 0x0001);
                  QPOS_InitTimer(&oneShot, 250, 0, &kavex_task, 0x0002);
                  QPOS_InitTimer(&stopped, 50, 0, &kavex_task, 0x0004);
                  QPOS_AddTimer(&periodic);
                  QPOS_AddTimer(&oneShot);
                  QPOS_AddTimer(&stopped);
                  // Stopped before its 50 ms are up. The wait below includes 0004 in its mask, so
                  // a signal from this timer would show as an extra log entry.
                  QPOS_StopTimer(&stopped);
                  // Five waits cover 100, 200, 250, 300 and 400 ms. No two timers fall due
                  // together, so each wait returns a single bit.
                  for (int i = 0; i < 5; ++i) {
                      uint16_t got = QPOS_WaitSignal(0x0007);
                      log(std::to_string(QPOS_getms() - t0) + ":" + hex(got));
                  }
                  QPOS_RemoveTimer(&periodic);
                  QPOS_RemoveTimer(&oneShot);
                  // Stopping a timer does not take it off the list: with the other two removed,
                  // the stopped one alone keeps the kernel timer in place.
                  EXPECT_NE(g_ptimer, nullptr);   // one timer left in the list
                  QPOS_RemoveTimer(&stopped);
                  QPOS_RemoveTimer(&stopped);     // a second removal does nothing
                  EXPECT_EQ(g_ptimer, nullptr);
                  QPOS_StopKernel();
              }),
              0);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    EXPECT_EQ(events(), (std::vector<std::string>{"100:0001", "200:0001", "250:0002",
                                                  "300:0001", "400:0001"}));
}

TEST_F(Kernel, BlockingWaitsNeverExceed999msWhileTimersExist)
{
    static QPOS_TIMER t;
    // Static storage lets the task lambda reach it, but it also survives a repeated run of the
    // test, hence the clear.
    static std::vector<uint32_t> steps;
    steps.clear();
    ASSERT_EQ(start([] {
                  QPOS_InitTimer(&t, 5000, 0, &kavex_task, 0x0001);
                  QPOS_AddTimer(&t);
                  EXPECT_EQ(kernel_timer.timeoutMs, 10u);   // first wait after the first timer
                  uint32_t t0 = QPOS_getms();
                  QPOS_WaitSignal(0x0001);
                  steps.push_back(QPOS_getms() - t0);
                  QPOS_RemoveTimer(&t);
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    uint32_t last = QPOS_getms();
    // Drives the kernel by hand: each pass allows one blocking wait, measures how far the clock
    // moved, then runs whatever became ready. A 5000 ms timer needs at least six waits of 999 ms
    // or less.
    while (bStartingUp) {
        ProcessSignals(1);
        uint32_t now = QPOS_getms();
        EXPECT_LE(now - last, 999u);
        last = now;
        QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    }
    ASSERT_EQ(steps.size(), 1u);
    // Splitting the wait into short steps must not shift the moment the timer fires.
    EXPECT_EQ(steps[0], 5000u);
}

// ---------------------------------------------------------------- message ports

struct TestMsg {
    // Must come first: the port functions return QPOS_MSG pointers, which the test casts back to
    // TestMsg to read value.
    QPOS_MSG msg;
    int value;
};

QPOS_MSG_PORT g_port, g_reply;

TEST_F(Kernel, MessagePortsQueueWakeAndReply)
{
    // The receiver reads value through the pointer it gets from the port, so the queue passes on
    // these very objects. They have to stay valid until the replies are collected.
    static TestMsg m[3];
    ASSERT_EQ(start([] {
                  QPOS_InitPort(&g_reply, 0x0040, &kavex_task);
                  QPOS_CreateTask(&tA, "Recv", [] {
                      // The receiver sets up its own port, so the yield in the starting task has
                      // to come before the first QPOS_PutMsg to g_port.
                      QPOS_InitPort(&g_port, 0x0010, &tA);
                      for (int n = 0; n < 3;) {
                          // WaitPort shows the first message but leaves it queued; GetMsg then
                          // removes that same one. Without the GetMsg the next pass would see it
                          // again. With two messages queued, the second pass finds its message
                          // without another put.
                          TestMsg *first = reinterpret_cast<TestMsg *>(QPOS_WaitPort(&g_port));
                          EXPECT_EQ(reinterpret_cast<TestMsg *>(QPOS_GetMsg(&g_port)), first);
                          log("got " + std::to_string(first->value));
                          QPOS_ReplyMsg(&first->msg);
                          ++n;
                      }
                      EXPECT_EQ(QPOS_GetMsg(&g_port), nullptr);
                  }, 50, 0);
                  QPOS_Yield();   // the receiver waits on its port
                  for (int i = 0; i < 3; ++i) {
                      m[i].value = i + 1;
                      // Message 2 gets no reply port, so replying to it sends nothing and just two
                      // replies come back from three messages.
                      m[i].msg.replyPort = i == 1 ? nullptr : &g_reply;
                  }
                  // Holds off task switches, so the receiver, though it now has messages, cannot
                  // run between the two puts.
                  QPOS_Forbid();
                  QPOS_PutMsg(&g_port, &m[0].msg);
                  QPOS_PutMsg(&g_port, &m[1].msg);
                  log("put two");
                  // Permit allows switching again but does not itself hand over: "permit" is
                  // logged before "got 1", and it is the yield that lets the receiver in.
                  QPOS_Permit();
                  log("permit");
                  QPOS_Yield();
                  QPOS_PutMsg(&g_port, &m[2].msg);   // the waiting receiver runs at once
                  log("put three");
                  int replies = 0;
                  // GetMsg does not wait; its null on an empty port ends the count, after the
                  // replies to messages 1 and 3.
                  while (QPOS_GetMsg(&g_reply))
                      ++replies;
                  log("replies " + std::to_string(replies));
              }),
              0);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"put two", "permit", "got 1", "got 2",
                                                  "got 3", "put three", "replies 2"}));
}

TEST_F(Kernel, ReplyWithoutReplyPortDoesNothing)
{
    // Zero-initialised, so both the reply port and the link start out null. If succ is still null
    // afterwards, the message was not linked into any queue.
    TestMsg m{};
    QPOS_ReplyMsg(&m.msg);
    QPOS_ReplyMsg(nullptr);
    EXPECT_EQ(m.msg.succ, nullptr);
}

} // namespace
