// Service state machine on the injectable clock: automatic start, start on a
// request, stop with AutoStopPort, failed boot and retry, restart watchdog,
// flash image check, shutdown chip controls, requests, I/O control entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/select.h>
#include <cstdlib>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../../engine/runtime/tests/frm_trace_capture.h"
#include "applog.h"
#include "frm_port.h"
#include "frm_pty.h"
#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_event.h"
#include "qpos_kernel.h"
#include "serial_ports.h"
#include "ksf_cfg.h"
#include "ksf_sys.h"
#include "qbp_ma.h"
#include "svc_internal.h"
#include "vr_file_kinds.h"
#include "vr_hang_guard.h"
#include "vr_test.h"

namespace {

// The worker changes the service record under the service lock: the tests
// read it under the lock too.
template <class F>
auto locked(F f)
{
    KSF_SvcEnterCriticalSection();
    auto v = f();
    KSF_SvcLeaveCriticalSection();
    return v;
}

// The chip boot answers g_svcBootResult (0 = success); chip controls are
// recorded.
int g_svcBootResult = 0;
std::atomic<int> g_svcBootCalls{0};
std::vector<std::pair<int, int>> g_svcGpsControls;
int boot_stub(void)
{
    ++g_svcBootCalls;
    return g_svcBootResult;
}
int control_stub(int role, int level)
{
    g_svcGpsControls.push_back({role, level});
    return 0;
}
void svc_boot_double_reset(void)
{
    g_svcBootResult = 0;
    g_svcBootCalls = 0;
    g_svcGpsControls.clear();
    g_KSF_SvcBootGps = boot_stub;
    g_KSF_SysGpsControlFn = control_stub;
}

// An engine whose host port task reads client input (as the real one does),
// so that the client port notices its client coming and going.
QPOS_TASK g_portReaderTask;
QPOS_COM_PORT *g_port0 = nullptr;
void port_reader(void)
{
    for (;;) {
        char c[2];
        if (!g_port0 || QPOS_ReadCom(g_port0, c, 1, 0) != 0) return;
    }
}
void reading_engine_main(void)
{
    g_port0 = QPOS_OpenCom(0);
    QPOS_CreateTask(&g_portReaderTask, "port_reader", port_reader, 50, 0);
}
void reading_engine_stop(void)
{
    if (g_port0) QPOS_CloseCom(g_port0);
    g_port0 = nullptr;
}

// A client port that always counts as open (for the event table).
FRM_PORT_HANDLE g_openPort;
intptr_t open_port_control(void *, uint32_t code, const void *, int32_t, void *, int32_t, int32_t *)
{
    return code == FRM_PORT_IOCTL_IsOpened ? 1 : 0;
}
void ports_double_for_events(void)
{
    KSF_SvcInit();
    KSF_SvcSetServiceState(KSF_SVC_ON);
    memset(&g_openPort, 0, sizeof g_openPort);
    g_openPort.magic = FRM_PORT_MAGIC;
    g_openPort.ioControl = open_port_control;
    g_openPort.kind = &g_openPort;
    g_KSF_Svc.vsPort[0].hPort = &g_openPort;
}

// While a ChipTalk is there and talks, the chip's last message is stamped
// at every step of the fake clock, by the thread that moves it: however late
// a thread runs on a busy machine, the clock never moves past a talking chip.
// The flag itself is the test's, never a ChipTalk's member: the clock's
// thread reads nothing that a test may end.
std::atomic<bool> g_chipTalks{false};

class Worker : public ::testing::Test {
protected:
    TraceCapture trace;
    vrtest::TempDir dir;
    std::atomic<bool> pump{false};
    std::thread pumper;
    void SetUp() override
    {
        svc_boot_double_reset();
        kavex_entry_double_reset();
        KSF_CfgOpen(0);
        snprintf(g_KavexIniFile, sizeof g_KavexIniFile, "%s", dir.file("Kavex.ini").c_str());
        KSF_CfgSetString("Kavex:KavexFlashPath", dir.file("Kavex.fsh").c_str());
        KSF_CfgSetString("Kavex:DebugLogTraceLevel", "0xF0000001");
        g_KSF_SysShutdownPollMs = 300;
        KRN_ClockSetFake(1000000);
        pump = true;
        // The clock runs 20 times faster than real time.
        pumper = std::thread([this] {
            while (pump) {
                KRN_ClockAdvance(20);
                if (g_chipTalks.load())
                    __atomic_store_n(&MA_linkWatch.lastRxMs, KRN_ClockMs(), __ATOMIC_RELAXED);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_EQ(KSF_SvcInit(), 1);
        TraceCapture::clear();
    }
    void TearDown() override
    {
        if (KSF_SvcGetServiceState() == KSF_SVC_ON) KSF_SvcStop(0);
        KSF_SvcDeinit();
        pump = false;
        pumper.join();
        KRN_ClockSetReal();
        KSF_CfgClose();
    }
    static uint32_t status() { return locked([] { return g_KSF_Svc.kavexState; }); }
    static bool up() { return locked([] { return g_KSF_Svc.workerFlags; }) & KSF_WF_ENGINE_UP; }
    // A start asked for and its end waited for: the status then (14 when
    // it was refused), 0 when it was not taken or did not end.
    static uint32_t startAsked()
    {
        if (KSF_SvcStartUpKavex() != 1 || !WaitFor([] { return status() == 14u || up(); })) return 0;
        return status();
    }
    // "Kavex:EraseFlashOnce" set, as the service's next start reads it.
    static void eraseFlashOnce()
    {
        KSF_CfgSetString("Kavex:EraseFlashOnce", "1");
        KSF_SvcEnterCriticalSection();
        _KSF_SvcLoadSvcCfg();
        KSF_SvcLeaveCriticalSection();
    }
};

TEST_F(Worker, DefaultsStartTheEngineAndStopStopsIt)
{
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up() && KSF_SysGetState() == 2; }));
    EXPECT_EQ(status(), 4u);
    EXPECT_EQ(TraceCapture::count("INFO: Auto starting GPS"), 1);
    EXPECT_EQ(g_svcBootCalls, 1);
    EXPECT_EQ(KSF_SvcStart(), 0);   // already on
    EXPECT_EQ(KSF_SvcStop(1), 0);
    EXPECT_EQ(TraceCapture::count("ERROR: KSF_SvcStop: invalid transition"), 1);
    ASSERT_EQ(KSF_SvcStop(0), 1);
    EXPECT_EQ(KSF_SvcGetServiceState(), KSF_SVC_STOPPED);
    EXPECT_EQ(KSF_SysGetState(), 0);
    EXPECT_EQ(status(), 15u);
    EXPECT_EQ(TraceCapture::count("INFO: Kavex GPS shutting down"), 1);
    // A stopped service starts again.
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up(); }));
    ASSERT_EQ(KSF_SvcStop(0), 1);
}

