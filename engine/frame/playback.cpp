// Log playback: replays the chip's messages of a recorded ".qbp" file into
// the bus with their recorded timing.
#include "playback.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frm_client.h"
#include "krn_trace.h"
#include "ksf_sys.h"
#include "krn_upcalls.h"
#include "qbp_bus.h"
#include "qbp_layout.h"
#include "qposlib.h"

PGML_SUBS_DATA PGMLSubsData;
uint32_t PGML_unconverted;
char PGML_unconvertedFirst[PGML_FIRST_CHARS];
uint32_t PGML_skippedBytes;
uint32_t PGML_repeated;

namespace {

const char kPlaybackKey[] = "Kavex:PgmlPlaybackFile";
const uint16_t kRecordTail = 0x1234;

bool traced(uint32_t bits) { return (Trace_LogLevel & bits) != 0; }

PGML_EVENT_TAP g_eventTap = nullptr;

// Whether the reader stands where a record must begin: at the file's
// start, right after a whole record or after one whose sync is damaged.
// After skipped bytes it searches.
bool g_atRecordStart;

// The last whole record: where it ends (0: the file's start), and its
// time, sequence number and message (link order) to tell a repeat of it.
struct LastRecord {
    long end;
    bool known;
    uint16_t n;
    uint32_t time;
    uint16_t seq;
    uint16_t msg[PGML_MSG_WORDS];
};
LastRecord g_last;

// The bytes read since the last whole record that hold none: the damaged
// records seen among them, the first one described.
struct Stretch {
    uint32_t records;
    char first[PGML_FIRST_CHARS];
};
Stretch g_stretch;

void report(int event) {
    if (g_eventTap)
        g_eventTap(event);
    if (event == 10)
        USER_pgml_start_playback();
    else
        USER_pgml_stop_playback();
}

// Static messages of bus port 12: registration (plen 33) and subscription
// (plen 4, the single id 0x0709).
uint16_t g_registration[36];
uint16_t g_subscription[7];

void assert_at(uint16_t line, const char* file) {
    QPOS_AssertHandler(line, file, (uint16_t)(strlen(file) + 1));
}

// Reads count bytes of the file; the words hold them high byte first.
bool read_bytes(uint16_t* words, uint16_t count, int swap) {
    return QPOSLIB_readFile(PGMLSubsData.file, words, count, swap) == 0;
}

// The service wants the engine's run to end (a stop request or the
// service's end): the question the chip boot asks between its steps.
bool stop_requested() { return _ksfsys_cancelled() != 0; }

// Clients take every sentence: the next record (and the recorded clock)
// waits while output is held back for a client that is there to read it.
const uint32_t kClientWaitMs = 20;

void wait_for_clients() {
    while (FRM_ClientPending() > 0 && !(PGMLSubsData.flags & PGML_F_STOP) && !stop_requested())
        QPOS_Delay(kClientWaitMs);
}

// A record whose frame holds at offset `at` of buf (len bytes): sync, a
// length of at least a header and at most a record buffer, and the tail
// where the length puts it. `swapped`: each byte pair exchanged.
bool record_at(const uint8_t* buf, size_t len, size_t at, bool swapped) {
    auto byte = [&](size_t k) { return buf[swapped ? (k ^ 1u) : k]; };
    if (at + 12 > len || byte(at) != 0xFC || byte(at + 1) != 0xD2)
        return false;
    size_t n = (size_t)byte(at + 2) << 8 | byte(at + 3);
    if (n < QBP_HDR_WORDS || n > PGML_MSG_WORDS || at + 12 + 2 * n > len)
        return false;
    size_t tail = at + 10 + 2 * n;
    return byte(tail) == 0x12 && byte(tail + 1) == 0x34;
}

}  // namespace

