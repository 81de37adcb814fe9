// Engine serial port objects.
#include "serial_ports.h"

#include <climits>
#include <cstring>

#include "krn_signal.h"
#include "krn_trace.h"
#include "krn_upcalls.h"

// The engine-side operations are weak definitions: the bus tests link a
// test double of them in their place.
#define QPOS_COM_API __attribute__((weak))

// Gives engine tasks blocking reads and writes on numbered port objects, each backed by a comm
// port or, for object 0, by the service's clients and a ring. QPOS_OpenCom picks the mode and the
// other calls branch on it. A task that must wait is recorded in its object and sleeps on
// QPOS_SIG_KERNEL; ServiceSerialPorts turns the objects' signal bits into that wake-up, and
// QPOS_CloseCom sends it too. Service threads fill the ring or report client input under object
// 0's mutex, which must be released before any call that takes the service lock.
QPOS_COM_PORT serialPorts[QPOS_COM_PORTS];

// The mutex is left out because both callers hold it while they reset the object. With txBit and
// rxBit at 0, a reset object matches no bits in ServiceSerialPorts until it is opened.
static void qpos_clearPort(QPOS_COM_PORT *p)
{
    p->id = 0;
    for (auto &r : p->reg) r = QPOS_UART_REG{nullptr, 0};
    p->comm.fd = 0;
    p->comm.id = 0;
    p->comm.speed = 0;
    p->comm.writeRequest = nullptr;
    p->comm.writeThread = nullptr;
    p->comm.readRequest = nullptr;
    p->comm.readThread = nullptr;
    p->comm.stop = 0;
    p->comm.lent = 0;
    p->comm.nullPort = 0;
    p->comm.isTerminal = 0;
    p->comm.writerGone = 0;
    p->comm.readerGone = 0;
    p->comm.lost = 0;
    p->writeRequest = KRN_COMM_REQUEST{0, nullptr, 0, 0, 0};
    p->writingTask = nullptr;
    p->txBit = 0;
    p->readRequest = KRN_COMM_REQUEST{0, nullptr, 0, 0, 0};
    p->readingTask = nullptr;
    p->rxBit = 0;
    p->mode = 0;
    p->openCount = 0;
    memset(p->swap, 0, sizeof p->swap);
    memset(p->ring, 0, sizeof p->ring);
    p->ringRead = 0;
    p->ringWrite = 0;
}

// Checks the pointer and the id, not whether the object is open: a reset object has id 0 and
// passes. Callers that need an open object test openCount themselves.
static bool qpos_valid(const QPOS_COM_PORT *p)
{
    return p && p >= serialPorts && p < serialPorts + QPOS_COM_PORTS && p->id >= 0 && p->id < QPOS_COM_PORTS;
}

// Exchanges the bytes of (length + 1) / 2 pairs (an odd read's pad byte
// takes part).
static void qpos_swapPairs(uint8_t *b, int32_t length)
{
    for (int32_t k = 0; k < (length + 1) / 2; k++) {
        uint8_t t = b[2 * k];
        b[2 * k] = b[2 * k + 1];
        b[2 * k + 1] = t;
    }
}

// The object mutexes last as long as the process: service threads test
// object 0 under its mutex while the engine opens and closes it.
static pthread_once_t qpos_mutexOnce = PTHREAD_ONCE_INIT;

static void qpos_initMutexes(void)
{
    for (auto &p : serialPorts) FRM_MutexInit(&p.mutex);
}

// Run before each first use of a mutex, so it does not matter whether the engine or a service
// thread gets here first.
static void qpos_mutexesReady(void)
{
    pthread_once(&qpos_mutexOnce, qpos_initMutexes);
}

void InitializeSerialPorts(void)
{
    qpos_mutexesReady();
    for (auto &p : serialPorts) {
        FRM_MutexLock(&p.mutex);
        qpos_clearPort(&p);
        FRM_MutexUnlock(&p.mutex);
    }
}

