// SBAS message decoder: channel assignment, PRN masks and integrity states,
// IGP masks, grid delays, test mode and alert counting.
#include "sbas_decoder.h"

#include <cstring>

#include "krn_trace.h"
#include "sbas_data.h"
#include "sbas_igpwin.h"
#include "sbas_iono.h"
#include "krn_clamp.h"
#include "sbas_select.h"
#include "sdb_int.h"

namespace {

// Issue numbers in the messages have two bits, 0 to 3, so 255 can never equal a received one.
const uint16_t kNone = 255;
const uint16_t kDataEnd = 226;           // data bits 14 to 225; the parity follows
const uint16_t kUdreiNotMonitored = 14;

bool IsGpsPrn(uint16_t prn) { return prn >= 1 && prn <= 32; }
bool IsSbasPrn(uint16_t prn) { return prn >= SBAS_PRN_FIRST && prn <= SBAS_PRN_LAST; }

// Integrity mark slot: GPS PRN - 1, SBAS PRN - 88; -1 for other PRNs.
int MarkSlot(uint16_t prn) {
    if (IsGpsPrn(prn))
        return prn - 1;
    // PRN 120 follows GPS PRN 32 at slot 32 and PRN 138 ends at slot 50, which fills the
    // SBAS_INT_SLOTS.
    if (IsSbasPrn(prn))
        return prn - 88;
    return -1;
}

// Inverse of MarkSlot for slots 0 to 50.
uint16_t SlotPrn(int slot) { return (uint16_t)(slot < 32 ? slot + 1 : slot + 88); }

// 1 when the GEO's search entry is in test mode.
bool InTestMode(uint16_t prn) {
    uint16_t idx = SBAS_SEL_GetSearchPrnIndex(prn);
    return idx < SBAS_PRN_NUM && SBAS_data.table[idx].prn == prn &&
           (SBAS_data.table[idx].flags & SBAS_SE_TEST) != 0;
}

// A slot with PRN 0 is free. SBAS_HandleTick counts the timer down and ends the test mode when it
// reaches zero.
void StartTestTimer(uint16_t prn) {
    for (int t = 0; t < KAVEX_SBAS_SAT_NUM; ++t) {
        SBAS_TEST_TIMER& tm = SBAS_data.test_timer[t];
        if (tm.prn == prn || tm.prn == 0) {
            tm.prn = prn;
            tm.count = SBAS_TEST_EPOCHS;
            return;
        }
    }
}

// PRN mask buffer words: GPS PRNs 1..32 (bit 31 = PRN 1), SBAS PRNs
// 120..138 (bit 18 = PRN 120).
uint32_t GpsBits(const uint16_t* m) { return ((uint32_t)m[0] << 16) | m[1]; }
// PRN 120 is mask bit 119, that is bit 8 of word 7. The low nine bits of word 7 are PRNs 120 to
// 128, and the top ten of word 8 are PRNs 129 to 138.
uint32_t SbasBits(const uint16_t* m) {
    return ((uint32_t)(m[7] & 0x1FFu) << 10) | (uint32_t)(m[8] >> 6);
}

// Stores a new PRN mask without using it yet: it goes into the buffer that is not active and its
// IODP becomes pending. SBAS_HandleIodpTransition switches over when a correction message first
// carries that IODP, so until then corrections are still read against the old mask.
void HandleType1(SBAS_CHANNEL& c, const uint32_t* msg) {
    uint16_t pos = 224;
    uint16_t iodp = SBAS_getnextbits(&pos, 2, msg);
    if (iodp == c.iodp)
        return;
    c.iodp_pending = iodp;
    uint16_t buf = (c.prn_mask_active == kNone) ? 0 : (uint16_t)(1 - (c.prn_mask_active & 1));
    // The mask starts at bit 14. Twelve words cover PRNs 1 to 192; word 12 stays zero from
    // SBAS_InitChannel.
    pos = 14;
    for (int k = 0; k < 12; ++k)
        c.prn_mask[buf][k] = SBAS_getnextbits(&pos, 16, msg);
}

// Types 2 to 5 each cover 13 satellites of the mask: type 3 is block 1, the mask's 14th to 26th
// PRN. A message whose IODP fits neither the current nor the pending mask is dropped, since its
// places could mean other satellites.
void HandleFast(uint16_t ch, uint16_t type, const uint32_t* msg, uint32_t stamp) {
    SBAS_CHANNEL& c = SBAS_data.ch[ch];
    uint16_t pos = 14;
    uint16_t iodf = SBAS_getnextbits(&pos, 2, msg);
    uint16_t iodp = SBAS_getnextbits(&pos, 2, msg);
    uint32_t gps = 0, sbas = 0;
    if (!SBAS_HandleIodpTransition(ch, iodp, &gps, &sbas))
        return;
    uint16_t block = (uint16_t)(type - 2);
    c.iodf[block] = iodf;
    // Skips the 13 corrections of 12 bits. From bit 18 this leads to 174, and 13 values of 4 bits
    // then end exactly at kDataEnd.
    pos = (uint16_t)(pos + 13 * 12);
    UpdateIntegrityStatus(ch, 13, (uint16_t)(13 * block), &pos, msg, 1, gps, sbas, stamp);
}

void HandleType6(uint16_t ch, const uint32_t* msg, uint32_t stamp) {
    SBAS_CHANNEL& c = SBAS_data.ch[ch];
    // Type 6 carries no IODP, so it cannot bring a pending mask into use and means nothing without
    // an active one.
    if (c.prn_mask_active == kNone)
        return;
    uint16_t pos = 14;
    uint16_t iodf[4];
    for (int j = 0; j < 4; ++j)
        iodf[j] = SBAS_getnextbits(&pos, 2, msg);
    for (int j = 0; j < 4; ++j) {
        // A block counts only if its IODF is that of the last fast corrections stored for it; IODF
        // 3 applies regardless. A block that is passed over must still move `pos` by 13 * 4 = 52
        // bits, or the following ones would be read from the wrong place.
        if (iodf[j] == 3 || iodf[j] == c.iodf[j])
            UpdateIntegrityStatus(ch, 13, (uint16_t)(13 * j), &pos, msg, 0, 0, 0, stamp);
        else
            pos = (uint16_t)(pos + 52);
    }
}

void HandleType24(uint16_t ch, const uint32_t* msg, uint32_t stamp) {
    SBAS_CHANNEL& c = SBAS_data.ch[ch];
    // The issue numbers and the block come after the data: six corrections fill bits 14 to 85 and
    // six 4-bit values bits 86 to 109. The position therefore goes back to 86 once the message is
    // accepted.
    uint16_t pos = 110;
    uint16_t iodp = SBAS_getnextbits(&pos, 2, msg);
    uint16_t block = SBAS_getnextbits(&pos, 2, msg);
    uint16_t iodf = SBAS_getnextbits(&pos, 2, msg);
    uint32_t gps = 0, sbas = 0;
    if (!SBAS_HandleIodpTransition(ch, iodp, &gps, &sbas))
        return;
    c.iodf[block & 3] = iodf;
    pos = 86;
    UpdateIntegrityStatus(ch, 6, (uint16_t)(13 * (block & 3)), &pos, msg, 1, gps, sbas, stamp);
}

void HandleType0(uint16_t prn) {
    // Only a GEO with service provider id 0 enters test mode on a type 0 message; for the others
    // the message has no effect.
    if (SBAS_SEL_GetServiceProviderId(prn) != 0)
        return;
    StartTestTimer(prn);
    SBAS_SEL_SetPrnTestStatus(prn, 1);
    SBAS_ClearPrnData(prn);
    SBAS_trace("SBAS: prn = %d goes to test mode", (int)prn);
}

// Channel of a GEO: its own, else the first free one or one whose GEO is
// not searched; -1 when none.
int16_t AssignChannel(uint16_t prn) {
    int16_t ch = SBAS_GetChannelByPrn(prn);
    if (ch >= 0)
        return ch;
    for (uint16_t k = 0; k < KAVEX_SBAS_SAT_NUM; ++k) {
        uint16_t p = SBAS_data.ch[k].prn;
        // The PRN is checked first because a free channel has PRN 0, for which the shift count
        // would be negative.
        bool searched = IsSbasPrn(p) && (SBAS_data.search_set & (1u << (p - SBAS_PRN_FIRST)));
        if (p == 0 || !searched) {
            SBAS_InitChannel(k);
            SBAS_data.ch[k].prn = prn;
            return (int16_t)k;
        }
    }
    return -1;
}

// Rebuilds both polar band flags from both buffers of all channels, so a band dropped by one
// channel stays flagged while another still stores it.
void SetFlagsFromBands(void) {
    uint16_t all = 0;
    for (int k = 0; k < KAVEX_SBAS_SAT_NUM; ++k)
        for (int b = 0; b < 2; ++b)
            all |= SBAS_data.ch[k].igp[b].stored_bands;
    SBAS_data.flags &= (uint16_t)~(SBAS_FLAG_BAND9 | SBAS_FLAG_BAND10);
    if (all & (1u << 9))
        SBAS_data.flags |= SBAS_FLAG_BAND9;
    if (all & (1u << 10))
        SBAS_data.flags |= SBAS_FLAG_BAND10;
}

}  // namespace

