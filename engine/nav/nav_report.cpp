// Fix message 0x0206 and satellite message 0x0207.
#include "nav_report.h"

#include <cstring>

#include "agps_interface.h"
#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_entries.h"
#include "nav_state.h"
#include "nav_task.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rm_core.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_int.h"
#include "sdb_si.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "ud_uv.h"
#include "user_hooks.h"

// Builds the fix message and the satellite message in two buffers of NAV_main_data, shows each to
// a user hook and queues it on its ring. The fix message gathers time, position, velocity,
// dilution and accuracy from the shared engine state. The satellite message lists tracked channels
// first, evens out their C/N0 and then adds visible GPS satellites that are not yet listed. Its
// buffer doubles as memory: while fixes are switched off, directions are read back from the
// previous message before it is overwritten.
#define REP_RAD_TO_DEG 57.29577951308232
#define REP_RF_TYPE_LNA 33300u
#define REP_CN0_STRONG 36

QBP_RING_DEFINE(NAV_fixRing, NAV_REPORT_RING, NAV_FIX_WORDS, QBPMSG_DATA_NAVIGATION);
QBP_RING_DEFINE(NAV_satRing, NAV_REPORT_RING, NAV_SAT_WORDS, QBPMSG_DATA_SATELLITE);

static void rep_dbl(uint16_t* m, int word, double v) { (void)QPOSLIB_DBL_dbl2qbp(m + word, v); }

static uint16_t rep_channel_prn(uint16_t ch) { return (uint16_t)(MP_QT_data[MP_QT_ENTRY(ch)] & 0xFFu); }

static int rep_is_gps(uint16_t prn) { return prn >= 1 && prn <= 32; }
static int rep_is_sbas(uint16_t prn) { return prn >= 120 && prn <= 138; }

// Integrity status of a GPS or SBAS satellite; other PRNs have none.
static int rep_flagged(uint16_t prn) {
    return (rep_is_gps(prn) || rep_is_sbas(prn)) && SDB_INT_GetIntegrityStatus(prn) == -1;
}

static int rep_sbas_usage(uint16_t prn) {
    // Without the SBAS hook the answer is 2, so no SBAS satellite is shown or counted as used,
    // which takes a 3.
    return EXT_SBAS_interface.SBAS_get_usage ? EXT_SBAS_interface.SBAS_get_usage(prn) : 2;
}

static int rep_fix_off(void) { return (CF_CL_data & CF_CL_NO_FIX) != 0; }

// Added to the reported C/N0 of the front end with the external LNA.
static uint16_t rep_lna_adj(void) {
    return (CF_AL_data.lna_config == 1 && RM_RF_data.rf_type == REP_RF_TYPE_LNA) ? 1u : 0u;
}

