// Satellite position cache: orbit computation from a decoded ephemeris or
// almanac, the cache of the current epoch and the failure report.
#include "sdb_si.h"

#include <cstring>

#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qbp_msg.h"
#include "sbas_interface.h"
#include "sdb_core.h"
#include "ud_tm.h"
#include "ud_up.h"

// Gives position, velocity and clock correction of a GPS satellite: it picks a usable decoded
// dataset, runs SI_SVposGet on it and copies both into one entry. Kind 1 results at the current
// time go into the shared array cache, where later requests find them; other results go into the
// single cache_temp, which the next such request overwrites. Entries carry no expiry, so
// SDB_SI_cacheClear has to run when the epoch changes. Orbit failures gather in a mask that
// SI_Track sends; both clear functions drop that mask, so SI_Track has to run before them for a
// failure to be reported.
#define SI_UNC_LIMIT 10000000u

// Built once: id 0x0603, sender port 3, 3 payload words, sub-id 18.
uint16_t si_qbp_debug[SDB_SI_DEBUG_WORDS] = {QBPMSG_DEBUG_DATA, QBP_PORT_NAV, 3, 18, 0, 0};

static SDB_SI_entry cache[SDB_SI_CACHE_SIZE];
static SDB_SI_entry cache_temp;

// PRNs whose orbit failed since the last report or clear; the message gets
// the mask when it is sent, so the bus keeps it after the clear.
static uint32_t si_failures;

static uint32_t si_failMask(void) { return si_failures; }
static void si_setFailMask(uint32_t mask) { si_failures = mask; }

// Zeroing prn is enough to free an entry: lookups match on prn, and SDB_SI_SVPos wipes an entry
// before filling it.
void SDB_SI_cacheClear(void) {
    for (int i = 0; i < SDB_SI_CACHE_SIZE; i++)
        cache[i].prn = 0;
    si_setFailMask(0);
}

void si_Clear(void) {
    memset(cache, 0, sizeof cache);
    memset(&cache_temp, 0, sizeof cache_temp);
    si_setFailMask(0);
}

void SI_Track(void) {
    if (si_failMask() != 0) {
        qbp_put32(si_qbp_debug, 4, si_failMask());
        (void)QBP_RingSend(&QBP_epochRing, si_qbp_debug);
        si_setFailMask(0);
    }
}

// Dataset of one step: 0 found with health 0, -1 otherwise.
static int si_dataset(uint16_t prn, int32_t step, SDB_EpheDecoded* d) {
    memset(d, 0, sizeof *d);
    switch (step) {
    case 0x000:
    case 0x200:
    case 0x300:
        if (SDB_GetAlm(d, prn) != 0)
            return -1;
        break;
    case 0x500:
    case 0x7FFF:
        if (SDB_GetEphe(d, prn) != 0)
            return -1;
        break;
    default:
        return -1;
    }
    // An unhealthy dataset counts as missing, so the caller's search goes on to the next step.
    return d->health == 0 ? 0 : -1;
}

// Kind 0 starts at 0x000 and tries the almanac at 0x000, 0x200 and 0x300, then the ephemeris at
// 0x500 and 0x7FFF. Kind 1 starts at 0x500 and so never falls back to an almanac. The steps in
// between have no dataset and simply fail.
static int32_t si_nextStep(int32_t step) {
    if (step == 0x600)
        return 0x7FFF;
    return step + 0x100;
}

