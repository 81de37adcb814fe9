// A fixed, fully populated navigation state for the fix and satellite
// reports: station 0759 on 2005-04-02 00:30 GPS with the day's broadcast
// ephemerides in the satellite database, a Kalman fix, six tracker channels
// (one SBAS) and a visible untracked satellite; plus an independent
// IS-GPS-200 direction and WGS84 conversions written from the public
// formulas.
#pragma once
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "../../receiver/tests/rm_station.h"
#include "agps_interface.h"
#include "gs_geoid.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_entries.h"
#include "nav_report.h"
#include "nav_state.h"
#include "nav_task.h"
#include "qbp_msg.h"
#include "qposlib.h"
#include "rm_core.h"
#include "rm_sv.h"
#include "rm_sv_events_double.h"
#include "rm_sv_int.h"
#include "rm_xo.h"
#include "sdb_int.h"
#include "sdb_si.h"
#include "sdb_utc.h"
#include "qbp_bus.h"
#include "sbas_interface.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "ud_uv.h"

namespace reptest {

const double kSecOfDay = 1800.0;
const double kTowS = rmtest::kDayStart + kSecOfDay;
const double kDops[9] = {2.25, 1.875, 0.9375, 1.625, 1.125, 1.0, 0.75, 0.625, 1.5};
const double kAcc[7] = {3.5, 4.25, 0.125, 0.375, 2.5, 6.75, 0.5};
const double kVel[3] = {1.5, -2.25, 0.75};   // ECEF, m/s
const double kGeoPos[3] = {-37895000.0, 17668000.0, 0.0};   // a geostationary SBAS satellite, ECEF m
const uint16_t kSbasPrn = 129;

// Geodetic latitude, longitude and height on an ellipsoid (a, e2) by
// fixed-point iteration.
inline void Geodetic(const double xyz[3], double a, double e2, double* lat, double* lon, double* h) {
    const double p = std::hypot(xyz[0], xyz[1]);
    *lon = std::atan2(xyz[1], xyz[0]);
    double phi = std::atan2(xyz[2], p * (1 - e2)), n = a;
    for (int k = 0; k < 20; ++k) {
        n = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
        *h = p / std::cos(phi) - n;
        phi = std::atan2(xyz[2], p * (1 - e2 * n / (n + *h)));
    }
    *lat = phi;
    n = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
    *h = p / std::cos(phi) - n;
}

inline void Wgs84(const double xyz[3], double* lat, double* lon, double* h) {
    Geodetic(xyz, 6378137.0, 0.00669437999014, lat, lon, h);
}

// Azimuth (0..2 pi) and elevation of a satellite at ECEF s seen from the
// station, in the satellite prediction's geocentric local frame.
inline void AzEl(const double s[3], double* az, double* el) {
    const double* r = rmtest::kStation;
    const double lat = std::atan2(r[2], std::hypot(r[0], r[1])), lon = std::atan2(r[1], r[0]);
    const double d[3] = {s[0] - rmtest::kStation[0], s[1] - rmtest::kStation[1], s[2] - rmtest::kStation[2]};
    const double e = -std::sin(lon) * d[0] + std::cos(lon) * d[1];
    const double n = -std::sin(lat) * std::cos(lon) * d[0] - std::sin(lat) * std::sin(lon) * d[1] + std::cos(lat) * d[2];
    const double u = std::cos(lat) * std::cos(lon) * d[0] + std::cos(lat) * std::sin(lon) * d[1] + std::sin(lat) * d[2];
    *az = std::atan2(e, n);
    if (*az < 0)
        *az += 2 * M_PI;
    *el = std::atan2(u, std::hypot(e, n));
}

// The satellite's earth-fixed position at its transmit time, in the frame
// of the reception time kTowS.
inline void SatAtReception(const rmtest::RinexEph& e, double out[3]) {
    const double tau = rmtest::Range(e, kTowS) / 299792458.0;
    double p[3];
    rmtest::SatPos(e, kTowS - tau, p);
    const double th = 7.2921151467e-5 * tau;
    out[0] = p[0] * std::cos(th) + p[1] * std::sin(th);
    out[1] = -p[0] * std::sin(th) + p[1] * std::cos(th);
    out[2] = p[2];
}

inline int GeoAlmanac(uint16_t prn, SBAS_GEO_ALMANAC* a) {
    if (prn != kSbasPrn)
        return 0;
    a->health = 0;
    a->x = kGeoPos[0];
    a->y = kGeoPos[1];
    a->z = kGeoPos[2];
    return 1;
}

inline int SbasUsage(uint16_t prn) { return prn == kSbasPrn ? 3 : 2; }

inline double Dbl(const uint16_t* m, int word) { return QPOSLIB_DBL_qbp2dbl(m + word); }

// Channel k with a PRN and C/N0, fresh filter, clean history.
inline void SetChannel(uint16_t k, uint16_t prn, uint16_t cn0) {
    uint16_t* e = &MP_QT_data[MP_QT_ENTRY(k)];
    memset(e, 0, MP_QT_ENTRY_WORDS * sizeof(uint16_t));
    e[MP_QT_W_FLAGS] = prn;
    e[MP_QT_W_CN0] = cn0;
    e[MP_QT_W_CN0_FILTER] = 0xFFFF;
    MP_QT_clearMemory(k);
}

inline void EmptyChannels(void) {
    memset(MP_QT_data, 0, sizeof MP_QT_data);
    memset(MP_QT_memory, 0, sizeof MP_QT_memory);
    for (uint16_t k = 0; k < 16; ++k)
        qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR, 0x20u);
}

