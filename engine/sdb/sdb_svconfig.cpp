// Satellite configuration code table, page 25 configuration repetition,
// orbital-plane check, suspect record and real-time monitoring record with
// their flash requests.
#include "sdb_svconfig.h"

#include <cmath>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qposlib.h"
#include "sdb_sf.h"
#include "ud_tm.h"

// Keeps a configuration code, its validity and a reference orbital node for each GPS satellite,
// beside a suspect mask and a monitoring record, and builds the flash messages that store or erase
// them. Codes from almanac pages go through sdb_svconfig_Encode, which passes one to
// db_updateSvConfig only after seven equal readings; db_svtype_check holds a new ephemeris against
// the stored node. The code table and the suspect mask live inside their outgoing messages, so a
// setter changes what the next store sends but sends nothing itself. The Init functions have to
// run before these messages are read or stored.
QBP_RING_FITS(SDB_SVCODE_MSG_WORDS, QBP_STORE_RING_WORDS);
QBP_RING_FITS(SDB_SVSUSPECT_MSG_WORDS, QBP_STORE_RING_WORDS);
QBP_RING_FITS(SDB_RTM_STORE_WORDS, QBP_STORE_RING_WORDS);

uint16_t sdb_qbp_SvCodeMsg[SDB_SVCODE_MSG_WORDS];
uint16_t sdb_qbp_SvSuspectMsg[SDB_SVSUSPECT_MSG_WORDS];
uint16_t g_sdb_IcdUraHealthAlert[SDB_RTM_WORDS];
// Indexed by PRN. Bits 13-15 count equal readings and bits 9-11 hold the last code read;
// sdb_svconfig_Encode carries the low nine bits over unchanged.
uint16_t g_sdb_AlmanacSvconfigHealth[33];