// Bit 0 is the top bit of message[0], so position 8 with n = 6 takes bits 23 to 18 of that word.
// Bits past SBAS_MSG_BITS read as 0, which keeps the array access in range, and the position still
// advances by n, at most 16.
uint16_t SBAS_getnextbits(uint16_t* position, uint16_t n, const uint32_t* message) {
    if (n > 16)
        n = 16;
    uint16_t v = 0;
    for (uint16_t i = 0; i < n; ++i) {
        uint32_t p = (uint32_t)*position + i;
        uint16_t bit = 0;
        if (p < SBAS_MSG_BITS)
            bit = (uint16_t)((message[p / 32] >> (31 - p % 32)) & 1u);
        v = (uint16_t)((v << 1) | bit);
    }
    *position = (uint16_t)(*position + n);
    return v;
}

// Finds the n-th set bit, counting from 0 and from the top of word 0. For a first word of 0xA000
// and n = 1 the result is 2, which in a PRN mask means PRN 3. The result is -1 when fewer bits are
// set.
int16_t SBAS_getbitindex(const uint16_t* words, uint16_t count, uint16_t n) {
    uint16_t seen = 0;
    for (uint16_t w = 0; w < count; ++w) {
        for (uint16_t b = 0; b < 16; ++b) {
            if (words[w] & (0x8000u >> b)) {
                if (seen == n)
                    return (int16_t)(w * 16 + b);
                ++seen;
            }
        }
    }
    return -1;
}

