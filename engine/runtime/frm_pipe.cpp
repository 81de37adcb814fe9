// Named-pipe client ports.
#include "frm_pipe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "frm_util.h"
#include "krn_trace.h"

FRM_NAMED_PIPE_PORT KAVEX_NAMED_PIPE[FRM_NAMED_PIPE_COUNT];

static void frm_pipeClear(FRM_NAMED_PIPE_PORT *p)
{
    p->fd = 0;
    p->thread = pthread_t();
    p->hasThread = 0;
    p->index = 0;
    memset(p->path, 0, sizeof p->path);
    p->stop = 0;
    p->opened = 0;
    p->input = 0;
    p->inbound = 0;
    p->eventProc = nullptr;
    p->hasEvent = 0;
    p->wake[0] = p->wake[1] = -1;
    p->lastWriteError = 0;
    p->lastReadError = 0;
}

static void OnRxChar(FRM_NAMED_PIPE_PORT *p)
{
    FRM_PORT_EVENTPROC proc = p->eventProc;
    if (proc) proc(p->fd, FRM_PORT_EVENT_INPUT, 1);
}

static void *NamedPipeEventThread(void *arg)
{
    FRM_NAMED_PIPE_PORT *p = (FRM_NAMED_PIPE_PORT *)arg;
    if (FRM_SetThreadNice(-15) != 0)
        KRN_TraceP("WARNING: NamedPipeEventThread: could not set priority of event thread");
    else
        KRN_TraceF("INFO: NamedPipeEventThread() event thread priority: %d\n", -15);
    for (;;) {
        if (p->stop) {
            KRN_TraceF("INFO: NamedPipeEventThread() port=%d, thread exiting for %s...\n", (int)p->index,
                       p->path);
            return nullptr;
        }
        KRN_TraceF("INFO: NamedPipeEventThread: calling KRN_WaitForEvent\n");
        int w = KRN_WaitForEvent(&p->event, 0);
        if (w != KRN_WAIT_SIGNALED && !p->stop) {
            KRN_ResetEvent(&p->event);
            KRN_TraceF("WARNING: NamedPipeEventThread: KRN_WaitForEvent unexpectedly returned NOT "
                       "KRN_WAIT_SIGNALED, ret=%d\n", w);
            struct timespec ts = {1, 0};
            nanosleep(&ts, nullptr);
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
            int r = poll(fds, 2, -1);
            if (p->stop) break;
            if (r > 0 && (fds[0].revents & POLLIN)) {
                p->input = 1;
                OnRxChar(p);
                break;   // wait until the owner has drained the pipe
            }
        }
    }
}

static int CreateNamePipeEventThread(FRM_NAMED_PIPE_PORT *p)
{
    if (pipe2(p->wake, O_CLOEXEC) != 0) {
        p->wake[0] = p->wake[1] = -1;
        KRN_TraceP("ERROR: CreateNamePipeEventThread: failed to create unnamed pipe for %s: ", p->path);
        return -1;
    }
    p->opened = 1;
    p->input = 1;
    int r = pthread_create(&p->thread, nullptr, NamedPipeEventThread, p);
    if (r != 0) {
        errno = r;
        KRN_TraceP("ERROR: CreateNamePipeEventThread: failed to create event thread for %s: ", p->path);
        close(p->wake[0]);
        close(p->wake[1]);
        p->wake[0] = p->wake[1] = -1;
        return -1;
    }
    p->hasThread = 1;
    return 0;
}

static void ShutdownNamedPipeEventThread(FRM_NAMED_PIPE_PORT *p)
{
    if (!p->inbound || !p->hasThread) return;
    p->stop = 1;
    KRN_SetEvent(&p->event);
    char b = 1;
    if (write(p->wake[1], &b, 1) < 0) {
    }
    int r = pthread_join(p->thread, nullptr);
    if (r != 0) {
        errno = r;
        KRN_TraceP("ShutdownNamedPipeHelperThreads(): pthread_join failed for %s PipeEvent thread: ", p->path);
    }
    p->hasThread = 0;
    KRN_TraceF("INFO: Named Pipe thread for %s has exited\n", p->path);
    close(p->wake[0]);
    close(p->wake[1]);
    p->wake[0] = p->wake[1] = -1;
}

static void frm_pipeRelease(FRM_NAMED_PIPE_PORT *p)
{
    if (p->hasEvent) KRN_DestroyEvent(&p->event);
    if (p->fd > 0) close(p->fd);
    frm_pipeClear(p);
}

