// Assistance input 0x0302 (decoding, acknowledgement decision, follow-up
// work) and output 0x0303 (measurement and location, version, database
// status, GPS initialised).
#include <cmath>
#include <cstring>

#include "ag_data.h"
#include "agps_proto.h"
#include "krn_clamp.h"
#include "nav_config.h"
#include "nav_state.h"
#include "nmea_upcalls.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_xo.h"
#include "sdb_core.h"
#include "sdb_restore.h"
#include "sdb_sf.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"
#include "tm_conv.h"
#include "ud_tm.h"
#include "ud_up.h"

#define AG_DEG2RAD 0.017453292519943295
// Very nearly 2^32 / 10^9, so nanoseconds become units of 2^-32 s.
#define AG_NS_TO_FRAC 4.294967294999995
// Default acknowledgement frame id, held until a decoder finds a more specific one.
#define AG_FRAME_NONE 126
#define AG_FRAME_UTC 11
#define AG_FRAME_IONO 17
// The low byte 0x0B is AG_FRAME_UTC (11); the high byte 0x91 is AG_FRAME_IONO (17) with its top
// bit set. One word therefore acknowledges both models.
#define AG_FRAME_UTC_IONO 0x910B
#define AG_FRAME_CONTROL 4
#define AG_FRAME_SWITCH 20
#define AG_FRAME_EXTRA 12
#define AG_FRAME_UTC_REFUSED 11

#define AG_SHARED_RING 4
#define AG_W_SHARED 64
#define AG_W_MEAS 30
#define AG_W_VERSION 48
#define AG_W_SDB 26
#define AG_W_CFG_READ 8
#define AG_W_CFG_WRITE 42

static uint16_t g_ag_sharedOut[AG_SHARED_RING][AG_W_SHARED];
static uint16_t g_ag_measOut[AG_W_MEAS];
static uint16_t g_ag_sdbOut[AG_W_SDB];
static uint16_t g_ag_cfgRead[AG_W_CFG_READ];
static uint16_t g_ag_cfgWrite[AG_W_CFG_WRITE];

// Indexed by the high nibble of the protocol switch setting. Entry 0 is a placeholder: a nibble of
// 0 keeps the port's present rate and does not read the table.
static const uint32_t kBaud[11] = {0, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200};

// Advances the ring before using it, so a message built here keeps its words until the fourth
// later call takes the same buffer again. The modulo keeps the index in range.
static uint16_t* shared_buffer(uint16_t words) {
    g_ag_qbpSharedIndex = (uint16_t)((g_ag_qbpSharedIndex + 1) % AG_SHARED_RING);
    return QBP_InitQbpMsg(g_ag_sharedOut[g_ag_qbpSharedIndex], words, QBPMSG_PROTO_AGPS_OUT, QBP_PORT_NAV);
}

static bool output_enabled(void) { return g_agps_out_enabled != 0; }

// ------------------------------------------------------------ outputs

void sdb_agps_GpsInitialized(void) {
    // Not gated by output_enabled. The protocol switch also sends this notice, in place of a
    // configuration write, when the port already runs the requested protocol.
    uint16_t* m = shared_buffer(AG_W_SHARED);
    m[3] = AGPS_OUT_GPS_INIT;
    AGPS_3GPP_OUT_QBP_SendQbpMsg(m);
}

// Second half of a version request: ag_processRequestFirmwareVersion sets the pending flag and
// sends a configuration read, and this turns a message holding the version words into the answer.
// While output is disabled or the message is too short it returns before the flag is cleared, so
// the request stays pending.
void ag_responseVersion(QbpMsg* msg) {
    if (!output_enabled() || !(ag.versionRequest & AG_VERSION_PENDING))
        return;
    // Word 61 is the highest one read below.
    if (qbp_total_words(msg) < 62)
        return;
    uint16_t* m = shared_buffer(AG_W_VERSION);
    // The low byte of the request travels back in the high byte of word 3, so a request of 5 puts
    // 0x05 there.
    m[3] = (uint16_t)(((ag.versionRequest & 0xFFu) << 8) | AGPS_OUT_FW_VERSION);
    m[4] = msg[60];
    m[5] = msg[61];
    m[6] = msg[41];
    m[7] = 0;
    m[8] = msg[40];
    m[9] = msg[51];
    m[10] = msg[53];
    m[11] = msg[54];
    m[12] = msg[55];
    m[13] = msg[46];
    m[14] = msg[44];
    m[15] = msg[45];
    // Words 8 to 39 go to 16 to 47, which fills the 48-word message exactly.
    for (int k = 0; k < 32; ++k)
        m[16 + k] = msg[8 + k];
    // Without this, the next message passed in would produce a second answer to the same request.
    ag.versionRequest = (uint16_t)(ag.versionRequest & ~AG_VERSION_PENDING);
    AGPS_3GPP_OUT_QBP_SendQbpMsg(m);
}

