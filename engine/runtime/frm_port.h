// Kind-neutral port table for the NMEA client ports (pseudo-terminals and
// named pipes).  A port is a handle in a table of six; its kind object is made
// and driven by the kind's control procedure, and the kind reports client
// events through the owner's event procedure.
#pragma once

#include <cstdint>

#define FRM_PORT_MAGIC 0x714D5246u
#define FRM_PORT_COUNT 6
#define FRM_PORT_NAME_SIZE 64

#define FRM_PORT_IOCTL_GetInCount 0x80E9001Au
#define FRM_PORT_IOCTL_IsOpened   0x80E9001Bu
#define FRM_PORT_IOCTL_PurgeQueue 0x80E9001Cu
#define FRM_PORT_IOCTL_Read       0x80E9001Eu
#define FRM_PORT_IOCTL_Write      0x80E90025u
#define FRM_PORT_IOCTL_SetSpeed   0x80E90026u
#define FRM_PORT_IOCTL_Create     0x80E90032u
#define FRM_PORT_IOCTL_Delete     0x80E90033u

// Events of the event procedure.
#define FRM_PORT_EVENT_OPENED 1
#define FRM_PORT_EVENT_CLOSED 2
#define FRM_PORT_EVENT_INPUT  3

// Control procedure: (kind object, code, input, input length, output buffer,
// output size, output count).  For the create code the first argument is the
// table handle.  The create code answers the kind object (0 on failure).
typedef intptr_t (*FRM_PORT_IOCONTROL)(void *kind, uint32_t code, const void *in, int32_t inLen,
                                       void *out, int32_t outSize, int32_t *outCount);
// Event procedure: (descriptor of the kind object, event, value).
typedef void (*FRM_PORT_EVENTPROC)(int fd, int event, int value);

typedef struct FRM_PORT_HANDLE {
    uint32_t magic;
    void *kind;
    FRM_PORT_IOCONTROL ioControl;
    FRM_PORT_EVENTPROC eventProc;
    char name[FRM_PORT_NAME_SIZE];   // always NUL-terminated
    char desc[FRM_PORT_NAME_SIZE];
} FRM_PORT_HANDLE;

extern FRM_PORT_HANDLE _port[FRM_PORT_COUNT];

FRM_PORT_HANDLE *FRM_PortCreate(const char *name, const char *desc, FRM_PORT_IOCONTROL ioControl,
                                FRM_PORT_EVENTPROC eventProc);
int FRM_PortDelete(FRM_PORT_HANDLE *h);
int FRM_PortIsOpened(FRM_PORT_HANDLE *h);
int FRM_PortWrite(FRM_PORT_HANDLE *h, const void *data, int32_t length);
int FRM_PortRead(FRM_PORT_HANDLE *h, void *buffer, int32_t size);
int FRM_PortPurgeQueue(FRM_PORT_HANDLE *h);
int FRM_PortGetInCount(FRM_PORT_HANDLE *h);
int FRM_PortSetSpeed(FRM_PORT_HANDLE *h);
FRM_PORT_IOCONTROL FRM_PortGetIoControl(FRM_PORT_HANDLE *h);
FRM_PORT_EVENTPROC FRM_PortGetEventProc(FRM_PORT_HANDLE *h);
const char *FRM_PortGetName(FRM_PORT_HANDLE *h);
const char *FRM_PortGetDesc(FRM_PORT_HANDLE *h);
