// Fuzz target of the assistance inputs: 0x0302 messages of any content and
// length through AG_receiveMessage / AG_processMessage, mixed with time
// commands 0x0214, port configurations 0x0401, storage answers 0x020C /
// 0x0502, acquisition reports and track epochs. The engine around the
// feature is replaced by stand-ins that trap on values the feature must
// have checked (calendar dates, times of week, PRNs, list entries).
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ag_data.h"
#include "agps_proto.h"
#include "krn_trace.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "nmea_upcalls.h"
#include "protocol_package.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_sv.h"
#include "rm_xo.h"
#include "sdb_core.h"
#include "sdb_restore.h"
#include "sdb_sf.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"
#include "tm_conv.h"
#include "ud_tm.h"
#include "ud_up.h"

// Aborts on true, which ends the process and makes the fuzzer report the current input as a crash.
// Callers pass the condition that must not hold.
static void trap(bool bad) {
    if (bad)
        abort();
}

// ---- runtime and frame
uint32_t Trace_LogLevel = 0xFFFFFFFFu;
// One buffer serves all trace lines, so each message overwrites the one before.
static char g_text[QPOS_DBGMSG_TEXT_MAX + 8];
char* QPOS_InitCurrentDbgMsg(int* slot) {
    *slot = 0;
    return g_text;
}
void QPOS_SendCurrentDbgMsg(int) {}
// The text is really formatted, so every argument is read as its format says; vsnprintf cuts a
// long line to the buffer.
void QPOS_DbgMsgV(const char* fmt, va_list ap) { vsnprintf(g_text, sizeof g_text, fmt, ap); }
uint32_t QPOS_getms(void) { return 1000; }
// A message of 64 words in total passes, one of 65 aborts.
void QBP_SendQbpMsg(QbpMsg* m) { trap(qbp_total_words(m) > 64); }
int AGPS_proto_activate(void) { return 0; }
void AGPS_responseNativeAck(uint16_t, uint16_t* msg, uint16_t, uint16_t, uint16_t) { msg[0] = 0; }
void AGPS_3GPP_OUT_QBP_SendQbpMsg(QbpMsg* m) { QBP_SendQbpMsg(m); }
void PROTOCOL_complete_switch(uint16_t, uint16_t) {}
int USER_protocol_decoder(uint16_t, QbpMsg*) { return -1; }

// ---- time and position
UD_TM_DATA UD_TM_data;
TM_INTERNAL TM_internal_data;
// The caller starts from the current time and changes only what its message carries; the source
// alone is replaced here.
void UD_TM_InitStruct(UD_TM_time* s, uint16_t source) {
    *s = UD_TM_data.current;
    s->source = source;
}
// A time of week must lie below one week unless it is the unknown marker. An accepted time becomes
// the current one, so later messages of the same input work against it.
void UD_TM_SetTime(UD_TM_time* s) {
    trap(s->tow_ms != UD_TM_TOW_UNKNOWN && s->tow_ms >= UD_TM_MS_PER_WEEK);
    UD_TM_data.current = *s;
}
// Only a ten-bit week may arrive here: 52 becomes 2100, while 1024 aborts.
uint16_t UD_TM_ExtendWeek(uint16_t w) {
    trap(w > 1023);
    return (uint16_t)(2048 + w);
}
bool UD_TM_WeekRefused(uint16_t week, uint16_t) { return !UD_TM_WeekPlausible(week); }
int32_t UD_TM_PlatformEpochToEpoch(void) { return 5000; }
void TM_UTCcorr(void) {}
void TM_UTCtoGPS(const UD_UTC_calendar* c, uint16_t* week, uint32_t* tow) {
    static const uint8_t dim[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first, so the index into dim stays within 0 to 11. February has 29 days
    // whatever the year, so only 30 February and later abort. The ms field holds the seconds too,
    // hence its limit of 60000.
    trap(c->month < 1 || c->month > 12 || c->day < 1 || c->day > dim[c->month - 1] || c->hour > 23 ||
         c->minute > 59 || c->ms >= 60000 || c->year > 99);
    *week = 2400;
    *tow = 0;
}
UD_UP_DATA UD_UP_data;
void UD_UP_calcSinCosFromLla(UD_position*) {}
void UD_UP_calcXyzFromLla(UD_position*) {}
// Geodetic form: the height above a sphere.
void UD_UP_calculateDatum(const UD_position* p, double* out, uint16_t) {
    out[0] = out[1] = 0.0;
    out[2] = std::sqrt(p->x * p->x + p->y * p->y + p->z * p->z) - 6371000.0;
}
// The cast assigns only the UD_position part; the other members of UD_UP_data keep their values.
void UD_UP_setPosition(UD_position* p, uint16_t) { static_cast<UD_position&>(UD_UP_data) = *p; }
double UD_UP_spaceDiagonal(double x1, double y1, double z1, double x2, double y2, double z2) {
    return std::sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2) + (z1 - z2) * (z1 - z2));
}
CF_AL_DATA CF_AL_data;
NAV_STATE NavState;