static void send_sdb_status(void) {
    uint16_t* m = QBP_InitQbpMsg(g_ag_sdbOut, AG_W_SDB, QBPMSG_PROTO_AGPS_OUT, QBP_PORT_NAV);
    const SDB_STATUS& s = g_sdb_status;
    m[3] = AGPS_OUT_SDB_STATUS;
    // The week is sent modulo 1024, the almanac week below modulo 256.
    m[4] = (uint16_t)(s.eph_week_high & 0x3FF);
    // A toe_newest of 7200 is sent as 32.
    m[5] = (uint16_t)(s.toe_newest / 225);
    m[6] = 2;
    m[7] = (uint16_t)(s.alm_week_low & 0xFF);
    // Bit p - 1 stands for satellite p and is set when its IOD is known. The reader needs this
    // mask, because an unknown IOD of 0xFFFF is cut to 0xFF in the packed bytes below and looks
    // like a real value.
    uint32_t mask = 0;
    for (int p = 1; p <= AG_PRN_MAX; ++p)
        if (s.iod[p - 1] != 0xFFFF)
            mask |= 1u << (p - 1);
    qbp_put32(m, 8, mask);
    // Two satellites share a word, the odd PRN in the high byte: PRN 1 and 2 go to word 10, PRN 31
    // and 32 to word 25, the last of the message.
    for (int k = 1; k <= 16; ++k)
        m[9 + k] = (uint16_t)(((s.iod[2 * k - 2] & 0xFFu) << 8) | (s.iod[2 * k - 1] & 0xFFu));
    AGPS_3GPP_OUT_QBP_SendQbpMsg(m);
}

// Truncates toward zero and keeps the low 16 bits: -5.7 gives 0xFFFB and 70000 wraps to 4464.
// Going through a clamped 64-bit integer avoids the undefined conversion of an out-of-range double
// straight to 16 bits; NaN and infinity give 0.
static uint16_t trunc16(double v) {
    if (!std::isfinite(v))
        return 0;
    return (uint16_t)KRN_ClampI64(std::trunc(v));
}

void ag_sendMeasurementLocation(QbpMsg* fix) {
    if (qbp_total_words(fix) < 87)
        return;
    // The high byte is the fix dimension and the low byte is nonzero for a valid fix, so 0x0301 is
    // a valid 3D fix.
    uint16_t fw = fix[86];
    uint16_t dim = (uint16_t)(fw >> 8);
    bool valid = (fw & 0xFF) != 0;
    // Latched before the output tests, so the first 3D fix is noted even while output is disabled.
    // An accepted extra configuration clears it again.
    if (!g_ag_first_fix && valid && dim == 3 && qbp_get32(fix, 80) != 0)
        g_ag_first_fix = 1;
    if (!output_enabled() || !valid || (dim != 2 && dim != 3))
        return;
    // The extra configuration filters what is reported: bit 0 of its word 1 lets 2D fixes through,
    // and word 2 holds two upper limits.
    if (g_ag_extraConfReceived) {
        if (dim == 2 && !(g_ag_extraConf[1] & 1u))
            return;
        // The limits are named after the byte offsets of the fields they bound: word 62 is byte
        // 124 and word 68 is byte 136. A limit of 0 switches the test off, and a value equal to
        // the limit still passes.
        uint16_t lim124 = (uint16_t)(g_ag_extraConf[2] >> 8), lim136 = (uint16_t)(g_ag_extraConf[2] & 0xFF);
        uint16_t q124 = (uint16_t)(KRN_ClampU32(QPOSLIB_DBL_qbp2dbl(fix + 62)) & 0xFFFFu);
        uint16_t q136 = (uint16_t)(KRN_ClampU32(QPOSLIB_DBL_qbp2dbl(fix + 68)) & 0xFFFFu);
        if (lim124 != 0 && lim124 < q124)
            return;
        if (lim136 != 0 && lim136 < q136)
            return;
    }
    uint16_t* m = QBP_InitQbpMsg(g_ag_measOut, AG_W_MEAS, QBPMSG_PROTO_AGPS_OUT, QBP_PORT_NAV);
    m[3] = AGPS_OUT_MEAS_LOCATION;
    qbp_put32(m, 4, qbp_get32(fix, 6));
    m[6] = dim;
    m[7] = trunc16(QPOSLIB_DBL_qbp2dbl(fix + 50) * 180.0 / M_PI);
    m[8] = trunc16(QPOSLIB_DBL_qbp2dbl(fix + 47));
    m[9] = 0xFFFF;
    // Angles arrive in radians and leave in degrees. Each double takes three message words, so
    // latitude fills words 10 to 12 and longitude 13 to 15.
    QPOSLIB_DBL_dbl2qbp(m + 10, QPOSLIB_DBL_qbp2dbl(fix + 20) * 180.0 / M_PI);
    QPOSLIB_DBL_dbl2qbp(m + 13, QPOSLIB_DBL_qbp2dbl(fix + 23) * 180.0 / M_PI);
    // Altitude is written for a 3D fix only. It is held to the signed 16-bit range first, since a
    // plain cast would turn 40000 m into -25536 m instead of 32767 m.
    if (dim == 3) {
        double alt = QPOSLIB_DBL_qbp2dbl(fix + 26);
        int32_t a = std::isfinite(alt) ? KRN_ClampI32(std::trunc(alt)) : 0;
        if (a < -32768)
            a = -32768;
        if (a > 32767)
            a = 32767;
        m[16] = (uint16_t)(int16_t)a;
        m[17] = 100;
    }
    qbp_put32(m, 18, 10);
    qbp_put32(m, 20, 10);
    m[22] = 0;
    m[23] = 100;
    AGPS_3GPP_OUT_QBP_SendQbpMsg(m);
}