FILE* PGML_OpenFile(const char* path, char* why, size_t whySize) {
    if (why && whySize)
        why[0] = '\0';
    // Non-blocking: a FIFO without a writer must not hold the caller.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (why)
            snprintf(why, whySize, "%s", strerror(e));
        errno = e;
        return nullptr;
    }
    struct stat st;
    const char* kind = nullptr;
    if (fstat(fd, &st) != 0)
        kind = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        kind = "a directory";
    else if (S_ISFIFO(st.st_mode))
        kind = "a FIFO, not a regular file";
    else if (!S_ISREG(st.st_mode))
        kind = "not a regular file";
    FILE* f = kind ? nullptr : fdopen(fd, "rb");
    if (!f) {
        if (why)
            snprintf(why, whySize, "%s", kind ? kind : strerror(errno));
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return f;
}

int PGML_CheckFile(const char* path, char* why, size_t whySize) {
    FILE* f = PGML_OpenFile(path, why, whySize);
    if (!f)
        return errno == ENOENT ? PGML_FILE_MISSING : PGML_FILE_UNPLAYABLE;
    // The first record lies within the first record's size after any bytes
    // before it that the reader skips.
    static uint8_t buf[2 * (12 + 2 * PGML_MSG_WORDS)];
    size_t len = fread(buf, 1, sizeof buf, f);
    fclose(f);
    const char* bad = nullptr;
    if (len == 0) {
        bad = "empty";
    } else {
        bool found = false, swapped = false;
        for (size_t at = 0; at + 12 <= len && !found; ++at) {
            found = record_at(buf, len, at, false);
            swapped = swapped || record_at(buf, len, at & ~(size_t)1, true);
        }
        if (!found)
            bad = swapped ? "wrong byte order (each byte pair exchanged)" : "not a protocol log (no record)";
    }
    if (!bad)
        return PGML_FILE_OK;
    if (why)
        snprintf(why, whySize, "%s", bad);
    return PGML_FILE_UNPLAYABLE;
}

void PGML_SetEventTap(PGML_EVENT_TAP tap) { g_eventTap = tap; }

// ------------------------------------------------------------ file handle

FILE* QPOS_PgmlOpenHandle(void) {
    static char path[4096];
    if (!KSF_CfgGetStringCopy(kPlaybackKey, path, sizeof path) || path[0] == '\0')
        return nullptr;
    char why[96];
    FILE* f = PGML_OpenFile(path, why, sizeof why);
    if (!f)
        KRN_TraceF("ERROR: PGML: playback file %s cannot be played: %s\n", path, why);
    return f;
}

void QPOS_PgmlCloseHandle(FILE* file) {
    if (file)
        fclose(file);
}

// ------------------------------------------------------------ bus records

void PGML_registerSub(uint16_t id) {
    QBP_InitQbpMsg(g_registration, 36, id, PGML_BUS_PORT);
    qbp_put_text(g_registration, 3, 66, "Pgml");
    QBP_SendQbpMsg(g_registration);
}

void PGML_subscribeSub(uint16_t id) {
    QBP_InitQbpMsg(g_subscription, 7, id, PGML_BUS_PORT);
    g_subscription[3] = QBPMSG_GW_PGML_CONTROL;
    QBP_SendQbpMsg(g_subscription);
}

// ------------------------------------------------------------ start and stop

void PGML_startPlayback(void) {
    PGML_SUBS_DATA& d = PGMLSubsData;
    if (d.flags & PGML_F_PLAYING)
        return;
    d.file = QPOS_PgmlOpenHandle();
    g_atRecordStart = true;
    g_last.end = 0;
    g_last.known = false;
    g_stretch.records = 0;
    if (d.file)
        d.flags |= PGML_F_PLAYING;
    report(10);
}

namespace {
void end_stretch(long end, const uint16_t* seq);
long file_offset();
}  // namespace

void PGML_stopPlayback(void) {
    PGML_SUBS_DATA& d = PGMLSubsData;
    if (!(d.flags & PGML_F_PLAYING))
        return;
    // What was read after the last whole record holds none.
    end_stretch(file_offset(), nullptr);
    QPOS_PgmlCloseHandle(d.file);
    d.file = nullptr;
    d.flags &= (uint16_t)~PGML_F_PLAYING;
    if (traced(TRACE_LIFECYCLE))
        QPOS_DbgMsgF("PGML playback stopped.");
    report(11);
}

