// Test stand-ins for the database modules around subframe intake and
// ephemeris acceptance: a small ephemeris pool (slot choice by PRN and issue
// of data, query of the newest accepted record), the core's settings, and
// scripted almanac, configuration, integrity and channel-table answers.
// Weak: where the real module is linked it takes their place.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "mp_qt.h"
#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_si.h"

// Weak definitions may also repeat across translation units without a link error.
#define STANDIN_WEAK __attribute__((weak))

// ---- core ----
STANDIN_WEAK SDB_STATUS g_sdb_status;
STANDIN_WEAK uint32_t g_sdb_ephe_Exist;
STANDIN_WEAK uint32_t g_sdb_alm_Exist;
STANDIN_WEAK uint32_t g_db_epheEstimates[33];
STANDIN_WEAK uint16_t g_sdb_UraIndexMax = 14;
STANDIN_WEAK uint16_t g_sdb_AlmanacValidCount = 4;
// Core bookkeeping that the generic reset clears.
STANDIN_WEAK uint32_t g_db_epheTimeLeft[33];
STANDIN_WEAK uint16_t g_db_epheConfigTypeSrc[32];
STANDIN_WEAK uint32_t g_sdb_ephe_TypeSrcToe_table[33];
STANDIN_WEAK uint32_t g_db_epheErase[8];
STANDIN_WEAK uint32_t g_db_almErase[8];
STANDIN_WEAK uint16_t g_db_epheErased;
STANDIN_WEAK uint16_t g_db_almErased;
STANDIN_WEAK uint16_t g_sdb_AlmStoreBufferFree;
STANDIN_WEAK uint16_t g_sdb_AlmStoreIntervalCounter;
STANDIN_WEAK uint16_t g_sdb_dbgEpheErase[20];
STANDIN_WEAK uint16_t g_sdb_dbgChanged[6];
STANDIN_WEAK uint16_t g_sdb_dbgAlmErase[20];
STANDIN_WEAK uint16_t g_sdb_dbgTypeSrc[36];
STANDIN_WEAK uint16_t g_sdb_dbgEspErase[22];
STANDIN_WEAK uint16_t g_sdb_dbgSummary[20];
// PRN 1 sets bit 0 and PRN 32 sets bit 31; the range test keeps the shift count within 0 to 31.
STANDIN_WEAK void db_checkEventEphemerisArrive(uint16_t prn) {
    if (prn >= 1 && prn <= 32)
        g_sdb_ephe_Exist |= 1u << (prn - 1);
}

// ---- pool ----
STANDIN_WEAK SDB_EpheRecord Ec[SDB_EPHE_POOL];

namespace standin {
// The local static gives all users of the header one list. Nothing here empties it, so entries add
// up from test to test.
inline std::vector<std::pair<uint16_t, uint16_t>>& removals() {
    static std::vector<std::pair<uint16_t, uint16_t>> r;  // PRN, reason
    return r;
}
// Accepted means that no flag is left in the three words; the upper six bits of the first one do
// not count.
inline bool accepted(const SDB_EpheRecord* r) {
    return ((r->w[SDB_EW_N1] & 0x3FF) | r->w[SDB_EW_N2] | r->w[SDB_EW_N3]) == 0;
}
}  // namespace standin

STANDIN_WEAK void sdb_ephe_RecordInit(SDB_EpheRecord* r, uint16_t reason) {
    if (!r)
        return;
    // The removal is logged before the wipe, while the PRN is still known. A free slot has PRN 0
    // and logs nothing.
    if (r->w[SDB_EW_PRN] >= 1 && r->w[SDB_EW_PRN] <= 32)
        standin::removals().emplace_back(r->w[SDB_EW_PRN], reason);
    // Takes the record out of the store queue, which holds pointers into the pool; otherwise a
    // wiped record could still be sent to flash.
    int16_t q = sdb_ephe_QueueQuery(r);
    if (q >= 0)
        g_sdb_EpheStoreQueue[q] = nullptr;
    std::memset(r->w, 0, sizeof r->w);
    for (int k : {0, 1, 2, 4, 5, 50, 51, 52, 53, 54, 55})
        r->w[k] = 0xFFFF;
    r->w[3] = 0xFC00;
}

