// Service requests, client I/O and the I/O control entry.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "applog.h"
#include "frm_port.h"
#include "krn_clock.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "serial_ports.h"
#include "svc_internal.h"

namespace {
// Carries out what clients and the engine host ask of the service: state changes of Kavex, serial
// reads and writes across the client ports, and configuration and status queries. KSF_SvcIoControl
// maps a control code to one of the methods here or to a getter of the service record. Start,
// stop, sleep and wake do not do the work themselves: under the service lock they set a worker
// flag, change kavexState and set the service event. Output goes to every created output port,
// while input is gathered from the input ports one after another.
KSF_SVC_CONTROL &S = g_KSF_Svc;

int on(void) { return KSF_SvcGetServiceState() == KSF_SVC_ON; }

// Every client port the output goes to: the pseudo-terminals, then the
// outbound pipe.  Handles are read and used under the lock.
int out_ports(FRM_PORT_HANDLE **h)
{
    // The array passed in must have room for four handles: three virtual ports and one pipe.
    int n = 0;
    for (int i = 0; i < 3; i++)
        if (S.vsPort[i].bCreated) h[n++] = S.vsPort[i].hPort;
    if (S.pipeOut.bCreated) h[n++] = S.pipeOut.hPort;
    return n;
}

int in_ports(FRM_PORT_HANDLE **h)
{
    // The order here is the order in which KSF_SvcSerRead strings the clients' bytes together.
    int n = 0;
    for (int i = 0; i < 3; i++)
        if (S.vsPort[i].bCreated) h[n++] = S.vsPort[i].hPort;
    if (S.pipeIn.bCreated) h[n++] = S.pipeIn.hPort;
    return n;
}

int text_getter(int (*get)(char *, uint32_t), void *out, uint32_t size, uint32_t *count, int plusOne)
{
    int r = get((char *)out, size);
    // The count is 0 when the getter fails, even if it left a cut text in the buffer. For "abc" it
    // is 3, or 4 with plusOne, which counts the NUL as well.
    if (count) *count = r ? (uint32_t)strlen((char *)out) + (plusOne ? 1u : 0u) : 0u;
    return r;
}

// A text a request carries: with a size, the size bytes less the NUL bytes
// that end them (a copy is made when none does); without one, a
// zero-terminated text. Null, and *bad set, when a NUL byte stands inside.
const char *request_text(const void *p, uint32_t size, char **copy, int *bad)
{
    *copy = nullptr;
    // Size 0 means the length is unknown, so the pointer is passed through and the text must end
    // in a NUL.
    if (p == nullptr || size == 0) return (const char *)p;
    const char *b = (const char *)p;
    uint32_t n = size;
    while (n > 0 && b[n - 1] == '\0') n--;
    // Only NUL bytes before the last other byte count as inside. The 5 bytes "abc" plus two NULs
    // give n = 3 and pass, while "a", NUL, "b" is refused. A block of NULs alone gives n = 0 and
    // passes as an empty text.
    if (memchr(b, '\0', n) != nullptr) {
        *bad = 1;
        return nullptr;
    }
    // At least one NUL was stripped, so the caller's own buffer is already terminated and no copy
    // is needed.
    if (n < size) return b;
    *copy = (char *)malloc((size_t)n + 1u);
    // Null is also returned for a null input, so *bad, and not the null, marks a refused text.
    if (*copy == nullptr) return nullptr;
    memcpy(*copy, b, n);
    (*copy)[n] = '\0';
    return *copy;
}

// Change of a configuration value: input = key, output buffer = value.
int set_config(const void *in, uint32_t inLen, const void *out, uint32_t outSize)
{
    // Both start as null so that the frees below are harmless when no copy was made.
    char *keyCopy = nullptr, *valueCopy = nullptr;
    int bad = 0;
    const char *key = request_text(in, inLen, &keyCopy, &bad);
    const char *value = request_text(out, outSize, &valueCopy, &bad);
    int r = 0;
    // Both texts share one flag, so a NUL inside either the key or the value refuses the whole
    // change.
    if (bad) {
        KRN_Trace("ERROR: KSF_SvcIoControl: configuration text holds a NUL byte\n");
    } else {
        r = KSF_SvcSetConfigSetting(key, value);
    }
    // The key and value may point into these copies, so they are freed only after the setting call
    // has returned.
    free(keyCopy);
    free(valueCopy);
    return r;
}
}  // namespace