void NAV_sendFix(void) {
    uint16_t* m = NAV_main_data.fix_msg;
    // Must run before the datum fields of UD_UP_data are read below.
    UD_UP_calcDatum();
    QBP_InitQbpMsg(m, NAV_FIX_WORDS, QBPMSG_DATA_NAVIGATION, NAV_PORT);

    const UD_TM_time& t = UD_TM_data.current;
    m[NAV_FX_WEEK] = t.week == UD_TM_WEEK_UNKNOWN ? 0 : t.week;
    qbp_put32(m, NAV_FX_EPOCH, (uint32_t)t.epoch_ms);
    qbp_put32(m, NAV_FX_TOW, t.tow_ms == UD_TM_TOW_UNKNOWN ? 0u : t.tow_ms);
    rep_dbl(m, NAV_FX_SUBMS, t.tow_frac);

    const UD_UP_DATA& p = UD_UP_data;
    rep_dbl(m, NAV_FX_X, p.x);
    rep_dbl(m, NAV_FX_X + 3, p.y);
    rep_dbl(m, NAV_FX_X + 6, p.z);
    rep_dbl(m, NAV_FX_LAT, p.lat);
    rep_dbl(m, NAV_FX_LON, p.lon);
    const bool valid = (NavState.mode & NAV_MODE_FIX_VALID) != 0;
    // Without a valid fix, an altitude below the configured minimum is sent as 0.
    rep_dbl(m, NAV_FX_ALT, (!valid && p.datum_alt < (double)CF_DY_data.min_alt) ? 0.0 : p.alt);

    const UD_velocity& v = UD_UV_data;
    rep_dbl(m, NAV_FX_VX, v.vx);
    rep_dbl(m, NAV_FX_VX + 3, v.vy);
    rep_dbl(m, NAV_FX_VX + 6, v.vz);
    rep_dbl(m, NAV_FX_VN, v.vel_n);
    rep_dbl(m, NAV_FX_VE, v.vel_e);
    rep_dbl(m, NAV_FX_VU, v.vel_u);
    rep_dbl(m, NAV_FX_SPEED, v.ground_speed);
    // Heading goes out in degrees, while latitude and longitude above stay in radians.
    rep_dbl(m, NAV_FX_HEADING, v.heading_filt * REP_RAD_TO_DEG);
    rep_dbl(m, NAV_FX_CLOCK, (double)xo.offset);
    rep_dbl(m, NAV_FX_CLOCK_UNC, (double)xo.uncertainty);
    rep_dbl(m, NAV_FX_FOM, (double)NavState.fom);
    // The message fields do not follow the array order, which is geometric, position, horizontal,
    // vertical, time from index 0.
    rep_dbl(m, NAV_FX_PDOP, NavState.dop[1]);
    rep_dbl(m, NAV_FX_VDOP, NavState.dop[3]);
    rep_dbl(m, NAV_FX_HDOP, NavState.dop[2]);
    rep_dbl(m, NAV_FX_TDOP, NavState.dop[4]);
    rep_dbl(m, NAV_FX_GDOP, NavState.dop[0]);

    uint32_t gps = 0, sbas = 0;
    uint16_t count = 0;
    for (uint16_t ch = 0; ch < 16; ch++) {
        const uint16_t prn = rep_channel_prn(ch);
        if (rep_is_gps(prn) && (NavState.reported_mask & (1u << ch))) {
            gps |= 1u << (prn - 1);
            count++;
        }
    }
    // A fix is a fix only with a satellite used, or dead-reckoned at a known
    // time, which shows as such.
    const bool timeKnown = t.week != UD_TM_WEEK_UNKNOWN && t.tow_ms != UD_TM_TOW_UNKNOWN;
    // Stays 0, no fix, unless one of the cases below applies. The dead-reckoned case keeps the
    // high byte of the satellite-count status and replaces the low one.
    uint16_t status = 0;
    if (valid && (NavState.mode & NAV_MODE_DEAD_RECKONED)) {
        if (timeKnown)
            status = (uint16_t)(((count > 3 ? NAV_FIX_STATUS_4SV : NAV_FIX_STATUS_FEW) & 0xFF00u) | NAV_FIX_QUALITY_DR);
    } else if (valid && count > 0) {
        status = count > 3 ? NAV_FIX_STATUS_4SV : NAV_FIX_STATUS_FEW;
    }
    // SBAS satellites are added after the status is chosen, so they raise the count but not the
    // status: three GPS and one SBAS satellite give a count of 4 with the status for few
    // satellites.
    if ((status & 0xFFu) != 0 && count > 2) {
        for (uint16_t ch = 0; ch < 16; ch++) {
            const uint16_t prn = rep_channel_prn(ch);
            if (rep_is_sbas(prn) && rep_sbas_usage(prn) == 3) {
                sbas |= 1u << (prn - 120);
                count++;
            }
        }
    }
    qbp_put32(m, NAV_FX_GPS_MASK, gps);
    qbp_put32(m, NAV_FX_SBAS_MASK, sbas);
    m[NAV_FX_NUM_SV] = count;
    m[NAV_FX_STATUS] = status;

    UD_UTC_calendar cal;
    memset(&cal, 0, sizeof cal);
    UD_TM_GetUTCTime(&cal);
    m[NAV_FX_UTC_DATE] = UD_TM_UTC_to_YYMMDD(&cal);
    m[NAV_FX_UTC_HM] = UD_TM_UTC_to_HHMM(&cal);
    m[NAV_FX_UTC_MS] = UD_TM_UTC_to_MS(&cal);
    if (t.tow_ms == UD_TM_TOW_UNKNOWN) {
        // No time to show: no date either.
        m[NAV_FX_UTC_DATE] = (uint16_t)(80u << 9);
        m[NAV_FX_UTC_HM] = NAV_FX_UTC_UNKNOWN;
        m[NAV_FX_UTC_MS] = NAV_FX_UTC_UNKNOWN;
    }

    double geoid = 0.0;
    // The geoid hook takes degrees; without the hook, or with fixes switched off, the height goes
    // out as 0.
    if (!rep_fix_off() && GS_interface)
        geoid = GS_interface(p.lat * REP_RAD_TO_DEG, p.lon * REP_RAD_TO_DEG);
    rep_dbl(m, NAV_FX_GEOID, geoid);

    // Sent as differences: adding them to the position above gives the position in the selected
    // datum.
    rep_dbl(m, NAV_FX_DLAT, p.datum_lat - p.lat);
    rep_dbl(m, NAV_FX_DLON, p.datum_lon - p.lon);
    rep_dbl(m, NAV_FX_DALT, p.datum_alt - p.alt);
    m[NAV_FX_DATUM] = CF_DA_data.index;
    m[NAV_FX_ACC_VALID] = (uint16_t)NavState.accuracy_valid;
    // This helper counts in bytes, hence the doubled word index.
    qbp_put_bytes(m, 2u * NAV_FX_DATUM_NAME, CF_DA_data.name, sizeof CF_DA_data.name);
    for (int k = 0; k < 7; k++)
        rep_dbl(m, NAV_FX_ACCURACY + 3 * k, NavState.accuracy[k]);

    USER_fix_message(m);
    (void)QBP_RingSend(&NAV_fixRing, m);
    if (EXT_AG_interface.AG_sendMeasurementLocation)
        EXT_AG_interface.AG_sendMeasurementLocation(m);
}

