// Ephemeris pool: fit intervals, the per-satellite query with its
// housekeeping, retention, slot allocation and eviction, completion
// estimates.
#include "sdb_pool.h"

#include <cstdlib>
#include <cstring>

#include "krn_trace.h"
#include "qbp_msg.h"
#include "aiding_orders.h"
#include "rm_sv.h"
#include "sdb_accept.h"
#include "sdb_core.h"

// Manages the fixed pool Ec of ephemeris records, where a PRN word of 0 marks a free slot and set
// bits in the N words mark fields still missing. A query sorts a satellite's records into groups
// against GPS time, picks one and wipes those that are stale or surplus. The broadcast and flash
// paths look for a matching record or make room for a new one, evicting through the same wipe in
// sdb_ephe_RecordInit. Queries change this shared state, so a record pointer should not be kept
// across a later query.
#define SDB_WEEK_S 604800
#define SDB_HALF_WEEK_MS 302399999u
// Collection times count 16 s units, 37800 to a week, so 18901 is one unit more than half a week.
#define SDB_KEY_SPAN 18901

static uint16_t sdb_ephe_CleanPrn;

static void sdb_assert(int line) { QPOS_AssertHandler((uint16_t)line, "db", 3); }

// PRN 0 fails here, which matters because free slots carry it: a search for PRN 0 would otherwise
// match empty records.
static int sdb_prnValid(uint16_t prn) { return prn >= 1 && prn <= SDB_PRN_MAX; }

// The PRN must already be checked; 0 would give a negative shift count, which C++ leaves
// undefined.
static uint32_t sdb_prnBit(uint16_t prn) { return 1u << (prn - 1); }

// ------------------------------------------------------------ record basics

void sdb_ephe_RecordInit(SDB_EpheRecord* r, uint16_t reason) {
    // Read before the memset below, since it tells which satellite the reason belongs to. A free
    // slot reports nothing.
    const uint16_t prn = r->w[SDB_EW_PRN];
    if (sdb_prnValid(prn)) {
        const int k = sdb_prnByteWord(prn);
        const int sh = sdb_prnByteShift(prn);
        // Only this satellite's byte is replaced, so a later reason overwrites an earlier one.
        g_db_epheErase[k] = (g_db_epheErase[k] & ~(0xFFu << sh)) | ((uint32_t)(reason & 0xFFu) << sh);
        g_db_epheErased = 1;
    }
    // A record waiting in the store queue is taken out first; otherwise the queue would keep
    // pointing at a wiped or reused slot.
    const int16_t queued = sdb_ephe_QueueQuery(r);
    if (queued >= 0)
        g_sdb_EpheStoreQueue[queued] = nullptr;
    memset(r, 0, sizeof *r);
    // All ones means unset: the N words start with their fields marked missing, and 0xFFFF in a
    // time word tells later code that no time was recorded.
    static const int ones[] = {SDB_EW_N1, SDB_EW_N2, SDB_EW_N3, SDB_EW_COLLECT, SDB_EW_FIRST_USE,
                               SDB_EW_FIT, SDB_EW_FIT + 1, SDB_EW_AGE, SDB_EW_AGE + 1,
                               SDB_EW_WEEK_TOE, SDB_EW_WEEK_TOC};
    for (int k : ones)
        r->w[k] = 0xFFFFu;
    // The signal level in bits 10 to 15 starts at 63, the ten-bit count below it at 0.
    r->w[SDB_EW_SIGNAL] = 0xFC00u;
}

// ------------------------------------------------------------ fit intervals

int16_t sdb_ephe_GetFitSeconds(const SDB_EpheRecord* r, uint32_t* seconds) {
    const uint16_t type = sdb_ephe_Type(r);
    if (type == SDB_TYPE_BRDC || type == SDB_TYPE_EE) {
        const uint16_t flag = (r->w[SDB_EW_STATUS] & SDB_ST_FIT_FLAG) ? 1 : 0;
        const uint16_t iodc = r->w[SDB_EW_IOD] & 0x3FFu;
        *seconds = (uint32_t)sdb_ephe_GetFitHoursBrdc(flag, iodc) * 3600u;
        return 0;
    }
    // Twice the 448 s half-width in db_ephe_getOrbitFitEndpoints; the two values must change
    // together.
    if (type == SDB_TYPE_SP) {
        *seconds = 896;
        return 0;
    }
    return -1;
}

uint32_t sdb_ephe_GetAgeSeconds(const SDB_EpheRecord* r) { return sdb_rec_get32(r, SDB_EW_AGE); }

// Gives the window in seconds on a scale of week mod 1024, the same scale as `now` in the query.
// Returns -1 with the outputs untouched for a type that has no fit rule.
int16_t db_ephe_getOrbitFitEndpoints(const SDB_EpheRecord* r, int32_t* start, int32_t* toe_time,
                                     int32_t* end) {
    const uint16_t type = sdb_ephe_Type(r);
    int32_t h;
    if (type == SDB_TYPE_BRDC || type == SDB_TYPE_EE) {
        uint16_t idx = (uint16_t)((r->w[SDB_EW_STATUS] & SDB_ST_FIT_IDX_MASK) >> SDB_ST_FIT_IDX_SHIFT);
        // Keeps the table index within 0 to 9.
        if (idx >= 10)
            idx = 0;
        // Half the fit interval in seconds: a 4 hour fit gives 4 * 1800 = 7200 s on either side of
        // toe.
        h = (int32_t)EphemerisFitHours[idx] * 1800;
    } else if (type == SDB_TYPE_SP) {
        h = 448;
    } else {
        return -1;
    }
    // Toe counts 16 s units, 37800 to a week: week 1 with toe 450 gives (37800 + 450) * 16 =
    // 612000 s. Week 1023 still fits int32_t.
    const int32_t tt = ((int32_t)(r->w[SDB_EW_WEEK_TOE] & 0x3FFu) * 37800 + (int32_t)r->w[SDB_EW_TOE]) * 16;
    const int32_t m = g_sdb_FitPeriodModifier;
    *toe_time = tt;
    *start = tt - h - m;
    *end = tt + h + m;
    // Windows of the other types open one 16 s unit earlier.
    if (type != SDB_TYPE_BRDC)
        *start -= 16;
    return 0;
}

