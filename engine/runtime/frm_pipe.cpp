// Named-pipe client ports.
#include "frm_pipe.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "frm_util.h"
#include "krn_trace.h"

// Opens named pipes as client ports and plugs them into the shared client-port code through one
// kind record. Create claims an entry of this table, makes or reuses the FIFO, checks it, and
// starts the port's thread; read, write, delete and the control procedure then pass straight to
// the shared functions. An inbound port's thread sleeps on the port's event, polls the pipe once
// armed, reports input to the owner and sleeps again.
FRM_NAMED_PIPE_PORT KAVEX_NAMED_PIPE[FRM_NAMED_PIPE_COUNT];

static void *NamedPipeEventThread(void *arg);
static int32_t frm_pipeRoom(FRM_NAMED_PIPE_PORT *p);

// The initialisers are positional and must keep the field order of FRM_CLIENT_KIND. The two nulls
// mean that nothing needs doing before the descriptor closes and that there is no flush for a
// departed client; 1 sets oneWay and 0 clears seesClient.
static const FRM_CLIENT_KIND frm_pipeKind = {
    NamedPipeEventThread,
    FRM_NamedPipeCreate,
    nullptr,
    nullptr,
    frm_pipeRoom,
    1,
    0,
    "ERROR: CreateNamePipeEventThread: failed to create unnamed pipe for %s: ",
    "ERROR: CreateNamePipeEventThread: failed to create event thread for %s: ",
    "ShutdownNamedPipeHelperThreads(): pthread_join failed for %s PipeEvent thread: ",
    "INFO: Named Pipe thread for %s has exited\n",
    "ERROR: FRM_NamedPipeRead: failed to read %s; suppressing consecutive error reports: ",
    "ERROR: FRM_NamedPipeWrite: failed to write %s; suppressing consecutive error reports: ",
    "ERROR: FRM_NamedPipeWrite: wrote zero bytes to %s\n",
    "WARNING: FRM_NamedPipeWrite: %s does not take its output, dropping what does not fit\n",
    "INFO: FRM_NamedPipeDelete: %s: %u writes dropped (the client did not take them)\n",
};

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
        // A stop request skips this branch, falls past the inner loop and ends the thread at the
        // check above.
        if (w != KRN_WAIT_SIGNALED && !p->stop) {
            KRN_ResetEvent(&p->event);
            KRN_TraceF("WARNING: NamedPipeEventThread: KRN_WaitForEvent unexpectedly returned NOT "
                       "KRN_WAIT_SIGNALED, ret=%d\n", w);
            // The one-second pause keeps a wait that fails repeatedly from turning the loop into a
            // busy spin.
            struct timespec ts = {1, 0};
            nanosleep(&ts, nullptr);
            continue;
        }
        KRN_ResetEvent(&p->event);
        while (!p->stop) {
            short revents = 0;
            // No timeout is needed, because a byte on the wake pipe also ends the poll; stop is
            // therefore checked again before the result is used.
            int r = frm_clientPoll(p, -1, &revents);
            if (p->stop) break;
            if (r > 0 && (revents & POLLIN)) {
                p->input = 1;
                frm_clientNotify(p, FRM_PORT_EVENT_INPUT, 1);
                break;   // wait until the owner has drained the pipe
            }
        }
    }
}

