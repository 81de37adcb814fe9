// Serial lines: comm ports with reader and writer threads, and the raw line
// helpers of the chip boot.
#include "frm_serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "applog.h"
#include "frm_linectl.h"
#include "frm_util.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "regfile.h"

// Runs asynchronous serial ports and offers blocking calls for a raw line. A port is opened from
// the settings kept here, and gets a reader and a writer thread. A read or write first moves what
// it can in the caller's thread; the rest is left in the port's request slot, and an event wakes
// the thread, which finishes it and raises the request's signal bits. The port's lock guards the
// slots, and stop must be set before the threads are joined. The raw helpers work on a plain
// descriptor and share only the opening check with the ports.
int l_hUART1 = -1;
char l_tszUART1[KRN_COMM_NAME_SIZE];
char l_tszUART2[KRN_COMM_NAME_SIZE];
// Read each time a line is configured, so a change reaches an open port only at its next speed
// change or at the next open.
int l_bEnableFlowCtrl = 0;
int l_bAsyncWrite = 1;

// Thread handles and wake pipe of one port, indexed by port id. The port itself only points at the
// handles, and a null pointer there means that thread was not started and must not be joined.
typedef struct COMM_PORT_RES {
    pthread_t writer;
    pthread_t reader;
    // Lets shutdown end a select that has no time-out; -1 marks an end that is not open.
    int wake[2];
} COMM_PORT_RES;

static COMM_PORT_RES _commPortRes[KRN_COMM_PORTS] = {
    {pthread_t(), pthread_t(), {-1, -1}},
    {pthread_t(), pthread_t(), {-1, -1}},
    {pthread_t(), pthread_t(), {-1, -1}},
};

