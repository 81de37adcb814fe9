// Statistics document "/tmp/lumatra/data", the sweep tick with the push to
// the feed's clients, and the backup "/tmp/lumatra/backup".
#include "scand.h"
#include "scand_intern.h"
#include "scan_be.h"
#include "regfile.h"
#include "rootpath.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

// Renders the collected statistics as a JSON document, feeds it to the connected clients and keeps
// a binary backup of the statistics. Each tick stops the scan, publishes a new document by
// replacement, pushes it to the clients and starts the scan again. A client keeps its own open
// stream of the document it began, so a slow one finishes that file from the select loop while
// newer documents take over the path. The header and ring texts are cached in the context and must
// have been formatted before a document is written. The backup is a fixed sequence of fields whose
// size follows from the grid, so the reader accepts it only for the same grid.
#define NUM_TEXTS 1025

// Entries run from 0 to 1024, the largest sample count the backup check accepts for a bin. The
// longest text, "1024,", needs five characters and a terminator of the eight in a row.
static char num_text[NUM_TEXTS][8];
// Text lengths without the terminator. Entry 0 doubles as the built mark: 0 before build_num_texts
// has run, 2 for "0," afterwards.
static uint8_t num_len[NUM_TEXTS];

// Append position in a fixed buffer: len leaves out the terminator and stays below cap, so buf +
// len is where the next text goes.
struct textbuf {
    char* buf;
    size_t cap;
    size_t len;
};

// Length-bounded append; text beyond the end is cut.
static void tb_printf(struct textbuf* t, const char* fmt, ...) {
    // With room for nothing but the terminator, cap - len would leave no space for text.
    if (t->len + 1 >= t->cap)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->buf + t->len, t->cap - t->len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text would have had, even when it was cut. With cap
    // 10, len 6 and a text of 8, len becomes 14 and is set back to 9, where the terminator stands.
    t->len += (size_t)n;
    if (t->len >= t->cap)
        t->len = t->cap - 1;
}

// Texts "v," of the small values, built once, at the first document.
static void build_num_texts(void) {
    for (int v = 0; v < NUM_TEXTS; v++)
        num_len[v] = (uint8_t)snprintf(num_text[v], sizeof num_text[v], "%d,", v);
}

// Writes one value with its comma. Small values are copied from the table, which spares a
// formatted print for each of the many histogram cells; larger ones are formatted.
static void put_value(FILE* f, unsigned v) {
    if (v < NUM_TEXTS)
        fwrite(num_text[v], 1, num_len[v], f);
    else
        fprintf(f, "%u,", v);
}

// Formats the part of the document that depends on the grid and the intervals, then both ring
// texts, so all three cached texts and their lengths fit the same grid. It has to run again when
// the grid or an interval changes. The text ends without a comma or newline, which
// write_data_document adds.
void format_header_json(struct spectral_context* c) {
    struct textbuf t = {c->header_json, sizeof c->header_json, 0};
    c->header_json[0] = '\0';
    unsigned n = c->st_count, len = c->lt_count;
    tb_printf(&t, "\"stFreqGridNumPts\":%hu,\n", (unsigned short)n);
    tb_printf(&t, "\"stFreqGridLabels\":[");
    // The closing bracket normally comes with the last label, so an empty grid has to write it
    // here.
    if (n == 0)
        tb_printf(&t, "]");
    for (unsigned i = 0; i < n; i++)
        tb_printf(&t, "%u%c", (unsigned)c->st_freqs[i], i + 1 < n ? ',' : ']');
    tb_printf(&t, ",\n");
    tb_printf(&t, "\"stPowrMin\":%hhd,\n", (signed char)-125);
    // Must equal SCAND_HIST_LEVELS, the number of histogram rows the document carries.
    tb_printf(&t, "\"stPowrNum\":%hhu,\n", (unsigned char)64);
    tb_printf(&t, "\"stPowrDel\":%hhd,\n", (signed char)2);
    tb_printf(&t, "\"mtUpdateInterval\":%hu,\n", (unsigned short)c->mt_interval_s);
    tb_printf(&t, "\"mtFreqGridNumPts\":%hu,\n", (unsigned short)len);
    tb_printf(&t, "\"mtFreqGridLabels\":[");
    if (len == 0)
        tb_printf(&t, "],\n");
    for (unsigned i = 0; i < len; i++)
        tb_printf(&t, "%u%s", (unsigned)c->lt_freqs[i], i + 1 < len ? "," : "],\n");
    tb_printf(&t, "\"ltUpdateInterval\":%hu,\n", (unsigned short)c->lt_interval_s);
    tb_printf(&t, "\"ltFreqGridNumPts\":%hu,\n", (unsigned short)len);
    tb_printf(&t, "\"ltFreqGridLabels\":[");
    if (len == 0)
        tb_printf(&t, "]");
    for (unsigned i = 0; i < len; i++)
        tb_printf(&t, "%u%c", (unsigned)c->lt_freqs[i], i + 1 < len ? ',' : ']');
    c->header_len = t.len;
    c->mt_len = format_medium_anze_json(c->mt_json, c);
    c->lt_len = format_latest_anze_json(c->lt_json, c);
}

