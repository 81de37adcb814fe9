// Test helpers of the self-prediction orbit tests: parameter vectors from
// RINEX broadcast ephemerides (the plain IS-GPS-200 orbit to compare with is
// vr_gnss::EphSatPosVel of eph_orbit.h).
#pragma once
#include <cmath>
#include <string>
#include <vector>

#include "eph_orbit.h"
#include "esp_orbit.h"
#include "rinex_nav.h"

namespace esptest {

// Supplies the orbit tests with real input: a navigation file under VR_SHARED_DIR is parsed into
// ephemerides, and one ephemeris at a time is laid out as the flat parameter array that the orbit
// functions take. Distance and length helpers then reduce the resulting three-vectors to a scalar
// in the unit of their input.
inline std::string NavPath(const char* name) {
    return std::string(VR_SHARED_DIR) + "/data/gnss/" + name;
}

// A file that cannot be read gives an empty vector and the reason is dropped, so a test must check
// the size before it indexes.
inline std::vector<vr_gnss::RinexEph> ReadNav(const char* name) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    if (!vr_gnss::ReadRinexNav(NavPath(name), &nav, &why)) return {};
    return nav.eph;
}

// Zeroing first gives slots without an assignment a defined 0. Both toe slots get the same value.
inline void Params(const vr_gnss::RinexEph& e, double p[ESP_PAR_COUNT]) {
    for (int i = 0; i < ESP_PAR_COUNT; ++i) p[i] = 0;
    p[ESP_PAR_PRN] = e.prn;
    p[ESP_PAR_TOE] = p[ESP_PAR_TOE2] = e.toe;
    p[ESP_PAR_E] = e.e;
    p[ESP_PAR_I0] = e.i0;
    p[ESP_PAR_OMEGADOT] = e.omega_dot;
    p[ESP_PAR_SQRTA] = e.sqrt_a;
    p[ESP_PAR_OMEGA0] = e.omega0;
    p[ESP_PAR_W] = e.omega;
    p[ESP_PAR_M0] = e.m0;
    p[ESP_PAR_AF0] = e.af0;
    p[ESP_PAR_AF1] = e.af1;
    p[ESP_PAR_AF2] = e.af2;
    p[ESP_PAR_TGD] = e.tgd;
    p[ESP_PAR_TOC] = e.toc;
    p[ESP_PAR_DELTAN] = e.delta_n;
    p[ESP_PAR_CRS] = e.crs;
    p[ESP_PAR_CRC] = e.crc;
    p[ESP_PAR_CUS] = e.cus;
    p[ESP_PAR_CUC] = e.cuc;
    p[ESP_PAR_CIS] = e.cis;
    p[ESP_PAR_CIC] = e.cic;
    p[ESP_PAR_IDOT] = e.idot;
    p[ESP_PAR_WEEK] = e.week;
    p[ESP_PAR_IODC] = e.iodc;
    p[ESP_PAR_IODE] = e.iode;
}

inline double Dist(const double* a, const double* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

inline double Len(const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

}  // namespace esptest
