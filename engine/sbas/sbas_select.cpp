// SBAS satellite selection: search table, scorings, search walk, search
// requests and disables.
#include "sbas_select.h"

#include <cmath>

#include "krn_trace.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "rm_gc.h"
#include "rm_pc.h"
#include "sbas_data.h"
#include "sbas_decoder.h"
#include "sdb_int.h"
#include "ud_tm.h"

namespace {

// Entry k belongs to PRN SBAS_PRN_FIRST + k. Each value must fit four bits, since set_score packs
// four scores into a word.
const uint16_t kDefaultScores[SBAS_PRN_NUM] = {2, 0, 0, 0, 2, 0, 1, 0, 0, 2,
                                               0, 0, 0, 0, 0, 2, 0, 2, 2};

// Scoring request words (`SBAS_data.store_msg`).
enum {
    // The scores have no other home than this message: set_score and SBAS_SEL_GetScore work
    // directly on its payload words.
    W_SECTION = QBP_W_PAYLOAD,
    W_OP = QBP_W_PAYLOAD + 1,
    W_SUB = QBP_W_PAYLOAD + 2,
    W_SCORE = QBP_W_PAYLOAD + 3,   // five words
    W_LAST = QBP_W_PAYLOAD + 8
};
// 0x0410: stored scorings in payload words 3-7.
const uint16_t kCfgScoreWord = QBP_W_PAYLOAD + 3;

// Search request payload words.
enum {
    S_PRIORITY = QBP_W_PAYLOAD,
    S_DOPPLER,
    S_DOPPLER_UNC,
    S_CODE0,
    S_CODE1,
    S_CODE2,
    S_SENSITIVITY,
    S_CODE3,
    S_FLAGS,
    S_TIME,        // 32-bit
    S_MASK = S_TIME + 2   // 32-bit
};
// Disable message payload words (32-bit masks).
const uint16_t kDisEndSearch = QBP_W_PAYLOAD + 5;
const uint16_t kDisDrop = QBP_W_PAYLOAD + 7;

const double kEarthRadius = 6378137.0;
const double kPi = 3.141592653589793;

inline int is_sbas(uint16_t prn) { return prn >= SBAS_PRN_FIRST && prn <= SBAS_PRN_LAST; }
// Gives 0 for a PRN outside the SBAS range, so setting, testing or clearing with it has no effect
// and the shift never runs past the word.
inline uint32_t prn_bit(uint16_t prn) { return is_sbas(prn) ? 1u << (prn - SBAS_PRN_FIRST) : 0u; }

inline SBAS_DATA& D() { return SBAS_data; }

uint16_t bitcount32(uint32_t v) {
    uint16_t n = 0;
    // `v & (v - 1)` removes the lowest set bit, so the loop runs once per set bit.
    for (; v; v &= v - 1)
        ++n;
    return n;
}

// Table entry of a PRN, or null.
SBAS_SEARCH_ENTRY* entry_of(uint16_t prn) {
    // A search is needed because the table is kept in search order, not in PRN order.
    for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i)
        if (D().table[i].prn == prn)
            return &D().table[i];
    return nullptr;
}

// Four scores share a word, lowest PRN in the lowest bits: k = 6 is word 1, shift 8. Higher bits
// of `value` are cut off, not clamped, so a caller that counts up must limit it to 15.
void set_score(uint16_t prn, uint16_t value) {
    if (!is_sbas(prn))
        return;
    uint16_t k = (uint16_t)(prn - SBAS_PRN_FIRST);
    uint16_t& w = D().store_msg[W_SCORE + k / 4];
    uint16_t sh = (uint16_t)(4 * (k % 4));
    w = (uint16_t)((w & ~(0xFu << sh)) | ((value & 0xFu) << sh));
}

void default_scores(void) {
    for (uint16_t k = 0; k < SBAS_PRN_NUM; ++k)
        set_score((uint16_t)(SBAS_PRN_FIRST + k), kDefaultScores[k]);
}