// The state is 1 before the window, 0 inside it with both ends included, and -1 after it. It is
// written only on return 0; -2 means that GPS time is unknown and -1 that the type has no window.
int16_t db_ephe_getValidity(int16_t* state, const SDB_EpheRecord* r) {
    uint16_t week;
    uint32_t tow_ms;
    if (sdb_GetGpsWeek(&week) != 0 || sdb_GetGpsTow(&tow_ms) != 0)
        return -2;
    int32_t start, tt, end;
    if (db_ephe_getOrbitFitEndpoints(r, &start, &tt, &end) != 0)
        return -1;
    const int32_t now = (int32_t)(week & 0x3FFu) * SDB_WEEK_S + (int32_t)(tow_ms / 1000u);
    if (now < start)
        *state = 1;
    else if (now > end)
        *state = -1;
    else
        *state = 0;
    return 0;
}

// ------------------------------------------------------------------ query

int16_t sdb_ephe_Query1(SDB_EpheQuery* q) {
    uint16_t week = 0xFFFF, w2;
    uint32_t tow_ms = 0xFFFFFFFFu, t2;
    q->time_flags = 0;
    // The paired read comes first, so that week and time of week stem from one call; the separate
    // reads are used only when it fails.
    const int pair = sdb_GetGpsWeekTow(&week, &tow_ms) == 0;
    const int wk = sdb_GetGpsWeek(&w2) == 0;
    const int tw = sdb_GetGpsTow(&t2) == 0;
    if (pair)
        q->time_flags |= 4;
    if (wk)
        q->time_flags |= 2;
    if (tw)
        q->time_flags |= 1;
    if (!pair) {
        // The return value tells what is missing: -2 the time of week, -3 the week, -4 both.
        if (wk && tw) {
            week = w2;
            tow_ms = t2;
        } else if (wk) {
            return -2;
        } else if (tw) {
            return -3;
        } else {
            return -4;
        }
    }
    q->tow = tow_ms / 1000u;
    // Same scale as the fit endpoints, so sdb_ephe_Query3 can subtract and compare directly.
    q->now = (uint32_t)(week % 1024u) * SDB_WEEK_S + q->tow;
    return 0;
}

void sdb_ephe_QueryStart(SDB_EpheQuery* q) {
    q->best_key = 0x7FFFFFFF;
    q->result = nullptr;
    q->iter = nullptr;
    q->iter_index = 0;
    q->n1 = q->n2 = q->n3 = q->n4 = 0;
}

int16_t sdb_ephe_Query2(SDB_EpheQuery* q) {
    while (q->iter_index < SDB_EPHE_POOL) {
        // The index moves on before the record is handed out, so sdb_ephe_Query3 may wipe the
        // current slot without disturbing the walk.
        SDB_EpheRecord* r = &Ec[q->iter_index++];
        if (r->w[SDB_EW_PRN] == q->prn) {
            q->iter = r;
            return 0;
        }
    }
    q->iter = nullptr;
    return -1;
}

// Closes the gap, so the group stays in pool order. Only g2 and g3 are searched because the caller
// drops self-prediction records, which do not enter g1.
static void sdb_groupDrop(SDB_EpheQuery* q, const SDB_EpheRecord* r) {
    for (uint16_t i = 0; i < q->n2; i++)
        if (q->g2[i].record == r) {
            for (uint16_t k = i; k + 1 < q->n2; k++)
                q->g2[k] = q->g2[k + 1];
            q->n2--;
            return;
        }
    for (uint16_t i = 0; i < q->n3; i++)
        if (q->g3[i] == r) {
            for (uint16_t k = i; k + 1 < q->n3; k++)
                q->g3[k] = q->g3[k + 1];
            q->n3--;
            return;
        }
}

// The self-prediction feature is told not to predict the PRN, and the PRN
// enters the invalidation report with the reason.
static void sdb_espInvalidate(uint16_t prn, uint16_t reason) {
    if (ESPOD_interface.ESPOD_sendEspCmd != nullptr)
        (void)ESPOD_interface.ESPOD_sendEspCmd(6, (int32_t)sdb_prnBit(prn));
    db_updateEspEraseMsg(prn, reason);
}