// Type 3 has a fixed interval, types 0 and 1 take whole hours from the fit flag and the ten-bit
// issue of data, for example 4 hours giving 14400 s. Other types return -1 and leave the output
// unwritten.
STANDIN_WEAK int16_t sdb_ephe_GetFitSeconds(const SDB_EpheRecord* r, uint32_t* s) {
    uint16_t type = SDB_ORIGIN_TYPE(r->w[SDB_EW_ORIGIN]);
    if (type == 3) {
        *s = 896;
        return 0;
    }
    if (type > 1)
        return -1;
    *s = (uint32_t)sdb_ephe_GetFitHoursBrdc((r->w[SDB_EW_STATUS] & SDB_ST_FIT_FLAG) ? 1 : 0,
                                            r->w[SDB_EW_IOD] & 0x3FF) * 3600u;
    return 0;
}
STANDIN_WEAK uint32_t sdb_ephe_GetAgeSeconds(const SDB_EpheRecord* r) {
    return sdb_rec_get32(r, SDB_EW_AGE);
}
STANDIN_WEAK SDB_EpheRecord* db_ephe_suframeCheck(SDB_SF_input*) { return nullptr; }
// Returns the record that already collects this data set, or else claims the first free slot. A
// full pool gives null: no older record is pushed out.
STANDIN_WEAK SDB_EpheRecord* sdb_ephe_GetRecordPtrBrdc(SDB_SF_input* in) {
    if (in->sf_id < 1 || in->sf_id > 3)
        return nullptr;
    SDB_EpheRecord* free_slot = nullptr;
    for (auto& r : Ec) {
        // Only eight bits of the issue are compared, because subframes 2 and 3 carry the 8-bit
        // IODE while subframe 1 has the 10-bit IODC. Issue 0x15A from subframe 1 thus meets 0x5A
        // from the others in one record.
        if (r.w[SDB_EW_PRN] == in->prn && (r.w[SDB_EW_IOD] & 0xFF) == (in->iod & 0xFF) &&
            SDB_ORIGIN_TYPE(r.w[SDB_EW_ORIGIN]) == SDB_ORIGIN_TYPE(in->origin))
            return &r;
        // The search goes on after a free slot is found, as a matching record may come later in
        // the pool.
        if (!free_slot && r.w[SDB_EW_PRN] == 0)
            free_slot = &r;
    }
    if (!free_slot)
        return nullptr;
    SDB_EpheRecord* r = free_slot;
    // The reset must come first, since it wipes the fields that are filled in below.
    sdb_ephe_RecordInit(r, 0);
    r->w[SDB_EW_PRN] = in->prn;
    r->w[SDB_EW_ORIGIN] = in->origin;
    r->w[SDB_EW_STATUS] = 0;
    sdb_rec_put32(r, SDB_EW_FIT, in->fit_s);
    sdb_rec_put32(r, SDB_EW_AGE, in->age_s);
    r->w[SDB_EW_IOD] |= (uint16_t)(in->iod & 0xFF);
    return r;
}
// Newest accepted record of the PRN.
STANDIN_WEAK SDB_EpheRecord* sdb_ephe_Query(uint16_t prn, uint16_t, uint16_t, uint16_t) {
    // The arguments after the PRN are ignored.
    SDB_EpheRecord* best = nullptr;
    for (auto& r : Ec) {
        if (r.w[SDB_EW_PRN] != prn || !standin::accepted(&r))
            continue;
        // toe counts 16 s units, 37800 to a week, so the sum orders records across the week end:
        // week 1590 with toe 37799 gives 60139799, and week 1591 with toe 0 gives 60139800. On a
        // tie the earlier slot stays.
        if (!best || (uint32_t)r.w[SDB_EW_WEEK_TOE] * 37800u + r.w[SDB_EW_TOE] >
                         (uint32_t)best->w[SDB_EW_WEEK_TOE] * 37800u + best->w[SDB_EW_TOE])
            best = &r;
    }
    // A successful query also sets the satellite's bit in g_sdb_ephe_Exist, so it is not a pure
    // read.
    if (best)
        db_checkEventEphemerisArrive(prn);
    return best;
}
STANDIN_WEAK int16_t db_ephe_getValidity(int16_t* state, const SDB_EpheRecord*) {
    *state = 0;
    return 0;
}
STANDIN_WEAK int16_t sdb_ephe_RemoveNbrdcPrn(uint16_t) { return 0; }
STANDIN_WEAK SDB_EpheRecord* sdb_ephe_Clean(void) { return nullptr; }
STANDIN_WEAK int16_t sdb_ephe_ReportUsage(const SDB_EpheRecord*) { return 0; }
STANDIN_WEAK int16_t db_epheEstimate_123(SDB_SF_input*) { return 0; }
STANDIN_WEAK int16_t db_epheEstimate_45(SDB_SF_input*) { return 0; }