// Accepted only when the service is on and kavexState is above 13; lower states count as already
// started. The result 1 means that the request was recorded, not that Kavex runs.
int KSF_SvcStartUpKavex(void)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int r = 0;
    if (!on()) {
        KSF_LogMsgF("ERROR: KSF_SvcStartUpKavex: Failed to start Kavex, service is not started, "
                    "service state=%" PRId32 "\n", KSF_SvcGetServiceState());
    } else if (S.kavexState <= KSF_KAVEX_STOPPING) {
        KSF_LogMsgF("ERROR: KSF_SvcStartUpKavex: Kavex is already started, system state=%" PRIu32 "\n",
                    S.kavexState);
    } else {
        KSF_LogMsg("INFO: KSF_SvcStartUpKavex: Kavex system starting\n");
        S.workerFlags |= KSF_WF_START;
        _KSF_SvcResetWatchDogTimes();
        // Moving to 12 at once makes a second start request fail the test above, even before the
        // first one has been acted on.
        S.kavexState = KSF_KAVEX_START_REQUESTED;
        KRN_SetEvent(&S.svcEvent);
        r = 1;
    }
    KSF_SvcLeaveCriticalSection();
    return r;
}

// The mirror of the start request: states below 13 are accepted, including a start that is still
// pending (12). The new state 13 then makes a repeated stop request fail.
int KSF_SvcShutDownKavex(void)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int r = 0;
    if (!on()) {
        KSF_LogMsgF("ERROR: KSF_SvcShutDownKavex: Failed to shutdown Kavex, service is not started, "
                    "service state=%" PRId32 "\n", KSF_SvcGetServiceState());
    } else if (S.kavexState >= KSF_KAVEX_STOPPING) {
        KSF_LogMsgF("ERROR: KSF_SvcShutDownKavex: Kavex is already stopped, system state=%d\n",
                    (int)S.kavexState);
    } else {
        KSF_LogMsg("INFO: Kavex system stopping\n");
        S.workerFlags |= KSF_WF_STOP;
        _KSF_SvcResetWatchDogTimes();
        S.kavexState = KSF_KAVEX_STOPPING;
        KRN_SetEvent(&S.svcEvent);
        r = 1;
    }
    KSF_SvcLeaveCriticalSection();
    return r;
}

// Sleep has three outcomes when the service is on. States 6 and 7 are already changing over and
// are settled on the spot, states above 10 are refused as not started, and the others, paused (10)
// included, record a new sleep request.
int KSF_SvcSleepKavex(void)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int r = 0;
    uint32_t ks = S.kavexState;
    if (!on()) {
        KSF_LogMsg("ERROR: KSF_SvcSleepKavex: Service is not on\n");
        KRN_TraceF("ERROR: KSF_SvcSleepKavex: failed; service state not on. current service state=<%"
                   PRId32 ">\n", KSF_SvcGetServiceState());
    } else if (ks == KSF_KAVEX_WAKING || ks == KSF_KAVEX_GOING_TO_SLEEP) {
        KSF_LogMsg("INFO: KSF_SvcSleepKavex: Kavex system wakeup request averted\n");
        // Taking back the wake flag cancels a wake that is still pending, and state 6 falls back
        // to 8. In state 7 sleep is already on its way, so the state stays and the call still
        // succeeds.
        S.workerFlags &= ~KSF_WF_WAKE;
        if (ks == KSF_KAVEX_WAKING) S.kavexState = KSF_KAVEX_SLEEPING;
        KRN_SetEvent(&S.svcEvent);
        r = 1;
    } else if (ks > 10) {
        KSF_LogMsg("ERROR: KSF_SvcSleepKavex: Kavex is not started already falling asleep\n");
        KRN_TraceF("ERROR: KSF_SvcSleepKavex: failed; Kavex is not started. current system state=<%"
                   PRIu32 ">\n", ks);
    } else {
        KSF_LogMsg("INFO: KSF_SvcSleepKavex: Kavex system requested to fall asleep\n");
        _KSF_SvcResetWatchDogTimes();
        S.workerFlags |= KSF_WF_SLEEP;
        S.kavexState = KSF_KAVEX_GOING_TO_SLEEP;
        KRN_SetEvent(&S.svcEvent);
        r = 1;
    }
    KSF_SvcLeaveCriticalSection();
    return r;
}