// ---- satellite database
SDB_STATUS g_sdb_status;
static SDB_UTC g_utc;
static SDB_IONO g_iono;
// The result follows the message content, so the fuzzer can reach the caller's handling of each
// value from 0 to -3. Ten words whose XOR ends in binary 10 give -2.
int16_t SDB_Subframe(SDB_SF_input* in) {
    trap(in->prn < 1 || in->prn > 32);
    uint32_t x = 0;
    for (int k = 0; k < 10; ++k)
        x ^= in->words[k];
    return (int16_t)-(int16_t)(x & 3);
}
int16_t sdb_GetGpsWeek(uint16_t* w) {
    *w = 2400;
    return 0;
}
// The code varies with the PRN from 0 to 7: PRN 8 gives 0, PRN 13 gives 5.
uint16_t DB_getSvConfigCode(uint16_t prn) { return (uint16_t)(prn & 7); }
uint16_t DB_getSvConfigCodeModifier(uint16_t) { return 0; }
uint16_t DB_getSvConfigValidity(uint16_t) { return 1; }
SDB_UTC* SDB_GetUtcPtr(void) { return &g_utc; }
SDB_IONO* SDB_GetIonoPtr(void) { return &g_iono; }
void SDB_StoreUtc(void) {}
void SDB_SendUtc(void) {}
void SDB_StoreIono(void) {}
void SDB_SendIono(void) {}
int16_t SDB_QueryEphe(uint16_t prn) {
    trap(prn < 1 || prn > 32);
    return -1;
}
int16_t SDB_QueryAlm(uint16_t prn) {
    trap(prn < 1 || prn > 32);
    return -1;
}

// ---- receiver
uint16_t MP_QT_data[MP_QT_WORDS];
static uint16_t g_sat[16];
QbpMsg* RM_GC_getSat(void) { return QBP_InitQbpMsg(g_sat, 16, QBPMSG_GC_SAT_SEARCH, QBP_PORT_NAV); }
// The satellite mask at word 14 must have exactly one bit set. Clearing the lowest bit must leave
// nothing: 0x08 & 0x07 is 0 and passes, 0x0C & 0x0B is 0x08 and aborts.
void RM_GC_sendSat(QbpMsg* r) {
    uint32_t mask = qbp_get32(r, 14);
    trap(mask == 0 || (mask & (mask - 1)) != 0);
}
void RM_GC_sendCmd(uint16_t, uint16_t, int32_t) {}
int16_t RM_XO_push_clk_offs_unc(int32_t, uint16_t, uint16_t) { return 0; }
void RM_XO_forceUpdate(uint16_t) {}
void RM_IM_process_control(uint32_t) {}
void RM_EV_handleControlStop(void) {}
void RM_AQ_startup(void) {}
uint16_t RM_SV_get_status(void) { return 0x40; }
static uint32_t vis(void) { return 0x0F0F0F0Fu; }
static uint16_t dop(uint16_t prn, int32_t* out) {
    trap(prn < 1 || prn > 32);
    out[0] = -123456;
    out[1] = 500000;
    return 1;
}
static uint16_t cph(uint16_t prn, RM_AQ_codePhase* q) {
    trap(prn < 1 || prn > 32);
    q->code_phase = 7;
    q->bit_edge_ms = 3;
    q->window = 9;
    return 1;
}
RM_AQ_SV_CALLS RM_AQ_sv = {vis, vis, dop, nullptr, nullptr, cph, nullptr, nullptr};

