// Ephemeris acceptance, flash store queue and the ephemeris bus messages.
#include "sdb_accept.h"

#include <cmath>
#include <cstring>

#include "agps_interface.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qposlib.h"
#include "sdb_calls.h"
#include "sdb_pool.h"
#include "sdb_sf.h"
#include "sdb_si.h"
#include "ud_tm.h"

// Decides whether a complete ephemeris record may be used, and passes accepted ones to flash and
// the bus. sdb_ephe_StoreAll takes waiting records from the pool Ec through sdb_ephe_Store, which
// derives the weeks, tests health, accuracy and orbit, compares the orbit with the almanac and
// other records, then queues the record. The queue holds pointers, not copies, and
// sdb_ephe_qbp_QueueStore turns one entry at a time into a flash write message.
// sdb_ephe_qbp_SendNext rotates through the PRNs on its own schedule. g_sdb_EphTmp and
// g_sdb_AlmTmp are shared scratch, so two acceptances must not overlap.
SDB_EpheRecord* g_sdb_EpheStoreQueue[SDB_EPHE_QUEUE];
// Nonzero while no flash write is outstanding. sdb_ephe_qbp_QueueStore sets it to 0 with each
// message, and sdb_ephe_QueuePut starts a write only while it is nonzero.
uint16_t g_sdb_EpheStoreBufferFree = 1;
uint16_t g_sdb_EphStoreIntervalCounter;
uint16_t g_sdb_EpheIntervalQbpSend = 1;
uint16_t g_sdb_EpheIntervalQbpSendCounter;
uint16_t g_sdb_EphePrnQbpSend = 1;
uint16_t g_sdb_EpheMsgIndex;
uint16_t g_sdb_EpheRawMsgIndex;
uint16_t sdb_qbp_EpheStoreMsg[SDB_EPHE_STORE_MSG_WORDS];
uint16_t sdb_qbp_EphMsg[SDB_EPHE_MSG_WORDS];
uint16_t db_qbp_EphRawMsg[SDB_EPHE_RAW_MSG_WORDS];
SDB_EpheDecoded g_sdb_EphTmp;
// Holds the almanac first and the satellite's earlier ephemeris later within one sdb_ephe_Store
// run.
SDB_EpheDecoded g_sdb_AlmTmp;

const uint16_t SvAccuracyMax[16] = {2,   3,   5,    7,    10,   14,   24,   48,
                                    96,  192, 384,  768,  1536, 3072, 6144, 65535};

#define SDB_SECTION_EPHE 5
#define SDB_OP_WRITE_ACK 0x1101
#define SDB_SRC_BRDC 0
#define SDB_SRC_ASSIST 1
#define SDB_SECONDS_PER_WEEK 604800u
#define SDB_EARTH_RADIUS_M 6378137.0   // WGS84 equatorial radius

