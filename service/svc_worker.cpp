// Service life and the service worker thread.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applog.h"
#include "frm_util.h"
#include "krn_clock.h"
#include "krn_event.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "krn_upcalls.h"
#include "ksf_sys.h"
#include "qbp_ma.h"
#include "regfile.h"
#include "serial_ports.h"
#include "svc_internal.h"

int (*g_KSF_SvcBootGps)(void) = KSF_SysBootGps;
uint32_t dwForcedNavTimeLeft = 0;
uint32_t dwTimeToNextForcedNav = 0;

namespace {
KSF_SVC_CONTROL &S = g_KSF_Svc;

void lock() { pthread_mutex_lock(&S.svcMutex); }
void unlock() { pthread_mutex_unlock(&S.svcMutex); }

uint32_t secs_since(uint32_t now, uint32_t then, uint32_t round)
{
    return (uint32_t)(now - then + round) / 1000u;
}

void save_cfg(void) { KSF_CfgSaveFile(g_KavexIniFile, 1); }

// "Kavex:AutoStart" off, the switch on, no client pseudo-terminal open.
int no_port(uint32_t bit)
{
    return !(S.cfgBits & KSF_CFG_AUTOSTART) && (S.cfgBits & bit) && _KSF_VSPortOpenCount() == 0;
}

// Waits ms with the lock released; the service's stop (the run bit cleared,
// the event set) ends the wait at once. A wake for another request is kept
// for the worker's next wait: the event is set again at the end.
void sleep_unlocked(uint32_t ms)
{
    uint32_t start = KRN_ClockMs();
    int woken = 0;
    for (;;) {
        // Read and reset under the lock: a stop made later sets the event again.
        int run = (S.workerFlags & KSF_WF_RUN) != 0;
        if (run && woken) KRN_ResetEvent(&S.svcEvent);
        unlock();
        uint32_t gone = KRN_ClockMs() - start;
        if (!run || gone >= ms) break;
        if (KRN_WaitForEvent(&S.svcEvent, ms - gone) != KRN_WAIT_TIMEOUT) woken = 1;
        lock();
    }
    lock();
    if (woken) KRN_SetEvent(&S.svcEvent);
}

// Shuts the engine down if it is up; the lock is held on entry and exit.
void shutdown_engine(const char *before, const char *after)
{
    if (S.bSysLoaded) {
        S.kavexState = KSF_KAVEX_STOPPING;
        unlock();
        KSF_LogMsg(before);
        KSF_SysShutdown();
        KSF_LogMsg(after);
        lock();
        KSF_SvcFreeSysLibrary();
        S.bSysLoaded = 0;
        _KSF_NmeaLogStop();
        save_cfg();
    }
}

// One flash image path: usable when it opens for reading and writing as a
// regular file, or, when nothing is there, when a file can be made there
// (and is removed again: *missing is set). Anything else there is said and
// left alone.
int flash_path_ok(const char *path, int *missing)
{
    *missing = 0;
    int fd = open_regular(path, O_RDWR);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        // An image that exists but cannot be used is someone else's or
        // broken: report it and leave it alone.
        char kind[96], target[PATH_MAX];
        file_kind_text(path, kind, sizeof kind);
        if (S_ISREG(st.st_mode))
            KSF_LogMsgF("ERROR: flash file exists but cannot be opened: \"%s\"\n", path);
        else if (link_missing_target(path, target, sizeof target))
            KSF_LogMsgF("ERROR: flash file \"%s\" is a symbolic link to nothing at \"%s\": a file made there (an "
                        "empty one will do) is taken as a new image\n", path, target);
        else
            KSF_LogMsgF("ERROR: flash file \"%s\" is %s, not a regular file\n", path, kind);
        return 0;
    }
    *missing = 1;
    fd = create_regular(path, O_RDWR, 0644);   // exclusive: made here
    if (fd < 0) return 0;
    close(fd);
    remove(path);
    return 1;
}

