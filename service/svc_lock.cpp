// Service lock, service record and the service getters.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ksf_cfg.h"
#include "ksf_svc.h"
#include "krn_trace.h"

// Keeps the shared service record with its lock, and gives callers text copied out of it. The
// record starts zeroed in state KSF_SVC_UNINIT, and while it stays there the lock cannot be taken,
// so the getters return 0. The service state is read and changed atomically without the lock,
// while the other fields used here are read under it. The mutex is recursive, so a thread that
// already holds it can still call the getters.
KSF_SVC_CONTROL g_KSF_Svc = [] {
    KSF_SVC_CONTROL s;
    memset(&s, 0, sizeof s);
    s.serviceState = KSF_SVC_UNINIT;
    s.kavexState = KSF_KAVEX_STOPPED;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&s.svcMutex, &a);
    pthread_mutexattr_destroy(&a);
    return s;
}();

int32_t KSF_SvcGetServiceState(void)
{
    return __atomic_load_n(&g_KSF_Svc.serviceState, __ATOMIC_SEQ_CST);
}

// Swaps in the new state and returns the one it replaced in a single atomic step, so no change by
// another thread can slip in between.
int32_t KSF_SvcSetServiceState(int32_t state)
{
    return __atomic_exchange_n(&g_KSF_Svc.serviceState, state, __ATOMIC_SEQ_CST);
}

int KSF_SvcEnterCriticalSection(void)
{
    // The state is tested before the mutex is touched. On 0 nothing is held, so callers return at
    // once and do not leave.
    if (KSF_SvcGetServiceState() == KSF_SVC_UNINIT) {
        KRN_Trace("ERROR: KSF_SvcEnterCriticalSection: the service has not been initialized\n");
        return 0;
    }
    pthread_mutex_lock(&g_KSF_Svc.svcMutex);
    return 1;
}

int KSF_SvcLeaveCriticalSection(void)
{
    if (KSF_SvcGetServiceState() == KSF_SVC_UNINIT) {
        KRN_Trace("ERROR: KSF_SvcEnterCriticalSection: the service has not been initialized\n");
        return 0;
    }
    pthread_mutex_unlock(&g_KSF_Svc.svcMutex);
    return 1;
}

int KSF_SvcGetConfigSetting(const char* key, char* buffer, uint32_t size)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int result = 0;
    int32_t state = KSF_SvcGetServiceState();
    // The lock can be taken in these two states, so they need a test of their own.
    if (state == KSF_SVC_STOPPED || state == KSF_SVC_OFF) {
        KRN_TraceF("ERROR: KSF_SvcGetConfigSetting: failed; Service state is not active. "
                   "current service state=<%" PRId32 ">\n", state);
    } else if (key != nullptr && buffer != nullptr && size != 0 &&
               KSF_CfgGetStringCopy(key, buffer, size) != nullptr) {
        result = 1;
    }
    KSF_SvcLeaveCriticalSection();
    return result;
}

namespace {
// Formats into the caller's buffer under the lock: 1 when the whole text
// fitted, 0 when it was cut (or refused).
int get_text(char* buffer, uint32_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int get_text(char* buffer, uint32_t size, const char* fmt, ...)
{
    if (buffer == nullptr || size == 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buffer, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text needs without its NUL. With size 8, 7 characters
    // give 1, while 8 give 0 and leave the first 7 in the buffer.
    return uint32_t(n) < size ? 1 : 0;
}

int chip_text(char* buffer, uint32_t size, const char* text)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int r = get_text(buffer, size, "%s", text);
    KSF_SvcLeaveCriticalSection();
    return r;
}
}  // namespace

int KSF_SvcGetVersion(char* buffer, uint32_t size) { return chip_text(buffer, size, g_KSF_Svc.szVersion); }
int KSF_SvcGetRfIc(char* buffer, uint32_t size) { return chip_text(buffer, size, g_KSF_Svc.szRfIc); }
int KSF_SvcGetRfMode(char* buffer, uint32_t size) { return chip_text(buffer, size, g_KSF_Svc.szRfMode); }
int KSF_SvcGetRfXcs(char* buffer, uint32_t size) { return chip_text(buffer, size, g_KSF_Svc.szRfXcs); }
int KSF_SvcGetTcxoPpb(char* buffer, uint32_t size) { return chip_text(buffer, size, g_KSF_Svc.szTcxoPpb); }
int KSF_SvcGetTCXOFrq(char* buffer, uint32_t size) { return chip_text(buffer, size, g_KSF_Svc.szTcxoFreq); }

int KSF_SvcGetKavexStatus(char* buffer, uint32_t size)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    // State 3, time text 101500, 7 satellites and SNR 42 give "3,101500,7,42". That is 13
    // characters, so the buffer needs at least 14 bytes.
    int r = get_text(buffer, size, "%" PRId32 ",%s,%d,%d", int32_t(g_KSF_Svc.kavexState),
                     g_KSF_Svc.szUtcTime, int(g_KSF_Svc.bySatellites), int(g_KSF_Svc.wBestSnr));
    KSF_SvcLeaveCriticalSection();
    return r;
}

int KSF_SvcLoadSysLibrary(void)
{
    KRN_Trace("INFO: KSF_SvcLoadSysLibrary: KavexSys library is statically linked\n");
    return 1;
}

int KSF_SvcFreeSysLibrary(void)
{
    KRN_Trace("INFO: KSF_SvcFreeSysLibrary: KavexSys library is statically linked\n");
    return 1;
}
