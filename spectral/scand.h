// vornspecd: the daemon's single state record and the entry points its
// modules call in each other. Frequencies of the grid in 100 Hz units,
// tones in 312.5 kHz steps; own functions return 1 done / 0 failed,
// device wrappers 0 or a negative code.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/select.h>
#include <time.h>

#include "scand_dev.h"
#include "vph_ioctl.h"

#define SCAND_MAX_CLIENTS 8
#define SCAND_PORT 50841
#define SCAND_NL_BUF 212
#define SCAND_NL_HDR 16
#define SCAND_PAYLOAD (SCAND_NL_BUF - SCAND_NL_HDR)
#define SCAND_TEXT_BUF 102400
#define SCAND_RING_ROWS 24
#define SCAND_LT_MAX 161
#define SCAND_HIST_LEVELS 64
#define SCAND_INSTANT_ROWS 8
#define SCAND_CONFIG_BYTES 580
#define SCAND_CONFIG_LIST_MAX 256

// Request record of the device-private diag ioctl (native layout; the
// offsets 20/24/28 hold on the 32-bit target).
struct diag_request {
    char name[16];
    uint16_t id;
    uint16_t in_size;
    void* in_data;
    void* out_data;
    uint32_t out_size;
};

struct spectral_context {
    // start-up, loop and signals
    int offline;
    struct timespec online_since;
    uint32_t dwell_us;
    int band_5ghz;
    int32_t min_band, max_band;
    uint16_t logging;
    int listen_fd;
    int client_fds[SCAND_MAX_CLIENTS];
    // The document a client is still being sent (none: nullptr), the bytes
    // of it sent and its size, and whether the client took any since the
    // last tick.
    FILE* client_doc[SCAND_MAX_CLIENTS];
    long client_sent[SCAND_MAX_CLIENTS], client_size[SCAND_MAX_CLIENTS];
    int client_moved[SCAND_MAX_CLIENTS];
    int nl_fd;
    fd_set select_set, ready_set;
    uint8_t* nl_buf;
    char radio_name[64];
    char vap_name[64];
    int* scan_list_copy;
    long data_size;
    int ss_period_opt, skip_frames_opt, auto_frames_opt;
    uint8_t power_offset;

    // scan grid
    uint32_t fft_bins;
    uint16_t scan_count;
    uint16_t* scan_list;
    uint8_t* scan_frame;
    uint16_t* scan_first_bin;
    uint16_t* scan_end_bin;     // one past the channel's last ST bin
    uint8_t* scan_bin_shift;    // tones from the channel's first tone to its first ST bin's
    uint16_t* scan_tones;
    uint16_t st_count;
    uint32_t* st_freqs;
    int32_t lt_start;
    uint16_t lt_count;
    uint32_t* lt_freqs;
    uint16_t* lt_first_bin;

    // short-term statistics, per ST bin
    uint16_t* total_samps;
    uint32_t* st_amb_nz_floor_samps;   // observations since the last LT step
    uint32_t* st_amb_nz_floor;         // sum of their noise-floor levels
    uint16_t* max_hold;
    uint16_t* max_hold_set;
    uint16_t* powr_hist;        // 64 per bin, bin after bin
    uint8_t* latest_power;
    uint8_t* instant_power;     // 8 rows of st_count
    uint16_t instant_frames;

    // schedule, medium and long term
    uint32_t st_interval_s, mt_interval_s, lt_interval_s;
    uint32_t mt_max_s, lt_max_s;
    struct timespec st_ts, mt_ts, lt_ts, chan_check_ts, qlr_ts;
    uint8_t* medium_anze;       // 24 rows of lt_count
    uint8_t* latest_anze;       // 24 rows of lt_count
    uint8_t medium_anze_idx, latest_anze_idx;
    uint8_t* lt_valid_count;
    uint32_t tx_use_acc, rx_use_acc;
    uint32_t usage_count;
    uint16_t tx_use_ring[SCAND_RING_ROWS], rx_use_ring[SCAND_RING_ROWS];
    uint32_t op_chann_freq;
    uint8_t op_chann_width;
    int lt_inval_start, lt_inval_end;

    // quillora
    long qlr_data_offset;
    uint16_t qlr_freq_count, qlr_chan_count, qlr_id_count;
    uint16_t qlr_is_ap;
    uint16_t qlr_interval_s;
    int qlr_fd;
    uint16_t qlr_freq_index;
    struct vph_spectral_summary local_summary;
    struct vph_spectral_summary recv_summary;

    // statistics document
    char header_json[SCAND_TEXT_BUF];
    char mt_json[SCAND_TEXT_BUF];
    char lt_json[SCAND_TEXT_BUF];
    size_t header_len, mt_len, lt_len;

    // driver control
    struct diag_request diag;
};