// Port n owns two neighbouring bits: for port 1 they are 0x40000 for the writer and 0x80000 for
// the reader. A bit whose task is not recorded is dropped, so the task must be stored before its
// request starts.
void ServiceSerialPorts(uint32_t bits)
{
    QPOS_Forbid();
    for (auto &p : serialPorts) {
        if ((bits & p.txBit) && p.writingTask && p.writingTask->task)
            QPOS_SetSignal(p.writingTask->task, QPOS_SIG_KERNEL);
        if ((bits & p.rxBit) && p.readingTask && p.readingTask->task)
            QPOS_SetSignal(p.readingTask->task, QPOS_SIG_KERNEL);
    }
    QPOS_Permit();
}

QPOS_COM_API QPOS_COM_PORT *QPOS_OpenCom(int16_t number)
{
    if (number < 0 || number >= QPOS_COM_PORTS) return nullptr;
    QPOS_COM_PORT *p = &serialPorts[number];
    qpos_mutexesReady();
    FRM_MutexLock(&p->mutex);
    // Only a first open resets the object; a further open keeps the ring contents, the recorded
    // tasks and the mode bits.
    if (p->openCount == 0) qpos_clearPort(p);
    p->txBit = QPOS_COM_TX_BIT(number);
    p->rxBit = QPOS_COM_RX_BIT(number);
    FRM_MutexUnlock(&p->mutex);
    if (number == 1 && !KSF_SysChipLineHeld()) {
        // Static, so the string handed on stays valid after this function returns.
        static char name[KRN_COMM_NAME_SIZE];
        if (KSF_CfgGetStringCopy("Kavex:ReceiverComPortName", name, sizeof name)) KRN_SetGmlPortName(name);
    }
    if (KRN_OpenComm(&p->comm, number, 115200) == 0) {
        FRM_MutexLock(&p->mutex);
        p->mode |= QPOS_COM_MODE_LINE;
        p->openCount++;
        p->id = number;
        FRM_MutexUnlock(&p->mutex);
        return p;
    }
    // Only object 0 has the service to fall back on; the others fail when their device cannot be
    // opened.
    if (number != 0) return nullptr;
    FRM_MutexLock(&p->mutex);
    p->mode |= QPOS_COM_MODE_SERVICE;
    FRM_MutexUnlock(&p->mutex);
    // The purge takes the service lock, which comes before this object's
    // mutex: it runs with the mutex released.
    KSF_SvcSerPurgeQueue();
    // The line bit can still be set here if the object was already open on a device, since no
    // reset took place. The failed open is then reported and not counted.
    if (p->mode & QPOS_COM_MODE_LINE) return nullptr;
    FRM_MutexLock(&p->mutex);
    p->openCount++;
    p->id = number;
    FRM_MutexUnlock(&p->mutex);
    return p;
}

QPOS_COM_API int QPOS_CloseCom(QPOS_COM_PORT *p)
{
    if (!qpos_valid(p)) return -1;
    KRN_TraceF("INFO: QPOS_CloseCom(dev->id = %d)\n", (int)p->id);
    FRM_MutexLock(&p->mutex);
    // The count drops before the tasks are signalled: their wait loops test openCount, and a task
    // woken earlier could find the object still open and go back to sleep.
    p->openCount--;
    FRM_MutexUnlock(&p->mutex);
    if (p->mode & QPOS_COM_MODE_LINE) KRN_CloseComm(&p->comm);
    if (p->writingTask && p->writingTask->task) QPOS_SetSignal(p->writingTask->task, QPOS_SIG_KERNEL);
    if (p->readingTask && p->readingTask->task) QPOS_SetSignal(p->readingTask->task, QPOS_SIG_KERNEL);
    return 0;
}

QPOS_COM_API int QPOS_SetComSpeed(QPOS_COM_PORT *p, uint32_t speed)
{
    if (!qpos_valid(p)) return -1;
    // Keeps the cast below from turning a large value negative: 0x80000000 would become
    // -2147483648.
    if (speed > INT32_MAX) speed = INT32_MAX;
    if (p->mode & QPOS_COM_MODE_SERVICE) return 0;   // client ports have no speed
    if (p->mode & QPOS_COM_MODE_LINE) return KRN_SetCommSpeed(&p->comm, (int32_t)speed) == 0 ? 0 : -1;
    return -1;
}