// Formats a ring of 24 rows, newest row first. The buffer must hold SCAND_TEXT_BUF bytes. last_end
// follows the last row and closes the outer array, with a comma when another member comes after
// it.
static size_t format_ring(char* buffer, const struct spectral_context* c, const char* num_key,
                          const char* key, const uint8_t* ring, uint8_t newest, const char* last_end) {
    struct textbuf t = {buffer, SCAND_TEXT_BUF, 0};
    buffer[0] = '\0';
    unsigned len = c->lt_count;
    tb_printf(&t, "\"%s\":%hu,\n", num_key, (unsigned short)SCAND_RING_ROWS);
    tb_printf(&t, "\"%s\":[\n", key);
    // An index beyond the ring is taken as the last row, so the reads below stay inside the 24
    // rows.
    unsigned row = newest < SCAND_RING_ROWS ? newest : SCAND_RING_ROWS - 1;
    for (unsigned r = 0; r < SCAND_RING_ROWS; r++) {
        const char* end = r + 1 < SCAND_RING_ROWS ? "," : last_end;
        tb_printf(&t, "[");
        if (len == 0)
            tb_printf(&t, "]%s\n", end);
        for (unsigned k = 0; k < len; k++) {
            // A ring that is not allocated yet is shown as zeros, which keeps the document's shape
            // the same.
            unsigned v = ring ? ring[row * len + k] : 0;
            if (k + 1 < len)
                tb_printf(&t, "%u,", v);
            else
                tb_printf(&t, "%hu]%s\n", (unsigned short)v, end);
        }
        // Steps back in time and wraps: with newest 2 the rows come out as 2, 1, 0, 23, 22 and so
        // on down to 3.
        row = row == 0 ? SCAND_RING_ROWS - 1 : row - 1;
    }
    return t.len;
}

// The cached length is updated only when the text goes into the context's own buffer; a caller's
// buffer leaves it as it was. The ending "]," is there because the latest ring follows in the
// document.
size_t format_medium_anze_json(char* buffer, struct spectral_context* c) {
    size_t n = format_ring(buffer, c, "mtTimeNum", "mediumAnze", c->medium_anze, c->medium_anze_idx, "],");
    if (buffer == c->mt_json)
        c->mt_len = n;
    return n;
}

// Works like the medium ring, but ends in a plain "]" because this is the document's last member.
size_t format_latest_anze_json(char* buffer, struct spectral_context* c) {
    size_t n = format_ring(buffer, c, "ltTimeNum", "latestAnze", c->latest_anze, c->latest_anze_idx, "]");
    if (buffer == c->lt_json)
        c->lt_len = n;
    return n;
}

// One row of n values, every stride-th: "[v,v,...,v]" then tail.
template <typename T>
static void put_row(FILE* f, const T* v, unsigned n, size_t stride, const char* tail) {
    fputc('[', f);
    // The last value is printed apart from the others, since put_value would leave a comma before
    // the bracket.
    for (unsigned i = 0; i < n; i++) {
        if (i + 1 < n)
            put_value(f, v[i * stride]);
        else
            fprintf(f, "%hu]%s", (unsigned short)v[i * stride], tail);
    }
    // Callers pass n as 0 for an absent array, so v is never read then and the row becomes "[]".
    if (n == 0)
        fprintf(f, "]%s", tail);
}

