// What the pseudo-terminal and named-pipe client ports do alike.
#include "frm_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "krn_time.h"
#include "krn_trace.h"

namespace {

// Guards every port's backlog and drop count, and the table list.
pthread_mutex_t g_outLock = PTHREAD_MUTEX_INITIALIZER;
// Signalled when a backlog fills and at a flusher's stop.
pthread_cond_t g_outCond = PTHREAD_COND_INITIALIZER;

struct ClientTable {
    FRM_CLIENT_PORT *ports;
    int count;
};
ClientTable g_tables[4];
int g_tableCount;
std::atomic<uint32_t> g_dropped{0};

struct OutLock {
    OutLock() { pthread_mutex_lock(&g_outLock); }
    ~OutLock() { pthread_mutex_unlock(&g_outLock); }
};

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Writes what the client's side takes now; *hard is set on a real failure
// (traced once per errno).  A write that would block ends it quietly.
int32_t put(FRM_CLIENT_PORT *p, const char *d, int32_t length, bool *hard)
{
    const FRM_CLIENT_KIND *k = p->kind;
    int32_t total = 0;
    while (total < length) {
        ssize_t n = write(p->fd, d + total, (size_t)(length - total));
        if (n > 0) {
            total += (int32_t)n;
            p->lastWriteError = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) break;
        *hard = true;
        if (n < 0) {
            int e = errno;
            if (e != p->lastWriteError) {
                p->lastWriteError = e;
                KRN_TraceP(k->writeFailed, p->path);
            }
        } else if (p->lastWriteError != -1) {
            KRN_TraceF(k->wroteZero, p->path);
            p->lastWriteError = -1;
        }
        break;
    }
    return total;
}

void clear_end(FRM_CLIENT_PORT *p, int32_t i) { p->backlogEnds[i >> 5] &= ~(1u << (i & 31)); }

// Writes held whole or in part (a write whose first bytes went out and whose
// rest waits counts too).
uint32_t held_writes(const FRM_CLIENT_PORT *p)
{
    uint32_t n = 0;
    for (uint32_t w : p->backlogEnds) n += (uint32_t)__builtin_popcount(w);
    return n;
}

// Appends the rest of a taken write to the backlog (it fits; lock held).
void hold(FRM_CLIENT_PORT *p, const char *d, int32_t length)
{
    const int32_t size = FRM_CLIENT_BACKLOG;
    int32_t at = (p->backlogHead + p->backlogLen) % size;
    int32_t first = length < size - at ? length : size - at;
    memcpy(p->backlog + at, d, (size_t)first);
    memcpy(p->backlog, d + first, (size_t)(length - first));
    int32_t end = (at + length - 1) % size;
    p->backlogEnds[end >> 5] |= 1u << (end & 31);
    if (p->backlogLen == 0) {
        p->stalledSince = KRN_GetTime();
        pthread_cond_broadcast(&g_outCond);   // the port's flusher
    }
    p->backlogLen += length;
}

// Throws the backlog away, counting the writes in it as dropped (lock held).
void discard_held(FRM_CLIENT_PORT *p)
{
    uint32_t n = held_writes(p);
    p->dropped += n;
    g_dropped += n;
    p->backlogHead = 0;
    p->backlogLen = 0;
    memset(p->backlogEnds, 0, sizeof p->backlogEnds);
}

// Writes out what the client takes of the backlog (lock held); true when
// anything went.
bool flush_backlog(FRM_CLIENT_PORT *p)
{
    if (p->backlogLen <= 0 || p->fd <= 0) return false;
    const int32_t size = FRM_CLIENT_BACKLOG;
    bool moved = false;
    while (p->backlogLen > 0) {
        int32_t seg = p->backlogLen < size - p->backlogHead ? p->backlogLen : size - p->backlogHead;
        bool hard = false;
        int32_t n = put(p, p->backlog + p->backlogHead, seg, &hard);
        if (n <= 0) break;
        for (int32_t i = p->backlogHead; i < p->backlogHead + n; i++) clear_end(p, i);
        p->backlogHead = (p->backlogHead + n) % size;
        p->backlogLen -= n;
        moved = true;
        if (n < seg) break;
    }
    if (p->backlogLen == 0) p->backlogHead = 0;
    if (moved) p->stalledSince = KRN_GetTime();
    return moved;
}

// Writes the backlog out as the client takes it: waits for held output, then
// for room on the client's side (or a retry period when the side makes no
// progress or its client has gone, whose backlog the event thread discards).
void *flusher_thread(void *arg)
{
    FRM_CLIENT_PORT *p = (FRM_CLIENT_PORT *)arg;
    OutLock lock;
    bool idle = false;
    while (!p->stop) {
        if (p->backlogLen <= 0) {
            idle = false;
            pthread_cond_wait(&g_outCond, &g_outLock);
            continue;
        }
        struct pollfd fds[2] = {{idle ? -1 : p->fd, POLLOUT, 0}, {p->wake[0], POLLIN, 0}};
        pthread_mutex_unlock(&g_outLock);
        int r = poll(fds, 2, FRM_CLIENT_RETRY_MS);
        pthread_mutex_lock(&g_outLock);
        if (p->stop) break;
        bool gone = r > 0 && (fds[0].revents & POLLHUP) && p->kind && p->kind->seesClient;
        idle = gone || !flush_backlog(p);
    }
    return nullptr;
}

// A client is on the far side of a pseudo-terminal while some program holds
// its slave end.
bool client_there(FRM_CLIENT_PORT *p)
{
    if (!p->opened) return false;
    if (!p->kind || !p->kind->seesClient) return true;
    struct pollfd pf = {p->fd, POLLOUT, 0};
    return !(poll(&pf, 1, 0) > 0 && (pf.revents & POLLHUP));
}

void join_port_thread(const FRM_CLIENT_KIND *k, const FRM_CLIENT_PORT *p, pthread_t t)
{
    int r = pthread_join(t, nullptr);
    if (r != 0) {
        errno = r;
        KRN_TraceP(k->joinFailed, p->path);
    }
}

}  // namespace