TEST_F(Worker, AutoStopPortStartsThenStopsWithoutClients)
{
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStopPort", "1");
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count("INFO: Kavex GPS shutdown\n") == 1; }));
    ASSERT_TRUE(WaitFor([] { return status() == 15u && !up(); }));
    EXPECT_EQ(TraceCapture::count("INFO: Prepare to stop Kavex - no virtual port opened"), 1);
    EXPECT_EQ(KSF_SysGetState(), 0);
}

TEST_F(Worker, FailedBootLeavesStartFailedAndNextRequestWorks)
{
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    ASSERT_EQ(KSF_SvcStart(), 1);
    EXPECT_EQ(KSF_SvcShutDownKavex(), 0);   // nothing running
    g_svcBootResult = 1;
    ASSERT_EQ(KSF_SvcIoControl(KSF_IOCTL_START, nullptr, 0, nullptr, 0, nullptr), 1);
    ASSERT_TRUE(WaitFor([] { return status() == 14u; }));
    EXPECT_EQ(TraceCapture::count("ERROR: GML firmware download failed"), 1);
    EXPECT_FALSE(up());
    g_svcBootResult = 0;
    ASSERT_EQ(KSF_SvcStartUpKavex(), 1);
    EXPECT_EQ(KSF_SvcStartUpKavex(), 0);   // status 12: already started
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; })) << status() << TraceCapture::dump();
    ASSERT_EQ(KSF_SvcShutDownKavex(), 1);
    ASSERT_TRUE(WaitFor([] { return status() == 15u && !up(); }));
}

TEST_F(Worker, RestartWatchdogRestartsASilentEngine)
{
    KSF_CfgSetString("Kavex:WatchDogRestartTimeout", "30");
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up(); }));
    // No output of interest: after 30 s (1.5 s real) the watchdog restarts it.
    ASSERT_TRUE(WaitFor([] { return g_svcBootCalls == 2; }, 10000));
    EXPECT_GE(TraceCapture::count("INFO: watchdog restarting Kavex"), 1);
    ASSERT_TRUE(WaitFor([] { return up(); }));
}

// The engine's chip link as the worker watches it, played by the test: a
// chip that sends a message every 40 ms of the daemon clock while it talks.
struct ChipTalk {
    explicit ChipTalk(int32_t ended = 0)
    {
        __atomic_store_n(&MA_linkWatch.lastRxMs, KRN_ClockMs(), __ATOMIC_RELAXED);
        __atomic_store_n(&MA_linkWatch.ended, ended, __ATOMIC_RELAXED);
        __atomic_store_n(&MA_linkWatch.quiet, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&MA_linkWatch.running, 1, __ATOMIC_RELEASE);
        g_chipTalks = true;
    }
    ~ChipTalk()
    {
        g_chipTalks = false;
        __atomic_store_n(&MA_linkWatch.running, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&MA_linkWatch.ended, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&MA_linkWatch.quiet, 0, __ATOMIC_RELEASE);
    }
};

// Waits for ms of the daemon clock.
void wait_daemon_ms(uint32_t ms)
{
    uint32_t t0 = KRN_ClockMs();
    while (KRN_ClockMs() - t0 < ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

const char kSilent[] = "WARNING: no message from the GPS chip for ";
const char kBack[] = "INFO: the GPS chip sends again, after ";

// A chip that stops sending while the engine runs: one line once no message
// came for more than 3.3 s, however long it stays silent, and one when it
// sends again; nothing while it talks.
TEST_F(Worker, ChipSilenceIsSaidOnceAndSoIsItsEnd)
{
    ChipTalk chip;
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; }));
    wait_daemon_ms(10000);
    EXPECT_EQ(TraceCapture::count(kSilent), 0) << TraceCapture::dump();
    uint32_t stopped = KRN_ClockMs();
    g_chipTalks = false;
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count(kSilent) == 1; }));
    EXPECT_GT(KRN_ClockMs() - stopped, 3300u);
    // The seconds it has been silent when said: more than 3.3 s.
    std::string t = TraceCapture::dump();
    size_t at = t.find(kSilent);
    ASSERT_NE(at, std::string::npos);
    unsigned secs = 0;
    char unit[3] = {};
    EXPECT_EQ(sscanf(t.c_str() + at + strlen(kSilent), "%u %2s", &secs, unit), 2) << t;
    EXPECT_GE(secs, 3u);
    EXPECT_STREQ(unit, "s");
    wait_daemon_ms(20000);
    EXPECT_EQ(TraceCapture::count(kSilent), 1);
    EXPECT_EQ(TraceCapture::count(kBack), 0);
    g_chipTalks = true;
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count(kBack) == 1; }));
    wait_daemon_ms(10000);
    EXPECT_EQ(TraceCapture::count(kSilent), 1);
    EXPECT_EQ(TraceCapture::count(kBack), 1);
    // Silent again: said again.
    g_chipTalks = false;
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count(kSilent) == 2; }));
    EXPECT_EQ(TraceCapture::count("INFO: watchdog restarting Kavex"), 0);
}

// Silence is not said while the chip is not to talk: asleep, paused, going
// to sleep, told by the engine to stop or sleep, on a link whose line ended
// (said by the link itself), or with no link running. Once it is to talk
// again, its silence counts from then.
TEST_F(Worker, ChipSilenceCountsOnlyWhileTheChipIsToTalk)
{
    struct {
        const char *name;
        uint32_t status;
        int32_t ended;
        int32_t running;
        int32_t quiet;
    } cases[] = {
        {"sleeping", 8, 0, 1, 0},
        {"paused", 10, 0, 1, 0},
        {"going to sleep", 7, 0, 1, 0},
        {"told to stop or sleep", 4, 0, 1, 1},
        {"the line ended", 4, 1, 1, 0},
        {"no link", 4, 0, 0, 0},
    };
    ChipTalk chip;
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; }));
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        int said = TraceCapture::count(kSilent), back = TraceCapture::count(kBack);
        __atomic_store_n(&MA_linkWatch.ended, c.ended, __ATOMIC_RELEASE);
        __atomic_store_n(&MA_linkWatch.quiet, c.quiet, __ATOMIC_RELEASE);
        __atomic_store_n(&MA_linkWatch.running, c.running, __ATOMIC_RELEASE);
        locked([&] { return g_KSF_Svc.kavexState = c.status; });
        g_chipTalks = false;
        wait_daemon_ms(10000);
        EXPECT_EQ(TraceCapture::count(kSilent), said) << TraceCapture::dump();
        uint32_t toTalk = KRN_ClockMs();
        __atomic_store_n(&MA_linkWatch.ended, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&MA_linkWatch.quiet, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&MA_linkWatch.running, 1, __ATOMIC_RELEASE);
        locked([&] { return g_KSF_Svc.kavexState = 4u; });
        ASSERT_TRUE(WaitFor([&] { return TraceCapture::count(kSilent) == said + 1; })) << TraceCapture::dump();
        EXPECT_GT(KRN_ClockMs() - toTalk, 1000u);   // counted from the change, not from the last message
        g_chipTalks = true;
        ASSERT_TRUE(WaitFor([&] { return TraceCapture::count(kBack) == back + 1; }));
    }
}

