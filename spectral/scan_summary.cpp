/*
 * Condenses the statistics rings into a summary, exchanges summaries with the stations and keeps
 * the results as records. Local and received summaries take the same path through recv_summary and
 * update_sta_record, into the list qlr_local or qlr_stas. The records are written out as JSON
 * blocks and can be saved to and restored from a file of fixed-size entries. The lists are global
 * and have no locking, so calls must not overlap.
 */
#include "scan_summary.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "regfile.h"
#include "rootpath.h"
#include "scan_be.h"
#include "scan_qlr.h"
#include "scand.h"

struct sta_record* qlr_local;
struct sta_record* qlr_stas;
// Set by update_sta_record for a new entry in either list, and cleared by poll_qlr_stations after
// it has restarted the schedule.
int qlr_record_created;

// Weights in percent by age in ring rows: the newest counts in full, the oldest not at all.
const uint8_t qlr_weights[24] = {100, 78, 65, 56, 49, 44, 39, 35, 31, 28, 25, 22,
                                 19,  17, 15, 13, 11, 9,  7,  6,  4,  3,  1,  0};

// Key under which this device's own record is stored; qlr_restore_stas uses it to tell that record
// from the stations.
static const uint8_t qlr_local_key[6] = {0, 0, 0, 0, 0, 0};

// Sets the parts of the summary that later updates leave alone. Points beyond the grid are never
// filled in and so keep 0xFF.
void qlr_prepare_summaries(struct spectral_context* ctx) {
    struct vph_spectral_summary* l = &ctx->local_summary;
    memset(l, 0, sizeof *l);
    l->width_class = QLR_WIDTH_CLASS;
    l->length = QLR_SUMMARY_LEN;
    l->data[0] = 1;
    scan_put_be(l->data + 1, (uint32_t)ctx->lt_start, 4);
    l->data[5] = 0;
    memset(l->data + QLR_OFF_LT, 0xFF, 2 * QLR_ANZE_LEN);
    struct vph_spectral_summary* r = &ctx->recv_summary;
    memset(r, 0, sizeof *r);
    r->width_class = QLR_WIDTH_CLASS;
    memset(r->data + QLR_OFF_LT, 0xFF, 2 * QLR_ANZE_LEN);
}

// Each point becomes the highest age-weighted value in its history, so old peaks fade step by
// step. A newest value of 20 gives 20, but a 40 from three rows back gives 40 * 56 / 100 = 22 and
// wins.
void qlr_fill_local_summary(const struct spectral_context* ctx, uint8_t* data) {
    const uint32_t len = ctx->lt_count < QLR_ANZE_LEN ? ctx->lt_count : QLR_ANZE_LEN;
    for (uint32_t i = 0; i < len; i++) {
        uint32_t best = 0;
        int row = ctx->latest_anze_idx;
        // The valid count stops the walk before rows that predate an invalidation; the medium-term
        // walk below has no such limit and takes all 24 rows.
        for (int k = 0; k < ctx->lt_valid_count[i] && k < 24; k++) {
            uint32_t v = (uint32_t)ctx->latest_anze[(size_t)row * ctx->lt_count + i] * qlr_weights[k];
            if (v > best)
                best = v;
            // The walk goes back in time, so row 0 is followed by row 23.
            row = row == 0 ? 23 : row - 1;
        }
        data[QLR_OFF_LT + i] = (uint8_t)(best / 100);
        best = 0;
        row = ctx->medium_anze_idx;
        for (int k = 0; k < 24; k++) {
            uint32_t v = (uint32_t)ctx->medium_anze[(size_t)row * ctx->lt_count + i] * qlr_weights[k];
            if (v > best)
                best = v;
            row = row == 0 ? 23 : row - 1;
        }
        data[QLR_OFF_MT + i] = (uint8_t)(best / 100);
    }
    // update_long_term_stats stores at most 255 per entry, so 24 entries add up to at most 6120
    // and fit in 16 bits.
    uint16_t rx = 0, tx = 0;
    for (int k = 0; k < 24; k++) {
        rx = (uint16_t)(rx + ctx->rx_use_ring[k]);
        tx = (uint16_t)(tx + ctx->tx_use_ring[k]);
    }
    scan_put_be(data + 6, rx, 2);
    scan_put_be(data + 8, tx, 2);
}