// ------------------------------------------------------------ decoders

static int16_t ag_receiveAssistanceSubframe(QbpMsg* msg, AG_MSG_STATUS* st) {
    if (qbp_total_words(msg) < 26)
        return -1;
    // Word 25 holds the frame id in bits 0-6, the acknowledge wish in bit 7, a type in bits 8-10
    // and the request id above: 0x1381 means frame 1, acknowledge, type 3, request 2. These go
    // into the status before the satellite check, so a refusal there is still answered with the
    // sender's own frame id.
    uint16_t w25 = msg[25], w24 = msg[24];
    st->ackFrameId = w25 & 0x7F;
    st->ackWanted = (uint16_t)((w25 >> 7) & 1u);
    st->requestId = w25 >> 11;
    // The message's own type counts only for request id 2; otherwise bits 2-4 of extra
    // configuration word 0 supply it.
    uint16_t type = st->requestId == 2 ? (uint16_t)((w25 >> 8) & 7u) : (uint16_t)((g_ag_extraConf[0] >> 2) & 7u);
    // Ten 30-bit navigation words, each in two message words from word 4 on, with the two spare
    // top bits cleared.
    uint32_t words[10];
    for (int k = 0; k < 10; ++k)
        words[k] = qbp_get32(msg, 4 + 2 * (size_t)k) & 0x3FFFFFFFu;
    // The subframe id sits in bits 8-10 of the handover word, the second word of a subframe.
    uint16_t sfId = (uint16_t)((words[1] >> 8) & 7u);
    uint16_t prn = (uint16_t)(w24 & 0x3F);
    // The six-bit field can hold 0 and numbers up to 63, so it is checked before it is used to
    // look up the satellite configuration.
    if (prn < 1 || prn > AG_PRN_MAX)
        return -1;
    uint16_t flags = 0;
    uint16_t week = 0;
    // In subframe 1 the top ten bits of the third word are the week number. When the database
    // knows the week it replaces the received one, and bit 0 of the control word records that;
    // otherwise the received week stands and the bit stays 0.
    if (sfId == 1 && sdb_GetGpsWeek(&week) == 0) {
        words[2] = (words[2] & 0xFFFFFu) | ((uint32_t)(week & 0x3FFu) << 20);
        flags |= 1u;
    }
    SDB_SF_input in;
    memset(&in, 0, sizeof in);
    in.control = flags;
    // Packed from the top: validity in bits 10-15, code modifier in 8-9, code in 5-7, type in 2-4,
    // and bits 6-7 of message word 24 in 0-1.
    in.origin = (uint16_t)(((DB_getSvConfigValidity(prn) & 0x3Fu) << 10) |
                           ((DB_getSvConfigCodeModifier(prn) & 3u) << 8) |
                           ((DB_getSvConfigCode(prn) & 7u) << 5) | ((type & 7u) << 2) | ((w24 >> 6) & 3u));
    in.prn = prn;
    in.sf_id = sfId;
    in.iod = 0xFFFF;
    in.fit_s = 0xFFFFFFFFu;
    in.age_s = 0xFFFFFFFFu;
    in.attribute = (int16_t)(w24 >> 8);
    in.word_flags = 0;
    // Points at an array on this function's stack, valid only until the function returns.
    in.words = words;
    in.signal = 45;
    in.epoch = -1;
    int16_t r = SDB_Subframe(&in);
    if (r != 0)
        ag_trace("AG err: prn %d sf %d retval %d", (int)prn, (int)sfId, (int)r);
    return r;
}

// Leap seconds of a UTC model are taken within this many seconds of the
// count the engine knows (a broadcast page's, else its default of 18): wide
// enough for every count since 1999 (13 to 18) and a few to come.
#define AG_LEAP_WINDOW 6

// The UTC model's fields as a broadcast page could carry them: tot within
// the week, the weeks in 8 bits, DN a day of the week, the leap seconds
// after the event at most one from those before, both near the known count.
static bool ag_utcPlausible(const QbpMsg* msg, const SDB_UTC* known) {
    const int32_t tot = msg[8], wnt = msg[10], wnlsf = msg[11], dn = msg[12];
    // The leap second counts are signed 16-bit values; without the casts a negative count would
    // read as more than 32000.
    const int32_t dtls = (int16_t)msg[9], dtlsf = (int16_t)msg[13];
    // Only a broadcast model moves the reference. After an assistance model has been stored the
    // default is used again, so successive assistance messages cannot shift the window step by
    // step.
    const int32_t leap = known->source == SDB_UTC_SOURCE_BRDC ? known->dt_ls : TM_DEFAULT_LEAP_NOW;
    // tot counts units of 4096 s: 147 gives 602112 s and passes, 148 gives 606208 s and is past
    // the end of the week.
    if (tot * 4096 >= 604800 || wnt > 0xFF || wnlsf > 0xFF || dn < 1 || dn > 7)
        return false;
    if (dtlsf - dtls < -1 || dtlsf - dtls > 1)
        return false;
    // With the default count of 18, values from 12 to 24 pass.
    return dtls >= leap - AG_LEAP_WINDOW && dtls <= leap + AG_LEAP_WINDOW;
}

