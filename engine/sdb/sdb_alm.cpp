// Almanac: pages of subframes 4 and 5 merged into 38-byte records through
// two candidates, week resolution, the newer-almanac choice and
// verification, usability, the decoded form, the flash store queue
// (section 6), the 0x0209 rotation and the page-25 health table.
#include "sdb_alm.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nav_config.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qposlib.h"
#include "sdb_accept.h"
#include "sdb_core.h"
#include "sdb_sf.h"

// Builds almanac records from pages and decides which one each satellite uses. sdb_alm encodes a
// page into Ac_temp, merges it into one of two shared candidates and, once that is complete,
// copies it to Ac or counts it as a repeat of the stored one. sdb_alm_Query decides usability on
// demand and may borrow a week or wipe an out-of-date record, so sdb_GetAlm and the senders built
// on it can change Ac. Set mask bits mean missing data throughout. The flash queue points into Ac,
// and a waiting entry therefore sends whatever the record holds at that time.
SDB_AlmRecord Ac[32];
SDB_AlmRecord Ac_candidates[2];
// Must hold the current page before sdb_alm_InitCandidate runs, which copies data and masks from
// it.
SDB_AlmRecord Ac_temp;
// Low week byte and toa of the almanac last stored for each PRN, used by sdb_alm_Store to
// recognise a repeat.
uint16_t g_sdb_AlmStored[32];
SDB_AlmRecord* g_sdb_AlmStoreQueue[SDB_ALM_QUEUE];
// Two buffers used in turn, so consecutive messages are not built in the same words.
uint16_t sdb_qbp_AlmMsg[2][SDB_ALM_MSG_WORDS];
uint16_t sdb_qbp_AlmStoreMsg[SDB_ALM_STORE_MSG_WORDS];
QBP_RING_FITS(SDB_ALM_MSG_WORDS, QBP_EPOCH_RING_WORDS);

static uint16_t s_almSendCounter;

// Bits of mask A, set while the field is still missing: page word 10, toa, health and satellite
// ID.
#define ALM_A_W10 0x0003u
#define ALM_A_TOA 0x0004u
#define ALM_A_HEALTH 0x0008u
#define ALM_A_ID 0x0010u
// How the week was found. The values 0x20 and 0x21 share bit 0x20, which sdb_alm_Store tests; 0x13
// and 0x14 do not have it.
#define ALM_STATE_GIVEN 0x20u
#define ALM_STATE_PAGE25 0x21u
#define ALM_STATE_NOW 0x13u
#define ALM_STATE_LENT 0x14u