// Erases the flash image at path: the file is removed, but a symbolic link
// (persistent storage put behind it) is kept and the file it leads to is
// emptied, which the engine takes as a new image. A failure is said with
// its reason; the engine then starts on the image that is there.
void erase_image(const char *path)
{
    struct stat st;
    int err = 0;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        if (remove(path) != 0 && errno != ENOENT) err = errno;
    } else {
        int fd = open_regular(path, O_WRONLY);
        if (fd < 0 || ftruncate(fd, 0) != 0) err = errno;
        if (fd >= 0) close(fd);
    }
    if (err != 0)
        KSF_LogMsgF("ERROR: cannot erase the flash image \"%s\": %s; the image there is used\n", path, strerror(err));
}

// Checks the flash image paths (the second one when configured); sets
// *erased when the first image was found missing and so counts as erased.
// On failure bad holds the path that failed.
int flash_check(int *erased, char *bad, size_t badSize)
{
    char path[4096];
    *erased = 0;
    bad[0] = 0;
    if (KSF_CfgGetStringCopy("Kavex:KavexFlashPath", path, sizeof path) == nullptr || path[0] == 0) {
        KSF_LogMsg("ERROR: Failed to obtain Flash File path from INI file\n");
        return 0;
    }
    snprintf(bad, badSize, "%s", path);
    int missing = 0;
    if (!flash_path_ok(path, &missing)) return 0;
    if (missing) {
        if (KSF_CfgGetBoolean("Kavex:EraseFlashOnce", 1)) KSF_CfgSetBoolean("Kavex:EraseFlashOnce", 0);
        S.cfgBits &= ~KSF_CFG_ERASEFLASH;
        *erased = 1;
    }
    // The engine keeps both copies: a second one that cannot be used stops
    // the start as the first does.
    if (KSF_CfgGetStringCopy("Kavex:KavexFlashPath2", path, sizeof path) != nullptr && path[0] != 0) {
        snprintf(bad, badSize, "%s", path);
        if (!flash_path_ok(path, &missing)) return 0;
    }
    bad[0] = 0;
    return 1;
}

// The chip boot is abandoned when the service stops or a stop is requested
// while it runs (the boot runs without the lock: the flags are read under it).
int boot_cancel(void)
{
    lock();
    uint32_t f = S.workerFlags;
    unlock();
    return !(f & KSF_WF_RUN) || (f & KSF_WF_STOP);
}

