// Statistics document "/tmp/lumatra/data", the sweep tick with the push to
// the feed's clients, and the backup "/tmp/lumatra/backup".
#include "scand.h"
#include "scand_intern.h"
#include "scan_be.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#define NUM_TEXTS 1025

static char num_text[NUM_TEXTS][8];
static uint8_t num_len[NUM_TEXTS];

struct textbuf {
    char* buf;
    size_t cap;
    size_t len;
};

// Length-bounded append; text beyond the end is cut.
static void tb_printf(struct textbuf* t, const char* fmt, ...) {
    if (t->len + 1 >= t->cap)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->buf + t->len, t->cap - t->len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    t->len += (size_t)n;
    if (t->len >= t->cap)
        t->len = t->cap - 1;
}

// Texts "v," of the small values, built once, at the first document.
static void build_num_texts(void) {
    for (int v = 0; v < NUM_TEXTS; v++)
        num_len[v] = (uint8_t)snprintf(num_text[v], sizeof num_text[v], "%d,", v);
}

static void put_value(FILE* f, unsigned v) {
    if (v < NUM_TEXTS)
        fwrite(num_text[v], 1, num_len[v], f);
    else
        fprintf(f, "%u,", v);
}

void format_header_json(struct spectral_context* c) {
    struct textbuf t = {c->header_json, sizeof c->header_json, 0};
    c->header_json[0] = '\0';
    unsigned n = c->st_count, len = c->lt_count;
    tb_printf(&t, "\"stFreqGridNumPts\":%hu,\n", (unsigned short)n);
    tb_printf(&t, "\"stFreqGridLabels\":[");
    if (n == 0)
        tb_printf(&t, "]");
    for (unsigned i = 0; i < n; i++)
        tb_printf(&t, "%u%c", (unsigned)c->st_freqs[i], i + 1 < n ? ',' : ']');
    tb_printf(&t, ",\n");
    tb_printf(&t, "\"stPowrMin\":%hhd,\n", (signed char)-125);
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

static size_t format_ring(char* buffer, const struct spectral_context* c, const char* num_key,
                          const char* key, const uint8_t* ring, uint8_t newest, const char* last_end) {
    struct textbuf t = {buffer, SCAND_TEXT_BUF, 0};
    buffer[0] = '\0';
    unsigned len = c->lt_count;
    tb_printf(&t, "\"%s\":%hu,\n", num_key, (unsigned short)SCAND_RING_ROWS);
    tb_printf(&t, "\"%s\":[\n", key);
    unsigned row = newest < SCAND_RING_ROWS ? newest : SCAND_RING_ROWS - 1;
    for (unsigned r = 0; r < SCAND_RING_ROWS; r++) {
        const char* end = r + 1 < SCAND_RING_ROWS ? "," : last_end;
        tb_printf(&t, "[");
        if (len == 0)
            tb_printf(&t, "]%s\n", end);
        for (unsigned k = 0; k < len; k++) {
            unsigned v = ring ? ring[row * len + k] : 0;
            if (k + 1 < len)
                tb_printf(&t, "%u,", v);
            else
                tb_printf(&t, "%hu]%s\n", (unsigned short)v, end);
        }
        row = row == 0 ? SCAND_RING_ROWS - 1 : row - 1;
    }
    return t.len;
}

size_t format_medium_anze_json(char* buffer, struct spectral_context* c) {
    size_t n = format_ring(buffer, c, "mtTimeNum", "mediumAnze", c->medium_anze, c->medium_anze_idx, "],");
    if (buffer == c->mt_json)
        c->mt_len = n;
    return n;
}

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
    for (unsigned i = 0; i < n; i++) {
        if (i + 1 < n)
            put_value(f, v[i * stride]);
        else
            fprintf(f, "%hu]%s", (unsigned short)v[i * stride], tail);
    }
    if (n == 0)
        fprintf(f, "]%s", tail);
}

long write_data_document(struct spectral_context* c, FILE* f) {
    if (num_len[0] == 0)
        build_num_texts();
    unsigned n = c->st_count;
    fputs("{\n", f);
    fwrite(c->header_json, 1, c->header_len, f);
    fputs(",\n", f);
    fputs("\"pwrHistogram\":[\n", f);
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
    fflush(f);
    return ftell(f);
}