SDB_SI_entry* SDB_SI_SVPos(uint16_t prn, int32_t kind, const SDB_SI_time* time, double transit_ms,
                           uint16_t tag) {
    if (prn == 0 || prn > 32 || time == nullptr || (time->time_mode != 0 && time->time_mode != 1))
        return nullptr;
    if (kind != 1)
        kind = 0;
    // A hit is matched on the PRN alone. The request's kind, transit_ms, tag and epoch are
    // ignored, so a kind 0 request can get a kind 1 result.
    if (time->time_mode == 0) {
        for (int i = 0; i < SDB_SI_CACHE_SIZE; i++)
            if (cache[i].prn == prn)
                return &cache[i];
    }

    SDB_EpheDecoded d;
    int32_t step = kind == 1 ? 0x500 : 0x000;
    for (;;) {
        if (si_dataset(prn, step, &d) == 0)
            break;
        if (step == 0x7FFF)
            return nullptr;
        step = si_nextStep(step);
    }

    SDB_SI_request rq;
    memset(&rq, 0, sizeof rq);
    rq.kind = kind;
    rq.transit_ms = transit_ms;
    rq.time_mode = time->time_mode;
    if (time->time_mode == 1) {
        rq.week = time->week;
        rq.tow_ms = time->tow_ms;
        rq.tow_sub_ms = time->tow_sub_ms;
    } else {
        rq.week = UD_TM_data.current.week;
        rq.tow_ms = UD_TM_data.current.tow_ms;
        rq.tow_sub_ms = UD_TM_data.current.tow_frac;
    }
    rq.uncertainty = (int32_t)UD_TM_data.current.uncertainty;
    rq.epoch = time->epoch;
    // Only a refused orbit sets a bit, PRN 3 giving 0x4; a satellite without a usable dataset has
    // returned null earlier and is not reported.
    if (SI_SVposGet(&rq, &d, tag) != 0) {
        si_setFailMask(si_failMask() | (1u << (prn - 1)));
        return nullptr;
    }

    // A kind 1 result also lands here when the array is full, so callers must copy what they need
    // before the next request.
    SDB_SI_entry* out = &cache_temp;
    if (kind == 1 && time->time_mode == 0) {
        for (int i = 0; i < SDB_SI_CACHE_SIZE; i++)
            if (cache[i].prn == 0) {
                out = &cache[i];
                break;
            }
    }
    memset(out, 0, sizeof *out);
    out->prn = prn;
    out->tag = tag;
    out->time_mode = rq.time_mode;
    out->week = rq.week;
    out->tow_ms = rq.tow_ms;
    out->tow_sub_ms = rq.tow_sub_ms;
    out->uncertainty = rq.uncertainty;
    out->epoch = rq.epoch;
    out->kind = kind;
    out->step = step;
    out->source_type = d.source_type;
    out->source = d.source;
    out->attr = d.attr;
    out->validity = (int32_t)d.validity;
    out->ura = d.ura;
    out->sf1w4 = d.sf1w4;
    out->acc_flag = d.acc_flag;
    out->acc_25_30 = d.acc_25_30;
    out->acc_15_24 = d.acc_15_24;
    out->acc_6_14 = d.acc_6_14;
    out->acc_0_5 = d.acc_0_5;
    out->age_s = (int32_t)d.age_s;
    out->r = rq.r;
    out->x = rq.x;
    out->y = rq.y;
    out->z = rq.z;
    out->vx = rq.vx;
    out->vy = rq.vy;
    out->vz = rq.vz;
    out->dt = rq.dt;
    return out;
}

// PRN 0 is refused because it would match a free entry.
SDB_SI_entry* SDB_SI_cacheGet(uint16_t prn) {
    if (prn == 0)
        return nullptr;
    for (int i = 0; i < SDB_SI_CACHE_SIZE; i++)
        if (cache[i].prn == prn)
            return &cache[i];
    return nullptr;
}

int16_t SDB_SI_SVPosAvailable(uint16_t prn) {
    if (prn == 0 || prn > 32)
        return -1;
    // The uncertainty counts units of 10 ns, so the limit is 0.1 s.
    if (UD_TM_data.current.uncertainty > SI_UNC_LIMIT)
        return -2;
    if (SDB_QueryEphe(prn) != 0)
        return -3;
    return 0;
}

int16_t SDB_SI_SV_latLon(uint16_t prn, UD_position* position) {
    UD_UP_clearPosition(position);
    if (prn >= 1 && prn <= 32) {
        SDB_SI_time t;
        memset(&t, 0, sizeof t);
        t.time_mode = 0;
        t.epoch = UD_TM_data.current.epoch_ms;
        // The ephemeris comes first; only if it fails does kind 0 bring in the almanac.
        SDB_SI_entry* s = SDB_SI_SVPos(prn, 1, &t, SDB_SI_TRANSIT_DEFAULT_MS, 9);
        if (s == nullptr)
            s = SDB_SI_SVPos(prn, 0, &t, SDB_SI_TRANSIT_DEFAULT_MS, 8);
        if (s == nullptr)
            return -1;
        position->x = s->x;
        position->y = s->y;
        position->z = s->z;
        UD_UP_calcLlaFromXyz(position);
        return 0;
    }
    if (prn >= 120 && prn <= 138 && EXT_SBAS_interface.SBAS_get_almanac != nullptr) {
        SBAS_GEO_ALMANAC a;
        memset(&a, 0, sizeof a);
        if ((uint16_t)EXT_SBAS_interface.SBAS_get_almanac(prn, &a) != 0) {
            position->x = a.x;
            position->y = a.y;
            position->z = a.z;
            UD_UP_calcLlaFromXyz(position);
            return 0;
        }
    }
    return -1;
}