// Start of the engine (worker step 7); the lock is held.
void start_engine(uint32_t now)
{
    (void)now;
    int erased = 0;
    char path[4096];
    if (!flash_check(&erased, path, sizeof path)) {
        char target[PATH_MAX];
        if (link_missing_target(path, target, sizeof target))
            KSF_LogMsgF("ERROR: flash file is invalid or file is in use: \"%s\" (a symbolic link to nothing at "
                        "\"%s\")\n", path, target);
        else
            KSF_LogMsgF("ERROR: flash file is invalid or file is in use: \"%s\"\n", path);
        S.kavexState = KSF_KAVEX_START_FAILED;
        S.workerFlags &= ~KSF_WF_START;
        sleep_unlocked(500);
        return;
    }
    if ((S.cfgBits & KSF_CFG_ERASEFLASH) && !erased) {
        if (KSF_CfgGetStringCopy("Kavex:KavexFlashPath", path, sizeof path) != nullptr) erase_image(path);
        KSF_CfgSetBoolean("Kavex:EraseFlashOnce", 0);
        S.cfgBits &= ~KSF_CFG_ERASEFLASH;
    }
    int up = 0, abandoned = 0;
    KSF_LogMsg("INFO: Loading Kavex DLL...\n");
    if (!KSF_SvcLoadSysLibrary()) {
        KSF_LogMsg("ERROR: Kavex system DLL not loaded\n");
    } else {
        KSF_LogMsg("INFO: Kavex system DLL loaded\n");
        S.bSysLoaded = 1;
        if ((KSF_SysRegisterCallback(nullptr) & 0xFFFF) == 0) {
            KSF_LogMsg("ERROR: Kavex service callback is not registered\n");
        } else {
            KSF_LogMsg("INFO: GML firmware download starting\n");
            S.kavexState = KSF_KAVEX_BOOTING;
            unlock();
            S.dwTtffStart = KRN_GetTime();
            int boot = g_KSF_SvcBootGps() & 0xFFFF;
            lock();
            if (boot != 0 && boot_cancel()) {
                // A stop that came during the boot ended it early: the
                // engine is simply not started.
                KSF_LogMsg("INFO: GML firmware download abandoned, stop requested\n");
                abandoned = 1;
            } else if (boot != 0) {
                KSF_LogMsg("ERROR: GML firmware download failed\n");
            } else {
                if (S.kavexState != KSF_KAVEX_STOPPING) S.kavexState = KSF_KAVEX_RUNNING;
                if (S.cfgBits & KSF_CFG_ERASENVRAM) {
                    KSF_LogMsg("INFO: NVRAM erased\n");
                    KSF_CfgSetString("Kavex:EraseNvRamOnce", "0");
                    S.cfgBits &= ~KSF_CFG_ERASENVRAM;
                }
                unlock();
                KSF_LogMsg("INFO: GML firmware downloaded\n");
                lock();
                _KSF_NmeaLogStart();
                _KSF_SvcResetWatchDogTimes();
                unlock();
                KSF_LogMsg("INFO: Kavex GPS starting up\n");
                int r = KSF_SysStartup();
                lock();
                if (r == 0) {
                    S.wTtffFlags |= 1u;
                    KSF_LogMsg("INFO: Kavex GPS started\n");
                    up = 1;
                } else {
                    // A failed start is a failed start: not marked up.
                    KSF_LogMsg("ERROR: Kavex GPS failed to start\n");
                }
                save_cfg();
            }
        }
    }
    if (up) {
        S.workerFlags |= KSF_WF_ENGINE_UP;
        if (S.dwForcedNavLimit == 0) {
            if (no_port(KSF_CFG_AUTOSLEEPPORT)) {
                S.workerFlags |= KSF_WF_SLEEP | KSF_WF_SLEEP_NO_PTY;
                KSF_LogMsg("INFO: Prepare to sleep - no virtual port opened\n");
            }
            if (no_port(KSF_CFG_AUTOSTOPPORT)) {
                S.workerFlags |= KSF_WF_STOP;
                KSF_LogMsg("INFO: Prepare to stop Kavex - no virtual port opened\n");
            }
        } else if (!(S.cfgBits & KSF_CFG_AUTOSTART) && _KSF_VSPortOpenCount() == 0 &&
                   (S.cfgBits & (KSF_CFG_AUTOSLEEPPORT | KSF_CFG_AUTOSTOPPORT))) {
            dwForcedNavTimeLeft = S.dwForcedNavLimit;
        }
    } else {
        if (S.bSysLoaded) {
            KSF_SvcFreeSysLibrary();
            S.bSysLoaded = 0;
        }
        _KSF_NmeaLogStop();
        if (abandoned) {
            S.kavexState = (S.workerFlags & KSF_WF_START) ? KSF_KAVEX_START_REQUESTED
                                                          : KSF_KAVEX_STOPPED;
        } else {
            S.kavexState = KSF_KAVEX_START_FAILED;
            sleep_unlocked(1000);
        }
    }
}

void onsig(int) {}

// The chip is to talk while the engine runs on its chip link and is not put
// to sleep, paused or stopped (status 1 to 5, the chip not told to stop or
// sleep). No message for longer than the
// staleness limit (the restart watchdog's, when that is shorter) is said once,
// and so is the first message after it; a link whose line ended said so itself.
const uint32_t kChipSilentMs = 3300;
uint32_t s_chipTalksFrom;   // the last pass in which the chip was not to talk
int s_chipSilent;           // the silence was said
uint32_t s_chipSilentRx;    // the chip's last message then