namespace {

// Refusal that re-initialises the record; assistance records first report
// the error.
int16_t Refuse(SDB_EpheRecord* r, int16_t result, int16_t error, uint16_t reason,
               uint16_t store_reason) {
    // The source is read from the record, so this report has to come before the record is
    // re-initialised. Error 0 means no report.
    if (error && SDB_ORIGIN_SOURCE(r->w[SDB_EW_ORIGIN]) == SDB_SRC_ASSIST &&
        EXT_AG_interface.AG_setEphemerisError)
        EXT_AG_interface.AG_setEphemerisError(error, (int16_t)store_reason);
    sdb_ephe_RecordInit(r, reason);
    return result;
}

// Week of a reference time t16 (16 s units) seen from second s of the current week, with h the
// half fit interval. With h = 7200 and s = 1000, t16 = 37350 (597600 s) belongs to the previous
// week; with s = 600000, t16 = 450 (7200 s) belongs to the next one.
uint16_t WeekOf(uint16_t t16, uint32_t h, uint16_t week, uint32_t s) {
    if (s < SDB_SECONDS_PER_WEEK - h) {
        if (t16 >= (SDB_SECONDS_PER_WEEK - h) / 16u && h >= s)
            return (uint16_t)(week - 1);
        return week;
    }
    if (h / 16u >= t16)
        return (uint16_t)(week + 1);
    return week;
}

// A set bit in these words marks a part still missing, so a finished record has them all clear.
bool Accepted(const SDB_EpheRecord* r) {
    return ((r->w[SDB_EW_N1] & 0x3FF) | r->w[SDB_EW_N2] | r->w[SDB_EW_N3]) == 0;
}

// Largest allowed distance in metres for a comparison type. The limit widens with the time offset
// for types 0 and 2, whose steps lie at 2 hours and at 14, 28 and 56 days.
double DistanceLimit(uint16_t type, int32_t offset) {
    int32_t a = offset < 0 ? -offset : offset;
    switch (type) {
    case 0:
        if (a == 0)
            return 20.0;
        return a <= 7200 ? 40.0 : 150.0;
    case 1:
        return 35000.0;
    case 2:
        if (a == 0)
            return 20000.0;
        if (a <= 1209600)
            return 40000.0;
        if (a <= 2419200)
            return 60000.0;
        if (a <= 4838400)
            return 80000.0;
        return -1.0;     // the check passes
    case 3:
        return 400.0;
    default:
        return 0.0;
    }
}

// Largest allowed clock difference in seconds, independent of the offset; 2e-8 s corresponds to
// about 6 m of range.
double ClockLimit(uint16_t type) {
    switch (type) {
    case 0:
        return 2e-8;
    case 1:
        return 3e-6;
    case 2:
        return 6e-6;
    default:
        return 0.001;
    }
}

// An orbit the engine can compute: its perigee A (1 - e) above the Earth's
// equatorial radius (which also refuses sqrt(A) 0 and e of 1 or more) and a
// finite position and clock at the given time.
bool OrbitComputable(const SDB_EpheDecoded* d, uint16_t week, uint32_t tow_s) {
    const double a = d->sqrt_a * d->sqrt_a;
    // Written as a negated "greater than" so that a NaN in sqrt_a or e is refused as well.
    if (!(a * (1.0 - d->e) > SDB_EARTH_RADIUS_M))
        return false;
    double p[4];
    return sdb_ephxyz(d, week, tow_s, p, 1) == 0;
}

}  // namespace

void sdb_accept_Init(void) {
    for (auto& q : g_sdb_EpheStoreQueue)
        q = nullptr;
    g_sdb_EpheStoreBufferFree = 1;
    g_sdb_EphStoreIntervalCounter = 0;
    g_sdb_EpheIntervalQbpSendCounter = 0;
    g_sdb_EpheMsgIndex = 0;
    g_sdb_EpheRawMsgIndex = 0;
}

uint16_t sdb_ura2accuracy(uint16_t index) { return index <= 15 ? SvAccuracyMax[index] : 65535; }