uint16_t SBAS_bitcount(uint16_t value) {
    uint16_t n = 0;
    // Each pass clears the lowest set bit, so the number of passes is the count.
    for (; value; value &= (uint16_t)(value - 1))
        ++n;
    return n;
}

void SBAS_InitChannel(uint16_t channel) {
    if (channel >= KAVEX_SBAS_SAT_NUM)
        return;
    SBAS_CHANNEL& c = SBAS_data.ch[channel];
    std::memset(&c, 0, sizeof c);
    // Zero is a valid issue number and a valid buffer index, so these fields need kNone to mean
    // "nothing received". The PRN stays 0, which marks the channel free until the caller sets it.
    c.igp_buf = kNone;
    c.iodp = kNone;
    c.iodp_pending = kNone;
    for (int j = 0; j < 4; ++j)
        c.iodf[j] = kNone;
    c.prn_mask_active = kNone;
}

int16_t SBAS_GetChannelByPrn(uint16_t prn) {
    // Free channels hold PRN 0, so without this check a search for 0 would return one of them.
    if (prn == 0)
        return -1;
    for (uint16_t k = 0; k < KAVEX_SBAS_SAT_NUM; ++k)
        if (SBAS_data.ch[k].prn == prn)
            return (int16_t)k;
    return -1;
}

// Tells whether a message with this IODP may be decoded, and makes the pending mask active when it
// is the one named. `gps` and `sbas` then receive the PRNs that were in the old mask but not in
// the new one; they are zero in all other cases, including the first mask of a channel.
int SBAS_HandleIodpTransition(uint16_t channel, uint16_t iodp, uint32_t* gps, uint32_t* sbas) {
    SBAS_CHANNEL& c = SBAS_data.ch[channel];
    *gps = 0;
    *sbas = 0;
    if (iodp == c.iodp_pending) {
        uint16_t next = 0;
        if (c.prn_mask_active != kNone) {
            const uint16_t* olds = c.prn_mask[c.prn_mask_active & 1];
            next = (uint16_t)(1 - (c.prn_mask_active & 1));
            const uint16_t* news = c.prn_mask[next];
            *gps = GpsBits(olds) & ~GpsBits(news);
            *sbas = SbasBits(olds) & ~SbasBits(news);
        }
        c.iodp = iodp;
        c.iodp_pending = kNone;
        c.prn_mask_active = next;
        // Lets UpdateIntegrityStatus report the satellites that left, once for this change of
        // mask.
        c.flags &= (uint16_t)~SBAS_CH_LEFT_SENT;
        return 1;
    }
    return iodp == c.iodp;
}