// ------------------------------------------------------------ replay

namespace {

enum ReplayAs { REPLAY_NONE, REPLAY_SAME, REPLAY_STOP, REPLAY_START };

// What the replay table makes of a recorded message.
ReplayAs replay_as(uint16_t id, uint16_t sender) {
    switch (id) {
    case QBPMSG_TRACK:
    case QBPMSG_SUBFRAME:
    case QBPMSG_RAW_NAVBITS:
    case QBPMSG_ACQ_SUCCESS:
    case QBPMSG_ACQ_FAILURE:
    case QBPMSG_PROTO_AGPS_IN:
    case QBPMSG_CFG_CONTROL:
    case QBPMSG_CFG_VERSION:
    case QBPMSG_RTC_READ:
    case QBPMSG_PPS_ACK:
        return REPLAY_SAME;
    case QBPMSG_NV_DATA:
        return sender == PGML_REPLAY_PORT ? REPLAY_SAME : REPLAY_NONE;
    case QBPMSG_INFO_STOP:
    case QBPMSG_INFO_STOP_ACK:
    case QBPMSG_INFO_STOP_NMEA:
        return REPLAY_STOP;
    case QBPMSG_INFO_START:
    case QBPMSG_INFO_START_ACK:
        return REPLAY_START;
    default:
        return REPLAY_NONE;
    }
}

// count records not replayed (damaged, or their message not converted):
// counted, and the first one described and traced.
void count_not_replayed(uint32_t count, const char* what) {
    if (count == 0)
        return;
    bool first = PGML_unconverted == 0;
    PGML_unconverted += count;
    if (!first)
        return;
    snprintf(PGML_unconvertedFirst, sizeof PGML_unconvertedFirst, "%s", what);
    KRN_TraceF("WARNING: PGML_playback: %s; not replayed (such records are counted)\n", PGML_unconvertedFirst);
}

void note_not_replayed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note_not_replayed(const char* fmt, ...) {
    char what[PGML_FIRST_CHARS];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    count_not_replayed(1, what);
}

// Posts a message of the replay table; with `at`, the engine clock stands at
// *at while the message is posted and while the receivers that outrank the
// playback handle it.
void send_at(uint16_t* msg, const uint32_t* at) {
    if (!msg)
        return;
    switch (replay_as(qbp_id(msg), qbp_sender(msg))) {
    case REPLAY_SAME:
        break;
    case REPLAY_STOP:
        msg[QBP_W_ID] = QBPMSG_INFO_STOP;
        msg[QBP_W_FLAGS] = (uint16_t)((msg[QBP_W_FLAGS] & ~QBP_FLAG_SENDER_MASK) | PGML_REPLAY_PORT);
        break;
    case REPLAY_START:
        msg[QBP_W_ID] = QBPMSG_INFO_START;
        msg[QBP_W_FLAGS] = (uint16_t)((msg[QBP_W_FLAGS] & ~QBP_FLAG_SENDER_MASK) | PGML_REPLAY_PORT);
        break;
    default:
        return;
    }
    // Never into a drop: while the pool is short the task waits for the
    // receivers to take messages; the next record (and its time) waits too.
    PGML_SUBS_DATA& d = PGMLSubsData;
    while (QBP_FreeSlots() < QBP_SlotsNeeded(msg)) {
        if (d.flags & PGML_F_STOP)
            return;
        if (QBP_WaitSlotFreed(PGML_SIG_PORT) != 0)
            break;
    }
    if (at)
        QPOS_HoldMs(*at);
    QBP_SendQbpMsg(msg);
    QPOS_Yield();
    if (at)
        QPOS_ReleaseMs();
    // Receivers read the message in place: the next record is not read into
    // the buffer before every one of them is done with this one.
    while (QBP_BufferHeld(msg) > 0 && !(d.flags & PGML_F_STOP)) {
        if (QBP_WaitSlotFreed(PGML_SIG_PORT) != 0)
            break;
    }
}

}  // namespace

void PGML_sendMessage(uint16_t* msg) { send_at(msg, nullptr); }

