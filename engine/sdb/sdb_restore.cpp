// Satellite database restore: the read-backs of the monitoring record, UTC,
// ionosphere, the configuration code table and the suspect record, and the
// store acknowledgements.
#include "sdb_restore.h"

#include <cmath>
#include <cstring>

#include "agps_interface.h"
#include "krn_trace.h"
#include "nav_config.h"
#include "qposlib.h"
#include "sdb_accept.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_sf.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"
#include "ud_tm.h"

namespace {

// Current GPS time in seconds since week 0, or -1 when not known.
int64_t NowSeconds(void) {
    uint16_t week;
    uint32_t tow_ms;
    if (sdb_GetGpsWeekTow(&week, &tow_ms) != 0 &&
        (sdb_GetGpsWeek(&week) != 0 || sdb_GetGpsTow(&tow_ms) != 0))
        return -1;
    return (int64_t)week * 604800 + tow_ms / 1000u;
}

// A stored value that the page field it came from can hold: finite and
// within the range of a `bits`-wide two's-complement field scaled by
// 2^`exp`. A damaged section read back is ignored like an empty one.
bool FieldValue(double v, int bits, int exp) { return std::fabs(v) <= std::ldexp(1.0, bits - 1 + exp); }

bool UtcValuesOk(const QbpMsg* msg) {
    return FieldValue(QPOSLIB_DBL_qbp2dbl(msg + 10), 32, -30) &&   // A0
           FieldValue(QPOSLIB_DBL_qbp2dbl(msg + 13), 24, -50);     // A1
}

bool IonoValuesOk(const QbpMsg* msg) {
    static const int kAlphaExp[4] = {-30, -27, -24, -24};
    static const int kBetaExp[4] = {11, 14, 16, 16};
    for (int j = 0; j < 4; j++)
        if (!FieldValue(QPOSLIB_DBL_qbp2dbl(msg + 10 + 3 * j), 8, kAlphaExp[j]) ||
            !FieldValue(QPOSLIB_DBL_qbp2dbl(msg + 22 + 3 * j), 8, kBetaExp[j]))
            return false;
    return true;
}

}  // namespace

// ------------------------------------------------------------ read-backs

int16_t SDB_PutRtm(const uint16_t* record) {
    if (record == nullptr)
        return 0;
    const int64_t now = NowSeconds();
    if (now < 0)
        return 0;
    const int64_t stored = (int64_t)record[SDB_RTM_WEEK] * 604800 + (int64_t)record[SDB_RTM_TOW16] * 16;
    const int64_t age = now - stored;
    if (age < 0 || age >= 3600)
        return 0;
    // Only the monitor words of the PRNs: the live record keeps its own
    // time, changed mask and store counter.
    for (uint16_t prn = 1; prn <= SDB_PRN_MAX; prn++) {
        uint16_t& live = g_sdb_IcdUraHealthAlert[SDB_RTM_PRN(prn)];
        const uint16_t from = record[SDB_RTM_PRN(prn)];
        uint16_t out = live;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const uint16_t l = (uint16_t)((live >> shift) & 0xFu);
            const uint16_t s = (uint16_t)((from >> shift) & 0xFu);
            uint16_t n = l;
            if ((l & 0x7u) == 0) {
                n = s;
            } else if ((l & 0x8u) == (s & 0x8u)) {
                uint16_t count = (uint16_t)((l & 0x7u) + (s & 0x7u));
                n = (uint16_t)((l & 0x8u) | (count > 7 ? 7 : count));
            }
            out = (uint16_t)((out & ~(0xFu << shift)) | (n << shift));
        }
        live = out;
    }
    if (EXT_AG_interface.AG_rtmData != nullptr)
        (void)EXT_AG_interface.AG_rtmData();
    return 0;
}

