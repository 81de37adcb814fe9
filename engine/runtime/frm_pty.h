// Pseudo-terminal kind of the port table: NMEA clients open a terminal at a
// configured path.  The path is either an existing terminal device, or a
// symbolic link that the kind makes to the slave side of a pseudo-terminal
// whose master it holds; that link goes when the port is deleted.  A link
// found at the path that names a pseudo-terminal (or nothing) was left by an
// earlier run: it is replaced, and what it names is never opened.  A poll
// thread per port reports client open, close and input through the owner's
// event procedure.  When the client goes, what the terminal still holds for
// it is discarded: the next client starts at a whole sentence.
#pragma once

#include <atomic>
#include <cstdint>

#include "frm_client.h"

#define FRM_PTY_COUNT 3

// The event "Pty%d" arms the poll thread; ownMaster marks a master made here
// (a link at the path).
typedef FRM_CLIENT_PORT FRM_PTY_PORT;

extern FRM_PTY_PORT KAVEX_PTY[FRM_PTY_COUNT];

intptr_t FRM_VPortIoControl(void *kind, uint32_t code, const void *in, int32_t inLen, void *out,
                            int32_t outSize, int32_t *outCount);

FRM_PTY_PORT *FRM_VPortCreate(const char *path, const char *desc, FRM_PORT_EVENTPROC eventProc);
int FRM_VPortDelete(FRM_PTY_PORT *p);
int32_t FRM_VPortRead(FRM_PTY_PORT *p, void *buffer, int32_t size);
int32_t FRM_VPortWrite(FRM_PTY_PORT *p, const void *data, int32_t length);
int FRM_VPortPurgeQueue(FRM_PTY_PORT *p);
int FRM_VPortGetInCount(FRM_PTY_PORT *p);
int FRM_VPortIsOpened(FRM_PTY_PORT *p);

// Poll period of the poll threads in ms (1000; tests shorten it).
extern std::atomic<uint32_t> frm_ptyPollMs;