void watch_chip_link(uint32_t now)
{
    MA_LINK_WATCH w;
    MA_GetLinkWatch(&w);
    if (!w.running) s_chipSilent = 0;
    if (s_chipSilent && w.lastRxMs != s_chipSilentRx) {
        KSF_LogMsgF("INFO: the GPS chip sends again, after %" PRIu32 " s without a message\n",
                    (uint32_t)(w.lastRxMs - s_chipSilentRx) / 1000u);
        s_chipSilent = 0;
    }
    uint32_t ks = S.kavexState;
    if (!(S.workerFlags & KSF_WF_ENGINE_UP) || !w.running || w.ended || w.quiet ||
        ks < KSF_KAVEX_NOFIX || ks > KSF_KAVEX_STALE) {
        s_chipTalksFrom = now;
        return;
    }
    uint32_t from = (int32_t)(w.lastRxMs - s_chipTalksFrom) > 0 ? w.lastRxMs : s_chipTalksFrom;
    uint32_t limit = kChipSilentMs;
    if (S.dwRestartTimeout != 0 && S.dwRestartTimeout < limit / 1000u)
        limit = S.dwRestartTimeout * 1000u;
    // A message stamped after now (the link stores it while this pass runs)
    // is none missed.
    int32_t silentMs = (int32_t)(now - from);
    if (!s_chipSilent && silentMs > (int32_t)limit) {
        KSF_LogMsgF("WARNING: no message from the GPS chip for %" PRIu32 " s\n", (uint32_t)silentMs / 1000u);
        s_chipSilent = 1;
        s_chipSilentRx = w.lastRxMs;
    }
}
}  // namespace

uint32_t _KSF_SvcCountOf(double value)
{
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 0xFFFFFFFFu;
    return (uint32_t)value;
}

// A write past the file size limit fails with EFBIG instead of ending the
// process; a handler already installed by the host program is kept.
void _KSF_CatchFileSizeSignal(void)
{
    struct sigaction old;
    if (sigaction(SIGXFSZ, nullptr, &old) == 0 &&
        (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN)) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = onsig;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGXFSZ, &sa, nullptr);
    }
}

void _KSF_SvcLoadSvcCfg(void)
{
    static const struct { uint32_t bit; const char *key; int16_t def; } bits[] = {
        {KSF_CFG_AUTOSTART, "Kavex:AutoStart", 1},
        {KSF_CFG_AUTOSTARTSERVICE, "Kavex:AutoStartService", 1},
        {KSF_CFG_AUTOSTARTPORT, "Kavex:AutoStartPort", 0},
        {KSF_CFG_AUTOSLEEPPORT, "Kavex:AutoSleepPort", 0},
        {KSF_CFG_AUTOSTOPPORT, "Kavex:AutoStopPort", 0},
        {KSF_CFG_ERASEFLASH, "Kavex:EraseFlashOnce", 1},
        {KSF_CFG_ERASENVRAM, "Kavex:EraseNvRamOnce", 1},
        {KSF_CFG_LOGNMEA, "Kavex:LogNmea", 0},
    };
    S.cfgBits = 0;
    for (const auto &b : bits)
        if (KSF_CfgGetBoolean(b.key, b.def)) S.cfgBits |= b.bit;
    auto num = [](const char *key) -> uint32_t { return _KSF_SvcCountOf(KSF_CfgGetDouble(key, 0)); };
    S.dwNmeaLogSplit = num("Kavex:LogNmeaSplit");
    S.dwRestartTimeout = num("Kavex:WatchDogRestartTimeout");
    S.dwWakeupTimeout = num("Kavex:WatchDogWakeupTimeout");
    S.dwSleepTimeout = num("Kavex:WatchDogSleepTimeout");
    S.dwForcedNavDelay = num("Kavex:ForceStartNavTimeDelay");
    S.dwForcedNavLimit = num("Kavex:ForceStartNavTimeLimit");
    if (KSF_CfgFindKey("Kavex:LogFolder")) {
        char buf[64];
        if (KSF_CfgGetStringCopy("Kavex:LogFolder", buf, sizeof buf) != nullptr) {
            memcpy(S.szLogFolder, buf, sizeof buf);
            S.szLogFolder[63] = 0;
        }
    }
}

void _KSF_SvcResetWatchDogTimes(void)
{
    uint32_t now = KRN_GetTime();
    S.dwLastActivity = S.lastnmea = now;
    S.dwSleepNmeaStart = 0;
    S.dwLastWake = now - 2u * S.dwSleepTimeout;
}