static void krn_sleepMs(uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // A signal cuts nanosleep short and leaves the unslept time in ts, so the loop goes on with
    // the rest rather than starting over. For 1500 ms, ts starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- settings ----------------------------------------------------------------
// A name that does not fit is refused, never cut: the setting is emptied,
// so that the role opens nothing rather than some other device.
static void krn_copyName(char *dst, const char *src, const char *who)
{
    // The limit counts the terminating zero, so the longest accepted name is one character shorter
    // than the array. strnlen stops at the limit and never runs far through an overlong string.
    if (strnlen(src, KRN_COMM_NAME_SIZE) >= KRN_COMM_NAME_SIZE) {
        KRN_TraceF("ERROR: %s: device name longer than %d characters refused: %.64s...\n", who,
                   KRN_COMM_NAME_SIZE - 1, src);
        dst[0] = 0;
        return;
    }
    snprintf(dst, KRN_COMM_NAME_SIZE, "%s", src);
}

// Lends an open descriptor to port 1. It is used only when above 0 and takes precedence over the
// configured name until an open succeeds with it or a name is set.
void KRN_SetGmlPortHandle(int fd) { l_hUART1 = fd; }

void KRN_SetGmlPortName(const char *name)
{
    // A null or empty name changes nothing: the previous name and a lent descriptor both stay in
    // force.
    if (!name || !name[0]) return;
    // The lent descriptor is dropped before the name is checked, so an overlong name leaves port 1
    // with neither and its next open fails.
    l_hUART1 = -1;
    krn_copyName(l_tszUART1, name, "KRN_SetGmlPortName");
}

void KRN_SetNmeaPortName(const char *name)
{
    if (!name || !name[0]) return;
    krn_copyName(l_tszUART2, name, "KRN_SetNmeaPortName");
}

void KRN_SetGmlToHostFlowCtrl(int flag) { l_bEnableFlowCtrl = flag; }
void KRN_SetWriteMode(int async) { l_bAsyncWrite = async; }

// ---- line settings -------------------------------------------------------------
int32_t KrnSpeedToLineRate(int32_t speed)
{
    // Must stay in ascending order, because the first rate not below the request wins: 100000
    // gives 115200, 9600 gives 9600, and 250000 passes the whole table and gives 230400.
    static const int32_t rates[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    for (int32_t r : rates)
        if (speed <= r) return r;
    return 230400;
}

// Switches on the rounded rate, so each entry of the rate table needs a case here; a rate without
// one would silently run as B230400.
static speed_t KrnSpeedToTermiosSpeed(int32_t speed)
{
    switch (KrnSpeedToLineRate(speed)) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B230400;
    }
}

static void SetPortSpeed(KRN_COMM_PORT *port, int32_t speed) { port->speed = speed; }

// A serial line by name: a terminal device. Anything else (a file, a named
// pipe, a socket, a memory device, a device that is no terminal) is said
// once for the slot and not used; a memory device is not even opened. The
// open never waits and the line does not become the controlling terminal.
// The descriptor, or -1 (errno ENOTTY: something else is there).
static int krn_openLine(const char *name, int slot, const char *what, const char *effect)
{
    int fd = -1;
    if (!FRM_IsMemoryDevice(name)) {
        fd = open_char_device(name, O_RDWR);
        // ENODEV falls through to the refusal below, like a path that holds something other than a
        // terminal. Other open errors go back with errno untouched, so the caller can report the
        // real cause.
        if (fd < 0 && errno != ENODEV) return -1;
    }
    if (fd >= 0 && isatty(fd)) {
        FRM_PathUsed(slot);
        return fd;
    }
    if (fd >= 0) close(fd);
    FRM_PathRefused(slot, what, name, "a serial line", effect);
    // Set last, since the close and the report before it may change errno.
    errno = ENOTTY;
    return -1;
}

// The line runs at the listed rate at or above the speed set (230400 at
// most): a speed it cannot run is said, naming both.
static void krn_sayRate(const KRN_COMM_PORT *port)
{
    int32_t rate = KrnSpeedToLineRate(port->speed);
    // With speed 100000 the line runs at 115200 and a warning names both; with 9600 the rates
    // match and nothing is said.
    if (port->speed <= 0 || rate == port->speed) return;
    const char *name = port->id == 1 ? l_tszUART1 : l_tszUART2;
    KSF_LogMsgF("WARNING: serial port %s (port=%d): speed %d cannot be set; the port runs at %d\n",
                name[0] && !port->lent ? name : "(lent line)", (int)port->id, (int)port->speed, (int)rate);
}

// A speed no line runs at (0 or below) is refused, said in one line.
static int krn_speedRefused(int32_t id, int32_t speed, int lent)
{
    if (speed > 0) return 0;
    const char *name = id == 1 ? l_tszUART1 : l_tszUART2;
    KSF_LogMsgF("ERROR: serial port %s (port=%d): illegal speed %d\n", name[0] && !lent ? name : "(lent line)",
                (int)id, (int)speed);
    return 1;
}

// Applies the port's speed and the flow control setting to its descriptor, both at open and at a
// later speed change. A descriptor that is no terminal only becomes non-blocking. The result is 0,
// or -1 when there is no descriptor or the mode cannot be set.
static int UpdateConnection(KRN_COMM_PORT *port)
{
    int fd = port->fd;
    if (fd < 0) return -1;
    // Settled before the helper threads start: the reader thread exits at once when this is 0.
    port->isTerminal = isatty(fd);
    if (port->isTerminal) {
        krn_sayRate(port);
        struct termios tio;
        // Starting from zero gives a raw line with VMIN and VTIME both 0, so a read with nothing
        // waiting can return 0 at once. The reader thread relies on this when it tells an idle
        // line from a hang-up.
        memset(&tio, 0, sizeof tio);
        // CLOCAL makes the line ignore the carrier signal, and without CREAD nothing would be
        // received.
        tio.c_cflag = CS8 | CREAD | CLOCAL;
        if (l_bEnableFlowCtrl) tio.c_cflag |= CRTSCTS;
        speed_t code = KrnSpeedToTermiosSpeed(port->speed);
        cfsetispeed(&tio, code);
        cfsetospeed(&tio, code);
        tio.c_iflag = IGNPAR;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
        // Drops input and output queued under the old settings, so a speed change on a running
        // port loses bytes that were still waiting.
        tcflush(fd, TCIOFLUSH);
        tcsetattr(fd, TCSANOW, &tio);
        struct termios back;
        memset(&back, 0, sizeof back);
        // Read back for the trace, because tcsetattr reports success even when only some of the
        // settings were taken.
        tcgetattr(fd, &back);
        KRN_TraceF("INFO: UpdateConnection: c_cflag:0x%x c_iflag:0x%x c_oflag:0x%x c_lflag:0x%x VTIME=%d, VMIN=%d\n",
                   (unsigned)back.c_cflag, (unsigned)back.c_iflag, (unsigned)back.c_oflag,
                   (unsigned)back.c_lflag, (int)back.c_cc[VTIME], (int)back.c_cc[VMIN]);
    }
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        KRN_TraceP("ERROR: UpdateConnection: fcntl(, F_SETFL, O_NONBLOCK) failed");
        return -1;
    }
    return 0;
}

// ---- helper threads ----------------------------------------------------------------
// Ends a request on a helper thread: status, count, then its signal bits.
static void krn_endRequest(KRN_COMM_REQUEST *req, int32_t moved, int32_t status)
{
    req->transferred += moved;
    req->status = status;
    KRN_SetSignal(req->signalBits);
}