// Sorts the current record into one group: g1 broadcast within fit, g2 other types within fit, g3
// outside fit, g4 incomplete. If the group is full the record stays in the pool but this query
// does not consider it for selection.
void sdb_ephe_Query3(SDB_EpheQuery* q) {
    SDB_EpheRecord* r = q->iter;
    if (r == nullptr)
        return;
    if (q->filter != SDB_Q_ANY && SDB_ORIGIN_SOURCE(r->w[SDB_EW_ORIGIN]) != q->filter)
        return;
    if (!sdb_ephe_PoolComplete(r)) {
        const uint16_t coll = r->w[SDB_EW_COLLECT];
        if (coll != 0xFFFFu) {
            // A negative difference means that collection began before the week rolled over: tow
            // 100 with collect 37790 gives 100 - 604640 = -604540, and adding a week makes it 260
            // s.
            int32_t d = (int32_t)q->tow - 16 * (int32_t)coll;
            if (d < 0)
                d += SDB_WEEK_S;
            if (d > SDB_INCOMPLETE_LIFE_S) {
                sdb_ephe_RecordInit(r, SDB_RM_INCOMPLETE_OLD);
                return;
            }
        } else {
            // An incomplete record without a time starts ageing now, so that it can expire as
            // well.
            r->w[SDB_EW_COLLECT] = (uint16_t)(q->tow / 16u);
        }
        if (q->n4 < SDB_Q_GROUP)
            q->g4[q->n4++] = r;
        return;
    }
    const uint16_t week10 = r->w[SDB_EW_WEEK_TOE] & 0x3FFu;
    const uint16_t toe = r->w[SDB_EW_TOE];
    // A later week replaces the toe outright, because toe values can be compared only within one
    // week.
    if (g_sdb_status.eph_week_high == 0xFFFFu || week10 > g_sdb_status.eph_week_high) {
        g_sdb_status.eph_week_high = week10;
        g_sdb_status.toe_newest = toe;
    } else if (week10 == g_sdb_status.eph_week_high &&
               (g_sdb_status.toe_newest == 0xFFFFu || toe > g_sdb_status.toe_newest)) {
        g_sdb_status.toe_newest = toe;
    }
    int32_t start, tt, end;
    // A complete record whose type has no fit rule cannot be placed in time, so it is wiped.
    if (db_ephe_getOrbitFitEndpoints(r, &start, &tt, &end) != 0) {
        sdb_ephe_RecordInit(r, SDB_RM_NO_FIT);
        return;
    }
    const int32_t now = (int32_t)q->now;
    if (now >= start && now <= end) {
        // The age is signed: it is -1000 when toe still lies 1000 s ahead.
        SDB_QFitEntry e = {now - tt, (uint32_t)(end - now), r};
        if (sdb_ephe_Type(r) == SDB_TYPE_BRDC) {
            if (q->n1 < SDB_Q_GROUP)
                q->g1[q->n1++] = e;
        } else if (q->n2 < SDB_Q_GROUP) {
            q->g2[q->n2++] = e;
        }
    } else if (q->n3 < SDB_Q_GROUP) {
        q->g3[q->n3++] = r;
    }
    if (sdb_ephe_Type(r) == SDB_TYPE_SP) {
        const uint16_t origin = r->w[SDB_EW_ORIGIN];
        // A prediction holds only for the satellite configuration it was made with, kept in origin
        // bits 5 to 9. If either part differs from the current configuration, the record is
        // discarded.
        if (((origin >> 5) & 0x7u) != db_getSvConfigCode(q->prn) ||
            ((origin >> 8) & 0x3u) != db_getSvConfigCodeModifier(q->prn)) {
            sdb_espInvalidate(q->prn, 2);
            // The groups must let go of the record before the wipe, or sdb_ephe_Query4 would go on
            // to judge an empty slot.
            sdb_groupDrop(q, r);
            sdb_ephe_RecordInit(r, SDB_RM_SP_CONFIG);
        }
    }
}

// Range check of the non-broadcast records against the chosen broadcast
// one; 1 when a self-prediction record disagrees.
static int sdb_nbrdcMismatch(SDB_EpheQuery* q, const SDB_EpheRecord* brdc) {
    SDB_SfWords sf[3];
    if (sdb_ephe_Decode(sf, brdc) != q->prn)
        return 0;
    // This decode buffer is shared, so whatever it held before is lost.
    g_sdb_AlmTmp.prn = (int16_t)q->prn;
    sdb_ephe_Decode2(&g_sdb_AlmTmp, sf, brdc);
    int mismatch = 0;
    for (uint16_t i = 0; i < q->n2; i++) {
        const SDB_EpheRecord* r = q->g2[i].record;
        if (sdb_ephe_Decode(sf, r) != q->prn)
            continue;
        SDB_EpheDecoded other;
        memset(&other, 0, sizeof other);
        other.prn = (int16_t)q->prn;
        sdb_ephe_Decode2(&other, sf, r);
        // Other types are compared as well, but only a self-prediction record can set the result.
        if (sdb_AERangeCheck(&g_sdb_AlmTmp, &other, 0, 3) != 0 && sdb_ephe_Type(r) == SDB_TYPE_SP)
            mismatch = 1;
    }
    return mismatch;
}

// Keeps the record with the latest toe: age is signed, so -3600 (toe an hour ahead) beats 3600,
// and on a tie the first stays. The keeper ends up in g1[0], and the number of wiped records is
// returned.
int16_t sdb_ephe_RetainNewestBrdc(SDB_EpheQuery* q) {
    if (q->n1 == 0)
        return 0;
    uint16_t keep = 0;
    for (uint16_t i = 1; i < q->n1; i++)
        if (q->g1[i].age < q->g1[keep].age)
            keep = i;
    int16_t removed = 0;
    for (uint16_t i = 0; i < q->n1; i++)
        if (i != keep) {
            sdb_ephe_RecordInit(q->g1[i].record, SDB_RM_BRDC_NOT_KEPT);
            removed++;
        }
    q->g1[0] = q->g1[keep];
    q->n1 = 1;
    return removed;
}

// The first EE record wins over self-predictions whatever time it has left. Without one, the
// record with the most fit time left wins, and a tie goes to the later entry. The rest are wiped
// and the keeper moves to g2[0], where sdb_ephe_Query4 reads its remaining time.
SDB_EpheRecord* sdb_ephe_RetainBestNbrdc(SDB_EpheQuery* q) {
    if (q->n2 == 0)
        return nullptr;
    int keep = -1;
    for (uint16_t i = 0; i < q->n2; i++)
        if (sdb_ephe_Type(q->g2[i].record) == SDB_TYPE_EE) {
            keep = i;
            break;
        }
    if (keep < 0) {
        keep = 0;
        for (uint16_t i = 1; i < q->n2; i++)
            if (q->g2[i].left >= q->g2[keep].left)
                keep = i;
    }
    for (uint16_t i = 0; i < q->n2; i++)
        if ((int)i != keep)
            sdb_ephe_RecordInit(q->g2[i].record, SDB_RM_NBRDC_NOT_KEPT);
    q->g2[0] = q->g2[keep];
    q->n2 = 1;
    return q->g2[0].record;
}