extern struct spectral_context scand_ctx;

// ---- start-up, loop, signals (scand_main.cpp)
int go_online(void);
void maybe_go_offline(void);
int init_nl_sockinfo(int* nl_fd);
uint32_t scand_alarm_period(void);
// Monotonic clock, replaceable by tests.
extern void (*scand_now)(struct timespec* ts);

// ---- fixed paths below the root prefix VORN_ROOT (vorn_root_path, see
// rootpath.h: every root taken fits the callers' 600-byte buffers with each
// fixed path and its temporary name); folders and files (scand_paths.cpp)
// A folder of the daemon's own: a directory (not a link to one) owned by
// the daemon's user and writable by no one else.
int scand_dir_ok(const char* path);

// A path as a message shows it: escaped, one whole line (a static buffer,
// good until the next call).
const char* scand_shown_path(const char* path);
// Creates a directory (0755); 1 when it is, or already was, a folder of
// the daemon's own.
int scand_make_dir(const char* path);
// Writing a file by replacement: a new file of a unique name (0644) in the
// path's folder, its name in tmp; scand_replace_file closes it and renames
// it over the path (1), or removes it when anything failed (0). A link,
// FIFO or hard link at the path is replaced, never written through.
FILE* scand_create_tmp(const char* path, char* tmp, size_t size);
// The same with the fixed temporary name tmp (anything there is removed).
FILE* scand_create_named(const char* tmp);
// With f nullptr (its creation failed, errno set) or a failed write, flush
// or close, the file at path stays as it was and 0 is returned. The first
// failure of a run of them is traced in one line; a success ends the run.
int scand_replace_file(FILE* f, const char* tmp, const char* path);
// Streams of new files are made by this (fdopen); tests may stand in.
extern FILE* (*scand_fdopen)(int fd, const char* mode);

// ---- statistics document, tick, push, backup (scand_doc.cpp)
void format_header_json(struct spectral_context* ctx);
size_t format_medium_anze_json(char* buffer, struct spectral_context* ctx);
size_t format_latest_anze_json(char* buffer, struct spectral_context* ctx);
long write_data_document(struct spectral_context* ctx, FILE* f);
void scand_tick(void);
void write_backup(struct spectral_context* ctx);
void read_backup(struct spectral_context* ctx);

// ---- driver control (scand_driver.cpp)
int set_diag_ifname(struct spectral_context* ctx);
uint32_t spectral_start_scan(struct spectral_context* ctx);
uint32_t spectral_stop_scan(struct spectral_context* ctx);
int spectral_set_config(struct spectral_context* ctx, uint8_t* config);
void spectral_get_config(struct spectral_context* ctx, uint8_t* config);
uint32_t spectral_get_chan_width(struct spectral_context* ctx);
int spectral_get_dfs_sync(struct spectral_context* ctx, int* flag);
int spectral_config_set_param(uint8_t* config, int id, int value, const int* list);
int spectral_config_set_value(uint8_t* config, int id, int value);
void configure_and_start_scan(void);
// The diag ioctl (SIOCDEVPRIVATE + 5 on fd); replaceable by the stand-in.
extern int (*scand_diag_ioctl)(int fd, void* ifreq);

// ---- polling-device client (scand_vph.cpp)
int vph_open(const char* radio, int* fd);
int vph_close(int fd);
int vph_get_status(int fd, struct vph_status* status);
int vph_get_sta_list(int fd, uint8_t** list);
int vph_get_sta_info(int fd, struct vph_sta_info* info);
int vph_get_sta_spectral(int fd, struct vph_spectral_summary* summary);
int vph_put_local_stats(int fd, struct vph_spectral_summary* summary);
int read_vph_status(struct vph_status* status);
uint8_t combine_chain_rssi(uint8_t a, uint8_t b);
// Device transport (scand_dev.h); replaceable by the stand-in.
extern struct scand_dev_ops scand_dev;

// ---- computation side: grid, samples, schedule, quillora
int build_scan_grid(void);
void free_scan_grid(struct spectral_context* ctx);
int process_fft_sample(struct spectral_context* ctx, const uint8_t* payload);
void observe_st_noise_floor(struct spectral_context* ctx);
void handle_sample(struct spectral_context* ctx, const uint8_t* payload);
void update_medium_term_stats(struct spectral_context* ctx);
void update_long_term_stats(struct spectral_context* ctx);
void invalidate_st_frequency_stats(struct spectral_context* ctx);
void reset_update_schedule(struct spectral_context* ctx, const struct timespec* now);
int qlr_init(struct spectral_context* ctx);
void save_qlr_stas(struct spectral_context* ctx);

// Platform hook run first in main: no-op on the device, the stand-ins in
// the test build.
void scand_platform_init(void);
