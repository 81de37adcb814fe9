// Subframe intake: checks and dispatch of one subframe, real-time
// observation counters, broadcast time of week and week.
#include "sdb_sf.h"

#include <cstring>
#include <initializer_list>

#include "agps_interface.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "sdb_accept.h"
#include "sdb_alm.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_utc.h"
#include "ud_tm.h"

// Buffered subframe messages are walked by sdb_subframeBatch, which unpacks a message into an
// SDB_SF_input and hands it to sdb_Subframe. That checks signal, word flags and content, then
// passes ids 1 to 3 to the ephemeris pool and ids 4 and 5 to the almanac, UTC/ionosphere and
// configuration decoders. On the way, broadcast subframes feed the per-satellite observation
// counters, the time of week through sdb_TowConfirm and the week through WeekConfirm. Both times
// meet in g_sdb_Time2, which pairs them. db_initGeneric has to run first, because the trackers
// rely on the unset marks it writes.
SDB_SF_Ptrs g_sdb_SfPtrs;
uint16_t g_sdb_LegacySubframeMessages = 1;

// Per-satellite TOW tracker.
typedef struct SDB_SF_TOW {
    int32_t epoch;
    uint32_t tow;             // bits 0-16 TOW count, bits 17-19 subframe id
} SDB_SF_Tow;
// Indexed by PRN, entry 0 unused. An entry of all ones means no earlier subframe to predict from.
SDB_SF_Tow g_sdb_SfTow[33];

// Broadcast time record.
typedef struct SDB_TIME2 {
    // TIME2_* bits telling which of the three parts below have been set.
    uint16_t flags;
    // A quality of 0 means unset; a setter refuses a value of lower quality than the one held, and
    // an equal one replaces it.
    uint16_t pair_quality;
    int32_t pair_epoch;
    int16_t pair_week;
    uint32_t pair_tow;
    uint16_t week_quality;
    uint32_t week_epoch;
    int16_t week;
    uint16_t tow_quality;
    uint32_t tow_epoch;
    int32_t tow;
} SDB_Time2;
static SDB_Time2 g_sdb_Time2;

// Full week under confirmation, -1 for none. It is shared by all satellites, so sightings from
// different PRNs add up.
int16_t g_sdb_WeekCandidate = -1;
static uint16_t g_sdb_WeekCandidateRank;      // rank of the candidate's reference
uint16_t g_sdb_WeekValidationCounter;
int16_t g_sdb_Subframe = -1;
int16_t g_sdb_SubframeOld = -1;
// SV id of the last subframe 4 or 5 page; sdb_Subframe uses it to notice when page 63 has been
// left.
static uint16_t g_sdb_LastPageId = 0xFFFF;
// By transmitting PRN: the 8-bit almanac week in the high byte, its reference time in the low
// byte.
uint16_t g_sdb_AlmanacWeekToa[33];

#define TIME2_TOW 0x1u
#define TIME2_WEEK 0x2u
#define TIME2_PAIR 0x4u
#define HALF_WEEK_MS 302400000u
// Words 2 and 3 of the record hold the changed mask, so the monitor word of PRN 1 is word 5.
#define RTM_WORD(prn) (4 + (prn))