void _KSF_SvcUpdateSystemState(void)
{
    if (!KSF_SvcEnterCriticalSection()) return;
    if (KSF_SvcGetServiceState() == KSF_SVC_ON && S.kavexState < KSF_KAVEX_STALE) {
        uint32_t now = KRN_GetTime();
        KSF_LogMsgF("DEBUG: _KSF_SvcUpdateSystemState: state=%" PRIx32 " now=%" PRIu32
                    " lastnmea=%" PRIu32 " delta=%" PRIu32 "\n",
                    S.kavexState, now, S.lastnmea, (uint32_t)(now - S.lastnmea));
        if ((uint32_t)(now - S.lastnmea) > 3300u) S.kavexState = KSF_KAVEX_STALE;
    }
    KSF_SvcLeaveCriticalSection();
}

int KSF_SvcInit(void)
{
    _KSF_CatchFileSizeSignal();
    if (KSF_SvcGetServiceState() != KSF_SVC_UNINIT) {
        KRN_Trace("KSF_SvcInit: ERROR: the service has already been initialized\n");
        return 0;
    }
    S.wTtffFlags = 0;
    S.dwTtffStart = 0;
    S.szStartMask[0] = 0;
    S.kavexState = KSF_KAVEX_STOPPED;
    S.workerFlags = 0;
    S.hWorker = 0;
    S.hLastRead = nullptr;
    KRN_CreateEvent(&S.svcEvent, "");
    g_KSF_SysBootCancel = boot_cancel;
    KSF_SvcSetServiceState(KSF_SVC_OFF);
    return 1;
}

int KSF_SvcStart(void)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int32_t state = KSF_SvcGetServiceState();
    if (state != KSF_SVC_OFF && state != KSF_SVC_STOPPED) {
        KRN_TraceF("ERROR: KSF_SvcStart: service is not off or uninitialized, current service state=%"
                   PRId32 "\n", state);
        KSF_SvcLeaveCriticalSection();
        return 0;
    }
    KSF_SvcSetServiceState(KSF_SVC_STARTING);
    S.workerFlags = KSF_WF_RUN;
    dwForcedNavTimeLeft = dwTimeToNextForcedNav = 0;
    KRN_ResetEvent(&S.svcEvent);
    pthread_t t = 0;
    int r = 0;
    if (FRM_CreateThread(&t, 0, 0, _KSF_SvcWorkThread, nullptr) == 0 && t != 0) {
        S.hWorker = t;
        KSF_SvcSetServiceState(KSF_SVC_ON);
        KRN_Trace("INFO: KSF_SvcStart: service thread started OK\n");
        r = 1;
    } else {
        S.hWorker = 0;
        KSF_SvcSetServiceState(KSF_SVC_STOPPED);
        KSF_LogMsg("ERROR: KSF_SvcStart: Kavex service thread failed to start\n");
    }
    KSF_SvcLeaveCriticalSection();
    return r;
}

int KSF_SvcStop(int mode)
{
    if (mode == 0) mode = KSF_SVC_STOPPING;
    if (mode != KSF_SVC_STOPPING && mode != KSF_SVC_STOPPING_4) {
        KRN_TraceF("ERROR: KSF_SvcStop: invalid transition state=%x\n", (unsigned)mode);
        return 0;
    }
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int32_t state = KSF_SvcGetServiceState();
    if (state != KSF_SVC_ON) {
        KRN_TraceF("ERROR: KSF_SvcStop: service is not on, current service state=<%" PRId32 ">\n",
                   state);
        KSF_SvcLeaveCriticalSection();
        return 0;
    }
    KSF_SvcSetServiceState(mode);
    int result = 0;
    if (S.hWorker != 0) {
        pthread_t w = S.hWorker;
        S.workerFlags = (S.workerFlags | KSF_WF_STOP) & ~KSF_WF_RUN;
        S.kavexState = KSF_KAVEX_STOPPING;
        KRN_SetEvent(&S.svcEvent);
        KSF_SvcLeaveCriticalSection();
        KRN_Trace("INFO: KSF_SvcStop: Waiting for worker thread to exit...\n");
        if (FRM_WaitThread(w, 0) != 0) {
            KSF_LogMsg("WARNING: KSF_SvcStop: Kavex worker thread failed to exit gracefully, "
                       "terminating worker thread...\n");
            FRM_KillThread(w);
            KSF_SvcEnterCriticalSection();
            if (S.bSysLoaded) {
                KSF_SvcFreeSysLibrary();
                S.bSysLoaded = 0;
                save_cfg();
                S.kavexState = KSF_KAVEX_STOPPED;
            }
        } else {
            KSF_SvcEnterCriticalSection();
        }
        S.hWorker = 0;
        _KSF_NmeaLogStop();
        result = 1;
    }
    // Port threads may wait for the service lock: delete without holding it.
    KSF_SvcLeaveCriticalSection();
    _KSF_CloseAllVirtualPorts();
    KSF_SvcEnterCriticalSection();
    if (result)
        KSF_LogMsg("INFO: KSF_SvcStop: Kavex service has stopped\n");
    else
        KSF_LogMsg("ERROR: KSF_SvcStop: Kavex service failed to stop\n");
    KSF_SvcSetServiceState(result ? KSF_SVC_STOPPED : KSF_SVC_ON);
    KSF_SvcLeaveCriticalSection();
    return result;
}