namespace {

const double kPi = 3.1415926535898;

// Bytes are numbered with the high half of each word first: byte 12 is the upper half of w[6],
// byte 13 the lower.
uint8_t GetByte(const SDB_AlmRecord* r, int i) {
    const uint16_t w = r->w[i >> 1];
    return (uint8_t)((i & 1) ? (w & 0xFFu) : (w >> 8));
}

void PutByte(SDB_AlmRecord* r, int i, uint8_t b) {
    uint16_t& w = r->w[i >> 1];
    w = (i & 1) ? (uint16_t)((w & 0xFF00u) | b) : (uint16_t)((w & 0x00FFu) | (b << 8));
}

// Page data parts: word, lowest bit, bit count, first record byte.
struct AlmPart {
    uint8_t word, shift, bits, byte;
};
// The 24 data bytes 12 to 35 of the record. Encode and Decode both use this table, so a change
// affects the two directions alike. Word 2 is not kept; ID, toa and health live in other record
// words.
const AlmPart kParts[] = {
    {1, 14, 16, 12}, {1, 6, 8, 14},   {3, 14, 8, 15},  {3, 6, 8, 16},   {4, 14, 8, 17},
    {4, 6, 8, 18},   {5, 22, 8, 19},  {5, 14, 8, 20},  {6, 22, 8, 21},  {6, 6, 16, 22},
    {7, 14, 16, 24}, {7, 6, 8, 26},   {8, 22, 8, 27},  {8, 6, 16, 28},  {9, 14, 16, 30},
    {9, 6, 8, 32},   {10, 22, 8, 33}, {10, 6, 16, 34},
};

uint32_t GetPart(const SDB_AlmRecord* r, const AlmPart& p) {
    uint32_t v = GetByte(r, p.byte);
    if (p.bits == 16)
        v = (v << 8) | GetByte(r, p.byte + 1);
    return v;
}

void PutPart(SDB_AlmRecord* r, const AlmPart& p, uint32_t word) {
    const uint32_t v = sdb_bits(word, p.shift, p.bits);
    if (p.bits == 16) {
        PutByte(r, p.byte, (uint8_t)(v >> 8));
        PutByte(r, p.byte + 1, (uint8_t)v);
    } else {
        PutByte(r, p.byte, (uint8_t)v);
    }
}

// Pending bits of word n: mask B for words 1 and 3 to 9, mask A for 10.
uint16_t MaskBOfWord(int n) {
    // Two bits per word: word 1 gives 0x0003, word 3 gives 0x000C and word 9 gives 0xC000, which
    // together with the words between fill all 16 bits.
    if (n == 1)
        return 0x0003u;
    if (n >= 3 && n <= 9)
        return (uint16_t)(0x3u << (2 * (n - 2)));
    return 0;
}

// A set flag marks a bad word, which must not reach the record.
bool Good(uint32_t flags, int n) { return (flags & SDB_WF_MASK(n)) == 0; }

void SetCount(SDB_AlmRecord* r, uint16_t n) {
    r->w[SDB_AW_COUNT_ID] = (uint16_t)((r->w[SDB_AW_COUNT_ID] & 0x00FFu) | (n << 8));
}

void SetState(SDB_AlmRecord* r, uint16_t state) {
    r->w[SDB_AW_STATE] = (uint16_t)((r->w[SDB_AW_STATE] & ~0x3Fu) | state);
}

// The week within 128 weeks of the current one, moved by 256 weeks (16-bit
// arithmetic).
uint16_t Near(uint16_t week, uint16_t current) {
    // For week 2 and current week 2300 the difference is -2298, and nine steps of 256 lead to
    // 2306. The bound of 256 steps covers the whole 16-bit range.
    for (int k = 0; k < 256; k++) {
        const int16_t d = (int16_t)(uint16_t)(week - current);
        if (d > 128)
            week = (uint16_t)(week - 256u);
        else if (d < -128)
            week = (uint16_t)(week + 256u);
        else
            break;
    }
    return week;
}

// GPS week and time of week: 0 both, 1 week only, 2 time of week only, 3
// neither.
int GpsTime(uint16_t* week, uint32_t* tow_ms) {
    // Asks for both values together first, then each alone. With result 2 or 3 the caller must not
    // rely on the week.
    if (sdb_GetGpsWeekTow(week, tow_ms) == 0)
        return 0;
    const bool w = sdb_GetGpsWeek(week) == 0;
    const bool t = sdb_GetGpsTow(tow_ms) == 0;
    if (w && t)
        return 0;
    return w ? 1 : (t ? 2 : 3);
}

void LogRemoval(uint16_t prn, uint16_t reason) {
    const int j = sdb_prnByteWord(prn);
    const int sh = sdb_prnByteShift(prn);
    // One byte per PRN holds the latest reason; the mask clears the old one so that the two do not
    // mix.
    g_db_almErase[j] = (g_db_almErase[j] & ~(0xFFu << sh)) | ((uint32_t)(reason & 0xFFu) << sh);
    g_db_almErased = 1;
}

// The ephemeris pool against a confirmed almanac.
void CrossCheckEphemerides(const SDB_EpheDecoded* alm, uint16_t prn) {
    // Walks the whole pool, not just this satellite, because the confirmed almanac can also expose
    // an ephemeris filed under a wrong PRN.
    for (auto& r : Ec) {
        if (r.w[SDB_EW_PRN] == 0 || !sdb_ephe_IsComplete(&r))
            continue;
        SDB_SfWords sf[3];
        const uint16_t p = sdb_ephe_Decode(sf, &r);
        if (p < 1 || p > 32)
            continue;
        if (((r.w[SDB_EW_STATUS] & SDB_ST_URA_MASK) >> SDB_ST_URA_SHIFT) > g_sdb_UraIndexMax)
            continue;
        // This satellite's record already agreed with an almanac and needs no second comparison.
        if (p == prn && (r.w[SDB_EW_IOD] & SDB_IOD_ALM_OK))
            continue;
        SDB_EpheDecoded eph;
        memset(&eph, 0, sizeof eph);
        sdb_ephe_Decode2(&eph, sf, &r);
        eph.prn = (int16_t)p;
        if (p != prn) {
            // Another PRN's ephemeris within 200 km of this almanac position describes the same
            // orbit, so that record is removed.
            if (sdb_AERangeCheck2(alm, &eph, 0, 1) == -1)
                sdb_ephe_RecordInit(&r, 2);
        } else {
            // An orbit that could not be computed (-2) is left unmarked and in place.
            const int16_t c = sdb_AERangeCheck(alm, &eph, 0, 1);
            if (c == 0)
                r.w[SDB_EW_IOD] |= SDB_IOD_ALM_OK;
            else if (c == -1)
                sdb_ephe_RecordInit(&r, 3);
        }
    }
}

// Verification of a new almanac against the usable stored one: 0, or the
// result code after resetting the new record.
int16_t Verify(SDB_AlmRecord* sel, const SDB_EpheDecoded* stored, uint16_t prn) {
    // Now and 14, 28 and 56 days ahead. With comparison type 2 these land on the distance limits
    // of 20, 40, 60 and 80 km.
    static const int32_t kOffsets[4] = {0, 1209600, 2419200, 4838400};
    uint32_t w[10];
    if (sdb_alm_Decode(w, sel, 0xFFFFu, 0xFFFFu) != 0) {
        sdb_alm_RecordInit(sel, 4);
        return -8;
    }
    if (sdb_CheckDefaultNavMsg(w) != 0) {
        sdb_alm_RecordInit(sel, 5);
        return -7;
    }
    SDB_EpheDecoded fresh;
    (void)sdb_alm_Decode2(&fresh, prn, w, sel);
    if (sel->w[SDB_AW_WEEK] & 0x8000u) {
        for (int32_t off : kOffsets)
            if (sdb_AERangeCheck(stored, &fresh, off, 2) == -1) {
                sdb_alm_RecordInit(sel, 3);
                return -9;
            }
    }
    return 0;
}

}  // namespace