// Checks run in a fixed order, and later steps use what earlier ones leave: the weeks before the
// decode, the decoded set before the comparisons. Most refusals go through Refuse and empty the
// record, while an unknown time (-1) or a failed decode (-12) leaves it in place.
int16_t sdb_ephe_Store(SDB_EpheRecord* r, uint16_t reason) {
    uint16_t prn = r->w[SDB_EW_PRN];
    if (prn < 1 || prn > 32 || !sdb_ephe_IsComplete(r))
        return -11;
    uint16_t week;
    uint32_t tow_ms;
    if (sdb_GetGpsWeekTow(&week, &tow_ms) != 0)
        return -1;
    uint32_t s = tow_ms / 1000u;

    uint32_t h;
    // Half the fit interval in seconds. Without an explicit interval the index into the hours
    // table is used, with index 0 standing in for anything above 9; 4 hours give 4 * 1800 = 7200
    // s.
    if (r->w[SDB_EW_FIT] != 0xFFFF && r->w[SDB_EW_FIT + 1] != 0xFFFF) {
        h = sdb_rec_get32(r, SDB_EW_FIT) / 2u;
    } else {
        uint16_t i = (uint16_t)((r->w[SDB_EW_STATUS] & SDB_ST_FIT_IDX_MASK) >> SDB_ST_FIT_IDX_SHIFT);
        if (i > 9)
            i = 0;
        h = (uint32_t)EphemerisFitHours[i] * 1800u;
    }
    // WeekOf subtracts h from the week length in unsigned arithmetic, which would wrap for a
    // larger h.
    if (h > SDB_SECONDS_PER_WEEK)
        h = SDB_SECONDS_PER_WEEK;
    r->w[SDB_EW_WEEK_TOE] = WeekOf(r->w[SDB_EW_TOE], h, week, s);
    r->w[SDB_EW_WEEK_TOC] = WeekOf(r->w[SDB_EW_TOC], h, week, s);
    // Both weeks are now filled in, so their missing mark goes; otherwise Accepted would keep
    // treating the record as unfinished.
    r->w[SDB_EW_N1] &= (uint16_t)~SDB_N1_WEEKS;

    uint16_t source = SDB_ORIGIN_SOURCE(r->w[SDB_EW_ORIGIN]);
    if (source == SDB_SRC_ASSIST) {
        int16_t verdict = 0;
        if (db_ephe_getValidity(&verdict, r) != 0)
            return Refuse(r, -3, 129, 32, reason);
        if (verdict == -1 || verdict == 1)
            return Refuse(r, -2, 128, 33, reason);
    }
    if (r->w[SDB_EW_STATUS] & SDB_ST_HEALTH_MASK)
        return Refuse(r, -4, 130, 25, reason);
    if (((r->w[SDB_EW_STATUS] & SDB_ST_URA_MASK) >> SDB_ST_URA_SHIFT) > g_sdb_UraIndexMax)
        return Refuse(r, -5, 131, 24, reason);

    SDB_SfWords sf[3];
    if (sdb_ephe_Decode(sf, r) == 0)
        return -12;
    for (int k = 0; k < 3; ++k)
        if (sdb_CheckDefaultNavMsg(sf[k]) != 0)
            return Refuse(r, -6, 132, 15, reason);

    sdb_ephe_Decode2(&g_sdb_EphTmp, sf, r);
    // sdb_AERange_calc rejects a dataset whose PRN is outside 1 to 32, so it has to be set before
    // the comparisons below.
    g_sdb_EphTmp.prn = (int16_t)prn;
    if (!OrbitComputable(&g_sdb_EphTmp, week, s))
        return Refuse(r, -11, 0, SDB_RM_NO_ORBIT, reason);

    // Only a broadcast record is measured against the almanac, and only once that almanac has been
    // confirmed often enough. A result of -2 (not computable) neither marks nor refuses the
    // record.
    if (source == SDB_SRC_BRDC && sdb_alm_Query(prn, 7) == 0 &&
        sdb_GetAlm(&g_sdb_AlmTmp, prn, 0) == 0 &&
        (Ac[prn - 1].w[4] >> 8) >= g_sdb_AlmanacValidCount) {
        int16_t c = sdb_AERangeCheck(&g_sdb_AlmTmp, &g_sdb_EphTmp, 0, 1);
        if (c == 0)
            r->w[SDB_EW_IOD] |= SDB_IOD_ALM_OK;
        else if (c == -1)
            return Refuse(r, -7, 0, 14, reason);
    }

    SDB_KeplerRaw key;
    sdb_ephe_GetKeplerianRaw(&key, sf);
    // Looks for the same orbit filed under another PRN. The time of ephemeris and one 32-bit
    // element serve as a cheap filter before the other record is decoded and all key values are
    // compared.
    for (int k = 0; k < SDB_EPHE_POOL; ++k) {
        SDB_EpheRecord* o = &Ec[k];
        if (o == r || o->w[SDB_EW_PRN] == 0 || o->w[SDB_EW_PRN] == prn || !Accepted(o))
            continue;
        if ((uint32_t)o->w[SDB_EW_TOE] * 16u != key.v[0] || sdb_rec_get32(o, 38) != key.v[4])
            continue;
        SDB_SfWords osf[3];
        uint16_t oprn = sdb_ephe_Decode(osf, o);
        if (oprn < 1 || oprn > 32)
            continue;
        SDB_KeplerRaw okey;
        sdb_ephe_GetKeplerianRaw(&okey, osf);
        if (std::memcmp(okey.v, key.v, sizeof key.v) != 0)
            continue;
        // The new record is refused in either case; the older one goes too when its reported usage
        // is 0, since identical data cannot show which PRN is right.
        if (sdb_ephe_ReportUsage(o) == 0)
            sdb_ephe_RecordInit(o, 12);
        return Refuse(r, -8, 133, 13, reason);
    }

    if (source == SDB_SRC_BRDC) {
        SDB_EpheRecord* prev = nullptr;
        // This overwrites the almanac in g_sdb_AlmTmp with the earlier ephemeris of the same
        // satellite.
        const int16_t got = db_getEphe(&g_sdb_AlmTmp, prn, &prev, 3, 0);
        // The query removes the new record when it lies outside its fit
        // interval while another record of the satellite is usable.
        if (r->w[SDB_EW_PRN] != prn)
            return -11;
        // Equal IODC values skip the comparison; a different one means a new dataset, which should
        // still continue the old orbit.
        if (got == 0 && prev && g_sdb_AlmTmp.iodc != g_sdb_EphTmp.iodc) {
            // ORing the three results lets one -1 (0xFFFF) win over 0 and -2. The result is 0 only
            // if all three agree, and a lone -2 stays -2 and decides nothing. The limits are 20 m
            // now, 40 m at 2 hours and 150 m at 4 hours.
            uint16_t c = (uint16_t)sdb_AERangeCheck(&g_sdb_AlmTmp, &g_sdb_EphTmp, 0, 0);
            c |= (uint16_t)sdb_AERangeCheck(&g_sdb_AlmTmp, &g_sdb_EphTmp, 7200, 0);
            c |= (uint16_t)sdb_AERangeCheck(&g_sdb_AlmTmp, &g_sdb_EphTmp, 14400, 0);
            int16_t res = (int16_t)c;
            if (res == 0) {
                r->w[SDB_EW_IOD] |= SDB_IOD_PREV_OK;
            } else if (res == -1) {
                // The two orbits contradict each other. A previous record with usage 1 stays and
                // the new one is refused; with usage 0 the upper six bits of the signal word
                // decide, and on a tie the new record wins.
                int16_t usage = sdb_ephe_ReportUsage(prev);
                if (usage == 1)
                    return Refuse(r, -9, 0, 11, reason);
                if (usage == 0) {
                    uint16_t sn = r->w[SDB_EW_SIGNAL] >> 10;
                    uint16_t sp = prev->w[SDB_EW_SIGNAL] >> 10;
                    if (sn == sp)
                        sdb_ephe_RecordInit(prev, 10);
                    else if (sn < sp)
                        return Refuse(r, -10, 0, 9, reason);
                    else
                        sdb_ephe_RecordInit(prev, 8);
                }
            }
        }
    }

    if (sdb_ephe_Query(prn, 3, 0, 13) == nullptr || r->w[SDB_EW_PRN] != prn)
        return -11;
    // The result is ignored: a full queue or disabled storage does not undo the acceptance.
    sdb_ephe_QueuePut(r);
    g_sdb_status.iod[prn - 1] = r->w[SDB_EW_IOD] & SDB_IOD_LOW_MASK;
    sdb_ephe_RemoveNbrdcPrn(prn);
    return (int16_t)prn;
}