// Works like the sleep request with the roles exchanged. A Kavex that is already running is not
// refused: states 1 to 5 also move to waking (6).
int KSF_SvcWakeKavex(void)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int r = 0;
    uint32_t ks = S.kavexState;
    if (!on()) {
        KSF_LogMsg("ERROR: KSF_SvcWakeKavex: Service is not on\n");
        KRN_TraceF("ERROR: KSF_SvcWakeKavex: failed; Service state not on. current system state=<%"
                   PRId32 ">\n", KSF_SvcGetServiceState());
    } else if (ks == KSF_KAVEX_GOING_TO_SLEEP || ks == KSF_KAVEX_WAKING) {
        KSF_LogMsg("INFO: KSF_SvcWakeKavex: Kavex system sleep request averted\n");
        // Cancels a sleep that is still pending. State 7 goes back to running (4), even if it was
        // a fix state such as 3 before the sleep request; state 6 is kept, since a wake is already
        // under way.
        S.workerFlags &= ~KSF_WF_SLEEP;
        if (ks == KSF_KAVEX_GOING_TO_SLEEP) S.kavexState = KSF_KAVEX_RUNNING;
        KRN_SetEvent(&S.svcEvent);
        r = 1;
    } else if (ks > 10) {
        KSF_LogMsg("ERROR: KSF_SvcWakeKavex: Kavex is is not started\n");
        KRN_TraceF("ERROR: KSF_SvcWakeKavex: failed; Kavex is not started. current system state=<%"
                   PRIu32 ">\n", ks);
    } else {
        KSF_LogMsg("INFO: KSF_SvcWakeKavex: Kavex system waking\n");
        _KSF_SvcResetWatchDogTimes();
        S.workerFlags |= KSF_WF_WAKE;
        S.kavexState = KSF_KAVEX_WAKING;
        KRN_SetEvent(&S.svcEvent);
        r = 1;
    }
    KSF_SvcLeaveCriticalSection();
    return r;
}

// Applies an event to the state directly, without a worker flag or the service event. Event 1 and
// unknown numbers are only traced, and the result is 1 for them too.
int KSF_SvcKavexEvent(int32_t event)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    const char *name = event == 1 ? "START" : event == 4 ? "RESUME" : event == 5 ? "PAUSE" : "???";
    KRN_TraceF("INFO: KSF_SvcKavexEvent: event %" PRId32 " (%s)\n", event, name);
    if (event == 4) {
        // A resume counts only while some client has a virtual port open; otherwise the state is
        // left as it is.
        if ((S.kavexState == KSF_KAVEX_SLEEPING || S.kavexState == KSF_KAVEX_PAUSED) &&
            _KSF_VSPortOpenCount() > 0) {
            _KSF_SvcResetWatchDogTimes();
            S.kavexState = KSF_KAVEX_RUNNING;
        }
    } else if (event == 5) {
        // A pause is recorded as sleeping (8), not as paused (10). States from 11 up, such as
        // booting or stopping, keep their value, but the parsed status is reset in either case.
        if (S.kavexState <= KSF_KAVEX_PAUSED) S.kavexState = KSF_KAVEX_SLEEPING;
        KSF_SvcResetKavexStatus();
    }
    KSF_SvcLeaveCriticalSection();
    return 1;
}

int KSF_SvcSendNmea(const char *text)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int r = 0;
    // The service being on is not enough: the engine must be up as well. The lock is released
    // before the text is handed over, and an engine result of 0 becomes 1 here.
    if (on() && (S.workerFlags & KSF_WF_ENGINE_UP)) {
        KSF_SvcLeaveCriticalSection();
        // Engine serial port 0's ring takes its own mutex.
        return text != nullptr && KSF_SysSendNMEA(text) == 0;
    }
    KRN_TraceF("ERROR: KSF_SvcSendNmea: Kavex is not running. Current service state=<%d,0x%x>\n",
               (int)KSF_SvcGetServiceState(), (unsigned)S.workerFlags);
    KSF_SvcLeaveCriticalSection();
    return r;
}