// ------------------------------------------------------------ record

void sdb_alm_RecordInit(SDB_AlmRecord* r, uint16_t reason) {
    if (r == nullptr)
        return;
    // Read before the record is cleared, since the log needs the satellite number. Reason 0 resets
    // without a log entry.
    const uint16_t sv = sdb_alm_SvId(r);
    if (reason != 0 && sv >= 1 && sv <= 32)
        LogRemoval(sv, reason);
    // The queue stores bare pointers, so an emptied record has to leave it or its zeros would be
    // sent to flash. The loop clears all matches, because the same record can occupy several
    // slots.
    for (auto& q : g_sdb_AlmStoreQueue)
        if (q == r)
            q = nullptr;
    memset(r, 0, sizeof *r);
    // Everything counts as missing until sdb_alm_Encode clears the bits.
    r->w[SDB_AW_MASK_A] = 0xFFFFu;
    r->w[SDB_AW_MASK_B] = 0xFFFFu;
}

// Merges one page into a record. A field is taken only if it is still missing and its word is
// good, so repeated pages fill gaps and never overwrite data already held. The fields are ORed in,
// which relies on the record having been reset first.
int16_t sdb_alm_Encode(uint16_t id_byte, uint16_t week_word, uint16_t toa, SDB_AlmRecord* r,
                       const uint32_t* words, uint32_t flags) {
    const uint16_t sv = id_byte & 0x3Fu;
    if (r == nullptr || words == nullptr || sv < 1 || sv > 32)
        return -1;
    // Word 4 carries the toa that ties the page to one almanac set; without it the page cannot be
    // matched.
    if (!Good(flags, 4))
        return -2;
    uint16_t& a = r->w[SDB_AW_MASK_A];
    uint16_t& b = r->w[SDB_AW_MASK_B];
    r->w[SDB_AW_WEEK] = week_word;
    if ((a & ALM_A_ID) && Good(flags, 3)) {
        r->w[SDB_AW_COUNT_ID] |= (uint16_t)(id_byte & 0xFFu);
        a &= (uint16_t)~ALM_A_ID;
    }
    if (a & ALM_A_TOA) {
        r->w[SDB_AW_HEALTH_TOA] |= (uint16_t)(toa & 0xFFu);
        a &= (uint16_t)~ALM_A_TOA;
    }
    if ((a & ALM_A_HEALTH) && Good(flags, 5)) {
        r->w[SDB_AW_HEALTH_TOA] |= (uint16_t)(sdb_bits(words[4], 6, 8) << 8);
        a &= (uint16_t)~ALM_A_HEALTH;
    }
    // Word 2 is skipped because the record has no room for it; word 10 is tracked in mask A and
    // the others in mask B.
    for (int n = 1; n <= 10; n++) {
        if (n == 2 || !Good(flags, n))
            continue;
        const bool pending = n == 10 ? (a & ALM_A_W10) != 0 : (b & MaskBOfWord(n)) != 0;
        if (!pending)
            continue;
        for (const auto& p : kParts)
            if (p.word == n)
                PutPart(r, p, words[n - 1]);
        if (n == 10)
            a &= (uint16_t)~ALM_A_W10;
        else
            b &= (uint16_t)~MaskBOfWord(n);
    }
    return 0;
}

// Fails while any part selected by the two masks is missing; 0xFFFF for both demands a complete
// record. Otherwise the page words are rebuilt with data in bits 6 to 29 and the parity bits zero.
int16_t sdb_alm_Decode(uint32_t* out, const SDB_AlmRecord* r, uint16_t mask_a, uint16_t mask_b) {
    const uint16_t sv = sdb_alm_SvId(r);
    if ((r->w[SDB_AW_MASK_A] & mask_a & 0x1Fu) != 0 || (r->w[SDB_AW_MASK_B] & mask_b) != 0 || sv < 1 ||
        sv > 32)
        return -1;
    for (int n = 0; n < 10; n++)
        out[n] = 0;
    for (const auto& p : kParts)
        out[p.word - 1] |= GetPart(r, p) << p.shift;
    out[2] |= (uint32_t)(r->w[SDB_AW_COUNT_ID] & 0xFFu) << 22;
    out[3] |= (uint32_t)sdb_alm_Toa(r) << 22;
    out[4] |= (uint32_t)(r->w[SDB_AW_HEALTH_TOA] >> 8) << 6;
    // Bits 6 and 7 of word 10 carry no almanac value and are cleared, so the rebuilt word does not
    // depend on what was received there.
    out[9] &= ~0xC0u;
    return 0;
}