// Sleeps until a write leaves a remainder in the slot, then pushes it out until it is done, the
// port stops, or the line takes nothing for too long.
static void *UARTWriteThread(void *arg)
{
    KRN_COMM_PORT *port = (KRN_COMM_PORT *)arg;
    // A lower nice value means a higher priority. Failure is only traced, and the thread goes on
    // at the priority it has.
    if (FRM_SetThreadNice(-10) != 0)
        KRN_TraceP("WARNING: UARTWriteThread: could not set priority of UART write thread: ");
    else
        KRN_TraceF("INFO: UARTWriteThread: write thread priority: %d\n", -10);
    while (!port->stop) {
        KRN_WaitForEvent(&port->sendEvent, 0);
        // Reset before the slot is read, so that an event set for a later request is kept for the
        // next wait.
        KRN_ResetEvent(&port->sendEvent);
        if (port->stop) break;
        pthread_mutex_lock(&port->lock);
        KRN_COMM_REQUEST *req = port->writeRequest;
        pthread_mutex_unlock(&port->lock);
        if (!req) {
            KRN_TraceF("ERROR: UARTWriteThread: woken with NULL sendEvent\n");
            continue;
        }
        int32_t written = 0;
        int retries = 0;   // writes in a row that moved nothing
        bool gaveUp = false;
        while (!port->stop && req->remaining > 0) {
            ssize_t n = write(port->fd, req->buffer, (size_t)req->remaining);
            if (n > 0) {
                req->buffer += n;
                req->remaining -= (int32_t)n;
                written += (int32_t)n;
                retries = 0;   // a slow line that still moves is live
                continue;
            }
            // A full queue on the non-blocking descriptor counts as a try too. Ten tries are each
            // followed by a 50 ms sleep and the eleventh gives up, so a line that takes nothing is
            // dropped after about half a second.
            if (++retries >= 11) {
                // Only the rest is given up: what the line took is counted
                // as transferred and stays queued for the device.
                KRN_TraceP("WARNING: UARTWriteThread: failed to write to port=%d, wrote=0, giving up the rest: ",
                           (int)port->id);
                gaveUp = true;
                break;
            }
            if (n == 0)
                KRN_TraceP("WARNING: UARTWriteThread: failed to write to port=%d, wrote=0: ", (int)port->id);
            krn_sleepMs(50);
        }
        pthread_mutex_lock(&port->lock);
        // The slot is emptied before the signal is raised. A waiter that wakes and hands in its
        // next request would otherwise have it wiped out here.
        port->writeRequest = nullptr;
        pthread_mutex_unlock(&port->lock);
        // A request whose rest was given up ends as a failure.
        krn_endRequest(req, written, (port->stop || gaveUp) ? -1 : 0);
    }
    // The flag and the last look at the slot share one lock with the write call. A request is
    // therefore either found here and failed, or its caller sees writerGone and discards it; none
    // is left waiting for a thread that has ended.
    pthread_mutex_lock(&port->lock);
    port->writerGone = 1;
    KRN_COMM_REQUEST *req = port->writeRequest;
    port->writeRequest = nullptr;
    pthread_mutex_unlock(&port->lock);
    if (req) krn_endRequest(req, 0, -1);
    KRN_TraceF("INFO: UARTWriteThread: port=%d, thread exiting...\n", (int)port->id);
    return nullptr;
}

// The device went away: the port becomes a null port.  The descriptor stays
// open until KRN_CloseComm has joined both threads.
static void krn_lineLost(KRN_COMM_PORT *port, KRN_COMM_REQUEST *req, int32_t got)
{
    pthread_mutex_lock(&port->lock);
    port->stop = 1;
    port->nullPort = 1;
    port->readerGone = 1;
    port->readRequest = nullptr;
    port->lost = 1;
    pthread_mutex_unlock(&port->lock);
    // The writer may be asleep on its event and would not notice stop without this.
    KRN_SetEvent(&port->sendEvent);
    KRN_SetEvent(&port->recvEvent);
    if (port->isTerminal) tcflush(port->fd, TCIOFLUSH);
    krn_endRequest(req, got, -1);
    KRN_TraceF("WARNING: UARTReadThread() port=%d, port cannot be reopened, thread exiting...\n", (int)port->id);
}