// With a restart watchdog shorter than the silence limit, the silence is said
// after the watchdog's time, before the watchdog restarts the engine.
TEST_F(Worker, ChipSilenceIsSaidBeforeAShortRestartWatchdog)
{
    KSF_CfgSetString("Kavex:WatchDogRestartTimeout", "2");
    ChipTalk chip;
    g_chipTalks = false;
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return g_svcBootCalls >= 2; }, 10000));
    std::string t = TraceCapture::dump();
    size_t silent = t.find(kSilent), restart = t.find("INFO: watchdog restarting Kavex");
    ASSERT_NE(silent, std::string::npos) << t;
    ASSERT_NE(restart, std::string::npos) << t;
    EXPECT_LT(silent, restart) << t;
    // Said by the first pass past 2000 ms of silence, passes a second apart:
    // 2 s, or 3 s when the pass at 2000 ms did not count or came late.
    unsigned secs = 0;
    char end = 0;
    ASSERT_EQ(sscanf(t.c_str() + silent + strlen(kSilent), "%u s%c", &secs, &end), 2) << t;
    EXPECT_EQ(end, '\n') << t;
    EXPECT_GE(secs, 2u) << t;
    EXPECT_LE(secs, 3u) << t;
}

// A message stamped after the worker read its clock for a pass (the chip
// link stores it while the pass runs) is no silence: the silence counts
// from that message and is said with the seconds since it.
TEST_F(Worker, ChipMessageNewerThanThePassIsNoSilence)
{
    ChipTalk chip;
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; }));
    g_chipTalks = false;
    // Far enough ahead that the worker makes passes before the clock gets there.
    const uint32_t stamped = KRN_ClockMs() + 20000u;
    __atomic_store_n(&MA_linkWatch.lastRxMs, stamped, __ATOMIC_RELAXED);
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count(kSilent) == 1; }, 30000)) << TraceCapture::dump();
    EXPECT_GT((int32_t)(KRN_ClockMs() - stamped), 3300) << TraceCapture::dump();
    std::string t = TraceCapture::dump();
    unsigned secs = 0;
    ASSERT_EQ(sscanf(t.c_str() + t.find(kSilent) + strlen(kSilent), "%u", &secs), 1) << t;
    EXPECT_GE(secs, 3u) << t;
    EXPECT_LT(secs, 20u) << t;
}

TEST_F(Worker, FlashImageThatCannotBeOpenedIsLeftAlone)
{
    std::string path = dir.file("Kavex.fsh");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);   // exists, cannot be opened as a file
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return status() == 14u; }));
    EXPECT_GE(TraceCapture::count("ERROR: flash file is invalid or file is in use"), 1);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(g_svcBootCalls, 0);
}

// Either flash image path holding something that is not a regular file
// (also through a link): the start is refused with a line naming the path
// and what is there, and the Part's line for that path; no boot; the thing
// is left as it was. A missing second image does not stop the start and
// is not left behind.
TEST_F(Worker, FlashImagesOfAnotherKindStopTheStart)
{
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    const std::string image1 = dir.file("Kavex.fsh"), image2 = dir.file("Kavex2.fsh");
    KSF_CfgSetString("Kavex:KavexFlashPath2", image2.c_str());
    ASSERT_EQ(KSF_SvcStart(), 1);
    const char *words[] = {"a regular file", "a named pipe", "a named pipe", "a folder", "a character device",
                           "a character device", "a socket", "a symbolic link to a character device"};
    for (bool second : {false, true}) {
        for (vrtest::SpecialKind k : vrtest::special_kinds) {
            for (bool link : {false, true}) {
                const std::string &path = second ? image2 : image1;
                SCOPED_TRACE(std::string(second ? "second image: " : "first image: ") +
                             vrtest::special_case(k, link));
                vrtest::Planted p = vrtest::plant_kept(path, k, link);
                if (!p.special.made) {
                    ASSERT_TRUE(vrtest::is_device_node(k));
                    continue;
                }
                TraceCapture::clear();
                int boots = g_svcBootCalls;
                EXPECT_EQ(startAsked(), 14u);
                EXPECT_EQ(g_svcBootCalls, boots);
                std::string kind = std::string(link && k != vrtest::DevZeroLink ? "a symbolic link to " : "") + words[k];
                EXPECT_EQ(TraceCapture::count("ERROR: flash file \"" + path + "\" is " + kind +
                                              ", not a regular file\n"), 1)
                    << TraceCapture::dump();
                EXPECT_EQ(TraceCapture::count("ERROR: flash file is invalid or file is in use: \"" + path + "\"\n"), 1);
                EXPECT_EQ(TraceCapture::count("INFO: Kavex GPS started"), 0);
                EXPECT_EQ(vrtest::changed_since(p), "");
                vrtest::remove_planted(p);
            }
        }
    }
    // Both missing: the start goes on; the probe of the second is removed.
    ASSERT_EQ(KSF_SvcStartUpKavex(), 1);
    ASSERT_TRUE(WaitFor([] { return up() || status() == 14u; }));
    EXPECT_TRUE(up());
    struct stat st;
    EXPECT_NE(lstat(image2.c_str(), &st), 0);
}

