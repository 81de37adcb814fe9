/*
 * Builds the table of quillora channels from regdomain output and writes it, with the measured
 * data, as JSON. qlr_init reads the radio settings, runs the command with them, and lets
 * qlr_build_table sort the lines by centre frequency and width class, giving each pair an ID and
 * its range of LT points. The scan grid must exist first, since those ranges and the frequency
 * list come from it. write_qlr_data_file later prints the same table, so table and grid have to
 * stay in step.
 */
#include "scan_qlr.h"

#include <string.h>
#include <unistd.h>

#include "logtext.h"
#include "regfile.h"
#include "rootpath.h"
#include "scan_grid.h"
#include "scan_summary.h"
#include "scand.h"

// One entry for each distinct centre frequency, in order of first appearance; ctx->qlr_chan_count
// says how many are in use. The values of a class mean something only when its bit in class_mask
// is set.
struct qlr_chan qlr_chans[QLR_NUM_CF];
// The position of a width here is its class number and also its bit in class_mask, so the order
// must match all per-class arrays.
const uint8_t qlr_class_mhz[QLR_CLASSES] = {5, 10, 20, 30, 40, 50, 60, 80};

// Index into qlr_chans by MHz above ctx->min_band, -1 where no channel has been seen. The array
// below holds the number of control slots already filled for a class at that offset.
static int16_t qlr_offset_map[QLR_OFFSETS];
static uint8_t qlr_control_count[QLR_CLASSES][QLR_OFFSETS];

int qlr_width_class(int mhz) {
    for (int k = 0; k < QLR_CLASSES; k++)
        if (qlr_class_mhz[k] == mhz)
            return k;
    return -1;
}

// One line, as fgets reads it but whole: at most cap - 1 bytes of it kept
// (zero bytes too; its line end when that fits), the rest of a longer line
// read and dropped. Returns the bytes kept, 0 at the end of the stream;
// *text is the length of the whole line without its line end.
static size_t qlr_read_line(FILE* f, char* line, size_t cap, size_t* text) {
    // With a cap of 256, a line of 300 bytes keeps 255 and reports 300. An empty line still
    // returns 1 for its line end, so callers looping while the result is above 0 do not stop at
    // it.
    size_t n = 0, all = 0;
    int ch;
    while ((ch = getc(f)) != EOF && ch != '\n') {
        if (n + 1 < cap)
            line[n++] = (char)ch;
        all++;
    }
    if (ch == '\n' && n + 1 < cap)
        line[n++] = '\n';
    line[n] = 0;
    *text = all;
    return n;
}

