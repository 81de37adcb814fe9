// Client ports of the port table's two kinds, pseudo-terminals (frm_pty) and
// named pipes (frm_pipe): the record each kind keeps per port, and what both
// do alike: the event thread's wake pipe, start and stop, reads and writes
// that report a repeated error once, and the control procedure.  A kind
// brings its event thread, its create call and its trace texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "frm_port.h"
#include "krn_event.h"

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
} FRM_CLIENT_PORT;

typedef struct FRM_CLIENT_KIND {
    void *(*eventThread)(void *port);
    FRM_CLIENT_PORT *(*create)(const char *path, const char *desc, FRM_PORT_EVENTPROC eventProc);
    void (*closing)(FRM_CLIENT_PORT *port);   // before a deleted port's descriptor closes, or null
    int32_t oneWay;                  // reads inbound ports only, writes outbound ones only
    // Trace texts, each with the port's path.
    const char *wakePipeFailed;      // traced with the error
    const char *threadFailed;        // traced with the error
    const char *joinFailed;          // traced with the error
    const char *threadExited;
    const char *readFailed;          // traced with the error
    const char *writeFailed;         // traced with the error
    const char *wroteZero;
} FRM_CLIENT_KIND;

// A free entry of the table (fd 0) made ready for path, its index in *index;
// null when there is none or the path is empty.
FRM_CLIENT_PORT *frm_clientTake(FRM_CLIENT_PORT *table, int count, const char *path, int *index);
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