namespace {

const double kOmegaDotE = 7.2921151467e-5;
const double kTwoPi = 6.2831853071796;
const double kPi = 3.1415926535898;

uint16_t s_rtmMsg[SDB_RTM_STORE_WORDS];
uint16_t s_rtmReadMsg[SDB_RTM_READ_WORDS];
uint16_t s_eraseMsg[3][2][SDB_ERASE_WORDS];   // sections 19, 25, 26
uint16_t s_eraseNext[3];

inline bool PrnOk(uint16_t prn) { return prn >= 1 && prn <= 32; }
// This word packs the code in bits 0-2, the modifier in bits 3-4 and the validity in bits 12-14.
// The PRN is not checked here, so callers do it first.
inline uint16_t& CodeWord(uint16_t prn) { return sdb_qbp_SvCodeMsg[SDB_SVCODE_ENTRY(prn)]; }

uint16_t Field(uint16_t prn, int shift, uint16_t mask, uint16_t none) {
    if (!PrnOk(prn))
        return none;
    return (uint16_t)((CodeWord(prn) >> shift) & mask);
}

void SetField(uint16_t prn, int shift, uint16_t mask, uint16_t value) {
    if (!PrnOk(prn))
        return;
    uint16_t& w = CodeWord(prn);
    w = (uint16_t)((w & ~(mask << shift)) | ((value & mask) << shift));
}

// Current week and TOW (ms), each UD_TM_WEEK_UNKNOWN / UD_TM_TOW_UNKNOWN
// when not known.
void Now(uint16_t* week, uint32_t* tow_ms) {
    *week = UD_TM_WEEK_UNKNOWN;
    *tow_ms = UD_TM_TOW_UNKNOWN;
    // When the pair is not available each half is tried alone, so one can be known without the
    // other.
    if (sdb_GetGpsWeekTow(week, tow_ms) == 0)
        return;
    if (sdb_GetGpsWeek(week) != 0)
        *week = UD_TM_WEEK_UNKNOWN;
    if (sdb_GetGpsTow(tow_ms) != 0)
        *tow_ms = UD_TM_TOW_UNKNOWN;
}

void StampStore(uint16_t* msg) {
    uint16_t week;
    uint32_t tow_ms;
    Now(&week, &tow_ms);
    msg[6] = week;
    // Whole seconds: 345678 ms is stored as 345.
    qbp_put32(msg, 8, tow_ms == UD_TM_TOW_UNKNOWN ? 0xFFFFFFFFu : tow_ms / 1000u);
}

// A store request of `section` with its data words zeroed.
void InitStoreMsg(uint16_t* m, uint16_t words, uint16_t section) {
    QBP_InitQbpMsg(m, words, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = section;
    m[4] = 0x1001;
}

// Each section has two buffers used in turn, so a request does not overwrite the one sent just
// before it.
void SendErase(int which, uint16_t section) {
    uint16_t* m = s_eraseMsg[which][s_eraseNext[which]];
    s_eraseNext[which] ^= 1u;
    QBP_InitQbpMsg(m, SDB_ERASE_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = section;
    m[4] = 2;
    QBP_SendQbpMsg(m);
}

}  // namespace

// ------------------------------------------------------------ code table

uint16_t db_getSvConfigCode(uint16_t prn) { return Field(prn, 0, 0x7u, 7); }
uint16_t db_getSvConfigCodeModifier(uint16_t prn) { return Field(prn, 3, 0x3u, 3); }
uint16_t db_getSvConfigValidity(uint16_t prn) { return Field(prn, 12, 0x7u, 7); }
uint16_t DB_getSvConfigCode(uint16_t prn) { return db_getSvConfigCode(prn); }
uint16_t DB_getSvConfigCodeModifier(uint16_t prn) { return db_getSvConfigCodeModifier(prn); }
uint16_t DB_getSvConfigValidity(uint16_t prn) { return db_getSvConfigValidity(prn); }

void db_setSvConfigCode(uint16_t prn, uint16_t value) { SetField(prn, 0, 0x7u, value); }
void db_setSvConfigCodeModifier(uint16_t prn, uint16_t value) { SetField(prn, 3, 0x3u, value); }
// A value above 7 is ignored here, while the code and modifier setters cut theirs to the field's
// width: a code of 9 is stored as 1.
void db_setSvConfigValidity(uint16_t prn, uint16_t value) {
    if (value <= 7)
        SetField(prn, 12, 0x7u, value);
}

// The caller sets prn; the other fields are written only when 0 is returned. -3 means a null
// request or bad PRN, -2 a code of 7, -1 no reference stored yet.
int16_t db_getSvLAN(SDB_SvLan* request) {
    if (request == nullptr || !PrnOk(request->prn))
        return -3;
    if (db_getSvConfigCode(request->prn) == 7)
        return -2;
    const uint16_t* e = &sdb_qbp_SvCodeMsg[SDB_SVCODE_ENTRY(request->prn)];
    const uint32_t toe = qbp_get32(e, 2);
    if (e[1] == 0xFFFFu || toe == 0xFFFFFFFFu)
        return -1;
    request->week = e[1];
    request->toe = toe;
    request->omega0 = QPOSLIB_DBL_qbp2dbl(e + 4);
    request->omega_dot = QPOSLIB_DBL_qbp2dbl(e + 7);
    return 0;
}

// Validity 1 turns to 0 and the code is taken as it is. Any other validity turns to 2, and there a
// code of 3 is stored as 2. Two updates starting from validity 1 thus give 0, then 2.
void db_updateSvConfig(uint16_t prn, uint16_t code) {
    if (!PrnOk(prn))
        return;
    code &= 0x7u;
    if (db_getSvConfigValidity(prn) == 1) {
        db_setSvConfigValidity(prn, 0);
    } else {
        db_setSvConfigValidity(prn, 2);
        if (code == 3)
            code = 2;
    }
    db_setSvConfigCode(prn, code);
    db_setSvConfigCodeModifier(prn, 0);
}

// Returns 0 when the node fits the stored reference, -1 when it does not, and 1 when nothing was
// compared. Except for a bad argument, a result of 1 also makes this ephemeris the new reference;
// after a comparison the reference stays as it was.
int16_t db_svtype_check(const SDB_EpheDecoded* decoded) {
    if (decoded == nullptr || decoded->prn < 1 || decoded->prn > 32)
        return 1;
    const uint16_t prn = (uint16_t)decoded->prn;
    const uint16_t validity = db_getSvConfigValidity(prn);
    const uint32_t toe_s = KRN_ClampU32(decoded->toe);
    SDB_SvLan ref = {};
    ref.prn = prn;
    if ((validity == 0 || validity == 2) && db_getSvLAN(&ref) == 0) {
        const uint32_t t_new = (uint32_t)decoded->week_toe * 604800u + toe_s;
        const uint32_t t_ref = (uint32_t)ref.week * 604800u + ref.toe;
        const int32_t delta = (int32_t)(t_new - t_ref);
        const double adelta = std::fabs((double)delta);
        // Week 2299 toe 266400 against week 2300 toe 7200 is 345600 s, more than the three days
        // required. Those 4 days allow a difference of 4 x 0.00009 = 0.00036 rad.
        if (adelta > 259200.0) {
            // Both values are Earth-fixed node longitudes at the new toe; the reference is carried
            // there by its own drift less the Earth's rotation. A negative delta carries it
            // backwards in the same way.
            const double predicted =
                (ref.omega_dot - kOmegaDotE) * (double)delta + (ref.omega0 - (double)ref.toe * kOmegaDotE);
            const double node = decoded->omega0 - decoded->toe * kOmegaDotE;
            // Folds the difference into 0 to pi, so that longitudes on either side of the wrap
            // compare as close: -0.0001 becomes 6.2830853 and then 0.0001.
            double d = std::fmod(predicted - node, kTwoPi);
            if (d < 0.0)
                d += kTwoPi;
            if (d > kPi)
                d = kTwoPi - d;
            const double tolerance = adelta / 86400.0 * 0.00009;
            return tolerance < d ? -1 : 0;
        }
    }
    uint16_t* e = &sdb_qbp_SvCodeMsg[SDB_SVCODE_ENTRY(prn)];
    e[1] = decoded->week_toe;
    qbp_put32(e, 2, toe_s);
    QPOSLIB_DBL_dbl2qbp(e + 4, decoded->omega0);
    QPOSLIB_DBL_dbl2qbp(e + 7, decoded->omega_dot);
    return 1;
}

int16_t sdb_svconfig_Encode(const uint32_t* words, uint32_t word_flags) {
    if (words == nullptr)
        return 0;
    for (int n = 3; n <= 8; n++) {
        // A word with an error flag is skipped and leaves the counts of its satellites as they
        // were.
        if ((word_flags >> (3 * (n - 1))) & 0x7u)
            continue;
        // Fields from the lowest data bits up: their PRNs and first shift.
        int fields, first_prn, shift;
        if (n == 3) {
            fields = 4, first_prn = 4, shift = 6;
        } else if (n == 8) {
            fields = 4, first_prn = 32, shift = 14;
        } else {
            // Word 5 gives 6 x 2 + 4 = 16, so its fields hold PRN 16 down to 11. The shift of 6
            // passes over the parity bits.
            fields = 6, first_prn = 6 * (n - 3) + 4, shift = 6;
        }
        for (int k = 0; k < fields; k++) {
            const uint16_t prn = (uint16_t)(first_prn - k);
            const uint16_t code = (uint16_t)((words[n - 1] >> (shift + 4 * k)) & 0x7u);
            uint16_t& entry = g_sdb_AlmanacSvconfigHealth[prn];
            uint16_t count = (uint16_t)((entry >> 13) & 0x7u);
            // The count stops at 7, so a steady code triggers one update and not one per page. A
            // different code starts again at 1, even after six equal readings.
            if (code == ((entry >> 9) & 0x7u)) {
                if (count != 7) {
                    count++;
                    if (count == 7 && code != db_getSvConfigCode(prn))
                        db_updateSvConfig(prn, code);
                }
            } else {
                count = 1;
            }
            entry = (uint16_t)((entry & 0x01FFu) | (code << 9) | (count << 13));
        }
    }
    return 0;
}

// Count and code both become 7 while the low five bits stay. A reading of 7 therefore counts as
// already confirmed, and another code still needs its seven readings.
void sdb_svcode_Init(uint16_t) {
    for (auto& e : g_sdb_AlmanacSvconfigHealth)
        e |= 0xFFE0u;
    uint16_t* m = sdb_qbp_SvCodeMsg;
    InitStoreMsg(m, SDB_SVCODE_MSG_WORDS, 25);
    m[6] = 0xFFFFu;
    qbp_put32(m, 8, 0xFFFFFFFFu);
    for (uint16_t prn = 1; prn <= 32; prn++) {
        uint16_t* e = &m[SDB_SVCODE_ENTRY(prn)];
        e[0] = SDB_SVCODE_NONE;
        // All ones in week and toe make db_getSvLAN return -1, which keeps the empty node words
        // from being used as a reference.
        e[1] = 0xFFFFu;
        qbp_put32(e, 2, 0xFFFFFFFFu);
    }
}

// A store the ring refuses goes again, with the newest state, once it has a
// free buffer.
void sdb_svconfig_Store(void) {
    StampStore(sdb_qbp_SvCodeMsg);
    (void)QBP_RingSave(&QBP_storeRing, sdb_qbp_SvCodeMsg, sdb_svconfig_Store);
    if (Trace_LogLevel & TRACE_RM_DB)
        QPOS_DbgMsgF("SV conf store");
}

void sdb_svcode_eraseFlash(void) { SendErase(1, 25); }

// ------------------------------------------------------------ suspect record

void sdb_svsuspect_Init(void) {
    uint16_t* m = sdb_qbp_SvSuspectMsg;
    InitStoreMsg(m, SDB_SVSUSPECT_MSG_WORDS, 26);
}

uint32_t sdb_svsuspect_GetMask(void) { return qbp_get32(sdb_qbp_SvSuspectMsg, 10); }
void sdb_svsuspect_SetMask(uint32_t mask) { qbp_put32(sdb_qbp_SvSuspectMsg, 10, mask); }

void sdb_svsuspect_Store(void) {
    StampStore(sdb_qbp_SvSuspectMsg);
    (void)QBP_RingSave(&QBP_storeRing, sdb_qbp_SvSuspectMsg, sdb_svsuspect_Store);
}

void sdb_svsuspect_eraseFlash(void) { SendErase(2, 26); }

// ------------------------------------------------------------ monitoring record

void sdb_rtm_Init(void) {
    for (auto& w : g_sdb_IcdUraHealthAlert)
        w = 0;
}

// The record as it stands now.
static void RtmSend(void) {
    const uint16_t* r = g_sdb_IcdUraHealthAlert;
    uint16_t* m = s_rtmMsg;
    QBP_InitQbpMsg(m, SDB_RTM_STORE_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = 19;
    m[4] = 0x1001;
    m[5] = 0;
    for (int k = 0; k < SDB_RTM_WORDS; k++)
        m[6 + k] = r[k];
    (void)QBP_RingSave(&QBP_storeRing, m, RtmSend);
}

// Goes on at once when the change words are nonzero, otherwise on every tenth call.
void sdb_rtm_Store(void) {
    uint16_t* r = g_sdb_IcdUraHealthAlert;
    r[SDB_RTM_COUNTER]++;
    if (r[SDB_RTM_COUNTER] <= 9 && qbp_get32(r, SDB_RTM_CHANGED) == 0)
        return;
    r[SDB_RTM_COUNTER] = 0;
    qbp_put32(r, SDB_RTM_CHANGED, 0);
    uint16_t week;
    uint32_t tow_ms;
    Now(&week, &tow_ms);
    if (week == UD_TM_WEEK_UNKNOWN || tow_ms == UD_TM_TOW_UNKNOWN)
        return;
    r[SDB_RTM_WEEK] = week;
    // Units of 16 s keep the time of week within 16 bits: the last millisecond of the week gives
    // 37799.
    r[SDB_RTM_TOW16] = (uint16_t)(tow_ms / 16000u);
    // A refused store is retried through RtmSend and not through this function, which would find
    // the counter and change words zeroed and return without sending.
    RtmSend();
}

// Only sends the request, with the record's word count in word 6; the record itself is not touched
// here.
void sdb_rtm_Retrieve(void) {
    uint16_t* m = s_rtmReadMsg;
    QBP_InitQbpMsg(m, SDB_RTM_READ_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = 19;
    m[4] = 0;
    m[5] = 0;
    m[6] = SDB_RTM_WORDS;
    m[7] = 0;
    QBP_SendQbpMsg(m);
}

void sdb_rtm_eraseFlash(void) { SendErase(0, 19); }
