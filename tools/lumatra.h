// Spectrum status page "lumatra.cgi": the state that the outside spectral
// service publishes in one-value files and a sysctl, printed as JSON.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define LUMATRA_SLOTS 16
#define LUMATRA_LABEL 16           // 15 characters and the terminator
#define LUMATRA_JSON_SIZE 8000

struct lumatra_connection {
    int32_t connection_fd;
    uint32_t begin_mhz;
    uint32_t end_mhz;
    int32_t is_active;
};

struct lumatra_status {
    int32_t enabled;
    int32_t active_connections;
    int32_t total_connections;
    int32_t max_connections;
    struct lumatra_connection connections[LUMATRA_SLOTS];   // slots 1 to 16
    uint32_t seconds_to_exit;
    uint32_t seconds_idle;
    uint32_t reconnection_timeout;
    uint32_t connection_timeout;
    int32_t sample_retries;
    uint32_t sample_timeout_ms;
    uint32_t tcp_port;
    int32_t tcp_listen_socket_fd;
    int32_t num_client_threads;
    int32_t short_report;
    int32_t pid;
    int32_t period;
    int32_t fft_period;
    int32_t count;
    char vap[LUMATRA_LABEL];
    char radio[LUMATRA_LABEL];
    int32_t frame_at_once;
    char debug_level_label[LUMATRA_LABEL];
    int32_t debug_level;
    int32_t maximum_power;
    int32_t minimum_power;
    uint32_t nf_check_limit;
    uint32_t nf_check_delay_us;
    uint32_t sweeps_per_long_nf_cal;
};

// Paths are fixed device paths, read under the VORN_ROOT prefix.
int read_int_file(const char* path, int32_t* out);
int read_ulong_file(const char* path, uint32_t* out);
int read_label_file(const char* path, char out[LUMATRA_LABEL]);

void read_connections(struct lumatra_status* st);
void read_lumatra_settings(struct lumatra_status* st);
// The JSON object text, in a buffer of LUMATRA_JSON_SIZE bytes that the
// next call overwrites.
const char* format_lumatra_json(const struct lumatra_status* st);

int lumatra_cgi(int argc, char** argv);