namespace {

// Word n (1..10) flagged.
inline bool Flagged(uint32_t flags, int n) { return (flags & SDB_WF_MASK(n)) != 0; }

// The 32-bit mask is split with its high half in word 2: PRN 1 is bit 0 of word 3, PRN 17 is bit 0
// of word 2.
void RtmChanged(uint16_t prn) {
    uint32_t mask = ((uint32_t)g_sdb_IcdUraHealthAlert[2] << 16) | g_sdb_IcdUraHealthAlert[3];
    mask |= 1u << (prn - 1);
    g_sdb_IcdUraHealthAlert[2] = (uint16_t)(mask >> 16);
    g_sdb_IcdUraHealthAlert[3] = (uint16_t)mask;
}

// Updates one nibble (0 alert, 1 health, 2 URA, 3 time); true when it changed.
bool RtmUpdate(uint16_t prn, int nibble, bool state) {
    // Bit 3 of a nibble is the observed state and bits 0-2 count how often it was seen in a row.
    // With true, 0xB (set, 3 times) becomes 0xC; with false it restarts at 0x1. A rising count is
    // a change too, so callers get true up to a count of 7, not just when the state flips.
    uint16_t& w = g_sdb_IcdUraHealthAlert[RTM_WORD(prn)];
    int sh = 4 * nibble;
    uint16_t v = (uint16_t)((w >> sh) & 0xF);
    uint16_t count = v & 7;
    bool old_state = (v & 8) != 0;
    uint16_t nv;
    if (count != 0 && old_state == state) {
        // A saturated count stays at 7 and leaves the changed mask alone.
        if (count == 7)
            return false;
        nv = (uint16_t)((v & 8) | (count + 1));
    } else {
        nv = (uint16_t)((state ? 8 : 0) | 1);
    }
    if (nv == v)
        return false;
    w = (uint16_t)((w & ~(0xFu << sh)) | (nv << sh));
    RtmChanged(prn);
    return true;
}

// Verdict on a nibble: -1 state set, 0 state clear, 1 undecided. Two equal observations in a row
// are needed, so a single odd subframe makes the answer undecided instead of reversing it.
int16_t Realtime(uint16_t prn, int nibble) {
    if (prn < 1 || prn > 32)
        return 1;
    uint16_t v = (uint16_t)((g_sdb_IcdUraHealthAlert[RTM_WORD(prn)] >> (4 * nibble)) & 0xF);
    if ((v & 7) < 2)
        return 1;
    return (v & 8) ? -1 : 0;
}

// Seconds since the start of the 1024-week cycle: week 2049 at 5000 ms gives 1 * 604800 + 5 =
// 604805. The result 0 stands for unknown, and db_setWeekBrdc tests for it.
uint32_t CurrentSecondsInCycle() {
    const UD_TM_time& c = UD_TM_data.current;
    if (c.week == UD_TM_WEEK_UNKNOWN || c.tow_ms == UD_TM_TOW_UNKNOWN)
        return 0;
    return (uint32_t)(c.week % 1024u) * 604800u + c.tow_ms / 1000u;
}

void SetWeek(uint16_t week, int32_t epoch, uint16_t time_quality, uint16_t rank) {
    db_setWeekBrdc(week, epoch, 1, time_quality);
    UD_TM_weekRank = rank;
}

// The 10-bit week of each satellite's last subframe 1 and its chip epoch.
struct SatWeek {
    bool known;
    uint16_t week10;
    int32_t epoch;
};
SatWeek g_sdb_SatWeek[33];
#define SAT_WEEK_SPAN_MS 60000

// Another satellite broadcast the same 10-bit week within the span.
bool SatellitesAgree(uint16_t prn, uint16_t week10, int32_t epoch) {
    for (uint16_t k = 1; k <= 32; ++k) {
        const SatWeek& e = g_sdb_SatWeek[k];
        // Unsigned subtraction keeps the difference right when the epoch counter wraps; a signed
        // one could overflow.
        const int32_t d = (int32_t)((uint32_t)epoch - (uint32_t)e.epoch);
        if (k != prn && e.known && e.week10 == week10 && d >= -SAT_WEEK_SPAN_MS && d <= SAT_WEEK_SPAN_MS)
            return true;
    }
    return false;
}

// A full week derived from the engine's week `from`: within a week of it.
bool DerivedFrom(uint16_t week, uint16_t from) {
    // One week of slack, because a reference time near a week's end can fall in the week next to
    // the engine's.
    const int32_t d = (int32_t)week - (int32_t)from;
    return week != UD_TM_WEEK_UNKNOWN && d >= -1 && d <= 1;
}

// The records whose full week was derived from the engine's week `from`
// follow it to `to`: ephemerides and UTC and ionosphere receptions by the
// difference, almanacs by their 8-bit week made full near `to`.
void RecordWeeksFollow(uint16_t from, uint16_t to) {
    // The difference is taken modulo 2^16, so a move backwards works by the same addition: from
    // 2300 to 1276 gives 64512, and 2301 + 64512 wraps to 1277.
    const uint16_t d = (uint16_t)(to - from);
    for (SDB_EpheRecord& r : Ec) {
        // Free slots are skipped, and so are records flagged SDB_N1_WEEKS, whose weeks do not
        // follow the engine's.
        if (r.w[SDB_EW_PRN] == 0 || (r.w[SDB_EW_N1] & SDB_N1_WEEKS) != 0)
            continue;
        // The two weeks are tested one by one, since one of them may lie outside the week of slack
        // while the other follows.
        for (int k : {SDB_EW_WEEK_TOE, SDB_EW_WEEK_TOC})
            if (DerivedFrom(r.w[k], from))
                r.w[k] = (uint16_t)(r.w[k] + d);
    }
    for (SDB_AlmRecord& a : Ac)
        if (sdb_alm_SvId(&a) != 0 && sdb_alm_WeekResolved(&a)) {
            // An almanac holds just 12 bits of week, so it is rebuilt from its low 8 bits near the
            // new week rather than shifted; bits 12-15 of the word are kept.
            const uint16_t w = UD_TM_WeekNear(sdb_alm_Week(&a), 256, to);
            a.w[SDB_AW_WEEK] = (uint16_t)((a.w[SDB_AW_WEEK] & 0xF000u) | (w & 0x0FFFu));
        }
    for (uint16_t* w : {&db.utc.rx_week, &db.iono.rx_week, &UIc.rx_week})
        if (DerivedFrom(*w, from))
            *w = (uint16_t)(*w + d);
}

// The satellites' 10-bit week against a known engine week (taken at the
// subframe's time, a week's end between them counted): when they differ
// and another satellite agrees, the week moves to the nearest week with
// those bits; true while they still differ (one satellite alone moves
// nothing).
bool WeekFromSatellites(const SDB_SF_input* in, uint16_t week10) {
    uint16_t cur;
    if (sdb_GetGpsWeek(&cur) != 0)
        return false;
    uint16_t at = cur;
    const uint32_t tow = UD_TM_data.current.tow_ms;
    if (tow != UD_TM_TOW_UNKNOWN) {
        // The HOW count is in units of 6 s. With the engine at 604790000 ms and a count of 1 (6000
        // ms), the difference exceeds half a week: the subframe already belongs to the next week,
        // so its week bits are compared with cur + 1. Without this, a week's end would look like a
        // disagreement.
        const int64_t d = (int64_t)tow - (int64_t)sdb_bits(in->words[1], 13, 17) * 6000;
        if (d > (int64_t)HALF_WEEK_MS)
            at = (uint16_t)(cur + 1);
        else if (d < -(int64_t)HALF_WEEK_MS)
            at = (uint16_t)(cur - 1);
    }
    if ((at & 1023u) == week10)
        return false;
    // The nearest week is found at the subframe's time and then carried back to the engine's. With
    // cur 2300, at 2301 and week bits 254, the nearest is 2302 and the engine moves to 2301.
    const uint16_t to = (uint16_t)(UD_TM_ExtendWeekNear(week10, at) - (uint16_t)(at - cur));
    if (!SatellitesAgree(in->prn, week10, in->epoch) || !UD_TM_WeekPlausible(to))
        return true;
    RecordWeeksFollow(cur, to);
    UD_TM_MoveWeek(to, UD_TM_SRC_WEEK);
    // The candidate and the satellites' noted weeks were gathered under the old week, so
    // confirmation starts over.
    sdb_sf_ResetWeekCandidate();
    return false;
}

// Week confirmation from broadcast subframe 1 word 3.
void WeekConfirm(const SDB_SF_input* in) {
    uint16_t week10 = (uint16_t)sdb_bits(in->words[2], 20, 10);
    // Compared before this satellite's entry is written: a move of the week clears the entries,
    // and the assignment that follows puts this one back.
    const bool differs = WeekFromSatellites(in, week10);
    g_sdb_SatWeek[in->prn] = {true, week10, in->epoch};
    uint16_t rank = UD_TM_WREF_GUESS;
    int16_t candidate = (int16_t)UD_TM_ExtendWeekRanked(week10, &rank);
    if (differs) {
        // Noted, never set: a known week moves only by two satellites.
        g_sdb_WeekCandidate = candidate;
        g_sdb_WeekCandidateRank = rank;
        g_sdb_WeekValidationCounter = 1;
        return;
    }
    // A first sighting after a reset leaves the counter at 0. The second raises it to 1 and sets
    // the week provisionally if none is known; the fifth raises it to 4 and sets it with time
    // quality 4. A candidate that replaced another starts at 1 and gets there on its fourth
    // sighting.
    if (g_sdb_WeekCandidate == -1) {
        g_sdb_WeekCandidate = candidate;
        g_sdb_WeekCandidateRank = rank;
    } else if (g_sdb_WeekCandidate == candidate) {
        // The candidate keeps the lowest rank among its sightings, so the week is not set with a
        // better rank than its weakest support.
        if (rank < g_sdb_WeekCandidateRank)
            g_sdb_WeekCandidateRank = rank;
        ++g_sdb_WeekValidationCounter;
        if (g_sdb_WeekValidationCounter > 3) {
            SetWeek((uint16_t)candidate, in->epoch, 4, g_sdb_WeekCandidateRank);
            g_sdb_WeekValidationCounter = 0;
        } else {
            uint16_t w;
            if (sdb_GetGpsWeek(&w) != 0)
                SetWeek((uint16_t)candidate, in->epoch, 1, g_sdb_WeekCandidateRank);
        }
    } else {
        // A different week displaces the candidate at once; sightings of the old one do not carry
        // over.
        g_sdb_WeekCandidate = candidate;
        g_sdb_WeekCandidateRank = rank;
        g_sdb_WeekValidationCounter = 1;
    }
}

// Completes the almanac of the transmitting satellite itself. The page's week applies only if the
// record has no full week yet (bit 0x20 of word 5) and its reference time equals the page's. Page
// week 250 with engine week 2300 gives 2298, the nearest week whose low 8 bits are 250.
void AlmanacWeekCompletion(uint16_t prn, const uint32_t* words) {
    uint16_t wna = (uint16_t)sdb_bits(words[2], 6, 8);
    uint16_t toa = (uint16_t)sdb_bits(words[2], 14, 8);
    g_sdb_AlmanacWeekToa[prn] = (uint16_t)(wna << 8 | toa);
    SDB_AlmRecord* a = &Ac[prn - 1];
    uint16_t week;
    if ((a->w[5] & 0x20) || (a->w[3] & 0xFF) != toa || sdb_GetGpsWeek(&week) != 0)
        return;
    const uint16_t w = UD_TM_WeekNear(wna, 256, week);
    a->w[2] = (uint16_t)((a->w[2] & 0xF000) | (w & 0x0FFF));
    // The low six bits are replaced as a group, which marks the week resolved; a later page then
    // leaves the record as it is.
    a->w[5] = (uint16_t)((a->w[5] & ~0x3Fu) | 0x22);
    sdb_alm_Store(prn, 0);
}

}  // namespace