// ------------------------------------------------------------ direction cache

static int16_t rep_mrad(double rad) { return KRN_ClampI16(rad * 1000.0 + 0.5); }

// Reads the directions back from the previous satellite message, so it must run before that buffer
// is initialised again. The cache stays empty unless fixes are switched off.
void NAV_initSatInfoCache(NAV_SAT_DIR_CACHE* cache, const QbpMsg* message) {
    if (!cache)
        return;
    memset(cache, 0, sizeof *cache);
    if (!rep_fix_off() || !message)
        return;
    const uint16_t plen = message[QBP_W_PLEN];
    // Inverts the payload length written by NAV_sendSatData; a length below 3 would otherwise wrap
    // around.
    uint32_t count = plen >= 3 ? (uint32_t)(plen - 3) / NAV_SAT_ITEM_WORDS : 0u;
    if (count > NAV_SAT_ITEMS_MAX) {
        QPOS_AssertHandler(41, "NAV_sendSatData", (uint16_t)sizeof "NAV_sendSatData");
        count = NAV_SAT_ITEMS_MAX;
    }
    // The top bit flips on each call, and the index advances when it becomes clear: 3, 0x8003, 4,
    // 0x8004. With the bit set no entry matches the cursor, so every second call leaves one entry
    // to be computed anew, in rotation.
    uint16_t cur = (uint16_t)(NAV_main_data.sat_dir_cursor ^ 0x8000u);
    if (!(cur & 0x8000u)) {
        cur = (uint16_t)(cur + 1);
        if (cur > 15)
            cur = 0;
    }
    NAV_main_data.sat_dir_cursor = cur;
    cache->count = (uint16_t)count;
    for (uint32_t k = 0; k < count; k++) {
        const uint16_t* it = message + NAV_SAT_ITEM(k);
        NAV_SAT_DIR_ENTRY& e = cache->entry[k];
        e.prn = it[NAV_SI_PRN];
        if (e.prn != 0) {
            e.azimuth = rep_mrad(QPOSLIB_DBL_qbp2dbl(it + NAV_SI_AZ));
            e.elevation = rep_mrad(QPOSLIB_DBL_qbp2dbl(it + NAV_SI_EL));
        }
    }
}