// Writes the document to f and returns its size, or -1 when a write or the flush failed. The size
// comes from the stream position, so f must be a new file written from its start.
long write_data_document(struct spectral_context* c, FILE* f) {
    if (num_len[0] == 0)
        build_num_texts();
    unsigned n = c->st_count;
    fputs("{\n", f);
    fwrite(c->header_json, 1, c->header_len, f);
    fputs(",\n", f);
    fputs("\"pwrHistogram\":[\n", f);
    // The histogram is stored bin after bin but written level by level, so row p starts at level p
    // and steps 64 counts per bin. Level 3 of bin 2 is powr_hist[3 + 2 * 64], element 131.
    for (unsigned p = 0; p < SCAND_HIST_LEVELS; p++)
        put_row(f, c->powr_hist ? c->powr_hist + p : nullptr, c->powr_hist ? n : 0, SCAND_HIST_LEVELS,
                p + 1 < SCAND_HIST_LEVELS ? ",\n" : "],\n");
    fputs("\"totalSamples\":", f);
    put_row(f, c->total_samps, c->total_samps ? n : 0, 1, ",\n");
    fputs("\"latestPower\":", f);
    put_row(f, c->latest_power, c->latest_power ? n : 0, 1, ",\n");
    fprintf(f, "\"instantPowerNumFrames\":%hu,\n", (unsigned short)SCAND_INSTANT_ROWS);
    fputs("\"instantPower\":[\n", f);
    for (unsigned r = 0; r < SCAND_INSTANT_ROWS; r++)
        put_row(f, c->instant_power ? c->instant_power + (size_t)r * n : nullptr, c->instant_power ? n : 0, 1,
                r + 1 < SCAND_INSTANT_ROWS ? ",\n" : "],\n");
    fwrite(c->mt_json, 1, c->mt_len, f);
    fwrite(c->lt_json, 1, c->lt_len, f);
    fputs("}\n", f);
    // Buffered text may fail only when it is flushed, so errors are looked for after that and
    // before the size is believed.
    if (fflush(f) != 0 || ferror(f))
        return -1;
    return ftell(f);
}

// Frees a client slot: closes the document and the socket and marks both as none. The sent, size
// and moved values stay behind, because scand_push sets them anew with the next document.
void scand_close_client(struct spectral_context* c, int i) {
    if (c->client_doc[i])
        fclose(c->client_doc[i]);
    c->client_doc[i] = nullptr;
    if (c->client_fds[i] >= 0)
        close(c->client_fds[i]);
    c->client_fds[i] = -1;
}

static void drop_client(struct spectral_context* c, int i) {
    printf("vornspecd: %s (%4d) : send failed, closing connection to client\n\n", "send_to_client", __LINE__);
    scand_close_client(c, i);
}

// Sends what the client's socket takes of its document without waiting:
// 1 when the document is through (and closed), 0 when the socket is full,
// -1 when the send failed.
static int send_more(struct spectral_context* c, int i) {
    FILE* doc = c->client_doc[i];
    // sendfile is given its own offset, so progress lives in client_sent and the stream's position
    // plays no part. The loop runs until the document is through or the socket takes no more.
    while (c->client_sent[i] < c->client_size[i]) {
        off_t off = c->client_sent[i];
        ssize_t r = sendfile(c->client_fds[i], fileno(doc), &off, (size_t)(c->client_size[i] - off));
        if (r > 0) {
            c->client_sent[i] = (long)off;
            c->client_moved[i] = 1;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // A full socket reports this only when it is non-blocking; on a blocking one sendfile
        // would wait and hold up the whole loop.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;  // an error, or the file shorter than its size
    }
    fclose(doc);
    c->client_doc[i] = nullptr;
    return 1;
}

// Starts the new document for each idle client and returns how many clients remain connected.
// Clients without a document this tick count too, so a failed write alone does not make the daemon
// look unused.
int scand_push(struct spectral_context* c) {
    char path[600];
    const char* data = vorn_root_path("/tmp/lumatra/data", path, sizeof path);
    int served = 0;
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++) {
        if (c->client_fds[i] <= 0)
            continue;
        if (c->client_doc[i]) {
            // Still taking the previous document: it goes on with that one
            // while it reads at all.
            if (!c->client_moved[i]) {
                drop_client(c, i);
                continue;
            }
            c->client_moved[i] = 0;
            served++;
            continue;
        }
        // No document this tick (its folder refused, or not written).
        FILE* doc = data && c->data_size > 0 ? fopen_regular_flags(data, O_NOFOLLOW) : nullptr;
        if (!doc) {
            served++;
            continue;
        }
        c->client_doc[i] = doc;
        c->client_sent[i] = 0;
        c->client_size[i] = c->data_size;
        int r = send_more(c, i);
        // Bytes taken in this first burst do not count as progress. A client whose socket buffer
        // filled at once must take more before the next tick to stay connected.
        c->client_moved[i] = 0;
        if (c->logging) {
            struct timespec ts;
            scand_now(&ts);
            printf("Sending to client [%llu]\n",
                   (unsigned long long)ts.tv_sec * 1000ull + (unsigned long long)ts.tv_nsec / 1000000ull);
        }
        if (r < 0) {
            drop_client(c, i);
            continue;
        }
        served++;
    }
    return served;
}