void build_store_msg(void) {
    QbpMsg* m = D().store_msg;
    // The scores live in the message that is about to be set up again, so they are carried across
    // in a copy.
    uint16_t keep[SBAS_SCORE_WORDS];
    for (uint16_t k = 0; k < SBAS_SCORE_WORDS; ++k)
        keep[k] = m[W_SCORE + k];
    QBP_InitQbpMsg(m, SBAS_STORE_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[W_SECTION] = SBAS_SEL_STORE_SECTION;
    m[W_OP] = SBAS_SEL_STORE_OP;
    m[W_SUB] = 0;
    for (uint16_t k = 0; k < SBAS_SCORE_WORDS; ++k)
        m[W_SCORE + k] = keep[k];
    m[W_LAST] = 0;
}

QBP_RING_FITS(SBAS_STORE_WORDS, QBP_STORE_RING_WORDS);

void store_scores_again(void);

// 0 sent; refused, the scorings stay changed and go again with the store
// ring's next free buffer.
int send_scores(void) {
    build_store_msg();
    if (QBP_RingSave(&QBP_storeRing, D().store_msg, store_scores_again) == 0)
        return 0;
    D().flags |= SBAS_FLAG_SCORE_CHANGED;
    return -1;
}

// Clears the changed flag only after the ring took the message. On refusal the flag stays set, and
// either the ring's callback or a later tick tries again.
void store_scores(void) {
    if (send_scores() != 0)
        return;
    SBAS_trace("SBAS store scorings");
    D().flags &= (uint16_t)~SBAS_FLAG_SCORE_CHANGED;
    D().store_tick = 0;
}

void store_scores_again(void) {
    // The scores may have been stored by another route before the ring calls back; the flag
    // prevents a second, needless write.
    if (D().flags & SBAS_FLAG_SCORE_CHANGED)
        store_scores();
}

// Marks an entry visited in the current pass.
void mark_visited(SBAS_SEARCH_ENTRY* e) {
    // The visited bit has no fixed meaning: it counts as visited when it equals the parity flag.
    // Flipping the parity at the end of a pass thus turns all marked entries into unvisited ones
    // without touching the table.
    if (D().flags & SBAS_FLAG_PARITY)
        e->flags |= SBAS_SE_VISITED;
    else
        e->flags &= (uint16_t)~SBAS_SE_VISITED;
}

int visited(const SBAS_SEARCH_ENTRY* e) {
    return ((e->flags & SBAS_SE_VISITED) != 0) == ((D().flags & SBAS_FLAG_PARITY) != 0);
}

// With `keep_data` the entries move with their flags and almanacs; without it the table starts
// blank.
void table_in_prn_order(int keep_data) {
    if (keep_data) {
        // Sorted in a copy, because entry_of still searches the table while the new order is being
        // built.
        SBAS_SEARCH_ENTRY sorted[SBAS_PRN_NUM];
        for (uint16_t k = 0; k < SBAS_PRN_NUM; ++k) {
            sorted[k] = SBAS_SEARCH_ENTRY{(uint16_t)(SBAS_PRN_FIRST + k), 0, 0, 0, 0};
            const SBAS_SEARCH_ENTRY* e = entry_of((uint16_t)(SBAS_PRN_FIRST + k));
            if (e)
                sorted[k] = *e;
        }
        for (uint16_t k = 0; k < SBAS_PRN_NUM; ++k)
            D().table[k] = sorted[k];
    } else {
        for (uint16_t k = 0; k < SBAS_PRN_NUM; ++k)
            D().table[k] = SBAS_SEARCH_ENTRY{(uint16_t)(SBAS_PRN_FIRST + k), 0, 0, 0, 0};
    }
}

void clear_fields(void) {
    D().step = 0;
    D().search_set = 0;
    D().commanded = 0;
    D().prev_tracked = 0;
    D().success_lat = 0.0;
    D().success_lon = 0.0;
    // Starting at the limit lets the first score change be stored at the next tick instead of
    // after a full waiting period.
    D().store_tick = SBAS_SEL_STORE_TICKS;
    // With the parity set, a clear visited bit means unvisited, which matches the freshly cleared
    // entries.
    D().flags = (uint16_t)((D().flags & ~SBAS_FLAG_PASS_DONE) | SBAS_FLAG_PARITY);
}

// Clean-up of the selection state, optionally ending every SBAS search and
// track on the chip.
void clean_up(int send_disable) {
    if (send_disable) {
        QbpMsg* m = RM_GC_getDisable();
        qbp_put32(m, kDisEndSearch, 0xFFFFFFFFu);
        qbp_put32(m, kDisDrop, 0xFFFFFFFFu);
        RM_GC_sendDisable();
    }
    clear_fields();
    // Almanac and test status survive. The coverage bits stay too but no longer count as known.
    for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i)
        D().table[i].flags &= (uint16_t)~(SBAS_SE_VISITED | SBAS_SE_COV_KNOWN);
    D().flags |= SBAS_FLAG_SEL_CLEANED;
}