int16_t sdb_ephe_StoreAll(uint16_t reason) {
    uint16_t week;
    uint32_t tow;
    if (sdb_GetGpsWeekTow(&week, &tow) != 0)
        return -1;
    int16_t n = 0;
    for (int k = 0; k < SDB_EPHE_POOL; ++k) {
        SDB_EpheRecord* r = &Ec[k];
        uint16_t prn = r->w[SDB_EW_PRN];
        // sdb_ephe_QueuePut sets the queued mark, so a record already handed to the flash queue is
        // not accepted a second time.
        if (prn < 1 || prn > 32 || (r->w[SDB_EW_IOD] & SDB_IOD_QUEUED))
            continue;
        // The mask leaves out bit 0x100, which Accepted does test, so a record lacking just that
        // part still reaches sdb_ephe_Store.
        if (((r->w[SDB_EW_N1] & 0x2FF) | r->w[SDB_EW_N2] | r->w[SDB_EW_N3]) != 0)
            continue;
        if (sdb_ephe_Store(r, reason) == (int16_t)prn) {
            ++n;
            db_checkEventEphemerisArrive(prn);
            if (EXT_AG_interface.AG_newEphemeris)
                EXT_AG_interface.AG_newEphemeris(r, 2);
        }
    }
    return n;
}

