// Storable application: start and stop, the "Sapp" and "Reclaim" tasks, the
// request queue with its ring allocator, replies, info and status messages.
#include "sapp.h"

#include <cstring>

#include "fsh.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "sapp_internal.h"

// Runs the storage service on its bus port with two tasks: SAPP_task takes messages and answers
// them, SAPP_reclaimTask does the slow flash work. The flags in SAPPSubsData tie them together:
// while a busy flag is set, ordinary requests are parked in the ring, and the worker clears the
// flag before it signals SAPP_SIG_DONE, so that they are served next. The same ring holds replies,
// which expire by age. Init_Subsystem_SAPP prepares the file system before it creates the tasks;
// Stop_Subsystem_SAPP sets the stop flag before it wakes both.
SAPP_SUBS_DATA SAPPSubsData;
EETP_INTERFACE EETP_interface;
ESP_INTERFACE ESP_interface;

namespace {

// State in the low four bits of an entry's stamp; the upper 28 bits are its time in ms, rounded
// down to 16. A parked request goes from STATIC to SERVING to FREE; a reply is TIMED until it has
// aged out.
enum : uint16_t { RING_FREE = 0, RING_STATIC = 1, RING_TIMED = 2, RING_SERVING = 3 };

uint32_t stamp_of(const uint16_t* e) { return qbp_get32(e, 0); }
// e[4] is the length word of the message behind the two stamp words. Stamp and three header words
// are added and the sum made even, which keeps the stamps 32-bit aligned: lengths 4 and 5 both
// give 10.
uint16_t entry_words(const uint16_t* e) { return (uint16_t)((e[4] + 6) & ~1u); }

bool traced(uint32_t bits) { return (Trace_LogLevel & bits) != 0; }

void send_record(uint16_t id, uint16_t words) {
    static uint16_t registration[36], subscription[13];
    uint16_t* rec = words == 36 ? registration : subscription;
    QBP_InitQbpMsg(rec, words, id, SAPP_PORT);
    if (words == 36) {
        qbp_put_text(rec, 3, 66, "Sapp");
    } else {
        static const uint16_t ids[8] = {0x020D, 0x0805, 0x020B, 0x0101, 0x080A, 0x0201, 0x0304, 0x0210};
        for (int i = 0; i < 8; ++i) rec[3 + i] = ids[i];
    }
    sapp_send(rec);
}

void dispatch(uint16_t* m);

}  // namespace

void sapp_send(uint16_t* message) {
    if (message && message[0] != 0) QBP_SendQbpMsg(message);
}

uint32_t sapp_now(void) { return QPOS_getms(); }

int QBP_InitQbpMsgData(uint16_t* message, uint16_t dataWords, uint16_t id, uint16_t port) {
    QBP_InitQbpMsg(message, (uint16_t)(dataWords + 3), id, port);
    return 1;
}

void SAPP_registerSub(uint16_t id) { send_record(id, 36); }
void SAPP_subscribeSub(uint16_t id) { send_record(id, 13); }

void SAPP_sendInfoMsg(uint16_t id) {
    if (id != QBPMSG_INFO_STARTED && id != QBPMSG_INFO_READY) return;
    uint16_t* m = SAPPSubsData.info;
    QBP_InitQbpMsg(m, 4, id, SAPP_PORT);
    m[3] = 0;
    sapp_send(m);
}

// ------------------------------------------------------------ ring allocator

void QBPRING_init(QBP_RING* ring, uint16_t* storage, uint16_t words) {
    // An even size matches the even entry sizes. With wrap equal to end, no tail is being skipped.
    words = (uint16_t)(words & ~1u);
    ring->begin = ring->read = ring->write = storage;
    ring->end = ring->wrap = storage + words;
}

// Counts one contiguous stretch, as an entry is not split across the end: the gap before read, or
// the larger of tail and head. One word is held back because write equal to read means empty; a
// fresh ring of 800 gives 799.
uint16_t QBPRING_getAvailableSpace(const QBP_RING* r) {
    long n;
    if (r->write < r->read) {
        n = (r->read - r->write) - 1;
    } else {
        long a = r->end - r->write, b = r->read - r->begin;
        n = (a > b ? a : b) - 1;
    }
    return (uint16_t)(n < 0 ? 0 : n);
}

