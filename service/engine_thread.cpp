// Engine thread: start-up, shutdown, sleep and wake of the GPS engine.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applog.h"
#include "frm_serial.h"
#include "frm_util.h"
#include "krn_clock.h"
#include "krn_thread.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "playback.h"
#include "ksf_cfg.h"
#include "ksf_sys.h"
#include "mp_qt.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qpos_kernel.h"
#include "serial_ports.h"
#include "svc_internal.h"

// Runs the GPS engine kernel through one life cycle at a time, tracked by a state number: 0
// stopped, 1 starting, 2 running, 3 stopping. KSF_SysStartup moves 0 to 1 and enters
// ksfsys_kavexThreadRoutine, on a new thread for live use or on the caller's own thread for
// playback. The routine sets 2, runs the kernel and goes back to 0 after releasing it.
// KSF_SysShutdown asks the kernel to stop and polls the same state until it reads 0, then joins
// the thread. Sleep, wake, stop and auto start reach the engine as checksummed command sentences.
int (*g_KSF_SysGpsControlFn)(int role, int level) = _KSF_SysGpsControl;
int _bPlayBack = 0;
// Length of one poll in both waits of KSF_SysShutdown. Each wait makes at most 60 polls, so 300 ms
// bounds each at about 18 s.
uint32_t g_KSF_SysShutdownPollMs = 300;

namespace {
const uint32_t kThreadStack = 0x5A000;
// Must stay below kThreadStack, because the task heap is a local array of the engine thread. The
// difference, 0x6000 bytes, is what the routine and its calls have left.
const uint32_t kTaskHeap = 0x54000;
const uint32_t kMainStack = 0x4000;
#if defined(__SANITIZE_THREAD__)
const uint32_t kStackSlack = 0x100000;  // room for the thread sanitizer's own frames
#elif defined(__SANITIZE_ADDRESS__)
const uint32_t kStackSlack = 0x40000;   // room for the sanitizer's red zones
#else
const uint32_t kStackSlack = 0;
#endif

int bProfileStackCfg = 0;
// 0 when there is no thread to join. It stays set after a shutdown that timed out, so that the
// next accepted start can join the thread.
pthread_t g_engineThread = 0;
alignas(16) uint8_t g_mainTaskStack[kMainStack];

void inject(const char *body)
{
    // The checksum is the XOR of the characters after the '$', so body must start with one.
    // "$PQLM,STOP" gives 0x34 and goes out as "$PQLM,STOP*34" with CR LF. With the five added
    // characters and the terminator, a body of up to 58 characters fits in text.
    unsigned cs = 0;
    for (const char *p = body + 1; *p; p++) cs ^= (unsigned char)*p;
    char text[64];
    snprintf(text, sizeof text, "%s*%02X\r\n", body, cs & 0xFFu);
    KSF_SysSendNMEA(text);
}

void *engine_thread(void *arg)
{
    ksfsys_kavexThreadRoutine(arg);
    return nullptr;
}

// Touches 0x5A000 bytes of the caller's stack and gives them back on return. Playback needs this
// because its stack was not sized by FRM_CreateThread; noinline keeps the large array in a frame
// of its own.
__attribute__((noinline)) void forceStackToExpand(void)
{
    volatile uint8_t room[kThreadStack];
    memset((void *)room, 0, sizeof room);
}
}  // namespace