// Uses the cached direction only while fixes are switched off. A missing entry, the one under the
// cursor, or one with elevation 0, which is how an item without a direction is stored, falls
// through to a fresh computation. Cached directions carry no range.
uint16_t NAV_getSatDirCacheEntry(const NAV_SAT_DIR_CACHE* cache, uint16_t prn, RM_SV_direction* direction) {
    if (cache && direction && rep_fix_off()) {
        const uint16_t n = cache->count <= NAV_SAT_ITEMS_MAX ? cache->count : (uint16_t)NAV_SAT_ITEMS_MAX;
        for (uint16_t k = 0; k < n; k++) {
            if (cache->entry[k].prn != prn)
                continue;
            if (k != NAV_main_data.sat_dir_cursor && cache->entry[k].elevation != 0) {
                direction->azimuth = cache->entry[k].azimuth;
                direction->elevation = cache->entry[k].elevation;
                direction->range = 0.0;
                return 1;
            }
            break;
        }
    }
    return RM_SV_get_SatelliteDirection(prn, direction);
}

// ------------------------------------------------------------ filtered C/N0

// x >> n rounding toward minus infinity for either sign.
static int32_t rep_asr(int32_t x, int n) { return x >= 0 ? (x >> n) : -((-x + (1 << n) - 1) >> n); }

// Smooths a channel's C/N0 in units of 1/256 and keeps the state in the channel's table entry, so
// each call is one filter step. The gain, in 64ths, grows with the deviation. From 40 to a
// measured 43 the deviation is 768 and the gain 12, so the state moves by 144 to 10384 and 40 is
// returned.
uint16_t NAV_GetFilteredChannelMeanCn0(uint16_t channel) {
    if (channel > 15)
        return 0;
    uint16_t* e = &MP_QT_data[MP_QT_ENTRY(channel)];
    const int32_t c = (int32_t)(e[MP_QT_W_CN0] & 0xFFu) * 256;
    const int32_t s = e[MP_QT_W_CN0_FILTER];
    const int32_t err = c > s ? c - s : s - c;
    // 0xFFFF marks an empty filter, which starts at the measured value.
    int32_t f = s == 0xFFFF ? c : s;
    int32_t g = err <= 512 ? 3 : err <= 1280 ? 12 : err <= 2560 ? 32 : 64;
    // Weak signals get a lower gain limit: 6 below 15, 12 below 20 and 25 below 25, so a large
    // jump there is followed only gradually.
    if (f < 3840 && c < 3840) {
        if (g > 6)
            g = 6;
    } else if (f <= 5119 && c <= 5119) {
        if (g > 12)
            g = 12;
    } else if (f < 6400 && c < 6400) {
        if (g > 25)
            g = 25;
    }
    const int32_t d = (c - f) * g;
    // Works as a division of d + 32 by 64 that truncates toward zero: d = 100 gives 2 and d = -100
    // gives -1.
    f += d + 32 >= 0 ? rep_asr(d + 32, 6) : rep_asr(d + 95, 6);
    if (f < 0)
        f = 0;
    // Keeps the state off 0xFFFF, which would read as empty.
    if (f > 0xFFFE)
        f = 0xFFFE;
    e[MP_QT_W_CN0_FILTER] = (uint16_t)f;
    return (uint16_t)(f >> 8);
}

static uint16_t rep_reported_cn0(uint16_t ch) { return (uint16_t)(MP_QT_data[MP_QT_ENTRY(ch) + MP_QT_W_CN0_REPORT] & 0xFFu); }

static void rep_set_reported_cn0(uint16_t ch, uint16_t v) {
    uint16_t& w = MP_QT_data[MP_QT_ENTRY(ch) + MP_QT_W_CN0_REPORT];
    // Only the low byte belongs to the reported C/N0; the high byte is kept.
    w = (uint16_t)((w & 0xFF00u) | (v & 0xFFu));
}