int16_t sdb_ephxyz(const SDB_EpheDecoded* eph, uint16_t week, uint32_t tow_s, double out[4],
                   uint16_t relativistic) {
    SDB_SI_request rq;
    std::memset(&rq, 0, sizeof rq);
    rq.kind = relativistic == 1 ? 1 : 0;
    rq.transit_ms = SDB_SI_TRANSIT_DEFAULT_MS;
    rq.time_mode = 1;
    rq.week = week;
    rq.tow_ms = tow_s * 1000u;
    rq.tow_sub_ms = 0.0;
    // The current epoch is passed along with the requested week and time of week. On failure out
    // is left untouched.
    rq.epoch = UD_TM_data.current.epoch_ms;
    if (SI_SVposGet(&rq, eph, 0) != 0)
        return -1;
    if (!std::isfinite(rq.x) || !std::isfinite(rq.y) || !std::isfinite(rq.z) || !std::isfinite(rq.dt))
        return -1;
    out[0] = rq.x;
    out[1] = rq.y;
    out[2] = rq.z;
    out[3] = rq.dt;
    return 0;
}

int16_t sdb_AERange_calc(uint16_t type, double* distance, double* clock_diff,
                         const SDB_EpheDecoded* first, const SDB_EpheDecoded* second,
                         int32_t offset_s) {
    uint32_t tow_ms;
    uint16_t week;
    if (sdb_GetGpsTow(&tow_ms) != 0)
        return -6;
    if (sdb_GetGpsWeek(&week) != 0)
        return -7;
    int32_t w = week;
    int32_t t = (int32_t)(tow_ms / 1000u) + offset_s;
    // The offset can carry the time over a week boundary. Second 600000 plus 14400 gives 614400,
    // which becomes second 9600 of the next week.
    while (t < 0) {
        t += (int32_t)SDB_SECONDS_PER_WEEK;
        --w;
    }
    while (t >= (int32_t)SDB_SECONDS_PER_WEEK) {
        t -= (int32_t)SDB_SECONDS_PER_WEEK;
        ++w;
    }
    if (!second)
        return -4;
    if (!first)
        return -5;
    if (first->prn < 1 || first->prn > 32)
        return -8;
    if (second->prn < 1 || second->prn > 32)
        return -9;
    // Both positions use the same setting, so the relativistic choice cannot by itself create a
    // clock difference.
    uint16_t rel = (type == 0 || type == 3) ? 1 : 0;
    double p1[4], p2[4];
    if (sdb_ephxyz(first, (uint16_t)w, (uint32_t)t, p1, rel) != 0)
        return -3;
    if (sdb_ephxyz(second, (uint16_t)w, (uint32_t)t, p2, rel) != 0)
        return -2;
    double dx = p1[0] - p2[0], dy = p1[1] - p2[1], dz = p1[2] - p2[2];
    *distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    *clock_diff = std::fabs(p1[3] - p2[3]);
    return 0;
}

int16_t sdb_AERangeCheck(const SDB_EpheDecoded* first, const SDB_EpheDecoded* second,
                         int32_t offset_s, uint16_t type) {
    if (type > 3)
        return -3;
    double d = 0, c = 0;
    if (sdb_AERange_calc(type, &d, &c, first, second, offset_s) != 0)
        return -2;
    // A negative limit means no check, and this return also skips the clock comparison. The orbits
    // must still have been computable to get here.
    double lim = DistanceLimit(type, offset_s);
    if (lim < 0.0)
        return 0;
    if (d > lim || c > ClockLimit(type))
        return -1;
    return 0;
}

int16_t sdb_AERangeCheck2(const SDB_EpheDecoded* first, const SDB_EpheDecoded* second,
                          int32_t offset_s, uint16_t type) {
    if (type != 1)
        return -3;
    double d = 0, c = 0;
    if (sdb_AERange_calc(type, &d, &c, first, second, offset_s) != 0)
        return -2;
    // The opposite test to sdb_AERangeCheck: here being closer than 200 km is the failure, since
    // the sets are meant to be different satellites. The clock difference is not used.
    return d < 200000.0 ? -1 : 0;
}