// Sends the whole document, continuing a short send while the socket
// takes data within a short grace; a client that does not read is
// never waited for long. Returns -1 on failure.
static int send_document(int client, int file, long size) {
    off_t off = 0;
    int waits = 0;
    while (off < size) {
        ssize_t r = sendfile(client, file, &off, (size_t)(size - off));
        if (r > 0)
            continue;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {client, POLLOUT, 0};
            if (++waits > 20 || poll(&p, 1, 10) <= 0)
                return off > 0 ? 0 : -1;
            continue;
        }
        return r == 0 ? 0 : -1;
    }
    return 0;
}

int scand_push(struct spectral_context* c) {
    char path[600];
    const char* data = scand_path("/tmp/lumatra/data", path, sizeof path);
    int served = 0;
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++) {
        if (c->client_fds[i] <= 0)
            continue;
        FILE* doc = data ? scand_open_regular(data, 0) : nullptr;
        if (!doc) {
            served++;
            continue;
        }
        int r = send_document(c->client_fds[i], fileno(doc), c->data_size);
        fclose(doc);
        if (c->logging) {
            struct timespec ts;
            scand_now(&ts);
            printf("Sending to client [%llu]\n",
                   (unsigned long long)ts.tv_sec * 1000ull + (unsigned long long)ts.tv_nsec / 1000000ull);
        }
        if (r < 0) {
            printf("vornspecd: %s (%4d) : send failed, closing connection to client\n\n", "send_to_client",
                   __LINE__);
            close(c->client_fds[i]);
            c->client_fds[i] = -1;
            continue;
        }
        served++;
    }
    return served;
}

void scand_tick(void) {
    struct spectral_context* c = &scand_ctx;
    spectral_stop_scan(c);
    alarm(0);
    char dir[600], tmp[600], data[600];
    // A folder that is not the daemon's own gets nothing, and nothing of
    // it is pushed.
    c->data_size = 0;
    if (scand_path("/tmp/lumatra", dir, sizeof dir) && scand_make_dir(dir) &&
        scand_path("/tmp/lumatra/.data", tmp, sizeof tmp) && scand_path("/tmp/lumatra/data", data, sizeof data)) {
        unlink(tmp);
        int fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        FILE* f = fd >= 0 ? fdopen(fd, "w+") : nullptr;
        if (!f) {
            if (fd >= 0)
                close(fd);
            c->data_size = 0;
        } else {
            c->data_size = write_data_document(c, f);
            fclose(f);
            rename(tmp, data);
        }
    }
    if (!c->offline) {
        if (c->logging)
            puts("Sending to client");
        int served = scand_push(c);
        if (served == 0 && !c->offline)
            maybe_go_offline();
    }
    alarm(0);
    configure_and_start_scan();
    alarm(scand_alarm_period());
}

// ---- backup

size_t scand_backup_size(const struct spectral_context* c) {
    size_t n = c->st_count, len = c->lt_count;
    return 8 + 6 * n + 128 * n + 1 + 24 * len + 1 + len + 24 * len + 4 + 1;
}

void write_backup(struct spectral_context* c) {
    char dir[600], path[600], tmp[600];
    if (!scand_path("/tmp/lumatra", dir, sizeof dir) || !scand_path("/tmp/lumatra/backup", path, sizeof path) ||
        !scand_path("/tmp/lumatra/.backup", tmp, sizeof tmp))
        return;
    size_t n = c->st_count, len = c->lt_count;
    size_t size = scand_backup_size(c);
    uint8_t* buf = (uint8_t*)calloc(1, size);
    int fd = -1;
    if (buf && scand_dir_ok(dir)) {
        unlink(tmp);
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        printf("Couldn't open file %s for write\n", path);
        free(buf);
        return;
    }
    uint8_t* p = buf;
    p = scan_put_be(p, (uint32_t)c->min_band, 4);
    p = scan_put_be(p, (uint32_t)c->max_band, 4);
    for (size_t i = 0; i < n; i++)
        p = scan_put_be(p, c->total_samps ? c->total_samps[i] : 0, 2);
    for (size_t i = 0; i < n; i++)
        p = scan_put_be(p, c->st_amb_nz_floor_samps ? c->st_amb_nz_floor_samps[i] : 0, 2);
    for (size_t i = 0; i < n; i++)
        p = scan_put_be(p, c->st_amb_nz_floor ? c->st_amb_nz_floor[i] : 0, 2);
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
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, buf + done, size - done);
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    close(fd);
    free(buf);
    if (done == size)
        rename(tmp, path);
    else
        unlink(tmp);
}