// Scales the rebuilt words to the same decoded form an ephemeris uses, which lets both go through
// the same orbit comparison. Terms an almanac lacks, such as the harmonic corrections, stay zero.
int16_t sdb_alm_Decode2(SDB_EpheDecoded* d, uint16_t prn, const uint32_t* w, const SDB_AlmRecord* r) {
    memset(d, 0, sizeof *d);
    d->prn = (int16_t)prn;
    d->health = r->w[SDB_AW_HEALTH_TOA] >> 8;
    d->week_toe = d->week_toc = sdb_alm_Week(r);
    // The toa counts units of 4096 s; 147 means second 602112.
    d->toe = d->toc = (double)sdb_alm_Toa(r) * 4096.0;
    d->e = std::ldexp((double)sdb_bits(w[2], 6, 16), -21);
    // The broadcast value is an offset from 0.3 semicircles, hence the addition before the
    // conversion to radians.
    d->i0 = (std::ldexp((double)sdb_sbits(w[3], 6, 16), -19) + 0.3) * kPi;
    d->omega_dot = std::ldexp((double)sdb_sbits(w[4], 14, 16), -38) * kPi;
    d->sqrt_a = std::ldexp((double)sdb_bits(w[5], 6, 24), -11);
    d->omega0 = std::ldexp((double)sdb_sbits(w[6], 6, 24), -23) * kPi;
    d->omega = std::ldexp((double)sdb_sbits(w[7], 6, 24), -23) * kPi;
    d->m0 = std::ldexp((double)sdb_sbits(w[8], 6, 24), -23) * kPi;
    // The 11-bit clock offset is split: eight high bits at 22 and three low bits at 8. Joined,
    // 0x7FF has its sign bit 0x400 set and becomes 2047 - 2048 = -1, or -2^-20 s.
    uint32_t af0 = (sdb_bits(w[9], 22, 8) << 3) | sdb_bits(w[9], 8, 3);
    const int32_t af0s = (af0 & 0x400u) ? (int32_t)af0 - 2048 : (int32_t)af0;
    d->af0 = std::ldexp((double)af0s, -20);
    d->af1 = std::ldexp((double)sdb_sbits(w[9], 11, 11), -38);
    d->age_s = 0xFFFFFFFFu;
    d->source = (r->w[SDB_AW_WEEK] >> 12) & 1u;
    d->config = 31;
    return 0;
}

// ------------------------------------------------------------ candidates

SDB_AlmRecord* sdb_alm_CheckCandidate(uint16_t sv, uint16_t toa) {
    for (auto& c : Ac_candidates)
        if (sdb_alm_Toa(&c) == toa && sdb_alm_SvId(&c) == sv)
            return &c;
    return nullptr;
}

void sdb_alm_InitCandidate(SDB_AlmRecord* c, uint16_t id_byte, uint16_t toa, uint16_t source,
                           uint16_t week_word) {
    const uint16_t sv = id_byte & 0x3Fu;
    if (sv < 1 || sv > 32)
        return;
    const SDB_AlmRecord* stored = &Ac[sv - 1];
    // The page belongs to the almanac already stored. Starting from a copy makes the candidate
    // equal in week and toa, so sdb_alm counts a confirmation instead of a new almanac.
    if (sdb_alm_WeekResolved(stored) && sdb_alm_SvId(stored) == sv && sdb_alm_Toa(stored) == toa) {
        *c = *stored;
        return;
    }
    sdb_alm_RecordInit(c, 0);
    c->w[SDB_AW_HEALTH_TOA] = toa & 0xFFu;
    c->w[SDB_AW_COUNT_ID] = id_byte & 0xFFu;
    uint16_t week = 0, state = 0;
    uint16_t now_week = 0;
    uint32_t tow_ms = 0;
    const int known = GpsTime(&now_week, &tow_ms);
    if (source == 0) {
        const uint16_t pair = g_sdb_AlmanacWeekToa[sv];
        // The pair holds the low week byte above the toa and is used only if that toa matches this
        // page.
        if (pair != 0xFFFFu && (pair & 0xFFu) == toa && (known == 0 || known == 1)) {
            int32_t w = pair >> 8;
            // Restores the full week from its low byte: for byte 10 in week 2310 the loop stops at
            // 2314, the first value not more than 128 weeks in the past.
            while (w + 128 < (int32_t)now_week)
                w += 256;
            week = (uint16_t)w;
            state = ALM_STATE_PAGE25;
        }
        if (state == 0 && known == 0) {
            const int64_t now = (int64_t)now_week * 604800 + tow_ms / 1000u;
            // Picks the week that puts the toa within half a week of now. In week 2300 at second
            // 600000, toa 15 (61440 s) is 538560 s away in the same week but 66240 s ahead in week
            // 2301, so 2301 is taken.
            for (int64_t k = (int64_t)now_week - 1; k <= (int64_t)now_week + 2; k++)
                if (std::llabs(now - (k * 604800 + (int64_t)toa * 4096)) <= 302400) {
                    week = (uint16_t)k;
                    state = ALM_STATE_NOW;
                    break;
                }
        }
    } else if (known == 0 || known == 1) {
        week = Near(week_word, now_week);
        state = ALM_STATE_GIVEN;
    }
    // State 0 means no week could be found; the candidate still collects pages, and sdb_alm_Query
    // may supply a week later.
    c->w[SDB_AW_WEEK] = state != 0 ? (uint16_t)(week & 0x0FFFu) : 0;
    SetState(c, state);
    // Data and masks are copied together; a mask without its data would mark empty words as
    // received.
    for (int k = SDB_AW_DATA; k < SDB_ALM_WORDS; k++)
        c->w[k] = Ac_temp.w[k];
    c->w[SDB_AW_MASK_A] = Ac_temp.w[SDB_AW_MASK_A];
    c->w[SDB_AW_MASK_B] = Ac_temp.w[SDB_AW_MASK_B];
    // The health byte goes with the mask that says it is stored.
    c->w[SDB_AW_HEALTH_TOA] |= (uint16_t)(Ac_temp.w[SDB_AW_HEALTH_TOA] & 0xFF00u);
}