// Makes room for need words at write: retires finished entries from the front, moves write to the
// start if the tail is too short, and otherwise sleeps until the oldest reply expires. Gives 0
// when waiting cannot help.
int QBPRING_waitSpace(QBP_RING* r, uint16_t need) {
    uint32_t now = sapp_now();
    for (;;) {
        for (int guard = 0; r->read != r->write && guard < SAPP_RING_WORDS; ++guard) {
            // The front has reached the skipped tail, so reading goes on at the start and the full
            // length is valid again.
            if (r->read >= r->wrap) {
                r->read = r->begin;
                r->wrap = r->end;
                continue;
            }
            uint32_t st = stamp_of(r->read);
            uint16_t type = (uint16_t)(st & 0xF);
            if (type == RING_STATIC || type == RING_SERVING) break;
            // Unsigned subtraction survives a wrap of the ms counter. As the stamp is rounded
            // down, a reply may go up to 15 ms early: made at 1007 it is stamped 992 and expires
            // at 2024.
            if (type == RING_TIMED && (uint32_t)(now - (st & ~0xFu)) < SAPP_REPLY_KEEP_MS) break;
            // Only the stamp is cleared; the length word stays, and the next line needs it to step
            // over the entry.
            qbp_put32(r->read, 0, 0);
            r->read += entry_words(r->read);
        }
        if (QBPRING_getAvailableSpace(r) >= need) {
            // Example with offsets: write 700, read 300, need 150. The tail has 100 words, the
            // head 300, so wrap becomes 700 and the entry starts at 0.
            if (r->write >= r->read && r->write + need > r->end) {
                r->wrap = r->write;
                r->write = r->begin;
            }
            return 1;
        }
        if (r->read == r->write) return 0;
        uint32_t st = stamp_of(r->read);
        // A parked request at the front is freed only by the progress of SAPP_task, so sleeping
        // here on its behalf would not end.
        if ((st & 0xF) != RING_TIMED) return 0;
        uint32_t age = now - (st & ~0xFu);
        if (age < SAPP_REPLY_KEEP_MS) QPOS_Delay(SAPP_REPLY_KEEP_MS - age);
        now = sapp_now();
        // A delay cut short by another wake-up is simply repeated.
    }
}

// n is the message length without its three header words. It is stored where the message keeps its
// own length word, so a caller that later changes that word also changes how far the ring walks.
// The result points past the stamp.
uint16_t* QBPRING_malloc(QBP_RING* r, uint16_t n, uint16_t type) {
    uint16_t size = (uint16_t)((n + 6) & ~1u);
    if (size > SAPP_RING_WORDS || !QBPRING_waitSpace(r, size)) return nullptr;
    uint16_t* e = r->write;
    r->write += size;
    qbp_put32(e, 0, (sapp_now() & ~0xFu) | type);
    e[4] = n;
    return e + 2;
}

// Finds the oldest parked request without moving read. Marking it SERVING keeps waitSpace from
// reusing it and a second call from returning it.
uint16_t* QBPRING_getStatic(QBP_RING* r) {
    uint16_t* p = r->read;
    for (int guard = 0; p != r->write && guard < SAPP_RING_WORDS; ++guard) {
        if (p >= r->wrap) {
            p = r->begin;
            continue;
        }
        uint32_t st = stamp_of(p);
        if ((st & 0xF) == RING_STATIC) {
            // Kept reserved while it is served; released afterwards.
            qbp_put32(p, 0, (st & ~0xFu) | RING_SERVING);
            return p + 2;
        }
        p += entry_words(p);
    }
    return nullptr;
}

