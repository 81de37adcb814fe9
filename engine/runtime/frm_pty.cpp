// Pseudo-terminal client ports.
#include "frm_pty.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "frm_util.h"
#include "krn_trace.h"

FRM_PTY_PORT KAVEX_PTY[FRM_PTY_COUNT];
std::atomic<uint32_t> frm_ptyPollMs{1000};

// Waits ms; the port's stop (a byte on its wake pipe) ends the wait at once.
static void frm_ptyPause(FRM_PTY_PORT *p, uint32_t ms)
{
    struct pollfd w = {p->wake[0], POLLIN, 0};
    while (!p->stop && poll(&w, 1, (int)ms) < 0 && errno == EINTR) {
    }
}

static void *PtyEventThread(void *arg);
static void frm_ptyRemoveLink(FRM_PTY_PORT *p);
static void frm_ptyFlushClient(FRM_PTY_PORT *p);

static const FRM_CLIENT_KIND frm_ptyKind = {
    PtyEventThread,
    FRM_VPortCreate,
    frm_ptyRemoveLink,
    frm_ptyFlushClient,
    nullptr,
    0,
    1,
    "ERROR: CreatePtyEventThread: failed to create unnamed pipe %s: ",
    "ERROR: CreatePtyEventThread: failed to create event thread %s: ",
    "ShutdownPtyHelperThreads(): pthread_join failed for %s PtyEvent thread: ",
    "INFO: ShutdownPtyEventThread Pty thread for %s has exited\n",
    "ERROR: FRM_VPortRead: failed to read %s; suppressing consecutive error reports: ",
    "ERROR: FRM_VPortWrite: failed to write %s; suppressing consecutive error reports: ",
    "ERROR: FRM_VPortWrite: wrote zero bytes to %s\n",
    "WARNING: FRM_VPortWrite: %s does not take its output, dropping what does not fit\n",
    "INFO: FRM_VPortDelete: %s: %u writes dropped (the client did not take them)\n",
};

