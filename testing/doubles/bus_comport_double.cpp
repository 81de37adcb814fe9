// Engine serial port objects over fed bytes or a descriptor (tests only).
#include "bus_comport_double.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "qbp_comops.h"
#include "qpos_kernel.h"

// State behind one port handle. A negative fd selects the in and out queues; otherwise reads and
// writes go to the descriptor. openCount follows opens and closes, while totalOpens only grows
// until the reset.
struct BusFakePort {
    int16_t id;
    int openCount;
    int totalOpens;
    int failOpen;
    int fd;
    uint32_t speed;
    std::deque<uint8_t> in;
    std::vector<uint8_t> out;
    QPOS_TASK* task;
    uint16_t signal;
};

// Handles are the addresses of these entries, so port numbers run from 0 to 2.
static BusFakePort g_ports[3];

static BusFakePort* fake(QPOS_COM_PORT* p) { return reinterpret_cast<BusFakePort*>(p); }

static QPOS_COM_PORT* fake_open(int16_t number);
static int fake_close(QPOS_COM_PORT* handle);
static int fake_set_speed(QPOS_COM_PORT* handle, uint32_t speed);
static int fake_write(QPOS_COM_PORT* handle, const void* data, int16_t length, uint16_t flags);
static int fake_read(QPOS_COM_PORT* handle, void* buffer, int16_t length, uint16_t flags);
static int fake_set_task(QPOS_COM_PORT* handle, uint16_t kind, uint16_t signal, QPOS_TASK* task);

static const QBP_COM_OPS kFakeOps = {fake_open, fake_close, fake_set_speed,
                                     fake_write, fake_read, fake_set_task};

// Call this before a test opens ports: it installs the fake operations and clears old state. It
// does not close a descriptor set earlier.
void bus_com_reset(void) {
    QBP_SetComOps(&kFakeOps);
    for (int i = 0; i < 3; ++i) {
        g_ports[i].id = (int16_t)i;
        g_ports[i].openCount = 0;
        g_ports[i].totalOpens = 0;
        g_ports[i].failOpen = 0;
        // Zero is a valid descriptor, so -1 has to mark queue mode.
        g_ports[i].fd = -1;
        g_ports[i].speed = 0;
        g_ports[i].in.clear();
        g_ports[i].out.clear();
        g_ports[i].task = nullptr;
        g_ports[i].signal = 0;
    }
}

