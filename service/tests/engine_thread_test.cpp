// Engine thread on the real kernel: start-up refusals, the thread's stack and
// nice value, the injected sleep, wake, stop and start sentences as the host
// port reads them, the shutdown order, a stop that comes while the engine is
// still starting, an engine that never stops, the task dump and the
// system-time report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../../engine/runtime/tests/frm_trace_capture.h"
#include "frm_serial.h"
#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "ksf_cfg.h"
#include "qpos_kernel.h"
#include "serial_ports.h"
#include "svc_capture_ports.h"
#include "svc_internal.h"
#include "vr_test.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the engine's host port reads: each line with the real time it came.
std::mutex g_linesMutex;
std::vector<std::pair<std::string, Clock::time_point>> g_lines;
std::atomic<size_t> g_threadStack{0};
std::atomic<int> g_threadNice{100};
std::atomic<int> g_holdStop{0};
std::atomic<int> g_startDelayMs{0};
QPOS_TASK g_readerTask;
std::atomic<QPOS_COM_PORT *> g_port{nullptr};   // set by the engine thread, tested by the test

void reader_task(void)
{
    std::string line;
    for (;;) {
        char c[2];
        if (!g_port || QPOS_ReadCom(g_port, c, 1, 0) != 0) return;
        if (c[0] == '\n') {
            std::lock_guard<std::mutex> l(g_linesMutex);
            g_lines.push_back({line, Clock::now()});
            line.clear();
        } else if (c[0] != '\r') {
            line += c[0];
        }
    }
}

void main_hook(void)
{
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        size_t size = 0;
        pthread_attr_getstacksize(&a, &size);
        g_threadStack = size;
        pthread_attr_destroy(&a);
    }
    errno = 0;
    g_threadNice = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
    if (g_startDelayMs > 0) QPOS_Delay((uint32_t)g_startDelayMs.load());
    g_port = QPOS_OpenCom(0);
    QPOS_CreateTask(&g_readerTask, "reader", reader_task, 50, 0);
}

void stop_hook(void)
{
    while (g_holdStop) QPOS_Delay(5);
    if (g_port) QPOS_CloseCom(g_port);
    g_port = nullptr;
}

std::vector<std::string> lines()
{
    std::lock_guard<std::mutex> l(g_linesMutex);
    std::vector<std::string> out;
    for (auto &p : g_lines) out.push_back(p.first);
    return out;
}

class EngineThread : public ::testing::Test {
protected:
    TraceCapture trace;
    vrtest::TempDir dir;
    void SetUp() override
    {
        KRN_ClockSetReal();
        KSF_CfgOpen(0);
        ports_service_double_reset();
        kavex_entry_double_reset();
        g_kavexMainHook = main_hook;
        g_kavexStopHook = stop_hook;
        g_holdStop = 0;
        g_startDelayMs = 0;
        g_KSF_SysShutdownPollMs = 300;
        {
            std::lock_guard<std::mutex> l(g_linesMutex);
            g_lines.clear();
        }
        KSF_CfgSetString("Kavex:NmeaComPort1Name", dir.file("no-device").c_str());
        KSF_CfgSetString("Kavex:DebugLogTraceLevel", "0xF0000001");
        KSF_CfgSetString("Kavex:DebugDumpFibers", "1");
        TraceCapture::clear();
    }
    void TearDown() override
    {
        g_holdStop = 0;
        if (KSF_SysGetState() == 2) KSF_SysShutdown();
        WaitFor([] { return KSF_SysGetState() == 0; });
        kavex_entry_double_reset();
        KSF_CfgClose();
    }
    static bool running() { return KSF_SysGetState() == 2 && g_port != nullptr; }
};