// Either flash image path a symbolic link that leads to nothing (persistent
// storage not there yet): the start is refused, both lines name the place
// the link leads to (a relative link from its own folder, a chain to its
// last link's target), nothing is made there and the link stays. An empty
// file made where the line says lets the next start go on, with the link
// kept (also when the image is to be erased once).
TEST_F(Worker, FlashImageLinkToNothingNamesWhereToMakeIt)
{
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    // The other image, a plain path.
    const std::string other = dir.file("other.fsh");
    ASSERT_EQ(KSF_SvcStart(), 1);
    struct Layout {
        const char *what;
        const char *at;                   // the configured path, below the folder
        std::vector<std::string> links;   // "name>text" each, the configured one last
        const char *target;               // where it leads, below the folder's real path
    };
    const Layout layouts[] = {
        {"relative link", "Kavex.fsh", {"Kavex.fsh>persist/Kavex.fsh"}, "persist/Kavex.fsh"},
        {"relative link from a sub-folder", "run/Kavex.fsh", {"run/Kavex.fsh>../persist/Kavex.fsh"},
         "persist/Kavex.fsh"},
        {"absolute link", "Kavex.fsh", {"Kavex.fsh>@/persist/Kavex.fsh"}, "persist/Kavex.fsh"},
        {"link to a link", "Kavex.fsh", {"mid>persist/Kavex.fsh", "Kavex.fsh>@/mid"}, "persist/Kavex.fsh"},
        {"its folder not there", "Kavex.fsh", {"Kavex.fsh>gone/Kavex.fsh"}, "gone/Kavex.fsh"},
    };
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    for (bool second : {false, true}) {
        for (const Layout &l : layouts) {
            SCOPED_TRACE(std::string(second ? "second image: " : "first image: ") + l.what);
            vrtest::run("rm -rf '" + dir.path() + "'/*");
            ASSERT_EQ(mkdir(dir.file("persist").c_str(), 0755), 0);
            ASSERT_EQ(mkdir(dir.file("run").c_str(), 0755), 0);
            for (const std::string &k : l.links) {
                std::string name = k.substr(0, k.find('>')), text = k.substr(k.find('>') + 1);
                if (text[0] == '@') text = dir.path() + text.substr(1);
                ASSERT_EQ(symlink(text.c_str(), dir.file(name).c_str()), 0) << k;
            }
            const std::string path = dir.file(l.at), target = std::string(real) + "/" + l.target;
            KSF_CfgSetString("Kavex:KavexFlashPath", (second ? other : path).c_str());
            KSF_CfgSetString("Kavex:KavexFlashPath2", (second ? path : other).c_str());
            vrtest::write_file(other, "");
            eraseFlashOnce();
            TraceCapture::clear();
            int boots = g_svcBootCalls;
            EXPECT_EQ(startAsked(), 14u);
            EXPECT_EQ(g_svcBootCalls, boots);
            EXPECT_EQ(TraceCapture::count("ERROR: flash file \"" + path + "\" is a symbolic link to nothing at \"" +
                                          target + "\": a file made there (an empty one will do) is taken as a "
                                                   "new image\n"),
                      1)
                << TraceCapture::dump();
            EXPECT_EQ(TraceCapture::count("ERROR: flash file is invalid or file is in use: \"" + path +
                                          "\" (a symbolic link to nothing at \"" + target + "\")\n"),
                      1)
                << TraceCapture::dump();
            struct stat st;
            EXPECT_NE(lstat(target.c_str(), &st), 0);
            EXPECT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));

            // The operator makes the folder and an empty file there.
            vrtest::run("mkdir -p '" + target.substr(0, target.rfind('/')) + "'");
            vrtest::write_file(target, "");
            startAsked();
            EXPECT_TRUE(up()) << TraceCapture::dump();
            EXPECT_EQ(g_svcBootCalls, boots + 1);
            EXPECT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link kept";
            EXPECT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(KSF_SvcShutDownKavex(), 1);
            ASSERT_TRUE(WaitFor([] { return !up() && status() == 15u; })) << status();
        }
    }
}

// The image erased once: a file is removed; a symbolic link to one is kept
// and the file it leads to emptied (so the image stays behind the link).
TEST_F(Worker, EraseFlashOnceRemovesTheImage)
{
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    ASSERT_EQ(KSF_SvcStart(), 1);
    std::string path = dir.file("Kavex.fsh"), target = dir.file("persist.fsh");
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to the image" : "the image");
        vrtest::write_file(linked ? target : path, "old image");
        if (linked) {
            ASSERT_EQ(symlink("persist.fsh", path.c_str()), 0);
        }
        eraseFlashOnce();
        startAsked();
        EXPECT_TRUE(up());
        struct stat st;
        if (!linked) {
            EXPECT_NE(lstat(path.c_str(), &st), 0);
        } else {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 0);
        }
        EXPECT_EQ(KSF_CfgGetBoolean("Kavex:EraseFlashOnce", 1), 0);
        EXPECT_EQ(KSF_SvcShutDownKavex(), 1);
        ASSERT_TRUE(WaitFor([] { return !up() && status() == 15u; })) << status();
    }
}

// An erase that cannot be done (the image's folder not writable by the
// service) is said once with the path and the reason; the engine starts on
// the image that is there, which is kept.
TEST_F(Worker, EraseThatCannotBeDoneIsSaid)
{
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    const std::string path = dir.file("Kavex.fsh");
    vrtest::write_file(path, "old image");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // As root the service runs as nobody (its thread takes the identity it
    // is started with), the folder its own; else the folder is read-only.
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(dir.path().c_str(), root ? 0755 : 0555), 0);
    if (root) setfsuid(65534);
    int started = KSF_SvcStart();
    if (root) setfsuid(0);
    ASSERT_EQ(started, 1);
    eraseFlashOnce();
    TraceCapture::clear();
    startAsked();
    chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(up()) << TraceCapture::dump();
    EXPECT_EQ(TraceCapture::count("ERROR: cannot erase the flash image \"" + path +
                                  "\": Permission denied; the image there is used\n"),
              1)
        << TraceCapture::dump();
    EXPECT_EQ(TraceCapture::count("cannot erase"), 1) << TraceCapture::dump();
    EXPECT_TRUE(vrtest::read_file(path) == "old image");
    EXPECT_EQ(KSF_SvcShutDownKavex(), 1);
    ASSERT_TRUE(WaitFor([] { return !up() && status() == 15u; })) << status();
}

TEST_F(Worker, ShutdownDrivesTheResetControl)
{
    KSF_CfgSetString("Kavex:OnShutdownReset", "1");
    KSF_CfgSetString("Kavex:OnShutdownPowerOff", "1");
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up(); }));
    ASSERT_EQ(KSF_SvcStop(0), 1);
    std::vector<std::pair<int, int>> want = {{1, 1}, {1, 0}, {2, 0}};
    EXPECT_EQ(g_svcGpsControls, want);
}

TEST_F(Worker, SleepAndWakeRequests)
{
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    ASSERT_EQ(KSF_SvcStart(), 1);
    EXPECT_EQ(KSF_SvcSleepKavex(), 0);   // not started
    ASSERT_EQ(KSF_SvcStartUpKavex(), 1);
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; }));
    ASSERT_EQ(KSF_SvcSleepKavex(), 1);
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count("INFO: Kavex GPS sleeping") == 1; }));
    EXPECT_EQ(status(), 8u);
    ASSERT_EQ(KSF_SvcWakeKavex(), 1);
    ASSERT_TRUE(WaitFor([] { return status() == 4u && TraceCapture::count("INFO: Kavex GPS awoken") == 1; }));
    EXPECT_EQ(TraceCapture::count("_KSF_SysDumpTasks(bDebug=1)"), 2) << TraceCapture::dump();
}