void read_scores(void) {
    SBAS_trace("SBAS read scoring numbers");
    SBAS_UpdateSearchOrder();
    // Has to be set before SBAS_SEL_CheckSearch below, which does nothing until the scores have
    // been read.
    D().flags |= SBAS_FLAG_SCORE_READ;
    const SBAS_SEARCH_ENTRY* t = D().table;
    for (int r = 0; r < 3; ++r)
        SBAS_trace("%d: %d %d %d %d %d", r, t[5 * r].prn, t[5 * r + 1].prn, t[5 * r + 2].prn,
                   t[5 * r + 3].prn, t[5 * r + 4].prn);
    uint16_t cur = D().step < SBAS_PRN_NUM ? t[D().step].prn : 0;
    SBAS_trace("3: %d %d %d %d cur = %d", t[15].prn, t[16].prn, t[17].prn, t[18].prn, cur);
    SBAS_SEL_CheckSearch();
}

// Flips the sign bit and subtracts it: for 15 bits, 0x7FFF becomes 0x3FFF - 0x4000 = -1. `v` must
// have no bits above the given width.
int16_t sign_extend(uint16_t v, uint16_t bits) {
    uint16_t sign = (uint16_t)(1u << (bits - 1));
    return (int16_t)((int32_t)(v ^ sign) - (int32_t)sign);
}

// Asks the next tick to run SBAS_SEL_CheckSearch, so failure handlers do not start a new search
// themselves. The count stops at its maximum and cannot wrap to 0, which would lose the request.
void raise_recheck(void) {
    if (D().recheck < SBAS_SEL_RECHECK_MAX)
        ++D().recheck;
}

}  // namespace

// ---- life cycle ----------------------------------------------------------

void SBAS_SEL_Init(void) {
    // Leaves the selection stopped, with default scores and a blank table; nothing is searched
    // until SBAS_SEL_Start and until the scores have been read.
    clear_fields();
    table_in_prn_order(0);
    default_scores();
    build_store_msg();
    D().recheck = 0;
    D().flags |= SBAS_FLAG_SEL_STOPPED;
}

void SBAS_SEL_Start(void) {
    D().flags &= (uint16_t)~SBAS_FLAG_SEL_STOPPED;
    clean_up(0);
    const uint16_t cleared = SBAS_FLAG_HISTORY_CLEARED | SBAS_FLAG_ALM_CLEARED | SBAS_FLAG_SEL_CLEANED;
    // clean_up has just set SBAS_FLAG_SEL_CLEANED, so this depends on scores and almanacs both
    // having been cleared. Only then does the order start again from the PRNs; the sort below runs
    // in any case.
    if ((D().flags & cleared) == cleared)
        table_in_prn_order(1);
    if (D().flags & cleared)
        SBAS_UpdateSearchOrder();
    D().flags &= (uint16_t)~cleared;
    SBAS_SEL_CheckSearch();
}

void SBAS_SEL_Stop(int send_disable) {
    clean_up(send_disable);
    D().flags |= SBAS_FLAG_SEL_STOPPED;
}

void SBAS_SEL_Config(const QbpMsg* msg) {
    // The length has to cover the three words ahead of the scores and the scores themselves, or
    // the copy would read past the payload.
    if (!msg || msg[QBP_W_ID] != QBPMSG_CFG_SBAS_SCORING || msg[QBP_W_PLEN] < 3 + SBAS_SCORE_WORDS)
        return;
    for (uint16_t k = 0; k < SBAS_SCORE_WORDS; ++k)
        D().store_msg[W_SCORE + k] = msg[kCfgScoreWord + k];
    read_scores();
}

void SBAS_SEL_ConfigComplete(void) {
    // If no scoring message arrived during configuration, the scores already in place are used and
    // the search can begin.
    if (!(D().flags & SBAS_FLAG_SCORE_READ))
        read_scores();
}

void SBAS_SEL_HandleTick(void) {
    // Spaces out the writes: however often the scores change, they are stored once
    // SBAS_SEL_STORE_TICKS ticks have passed since the last store.
    if (D().store_tick < SBAS_SEL_STORE_TICKS) {
        ++D().store_tick;
    } else if (D().flags & SBAS_FLAG_SCORE_CHANGED) {
        store_scores();
    }
    if (!(D().flags & SBAS_FLAG_SEL_STOPPED) && D().recheck != 0) {
        // Reset before the check, so a request raised while it runs is kept for the next tick.
        D().recheck = 0;
        SBAS_SEL_CheckSearch();
    }
}

void SBAS_SEL_ClearPrehistory(void) {
    default_scores();
    const bool sent = send_scores() == 0;
    D().store_tick = 0;
    // The defaults were just offered to the ring, so the changed flag remains only when it refused
    // them.
    D().flags = (uint16_t)((D().flags & ~SBAS_FLAG_SCORE_CHANGED) | SBAS_FLAG_HISTORY_CLEARED |
                           (sent ? 0u : SBAS_FLAG_SCORE_CHANGED));
}

