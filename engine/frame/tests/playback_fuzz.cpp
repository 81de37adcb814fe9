// libFuzzer target over the playback record reader: the input is the
// content of a ".qbp" recording, read record by record until playback ends
// (and once more repeated to 16 KB).
// The kernel and the bus are small local stand-ins. Every message replayed
// is read whole, lies in the record buffer, and is exactly what playback's
// own replay table (PGML_sendMessage) makes of the recorded message: its
// words as the file holds them, converted with their byte-order layout.
// What the table itself must keep, rename or drop is checked by
// playback_test; the kinds it may post at all are learnt from it here.
//
// PLAYBACK_FUZZ_PLANT (for the oracle's own test) spoils every replayed
// message before the check: "kind" gives it a kind the table never posts,
// "word" changes its last word; either must trap.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../runtime/tests/qbp_catalogue.h"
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

// While set, QBP_SendQbpMsg only keeps what the replay table posts.
static bool g_asking;
static uint16_t g_posted[PGML_MSG_WORDS];
static uint32_t g_postedWords;
static int g_posts;
// Kinds (catalogue index) the replay table posts for some recorded message.
static bool g_tablePosts[QBP_NUM_IDS];

enum { PLANT_NONE, PLANT_KIND, PLANT_WORD };
static int g_plant = PLANT_NONE;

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
void FRM_PathRefused(int, const char*, const char*, const char*, const char*) {}
void FRM_PathUsed(int) {}
void USER_pgml_start_playback(void) {}
void USER_pgml_stop_playback(void) {}

[[noreturn]] static void fail(const char* why, const uint16_t* msg, uint16_t recordedId) {
    fprintf(stderr, "playback_fuzz: %s: posted QBPMSG 0x%04x (flags 0x%04x, %u words), recorded QBPMSG 0x%04x\n",
            why, (unsigned)qbp_id(msg), (unsigned)qbp_flags(msg), (unsigned)qbp_total_words(msg),
            (unsigned)recordedId);
    __builtin_trap();
}

// What the replay table posts for the host-order message m of n words:
// 1 with the posted words in g_posted, or 0 when it drops it.
static int table_posts(const uint16_t* m, uint32_t n) {
    static uint16_t copy[PGML_MSG_WORDS];
    memcpy(copy, m, 2u * n);
    g_asking = true;
    g_posts = 0;
    PGML_sendMessage(copy);
    g_asking = false;
    if (g_posts > 1)
        fail("the replay table posted one message twice", g_posted, qbp_id(m));
    return g_posts;
}

// Walks the catalogue with every sender port: the kinds the table posts.
static void learn_table(void) {
    qbp_each_catalogue_id([](uint16_t id) {
        for (uint16_t sender = 0; sender <= QBP_FLAG_SENDER_MASK; ++sender) {
            uint16_t m[4];
            QBP_InitQbpMsg(m, 4, id, sender);
            if (!table_posts(m, 4))
                continue;
            int i = qbp_id_index(qbp_id(g_posted));
            if (i < 0)
                fail("the replay table posted a kind outside the catalogue", g_posted, id);
            g_tablePosts[i] = true;
        }
    });
}

// A kind the table never posts (the first of the catalogue).
static uint16_t kind_never_posted(void) {
    uint16_t never = 0;
    qbp_each_catalogue_id([&never](uint16_t id) {
        if (!never && !g_tablePosts[qbp_id_index(id)])
            never = id;
    });
    return never;
}

// A message the reader posted from its record buffer.
static void check_replayed(uint16_t* msg) {
    const PGML_SUBS_DATA& d = PGMLSubsData;
    uint32_t n = qbp_total_words(msg);
    if ((size_t)(msg - d.msg) + n > PGML_MSG_WORDS)
        fail("not whole in the record buffer", msg, 0);
    if (g_plant == PLANT_KIND)
        msg[QBP_W_ID] = kind_never_posted();
    else if (g_plant == PLANT_WORD && n > QBP_HDR_WORDS)
        msg[n - 1] ^= 1u;
    // The recorded words (each pair low byte first on the file) end 4
    // bytes before the reader's position.
    long end = ftell(d.file);
    if (end < 0 || (size_t)end > g_size || (size_t)end < 4 + 2 * (size_t)n)
        fail("not where its record lies", msg, 0);
    const uint8_t* rec = g_data + end - 4 - 2 * n;
    static uint16_t recorded[PGML_MSG_WORDS];
    for (uint32_t k = 0; k < n; ++k)
        recorded[k] = (uint16_t)(rec[2 * k] | (rec[2 * k + 1] << 8));
    uint16_t recordedId = qbp_swap16(recorded[QBP_W_ID]);
    int i = qbp_id_index(qbp_id(msg));
    if (i < 0 || !g_tablePosts[i])
        fail("a kind the replay table never posts", msg, recordedId);
    // The record as the table gets it, and what the table posts for it.
    static uint16_t host[PGML_MSG_WORDS];
    if (QBP_ConvertEndiannessN(host, recorded, 1, n) != 0)
        fail("a record without a layout", msg, recordedId);
    if (!table_posts(host, n))
        fail("a record the replay table drops", msg, recordedId);
    if (g_postedWords != n || memcmp(g_posted, msg, 2u * n) != 0)
        fail("not what the replay table makes of the record", msg, recordedId);
    // Back into link order with its layout it gives the recorded words
    // after the header (id and flags are the table's).
    static uint16_t link[PGML_MSG_WORDS];
    if (QBP_ConvertEndiannessN(link, msg, 0, n) != 0)
        fail("a kind without a layout", msg, recordedId);
    for (uint32_t k = QBP_W_PLEN; k < n; ++k)
        if (link[k] != recorded[k])
            fail("not what was recorded", msg, recordedId);
    g_sent++;
}

void QBP_SendQbpMsg(uint16_t* msg) {
    if (g_asking) {
        uint32_t n = qbp_total_words(msg);
        if (n > PGML_MSG_WORDS)
            fail("the replay table posted more than a record buffer", msg, 0);
        memcpy(g_posted, msg, 2u * n);
        g_postedWords = n;
        g_posts++;
        return;
    }
    const PGML_SUBS_DATA& d = PGMLSubsData;
    if (msg >= d.msg && msg < d.msg + PGML_MSG_WORDS)
        check_replayed(msg);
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* plant = getenv("PLAYBACK_FUZZ_PLANT");
    if (plant && strcmp(plant, "kind") == 0)
        g_plant = PLANT_KIND;
    else if (plant && strcmp(plant, "word") == 0)
        g_plant = PLANT_WORD;
    learn_table();
    return 0;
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