void QBPRING_release(QBP_RING* r, uint16_t* message) {
    // Null and messages from outside the ring are ignored, so callers need not know where a
    // message came from.
    if (!message || message < r->begin + 2 || message >= r->end) return;
    uint16_t* e = message - 2;
    // The entry is only marked free here; its space comes back when waitSpace next passes it.
    if ((stamp_of(e) & 0xF) == RING_SERVING) qbp_put32(e, 0, 0);
}

// ------------------------------------------------------------ queue and replies

int SAPP_inputStore(uint16_t* m) {
    // Nothing to park counts as success, which lets the input handler pass on a null message.
    if (!m) return 0;
    SAPP_SUBS_DATA& d = SAPPSubsData;
    // The feature's own buffer gets the first chance; the ring is used only when it does not take
    // the message.
    if (ESP_interface.ESPFS_storeInbuff && ESP_interface.ESPFS_storeInbuff(m) == 0) return 0;
    qbp_put32(d.status, 12, sapp_now());
    d.status[14]++;
    uint16_t* e = QBPRING_malloc(&d.ring, m[2], RING_STATIC);
    if (!e) {
        QPOS_AssertHandler(45, "SAPP_inputBuffer", 16);
        d.droppedRequests++;
        KRN_TraceF("SAPP: request 0x%04x from port %u dropped, queue full (%u dropped)\n", (unsigned)m[0],
                   (unsigned)(m[1] & QBP_FLAG_SENDER_MASK), (unsigned)d.droppedRequests);
        return -1;
    }
    memcpy(e, m, ((size_t)m[2] + 3) * 2);
    return 0;
}

// Chooses what to serve next. While the worker is busy the new message is parked and null
// returned; otherwise the oldest request parked in the ring goes first and the new one queues
// behind it.
uint16_t* SAPP_inputMsgHandler(uint16_t* m) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    if (d.flags & SAPP_F_BUSY) {
        if (SAPP_inputStore(m) != 0) QPOS_AssertHandler(110, "SAPP_inputBuffer", 16);
        return nullptr;
    }
    uint16_t* p = QBPRING_getStatic(&d.ring);
    if (p) {
        // Recorded so that SAPP_task can release the entry after dispatch; the request is served
        // in place, not from a copy.
        d.serving = p;
        if (SAPP_inputStore(m) != 0) QPOS_AssertHandler(122, "SAPP_inputBuffer", 16);
        return p;
    }
    if (m) return m;
    if (ESP_interface.ESPFS_readInbuff) return ESP_interface.ESPFS_readInbuff();
    return nullptr;
}

uint16_t* SAPP_mallocQbp(uint16_t dataWords, uint16_t id, uint16_t word3, uint16_t word5, uint16_t flags) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    // Words 3 to 5 precede the payload and count as data, so the payload starts at word 6.
    uint16_t n = (uint16_t)(dataWords + 3);
    uint16_t* buf = nullptr;
    if (flags & 0x08) {
        // The fixed buffer holds 64 words, so at most 58 payload words fit. It is a single buffer:
        // the next such reply overwrites it.
        if (dataWords + 6 <= 64) buf = d.p2p;
    } else {
        if ((flags & 0x10) && ESP_interface.ESPFS_mallocReplybuff) buf = ESP_interface.ESPFS_mallocReplybuff();
        // Fallback when the feature has no buffer to give. The reply stays in the ring for about
        // SAPP_REPLY_KEEP_MS, with no release by the sender.
        if (!buf && dataWords < SAPP_RING_WORDS) buf = QBPRING_malloc(&d.ring, n, RING_TIMED);
    }
    if (!buf) {
        QPOS_AssertHandler(63, "SAPP_malloc", 11);
        d.status[15]++;
        return nullptr;
    }
    QBP_InitQbpMsgData(buf, n, id, SAPP_PORT);
    buf[3] = word3;
    buf[5] = word5;
    return buf;
}

// ------------------------------------------------------------ periodic work

void SAPP_periodicMessaging(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    d.epoch++;
    // True once in 512 calls: at epoch 128, then 640, and so on. The 16-bit wrap keeps the rhythm,
    // as 65536 is a multiple of 512.
    if ((d.epoch & 0x1FF) == 0x080) SAPP_cacheSend(9, 0, 0x0200);
    d.status[3] = (uint16_t)FSH_SystemStatus(0, d.flashReserve);
    sapp_send(d.status);
}

