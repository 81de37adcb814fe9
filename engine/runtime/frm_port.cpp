// Port table of the NMEA client ports.
#include "frm_port.h"

#include <cstring>

#include "krn_trace.h"

// Keeps the fixed table of port handles and forwards each operation to the control procedure
// stored in the handle. Creating a port fills a free entry, then asks the control procedure for a
// kind object; that object is passed back on every later call and its presence marks the entry as
// taken. Operations check the handle first and answer 0 or null, with a trace, when it is not
// valid. Deleting a port clears the entry for reuse.
FRM_PORT_HANDLE _port[FRM_PORT_COUNT];

// Full check for calls that need the kind object: the tag is set and creation has finished.
static bool frm_portValid(const FRM_PORT_HANDLE *h)
{
    return h && h->magic == FRM_PORT_MAGIC && h->kind;
}

// Weaker check that also passes while the create call is still running, when kind is null. It lets
// a control procedure query the name, description and event procedure of the handle it was given.
static bool frm_portTagged(const FRM_PORT_HANDLE *h) { return h && h->magic == FRM_PORT_MAGIC; }

// The terminating NUL needs a place, so 63 characters fit and 64 do not; strnlen never looks
// further than that.
static bool frm_nameFits(const char *s) { return strnlen(s, FRM_PORT_NAME_SIZE) < FRM_PORT_NAME_SIZE; }

// Zeroes the whole rest of the field, which terminates the name and leaves nothing of an earlier
// one: "abc" copies 3 bytes and clears 61.
static void frm_copyName(char *dst, const char *src)
{
    size_t n = strnlen(src, FRM_PORT_NAME_SIZE - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, FRM_PORT_NAME_SIZE - n);
}

FRM_PORT_HANDLE *FRM_PortCreate(const char *name, const char *desc, FRM_PORT_IOCONTROL ioControl,
                                FRM_PORT_EVENTPROC eventProc)
{
    if (!name) name = "";
    if (!ioControl) {
        KRN_TraceF("ERROR: FRM_PortCreate: invalid control proc pointer, failed to create port %s\n", name);
        return nullptr;
    }
    // Names that do not fit the entry are refused, never cut.
    if (!frm_nameFits(name) || (desc && !frm_nameFits(desc))) {
        KRN_TraceF("ERROR: FRM_PortCreate: name or description longer than %d characters, failed to create "
                   "port %.*s...\n", FRM_PORT_NAME_SIZE - 1, FRM_PORT_NAME_SIZE - 1, name);
        return nullptr;
    }
    FRM_PORT_HANDLE *h = nullptr;
    for (auto &p : _port) {
        // A null kind, not the tag, marks a free entry.
        if (!p.kind) { h = &p; break; }
    }
    if (!h) {
        KRN_TraceF("ERROR: FRM_PortCreate: port handles exhausted, failed to create port %s\n", name);
        return nullptr;
    }
    // Everything but kind is filled in before the control procedure runs, because that procedure
    // receives the handle and may read these fields through the getters.
    h->magic = FRM_PORT_MAGIC;
    h->eventProc = eventProc;
    h->ioControl = ioControl;
    frm_copyName(h->name, name);
    frm_copyName(h->desc, desc ? desc : name);
    // The name goes in as a NUL-terminated string with length 0. The description is not passed; a
    // kind gets it from the handle.
    intptr_t kind = ioControl(h, FRM_PORT_IOCTL_Create, name, 0, nullptr, 0, nullptr);
    h->kind = (void *)kind;
    if (h->kind) return h;
    // Clearing the tag makes the getters refuse the handle again; kind is already null, so the
    // entry is free.
    h->magic = 0;
    memset(h->name, 0, sizeof h->name);
    memset(h->desc, 0, sizeof h->desc);
    KRN_TraceF("ERROR: FRM_PortCreate: failed to create port %s\n", name);
    return nullptr;
}