TEST_F(EngineThread, StartIsRefusedUnlessStopped)
{
    for (int st : {1, 2, 3}) {
        _KSF_SysSetState(st);
        EXPECT_EQ(KSF_SysStartup(), -1) << st;
        EXPECT_EQ(KSF_SysGetState(), st);
    }
    _KSF_SysSetState(0);
    KSF_CfgSetString("Kavex:PgmlPlaybackFile", dir.file("missing.qbp").c_str());
    EXPECT_EQ(KSF_SysStartup(), -1);
    EXPECT_EQ(TraceCapture::count("ERROR: KSF_SysStartup: Pseudo GML file does not exist, " +
                                  dir.file("missing.qbp")), 1);
    EXPECT_EQ(KSF_SysGetState(), 0);
    // A file that cannot be played is named with the reason, at once (a FIFO
    // without a writer does not hold the start), and nothing starts.
    std::string fifo = dir.file("fifo.qbp"), empty = dir.file("empty.qbp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    vrtest::write_file(empty, "");
    for (const std::string &path : {fifo, empty, dir.path()}) {
        KSF_CfgSetString("Kavex:PgmlPlaybackFile", path.c_str());
        EXPECT_EQ(KSF_SysStartup(), -1) << path;
        EXPECT_EQ(TraceCapture::count("ERROR: KSF_SysStartup: Pseudo GML file " + path + " cannot be played: "), 1)
            << path << TraceCapture::dump();
        EXPECT_EQ(KSF_SysGetState(), 0);
    }
    EXPECT_EQ(KSF_SysShutdown(), -1);   // nothing running
}

// Sentences and their checksums as computed independently:
// $PQLM,SLEEP*63, $PQLM,WAKEUP*31, $PQLM,STOP*34, $PQLM,START,AUTO*4F.
TEST_F(EngineThread, RunsInjectsAndShutsDownInOrder)
{
    KSF_CfgSetString("Kavex:OnShutdownSleep", "1");
    KSF_CfgSetString("Kavex:OnShutdownStop", "1");
    ASSERT_EQ(KSF_SysStartup(), 0);
    ASSERT_TRUE(WaitFor(running));
    EXPECT_GE(g_threadStack.load(), (size_t)0x5A000);
    if (geteuid() == 0) {
        EXPECT_EQ(g_threadNice.load(), -19);
    }
    KSF_SysSleep();
    KSF_SysWake();
    KSF_SysStop();
    KSF_SysAutoStart();
    ASSERT_TRUE(WaitFor([] { return lines().size() == 4; })) << lines().size();
    std::vector<std::string> want = {"$PQLM,SLEEP*63", "$PQLM,WAKEUP*31", "$PQLM,STOP*34",
                                     "$PQLM,START,AUTO*4F"};
    EXPECT_EQ(lines(), want);
    EXPECT_EQ(TraceCapture::count("_KSF_SysDumpTasks(bDebug=1)"), 2);   // sleep, wake

    Clock::time_point stopAsked = Clock::now();
    ASSERT_EQ(KSF_SysShutdown(), 0);
    EXPECT_EQ(KSF_SysGetState(), 0);
    std::vector<std::pair<std::string, Clock::time_point>> got;
    {
        std::lock_guard<std::mutex> l(g_linesMutex);
        got = g_lines;
    }
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4].first, "$PQLM,SLEEP*63");
    EXPECT_EQ(got[5].first, "$PQLM,STOP*34");
    // STOP is sent only after the pause that follows SLEEP; when the reader
    // gets to the lines depends on the machine's load, so the pause is
    // measured from the shutdown request, not between the two reads.
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(got[5].second - stopAsked);
    EXPECT_GE(gap.count(), 50);
    EXPECT_EQ(TraceCapture::count("INFO: ksfsys_kavexThreadRoutine: Kavex stopping"), 1);
    EXPECT_EQ(TraceCapture::count("INFO: ksfsys_kavexThreadRoutine: Kavex stopped"), 1);
    EXPECT_EQ(TraceCapture::count("failed to gracefully shut down"), 0);
    // And again.
    ASSERT_EQ(KSF_SysStartup(), 0);
    ASSERT_TRUE(WaitFor(running));
    ASSERT_EQ(KSF_SysShutdown(), 0);
    EXPECT_EQ(KSF_SysGetState(), 0);
}

// A client's sentence handed to the service reaches the engine only while
// the service is on and the engine up.
TEST_F(EngineThread, SentencesFromTheServiceReachTheEngineOnlyWhileUp)
{
    ASSERT_EQ(KSF_SysStartup(), 0);
    ASSERT_TRUE(WaitFor(running));
    const char *cmd = "$PQLM,E2E,SERVICE*cc\r\n";
    EXPECT_EQ(KSF_SvcSendNmea(cmd), 0);   // service off
    EXPECT_EQ(TraceCapture::count("ERROR: KSF_SvcSendNmea: Kavex is not running. Current service state=<5,0x0>"), 1);
    KSF_SvcSetServiceState(KSF_SVC_ON);
    g_KSF_Svc.workerFlags = KSF_WF_RUN;
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SEND_NMEA, cmd, (uint32_t)strlen(cmd) + 1, nullptr, 0, nullptr), 0);
    EXPECT_EQ(TraceCapture::count("Current service state=<1,0x1>"), 1);   // engine not up
    g_KSF_Svc.workerFlags = KSF_WF_RUN | KSF_WF_ENGINE_UP;
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_SEND_NMEA, cmd, (uint32_t)strlen(cmd) + 1, nullptr, 0, nullptr), 1);
    EXPECT_EQ(KSF_SvcSendNmea(nullptr), 0);
    ASSERT_TRUE(WaitFor([] { return lines().size() == 1; }));
    EXPECT_EQ(lines()[0], "$PQLM,E2E,SERVICE*cc");
    g_KSF_Svc.workerFlags = 0;
    KSF_SvcSetServiceState(KSF_SVC_OFF);
}

