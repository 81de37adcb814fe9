// Pseudo-terminal client ports.
#include "frm_pty.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "frm_util.h"
#include "krn_trace.h"

FRM_PTY_PORT KAVEX_PTY[FRM_PTY_COUNT];
std::atomic<uint32_t> frm_ptyPollMs{1000};

static void frm_ptySleepMs(uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void frm_ptyClear(FRM_PTY_PORT *p)
{
    p->fd = 0;
    p->thread = pthread_t();
    p->hasThread = 0;
    p->index = 0;
    memset(p->path, 0, sizeof p->path);
    p->stop = 0;
    p->opened = 0;
    p->input = 0;
    p->eventProc = nullptr;
    p->hasEvent = 0;
    p->wake[0] = p->wake[1] = -1;
    p->lastWriteError = 0;
    p->lastReadError = 0;
    p->ownMaster = 0;
}

static void frm_ptyEvent(FRM_PTY_PORT *p, int event, int value)
{
    FRM_PORT_EVENTPROC proc = p->eventProc;
    if (proc) proc(p->fd, event, value);
}

static void OnRxChar(FRM_PTY_PORT *p) { frm_ptyEvent(p, FRM_PORT_EVENT_INPUT, 1); }

static void OnOpenClose(FRM_PTY_PORT *p, int opened)
{
    frm_ptyEvent(p, opened ? FRM_PORT_EVENT_OPENED : FRM_PORT_EVENT_CLOSED, opened ? 1 : 0);
}

static void *PtyEventThread(void *arg)
{
    FRM_PTY_PORT *p = (FRM_PTY_PORT *)arg;
    if (!isatty(p->fd)) return nullptr;
    if (FRM_SetThreadNice(-15) != 0)
        KRN_TraceP("WARNING: PtyEventThread: could not set priority of psuedo tty thread");
    else
        KRN_TraceF("INFO: PtyEventThread: event thread priority: %d\n", -15);

    bool hangupSeen = false;
    for (;;) {
        if (p->stop) {
            KRN_TraceF("INFO: PtyEventThread() port=%d(%s) thread exiting...\n", (int)p->index, p->path);
            return nullptr;
        }
        int w = KRN_WaitForEvent(&p->event, 0);
        if (w != KRN_WAIT_SIGNALED && !p->stop) {
            KRN_ResetEvent(&p->event);
            KRN_TraceF("WARNING: PtyEventThread: KRN_WaitForEvent for %s unexpectedly returned NOT "
                       "KRN_WAIT_SIGNALED, ret=%d\n", p->path, w);
            frm_ptySleepMs(1000);
            continue;
        }
        KRN_ResetEvent(&p->event);
        while (!p->stop) {
            struct pollfd fds[2];
            fds[0].fd = p->fd;
            fds[0].events = POLLIN | POLLHUP;
            fds[0].revents = 0;
            fds[1].fd = p->wake[0];
            fds[1].events = POLLIN;
            fds[1].revents = 0;
            int r = poll(fds, 2, (int)frm_ptyPollMs.load());
            if (p->stop) break;
            if (r > 0 && (fds[0].revents & POLLIN)) {
                p->input = 1;
                OnRxChar(p);
                break;   // wait until a reader has drained the port
            }
            if (r > 0 && (fds[0].revents & POLLHUP)) {
                if (p->opened) {
                    p->opened = 0;
                    OnOpenClose(p, 0);
                }
                hangupSeen = true;
                frm_ptySleepMs(frm_ptyPollMs.load());
                continue;
            }
            if (r <= 0) {
                if (hangupSeen && !p->opened) {
                    p->opened = 1;
                    OnOpenClose(p, 1);
                }
            }
        }
    }
}

static int CreatePtyEventThread(FRM_PTY_PORT *p)
{
    if (pipe2(p->wake, O_CLOEXEC) != 0) {
        p->wake[0] = p->wake[1] = -1;
        KRN_TraceP("ERROR: CreatePtyEventThread: failed to create unnamed pipe %s: ", p->path);
        return -1;
    }
    p->opened = 1;
    p->input = 1;
    int r = pthread_create(&p->thread, nullptr, PtyEventThread, p);
    if (r != 0) {
        errno = r;
        KRN_TraceP("ERROR: CreatePtyEventThread: failed to create event thread %s: ", p->path);
        close(p->wake[0]);
        close(p->wake[1]);
        p->wake[0] = p->wake[1] = -1;
        return -1;
    }
    p->hasThread = 1;
    return 0;
}

static void ShutdownPtyEventThread(FRM_PTY_PORT *p)
{
    if (!p->hasThread) return;
    p->stop = 1;
    KRN_SetEvent(&p->event);
    char b = 1;
    if (write(p->wake[1], &b, 1) < 0) {
    }
    int r = pthread_join(p->thread, nullptr);
    if (r != 0) {
        errno = r;
        KRN_TraceP("ShutdownPtyHelperThreads(): pthread_join failed for %s PtyEvent thread: ", p->path);
    }
    p->hasThread = 0;
    KRN_TraceF("INFO: ShutdownPtyEventThread Pty thread for %s has exited\n", p->path);
    close(p->wake[0]);
    close(p->wake[1]);
    p->wake[0] = p->wake[1] = -1;
}

// Makes a pseudo-terminal whose slave side is linked at the entry's path.
// Only a symbolic link already at the path is replaced.  Returns the master.
static int frm_ptyMake(FRM_PTY_PORT *p)
{
    struct stat st;
    bool hasLink = false;
    if (lstat(p->path, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            KRN_TraceF("ERROR: FRM_VPortCreate: %s exists and is not a symbolic link, not replacing it\n",
                       p->path);
            return -1;
        }
        hasLink = true;
    }
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) {
        KRN_TraceP("ERROR: FRM_VPortCreate: failed to open pty port %s: ", p->path);
        return -1;
    }
    int fl = fcntl(m, F_GETFL);
    fcntl(m, F_SETFL, (fl < 0 ? 0 : fl) | O_NONBLOCK);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    char slave[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, slave, sizeof slave) != 0) {
        KRN_TraceP("ERROR: FRM_VPortCreate: failed to condition pty port: ");
        close(m);
        return -1;
    }
    if (hasLink && unlink(p->path) != 0)
        KRN_TraceP("WARNING: FRM_VPortCreate: failed to remove pty link %s): ", p->path);
    if (symlink(slave, p->path) != 0) {
        KRN_TraceP("ERROR: FRM_VPortCreate: failed to create symbolic link for pty port %s: ", p->path);
        close(m);
        return -1;
    }
    // Open and close the slave once: the master then reports a hang-up until
    // a client opens the path, as the device's kernel does from the start.
    int s = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s >= 0) close(s);
    return m;
}