int16_t sdb_ephe_QueuePut(SDB_EpheRecord* r) {
    if (!r)
        return -2;
    uint16_t source = SDB_ORIGIN_SOURCE(r->w[SDB_EW_ORIGIN]);
    uint16_t enable = (source == 1 || source == 3) ? 0x4 : 0x8;
    // Storage disabled for this kind of source counts as success, but the record is neither queued
    // nor marked.
    if (!(CF_AL_data.sdb_flags & enable))
        return 0;
    int slot = -1;
    // Takes the lowest free slot, and sdb_ephe_QueueGet empties the lowest used one, so records
    // need not leave in the order they came.
    for (int k = 0; k < SDB_EPHE_QUEUE; ++k) {
        if (!g_sdb_EpheStoreQueue[k]) {
            slot = k;
            break;
        }
    }
    if (slot < 0)
        return -1;
    g_sdb_EpheStoreQueue[slot] = r;
    // Marked before the send below, so the stored words carry the mark. That send takes the first
    // queued entry, which may be another record.
    r->w[SDB_EW_IOD] |= SDB_IOD_QUEUED;
    if (g_sdb_EpheStoreBufferFree)
        sdb_ephe_qbp_QueueStore();
    return 0;
}

SDB_EpheRecord* sdb_ephe_QueueGet(void) {
    for (auto& q : g_sdb_EpheStoreQueue) {
        if (q) {
            SDB_EpheRecord* r = q;
            q = nullptr;
            return r;
        }
    }
    return nullptr;
}

int16_t sdb_ephe_QueueQuery(const SDB_EpheRecord* r) {
    // The null test keeps a null argument from matching an empty slot.
    for (int k = 0; k < SDB_EPHE_QUEUE; ++k)
        if (r && g_sdb_EpheStoreQueue[k] == r)
            return (int16_t)k;
    return -1;
}

uint16_t SDB_isEphStoreQueueEmpty(void) {
    for (auto* q : g_sdb_EpheStoreQueue)
        if (q)
            return 0;
    return 1;
}