void frm_clientClear(FRM_CLIENT_PORT *p)
{
    OutLock lock;
    p->fd = 0;
    p->thread = pthread_t();
    p->hasThread = 0;
    p->flusher = pthread_t();
    p->hasFlusher = 0;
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
    p->kind = nullptr;
    p->backlogHead = 0;
    p->backlogLen = 0;
    memset(p->backlogEnds, 0, sizeof p->backlogEnds);
    p->dropped = 0;
    p->dropping = 0;
    p->stalledSince = 0;
}

FRM_CLIENT_PORT *frm_clientTake(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *table, int count,
                                const char *path, int *index)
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
    OutLock lock;
    p->kind = k;
    snprintf(p->path, sizeof p->path, "%s", path);
    *index = i;
    bool known = false;
    for (int t = 0; t < g_tableCount; t++) known = known || g_tables[t].ports == table;
    if (!known && g_tableCount < (int)(sizeof g_tables / sizeof g_tables[0]))
        g_tables[g_tableCount++] = ClientTable{table, count};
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
    int r = 0;
    if (!k->oneWay || p->inbound) {
        p->input = 1;
        r = pthread_create(&p->thread, nullptr, k->eventThread, p);
        p->hasThread = r == 0;
    }
    if (r == 0 && (!k->oneWay || !p->inbound)) {
        r = pthread_create(&p->flusher, nullptr, flusher_thread, p);
        p->hasFlusher = r == 0;
    }
    if (r != 0) {
        frm_clientStopThread(k, p);
        errno = r;
        KRN_TraceP(k->threadFailed, p->path);
        if (p->wake[0] >= 0) close(p->wake[0]);
        if (p->wake[1] >= 0) close(p->wake[1]);
        p->wake[0] = p->wake[1] = -1;
        return -1;
    }
    return 0;
}

void frm_clientStopThread(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p)
{
    if (!p->hasThread && !p->hasFlusher) return;
    {
        OutLock lock;
        p->stop = 1;
        pthread_cond_broadcast(&g_outCond);
    }
    if (p->hasEvent) KRN_SetEvent(&p->event);
    char b = 1;
    if (write(p->wake[1], &b, 1) < 0) {
        // the threads also see the stop flag at their next wake
    }
    if (p->hasFlusher) {
        join_port_thread(k, p, p->flusher);
        p->hasFlusher = 0;
    }
    if (p->hasThread) {
        join_port_thread(k, p, p->thread);
        p->hasThread = 0;
        KRN_TraceF(k->threadExited, p->path);
    }
    close(p->wake[0]);
    close(p->wake[1]);
    p->wake[0] = p->wake[1] = -1;
}