// Room a pipe surely has: it holds its bytes in page-sized slots, each slot
// in use holding at least one byte, and a write fills free slots whole. The
// device's kernel gives every pipe 16 slots and cannot be asked.
static int32_t frm_pipeRoom(FRM_NAMED_PIPE_PORT *p)
{
    long page = sysconf(_SC_PAGESIZE);
    int queued = 0;
    // Failure answers 0, which is still a true lower bound: nothing is promised to fit.
    if (page <= 0 || ioctl(p->fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
    long slots = 16;
    // Worst case is one byte per slot. With 4096-byte pages and 3 bytes queued, 3 slots count as
    // used and 13 * 4096 = 53248 bytes are surely free; from 16 queued bytes on the answer is 0.
    long used = queued < slots ? queued : slots;
    long room = (slots - used) * page;
    return room > INT32_MAX ? INT32_MAX : (int32_t)room;
}

FRM_NAMED_PIPE_PORT *FRM_NamedPipeCreate(const char *path, const char *desc, FRM_PORT_EVENTPROC eventProc)
{
    if (!desc) desc = "";
    KRN_TraceF("INFO: Creating/Opening Named Pipe %s (%s), Event Proc = %p\n", path ? path : "", desc,
               (void *)eventProc);
    int index = 0;
    FRM_NAMED_PIPE_PORT *p = frm_clientTake(&frm_pipeKind, KAVEX_NAMED_PIPE, FRM_NAMED_PIPE_COUNT, path, &index);
    if (!p) return nullptr;
    // The comparison is exact, so "out" or a null description gives an inbound pipe.
    int inbound = strcmp(desc, "OUT") != 0;
    mode_t mode = inbound ? FRM_NAMED_PIPE_MODE_IN : FRM_NAMED_PIPE_MODE_OUT;

    // Failure is not final, since a FIFO that already exists also ends up here; the type check
    // below decides.
    if (mkfifo(p->path, mode) != 0)
        KRN_TraceP("WARNING: FRM_NamedPipeCreate() mkfifo() failed: ");
    // Only a FIFO is used; anything else at the path is left untouched.
    struct stat st;
    // lstat does not follow links, so a symbolic link to a FIFO is refused too.
    if (lstat(p->path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        KRN_TraceF("ERROR: FRM_NamedPipeCreate: %s is not a named pipe, not using it\n", p->path);
        frm_clientClear(p);
        return nullptr;
    }
    // Opening read-write lets Linux open the FIFO without a peer, and since this descriptor holds
    // both ends, a client closing its end causes neither end of file here nor a broken-pipe error.
    int fd = open(p->path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        KRN_TraceP("ERROR: FRM_NamedPipeCreate: failed to open %s bound named pipe %s: ", desc, p->path);
        frm_clientClear(p);
        return nullptr;
    }
    // The path may have changed since lstat, so the object actually opened is checked again.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        KRN_TraceF("ERROR: FRM_NamedPipeCreate: %s is not a named pipe, not using it\n", p->path);
        close(fd);
        frm_clientClear(p);
        return nullptr;
    }
    // The umask trims the mode given to mkfifo (0620 under 022 becomes 0600), and an existing FIFO
    // keeps its old mode, so the bits are set explicitly.
    fchmod(fd, mode);
    // From here on the entry owns the descriptor, so later failures use frm_clientRelease, which
    // closes it, instead of frm_clientClear.
    p->fd = fd;
    p->inbound = inbound;
    if (inbound) {
        char name[16];
        snprintf(name, sizeof name, "Pipe%d", index);
        if (KRN_CreateEvent(&p->event, name) != 0) {
            KRN_TraceP("ERROR: KRN_CreateEvent: Failed to create event for %s: ", p->path);
            frm_clientRelease(p);
            return nullptr;
        }
        p->hasEvent = 1;
    }
    // Inbound: the event thread; outbound: the flusher.
    if (frm_clientStartThread(&frm_pipeKind, p) != 0) {
        KRN_TraceP("ERROR: FRM_NamedPipeCreate: Failed to create thread for %s: ", p->path);
        frm_clientRelease(p);
        return nullptr;
    }
    p->eventProc = eventProc;
    p->index = index;
    // The port counts as open at once, as a pipe gives no sign of a client coming or going.
    p->opened = 1;
    KRN_TraceF("INFO: FRM_NamedPipeCreate: opened %s bound %s  Handle %p\n", desc, p->path, (void *)p);
    return p;
}

int FRM_NamedPipeDelete(FRM_NAMED_PIPE_PORT *p) { return frm_clientDelete(p); }

int32_t FRM_NamedPipeRead(FRM_NAMED_PIPE_PORT *p, void *buffer, int32_t size)
{
    return frm_clientRead(&frm_pipeKind, p, buffer, size);
}

int32_t FRM_NamedPipeWrite(FRM_NAMED_PIPE_PORT *p, const void *data, int32_t length)
{
    return frm_clientWrite(&frm_pipeKind, p, data, length);
}

int FRM_NamedPipePurgeQueue(FRM_NAMED_PIPE_PORT *p) { return frm_clientPurgeQueue(p); }
int FRM_NamedPipeGetInCount(FRM_NAMED_PIPE_PORT *p) { return frm_clientGetInCount(p); }
int FRM_NamedPipeIsOpened(FRM_NAMED_PIPE_PORT *p) { return frm_clientIsOpened(p); }

// For the create code, kind is the port table's handle; for the other codes it is the pipe entry
// that create answered.
intptr_t FRM_NPortIoControl(void *kind, uint32_t code, const void *in, int32_t inLen, void *out,
                            int32_t outSize, int32_t *outCount)
{
    return frm_clientIoControl(&frm_pipeKind, kind, code, in, inLen, out, outSize, outCount);
}