void SBAS_SEL_ClearAlmanacData(void) {
    // Position, health and provider stay in the entry but are ignored while this bit is clear.
    for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i)
        D().table[i].flags &= (uint16_t)~SBAS_SE_ALMANAC;
    D().flags |= SBAS_FLAG_ALM_CLEARED;
}

// ---- queries -------------------------------------------------------------

uint16_t SBAS_SEL_GetSearchPrnIndex(uint16_t prn) {
    // An unknown PRN gives 0, which is also a valid index, so callers have to pass a PRN that is
    // in the table.
    for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i)
        if (D().table[i].prn == prn)
            return i;
    return 0;
}

int16_t SBAS_SEL_GetServiceProviderId(uint16_t prn) {
    const SBAS_SEARCH_ENTRY* e = entry_of(prn);
    // Without an almanac the provider is unknown. Two such PRNs both return -1 and would compare
    // as the same provider.
    if (!e || !(e->flags & SBAS_SE_ALMANAC))
        return -1;
    return (int16_t)(e->flags >> 12);
}

uint16_t SBAS_SEL_GetScore(uint16_t prn) {
    if (!is_sbas(prn))
        return 0;
    uint16_t k = (uint16_t)(prn - SBAS_PRN_FIRST);
    return (uint16_t)((D().store_msg[W_SCORE + k / 4] >> (4 * (k % 4))) & 0xFu);
}

// Number of GEOs wanted at once: one with up to 12 receiver channels, three with more.
uint16_t SBAS_GetChannelsNum(void) { return CF_AL_data.channels < 13 ? 1 : 3; }

// ---- ordering ------------------------------------------------------------

int SBAS_CompareCoverageMasks(uint16_t a, uint16_t b) {
    // As in the other comparisons, -1 puts `a` first, 1 puts `b` first and 0 leaves the choice to
    // the next criterion.
    if (a >= SBAS_PRN_NUM || b >= SBAS_PRN_NUM)
        return 0;
    const uint16_t fa = D().table[a].flags, fb = D().table[b].flags;
    const uint16_t ca = fa & SBAS_SE_COVERAGE, cb = fb & SBAS_SE_COVERAGE;
    const int ka = (fa & SBAS_SE_COV_KNOWN) != 0, kb = (fb & SBAS_SE_COV_KNOWN) != 0;
    // Known coverage with at least one bit beats unknown coverage, while known but empty coverage
    // only ties with it.
    if (!kb)
        return ka && ca ? -1 : 0;
    if (!ka)
        return cb ? 1 : 0;
    // More covered areas win. At equal counts the mask without bit 0x8 goes first, so 0x3 is
    // placed before 0x9.
    const uint16_t na = bitcount32(ca), nb = bitcount32(cb);
    if (na != nb)
        return na > nb ? -1 : 1;
    const int pa = (ca & 0x8) != 0, pb = (cb & 0x8) != 0;
    if (pa == pb)
        return 0;
    return pa ? 1 : -1;
}

// Ranks a visible GEO first, then one without almanac, then one below the horizon. Without a valid
// position there is nothing to compare.
int SBAS_CompareElevations(uint16_t a, uint16_t b) {
    if (a >= SBAS_PRN_NUM || b >= SBAS_PRN_NUM || !D().pos_valid)
        return 0;
    const int ha = (D().table[a].flags & SBAS_SE_ALMANAC) != 0;
    const int hb = (D().table[b].flags & SBAS_SE_ALMANAC) != 0;
    const double fa = ha ? SBAS_GetElevationFactor(D().table[a].prn) : -1.0;
    const double fb = hb ? SBAS_GetElevationFactor(D().table[b].prn) : -1.0;
    // Tested before `a`, so two GEOs below the horizon give -1 and keep their present order.
    if (hb && fb == -1.0)
        return -1;
    if (ha && fa == -1.0)
        return 1;
    // Never 0: once either entry has an almanac and the position is valid, the elevation decides
    // and the scores are not consulted.
    if (ha && hb)
        return fa < fb ? 1 : -1;
    if (hb)
        return 1;
    if (ha)
        return -1;
    return 0;
}

int SBAS_CompareScores(uint16_t a, uint16_t b) {
    if (a >= SBAS_PRN_NUM || b >= SBAS_PRN_NUM)
        return 0;
    const uint16_t sa = SBAS_SEL_GetScore(D().table[a].prn), sb = SBAS_SEL_GetScore(D().table[b].prn);
    if (sa == sb)
        return 0;
    return sa > sb ? -1 : 1;
}