// Sends the summary, then files a copy as the local record. Both go ahead even if sending fails,
// so the local data stays current.
void send_local_qlr_stats(struct spectral_context* ctx) {
    struct vph_spectral_summary* l = &ctx->local_summary;
    qlr_fill_local_summary(ctx, l->data);
    memset(l->mac, 0xFF, 6);
    printf("Sending QLR stats: ");
    puts(vph_put_local_stats(ctx->qlr_fd, l) == 0 ? "OK" : "FAILURE");
    // The number must change on each call, or update_sta_record would take the copy for old data.
    // It wraps from 255 to 0.
    l->seq = (uint8_t)(l->seq + 1);
    struct vph_spectral_summary* r = &ctx->recv_summary;
    r->seq = l->seq;
    // The copy needs the local key instead of the 0xFF address used for sending, because records
    // are looked up by address.
    memcpy(r->mac, qlr_local_key, 6);
    r->length = l->length;
    memcpy(r->data, l->data, sizeof r->data);
    printf("LOCAL QLR stats update: ");
    update_sta_record(r, &qlr_local);
    printf("\n");
    write_qlr_data_file(ctx);
}

static void print_mac(const uint8_t* m) {
    printf("%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void print_sta_records(const struct sta_record* list, const char* title) {
    printf("\n--- %s ---\n", title);
    printf(" * ");
    for (const struct sta_record* r = list; r; r = r->next) {
        if (r != list)
            printf("   ");
        print_mac(r->mac);
        printf(" seq id %d\n", r->seq);
    }
    puts("--------------------------");
}

// Finds the record by address or creates it, then copies the summary in. The result is null for a
// repeated number, failed allocation or bad length; otherwise the record, which stays owned by the
// list.
struct sta_record* update_sta_record(const struct vph_spectral_summary* area,
                                     struct sta_record** list) {
    struct sta_record* rec = nullptr;
    for (struct sta_record* r = *list; r; r = r->next)
        if (!memcmp(r->mac, area->mac, 6)) {
            rec = r;
            break;
        }
    // Tests for equality, not for a higher number, since the one-byte counter wraps.
    if (rec && rec->seq == area->seq) {
        printf("DATA OLD (seq id %d)\n", rec->seq);
        return nullptr;
    }
    if (!rec) {
        rec = (struct sta_record*)calloc(1, sizeof *rec);
        if (!rec)
            return nullptr;
        // Marks points as without data until a summary covers them.
        memset(rec->lt_anze, 0xFF, QLR_ANZE_LEN);
        memset(rec->mt_anze, 0xFF, QLR_ANZE_LEN);
        memcpy(rec->mac, area->mac, 6);
        rec->next = *list;
        *list = rec;
        print_sta_records(*list, list == &qlr_local ? "LOCAL entry created" : "STA list updated");
        qlr_record_created = 1;
    }
    // The lower limit guarantees the usage fields in bytes 6 to 9, the upper one bounds the copies
    // below.
    if (area->length < 10 || area->length > QLR_SUMMARY_LEN) {
        puts("FAILED (HEADER MISMATCH)");
        return nullptr;
    }
    struct timespec now;
    scand_now(&now);
    rec->updated_s = (uint32_t)now.tv_sec;
    rec->updated_ns = (uint32_t)now.tv_nsec;
    rec->seq = area->seq;
    uint32_t n = area->length - QLR_OFF_LT;
    // A short summary replaces just the points it carries; the others keep what they held before.
    uint32_t lt = n < QLR_ANZE_LEN ? n : QLR_ANZE_LEN;
    memcpy(rec->lt_anze, area->data + QLR_OFF_LT, lt);
    if (area->length > QLR_OFF_MT)
        memcpy(rec->mt_anze, area->data + QLR_OFF_MT, area->length - QLR_OFF_MT);
    rec->rx_usage = (uint16_t)scan_get_be(area->data + 6, 2);
    rec->tx_usage = (uint16_t)scan_get_be(area->data + 8, 2);
    printf("DATA OK (seq id %d) ", rec->seq);
    return rec;
}

// Returns 1 when the poll is not yet due or has run through, 0 when the station list is
// unavailable or absent.
int poll_qlr_stations(struct spectral_context* ctx) {
    struct timespec now;
    scand_now(&now);
    int64_t d = (int64_t)now.tv_sec - (int64_t)ctx->qlr_ts.tv_sec;
    if (d >= 0 && d < (int64_t)ctx->qlr_interval_s)
        return 1;
    // Set before the request, so that a failed poll also waits a full interval before the next
    // try.
    ctx->qlr_ts = now;
    uint8_t* list = nullptr;
    if (vph_get_sta_list(ctx->qlr_fd, &list) != 0) {
        puts("Receiving STA list: FAILURE");
        return 0;
    }
    if (!list) {
        puts("Receiving STA list: EMPTY");
        return 0;
    }
    // The first byte is the number of stations, followed by 6-byte addresses: station 2 starts at
    // offset 13.
    const unsigned count = list[0];
    struct vph_spectral_summary* r = &ctx->recv_summary;
    for (unsigned i = 0; i < count; i++) {
        const uint8_t* mac = list + 1 + 6 * i;
        printf("Receiving STA_");
        print_mac(mac);
        printf(" : ");
        memcpy(r->mac, mac, 6);
        if (vph_get_sta_spectral(ctx->qlr_fd, r) != 0 || r->length == 0) {
            puts("NO DATA");
            continue;
        }
        // Without new data the station is skipped, so its signal and capacity values stay as they
        // were.
        struct sta_record* rec = update_sta_record(r, &qlr_stas);
        if (!rec)
            continue;
        struct vph_sta_info info;
        memset(&info, 0, sizeof info);
        memcpy(info.mac, mac, 6);
        printf("STA INFO: ");
        if (vph_get_sta_info(ctx->qlr_fd, &info) != 0) {
            puts("FAILURE");
            continue;
        }
        rec->rx_rssi = combine_chain_rssi(info.local.rssi0, info.local.rssi1);
        rec->tx_rssi = combine_chain_rssi(info.remote.rssi0, info.remote.rssi1);
        rec->tx_capa = info.dl_capacity_kbps;
        rec->rx_capa = info.ul_capacity_kbps;
        puts("OK");
    }
    free(list);
    write_qlr_data_file(ctx);
    // The reset also zeroes the qlr_ts set above, which brings the next poll forward. The flag
    // must be cleared, or each poll would restart the schedule.
    if (qlr_record_created) {
        reset_update_schedule(ctx, &now);
        qlr_record_created = 0;
    }
    return 1;
}

// Writes the fixed file layout with big-endian numbers; out must hold STA_RECORD_BYTES. The
// offsets must match sta_record_decode, and the bytes between the fields are zeroed. The list
// pointer is not stored.
void sta_record_encode(const struct sta_record* r, uint8_t* out) {
    memset(out, 0, STA_RECORD_BYTES);
    memcpy(out + 33, r->mac, 6);
    out[39] = r->seq;
    scan_put_be(out + 40, r->updated_s, 4);
    scan_put_be(out + 44, r->updated_ns, 4);
    memcpy(out + 48, r->lt_anze, QLR_ANZE_LEN);
    memcpy(out + 209, r->mt_anze, QLR_ANZE_LEN);
    scan_put_be(out + 2946, r->rx_usage, 2);
    scan_put_be(out + 2948, r->tx_usage, 2);
    scan_put_be(out + 2952, r->rx_capa, 4);
    scan_put_be(out + 2956, r->tx_capa, 4);
    out[2960] = r->rx_rssi;
    out[2961] = r->tx_rssi;
}

// Reverses sta_record_encode. next is left null, so the caller has to link the record.
void sta_record_decode(const uint8_t* in, struct sta_record* r) {
    memset(r, 0, sizeof *r);
    memcpy(r->mac, in + 33, 6);
    r->seq = in[39];
    r->updated_s = scan_get_be(in + 40, 4);
    r->updated_ns = scan_get_be(in + 44, 4);
    memcpy(r->lt_anze, in + 48, QLR_ANZE_LEN);
    memcpy(r->mt_anze, in + 209, QLR_ANZE_LEN);
    r->rx_usage = (uint16_t)scan_get_be(in + 2946, 2);
    r->tx_usage = (uint16_t)scan_get_be(in + 2948, 2);
    r->rx_capa = scan_get_be(in + 2952, 4);
    r->tx_capa = scan_get_be(in + 2956, 4);
    r->rx_rssi = in[2960];
    r->tx_rssi = in[2961];
    r->next = nullptr;
}

void qlr_free_records(void) {
    struct sta_record* lists[] = {qlr_local, qlr_stas};
    for (struct sta_record* r : lists)
        while (r) {
            struct sta_record* n = r->next;
            free(r);
            r = n;
        }
    // The heads are cleared because the lists may be walked or filled again after this.
    qlr_local = nullptr;
    qlr_stas = nullptr;
}

// Loads saved records into the lists; a missing file leaves them unchanged. Stations are pushed at
// the head, so they end up in reverse file order.
void qlr_restore_stas(void) {
    char path[600];
    if (!vorn_root_path("/tmp/qlr_stas", path, sizeof path))
        return;
    FILE* f = fopen_regular_flags(path, O_NOFOLLOW);
    if (!f)
        return;
    printf("Found STA list file %s\n", scand_shown_path(path));
    static uint8_t buf[STA_RECORD_BYTES];
    // An incomplete entry at the end of the file ends the loop and is dropped.
    while (fread(buf, 1, STA_RECORD_BYTES, f) == STA_RECORD_BYTES) {
        struct sta_record* r = (struct sta_record*)malloc(sizeof *r);
        if (!r)
            break;
        sta_record_decode(buf, r);
        // Forgets the saved number, so a first summary that repeats a nonzero one is still
        // accepted as new.
        r->seq = 0;
        if (!memcmp(r->mac, qlr_local_key, 6)) {
            // Only one local record is kept: a later one in the file replaces an earlier one.
            free(qlr_local);
            qlr_local = r;
        } else {
            r->next = qlr_stas;
            qlr_stas = r;
        }
    }
    fclose(f);
    print_sta_records(qlr_stas, "STA list");
    print_sta_records(qlr_local, "LOCAL entry");
}

// Both lists are freed on success and on failure alike, so no record pointer may be used after
// this call.
void save_qlr_stas(struct spectral_context*) {
    char path[600], tmp[600];
    FILE* f = nullptr;
    // f stays null if the path can't be built, so both failures end in the branch below.
    if (vorn_root_path("/tmp/qlr_stas", path, sizeof path))
        f = scand_create_tmp(path, tmp, sizeof tmp);
    if (!f) {
        printf("Couldn't open file %s for write\n", "/tmp/qlr_stas");
        qlr_free_records();
        return;
    }
    static uint8_t buf[STA_RECORD_BYTES];
    const struct sta_record* lists[] = {qlr_local, qlr_stas};
    for (const struct sta_record* r : lists)
        for (; r; r = r->next) {
            sta_record_encode(r, buf);
            fwrite(buf, 1, STA_RECORD_BYTES, f);
        }
    // The entries went to a temporary file, which takes the place of the old one only now that all
    // are written.
    scand_replace_file(f, tmp, path);
    qlr_free_records();
}

static void write_anze(FILE* f, const struct spectral_context* ctx, const struct sta_record* r) {
    unsigned n = ctx->qlr_freq_count < QLR_ANZE_LEN ? ctx->qlr_freq_count : QLR_ANZE_LEN;
    fputs("\"anze_per_mhz\" : [", f);
    // The loop below closes the array with its last value, so an empty one has to be closed here.
    if (n == 0)
        fputs("]\n", f);
    for (unsigned i = 0; i < n; i++)
        fprintf(f, "%u%s", (unsigned)r->lt_anze[i], i + 1 < n ? "," : "]\n");
}

void qlr_write_local_block(FILE* f, const struct spectral_context* ctx) {
    if (!qlr_local)
        return;
    // The value is the time of the last update, not the seconds passed since then.
    fprintf(f, "\"age\" : %u,\n", (unsigned)qlr_local->updated_s);
    write_anze(f, ctx, qlr_local);
}

// Writing also prunes: records that are too old, or stamped later than the present clock, are
// unlinked and freed. link points at the pointer leading to the current record, so removing the
// head needs no special case.
void qlr_write_station_blocks(FILE* f, const struct spectral_context* ctx) {
    struct timespec now;
    scand_now(&now);
    int first = 1;
    struct sta_record** link = &qlr_stas;
    while (*link) {
        struct sta_record* r = *link;
        int64_t age = (int64_t)now.tv_sec - (int64_t)r->updated_s;
        if (age > QLR_MAX_AGE_S || age < 0) {
            *link = r->next;
            free(r);
            // link stays where it is, as it already leads to the next record.
            continue;
        }
        // The comma goes before a block and first changes only when one is written, so dropped
        // records leave no stray comma.
        if (!first)
            fputs(",\n", f);
        first = 0;
        fprintf(f, "{\"age\" : %u,\n", (unsigned)r->updated_s);
        fputs("\"mac_addr\" : \"", f);
        for (int i = 0; i < 6; i++)
            fprintf(f, "%02x", r->mac[i]);
        fputs("\",\n", f);
        fprintf(f, "\"rx_usage\" : %u, \n", (unsigned)r->rx_usage);
        fprintf(f, "\"tx_usage\" : %u, \n", (unsigned)r->tx_usage);
        fprintf(f, "\"rx_rssi\" : %u, \n", (unsigned)r->rx_rssi);
        fprintf(f, "\"tx_rssi\" : %u, \n", (unsigned)r->tx_rssi);
        fprintf(f, "\"rx_capa\" : %u, \n", (unsigned)r->rx_capa);
        fprintf(f, "\"tx_capa\" : %u, \n", (unsigned)r->tx_capa);
        write_anze(f, ctx, r);
        fputs("}", f);
        link = &r->next;
    }
}