namespace {

enum Damage { DAMAGE_SYNC, DAMAGE_LENGTH, DAMAGE_TAIL, DAMAGE_HEADER, DAMAGE_OVER, DAMAGE_CUT };

// The fewest bytes a record takes (a message of its header only).
const long kLeastRecordBytes = QBP_FRAME_OVERHEAD + 2 * QBP_HDR_WORDS;

// The byte offset of the next byte to read, or -1.
long file_offset() { return ftell(PGMLSubsData.file); }

// Reads count bytes at byte `at` (high byte first in each word); the read
// position is left anywhere.
bool read_at(long at, uint16_t* words, uint16_t count) {
    clearerr(PGMLSubsData.file);
    return at >= 0 && fseek(PGMLSubsData.file, at, SEEK_SET) == 0 && read_bytes(words, count, 0);
}

// The message id of a record whose sync is at byte `at`, 0 when the file
// ends before it; the read position is left anywhere.
uint16_t id_of_record_at(long at) {
    uint16_t w[1];
    return read_at(at + 8, w, 2) ? w[0] : 0;
}

// The end of a record at byte `at` whose sync is damaged and all else
// whole (a length in range that its message's own agrees with, an id the
// bus knows, the tail where the length puts it); 0 when there is none.
long unsynced_record_end(long at) {
    uint16_t w[1];
    if (!read_at(at + 2, w, 2) || w[0] < QBP_HDR_WORDS || w[0] > PGML_MSG_WORDS)
        return 0;
    const long n = w[0];
    if (qbp_id_index(id_of_record_at(at)) < 0 || !read_at(at + 12, w, 2) || (long)w[0] + QBP_HDR_WORDS != n ||
        !read_at(at + 10 + 2 * n, w, 2) || w[0] != kRecordTail)
        return 0;
    return at + 12 + 2 * n;
}

// Ends the stretch of bytes from the last whole record's end to `end`
// (where the next whole record begins, with sequence *seq, or the file's
// end). Its records are the damaged ones seen in it, or as many as the
// sequence numbers around it say are missing where it is long enough to
// hold them; a stretch without a record is bytes between records.
void end_stretch(long end, const uint16_t* seq) {
    Stretch& s = g_stretch;
    const long bytes = end - g_last.end;
    uint32_t lost = s.records;
    s.records = 0;
    if (bytes <= 0)
        return;
    if (seq && g_last.known && !(*seq & QBP_SEQ_RESTART)) {
        uint32_t gap = (uint32_t)((*seq - (g_last.seq + 1u)) & 0x7Fu);
        if (gap > lost && (long)gap * kLeastRecordBytes <= bytes) {
            if (lost == 0)
                snprintf(s.first, sizeof s.first, "%u records between bytes %ld and %ld: missing by their sequence numbers",
                         (unsigned)gap, g_last.end, end);
            lost = gap;
        }
    }
    if (lost != 0) {
        count_not_replayed(lost, s.first);
        return;
    }
    if (PGML_skippedBytes == 0)
        KRN_TraceF("WARNING: PGML_playback: %ld bytes at byte %ld hold no record; skipped (such bytes are counted)\n",
                   bytes, g_last.end);
    PGML_skippedBytes += (uint32_t)bytes;
}

// The link's sequence check of a record: a restart numbered other than 0,
// or a number other than the one expected, is reported; the next one is
// expected after it.
void take_sequence(QBP_LINK_STATE* link, uint16_t seq) {
    if (!(link->flags & QBP_LINK_RX_KNOWN)) {
        link->rxSeq = (uint16_t)(seq & 0x7Fu);
        link->flags |= QBP_LINK_RX_KNOWN;
    }
    if (seq & QBP_SEQ_RESTART) {
        if (seq & 0x7Fu)
            assert_at(164, "PGML_playbackControl.c");
    } else if ((seq & 0x7Fu) != link->rxSeq) {
        assert_at(168, "PGML_playbackControl.c");
    }
    link->rxSeq = (uint16_t)((seq + 1u) & 0x7Fu);
}

// Describes the first damaged record of a stretch.
void describe(long at, Damage what, uint16_t n, long other) {
    char* t = g_stretch.first;
    const size_t size = sizeof g_stretch.first;
    switch (what) {
    case DAMAGE_SYNC:
        snprintf(t, size, "record at byte %ld: no sync where it must begin", at);
        break;
    case DAMAGE_LENGTH:
        snprintf(t, size, "record at byte %ld: its length word %u is out of range", at, (unsigned)n);
        break;
    case DAMAGE_TAIL:
        snprintf(t, size, "record at byte %ld of %u words: no tail where its length puts it", at, (unsigned)n);
        break;
    case DAMAGE_HEADER:
        snprintf(t, size, "record at byte %ld of %u words: its message's length word says %ld", at, (unsigned)n,
                 other);
        break;
    case DAMAGE_OVER:
        snprintf(t, size, "record at byte %ld of %u words: it reaches over the record at byte %ld", at,
                 (unsigned)n, other);
        break;
    case DAMAGE_CUT:
        snprintf(t, size, "record at byte %ld: cut short by the end of the file", at);
        break;
    }
}

// Bytes from offset `at` that do not hold a whole record. Where a record
// must begin, and where a sync is followed by the id of a message the bus
// knows, they are a damaged record of the stretch; a record whose sync
// alone is damaged is passed over whole. Other bytes are searched on: the
// search goes on `resume` bytes after `at` (after the sync), never by the
// damaged record's length, so that a whole record it overlaps is still
// found; the playback ends when the file cannot be read on.
void damaged(long at, long resume, Damage what, uint16_t n, long other = 0) {
    PGML_SUBS_DATA& d = PGMLSubsData;
    bool counts = what != DAMAGE_SYNC && (g_atRecordStart || qbp_id_index(id_of_record_at(at)) >= 0);
    long unsynced = what == DAMAGE_SYNC && g_atRecordStart ? unsynced_record_end(at) : 0;
    g_atRecordStart = unsynced != 0;
    if (unsynced)
        resume = unsynced - at;
    if ((counts || unsynced) && g_stretch.records++ == 0)
        describe(at, what, n, other);
    clearerr(d.file);
    if (at < 0 || fseek(d.file, at + resume, SEEK_SET) != 0)
        PGML_stopPlayback();
}

// The message bytes of a record of n words read into msg (each word's two
// bytes exchanged): the offset, from the record's sync, of a whole record's
// sync among them whose own length ends it where this record ends (a record
// cut short, or whose length word grew, reaches over the records after it
// up to one whose tail falls where its own should be); 0 when there is none.
long record_ending_inside(const uint16_t* msg, uint16_t n) {
    auto raw = [msg](uint32_t j) { return (uint8_t)((j & 1u) ? msg[j / 2] >> 8 : msg[j / 2]); };
    auto word = [&raw](uint32_t j) { return (uint32_t)raw(j) << 8 | raw(j + 1); };
    for (uint32_t j = 0; j + 4 <= 2u * n; ++j) {
        if (raw(j) != 0xFC || raw(j + 1) != 0xD2)
            continue;
        // Its message (id and length word) is the last 2 * inner bytes.
        uint32_t inner = word(j + 2);
        if (inner >= QBP_HDR_WORDS && 8u + j + 2u * inner == 2u * n && qbp_id_index((uint16_t)word(j + 8)) >= 0 &&
            word(j + 12) + QBP_HDR_WORDS == inner)
            return 8 + (long)j;
    }
    return 0;
}

// A read of a record's field that failed: the end of the file cuts the
// record short (the search goes on after its sync); a read error ends the
// playback.
void short_read(long at, uint16_t n) {
    if (ferror(PGMLSubsData.file)) {
        PGML_stopPlayback();
        return;
    }
    damaged(at, 2, DAMAGE_CUT, n);
}

}  // namespace