// Waits for a read the caller could not fill, then collects bytes until the request is full, the
// port stops or the device is lost. A request for 10 bytes that has 4 stays open until 6 more
// arrive.
static void *UARTReadThread(void *arg)
{
    KRN_COMM_PORT *port = (KRN_COMM_PORT *)arg;
    if (!port->isTerminal) return nullptr;   // only the immediate reads
    if (FRM_SetThreadNice(-19) != 0)
        KRN_TraceP("WARNING: UARTReadThread: could not set priority of UART read thread: ");
    else
        KRN_TraceF("INFO: UARTReadThread() read thread priority: %d\n", -19);
    int wakeFd = _commPortRes[port->id].wake[0];
    while (!port->stop) {
        KRN_WaitForEvent(&port->recvEvent, 0);
        KRN_ResetEvent(&port->recvEvent);
        if (port->stop) break;
        pthread_mutex_lock(&port->lock);
        KRN_COMM_REQUEST *req = port->readRequest;
        pthread_mutex_unlock(&port->lock);
        if (!req) {
            KRN_TraceF("ERROR: UARTWriteThread: woken with NULL recvParam, port=%d\n", (int)port->id);
            continue;
        }
        int32_t got = 0;
        bool readable = false;   // the last select reported the line readable
        bool lost = false;
        while (!port->stop && req->remaining > 0) {
            ssize_t n = read(port->fd, req->buffer, (size_t)req->remaining);
            if (n > 0) {
                req->buffer += n;
                req->remaining -= (int32_t)n;
                got += (int32_t)n;
                // Data arrived, so the select report is used up. If it stayed set, the next empty
                // read would be taken for a hang-up.
                readable = false;
                continue;
            }
            if (n < 0 && errno == EIO) { lost = true; break; }
            // An empty read alone means only that nothing is waiting. Right after select called
            // the line readable, it means end of file.
            if (n == 0 && readable) { lost = true; break; }   // hung up: end of file
            if (n == 0 || errno == EAGAIN || errno == EINTR) {
                fd_set set;
                FD_ZERO(&set);
                FD_SET(port->fd, &set);
                int maxFd = port->fd;
                if (wakeFd >= 0) {
                    // Without the pipe, a close would wait in the join until the device happened
                    // to send something.
                    FD_SET(wakeFd, &set);
                    if (wakeFd > maxFd) maxFd = wakeFd;
                }
                int r = select(maxFd + 1, &set, nullptr, nullptr, nullptr);
                // When select fails, the set is not valid and is not looked at. When only the pipe
                // woke it, readable stays false and the loop condition then sees stop.
                readable = r > 0 && FD_ISSET(port->fd, &set);
                continue;
            }
            // Other read errors do not end the port: the read is tried again every 50 ms until it
            // works or the port stops.
            KRN_TraceP("%s: UARTReadThread: failed to read from port=%d, read=%lu bytes: ", "ERROR",
                       (int)port->id, 0UL);
            readable = false;
            krn_sleepMs(50);
        }
        if (lost) {
            krn_lineLost(port, req, got);
            return nullptr;
        }
        pthread_mutex_lock(&port->lock);
        port->readRequest = nullptr;
        pthread_mutex_unlock(&port->lock);
        krn_endRequest(req, got, port->stop ? -1 : 0);
    }
    // Same hand-over as in the writer: once readerGone is set, a later read no longer sets the
    // event, and a request still in the slot is ended as failed.
    pthread_mutex_lock(&port->lock);
    port->readerGone = 1;
    KRN_COMM_REQUEST *req = port->readRequest;
    port->readRequest = nullptr;
    pthread_mutex_unlock(&port->lock);
    if (req) krn_endRequest(req, 0, -1);
    KRN_TraceF("INFO: UARTReadThread() port=%d, thread exiting...\n", (int)port->id);
    return nullptr;
}

static void krn_closeWakePipe(COMM_PORT_RES *res)
{
    if (res->wake[0] >= 0) close(res->wake[0]);
    if (res->wake[1] >= 0) close(res->wake[1]);
    res->wake[0] = res->wake[1] = -1;
}

// Joins whichever threads were started and frees their events and the pipe. The caller must have
// set stop, or a join would never return. Each event is destroyed only after its thread is gone,
// because the thread may still be waiting on it.
static void ShutdownHelperThreads(KRN_COMM_PORT *port)
{
    COMM_PORT_RES *res = &_commPortRes[port->id];
    if (port->writeThread) {
        KRN_SetEvent(&port->sendEvent);
        int r = pthread_join(*port->writeThread, nullptr);
        if (r != 0 && r != ESRCH) {
            errno = r;
            KRN_TraceP("ERROR: ShutdownHelperThreads: pthread_join failed for send thread: ");
        }
        KRN_TraceF("INFO: ShutdownHelperThreads: send thread port=%d has exited %d\n", (int)port->id, r);
        KRN_DestroyEvent(&port->sendEvent);
        port->writeThread = nullptr;
    }
    if (port->readThread) {
        KRN_SetEvent(&port->recvEvent);
        char b = 1;
        // The byte is never read back, so the pipe stays readable and a select entered later also
        // returns at once. A reader waiting for a request is woken by the event instead.
        if (res->wake[1] >= 0 && write(res->wake[1], &b, 1) < 0) {
        }
        int r = pthread_join(*port->readThread, nullptr);
        if (r != 0 && r != ESRCH) {
            errno = r;
            KRN_TraceP("ERROR: ShutdownHelperThreads: pthread_join failed for receive thread: ");
        }
        KRN_TraceF("INFO: ShutdownHelperThreads: read thread port=%d has exited %d\n", (int)port->id, r);
        KRN_DestroyEvent(&port->recvEvent);
        port->readThread = nullptr;
    }
    krn_closeWakePipe(res);
}