static void frm_ptyRelease(FRM_PTY_PORT *p)
{
    if (p->hasEvent) KRN_DestroyEvent(&p->event);
    if (p->fd > 0) close(p->fd);
    frm_ptyClear(p);
}

FRM_PTY_PORT *FRM_VPortCreate(const char *path, const char *desc, FRM_PORT_EVENTPROC eventProc)
{
    KRN_TraceF("INFO: Creating pseudo terminal %s (%s), Event Proc = %p\n", path ? path : "",
               desc ? desc : "", (void *)eventProc);
    FRM_PTY_PORT *p = nullptr;
    int index = 0;
    for (; index < FRM_PTY_COUNT; index++) {
        if (KAVEX_PTY[index].fd == 0) { p = &KAVEX_PTY[index]; break; }
    }
    if (!p || !path || !path[0]) return nullptr;
    frm_ptyClear(p);
    snprintf(p->path, sizeof p->path, "%s", path);

    int fd = open(p->path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        KRN_TraceF("ERROR: FRM_VPortCreate() failed to open %s and try creating pseudo terminal\n", p->path);
        fd = frm_ptyMake(p);
        if (fd < 0) {
            frm_ptyClear(p);
            return nullptr;
        }
        p->ownMaster = 1;
    }
    p->fd = fd;
    if (!isatty(fd)) {
        KRN_TraceF("ERROR: FRM_VPortCreate: %s is not a terminal\n", p->path);
        frm_ptyRelease(p);
        return nullptr;
    }
    // No input, output or local processing.  VMIN stays 1: on a pseudo-
    // terminal the setting is the client's too, and a client's blocking read
    // must wait for data rather than see an end of file.  The daemon's own
    // reads are non-blocking and do not depend on it.
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    tio.c_cc[VMIN] = 1;
    tcflush(fd, TCIOFLUSH);
    tcsetattr(fd, TCSANOW, &tio);

    char name[16];
    snprintf(name, sizeof name, "Pty%d", index);
    if (KRN_CreateEvent(&p->event, name) != 0) {
        frm_ptyRelease(p);
        return nullptr;
    }
    p->hasEvent = 1;
    if (CreatePtyEventThread(p) != 0) {
        frm_ptyRelease(p);
        return nullptr;
    }
    p->eventProc = eventProc;
    p->index = index;
    return p;
}

