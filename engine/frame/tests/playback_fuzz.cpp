// libFuzzer target over the playback record reader: the input is the
// content of a ".qbp" recording, read record by record until playback ends
// (and once more repeated to 16 KB).
// The kernel and the bus are small local stand-ins; every message replayed
// is read whole and checked against the message buffer it lives in.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "krn_trace.h"
#include "krn_upcalls.h"
#include "playback.h"
#include "qbp_bus.h"
#include "qbp_layout.h"
#include "qposlib.h"

uint32_t Trace_LogLevel = 0xFFFFFFFFu;

static const uint8_t* g_data;
static size_t g_size;
static uint32_t g_ms;
static uint32_t g_sum;
static uint32_t g_sent;

// ---- kernel and bus stand-ins ------------------------------------------------
uint32_t QPOS_getms(void) { return g_ms; }
void QPOS_addms(int32_t ms) { g_ms += (uint32_t)ms; }
void QPOS_HoldMs(uint32_t ms) { g_ms = ms; }
void QPOS_ReleaseMs(void) {}
void QPOS_Yield(void) {}
void QPOS_Delay(uint32_t) {}
int32_t FRM_ClientPending(void) { return 0; }
int _ksfsys_cancelled(void) { return 0; }
void QPOS_Forbid(void) {}
int QPOS_Permit(void) { return 0; }
void QPOS_AssertHandler(uint16_t line, const char* file, uint16_t length) {
    g_sum += line + length + (uint8_t)file[0];
}
void QPOS_DbgMsgF(const char* fmt, ...) {
    char t[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t, sizeof t, fmt, ap);
    va_end(ap);
}
void KRN_TraceF(const char*, ...) {}
char* KSF_CfgGetStringCopy(const char*, char*, uint32_t) { return nullptr; }
void USER_pgml_start_playback(void) {}
void USER_pgml_stop_playback(void) {}

void QBP_SendQbpMsg(uint16_t* msg) {
    const PGML_SUBS_DATA& d = PGMLSubsData;
    // A replayed message lies whole in the record buffer and is one of the
    // kinds playback sends on.
    if (msg >= d.msg && msg < d.msg + PGML_MSG_WORDS) {
        if (qbp_total_words(msg) > PGML_MSG_WORDS)
            __builtin_trap();
        uint16_t id = qbp_id(msg);
        bool known = (id >= 0x0201 && id <= 0x0205) || id == 0x0302 || id == 0x0408 ||
                     id == 0x0409 || id == 0x070B || id == 0x0701 || id == 0x0802 || id == 0x0809;
        if (!known)
            __builtin_trap();
        // Back into link order with its layout it gives the recorded words
        // (each pair low byte first on the file), which end 4 bytes before
        // the reader's position; a renamed notice differs in id and flags.
        static uint16_t link[PGML_MSG_WORDS];
        uint32_t n = qbp_total_words(msg);
        if (QBP_ConvertEndiannessN(link, msg, 0, n) != 0)
            __builtin_trap();
        long end = ftell(d.file);
        if (end < 0 || (size_t)end > g_size || (size_t)end < 4 + 2 * (size_t)n)
            __builtin_trap();
        const uint8_t* rec = g_data + end - 4 - 2 * n;
        for (uint32_t k = (id == 0x0802 || id == 0x0809) ? 2 : 0; k < n; ++k)
            if (link[k] != (uint16_t)(rec[2 * k] | (rec[2 * k + 1] << 8)))
                __builtin_trap();
        g_sent++;
    }
    for (uint32_t i = 0; i < qbp_total_words(msg); ++i) g_sum += msg[i];
}

// Receivers take every message at once: the pool never runs short.
int QBP_FreeSlots(void) { return QBP_POOL_SLOTS; }
int QBP_SlotsNeeded(const QbpMsg*) { return 1; }
int QBP_BufferHeld(const QbpMsg*) { return 0; }
int QBP_WaitSlotFreed(uint16_t) { return -1; }

void QBP_InitLinkState(QBP_LINK_STATE* link) {
    link->flags = 0;
    link->txSeq = 0x80;
    link->rxSeq = 0;
}
void QPOS_InitPort(QPOS_MSG_PORT*, uint16_t, QPOS_TASK*) {}
void QBP_SetSubsQbpPort(uint16_t, QPOS_MSG_PORT*) {}
int QBP_CleanSubsQbpPort(uint16_t) { return 0; }
uint16_t QPOS_WaitSignal(uint16_t) { return 0; }
void QPOS_SetSignal(QPOS_TASK*, uint16_t) {}
int QBP_IsMsgAvailable(uint16_t) { return -1; }
int QBP_IsQbpMsg(uint16_t) { return 0; }
QPOS_MSG* QBP_GetMsg(uint16_t) { return nullptr; }
QbpMsg* QBP_GetQbpMsg(uint16_t) { return nullptr; }
int QPOS_CreateTask(QPOS_TASK*, const char*, QPOS_TASK_ENTRY, int16_t, int16_t) { return 0; }

// Plays a recording until playback ends.
static void play(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f)
        return;
    PGML_SUBS_DATA& d = PGMLSubsData;
    memset(&d, 0, sizeof d);
    QBP_InitLinkState(&d.link);
    d.file = f;
    d.flags = PGML_F_PLAYING;
    g_ms = 0;
    // Every call takes at least one byte, or ends playback at the file's end.
    for (size_t pass = 0; (d.flags & PGML_F_PLAYING) && pass <= size + 1; ++pass)
        PGML_playback(&d.link);
    if (d.flags & PGML_F_PLAYING)
        __builtin_trap();
    if (d.file)
        __builtin_trap();
}

// The input as it is, then repeated to 16 KB, so that a record header in it
// meets enough bytes for the longest messages.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    play(data, size);
    static uint8_t big[16384];
    if (size >= 12 && size < sizeof big / 2) {
        for (size_t at = 0; at < sizeof big; at += size)
            memcpy(big + at, data, at + size <= sizeof big ? size : sizeof big - at);
        play(big, sizeof big);
    }
    return 0;
}