// Builds the pipe, the read event, the reader, the write event and the writer in that order, and
// undoes what exists if a step fails. On failure the descriptor is left for the caller to deal
// with.
static int CreateHelperThreads(KRN_COMM_PORT *port)
{
    COMM_PORT_RES *res = &_commPortRes[port->id];
    if (pipe2(res->wake, O_CLOEXEC) != 0) {
        res->wake[0] = res->wake[1] = -1;
        KRN_TraceP("ERROR: CreateHelperThreads: failed to create unnamed pipe: ");
        return -1;
    }
    char name[16];
    snprintf(name, sizeof name, "Recvd%d", (int)port->id);
    if (KRN_CreateEvent(&port->recvEvent, name) != 0) {
        krn_closeWakePipe(res);
        return -1;
    }
    int r = pthread_create(&res->reader, nullptr, UARTReadThread, port);
    if (r != 0) {
        KRN_DestroyEvent(&port->recvEvent);
        krn_closeWakePipe(res);
        return -1;
    }
    // Set only once the thread runs, which tells shutdown to join it.
    port->readThread = &res->reader;
    snprintf(name, sizeof name, "Send%d", (int)port->id);
    if (KRN_CreateEvent(&port->sendEvent, name) == 0) {
        r = pthread_create(&res->writer, nullptr, UARTWriteThread, port);
        if (r == 0) {
            port->writeThread = &res->writer;
            sched_yield();
            return 0;
        }
        KRN_DestroyEvent(&port->sendEvent);
    }
    // The reader is already running here, so it must be told to stop before shutdown joins it.
    // writeThread is still null, so the writer part is skipped.
    port->stop = 1;
    ShutdownHelperThreads(port);
    return -1;
}

// ---- comm ports -------------------------------------------------------------------------
static void krn_clearPort(KRN_COMM_PORT *port)
{
    port->fd = 0;
    port->id = 0;
    port->speed = 0;
    port->writeRequest = nullptr;
    port->writeThread = nullptr;
    port->readRequest = nullptr;
    port->readThread = nullptr;
    port->stop = 0;
    port->lent = 0;
    port->nullPort = 0;
    port->isTerminal = 0;
    port->writerGone = 0;
    port->readerGone = 0;
    port->lost = 0;
    pthread_mutex_init(&port->lock, nullptr);
}

static bool krn_isNullName(const char *name)
{
    return strcasecmp(name, "OFF") == 0 || strcasecmp(name, "NUL") == 0 || strcasecmp(name, "NULL") == 0;
}

// Opens port id at the given speed: 0 on success, also for a null port, otherwise -1. An fd of 0
// marks a closed port, so the structure must start with fd 0, and a port that is already open is
// refused.
int KRN_OpenComm(KRN_COMM_PORT *port, int32_t id, int32_t speed)
{
    if (!port || id < 0 || id >= KRN_COMM_PORTS || port->fd != 0) return -1;
    if (krn_speedRefused(id, speed, id == 1 && l_hUART1 > 0)) return -1;
    krn_clearPort(port);
    port->speed = speed;
    port->id = id;
    const char *name = nullptr;
    if (id == 1 && l_hUART1 > 0) {
        port->fd = l_hUART1;
        port->lent = 1;
    } else {
        name = id == 1 ? l_tszUART1 : l_tszUART2;
        // No name configured, or one refused as too long: the port stays closed.
        if (!name[0]) return -1;
        // A null port keeps fd 0 and has no threads; reads and writes on it are answered from the
        // nullPort flag alone.
        if (krn_isNullName(name)) {
            port->nullPort = 1;
            KRN_TraceF("INFO: KRN_OpenComm() opened NULL port %s: (for id %i)\n", name, (int)id);
            return 0;
        }
        int fd = krn_openLine(name, id == 1 ? FRM_SAID_CHIPLINE : FRM_SAID_HOSTPORT,
                              id == 1 ? "GPS chip line" : "NMEA port", "not opened");
        if (fd < 0) {
            KRN_TraceP("ERROR: KRN_OpenComm() failed to open comm port %s for port=%d (err=%d): ", name,
                       (int)id, errno);
            port->fd = 0;
            return -1;
        }
        port->fd = fd;
        KRN_TraceF("INFO: KRN_OpenComm() opened  %s : (for id %i)\n", name, (int)id);
    }
    // The line is configured first, because the threads need isTerminal and a non-blocking
    // descriptor from their first pass.
    if (UpdateConnection(port) == 0 && CreateHelperThreads(port) == 0) {
        // The comm port owns a lent descriptor from now on.
        if (port->lent) l_hUART1 = -1;
        KRN_TraceF("INFO: KRN_OpenComm: opened (for port=%d)\n", (int)id);
        return 0;
    }
    // After a failure a lent descriptor stays open and stays registered, so the lender still owns
    // it and another open can try it again.
    if (!port->lent) close(port->fd);
    port->fd = 0;
    port->lent = 0;
    KRN_TraceF("ERROR: KRN_OpenComm: FAILED to open (for port=%d)\n", (int)id);
    return -1;
}

