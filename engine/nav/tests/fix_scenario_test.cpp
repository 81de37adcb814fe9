// The fix scenario's orbit against the IGS final orbit of the same day, and
// its measurements against the estimators' models.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "fix_scenario.h"
#include "mp_pr.h"
#include "mp_qt.h"

namespace {

const std::string kData = std::string(VR_SHARED_DIR) + "/data/gnss/";

// SP3-c positions (m) by PRN at the epoch given as hours and minutes.
std::map<int, std::array<double, 3>> Sp3At(const std::string& path, int hour, int minute) {
    // A file that cannot be opened yields an empty map, which the caller's size check turns into a
    // failure.
    std::ifstream in(path);
    std::string line;
    std::map<int, std::array<double, 3>> out;
    bool on = false;
    while (std::getline(in, line)) {
        if (line.rfind("*  ", 0) == 0) {
            int y, mo, d, h, mi;
            double s;
            // Each epoch header sets the flag afresh, so position lines count only until the next
            // header. Only hour and minute are compared; the date and seconds are parsed but not
            // checked.
            on = sscanf(line.c_str() + 2, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s) == 6 && h == hour &&
                 mi == minute;
        } else if (on && line.rfind("PG", 0) == 0) {
            // In a line such as "PG05", columns 2 and 3 hold the PRN and the coordinates follow
            // from column 4, in kilometres.
            int prn = atoi(line.substr(2, 2).c_str());
            std::istringstream v(line.substr(4));
            std::array<double, 3> p;
            v >> p[0] >> p[1] >> p[2];
            for (double& c : p)
                c *= 1000.0;
            out[prn] = p;
        }
    }
    return out;
}

TEST(FixScenario, BroadcastOrbitMatchesIgsFinalOrbit) {
    std::vector<vr_gnss::RinexEph> ephs;
    std::string why;
    ASSERT_TRUE(vr_gnss::LoadFixEphemerides(kData + "brdc1820.10n", &ephs, &why)) << why;
    // 2010-07-01 02:00 GPS: week 1590, 4 days + 2 h.
    const double t = 4 * 86400.0 + 7200.0;
    auto sp3 = Sp3At(kData + "igs15904.sp3", 2, 0);
    ASSERT_GT(sp3.size(), 25u);
    int compared = 0;
    for (const auto& p : sp3) {
        const vr_gnss::RinexEph* best = nullptr;
        // Picks the record with the nearest reference time within two hours: with t = 352800 s,
        // toe may run from 345600 to 360000. On a tie the earlier record in the list stays.
        for (const auto& e : ephs)
            if (e.prn == p.first && std::fabs(e.toe - t) <= 7200.0 &&
                (!best || std::fabs(e.toe - t) < std::fabs(best->toe - t)))
                best = &e;
        // Satellites without a usable record are skipped, so the count after the loop keeps the
        // test from passing on a handful of matches.
        if (!best)
            continue;
        double pos[3], vel[3];
        vr_gnss::EphSatPosVel(*best, t, pos, vel);
        double d = std::sqrt(std::pow(pos[0] - p.second[0], 2) + std::pow(pos[1] - p.second[1], 2) +
                             std::pow(pos[2] - p.second[2], 2));
        // Broadcast against final orbits: a few metres (antenna offsets included).
        EXPECT_LT(d, 8.0) << "PRN " << p.first;
        double speed = std::sqrt(vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2]);
        EXPECT_GT(speed, 1500.0);
        EXPECT_LT(speed, 4000.0);
        ++compared;
    }
    EXPECT_GT(compared, 25);
}

TEST(FixScenario, StationEpochFollowsTheModels) {
    std::vector<vr_gnss::RinexEph> ephs;
    std::string why;
    ASSERT_TRUE(vr_gnss::LoadFixEphemerides(kData + "07590920.05n", &ephs, &why)) << why;
    vr_gnss::FixScenarioSpec spec;
    // A moving receiver makes its own velocity count in the range rates checked below.
    spec.vel[0] = 10.0;
    spec.vel[2] = -3.0;
    vr_gnss::FixScenario s;
    ASSERT_TRUE(vr_gnss::BuildFixScenario(ephs, spec, &s, &why)) << why;
    ASSERT_GE(s.n, 7);
    // Fills the global measurement tables that the loop reads, so it has to run first.
    vr_gnss::WriteFixMeasurements(s);
    for (int k = 0; k < 16; ++k) {
        if (k >= s.n) {
            EXPECT_EQ(s.table[k], nullptr);
            EXPECT_EQ(MP_QT_data[MP_QT_ENTRY(k)], 0);
            continue;
        }
        const SDB_SI_entry* e = s.table[k];
        double d[3] = {e->x - s.pos[0], e->y - s.pos[1], e->z - s.pos[2]};
        double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // A positive clock term shortens the pseudorange.
        EXPECT_NEAR(MP_PR_data.pseudorange[k], r - spec.clock_m, 1e-6);
        // The relative velocity projected on the line of sight, positive when the range grows. The
        // stored speed has the opposite sign: with no drift, a rate of -500 m/s gives a speed of
        // 500 m/s and a Doppler of about +2627.5 Hz on L1.
        double rate = (d[0] * (e->vx - s.vel[0]) + d[1] * (e->vy - s.vel[1]) + d[2] * (e->vz - s.vel[2])) / r;
        EXPECT_NEAR(MP_DR_data.speed[k], -rate - spec.drift_mps, 1e-9);
        EXPECT_NEAR(MP_DR_data.doppler[k], MP_DR_data.speed[k] * 1575420000.0 / 299792458.0, 1e-9);
        EXPECT_EQ(MP_QT_data[MP_QT_ENTRY(k)] & 0xFF, s.prn[k]);
        // Transit: range / c of the rotated transmit-time position.
        EXPECT_NEAR(s.transit_s[k], r / 299792458.0, 1e-12);
        EXPECT_GE(s.elevation[k], 5.0 * M_PI / 180.0);
        // Channels are ordered from the highest satellite down.
        if (k > 0) {
            EXPECT_LE(s.elevation[k], s.elevation[k - 1]);
        }
    }
    EXPECT_EQ(MP_PR_data.week, 1316);
    // The time of week is split over two fields, so only their sum is compared.
    EXPECT_DOUBLE_EQ(MP_PR_data.tow_ms + MP_PR_data.sub_ms, spec.tow_s * 1000.0);
}

}  // namespace