static int16_t ag_receiveAssistanceUtcIono(QbpMsg* msg, AG_MSG_STATUS* st) {
    if (qbp_total_words(msg) < 44)
        return -1;
    // Bit 0 says a receive time is present, bit 1 the UTC model, bit 2 the ionosphere model; bits
    // 3-7 are the request id. Each check that can refuse the message comes before the first write
    // to the shared records, so a refused message leaves them as they were.
    uint16_t f = msg[4];
    st->requestId = (f >> 3) & 0x1F;
    if (!(f & 7u))
        return -1;
    // A0 and A1 no larger than their navigation-message fields can carry
    // (32 bits of 2^-30 s, 24 bits of 2^-50 s/s): a larger offset makes the
    // UTC conversion of the time keeping step through billions of weeks.
    const double a0 = QPOSLIB_DBL_qbp2dbl(msg + 14), a1 = QPOSLIB_DBL_qbp2dbl(msg + 17);
    // Written as a negated "within limits" so that NaN, for which each comparison is false, is
    // refused as well. The ionosphere check uses the same form.
    if ((f & 2u) && !(std::fabs(a0) <= 2.0 && std::fabs(a1) <= std::ldexp(1.0, -27)))
        return -1;
    // Alpha0-3 and beta0-3 likewise within their 8-bit fields: they are
    // taken off every pseudorange.
    static const int kIonoExp[8] = {-30, -27, -24, -24, 11, 14, 16, 16};
    double iono[8] = {0.0};
    if (f & 4u) {
        // The bound is 128 steps of each field: for alpha0 128 * 2^-30, about 1.2e-7, and for
        // beta0 128 * 2^11 = 262144.
        for (int k = 0; k < 8; ++k) {
            iono[k] = QPOSLIB_DBL_qbp2dbl(msg + 20 + 3 * k);
            if (!(std::fabs(iono[k]) <= std::ldexp(128.0, kIonoExp[k])))
                return -1;
        }
    }
    SDB_UTC* u = SDB_GetUtcPtr();
    if ((f & 2u) && !ag_utcPlausible(msg, u))
        return -1;
    SDB_IONO* io = SDB_GetIonoPtr();
    uint16_t week;
    int32_t tow;
    if (f & 1u) {
        week = msg[5];
        uint32_t t = qbp_get32(msg, 6);
        if (t >= 604800u || week == UD_TM_WEEK_UNKNOWN)
            return -1;
        week = ag_assistWeek(week);
        tow = (int32_t)t;
    } else {
        // Without a receive time in the message the engine's current time stamps the models, cut
        // to whole seconds, with -1 for an unknown time of week.
        const UD_TM_time& c = UD_TM_data.current;
        week = c.week;
        tow = c.tow_ms == UD_TM_TOW_UNKNOWN ? -1 : (int32_t)(c.tow_ms / 1000u);
    }
    u->rx_week = week;
    u->rx_tow_s = tow;
    u->source = SDB_UTC_SOURCE_ASSIST;
    io->rx_week = week;
    io->rx_tow_s = tow;
    io->source = SDB_UTC_SOURCE_ASSIST;
    // The frame id does double duty: ag_acknowledge sends it, and ag_processMessageEntry reads
    // from it which model to store and send. With neither model present it stays at the default
    // and nothing is stored.
    st->ackFrameId = AG_FRAME_NONE;
    if (f & 2u) {
        u->tot = (uint32_t)(msg[8] & 0xFFu) * 4096u;
        u->dt_ls = (int16_t)msg[9];
        u->wn_t = (uint16_t)(msg[10] & 0xFF);
        u->wn_lsf = (uint16_t)(msg[11] & 0xFF);
        u->dn = msg[12];
        u->dt_lsf = (int16_t)msg[13];
        u->a0 = a0;
        u->a1 = a1;
        g_ag_assistanceReceived |= AG_RX_UTC;
        st->ackFrameId = AG_FRAME_UTC;
    }
    if (f & 4u) {
        for (int k = 0; k < 4; ++k) {
            io->alpha[k] = iono[k];
            io->beta[k] = iono[4 + k];
        }
        g_ag_assistanceReceived |= AG_RX_IONO;
        st->ackFrameId = (f & 2u) ? AG_FRAME_UTC_IONO : AG_FRAME_IONO;
    }
    return 0;
}

// Weeks below 1024 are taken as lacking their rollover count and are extended; larger ones are
// used as they are.
uint16_t ag_assistWeek(uint16_t w) { return w >= 1024 ? w : UD_TM_ExtendWeek(w); }