// Stops both threads, then closes the descriptor, including one that was lent. Requests still in
// progress on the threads end with status -1, and queued bytes are discarded. Closing a port that
// is not open returns -1.
int KRN_CloseComm(KRN_COMM_PORT *port)
{
    KRN_TraceF("INFO: KRN_CloseComm: close comm streams\n");
    if (!port) return -1;
    if (port->fd == 0) {
        if (!port->nullPort) return -1;
        port->nullPort = 0;
        return 0;
    }
    port->stop = 1;
    KRN_SetEvent(&port->sendEvent);
    KRN_SetEvent(&port->recvEvent);
    if (port->isTerminal) tcflush(port->fd, TCIOFLUSH);
    // Must finish before the close: a thread still running could otherwise use a descriptor number
    // that has since been given to another file.
    ShutdownHelperThreads(port);
    close(port->fd);
    port->fd = 0;
    port->nullPort = 0;
    return 0;
}

int KRN_SetCommSpeed(KRN_COMM_PORT *port, int32_t speed)
{
    if (!port) return -1;
    // A null port accepts a speed change as done, while a closed one fails. A port whose device
    // was lost also answers 0.
    if (port->fd == 0) return port->nullPort ? 0 : -1;
    if (port->nullPort) return 0;
    if (krn_speedRefused(port->id, speed, port->lent)) return -1;
    SetPortSpeed(port, speed);
    return UpdateConnection(port) == 0 ? 0 : -1;
}

// Moves what the descriptor takes now; returns the bytes moved.
static int32_t krn_writeNow(KRN_COMM_PORT *port, KRN_COMM_REQUEST *req)
{
    int32_t moved = 0;
    while (req->remaining > 0) {
        ssize_t n = write(port->fd, req->buffer, (size_t)req->remaining);
        if (n < 0) {
            KRN_TraceP("WARNING: KRN_WriteComm: failed to sync write to port=%d. wrote=%lu: ", (int)port->id,
                           (unsigned long)moved);
            break;
        }
        if (n == 0) break;
        req->buffer += n;
        req->remaining -= (int32_t)n;
        req->transferred += (int32_t)n;
        moved += (int32_t)n;
        // In synchronous mode, waits until the bytes have left the line before the next write.
        if (!l_bAsyncWrite) tcdrain(port->fd);
    }
    return moved;
}

// Makes the write look complete, so a caller on a null or lost port goes on as if the data had
// been sent.
static int krn_discard(KRN_COMM_REQUEST *req)
{
    req->transferred = req->remaining;
    req->buffer += req->remaining;
    req->remaining = 0;
    req->status = 0;
    return 0;
}

// Returns 0 when the request is finished, 1 when the writer thread will finish it and raise its
// signal bits, and -1 on a bad call. After 1, the request and its buffer must stay valid until it
// ends. There is one slot, so the previous write must have ended before the next is handed in.
int KRN_WriteComm(KRN_COMM_PORT *port, KRN_COMM_REQUEST *req)
{
    if (!port || !req) return -1;
    if (port->nullPort) return krn_discard(req);
    if (port->fd == 0) return -1;
    req->status = -1;
    req->transferred = 0;
    if (!l_bAsyncWrite) {
        // Synchronous mode (log playback): the caller's write loops until done.
        while (req->remaining > 0 && !port->nullPort) {
            krn_writeNow(port, req);
            if (req->remaining > 0) krn_sleepMs(10);
        }
        req->status = 0;
        return 0;
    }
    pthread_mutex_lock(&port->lock);
    if (port->writerGone || port->nullPort) {
        pthread_mutex_unlock(&port->lock);
        return krn_discard(req);
    }
    port->writeRequest = req;
    // Done under the lock, so the writer cannot pick up the request while it is being advanced
    // here. If everything fits, the slot is emptied again and no signal is raised: the return
    // value alone tells the caller.
    if (port->speed != 0) krn_writeNow(port, req);
    if (req->remaining == 0) {
        port->writeRequest = nullptr;
        req->status = 0;
        pthread_mutex_unlock(&port->lock);
        return 0;
    }
    pthread_mutex_unlock(&port->lock);
    KRN_SetEvent(&port->sendEvent);
    return 1;
}

// Returns 0 when the buffer was filled at once, 1 when the request stays open, and -1 on a bad
// call. A partial read is not an end: 3 of 8 bytes leave transferred at 3 and the request in the
// slot.
int KRN_ReadComm(KRN_COMM_PORT *port, KRN_COMM_REQUEST *req)
{
    if (!port || !req) return -1;
    // The request is left untouched here, so its status and count are not results of this call.
    if (port->nullPort) return 1;   // a null port never delivers input
    if (port->fd == 0) return -1;
    pthread_mutex_lock(&port->lock);
    // The reader thread of a descriptor that is no terminal has exited at once, so there is nobody
    // to wake.
    if (!port->isTerminal) port->readerGone = 1;
    req->status = -1;
    req->transferred = 0;
    port->readRequest = req;
    if (port->speed != 0) {
        while (req->remaining > 0) {
            ssize_t n = read(port->fd, req->buffer, (size_t)req->remaining);
            if (n <= 0) break;
            req->buffer += n;
            req->remaining -= (int32_t)n;
            req->transferred += (int32_t)n;
        }
    }
    if (req->remaining == 0) {
        port->readRequest = nullptr;
        req->status = 0;
        pthread_mutex_unlock(&port->lock);
        return 0;
    }
    bool readerGone = port->readerGone;
    pthread_mutex_unlock(&port->lock);
    if (!readerGone) KRN_SetEvent(&port->recvEvent);
    return 1;
}

