/*
 * Stands in for the client port service: reads hand out text the test queued, writes collect in a
 * string the test fetches, and purges are counted. Each of these three calls first probes port 0's
 * mutex to catch a caller that takes the locks in the wrong order. Reset goes before each test,
 * since all state is global.
 */
#include "ports_service_double.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "serial_ports.h"

int g_portsSvcWriteResult = 1;
int g_portsSvcReads = 0;
int g_portsSvcPurges = 0;
int g_portsSvcChipLineHeld = 0;
int g_portsSvcLockOrderViolations = 0;
void (*g_portsSvcReadHook)(void) = nullptr;

namespace {
std::mutex g_mutex;          // stands for the service lock
std::string g_input;
std::string g_written;

// The service lock comes before object 0's mutex: a call must never arrive
// while the caller holds that mutex.
void check_lock_order()
{
    QPOS_COM_PORT *p = &serialPorts[0];
    if (!(p->mode & QPOS_COM_MODE_SERVICE)) return;
    int r = 0;
    // The probe needs its own thread: a recursive mutex would let its holder lock it again, while
    // another thread gets EBUSY.
    std::thread([&] {
        r = FRM_MutexTrylock(&p->mutex);
        if (r == 0) FRM_MutexUnlock(&p->mutex);
    }).join();
    if (r == EBUSY) g_portsSvcLockOrderViolations++;
}
}  // namespace

void ports_service_double_reset(void)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_input.clear();
    g_written.clear();
    g_portsSvcWriteResult = 1;
    g_portsSvcReads = 0;
    g_portsSvcPurges = 0;
    g_portsSvcChipLineHeld = 0;
    g_portsSvcLockOrderViolations = 0;
    g_portsSvcReadHook = nullptr;
}

void ports_service_double_add_input(const std::string &text)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_input += text;
}

std::string ports_service_double_written(void)
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_written;
}

int KSF_SvcSerWrite(const void *data, int32_t length, int32_t *count)
{
    check_lock_order();
    std::lock_guard<std::mutex> l(g_mutex);
    if (length > 0) g_written.append((const char *)data, (size_t)length);
    if (count) *count = length;
    return g_portsSvcWriteResult;
}

int KSF_SvcSerRead(void *buffer, int32_t size, int32_t *count)
{
    check_lock_order();
    g_portsSvcReads++;
    // Runs before g_mutex is taken, so the hook can queue input itself, and this read already
    // returns it.
    if (g_portsSvcReadHook) g_portsSvcReadHook();
    std::lock_guard<std::mutex> l(g_mutex);
    // Takes what fits and leaves the rest queued: 10 characters waiting and size 4 give 4 now, 6
    // later.
    int32_t n = size < (int32_t)g_input.size() ? size : (int32_t)g_input.size();
    if (n > 0) memcpy(buffer, g_input.data(), (size_t)n);
    g_input.erase(0, (size_t)n);
    if (count) *count = n;
    return 1;
}

int KSF_SvcSerPurgeQueue(void)
{
    check_lock_order();
    g_portsSvcPurges++;
    return 1;
}

int KSF_SysChipLineHeld(void) { return g_portsSvcChipLineHeld; }