FRM_NAMED_PIPE_PORT *FRM_NamedPipeCreate(const char *path, const char *desc, FRM_PORT_EVENTPROC eventProc)
{
    if (!desc) desc = "";
    KRN_TraceF("INFO: Creating/Opening Named Pipe %s (%s), Event Proc = %p\n", path ? path : "", desc,
               (void *)eventProc);
    FRM_NAMED_PIPE_PORT *p = nullptr;
    int index = 0;
    for (; index < FRM_NAMED_PIPE_COUNT; index++) {
        if (KAVEX_NAMED_PIPE[index].fd == 0) { p = &KAVEX_NAMED_PIPE[index]; break; }
    }
    if (!p || !path || !path[0]) return nullptr;
    frm_pipeClear(p);
    snprintf(p->path, sizeof p->path, "%s", path);
    int inbound = strcmp(desc, "OUT") != 0;
    mode_t mode = inbound ? FRM_NAMED_PIPE_MODE_IN : FRM_NAMED_PIPE_MODE_OUT;

    if (mkfifo(p->path, mode) != 0)
        KRN_TraceP("WARNING: FRM_NamedPipeCreate() mkfifo() failed: ");
    // Only a FIFO is used; anything else at the path is left untouched.
    struct stat st;
    if (lstat(p->path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        KRN_TraceF("ERROR: FRM_NamedPipeCreate: %s is not a named pipe, not using it\n", p->path);
        frm_pipeClear(p);
        return nullptr;
    }
    int fd = open(p->path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        KRN_TraceP("ERROR: FRM_NamedPipeCreate: failed to open %s bound named pipe %s: ", desc, p->path);
        frm_pipeClear(p);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        KRN_TraceF("ERROR: FRM_NamedPipeCreate: %s is not a named pipe, not using it\n", p->path);
        close(fd);
        frm_pipeClear(p);
        return nullptr;
    }
    fchmod(fd, mode);
    p->fd = fd;
    p->inbound = inbound;
    if (inbound) {
        char name[16];
        snprintf(name, sizeof name, "Pipe%d", index);
        if (KRN_CreateEvent(&p->event, name) != 0) {
            KRN_TraceP("ERROR: KRN_CreateEvent: Failed to create event for %s: ", p->path);
            frm_pipeRelease(p);
            return nullptr;
        }
        p->hasEvent = 1;
        if (CreateNamePipeEventThread(p) != 0) {
            KRN_TraceP("ERROR: FRM_NamedPipeCreate: Failed to create thread for %s: ", p->path);
            frm_pipeRelease(p);
            return nullptr;
        }
    }
    p->eventProc = eventProc;
    p->index = index;
    p->opened = 1;
    KRN_TraceF("INFO: FRM_NamedPipeCreate: opened %s bound %s  Handle %p\n", desc, p->path, (void *)p);
    return p;
}

int FRM_NamedPipeDelete(FRM_NAMED_PIPE_PORT *p)
{
    if (!p) return 0;
    if (p->hasEvent) KRN_DestroyEvent(&p->event);
    p->hasEvent = 0;
    p->eventProc = nullptr;
    int ok = p->fd > 0 && close(p->fd) == 0;
    p->fd = 0;
    return ok ? 1 : 0;
}

int32_t FRM_NamedPipeRead(FRM_NAMED_PIPE_PORT *p, void *buffer, int32_t size)
{
    int32_t total = 0;
    if (!p || !buffer || size <= 0) return 0;
    char *b = (char *)buffer;
    while (p->fd > 0 && p->inbound && total < size && p->input) {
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
            KRN_TraceP("ERROR: FRM_NamedPipeRead: failed to read %s; suppressing consecutive error reports: ",
                       p->path);
        }
        p->input = 0;
        KRN_SetEvent(&p->event);
        break;
    }
    return total;
}

int32_t FRM_NamedPipeWrite(FRM_NAMED_PIPE_PORT *p, const void *data, int32_t length)
{
    int32_t total = 0;
    if (!p || !data || length <= 0) return 0;
    const char *d = (const char *)data;
    while (p->fd > 0 && !p->inbound && p->opened && total < length) {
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
                KRN_TraceP("ERROR: FRM_NamedPipeWrite: failed to write %s; suppressing consecutive error reports: ",
                           p->path);
            }
            break;
        }
        if (p->lastWriteError != -1) {
            KRN_TraceF("ERROR: FRM_NamedPipeWrite: wrote zero bytes to %s\n", p->path);
            p->lastWriteError = -1;
        }
        break;
    }
    return total;
}

int FRM_NamedPipePurgeQueue(FRM_NAMED_PIPE_PORT *p)
{
    if (p && p->fd > 0 && isatty(p->fd)) tcflush(p->fd, TCIOFLUSH);
    return 1;
}

int FRM_NamedPipeGetInCount(FRM_NAMED_PIPE_PORT *p) { return p && p->input ? 1 : 0; }
int FRM_NamedPipeIsOpened(FRM_NAMED_PIPE_PORT *p) { return p ? p->opened.load() : 0; }

intptr_t FRM_NPortIoControl(void *kind, uint32_t code, const void *in, int32_t inLen, void *out,
                            int32_t outSize, int32_t *outCount)
{
    FRM_NAMED_PIPE_PORT *p = (FRM_NAMED_PIPE_PORT *)kind;
    switch (code) {
    case FRM_PORT_IOCTL_GetInCount:
        return FRM_NamedPipeGetInCount(p);
    case FRM_PORT_IOCTL_IsOpened:
        return FRM_NamedPipeIsOpened(p);
    case FRM_PORT_IOCTL_PurgeQueue:
        return FRM_NamedPipePurgeQueue(p);
    case FRM_PORT_IOCTL_Read: {
        int32_t n = FRM_NamedPipeRead(p, out, outSize);
        if (outCount) *outCount = n;
        return n;
    }
    case FRM_PORT_IOCTL_Write: {
        int32_t n = FRM_NamedPipeWrite(p, in, inLen);
        if (outCount) *outCount = n;
        return n;
    }
    case FRM_PORT_IOCTL_SetSpeed:
        return 1;
    case FRM_PORT_IOCTL_Create: {
        FRM_PORT_HANDLE *h = (FRM_PORT_HANDLE *)kind;
        return (intptr_t)FRM_NamedPipeCreate((const char *)in, FRM_PortGetDesc(h), FRM_PortGetEventProc(h));
    }
    case FRM_PORT_IOCTL_Delete:
        if (!p) return 0;
        ShutdownNamedPipeEventThread(p);
        return FRM_NamedPipeDelete(p);
    default:
        return 0;
    }
}