// Adds the sockets with an unfinished document to the caller's set, which is not cleared here, and
// returns the highest of them or -1 for none. Idle clients are left out, as their sockets would be
// writable at once and select would never wait.
int scand_push_fds(struct spectral_context* c, fd_set* writable) {
    int top = -1;
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++)
        if (c->client_doc[i] && c->client_fds[i] >= 0 && c->client_fds[i] < FD_SETSIZE) {
            FD_SET(c->client_fds[i], writable);
            if (c->client_fds[i] > top)
                top = c->client_fds[i];
        }
    return top;
}

// Called with the set that select returned. The document and socket are tested again because a
// slot may have been closed in between; send_more comes last in the condition, so it runs only for
// sockets found writable.
void scand_push_writable(struct spectral_context* c, const fd_set* writable) {
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++)
        if (c->client_doc[i] && c->client_fds[i] >= 0 && c->client_fds[i] < FD_SETSIZE &&
            FD_ISSET(c->client_fds[i], writable) && send_more(c, i) < 0)
            drop_client(c, i);
}

// One round of the sweep. The scan stands still while the statistics are written and sent, and the
// alarm for the next round is set last, so its period does not include the time this round took.
void scand_tick(void) {
    struct spectral_context* c = &scand_ctx;
    spectral_stop_scan(c);
    alarm(0);
    char dir[600], tmp[600], data[600];
    // A folder that is not the daemon's own gets nothing, and nothing of
    // it is pushed.
    c->data_size = 0;
    // The folder is made on each tick if it is missing, so the document returns after the folder
    // was removed.
    if (vorn_root_path("/tmp/lumatra", dir, sizeof dir) && scand_make_dir(dir) &&
        vorn_root_path("/tmp/lumatra/.data", tmp, sizeof tmp) &&
        vorn_root_path("/tmp/lumatra/data", data, sizeof data)) {
        // Published only when written whole: a failed write leaves the
        // previous document, and nothing is pushed this tick.
        FILE* f = scand_create_named(tmp);
        long size = f ? write_data_document(c, f) : -1;
        // The replacement stands first in the condition because it must run even when size is -1:
        // it closes f and removes the temporary file. A null f is allowed and makes it return 0.
        if (scand_replace_file(f, tmp, data) && size > 0)
            c->data_size = size;
    }
    if (!c->offline) {
        if (c->logging)
            puts("Sending to client");
        int served = scand_push(c);
        // No client is left after the push, dropped ones included.
        if (served == 0 && !c->offline)
            maybe_go_offline();
    }
    // Cancels whatever the steps above may have left pending, so no alarm runs out while the scan
    // is being configured.
    alarm(0);
    configure_and_start_scan();
    alarm(scand_alarm_period());
}

// ---- backup

static uint32_t scand_floor_samps(const struct spectral_context* c, size_t i) {
    return c->st_amb_nz_floor_samps ? c->st_amb_nz_floor_samps[i] : 0;
}