static void OnOpenClose(FRM_PTY_PORT *p, int opened)
{
    frm_clientNotify(p, opened ? FRM_PORT_EVENT_OPENED : FRM_PORT_EVENT_CLOSED, opened ? 1 : 0);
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
            frm_ptyPause(p, 1000);
            continue;
        }
        KRN_ResetEvent(&p->event);
        // Not taken to be connected: the next sign of a client (a quiet poll
        // period, or input without a hang-up) is an open.
        if (!p->opened) hangupSeen = true;
        while (!p->stop) {
            short revents = 0;
            int r = frm_clientPoll(p, (int)frm_ptyPollMs.load(), &revents);
            if (p->stop) break;
            if (r > 0 && (revents & POLLIN)) {
                // Input without a hang-up comes from a client holding the
                // line: it is open even when it spoke before a quiet poll
                // period had passed (else nobody would drain it).
                if (!(revents & POLLHUP) && hangupSeen && !p->opened) {
                    p->opened = 1;
                    OnOpenClose(p, 1);
                }
                p->input = 1;
                frm_clientNotify(p, FRM_PORT_EVENT_INPUT, 1);
                break;   // wait until a reader has drained the port
            }
            if (r > 0 && (revents & POLLHUP)) {
                if (p->opened) {
                    frm_clientLeft(p);
                    OnOpenClose(p, 0);
                }
                hangupSeen = true;
                frm_ptyPause(p, frm_ptyPollMs.load());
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

// What the terminal still holds for a client that has left goes: a client
// that opens the path next must not start inside a sentence.  The master's
// flush reaches only the terminal's buffers, not the line discipline's
// queue on the slave side, so a terminal made here is flushed from a slave
// descriptor of its own as well.
static void frm_ptyFlushClient(FRM_PTY_PORT *p)
{
    tcflush(p->fd, TCOFLUSH);
    if (!p->ownMaster) return;
    char slave[128];
    if (ptsname_r(p->fd, slave, sizeof slave) != 0) return;
    int s = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) return;
    tcflush(s, TCIFLUSH);
    close(s);
}

// A pseudo-terminal slave device (the kind this port links to): Linux gives
// them the character majors 136 to 143.
static bool frm_ptyIsSlave(const struct stat *st)
{
    unsigned maj = major(st->st_rdev);
    return S_ISCHR(st->st_mode) && maj >= 136 && maj <= 143;
}

// A symbolic link at the path that names a pseudo-terminal, or nothing: one
// left by an earlier run, whose terminal may belong to another program by
// now.  It is replaced, never opened.
static bool frm_ptyIsStaleLink(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    if (stat(path, &st) != 0) return true;
    return frm_ptyIsSlave(&st);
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

FRM_PTY_PORT *FRM_VPortCreate(const char *path, const char *desc, FRM_PORT_EVENTPROC eventProc)
{
    KRN_TraceF("INFO: Creating pseudo terminal %s (%s), Event Proc = %p\n", path ? path : "",
               desc ? desc : "", (void *)eventProc);
    int index = 0;
    FRM_PTY_PORT *p = frm_clientTake(&frm_ptyKind, KAVEX_PTY, FRM_PTY_COUNT, path, &index);
    if (!p) return nullptr;

    int fd = -1;
    const bool stale = frm_ptyIsStaleLink(p->path);
    if (stale)
        KRN_TraceF("INFO: FRM_VPortCreate: replacing the pty link %s left from an earlier run\n", p->path);
    else
        fd = open(p->path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (!stale)
            KRN_TraceF("ERROR: FRM_VPortCreate() failed to open %s and try creating pseudo terminal\n", p->path);
        fd = frm_ptyMake(p);
        if (fd < 0) {
            frm_clientClear(p);
            return nullptr;
        }
        p->ownMaster = 1;
    }
    p->fd = fd;
    if (!isatty(fd)) {
        KRN_TraceF("ERROR: FRM_VPortCreate: %s is not a terminal\n", p->path);
        frm_clientRelease(p);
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
        frm_clientRelease(p);
        return nullptr;
    }
    p->hasEvent = 1;
    if (frm_clientStartThread(&frm_ptyKind, p) != 0) {
        frm_clientRelease(p);
        return nullptr;
    }
    p->eventProc = eventProc;
    p->index = index;
    if (p->ownMaster) {
        // Nobody holds the slave side of a pseudo-terminal made here, so no
        // client is connected until one opens the path; the poll thread
        // watches from now on, so that open is seen before anyone reads.
        p->opened = 0;
        KRN_SetEvent(&p->event);
    }
    return p;
}

// The link made for a port goes with its pseudo-terminal: a link left behind
// would name a terminal that the system hands to another program next.  Only
// a link that still names this port's terminal is removed.
static void frm_ptyRemoveLink(FRM_PTY_PORT *p)
{
    if (!p->ownMaster || p->fd <= 0) return;
    char slave[128], target[128];
    if (ptsname_r(p->fd, slave, sizeof slave) != 0) return;
    ssize_t n = readlink(p->path, target, sizeof target - 1);
    if (n <= 0) return;
    target[n] = '\0';
    if (strcmp(target, slave) != 0) return;
    if (unlink(p->path) != 0) KRN_TraceP("WARNING: FRM_VPortDelete: failed to remove pty link %s: ", p->path);
}

int FRM_VPortDelete(FRM_PTY_PORT *p)
{
    if (p) frm_ptyRemoveLink(p);
    return frm_clientDelete(p);
}

int32_t FRM_VPortRead(FRM_PTY_PORT *p, void *buffer, int32_t size)
{
    return frm_clientRead(&frm_ptyKind, p, buffer, size);
}

int32_t FRM_VPortWrite(FRM_PTY_PORT *p, const void *data, int32_t length)
{
    return frm_clientWrite(&frm_ptyKind, p, data, length);
}

int FRM_VPortPurgeQueue(FRM_PTY_PORT *p) { return frm_clientPurgeQueue(p); }
int FRM_VPortGetInCount(FRM_PTY_PORT *p) { return frm_clientGetInCount(p); }
int FRM_VPortIsOpened(FRM_PTY_PORT *p) { return frm_clientIsOpened(p); }

intptr_t FRM_VPortIoControl(void *kind, uint32_t code, const void *in, int32_t inLen, void *out,
                            int32_t outSize, int32_t *outCount)
{
    return frm_clientIoControl(&frm_ptyKind, kind, code, in, inLen, out, outSize, outCount);
}