int ksfsys_kavexThreadRoutine(void *)
{
    alignas(16) uint8_t stack[kTaskHeap];
    bProfileStackCfg = KSF_CfgGetBoolean("Kavex:DebugStackTrace", 0) ? 1 : 0;
    // Nothing has been touched yet at this point. KSF_SysStartup must have set state 1 beforehand,
    // otherwise the routine ends here with 1.
    if (KSF_SysGetState() != 1) return 1;
    // Taken from the heap, since a 4096-byte local would use a sixth of the 0x6000 stack bytes
    // left beside the task heap.
    char *name = (char *)malloc(4096);
    if (name) {
        if (KSF_CfgGetStringCopy("Kavex:NmeaComPort1Name", name, 4096) != nullptr && name[0])
            KRN_SetNmeaPortName(name);
        free(name);
    }
    _KSF_SysSetState(2);
    if (!_bPlayBack) KRN_SetThreadNice(-19, "ksfsys_kavexThreadRoutine");
    // Starting a log that already runs would merely request a restart of its writer. Stopping it
    // first gives a fresh link state, and doing both before the kernel starts lets the log catch
    // the first messages.
    _KSF_QbpLogStop();
    _KSF_QbpLogStart();
    QPOS_Init();
    // The kernel's calls must run below the task heap on a stack that grows downwards. A stack
    // pointer above the array would mean that they could overlap it.
    if (!((char *)getApproxSP() < (char *)stack)) {
        KRN_TraceF("ASSERTION FAILED: %s, line %d\n", "(char*)getApproxSP() < stack", 149);
        abort();
    }
    QPOS_StartKernel(14, g_mainTaskStack, sizeof g_mainTaskStack, stack, sizeof stack,
                     bProfileStackCfg);
    _KSF_SysSetState(2);
    if (!_bPlayBack) {
        QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0);
        _KSF_SysSetState(3);
        KRN_Trace("INFO: ksfsys_kavexThreadRoutine: Kavex stopping\n");
    } else {
        __atomic_store_n(&g_KSF_SysG.bPlaybackRunning, 1, __ATOMIC_SEQ_CST);
        // Ends when KSF_SysShutdown clears the flag or the kernel reports its shutdown. The flag
        // is read again before ProcessSignals so that a stop arriving during the kernel run does
        // not lead into another sleep.
        while (__atomic_load_n(&g_KSF_SysG.bPlaybackRunning, __ATOMIC_SEQ_CST) == 1) {
            if (QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0) == QPOS_STATE_SHUTDOWN) break;
            // Nothing ready (tasks wait for a native thread, a timer or a
            // free queue slot): sleep until the next wake-up, not spin.
            if (__atomic_load_n(&g_KSF_SysG.bPlaybackRunning, __ATOMIC_SEQ_CST) == 1) ProcessSignals(1);
        }
        KRN_ClockSleepMs(1000);
        _KSF_SysSetState(3);
        KRN_Trace("INFO: ksfsys_kavexThreadRoutine: Kavex stopping playback\n");
        // The stop is a request; the kernel run that follows carries it out on this thread.
        QPOS_StopKernel();
        KRN_Trace("INFO: ksfsys_kavexThreadRoutine: running until shutdown (playback mode)\n");
        QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0);
    }
    KRN_TraceF("INFO: ksfsys_kavexThreadRoutine: %u bus messages dropped (no free queue slot)\n",
               (unsigned)QBP_poolDrops);
    KRN_TraceF("INFO: ksfsys_kavexThreadRoutine: %u messages not sent "
               "(every buffer of their ring still held, or too long)\n",
               (unsigned)QBP_ringDrops);
    KRN_TraceF("INFO: ksfsys_kavexThreadRoutine: %lu track epochs not processed (their epoch counts disagreed)\n",
               (unsigned long)MP_epochsRefused);
    if (_bPlayBack) {
        KRN_TraceF("INFO: ksfsys_kavexThreadRoutine: %lu playback records not replayed "
                   "(damaged, or their message could not be converted)\n",
                   (unsigned long)PGML_unconverted);
        // The trace gets the counts even when they are zero, the application log just those that
        // are not.
        if (PGML_unconverted != 0)
            KSF_LogMsgF("WARNING: playback: %lu records not replayed (damaged, or their message could not be "
                        "converted); the first: %s\n",
                        (unsigned long)PGML_unconverted, PGML_unconvertedFirst);
        // Neither loses a record.
        KRN_TraceF("INFO: ksfsys_kavexThreadRoutine: %lu bytes between playback records skipped (no record); "
                   "%lu repeated playback records replayed once\n",
                   (unsigned long)PGML_skippedBytes, (unsigned long)PGML_repeated);
        if (PGML_skippedBytes != 0)
            KSF_LogMsgF("WARNING: playback: %lu bytes between records skipped (no record)\n",
                        (unsigned long)PGML_skippedBytes);
        if (PGML_repeated != 0)
            KSF_LogMsgF("WARNING: playback: %lu repeated records replayed once\n", (unsigned long)PGML_repeated);
    }
    _KSF_SysDumpTasks(bProfileStackCfg == 0);
    KRN_Trace("INFO: ksfsys_kavexThreadRoutine: calling QPOS_Release\n");
    QPOS_Release();
    KRN_Trace("INFO: ksfsys_kavexThreadRoutine: calling _KSF_QbpLogStop\n");
    _KSF_QbpLogStop();
    // Set after the kernel is released and the log is stopped, because KSF_SysStartup accepts a
    // new start once it reads 0 and KSF_SysShutdown ends its wait on it.
    _KSF_SysSetState(0);
    KRN_Trace("INFO: ksfsys_kavexThreadRoutine: Kavex stopped\n");
    return 0;
}

