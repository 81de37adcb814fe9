/*
 * Reads a status kept as many one-value files and prints it as a JSON object. lumatra_cgi has
 * read_lumatra_settings fill a lumatra_status, then format_lumatra_json turns it into text in a
 * shared static buffer. The readers leave their target alone on failure, and the structure is
 * cleared first, so a value that cannot be read shows as 0 or an empty label. When the enable
 * value is 0 or unreadable, the other files are not read and a short object is printed.
 */
#include "lumatra.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "jsonesc.h"
#include "numscan.h"
#include "regfile.h"
#include "rootpath.h"

// The longest fixed path of a one-value file.
#define LUMATRA_PATH_MAX 95

// First line of a one-value file (under the root prefix), or -1. Only a
// regular file is read.
static int read_first_line(const char* path, char line[256]) {
    char full[VORN_PATH_SIZE(LUMATRA_PATH_MAX)];
    if (!vorn_root_path(path, full, sizeof full))
        return -1;
    FILE* f = fopen_regular(full);
    if (!f)
        return -1;
    // Stores at most 254 bytes, with the newline if it was reached. An empty file gives null and
    // so counts as a failure.
    char* got = fgets(line, 255, f);
    fclose(f);
    return got ? 0 : -1;
}

// out is written only after both the read and the scan succeed; callers that ignore the result
// rely on keeping the earlier value.
int read_int_file(const char* path, int32_t* out) {
    char line[256];
    int32_t v;
    if (read_first_line(path, line) != 0 || scan_i32(line, &v) == 0)
        return -1;
    *out = v;
    return 0;
}

// As read_int_file, but for an unsigned 32-bit value, whatever the name suggests.
int read_ulong_file(const char* path, uint32_t* out) {
    char line[256];
    uint32_t v;
    if (read_first_line(path, line) != 0 || scan_u32(line, &v) == 0)
        return -1;
    *out = v;
    return 0;
}

// Returns the label's length without its newline, or -1 with out untouched.
int read_label_file(const char* path, char out[LUMATRA_LABEL]) {
    char line[256];
    if (read_first_line(path, line) != 0)
        return -1;
    size_t n = strlen(line);
    // n counts the newline too: a label of LUMATRA_LABEL - 1 bytes and its newline make exactly
    // LUMATRA_LABEL and pass.
    if (n > LUMATRA_LABEL)
        return -1;
    size_t label = strcspn(line, "\n");
    // Refuses an empty first line, and a label that would leave no room for the terminator.
    if (label == 0 || label > LUMATRA_LABEL - 1)
        return -1;
    memcpy(out, line, label);
    out[label] = '\0';
    return (int)label;
}

// Results are not checked, so st must already hold the defaults; read_lumatra_settings clears it
// before calling this.
void read_connections(struct lumatra_status* st) {
    read_int_file("/tmp/lumatra/connections/active", &st->active_connections);
    read_int_file("/tmp/lumatra/connections/total", &st->total_connections);
    read_int_file("/tmp/lumatra/connections/maximum", &st->max_connections);
    for (int i = 1; i <= LUMATRA_SLOTS; i++) {
        // Folders are numbered from 1 and the array from 0: folder 1 fills connections[0].
        struct lumatra_connection* c = &st->connections[i - 1];
        char path[LUMATRA_PATH_MAX + 1];
        snprintf(path, sizeof path, "/tmp/lumatra/connections/%d/begin_mhz", i);
        read_ulong_file(path, &c->begin_mhz);
        snprintf(path, sizeof path, "/tmp/lumatra/connections/%d/end_mhz", i);
        read_ulong_file(path, &c->end_mhz);
        snprintf(path, sizeof path, "/tmp/lumatra/connections/%d/is_active", i);
        read_int_file(path, &c->is_active);
        snprintf(path, sizeof path, "/tmp/lumatra/connections/%d/socket_fd", i);
        read_int_file(path, &c->connection_fd);
    }
}