SDB_AlmRecord* sdb_alm_ChooseNewer(SDB_AlmRecord* a, SDB_AlmRecord* b) {
    const bool ra = sdb_alm_WeekResolved(a), rb = sdb_alm_WeekResolved(b);
    if (ra && rb) {
        // Resolved weeks are whole 12-bit weeks: the later one (modulo 4096)
        // is newer, also across the boundaries of the low week byte.
        const uint16_t d = (uint16_t)((sdb_alm_Week(a) - sdb_alm_Week(b)) & 0x0FFFu);
        // Within one week the larger toa is newer, and a tie goes to b.
        if (d == 0)
            return sdb_alm_Toa(b) < sdb_alm_Toa(a) ? a : b;
        // The difference wraps, so week 2 beats week 4095: 4095 - 2 = 4093 is not below 2048.
        return d < 0x0800u ? a : b;
    }
    // A record with a known week is preferred, since an unresolved one cannot be dated.
    if (ra != rb)
        return ra ? a : b;
    return sdb_alm_Toa(b) < sdb_alm_Toa(a) ? a : b;
}

// ------------------------------------------------------------ pages

int16_t sdb_alm(SDB_SF_input* in) {
    if (in == nullptr || in->words == nullptr)
        return -1;
    const uint32_t* w = in->words;
    const uint16_t source = SDB_ORIGIN_SOURCE(in->origin);
    const uint16_t given = (uint16_t)in->attribute;
    uint32_t flags = in->word_flags;
    if (source == 0)
        flags &= ~1u;
    const uint16_t id_byte = (uint16_t)sdb_bits(w[2], 22, 8);
    const uint16_t sv = id_byte & 0x3Fu;
    const uint16_t toa = (uint16_t)sdb_bits(w[3], 22, 8);

    sdb_alm_RecordInit(&Ac_temp, 0);
    const uint16_t week_word = source == 1 ? (uint16_t)(given | 0x1000u) : given;
    // Also validates the input: it refuses satellite IDs outside 1 to 32, which keeps the index
    // into Ac below in range.
    if (sdb_alm_Encode(id_byte, week_word, toa, &Ac_temp, w, flags) != 0)
        return -1;

    SDB_AlmRecord* cand = sdb_alm_CheckCandidate(sv, toa);
    if (cand != nullptr) {
        // Fills the remaining gaps and passes the candidate's own week back in, because the
        // encoder overwrites the week word.
        if (!sdb_alm_IsComplete(cand))
            (void)sdb_alm_Encode(id_byte, cand->w[SDB_AW_WEEK], toa, cand, w, flags);
    } else {
        SDB_AlmRecord* c0 = &Ac_candidates[0];
        SDB_AlmRecord* c1 = &Ac_candidates[1];
        // Takes a candidate not held by this satellite, which may discard another satellite's
        // unfinished pages. If both hold this satellite with other toa values, the page is
        // dropped.
        if (sdb_alm_SvId(c0) != sv)
            cand = c0;
        else if (sdb_alm_SvId(c1) != sv)
            cand = c1;
        else
            return -2;
        sdb_alm_InitCandidate(cand, id_byte, toa, source, given);
    }

    SDB_AlmRecord* stored = &Ac[sv - 1];
    const bool h0 = sdb_alm_SvId(&Ac_candidates[0]) == sv;
    const bool h1 = sdb_alm_SvId(&Ac_candidates[1]) == sv;
    const bool hs = sdb_alm_SvId(stored) == sv;
    SDB_AlmRecord* sel;
    if (h0 && h1)
        sel = sdb_alm_ChooseNewer(&Ac_candidates[0], &Ac_candidates[1]);
    else if (h0 || h1)
        sel = hs ? sdb_alm_ChooseNewer(h0 ? &Ac_candidates[0] : &Ac_candidates[1], stored)
                 : (h0 ? &Ac_candidates[0] : &Ac_candidates[1]);
    else
        return hs ? -4 : -3;
    if (sel == nullptr)
        return -5;
    // More pages are needed; the candidate keeps what it has so far.
    if (!sdb_alm_IsComplete(sel))
        return 0;

    if (sdb_alm_Week(sel) != sdb_alm_Week(stored) || sdb_alm_Toa(sel) != sdb_alm_Toa(stored)) {
        const uint16_t count = sdb_alm_Count(stored);
        SDB_EpheDecoded old;
        // The new almanac is compared with the old one only when the old one's count equals the
        // valid count or is a nonzero multiple of 16. Otherwise it replaces the old one unchecked.
        if ((count == g_sdb_AlmanacValidCount || (count != 0 && count % 16 == 0)) &&
            sdb_GetAlm(&old, sv, 0) == 0) {
            const int16_t v = Verify(sel, &old, sv);
            if (v != 0)
                return v;
        }
        if (sel != stored)
            *stored = *sel;
        (void)sdb_alm_Store(sv, 0);
        return (int16_t)sv;
    }

    uint16_t count = sdb_alm_Count(stored);
    // The count has eight bits in the record, so it stops at 255 rather than wrapping to 0.
    if (count < 255)
        count++;
    SetCount(stored, count);
    SDB_EpheDecoded alm;
    // Equality rather than "at least" ties the pool check to the moment of confirmation instead of
    // repeating it as the count grows.
    if (count == g_sdb_AlmanacValidCount && sdb_GetAlm(&alm, sv, 0) == 0)
        CrossCheckEphemerides(&alm, sv);
    return 0;
}