// Reads exactly size bytes; 1 when all were read.
static int read_field(FILE* f, uint8_t* buf, size_t size) { return fread(buf, 1, size, f) == size; }

void read_backup(struct spectral_context* c) {
    char dir[600], path[600];
    if (!scand_path("/tmp/lumatra", dir, sizeof dir) || !scand_path("/tmp/lumatra/backup", path, sizeof path) ||
        !scand_dir_ok(dir))
        return;
    FILE* f = scand_open_regular(path, 0);
    if (!f)
        return;
    printf("Found backup file %s : ", path);
    size_t n = c->st_count, len = c->lt_count;
    size_t big = 128 * n > 24 * len ? 128 * n : 24 * len;
    uint8_t* b = (uint8_t*)malloc(big + 8);
    if (!b) {
        fclose(f);
        return;
    }
#define FAIL(msg)              \
    do {                       \
        printf(msg " : %d\n", 0); \
        goto out;              \
    } while (0)
    {
        if (!read_field(f, b, 4))
            FAIL("load failed at pinfo->min_band");
        int32_t smin = (int32_t)scan_get_be(b, 4);
        if (!read_field(f, b, 4))
            FAIL("load failed at pinfo->max_band");
        int32_t smax = (int32_t)scan_get_be(b, 4);
        if (smin != c->min_band || smax != c->max_band) {
            printf("load failed : sng band range changed (was %d - %d)\n", smin, smax);
            goto out;
        }
        uint16_t* arrs[3] = {c->total_samps, c->st_amb_nz_floor_samps, c->st_amb_nz_floor};
        const char* msgs[3] = {"load failed at sng->total_samps : %d\n",
                               "load failed at sng->st_amb_nz_floor_samps : %d\n",
                               "load failed at sng->st_amb_nz_floor : %d\n"};
        for (int a = 0; a < 3; a++) {
            if (!read_field(f, b, 2 * n)) {
                printf(msgs[a], 0);
                goto out;
            }
            for (size_t i = 0; i < n && arrs[a]; i++)
                arrs[a][i] = (uint16_t)scan_get_be(b + 2 * i, 2);
        }
        if (!read_field(f, b, 128 * n))
            FAIL("load failed at sng->powr_hist");
        for (size_t i = 0; i < n * SCAND_HIST_LEVELS && c->powr_hist; i++)
            c->powr_hist[i] = (uint16_t)scan_get_be(b + 2 * i, 2);
        if (!read_field(f, b, 1))
            FAIL("load failed at sng->medium_anze_idx");
        if (b[0] > 23) {
            printf("load failed at sng->medium_anze_idx (too big: %d): %d\n", b[0], 1);
            goto out;
        }
        c->medium_anze_idx = b[0];
        if (!read_field(f, b, 24 * len))
            FAIL("load failed at sng->medium_anze");
        if (c->medium_anze)
            memcpy(c->medium_anze, b, 24 * len);
        if (!read_field(f, b, 1))
            FAIL("load failed at sng->latest_anze_idx");
        if (b[0] > 23) {
            printf("load failed at sng->latest_anze_idx (too big: %d): %d\n", b[0], 1);
            goto out;
        }
        c->latest_anze_idx = b[0];
        if (!read_field(f, b, len))
            FAIL("load failed at sng->lt_valid_count");
        if (c->lt_valid_count)
            memcpy(c->lt_valid_count, b, len);
        if (!read_field(f, b, 24 * len))
            FAIL("load failed at sng->latest_anze");
        if (c->latest_anze)
            memcpy(c->latest_anze, b, 24 * len);
        if (!read_field(f, b, 4))
            FAIL("load failed at pinfo->op_chann_freq");
        c->op_chann_freq = scan_get_be(b, 4);
        if (!read_field(f, b, 1))
            FAIL("load failed at pinfo->op_chann_width");
        c->op_chann_width = b[0];
        puts("OK");
        fclose(f);
        f = nullptr;
        invalidate_st_frequency_stats(c);
    }
out:
#undef FAIL
    if (f)
        fclose(f);
    free(b);
}