void frm_clientLeft(FRM_CLIENT_PORT *p)
{
    OutLock lock;
    p->opened = 0;
    discard_held(p);
    if (p->fd > 0 && p->kind && p->kind->flushClient) p->kind->flushClient(p);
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
        if (n < 0 && errno == EINTR) continue;
        // The end of what is there now (end of data, or a read that would
        // block) re-arms the event thread; what the client sends later
        // stays queued for the next read.
        if (n == 0 || would_block(errno)) {
            p->lastReadError = 0;
        } else {
            int e = errno;
            if (e != p->lastReadError) {
                p->lastReadError = e;
                KRN_TraceP(k->readFailed, p->path);
            }
        }
        p->input = 0;
        KRN_SetEvent(&p->event);
        break;
    }
    return total;
}

int32_t frm_clientWrite(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p, const void *data, int32_t length)
{
    if (!p || !data || length <= 0) return 0;
    if (p->fd <= 0 || (k->oneWay && p->inbound)) return 0;
    const char *d = (const char *)data;
    OutLock lock;
    if (!p->opened) {
        // Nobody to write to; what waited was for a client that has left.
        discard_held(p);
        return 0;
    }
    flush_backlog(p);
    // Taken only when it surely goes whole: what the device does not take at
    // once must fit beside the backlog.  Nothing is written before that is
    // known, so a refused write leaves nothing of itself behind.
    int32_t room = FRM_CLIENT_BACKLOG - p->backlogLen;
    if (p->backlogLen == 0 && length > room && k->room) room += k->room(p);
    int32_t taken = 0;
    bool hard = false;
    if (length <= room) {
        int32_t n = p->backlogLen == 0 ? put(p, d, length, &hard) : 0;
        int32_t rest = length - n;
        if (rest == 0) {
            taken = length;
        } else if ((n > 0 || !hard) && rest <= FRM_CLIENT_BACKLOG) {
            // The rest follows as soon as the client takes it.
            hold(p, d + n, rest);
            taken = length;
        } else if (n > 0) {
            // Cut short (a failure, or the device took less than it showed
            // room for): not whole, so counted as dropped.
            hard = false;
        }
    }
    if (taken) {
        p->dropping = 0;
    } else if (!hard) {
        p->dropped++;
        g_dropped++;
        if (!p->dropping) {
            p->dropping = 1;
            KRN_TraceF(k->dropping, p->path);
        }
    }
    return taken;
}

int frm_clientPurgeQueue(FRM_CLIENT_PORT *p)
{
    if (p && p->fd > 0) {
        OutLock lock;
        discard_held(p);
        if (isatty(p->fd)) tcflush(p->fd, TCIOFLUSH);
    }
    return 1;
}

int32_t FRM_ClientPending(void)
{
    OutLock lock;
    uint32_t now = KRN_GetTime();
    int32_t total = 0;
    for (int t = 0; t < g_tableCount; t++) {
        for (int i = 0; i < g_tables[t].count; i++) {
            FRM_CLIENT_PORT *p = &g_tables[t].ports[i];
            if (p->fd <= 0 || p->backlogLen <= 0 || !p->kind) continue;
            if (!p->opened) {
                discard_held(p);
                continue;
            }
            if (!client_there(p)) continue;
            flush_backlog(p);
            if (p->backlogLen == 0) continue;
            if (!p->kind->seesClient && (uint32_t)(now - p->stalledSince) >= FRM_CLIENT_STALL_MS) continue;
            total += p->backlogLen;
        }
    }
    return total;
}

uint32_t FRM_ClientDropped(void) { return g_dropped.load(); }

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
        {
            // What the client has not taken by now is lost with the port:
            // each write still held, whole or in part, is counted.
            OutLock lock;
            if (p->opened) flush_backlog(p);
            discard_held(p);
            KRN_TraceF(k->dropCount, p->path, (unsigned)p->dropped);
        }
        if (k->closing) k->closing(p);
        return frm_clientDelete(p);
    default:
        return 0;
    }
}