// Returns 0 once the live thread is created, but in playback only after the whole run has ended. A
// start while the state is not 0 gets -1.
int KSF_SysStartup(void)
{
    _KSF_CatchFileSizeSignal();
    if (KSF_SysGetState() != 0) return -1;
    // A finished engine thread from the last run is collected first.
    if (g_engineThread) {
        pthread_join(g_engineThread, nullptr);
        g_engineThread = 0;
    }
    static char playback[4096];
    if (KSF_CfgGetStringCopy("Kavex:PgmlPlaybackFile", playback, sizeof playback) == nullptr)
        playback[0] = 0;
    KRN_SystemTimeConfigEx(KSF_CfgGetBoolean("Kavex:SetSystemTime", 0),
                           KSF_CfgGetBoolean("Kavex:GetSystemTime", 1),
                           KSF_CfgGetInt32("Kavex:SetSystemTimeOffset", 0),
                           KSF_CfgGetUnsignedInt32("Kavex:SetSystemTimeRate", 0),
                           KSF_CfgGetUnsignedInt32("Kavex:SetSystemTimeValid", 0),
                           KSF_CfgGetUnsignedInt32("Kavex:GetSystemTimeRate", 0));
    Trace_LogLevel = KSF_CfgGetUnsignedInt32("Kavex:DebugLogTraceLevel", 0xF0000000u);
    if (playback[0] == 0) {
        // Must come before the thread is created: the routine gives up if it does not read 1, and
        // it picks its branch by _bPlayBack.
        _KSF_SysSetState(1);
        _bPlayBack = 0;
        pthread_t t = 0;
        if (FRM_CreateThread(&t, kThreadStack + kStackSlack, 0, engine_thread, nullptr) != 0 ||
            t == 0) {
            KRN_Trace("ERROR: KSF_SysStartup: Cannot start Kavex thread!\n");
            // Nothing runs: stopped again, so that a later start is accepted.
            _KSF_SysSetState(0);
            return -1;
        }
        g_engineThread = t;
        return 0;
    }
    // Opened without waiting (a FIFO would block) and looked into: a file
    // that cannot be played is named with the reason, and the engine does
    // not start.
    char why[96];
    int playable = PGML_CheckFile(playback, why, sizeof why);
    if (playable == PGML_FILE_MISSING) {
        KRN_TraceF("ERROR: KSF_SysStartup: Pseudo GML file does not exist, %s\n", playback);
        return -1;
    }
    if (playable != PGML_FILE_OK) {
        KRN_TraceF("ERROR: KSF_SysStartup: Pseudo GML file %s cannot be played: %s\n", playback, why);
        return -1;
    }
    // Set only after the file check, so a refused playback file leaves the state at 0 and a later
    // start possible.
    _KSF_SysSetState(1);
    _bPlayBack = 1;
    KRN_SetWriteMode(0);
    forceStackToExpand();
    FRM_SetThreadNice(0);
    ksfsys_kavexThreadRoutine(nullptr);
    return 0;
}