// Acts on the filled groups: picks a record, publishes its origin and the time left, and wipes
// what is out of fit. Incomplete records in g4 are left alone so that they can go on collecting.
// Returns 0 with a result, otherwise a negative value and a null result.
int16_t sdb_ephe_Query4(SDB_EpheQuery* q) {
    const uint16_t prn = q->prn;
    const uint32_t bit = sdb_prnBit(prn);
    if (q->n1 == 0 && q->n2 == 0) {
        for (uint16_t i = 0; i < q->n3; i++)
            sdb_ephe_RecordInit(q->g3[i], SDB_RM_OUTSIDE_FIT_NONE);
        q->n3 = 0;
        // The flash copy is ordered erased only when the remove event returns 0; kind 1 selects
        // the ephemeris mask.
        if (db_checkEventEphemerisRemove(prn) == 0)
            (void)sdb_datasetEraseFlash(prn, 1);
        g_sdb_ephe_Exist &= ~bit;
        g_db_epheTimeLeft[prn] = 0;
        q->result = nullptr;
        return -2;
    }
    db_checkEventEphemerisArrive(prn);

    SDB_EpheRecord* chosen = nullptr;
    uint32_t left = 0;
    if (q->n1 != 0) {
        uint16_t best = 0;
        int32_t best_key = 0x7FFFFFFF;
        for (uint16_t i = 0; i < q->n1; i++) {
            const int32_t age = q->g1[i].age;
            // The mode decides between toe ahead and toe behind: with ages -5400 and 3600, the
            // signed key picks -5400 and the absolute key picks 3600.
            const int32_t key = q->age_mode == SDB_Q_AGE_ABS ? abs(age) : age;
            if (i == 0 || key < best_key) {
                best_key = key;
                best = i;
            }
            // Takes the longest time left in the group, which need not be that of the chosen
            // record.
            if (q->g1[i].left > left)
                left = q->g1[i].left;
        }
        q->best_key = best_key;
        chosen = q->g1[best].record;
        if (q->n2 != 0) {
            const int16_t health = sdb_GetHealthRealtime(prn);
            // With a health result of -1 the range check is skipped, since that result alone
            // already invalidates the prediction.
            const int mismatch = health != -1 && sdb_nbrdcMismatch(q, chosen);
            if (health == -1 || mismatch)
                sdb_espInvalidate(prn, 1);
            SDB_EpheRecord* nb = sdb_ephe_RetainBestNbrdc(q);
            if (nb != nullptr && q->g2[0].left > left)
                left = q->g2[0].left;
        }
    } else {
        chosen = sdb_ephe_RetainBestNbrdc(q);
        if (chosen != nullptr)
            left = q->g2[0].left;
    }
    g_db_epheTimeLeft[prn] = left;
    if (chosen == nullptr) {
        q->result = nullptr;
        return -1;
    }
    const uint16_t origin = chosen->w[SDB_EW_ORIGIN];
    g_db_epheConfigTypeSrc[prn - 1] = origin;
    // Packs origin bits 0 to 4 above the toe, so one comparison notices a change in either: origin
    // bits 3 with toe 450 give 0x301C2.
    const uint32_t ident = ((uint32_t)(origin & 0x1Fu) << 16) | chosen->w[SDB_EW_TOE];
    if (ident != g_sdb_ephe_TypeSrcToe_table[prn]) {
        g_sdb_ephe_TypeSrcToe_table[prn] = ident;
        qbp_put32(g_sdb_dbgChanged, 4, qbp_get32(g_sdb_dbgChanged, 4) | bit);
    }
    // Stamped once in 16 s units; later queries leave it, and sdb_ephe_ReportUsage relies on it.
    if (chosen->w[SDB_EW_FIRST_USE] == 0xFFFFu)
        chosen->w[SDB_EW_FIRST_USE] = (uint16_t)(q->tow / 16u);
    // The chosen record comes from g1 or g2, so wiping g3 cannot destroy the result.
    for (uint16_t i = 0; i < q->n3; i++)
        sdb_ephe_RecordInit(q->g3[i], SDB_RM_OUTSIDE_FIT);
    q->n3 = 0;
    q->result = chosen;
    return 0;
}

// Steps 1 to 4 of the query: 0 with the groups filled, or the refusal of
// the time step (the query mask bit set in every case but a bad argument).
static int16_t sdb_ephe_Classify(SDB_EpheQuery* q, uint16_t prn, uint32_t filter, uint32_t age_mode,
                                 uint16_t caller) {
    memset(q, 0, sizeof *q);
    if (!sdb_prnValid(prn) || age_mode > 1 || (filter != 0 && filter != 1 && filter != SDB_Q_ANY))
        return -1;
    q->prn = prn;
    q->filter = filter;
    q->age_mode = age_mode;
    q->caller = caller;
    // Set before the time check, so a satellite counts as queried even while GPS time is unknown;
    // otherwise sdb_GetMaskEphemeris would keep returning -1 until time arrives.
    g_sdb_status.eph_query_mask |= sdb_prnBit(prn);
    const int16_t t = sdb_ephe_Query1(q);
    if (t != 0)
        return t;
    sdb_ephe_QueryStart(q);
    while (sdb_ephe_Query2(q) == 0)
        sdb_ephe_Query3(q);
    return 0;
}

// Not a plain read: the call wipes stale and surplus records, may order a flash erase and stamps
// the first use. Null covers bad arguments, unknown time and no usable record alike.
SDB_EpheRecord* sdb_ephe_Query(uint16_t prn, uint16_t filter, uint16_t age_mode, uint16_t caller) {
    SDB_EpheQuery q;
    if (sdb_ephe_Classify(&q, prn, filter, age_mode, caller) != 0)
        return nullptr;
    if (sdb_ephe_Query4(&q) != 0)
        return nullptr;
    return q.result;
}

// ------------------------------------------------------------ presence mask

void sdb_BuildMaskEphemeris(void) {
    // The query is run for its side effects, and satellites already queried are skipped.
    for (uint16_t prn = 1; prn <= SDB_PRN_MAX; prn++)
        if (!(g_sdb_status.eph_query_mask & sdb_prnBit(prn)))
            (void)sdb_ephe_Query(prn, SDB_Q_ANY, SDB_Q_AGE_ABS, 10);
}

int16_t sdb_GetMaskEphemeris(uint32_t* mask) {
    // The mask is handed out only after all 32 satellites have been queried, which
    // sdb_BuildMaskEphemeris brings about. On -1 the output is untouched.
    if (g_sdb_status.eph_query_mask != 0xFFFFFFFFu)
        return -1;
    *mask = g_sdb_ephe_Exist;
    return 0;
}