// Each message: a selector byte, a length byte, then that many words.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer calls this function many times in one process, so activation is done once, before
    // the first call through EXT_AG_interface.
    static bool started = false;
    if (!started) {
        AGPS_activate();
        started = true;
    }
    EXT_AG_interface.AG_clearExtraConf();
    EXT_AG_interface.AG_AQ_init(0);
    // An earlier input may have set the time through UD_TM_SetTime; without this reset a crash
    // could depend on inputs other than the reported one.
    UD_TM_data.current.tow_ms = UD_TM_TOW_UNKNOWN;
    UD_TM_data.current.week = UD_TM_WEEK_UNKNOWN;
    UD_TM_data.current.uncertainty = 1000;
    UD_UP_data.uncertainty = 100.0;
    NavState.mode = (size & 1) ? NAV_MODE_FIX_VALID : 0;   // with and without a fix
    CF_AL_data.acq_mode = 1;
    size_t pos = 0;
    while (pos + 2 <= size) {
        // The remainder keeps n within 0 to 124, so with the three header words at most 127 of the
        // 128 words are used. A length byte of 255 gives 5.
        uint8_t sel = data[pos], n = (uint8_t)(data[pos + 1] % 125);
        pos += 2;
        uint16_t m[128] = {0};
        uint16_t words = (uint16_t)(n + 3);
        // Words are read high byte first, and only while both bytes are there. When the input runs
        // out, the remaining words stay 0.
        for (uint16_t k = 3; k < words && pos + 1 < size; ++k, pos += 2)
            m[k] = (uint16_t)((data[pos] << 8) | data[pos + 1]);
        // The length word states n even if the input ended early.
        m[QBP_W_PLEN] = n;
        // The top three selector bits become the top three flag bits: selector 0xA1 gives flags
        // 0xA000 and case 1.
        m[QBP_W_FLAGS] = (uint16_t)((sel & 0xE0u) << 8);
        switch (sel & 0x7) {
        case 0:
        case 1: {
            m[QBP_W_ID] = QBPMSG_PROTO_AGPS_IN;
            AG_MSG_STATUS st;
            // The status filled in on receipt is what the processing step works from, so the two
            // calls must stay in this order.
            EXT_AG_interface.AG_receiveMessage(m, &st);
            EXT_AG_interface.AG_processMessage(&st);
            break;
        }
        case 2:
            m[QBP_W_ID] = QBPMSG_DATA_TIME_ASSIST;
            EXT_AG_interface.AG_processAssistTime(m);
            break;
        case 3:
            m[QBP_W_ID] = QBPMSG_CFG_OUTPUT;
            EXT_AG_interface.AG_configOutput(m);
            break;
        case 4:
            EXT_AG_interface.AG_process_app_data(m);
            EXT_AG_interface.AG_responseError(m);
            break;
        case 5:
            // Four bytes are two words, m[3] and m[4]; they must be in place before the handler
            // runs. Selector bit 3 then chooses its second argument, 10 or 8.
            memcpy(MP_QT_data + MP_QT_W_ACQ_FAIL, m + 3, 4);
            (void)EXT_AG_interface.AG_acqHandler(m, (int16_t)((sel & 8) ? 10 : 8));
            break;
        case 6:
            // The whole array is copied, header words included, so the track handler sees fuzzed
            // data throughout.
            memcpy(MP_QT_data, m, sizeof m);
            EXT_AG_interface.AG_trackHandler();
            EXT_AG_interface.AG_timebaseMsgHandler(m);
            break;
        default:
            EXT_AG_interface.AG_sendMeasurementLocation(m);
            EXT_AG_interface.AG_responseVersion(m);
            (void)AG_newAlmanac(m[3]);
            break;
        }
    }
    return 0;
}
