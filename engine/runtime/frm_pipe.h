// Named-pipe kind of the port table: one outbound FIFO that receives the NMEA
// output and one inbound FIFO through which local programs send commands.
// The description "OUT" makes an outbound pipe, anything else an inbound one.
#pragma once

#include <cstdint>

#include "frm_client.h"

#define FRM_NAMED_PIPE_COUNT 2
#define FRM_NAMED_PIPE_MODE_IN  0620   // owner read-write, group write
#define FRM_NAMED_PIPE_MODE_OUT 0644

// The event "Pipe%d" and the event thread exist for inbound pipes only.
typedef FRM_CLIENT_PORT FRM_NAMED_PIPE_PORT;

extern FRM_NAMED_PIPE_PORT KAVEX_NAMED_PIPE[FRM_NAMED_PIPE_COUNT];

intptr_t FRM_NPortIoControl(void *kind, uint32_t code, const void *in, int32_t inLen, void *out,
                            int32_t outSize, int32_t *outCount);

FRM_NAMED_PIPE_PORT *FRM_NamedPipeCreate(const char *path, const char *desc, FRM_PORT_EVENTPROC eventProc);
int FRM_NamedPipeDelete(FRM_NAMED_PIPE_PORT *p);
int32_t FRM_NamedPipeRead(FRM_NAMED_PIPE_PORT *p, void *buffer, int32_t size);
int32_t FRM_NamedPipeWrite(FRM_NAMED_PIPE_PORT *p, const void *data, int32_t length);
int FRM_NamedPipePurgeQueue(FRM_NAMED_PIPE_PORT *p);
int FRM_NamedPipeGetInCount(FRM_NAMED_PIPE_PORT *p);
int FRM_NamedPipeIsOpened(FRM_NAMED_PIPE_PORT *p);
