// Engine runtime services used by the flash file system: the kernel
// semaphore, the "FlashFlush" native thread, configuration keys and traces.
#include "fsh_sys.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "applog.h"
#include "fsh_image.h"
#include "krn_thread.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qpos_kernel.h"

int (*fshsys_cfgHook)(const char* key, char* dst, size_t size) = nullptr;
void (*fshsys_flushPassHook)(void) = nullptr;
void (*fshsys_flushPassEndHook)(void) = nullptr;

namespace {

QPOS_SEMAPHORE g_fshLock;
QPOSLIB_NATIVE_THREAD g_flushThread;
int g_threadUp = 0;
const uint16_t kFlushDone = 0x4000;

void set_owner(QPOS_TASK* task) {
    pthread_mutex_lock(&g_flushThread.signalMutex);
    g_flushThread.owner = task;
    pthread_mutex_unlock(&g_flushThread.signalMutex);
}

// Body of "FlashFlush": one flush per activation until asked to stop.
void flush_thread_body() {
    while (__atomic_load_n(&HOSTFS_data.stopFlag, __ATOMIC_ACQUIRE) == 0) {
        QPOSLIB_THREAD1_Wait(&g_flushThread);
        if (fshsys_flushPassHook) fshsys_flushPassHook();
        HOSTFS_FlushData();
        QPOSLIB_THREAD1_SignalTask(&g_flushThread, kFlushDone);
        if (fshsys_flushPassEndHook) fshsys_flushPassEndHook();
    }
    // A stop that came while the last pass was ending found no pass waiting
    // for it: what changed since that pass still reaches the file.
    HOSTFS_FlushData();
    __atomic_store_n(&HOSTFS_data.stopFlag, 2, __ATOMIC_RELEASE);
    QPOSLIB_THREAD1_SignalTask(&g_flushThread, kFlushDone);
}

// Takes the ended thread out of the kernel's list and releases it.
void reap_thread() {
    pthread_join(g_flushThread.handle, nullptr);
    LIST_Remove(&g_flushThread.node);
    pthread_cond_destroy(&g_flushThread.cond);
    pthread_mutex_destroy(&g_flushThread.signalMutex);
    pthread_mutex_destroy(&g_flushThread.activateMutex);
    g_threadUp = 0;
}

}  // namespace

int fshsys_cfg_string(const char* key, char* dst, size_t size) {
    if (!dst || size == 0) return -1;
    dst[0] = 0;
    if (fshsys_cfgHook) return fshsys_cfgHook(key, dst, size);
    if (!KSF_CfgGetStringCopy(key, dst, (uint32_t)size)) {
        dst[0] = 0;
        return -1;
    }
    return (int)strlen(dst);
}

void fshsys_lock_init() { QPOS_InitSemaphore(&g_fshLock); }

int fshsys_lock(int shared, int nowait) {
    if (nowait) {
        int taken = shared ? QPOS_AttemptSemaphoreShared(&g_fshLock) : QPOS_AttemptSemaphore(&g_fshLock);
        return taken == -1 ? 0 : FSH_ERR_BUSY;
    }
    if (shared) QPOS_ObtainSemaphoreShared(&g_fshLock);
    else QPOS_ObtainSemaphore(&g_fshLock);
    return 0;
}

void fshsys_unlock() { QPOS_ReleaseSemaphore(&g_fshLock); }

// A task waits for the lock; without a running task no other task runs, and
// the lock is taken when it is free.
int fshsys_lock_stop() {
    if (thisTask) {
        QPOS_ObtainSemaphore(&g_fshLock);
        return 1;
    }
    return QPOS_AttemptSemaphore(&g_fshLock) == -1 ? 1 : 0;
}

// The thread serves engine tasks; without a running task (start-up code and
// tools) flushes run on the caller.
int fshsys_flush_thread_create() {
    if (g_threadUp || !thisTask) return -1;
    if (QPOSLIB_THREAD1_Create(&g_flushThread, thisTask, flush_thread_body, 5, 100, "FlashFlush") != 0)
        return -1;
    g_threadUp = 1;
    return 0;
}

void fshsys_flush_thread_run() {
    if (!g_threadUp || !thisTask) {
        HOSTFS_FlushData();
        return;
    }
    set_owner(thisTask);
    uint16_t old = QPOS_ChangeSignal(0, kFlushDone);
    if (old & kFlushDone) QPOS_AssertHandler(300, "HOSTFS_Flushing", 15);
    QPOSLIB_THREAD1_Activate(&g_flushThread);
    QPOS_WaitSignal(kFlushDone);
}

void fshsys_flush_thread_stop() {
    if (!g_threadUp) {
        HOSTFS_data.stopFlag = 1;
        HOSTFS_FlushData();
        HOSTFS_data.stopFlag = 2;
        return;
    }
    __atomic_store_n(&HOSTFS_data.stopFlag, 1, __ATOMIC_RELEASE);
    if (thisTask) {
        set_owner(thisTask);
        QPOS_ChangeSignal(0, kFlushDone);
        QPOSLIB_THREAD1_Activate(&g_flushThread);
        while (__atomic_load_n(&HOSTFS_data.stopFlag, __ATOMIC_ACQUIRE) == 1) QPOS_WaitSignal(kFlushDone);
    } else {
        set_owner(nullptr);
        QPOSLIB_THREAD1_Activate(&g_flushThread);
    }
    reap_thread();
}

void fshsys_trace(const char* format, ...) {
    char buf[KRN_TRACE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    KRN_TraceF("%s", buf);
}

void fshsys_log(const char* format, ...) {
    char buf[KRN_TRACE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    KSF_LogMsg(buf);
}

void fshsys_trace_errno(const char* format, ...) {
    int saved = errno;
    char buf[KRN_TRACE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    errno = saved;
    KRN_TraceP("%s", buf);
}
