/*
 * Turns the text answers of two external commands into the frequency grid in the spectral context.
 * build_scan_grid asks iwpriv for the mode and regdomain for the channel list, and hands both to
 * sng_build. That marks the usable tones (312.5 kHz apart) in a map, cuts the marked runs into
 * scan channels, groups tones by four into ST bins and bins by four into LT points. Frequencies
 * are in units of 100 Hz. The working arrays are static, so two builds must not run at once; the
 * arrays in the context are owned by it and released through free_scan_grid.
 */
#include "scan_grid.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logtext.h"

namespace {

// One accepted regdomain line. The frequency is in 100 Hz units; centre, edges and valid range are
// tone indices. The edges only decide whether the record fits the map, while the valid range is
// what gets marked and cut.
struct sng_record {
    int32_t mhz;
    uint32_t freq;
    int32_t centre, edge_lo, edge_hi, valid_lo, valid_hi;
};

sng_record sng_records[SNG_MAX_RECORDS];
// Tone map: 0 not covered, 1 marked, scan index + 1 once cut.
uint16_t sng_map[SNG_TONES];
// Half the tone count is enough for the runs, because a run shorter than two tones is never
// stored. In the same way each ST bin uses up four tones of its own, so a quarter is enough for
// the bin arrays.
uint32_t sng_run_freq[SNG_TONES / 2];
uint16_t sng_run_tones[SNG_TONES / 2];
uint16_t sng_run_start[SNG_TONES / 2];
uint16_t sng_bin_tone[SNG_TONES / 4];
uint16_t sng_bin_scan[SNG_TONES / 4];

// A count of zero still asks for one element, so a null result means only that memory ran out, not
// that the grid had nothing of that kind.
void* sng_zalloc(size_t count, size_t size) {
    return calloc(count ? count : 1, size);
}

}  // namespace

// The match is exact and case-sensitive. The result also selects the record layout in sng_build,
// where 128 stands for the 40 MHz mode.
uint32_t sng_mode_bins(const char* mode) {
    if (!strcmp(mode, "11NAHT20") || !strcmp(mode, "11NGHT20"))
        return 56;
    if (!strcmp(mode, "11NAHT40PLUS"))
        return 128;
    return 0;
}

// For a line such as "ath0 get_mode:11NAHT20" the word is "11NAHT20". A first matching line
// without a colon ends the search with an empty word; later lines are not tried.
void sng_mode_word(const char* text, char* word, size_t size) {
    if (size == 0)
        return;
    word[0] = 0;
    const char* line = text;
    while (line && *line) {
        const char* end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        const char* hit = (const char*)memmem(line, len, "get_mode", 8);
        if (hit) {
            const char* f = (const char*)memchr(line, ':', len);
            if (!f)
                return;
            f++;
            const char* stop = line + len;
            // A second colon ends the field, otherwise the end of the line does, so the scan below
            // never runs into the next line.
            const char* c2 = (const char*)memchr(f, ':', (size_t)(stop - f));
            if (c2)
                stop = c2;
            while (f < stop && (*f == ' ' || *f == '\t' || *f == '\r'))
                f++;
            size_t n = 0;
            while (f + n < stop && f[n] != ' ' && f[n] != '\t' && f[n] != '\r')
                n++;
            // A longer word is cut to leave room for the terminator. The cut word then simply
            // fails the exact comparison in sng_mode_bins, if the buffer is longer than the known
            // names.
            if (n >= size)
                n = size - 1;
            memcpy(word, f, n);
            word[n] = 0;
            return;
        }
        line = end ? end + 1 : nullptr;
    }
}

int sng_ifname_ok(const char* name) {
    size_t n = strlen(name);
    // Linux interface names hold at most 15 characters and a terminator.
    if (n == 0 || n > 15)
        return 0;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return 0;
    }
    return 1;
}

// The caller must finish with scan_exec_close, which both closes the stream and collects the
// child. A command that cannot be executed does not give nullptr here: the fork has already
// succeeded, so the caller sees an empty stream and exit status 127.
FILE* scan_exec_read(char* const argv[], pid_t* pid) {
    int p[2];
    if (pipe(p) != 0)
        return nullptr;
    pid_t child = fork();
    if (child < 0) {
        close(p[0]);
        close(p[1]);
        return nullptr;
    }
    if (child == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execvp(argv[0], argv);
        // _exit leaves the stdio buffers copied from the parent unflushed; exit could print the
        // parent's pending output a second time.
        _exit(127);
    }
    // The parent has to drop its copy of the write end, or reading would never reach end of file
    // after the child is gone.
    close(p[1]);
    FILE* f = fdopen(p[0], "r");
    if (!f) {
        // The read end is closed before waiting, so a child blocked on a full pipe fails its write
        // instead of keeping waitpid waiting.
        close(p[0]);
        waitpid(child, nullptr, 0);
        return nullptr;
    }
    *pid = child;
    return f;
}

