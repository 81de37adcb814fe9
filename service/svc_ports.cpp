// NMEA client ports: the pseudo-terminals and named pipes of the service.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "applog.h"
#include "frm_pipe.h"
#include "frm_port.h"
#include "frm_pty.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "serial_ports.h"
#include "svc_internal.h"

namespace {
// Opens the client ports named in the configuration, closes them again, and turns their open and
// close events into requests to start, wake, sleep or stop Kavex. The port table lives in the
// service record and is read and changed under the service lock. Creating and deleting ports
// happens with that lock released, because port threads take it themselves on an event. An update
// therefore closes the old ports, reads the names, drops duplicates and then creates the ports one
// by one.
KSF_SVC_CONTROL &S = g_KSF_Svc;

// A name too long for the entry is refused, never cut: said in the log, and
// the entry keeps the name it had.
void read_name(const char *key, KSF_CLIENT_PORT *e)
{
    const char *v = KSF_CfgGetString(key);
    if (v == nullptr) return;
    const size_t len = strlen(v);
    // The entry must also hold the closing NUL, so sizeof szName - 1 is the longest length that
    // passes.
    if (len >= sizeof e->szName) {
        KSF_LogMsgF("ERROR: %s: name of %u characters is too long (at most %u); port not opened\n", key,
                    unsigned(len), unsigned(sizeof e->szName - 1));
        return;
    }
    snprintf(e->szName, sizeof e->szName, "%s", v);
}

// Call with the lock held exactly once. The mutex is recursive, so the single leave below would
// not free it for other threads if the caller held it twice.
FRM_PORT_HANDLE *create(KSF_CLIENT_PORT *e, const char *desc, FRM_PORT_IOCONTROL ctl)
{
    // The port's threads may call the event procedure, which takes the
    // service lock: create with the lock released.
    char name[64];
    // The name is copied while the lock is still held, since the entry may change once it is
    // released. The copy takes 64 bytes, so szName must be at least that large.
    memcpy(name, e->szName, sizeof name);
    KSF_SvcLeaveCriticalSection();
    FRM_PORT_HANDLE *h = FRM_PortCreate(name, desc, ctl, _KSF_VSPortEventHandler);
    KSF_SvcEnterCriticalSection();
    return h;
}

void create_pipe(KSF_CLIENT_PORT *e, const char *key, const char *desc, const char *ok,
                 const char *fail)
{
    read_name(key, e);
    if (e->szName[0] == 0) return;
    FRM_PORT_HANDLE *h = create(e, desc, FRM_NPortIoControl);
    e->hPort = h;
    e->bCreated = h != nullptr;
    if (h) {
        // Both pipes are reported as port 4. The ok and fail formats must each take an int and
        // then a string.
        KRN_TraceF(ok, 4, e->szName);
    } else {
        KSF_LogMsgF(fail, 4, e->szName);
        // An empty name marks the entry as unused, so closing passes over it and the next update
        // starts from the setting again.
        e->szName[0] = 0;
    }
}
}  // namespace

void _KSF_UpdateVirtualPorts(void)
{
    // This comes before the lock is taken, because closing joins port threads that may be waiting
    // for it.
    _KSF_CloseAllVirtualPorts();
    if (!KSF_SvcEnterCriticalSection()) return;
    static const char *keys[3] = {"Kavex:NmeaVirtualComPort1Name", "Kavex:NmeaVirtualComPort2Name",
                                  "Kavex:NmeaVirtualComPort3Name"};
    for (int i = 0; i < 3; i++) read_name(keys[i], &S.vsPort[i]);
    // Names are compared without regard to case and the lower index keeps its port. If all three
    // match, entry 0 empties 1 and 2, and the pair 1 and 2 is then skipped because its names are
    // empty.
    for (int i = 0; i < 3; i++)
        for (int j = i + 1; j < 3; j++)
            if (S.vsPort[i].szName[0] && S.vsPort[j].szName[0] &&
                strcasecmp(S.vsPort[i].szName, S.vsPort[j].szName) == 0) {
                S.vsPort[j].szName[0] = 0;
                KSF_LogMsgF("ERROR: NMEA virtual port conflict; ignoring port '%d' over '%d' (%s)\n",
                            i, j, S.vsPort[i].szName);
            }
    for (int i = 0; i < 3; i++) {
        KSF_CLIENT_PORT *e = &S.vsPort[i];
        if (e->szName[0] == 0) continue;
        char desc[64];
        snprintf(desc, sizeof desc, "Corvane GPS Virtual Port%d", i + 1);
        FRM_PORT_HANDLE *h = create(e, desc, FRM_VPortIoControl);
        e->hPort = h;
        e->bCreated = h != nullptr;
        if (h) {
            KRN_TraceF("INFO: opened NMEA Virtual Serial Port%d (%s)\n", i + 1, e->szName);
        } else {
            KSF_LogMsgF("ERROR: failed to create NMEA Virtual Serial Port%d (%s)\n", i + 1, e->szName);
            e->szName[0] = 0;
        }
    }
    create_pipe(&S.pipeOut, "Kavex:NmeaNamedPipeOut1Name", "OUT",
                "INFO: opened NMEA named pipe out port%d (%s)\n",
                "ERROR: failed to create NMEA Named Pipe Out Port%d (%s)\n");
    create_pipe(&S.pipeIn, "Kavex:NmeaNamedPipeIn1Name", "IN",
                "INFO: opened NMEA named pipe in port%d (%s)\n",
                "ERROR: failed to create NMEA Named Pipe In Port%d (%s)\n");
    KSF_SvcLeaveCriticalSection();
}