int KSF_SysShutdown(void)
{
    // An engine still starting is waited for (bounded) so that the stop
    // reaches a running kernel instead of being dropped.
    for (int i = 0; i < 60 && KSF_SysGetState() == 1; i++) KRN_ClockSleepMs(g_KSF_SysShutdownPollMs);
    // Also turns away a second shutdown while the first is under way, since the state is then 3.
    if (KSF_SysGetState() != 2) return -1;
    KRN_Trace("INFO: KSF_SysShutdown:");
    _KSF_SysSetState(3);
    if (KSF_CfgGetBoolean("Kavex:OnShutdownSleep", 0)) {
        // The command sentences go in before QPOS_StopKernel, each followed by 50 ms in which the
        // still running engine can act on it.
        inject("$PQLM,SLEEP");
        KRN_ClockSleepMs(50);
    }
    if (KSF_CfgGetBoolean("Kavex:OnShutdownStop", 0)) {
        inject("$PQLM,STOP");
        KRN_ClockSleepMs(50);
    }
    if (KSF_CfgGetBoolean("Kavex:OnShutdownReset", 0)) {
        // A pulse on control role 1: level 1 for 25 ms, then back to 0.
        g_KSF_SysGpsControlFn(1, 1);
        KRN_ClockSleepMs(25);
        g_KSF_SysGpsControlFn(1, 0);
    }
    if (KSF_CfgGetBoolean("Kavex:OnShutdownPowerOff", 0)) g_KSF_SysGpsControlFn(2, 0);
    QPOS_StopKernel();
    // Releases the playback loop; the live branch of the routine does not read this flag.
    __atomic_store_n(&g_KSF_SysG.bPlaybackRunning, 0, __ATOMIC_SEQ_CST);
    for (int i = 1; i <= 60 && KSF_SysGetState() != 0; i++) {
        KRN_ClockSleepMs(g_KSF_SysShutdownPollMs);
        // Every 20 polls, about 6 s at the default poll time, the tasks are dumped to show what
        // holds up the stop.
        if (i % 20 == 0) _KSF_SysDumpTasks(1);
        // A stop dropped while the first task was still starting is sent again.
        if (KSF_SysGetState() != 0) QPOS_StopKernel();
    }
    int st = KSF_SysGetState();
    // After a timeout the thread is not joined, as that could block for good. The result is still
    // 0, and the state keeps new starts out until the engine finishes.
    if (st != 0) {
        _KSF_SysDumpTasks(bProfileStackCfg == 0);
        KSF_LogMsgF("WARNING: Kavex failed to gracefully shut down, state=%s\n",
                    st <= 1 ? "STOPPED" : st == 2 ? "RUNNING" : st == 3 ? "STOPPING" : "???");
    } else if (g_engineThread) {
        pthread_join(g_engineThread, nullptr);
        g_engineThread = 0;
    }
    _KSF_QbpLogStop();
    return 0;
}

int KSF_SysSleep(void)
{
    _KSF_SysDumpTasks(1);
    inject("$PQLM,SLEEP");
    return 0;
}

int KSF_SysWake(void)
{
    _KSF_SysDumpTasks(1);
    inject("$PQLM,WAKEUP");
    return 0;
}

int KSF_SysStop(void)
{
    inject("$PQLM,STOP");
    return 0;
}

int KSF_SysAutoStart(void)
{
    inject("$PQLM,START,AUTO");
    return 0;
}

// The engine host record holds the chip line (booted) or the chip's device.
int KSF_SysChipLineHeld(void)
{
    return g_KSF_SysG.hGpsPort != 0 || g_KSF_SysG.szGpsPort[0] != 0;
}