// Average noise-floor level of an ST bin, to the nearest integer.
static uint32_t scand_floor_average(const struct spectral_context* c, size_t i) {
    // Held in 64 bits so that adding half the count to the 32-bit sum cannot overflow.
    uint64_t samps = scand_floor_samps(c, i);
    if (!samps || !c->st_amb_nz_floor)
        return 0;
    // Adding half the divisor rounds to nearest: a sum of 205 over 10 observations gives 210 / 10
    // = 21, a sum of 204 gives 20.
    return (uint32_t)((c->st_amb_nz_floor[i] + samps / 2) / samps);
}

// Bytes of a backup for the current grid, which come to 15 + 134 * n + 49 * len; 100 bins and 10
// long-term points make 13905. write_backup, scand_backup_fields, the check and the load all rely
// on this layout and must change together.
size_t scand_backup_size(const struct spectral_context* c) {
    size_t n = c->st_count, len = c->lt_count;
    return 8 + 6 * n + 128 * n + 1 + 24 * len + 1 + len + 24 * len + 4 + 1;
}

// Builds the whole image in memory, multi-byte fields in big-endian order, and writes it in one
// piece. The folder is only checked, not created, so without it there is no backup.
void write_backup(struct spectral_context* c) {
    char dir[600], path[600], tmp[600];
    if (!vorn_root_path("/tmp/lumatra", dir, sizeof dir) ||
        !vorn_root_path("/tmp/lumatra/backup", path, sizeof path) ||
        !vorn_root_path("/tmp/lumatra/.backup", tmp, sizeof tmp))
        return;
    size_t n = c->st_count, len = c->lt_count;
    size_t size = scand_backup_size(c);
    // Zeroed, because absent rings are skipped below while the position still moves past their
    // place.
    uint8_t* buf = (uint8_t*)calloc(1, size);
    FILE* f = nullptr;
    // The file is created after the buffer is there, so running out of memory leaves no temporary
    // file behind.
    if (buf && scand_dir_ok(dir))
        f = scand_create_named(tmp);
    if (!f) {
        printf("Couldn't open file %s for write\n", scand_shown_path(path));
        free(buf);
        return;
    }
    uint8_t* p = buf;
    p = scan_put_be(p, (uint32_t)c->min_band, 4);
    p = scan_put_be(p, (uint32_t)c->max_band, 4);
    for (size_t i = 0; i < n; i++)
        p = scan_put_be(p, c->total_samps ? c->total_samps[i] : 0, 2);
    // Noise floor in two 16-bit fields: the observations (at most 65535)
    // and the average level, which the reader multiplies back.
    for (size_t i = 0; i < n; i++)
        p = scan_put_be(p, scand_floor_samps(c, i) > 0xFFFF ? 0xFFFF : scand_floor_samps(c, i), 2);
    for (size_t i = 0; i < n; i++)
        p = scan_put_be(p, scand_floor_average(c, i), 2);
    for (size_t i = 0; i < n * SCAND_HIST_LEVELS; i++)
        p = scan_put_be(p, c->powr_hist ? c->powr_hist[i] : 0, 2);
    *p++ = c->medium_anze_idx;
    if (c->medium_anze)
        memcpy(p, c->medium_anze, 24 * len);
    p += 24 * len;
    *p++ = c->latest_anze_idx;
    if (c->lt_valid_count)
        memcpy(p, c->lt_valid_count, len);
    p += len;
    if (c->latest_anze)
        memcpy(p, c->latest_anze, 24 * len);
    p += 24 * len;
    p = scan_put_be(p, c->op_chann_freq, 4);
    *p++ = c->op_chann_width;
    // A short write is not tested here; scand_replace_file finds it on the stream and leaves the
    // previous backup in place.
    fwrite(buf, 1, size, f);
    free(buf);
    scand_replace_file(f, tmp, path);
}

// The 13 fields of the backup in file order: their names in the load
// messages and their sizes.
static const char* const scand_backup_names[13] = {
    "pinfo->min_band",      "pinfo->max_band",     "sng->total_samps", "sng->st_amb_nz_floor_samps",
    "sng->st_amb_nz_floor", "sng->powr_hist",      "sng->medium_anze_idx", "sng->medium_anze",
    "sng->latest_anze_idx", "sng->lt_valid_count", "sng->latest_anze", "pinfo->op_chann_freq",
    "pinfo->op_chann_width"};