int16_t sdb_ephe_qbp_QueueStore(void) {
    // The last store still held by its receiver: the queue keeps the record.
    if (QBP_BufferHeld(sdb_qbp_EpheStoreMsg) != 0)
        return -3;
    SDB_EpheRecord* r = sdb_ephe_QueueGet();
    if (!r)
        return -1;
    // The slot is already empty here, so an entry with an invalid PRN is dropped rather than
    // blocking the queue.
    uint16_t prn = r->w[SDB_EW_PRN];
    if (prn < 1 || prn > 32)
        return -2;
    uint16_t* m = sdb_qbp_EpheStoreMsg;
    QBP_InitQbpMsg(m, SDB_EPHE_STORE_MSG_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = SDB_SECTION_EPHE;
    m[4] = SDB_OP_WRITE_ACK;
    m[5] = prn;
    for (int k = 0; k < SDB_EPHE_WORDS; ++k)
        m[6 + k] = r->w[k];
    g_sdb_EpheStoreBufferFree = 0;
    g_sdb_EphStoreIntervalCounter = 0;
    QBP_SendQbpMsg(m);
    return 0;
}

void db_sagps_sendEpheRaw(const SDB_EpheRecord* r, SDB_SfWords sf[3]) {
    uint16_t* m = db_qbp_EphRawMsg;
    QBP_InitQbpMsg(m, SDB_EPHE_RAW_MSG_WORDS, QBPMSG_SDB_EPHEMERIS_RAW, QBP_PORT_NAV);
    // Without a record, words 3 to 9 stay as QBP_InitQbpMsg left them and the message mainly
    // reports the almanac mask.
    if (r) {
        uint16_t origin = r->w[SDB_EW_ORIGIN];
        m[3] = r->w[SDB_EW_PRN];
        m[4] = SDB_ORIGIN_TYPE(origin);
        m[5] = SDB_ORIGIN_SOURCE(origin);
        m[6] = SDB_ORIGIN_CONFIG(origin);
        m[7] = db_getSvConfigValidity(r->w[SDB_EW_PRN]);
        qbp_put32(m, 8, g_sdb_ephe_Exist);
    }
    qbp_put32(m, 10, g_sdb_alm_Exist);
    if (r && sf) {
        // Three subframes of ten words at two message words each fill 12 to 71, exactly the
        // 72-word message.
        for (int s = 0; s < 3; ++s)
            for (int k = 0; k < 10; ++k)
                qbp_put32(m, (size_t)(12 + 20 * s + 2 * k), sf[s][k]);
    }
    (void)QBP_RingSend(&QBP_epochRing, m);
}

int16_t sdb_ephe_qbp_Send(SDB_EpheRecord* r, uint16_t* m) {
    if (!r)
        return -1;
    SDB_SfWords sf[3];
    if (sdb_ephe_Decode(sf, r) == 0)
        return -2;
    db_sagps_sendEpheRaw(r, sf);
    SDB_EpheDecoded d;
    std::memset(&d, 0, sizeof d);
    sdb_ephe_Decode2(&d, sf, r);
    d.prn = (int16_t)r->w[SDB_EW_PRN];
    QBP_InitQbpMsg(m, SDB_EPHE_MSG_WORDS, QBPMSG_SDB_EPHEMERIS, QBP_PORT_NAV);
    m[3] = (uint16_t)d.prn;
    m[4] = d.health;
    m[5] = d.week_toe;
    qbp_put32(m, 6, (uint32_t)d.toe);
    // Each double takes three message words, so these twelve fill words 8 to 43 and the next field
    // starts at 44. Adding a value here would shift the fixed layout.
    const double a[] = {d.e, d.i0, d.omega_dot, d.sqrt_a, d.omega0, d.omega, d.m0,
                        d.af0, d.af1, d.af2, d.tgd, d.delta_n};
    for (int k = 0; k < 12; ++k)
        QPOSLIB_DBL_dbl2qbp(m + 8 + 3 * k, a[k]);
    m[44] = d.iodc;
    m[45] = d.week_toc;
    m[46] = d.fit_s;
    m[47] = d.source;
    m[48] = sdb_ura2accuracy(d.ura);
    m[49] = d.source_type;
    qbp_put32(m, 50, (uint32_t)d.toc);
    const double b[] = {d.crs, d.crc, d.cus, d.cuc, d.cis, d.cic, d.idot, (double)d.sf1w4};
    for (int k = 0; k < 8; ++k)
        QPOSLIB_DBL_dbl2qbp(m + 52 + 3 * k, b[k]);
    qbp_put32(m, 76, d.age_s);
    m[78] = d.config;
    m[79] = d.acc_flag;
    m[80] = d.acc_25_30;
    m[81] = d.acc_15_24;
    m[82] = d.acc_6_14;
    m[83] = d.acc_0_5;
    m[84] = d.attr;
    m[85] = (uint16_t)d.validity;
    (void)QBP_RingSend(&QBP_epochRing, m);
    return 0;
}

int16_t sdb_ephe_qbp_SendNext(void) {
    // With no ephemeris at all the raw message goes out on each call, without regard to the
    // interval.
    if (g_sdb_ephe_Exist == 0) {
        db_sagps_sendEpheRaw(nullptr, nullptr);
        return 0;
    }
    if (g_sdb_EpheIntervalQbpSend == 0)
        return 0;
    if (++g_sdb_EpheIntervalQbpSendCounter < g_sdb_EpheIntervalQbpSend)
        return 0;
    g_sdb_EpheIntervalQbpSendCounter = 0;
    uint16_t prn = g_sdb_EphePrnQbpSend;
    if (prn < 1 || prn > 32)
        prn = 1;
    // Tries at most six PRNs per call. Starting at 30 it tries 30, 31, 32, 1, 2, 3, and if none
    // has a record the next call continues at 4.
    for (int k = 0; k < 6; ++k) {
        uint16_t tried = prn;
        prn = (uint16_t)(prn >= 32 ? 1 : prn + 1);
        SDB_EpheRecord* r = sdb_ephe_Query(tried, 3, 0, 8);
        if (r) {
            sdb_ephe_qbp_Send(r, sdb_qbp_EphMsg);
            break;
        }
    }
    g_sdb_EphePrnQbpSend = prn;
    return 0;
}