// Weighs a week from outside the live broadcast against the engine's own, a higher rank being the
// better one. An agreeing week can only raise the rank. A contradicting one wins only with a
// strictly higher rank; the engine's week is then forgotten, but the given week is not set here.
void sdb_WeekGiven(uint16_t week, uint16_t rank) {
    if (!UD_TM_NoteWeekReference(week, rank))
        return;
    uint16_t current;
    const bool known = sdb_GetGpsWeek(&current) == 0;
    if (known && !UD_TM_WeeksContradict(current, week)) {
        // An agreeing reference: a guess or a lower-ranked week is now as
        // good as it.
        if (UD_TM_OwnWeekRank() < rank && UD_TM_weekRank != 0xFFFFu)
            UD_TM_weekRank = rank;
        return;
    }
    if (known && UD_TM_OwnWeekRank() >= rank)
        return;   // a week known as well or better
    if (known) {
        // The broadcast week goes along with the engine's; if it stayed, db_setTowBrdc would pair
        // the next time of week with the overruled week.
        sdb_TimeForget();
        sdb_sf_ResetWeekCandidate();
        UD_TM_ForgetWeek();
    } else if (rank != UD_TM_WREF_CLOCK) {
        // With no week known there is nothing to overrule, and only a clock reference is strong
        // enough to judge the stored ephemerides below.
        return;
    }
    // The ephemerides decoded or stored under a week it overrules.
    for (SDB_EpheRecord& r : Ec)
        if (r.w[SDB_EW_PRN] != 0 && (r.w[SDB_EW_N1] & SDB_N1_WEEKS) == 0 &&
            UD_TM_WeeksContradict(week, r.w[SDB_EW_WEEK_TOE]))
            sdb_ephe_RecordInit(&r, SDB_RM_OUTSIDE_FIT);
}

