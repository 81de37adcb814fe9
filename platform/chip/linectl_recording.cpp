/*
 * Answers line-control calls from memory, so no descriptor is ever touched. The table's functions
 * all end in record(), which logs the call and then either refuses it or reads or updates the
 * descriptor's modem word. Log, words, fail mask and observer are process-wide, guarded by one
 * mutex, and last until a reset, so a test resets first and sets its mask or observer afterwards.
 */
#include "linectl_recording.h"

#include <cerrno>
#include <map>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<LINECTL_CALL> g_calls;
std::map<int, int> g_modem;
uint32_t g_failMask = 0;
void (*g_observer)(const LINECTL_CALL *) = nullptr;

int record(LINECTL_CALL_KIND kind, int fd, uint32_t value, int *bitsOut, int newBits, bool write)
{
    LINECTL_CALL call = {kind, fd, value};
    void (*observer)(const LINECTL_CALL *) = nullptr;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.push_back(call);
        observer = g_observer;
        // A refused call is already logged but leaves bitsOut and the modem word alone.
        // LINECTL_CALL_MODEM_BIC is 2, so mask 0x4 refuses it.
        if (g_failMask & (1u << kind)) {
            result = -1;
        } else {
            // A descriptor not seen before gets a zero word here.
            if (bitsOut) *bitsOut = g_modem[fd];
            if (write) g_modem[fd] = newBits;
        }
    }
    // Runs after the lock is released: the mutex is not recursive, so an observer that asks for
    // the calls or a modem word would otherwise deadlock.
    if (observer) observer(&call);
    if (result < 0) errno = ENOTTY;
    return result;
}

int modem_get(int fd, int *bits) { return record(LINECTL_CALL_MODEM_GET, fd, 0, bits, 0, false); }
int modem_set(int fd, int bits) { return record(LINECTL_CALL_MODEM_SET, fd, (uint32_t)bits, nullptr, bits, true); }

int modem_bic(int fd, int bits)
{
    int now;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        now = g_modem[fd];
    }
    return record(LINECTL_CALL_MODEM_BIC, fd, (uint32_t)bits, nullptr, now & ~bits, true);
}

int modem_bis(int fd, int bits)
{
    int now;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        now = g_modem[fd];
    }
    return record(LINECTL_CALL_MODEM_BIS, fd, (uint32_t)bits, nullptr, now | bits, true);
}

int gpio_request(int fd, uint32_t request) { return record(LINECTL_CALL_GPIO_REQUEST, fd, request, nullptr, 0, false); }

const LINECTL_OPS g_ops = {modem_get, modem_set, modem_bic, modem_bis, gpio_request};
}  // namespace

void linectl_recording_reset(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_modem.clear();
    g_failMask = 0;
    g_observer = nullptr;
}

void linectl_recording_fail(uint32_t kindMask)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failMask = kindMask;
}

const LINECTL_OPS *linectl_recording_ops(void) { return &g_ops; }

std::vector<LINECTL_CALL> linectl_recording_calls(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

int linectl_recording_modem(int fd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_modem.find(fd);
    return it == g_modem.end() ? 0 : it->second;
}

void linectl_recording_observe(void (*observer)(const LINECTL_CALL *call))
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observer = observer;
}
