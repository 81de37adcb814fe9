// Test helpers of the self-prediction orbit tests: parameter vectors from
// RINEX broadcast ephemerides and a plain IS-GPS-200 orbit written from the
// standard for comparison.
#pragma once
#include <cmath>
#include <string>
#include <vector>

#include "esp_orbit.h"
#include "rinex_nav.h"

namespace esptest {

inline std::string NavPath(const char* name) {
    return std::string(VR_SHARED_DIR) + "/data/gnss/" + name;
}

inline std::vector<vr_gnss::RinexEph> ReadNav(const char* name) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    if (!vr_gnss::ReadRinexNav(NavPath(name), &nav, &why)) return {};
    return nav.eph;
}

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

// Earth-fixed position (m) by the IS-GPS-200 user algorithm (Table 20-IV),
// Kepler's equation by Newton's method.
inline void Is200Position(const vr_gnss::RinexEph& e, double week, double tow, double out[3]) {
    const double mu = 3.986005e14, we = 7.2921151467e-5;
    double A = e.sqrt_a * e.sqrt_a;
    double tk = (week - e.week) * 604800.0 + tow - e.toe;
    double n = std::sqrt(mu / (A * A * A)) + e.delta_n;
    double M = e.m0 + n * tk;
    double E = M;
    for (int i = 0; i < 30; ++i) E -= (E - e.e * std::sin(E) - M) / (1.0 - e.e * std::cos(E));
    double v = std::atan2(std::sqrt(1.0 - e.e * e.e) * std::sin(E), std::cos(E) - e.e);
    double phi = v + e.omega;
    double du = e.cus * std::sin(2 * phi) + e.cuc * std::cos(2 * phi);
    double dr = e.crs * std::sin(2 * phi) + e.crc * std::cos(2 * phi);
    double di = e.cis * std::sin(2 * phi) + e.cic * std::cos(2 * phi);
    double u = phi + du, r = A * (1.0 - e.e * std::cos(E)) + dr;
    double i = e.i0 + di + e.idot * tk;
    double x = r * std::cos(u), y = r * std::sin(u);
    double om = e.omega0 + (e.omega_dot - we) * tk - we * e.toe;
    out[0] = x * std::cos(om) - y * std::cos(i) * std::sin(om);
    out[1] = x * std::sin(om) + y * std::cos(i) * std::cos(om);
    out[2] = y * std::sin(i);
}

inline double Dist(const double* a, const double* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

inline double Len(const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

}  // namespace esptest
