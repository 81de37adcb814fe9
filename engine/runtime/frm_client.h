// Client ports of the port table's two kinds, pseudo-terminals (frm_pty) and
// named pipes (frm_pipe): the record each kind keeps per port, and what both
// do alike: the event thread's wake pipe, start and stop, reads and writes
// that report a repeated error once, and the control procedure.  A kind
// brings its event thread, its create call and its trace texts.
//
// Output: a write is taken whole or not at all.  What the client's side
// cannot take at once waits in the port's backlog and goes out, in order,
// before anything newer; a write that does not fit beside the backlog is
// dropped whole and counted.  A write or read that would block is no error,
// and nothing queued on either side is ever thrown away by a transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "frm_port.h"
#include "krn_event.h"

// Output held for a client that is behind (at least one whole write of the
// engine's serial port, 4096 bytes).
#define FRM_CLIENT_BACKLOG 16384

struct FRM_CLIENT_KIND;

typedef struct FRM_CLIENT_PORT {
    int32_t fd;                      // 0: entry free
    pthread_t thread;
    int32_t hasThread;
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
    // Guarded by the client ports' output lock.
    int32_t backlogLen;
    uint32_t dropped;                // writes dropped whole (client behind)
    int32_t dropping;                // a drop traced, no write taken since
    uint32_t stalledSince;           // ms of the last output progress
    char backlog[FRM_CLIENT_BACKLOG];
} FRM_CLIENT_PORT;

typedef struct FRM_CLIENT_KIND {
    void *(*eventThread)(void *port);
    FRM_CLIENT_PORT *(*create)(const char *path, const char *desc, FRM_PORT_EVENTPROC eventProc);
    void (*closing)(FRM_CLIENT_PORT *port);   // before a deleted port's descriptor closes, or null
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
// Makes the wake pipe and starts the kind's event thread; 0 or -1.
int frm_clientStartThread(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p);
void frm_clientStopThread(const FRM_CLIENT_KIND *k, FRM_CLIENT_PORT *p);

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
// backlog waits for the next write (and is discarded if the client left).
// Playback waits until this is 0 before it moves the recorded clock on.
#define FRM_CLIENT_STALL_MS 10000u
int32_t FRM_ClientPending(void);
// Writes dropped whole since the process started (all client ports).
uint32_t FRM_ClientDropped(void);