void bus_com_feed(int16_t n, const std::vector<uint8_t>& bytes) {
    g_ports[n].in.insert(g_ports[n].in.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> bus_com_take_written(int16_t n) {
    std::vector<uint8_t> v;
    // The swap empties the record, so the next call returns only what was written since.
    v.swap(g_ports[n].out);
    return v;
}

void bus_com_set_fd(int16_t n, int fd) { g_ports[n].fd = fd; }
int bus_com_open_count(int16_t n) { return g_ports[n].openCount; }
int bus_com_total_opens(int16_t n) { return g_ports[n].totalOpens; }
uint32_t bus_com_speed(int16_t n) { return g_ports[n].speed; }
// Returns the previous setting so that a caller can restore it.
int bus_com_fail_open(int16_t n, int fail) {
    int old = g_ports[n].failOpen;
    g_ports[n].failOpen = fail;
    return old;
}
QPOS_TASK* bus_com_registered_task(int16_t n, uint16_t* signal) {
    if (signal)
        *signal = g_ports[n].signal;
    return g_ports[n].task;
}

static QPOS_COM_PORT* fake_open(int16_t number) {
    if (number < 0 || number > 2 || g_ports[number].failOpen)
        return nullptr;
    // Repeated opens of one number share a handle and are counted.
    g_ports[number].openCount++;
    g_ports[number].totalOpens++;
    return reinterpret_cast<QPOS_COM_PORT*>(&g_ports[number]);
}

static int fake_close(QPOS_COM_PORT* handle) {
    BusFakePort* port = fake(handle);
    if (!port || port->id < 0 || port->id > 2)
        return -1;
    // A surplus close still succeeds, but the count stays at zero.
    if (port->openCount > 0)
        port->openCount--;
    return 0;
}

static int fake_set_speed(QPOS_COM_PORT* handle, uint32_t speed) {
    BusFakePort* port = fake(handle);
    if (!port)
        return -1;
    port->speed = speed;
    return 0;
}

// Swaps the bytes of each 16-bit word in place. An odd len also touches p[len], so the buffer
// needs one spare byte: with len 3, the bytes 1 2 3 0 become 2 1 0 3.
static void swap_pairs(uint8_t* p, int32_t len) {
    for (int32_t i = 0; i + 1 < len + 1; i += 2) {
        uint8_t t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

static int fake_write(QPOS_COM_PORT* handle, const void* data, int16_t length, uint16_t flags) {
    BusFakePort* port = fake(handle);
    if (!port || !data || length < 1 || length > 4096 || port->openCount <= 0)
        return -1;
    // One byte more than the longest write, as room for the pad that swap_pairs uses on odd
    // lengths.
    uint8_t buf[4097];
    memcpy(buf, data, (size_t)length);
    buf[length] = 0;
    if (flags & 1u)
        swap_pairs(buf, length);
    if (port->fd < 0) {
        port->out.insert(port->out.end(), buf, buf + length);
        return 0;
    }
    // A descriptor may accept only part of the data, so the loop continues from off until
    // everything is written.
    for (int16_t off = 0; off < length;) {
        ssize_t n = write(port->fd, buf + off, (size_t)(length - off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        off = (int16_t)(off + n);
    }
    return 0;
}

static int fake_read(QPOS_COM_PORT* handle, void* buffer, int16_t length, uint16_t flags) {
    BusFakePort* port = fake(handle);
    if (!buffer)
        return -1;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // Cleared before the checks, so a refused call leaves zeros at the front of the buffer, not
    // stale bytes.
    p[0] = 0;
    if (length > 1)
        p[1] = 0;
    if (!port || length < 1 || port->openCount <= 0)
        return -1;
    int rc = 0;
    if (port->fd < 0) {
        // Inside a running kernel a read waits (yielding) for fed bytes;
        // outside, a read of more than was fed fails.
        // With the serial ports' gap flag (0x0002) the wait ends a second
        // (engine clock) after the last fed byte.
        size_t seen = port->in.size();
        uint32_t since = QPOS_getms();
        // Waits only inside a running task and while the port stays open, since another task may
        // close it during the yield.
        while (port->in.size() < (size_t)length && g_pCurrFiber && port->openCount > 0) {
            if (port->in.size() != seen) {
                // New bytes restart the one-second gap, so a slow but steady feed does not time
                // out.
                seen = port->in.size();
                since = QPOS_getms();
            } else if ((flags & 0x0002) && QPOS_getms() - since >= 1000u) {
                break;
            }
            // Other tasks get a chance to feed bytes; the 0.2 ms sleep then keeps the wait from
            // spinning at full speed.
            QPOS_Yield();
            struct timespec ts = {0, 200000};
            nanosleep(&ts, nullptr);
        }
        if (port->in.size() < (size_t)length || port->openCount <= 0) {
            // Fed bytes that ran out stopped coming: a read with the
            // serial ports' gap flag (0x0002) times out.
            rc = (flags & 0x0002) && port->openCount > 0 ? -2 : -1;
            // A short read delivers nothing and drops the partial data. If 4 bytes are wanted, 2
            // were fed and flag 0x0002 is set, the result is -2 and those 2 are gone.
            port->in.clear();
        } else {
            for (int16_t i = 0; i < length; ++i) {
                p[i] = port->in.front();
                port->in.pop_front();
            }
        }
    } else {
        int16_t got = 0;
        // Collects pieces until length bytes have arrived. Flag 0x0002 has no effect here, so a
        // quiet line is polled until data, an error or a close ends the loop.
        while (got < length) {
            if (port->openCount <= 0) {
                rc = -1;
                break;
            }
            struct pollfd pfd = {port->fd, POLLIN, 0};
            int r = poll(&pfd, 1, 1);
            // Readable data is tested before hang-up, so bytes left by a peer that has closed are
            // still delivered.
            if (r > 0 && (pfd.revents & POLLIN)) {
                ssize_t n = read(port->fd, p + got, (size_t)(length - got));
                if (n > 0) {
                    got = (int16_t)(got + n);
                    continue;
                }
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                // Reached at end of file as well as on a real read error.
                rc = -1;
                break;
            }
            if (r > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                rc = -1;
                break;
            }
            QPOS_Yield();  // let the other tasks run while the line is quiet
        }
    }
    // An odd length is padded to a whole word, so the caller's buffer must hold length + 1 bytes.
    if (length & 1)
        p[length] = 0;
    if (rc == 0 && (flags & 1u))
        swap_pairs(p, length);
    return rc;
}

static int fake_set_task(QPOS_COM_PORT* handle, uint16_t kind, uint16_t signal, QPOS_TASK* task) {
    BusFakePort* port = fake(handle);
    // The kind is checked but not kept; task and signal are stored for bus_com_registered_task to
    // report.
    if (!port || (kind != 0 && kind != 1 && kind != 6))
        return -1;
    port->task = task;
    port->signal = signal;
    return 0;
}