void SAPP_checkReclaim(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    if (!(d.flags & SAPP_F_RECLAIM) && (d.flags & SAPP_F_ACTIVE) && FSH_SystemStatus(0, d.flashReserve) >= 800) {
        // Set before the signal, so that requests are parked from here until the worker clears it.
        d.flags |= SAPP_F_RECLAIM;
        QPOS_SetSignal(&d.reclaimTask, SAPP_SIG_RECLAIM);
    }
    int interval = FSH_getFlushInterval();
    uint32_t now = sapp_now();
    // The interval is in seconds: 30 means more than 30000 ms since the last flush. Zero or less
    // turns the timed flush off.
    if (!(d.flags & SAPP_F_FLUSH) && (d.flags & SAPP_F_DIRTY) && interval > 0 &&
        (int32_t)(now - d.lastFlush) > interval * 1000) {
        d.lastFlush = now;
        // Cleared before the flush starts, so a change made afterwards marks the data dirty again
        // for the next interval.
        d.flags &= ~SAPP_F_DIRTY;
        d.flags |= SAPP_F_FLUSH;
        QPOS_SetSignal(&d.reclaimTask, SAPP_SIG_FLUSH);
    }
}

void SAPP_FshFill(void) {
    if (traced(0x10001800)) KRN_TraceF("FSH : Filling\n");
    // Each pass opens, writes two words and closes; the first failed open or write ends the
    // filling, at the latest after 4000 passes.
    for (uint16_t n = 0; n < 4000; ++n) {
        FSH_FILE_HANDLE* h = nullptr;
        if (FSH_Open(0, SAPP_FILE_FILL, FSH_MODE_W, &h) != 0) break;
        SAPPSubsData.file = h;
        uint16_t w[2] = {n, 0};
        int r = FSH_Write(0, w, 2, h);
        FSH_Close(0, h);
        SAPPSubsData.file = nullptr;
        if (r < 1) break;
    }
}

// ------------------------------------------------------------ tasks

void SAPP_reclaimTask(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    for (;;) {
        uint16_t sig = QPOS_WaitSignal(SAPP_SIG_RECLAIM | SAPP_SIG_EE_FINISH | SAPP_SIG_FLUSH);
        // Tested before the signal bits, because the stop uses SAPP_SIG_RECLAIM merely to wake
        // this task.
        if (d.flags & SAPP_F_STOP) return;
        if (sig & SAPP_SIG_EE_FINISH) {
            if (EETP_interface.EEFS_finish) EETP_interface.EEFS_finish();
            d.flags &= ~SAPP_F_EE_FINISH;
            QPOS_SetSignal(&d.sappTask, SAPP_SIG_DONE);
        }
        if (sig & SAPP_SIG_RECLAIM) {
            if (traced(0x10001800)) KRN_TraceF("Reclaiming\n");
            qbp_put32(d.status, 4, sapp_now());
            FSH_Reclaim(0, 1);
            qbp_put32(d.status, 6, sapp_now());
            if (traced(0x10001800)) KRN_TraceF("Reclaiming Done!\n");
            // Cleared before the signal: if SAPP_task woke with the flag still set, it would leave
            // the parked requests waiting.
            d.flags &= ~SAPP_F_RECLAIM;
            QPOS_SetSignal(&d.sappTask, SAPP_SIG_DONE);
        }
        if (sig & SAPP_SIG_FLUSH) {
            qbp_put32(d.status, 8, sapp_now());
            FSH_Flush();
            qbp_put32(d.status, 10, sapp_now());
            d.flags &= ~SAPP_F_FLUSH;
            QPOS_SetSignal(&d.sappTask, SAPP_SIG_DONE);
        }
    }
}