int SBAS_ComparePrnEntries(uint16_t a, uint16_t b) {
    // Coverage comes first, then elevation, and the score only breaks ties.
    int r = SBAS_CompareCoverageMasks(a, b);
    if (r == 0)
        r = SBAS_CompareElevations(a, b);
    if (r == 0)
        r = SBAS_CompareScores(a, b);
    return r;
}

void SBAS_UpdateSearchOrder(void) {
    // Shell sort with gaps 9, 4, 2 and 1. The comparison takes table indices, so entries are
    // swapped in place instead of being held in a temporary while the others shift.
    for (int gap = SBAS_PRN_NUM / 2; gap > 0; gap /= 2)
        for (int i = gap; i < SBAS_PRN_NUM; ++i)
            for (int j = i - gap; j >= 0 && SBAS_ComparePrnEntries((uint16_t)j, (uint16_t)(j + gap)) == 1;
                 j -= gap) {
                SBAS_SEARCH_ENTRY t = D().table[j];
                D().table[j] = D().table[j + gap];
                D().table[j + gap] = t;
                // Any change of order sends the walk back to the top. The visited marks travel
                // with the entries, so PRNs already tried in this pass are not tried again.
                D().step = 0;
            }
}

// Returns the squared sine of the elevation above the plane at right angles to the user's
// earth-centred position vector, 0.25 for 30 degrees, or -1.0 without almanac or at or below that
// plane. The square saves a root and keeps the order, since only positive sines get this far.
double SBAS_GetElevationFactor(uint16_t prn) {
    const SBAS_SEARCH_ENTRY* e = entry_of(prn);
    if (!e || !(e->flags & SBAS_SE_ALMANAC))
        return -1.0;
    // The almanac stores x and y in steps of 2600 m and z in steps of 26000 m.
    const double gx = e->x * 2600.0, gy = e->y * 2600.0, gz = e->z * 26000.0;
    const double ux = D().x, uy = D().y, uz = D().z;
    const double gu = gx * ux + gy * uy + gz * uz;
    const double uu = ux * ux + uy * uy + uz * uz;
    const double gg = gx * gx + gy * gy + gz * gz;
    // `gu - uu` is the user vector times the line of sight; it is positive only when the GEO
    // stands above the plane.
    if (!(gu - uu > 0.0))
        return -1.0;
    const double num = (gu - uu) * (gu - uu);
    // The bracket is the squared distance from user to GEO, expanded so that the products above
    // can be reused.
    const double den = (gg - 2.0 * gu + uu) * uu;
    if (!(den > 0.0))
        return -1.0;
    return num / den;
}

// ---- commands ------------------------------------------------------------

void EXT_SBAS_startSearch(uint16_t prn) {
    if (!is_sbas(prn))
        QPOS_AssertHandler(30, "SBAS_control", (uint16_t)sizeof "SBAS_control");
    QbpMsg* r = RM_GC_getSat();
    if (!r)
        return;
    r[S_PRIORITY] = 1;
    r[S_DOPPLER] = 0;
    r[S_DOPPLER_UNC] = 200;
    r[S_CODE0] = 0;
    r[S_CODE1] = 0;
    r[S_CODE2] = 0xFFFF;
    r[S_SENSITIVITY] = SBAS_SEL_GetScore(prn) != 0 ? 0x4000 : 0x8000;
    r[S_CODE3] = 0x7FFF;
    r[S_FLAGS] = (UD_TM_data.current.flags & UD_TM_FLAG_EPOCH_VALID) ? 5 : 1;
    qbp_put32(r, S_TIME, (uint32_t)UD_TM_data.current.epoch_ms);
    // An unknown PRN is searched for nobody.
    qbp_put32(r, S_MASK, prn_bit(prn));
    RM_GC_sendSat(r);
}

void SBAS_RemovePrn(uint16_t prn) {
    QbpMsg* m = RM_GC_getDisable();
    // Added to the bits already in the message, so an earlier removal that is still in it is not
    // overwritten.
    qbp_put32(m, kDisDrop, qbp_get32(m, kDisDrop) | prn_bit(prn));
    RM_GC_sendDisable();
    SBAS_trace("SBAS remove prn = %d", prn);
    // Once the bit is gone, a track failure reported for this PRN is ignored by
    // SBAS_SEL_HandlePrnTrackFailure and raises no recheck.
    D().search_set &= ~prn_bit(prn);
}

void SBAS_CommandClearSearch(void) {
    // Ends searches only; the drop mask is left as it is, so tracked GEOs are kept.
    QbpMsg* m = RM_GC_getDisable();
    qbp_put32(m, kDisEndSearch, 0xFFFFFFFFu);
    RM_GC_sendDisable();
}

// ---- decision ------------------------------------------------------------