// The kernel drops a stop that comes while the first task still runs; the
// shutdown sends it again, so the engine ends and can start again.
TEST_F(EngineThread, StopWhileStartingStillStops)
{
    g_startDelayMs = 400;
    ASSERT_EQ(KSF_SysStartup(), 0);
    ASSERT_TRUE(WaitFor([] { return KSF_SysGetState() == 2; }));
    ASSERT_EQ(KSF_SysShutdown(), 0);
    EXPECT_EQ(KSF_SysGetState(), 0);
    EXPECT_EQ(TraceCapture::count("failed to gracefully shut down"), 0);
    g_startDelayMs = 0;
    ASSERT_EQ(KSF_SysStartup(), 0);
    ASSERT_TRUE(WaitFor(running));
}

TEST_F(EngineThread, EngineThatNeverStopsIsReportedAndLeftRunning)
{
    g_KSF_SysShutdownPollMs = 2;
    ASSERT_EQ(KSF_SysStartup(), 0);
    ASSERT_TRUE(WaitFor(running));
    g_holdStop = 1;
    TraceCapture::clear();
    ASSERT_EQ(KSF_SysShutdown(), 0);
    EXPECT_EQ(KSF_SysGetState(), 3);
    // After the 20th, 40th and 60th wait, then the final one.
    EXPECT_EQ(TraceCapture::count("_KSF_SysDumpTasks(bDebug=1)"), 4) << TraceCapture::dump();
    EXPECT_EQ(TraceCapture::count("WARNING: Kavex failed to gracefully shut down, state=STOPPING"), 1);
    g_holdStop = 0;
    ASSERT_TRUE(WaitFor([] { return KSF_SysGetState() == 0; }));
    // The next start collects the old thread and runs.
    ASSERT_EQ(KSF_SysStartup(), 0);
    ASSERT_TRUE(WaitFor(running));
}

// In playback mode the worker runs the kernel until nothing is ready; when
// every task waits (here one sleeps on a kernel timer) it waits for the next
// wake-up. On the fake clock only that wait moves the time on (by the
// timer's time-out): a worker that polled the kernel instead would leave the
// sleeper asleep.
std::atomic<int> g_sleeperDone{0};
QPOS_TASK g_sleeperTask;

void sleeper_task(void)
{
    QPOS_Delay(5000);
    g_sleeperDone = 1;
    // The end of the playback, as the engine's hook reports it.
    __atomic_store_n(&g_KSF_SysG.bPlaybackRunning, 0, __ATOMIC_SEQ_CST);
}