void sdb_WeekReferencesInit(void) { UD_TM_WeekReferencesInit(); }

// Takes n bits starting at bit `shift`, bit 0 being the last parity bit of a 30-bit navigation
// word, so its data bits start at bit 6. The test for n >= 32 avoids a shift by the full width,
// which is undefined.
uint32_t sdb_bits(uint32_t value, int shift, int n) {
    uint32_t v = value >> shift;
    return n >= 32 ? v : (v & ((1u << n) - 1u));
}

// Two's-complement field with the sign bit copied upwards: the 8 bits 0xFE give -2. n has to be at
// least 1.
int32_t sdb_sbits(uint32_t value, int shift, int n) {
    uint32_t v = sdb_bits(value, shift, n);
    if (n < 32 && (v & (1u << (n - 1))))
        v |= ~((1u << n) - 1u);
    return (int32_t)v;
}

uint16_t sdb_getword(uint32_t value, int shift) { return (uint16_t)((value >> shift) & 0xFFFF); }

// Returns 0 only when both week and time of week are known; on -1 neither output is written.
int16_t sdb_GetGpsWeekTow(uint16_t* week, uint32_t* tow_ms) {
    const UD_TM_time& c = UD_TM_data.current;
    if (c.week == UD_TM_WEEK_UNKNOWN || c.tow_ms == UD_TM_TOW_UNKNOWN)
        return -1;
    *week = c.week;
    *tow_ms = c.tow_ms;
    return 0;
}

int16_t sdb_GetGpsWeek(uint16_t* week) {
    const UD_TM_time& c = UD_TM_data.current;
    if (c.week == UD_TM_WEEK_UNKNOWN)
        return -1;
    *week = c.week;
    return 0;
}

int16_t sdb_GetGpsTow(uint32_t* tow_ms) {
    const UD_TM_time& c = UD_TM_data.current;
    if (c.tow_ms == UD_TM_TOW_UNKNOWN)
        return -1;
    *tow_ms = c.tow_ms;
    return 0;
}

int16_t sdb_GetHealthRealtime(uint16_t prn) { return Realtime(prn, 1); }
int16_t sdb_GetAlertRealtime(uint16_t prn) { return Realtime(prn, 0); }

// Zero qualities let the next value of whatever quality in, and the pair epoch of -1 makes
// db_getWeekTowBrdc fail until a new pair is set.
void sdb_TimeForget(void) {
    SDB_Time2& t = g_sdb_Time2;
    t.flags = 0;
    t.pair_quality = 0;
    t.pair_epoch = -1;
    t.pair_week = -1;
    t.pair_tow = 0xFFFFFFFFu;
    t.week_quality = 0;
    t.week_epoch = 0xFFFFFFFFu;
    t.week = -1;
    t.tow_quality = 0;
    t.tow_epoch = 0xFFFFFFFFu;
    t.tow = -1;
}

// Keeps the latest pair of equal or better quality. Week and time of week have to belong to the
// same epoch, so the callers settle a week rollover first.
void db_setWeekTowBrdc(uint16_t week, uint32_t tow_ms, int32_t epoch, uint16_t quality) {
    SDB_Time2& t = g_sdb_Time2;
    if (quality < t.pair_quality)
        return;
    t.pair_quality = quality;
    t.pair_week = (int16_t)week;
    t.pair_tow = tow_ms;
    t.pair_epoch = epoch;
    t.flags |= TIME2_PAIR;
}

// Returns the pair as it was at its own epoch, not advanced to the present. A pair more than 60 s
// from the current epoch is stale, and the separate week and time of week are dropped with it.
int16_t db_getWeekTowBrdc(uint16_t* week, uint32_t* tow_ms) {
    SDB_Time2& t = g_sdb_Time2;
    int32_t cur = UD_TM_data.current.epoch_ms;
    if (cur == 0 || t.pair_epoch == -1)
        return -1;
    // Widened to 64 bits so that the subtraction cannot overflow.
    int64_t d = (int64_t)cur - t.pair_epoch;
    if (d > 60000 || d < -60000) {
        sdb_TimeForget();
        return -1;
    }
    if (t.pair_quality != 0 && (t.flags & TIME2_PAIR)) {
        *week = (uint16_t)t.pair_week;
        *tow_ms = t.pair_tow;
        return 0;
    }
    return -1;
}