// Gives all strong channels their common mean if they agree within 1 of it, else changes nothing.
// Values 40, 41 and 41 all become 41; with 40 and 43 the mean is 42, and 40 lies too far off. At
// least two strong channels are needed.
void NAV_FilterCrossChannelMeanCn0(uint16_t mask) {
    uint32_t n = 0, sum = 0;
    for (uint16_t ch = 0; ch < 16; ch++)
        if ((mask & (1u << ch)) && rep_reported_cn0(ch) > REP_CN0_STRONG) {
            n++;
            sum += rep_reported_cn0(ch);
        }
    if (n < 2)
        return;
    // Integer mean rounded to the nearest: (2 * 122 + 3) / 6 = 41.
    const uint32_t mean = (2u * sum + n) / (2u * n);
    for (uint16_t ch = 0; ch < 16; ch++) {
        if (!(mask & (1u << ch)))
            continue;
        const uint16_t c = rep_reported_cn0(ch);
        if (c > REP_CN0_STRONG && ((uint32_t)c > mean + 1u || (uint32_t)c + 1u < mean))
            return;
    }
    uint16_t* msg = NAV_main_data.sat_msg;
    const uint16_t items = msg[QBP_W_PLEN] >= 3 ? (uint16_t)((msg[QBP_W_PLEN] - 3) / NAV_SAT_ITEM_WORDS) : 0;
    // Counts the mask's channels to find their items. This holds because NAV_sendSatData writes
    // items in channel order and sets a mask bit for each, so weak channels must advance the count
    // too.
    uint16_t item = 0;
    for (uint16_t ch = 0; ch < 16; ch++) {
        if (!(mask & (1u << ch)))
            continue;
        if (rep_reported_cn0(ch) > REP_CN0_STRONG) {
            rep_set_reported_cn0(ch, (uint16_t)mean);
            if (item < items && item < NAV_SAT_ITEMS_MAX)
                msg[NAV_SAT_ITEM(item) + NAV_SI_CN0] = (uint16_t)(mean + rep_lna_adj() + 2);
        }
        item++;
    }
}

// ------------------------------------------------------------ satellite message

static void rep_sub_point(uint16_t* it, uint16_t prn) {
    UD_position pt;
    memset(&pt, 0, sizeof pt);
    // With fixes off, or when the lookup fails, the point is sent as zeros.
    if (rep_fix_off() || SDB_SI_SV_latLon(prn, &pt) != 0) {
        pt.lat = 0.0;
        pt.lon = 0.0;
    }
    rep_dbl(it, NAV_SI_LAT, pt.lat);
    rep_dbl(it, NAV_SI_LON, pt.lon);
}

static int rep_has_direction(uint16_t answer) { return answer < RM_SV_BAD_PRN; }

static void rep_direction(uint16_t* it, int has, const RM_SV_direction& d, double range) {
    // Directions arrive in milliradians and leave in radians.
    rep_dbl(it, NAV_SI_AZ, has ? d.azimuth / 1000.0 : 0.0);
    rep_dbl(it, NAV_SI_EL, has ? d.elevation / 1000.0 : 0.0);
    rep_dbl(it, NAV_SI_RANGE, has ? range : 0.0);
}

