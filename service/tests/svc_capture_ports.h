// Client ports of kinds made by the test: the real service client I/O writes
// the engine's output into a capture and reads client input from a string.
// Keeps the names the engine port tests use.
#pragma once
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "frm_port.h"
#include "frm_util.h"
#include "ksf_svc.h"
#include "serial_ports.h"
#include "ksf_sys.h"

// Zero makes a write report 0 bytes taken, yet the bytes are still captured: an "x" written while
// this is 0 shows up in the written text.
inline int g_portsSvcWriteResult = 1;
inline int g_portsSvcReads = 0;
inline int g_portsSvcPurges = 0;
inline int g_portsSvcLockOrderViolations = 0;
inline void (*g_portsSvcReadHook)(void) = nullptr;
#define g_portsSvcChipLineHeld g_KSF_SysG.hGpsPort

namespace svccap {
inline std::mutex mutex;
inline std::string input, written;
// The handles are told apart by the addresses of these two, not by their values.
inline int kindOut = 1, kindIn = 2;

// The service lock comes before object 0's mutex: the client I/O must never
// run while the engine holds that mutex.
inline void check_lock_order()
{
    QPOS_COM_PORT *p = &serialPorts[0];
    if (!(p->mode & QPOS_COM_MODE_SERVICE)) return;
    int r = 0;
    // The try runs on a thread of its own so that a lock held by the calling thread also shows as
    // EBUSY, even if the mutex is recursive. The join makes r safe to read afterwards.
    std::thread([&] {
        r = FRM_MutexTrylock(&p->mutex);
        if (r == 0) FRM_MutexUnlock(&p->mutex);
    }).join();
    if (r == EBUSY) g_portsSvcLockOrderViolations++;
}

inline intptr_t control(void *kind, uint32_t code, const void *in, int32_t inLen, void *out,
                        int32_t outSize, int32_t *outCount)
{
    switch (code) {
    case FRM_PORT_IOCTL_Write: {
        check_lock_order();
        std::lock_guard<std::mutex> l(mutex);
        if (inLen > 0) written.append((const char *)in, (size_t)inLen);
        return g_portsSvcWriteResult ? inLen : 0;
    }
    case FRM_PORT_IOCTL_Read: {
        check_lock_order();
        g_portsSvcReads++;
        // Called before the capture mutex is taken: a hook may wait for a thread that adds input,
        // which needs that mutex. What it adds can still be returned by this same read.
        if (g_portsSvcReadHook) g_portsSvcReadHook();
        std::lock_guard<std::mutex> l(mutex);
        // Takes at most outSize bytes and leaves the rest for the next read: with "CLIENT" waiting
        // and room for 4, "CLIE" goes out and "NT" stays.
        int32_t n = outSize < (int32_t)input.size() ? outSize : (int32_t)input.size();
        if (n > 0) memcpy(out, input.data(), (size_t)n);
        input.erase(0, (size_t)n);
        if (outCount) *outCount = n;
        return n;
    }
    case FRM_PORT_IOCTL_PurgeQueue:
        check_lock_order();
        // Both handles share this function, so only a purge of the input side is counted.
        if (kind == (void *)&kindIn) g_portsSvcPurges++;
        return 1;
    case FRM_PORT_IOCTL_IsOpened: return 1;
    default: return 1;
    }
}

inline FRM_PORT_HANDLE handleOut, handleIn;
}  // namespace svccap

inline void ports_service_double_reset(void)
{
    {
        std::lock_guard<std::mutex> l(svccap::mutex);
        svccap::input.clear();
        svccap::written.clear();
    }
    g_portsSvcWriteResult = 1;
    g_portsSvcReads = 0;
    g_portsSvcPurges = 0;
    g_portsSvcLockOrderViolations = 0;
    g_portsSvcReadHook = nullptr;
    g_KSF_SysG.hGpsPort = 0;
    g_KSF_SysG.szGpsPort[0] = 0;
    KSF_SvcInit();
    auto fill = [](FRM_PORT_HANDLE *h, int *kind, const char *name) {
        memset(h, 0, sizeof *h);
        h->magic = FRM_PORT_MAGIC;
        h->kind = kind;
        h->ioControl = svccap::control;
        snprintf(h->name, sizeof h->name, "%s", name);
    };
    fill(&svccap::handleOut, &svccap::kindOut, "capture-out");
    fill(&svccap::handleIn, &svccap::kindIn, "capture-in");
    // Set after KSF_SvcInit, so that the service's own initialisation cannot overwrite the capture
    // ports.
    g_KSF_Svc.pipeOut.bCreated = 1;
    g_KSF_Svc.pipeOut.hPort = &svccap::handleOut;
    snprintf(g_KSF_Svc.pipeOut.szName, 64, "capture-out");
    g_KSF_Svc.pipeIn.bCreated = 1;
    g_KSF_Svc.pipeIn.hPort = &svccap::handleIn;
    snprintf(g_KSF_Svc.pipeIn.szName, 64, "capture-in");
}

inline void ports_service_double_add_input(const std::string &text)
{
    // Only queues the text; a reader already asleep needs KSF_SysNotifyRxChar as well.
    std::lock_guard<std::mutex> l(svccap::mutex);
    svccap::input += text;
}

inline std::string ports_service_double_written(void)
{
    std::lock_guard<std::mutex> l(svccap::mutex);
    return svccap::written;
}