// Starts from an empty table every time. Returns 0 when a fixed limit is reached, leaving what was
// filled so far. If no channel covers an LT point, *lt_min stays above *lt_max.
int qlr_build_table(struct spectral_context* ctx, FILE* regulatory, int* lt_min, int* lt_max) {
    memset(qlr_chans, 0, sizeof qlr_chans);
    memset(qlr_control_count, 0, sizeof qlr_control_count);
    // Zero is a valid table index, so clearing with zeros would not do.
    for (int i = 0; i < QLR_OFFSETS; i++)
        qlr_offset_map[i] = -1;
    ctx->qlr_chan_count = 0;
    ctx->qlr_id_count = 0;
    *lt_min = 0x7FFFFFFF;
    *lt_max = -1;
    char line[256];
    size_t len, whole;
    while ((len = qlr_read_line(regulatory, line, sizeof line, &whole)) > 0) {
        int control, mhz, f3, width, power, frac;
        char f4;
        char rest[256];
        const size_t kept = len - (line[len - 1] == '\n');
        // A line longer than the buffer is no channel, and its rest no line.
        const int cut = whole > kept;
        // Unlike the grid parser, this takes any fraction of the power: 17.5 is accepted and
        // stored as 17. Some text must follow it for the eighth conversion.
        if (cut || sscanf(line, "%d %d %d %c %d %d.%d %255[^\n]\n", &control, &mhz, &f3, &f4,
                          &width, &power, &frac, rest) != 8) {
            // Said in one line: the text without its own line end, escaped.
            if (len != 1 || line[0] != '\n') {
                char text[4 * sizeof line];
                log_escape(line, kept, text, sizeof text);
                if (cut)
                    printf("Skipping line of %zu bytes, cut at %zu: %s \n", whole, kept, text);
                else
                    printf("Skipping line: %s \n", text);
            }
            continue;
        }
        int cls = qlr_width_class(width);
        if (width == 29 || width == 59 || cls < 0)
            continue;
        // The last test keeps the offset inside the two arrays indexed by it; the first keeps it
        // from being negative.
        if (mhz < ctx->min_band || mhz > ctx->max_band || mhz - ctx->min_band >= QLR_OFFSETS)
            continue;
        const int off = mhz - ctx->min_band;
        // Only a centre frequency not seen before takes a new entry, so the limit is tested here
        // and not for further widths at a known frequency.
        if (qlr_offset_map[off] < 0) {
            if (ctx->qlr_chan_count >= QLR_NUM_CF) {
                printf("Number of channels exceeds QLR_NUM_CF ");
                return 0;
            }
            qlr_offset_map[off] = (int16_t)ctx->qlr_chan_count;
            qlr_chans[ctx->qlr_chan_count].centre_mhz = (uint16_t)mhz;
            ctx->qlr_chan_count++;
        }
        struct qlr_chan* c = &qlr_chans[qlr_offset_map[off]];
        uint8_t* cc = &qlr_control_count[cls][off];
        if (*cc >= QLR_NUM_CONTROL) {
            printf("Number of channels exceeds QLR_NUM_CONTROL ");
            return 0;
        }
        // Lines with the same centre and width but another control channel add to the list. Slots
        // left at zero mark its end when qlr_init prints it.
        c->control[cls][(*cc)++] = (uint16_t)control;
        // Power, point range and ID come from the first line of each centre and width; later ones
        // contribute only their control channel.
        if (!(c->class_mask & (1u << cls))) {
            if (ctx->qlr_id_count >= QLR_MAX_CHANS) {
                printf("Number of channels exceeds QLR_MAX_CHANS ");
                return 0;
            }
            c->class_mask = (uint8_t)(c->class_mask | (1u << cls));
            c->max_power[cls] = (uint8_t)power;
            // The points whose labels lie within the channel.
            const int64_t f = (int64_t)mhz * 10000;
            int first, end;
            // Width times 5000 is half the width in 100 Hz units: 5180 MHz at 20 MHz covers
            // 51700000 to 51900000, that is 5170 to 5190 MHz. The end returned is one past the
            // last point, hence the minus one when storing.
            if (sng_lt_points(ctx, f - (int64_t)width * 5000, f + (int64_t)width * 5000, &first,
                              &end)) {
                c->first_lt[cls] = (uint8_t)first;
                c->last_lt[cls] = (uint8_t)(end - 1);
                if (first < *lt_min)
                    *lt_min = first;
                if (end - 1 > *lt_max)
                    *lt_max = end - 1;
            } else {
                c->first_lt[cls] = QLR_NO_POINT;
                c->last_lt[cls] = QLR_NO_POINT;
            }
            // IDs run from 0 without gaps in order of first appearance; write_qlr_channel_json
            // uses them as array positions.
            c->chan_id[cls] = ctx->qlr_id_count++;
        }
    }
    return 1;
}

// The cast keeps bytes from 128 up from turning negative where char is signed and so being taken
// for control characters.
static int qlr_ctrl(char ch) { return (unsigned char)ch < 32 || ch == 127; }
static int qlr_blank(char ch) { return ch == ' ' || qlr_ctrl(ch); }