// Call with the service lock not held: deleting a port joins its thread,
// which may be waiting for the service lock in the open/close policy.
void _KSF_CloseAllVirtualPorts(void)
{
    // Snapshot of what is to be deleted, so that the deletes and their messages need nothing from
    // the table once the lock is released. Five slots cover the three virtual ports and the two
    // pipes.
    struct Item { FRM_PORT_HANDLE *h; char name[64]; int kind; int num; };
    Item items[5];
    int n = 0;
    if (!KSF_SvcEnterCriticalSection()) return;
    auto take = [&](KSF_CLIENT_PORT *e, int kind, int num) {
        if (e->bCreated && e->szName[0] && e->hPort) {
            items[n].h = e->hPort;
            memcpy(items[n].name, e->szName, sizeof items[n].name);
            items[n].kind = kind;
            items[n].num = num;
            n++;
            // Emptying the entry under the lock takes the handle out of the table before the port
            // is deleted, so a later lookup no longer finds it.
            e->szName[0] = 0;
            e->bCreated = 0;
            e->hPort = nullptr;
        }
    };
    for (int i = 0; i < 3; i++) take(&S.vsPort[i], 0, i);
    take(&S.pipeIn, 1, 3);
    take(&S.pipeOut, 2, 3);
    S.hLastRead = nullptr;   // a held read takes from any client again
    KSF_SvcLeaveCriticalSection();
    for (int i = 0; i < n; i++) {
        int ok = FRM_PortDelete(items[i].h);
        switch (items[i].kind) {
        case 0:
            KRN_TraceF(ok ? "INFO: closed NMEA Virtual Serial Port%d (%s)\n"
                          : "WARNING: failed to close NMEA Virtual Serial Port%d (%s)\n",
                       items[i].num, items[i].name);
            break;
        case 1:
            KRN_TraceF(ok ? "INFO: closed NMEA Named Pipe%d (IN:%s)\n"
                          : "WARNING: failed to close NMEA Virtual Serial Port%d (IN:%s)\n",
                       items[i].num, items[i].name);
            break;
        default:
            KRN_TraceF(ok ? "INFO: closed NMEA Named Pipe%d (OUT:%s)\n"
                          : "WARNING: failed to close NMEA Virtual Serial Port%d (OUT:%s)\n",
                       items[i].num, items[i].name);
            break;
        }
    }
}

int _KSF_VSPortOpenCount(void)
{
    // Takes no lock itself, so call it with the service lock held, as the callers here do. Only
    // the three virtual ports count: an open pipe neither keeps Kavex awake nor causes a wake.
    int n = 0;
    for (int i = 0; i < 3; i++)
        if (S.vsPort[i].bCreated && S.vsPort[i].hPort && FRM_PortIsOpened(S.vsPort[i].hPort) == 1) n++;
    return n;
}

void _KSF_VSPortEventHandler(int, int event, int)
{
    switch (event) {
    case 1: _KSF_OnOpenCloseVSPort(1); break;
    case 2: _KSF_OnOpenCloseVSPort(0); break;
    case 3: KSF_SysNotifyRxChar(); break;
    default: break;
    }
}

void _KSF_OnOpenCloseVSPort(int opening)
{
    if (!KSF_SvcEnterCriticalSection()) return;
    KRN_TraceF("INFO: OnOpenClose(%s): cfg:0x%x, serviceState:0x%lx, kavexState:0x%lx\n",
               opening ? "opening" : "closing", (unsigned)S.cfgBits,
               (unsigned long)(uint32_t)KSF_SvcGetServiceState(), (unsigned long)S.kavexState);
    // The requests made below take the lock again, which works because the mutex is recursive.
    // Their state checks therefore see the same state as the tests here.
    if (KSF_SvcGetServiceState() == KSF_SVC_ON) {
        if (opening) {
            if (S.cfgBits & KSF_CFG_AUTOSTARTPORT) {
                // A start is asked for only from state 13 upwards. A wake is asked for only when
                // this is the one open port and Kavex sleeps or is about to; in other states, such
                // as booting (11), an open changes nothing.
                if (S.kavexState >= KSF_KAVEX_STOPPING)
                    KSF_SvcIoControl(KSF_IOCTL_START, nullptr, 0, nullptr, 0, nullptr);
                else if (_KSF_VSPortOpenCount() == 1 && (S.kavexState == KSF_KAVEX_SLEEPING ||
                                                         S.kavexState == KSF_KAVEX_GOING_TO_SLEEP))
                    KSF_SvcIoControl(KSF_IOCTL_WAKE, nullptr, 0, nullptr, 0, nullptr);
            }
        } else if (S.kavexState < KSF_KAVEX_STOPPING && _KSF_VSPortOpenCount() == 0) {
            // With both bits set, sleep is requested first and stop second. From state 4 the sleep
            // request sets 7, then the stop request finds 7 below 13 and sets 13, so stopping is
            // the state that remains.
            if (S.cfgBits & KSF_CFG_AUTOSLEEPPORT)
                KSF_SvcIoControl(KSF_IOCTL_SLEEP, nullptr, 0, nullptr, 0, nullptr);
            if (S.cfgBits & KSF_CFG_AUTOSTOPPORT)
                KSF_SvcIoControl(KSF_IOCTL_STOP, nullptr, 0, nullptr, 0, nullptr);
        }
    }
    KSF_SvcLeaveCriticalSection();
}