int KSF_SvcDeinit(void)
{
    int32_t state = KSF_SvcGetServiceState();
    if (state != KSF_SVC_STOPPED)
        KRN_TraceF("KSF_SvcDeinit: WARNING: DLL_PROCESS_DETACH called with state service still on, "
                   "service state=%" PRId32 "\n", state);
    KRN_DestroyEvent(&S.svcEvent);
    // The recursive lock lives for the process (a static record); only the
    // state closes it to callers.
    KSF_SvcSetServiceState(KSF_SVC_UNINIT);
    KSF_LogMsgDeinit();
    return 1;
}

void *_KSF_SvcWorkThread(void *)
{
    lock();
    KRN_Trace("INFO: _KSF_SvcWorkThread: <entering> KavexWorker thread started\n");
    KSF_LogMsg("INFO: _KSF_SvcWorkThread: Kavex service has started\n");
    unlock();
    _KSF_UpdateVirtualPorts();
    lock();
    S.workerFlags &= ~KSF_WF_RELOAD_PORTS;
    _KSF_SvcLoadSvcCfg();
    int open = _KSF_VSPortOpenCount();
    uint32_t c = S.cfgBits;
    if (((c & KSF_CFG_AUTOSTARTSERVICE) &&
         ((c & KSF_CFG_AUTOSTART) || ((c & KSF_CFG_AUTOSTARTPORT) && open > 0) ||
          ((c & KSF_CFG_AUTOSLEEPPORT) && open == 0))) ||
        ((c & KSF_CFG_AUTOSTOPPORT) && open == 0)) {
        S.kavexState = KSF_KAVEX_START_REQUESTED;
        S.workerFlags |= KSF_WF_START;
        KSF_LogMsg("INFO: Auto starting GPS\n");
    }
    _KSF_SvcResetWatchDogTimes();

    for (;;) {
        if (!(S.workerFlags & KSF_WF_RUN)) break;
        while (dwForcedNavTimeLeft != 0 || dwTimeToNextForcedNav != 0) {
            if (dwForcedNavTimeLeft != 0 && dwTimeToNextForcedNav != 0)
                KSF_LogMsg("ERROR: dwForcedNavTimeLeft and dwTimeToNextForcedNav both can't be non-zero\n");
            unlock();
            int w = KRN_WaitForEvent(&S.svcEvent, 1000);
            lock();
            if (w != KRN_WAIT_TIMEOUT) KRN_ResetEvent(&S.svcEvent);
            if (dwForcedNavTimeLeft) dwForcedNavTimeLeft--;
            if (dwTimeToNextForcedNav) dwTimeToNextForcedNav--;
            if ((S.workerFlags & KSF_WF_REQUESTS) || _KSF_VSPortOpenCount() > 0 ||
                !(S.workerFlags & KSF_WF_RUN)) {
                dwForcedNavTimeLeft = dwTimeToNextForcedNav = 0;
                break;
            }
            if (dwForcedNavTimeLeft == 1) {
                dwForcedNavTimeLeft = 0;
                if (no_port(KSF_CFG_AUTOSLEEPPORT)) S.workerFlags |= KSF_WF_SLEEP;
                if (no_port(KSF_CFG_AUTOSTOPPORT)) S.workerFlags |= KSF_WF_STOP;
            }
            if (dwTimeToNextForcedNav == 1) {
                dwTimeToNextForcedNav = 0;
                if (no_port(KSF_CFG_AUTOSLEEPPORT)) S.workerFlags |= KSF_WF_WAKE;
                if (no_port(KSF_CFG_AUTOSTOPPORT)) S.workerFlags |= KSF_WF_START;
            }
        }
        if (!(S.workerFlags & KSF_WF_RUN)) break;
        if (S.workerFlags & KSF_WF_REQUESTS) {
            sleep_unlocked(100);
        } else {
            // Also every second while the engine is up: the chip link is watched.
            uint32_t limit = ((S.kavexState != KSF_KAVEX_STOPPED &&
                               (S.dwRestartTimeout != 0 || S.dwWakeupTimeout != 0)) ||
                              (S.workerFlags & KSF_WF_ENGINE_UP)) ? 1000u : 0u;
            unlock();
            int w = KRN_WaitForEvent(&S.svcEvent, limit);
            lock();
            if (w != KRN_WAIT_TIMEOUT) KRN_ResetEvent(&S.svcEvent);
        }
        uint32_t now = KRN_GetTime();
        if (S.workerFlags & KSF_WF_RELOAD_PORTS) {
            if (!(S.workerFlags & KSF_WF_ENGINE_UP)) {
                unlock();
                _KSF_UpdateVirtualPorts();
                lock();
            }
            S.workerFlags &= ~KSF_WF_RELOAD_PORTS;
        }
        watch_chip_link(now);
        uint32_t f = S.workerFlags;
        if (f & KSF_WF_STOP) {
            if (f & KSF_WF_ENGINE_UP) {
                shutdown_engine("INFO: Kavex GPS shutting down\n", "INFO: Kavex GPS shutdown\n");
                S.kavexState = (S.workerFlags & KSF_WF_START) ? KSF_KAVEX_START_REQUESTED
                                                              : KSF_KAVEX_STOPPED;
                S.workerFlags &= ~(KSF_WF_ENGINE_UP | KSF_WF_WAKE | KSF_WF_SLEEP | KSF_WF_STOP);
                if (no_port(KSF_CFG_AUTOSTOPPORT) && S.dwForcedNavLimit && S.dwForcedNavDelay) {
                    dwTimeToNextForcedNav = S.dwForcedNavDelay;
                    KSF_LogMsg("INFO: Stop to wait until next forced Navigation\n");
                }
            } else {
                S.workerFlags &= ~KSF_WF_STOP;
            }
        } else if (f & KSF_WF_WAKE) {
            if (f & KSF_WF_ENGINE_UP) {
                if (S.kavexState > 10 || S.kavexState == KSF_KAVEX_GOING_TO_SLEEP) {
                    KRN_Trace("WARNING: Kavex not stared or falling to sleep, wake request ignored\n");
                } else {
                    S.kavexState = KSF_KAVEX_WAKING;
                    KSF_LogMsg("INFO: Kavex GPS waking\n");
                    unlock();
                    KSF_SysWake();
                    lock();
                    S.kavexState = KSF_KAVEX_RUNNING;
                    S.dwSleepNmeaStart = 0;
                    S.dwLastWake = now;
                    sleep_unlocked(1000);
                    KSF_LogMsg("INFO: Kavex GPS awoken\n");
                    if (no_port(KSF_CFG_AUTOSLEEPPORT) && S.dwForcedNavLimit)
                        dwForcedNavTimeLeft = S.dwForcedNavLimit;
                }
            } else {
                KSF_LogMsg("ERROR: Kavex must be started to wake\n");
            }
            S.workerFlags &= ~KSF_WF_WAKE;
        } else if (!(f & KSF_WF_SLEEP) || ((f & KSF_WF_START) && !(f & KSF_WF_ENGINE_UP))) {
            uint32_t ks = S.kavexState;
            if ((ks < 8 || ks == 9 || ks == 14) && S.dwRestartTimeout != 0 &&
                S.dwRestartTimeout < secs_since(now, S.dwLastActivity, 200)) {
                KSF_LogMsg("INFO: watchdog restarting Kavex\n");
                S.kavexState = KSF_KAVEX_STOPPING;
                S.workerFlags &= ~(KSF_WF_SLEEP | KSF_WF_WAKE);
                S.workerFlags |= KSF_WF_STOP | KSF_WF_START;
                _KSF_SvcResetWatchDogTimes();
                KRN_SetEvent(&S.svcEvent);
                continue;
            }
            if (S.dwWakeupTimeout != 0 && ks < 7 &&
                S.dwWakeupTimeout < secs_since(now, S.dwLastActivity, 200) &&
                S.dwWakeupTimeout < secs_since(now, S.dwLastWake, 400)) {
                KSF_LogMsg("INFO: watchdog waking Kavex\n");
                S.kavexState = KSF_KAVEX_WAKING;
                S.workerFlags &= ~KSF_WF_SLEEP;
                S.workerFlags |= KSF_WF_WAKE;
                if (S.dwRestartTimeout == 0) {
                    _KSF_SvcResetWatchDogTimes();
                } else {
                    S.dwLastWake = now;
                    S.lastnmea = KRN_GetTime();
                }
                KRN_SetEvent(&S.svcEvent);
                continue;
            }
        } else {
            // Sleep request.
            if (!(f & KSF_WF_ENGINE_UP)) {
                KSF_LogMsg("ERROR: Kavex must be running to sleep\n");
            } else if ((f & KSF_WF_SLEEP_NO_PTY) && _KSF_VSPortOpenCount() > 0) {
                // a client is reading: stay awake
            } else if (S.kavexState < 6 || S.kavexState == KSF_KAVEX_GOING_TO_SLEEP) {
                S.kavexState = KSF_KAVEX_GOING_TO_SLEEP;
                KSF_LogMsg("INFO: Kavex GPS going to sleep\n");
                unlock();
                KSF_SysSleep();
                lock();
                S.kavexState = KSF_KAVEX_SLEEPING;
                _KSF_SvcResetWatchDogTimes();
                sleep_unlocked(1000);
                KSF_LogMsg("INFO: Kavex GPS sleeping\n");
                if (no_port(KSF_CFG_AUTOSLEEPPORT) && S.dwForcedNavLimit && S.dwForcedNavDelay) {
                    dwTimeToNextForcedNav = S.dwForcedNavDelay;
                    KSF_LogMsg("INFO: Sleep to wait until next forced navigation\n");
                }
            } else {
                KRN_Trace("WARNING: already sleeping, sleep request ignored\n");
            }
            S.workerFlags &= ~(KSF_WF_SLEEP | KSF_WF_SLEEP_NO_PTY);
        }
        // The start bit is taken before the start runs, so that a request
        // made while the worker waits with the lock released is kept.
        if ((S.workerFlags & KSF_WF_START) && !(S.workerFlags & KSF_WF_ENGINE_UP)) {
            S.workerFlags &= ~KSF_WF_START;
            start_engine(now);
        } else {
            S.workerFlags &= ~KSF_WF_START;
        }
    }

    if (S.workerFlags & KSF_WF_ENGINE_UP)
        shutdown_engine("INFO: Kavex GPS shutting down, service shutting down\n",
                        "INFO: Kavex GPS shutdown, service shutting down\n");
    S.kavexState = KSF_KAVEX_STOPPED;
    S.workerFlags &= ~(KSF_WF_ENGINE_UP | KSF_WF_SLEEP_NO_PTY | KSF_WF_WAKE | KSF_WF_SLEEP |
                       KSF_WF_STOP);
    unlock();
    _KSF_CloseAllVirtualPorts();
    lock();
    _KSF_NmeaLogStop();
    save_cfg();
    unlock();
    KRN_Trace("INFO: _KSF_SvcWorkThread: <exit> KavexWorker thread exiting\n");
    return nullptr;
}