namespace {

// Messages handled at once, even while the worker is busy or older requests are parked.
bool bypasses(const uint16_t* m) {
    switch (m[0]) {
        case QBPMSG_SYNCHRONIZE:
        case QBPMSG_REGISTRATION:
        case QBPMSG_INFO_START_ACK:
        case QBPMSG_TRACK:
        case QBPMSG_PROTO_EETP: return true;
        // The length test makes sure that word 4 exists before its top bit is read.
        case QBPMSG_DATA_CFG: return m[2] >= 2 && (m[4] & 0x8000);
        default: return false;
    }
}

// Extended-ephemeris store: answered from a buffer of our own; "stored" only
// when a store behind the entry exists.
void ee_store(uint16_t* m) {
    int r = EETP_interface.EEFS_store ? EETP_interface.EEFS_store(m) : -1;
    bool stored = r == 0 && EETP_interface.EEFS_storage_start != nullptr;
    uint16_t* a = SAPP_mallocQbp(0, QBPMSG_DATA_EETP_STORE_RESPONSE, 22, m[2] >= 3 ? m[5] : 0, 0);
    if (!a) return;
    a[1] |= QBP_FLAG_FIRST_ONLY;
    a[4] = stored ? 1 : 3;
    sapp_send(a);
}

void dispatch(uint16_t* m) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    switch (m[0]) {
        case QBPMSG_DATA_CFG:
        case QBPMSG_DATA_FILE_REQUEST:
        case QBPMSG_DATA_FILE_REQUEST_APP: SAPP_processRequest(m); break;
        case QBPMSG_SYNCHRONIZE:
            SAPP_subscribeSub(QBPMSG_SUBSCRIBE);
            SAPP_sendInfoMsg(QBPMSG_INFO_READY);
            break;
        case QBPMSG_REGISTRATION: SAPP_sendInfoMsg(QBPMSG_INFO_READY); break;
        case QBPMSG_TRACK:
            // Tracking allows checkReclaim to start reclaims on its own.
            d.flags |= SAPP_F_ACTIVE;
            SAPP_periodicMessaging();
            break;
        case QBPMSG_PROTO_EETP: ee_store(m); break;
        case QBPMSG_INFO_RECLAIM:
            d.flags |= SAPP_F_ACTIVE;
            SAPP_FshFill();
            // Requested directly, without the fill level that checkReclaim asks for.
            d.flags |= SAPP_F_RECLAIM;
            QPOS_SetSignal(&d.reclaimTask, SAPP_SIG_RECLAIM);
            break;
        case QBPMSG_INFO_START_ACK: SAPP_cacheSend(9, 0, 0x0200); break;
        default: QPOS_AssertHandler(162, "SAPP_task", 9); break;
    }
}

}  // namespace

void SAPP_task(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    QPOS_InitPort(&d.port, SAPP_SIG_PORT, &d.sappTask);
    QBP_SetSubsQbpPort(SAPP_PORT, &d.port);
    QBPRING_init(&d.ring, d.ringStorage, SAPP_RING_WORDS);
    SAPP_configCacheInit();
    SAPP_subscribeSub(QBPMSG_SUBSCRIBE);
    SAPP_registerSub(QBPMSG_REGISTRATION);
    SAPP_sendInfoMsg(QBPMSG_INFO_STARTED);
    // Counts the first flush interval from the task's start instead of from zero.
    d.lastFlush = sapp_now();
    if (EETP_interface.EEFS_init) EETP_interface.EEFS_init();
    if (traced(0x10000800)) KRN_TraceF("SAPP started\n");

    while (!(d.flags & SAPP_F_STOP)) {
        QPOS_WaitSignal(SAPP_SIG_DONE | SAPP_SIG_PORT);
        if (d.flags & SAPP_F_STOP) break;
        for (;;) {
            uint16_t* m = nullptr;
            bool pending = QBP_IsMsgAvailable(SAPP_PORT) == 0;
            if (pending) {
                // A message of another kind is taken off the port and dropped; left there, it
                // would be found again on every pass.
                if (QBP_IsQbpMsg(SAPP_PORT) == -1) QBP_GetMsg(SAPP_PORT);
                else m = QBP_GetQbpMsg(SAPP_PORT);
            }
            // With no new message the handler still runs, so this loop also empties the queue of
            // parked requests.
            if (!(m && bypasses(m))) m = SAPP_inputMsgHandler(m);
            if (!m) {
                // Drain everything that arrived, parking it while the flash is busy.
                if (pending && !(d.flags & SAPP_F_STOP)) continue;
                break;
            }
            dispatch(m);
            // Released only now, since dispatch was still reading the request from the ring.
            if (d.serving) {
                QBPRING_release(&d.ring, d.serving);
                d.serving = nullptr;
            }
            SAPP_checkReclaim();
            if (d.flags & SAPP_F_STOP) break;
        }
    }
}