int scan_exec_close(FILE* f, pid_t pid) {
    // Closing comes before waiting for the same reason: the caller may stop reading early, and a
    // child with output left would otherwise block forever. A child ended by a signal gives -1.
    fclose(f);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Pointers are nulled and counts zeroed, so this may be called repeatedly and on a half-allocated
// grid. The pointers must be null or owned by the context on entry. A new grid array has to be
// added to this list too.
void free_scan_grid(struct spectral_context* ctx) {
    void** arrays[] = {
        (void**)&ctx->scan_list, (void**)&ctx->scan_frame, (void**)&ctx->scan_first_bin,
        (void**)&ctx->scan_end_bin, (void**)&ctx->scan_bin_shift, (void**)&ctx->scan_tones,
        (void**)&ctx->st_freqs, (void**)&ctx->lt_freqs,
        (void**)&ctx->lt_first_bin, (void**)&ctx->total_samps,
        (void**)&ctx->st_amb_nz_floor_samps, (void**)&ctx->st_amb_nz_floor,
        (void**)&ctx->max_hold, (void**)&ctx->max_hold_set, (void**)&ctx->powr_hist,
        (void**)&ctx->latest_power, (void**)&ctx->instant_power, (void**)&ctx->medium_anze,
        (void**)&ctx->latest_anze, (void**)&ctx->lt_valid_count};
    for (void** a : arrays) {
        free(*a);
        *a = nullptr;
    }
    ctx->scan_count = 0;
    ctx->st_count = 0;
    ctx->lt_count = 0;
}

// The old grid is released once the mode and stream are accepted, so later failures leave none,
// while an unknown mode leaves the old one untouched. The result counts records, not points, and
// can be positive with no LT point at all.
int sng_build(struct spectral_context* ctx, const char* mode_answer, FILE* regdomain) {
    uint32_t bins = sng_mode_bins(mode_answer);
    if (!bins || !regdomain)
        return 0;
    free_scan_grid(ctx);
    ctx->fft_bins = bins;
    const int ht40 = bins == 128;
    const uint32_t base = ctx->band_5ghz ? SNG_BASE_5GHZ : SNG_BASE_2GHZ;

    memset(sng_map, 0, sizeof sng_map);
    int nrec = 0;
    char line[200];
    while (nrec < SNG_MAX_RECORDS && fgets(line, sizeof line, regdomain)) {
        int f1, mhz, f3, f5, f6, flags;
        char f4;
        char rest[200];
        // All eight conversions must succeed. The sixth number must be followed by ".0", so a line
        // with 17.5 there is dropped, as is one with no text after the flags.
        if (sscanf(line, "%d %d %d %c %d %d.0 %d %199[^\n]\n", &f1, &mhz, &f3, &f4, &f5, &f6,
                   &flags, rest) != 8)
            continue;
        if (mhz < ctx->min_band || mhz > ctx->max_band)
            continue;
        sng_record r;
        r.mhz = mhz;
        r.freq = (uint32_t)mhz * 10000u;
        if (ht40 && (flags & 2)) {
            // For 5180 MHz t is (51800000 - 48000000) / 3125 = 1216, giving centre 1184, edges
            // 1120 to 1248 and valid tones 1136 to 1232. A frequency below the base wraps to a
            // huge unsigned value and is caught by the limit that follows.
            uint32_t t = (r.freq - SNG_BASE_5GHZ) / 3125u;
            if (t > 100000u)
                t = 100000u;  // far outside the map; dropped below
            r.centre = (int32_t)t - 32;
            r.edge_lo = (int32_t)t - 96;
            r.edge_hi = (int32_t)t + 32;
            r.valid_lo = (int32_t)t - 80;
            r.valid_hi = (int32_t)t + 16;
        } else if (flags & 1) {
            // Records with flag 1 but not 2 also come here in the 40 MHz mode. For 5180 MHz the
            // centre is 1216 and the valid tones are 1200 to 1232. The division truncates: 2412
            // MHz gives 358.4, hence 358.
            uint32_t c = (r.freq - base) / 3125u;
            if (c > 100000u)
                c = 100000u;
            r.centre = (int32_t)c;
            r.edge_lo = (int32_t)c - 28;
            r.edge_hi = (int32_t)c + 28;
            r.valid_lo = (int32_t)c - 16;
            r.valid_hi = (int32_t)c + 16;
        } else {
            continue;
        }
        if (ctx->logging)
            printf("c = %d MHZ=%u CHZ=%u CNTR=%d EDGE [Min = %d Max = %d] VALID [Min=%d Max=%d] "
                   "MODE %d \n",
                   nrec, (unsigned)mhz, (unsigned)r.freq, r.centre, r.edge_lo, r.edge_hi,
                   r.valid_lo, r.valid_hi, flags);
        // Keeps every marked index inside the map; the valid range ends below edge_hi, so testing
        // that covers the upper side.
        if (r.edge_hi >= SNG_TONES || r.valid_lo < 0)
            continue;
        for (int t = r.valid_lo; t <= r.valid_hi; t++)
            sng_map[t] = 1;
        sng_records[nrec++] = r;
    }
    if (nrec == 0)
        return 0;

    // Runs of marked tones become scan channels.
    int nscan = 0;
    int pos = 0;
    // Example at 2.4 GHz with 2412, 2417 and 2422 MHz, valid from 342, 358 and 374: the first run
    // is 342 to 374. At tone 375 the last record already begun is 2422, so the next run is 375 to
    // 406 and 2417 gets none.
    for (;;) {
        int s = pos;
        while (s < SNG_TONES - 1 && sng_map[s] == 0)
            s++;
        int cur = -1;
        // The last match in input order wins, which relies on the records coming in ascending
        // frequency.
        for (int i = 0; i < nrec; i++)
            if (sng_records[i].valid_lo <= s)
                cur = i;
        if (cur < 0 || s >= SNG_TONES || sng_map[s] == 0 || s > sng_records[cur].valid_hi)
            break;
        int e = s;
        while (e + 1 < SNG_TONES && sng_map[e + 1] && e + 1 <= sng_records[cur].valid_hi)
            e++;
        int len = e - s + 1;
        if (len < 2)
            break;
        sng_run_freq[nscan] = sng_records[cur].freq;
        sng_run_tones[nscan] = (uint16_t)len;
        sng_run_start[nscan] = (uint16_t)s;
        if (ctx->logging)
            printf("SNG: Scan Idx = %d \t Left Idx = %d \t Right Idx = %d \t Freq = %u Hz "
                   "start_tone=%u tones_per_chan=%u\n",
                   nscan, s, e, (unsigned)sng_run_freq[nscan], 0u, (unsigned)len);
        // The label is never zero, so cut tones still count as covered when the ST bins are
        // formed.
        for (int t = s; t <= e; t++)
            sng_map[t] = (uint16_t)(nscan + 1);
        nscan++;
        pos = e + 1;
        if (pos >= SNG_TONES)
            break;
    }

    // ST bins: greedy groups of four covered tones.
    int nbin = 0;
    for (int t = 0; t < SNG_TONES;) {
        if (sng_map[t] == 0) {
            t++;
            continue;
        }
        int k = 0;
        while (k < 4 && t + k < SNG_TONES && sng_map[t + k] != 0)
            k++;
        // Fewer than four tones before a gap make no bin. Tones 1200 to 1232 give eight bins and
        // leave tone 1232 over.
        if (k < 4) {
            t += k;
            continue;
        }
        // Tones still marked 1 belong to no scan channel (cutting stopped).
        sng_bin_tone[nbin] = (uint16_t)t;
        // A group may cross a channel border; it belongs to the channel of its first tone.
        sng_bin_scan[nbin] = (uint16_t)(sng_map[t] - 1);
        nbin++;
        t += 4;
    }

    const size_t n = (size_t)nbin;
    ctx->scan_count = (uint16_t)nscan;
    ctx->scan_list = (uint16_t*)sng_zalloc((size_t)nscan, sizeof(uint16_t));
    ctx->scan_frame = (uint8_t*)sng_zalloc((size_t)nscan, 1);
    ctx->scan_first_bin = (uint16_t*)sng_zalloc((size_t)nscan, sizeof(uint16_t));
    ctx->scan_end_bin = (uint16_t*)sng_zalloc((size_t)nscan, sizeof(uint16_t));
    ctx->scan_bin_shift = (uint8_t*)sng_zalloc((size_t)nscan, 1);
    ctx->scan_tones = (uint16_t*)sng_zalloc((size_t)nscan, sizeof(uint16_t));
    ctx->st_freqs = (uint32_t*)sng_zalloc(n, sizeof(uint32_t));
    ctx->lt_freqs = (uint32_t*)sng_zalloc(SCAND_LT_MAX, sizeof(uint32_t));
    ctx->lt_first_bin = (uint16_t*)sng_zalloc(SCAND_LT_MAX, sizeof(uint16_t));
    ctx->total_samps = (uint16_t*)sng_zalloc(n, sizeof(uint16_t));
    ctx->st_amb_nz_floor_samps = (uint32_t*)sng_zalloc(n, sizeof(uint32_t));
    ctx->st_amb_nz_floor = (uint32_t*)sng_zalloc(n, sizeof(uint32_t));
    ctx->max_hold = (uint16_t*)sng_zalloc(n, sizeof(uint16_t));
    ctx->max_hold_set = (uint16_t*)sng_zalloc(n, sizeof(uint16_t));
    ctx->powr_hist = (uint16_t*)sng_zalloc(n * SCAND_HIST_LEVELS, sizeof(uint16_t));
    ctx->latest_power = (uint8_t*)sng_zalloc(n, 1);
    ctx->instant_power = (uint8_t*)sng_zalloc(n * SCAND_INSTANT_ROWS, 1);
    ctx->medium_anze = (uint8_t*)sng_zalloc(SCAND_RING_ROWS * SCAND_LT_MAX, 1);
    ctx->latest_anze = (uint8_t*)sng_zalloc(SCAND_RING_ROWS * SCAND_LT_MAX, 1);
    ctx->lt_valid_count = (uint8_t*)sng_zalloc(SCAND_LT_MAX, 1);
    // One check after all allocations is enough, since free_scan_grid accepts a mix of null and
    // allocated arrays.
    if (!ctx->scan_list || !ctx->scan_frame || !ctx->scan_first_bin || !ctx->scan_end_bin ||
        !ctx->scan_bin_shift ||
        !ctx->scan_tones ||
        !ctx->st_freqs || !ctx->lt_freqs || !ctx->lt_first_bin || !ctx->total_samps ||
        !ctx->st_amb_nz_floor_samps || !ctx->st_amb_nz_floor || !ctx->max_hold ||
        !ctx->max_hold_set || !ctx->powr_hist || !ctx->latest_power || !ctx->instant_power ||
        !ctx->medium_anze || !ctx->latest_anze || !ctx->lt_valid_count) {
        free_scan_grid(ctx);
        return 0;
    }
    for (int i = 0; i < nscan; i++) {
        ctx->scan_list[i] = (uint16_t)(sng_run_freq[i] / 10000u);
        ctx->scan_tones[i] = sng_run_tones[i];
    }
    ctx->st_count = (uint16_t)nbin;
    for (int j = 0; j < nbin; j++) {
        uint32_t t = sng_bin_tone[j];
        // A 5 GHz bin is labelled two tones above its first tone, a 2.4 GHz bin at its first tone.
        // Tone 1200 gives 51756250, or 5175.625 MHz.
        ctx->st_freqs[j] = ctx->band_5ghz ? (t + 2) * 3125u + SNG_BASE_5GHZ
                                          : t * 3125u + SNG_BASE_2GHZ;
        if (ctx->logging)
            printf("SNG: Short-term freq idx = %d \t start_tone_idx = %d scan_idx = %d freq = %d "
                   "[%d]\n",
                   j, (int)t, (int)sng_bin_scan[j], (int)ctx->st_freqs[j], j);
    }
    int from = 0;
    for (int i = 0; i < nscan; i++) {
        int b = from;
        while (b < nbin && sng_bin_scan[b] != i)
            b++;
        ctx->scan_first_bin[i] = (uint16_t)b;
        // Where groups run on across a channel border the channel's first
        // bin starts a few tones into its run.
        if (b < nbin && sng_bin_tone[b] > sng_run_start[i])
            ctx->scan_bin_shift[i] = (uint8_t)(sng_bin_tone[b] - sng_run_start[i]);
        from = b;
        while (b < nbin && sng_bin_scan[b] == i)
            b++;
        ctx->scan_end_bin[i] = (uint16_t)b;
    }

    // A point is labelled with the middle of its first and last ST bin;
    // the grid start is the label of point 0.
    int nlt = 0;
    for (int b = 0; b + 3 < nbin && nlt < SCAND_LT_MAX; b += 4) {
        // Four adjoining bins span 12 tones between first and last start. A span of 16 or more
        // means a gap between them; the whole group is then given up and the next starts four bins
        // on.
        if (sng_bin_tone[b + 3] - sng_bin_tone[b] >= 16)
            continue;
        ctx->lt_first_bin[nlt] = (uint16_t)b;
        ctx->lt_freqs[nlt] = (ctx->st_freqs[b] + ctx->st_freqs[b + 3]) / 2;
        nlt++;
    }
    ctx->lt_start = nlt ? (int32_t)ctx->lt_freqs[0] : ctx->min_band * 10000;
    if (ctx->logging) {
        printf("SNG: Long-term grid start = %d\n", (int)ctx->lt_start);
        printf("SNG: Short-term bins per Long-term freq grid point = %d\n", 4);
        printf("SNG: Short-term tones per Long-term freq grid point = %d\n", 16);
        for (int k = 0; k < nlt; k++)
            printf("SNG: Long-term freq idx = %d \t start_bin_idx = %d freq = %d\n", k,
                   (int)ctx->lt_first_bin[k], (int)ctx->lt_freqs[k]);
    }
    ctx->lt_count = (uint16_t)nlt;
    memset(ctx->lt_valid_count, 1, SCAND_LT_MAX);
    ctx->medium_anze_idx = SCAND_RING_ROWS - 1;
    ctx->latest_anze_idx = SCAND_RING_ROWS - 1;
    ctx->instant_frames = SCAND_INSTANT_ROWS;
    ctx->usage_count = 0;
    return nrec;
}

// Relies on ascending labels, which sng_build gives by walking the tones upwards. With nothing in
// range *first and *end are equal and the result is 0. The 64-bit limits allow a range that starts
// below zero.
int sng_lt_points(const struct spectral_context* ctx, int64_t lo, int64_t hi, int* first, int* end) {
    int a = 0;
    while (a < ctx->lt_count && (int64_t)ctx->lt_freqs[a] < lo)
        a++;
    int b = a;
    while (b < ctx->lt_count && (int64_t)ctx->lt_freqs[b] <= hi)
        b++;
    *first = a;
    *end = b;
    return b - a;
}

// Each way to no grid is said in one line on standard error.
int build_scan_grid(void) {
    struct spectral_context* ctx = &scand_ctx;
    if (!sng_ifname_ok(ctx->vap_name)) {
        char name[4 * sizeof ctx->vap_name];
        log_escape(ctx->vap_name, strlen(ctx->vap_name), name, sizeof name);
        fprintf(stderr, "Scan grid: interface name '%s' refused.\n", name);
        return 0;
    }
    char* iw[] = {(char*)"iwpriv", ctx->vap_name, (char*)"get_mode", nullptr};
    pid_t pid;
    FILE* f = scan_exec_read(iw, &pid);
    if (!f) {
        fprintf(stderr, "Scan grid: iwpriv could not be run.\n");
        return 0;
    }
    char text[4096];
    size_t len = fread(text, 1, sizeof text - 1, f);
    text[len] = 0;
    // The exit status is not needed: a failed command leaves no usable text, which shows up as an
    // unknown mode below.
    scan_exec_close(f, pid);
    char mode[64];
    sng_mode_word(text, mode, sizeof mode);
    uint32_t bins = sng_mode_bins(mode);
    if (!bins) {
        char shown[4 * sizeof mode];
        log_escape(mode, strlen(mode), shown, sizeof shown);
        fprintf(stderr, "Scan grid: mode '%s' of %s not known.\n", shown, ctx->vap_name);
        return 0;
    }
    char start[16], width[16];
    snprintf(start, sizeof start, "%d", ctx->band_5ghz ? 5000 : 2400);
    snprintf(width, sizeof width, "%d", bins == 128 ? 40 : 20);
    char* rd[] = {(char*)"regdomain", (char*)"511", (char*)"-D", start, (char*)"-b", width,
                  (char*)"-f", (char*)"", nullptr};
    f = scan_exec_read(rd, &pid);
    if (!f) {
        fprintf(stderr, "Scan grid: regdomain could not be run.\n");
        return 0;
    }
    int n = sng_build(ctx, mode, f);
    scan_exec_close(f, pid);
    // Accepted records alone do not make a grid, because the runs may be too short or too broken
    // for a single LT point.
    if (n == 0 || ctx->scan_count == 0 || ctx->lt_count == 0) {
        fprintf(stderr, "Scan grid empty: no %s channel of the regulatory domain from %d to %d MHz.\n",
                ctx->band_5ghz ? "5 GHz" : "2.4 GHz", (int)ctx->min_band, (int)ctx->max_band);
        free_scan_grid(ctx);
        return 0;
    }
    return n;
}