int SBAS_CheckTestPrns(void) {
    int found = 0;
    // With a single channel the test GEO is kept while the search goes on, and the return value
    // tells the caller to look for a better one.
    const int remove = SBAS_GetChannelsNum() > 1;
    for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i) {
        const SBAS_SEARCH_ENTRY& e = D().table[i];
        if (!(D().search_set & prn_bit(e.prn)) || !(e.flags & SBAS_SE_TEST))
            continue;
        found = 1;
        if (remove) {
            SBAS_trace("Removing test PRN...");
            SBAS_RemovePrn(e.prn);
        }
    }
    return found;
}

int SBAS_RemoveIrrelevantPrns(void) {
    uint16_t prns[SBAS_PRN_NUM];
    uint16_t n = 0;
    // Collected in PRN order, and only with a table entry, which the lookups below rely on.
    for (uint16_t p = SBAS_PRN_FIRST; p <= SBAS_PRN_LAST; ++p)
        if ((D().search_set & prn_bit(p)) && entry_of(p))
            prns[n++] = p;
    uint16_t victim = 0;
    if (n == 1) {
        const SBAS_SEARCH_ENTRY* e = entry_of(prns[0]);
        // A lone GEO is given up only when its coverage is known and has none of the three lower
        // bits.
        if ((e->flags & SBAS_SE_COV_KNOWN) && !(e->flags & 0x7u)) {
            SBAS_trace("Trying to search prn with a more relevant cov. mask...");
            victim = prns[0];
        }
    } else {
        for (uint16_t i = 0; i < n && !victim; ++i)
            for (uint16_t j = (uint16_t)(i + 1); j < n && !victim; ++j) {
                // Two GEOs of one provider are redundant, so one of them makes room for another
                // provider. The one with worse coverage goes; on a tie it is the higher PRN.
                if (SBAS_SEL_GetServiceProviderId(prns[i]) != SBAS_SEL_GetServiceProviderId(prns[j]))
                    continue;
                SBAS_trace("Trying to search prn from a different service provider...");
                const int c = SBAS_CompareCoverageMasks(SBAS_SEL_GetSearchPrnIndex(prns[i]),
                                                        SBAS_SEL_GetSearchPrnIndex(prns[j]));
                victim = c == 1 ? prns[i] : prns[j];
            }
    }
    if (!victim)
        return 0;
    SBAS_RemovePrn(victim);
    // Keeps the walk from picking the same PRN again in this pass.
    mark_visited(entry_of(victim));
    return 1;
}

int SBAS_CheckPositionChange(void) {
    // About 111.3 km. A degree of longitude shrinks with the cosine of the mean latitude: at 60
    // degrees, 2 degrees are again about 111 km.
    const double k = 2.0 * kPi * kEarthRadius / 360.0 / 1000.0;   // km per degree
    const double mean = (D().success_lat + D().lat) / 2.0 * kPi / 180.0;
    const double north = (D().success_lat - D().lat) * k;
    // Longitudes either side of 180 degrees are near each other.
    double dlon = D().success_lon - D().lon;
    // From 179 to -179 the difference is 358, which becomes -2.
    if (dlon > 180.0)
        dlon -= 360.0;
    else if (dlon < -180.0)
        dlon += 360.0;
    const double east = dlon * k * std::cos(mean);
    // Both sides are squared kilometres, so no root is needed.
    if (north * north + east * east > SBAS_SEL_MOVE_KM2) {
        SBAS_trace("Position is changed significantly!");
        return 1;
    }
    return 0;
}

// Walks the table from the saved step and commands at most one PRN. The step and the marks
// persist, so the next call goes on where this one ended.
void SBAS_DoSearch(void) {
    if (!RM_PC_isAcqEnabled(SBAS_PRN_FIRST))
        return;
    // 19 steps, more only while a searched GEO is in test mode; after two
    // passes every entry has been offered under both parities, so further
    // steps could command nothing new.
    for (uint16_t n = 0; n < SBAS_SEL_WALK_MAX; ++n) {
        // One search runs at a time; `commanded` stays set until the success or failure handler
        // clears it.
        if (D().commanded != 0)
            break;
        // From the second round on this call also removes test GEOs where several channels exist,
        // which ends the extra steps.
        if (n >= SBAS_PRN_NUM && !SBAS_CheckTestPrns())
            break;
        if (D().step >= SBAS_PRN_NUM)
            D().step = 0;
        SBAS_SEARCH_ENTRY* e = &D().table[D().step];
        // A PRN already in use is passed by without a mark.
        if (!visited(e) && !(D().search_set & prn_bit(e->prn))) {
            if (!(e->flags & SBAS_SE_TEST)) {
                int command = 1;
                // The elevation can rule a PRN out only when both position and almanac are known;
                // otherwise it gets its try.
                if (D().pos_valid && (e->flags & SBAS_SE_ALMANAC) &&
                    SBAS_GetElevationFactor(e->prn) < SBAS_SEL_ELEV_LIMIT) {
                    command = 0;
                    SBAS_trace("SBAS PRN %d below elevation limit", e->prn);
                }
                if (command) {
                    EXT_SBAS_startSearch(e->prn);
                    D().commanded = e->prn;
                    SBAS_trace("SBAS commanded PRN %d", e->prn);
                }
            }
            // PRNs in test mode or too low are marked as well, so they wait for a later pass. The
            // mark must come before the parity flips below, or it would count for the wrong pass.
            mark_visited(e);
        }
        if (++D().step >= SBAS_PRN_NUM) {
            D().step = 0;
            D().flags ^= SBAS_FLAG_PARITY;
            D().flags |= SBAS_FLAG_PASS_DONE;
        }
    }
}