// Tells whether the port still holds the request. The answer turns to 0 just before the status is
// written and the signal raised, so completion is to be taken from the signal.
int KRN_CommPending(KRN_COMM_PORT *port, const KRN_COMM_REQUEST *req)
{
    if (!port || !req || port->fd == 0) return 0;
    pthread_mutex_lock(&port->lock);
    int pending = port->readRequest == req || port->writeRequest == req;
    pthread_mutex_unlock(&port->lock);
    return pending;
}

int KRN_CommLost(const KRN_COMM_PORT *port) { return port && port->lost ? 1 : 0; }

// ---- raw line helpers ----------------------------------------------------------------------
void FRM_UartReadTimeouts(uint32_t timeoutMs, uint8_t *vmin, uint8_t *vtime)
{
    // Rounds up to tenths of a second: 250 ms gives 3, and 30000 ms is cut from 300 to 255, which
    // is 25.5 seconds. A time-out of 0 gives VMIN 1 and VTIME 0, so a read waits for its first
    // byte without limit.
    uint32_t tenths = timeoutMs / 100 + (timeoutMs % 100 ? 1 : 0);
    if (tenths > 255) tenths = 255;   // the largest time-out the line can hold
    if (vmin) *vmin = timeoutMs == 0 ? 1 : 0;
    if (vtime) *vtime = (uint8_t)tenths;
}

// Opens a line for blocking use at 4800 baud with the given read time-out. On failure the output
// is 0, which the close helper takes as nothing to close.
int FRM_UartOpen(int *outFd, const char *name, uint32_t timeoutMs)
{
    if (!outFd || !name) return -1;
    *outFd = 0;
    int fd = krn_openLine(name, FRM_SAID_CHIPLINE, "GPS chip line", "the chip is not booted");
    if (fd < 0) {
        KRN_TraceP("ERROR: FRM_UartOpen: failed to open comm port %s (err=%d): ", name, errno);
        return -1;
    }
    KRN_TraceF("INFO: FRM_UartOpen: opened com port %s\n", name);
    // A line that cannot be set up is closed again: the caller only gets a
    // descriptor it can use.
    const char *failed = nullptr;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        failed = "ERROR: FRM_UartChangeSpeed: get attributes failed: ";
    } else {
        // Changes only the raw mode bits of the current settings, unlike the comm ports, which
        // build theirs from zero.
        cfmakeraw(&tio);
        uint8_t vmin = 0, vtime = 0;
        FRM_UartReadTimeouts(timeoutMs, &vmin, &vtime);
        tio.c_cc[VMIN] = vmin;
        tio.c_cc[VTIME] = vtime;
        if (cfsetispeed(&tio, B4800) != 0 || cfsetospeed(&tio, B4800) != 0) {
            failed = "ERROR: FRM_UartChangeSpeed: set speed failed: ";
        } else if (tcsetattr(fd, TCSANOW, &tio) != 0) {
            failed = "ERROR: FRM_UartChangeSpeed: set attribute failed: ";
        }
    }
    if (failed) {
        KRN_TraceP("%s", failed);
        close(fd);
        return -1;
    }
    *outFd = fd;
    return 0;
}

int FRM_UartClose(int fd)
{
    if (fd == 0) return 0;
    // Waits for written bytes to leave the line, so that the last command is not cut off by the
    // close.
    tcdrain(fd);
    close(fd);
    return 0;
}

// Takes only the listed speeds and never rounds: 100000 is refused, while a comm port would run it
// at 115200. A refused speed leaves the line as it was.
int FRM_UartChangeSpeed(int fd, uint32_t speed)
{
    KRN_TraceF("INFO: changing UART speed to %u\n", (unsigned)speed);
    speed_t code;
    switch (speed) {
    case 9600: code = B9600; break;
    case 19200: code = B19200; break;
    case 38400: code = B38400; break;
    case 57600: code = B57600; break;
    case 115200: code = B115200; break;
    case 230400: code = B230400; break;
    case 460800: code = B460800; break;
    case 921600: code = B921600; break;
    default:
        KRN_TraceF("ERROR: FRM_UartChangeSpeed: illegal speed %u\n", (unsigned)speed);
        return -1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        KRN_TraceP("ERROR: FRM_UartChangeSpeed: ");
        return -1;
    }
    if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0) {
        KRN_TraceP("ERROR: FRM_UartChangeSpeed: set speed failed: ");
        return -1;
    }
    // Bytes received at the old speed are dropped, and so is output not yet sent. A command that
    // must arrive at the old speed has to be drained before this call.
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        KRN_TraceP("ERROR: FRM_UartChangeSpeed: set attribute failed: ");
        return -1;
    }
    return 0;
}