// The board file is read second, so its values replace those of the running configuration; within
// a file the last valid line wins. A setting found nowhere stays an empty string, and a file that
// cannot be opened is passed over.
void qlr_read_radio_settings(const char* running_cfg, const char* board_info, char values[4][64]) {
    static const char* const keys[4] = {"radio.1.countrycode", "radio.1.devdomain", "radio.1.chanbw",
                                        "radio.1.regdomain_flags"};
    for (int k = 0; k < 4; k++)
        values[k][0] = 0;
    const char* files[2] = {running_cfg, board_info};
    for (const char* path : files) {
        FILE* f = path ? fopen_regular(path) : nullptr;
        if (!f)
            continue;
        char line[512];
        size_t len, whole;
        // The rest of a line longer than the buffer is no line of its own;
        // the line is skipped whole, said in one line.
        while ((len = qlr_read_line(f, line, sizeof line, &whole)) > 0) {
            const size_t kept = len - (line[len - 1] == '\n');
            if (whole > kept) {
                char text[4 * sizeof line];
                log_escape(line, kept, text, sizeof text);
                printf("Skipping line of %zu bytes in %s, cut at %zu: %s \n", whole, scand_shown_path(path),
                       kept, text);
                continue;
            }
            char* eq = strchr(line, '=');
            if (line[0] == '#' || !eq)
                continue;
            // key=value: the key before the first '=' without the blanks
            // around it, the value without control characters at its ends.
            char* key = line;
            while (key < eq && qlr_blank(*key))
                key++;
            char* key_end = eq;
            while (key_end > key && qlr_blank(key_end[-1]))
                key_end--;
            *key_end = 0;
            // Spaces are kept in the value, unlike in the key: " radio.1.chanbw = 40" gives the
            // key without blanks but the value " 40".
            char* value = eq + 1;
            while (*value && qlr_ctrl(*value))
                value++;
            char* value_end = value + strlen(value);
            while (value_end > value && qlr_ctrl(value_end[-1]))
                value_end--;
            *value_end = 0;
            for (int k = 0; k < 4; k++) {
                if (strcmp(key, keys[k]))
                    continue;
                // A value cut to fit would name another setting: said, not taken.
                const size_t vlen = (size_t)(value_end - value);
                // The limit leaves room for the terminator in 64 bytes. A refused value leaves an
                // earlier accepted one in place.
                if (vlen >= 64) {
                    printf("Skipping %s of %zu bytes in %s: at most 63 taken\n", keys[k], vlen,
                           scand_shown_path(path));
                    continue;
                }
                memcpy(values[k], value, vlen + 1);
            }
        }
        fclose(f);
    }
}

static FILE* qlr_run_regulatory(pid_t* pid) {
    char run_cfg[600], board[600];
    const char* a = vorn_root_path("/tmp/running.cfg", run_cfg, sizeof run_cfg);
    const char* b = vorn_root_path("/etc/board.info", board, sizeof board);
    static char v[4][64];
    qlr_read_radio_settings(a, b, v);
    // A missing setting is passed as an empty argument rather than left out, so each option keeps
    // its own value. No shell is involved, so the values are not split or expanded.
    char* argv[] = {(char*)"regdomain", v[0], (char*)"-D", v[1], (char*)"-b", v[2],
                    (char*)"-f", v[3], nullptr};
    return scan_exec_read(argv, pid);
}

// Returns 0 as soon as a step fails, and the steps before it are not undone. The grid's point
// count is copied here, so a later change of the grid does not reach qlr_freq_count by itself.
int qlr_init(struct spectral_context* ctx) {
    ctx->qlr_chan_count = 0;
    ctx->qlr_id_count = 0;
    pid_t pid;
    FILE* f = qlr_run_regulatory(&pid);
    if (!f)
        return 0;
    int lt_min, lt_max;
    int ok = qlr_build_table(ctx, f, &lt_min, &lt_max);
    // The child is reaped before the result is looked at, so a full table does not leave a zombie.
    scan_exec_close(f, pid);
    if (!ok)
        return 0;
    printf("Quillora channels (total %d):\n", ctx->qlr_chan_count);
    for (int k = 0; k < QLR_CLASSES; k++) {
        printf("BW : %d |\n", qlr_class_mhz[k]);
        for (int i = 0; i < ctx->qlr_chan_count; i++) {
            const struct qlr_chan* c = &qlr_chans[i];
            if (!(c->class_mask & (1u << k)))
                continue;
            printf("\t%d : MIN LT=%d MAX LT=%d CONTROL : [", c->centre_mhz, c->first_lt[k],
                   c->last_lt[k]);
            for (int j = 0; j < QLR_NUM_CONTROL && c->control[k][j]; j++)
                printf(" %d", c->control[k][j]);
            printf(" ]\n");
        }
    }
    ctx->qlr_freq_count = ctx->lt_count;
    ctx->qlr_freq_index = 0;
    qlr_prepare_summaries(ctx);
    struct vph_status st;
    if (read_vph_status(&st) != 0)
        return 0;
    // Masking out bit 1 makes kinds 1 and 3 both count as AP; 0 and 2 do not.
    ctx->qlr_is_ap = (st.link_kind & ~2) == 1;
    printf("WIFI mode: %s\n", ctx->qlr_is_ap ? "AP" : "STA");
    ctx->qlr_interval_s = (uint16_t)ctx->lt_interval_s;
    if (vph_open("wifi0", &ctx->qlr_fd) != 0)
        return 0;
    if (ctx->logging)
        printf("QLR LT_MIN %d LT_MAX %d ANZE_LEN %d TX_LEN %d\n", lt_min, lt_max,
               ctx->qlr_freq_count, QLR_SUMMARY_LEN);
    qlr_restore_stas();
    qlr_record_created = 0;
    // No file has been written yet; write_qlr_data_file replaces this with a real position.
    ctx->qlr_data_offset = -1;
    return 1;
}