// Central decision, run after events and on ticks: with enough GEOs it tries to improve the set,
// otherwise it goes straight to the search.
void SBAS_SEL_CheckSearch(void) {
    if (!(D().flags & SBAS_FLAG_SCORE_READ) || (D().flags & SBAS_FLAG_SEL_STOPPED))
        return;
    if (bitcount32(D().search_set) >= SBAS_GetChannelsNum()) {
        // The set is judged only when coverage and almanac of all its GEOs are known, since the
        // comparisons need both.
        int all_known = 1;
        for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i) {
            const SBAS_SEARCH_ENTRY& e = D().table[i];
            const uint16_t need = SBAS_SE_COV_KNOWN | SBAS_SE_ALMANAC;
            if ((D().search_set & prn_bit(e.prn)) && (e.flags & need) != need)
                all_known = 0;
        }
        if (all_known) {
            // Limited to the first pass: once all entries have had their turn, trading GEOs would
            // only go round in circles.
            if (!(D().flags & SBAS_FLAG_PASS_DONE) && SBAS_RemoveIrrelevantPrns())
                SBAS_DoSearch();
            // After a long move the old coverage and visits mean little, so the pass starts
            // afresh, provided there was a GEO to give up.
            if (SBAS_CheckPositionChange() && SBAS_RemoveIrrelevantPrns()) {
                for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i)
                    D().table[i].flags &= (uint16_t)~(SBAS_SE_VISITED | SBAS_SE_COV_KNOWN);
                D().flags = (uint16_t)((D().flags | SBAS_FLAG_PARITY) & ~SBAS_FLAG_PASS_DONE);
                D().step = 0;
                SBAS_UpdateSearchOrder();
                SBAS_DoSearch();
            }
        }
        // Normally the set is full and nothing more is needed. A test GEO does not count as good
        // enough, so the search continues.
        if (!SBAS_CheckTestPrns())
            return;
    }
    SBAS_DoSearch();
}

// ---- events --------------------------------------------------------------

void SBAS_SEL_HandlePrnSuccess(uint32_t mask) {
    const uint16_t prn = D().commanded;
    if (prn == 0)
        return;
    if (!(mask & prn_bit(prn)))
        QPOS_AssertHandler(837, "SBAS_selection", (uint16_t)sizeof "SBAS_selection");
    D().search_set |= prn_bit(prn);
    // May reach 16, so the stored value is clamped to 15 while the unclamped sum decides about
    // halving.
    uint16_t s = (uint16_t)(SBAS_SEL_GetScore(prn) + 1);
    set_score(prn, s > 15 ? 15 : s);
    if (s > SBAS_SEL_SCORE_MAX)
        for (uint16_t p = SBAS_PRN_FIRST; p <= SBAS_PRN_LAST; ++p) {
            // Halving keeps the ranking roughly intact and makes room to count on: 9 becomes 4. A
            // score of 1 stays, so a PRN found once does not drop back to 0.
            const uint16_t v = SBAS_SEL_GetScore(p);
            if (v > 1)
                set_score(p, (uint16_t)(v / 2));
        }
    D().flags |= SBAS_FLAG_SCORE_CHANGED;
    SBAS_UpdateSearchOrder();
    SBAS_trace("SBAS success mask = 0x%lX", (unsigned long)mask);
    // A GEO with this status is dropped at once, and the reference position for
    // SBAS_CheckPositionChange stays at the last accepted one.
    if (SDB_INT_GetIntegrityStatus(prn) == -1) {
        SBAS_RemovePrn(prn);
    } else {
        D().success_lat = D().lat;
        D().success_lon = D().lon;
    }
    // Has to be 0 before the check below, or the walk would stop at its first step.
    D().commanded = 0;
    SBAS_CommandClearSearch();
    SBAS_SEL_CheckSearch();
}