// Waits for the kernel's wake-up until the request has ended or the object
// was closed.
static void qpos_waitRequest(QPOS_COM_PORT *p, KRN_COMM_REQUEST *req)
{
    do {
        QPOS_WaitSignal(QPOS_SIG_KERNEL);
    } while (p->openCount > 0 && KRN_CommPending(&p->comm, req));
}

// A null port never delivers input: the reader waits until the object is
// closed.
static void qpos_waitClosed(QPOS_COM_PORT *p)
{
    do {
        QPOS_WaitSignal(QPOS_SIG_KERNEL);
    } while (p->openCount > 0 && p->comm.nullPort);
}

QPOS_COM_API int QPOS_WriteCom(QPOS_COM_PORT *p, const void *data, int16_t length, uint16_t flags)
{
    if (!qpos_valid(p) || !data || length < 1 || length > QPOS_COM_BUFFER) return -1;
    const uint8_t *src = (const uint8_t *)data;
    if (flags & QPOS_COM_SWAP) {
        // Pairs only: an odd length would send a stale byte in place of its last one.
        if (length % 2) return -1;
        // The swap is done in the object's own buffer because the caller's data is const. Its 4096
        // bytes match the length limit checked above; 01 02 03 04 goes out as 02 01 04 03.
        memcpy(p->swap, data, (size_t)length);
        qpos_swapPairs(p->swap, length);
        src = p->swap;
    }
    if (p->openCount <= 0) return -1;
    bool ok = false;
    if (p->mode & QPOS_COM_MODE_LINE) {
        p->writeRequest = KRN_COMM_REQUEST{length, (uint8_t *)src, p->txBit, 0, -1};
        // Stored before the request starts, so that a completion reported at once already finds
        // the task to wake.
        p->writingTask = g_pCurrFiber;
        // A result of 1 means the request is still running and must be waited for; a negative one
        // is a failure. In the other cases the request's status decides.
        int r = KRN_WriteComm(&p->comm, &p->writeRequest);
        if (r == 1) qpos_waitRequest(p, &p->writeRequest);
        p->writingTask = nullptr;
        ok = r >= 0 && p->writeRequest.status == 0;
    } else if (p->mode & QPOS_COM_MODE_SERVICE) {
        int32_t count = 0;
        ok = KSF_SvcSerWrite(src, length, &count) != 0;
    }
    return ok ? 0 : -1;
}