SDB_EpheRecord* sdb_ephe_Clean(void) {
    // Housekeeping goes round one satellite per call: the static starts at 0, so the first call
    // takes PRN 1, and after 32 it wraps to 1.
    sdb_ephe_CleanPrn = (uint16_t)(sdb_ephe_CleanPrn >= SDB_PRN_MAX ? 1 : sdb_ephe_CleanPrn + 1);
    return sdb_ephe_Query(sdb_ephe_CleanPrn, SDB_Q_ANY, SDB_Q_AGE_ABS, 11);
}

int16_t sdb_ephe_RemoveNbrdcPrn(uint16_t prn) {
    int16_t n = 0;
    for (int i = 0; i < SDB_EPHE_POOL; i++) {
        SDB_EpheRecord* r = &Ec[i];
        // The validity test keeps a call with PRN 0 from matching free slots.
        if (r->w[SDB_EW_PRN] == prn && sdb_prnValid(prn) && sdb_ephe_Type(r) != SDB_TYPE_BRDC) {
            sdb_ephe_RecordInit(r, SDB_RM_NBRDC_DROPPED);
            n++;
        }
    }
    return n;
}

// ------------------------------------------------------------ eviction

// Collection-time age order: 1 when key k is older than the current best b.
static int sdb_collectOlder(uint16_t k, uint16_t b, uint32_t tow_ms) {
    // Within half a week of each other, the smaller count is the older. Further apart, the week
    // may have rolled over between them: early in the week, 37000 against 100 means that 37000 is
    // from last week and therefore older.
    const int32_t d = abs((int32_t)k - (int32_t)b);
    if (d < SDB_KEY_SPAN)
        return k < b;
    // In the second half of the week both counts are taken as this week's, so the smaller is older
    // again.
    if (tow_ms > SDB_HALF_WEEK_MS)
        return k < b;
    return k > b;
}

static int sdb_hasOrbitKey(const SDB_EpheRecord* r) {
    // Both week and toe must have been received. A week still at its 0xFFFF start value would
    // otherwise make the record look newest.
    return (r->w[SDB_EW_N1] & (0x80u | SDB_N1_WEEKS)) == 0;
}

static uint32_t sdb_orbitKey(const SDB_EpheRecord* r) {
    // The week sits in the high half, so it outranks the toe in comparisons.
    return ((uint32_t)r->w[SDB_EW_WEEK_TOE] << 16) | r->w[SDB_EW_TOE];
}

// Record with the oldest collection time among the candidates (first with
// the time unset wins), or null.
static SDB_EpheRecord* sdb_oldestCollected(SDB_EpheRecord** c, int n, uint32_t tow_ms) {
    SDB_EpheRecord* best = nullptr;
    for (int i = 0; i < n; i++)
        if (c[i]->w[SDB_EW_COLLECT] == 0xFFFFu)
            return c[i];
    for (int i = 0; i < n; i++)
        if (best == nullptr ||
            sdb_collectOlder(c[i]->w[SDB_EW_COLLECT], best->w[SDB_EW_COLLECT], tow_ms))
            best = c[i];
    return best;
}

// Ranks by orbit time; collection time is the fallback only when no record has both week and toe.
// That fallback needs GPS time, so null is possible even with a full pool.
SDB_EpheRecord* sdb_ephe_removeOldest(void) {
    SDB_EpheRecord* found = nullptr;
    for (int i = 0; i < SDB_EPHE_POOL; i++) {
        SDB_EpheRecord* r = &Ec[i];
        if (r->w[SDB_EW_PRN] == 0 || !sdb_hasOrbitKey(r))
            continue;
        if (found == nullptr || sdb_orbitKey(r) < sdb_orbitKey(found))
            found = r;
    }
    uint32_t tow_ms;
    if (found == nullptr && sdb_GetGpsTow(&tow_ms) == 0) {
        SDB_EpheRecord* c[SDB_EPHE_POOL];
        int n = 0;
        for (int i = 0; i < SDB_EPHE_POOL; i++)
            if (Ec[i].w[SDB_EW_PRN] != 0)
                c[n++] = &Ec[i];
        found = sdb_oldestCollected(c, n, tow_ms);
    }
    if (found != nullptr)
        sdb_ephe_RecordInit(found, SDB_RM_POOL_OLDEST);
    return found;
}

// Frees one record of the satellite, trying three choices in turn: the incomplete one collected
// first, a non-broadcast one, then the one with the oldest toe. On entry ctx->count must equal the
// number of records the satellite has in the pool. Returns 0 when no choice applies.
int16_t sdb_ephe_RemovePrnOldest(SDB_PrnEvict* ctx) {
    SDB_EpheRecord* c[SDB_EPHE_POOL];
    int n = 0;
    SDB_EpheRecord* found = nullptr;
    uint32_t tow_ms;
    if (sdb_GetGpsTow(&tow_ms) == 0) {
        for (int i = 0; i < SDB_EPHE_POOL; i++)
            if (Ec[i].w[SDB_EW_PRN] == ctx->prn && !sdb_ephe_PoolComplete(&Ec[i]))
                c[n++] = &Ec[i];
        found = sdb_oldestCollected(c, n, tow_ms);
    }
    if (found == nullptr)
        for (int i = 0; i < SDB_EPHE_POOL; i++)
            if (Ec[i].w[SDB_EW_PRN] == ctx->prn && sdb_ephe_Type(&Ec[i]) != SDB_TYPE_BRDC) {
                found = &Ec[i];
                break;
            }
    if (found == nullptr) {
        SDB_EpheRecord* best = nullptr;
        int keyed = 0;
        for (int i = 0; i < SDB_EPHE_POOL; i++) {
            SDB_EpheRecord* r = &Ec[i];
            if (r->w[SDB_EW_PRN] != ctx->prn || !sdb_hasOrbitKey(r))
                continue;
            keyed++;
            if (best == nullptr || sdb_orbitKey(r) < sdb_orbitKey(best))
                best = r;
        }
        // The oldest toe is accepted only if all counted records have one; otherwise the
        // comparison would have left some out.
        if (keyed == ctx->count)
            found = best;
    }
    if (found == nullptr)
        return 0;
    sdb_ephe_RecordInit(found, SDB_RM_PRN_OLDEST);
    // The wipe also clears the PRN, so the count falls in step with the pool and a repeated call
    // finds the next record.
    ctx->count--;
    ctx->index = (uint16_t)(found - Ec);
    ctx->record = found;
    return 1;
}