int16_t SDB_PutUtc(QbpMsg* msg) {
    if (msg == nullptr || qbp_plen(msg) < 21)
        return 0;
    if (msg[7] == 0 && qbp_get32(msg, 8) == 0)
        return 0;
    const uint16_t source = msg[23];
    if ((source == 0 && !(CF_AL_data.sdb_flags & 0x2000u)) ||
        (source == 1 && !(CF_AL_data.sdb_flags & 0x1000u)))
        return 0;
    if (!UtcValuesOk(msg))
        return 0;
    db_utc_Put(msg);
    db_utc_Send();
    if (EXT_AG_interface.AG_utcParameters != nullptr)
        (void)EXT_AG_interface.AG_utcParameters();
    return 0;
}

void SDB_PutIono(QbpMsg* msg) {
    if (msg == nullptr || qbp_plen(msg) < 31)
        return;
    const uint16_t source = msg[7];
    if ((source == 0 && !(CF_AL_data.sdb_flags & 0x8000u)) ||
        (source == 1 && !(CF_AL_data.sdb_flags & 0x4000u)))
        return;
    if (!IonoValuesOk(msg))
        return;
    db_iono_Put(msg);
    db_iono_Send();
    if (EXT_AG_interface.AG_ionoParameters != nullptr)
        (void)EXT_AG_interface.AG_ionoParameters();
}

void SDB_StoreUtc(void) { db_utc_Store(); }
void SDB_StoreIono(void) { db_iono_Store(); }

int16_t SDB_PutSvcode(QbpMsg* msg) {
    if (msg == nullptr || qbp_plen(msg) < SDB_SVCODE_MSG_WORDS - 3)
        return 0;
    uint16_t* live = sdb_qbp_SvCodeMsg;
    live[6] = msg[6];
    qbp_put32(live, 8, qbp_get32(msg, 8));
    uint32_t sum = 0;
    uint32_t count = 0;
    for (uint16_t prn = 1; prn <= SDB_PRN_MAX; prn++) {
        const uint16_t* e = &msg[SDB_SVCODE_ENTRY(prn)];
        uint16_t* l = &live[SDB_SVCODE_ENTRY(prn)];
        l[0] = e[0];
        l[1] = e[1];
        qbp_put32(l, 2, qbp_get32(e, 2));
        QPOSLIB_DBL_dbl2qbp(l + 4, QPOSLIB_DBL_qbp2dbl(e + 4));
        QPOSLIB_DBL_dbl2qbp(l + 7, QPOSLIB_DBL_qbp2dbl(e + 7));
        uint16_t& h = g_sdb_AlmanacSvconfigHealth[prn];
        h = (uint16_t)((h & 0x01FFu) | ((e[0] & 0x7u) << 9) | (1u << 13));
        const int32_t diff = (int32_t)msg[6] - (int32_t)e[1];
        if (msg[6] != 0xFFFFu && e[1] != 0xFFFFu && diff >= -7 && diff <= 7) {
            sum += e[1];
            count++;
        }
    }
    if (count >= 10) {
        db.week_cycles = (uint16_t)(sum / count / 1024u);
        // The table's own week, not its cycle count: near a rollover the
        // count of the average week is a cycle off.
        sdb_WeekGiven((uint16_t)(sum / count), UD_TM_WREF_STORED);
    }
    return 0;
}

uint32_t SDB_PutSvsuspect(QbpMsg* msg) {
    if (msg == nullptr || qbp_plen(msg) < SDB_SVSUSPECT_MSG_WORDS - 3)
        return sdb_svsuspect_GetMask();
    uint16_t* live = sdb_qbp_SvSuspectMsg;
    live[6] = msg[6];
    qbp_put32(live, 8, qbp_get32(msg, 8));
    qbp_put32(live, 10, qbp_get32(msg, 10));
    return qbp_get32(live, 10);
}

int16_t SDB_AppProfHandler(QbpMsg* msg) {
    if (msg == nullptr || qbp_plen(msg) < 2)
        return 0;
    const uint16_t section = (uint16_t)(msg[3] & 0xFFu);
    if ((msg[4] & 0x7u) != 1)
        return 0;
    if (section == 5) {
        g_sdb_EpheStoreBufferFree = 1;
        (void)sdb_ephe_qbp_QueueStore();
    } else if (section == 6) {
        g_sdb_AlmStoreBufferFree = 1;
        (void)sdb_alm_qbp_QueueStore();
    }
    return 0;
}