void SAPP_FshConfig(void) {
    FSH_CONFIGURATION& c = SAPPSubsData.fshConfig;
    c.reserved1 = 0;
    c.reserved2 = 0;
    // Three sectors without the prediction feature; days set to 5 gives 8. The user hook comes
    // last and can change the values.
    c.sectors = (int16_t)(3 + ESP_interface.days);
    c.flushInterval = 30;
    c.flushBlockSize = 2;
    USER_fsh_config(&c);
}

void Init_Subsystem_SAPP(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    memset(&d, 0, sizeof d);
    d.flashReserve = 10;
    QBP_InitQbpMsg(d.status, 16, QBPMSG_DEBUG_SAPP, SAPP_PORT);
    SAPP_FshConfig();
    bool ready = false;
    if (FSH_Init(&d.fshConfig) == 0) {
        FSH_FILE_HANDLE* h = nullptr;
        // The marker is written after all defaults, so a first start that was cut short finds none
        // and formats again.
        if (FSH_Open(0, SAPP_FILE_MARKER, FSH_MODE_R, &h) == 0) {
            ready = true;
            FSH_Close(0, h);
        }
    }
    if (!ready) {
        if (FSH_Format(0, 0) != 0) return;
        FSH_Init(&d.fshConfig);
        SAPP_InitializeFsh();
    }
    if (ESP_interface.ESPFS_init) ESP_interface.ESPFS_init();
    // Both tasks are created within this bracket because SAPP_task signals the reclaim task.
    QPOS_Forbid();
    bool ok = QPOS_CreateTask(&d.sappTask, "Sapp", SAPP_task, 39, 1000) == 0 &&
              QPOS_CreateTask(&d.reclaimTask, "Reclaim", SAPP_reclaimTask, 30, 400) == 0;
    d.tasksCreated = ok;
    if (!ok) Stop_Subsystem_SAPP();
    QPOS_Permit();
}

void Stop_Subsystem_SAPP(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    bool t = traced(TRACE_SAPP);
    if (t) KRN_TraceF("Stop_Subsystem_SA has been called\n");
    // A second call ends here, so the teardown runs once per start.
    if (d.flags & SAPP_F_STOP) return;
    if (EETP_interface.EEFS_deinit) EETP_interface.EEFS_deinit();
    d.flags |= SAPP_F_STOP;
    // Each task is sent a signal it waits for; the flag is already set, so it leaves its loop on
    // waking.
    QPOS_SetSignal(&d.sappTask, SAPP_SIG_PORT);
    QPOS_SetSignal(&d.reclaimTask, SAPP_SIG_RECLAIM);
    SAPP_subscribeSub(QBPMSG_UNSUBSCRIBE);
    if (t) KRN_TraceF("%s subsystem has unsubscribed from QBP messages.\n", "Sapp");
    SAPP_registerSub(QBPMSG_UNREGISTRATION);
    if (t) KRN_TraceF("%s subsystem has unregistered own QBP messages.\n", "Sapp");
    QBP_CleanSubsQbpPort(SAPP_PORT);
    if (t) KRN_TraceF("%s subsystem has cleaned QBP protocol.\n", "Sapp");
    FSH_DeInit();
    QPOS_Yield();
    if (t) KRN_TraceF("%s subsystem has finished.\n", "Sapp");
}