// A client opening and closing the client pseudo-terminal: with AutoStartPort
// the open starts (AutoStopPort) or wakes (AutoSleepPort) the engine, the
// last close stops it or puts it to sleep.
TEST_F(Worker, ClientOpenAndCloseStartStopSleepWake)
{
    struct Case { const char *key; uint32_t idle; const char *open_line; const char *close_line; } cases[] = {
        {"Kavex:AutoStopPort", 15, "INFO: KSF_SvcStartUpKavex: Kavex system starting",
         "INFO: Kavex system stopping"},
        {"Kavex:AutoSleepPort", 8, "INFO: KSF_SvcWakeKavex: Kavex system waking",
         "INFO: KSF_SvcSleepKavex: Kavex system requested to fall asleep"},
    };
    frm_ptyPollMs = 50;
    g_kavexMainHook = reading_engine_main;
    g_kavexStopHook = reading_engine_stop;
    KSF_CfgSetString("Kavex:NmeaComPort1Name", dir.file("no-device").c_str());
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        std::string link = dir.file("gps0");
        KSF_CfgSetString("Kavex:AutoStart", "0");
        KSF_CfgSetString("Kavex:AutoStartPort", "1");
        KSF_CfgSetString("Kavex:AutoStopPort", "0");
        KSF_CfgSetString("Kavex:AutoSleepPort", "0");
        KSF_CfgSetString(c.key, "1");
        KSF_CfgSetString("Kavex:NmeaVirtualComPort1Name", link.c_str());
        TraceCapture::clear();
        ASSERT_EQ(KSF_SvcStart(), 1);
        // No client: started once, then stopped or put to sleep.
        uint32_t idle = c.idle;
        ASSERT_TRUE(WaitFor([&] { return g_svcBootCalls >= 1 && status() == idle; })) << status();
        EXPECT_EQ(TraceCapture::count("INFO: Auto starting GPS"), 1);
        const char *ol = c.open_line, *cl = c.close_line;
        int opens = TraceCapture::count(ol), closes = TraceCapture::count(cl);
        int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WaitFor([&] { return TraceCapture::count(ol) == opens + 1; })) << TraceCapture::dump();
        ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; })) << status();
        close(fd);
        ASSERT_TRUE(WaitFor([&] { return TraceCapture::count(cl) == closes + 1; })) << TraceCapture::dump();
        ASSERT_TRUE(WaitFor([&] { return status() == idle; })) << status();
        ASSERT_EQ(KSF_SvcStop(0), 1);
        svc_boot_double_reset();
    }
    frm_ptyPollMs = 1000;
}

// A port name too long for its entry is refused with a line in the log that
// names the key and the length; a name that just fits opens its port.
TEST_F(Worker, TooLongPortNamesAreLoggedAndNotOpened)
{
    const std::string log = dir.file("Kavex.log");
    KSF_LogMsgInit(log.c_str(), "KavexSvc");
    auto named = [&](size_t length) {
        std::string name = dir.file("p");
        return name + std::string(length - name.size(), 'n');
    };
    const std::string fits = named(63), one_over = named(64), far_over = named(100);
    KSF_CfgSetString("Kavex:NmeaVirtualComPort1Name", one_over.c_str());
    KSF_CfgSetString("Kavex:NmeaVirtualComPort2Name", fits.c_str());
    KSF_CfgSetString("Kavex:NmeaNamedPipeOut1Name", far_over.c_str());
    _KSF_UpdateVirtualPorts();
    const std::string text = vrtest::read_file(log);
    EXPECT_NE(text.find("KavexSvc: ERROR: Kavex:NmeaVirtualComPort1Name: name of 64 characters is too long "
                        "(at most 63); port not opened\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("KavexSvc: ERROR: Kavex:NmeaNamedPipeOut1Name: name of 100 characters is too long "
                        "(at most 63); port not opened\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Port2Name"), std::string::npos) << text;
    struct stat st;
    EXPECT_NE(lstat(one_over.c_str(), &st), 0);
    EXPECT_NE(lstat(far_over.c_str(), &st), 0);
    EXPECT_EQ(lstat(fits.c_str(), &st), 0);
    locked([] {
        EXPECT_EQ(g_KSF_Svc.vsPort[0].bCreated, 0);
        EXPECT_EQ(g_KSF_Svc.vsPort[1].bCreated, 1);
        EXPECT_EQ(g_KSF_Svc.pipeOut.bCreated, 0);
        return 0;
    });
    _KSF_CloseAllVirtualPorts();
}

// AutoStartPort alone: a freshly made client pseudo-terminal has no client,
// so the chip is not booted until one opens it (nobody reads the port before
// that); the last close leaves the engine running.
TEST_F(Worker, AutoStartPortBootsOnlyWhenAClientOpens)
{
    frm_ptyPollMs = 50;
    g_kavexMainHook = reading_engine_main;
    g_kavexStopHook = reading_engine_stop;
    std::string link = dir.file("gps0");
    KSF_CfgSetString("Kavex:NmeaComPort1Name", dir.file("no-device").c_str());
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStartPort", "1");
    KSF_CfgSetString("Kavex:NmeaVirtualComPort1Name", link.c_str());
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count("INFO: opened NMEA Virtual Serial Port1") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));   // several poll periods
    EXPECT_EQ(_KSF_VSPortOpenCount(), 0);
    EXPECT_EQ(g_svcBootCalls, 0);
    EXPECT_EQ(TraceCapture::count("INFO: Auto starting GPS"), 0);
    EXPECT_EQ(status(), 15u);

    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; })) << status() << TraceCapture::dump();
    EXPECT_EQ(TraceCapture::count("INFO: KSF_SvcStartUpKavex: Kavex system starting"), 1);
    EXPECT_EQ(g_svcBootCalls, 1);
    EXPECT_EQ(_KSF_VSPortOpenCount(), 1);
    close(fd);
    ASSERT_TRUE(WaitFor([] { return _KSF_VSPortOpenCount() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(up());
    EXPECT_EQ(status(), 4u);
    EXPECT_EQ(TraceCapture::count("INFO: Kavex system stopping"), 0);
    EXPECT_EQ(g_svcBootCalls, 1);
    ASSERT_EQ(KSF_SvcStop(0), 1);
    frm_ptyPollMs = 1000;
}

// Wake-up watchdog: a running engine without output of interest is woken.
TEST_F(Worker, WakeupWatchdogWakesASilentEngine)
{
    KSF_CfgSetString("Kavex:WatchDogWakeupTimeout", "5");
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; }));
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count("INFO: watchdog waking Kavex") >= 1; }));
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count("INFO: Kavex GPS awoken") >= 1; }));
    EXPECT_GE(TraceCapture::count("_KSF_SysDumpTasks(bDebug=1)"), 1);
    EXPECT_EQ(TraceCapture::count("INFO: watchdog restarting Kavex"), 0);
    EXPECT_EQ(g_svcBootCalls, 1);
}

