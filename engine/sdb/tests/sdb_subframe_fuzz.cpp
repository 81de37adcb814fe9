// libFuzzer target of the subframe intake: the input is a run of chip
// subframe messages 0x0202 (64 bytes each, big-endian words as on the chip
// link) after an 8-byte prologue that sets the engine's week and time of
// week, the data-source flags and the tracker channel of each PRN. Every
// message goes through the subframe buffer, checks, record encoding and
// acceptance; between messages the ephemeris send and re-acceptance run.
// The pool, almanac and configuration modules are the test stand-ins; time
// keeping and the bus are minimal stand-ins below.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agps_interface.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qposlib.h"
#include "sdb_ephe_standins.h"
#include "sdb_sf.h"
#include "sdb_utc.h"
#include "ud_tm.h"

// ---- minimal stand-ins of time keeping, the bus and the settings ----
UD_TM_DATA UD_TM_data;
CF_AL_DATA CF_AL_data;
EXT_AG_INTERFACE EXT_AG_interface;
uint16_t MP_QT_data[MP_QT_WORDS];

void UD_TM_InitStruct(UD_TM_time* s, uint16_t source) {
    *s = UD_TM_data.current;
    s->uncertainty = UD_TM_UNC_UNKNOWN;
    s->quality = 0;
    s->source = source;
}
// As the time keeping: a week outside the plausible bound is never taken.
void UD_TM_SetTime(UD_TM_time* s) {
    if (s->week != UD_TM_WEEK_UNKNOWN && UD_TM_WeekPlausible(s->week))
        UD_TM_data.current.week = s->week;
}
uint16_t UD_TM_weekRank = 0xFFFFu;
uint16_t UD_TM_ReferenceWeek(void) { return UD_TM_data.current.week; }
void UD_TM_ForgetWeek(void) { UD_TM_data.current.week = UD_TM_WEEK_UNKNOWN; }
void UD_TM_MoveWeek(uint16_t week, uint16_t) {
    if (UD_TM_data.current.week != UD_TM_WEEK_UNKNOWN && UD_TM_WeekPlausible(week))
        UD_TM_data.current.week = week;
}
uint16_t UD_TM_ExtendWeekRanked(uint16_t week10, uint16_t* rank) {
    uint16_t ref = UD_TM_data.current.week;
    *rank = ref == UD_TM_WEEK_UNKNOWN ? UD_TM_WREF_GUESS : UD_TM_WREF_OWN;
    return ref == UD_TM_WEEK_UNKNOWN ? (uint16_t)(2048 + (week10 & 1023)) : UD_TM_ExtendWeekNear(week10, ref);
}
bool UD_TM_NoteWeekReference(uint16_t, uint16_t) { return false; }
uint16_t UD_TM_OwnWeekRank(void) { return UD_TM_WREF_OWN; }
void UD_TM_WeekReferencesInit(void) {}
SDB_DbBlock db;
SDB_UiRecord UIc;
uint16_t* QBP_InitQbpMsg(uint16_t* buf, uint16_t words, uint16_t id, uint16_t sender) {
    std::memset(buf, 0, (size_t)words * 2);
    buf[0] = id;
    buf[1] = sender & 0x1F;
    buf[2] = (uint16_t)(words - 3);
    return buf;
}
void QBP_SendQbpMsg(uint16_t* msg) {
    // Every message sent lies whole in its buffer: touch its last word.
    volatile uint16_t last = msg[msg[2] + 2];
    (void)last;
}
// Nothing stays queued: no buffer is held, the rings give theirs at once.
int QBP_BufferHeld(const QbpMsg*) { return 0; }
QBP_MSG_RING QBP_epochRing;
int QBP_RingSend(QBP_MSG_RING*, const QbpMsg* msg) {
    QBP_SendQbpMsg(const_cast<uint16_t*>(msg));
    return 0;
}
int16_t QPOSLIB_DBL_dbl2qbp(uint16_t* out, double v) {
    out[0] = out[1] = out[2] = (uint16_t)(v != v);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    for (auto& r : Ec) {
        r.w[SDB_EW_PRN] = 0;
        sdb_ephe_RecordInit(&r, 0);
    }
    standin::removals().clear();
    sdb_accept_Init();
    db_initGeneric();
    std::memset(g_sdb_IcdUraHealthAlert, 0, sizeof g_sdb_IcdUraHealthAlert);
    std::memset(MP_QT_data, 0, sizeof MP_QT_data);
    std::memset(Ac, 0, sizeof Ac);
    g_sdb_ephe_Exist = 0;
    UD_TM_data.current.week = (data[0] & 1) ? UD_TM_WEEK_UNKNOWN : (uint16_t)(1500 + data[1] * 4);
    UD_TM_data.current.tow_ms = (data[0] & 2) ? UD_TM_TOW_UNKNOWN
                                              : ((uint32_t)data[2] << 16 | data[3] << 8) * 37u %
                                                    604800000u;
    UD_TM_data.current.epoch_ms = (int32_t)data[4] * 1000;
    CF_AL_data.sdb_flags = (uint16_t)(data[5] << 8 | data[6]);
    g_sdb_EpheIntervalQbpSend = data[7] & 3;
    data += 8;
    size -= 8;
    while (size >= 64) {
        uint16_t msg[32];
        for (int k = 0; k < 32; ++k)
            msg[k] = (uint16_t)(data[2 * k] << 8 | data[2 * k + 1]);
        msg[0] = QBPMSG_SUBFRAME;
        msg[2] = 29;
        // The message's PRN tracked on channel (PRN mod 16) in state 6 or 7.
        uint16_t prn = msg[3] & 0xFF;
        uint16_t ch = prn % 16;
        MP_QT_data[4 + 18 * ch] = prn;
        MP_QT_data[MP_QT_ENTRY(ch) + MP_QT_W_LOSS] = (uint16_t)((6 + (msg[1] & 1)) << 8);
        sdb_msgBuffering(&g_sdb_SfPtrs, msg);
        sdb_subframeBatch(&g_sdb_SfPtrs);
        sdb_resetSubframePtrs(&g_sdb_SfPtrs);
        if (msg[1] & 2)
            sdb_ephe_qbp_SendNext();
        if (msg[1] & 4)
            sdb_ephe_StoreAll(0);
        if (msg[1] & 8)
            g_sdb_EpheStoreBufferFree = 1, sdb_ephe_qbp_QueueStore();
        data += 64;
        size -= 64;
    }
    return 0;
}