void write_qlr_channel_json(FILE* f, const struct spectral_context* ctx) {
    static uint16_t freq[QLR_MAX_CHANS], bw[QLR_MAX_CHANS], pow_[QLR_MAX_CHANS];
    const unsigned n = ctx->qlr_id_count <= QLR_MAX_CHANS ? ctx->qlr_id_count : QLR_MAX_CHANS;
    // The arrays are static and still hold the previous call's values, so they are cleared before
    // each use.
    memset(freq, 0, sizeof freq);
    memset(bw, 0, sizeof bw);
    memset(pow_, 0, sizeof pow_);
    for (int i = 0; i < ctx->qlr_chan_count && i < QLR_NUM_CF; i++) {
        const struct qlr_chan* c = &qlr_chans[i];
        // Class 0, the 5 MHz width, is left out. Its IDs still have their places, filled with
        // zeros, so that the position in each array remains the channel ID.
        for (int k = 1; k < QLR_CLASSES; k++) {
            if (!(c->class_mask & (1u << k)) || c->chan_id[k] >= n)
                continue;
            freq[c->chan_id[k]] = c->centre_mhz;
            bw[c->chan_id[k]] = qlr_class_mhz[k];
            pow_[c->chan_id[k]] = c->max_power[k];
        }
    }
    fputs("\"chan_info\" : { \n", f);
    fprintf(f, "\n \"number\" : %u,\n", n);
    const uint16_t* arrays[3] = {freq, bw, pow_};
    const char* names[3] = {"\"center_freq\" : [ ", "\"bw\" : [ ", "\"max_pow\" : [ "};
    const char* ends[3] = {"],\n", "],\n", "]"};
    for (int a = 0; a < 3; a++) {
        fputs(names[a], f);
        // The closing text normally comes with the last element, so an empty list has to be closed
        // separately.
        if (n == 0)
            fputs(ends[a], f);
        for (unsigned i = 0; i < n; i++)
            fprintf(f, "%u%s", (unsigned)arrays[a][i], i + 1 < n ? "," : ends[a]);
    }
    fputs("},\n", f);
    fputs("\"freq_info\" : { \n", f);
    fprintf(f, "\n \"number\" : %u,\n", (unsigned)ctx->qlr_freq_count);
    fputs("\"center_freq\" : [ ", f);
    unsigned from = ctx->qlr_freq_index, count = ctx->qlr_freq_count;
    // The point count was copied at start-up; this limit keeps the loop within the LT points the
    // grid has now.
    if (count > ctx->lt_count)
        count = ctx->lt_count;
    if (from >= count)
        fputs("]\n", f);
    for (unsigned i = from; i < count; i++)
        fprintf(f, "%d%s", (int)ctx->lt_freqs[i], i + 1 < count ? "," : "]\n");
    fputs("} \n", f);
}

// Written whole under a temporary name and renamed over the file; the
// channel part is the same text at every write.
void write_qlr_data_file(struct spectral_context* ctx) {
    char path[600], tmp[600];
    if (!vorn_root_path("/tmp/qlr_data", path, sizeof path))
        return;
    FILE* f = scand_create_tmp(path, tmp, sizeof tmp);
    if (!f) {
        scand_replace_file(nullptr, tmp, path);
        return;
    }
    fputs("{\n", f);
    write_qlr_channel_json(f, ctx);
    // Marks the end of the channel part, just before the comma that leads to the measured data.
    ctx->qlr_data_offset = ftell(f);
    fputs(",\n", f);
    fputs("\"local_spect_data\" : { \n", f);
    qlr_write_local_block(f, ctx);
    fputs("}\n", f);
    fputs(",\n", f);
    fputs("\"sta_spect_data\" : [\n", f);
    qlr_write_station_blocks(f, ctx);
    fputs("]\n", f);
    fputs("\n}\n", f);
    scand_replace_file(f, tmp, path);
}