// Service mode read.  The mark that a task waits (the read request's signal
// bits and the reading task) stays set from the start to the end of the read,
// so that input reported while the task is inside the service read still
// wakes it.
static int qpos_readService(QPOS_COM_PORT *p, uint8_t *buf, int32_t length, bool gap)
{
    if (p->openCount <= 0) return -1;
    // The gap timer wakes the task like input does; it restarts with every byte.
    QPOS_TIMER timer{};
    if (gap) {
        QPOS_InitTimer(&timer, QPOS_COM_GAP_MS, 0, thisTask, QPOS_SIG_KERNEL);
        QPOS_AddTimer(&timer);
    }
    int result = 0;
    FRM_MutexLock(&p->mutex);
    p->readRequest.signalBits = p->rxBit;
    p->readingTask = g_pCurrFiber;
    int32_t got = 0;
    // The mutex is held at the top of each pass and at both breaks, which the code after the loop
    // relies on. The ring is emptied before the clients are asked.
    while (got < length) {
        if (p->ringRead != p->ringWrite) {
            // Takes only the stretch up to the write index or the end of the ring. With ringRead
            // 4090, ringWrite 10 and 16 bytes wanted, the first pass copies 6 and wraps ringRead
            // to 0, the second copies 10.
            int32_t run = (p->ringWrite > p->ringRead ? p->ringWrite : QPOS_COM_BUFFER) - p->ringRead;
            if (run > length - got) run = length - got;
            memcpy(buf + got, p->ring + p->ringRead, (size_t)run);
            got += run;
            p->ringRead = (p->ringRead + run) % QPOS_COM_BUFFER;
            if (gap) {
                timer.remaining = QPOS_COM_GAP_MS;
                QPOS_StartTimer(&timer);
            }
            continue;
        }
        // Released because the service read takes the service lock, which must come before this
        // mutex.
        FRM_MutexUnlock(&p->mutex);
        int32_t count = 0;
        if (!KSF_SvcSerRead(buf + got, length - got, &count, gap)) count = 0;
        if (count < 0) count = 0;
        if (count > length - got) count = length - got;
        FRM_MutexLock(&p->mutex);
        got += count;
        if (got >= length) break;
        if (gap && count > 0) {
            timer.remaining = QPOS_COM_GAP_MS;
            QPOS_StartTimer(&timer);
        }
        // The ring is tested again because KSF_SysSendNMEA may have filled it while the mutex was
        // free; such bytes are taken in the next pass instead of being lost to a timeout.
        if (gap && !timer.active && p->ringRead == p->ringWrite) {
            result = QPOS_COM_TIMEOUT;
            break;
        }
        // Input arriving between this release and the wait still raises the signal, since the read
        // request's bits remain set.
        FRM_MutexUnlock(&p->mutex);
        QPOS_WaitSignal(QPOS_SIG_KERNEL);
        if (p->openCount <= 0) {   // closed meanwhile
            if (gap) QPOS_RemoveTimer(&timer);
            return -1;
        }
        FRM_MutexLock(&p->mutex);
    }
    p->readRequest.signalBits = 0;
    p->readingTask = nullptr;
    FRM_MutexUnlock(&p->mutex);
    if (gap) QPOS_RemoveTimer(&timer);
    return result;
}

// Clears the first two bytes before any check, so a failed call does not leave old data there. A
// timeout returns before the pad byte and the swap are applied.
QPOS_COM_API int QPOS_ReadCom(QPOS_COM_PORT *p, void *buffer, int16_t length, uint16_t flags)
{
    uint8_t *buf = (uint8_t *)buffer;
    if (buf) {
        buf[0] = 0;
        if (length > 1) buf[1] = 0;
    }
    if (!qpos_valid(p) || !buf || length < 1) return -1;
    int result = -1;
    if (p->mode & QPOS_COM_MODE_SERVICE && !(p->mode & QPOS_COM_MODE_LINE)) {
        if (p->openCount <= 0) return -1;
        result = qpos_readService(p, buf, length, (flags & QPOS_COM_GAP) != 0);
        if (result < 0 && p->openCount <= 0) return -1;
        if (result == QPOS_COM_TIMEOUT) return result;
    } else if (p->mode & QPOS_COM_MODE_LINE) {
        if (p->openCount <= 0) return -1;
        p->readRequest = KRN_COMM_REQUEST{length, buf, p->rxBit, 0, -1};
        p->readingTask = g_pCurrFiber;
        // Read before the request starts, so the choice of wait follows the port's state at that
        // moment.
        bool nullLine = p->comm.nullPort;
        int r = KRN_ReadComm(&p->comm, &p->readRequest);
        if (r == 1) {
            if (nullLine)
                qpos_waitClosed(p);
            else
                qpos_waitRequest(p, &p->readRequest);
        }
        // A short transfer counts as a failure: the caller gets the full length or -1.
        result = (r >= 0 && p->readRequest.status == 0 && p->readRequest.transferred == length) ? 0 : -1;
        p->readRequest.buffer = nullptr;
        p->readRequest.signalBits = 0;
        p->readingTask = nullptr;
    } else {
        return -1;
    }
    // The pad goes in before the swap, which moves it: a 3-byte read of AA BB CC becomes AA BB CC
    // 00 and then BB AA 00 CC.
    if (length % 2) buf[length] = 0;
    if (result == 0 && (flags & QPOS_COM_SWAP)) qpos_swapPairs(buf, length);
    return result;
}