int FRM_VPortDelete(FRM_PTY_PORT *p)
{
    if (!p) return 0;
    if (p->hasEvent) KRN_DestroyEvent(&p->event);
    p->hasEvent = 0;
    p->eventProc = nullptr;
    int ok = p->fd > 0 && close(p->fd) == 0;
    p->fd = 0;
    return ok ? 1 : 0;
}

int32_t FRM_VPortRead(FRM_PTY_PORT *p, void *buffer, int32_t size)
{
    int32_t total = 0;
    if (!p || !buffer || size <= 0) return 0;
    char *b = (char *)buffer;
    while (p->fd > 0 && total < size && p->input) {
        ssize_t n = read(p->fd, b + total, (size_t)(size - total));
        if (n > 0) {
            total += (int32_t)n;
            p->lastReadError = 0;
            continue;
        }
        if (n == 0) {
            p->lastReadError = 0;
            p->input = 0;
            KRN_SetEvent(&p->event);
            break;
        }
        int e = errno;
        if (e != p->lastReadError) {
            p->lastReadError = e;
            KRN_TraceP("ERROR: FRM_VPortRead: failed to read %s; suppressing consecutive error reports: ",
                       p->path);
        }
        if (isatty(p->fd)) tcflush(p->fd, TCIOFLUSH);
        p->input = 0;
        KRN_SetEvent(&p->event);
        break;
    }
    return total;
}

int32_t FRM_VPortWrite(FRM_PTY_PORT *p, const void *data, int32_t length)
{
    int32_t total = 0;
    if (!p || !data || length <= 0) return 0;
    const char *d = (const char *)data;
    while (p->fd > 0 && p->opened && total < length) {
        ssize_t n = write(p->fd, d + total, (size_t)(length - total));
        if (n > 0) {
            total += (int32_t)n;
            p->lastWriteError = 0;
            continue;
        }
        if (n < 0) {
            int e = errno;
            if (e != p->lastWriteError) {
                p->lastWriteError = e;
                KRN_TraceP("ERROR: FRM_VPortWrite: failed to write %s; suppressing consecutive error reports: ",
                           p->path);
            }
            if (isatty(p->fd)) tcflush(p->fd, TCIOFLUSH);
            break;
        }
        if (p->lastWriteError != -1) {
            KRN_TraceF("ERROR: FRM_VPortWrite: wrote zero bytes to %s\n", p->path);
            p->lastWriteError = -1;
        }
        break;
    }
    return total;
}

int FRM_VPortPurgeQueue(FRM_PTY_PORT *p)
{
    if (p && p->fd > 0 && isatty(p->fd)) tcflush(p->fd, TCIOFLUSH);
    return 1;
}

int FRM_VPortGetInCount(FRM_PTY_PORT *p) { return p && p->input ? 1 : 0; }
int FRM_VPortIsOpened(FRM_PTY_PORT *p) { return p ? p->opened.load() : 0; }

intptr_t FRM_VPortIoControl(void *kind, uint32_t code, const void *in, int32_t inLen, void *out,
                            int32_t outSize, int32_t *outCount)
{
    FRM_PTY_PORT *p = (FRM_PTY_PORT *)kind;
    switch (code) {
    case FRM_PORT_IOCTL_GetInCount:
        return FRM_VPortGetInCount(p);
    case FRM_PORT_IOCTL_IsOpened:
        return FRM_VPortIsOpened(p);
    case FRM_PORT_IOCTL_PurgeQueue:
        return FRM_VPortPurgeQueue(p);
    case FRM_PORT_IOCTL_Read: {
        int32_t n = FRM_VPortRead(p, out, outSize);
        if (outCount) *outCount = n;
        return n;
    }
    case FRM_PORT_IOCTL_Write: {
        int32_t n = FRM_VPortWrite(p, in, inLen);
        if (outCount) *outCount = n;
        return n;
    }
    case FRM_PORT_IOCTL_SetSpeed:
        return 1;
    case FRM_PORT_IOCTL_Create: {
        FRM_PORT_HANDLE *h = (FRM_PORT_HANDLE *)kind;
        return (intptr_t)FRM_VPortCreate((const char *)in, FRM_PortGetDesc(h), FRM_PortGetEventProc(h));
    }
    case FRM_PORT_IOCTL_Delete:
        if (!p) return 0;
        ShutdownPtyEventThread(p);
        return FRM_VPortDelete(p);
    default:
        return 0;
    }
}