void db_setTowBrdc(uint32_t tow_ms, int32_t epoch, uint16_t quality) {
    SDB_Time2& t = g_sdb_Time2;
    if (quality < t.tow_quality)
        return;
    if (quality != 0 && t.week_quality != 0) {
        // Detects the week's end from a fall of the time of week: 604794000 followed by 0 moves
        // the held week on by one. It has to run before t.tow is overwritten below, and before the
        // pair is made.
        if ((t.flags & TIME2_TOW) && t.tow >= 0 && tow_ms < HALF_WEEK_MS &&
            (uint32_t)t.tow > HALF_WEEK_MS && (uint32_t)t.tow - tow_ms >= 12000u)
            ++t.week;
        db_setWeekTowBrdc((uint16_t)t.week, tow_ms, epoch, 1);
    }
    t.tow_quality = quality;
    t.tow_epoch = (uint32_t)epoch;
    t.tow = (int32_t)tow_ms;
    t.flags |= TIME2_TOW;
}

// Works with two qualities: `quality` ranks the week against the held broadcast week, while
// `time_quality` goes to UD_TM with the stamp. The stamp is sent even when the held broadcast week
// is kept.
void db_setWeekBrdc(uint16_t week, int32_t epoch, uint16_t quality, uint16_t time_quality) {
    SDB_Time2& t = g_sdb_Time2;
    // Read before UD_TM_SetTime receives the new week, so that the size of the jump can be
    // measured.
    uint32_t before = CurrentSecondsInCycle();
    if (quality >= t.week_quality) {
        t.week_quality = quality;
        t.week_epoch = (uint32_t)epoch;
        t.week = (int16_t)week;
        t.flags |= TIME2_WEEK;
        if (quality != 0 && t.tow_quality != 0)
            db_setWeekTowBrdc(week, (uint32_t)t.tow, epoch, 1);
    }
    uint32_t after = 0;
    uint16_t pw;
    uint32_t pt;
    if (db_getWeekTowBrdc(&pw, &pt) == 0)
        after = (uint32_t)(pw % 1024u) * 604800u + pt / 1000u;
    UD_TM_time stamp;
    UD_TM_InitStruct(&stamp, UD_TM_SRC_WEEK);
    stamp.week = week;
    stamp.quality = time_quality;
    // An epoch of -1 means none; the stamp then goes out without the valid flag.
    if (epoch != -1) {
        stamp.epoch_ms = epoch;
        stamp.flags |= UD_TM_FLAG_EPOCH_VALID;
    }
    UD_TM_SetTime(&stamp);
    // Runs only when both times are known. A jump of more than 4 hours triggers the cleaning of
    // the ephemerides. Both values lie within the 1024-week cycle, so a change from 2300 to 1276
    // alone, week 252 of its cycle in either case, does not count as a jump.
    if (before != 0 && after != 0) {
        uint32_t diff = before > after ? before - after : after - before;
        if (diff > 14400u)
            for (int k = 0; k < 32; ++k)
                sdb_ephe_Clean();
    }
}

// Predicts a satellite's subframe id and count from its previous subframe and the elapsed chip
// time, and accepts the time of week only when both match. A single decoded HOW is therefore not
// enough. Returns 0 whether or not it matched, -1 for a bad PRN and -2 when the tracker had to
// restart.
int16_t sdb_TowConfirm(uint16_t prn, uint32_t flags, const uint32_t* words, int32_t epoch) {
    if (prn < 1 || prn > 32)
        return -1;
    uint32_t how = words[1];
    uint32_t count = sdb_bits(how, 13, 17);
    uint32_t id = sdb_bits(how, 8, 3);
    // The last two parity bits of a HOW are zero by design, and a week has 100800 counts of 6 s. A
    // word failing these tests leaves the tracker untouched, so the next good one is predicted
    // across the gap.
    if (Flagged(flags, 2) || (how & 3u) != 0 || count > 100799u || id == 0 || id > 5)
        return 0;
    SDB_SF_Tow& e = g_sdb_SfTow[prn];
    uint32_t now = (id << 17) | count;
    uint32_t scount = e.tow & 0x1FFFFu;
    uint32_t sid = (e.tow >> 17) & 7u;
    if (e.tow == 0xFFFFFFFFu || scount == 0x1FFFFu || sid == 7) {
        e.epoch = epoch;
        e.tow = now;
        return 0;
    }
    int64_t elapsed = (int64_t)epoch - e.epoch;
    // Time that stood still or ran backwards cannot predict anything; tracking restarts from this
    // subframe.
    if (elapsed <= 0) {
        e.epoch = epoch;
        e.tow = now;
        return -2;
    }
    // Elapsed subframes, rounded to the nearest: 12100 ms gives 2. From id 4 and count 100799 the
    // prediction is id 6, folded to 1, and count 100801, folded to 1, so 6000 ms is reported. From
    // 100 subframes on, about ten minutes, the old entry is too far back.
    int64_t m = (elapsed + 3000) / 6000;
    if (m >= 100) {
        e.epoch = epoch;
        e.tow = now;
        return -2;
    }
    uint32_t eid = sid + (uint32_t)m;
    while (eid > 5)
        eid -= 5;
    uint32_t ecount = scount + (uint32_t)m;
    if (ecount > 100799u)
        ecount -= 100800u;
    if (eid == id && ecount == count)
        db_setTowBrdc(count * 6000u, epoch, 1);
    // The tracker moves on even after a mismatch, so one wrong entry spoils no more than the next
    // comparison.
    e.epoch = epoch;
    e.tow = now;
    return 0;
}