// Returns 1 for the first three alerts of a satellite and 0 from the fourth on, which the caller
// records as a repeated alert.
uint16_t SBAS_HandleAlertCondition(uint16_t prn, uint32_t stamp) {
    uint32_t diff = stamp - SBAS_data.alert_stamp;
    if (stamp < SBAS_data.alert_stamp)
        diff -= 1u;
    // The gap is measured from the last alert of whichever satellite, as the stamp is renewed
    // below on each call. Alerts that keep coming within the window thus keep all counts alive,
    // and a longer pause clears them together.
    if (diff > SBAS_ALERT_WINDOW) {
        for (int k = 0; k < 4; ++k)
            SBAS_data.alert[k] = 0;
        SBAS_data.alert_stamp = 0;
    }
    SBAS_data.alert_stamp = stamp;
    int word, shift;
    if (IsGpsPrn(prn)) {
        // Sixteen 2-bit counters fit a word: PRN 17 is word 1 shift 0, PRN 120 word 2 shift 0 and
        // PRN 136 word 3 shift 0.
        word = (prn - 1) / 16;
        shift = 2 * ((prn - 1) % 16);
    } else if (IsSbasPrn(prn)) {
        word = 2 + (prn - SBAS_PRN_FIRST) / 16;
        shift = 2 * ((prn - SBAS_PRN_FIRST) % 16);
    } else {
        return 1;
    }
    uint32_t cnt = (SBAS_data.alert[word] >> shift) & 3u;
    // The count stops at 3; one more would carry into the neighbouring satellite's bits.
    if (cnt == 3)
        return 0;
    SBAS_data.alert[word] = (SBAS_data.alert[word] & ~(3u << shift)) | ((cnt + 1) << shift);
    return 1;
}

// Value i belongs to the PRN at set bit first + i of the active mask, so the caller must have
// settled the IODP before. Types 2 to 5 and 24 also pass the PRNs that left the mask, which are
// set to not monitored first.
void UpdateIntegrityStatus(uint16_t channel, uint16_t count, uint16_t first, uint16_t* position,
                           const uint32_t* message, int report_left, uint32_t gps_left,
                           uint32_t sbas_left, uint32_t stamp) {
    SBAS_CHANNEL& c = SBAS_data.ch[channel];
    if (report_left && !(c.flags & SBAS_CH_LEFT_SENT)) {
        for (uint16_t prn = 32; prn >= 1; --prn)
            if (gps_left & (1u << (32 - prn)))
                SDB_INT_SetHealthStatus(prn, 2, SBAS_HS_NOT_MONITORED);
        for (uint16_t prn = SBAS_PRN_LAST; prn >= SBAS_PRN_FIRST; --prn)
            if (sbas_left & (1u << (SBAS_PRN_LAST - prn)))
                SDB_INT_SetHealthStatus(prn, 2, SBAS_HS_NOT_MONITORED);
        c.flags |= SBAS_CH_LEFT_SENT;
    }
    for (uint16_t i = 0; i < count; ++i) {
        // A value past the message's data bits (the 52nd of type 6) is not
        // monitored; the parity bits are never read as one.
        uint16_t udrei = kUdreiNotMonitored;
        // The fourth block of type 6 starts at bit 178, so its thirteenth value would start at
        // 226, in the parity.
        if (*position + 4u <= kDataEnd)
            udrei = SBAS_getnextbits(position, 4, message);
        // The value is read before the checks that skip a satellite, so the position stays in step
        // with i.
        if (c.prn_mask_active == kNone)
            continue;
        int16_t bit = SBAS_getbitindex(c.prn_mask[c.prn_mask_active & 1], 13, (uint16_t)(first + i));
        if (bit < 0)
            continue;
        uint16_t prn = (uint16_t)(bit + 1);
        int slot = MarkSlot(prn);
        if (slot < 0)
            continue;
        uint16_t state = SBAS_HS_MONITORED;
        if (udrei == kUdreiNotMonitored) {
            state = SBAS_HS_NOT_MONITORED;
        } else if (udrei == 15) {
            state = SBAS_HandleAlertCondition(prn, stamp) ? SBAS_HS_ALERT : SBAS_HS_REPEATED_ALERT;
            SBAS_trace("SBAS alert: prn = %d status = %d", (int)prn, (int)state);
            // A GEO with repeated alerts is also reported to the selection, since it may be a
            // satellite the decoder listens to.
            if (IsSbasPrn(prn) && state == SBAS_HS_REPEATED_ALERT)
                SBAS_SEL_HandlePrnBadHealth(prn);
        }
        SDB_INT_SetHealthStatus(prn, 2, state);
        // Each slot has three bits, one per channel: slot 7 on channel 1 is word 1, bit 3 * 2 + 1
        // = 7. SBAS_ClearIntegrityChannelData uses them to see whether another channel still
        // reports the satellite.
        SBAS_data.int_marks[slot / 5] |= (uint16_t)(1u << (3 * (slot % 5) + channel));
        c.flags |= SBAS_CH_INTEGRITY;
    }
}