// ------------------------------------------------------------ usability

int16_t sdb_alm_Query(uint16_t prn, uint16_t) {
    if (prn < 1 || prn > 32)
        return -1;
    const uint32_t bit = 1u << (prn - 1);
    // Records that this PRN has been evaluated, even when the result is a failure;
    // sdb_ifAlmanacExists then answers from the existence mask.
    g_sdb_status.alm_query_mask |= bit;
    SDB_AlmRecord* r = &Ac[prn - 1];
    int16_t result = 0;
    uint16_t week = 0;
    uint32_t tow_ms = 0;
    const int known = GpsTime(&week, &tow_ms);
    if ((r->w[SDB_AW_MASK_A] & 0x1Fu) != 0) {
        result = -9;
    } else if (r->w[SDB_AW_MASK_B] != 0) {
        result = -8;
    } else if (known == 3) {
        result = -4;
    } else if (known == 2) {
        result = -3;
    } else {
        if (!sdb_alm_WeekResolved(r)) {
            // Borrows the week from another satellite's complete, resolved almanac with the same
            // toa, on the basis that equal toa values belong to the same almanac set.
            for (uint16_t p = 1; p <= 32; p++) {
                const SDB_AlmRecord* o = &Ac[p - 1];
                if (p == prn || !sdb_alm_IsComplete(o) || !sdb_alm_WeekResolved(o) ||
                    sdb_alm_Toa(o) != sdb_alm_Toa(r))
                    continue;
                r->w[SDB_AW_WEEK] = (uint16_t)((r->w[SDB_AW_WEEK] & 0xF000u) | sdb_alm_Week(o));
                SetState(r, ALM_STATE_LENT);
                (void)sdb_alm_Store(prn, 0);
                break;
            }
        }
        if (!sdb_alm_WeekResolved(r)) {
            result = -10;
        } else {
            // Times are counted in units of 4096 s with 147 to a week: week 2300 at second 409600
            // gives 338100 + 100 = 338200. With only the week known, both sides leave out the part
            // within the week.
            const int32_t now = (int32_t)week * 147 + (known == 0 ? (int32_t)(tow_ms / 4096000u) : 0);
            const int32_t ref = (int32_t)sdb_alm_Week(r) * 147 + (known == 0 ? sdb_alm_Toa(r) : 0);
            // The validity in the same units, rounded down: 1000 hours give 3600000 / 4096 = 878.
            const int32_t window = (int32_t)((uint32_t)g_sdb_AlmanacValidHours * 3600u / 4096u);
            if (now > ref + window) {
                // The query itself removes an expired record, so callers must not expect its
                // contents to survive a failed call.
                sdb_alm_RecordInit(r, 8);
                result = -6;
            } else if (now < std::abs(ref - window)) {
                sdb_alm_RecordInit(r, 7);
                result = -7;
            }
        }
    }
    if (result == 0) {
        g_sdb_alm_Exist |= bit;
        if (sdb_alm_Week(r) < g_sdb_status.alm_week_low)
            g_sdb_status.alm_week_low = sdb_alm_Week(r);
    } else {
        g_sdb_alm_Exist &= ~bit;
    }
    return result;
}