void SBAS_SEL_HandlePrnTrackFailure(uint32_t mask) {
    // Only PRNs still in the set matter; the ones removed on purpose are no longer in it.
    const uint32_t lost = mask & D().search_set;
    if (!lost)
        return;
    D().search_set &= ~lost;
    raise_recheck();
    SBAS_trace("SBAS track failure mask = 0x%lX", (unsigned long)mask);
}

void SBAS_SEL_HandlePrnAcqFailure(uint32_t mask) {
    const uint16_t prn = D().commanded;
    if (prn == 0 || !(mask & prn_bit(prn)))
        QPOS_AssertHandler(879, "SBAS_selection", (uint16_t)sizeof "SBAS_selection");
    SBAS_trace("SBAS acq failure PRN = %d", prn);
    D().commanded = 0;
    SBAS_CommandClearSearch();
    // The PRN was marked visited when it was commanded, so the walk started by the next tick moves
    // on to another.
    raise_recheck();
}

void SBAS_SEL_HandlePrnBadHealth(uint16_t prn) {
    if (!(D().search_set & prn_bit(prn)))
        return;
    SBAS_RemovePrn(prn);
    SBAS_SEL_CheckSearch();
}

void SBAS_SEL_SetPrnCoverageMask(uint16_t prn, uint16_t bits) {
    SBAS_SEARCH_ENTRY* e = entry_of(prn);
    if (!e)
        return;
    // Known is set even when no bit is: empty coverage is information too and lets a lone GEO be
    // given up.
    e->flags = (uint16_t)((e->flags & ~SBAS_SE_COVERAGE) | (bits & SBAS_SE_COVERAGE) | SBAS_SE_COV_KNOWN);
    SBAS_UpdateSearchOrder();
    SBAS_trace("SBAS coverage mask prn = %d mask = 0x%X", prn, (unsigned)(bits & SBAS_SE_COVERAGE));
    SBAS_SEL_CheckSearch();
}

void SBAS_SEL_SetPrnTestStatus(uint16_t prn, int on) {
    SBAS_SEARCH_ENTRY* e = entry_of(prn);
    if (!e)
        return;
    if (on) {
        e->flags |= SBAS_SE_TEST;
        // Needed only when the test mode begins, because a GEO in use may now have to be replaced.
        SBAS_SEL_CheckSearch();
    } else {
        e->flags &= (uint16_t)~SBAS_SE_TEST;
    }
}

void SBAS_SEL_UpdateGeoAlmanacs(const uint32_t* message, uint16_t* position) {
    if (!message || !position)
        return;
    int stored = 0;
    // Each of the three almanacs takes 67 bits: 2 + 8 + 8 + 15 + 15 + 9 + 10. A rejected one is
    // skipped by the bits left, 65 after the id and 57 after the PRN, so the next starts at the
    // right place.
    for (int k = 0; k < 3; ++k) {
        if (SBAS_getnextbits(position, 2, message) != 0) {
            SBAS_trace("SBAS almanac wrong id");
            *position = (uint16_t)(*position + 65);
            continue;
        }
        const uint16_t prn = SBAS_getnextbits(position, 8, message);
        SBAS_SEARCH_ENTRY* e = is_sbas(prn) ? entry_of(prn) : nullptr;
        if (!e) {
            SBAS_trace("SBAS almanac wrong prn = %d", prn);
            *position = (uint16_t)(*position + 57);
            continue;
        }
        const uint16_t health = SBAS_getnextbits(position, 8, message);
        // Kept as raw signed counts; SBAS_GetElevationFactor applies the scale.
        e->x = sign_extend(SBAS_getnextbits(position, 15, message), 15);
        e->y = sign_extend(SBAS_getnextbits(position, 15, message), 15);
        e->z = sign_extend(SBAS_getnextbits(position, 9, message), 9);
        *position = (uint16_t)(*position + 10);
        // Replaces health and provider but keeps the low byte, which includes the coverage bits.
        e->flags = (uint16_t)((e->flags & 0x00FFu) | (uint16_t)(health << SBAS_SE_HEALTH_SHIFT) | SBAS_SE_ALMANAC);
        SBAS_trace("SBAS almanac prn = %d", prn);
        stored = 1;
    }
    SBAS_trace("SBAS almanacs");
    if (stored)
        SBAS_UpdateSearchOrder();
    // Runs even when nothing was stored; a new almanac may be the last piece SBAS_SEL_CheckSearch
    // needs to judge the set.
    SBAS_SEL_CheckSearch();
}