// Collects the IGP masks of one IODI, one band per message, and expects the position just past the
// message type. A new IODI fills the other buffer, so the old masks remain usable for type 26
// until the new set is complete.
void SBAS_HandleMsg18(uint16_t channel, uint16_t* position, const uint32_t* message) {
    SBAS_CHANNEL& c = SBAS_data.ch[channel];
    uint16_t nbands = SBAS_getnextbits(position, 4, message);
    uint16_t band = SBAS_getnextbits(position, 4, message);
    uint16_t iodi = SBAS_getnextbits(position, 2, message);
    uint16_t target;
    if (c.igp_buf == kNone)
        target = 0;
    else if (c.igp[c.igp_buf & 1].iodi == iodi)
        target = (uint16_t)(c.igp_buf & 1);
    else
        target = (uint16_t)(1 - (c.igp_buf & 1));
    // The buffer is emptied only on a change; further bands with the same IODI add to what it
    // holds.
    if (target != c.igp_buf) {
        c.igp_buf = target;
        SBAS_ClearIGPMaskSet(channel, target);
    }
    SBAS_IGP_MASK_SET& set = c.igp[target];
    set.iodi = iodi;
    if (nbands != 0) {
        // A band is noted as received even if it is not stored, because completeness is judged
        // over all announced bands.
        set.received_bands |= (uint16_t)(1u << band);
        uint16_t record = 0, coverage = 0;
        if (IsBandWanted(&set, band, &record, &coverage) && record < 4) {
            set.coverage |= coverage;
            SBAS_IGP_BAND& r = set.band[record];
            for (int k = 0; k < 12; ++k)
                r.w[k] = SBAS_getnextbits(position, 16, message);
            // The last 9 of the 201 mask bits go to the top of the word, leaving the low bits for
            // the valid mark and the band number.
            r.w[12] = (uint16_t)((SBAS_getnextbits(position, 9, message) << 7) | SBAS_BAND_VALID |
                                 (band & SBAS_BAND_NUM_MASK));
            set.stored_bands |= (uint16_t)(1u << band);
        }
    }
    // The bands are kept as bits, so a repeated one is not counted twice. With zero announced
    // bands the set is complete at once and the other buffer is dropped.
    if (SBAS_bitcount(set.received_bands) == nbands) {
        SBAS_SEL_SetPrnCoverageMask(c.prn, set.coverage);
        uint16_t other = (uint16_t)(1 - target);
        if (c.igp[other].iodi != kNone)
            SBAS_ClearIGPMaskSet(channel, other);
    }
    SetFlagsFromBands();
}