int16_t sdb_GetAlm(SDB_EpheDecoded* out, uint16_t prn, uint16_t) {
    if (prn < 1 || prn > 32)
        return -1;
    // Repeats the usability test on each call, so an almanac that has expired since is not
    // decoded.
    if (sdb_alm_Query(prn, 0) != 0)
        return -2;
    uint32_t w[10];
    if (out == nullptr || sdb_alm_Decode(w, &Ac[prn - 1], 0xFFFFu, 0xFFFFu) != 0)
        return -3;
    return sdb_alm_Decode2(out, prn, w, &Ac[prn - 1]);
}

int16_t sdb_ifAlmanacExists(uint16_t prn) {
    if (prn < 1 || prn > 32)
        return 0;
    const uint32_t bit = 1u << (prn - 1);
    if (!(g_sdb_status.alm_query_mask & bit))
        (void)sdb_alm_Query(prn, 0);
    return (g_sdb_alm_Exist & bit) ? 1 : 0;
}

void sdb_BuildMaskAlmanac(void) {
    for (uint16_t prn = 1; prn <= 32; prn++)
        (void)sdb_ifAlmanacExists(prn);
}

int16_t sdb_GetMaskAlmanac(uint32_t* mask) {
    // The mask is handed out only after all 32 satellites were evaluated; sdb_BuildMaskAlmanac
    // brings that about.
    if (mask == nullptr || g_sdb_status.alm_query_mask != 0xFFFFFFFFu)
        return -1;
    *mask = g_sdb_alm_Exist;
    return 0;
}

// ------------------------------------------------------------ storage

int16_t sdb_alm_Store(uint16_t prn, uint16_t) {
    if (prn < 1 || prn > 32)
        return -3;
    SDB_AlmRecord* r = &Ac[prn - 1];
    if (!sdb_alm_WeekResolved(r))
        return -2;
    // Week 2300 (0x8FC) with toa 0x90 gives 0xFC90.
    const uint16_t key = (uint16_t)(((sdb_alm_Week(r) & 0xFFu) << 8) | sdb_alm_Toa(r));
    int16_t result = -1;
    // An almanac with an unchanged key raises no event and is not written to flash again.
    if (key != g_sdb_AlmStored[prn - 1]) {
        g_sdb_AlmStored[prn - 1] = key;
        db_checkEventAlmanacArrive(prn);
        (void)sdb_alm_QueuePut(r);
        result = 0;
    }
    // The week-and-toa pair is dropped once a record with such a state is stored, so it cannot
    // date a later almanac. This table is indexed by the PRN itself, not PRN - 1.
    if (r->w[SDB_AW_STATE] & 0x20u)
        g_sdb_AlmanacWeekToa[prn] = 0xFFFFu;
    return result;
}

int16_t sdb_alm_QueuePut(SDB_AlmRecord* r) {
    if (r == nullptr)
        return -2;
    // Bit 12 of the week word tells the two kinds of source apart, and each has its own storage
    // switch. A disabled one returns 0 without queueing.
    const uint16_t bit = (r->w[SDB_AW_WEEK] & 0x1000u) ? 0x0001u : 0x0002u;
    if (!(CF_AL_data.sdb_flags & bit))
        return 0;
    for (auto& q : g_sdb_AlmStoreQueue)
        if (q == nullptr) {
            q = r;
            if (g_sdb_AlmStoreBufferFree)
                (void)sdb_alm_qbp_QueueStore();
            return 0;
        }
    return -1;
}

int16_t sdb_alm_QueueQuery(const SDB_AlmRecord* r) {
    for (int k = 0; k < SDB_ALM_QUEUE; k++)
        if (r != nullptr && g_sdb_AlmStoreQueue[k] == r)
            return (int16_t)k;
    return -1;
}

SDB_AlmRecord* sdb_alm_QueueGet(void) {
    for (auto& q : g_sdb_AlmStoreQueue)
        if (q != nullptr) {
            SDB_AlmRecord* r = q;
            q = nullptr;
            return r;
        }
    return nullptr;
}