// Recognises filler subframes in which words 3 to 10 carry one fixed pattern; returns 1 to 4 for
// the pattern, 0 for real data.
int16_t sdb_CheckDefaultNavMsg(const uint32_t* words) {
    static const uint32_t kPatterns[4] = {0xAAAAAA, 0x555555, 0xFFFFFF, 0x000000};
    uint32_t v[8];
    for (int k = 0; k < 8; ++k)
        v[k] = sdb_bits(words[k + 2], 6, 24);
    // The top byte of word 3 holds the data and SV id in subframes 4 and 5, which filler may still
    // fill in, so it is left out and the low byte repeated: 0x4BAAAA becomes 0xAAAAAA and matches.
    v[0] = (((v[0] & 0xFFFF) << 8) | (v[0] & 0xFF)) & 0xFFFFFF;
    for (int p = 0; p < 4; ++p) {
        int k = 0;
        while (k < 8 && v[k] == kPatterns[p])
            ++k;
        if (k == 8)
            return (int16_t)(p + 1);
    }
    return 0;
}

// Returns 0 when the subframe was used or is switched off by configuration, otherwise a negative
// number that names the failed check. Fills iod, reference and record in `in`, which the caller
// goes on using. The channel, signal, HOW and observation steps apply only to source 0, the live
// broadcast.
int16_t sdb_Subframe(SDB_SF_input* in) {
    uint16_t prn = in->prn;
    if (prn < 1 || prn > 32)
        return -1;
    uint16_t source = SDB_ORIGIN_SOURCE(in->origin);
    bool brdc = source == 0;
    uint32_t flags = in->word_flags;
    const uint32_t* w = in->words;
    uint16_t id = in->sf_id;

    if (brdc) {
        // Bit 0 is dropped for the broadcast before the flags are tested, so it does not keep a
        // subframe from the error-free path further down.
        flags &= ~1u;
        // A broadcast subframe is believed only while its satellite still has a channel, and that
        // channel has gone long enough without a loss.
        uint16_t ch = MP_QT_searchChannel(prn);
        if (ch == 255 || ch > 15)
            return -2;
        // epochs since the last loss indication (channel entry offset 10, bits 8-10)
        uint16_t state = (uint16_t)((MP_QT_data[MP_QT_ENTRY(ch) + MP_QT_W_LOSS] >> 8) & 7);
        if (state != 6 && state != 7)
            return -3;
        int flagged = 0;
        for (int n = 1; n <= 10; ++n)
            if (Flagged(flags, n))
                ++flagged;
        // The weaker the signal, the fewer flagged words are tolerated: none are accepted below 5,
        // at most 3 words from 5 to 19, at most 5 from 20 to 32, and no limit holds from 33 on.
        if (in->signal < 5)
            return -4;
        if (in->signal < 20 && (flagged == 4 || flagged == 5))
            return -5;
        if (in->signal < 33 && flagged >= 6)
            return -6;
    }
    // Word 2 is the HOW, which carries the time of week and the subframe id.
    if (Flagged(flags, 2))
        return -7;
    if (brdc) {
        uint32_t count = sdb_bits(w[1], 13, 17);
        // The id follows from the HOW count: count 1 gives (5 % 5) + 1 = 1 and count 5 gives (9 %
        // 5) + 1 = 5. A mismatch is only recorded in the time nibble; it does not reject the
        // subframe here.
        bool bad = id == 0 || id > 5 || count > 100799u || id != ((count + 4u) % 5u) + 1u;
        RtmUpdate(prn, 3, bad);
    }
    if (sdb_CheckDefaultNavMsg(w) != 0)
        return -8;
    if (id >= 1 && id <= 3) {
        uint16_t bits = CF_AL_data.sdb_flags;
        // Leaves before the time and alert steps, so with ephemeris intake switched off subframes
        // 1 to 3 give neither a time of week nor a week.
        if ((source == 0 && !(bits & 0x800)) || (source == 1 && !(bits & 0x400)))
            return 0;
    }
    if (brdc) {
        sdb_TowConfirm(prn, flags, w, in->epoch);
        // Bit 12 is the HOW's alert flag.
        RtmUpdate(prn, 0, sdb_bits(w[1], 12, 1) != 0);
    }
    g_sdb_Subframe = (int16_t)id;
    // Compares ids across satellites: when several send subframe 1 in a row, the monitoring record
    // is stored once, at the first of them.
    if (g_sdb_Subframe != g_sdb_SubframeOld) {
        g_sdb_SubframeOld = g_sdb_Subframe;
        if (id == 1 && brdc)
            sdb_rtm_Store();
        if (id == 0 || id > 5)
            return -9;
    }
    switch (id) {
    case 1: {
        if (Flagged(flags, 3))
            return -10;
        if (Flagged(flags, 8))
            return -11;
        // The 10-bit IODC is split, its upper 2 bits in word 3 and its lower 8 in word 8; hence
        // the tests of both words.
        in->iod = (uint16_t)((sdb_bits(w[2], 6, 2) << 8) | sdb_bits(w[7], 22, 8));
        in->reference = (uint16_t)sdb_bits(w[7], 6, 16);
        // Reference times count in units of 16 s, and 37800 * 16 is a full week of 604800 s, so
        // 37799 is the last valid value.
        if (in->reference > 37799)
            return -12;
        if (brdc) {
            uint16_t health = (uint16_t)sdb_bits(w[2], 8, 6);
            // A URA index of 15 means no accuracy is promised; it is recorded as the bad state.
            RtmUpdate(prn, 2, sdb_bits(w[2], 14, 4) == 15);
            if (RtmUpdate(prn, 1, health != 0)) {
                uint16_t v = (uint16_t)((g_sdb_IcdUraHealthAlert[RTM_WORD(prn)] >> 4) & 0xF);
                uint16_t count = v & 7;
                // The reported status tells a first observation from a repeated one: healthy gives
                // 3, then 4; unhealthy gives 1, then 0.
                uint16_t value;
                if (!(v & 8))
                    value = count < 2 ? 3 : 4;
                else
                    value = count < 2 ? 1 : 0;
                SDB_INT_SetHealthStatus(prn, 0, value);
                // The almanac is dropped on the second unhealthy observation in a row. Testing for
                // exactly 2 keeps the flash erase from repeating while the count climbs to 7.
                if ((v & 8) && count == 2) {
                    sdb_alm_RecordInit(&Ac[prn - 1], 6);
                    sdb_datasetEraseFlash(prn, 2);
                    db_checkEventAlmanacRemove(prn);
                }
            }
            int16_t rt = sdb_GetHealthRealtime(prn);
            // A satellite may confirm the week when its health is established, or while still
            // undecided if this very subframe says healthy.
            if ((in->control & 1) && (rt == 0 || (rt == 1 && health == 0)))
                WeekConfirm(in);
        }
        break;
    }
    case 2:
        if (Flagged(flags, 3))
            return -13;
        if (Flagged(flags, 10))
            return -14;
        in->iod = (uint16_t)sdb_bits(w[2], 22, 8);
        in->reference = (uint16_t)sdb_bits(w[9], 14, 16);
        if (in->reference > 37799)
            return -15;
        break;
    case 3:
        if (Flagged(flags, 10))
            return -16;
        if (Flagged(flags, 4))
            return -17;
        in->iod = (uint16_t)sdb_bits(w[9], 22, 8);
        // Subframe 3 carries no reference time, so this field takes 16 raw bits of word 4 and has
        // no upper limit to check.
        in->reference = (uint16_t)sdb_bits(w[3], 6, 16);
        break;
    case 4:
    case 5:
        break;
    default:
        return -18;
    }

    if (id <= 3) {
        // Subframes 2 and 3 carry only an 8-bit issue number, equal to the low 8 bits of the IODC;
        // cutting subframe 1 to the same width lets the three be matched.
        in->iod &= 0xFF;
        SDB_EpheRecord* rec = nullptr;
        // The direct check is reserved for subframes without a single word flag; the others, and
        // those it finds no record for, go through the general slot search.
        if ((flags & 0x3FFFFFFFu) == 0)
            rec = db_ephe_suframeCheck(in);
        if (!rec)
            rec = sdb_ephe_GetRecordPtrBrdc(in);
        if (!rec)
            return -19;
        in->record = rec;
        if (sdb_ephe_Encode(id, rec, in) == (int16_t)prn && EXT_AG_interface.AG_newEphemeris)
            EXT_AG_interface.AG_newEphemeris(rec, 1);
        return 0;
    }

    // Pages from an unhealthy satellite are not used; for other sources this is no error.
    if (sdb_GetHealthRealtime(prn) == -1)
        return brdc ? -20 : 0;
    if (Flagged(flags, 3))
        return -21;
    uint16_t sv = (uint16_t)sdb_bits(w[2], 22, 6);
    // Stored on leaving page 63 rather than on each copy of it, because several satellites send
    // the same page at about the same time.
    if (sv != g_sdb_LastPageId && g_sdb_LastPageId == 63)
        sdb_svconfig_Store();
    g_sdb_LastPageId = sv;
    if (sv >= 1 && sv <= 32) {
        // Here `sv` is the satellite the almanac page describes, whose health matters as well as
        // the sender's.
        if (sdb_GetHealthRealtime(sv) == -1)
            return brdc ? -22 : 0;
        if (Flagged(flags, 4))
            return -23;
        uint16_t bits = CF_AL_data.sdb_flags;
        // Only broadcast and source 1 can be switched off by configuration; sources from 2 upwards
        // pass.
        bool enabled = source >= 2 || (source == 0 && (bits & 0x200)) ||
                       (source == 1 && (bits & 0x100));
        if (!enabled)
            return 0;
        sdb_alm(in);
    } else if (sv == 56) {
        sdb_ui_Encode(w, flags, source);
    } else if (sv == 63) {
        sdb_alm_Health(w, flags, 63);
        sdb_svconfig_Encode(w, flags);
    } else if (sv == 51) {
        AlmanacWeekCompletion(prn, w);
        sdb_alm_Health(w, flags, 51);
    }
    return 0;
}