static int16_t ag_receiveAssistanceTime(QbpMsg* msg, AG_MSG_STATUS* st) {
    if (qbp_total_words(msg) < 12)
        return -1;
    // Bit 0 marks an uncertainty, bit 1 a week and bit 2 a time of week; the request id starts at
    // bit 4.
    uint16_t f = msg[4];
    st->requestId = (f >> 4) & 0x1F;
    if (!(f & 0xFu))
        return -1;
    uint32_t tow = qbp_get32(msg, 8);
    uint32_t frac = qbp_get32(msg, 10);
    // A week outside the plausible bound once full (0xFFFF too) is refused
    // with the time keeping's trace line.
    if ((f & 2u) && UD_TM_WeekRefused(ag_assistWeek(msg[5]), UD_TM_SRC_ASSIST))
        return -1;
    // The time of week is in milliseconds and the fraction in nanoseconds below one millisecond.
    if ((f & 4u) && (tow >= UD_TM_MS_PER_WEEK || frac >= 1000000u))
        return -1;
    UD_TM_time t;
    UD_TM_InitStruct(&t, UD_TM_SRC_ASSIST);
    t.quality = 2;
    // The part below a millisecond is not passed on here; it is kept in ag.towFrac.
    t.tow_frac = 0.0;
    t.epoch_ms = UD_TM_PlatformEpochToEpoch();
    // Without a stated uncertainty 200 ms is assumed. The stored unit is 10 ns, so that becomes
    // 20000000.
    uint32_t unc_ns = (f & 1u) ? qbp_get32(msg, 6) : 200000000u;
    t.uncertainty = unc_ns / 10u;
    if (f & 2u) {
        t.week = ag_assistWeek(msg[5]);
        g_ag_assistanceReceived |= AG_RX_WEEK;
    }
    int16_t result = 0;
    if (f & 4u) {
        // In the assisted mode, set by the extra configuration, the time is moved on by 2 s and
        // carried over the week end: 604799000 ms becomes 1000 ms of the next week. An unknown
        // week is a marker value and must not be incremented.
        if (CF_AL_data.acq_mode != 0) {
            tow += 2000u;
            if (tow >= UD_TM_MS_PER_WEEK) {
                tow -= UD_TM_MS_PER_WEEK;
                if (t.week != UD_TM_WEEK_UNKNOWN)
                    t.week = (uint16_t)(t.week + 1);
            }
        }
        t.tow_ms = tow;
        ++ag.timeCount;
        ag.flags |= AG_FLAG_TIME;
        ag.towMs = tow;
        // A fraction of 500000 ns becomes 2147483, about 2^31 / 1000, which is half a millisecond.
        ag.towFrac = KRN_ClampU32(std::trunc((double)frac * AG_NS_TO_FRAC));
        g_ag_assistanceReceived |= AG_RX_TOW;
    } else {
        // A week or uncertainty alone still reaches UD_TM_SetTime below, but the negative result
        // makes the message answered as refused and skips ag_timeArrived.
        result = -2;
    }
    UD_TM_SetTime(&t);
    return result;
}

