// Client ports of the port table's two kinds, pseudo-terminals (frm_pty) and
// named pipes (frm_pipe): the record each kind keeps per port, and what both
// do alike: the event thread's wake pipe, start and stop, reads and writes
// that report a repeated error once, and the control procedure.  A kind
// brings its event thread, its create call and its trace texts.
//
// Output: a write is taken whole or not at all.  What the client's side
// cannot take at once waits in the port's backlog and goes out, in order,
// before anything newer, as soon as the client takes it (the port's flusher
// thread); a write that does not fit beside the backlog is dropped whole
// (nothing of it goes out) and counted.  A write longer than the backlog's
// free room is taken only when the device is known to take all of it at
// once.  Held writes that are discarded (the client left, a purge, the port's
// end) are counted too: every write taken either reaches the client's device
// whole or is in the count.  A write or read that would block is no error,
// and nothing queued on either side is ever thrown away by a transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "frm_port.h"
#include "krn_event.h"

// Output held for a client that is behind (at least one whole write of the
// engine's serial port, 4096 bytes; a multiple of 32).
#define FRM_CLIENT_BACKLOG 16384
// The flusher's retry period while the client's side makes no progress.
#define FRM_CLIENT_RETRY_MS 200

struct FRM_CLIENT_KIND;

typedef struct FRM_CLIENT_PORT {
    int32_t fd;                      // 0: entry free
    pthread_t thread;
    int32_t hasThread;
    pthread_t flusher;               // writes out the backlog as the client takes it
    int32_t hasFlusher;
    int32_t index;
    char path[FRM_PORT_NAME_SIZE];
    std::atomic<int32_t> stop;
    std::atomic<int32_t> opened;     // a client is taken to be connected
    std::atomic<int32_t> input;      // input may be waiting
    int32_t inbound;                 // named pipes: 1 inbound, 0 outbound
    FRM_PORT_EVENTPROC eventProc;
    KRN_EVENT event;                 // arms the event thread
    int32_t hasEvent;
    int wake[2];                     // wakes the event thread's poll
    int32_t lastWriteError;
    int32_t lastReadError;
    int32_t ownMaster;               // pseudo-terminals: fd is a master made here
    const struct FRM_CLIENT_KIND *kind;
    // Guarded by the client ports' output lock.  The backlog is a ring:
    // backlogLen bytes from backlogHead on; bit i of backlogEnds marks a held
    // write ending at backlog[i], so the held writes can be counted.
    int32_t backlogHead;
    int32_t backlogLen;
    uint32_t dropped;                // writes dropped (refused, or held and discarded)
    int32_t dropping;                // a drop traced, no write taken since
    uint32_t stalledSince;           // ms of the last output progress
    char backlog[FRM_CLIENT_BACKLOG];
    uint32_t backlogEnds[FRM_CLIENT_BACKLOG / 32];
} FRM_CLIENT_PORT;

typedef struct FRM_CLIENT_KIND {
    void *(*eventThread)(void *port);
    FRM_CLIENT_PORT *(*create)(const char *path, const char *desc, FRM_PORT_EVENTPROC eventProc);
    void (*closing)(FRM_CLIENT_PORT *port);   // before a deleted port's descriptor closes, or null
    // Discards what the device still holds for a client that has left, or null.
    void (*flushClient)(FRM_CLIENT_PORT *port);
    // Bytes the device surely takes at once now (a lower bound), or null: unknown.
    int32_t (*room)(FRM_CLIENT_PORT *port);
    int32_t oneWay;                  // reads inbound ports only, writes outbound ones only
    int32_t seesClient;              // a hang-up shows when the client has gone
    // Trace texts, each with the port's path.
    const char *wakePipeFailed;      // traced with the error
    const char *threadFailed;        // traced with the error
    const char *joinFailed;          // traced with the error
    const char *threadExited;
    const char *readFailed;          // traced with the error
    const char *writeFailed;         // traced with the error
    const char *wroteZero;
    const char *dropping;            // path; a write dropped whole
    const char *dropCount;           // path and count, at delete
} FRM_CLIENT_KIND;

// A free entry of the table (fd 0) made ready for path, its index in *index;
// null when there is none or the path is empty.
FRM_CLIENT_PORT *frm_clientTake(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *table, int count,
                                const char *path, int *index);
void frm_clientClear(FRM_CLIENT_PORT *p);
// Closes what a failed create left open and frees the entry.
void frm_clientRelease(FRM_CLIENT_PORT *p);
// Reports an event through the owner's event procedure.
void frm_clientNotify(FRM_CLIENT_PORT *p, int event, int value);
// Waits for input or hang-up on the port, or a wake-up; answers poll's result
// and the port's events in *revents.
int frm_clientPoll(FRM_CLIENT_PORT *p, int timeoutMs, short *revents);
// Makes the wake pipe and starts the kind's event thread (ports that read)
// and the flusher (ports that write); 0 or -1 (nothing left running).
int frm_clientStartThread(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p);
void frm_clientStopThread(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p);
// The client has gone: no longer taken to be connected, what was held for it
// is discarded (counted) and what its device still holds for it is flushed,
// so that the next client starts at a whole write.
void frm_clientLeft(FRM_CLIENT_PORT *p);

int frm_clientDelete(FRM_CLIENT_PORT *p);
int32_t frm_clientRead(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p, void *buffer, int32_t size);
int32_t frm_clientWrite(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p, const void *data, int32_t length);
int frm_clientPurgeQueue(FRM_CLIENT_PORT *p);
int frm_clientGetInCount(FRM_CLIENT_PORT *p);
int frm_clientIsOpened(FRM_CLIENT_PORT *p);
intptr_t frm_clientIoControl(const FRM_CLIENT_KIND *k, void *kind, uint32_t code, const void *in,
                             int32_t inLen, void *out, int32_t outSize, int32_t *outCount);

// Bytes still held for clients that are there to take them, after writing
// out what they take now.  A pseudo-terminal whose client has gone, or a
// pipe nobody has emptied for FRM_CLIENT_STALL_MS, does not count: its
// backlog waits for the client (and is discarded, counted, if it left).
// Playback waits until this is 0 before it moves the recorded clock on.
#define FRM_CLIENT_STALL_MS 10000u
int32_t FRM_ClientPending(void);
// Writes dropped since the process started (all client ports): refused
// whole, or held and then discarded.
uint32_t FRM_ClientDropped(void);