void SBAS_HandleMsg26(uint16_t channel, uint16_t* position, const uint32_t* message) {
    uint16_t band = SBAS_getnextbits(position, 4, message);
    uint16_t block = SBAS_getnextbits(position, 4, message);
    // The IODI follows the 15 grid points of 13 bits, 22 + 195 = 217. It is read through its own
    // position so that `position` stays at the first point.
    uint16_t ipos = 217;
    uint16_t iodi = SBAS_getnextbits(&ipos, 2, message);
    if (!IsIGPMaskReceived(channel, iodi, band))
        return;
    for (uint16_t i = 0; i < 15; ++i) {
        uint16_t givd = SBAS_getnextbits(position, 9, message);
        uint16_t givei = SBAS_getnextbits(position, 4, message);
        uint16_t bit = 0;
        // Point i of the block is the set bit number 15 * block + i of the band's mask, for
        // example 33 for block 2, i = 3.
        if (!SearchIGPMaskBit(channel, iodi, band, (uint16_t)(15 * block + i), &bit))
            continue;
        int16_t lat = 0, lon = 0;
        if (!GetIGPPosition(&lat, &lon, band, bit))
            continue;
        // The cell is shared by the channels: the new delay and its indicator replace the old
        // ones, while the bits of channels that wrote before are kept and this channel's is added.
        uint16_t* cell = nullptr;
        if (!SBAS_GetIGPData(lat, lon, &cell) || cell == nullptr)
            continue;
        *cell = (uint16_t)((*cell & SBAS_CELL_CHAN_MASK) | (SBAS_CELL_CHAN_BIT << channel) |
                           (givd << SBAS_CELL_GIVD_SHIFT) | givei);
    }
}

void SBAS_ClearIGPMaskSet(uint16_t channel, uint16_t buffer) {
    if (channel >= KAVEX_SBAS_SAT_NUM || buffer > 1)
        return;
    SBAS_IGP_MASK_SET& set = SBAS_data.ch[channel].igp[buffer];
    std::memset(&set, 0, sizeof set);
    set.iodi = kNone;
}

// Chooses the record for a band mask near the user, and the coverage bit it stands for. Bands
// already stored are refused, so a repeated message does not rewrite them.
int IsBandWanted(const SBAS_IGP_MASK_SET* set, uint16_t band, uint16_t* record, uint16_t* coverage) {
    if (band > 10 || (set->stored_bands & (1u << band)))
        return 0;
    if (band >= 9) {
        // Only the polar band of the user's hemisphere is kept, always in record 3; latitude 0
        // counts as south.
        uint16_t own = SBAS_data.lat > 0 ? 9 : 10;
        if (band != own)
            return 0;
        *record = 3;
        *coverage = 0x8;
        return 1;
    }
    // Bands 0 to 8 are 40 degrees wide from 180 W. Longitude 20 gives 200 / 40 = 5, with band 4 to
    // the west and 6 to the east; bands 8 and 0 are neighbours across 180 degrees.
    int32_t user = KRN_ClampI32((SBAS_data.lon + 180.0) / 40.0);
    if (user < 0 || user > 8)
        user = 0;   // 180 E (band 9 by the formula) and out-of-range values
    SBAS_data.win.user_band = (uint16_t)user;
    uint16_t west = (uint16_t)(user == 0 ? 8 : user - 1);
    uint16_t east = (uint16_t)(user == 8 ? 0 : user + 1);
    if (band == east)
        return 0;
    uint16_t cov = band == user ? 0x2 : band == west ? 0x4 : 0x1;
    for (uint16_t r = 0; r < 3; ++r) {
        uint16_t w12 = set->band[r].w[12];
        uint16_t held = w12 & SBAS_BAND_NUM_MASK;
        // A record can be taken when it is empty or holds a band that is neither the user's nor
        // next to it, as after the user has moved.
        if (!(w12 & SBAS_BAND_VALID) || (held != user && held != west && held != east)) {
            *record = r;
            *coverage = cov;
            return 1;
        }
    }
    return 0;
}

void SBAS_ClearIonoChannelData(uint16_t channel) {
    if (channel >= KAVEX_SBAS_SAT_NUM)
        return;
    SBAS_ClearIGPChannelData(channel);
    SBAS_ClearIGPMaskSet(channel, 0);
    SBAS_ClearIGPMaskSet(channel, 1);
    SBAS_data.ch[channel].flags &= (uint16_t)~SBAS_CH_IONO_USED;
}

void SBAS_ClearIntegrityChannelData(uint16_t channel) {
    if (channel >= KAVEX_SBAS_SAT_NUM)
        return;
    for (int s = 0; s < SBAS_INT_SLOTS; ++s) {
        uint16_t& w = SBAS_data.int_marks[s / 5];
        int base = 3 * (s % 5);
        w &= (uint16_t)~(1u << (base + channel));
        // The status falls back to not monitored only when no channel marks the slot any more,
        // which includes slots that had no mark before.
        if (((w >> base) & 7u) == 0)
            SDB_INT_SetHealthStatus(SlotPrn(s), 2, SBAS_HS_NOT_MONITORED);
    }
    SBAS_data.ch[channel].flags &= (uint16_t)~SBAS_CH_INTEGRITY;
}