TEST_F(EngineThread, PlaybackWithEveryTaskWaitingSleepsUntilTheNextWakeUp)
{
    std::string log = dir.file("play.qbp");
    // One whole record (a start notice at 0 ms): a file the start accepts.
    vrtest::write_file(log, std::string("\xFC\xD2\x00\x04\x00\x00\x00\x00"
                                        "\x08\x09\x02\x00\x00\x01\x00\x00\x00\x80\x12\x34", 20));
    KSF_CfgSetString("Kavex:PgmlPlaybackFile", log.c_str());
    g_kavexMainHook = [] { QPOS_CreateTask(&g_sleeperTask, "sleeper", sleeper_task, 30, 0); };
    g_kavexStopHook = nullptr;
    g_sleeperDone = 0;
    KRN_ClockSetFake(100000);
    std::atomic<int> rc{99}, done{0};
    std::thread worker([&] {
        rc = KSF_SysStartup();   // the whole playback on this thread
        done = 1;
    });
    bool slept = WaitFor([] { return g_sleeperDone.load() == 1; }, 20000);
    EXPECT_TRUE(slept) << "the sleeper's timer never ran out";
    // Let a polling worker, and the second the engine waits after the
    // playback, see time pass; then it stops.
    for (int i = 0; i < 20000 && !done; i++) {
        KRN_ClockAdvance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    KRN_ClockSetReal();
    KRN_SetWriteMode(1);
    EXPECT_EQ(rc.load(), 0) << TraceCapture::dump();
    EXPECT_EQ(KSF_SysGetState(), 0);
    EXPECT_EQ(TraceCapture::count("INFO: ksfsys_kavexThreadRoutine: Kavex stopping playback"), 1);
    // The engine's end lines, as the replay runs read their counts.
    for (const char* line : {"INFO: ksfsys_kavexThreadRoutine: 0 bus messages dropped (no free queue slot)",
                             "INFO: ksfsys_kavexThreadRoutine: 0 messages not sent (every buffer of their ring "
                             "still held, or too long)",
                             "INFO: ksfsys_kavexThreadRoutine: 0 track epochs not processed (their epoch counts "
                             "disagreed)"})
        EXPECT_EQ(TraceCapture::count(line), 1) << line;
}

// Without the right to raise the priority (an unprivileged user) the engine
// still runs; the refused nice value is traced.
TEST_F(EngineThread, RefusedNiceValueIsTracedAndTheEngineRuns)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        TraceCapture::clear();
        if (KSF_SysStartup() != 0) _exit(3);
        if (!WaitFor(running)) _exit(4);
        if (g_threadNice.load() == -19) _exit(5);
        if (TraceCapture::count("WARNING: ksfsys_kavexThreadRoutine: cannot set nice value -19") != 1) _exit(6);
        if (KSF_SysShutdown() != 0 || KSF_SysGetState() != 0) _exit(7);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(EngineThread, TaskDumpGoesToTheLogOrTheTrace)
{
    ASSERT_EQ(KSF_SysStartup(), 0);
    ASSERT_TRUE(WaitFor(running));
    TraceCapture::clear();
    _KSF_SysDumpTasks(0);   // the dump switch is on: application log
    EXPECT_EQ(TraceCapture::count("_KSF_SysDumpTasks(bDebug=0): enabledump=1"), 1);
    EXPECT_EQ(TraceCapture::count("INFO: Kavex build "), 1);
    EXPECT_EQ(TraceCapture::count("INFO: _KSF_SysDumpTasks:"), 0);
    auto all = TraceCapture::all();
    int first = -1, reader = -1;
    for (int i = 0; i < (int)all.size(); i++) {
        if (first < 0 && all[i].find("INFO:   pri:") != std::string::npos) first = i;
        if (all[i].find("[reader]") != std::string::npos) reader = i;
    }
    ASSERT_GE(first, 0) << TraceCapture::dump();
    EXPECT_NE(all[first].find("[Non-Fiber Host Main Task]"), std::string::npos) << all[first];
    EXPECT_GT(reader, first);
    EXPECT_EQ(TraceCapture::count("TotalStack:"), 1);
    TraceCapture::clear();
    _KSF_SysDumpTasks(1);   // debug form: the trace, no build line
    EXPECT_EQ(TraceCapture::count("INFO: Kavex build "), 0);
    EXPECT_GE(TraceCapture::count("INFO: _KSF_SysDumpTasks:   pri:"), 2);
    EXPECT_EQ(TraceCapture::count("INFO: _KSF_SysDumpTasks:   TotalStack:"), 1);
}

TEST(SystemTimeDiag, LargeDifferenceIsAWarning)
{
    TraceCapture trace;
    struct Case { int32_t diff; bool warn; const char *offset; } cases[] = {
        {1500, false, "1.500s"}, {-1500, false, "-1.500s"}, {2000, true, "2.000s"},
        {-2000, true, "-2.000s"}, {0, false, "0.000s"},
    };
    for (auto &c : cases) {
        TraceCapture::clear();
        EXPECT_EQ(KRN_SystemTimeDiag(7, 3, 4000, c.diff), 0);
        std::string tail = std::string("GetCount:7, SetCount:3, ElapsedTimeSinceSet:4000ms, Offset:") +
                           (strlen(c.offset) < 5 ? " " : "") + c.offset;
        if (c.warn) {
            EXPECT_EQ(TraceCapture::count("WARNING: SYSTIMESTATS: " + tail), 1) << TraceCapture::dump();
            EXPECT_EQ(TraceCapture::count("WARNING: local time may not be accurate: " + tail), 1);
        } else {
            EXPECT_EQ(TraceCapture::count("INFO: SYSTIMESTATS: " + tail), 1) << TraceCapture::dump();
            EXPECT_EQ(TraceCapture::count("INFO: System time stats: " + tail), 1);
        }
    }
}

}  // namespace
