// Spectral samples of vornspecd: payload fields, power indices, histograms.
#pragma once
#include <stdint.h>

#include "scand.h"

#define SCAN_SIGNATURE 0xDEADBEEFu
#define SCAN_OFF_SIGNATURE 0
#define SCAN_OFF_CHAN 8
#define SCAN_OFF_REF_ADJUST 28
#define SCAN_OFF_BIN_COUNT 79
#define SCAN_OFF_BINS 81
#define SCAN_OFF_REF_BASE 189
// Bin bytes readable from offset 81 up to the end of the 196-byte payload.
#define SCAN_MAX_BINS (SCAND_PAYLOAD - SCAN_OFF_BINS)

// Fields of one sample payload (big-endian on the wire).
struct scan_sample {
    uint32_t signature;
    uint16_t chan_mhz;
    int8_t ref_adjust;
    uint16_t bin_count;
    int16_t ref_base;
    const uint8_t* bins;  // SCAN_MAX_BINS bytes
};

extern const uint8_t scan_db_table[256];
uint32_t scan_sq(uint8_t v);

// Reads the fields of a 196-byte payload; 1 when the signature is right.
int scan_sample_parse(const uint8_t* payload, struct scan_sample* s);
// Scan channel of a frequency in MHz, -1 when not in the scan list.
int scan_scan_index(const struct spectral_context* ctx, uint32_t mhz);