int FRM_PortDelete(FRM_PORT_HANDLE *h)
{
    if (!frm_portValid(h)) {
        KRN_TraceF("ERROR: FRM_PortDelete: failed to delete port, invalid port handle %p\n", (void *)h);
        return 0;
    }
    // A failed delete is only traced: the entry is freed regardless, so 1 means the handle was
    // valid, not that the kind succeeded.
    if (h->ioControl(h->kind, FRM_PORT_IOCTL_Delete, nullptr, 0, nullptr, 0, nullptr) == 0)
        KRN_TraceF("WARNING: FRM_PortDelete: FRM_PORT_IOCTL_Delete failed to delete port\n");
    h->magic = 0;
    h->kind = nullptr;
    memset(h->name, 0, sizeof h->name);
    memset(h->desc, 0, sizeof h->desc);
    return 1;
}

// Calls the kind with a code that takes no data; 0 for an invalid handle.
static int frm_portSimple(FRM_PORT_HANDLE *h, uint32_t code, const char *op)
{
    if (!frm_portValid(h)) {
        KRN_TraceF("ERROR: %s: invalid port handle %p\n", op, (void *)h);
        return 0;
    }
    return (int)h->ioControl(h->kind, code, nullptr, 0, nullptr, 0, nullptr);
}

int FRM_PortIsOpened(FRM_PORT_HANDLE *h)
{
    return frm_portSimple(h, FRM_PORT_IOCTL_IsOpened, "FRM_PortIsOpened");
}

int FRM_PortPurgeQueue(FRM_PORT_HANDLE *h)
{
    return frm_portSimple(h, FRM_PORT_IOCTL_PurgeQueue, "FRM_PortPurgeQueue");
}

int FRM_PortGetInCount(FRM_PORT_HANDLE *h)
{
    return frm_portSimple(h, FRM_PORT_IOCTL_GetInCount, "FRM_PortGetInCount");
}

// No speed is passed; the kind receives only the code.
int FRM_PortSetSpeed(FRM_PORT_HANDLE *h)
{
    return frm_portSimple(h, FRM_PORT_IOCTL_SetSpeed, "FRM_PortSetSpeed");
}

int FRM_PortWrite(FRM_PORT_HANDLE *h, const void *data, int32_t length)
{
    if (!frm_portValid(h)) {
        KRN_TraceF("ERROR: FRM_PortWrite: invalid port handle %p\n", (void *)h);
        return 0;
    }
    return (int)h->ioControl(h->kind, FRM_PORT_IOCTL_Write, data, length, nullptr, 0, nullptr);
}

int FRM_PortRead(FRM_PORT_HANDLE *h, void *buffer, int32_t size)
{
    if (!frm_portValid(h)) {
        KRN_TraceF("ERROR: FRM_PortRead: invalid port handle %p\n", (void *)h);
        return 0;
    }
    int32_t count = 0;
    // The caller gets the control procedure's return value; what it stores in count goes no
    // further.
    return (int)h->ioControl(h->kind, FRM_PORT_IOCTL_Read, nullptr, 0, buffer, size, &count);
}

FRM_PORT_IOCONTROL FRM_PortGetIoControl(FRM_PORT_HANDLE *h)
{
    if (!frm_portValid(h)) {
        KRN_TraceF("ERROR: FRM_PortGetIoControl: invalid port handle %p\n", (void *)h);
        return nullptr;
    }
    return h->ioControl;
}

FRM_PORT_EVENTPROC FRM_PortGetEventProc(FRM_PORT_HANDLE *h)
{
    if (!frm_portTagged(h)) {
        KRN_TraceF("ERROR: FRM_PortGetEventProc: invalid port handle %p\n", (void *)h);
        return nullptr;
    }
    return h->eventProc;
}

// The pointer leads into the table entry, which FRM_PortDelete zeroes, so copy the text if it must
// outlive the port.
const char *FRM_PortGetName(FRM_PORT_HANDLE *h)
{
    if (!frm_portTagged(h)) {
        KRN_TraceF("ERROR: FRM_PortGetName: invalid port handle %p\n", (void *)h);
        return nullptr;
    }
    return h->name;
}

const char *FRM_PortGetDesc(FRM_PORT_HANDLE *h)
{
    if (!frm_portTagged(h)) {
        KRN_TraceF("ERROR: FRM_PortGetDesc: invalid port handle %p\n", (void *)h);
        return nullptr;
    }
    return h->desc;
}