int KSF_SvcSerWrite(const void *data, int32_t length, int32_t *count)
{
    if (count) *count = 0;
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int result = 1;
    int32_t most = 0;
    // The ports are written with the lock held: the lock keeps them from
    // being taken out of the table and deleted meanwhile, and their writes
    // never block (non-blocking descriptors), so a slow client still does
    // not hold the lock up.
    FRM_PORT_HANDLE *h[4];
    int n = out_ports(h);
    for (int i = 0; i < n; i++) {
        // A length of 0 or less writes nothing and leaves the result at 1.
        int w = length > 0 ? FRM_PortWrite(h[i], data, length) : 0;
        // One short write makes the whole result 0, while the count reports the best client. With
        // 100 bytes, of which one port takes 100 and another 40, the result is 0 and the count
        // 100. With no port at all the result is 1 and the count 0.
        if (w < length) result = 0;
        if (w > most) most = w;
    }
    if (count) *count = most;
    uint32_t now = KRN_GetTime();
    // The status is parsed from the data itself, whatever the clients accepted, so it stays
    // current even with no port open.
    if (data != nullptr && length > 0 && KSF_SvcUpdateKavexStatus((const char *)data, length)) {
        S.dwLastActivity = S.lastnmea = now;
        // Watches for a receiver that keeps sending while it should sleep. The first accepted data
        // stores the start time, with 0 meaning not started, and later data measures from it. With
        // a timeout of 5, a difference of 5799 gives 5999 / 1000 = 5 and nothing happens; 5800
        // gives 6, and sleep is requested again. The unsigned subtraction stays right when the
        // clock wraps.
        if (S.dwSleepTimeout != 0 && S.kavexState == KSF_KAVEX_SLEEPING) {
            if (S.dwSleepNmeaStart == 0) {
                S.dwSleepNmeaStart = now;
            } else if (S.dwSleepTimeout < (uint32_t)(now - S.dwSleepNmeaStart + 200u) / 1000u) {
                KRN_Trace("INFO: KSF_SvcSerWrite: GPS should be sleeping, ordering it back to sleep\n");
                S.workerFlags |= KSF_WF_SLEEP;
                S.kavexState = KSF_KAVEX_GOING_TO_SLEEP;
                KRN_SetEvent(&S.svcEvent);
                S.dwSleepNmeaStart = 0;
            }
        } else {
            // Accepted data in another state, or with no timeout set, ends the measurement, so a
            // later sleep starts from zero.
            S.dwSleepNmeaStart = 0;
        }
    }
    KSF_SvcLeaveCriticalSection();
    return result;
}

// Each client's bytes are appended after the previous client's, so no
// client's input overwrites another's.  A held read takes bytes only from the
// port that gave the last byte (the first port that gives any when none did):
// the rest of a frame never takes another client's input, which waits in its
// own port.
int KSF_SvcSerRead(void *buffer, int32_t size, int32_t *count, int hold)
{
    if (count) *count = 0;
    if (!KSF_SvcEnterCriticalSection()) return 0;
    FRM_PORT_HANDLE *h[4];
    int n = in_ports(h);
    int32_t total = 0;
    // A null buffer or a size of 0 or less reads nothing, yet the call still returns 1 with a
    // count of 0.
    for (int i = 0; i < n && buffer != nullptr && total < size; i++) {
        if (hold && S.hLastRead != nullptr && h[i] != S.hLastRead) continue;
        KSF_SvcLeaveCriticalSection();
        int r = FRM_PortRead(h[i], (char *)buffer + total, size - total);
        KSF_SvcEnterCriticalSection();
        // Only a count within the space that was offered is added, so an error value cannot move
        // the write position. With size 10 and 4 bytes from the first port, the second is offered
        // 6.
        if (r > 0 && r <= size - total) {
            total += r;
            S.hLastRead = h[i];
        }
    }
    if (count) *count = total;
    KSF_SvcLeaveCriticalSection();
    return 1;
}

int KSF_SvcSerPurgeQueue(void)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    // Five slots, because here both pipes can be listed. Virtual ports are purged only while a
    // client has them open, the pipes whenever they were created.
    FRM_PORT_HANDLE *h[5];
    int n = 0;
    for (int i = 0; i < 3; i++)
        if (S.vsPort[i].bCreated && S.vsPort[i].hPort && FRM_PortIsOpened(S.vsPort[i].hPort) == 1)
            h[n++] = S.vsPort[i].hPort;
    if (S.pipeIn.bCreated) h[n++] = S.pipeIn.hPort;
    if (S.pipeOut.bCreated) h[n++] = S.pipeOut.hPort;
    for (int i = 0; i < n; i++) {
        KSF_SvcLeaveCriticalSection();
        FRM_PortPurgeQueue(h[i]);
        KSF_SvcEnterCriticalSection();
    }
    KSF_SvcLeaveCriticalSection();
    return 1;
}

// Accepts any speed and changes nothing.
int KSF_SvcSerSetSpeed(uint32_t) { return 1; }