// Sizes in the order of scand_backup_names, adding up to scand_backup_size. They serve to name the
// field in which a short file ends.
static void scand_backup_fields(const struct spectral_context* c, size_t size[13]) {
    const size_t n = c->st_count, len = c->lt_count;
    const size_t s[13] = {4, 4, 2 * n, 2 * n, 2 * n, 128 * n, 1, 24 * len, 1, len, 24 * len, 4, 1};
    memcpy(size, s, sizeof s);
}

// Returns 0 so that the check can report and fail in one statement.
static int out_of_range(const char* field, unsigned value, size_t index) {
    printf("load failed at %s (out of range: %u): %u\n", field, value, (unsigned)index);
    return 0;
}

// 1 when the got bytes at b (of a file of file_size bytes) are a backup of
// this grid that the daemon can have written; otherwise the one line that
// says why, and 0.
static int scand_backup_check(const struct spectral_context* c, const uint8_t* b, size_t got, long file_size) {
    size_t size[13];
    scand_backup_fields(c, size);
    if (got < 8) {
        printf("load failed at %s : %d\n", scand_backup_names[got < 4 ? 0 : 1], 0);
        return 0;
    }
    const int32_t smin = (int32_t)scan_get_be(b, 4), smax = (int32_t)scan_get_be(b + 4, 4);
    // Tested before the size, because another band usually changes the grid as well and the
    // message should name the cause.
    if (smin != c->min_band || smax != c->max_band) {
        printf("load failed : sng band range changed (was %d - %d)\n", smin, smax);
        return 0;
    }
    const size_t want = scand_backup_size(c);
    if (got < want) {
        size_t off = 0, k = 0;
        // Skips the fields that are complete and stops at the one cut off. With 100 bins and 300
        // bytes, the fields end at 4, 8, 208 and 408, so k stops at 3. As got is below the full
        // size, k never passes 12.
        while (k < 12 && off + size[k] <= got)
            off += size[k++];
        printf("load failed at %s : %d\n", scand_backup_names[k], 0);
        return 0;
    }
    // The caller's buffer has one byte more than a backup needs, so any longer file shows up here
    // as want + 1; the real size is used just for the message.
    if (got > want) {
        printf("load failed : sng grid size changed (backup %ld bytes, grid %lu bytes)\n", file_size,
               (unsigned long)want);
        return 0;
    }
    const size_t n = c->st_count, len = c->lt_count;
    const uint8_t* total = b + 8;
    const uint8_t* samps = total + 2 * n;
    const uint8_t* floor = samps + 2 * n;
    const uint8_t* hist = floor + 2 * n;
    // A bin's histogram holds its samples: at most 1024, as many as counted.
    for (size_t i = 0; i < n; i++) {
        const uint32_t t = scan_get_be(total + 2 * i, 2);
        if (t > 1024)
            return out_of_range(scand_backup_names[2], t, i);
        uint32_t sum = 0;
        for (size_t l = 0; l < SCAND_HIST_LEVELS; l++)
            sum += scan_get_be(hist + 2 * (i * SCAND_HIST_LEVELS + l), 2);
        // Equality also bounds each single count by 1024, as none can exceed its sum.
        if (sum != t)
            return out_of_range(scand_backup_names[5], sum, i);
    }
    // Average levels are power indices, 0 without observations.
    for (size_t i = 0; i < n; i++) {
        const uint32_t avg = scan_get_be(floor + 2 * i, 2);
        if (avg > 63 || (avg && !scan_get_be(samps + 2 * i, 2)))
            return out_of_range(scand_backup_names[4], avg, i);
    }
    // Ring indices 0 to 23, ring values power indices, valid counts 1 to 24.
    const uint8_t* mt_idx = hist + 128 * n;
    const uint8_t* lt_idx = mt_idx + 1 + 24 * len;
    const uint8_t* valid = lt_idx + 1;
    // Where each ring's index and values lie, with the positions of their names in
    // scand_backup_names. The latest ring has its valid counts between index and values, hence
    // valid + len.
    const struct {
        const uint8_t* idx;
        const uint8_t* values;
        int idx_name, values_name;
    } rings[2] = {{mt_idx, mt_idx + 1, 6, 7}, {lt_idx, valid + len, 8, 10}};
    for (int r = 0; r < 2; r++) {
        // The index later selects a row of the ring, so 24 or more would point past the
        // allocation.
        if (*rings[r].idx > 23) {
            printf("load failed at %s (too big: %d): %d\n", scand_backup_names[rings[r].idx_name],
                   *rings[r].idx, 1);
            return 0;
        }
        // Only the latest ring carries valid counts. They are checked between its index and its
        // values, which keeps the checks in file order.
        if (r == 1)
            for (size_t i = 0; i < len; i++)
                if (valid[i] < 1 || valid[i] > SCAND_RING_ROWS)
                    return out_of_range(scand_backup_names[9], valid[i], i);
        for (size_t i = 0; i < 24 * len; i++)
            if (rings[r].values[i] > 63)
                return out_of_range(scand_backup_names[rings[r].values_name], rings[r].values[i], i);
    }
    return 1;
}

