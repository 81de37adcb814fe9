// Inert entries of the computation side until it lands: no grid, no
// statistics, quillora refuses.
#include "specd.h"

int build_scan_grid(void) { return 0; }
void free_scan_grid(struct spectral_context*) {}
int process_fft_sample(struct spectral_context*, const uint8_t*) { return 0; }
void observe_st_noise_floor(struct spectral_context*) {}
void handle_sample(struct spectral_context*, const uint8_t*) {}
void update_medium_term_stats(struct spectral_context*) {}
void update_long_term_stats(struct spectral_context*) {}
void invalidate_st_frequency_stats(struct spectral_context*) {}
void reset_update_schedule(struct spectral_context*, const struct timespec*) {}
int qlr_init(struct spectral_context*) { return 0; }
void save_qlr_stas(struct spectral_context*) {}
