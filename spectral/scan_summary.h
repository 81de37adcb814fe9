// Quillora spectral summaries and station records of vornspecd.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "scand.h"

#define QLR_SUMMARY_LEN 332
#define QLR_WIDTH_CLASS 10
#define QLR_ANZE_LEN 161
#define QLR_OFF_LT 10
#define QLR_OFF_MT 171
#define STA_RECORD_BYTES 13276
#define QLR_MAX_AGE_S 7200

// One sender's stored summary; the file holds the 13276-byte image.
struct sta_record {
    uint8_t mac[6];
    uint8_t seq;
    uint32_t updated_s, updated_ns;
    uint8_t lt_anze[QLR_ANZE_LEN];
    uint8_t mt_anze[QLR_ANZE_LEN];
    uint16_t rx_usage, tx_usage;
    uint32_t rx_capa, tx_capa;
    uint8_t rx_rssi, tx_rssi;
    struct sta_record* next;
};

// LOCAL entry (list of at most one) and the station list, newest first.
extern struct sta_record* qlr_local;
extern struct sta_record* qlr_stas;
extern int qlr_record_created;

extern const uint8_t qlr_weights[24];

void send_local_qlr_stats(struct spectral_context* ctx);
int poll_qlr_stations(struct spectral_context* ctx);
struct sta_record* update_sta_record(const struct vph_spectral_summary* area,
                                     struct sta_record** list);
void print_sta_records(const struct sta_record* list, const char* title);

// Local summary bytes from the rings (step 1 and 2 of the send).
void qlr_fill_local_summary(const struct spectral_context* ctx, uint8_t* data);
// Prepares both summary buffers at quillora initialisation.
void qlr_prepare_summaries(struct spectral_context* ctx);

// Record image in the file's byte order and back (the link is not kept).
void sta_record_encode(const struct sta_record* r, uint8_t* out);
void sta_record_decode(const uint8_t* in, struct sta_record* r);
// Reads "/tmp/qlr_stas" into the lists.
void qlr_restore_stas(void);
void qlr_free_records(void);

// Blocks of "/tmp/qlr_data": the LOCAL entry's and the stations' (aged
// records removed).
void qlr_write_local_block(FILE* f, const struct spectral_context* ctx);
void qlr_write_station_blocks(FILE* f, const struct spectral_context* ctx);
