// Test equipment for the receiver manager: station 0759's day 2005-04-02
// (RINEX observation and navigation files): carrier-phase Dopplers of its
// 30 s intervals, the broadcast ephemeris nearest the hour of observations,
// an IS-GPS-200 orbit and range written from the public formulas as the
// oracle, and the database, time and position set as a previous session
// would leave them.
#pragma once
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "nav_config.h"
#include "navmsg_encode.h"
#include "rinex_nav.h"
#include "rinex_obs.h"
#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_pool.h"
#include "sdb_sf.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "ud_up.h"

namespace rmtest {

using vr_gnss::RinexEph;

const uint16_t kWeek = 1316;                 // 2005-03-27 .. 2005-04-02
const double kDayStart = 6 * 86400.0;        // Saturday 2005-04-02 00:00 GPS

struct Interval {
    double mid_s;                            // seconds of the day
    std::map<int, double> doppler;           // PRN -> Hz, -(L1 change) / time
};

inline std::vector<Interval> PhaseDopplers(const std::string& path) {
    vr_gnss::RinexObsFile obs;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexObs(path, &obs, &why)) << why;
    const int iL1 = obs.TypeIndex("L1");
    std::vector<std::pair<double, std::map<int, double>>> epochs;
    for (const vr_gnss::RinexObsEpoch& e : obs.epochs) {
        std::map<int, double> l1;
        for (const vr_gnss::RinexObsSat& sat : e.sats)
            if (iL1 >= 0 && sat.has[iL1])
                l1[sat.prn] = sat.value[iL1];
        epochs.emplace_back(e.hour * 3600.0 + e.minute * 60.0 + e.second, l1);
    }
    std::vector<Interval> out;
    for (size_t k = 1; k < epochs.size(); ++k) {
        Interval iv;
        double dt = epochs[k].first - epochs[k - 1].first;
        iv.mid_s = (epochs[k].first + epochs[k - 1].first) / 2;
        for (const auto& p : epochs[k].second) {
            auto q = epochs[k - 1].second.find(p.first);
            if (q != epochs[k - 1].second.end())
                iv.doppler[p.first] = -(p.second - q->second) / dt;
        }
        out.push_back(iv);
    }
    return out;
}

// IS-GPS-200 satellite position (ECEF, m) of a broadcast ephemeris at GPS
// time t (seconds of the week), written here from the public formulas.
inline void SatPos(const RinexEph& e, double t, double out[3]) {
    const double gm = 3.986005e14, we = 7.2921151467e-5;
    double a = e.sqrt_a * e.sqrt_a, n = std::sqrt(gm / (a * a * a)) + e.delta_n, tk = t - e.toe;
    double m = e.m0 + n * tk, ek = m;
    for (int k = 0; k < 30; ++k)
        ek = m + e.e * std::sin(ek);
    double nu = std::atan2(std::sqrt(1 - e.e * e.e) * std::sin(ek), std::cos(ek) - e.e);
    double phi = nu + e.omega;
    double u = phi + e.cus * std::sin(2 * phi) + e.cuc * std::cos(2 * phi);
    double r = a * (1 - e.e * std::cos(ek)) + e.crs * std::sin(2 * phi) + e.crc * std::cos(2 * phi);
    double i = e.i0 + e.idot * tk + e.cis * std::sin(2 * phi) + e.cic * std::cos(2 * phi);
    double om = e.omega0 + (e.omega_dot - we) * tk - we * e.toe;
    double x = r * std::cos(u), y = r * std::sin(u);
    out[0] = x * std::cos(om) - y * std::cos(i) * std::sin(om);
    out[1] = x * std::sin(om) + y * std::cos(i) * std::cos(om);
    out[2] = y * std::sin(i);
}

const double kStation[3] = {-3976219.5082, 3382372.5671, 3652512.9849};

// Geometric range at reception time t, with the transit time and the earth's
// rotation during it.
inline double Range(const RinexEph& e, double t) {
    double tau = 0.075, d = 0.0;
    for (int k = 0; k < 3; ++k) {
        double p[3];
        SatPos(e, t - tau, p);
        double th = 7.2921151467e-5 * tau;
        double x = p[0] * std::cos(th) + p[1] * std::sin(th), y = -p[0] * std::sin(th) + p[1] * std::cos(th);
        d = std::sqrt((x - kStation[0]) * (x - kStation[0]) + (y - kStation[1]) * (y - kStation[1]) +
                      (p[2] - kStation[2]) * (p[2] - kStation[2]));
        tau = d / 299792458.0;
    }
    return d;
}

// The healthy ephemeris of each PRN whose toe is nearest the hour of
// observations.
inline std::map<int, RinexEph> Ephemerides(void) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexNav(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05n", &nav, &why))
        << why;
    std::map<int, RinexEph> best;
    const double mid = kDayStart + 1800.0;
    for (const RinexEph& e : nav.eph) {
        if (e.health != 0)
            continue;
        auto it = best.find(e.prn);
        if (it == best.end() || std::fabs(e.toe - mid) < std::fabs(it->second.toe - mid))
            best[e.prn] = e;
    }
    return best;
}

// The TCXO offset of an interval: the mean over its satellites of measured
// minus geometric Doppler (range rate by a central difference of 1 s).
inline double TrueOffset(const Interval& iv, const std::map<int, RinexEph>& eph) {
    const double lambda = 299792458.0 / 1575420000.0;
    double sum = 0.0;
    int n = 0;
    for (const auto& p : iv.doppler) {
        auto e = eph.find(p.first);
        if (e == eph.end())
            continue;
        double t = kDayStart + iv.mid_s;
        double rate = Range(e->second, t + 0.5) - Range(e->second, t - 0.5);
        sum += p.second + rate / lambda;
        ++n;
    }
    return n ? sum / n : 0.0;
}

// The current time at `daySeconds` of the station's day, epoch valid.
inline void SetTime(double daySeconds) {
    vr_gnss::SetCurrentTime(kWeek, (uint32_t)llround((kDayStart + daySeconds) * 1000.0), 100);
    UD_TM_data.current.epoch_sub = 0;
    UD_TM_data.current.flags = UD_TM_FLAG_EPOCH_VALID;
}

// Each ephemeris encoded subframe by subframe into the pool.
inline int LoadEphemerides(const std::map<int, RinexEph>& best) {
    int n = 0;
    for (const auto& p : best) {
        vr_gnss::NavEphParams q = vr_gnss::ParamsFromRinex(p.second);
        if (vr_gnss::EncodeEphemeris(q, (uint32_t)q.toe) != nullptr)
            ++n;
    }
    return n;
}

// An empty satellite database taking broadcast data without flash stores.
inline void ResetDatabase(void) { vr_gnss::ResetBroadcastDatabase(0x0F04); }

// The station's header position with its uncertainty.
inline void SetPosition(void) { vr_gnss::SetUserPosition(kStation, 10.0); }

}  // namespace rmtest