// Looks in four places in turn: the satellite's own non-broadcast record if the new one is
// non-broadcast too, a free slot, a satellite out of view, and the oldest record of the pool. The
// first step keeps a satellite from taking a second slot for such data.
SDB_EpheRecord* sdb_ephe_GetRecordPtrFree(SDB_EpheRecord* pool, uint16_t prn, uint16_t type) {
    if (type != SDB_TYPE_BRDC)
        for (int i = 0; i < SDB_EPHE_POOL; i++)
            if (pool[i].w[SDB_EW_PRN] == prn && sdb_ephe_Type(&pool[i]) != SDB_TYPE_BRDC)
                return &pool[i];
    for (int i = 0; i < SDB_EPHE_POOL; i++)
        if (pool[i].w[SDB_EW_PRN] == 0)
            return &pool[i];
    const uint32_t invisible = ~RM_SV_get_vis_sats_mask();
    // Counts down, so among satellites out of view the highest PRN gives up its record first.
    for (uint16_t p = SDB_PRN_MAX; p >= 1; p--) {
        if (!(invisible & sdb_prnBit(p)))
            continue;
        SDB_EpheRecord* r = sdb_ephe_Query(p, SDB_Q_ANY, SDB_Q_AGE_ABS, 7);
        if (r != nullptr) {
            sdb_ephe_RecordInit(r, SDB_RM_INVISIBLE);
            return r;
        }
    }
    return sdb_ephe_removeOldest();
}

// --------------------------------------------------------- broadcast path

static void sdb_prepareBrdc(SDB_EpheRecord* r, const SDB_SF_input* in) {
    uint32_t tow_ms;
    r->w[SDB_EW_PRN] = in->prn;
    r->w[SDB_EW_ORIGIN] = in->origin;
    r->w[SDB_EW_STATUS] = 0;
    sdb_rec_put32(r, SDB_EW_FIT, in->fit_s);
    sdb_rec_put32(r, SDB_EW_AGE, in->age_s);
    // The OR adds the low bits and keeps the others; a freshly wiped record holds 0 here.
    r->w[SDB_EW_IOD] |= (uint16_t)(in->iod & SDB_IOD_LOW_MASK);
    // Without GPS time a wiped record keeps 0xFFFF here, and sdb_ephe_Query3 stamps it later.
    if (sdb_GetGpsTow(&tow_ms) == 0)
        r->w[SDB_EW_COLLECT] = (uint16_t)(tow_ms / 16000u);
}

SDB_EpheRecord* sdb_ephe_RecordAllocateBrdc(SDB_SF_input* in) {
    SDB_EpheRecord* r = sdb_ephe_GetRecordPtrFree(Ec, in->prn, SDB_ORIGIN_TYPE(in->origin));
    if (r == nullptr)
        return nullptr;
    sdb_prepareBrdc(r, in);
    return r;
}

// A subframe fits the record when type, low IOD bits and its own reference word agree. If the N1
// bit shows that word as not yet received, there is nothing to contradict and it counts as a
// match.
int16_t sdb_ephe_Match(const SDB_EpheRecord* r, const SDB_SF_input* in) {
    if (sdb_ephe_Type(r) != SDB_ORIGIN_TYPE(in->origin) ||
        (r->w[SDB_EW_IOD] & SDB_IOD_LOW_MASK) != (in->iod & SDB_IOD_LOW_MASK))
        return 0;
    const uint16_t n1 = r->w[SDB_EW_N1];
    switch (in->sf_id) {
    case 1:
        return (n1 & 0x40u) || r->w[SDB_EW_TOC] == in->reference;
    case 2:
        return (n1 & 0x80u) || r->w[SDB_EW_TOE] == in->reference;
    case 3:
        return (n1 & 0x200u) || r->w[SDB_EW_SF3W4] == in->reference;
    default:
        return 0;
    }
}

// Finds the record that a received subframe belongs in. A match is used as it stands; a satellite
// with no record, or one that does not match, gets a new one; with two or more and no match, older
// ones are evicted. Null means a bad subframe id or no room.
SDB_EpheRecord* sdb_ephe_GetRecordPtrBrdc(SDB_SF_input* in) {
    if (in->sf_id < 1 || in->sf_id > 3)
        return nullptr;
    SDB_EpheRecord* c[SDB_EPHE_POOL];
    int n = 0;
    for (int i = 0; i < SDB_EPHE_POOL; i++)
        if (Ec[i].w[SDB_EW_PRN] == in->prn && sdb_prnValid(in->prn))
            c[n++] = &Ec[i];
    if (n > 32)
        return nullptr;
    uint32_t tow_ms;
    SDB_EpheRecord* r = nullptr;
    if (n == 1 && sdb_ephe_Match(c[0], in)) {
        if (c[0]->w[SDB_EW_COLLECT] == 0xFFFFu && sdb_GetGpsTow(&tow_ms) == 0)
            c[0]->w[SDB_EW_COLLECT] = (uint16_t)(tow_ms / 16000u);
        return c[0];
    }
    if (n <= 1) {
        r = sdb_ephe_RecordAllocateBrdc(in);
        if (r == nullptr)
            sdb_assert(__LINE__);
        return r;
    }
    // Searched from the last slot back, so if two records match, the higher slot wins.
    for (int i = n - 1; i >= 0; i--)
        if (sdb_ephe_Match(c[i], in))
            return c[i];
    SDB_PrnEvict ctx = {in->prn, (uint16_t)n, 0, nullptr};
    // Evicts until one record is left. The slot freed last takes the new set and the others stay
    // empty: of three records two are wiped, and the second of those is reused.
    while (ctx.count > 1) {
        if (!sdb_ephe_RemovePrnOldest(&ctx))
            break;
        r = ctx.record;
    }
    if (r != nullptr)
        sdb_prepareBrdc(r, in);
    return r;
}