// Engine state cleared to what the reports read.
inline void ClearReportState(void) {
    NAV_resetState(&NavState);
    EmptyChannels();
    memset(&NAV_main_data.sat_dir_cursor, 0, sizeof NAV_main_data.sat_dir_cursor);
    QBP_InitQbpMsg(NAV_main_data.fix_msg, NAV_FIX_WORDS, QBPMSG_DATA_NAVIGATION, NAV_PORT);
    QBP_InitQbpMsg(NAV_main_data.sat_msg, NAV_SAT_WORDS, QBPMSG_DATA_SATELLITE, NAV_PORT);
    EXT_SBAS_interface = EXT_SBAS_INTERFACE();
    EXT_AG_interface = EXT_AG_INTERFACE();
    memset(&CF_DY_data, 0, sizeof CF_DY_data);
    memset(&CF_DA_data, 0, sizeof CF_DA_data);
    CF_DA_data.index = 1;
    CF_DA_data.a = 6378137.0;
    CF_DA_data.e2 = 0.00669437999014;
    CF_CL_data = 0;
    CF_AL_data.lna_config = 0;
    RM_RF_data.rf_type = 0;
    g_rmVisSatsMask = 0;
    SDB_INT_init();
    GS_interface = nullptr;
    memset(&UD_UP_data, 0, sizeof UD_UP_data);
    memset(&UD_UV_data, 0, sizeof UD_UV_data);
    memset(&sv_data, 0, sizeof sv_data);
    UD_TM_data.current.week = UD_TM_WEEK_UNKNOWN;
    UD_TM_data.current.tow_ms = UD_TM_TOW_UNKNOWN;
}

}  // namespace reptest

