// Engine runtime services used by the flash file system.
#include "fsh_sys.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fsh_image.h"
#include "krn_upcalls.h"

int (*fshsys_cfgHook)(const char* key, char* dst, size_t size) = nullptr;

namespace {
int g_exclusive = 0;
int g_shared = 0;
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

void fshsys_lock_init() {
    g_exclusive = 0;
    g_shared = 0;
}

int fshsys_lock(int shared, int nowait) {
    if (shared) {
        if (g_exclusive && nowait) return FSH_ERR_BUSY;
        ++g_shared;
    } else {
        if ((g_exclusive || g_shared) && nowait) return FSH_ERR_BUSY;
        ++g_exclusive;
    }
    return 0;
}

void fshsys_unlock() {
    if (g_exclusive) --g_exclusive;
    else if (g_shared) --g_shared;
}

int fshsys_flush_thread_create() { return 0; }

void fshsys_flush_thread_run() { HOSTFS_FlushData(); }

void fshsys_flush_thread_stop() {
    HOSTFS_data.stopFlag = 1;
    HOSTFS_FlushData();
    HOSTFS_data.stopFlag = 2;
}

void fshsys_trace(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_end(ap);
    (void)format;
}

void fshsys_trace_errno(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_end(ap);
    (void)format;
}