// Keeps the pointer, not a copy, so the message must stay valid until the batch has run. When the
// buffer is full the message is not kept, and the result is still 0.
int16_t sdb_msgBuffering(SDB_SF_Ptrs* b, QbpMsg* msg) {
    if (b->count < SDB_SF_PTRS)
        b->msg[b->count++] = msg;
    // One message with this bit set ends the legacy mode; only db_initGeneric turns it on again.
    if (g_sdb_LegacySubframeMessages == 1 && (qbp_get32(msg, 6) & 0x80000000u))
        g_sdb_LegacySubframeMessages = 0;
    return 0;
}

void sdb_resetSubframePtrs(SDB_SF_Ptrs* b) {
    b->count = 0;
    // The pointers have to be cleared as well as the count, because sdb_subframeBatch stops at the
    // first null and does not look at the count.
    for (auto& m : b->msg)
        m = nullptr;
    std::memset(b->scratch, 0, sizeof b->scratch);
}

// Returns the result of the last message whose PRN is in range, -1 if there was none. The buffer
// is left as it is, so emptying it with sdb_resetSubframePtrs is up to the caller.
int16_t sdb_subframeBatch(SDB_SF_Ptrs* b) {
    int16_t result = -1;
    for (int k = 0; k < SDB_SF_PTRS && b->msg[k]; ++k) {
        const QbpMsg* m = b->msg[k];
        uint32_t words[10];
        // The ten words start at message word 10 with two 16-bit words each, which ends them just
        // before the flags at word 30.
        for (int j = 0; j < 10; ++j)
            words[j] = qbp_get32(m, (size_t)(10 + 2 * j));
        SDB_SF_input in;
        std::memset(&in, 0, sizeof in);
        uint16_t prn = m[3] & 0xFF;
        in.control = 1;
        in.origin = (uint16_t)((db_getSvConfigValidity(prn) << 10) |
                               (db_getSvConfigCodeModifier(prn) << 8) |
                               (db_getSvConfigCode(prn) << 5));
        in.prn = prn;
        in.sf_id = m[4];
        // All ones marks the issue number, fit and age as not yet known; sdb_Subframe fills in the
        // first.
        in.iod = 0xFFFF;
        in.fit_s = 0xFFFFFFFFu;
        in.age_s = 0xFFFFFFFFu;
        in.attribute = 0;
        in.word_flags = qbp_get32(m, 30);
        in.words = words;
        in.signal = m[5];
        in.epoch = qbp_get_i32(m, 8);
        in.reference = 0;
        in.record = nullptr;
        if (prn >= 1 && prn <= 32) {
            result = sdb_Subframe(&in);
            // The estimators run even when the subframe was refused, and see what sdb_Subframe had
            // filled in up to then.
            db_epheEstimate_123(&in);
            db_epheEstimate_45(&in);
        }
    }
    return result;
}