// Sleep watchdog: output of interest that goes on for more than the time-out
// while the chip is reported asleep puts the sleep request back.
TEST_F(Worker, SleepWatchdogOrdersTheChipBackToSleep)
{
    KSF_CfgSetString("Kavex:WatchDogSleepTimeout", "30");
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; }));
    ASSERT_EQ(KSF_SvcSleepKavex(), 1);
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count("INFO: Kavex GPS sleeping") == 1; }));
    const char *rmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
    int32_t n = 0;
    KSF_SvcSerWrite(rmc, (int32_t)strlen(rmc), &n);   // first output while asleep
    EXPECT_EQ(status(), 8u);
    uint32_t t0 = KRN_ClockMs();
    ASSERT_TRUE(WaitFor([&] { return KRN_ClockMs() - t0 > 20000u; }));
    KSF_SvcSerWrite(rmc, (int32_t)strlen(rmc), &n);   // 20 s on: not yet
    EXPECT_EQ(TraceCapture::count("GPS should be sleeping"), 0);
    ASSERT_TRUE(WaitFor([&] { return KRN_ClockMs() - t0 > 31000u; }));
    KSF_SvcSerWrite(rmc, (int32_t)strlen(rmc), &n);
    EXPECT_EQ(TraceCapture::count("INFO: KSF_SvcSerWrite: GPS should be sleeping, ordering it back to sleep"), 1);
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count("INFO: Kavex GPS sleeping") == 2; }));
    EXPECT_EQ(status(), 8u);
}

// Forced navigation without clients: run for the limit, stop or sleep, wait
// for the delay, start or wake again.
TEST_F(Worker, ForcedNavigationAlternates)
{
    struct Case { const char *key; const char *pause_line; const char *resume_line; } cases[] = {
        {"Kavex:AutoStopPort", "INFO: Stop to wait until next forced Navigation", "INFO: Kavex GPS started"},
        {"Kavex:AutoSleepPort", "INFO: Sleep to wait until next forced navigation", "INFO: Kavex GPS awoken"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        KSF_CfgSetString("Kavex:AutoStart", "0");
        KSF_CfgSetString("Kavex:AutoStopPort", "0");
        KSF_CfgSetString("Kavex:AutoSleepPort", "0");
        KSF_CfgSetString(c.key, "1");
        KSF_CfgSetString("Kavex:ForceStartNavTimeLimit", "3");
        KSF_CfgSetString("Kavex:ForceStartNavTimeDelay", "2");
        TraceCapture::clear();
        ASSERT_EQ(KSF_SvcStart(), 1);
        const char *pl = c.pause_line, *rl = c.resume_line;
        ASSERT_TRUE(WaitFor([&] { return TraceCapture::count(pl) >= 2 && TraceCapture::count(rl) >= 2; },
                            15000)) << TraceCapture::dump();
        EXPECT_EQ(TraceCapture::count("both can't be non-zero"), 0);
        ASSERT_EQ(KSF_SvcStop(0), 1);
        svc_boot_double_reset();
    }
}

// Both countdowns running at once is reported on every one-second step.
TEST_F(Worker, BothCountdownsAtOnceAreReportedEachStep)
{
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    KSF_CfgSetString("Kavex:AutoStart", "0");
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return TraceCapture::count("Kavex service has started") == 1; }));
    KSF_SvcEnterCriticalSection();
    dwForcedNavTimeLeft = 3;
    dwTimeToNextForcedNav = 3;
    KRN_SetEvent(&g_KSF_Svc.svcEvent);
    KSF_SvcLeaveCriticalSection();
    ASSERT_TRUE(WaitFor([] { return locked([] { return dwForcedNavTimeLeft == 0 && dwTimeToNextForcedNav == 0; }); }));
    EXPECT_EQ(TraceCapture::count("ERROR: dwForcedNavTimeLeft and dwTimeToNextForcedNav both can't be non-zero"), 2);
}

// A sleep request that keeps the engine awake while a client reads (0x100).
TEST_F(Worker, SleepOnlyWithoutClientsIsIgnoredWhileAClientReads)
{
    frm_ptyPollMs = 50;
    g_kavexMainHook = reading_engine_main;
    g_kavexStopHook = reading_engine_stop;
    KSF_CfgSetString("Kavex:NmeaComPort1Name", dir.file("no-device").c_str());
    std::string link = dir.file("gps0");
    KSF_CfgSetString("Kavex:NmeaVirtualComPort1Name", link.c_str());
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u; }));
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([] { return locked(_KSF_VSPortOpenCount) == 1; }));
    KSF_SvcEnterCriticalSection();
    g_KSF_Svc.workerFlags |= KSF_WF_SLEEP | KSF_WF_SLEEP_NO_PTY;
    KRN_SetEvent(&g_KSF_Svc.svcEvent);
    KSF_SvcLeaveCriticalSection();
    ASSERT_TRUE(WaitFor([] { return !(locked([] { return g_KSF_Svc.workerFlags; }) & KSF_WF_SLEEP); }));
    EXPECT_EQ(status(), 4u);
    EXPECT_EQ(TraceCapture::count("INFO: Kavex GPS going to sleep"), 0);
    close(fd);
    ASSERT_EQ(KSF_SvcStop(0), 1);
    frm_ptyPollMs = 1000;
}

// A failed engine start is a failed start: not running, and the next start
// works.
TEST_F(Worker, FailedEngineStartIsNotRunningAndTheNextStartWorks)
{
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    KSF_CfgSetString("Kavex:PgmlPlaybackFile", dir.file("missing.qbp").c_str());
    ASSERT_EQ(KSF_SvcStart(), 1);
    ASSERT_EQ(KSF_SvcStartUpKavex(), 1);
    ASSERT_TRUE(WaitFor([] { return status() == 14u; })) << status();
    EXPECT_FALSE(up());
    EXPECT_EQ(TraceCapture::count("ERROR: Kavex GPS failed to start"), 1);
    EXPECT_EQ(TraceCapture::count("INFO: Kavex GPS started"), 0);
    EXPECT_EQ(locked([] { return g_KSF_Svc.bSysLoaded; }), 0);
    KSF_CfgSetString("Kavex:PgmlPlaybackFile", "");
    ASSERT_EQ(KSF_SvcStartUpKavex(), 1);
    ASSERT_TRUE(WaitFor([] { return up() && status() == 4u && KSF_SysGetState() == 2; })) << status();
}