int KSF_SvcIoControl(uint32_t code, const void *in, uint32_t inLen, void *out, uint32_t outSize,
                     uint32_t *outCount)
{
    // Serves both as the byte count of reads and writes and as the carrier for 4-byte values.
    int32_t c32 = 0;
    int r = 0;
    switch (code) {
    case KSF_IOCTL_SER_PURGE: return KSF_SvcSerPurgeQueue();
    case KSF_IOCTL_SER_READ:
        // The serial methods take signed lengths, so larger sizes are capped; 0x80000000 would
        // otherwise turn negative.
        r = KSF_SvcSerRead(out, (int32_t)(outSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : outSize), &c32, 0);
        if (outCount) *outCount = (uint32_t)c32;
        return r;
    case KSF_IOCTL_SER_WRITE:
        r = KSF_SvcSerWrite(in, (int32_t)(inLen > 0x7FFFFFFFu ? 0x7FFFFFFFu : inLen), &c32);
        if (outCount) *outCount = (uint32_t)c32;
        return r;
    // The speed travels in the pointer value itself, so in is not read through here.
    case KSF_IOCTL_SER_SPEED: return KSF_SvcSerSetSpeed((uint32_t)(uintptr_t)in);
    case KSF_IOCTL_GET_CONFIG:
        r = KSF_SvcGetConfigSetting((const char *)in, (char *)out, outSize);
        // The count includes the closing NUL, unlike that of the version and chip texts below.
        if (outCount) *outCount = r ? (uint32_t)strlen((char *)out) + 1u : 0u;
        return r;
    case KSF_IOCTL_SET_CONFIG: return set_config(in, inLen, out, outSize);
    case KSF_IOCTL_KAVEX_STATE:
        if (out != nullptr && outSize == 4 && KSF_SvcEnterCriticalSection()) {
            uint32_t v = S.kavexState;
            memcpy(out, &v, 4);
            if (outCount) *outCount = 4;
            KSF_SvcLeaveCriticalSection();
        }
        return 0;
    case KSF_IOCTL_LOG:
        if (in) KSF_LogMsg((const char *)in);
        return 1;
    case KSF_IOCTL_START: return KSF_SvcStartUpKavex();
    case KSF_IOCTL_STOP: return KSF_SvcShutDownKavex();
    case KSF_IOCTL_VERSION: return text_getter(KSF_SvcGetVersion, out, outSize, outCount, 0);
    case KSF_IOCTL_RFIC: return text_getter(KSF_SvcGetRfIc, out, outSize, outCount, 0);
    case KSF_IOCTL_RFMODE: return text_getter(KSF_SvcGetRfMode, out, outSize, outCount, 0);
    case KSF_IOCTL_RFXCS: return text_getter(KSF_SvcGetRfXcs, out, outSize, outCount, 0);
    case KSF_IOCTL_TCXOPPB: return text_getter(KSF_SvcGetTcxoPpb, out, outSize, outCount, 0);
    case KSF_IOCTL_TCXOFRQ: return text_getter(KSF_SvcGetTCXOFrq, out, outSize, outCount, 0);
    case KSF_IOCTL_SEND_NMEA: return KSF_SvcSendNmea((const char *)in);
    case KSF_IOCTL_SLEEP: return KSF_SvcSleepKavex();
    case KSF_IOCTL_WAKE: return KSF_SvcWakeKavex();
    case KSF_IOCTL_STATUS_TEXT:
        if (out == nullptr || outSize < 2) return 0;
        return text_getter(KSF_SvcGetKavexStatus, out, outSize, outCount, 1);
    case KSF_IOCTL_EVENT:
        // The event must be exactly 4 bytes. It is copied out with memcpy, so the caller's buffer
        // needs no alignment.
        if (in == nullptr || inLen != 4) return 0;
        memcpy(&c32, in, 4);
        return KSF_SvcKavexEvent(c32);
    case KSF_IOCTL_SVC_STATE:
        if (out == nullptr || outSize != 4) return 0;
        // Needs no lock, so the state can be asked for even while the service is uninitialized and
        // the lock refuses entry.
        c32 = KSF_SvcGetServiceState();
        memcpy(out, &c32, 4);
        if (outCount) *outCount = 4;
        return 1;
    case KSF_IOCTL_TRACE:
        if (in) KRN_Trace((const char *)in);
        return 1;
    default:
        KRN_TraceF("WARNING: KSF_SvcIoControl: UnkNown IOTCL command %" PRIX32 "\n", code);
        return 0;
    }
}