// The satellites' weeks are dropped with the candidate, so that none noted before the reset can
// support a move of the week after it.
void sdb_sf_ResetWeekCandidate(void) {
    g_sdb_WeekValidationCounter = 0;
    g_sdb_WeekCandidate = -1;
    for (SatWeek& e : g_sdb_SatWeek)
        e.known = false;
}

int16_t db_initGeneric(void) {
    sdb_TimeForget();
    g_sdb_EpheRawMsgIndex = 0;
    g_sdb_EpheStoreBufferFree = 1;
    g_sdb_LegacySubframeMessages = 1;
    sdb_resetSubframePtrs(&g_sdb_SfPtrs);
    g_sdb_Subframe = -1;
    g_sdb_SubframeOld = -1;
    for (auto& t : g_sdb_SfTow) {
        // The unset marks that sdb_TowConfirm tests; a zeroed entry would pass for a real subframe
        // and be used for a prediction.
        t.epoch = -1;
        t.tow = 0xFFFFFFFFu;
    }
    sdb_sf_ResetWeekCandidate();
    g_sdb_EphStoreIntervalCounter = 0;
    g_sdb_EpheIntervalQbpSendCounter = 0;
    g_sdb_AlmStoreIntervalCounter = 0;
    g_sdb_AlmStoreBufferFree = 1;
    for (auto& t : g_db_epheConfigTypeSrc)
        t = 0xFFFFu;
    for (auto& t : g_sdb_ephe_TypeSrcToe_table)
        t = 0xFFFFFFFFu;
    for (int j = 0; j < 8; j++) {
        g_db_epheErase[j] = 0;
        g_db_almErase[j] = 0;
    }
    g_db_epheErased = 0;
    g_db_almErased = 0;
    for (auto& t : g_db_epheTimeLeft)
        t = 0;
    // Comes after the loop that clears the array, which would otherwise wipe this starting value.
    g_db_epheTimeLeft[0] = 16;
    for (auto& e : g_db_epheEstimates)
        e = 0;
    g_sdb_ephe_Exist = 0;
    g_sdb_alm_Exist = 0;
    static const struct {
        uint16_t* msg;
        uint16_t words;
        uint16_t sub;
    } dbg[] = {{g_sdb_dbgEpheErase, SDB_DBG_ERASE_WORDS, 16},
               {g_sdb_dbgChanged, SDB_DBG_CHANGED_WORDS, 17},
               {g_sdb_dbgAlmErase, SDB_DBG_ERASE_WORDS, 18},
               {g_sdb_dbgTypeSrc, SDB_DBG_TYPESRC_WORDS, 19},
               {g_sdb_dbgEspErase, SDB_DBG_ESP_WORDS, 20},
               {g_sdb_dbgSummary, SDB_DBG_SUMMARY_WORDS, 32}};
    for (const auto& d : dbg) {
        QBP_InitQbpMsg(d.msg, d.words, QBPMSG_DEBUG_DATA, QBP_PORT_NAV);
        // Word 3 holds the number that tells the debug messages apart, since all six share one
        // message id; it is written once the message has been initialised.
        d.msg[3] = d.sub;
    }
    return 0;
}