void PGML_playback(QBP_LINK_STATE* link) {
    PGML_SUBS_DATA& d = PGMLSubsData;
    if (!(d.flags & PGML_F_PLAYING) || !link)
        return;
    wait_for_clients();
    if (stop_requested()) {
        PGML_stopPlayback();
        return;
    }
    uint16_t w[2];
    // Sync: one byte per call until 0xFC 0xD2; the file's end here ends
    // the playback.
    if (!read_bytes(w, 1, 0)) {
        PGML_stopPlayback();
        return;
    }
    const long at = file_offset() - 1;
    if ((w[0] >> 8) != 0xFC) {
        if (g_atRecordStart)
            damaged(at, 1, DAMAGE_SYNC, 0);
        return;
    }
    if (!read_bytes(w, 1, 0)) {
        short_read(at, 0);
        return;
    }
    if ((w[0] >> 8) != 0xD2) {
        // The second byte may begin the sync itself.
        if (g_atRecordStart || (w[0] >> 8) == 0xFC)
            damaged(at, (w[0] >> 8) == 0xFC ? 1 : 2, DAMAGE_SYNC, 0);
        return;
    }
    if (!read_bytes(w, 2, 0)) {
        short_read(at, 0);
        return;
    }
    uint16_t n = w[0];
    if (n < QBP_HDR_WORDS || n > PGML_MSG_WORDS) {
        damaged(at, 2, DAMAGE_LENGTH, n);
        return;
    }
    // Time: low half, then high half. The engine clock moves to it.
    if (!read_bytes(w, 4, 0)) {
        short_read(at, n);
        return;
    }
    uint32_t recorded = ((uint32_t)w[1] << 16) | w[0];
    QPOS_addms((int32_t)(recorded - QPOS_getms()));
    // The message: each pair on the file is a link word, low byte first.
    if (!read_bytes(d.msg, (uint16_t)(2u * n), 1)) {
        short_read(at, n);
        return;
    }
    if (!read_bytes(w, 2, 0)) {
        short_read(at, n);
        return;
    }
    uint16_t seq = w[0];
    // The last whole record once more: its sequence number is not taken
    // again.
    const bool repeat = g_last.known && g_last.end == at && g_last.n == n && g_last.time == recorded &&
                        g_last.seq == seq && memcmp(g_last.msg, d.msg, 2u * n) == 0;
    if (!repeat)
        take_sequence(link, seq);
    if (!read_bytes(w, 2, 0)) {
        short_read(at, n);
        return;
    }
    if (w[0] != kRecordTail) {
        damaged(at, 2, DAMAGE_TAIL, n);
        return;
    }
    // The record's length word agrees with its message's own header, and
    // it does not reach over a whole record.
    const uint32_t plen = qbp_swap16(d.msg[QBP_W_PLEN]);
    if (plen + QBP_HDR_WORDS != n) {
        damaged(at, 2, DAMAGE_HEADER, n, (long)plen + QBP_HDR_WORDS);
        return;
    }
    if (long inner = record_ending_inside(d.msg, n)) {
        damaged(at, 2, DAMAGE_OVER, n, at + inner);
        return;
    }
    g_atRecordStart = true;
    end_stretch(at, &seq);
    g_last.end = at + QBP_FRAME_OVERHEAD + 2L * n;
    if (repeat) {
        if (PGML_repeated++ == 0)
            KRN_TraceF("WARNING: PGML_playback: record at byte %ld repeats the one before it; replayed once (such "
                       "records are counted)\n",
                       at);
        return;
    }
    g_last.known = true;
    g_last.n = n;
    g_last.time = recorded;
    g_last.seq = seq;
    memcpy(g_last.msg, d.msg, 2u * n);
    // A record is replayed only when its message has a layout that it
    // fills (as on the chip line); no log records a message without one.
    const uint16_t id = qbp_swap16(d.msg[QBP_W_ID]);
    const uint16_t sender = (uint16_t)(qbp_swap16(d.msg[QBP_W_FLAGS]) & QBP_FLAG_SENDER_MASK);
    const char* why = nullptr;
    const char* layout = QBP_GetLayout(d.msg, 1, nullptr);
    if (!layout) {
        why = "it has no byte-order layout";
        if (traced(TRACE_QBP_ERROR))
            QPOS_DbgMsgF("ERROR: PGML_playback: Unhandled QBPMSG 0x%04x", (unsigned)id);
    } else if (id != QBPMSG_SUBSCRIBE && id != QBPMSG_UNSUBSCRIBE && qbp_layout_bytes(layout) > 2u * n) {
        why = "shorter than its byte-order layout";
    } else if (QBP_ConvertEndiannessN(d.msg, d.msg, 1, n) != 0) {
        why = "it has no byte-order layout";
    }
    if (why) {
        if (!layout || replay_as(id, sender) != REPLAY_NONE)
            note_not_replayed("QBPMSG 0x%04x of %u words at %lu ms: %s", (unsigned)id, (unsigned)n,
                              (unsigned long)recorded, why);
        return;
    }
    send_at(d.msg, &recorded);
}

