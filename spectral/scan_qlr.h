// Quillora channel table and the rating data file "/tmp/qlr_data".
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "scand.h"

#define QLR_NUM_CF 161
#define QLR_MAX_CHANS 1600
#define QLR_NUM_CONTROL 9
#define QLR_CLASSES 8
#define QLR_OFFSETS 1600
// first_lt / last_lt of a channel that no LT point lies in
#define QLR_NO_POINT 255

struct qlr_chan {
    uint16_t centre_mhz;
    uint8_t class_mask;
    uint8_t max_power[QLR_CLASSES];
    uint8_t first_lt[QLR_CLASSES];
    uint8_t last_lt[QLR_CLASSES];
    uint16_t chan_id[QLR_CLASSES];
    uint16_t control[QLR_CLASSES][QLR_NUM_CONTROL];
};

extern struct qlr_chan qlr_chans[QLR_NUM_CF];
extern const uint8_t qlr_class_mhz[QLR_CLASSES];

// Width class of a regdomain width in MHz, -1 when none.
int qlr_width_class(int mhz);
// Channel table from the regulatory output; 1 done, 0 failed. Smallest
// first and largest last LT point in *lt_min / *lt_max.
int qlr_build_table(struct spectral_context* ctx, FILE* regulatory, int* lt_min, int* lt_max);
// Values of radio.1.{countrycode,devdomain,chanbw,regdomain_flags} from
// the two key=value files (later lines win; a key counts only at the start
// of its line); missing ones empty.
void qlr_read_radio_settings(const char* running_cfg, const char* board_info, char values[4][64]);

void write_qlr_channel_json(FILE* f, const struct spectral_context* ctx);
void write_qlr_data_file(struct spectral_context* ctx);