// Deleting the client ports (port reload, service stop) while a client keeps
// opening and closing one: the port's thread may be waiting for the service
// lock in its open or close event, so the ports are never deleted with the
// lock held.  Every step must end.
TEST_F(Worker, PortReloadAndStopWhileAClientComesAndGoes)
{
    frm_ptyPollMs = 1;
    g_kavexMainHook = reading_engine_main;
    g_kavexStopHook = reading_engine_stop;
    std::string link = dir.file("gps0");
    KSF_CfgSetString("Kavex:AutoStartPort", "1");
    KSF_CfgSetString("Kavex:AutoStopPort", "1");
    KSF_CfgSetString("Kavex:NmeaComPort1Name", dir.file("no-device").c_str());
    KSF_CfgSetString("Kavex:NmeaVirtualComPort1Name", link.c_str());
    std::atomic<bool> churn{true};
    std::thread client([&] {
        while (churn) {
            int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::atomic<int> done{0};
    std::thread steps([&] {
        for (int i = 0; i < 10; i++) {
            if (KSF_SvcStart() != 1) break;
            // Reloads while the engine is off; events while it runs.
            for (int k = 0; k < 10; k++) {
                KSF_SvcEnterCriticalSection();
                g_KSF_Svc.workerFlags |= KSF_WF_RELOAD_PORTS;
                KRN_SetEvent(&g_KSF_Svc.svcEvent);
                KSF_SvcLeaveCriticalSection();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            WaitFor([] { return up(); }, 500);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (KSF_SvcStop(0) != 1) break;
            done++;
        }
    });
    bool finished = WaitFor([&] { return done == 10; }, 30000);
    churn = false;
    client.join();
    if (!finished) {
        // A deadlock: report it without hanging the run.
        steps.detach();
        FAIL() << "service steps stuck after " << done << " cycles";
    }
    steps.join();
    frm_ptyPollMs = 1000;
}

// The real chip boot on a pseudo-terminal whose far end never answers: the
// detection would go on for well over a minute.  A stop request, and then the
// service stop, end it within a fraction of a second (real clock).
TEST(WorkerBoot, StopDuringTheChipBootEndsItPromptly)
{
    TraceCapture trace;
    vrtest::TempDir dir;
    KRN_ClockSetReal();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string chip = ptsname(master);
    // The chip takes every byte and never answers.
    std::atomic<bool> sink{true};
    std::thread silent([&] {
        char b[256];
        while (sink) {
            struct timeval tv = {0, 20000};
            fd_set r;
            FD_ZERO(&r);
            FD_SET(master, &r);
            if (select(master + 1, &r, nullptr, nullptr, &tv) > 0 && read(master, b, sizeof b) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    svc_boot_double_reset();
    g_KSF_SvcBootGps = KSF_SysBootGps;
    KSF_CfgOpen(0);
    snprintf(g_KavexIniFile, sizeof g_KavexIniFile, "%s", dir.file("Kavex.ini").c_str());
    KSF_CfgSetString("Kavex:KavexFlashPath", dir.file("Kavex.fsh").c_str());
    KSF_CfgSetString("Kavex:ReceiverComPortName", chip.c_str());
    KSF_CfgSetString("Kavex:GmlImagePath", dir.file("Kavex.img").c_str());
    KSF_CfgSetString("Kavex:ChipID", "2710");
    KSF_CfgSetString("Kavex:AutoStart", "0");
    KSF_CfgSetString("Kavex:AutoStartService", "0");
    ASSERT_EQ(KSF_SvcInit(), 1);
    ASSERT_EQ(KSF_SvcStart(), 1);
    auto booting = [] {
        return locked([] { return g_KSF_Svc.kavexState; }) == 11u &&
               __atomic_load_n(&g_KSF_SysG.hGpsPort, __ATOMIC_ACQUIRE) != 0;
    };
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };

    // A stop request during the boot: the engine stays off, the service on.
    ASSERT_EQ(KSF_SvcStartUpKavex(), 1);
    ASSERT_TRUE(WaitFor(booting));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    ASSERT_EQ(KSF_SvcShutDownKavex(), 1);
    auto state = [] { return locked([] { return g_KSF_Svc.kavexState; }); };
    ASSERT_TRUE(WaitFor([&] { return state() == 15u; }, 3000))
        << state() << TraceCapture::dump();
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_EQ(g_KSF_SysG.hGpsPort, 0);
    EXPECT_EQ(TraceCapture::count("INFO: KSF_SysBootGps: boot abandoned"), 1);
    EXPECT_EQ(TraceCapture::count("INFO: GML firmware download abandoned, stop requested"), 1);
    EXPECT_EQ(TraceCapture::count("ERROR: GML firmware download failed"), 0);
    EXPECT_EQ(KSF_SvcGetServiceState(), KSF_SVC_ON);

    // The service stop during the boot.
    ASSERT_EQ(KSF_SvcStartUpKavex(), 1);
    ASSERT_TRUE(WaitFor(booting));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t0 = Clock::now();
    ASSERT_EQ(KSF_SvcStop(0), 1);
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_EQ(g_KSF_Svc.kavexState, 15u);
    EXPECT_EQ(g_KSF_SysG.hGpsPort, 0);
    EXPECT_EQ(TraceCapture::count("INFO: KSF_SysBootGps: boot abandoned"), 2);
    KSF_SvcDeinit();
    KSF_CfgClose();
    sink = false;
    silent.join();
    close(master);
    svc_boot_double_reset();
}

// A start that failed leaves the worker in its pause before the next try
// (after a failed boot, and after a flash image that cannot be used): the
// service's stop ends that pause at once. The daemon clock never moves
// here, so a pause that waited for it would never end.
TEST(WorkerStop, StopEndsThePauseAfterAFailedStart)
{
    const struct {
        const char *name;
        bool badFlash;   // the flash image a folder that cannot be removed
    } rows[] = {{"boot failed", false}, {"flash image unusable", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        vrtest::TempDir dir;
        std::string out = vrtest::bounded_outcome([&]() -> std::string {
            TraceCapture trace;
            svc_boot_double_reset();
            g_svcBootResult = 1;
            KSF_CfgOpen(0);
            snprintf(g_KavexIniFile, sizeof g_KavexIniFile, "%s", dir.file("Kavex.ini").c_str());
            std::string flash = dir.file("Kavex.fsh");
            if (r.badFlash) {
                mkdir(flash.c_str(), 0755);
                vrtest::write_file(flash + "/kept", "x");
            }
            KSF_CfgSetString("Kavex:KavexFlashPath", flash.c_str());
            KRN_ClockSetFake(1000000);
            if (KSF_SvcInit() != 1 || KSF_SvcStart() != 1) return "not started";
            // The clock moves until the start has failed, then stands still.
            auto failed = [] { return locked([] { return g_KSF_Svc.kavexState; }) == 14u; };
            for (int i = 0; i < 100000 && !failed(); i++) {
                KRN_ClockAdvance(1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (!failed()) return "no failed start";
            int stopped = KSF_SvcStop(0);
            KSF_SvcDeinit();
            KSF_CfgClose();
            return stopped == 1 ? "stopped" : "not stopped";
        }, 10000);
        EXPECT_EQ(out, "stopped | ");
    }
}

// Engine events: RESUME only with a client reading, PAUSE from the running
// states, the others traced only.
TEST(Requests, EngineEvents)
{
    TraceCapture trace;
    KSF_CfgOpen(0);
    ports_double_for_events();
    struct Case { int32_t event; uint32_t from; bool client; uint32_t to; const char *name; } cases[] = {
        {4, 8, true, 4, "RESUME"},  {4, 10, true, 4, "RESUME"}, {4, 8, false, 8, "RESUME"},
        {4, 3, true, 3, "RESUME"},  {5, 4, false, 8, "PAUSE"},  {5, 10, false, 8, "PAUSE"},
        {5, 1, false, 8, "PAUSE"},  {5, 13, false, 13, "PAUSE"}, {1, 4, false, 4, "START"},
        {10, 4, false, 4, "???"},   {11, 4, false, 4, "???"},
    };
    for (auto &c : cases) {
        g_KSF_Svc.vsPort[0].bCreated = c.client ? 1 : 0;
        g_KSF_Svc.kavexState = c.from;
        gsv_cnt = 3;
        TraceCapture::clear();
        EXPECT_EQ(KSF_SvcKavexEvent(c.event), 1);
        EXPECT_EQ(g_KSF_Svc.kavexState, c.to) << c.event << " from " << c.from;
        EXPECT_EQ(TraceCapture::count("INFO: KSF_SvcKavexEvent: event " + std::to_string(c.event) + " (" +
                                      c.name + ")"), 1);
        if (c.event == 5) {
            EXPECT_EQ(gsv_cnt, 0);
        }
    }
    g_KSF_Svc.vsPort[0].bCreated = 0;
    KSF_SvcSetServiceState(KSF_SVC_STOPPED);
    KSF_SvcDeinit();
    EXPECT_EQ(KSF_SvcKavexEvent(4), 0);   // not initialised
    KSF_CfgClose();
}

TEST(Requests, StatusTableWithoutWorker)
{
    KSF_CfgOpen(0);
    ASSERT_EQ(KSF_SvcInit(), 1);
    KSF_SvcSetServiceState(KSF_SVC_ON);
    struct Case { uint32_t from; int (*req)(void); int result; uint32_t to; } cases[] = {
        {13, KSF_SvcStartUpKavex, 0, 13}, {15, KSF_SvcStartUpKavex, 1, 12},
        {14, KSF_SvcStartUpKavex, 1, 12}, {4, KSF_SvcShutDownKavex, 1, 13},
        {13, KSF_SvcShutDownKavex, 0, 13}, {6, KSF_SvcSleepKavex, 1, 8},
        {7, KSF_SvcWakeKavex, 1, 4}, {10, KSF_SvcWakeKavex, 1, 6},
        {3, KSF_SvcSleepKavex, 1, 7}, {12, KSF_SvcSleepKavex, 0, 12},
        {15, KSF_SvcWakeKavex, 0, 15},
    };
    for (auto &c : cases) {
        g_KSF_Svc.kavexState = c.from;
        g_KSF_Svc.workerFlags = KSF_WF_RUN;
        EXPECT_EQ(c.req(), c.result) << c.from;
        EXPECT_EQ(g_KSF_Svc.kavexState, c.to) << c.from;
    }
    uint8_t buf[8] = {0};
    uint32_t count = 0;
    g_KSF_Svc.kavexState = 3;
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_KAVEX_STATE, nullptr, 0, buf, 4, &count), 0);
    uint32_t v;
    memcpy(&v, buf, 4);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(count, 4u);
    memset(buf, 0, sizeof buf);
    count = 0;
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_KAVEX_STATE, nullptr, 0, buf, 8, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(KSF_SvcIoControl(0x12345678u, nullptr, 0, nullptr, 0, nullptr), 0);
    int32_t ev = 5;
    g_KSF_Svc.kavexState = 4;
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_EVENT, &ev, 4, nullptr, 0, nullptr), 1);
    EXPECT_EQ(g_KSF_Svc.kavexState, 8u);
    EXPECT_EQ(KSF_SvcIoControl(KSF_IOCTL_EVENT, &ev, 2, nullptr, 0, nullptr), 0);
    // A write with no client port: result 1, count 0, the parser still reads.
    int32_t n = 7;
    g_KSF_Svc.kavexState = 1;
    const char *gsa = "$GPGSA,A,3,05,12*00\r\n";
    EXPECT_EQ(KSF_SvcSerWrite(gsa, (int32_t)strlen(gsa), &n), 1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(g_KSF_Svc.kavexState, 3u);
    KSF_SvcSetServiceState(KSF_SVC_STOPPED);
    KSF_SvcDeinit();
    KSF_CfgClose();
}

}  // namespace

// The service's own numbers (read as decimal fractions, kept as whole
// seconds or minutes): a value that is no number as written is refused,
// 0 (off) is used and one line says so; every other key the same way.
TEST(WorkerConfig, NumbersAsWrittenOrOff)
{
    vrtest::TempDir dir;
    std::string log = dir.file("Kavex.log");
    KSF_LogMsgInit(log.c_str(), "KavexSvc");
    const struct {
        const char *key;
        uint32_t *field;
    } keys[] = {
        {"Kavex:LogNmeaSplit", &g_KSF_Svc.dwNmeaLogSplit},
        {"Kavex:WatchDogRestartTimeout", &g_KSF_Svc.dwRestartTimeout},
        {"Kavex:WatchDogWakeupTimeout", &g_KSF_Svc.dwWakeupTimeout},
        {"Kavex:WatchDogSleepTimeout", &g_KSF_Svc.dwSleepTimeout},
        {"Kavex:ForceStartNavTimeDelay", &g_KSF_Svc.dwForcedNavDelay},
        {"Kavex:ForceStartNavTimeLimit", &g_KSF_Svc.dwForcedNavLimit},
    };
    const struct {
        const char *value;
        uint32_t want;
        bool refused;
    } values[] = {
        {"30", 30, false}, {"30.9", 30, false}, {"0x1E", 30, false}, {"3e1", 30, false},
        {"30s", 0, true},  {"", 0, true},        {"abc", 0, true},   {"0x1G", 0, true},
        {"inf", 0, true},
    };
    for (const auto &v : values) {
        for (const auto &k : keys) {
            SCOPED_TRACE(std::string(k.key) + "=" + v.value);
            ASSERT_EQ(KSF_CfgOpen(0), 1);
            ASSERT_EQ(KSF_CfgSetString(k.key, v.value), 0);
            vrtest::write_file(log, "");
            *k.field = 12345;
            _KSF_SvcLoadSvcCfg();
            EXPECT_EQ(*k.field, v.want);
            std::string text = vrtest::read_file(log);
            std::string line = std::string("WARNING: ") + k.key + "=" + v.value + " refused (a decimal number): 0 used\n";
            if (v.refused) {
                EXPECT_NE(text.find(line), std::string::npos) << text;
                EXPECT_EQ(text.find("refused", text.find(line) + line.size()), std::string::npos) << "one line: " << text;
            } else {
                EXPECT_EQ(text.find("refused"), std::string::npos) << text;
            }
        }
    }
    KSF_CfgClose();
}