// ------------------------------------------------------------ task

void PGML_task(void) {
    PGML_SUBS_DATA& d = PGMLSubsData;
    QPOS_InitPort(&d.port, PGML_SIG_PORT, &d.task);
    QBP_SetSubsQbpPort(PGML_BUS_PORT, &d.port);
    PGML_subscribeSub(QBPMSG_SUBSCRIBE);
    PGML_registerSub(QBPMSG_REGISTRATION);
    if (traced(TRACE_LIFECYCLE | TRACE_SAPP))
        QPOS_DbgMsgF("PGML started");
    PGML_startPlayback();
    while (!(d.flags & PGML_F_STOP)) {
        if (!(d.flags & PGML_F_PLAYING)) {
            QPOS_WaitSignal(PGML_SIG_PORT);
            if (d.flags & PGML_F_STOP)
                break;
        }
        while (QBP_IsMsgAvailable(PGML_BUS_PORT) == 0) {
            if (QBP_IsQbpMsg(PGML_BUS_PORT) == -1) {
                QBP_GetMsg(PGML_BUS_PORT);
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(PGML_BUS_PORT);
            if (!m)
                continue;
            switch (qbp_id(m)) {
            case QBPMSG_SYNCHRONIZE:
                PGML_subscribeSub(QBPMSG_SUBSCRIBE);
                break;
            case QBPMSG_GW_PGML_CONTROL:
                if (qbp_plen(m) >= 1) {
                    if (m[QBP_W_PAYLOAD] == 0)
                        PGML_stopPlayback();
                    else if (m[QBP_W_PAYLOAD] == 1)
                        PGML_startPlayback();
                }
                break;
            default:
                assert_at(79, "PGML_task.c");
                break;
            }
        }
        if (d.flags & PGML_F_STOP)
            break;
        PGML_playback(&d.link);
    }
}

void Init_Subsystem_PGML(void) {
    PGML_SUBS_DATA& d = PGMLSubsData;
    QPOS_Forbid();
    memset(&d, 0, sizeof d);
    PGML_unconverted = 0;
    PGML_unconvertedFirst[0] = '\0';
    PGML_skippedBytes = 0;
    PGML_repeated = 0;
    QBP_InitLinkState(&d.link);
    QPOS_CreateTask(&d.task, "Pgml", PGML_task, PGML_TASK_PRIORITY, PGML_TASK_STACK);
    QPOS_Permit();
}

void Stop_Subsystem_PGML(void) {
    PGML_SUBS_DATA& d = PGMLSubsData;
    if (traced(TRACE_SAPP))
        QPOS_DbgMsgF("Stop_Subsystem_PGML has been called");
    if (d.flags & PGML_F_STOP)
        return;
    d.flags |= PGML_F_STOP;
    QPOS_SetSignal(&d.task, PGML_SIG_PORT);
    PGML_subscribeSub(QBPMSG_UNSUBSCRIBE);
    PGML_registerSub(QBPMSG_UNREGISTRATION);
    QBP_CleanSubsQbpPort(PGML_BUS_PORT);
    // The engine is going down: a file still open is closed here (the end
    // of playback is not reported).
    if (d.file) {
        QPOS_PgmlCloseHandle(d.file);
        d.file = nullptr;
    }
    d.flags &= (uint16_t)~PGML_F_PLAYING;
}
