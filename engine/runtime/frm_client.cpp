// What the pseudo-terminal and named-pipe client ports do alike.
#include "frm_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "krn_trace.h"

void frm_clientClear(FRM_CLIENT_PORT *p)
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
    p->ownMaster = 0;
}

FRM_CLIENT_PORT *frm_clientTake(FRM_CLIENT_PORT *table, int count, const char *path, int *index)
{
    FRM_CLIENT_PORT *p = nullptr;
    int i = 0;
    for (; i < count; i++) {
        if (table[i].fd == 0) {
            p = &table[i];
            break;
        }
    }
    if (!p || !path || !path[0]) return nullptr;
    // A path that does not fit the entry is refused, never cut.
    if (strnlen(path, sizeof p->path) >= sizeof p->path) {
        KRN_TraceF("ERROR: port path longer than %d characters refused: %.*s...\n",
                   (int)sizeof p->path - 1, (int)sizeof p->path - 1, path);
        return nullptr;
    }
    frm_clientClear(p);
    snprintf(p->path, sizeof p->path, "%s", path);
    *index = i;
    return p;
}

void frm_clientRelease(FRM_CLIENT_PORT *p)
{
    if (p->hasEvent) KRN_DestroyEvent(&p->event);
    if (p->fd > 0) close(p->fd);
    frm_clientClear(p);
}

void frm_clientNotify(FRM_CLIENT_PORT *p, int event, int value)
{
    FRM_PORT_EVENTPROC proc = p->eventProc;
    if (proc) proc(p->fd, event, value);
}

int frm_clientPoll(FRM_CLIENT_PORT *p, int timeoutMs, short *revents)
{
    struct pollfd fds[2];
    fds[0].fd = p->fd;
    fds[0].events = POLLIN | POLLHUP;
    fds[0].revents = 0;
    fds[1].fd = p->wake[0];
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    int r = poll(fds, 2, timeoutMs);
    *revents = fds[0].revents;
    return r;
}

int frm_clientStartThread(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p)
{
    if (pipe2(p->wake, O_CLOEXEC) != 0) {
        p->wake[0] = p->wake[1] = -1;
        KRN_TraceP(k->wakePipeFailed, p->path);
        return -1;
    }
    p->opened = 1;
    p->input = 1;
    int r = pthread_create(&p->thread, nullptr, k->eventThread, p);
    if (r != 0) {
        errno = r;
        KRN_TraceP(k->threadFailed, p->path);
        close(p->wake[0]);
        close(p->wake[1]);
        p->wake[0] = p->wake[1] = -1;
        return -1;
    }
    p->hasThread = 1;
    return 0;
}

void frm_clientStopThread(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p)
{
    if (!p->hasThread) return;
    p->stop = 1;
    KRN_SetEvent(&p->event);
    char b = 1;
    if (write(p->wake[1], &b, 1) < 0) {
        // the thread also sees the stop flag at its next wake
    }
    int r = pthread_join(p->thread, nullptr);
    if (r != 0) {
        errno = r;
        KRN_TraceP(k->joinFailed, p->path);
    }
    p->hasThread = 0;
    KRN_TraceF(k->threadExited, p->path);
    close(p->wake[0]);
    close(p->wake[1]);
    p->wake[0] = p->wake[1] = -1;
}

int frm_clientDelete(FRM_CLIENT_PORT *p)
{
    if (!p) return 0;
    if (p->hasEvent) KRN_DestroyEvent(&p->event);
    p->hasEvent = 0;
    p->eventProc = nullptr;
    int ok = p->fd > 0 && close(p->fd) == 0;
    p->fd = 0;
    return ok ? 1 : 0;
}

// A terminal drops what is queued after a failed transfer.
static void frm_clientFlushTerminal(FRM_CLIENT_PORT *p)
{
    if (isatty(p->fd)) tcflush(p->fd, TCIOFLUSH);
}

int32_t frm_clientRead(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p, void *buffer, int32_t size)
{
    int32_t total = 0;
    if (!p || !buffer || size <= 0) return 0;
    char *b = (char *)buffer;
    while (p->fd > 0 && (!k->oneWay || p->inbound) && total < size && p->input) {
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
            KRN_TraceP(k->readFailed, p->path);
        }
        frm_clientFlushTerminal(p);
        p->input = 0;
        KRN_SetEvent(&p->event);
        break;
    }
    return total;
}

int32_t frm_clientWrite(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p, const void *data, int32_t length)
{
    int32_t total = 0;
    if (!p || !data || length <= 0) return 0;
    const char *d = (const char *)data;
    while (p->fd > 0 && (!k->oneWay || !p->inbound) && p->opened && total < length) {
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
                KRN_TraceP(k->writeFailed, p->path);
            }
            frm_clientFlushTerminal(p);
            break;
        }
        if (p->lastWriteError != -1) {
            KRN_TraceF(k->wroteZero, p->path);
            p->lastWriteError = -1;
        }
        break;
    }
    return total;
}

int frm_clientPurgeQueue(FRM_CLIENT_PORT *p)
{
    if (p && p->fd > 0) frm_clientFlushTerminal(p);
    return 1;
}

int frm_clientGetInCount(FRM_CLIENT_PORT *p) { return p && p->input ? 1 : 0; }
int frm_clientIsOpened(FRM_CLIENT_PORT *p) { return p ? p->opened.load() : 0; }

intptr_t frm_clientIoControl(const FRM_CLIENT_KIND *k, void *kind, uint32_t code, const void *in,
                             int32_t inLen, void *out, int32_t outSize, int32_t *outCount)
{
    FRM_CLIENT_PORT *p = (FRM_CLIENT_PORT *)kind;
    switch (code) {
    case FRM_PORT_IOCTL_GetInCount:
        return frm_clientGetInCount(p);
    case FRM_PORT_IOCTL_IsOpened:
        return frm_clientIsOpened(p);
    case FRM_PORT_IOCTL_PurgeQueue:
        return frm_clientPurgeQueue(p);
    case FRM_PORT_IOCTL_Read: {
        int32_t n = frm_clientRead(k, p, out, outSize);
        if (outCount) *outCount = n;
        return n;
    }
    case FRM_PORT_IOCTL_Write: {
        int32_t n = frm_clientWrite(k, p, in, inLen);
        if (outCount) *outCount = n;
        return n;
    }
    case FRM_PORT_IOCTL_SetSpeed:
        return 1;
    case FRM_PORT_IOCTL_Create: {
        FRM_PORT_HANDLE *h = (FRM_PORT_HANDLE *)kind;
        return (intptr_t)k->create((const char *)in, FRM_PortGetDesc(h), FRM_PortGetEventProc(h));
    }
    case FRM_PORT_IOCTL_Delete:
        if (!p) return 0;
        frm_clientStopThread(k, p);
        if (k->closing) k->closing(p);
        return frm_clientDelete(p);
    default:
        return 0;
    }
}