// ---- position: a scripted orbit for the range checks. X = crs + crc *
// hours from the time of week `standin_t0_s`, Y = Z = 0; clock = af0. ----
STANDIN_WEAK uint32_t standin_t0_s;
STANDIN_WEAK int16_t SI_SVposGet(SDB_SI_request* rq, const SDB_EpheDecoded* d, uint16_t) {
    // Both times become doubles before the subtraction, so a time before the reference gives
    // negative hours instead of an unsigned wrap. With crs 15 and crc 10, two hours after it X is
    // 35.
    double hours = ((double)rq->tow_ms / 1000.0 - (double)standin_t0_s) / 3600.0;
    rq->x = d->crs + d->crc * hours;
    rq->y = 0.0;
    rq->z = 0.0;
    rq->dt = d->af0;
    // A negative eccentricity is the script's way to make the orbit fail; the position is written
    // even then.
    return d->e < 0 ? -1 : 0;
}

// ---- almanac, UTC/iono, configuration, integrity: scripted ----
STANDIN_WEAK SDB_AlmRecord Ac[32];
STANDIN_WEAK int16_t standin_alm_query = -1;
STANDIN_WEAK SDB_EpheDecoded standin_alm;
STANDIN_WEAK int16_t sdb_alm(SDB_SF_input*) { return 0; }
STANDIN_WEAK int16_t sdb_alm_Query(uint16_t, uint16_t) { return standin_alm_query; }
STANDIN_WEAK int16_t sdb_GetAlm(SDB_EpheDecoded* out, uint16_t prn, uint16_t) {
    *out = standin_alm;
    // One scripted almanac serves every satellite, so the PRN asked for replaces the scripted one.
    out->prn = (int16_t)prn;
    return 0;
}
STANDIN_WEAK void sdb_alm_Health(const uint32_t*, uint32_t, uint16_t) {}
STANDIN_WEAK void sdb_alm_RecordInit(SDB_AlmRecord* r, uint16_t) {
    for (auto& w : r->w)
        w = 0;
    // A test can tell a removed almanac by 0xFFFF in word 0. Unlike the ephemeris reset, this one
    // logs no reason.
    r->w[0] = r->w[1] = 0xFFFF;
}
STANDIN_WEAK int16_t sdb_alm_Store(uint16_t, uint16_t) { return 0; }
STANDIN_WEAK int16_t sdb_datasetEraseFlash(uint16_t, uint16_t) { return 0; }
STANDIN_WEAK void db_checkEventAlmanacRemove(uint16_t) {}
STANDIN_WEAK int16_t sdb_ui_Encode(const uint32_t*, uint32_t, uint16_t) { return 0; }
STANDIN_WEAK uint16_t g_sdb_IcdUraHealthAlert[SDB_RTM_WORDS];
STANDIN_WEAK uint16_t db_getSvConfigCode(uint16_t) { return 1; }
STANDIN_WEAK uint16_t db_getSvConfigCodeModifier(uint16_t) { return 0; }
STANDIN_WEAK uint16_t db_getSvConfigValidity(uint16_t) { return 0; }
STANDIN_WEAK void sdb_rtm_Store(void) {}
STANDIN_WEAK void sdb_svconfig_Store(void) {}
STANDIN_WEAK int16_t sdb_svconfig_Encode(const uint32_t*, uint32_t) { return 0; }
STANDIN_WEAK uint16_t standin_health_status[33];
STANDIN_WEAK void SDB_INT_SetHealthStatus(uint16_t prn, uint16_t, uint16_t value) {
    // Keeps the last value reported per PRN for the tests to read; the bound matches the 33
    // entries.
    if (prn <= 32)
        standin_health_status[prn] = value;
}
// Channel k holds the PRN in the low byte of its first word.
STANDIN_WEAK uint16_t MP_QT_searchChannel(uint16_t prn) {
    // Entries are 18 words long from word 4 on, so channel 2 is read at word 40. The result 255
    // means that no channel holds the PRN.
    for (uint16_t k = 0; k < 16; ++k)
        if ((MP_QT_data[4 + 18 * k] & 0xFF) == prn)
            return k;
    return 255;
}