void read_lumatra_settings(struct lumatra_status* st) {
    // Must come before the first read, because each field whose file is missing or malformed keeps
    // this zero.
    memset(st, 0, sizeof *st);
    // Any value other than 0 goes on to the full read, a negative one included. On a failed read
    // enabled is still 0 from the memset, which later selects the short object.
    if (read_int_file("/proc/sys/dev/vorn_spectral/enable", &st->enabled) != 0 ||
        st->enabled == 0)
        return;

    read_int_file("/tmp/lumatra/settings/sample_retries", &st->sample_retries);
    read_ulong_file("/tmp/lumatra/settings/sample_timeout_ms", &st->sample_timeout_ms);
    read_ulong_file("/tmp/lumatra/settings/tcp_port", &st->tcp_port);
    read_int_file("/tmp/lumatra/settings/tcp_listen_socket_fd", &st->tcp_listen_socket_fd);
    read_int_file("/tmp/lumatra/settings/num_client_threads", &st->num_client_threads);
    read_int_file("/tmp/lumatra/settings/short_report", &st->short_report);
    read_int_file("/tmp/lumatra/settings/pid", &st->pid);
    read_int_file("/tmp/lumatra/settings/period", &st->period);
    read_int_file("/tmp/lumatra/settings/fft_period", &st->fft_period);
    read_int_file("/tmp/lumatra/settings/count", &st->count);
    read_label_file("/tmp/lumatra/settings/vap", st->vap);
    read_label_file("/tmp/lumatra/settings/radio", st->radio);
    read_int_file("/tmp/lumatra/settings/frame_at_once", &st->frame_at_once);
    read_label_file("/tmp/lumatra/settings/debug_level_label", st->debug_level_label);
    read_int_file("/tmp/lumatra/settings/debug_level", &st->debug_level);
    read_int_file("/tmp/lumatra/settings/maximum_power", &st->maximum_power);
    read_int_file("/tmp/lumatra/settings/minimum_power", &st->minimum_power);
    read_ulong_file("/tmp/lumatra/settings/nf_check_limit", &st->nf_check_limit);
    read_ulong_file("/tmp/lumatra/settings/nf_check_delay_us", &st->nf_check_delay_us);
    read_ulong_file("/tmp/lumatra/settings/sweeps_per_long_nf_cal",
                    &st->sweeps_per_long_nf_cal);

    read_ulong_file("/tmp/lumatra/watchdog/seconds_to_exit", &st->seconds_to_exit);
    read_ulong_file("/tmp/lumatra/watchdog/seconds_idle", &st->seconds_idle);
    read_ulong_file("/tmp/lumatra/watchdog/reconnection_timeout_seconds",
                    &st->reconnection_timeout);
    read_ulong_file("/tmp/lumatra/watchdog/connection_timeout_seconds",
                    &st->connection_timeout);

    read_connections(st);
}

// Holds the text that format_lumatra_json returns; the next call overwrites it, so a caller must
// use or copy the result first.
static char lumatra_json[LUMATRA_JSON_SIZE];

// An append position in a fixed buffer. used stays below size, and once overflow is set further
// output is ignored until the caller resets it.
struct json_writer {
    char* buf;
    size_t size;
    size_t used;
    int overflow;
};