void NAV_sendSatData(void) {
    uint16_t* m = NAV_main_data.sat_msg;
    const uint16_t floor = CF_DY_data.min_cn0;
    static NAV_SAT_DIR_CACHE cache;
    // Must precede QBP_InitQbpMsg, as it reads the message sent before.
    NAV_initSatInfoCache(&cache, m);
    QBP_InitQbpMsg(m, NAV_SAT_WORDS, QBPMSG_DATA_SATELLITE, NAV_PORT);

    const UD_TM_time& t = UD_TM_data.current;
    const bool time_unknown = t.week == UD_TM_WEEK_UNKNOWN || t.tow_ms == UD_TM_TOW_UNKNOWN;
    const bool pos_zero = UD_UP_data.x == 0.0 && UD_UP_data.y == 0.0 && UD_UP_data.z == 0.0;
    uint32_t seen = 0;
    uint16_t filtered = 0;
    uint16_t items = 0;
    for (uint16_t ch = 0; ch < 16 && items < NAV_SAT_ITEMS_MAX; ch++) {
        if (MP_QT_error(ch) & 0x20u)
            continue;
        const bool used = MP_QT_getMemory(ch, MP_QT_MEM_USED, 4) != 0;
        const bool clean = MP_QT_getMemory(ch, MP_QT_MEM_XCORR, 4) == 0 && MP_QT_getMemory(ch, 0, 4) == 0 &&
                           MP_QT_getMemory(ch, MP_QT_MEM_CN0_ZERO, 4) == 0;
        // A used channel is listed even if it is not clean.
        if (!used && !clean)
            continue;
        const uint16_t prn = rep_channel_prn(ch);
        if (rep_is_gps(prn))
            seen |= 1u << (prn - 1);
        RM_SV_direction d;
        memset(&d, 0, sizeof d);
        const int has = rep_has_direction(NAV_getSatDirCacheEntry(&cache, prn, &d));
        uint16_t* it = m + NAV_SAT_ITEM(items);
        rep_direction(it, has, d, d.range);
        it[NAV_SI_PRN] = prn;
        uint16_t st;
        // An integrity warning outranks the other states, even for a satellite used in the fix.
        if (rep_flagged(prn)) {
            st = NAV_SAT_BAD_INTEGRITY;
        } else if (rep_is_gps(prn)) {
            st = (NavState.reported_mask & (1u << ch)) ? NAV_SAT_USED : has ? NAV_SAT_VISIBLE : NAV_SAT_NO_DIRECTION;
        } else if (rep_is_sbas(prn) && rep_sbas_usage(prn) == 3) {
            // An SBAS satellite in use shows as such only with known time, a nonzero position and
            // a direction.
            st = (time_unknown || pos_zero) ? NAV_SAT_NO_DIRECTION : has ? NAV_SAT_USED : NAV_SAT_SBAS_USED_NO_DIR;
        } else {
            st = has ? NAV_SAT_VISIBLE : NAV_SAT_NO_DIRECTION;
        }
        it[NAV_SI_STATUS] = st;
        rep_sub_point(it, prn);
        if (NavState.mode & NAV_MODE_TUNNEL) {
            // The channel's filter is not stepped in this mode, and the cross-channel step is
            // skipped because its mask stays empty.
            it[NAV_SI_CN0] = 0;
        } else {
            const uint16_t c = NAV_GetFilteredChannelMeanCn0(ch);
            rep_set_reported_cn0(ch, c);
            const uint16_t r = (uint16_t)(c + rep_lna_adj() + 2);
            it[NAV_SI_CN0] = r > floor ? r : floor;
            filtered |= (uint16_t)(1u << ch);
        }
        items++;
    }
    // NAV_FilterCrossChannelMeanCn0 takes the number of items from this length, so it is set here
    // and again after the second pass.
    m[QBP_W_PLEN] = (uint16_t)(NAV_SAT_ITEM_WORDS * items + 3);
    if (filtered)
        NAV_FilterCrossChannelMeanCn0(filtered);

    if (items < NAV_SAT_ITEMS_MAX) {
        const uint32_t vis = RM_SV_get_vis_sats_mask() & ~seen;
        // Runs from PRN 32 down, so when space runs short the low numbers are left out.
        for (uint16_t prn = 32; prn >= 1 && items < NAV_SAT_ITEMS_MAX; prn--) {
            if (!(vis & (1u << (prn - 1))))
                continue;
            RM_SV_direction d;
            memset(&d, 0, sizeof d);
            if (!rep_has_direction(NAV_getSatDirCacheEntry(&cache, prn, &d)))
                continue;
            uint16_t* it = m + NAV_SAT_ITEM(items);
            rep_direction(it, 1, d, 0.0);
            it[NAV_SI_PRN] = prn;
            it[NAV_SI_STATUS] = rep_flagged(prn) ? NAV_SAT_BAD_INTEGRITY : NAV_SAT_VISIBLE;
            rep_sub_point(it, prn);
            items++;
        }
    }
    m[QBP_W_PLEN] = (uint16_t)(NAV_SAT_ITEM_WORDS * items + 3);
    USER_satellite_message(m);
    (void)QBP_RingSend(&NAV_satRing, m);
}