// Removes what the GEO left in the shared grid and integrity marks, which are kept by channel
// number, and then frees the channel. Returns its number, or -1 when the GEO had none.
int16_t SBAS_ClearPrnData(uint16_t prn) {
    int16_t ch = SBAS_GetChannelByPrn(prn);
    if (ch < 0)
        return -1;
    SBAS_ClearIonoChannelData((uint16_t)ch);
    SBAS_ClearIntegrityChannelData((uint16_t)ch);
    SBAS_InitChannel((uint16_t)ch);
    return ch;
}

// Bit 0 stands for PRN 120 and bit 18 for PRN 138; higher bits are ignored.
void SBAS_HandleLostPrnData(uint32_t mask) {
    for (uint16_t b = 0; b < SBAS_PRN_NUM; ++b) {
        if (mask & (1u << b)) {
            SBAS_ClearPrnData((uint16_t)(SBAS_PRN_FIRST + b));
            SBAS_trace("SBAS: prn = %d is lost", (int)(SBAS_PRN_FIRST + b));
        }
    }
}

void SBAS_HandleTick(void) {
    SBAS_SEL_HandleTick();
    for (int t = 0; t < KAVEX_SBAS_SAT_NUM; ++t) {
        SBAS_TEST_TIMER& tm = SBAS_data.test_timer[t];
        if (tm.prn == 0)
            continue;
        // Counting down and testing happen in the same tick, so a count of N ends the test mode on
        // the N-th tick. PRN 0 then frees the slot.
        if (tm.count > 0)
            --tm.count;
        if (tm.count == 0) {
            SBAS_SEL_SetPrnTestStatus(tm.prn, 0);
            tm.prn = 0;
        }
    }
}

void SBAS_HandleMsg(QbpMsg* msg) {
    // The length is checked before the first payload word is read, so a short message is dropped
    // whole.
    if (msg == nullptr || qbp_total_words(msg) < SBAS_QBP_MSG_BITS + 2 * SBAS_MSG_WORDS32)
        return;
    uint16_t prn = msg[SBAS_QBP_MSG_PRN];
    if (!IsSbasPrn(prn))
        return;
    uint32_t stamp = qbp_get32(msg, SBAS_QBP_MSG_STAMP);
    uint32_t bits[SBAS_MSG_WORDS32];
    for (int k = 0; k < SBAS_MSG_WORDS32; ++k)
        bits[k] = qbp_get32(msg, SBAS_QBP_MSG_BITS + 2 * k);

    // Without an integrity status the message still gets a channel and its integrity types are
    // decoded, but grid data, almanacs and the test mode message are left out.
    bool usable = SDB_INT_GetIntegrityStatus(prn) != -1;
    int16_t ch = AssignChannel(prn);
    // Happens when all three channels belong to other GEOs that are still searched.
    if (ch < 0) {
        QPOS_AssertHandler(483, "SBAS_lib", (uint16_t)sizeof "SBAS_lib");
        return;
    }
    // The type is in bits 8 to 13, so `pos` is left at 14, where the handlers that take it expect
    // to start.
    uint16_t pos = 8;
    uint16_t type = SBAS_getnextbits(&pos, 6, bits);
    // In test mode only types 0 and 17 are still acted on; another type 0 sets the timer back to
    // its full count.
    if (!InTestMode(prn)) {
        // The grid needs the user's position, because IsBandWanted chooses the bands by latitude
        // and longitude.
        if (usable && SBAS_data.pos_valid) {
            if (type == 18)
                SBAS_HandleMsg18((uint16_t)ch, &pos, bits);
            else if (type == 26)
                SBAS_HandleMsg26((uint16_t)ch, &pos, bits);
        }
        if (type == 1)
            HandleType1(SBAS_data.ch[ch], bits);
        else if (type >= 2 && type <= 5)
            HandleFast((uint16_t)ch, type, bits, stamp);
        else if (type == 6)
            HandleType6((uint16_t)ch, bits, stamp);
        else if (type == 24)
            HandleType24((uint16_t)ch, bits, stamp);
    }
    if (usable) {
        if (type == 0)
            HandleType0(prn);
        else if (type == 17)
            SBAS_SEL_UpdateGeoAlmanacs(bits, &pos);
    }
}