QPOS_COM_API int QPOS_ComLost(QPOS_COM_PORT *p)
{
    return qpos_valid(p) && p->openCount > 0 && (p->mode & QPOS_COM_MODE_LINE) && KRN_CommLost(&p->comm);
}

// Kinds 0, 1 and 6 map to slots 0, 1 and 2; others are refused. The first open of an object clears
// the slots, so a registration made before it is lost.
QPOS_COM_API int QPOS_UART_settask(QPOS_COM_PORT *p, uint16_t kind, uint16_t signal, QPOS_TASK *task)
{
    if (!qpos_valid(p)) return -1;
    int slot = kind == 0 ? 0 : kind == 1 ? 1 : kind == 6 ? 2 : -1;
    if (slot < 0) return -1;
    p->reg[slot].task = task;
    p->reg[slot].signal = signal;
    return 0;
}

// ---- service side ------------------------------------------------------------------
// Object 0 with its mutex held when it is open in service mode, else null.
static QPOS_COM_PORT *qpos_lockServicePort(void)
{
    QPOS_COM_PORT *p = &serialPorts[0];
    qpos_mutexesReady();
    FRM_MutexLock(&p->mutex);
    if (p->openCount <= 0 || !(p->mode & QPOS_COM_MODE_SERVICE) || (p->mode & QPOS_COM_MODE_LINE)) {
        FRM_MutexUnlock(&p->mutex);
        return nullptr;
    }
    return p;
}

int KSF_SysSendNMEA(const char *text)
{
    if (!text) return -1;
    QPOS_COM_PORT *p = qpos_lockServicePort();
    if (!p) return -1;
    int32_t held = (p->ringWrite - p->ringRead + QPOS_COM_BUFFER) % QPOS_COM_BUFFER;
    // One byte always stays free, so equal indexes can only mean an empty ring. With ringRead 4000
    // and ringWrite 100, held is 196 and room is 3899.
    int32_t room = QPOS_COM_BUFFER - 1 - held;
    size_t len = strlen(text);
    // Compared as size_t before the cast to int32_t, so a huge length cannot wrap. The text is
    // taken whole or not at all.
    if (len > (size_t)room) {
        KRN_TraceF("\nERROR: KavexSendNmea() virtual serial port %d buffer would overflow, ignoring command\n\n", 0);
        FRM_MutexUnlock(&p->mutex);
        return -1;
    }
    int32_t n = (int32_t)len;
    // Splits the copy at the ring's end: with ringWrite 4090 and 10 bytes, 6 go to the end, 4 to
    // the start, and ringWrite becomes 4. The terminating zero is not stored.
    int32_t first = QPOS_COM_BUFFER - p->ringWrite;
    if (first > n) first = n;
    memcpy(p->ring + p->ringWrite, text, (size_t)first);
    memcpy(p->ring, text + first, (size_t)(n - first));
    p->ringWrite = (p->ringWrite + n) % QPOS_COM_BUFFER;
    if (p->readRequest.signalBits) KRN_SetSignal(p->readRequest.signalBits);
    FRM_MutexUnlock(&p->mutex);
    return 0;
}

// Carries no data: the woken reader fetches the input itself through KSF_SvcSerRead. When no read
// is waiting the bits are 0, nothing is signalled and the result is still 0.
int KSF_SysNotifyRxChar(void)
{
    QPOS_COM_PORT *p = qpos_lockServicePort();
    if (!p) return -1;
    if (p->readRequest.signalBits) KRN_SetSignal(p->readRequest.signalBits);
    FRM_MutexUnlock(&p->mutex);
    return 0;
}

// The callback is not stored, so it is never called from here.
int KSF_SysRegisterCallback(KSF_SYS_CALLBACK)
{
    KRN_TraceF("WARNING: KSF_SysRegisterCallback: ignored.. directly calling KSF_Svc functions\n");
    return 1;
}

int KSF_SysUnregisterCallback(void)
{
    KRN_TraceF("WARNING: KSF_SysUnregisterCallback: ignored.. directly calling KSF_Svc functions\n");
    return 1;
}
