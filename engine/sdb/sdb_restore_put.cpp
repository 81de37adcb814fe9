// Satellite database restore: ephemerides and almanacs read back from
// flash or converted by the features put into the pools, with the
// consistency checks between the two.
#include <cstring>

#include "agps_interface.h"
#include "krn_trace.h"
#include "sdb_accept.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_restore.h"
#include "sdb_sf.h"
#include "ud_tm.h"

namespace {

const uint16_t kReasonEpheVsAlm = 37;
const uint16_t kReasonAlmVsEphe = 38;
const uint16_t kReasonAlmWeekState = 9;

void db_assert(int line) { QPOS_AssertHandler((uint16_t)line, "db", 3); }

inline bool PrnOk(uint16_t prn) { return prn >= 1 && prn <= SDB_PRN_MAX; }

}  // namespace

// ------------------------------------------------------------ ephemeris

int16_t db_ephe_vs_alm_check(const SDB_EpheRecord* record) {
    const uint16_t prn = record->w[SDB_EW_PRN];
    if (!PrnOk(prn)) {
        db_assert(__LINE__);
        return -1;
    }
    if (sdb_alm_Query(prn, 1) != 0)
        return 0;
    if (sdb_GetAlm(&g_sdb_AlmTmp, prn, 1) != 0) {
        db_assert(__LINE__);
        return 0;
    }
    if ((Ac[prn - 1].w[4] >> 8) < g_sdb_AlmanacValidCount)
        return 0;
    SDB_SfWords sf[3];
    if (sdb_ephe_Decode(sf, record) != prn) {
        db_assert(__LINE__);
        return -1;
    }
    sdb_ephe_Decode2(&g_sdb_EphTmp, sf, record);
    g_sdb_EphTmp.prn = (int16_t)prn;
    return sdb_AERangeCheck(&g_sdb_AlmTmp, &g_sdb_EphTmp, 0, 1);
}

int16_t SDB_PutEphe(const uint16_t* record) {
    if (record == nullptr)
        return -1;
    SDB_EpheRecord in;
    memcpy(in.w, record, sizeof in.w);
    // A record whose full week lies outside the plausible bound is corrupt.
    const bool weeks_derived = (in.w[SDB_EW_N1] & SDB_N1_WEEKS) == 0;
    if (weeks_derived && !UD_TM_WeekPlausible(in.w[SDB_EW_WEEK_TOE]))
        return -1;
    // Only a record that passes its checks gives its week as a reference;
    // one the pool finds no place for (no time yet, or a time it does not
    // fit) is judged by its own checks.
    const bool week_ok = weeks_derived && PrnOk(in.w[SDB_EW_PRN]) && sdb_ephe_IsComplete(&in);
    SDB_EpheRecord* slot = sdb_ephe_GetRecordPtrFsh(&in);
    if (slot == nullptr) {
        if (week_ok)
            sdb_WeekGiven(in.w[SDB_EW_WEEK_TOE], UD_TM_WREF_STORED);
        return -1;
    }
    *slot = in;
    if (db_ephe_vs_alm_check(slot) != 0) {
        sdb_ephe_RecordInit(slot, kReasonEpheVsAlm);
        return 0;
    }
    if (week_ok)
        sdb_WeekGiven(in.w[SDB_EW_WEEK_TOE], UD_TM_WREF_STORED);
    // The pool compares times within a cycle: a record whole cycles from
    // the engine's week is not kept.
    uint16_t week;
    if (weeks_derived && sdb_GetGpsWeek(&week) == 0 && UD_TM_WeeksContradict(week, slot->w[SDB_EW_WEEK_TOE])) {
        sdb_ephe_RecordInit(slot, SDB_RM_OUTSIDE_FIT);
        return 0;
    }
    const uint16_t prn = slot->w[SDB_EW_PRN];
    if (sdb_ephe_Query(prn, SDB_Q_ANY, SDB_Q_AGE_ABS, 13) != nullptr) {
        db_checkEventEphemerisArrive(prn);
        if (EXT_AG_interface.AG_newEphemeris != nullptr)
            (void)EXT_AG_interface.AG_newEphemeris(slot, 0);
    }
    return 0;
}

// ------------------------------------------------------------ almanac

int16_t db_alm_vs_ephe_check(const SDB_AlmRecord* almanac) {
    const uint16_t prn = (uint16_t)(almanac->w[4] & 0x3Fu);
    if (!PrnOk(prn)) {
        db_assert(__LINE__);
        return 0;
    }
    if (sdb_alm_Query(prn, 1) != 0)
        return 0;
    if (sdb_GetAlm(&g_sdb_AlmTmp, prn, 1) != 0) {
        db_assert(__LINE__);
        return 0;
    }
    int16_t removed = 0;
    for (auto& r : Ec) {
        if (r.w[SDB_EW_PRN] != prn || !sdb_ephe_IsComplete(&r))
            continue;
        SDB_SfWords sf[3];
        if (sdb_ephe_Decode(sf, &r) != prn)
            continue;
        sdb_ephe_Decode2(&g_sdb_EphTmp, sf, &r);
        g_sdb_EphTmp.prn = (int16_t)prn;
        if (sdb_AERangeCheck(&g_sdb_AlmTmp, &g_sdb_EphTmp, 0, 1) == -1) {
            sdb_ephe_RecordInit(&r, kReasonAlmVsEphe);
            removed++;
        }
    }
    return removed;
}

void SDB_PutAlm(uint16_t prn, const uint16_t* record) {
    if (!PrnOk(prn) || record == nullptr) {
        db_assert(__LINE__);
        return;
    }
    SDB_AlmRecord& slot = Ac[prn - 1];
    memcpy(slot.w, record, sizeof slot.w);
    if (slot.w[5] & 0x30u) {
        (void)db_alm_vs_ephe_check(&slot);
        db_checkEventAlmanacArrive(prn);
    } else {
        sdb_alm_RecordInit(&slot, kReasonAlmWeekState);
        db_assert(__LINE__);
    }
}