int16_t FRM_UartRecv(int fd, void *buffer, uint32_t size)
{
    // The result is 16 bits wide, so a larger count could come back negative and look like an
    // error: a request for 40000 reads at most 32767. A result of 0 can mean that the read
    // time-out ran out.
    if (size > 32767) size = 32767;
    ssize_t n = read(fd, buffer, size);
    if (n < 0) KRN_TraceP("ERROR: FRM_UartRecv: read failed: ");
    return (int16_t)n;
}

int16_t FRM_UartSend(int fd, const void *data, uint32_t length)
{
    // The same limit as for reading. The result may be less than length, and the caller must send
    // the rest itself.
    if (length > 32767) length = 32767;
    ssize_t n = write(fd, data, length);
    if (n < 0) KRN_TraceP("ERROR: FRM_UartSend: write failed: ");
    return (int16_t)n;
}

int16_t FRM_UartDrain(int fd)
{
    FRM_Sleep(5000);
    return (int16_t)tcdrain(fd);
}

int16_t FRM_UartFlush(int fd) { return (int16_t)tcflush(fd, TCIOFLUSH); }

// ---- modem lines --------------------------------------------------------------------------
static int frm_modemFallback(int fd, int bit, int set, const char *msg)
{
    const LINECTL_OPS *ops = FRM_GetLineControl();
    int r = set ? ops->modem_bis(fd, bit) : ops->modem_bic(fd, bit);
    if (r < 0) {
        KRN_TraceP("%s", msg);
        return -1;
    }
    return 0;
}

// Reads the modem lines, changes one bit and writes them all back. With DTR and RTS both on,
// clearing DTR writes RTS alone. Only a failed read leads to the single-bit request; a failed
// write is reported and returned as -1.
static int frm_modem(int fd, int bit, int set, const char *msg, const char *fbMsg)
{
    const LINECTL_OPS *ops = FRM_GetLineControl();
    int bits = 0;
    if (ops->modem_get(fd, &bits) < 0) return frm_modemFallback(fd, bit, set, fbMsg);
    bits = set ? (bits | bit) : (bits & ~bit);
    if (ops->modem_set(fd, bits) < 0) {
        KRN_TraceP("%s", msg);
        return -1;
    }
    return 0;
}

// Shared by the direct FB calls and by the fallback of the normal ones, so a trace with this text
// does not tell which of the two was called.
#define FB_CLR_DTR "ERROR: FRM_UartClrDTRFB: TIOCMBIC failed to clear DTR: "
#define FB_SET_DTR "ERROR: FRM_UartSetDTRFB: TIOCMBIS failed to set DTR: "
#define FB_CLR_RTS "ERROR: FRM_UartClrRTSFB: TIOCMBIC failed to clear RTS: "
#define FB_SET_RTS "ERROR: FRM_UartSetRTSFB: TIOCMBIS failed to set RTS: "

int FRM_UartClrDTR(int fd)
{
    return frm_modem(fd, LINECTL_DTR, 0, "ERROR: FRM_UartClrDTR: TIOCMSET failed to clear DTR: ", FB_CLR_DTR);
}
int FRM_UartSetDTR(int fd)
{
    return frm_modem(fd, LINECTL_DTR, 1, "ERROR: FRM_UartSetDTR: TIOCMSET failed to set DTR: ", FB_SET_DTR);
}
int FRM_UartClrRTS(int fd)
{
    return frm_modem(fd, LINECTL_RTS, 0, "ERROR: FRM_UartClrRTS: TIOCMSET failed to clear RTS: ", FB_CLR_RTS);
}
int FRM_UartSetRTS(int fd)
{
    return frm_modem(fd, LINECTL_RTS, 1, "ERROR: FRM_UartSetRTS: TIOCMSET failed to set RTS: ", FB_SET_RTS);
}
// The FB calls go straight to the single-bit request and skip the read.
int FRM_UartClrDTRFB(int fd) { return frm_modemFallback(fd, LINECTL_DTR, 0, FB_CLR_DTR); }
int FRM_UartSetDTRFB(int fd) { return frm_modemFallback(fd, LINECTL_DTR, 1, FB_SET_DTR); }
int FRM_UartClrRTSFB(int fd) { return frm_modemFallback(fd, LINECTL_RTS, 0, FB_CLR_RTS); }
int FRM_UartSetRTSFB(int fd) { return frm_modemFallback(fd, LINECTL_RTS, 1, FB_SET_RTS); }