// Takes a checked backup into the statistics.
static void scand_backup_load(struct spectral_context* c, const uint8_t* b) {
    const size_t n = c->st_count, len = c->lt_count;
    const uint8_t* p = b + 8;
    for (size_t i = 0; i < n; i++) {
        // At this point p is at the sample totals; the observation counts begin 2 * n bytes later
        // and the averages 4 * n bytes later, which lets one loop fill all three arrays.
        const uint32_t samps = scan_get_be(p + 2 * n + 2 * i, 2);
        const uint32_t avg = scan_get_be(p + 4 * n + 2 * i, 2);
        if (c->total_samps)
            c->total_samps[i] = (uint16_t)scan_get_be(p + 2 * i, 2);
        if (c->st_amb_nz_floor_samps)
            c->st_amb_nz_floor_samps[i] = samps;
        // Turns the average back into a sum that new observations can be added to. Rounding is not
        // undone: 205 over 10 was stored as 21 and returns as 210. The largest product, 63 *
        // 65535, fits in 32 bits.
        if (c->st_amb_nz_floor)
            c->st_amb_nz_floor[i] = avg * samps;
    }
    p += 6 * n;
    for (size_t i = 0; i < n * SCAND_HIST_LEVELS && c->powr_hist; i++)
        c->powr_hist[i] = (uint16_t)scan_get_be(p + 2 * i, 2);
    p += 128 * n;
    c->medium_anze_idx = *p++;
    if (c->medium_anze)
        memcpy(c->medium_anze, p, 24 * len);
    p += 24 * len;
    c->latest_anze_idx = *p++;
    if (c->lt_valid_count)
        memcpy(c->lt_valid_count, p, len);
    p += len;
    if (c->latest_anze)
        memcpy(c->latest_anze, p, 24 * len);
    p += 24 * len;
    c->op_chann_freq = scan_get_be(p, 4);
    c->op_chann_width = p[4];
}

// The backup is taken whole or not at all: read into a buffer one byte
// longer than this grid's backup, checked, then loaded.
void read_backup(struct spectral_context* c) {
    char dir[600], path[600];
    if (!vorn_root_path("/tmp/lumatra", dir, sizeof dir) ||
        !vorn_root_path("/tmp/lumatra/backup", path, sizeof path) ||
        !scand_dir_ok(dir))
        return;
    FILE* f = fopen_regular_flags(path, O_NOFOLLOW);
    if (!f)
        return;
    printf("Found backup file %s : ", scand_shown_path(path));
    const size_t want = scand_backup_size(c);
    // The extra byte tells a longer file from one of the exact size without reading the rest of
    // it.
    uint8_t* b = (uint8_t*)malloc(want + 1);
    if (!b) {
        fclose(f);
        // Ends the line that the "Found backup file" message began.
        puts("");
        return;
    }
    struct stat st;
    const long file_size = fstat(fileno(f), &st) == 0 ? (long)st.st_size : -1;
    const size_t got = fread(b, 1, want + 1, f);
    fclose(f);
    if (scand_backup_check(c, b, got, file_size)) {
        scand_backup_load(c, b);
        puts("OK");
        // Runs after a successful load, never for a refused backup.
        invalidate_st_frequency_stats(c);
    }
    free(b);
}