namespace reptest {

struct Channel {
    uint16_t prn;
    uint16_t cn0;       // dB-Hz this epoch
    bool reported;      // in `reported_mask`
    bool xcorr;         // cross-correlation in the last epochs
};

// Channel 6 stays empty (error bit 0x20).
const Channel kChannels[] = {{11, 41, true, false}, {20, 42, true, false}, {28, 42, true, false},
                             {24, 30, true, false}, {kSbasPrn, 35, false, false}, {19, 33, false, false},
                             {0, 0, false, false},  {7, 40, false, true},  {13, 25, false, false}};
const int kNumChannels = sizeof kChannels / sizeof kChannels[0];
// Visible and untracked: 8 and 1 (28 is tracked).
const uint32_t kVisMask = (1u << 7) | (1u << 0) | (1u << 27);
const uint16_t kMinCn0 = 33;
const int16_t kLeapSeconds = 13;
const char kDatumName[16] = {'T', 'O', 'K', 'Y', 'O', ' ', 'M', 'E', 'A', 'N', ' ', ' ', ' ', ' ', ' ', ' '};
// Tokyo datum: Bessel 1841 and its shift from WGS84.
const double kBesselA = 6377397.155, kBesselF = 1.0 / 299.1528128;
const int16_t kShift[3] = {-148, 507, 685};

inline std::vector<uint16_t> g_agCalls;
inline void AgRecord(QbpMsg* m) { g_agCalls.push_back(m[0]); }

// The fixed state of the report tests.
inline void SetFixedState(void) {
    ClearReportState();
    QBP_InitQbpLibrary();
    rmtest::ResetDatabase();
    SDB_SI_cacheClear();
    rmtest::SetTime(kSecOfDay);
    UD_TM_data.current.tow_frac = 0.25;
    UD_TM_data.current.source = UD_TM_SRC_FIX;
    UD_TM_data.current.uncertainty = 100;
    rmtest::SetPosition();
    RM_RF_data.ms_scale = 1.0;
    RM_SV_init();
    sv_LocalUnitVect();
    rmtest::LoadEphemerides(rmtest::Ephemerides());
    // LEAP SECONDS of the navigation file's header; no drift terms.
    SDB_UTC* u = SDB_GetUtcPtr();
    u->source = SDB_UTC_SOURCE_BRDC;
    u->rx_tow_s = 518400;
    u->rx_week = rmtest::kWeek;
    u->dt_ls = kLeapSeconds;
    u->dt_lsf = kLeapSeconds;
    u->wn_lsf = rmtest::kWeek & 0xFF;
    u->dn = 7;
    u->tot = 0;
    u->wn_t = rmtest::kWeek & 0xFF;
    u->a0 = 0.0;
    u->a1 = 0.0;
    UD_TM_data.time_flags |= UD_TM_TF_UTC_RECALC;

    for (int k = 0; k < 3; ++k)
        (&UD_UV_data.vx)[k] = kVel[k];
    UD_UV_calcNeuFromXyz(&UD_UV_data, &UD_UP_data);
    UD_UV_calcGroundSpeedFromNeu(&UD_UV_data);
    UD_UV_data.heading_filt = M_PI / 3.0;
    xo.offset = -1234;
    xo.uncertainty = 56;

    NavState.mode = NAV_MODE_FIX_VALID | NAV_MODE_KALMAN;
    NavState.fom = 3;
    memcpy(NavState.dop, kDops, sizeof kDops);
    NavState.accuracy_valid = 0x7F;
    memcpy(NavState.accuracy, kAcc, sizeof kAcc);
    NavState.reported_mask = 0;
    EmptyChannels();
    for (int k = 0; k < kNumChannels; ++k) {
        const Channel& c = kChannels[k];
        if (c.prn == 0)
            continue;
        SetChannel((uint16_t)k, c.prn, c.cn0);
        if (c.reported)
            NavState.reported_mask |= (uint16_t)(1u << k);
        if (c.xcorr)
            MP_QT_setMemory((uint16_t)k, MP_QT_MEM_XCORR);
    }
    g_rmVisSatsMask = kVisMask;

    CF_DY_data.min_alt = -60;
    CF_DY_data.min_cn0 = kMinCn0;
    CF_DA_data.a = kBesselA;
    CF_DA_data.e2 = kBesselF * (2.0 - kBesselF);
    CF_DA_data.b = kBesselA * (1.0 - kBesselF);
    CF_DA_data.dx = kShift[0];
    CF_DA_data.dy = kShift[1];
    CF_DA_data.dz = kShift[2];
    CF_DA_data.index = 2;
    memcpy(CF_DA_data.name, kDatumName, 16);
    GS_interface = gs_GetUndulation;
    EXT_SBAS_interface.SBAS_get_almanac = GeoAlmanac;
    EXT_SBAS_interface.SBAS_get_usage = SbasUsage;
    g_agCalls.clear();
    EXT_AG_interface.AG_sendMeasurementLocation = AgRecord;
}

}  // namespace reptest