int16_t sdb_alm_qbp_QueueStore(void) {
    // The last store still held by its receiver: the queue keeps the record.
    if (QBP_BufferHeld(sdb_qbp_AlmStoreMsg) != 0)
        return -3;
    SDB_AlmRecord* r = sdb_alm_QueueGet();
    if (r == nullptr)
        return -1;
    const uint16_t prn = sdb_alm_SvId(r);
    // The entry has already left the queue, so one with an invalid ID is dropped.
    if (prn < 1 || prn > 32)
        return -2;
    uint16_t* m = sdb_qbp_AlmStoreMsg;
    QBP_InitQbpMsg(m, SDB_ALM_STORE_MSG_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = 6;
    m[4] = 0x1101u;
    m[5] = prn;
    for (int k = 0; k < SDB_ALM_WORDS; k++)
        m[6 + k] = r->w[k];
    // Stops sdb_alm_QueuePut from starting another write while this one is outstanding.
    g_sdb_AlmStoreBufferFree = 0;
    g_sdb_AlmStoreIntervalCounter = 0;
    QBP_SendQbpMsg(m);
    return 0;
}

void sdb_alm_qbp_Clear(void) {
    for (auto& q : g_sdb_AlmStoreQueue)
        q = nullptr;
    s_almSendCounter = 0;
}

int16_t sdb_alm_qbp_Send(uint16_t prn, const SDB_AlmRecord* r, uint16_t* m) {
    SDB_EpheDecoded d;
    // The decode also checks usability, so an expired almanac is refused here.
    if (r == nullptr || m == nullptr || sdb_GetAlm(&d, prn, 0) != 0)
        return -1;
    QBP_InitQbpMsg(m, SDB_ALM_MSG_WORDS, QBPMSG_SDB_ALMANAC, QBP_PORT_NAV);
    m[3] = prn;
    m[4] = r->w[SDB_AW_HEALTH_TOA] >> 8;
    m[5] = sdb_alm_Week(r);
    m[6] = (r->w[SDB_AW_WEEK] >> 12) & 1u;
    m[7] = r->w[SDB_AW_STATE];
    qbp_put32(m, 8, (uint32_t)sdb_alm_Toa(r) * 4096u);
    // Nine doubles at three words each fill words 10 to 36; a zero follows in 37 to 39.
    const double v[9] = {d.e, d.i0, d.omega_dot, d.sqrt_a, d.omega0, d.omega, d.m0, d.af0, d.af1};
    for (int k = 0; k < 9; k++)
        (void)QPOSLIB_DBL_dbl2qbp(m + 10 + 3 * k, v[k]);
    (void)QPOSLIB_DBL_dbl2qbp(m + 37, 0.0);
    (void)QBP_RingSend(&QBP_epochRing, m);
    return 0;
}

int16_t sdb_alm_qbp_SendNext(void) {
    if (++s_almSendCounter < g_sdb_AlmIntervalQbpSend)
        return 0;
    s_almSendCounter = 0;
    for (int k = 0; k < 6; k++) {
        // Steps before trying, so 32 is followed by 1 and a starting value of 0 also gives 1. At
        // most six satellites are tried per call.
        g_sdb_AlmPrnQbpSend = (uint16_t)(g_sdb_AlmPrnQbpSend % 32u + 1u);
        const uint16_t prn = g_sdb_AlmPrnQbpSend;
        if (sdb_alm_Query(prn, 0) != 0)
            continue;
        uint16_t* m = sdb_qbp_AlmMsg[g_sdb_AlmIndex & 1u];
        if (sdb_alm_qbp_Send(prn, &Ac[prn - 1], m) == 0) {
            // The buffer changes only after a successful send; a failed attempt reuses the same
            // one.
            g_sdb_AlmIndex = (uint16_t)((g_sdb_AlmIndex + 1u) & 1u);
            return 1;
        }
    }
    return 0;
}

// ------------------------------------------------------------ health

void sdb_alm_Health(const uint32_t* w, uint32_t flags, uint16_t sv_id) {
    if (w == nullptr)
        return;
    // (PRN, word, lowest bit) of each 6-bit field.
    auto update = [&](uint16_t prn, int word, int shift) {
        if (!Good(flags, word))
            return;
        // Bits 0 to 5 hold the health, bits 6 to 8 count equal receptions up to 7, and the bits
        // above are preserved. A different value restarts the count at 1.
        uint16_t& h = g_sdb_AlmanacSvconfigHealth[prn];
        const uint16_t health = (uint16_t)sdb_bits(w[word - 1], shift, 6);
        uint16_t count = (h >> 6) & 7u;
        // A count of 0 means nothing was received yet, so a stored health of 0 is not mistaken for
        // a repeat.
        if ((h & 0x3Fu) == health && count >= 1)
            count = count < 7 ? (uint16_t)(count + 1) : 7;
        else
            count = 1;
        h = (uint16_t)((h & 0xFE00u) | (count << 6) | health);
    };
    if (sv_id == 51) {
        // Four fields per word from word 4 on: PRN 6 is in word 5 at bit 18, PRN 24 in word 9 at
        // bit 6.
        for (uint16_t prn = 1; prn <= 24; prn++)
            update(prn, 4 + (prn - 1) / 4, 24 - 6 * ((prn - 1) % 4));
    } else if (sv_id == 63) {
        update(25, 8, 6);
        for (uint16_t prn = 26; prn <= 29; prn++)
            update(prn, 9, 24 - 6 * (prn - 26));
        for (uint16_t prn = 30; prn <= 32; prn++)
            update(prn, 10, 24 - 6 * (prn - 30));
    }
}