static bool finite_all(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// An ECEF position is taken when its geodetic form is one the geodetic
// form of the message could give: any latitude and longitude, an altitude
// of a signed 16-bit number of metres.
static bool ecef_acceptable(const double x[3]) {
    UD_position q = {};
    q.x = x[0];
    q.y = x[1];
    q.z = x[2];
    double g[3];
    UD_UP_calculateDatum(&q, g, 0);
    // A NaN altitude fails both comparisons and is refused too.
    return g[2] >= -32768.0 && g[2] <= 32767.0;
}

// Smallest uncertainty of a reference location: 10 * (1.1^1 - 1) m, the
// step of code 1 (code 0 is below it, not exact).
#define AG_LOC_UNC_MIN 1.0
// A reference location agrees with a fix when it lies within this many
// times the sum of both uncertainties plus a margin for the fix's own
// biases.
#define AG_LOC_AGREE_SIGMAS 3.0
#define AG_LOC_AGREE_MARGIN 1000.0

static int16_t ag_receiveAssistanceLocation(QbpMsg* msg, AG_MSG_STATUS* st) {
    if (qbp_total_words(msg) < 30)
        return -1;
    // Bit 1 marks the ECEF form, bit 2 the geodetic form; bits 3-7 are the request id.
    uint16_t f = msg[4];
    st->requestId = (f >> 3) & 0x1F;
    if (!(f & 6u))
        return -1;
    // Starts from the present position, so whatever the message lacks keeps its value. An
    // ECEF-only message carries no uncertainty and thus inherits the present one; while a fix is
    // valid, it can then be refused or found not needed, but it does not replace the fix.
    UD_position p = UD_UP_data;
    if (f & 2u) {
        double x[3] = {QPOSLIB_DBL_qbp2dbl(msg + 6), QPOSLIB_DBL_qbp2dbl(msg + 9), QPOSLIB_DBL_qbp2dbl(msg + 12)};
        // With the geodetic form present, that form replaces this one.
        if (!finite_all(x, 3) || (!(f & 4u) && !ecef_acceptable(x)))
            return -1;
        p.x = x[0];
        p.y = x[1];
        p.z = x[2];
        // The geodetic form of the old position does not describe the new
        // one: cleared, the position keeping derives it from ECEF.
        p.lat = p.lon = p.alt = 0.0;
    }
    if (f & 4u) {
        double ll[2] = {QPOSLIB_DBL_qbp2dbl(msg + 18), QPOSLIB_DBL_qbp2dbl(msg + 21)};
        if (!finite_all(ll, 2) || std::fabs(ll[0]) > 90.0 || std::fabs(ll[1]) > 360.0)
            return -1;
        p.lat = ll[0] * AG_DEG2RAD;
        p.lon = ll[1] * AG_DEG2RAD;
        p.alt = (double)(int16_t)msg[24];
        UD_UP_calcSinCosFromLla(&p);
        UD_UP_calcXyzFromLla(&p);
        // One figure stands for both uncertainties, so the larger is taken.
        uint32_t a = qbp_get32(msg, 26), b = qbp_get32(msg, 28);
        p.uncertainty = (double)(a > b ? a : b);
        // Code 0 of the uncertainty is the format's smallest step.
        if (p.uncertainty < AG_LOC_UNC_MIN)
            p.uncertainty = AG_LOC_UNC_MIN;
    }
    // A fix solved from measurements is kept: a position it contradicts is
    // refused, one no better than it is not needed.
    const UD_UP_DATA& own = UD_UP_data;
    if (NavState.mode & NAV_MODE_FIX_VALID) {
        const double d = UD_UP_spaceDiagonal(p.x, p.y, p.z, own.x, own.y, own.z);
        // With uncertainties of 50 m and 200 m the limit is 3 * 250 + 1000 = 1750 m. The negated
        // form also refuses a NaN distance.
        if (!(d <= AG_LOC_AGREE_SIGMAS * (own.uncertainty + p.uncertainty) + AG_LOC_AGREE_MARGIN))
            return -1;
        // Counts as accepted although the position is not taken: AG_RX_POS stays unset, yet
        // ag_processMessageEntry still calls ag_locationArrived.
        if (own.uncertainty <= p.uncertainty)
            return 0;
    }
    g_ag_assistanceReceived |= AG_RX_POS;
    UD_UP_setPosition(&p, UD_UP_SRC_ASSIST);
    return 0;
}

static int16_t ag_receiveRequestSdb(QbpMsg* msg, AG_MSG_STATUS* st) {
    st->requestId = qbp_total_words(msg) > 4 ? msg[4] : 0;
    // With output disabled the request is accepted without any query or status message.
    if (!output_enabled())
        return 0;
    // The mask bits remember which satellites have been asked for, so a repeated request does not
    // query them again while their bits are set.
    for (uint16_t p = 1; p <= AG_PRN_MAX; ++p) {
        uint32_t bit = 1u << (p - 1);
        if (!(g_sdb_status.eph_query_mask & bit)) {
            g_sdb_status.eph_query_mask |= bit;
            (void)SDB_QueryEphe(p);
        }
        if (!(g_sdb_status.alm_query_mask & bit)) {
            g_sdb_status.alm_query_mask |= bit;
            (void)SDB_QueryAlm(p);
        }
    }
    send_sdb_status();
    return 0;
}

static int16_t copy_params(QbpMsg* msg, uint16_t* dst) {
    if (qbp_total_words(msg) < 12)
        return -1;
    for (int k = 0; k < 8; ++k)
        dst[k] = msg[4 + k];
    return 0;
}

// Decodes and keeps the parameters; work that acts on them waits for ag_processMessageEntry. The
// return value becomes the status result, where 0 means accepted.
static int16_t ag_receiveMessage(QbpMsg* msg, AG_MSG_STATUS* st) {
    switch (st->subId) {
    case AGPS_IN_SUBFRAME:
        return ag_receiveAssistanceSubframe(msg, st);
    case AGPS_IN_UTC_IONO:
        return ag_receiveAssistanceUtcIono(msg, st);
    case AGPS_IN_TIME:
        return ag_receiveAssistanceTime(msg, st);
    case AGPS_IN_LOCATION:
        return ag_receiveAssistanceLocation(msg, st);
    case AGPS_IN_FW_VERSION:
        if (copy_params(msg, g_ag_paramFirmwareVersion) != 0)
            return -1;
        st->requestId = g_ag_paramFirmwareVersion[0];
        return 0;
    case AGPS_IN_SDB:
        return ag_receiveRequestSdb(msg, st);
    case AGPS_IN_SWITCH:
        if (copy_params(msg, g_ag_paramProtocolSwitch) != 0)
            return -1;
        st->requestId = g_ag_paramProtocolSwitch[2];
        return 0;
    case AGPS_IN_EXTRA_CFG:
        if (qbp_total_words(msg) < 4 + AG_EXTRA_CONF_WORDS)
            return -1;
        // Runs before the copy, so whatever it resets cannot undo the new configuration words.
        ag_init(2);
        for (int k = 0; k < AG_EXTRA_CONF_WORDS; ++k)
            g_ag_extraConf[k] = msg[4 + k];
        g_ag_extraConfReceived = 1;
        st->requestId = g_ag_extraConf[5];
        return 0;
    case AGPS_IN_LOC_REQUEST:
        if (qbp_total_words(msg) < 5)
            return -1;
        st->requestId = msg[4] & 0x1F;
        return 0;
    default:
        // Only -1 counts as a refusal here; any other return value is turned into 0.
        return USER_protocol_decoder(AGPS_PROTO_KEY, msg) == -1 ? -1 : 0;
    }
}

// ------------------------------------------------------------ acknowledgement

static void nack(const AG_MSG_STATUS* st, uint16_t frameId) {
    ag_trace("NACK: 0x%x 0x%x 0x%x %d", (unsigned)st->requestId, (unsigned)frameId, (unsigned)st->subId,
             (int)st->ackWanted);
    // The negative result goes out as 16 bits, so -1 is sent as 0xFFFF; an acknowledgement carries
    // 0 in the same place.
    AGPS_routineResponse(st->hostPort, 4, frameId, (uint16_t)st->result, 0);
}

static void ack(const AG_MSG_STATUS* st, uint16_t frameId) {
    AGPS_routineResponse(st->hostPort, 4, frameId, 0, 0);
}

// Refusals are answered for each type listed, but success is not: a subframe is acknowledged only
// on request, while time, location and switch get no acknowledgement here. An accepted switch is
// registered later through AG_store_request.
static void ag_acknowledge(AG_MSG_STATUS* st) {
    bool ok = st->result == 0;
    switch (st->subId) {
    case AGPS_IN_SUBFRAME:
        if (!ok) {
            nack(st, (uint16_t)st->ackFrameId);
        } else if (st->ackWanted) {
            // An accepted subframe is still answered with an error when an ephemeris error is
            // waiting. The error is cleared once sent, so it is reported once; without an
            // acknowledge wish it waits for a later subframe that has one.
            if (ag.epheError != 0) {
                ag_trace("AG NACK: 0x%x 0x%x %d", (unsigned)st->ackFrameId, (unsigned)(uint16_t)ag.epheError,
                         (int)st->requestId);
                AGPS_routineResponse(st->hostPort, 4, (uint16_t)st->ackFrameId, (uint16_t)ag.epheError, 0);
                ag.epheError = 0;
            } else {
                ack(st, (uint16_t)st->ackFrameId);
            }
        }
        break;
    case AGPS_IN_UTC_IONO:
        // A fixed frame id is needed because a refusal leaves the decoder before it has chosen
        // one.
        if (!ok)
            nack(st, AG_FRAME_UTC_REFUSED);
        else
            ack(st, (uint16_t)st->ackFrameId);
        break;
    case AGPS_IN_TIME:
    case AGPS_IN_LOCATION:
        if (!ok)
            nack(st, AG_FRAME_CONTROL);
        break;
    case AGPS_IN_LOC_REQUEST:
        if (!ok)
            nack(st, AG_FRAME_CONTROL);
        else
            ack(st, AG_FRAME_CONTROL);
        break;
    case AGPS_IN_SWITCH:
        if (!ok)
            nack(st, AG_FRAME_SWITCH);
        break;
    case AGPS_IN_EXTRA_CFG:
        if (!ok)
            nack(st, AG_FRAME_EXTRA);
        else
            ack(st, AG_FRAME_EXTRA);
        break;
    default:
        break;
    }
}

// First of two steps on the same status record: decode and answer here, then
// ag_processMessageEntry does the follow-up work. The record is reset first, so fields a decoder
// does not reach hold 0, or the default frame id.
void ag_receiveMessageEntry(QbpMsg* msg, AG_MSG_STATUS* st) {
    if (!st)
        return;
    memset(st, 0, sizeof *st);
    st->ackFrameId = AG_FRAME_NONE;
    if (!msg || qbp_total_words(msg) < 4) {
        st->result = -1;
        return;
    }
    st->subId = msg[3];
    st->hostPort = (uint16_t)(msg[QBP_W_FLAGS] >> QBP_FLAG_TAG_SHIFT);
    st->result = ag_receiveMessage(msg, st);
    // Set after decoding because the follow-up passes this id to AG_store_request.
    if (st->subId == AGPS_IN_SWITCH)
        st->ackFrameId = AG_FRAME_SWITCH;
    ag_acknowledge(st);
}

// ------------------------------------------------------------ follow-up

static void ag_processRequestFirmwareVersion(const AG_MSG_STATUS* st) {
    ag.versionRequest = (uint16_t)(g_ag_paramFirmwareVersion[0] | AG_VERSION_PENDING);
    const AG_COM_OUTPUT* p = ag_portEntry(st->hostPort);
    bool binary = p && (p->protocol >> 8) == 1;
    uint16_t* m = QBP_InitQbpMsg(g_ag_cfgRead, AG_W_CFG_READ, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = 9;
    m[4] = (output_enabled() || binary) ? 0 : 0x1100;
    QBP_SendQbpMsg(m);
    ag_trace("AG: procVersion %d", (int)g_ag_paramFirmwareVersion[0]);
}

static int16_t ag_processRequestProtocolSwitch(const AG_MSG_STATUS* st) {
    // The port index counts from 0 here but from 1 in the configuration message and in the stored
    // request.
    uint16_t index = g_ag_paramProtocolSwitch[3];
    if (index >= AG_HOSTED_PORTS)
        return -3;
    AG_COM_OUTPUT& p = AGPS_com_output[index];
    if (p.protocol == AG_PROTOCOL_UNSET)
        return -3;
    uint16_t* m = QBP_InitQbpMsg(g_ag_cfgWrite, AG_W_CFG_WRITE, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = 0;
    m[4] = 0x3301;
    m[5] = (uint16_t)(index + 1);
    // Interval, rate and NMEA mask are first filled with the port's present values, so the write
    // changes just the protocol and, if asked, the rate.
    qbp_put32(m, 8, p.interval);
    qbp_put32(m, 10, p.baud);
    qbp_put32(m, 12, p.nmeaMask);
    uint16_t setting = g_ag_paramProtocolSwitch[0];
    uint16_t lo = (uint16_t)(setting & 0xF), hi = (uint16_t)((setting >> 4) & 0xF);
    uint16_t mode;
    // Two encodings of the setting. For request id 2 the nibbles select a mode as a pair: 0x44
    // gives 0, 0x04 gives 2, 0x00 gives 1. Otherwise the high nibble is a rate index and the low
    // one the mode, so 0xA2 means 115200 baud and mode 2.
    if (g_ag_paramProtocolSwitch[2] == 2) {
        if (lo == 4 && hi == 4)
            mode = 0;
        else if (lo == 4 && hi == 0)
            mode = 2;
        else if (lo == 0 && hi == 0)
            mode = 1;
        else
            return -1;
    } else {
        if (hi > 10)
            return -4;
        if (hi != 0)
            qbp_put32(m, 10, kBaud[hi]);
        mode = lo;
    }
    // The new protocol word is built from the low byte of the present one. Mode 1 writes 0, mode 2
    // keeps a low byte of 4 or 5 with a zero high byte, and mode 0 repeats that 4 or 5 in both
    // bytes.
    uint16_t in = (uint16_t)(p.protocol & 0xFF);
    uint16_t word;
    switch (mode) {
    case 1:
        word = 0;
        break;
    case 2:
        if (in != 4 && in != 5)
            return -2;
        word = in;
        break;
    case 0:
        if (p.protocol == 0x0404 || p.protocol == 0x0505) {
            sdb_agps_GpsInitialized();
            return 0;
        }
        word = in == 4 ? 0x0404 : in == 5 ? 0x0505 : 0;
        break;
    default:
        return -1;
    }
    m[6] = word;
    // Tags the message with the port the request came from, in the same flag bits
    // ag_receiveMessageEntry reads it from.
    m[QBP_W_FLAGS] = (uint16_t)(m[QBP_W_FLAGS] | ((st->hostPort << QBP_FLAG_TAG_SHIFT) & QBP_FLAG_TAG_MASK));
    QBP_SendQbpMsg(m);
    AG_store_request(st->hostPort, 4, (uint16_t)st->ackFrameId, 0, (uint16_t)((index + 1) | AG_REQ_SWITCH));
    return 0;
}

static void ag_processRequestExtraConfigurations(void) {
    if (!g_ag_extraConfReceived)
        return;
    // Clears the progress of the previous session, so the first fix is detected anew and earlier
    // assistance no longer counts as received.
    g_ag_count_track = 0;
    g_ag_maskHot = 0;
    g_ag_first_fix = 0;
    g_ag_bitsync_available = 0;
    g_ag_assistanceReceived = 0;
    const uint16_t* e = g_ag_extraConf;
    // Word 4 is an uncertainty and is used only from 1 to 5000, together with the signed offset in
    // word 3; outside that range a forced update is made instead.
    if (e[4] >= 1 && e[4] <= 5000)
        (void)RM_XO_push_clk_offs_unc((int16_t)e[3], e[4], 20);
    else
        RM_XO_forceUpdate(20);
    // Bit 2 of word 1 selects the assisted mode, which also makes ag_receiveAssistanceTime add its
    // 2 s.
    uint16_t assisted = (uint16_t)((e[1] >> 2) & 1u);
    CF_AL_data.acq_mode = assisted;
    CF_AL_data.aiding_flags = assisted;
    // Bits 8-11 of word 0 each select a group of control bits: 0x0900 sets bits 8 and 11 and gives
    // 0x20006 | 0x70 = 0x20076. With none set, the control calls below are skipped and just the
    // settings change.
    uint32_t mask = 0;
    if (e[0] & 0x100u)
        mask |= 0x20006u;
    if (e[0] & 0x200u)
        mask |= 0x1u;
    if (e[0] & 0x400u)
        mask |= 0x200u;
    if (e[0] & 0x800u)
        mask |= 0x70u;
    if (mask != 0) {
        RM_IM_process_control(mask);
        RM_EV_handleControlStop();
        RM_GC_sendCmd(0, 1, 0);
        RM_GC_sendCmd(0, assisted ? 12 : 4, 0);
    }
}

void ag_processMessageEntry(AG_MSG_STATUS* st) {
    if (!st)
        return;
    // A refused message was already answered on receipt, so here it is just traced.
    if (st->result != 0) {
        ag_trace("AG: err 0x%x 0x%x %d %d", (unsigned)st->subId, (unsigned)st->ackFrameId, (int)st->ackWanted,
                 (int)st->result);
        return;
    }
    switch (st->subId) {
    case AGPS_IN_UTC_IONO:
        // The combined frame id matches both tests, so a message with both models stores and sends
        // each.
        if (st->ackFrameId == AG_FRAME_UTC || st->ackFrameId == AG_FRAME_UTC_IONO) {
            SDB_StoreUtc();
            SDB_SendUtc();
        }
        if (st->ackFrameId == AG_FRAME_IONO || st->ackFrameId == AG_FRAME_UTC_IONO) {
            SDB_StoreIono();
            SDB_SendIono();
        }
        break;
    case AGPS_IN_TIME:
        ag_timeArrived();
        break;
    case AGPS_IN_LOCATION:
        ag_locationArrived();
        break;
    case AGPS_IN_FW_VERSION:
        ag_processRequestFirmwareVersion(st);
        break;
    case AGPS_IN_SWITCH: {
        int16_t r = ag_processRequestProtocolSwitch(st);
        if (r != 0)
            ag_trace("AG: err 0x%x 0x%x %d %d", (unsigned)st->subId, (unsigned)st->ackFrameId,
                     (int)st->ackWanted, (int)r);
        break;
    }
    case AGPS_IN_EXTRA_CFG:
        ag_processRequestExtraConfigurations();
        break;
    default:
        break;
    }
}