// The attribute has the compiler check arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
static void json_printf(struct json_writer* w, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

static void json_printf(struct json_writer* w, const char* fmt, ...) {
    if (w->overflow)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(w->buf + w->used, w->size - w->used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it needed without the terminator, so a result equal to the
    // space left was cut as well: with 10 bytes left, 9 characters fit and 10 do not. used is not
    // advanced then, so the cut piece is not counted.
    if (n < 0 || (size_t)n >= w->size - w->used) {
        w->overflow = 1;
        return;
    }
    w->used += (size_t)n;
}

const char* format_lumatra_json(const struct lumatra_status* st) {
    struct json_writer w = {lumatra_json, sizeof lumatra_json, 0, 0};
    if (st->enabled != 0) {
        // Labels come from files anyone may write: escape them.
        char label[LUMATRA_LABEL * 6], radio[LUMATRA_LABEL * 6], vap[LUMATRA_LABEL * 6];
        json_escape(st->debug_level_label, label, sizeof label);
        json_escape(st->radio, radio, sizeof radio);
        json_escape(st->vap, vap, sizeof vap);
        // Arguments must follow the order of the conversions; the compiler can catch a wrong type
        // but not two swapped integers. The casts make the fixed-width fields match %d and %lu on
        // every platform. The text leaves three objects open (lumatra, status and connections),
        // which the last json_printf of this branch closes.
        json_printf(&w,
            " \"lumatra\": {\n\t\"enabled\": %d,\n\t\"configuration\": {\n"
            "\t\t\"count\": %d,\n\t\t\"debug_level\": %d,\n"
            "\t\t\"debug_level_label\": \"%s\",\n\t\t\"fft_period\": %d,\n"
            "\t\t\"short_report\": %d,\n\t\t\"frame_at_once\": %d,\n"
            "\t\t\"maximum_power\": %d,\n\t\t\"minimum_power\": %d,\n"
            "\t\t\"period\": %d,\n\t\t\"pid\": %d,\n\t\t\"radio_interface\": \"%s\",\n"
            "\t\t\"sample_timeout_ms\": %lu,\n\t\t\"sample_retries\": %d,\n"
            "\t\t\"tcp_port\": %lu,\n\t\t\"tcp_listen_socket_fd\": %d,\n"
            "\t\t\"num_client_threads\": %d,\n\t\t\"vap_interface\": \"%s\",\n"
            "\t\t\"nf_check_limit\": %lu,\n\t\t\"nf_check_delay_us\": %lu,\n"
            "\t\t\"sweeps_per_long_nf_cal\": %lu\n\t},\n"
            "\t\"watchdog\": {\n\t\t\"seconds_to_exit\": %lu,\n\t\t\"seconds_idle\": %lu,\n"
            "\t\t\"reconnection_timeout_s\": %lu,\n\t\t\"connection_timeout_s\": %lu\n\t},\n"
            "\t\"status\": {\n\t\t\"active_connections\": %d,\n"
            "\t\t\"max_connections\": %d,\n\t\t\"total_connections\": %d,\n"
            "\t\t\"connections\": {\n",
            (int)st->enabled, (int)st->count, (int)st->debug_level, label,
            (int)st->fft_period, (int)st->short_report, (int)st->frame_at_once,
            (int)st->maximum_power, (int)st->minimum_power, (int)st->period,
            (int)st->pid, radio, (unsigned long)st->sample_timeout_ms,
            (int)st->sample_retries, (unsigned long)st->tcp_port,
            (int)st->tcp_listen_socket_fd, (int)st->num_client_threads, vap,
            (unsigned long)st->nf_check_limit, (unsigned long)st->nf_check_delay_us,
            (unsigned long)st->sweeps_per_long_nf_cal,
            (unsigned long)st->seconds_to_exit, (unsigned long)st->seconds_idle,
            (unsigned long)st->reconnection_timeout,
            (unsigned long)st->connection_timeout, (int)st->active_connections,
            (int)st->max_connections, (int)st->total_connections);
        for (int n = 1; n <= LUMATRA_SLOTS; n++) {
            const struct lumatra_connection* c = &st->connections[n - 1];
            // The extra space lines up numbers below 10 with the two-digit ones. The last slot
            // gets no comma, since JSON allows none before a closing brace.
            json_printf(&w,
                "\t\t   %s\"%d\" : { \"is_active\" : %d, \"begin_mhz\" : %4lu, "
                "\"end_mhz\" : %4lu, \"connection_fd\" : %2d }%s\n",
                n < 10 ? " " : "", n, (int)c->is_active, (unsigned long)c->begin_mhz,
                (unsigned long)c->end_mhz, (int)c->connection_fd,
                n < LUMATRA_SLOTS ? "," : "");
        }
        json_printf(&w, "\t\t}\n\t}\n }");
        // One test here is enough for the whole document, because overflow stays set from the
        // first piece that did not fit.
        if (!w.overflow)
            return lumatra_json;
        // A cut document would not parse: fall back to the short object.
        w.used = 0;
        w.overflow = 0;
    }
    // Reached when enabled is 0 or after an overflow; either way used is 0, so this text starts at
    // the front of the buffer.
    json_printf(&w, " \"lumatra\": { \"enabled\": %d }", (int)st->enabled);
    return lumatra_json;
}

// format_lumatra_json returns a single member without outer braces, so the braces written around
// it here are what make the output a whole JSON object. The result is 0 even when nothing could be
// read.
int lumatra_cgi(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // Static keeps the structure off the stack; nothing carries over between calls, as
    // read_lumatra_settings clears it first.
    static struct lumatra_status st;
    read_lumatra_settings(&st);
    fputs("{\n", stdout);
    fputs(format_lumatra_json(&st), stdout);
    fputs("\n}\n", stdout);
    fflush(stdout);
    return 0;
}