// Compares a received subframe with the stored records of the same satellite, type and IOD. Equal
// data raises a confirmation count; differing data with a stronger signal marks the stored
// subframe as missing and returns the record, so that it can be filled again. Null means that
// there is nothing to refill.
SDB_EpheRecord* db_ephe_suframeCheck(SDB_SF_input* in) {
    static const uint32_t m1[10] = {0, 0, 0, 0, 0, 0, 0x3FC0u, 0x3FFFC0u, 0x3FFFFFC0u, 0x3FFFFF00u};
    static const uint32_t m2[10] = {0, 0, 0x3FFFC0u, 0x3FFFFFC0u, 0x3FFFFFC0u, 0x3FFFFFC0u,
                                    0x3FFFFFC0u, 0x3FFFFFC0u, 0x3FFFFFC0u, 0x3FFFC000u};
    static const uint32_t m3[10] = {0, 0, 0x3FFFFFC0u, 0x3FFFFFC0u, 0x3FFFFFC0u, 0x3FFFFFC0u,
                                    0x3FFFFFC0u, 0x3FFFFFC0u, 0x3FFFFFC0u, 0x3FFF00u};
    if (in->sf_id < 1 || in->sf_id > 3 || in->words == nullptr)
        return nullptr;
    const uint32_t* mask = in->sf_id == 1 ? m1 : in->sf_id == 2 ? m2 : m3;
    // The confirm word holds three bits per subframe, at shifts 0, 3 and 6.
    const int sh = 3 * (in->sf_id - 1);
    for (int i = 0; i < SDB_EPHE_POOL; i++) {
        SDB_EpheRecord* r = &Ec[i];
        if (r->w[SDB_EW_PRN] != in->prn || !sdb_prnValid(in->prn) ||
            (r->w[SDB_EW_IOD] & SDB_IOD_LOW_MASK) != (in->iod & SDB_IOD_LOW_MASK) ||
            sdb_ephe_Type(r) != SDB_ORIGIN_TYPE(in->origin))
            continue;
        uint32_t words[10];
        int16_t rc = in->sf_id == 1 ? sdb_ephe_Decode_SF1(words, r)
                     : in->sf_id == 2 ? sdb_ephe_Decode_SF2(words, r)
                                      : sdb_ephe_Decode_SF3(words, r);
        int equal = 1;
        if (rc == 0)
            for (int k = 0; k < 10; k++)
                if ((words[k] & mask[k]) != (in->words[k] & mask[k]))
                    equal = 0;
        if (equal) {
            uint16_t cnt = (uint16_t)((r->w[SDB_EW_CONFIRM] >> sh) & 7u);
            // Stops at 7, because one more would carry into the next subframe's count.
            if (cnt < 7)
                cnt++;
            r->w[SDB_EW_CONFIRM] = (uint16_t)((r->w[SDB_EW_CONFIRM] & ~(7u << sh)) | (cnt << sh));
            continue;
        }
        const uint16_t level = (uint16_t)(r->w[SDB_EW_SIGNAL] >> 10);
        if (level < in->signal) {
            r->w[SDB_EW_SIGNAL] |= (uint16_t)((in->signal & 0x3Fu) << 10);
            // These N bits declare the subframe's fields missing. Bit 0x100 of N1 is set in all
            // three cases; the other bits belong to one subframe each, so the other two stay
            // complete.
            if (in->sf_id == 1) {
                r->w[SDB_EW_N1] |= 0x160u;
                r->w[SDB_EW_N3] |= 0x3FFu;
            } else if (in->sf_id == 2) {
                r->w[SDB_EW_N1] |= 0x180u;
                r->w[SDB_EW_N2] |= 0x7Fu;
                r->w[SDB_EW_N3] |= 0xF800u;
            } else {
                r->w[SDB_EW_N1] |= 0x31Fu;
                r->w[SDB_EW_N2] |= 0xFF80u;
            }
            // The count restarts at 1 for the replacing data.
            r->w[SDB_EW_CONFIRM] = (uint16_t)((r->w[SDB_EW_CONFIRM] & ~(7u << sh)) | (1u << sh));
            return r;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------ flash path

SDB_EpheRecord* sdb_ephe_RecordAllocateFsh(const SDB_EpheRecord* src) {
    // Copies the describing words from the stored record; the orbit words and the N bits are not
    // filled here.
    const uint16_t prn = src->w[SDB_EW_PRN];
    SDB_EpheRecord* r = sdb_ephe_GetRecordPtrFree(Ec, prn, sdb_ephe_Type(src));
    if (r == nullptr) {
        sdb_assert(__LINE__);
        return nullptr;
    }
    uint32_t tow_ms;
    r->w[SDB_EW_PRN] = prn;
    r->w[SDB_EW_IOD] = src->w[SDB_EW_IOD];
    r->w[SDB_EW_ORIGIN] = src->w[SDB_EW_ORIGIN];
    r->w[SDB_EW_FIT] = src->w[SDB_EW_FIT];
    r->w[SDB_EW_FIT + 1] = src->w[SDB_EW_FIT + 1];
    r->w[SDB_EW_AGE] = src->w[SDB_EW_AGE];
    r->w[SDB_EW_AGE + 1] = src->w[SDB_EW_AGE + 1];
    r->w[SDB_EW_ACCURACY] = src->w[SDB_EW_ACCURACY];
    r->w[SDB_EW_ACCURACY + 1] = src->w[SDB_EW_ACCURACY + 1];
    r->w[SDB_EW_STATUS] = 0;
    // This is the time of loading, not the collection time of the source record.
    if (sdb_GetGpsTow(&tow_ms) == 0)
        r->w[SDB_EW_COLLECT] = (uint16_t)(tow_ms / 16000u);
    return r;
}

SDB_EpheRecord* sdb_ephe_GetRecordPtrFsh(const SDB_EpheRecord* src) {
    SDB_EpheQuery q;
    // Stops after sorting, so the choice and the flash erase order of sdb_ephe_Query4 do not run.
    // While GPS time is unknown this fails and nothing is allocated.
    if (sdb_ephe_Classify(&q, src->w[SDB_EW_PRN], SDB_Q_ANY, SDB_Q_AGE_ABS, 10) != 0)
        return nullptr;
    const int c1 = q.n1, c2 = q.n2, c4 = q.n4;
    // Records outside their fit interval are not counted. With two or more counted, the surplus is
    // wiped below before a slot is requested.
    if (c1 + c2 + c4 <= 1) {
        if (c1 + c4 == 0 || sdb_ephe_Type(src) != SDB_TYPE_BRDC)
            return sdb_ephe_RecordAllocateFsh(src);
        SDB_EpheRecord* one = c1 ? q.g1[0].record : q.g4[0];
        // The same low IOD bits mean the same data set, so the lone record is reused instead of
        // being duplicated.
        if ((one->w[SDB_EW_IOD] & SDB_IOD_LOW_MASK) == (src->w[SDB_EW_IOD] & SDB_IOD_LOW_MASK))
            return one;
        return sdb_ephe_RecordAllocateFsh(src);
    }
    (void)sdb_ephe_RetainBestNbrdc(&q);
    (void)sdb_ephe_RetainNewestBrdc(&q);
    return sdb_ephe_RecordAllocateFsh(src);
}

// ------------------------------------------------------------ usage report

int16_t sdb_ephe_ReportUsage(const SDB_EpheRecord* r) {
    uint16_t week;
    uint32_t tow_ms;
    if (sdb_GetGpsWeekTow(&week, &tow_ms) != 0 &&
        (sdb_GetGpsWeek(&week) != 0 || sdb_GetGpsTow(&tow_ms) != 0))
        return -1;
    const uint16_t first = r->w[SDB_EW_FIRST_USE];
    if (first == 0xFFFFu)
        return -7;
    int32_t w = week;
    // A first use later in the week than now must lie in the previous week: first 37000 with the
    // present time at 100 gives week - 1.
    if (tow_ms / 16000u < first)
        w -= 1;
    if (w < 0)
        return -2;
    const int64_t now_s = (int64_t)week * SDB_WEEK_S + tow_ms / 1000u;
    const int64_t coll = ((int64_t)w * 37800 + r->w[SDB_EW_COLLECT]) * 16;
    const int16_t d = (int16_t)(now_s - coll);
    const uint16_t n = r->w[SDB_EW_SIGNAL] & 0x3FFu;
    if (d < 61)
        return -6;
    // 1023 is the top of the ten-bit count, so the true number may be higher and no rate can be
    // given.
    if (n >= 1023)
        return -5;
    // Zero has to be turned away before the division below.
    if (n == 0)
        return -4;
    // 600 s over a count of 50 gives 12, so the result is 1; a count of 100 gives 6, so it is 0.
    return (d / n) >= 10 ? 1 : 0;
}

// ------------------------------------------------------ completion estimates

int16_t db_epheEstimate_123(SDB_SF_input* in) {
    // Estimates when the ephemeris will be complete: the epoch, plus the wait for the missing
    // subframes, plus 250, all in milliseconds.
    if (in->sf_id < 1 || in->sf_id > 3 || !sdb_prnValid(in->prn))
        return 0;
    const SDB_EpheRecord* r = in->record;
    int32_t c;
    if (r == nullptr) {
        // Nothing is held yet, so a full frame of five 6 s subframes is assumed.
        c = 30000;
    } else {
        const uint16_t n1 = r->w[SDB_EW_N1], n2 = r->w[SDB_EW_N2], n3 = r->w[SDB_EW_N3];
        // Bit 0x100 of N1 is masked out, so it alone does not delay completion.
        if (((n1 & 0x2FFu) | n2 | n3) == 0) {
            c = 0;
        } else {
            const int have1 = !(n1 & 0x60u) && !(n3 & 0x3FFu);
            const int have2 = !(n1 & 0x80u) && !(n2 & 0x7Fu) && !(n3 & 0xF800u);
            const int have3 = !(n1 & 0x21Fu) && !(n2 & 0xFF80u);
            const int s = in->sf_id;
            // Reached only while bit 0x400 of n3 is still set, as the three tests cover all the
            // other bits checked above. The earlier estimate then stays.
            if (have1 && have2 && have3)
                return -1;
            // Remaining time by the complete subframes and the one received.
            static const int32_t t[8][3] = {
                {30000, 30000, 30000},  // none
                {12000, 30000, 30000},  // 1
                {30000, 24000, 30000},  // 2
                {12000, 6000, 30000},   // 1, 2
                {30000, 30000, 24000},  // 3
                {6000, 30000, 24000},   // 1, 3
                {30000, 24000, 18000},  // 2, 3
                {0, 0, 0}};
            // With subframes 1 and 2 held and 2 just received, row 3 and column 1 give 6000:
            // subframe 3 comes next.
            c = t[have1 | (have2 << 1) | (have3 << 2)][s - 1];
        }
    }
    g_db_epheEstimates[in->prn] = (uint32_t)(in->epoch + c + 250);
    return 0;
}

int16_t db_epheEstimate_45(SDB_SF_input* in) {
    if (in->sf_id != 4 && in->sf_id != 5)
        return -3;
    if (!sdb_prnValid(in->prn))
        return -2;
    // Zero means no estimate, so one already made, for example from subframes 1 to 3, is not
    // overwritten.
    if (g_db_epheEstimates[in->prn] != 0)
        return -1;
    // After subframe 5 the next three take 18 s, giving 18250; after subframe 4 another 6 s pass
    // first, giving 24250.
    g_db_epheEstimates[in->prn] = (uint32_t)(in->epoch + 18250 + (in->sf_id == 4 ? 6000 : 0));
    return 0;
}
