// Orbit computation of the position cache against outside values: the
// positions and clocks rnx2rtkp traces for a RINEX observation day, the
// IS-GPS-200 computation of the generator (positions, velocities, clocks
// across every fit interval, a week crossover and a transit time), and the
// IGS final orbit of 2010-07-01. Tables from engine/sdb/tools/gen_orbit_tables.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sdb_si.h"

namespace {

std::string DataPath(const char* name) {
    return std::string(VR_SOURCE_DIR) + "/engine/sdb/tests/data/" + name;
}

// Splits each line on whitespace and keeps the columns as text, so each caller converts a column
// to the type it needs. Blank lines and lines starting with '#' are dropped. A file that cannot be
// opened gives an empty table rather than an error, so the tests check the row count before they
// loop.
std::vector<std::vector<std::string>> ReadTable(const char* name) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream f(DataPath(name));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        std::vector<std::string> row;
        std::string tok;
        while (is >> tok)
            row.push_back(tok);
        rows.push_back(row);
    }
    return rows;
}

// Ephemerides by index, as decoded forms.
std::map<int, SDB_EpheDecoded> ReadEphemerides() {
    std::map<int, SDB_EpheDecoded> out;
    for (const auto& r : ReadTable("orbit_ephemerides.txt")) {
        SDB_EpheDecoded d;
        // Fields the table has no column for stay zero.
        memset(&d, 0, sizeof d);
        size_t k = 0;
        const int idx = std::stoi(r[k++]);
        // Each call takes the next column and advances k, so the order of the assignments below is
        // the column order of the table. Moving, adding or dropping one shifts every later field
        // without an error as long as the text still parses. Integer fields also go through
        // double, which holds 16-bit values exactly.
        auto D = [&]() { return std::stod(r[k++]); };
        d.prn = (int16_t)D();
        d.health = (uint16_t)D();
        d.week_toe = (uint16_t)D();
        d.toe = D();
        d.e = D();
        d.i0 = D();
        d.omega_dot = D();
        d.sqrt_a = D();
        d.omega0 = D();
        d.omega = D();
        d.m0 = D();
        d.af0 = D();
        d.af1 = D();
        d.af2 = D();
        d.tgd = D();
        d.iodc = (uint16_t)D();
        d.iode = (uint16_t)D();
        d.week_toc = (uint16_t)D();
        d.toc = D();
        d.delta_n = D();
        d.crs = D();
        d.crc = D();
        d.cus = D();
        d.cuc = D();
        d.cis = D();
        d.cic = D();
        d.idot = D();
        // The key is the index in the file's first column, not the PRN, since one satellite can
        // have several ephemerides. If an index is repeated, the last row wins.
        out[idx] = d;
    }
    return out;
}

// Time mode 1 makes the request carry its own time, so the result does not depend on a current
// time. The time is whole milliseconds in tow_ms plus the fraction in tow_sub_ms.
SDB_SI_request Request(uint16_t week, uint32_t tow_ms, double sub_ms, double transit_ms) {
    SDB_SI_request rq;
    memset(&rq, 0, sizeof rq);
    rq.kind = 1;
    rq.transit_ms = transit_ms;
    rq.time_mode = 1;
    rq.week = week;
    rq.tow_ms = tow_ms;
    rq.tow_sub_ms = sub_ms;
    return rq;
}

// The table is parsed once for the suite and shared by its tests, which only read it. They look
// entries up with at(), so a row naming an unknown index throws instead of computing from a zeroed
// orbit.
class SiOrbit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { eph_ = new std::map<int, SDB_EpheDecoded>(ReadEphemerides()); }
    static void TearDownTestSuite() {
        delete eph_;
        eph_ = nullptr;
    }
    static std::map<int, SDB_EpheDecoded>* eph_;
};
std::map<int, SDB_EpheDecoded>* SiOrbit::eph_;

// rnx2rtkp traces the orbit at the GPS transmission time with every term at
// that time: the engine, asked for that time without a travel time, gives
// the same position within 5 mm. The clock adds the group delay back (the
// program leaves it out).
TEST_F(SiOrbit, PositionAndClockEqualRnx2rtkpTrace) {
    const auto rows = ReadTable("orbit_rtklib.txt");
    // Without this an empty table would skip the loop and the test would pass.
    ASSERT_GT(rows.size(), 900u);
    double worst = 0.0, worst_clk = 0.0;
    for (const auto& r : rows) {
        const SDB_EpheDecoded& d = eph_->at(std::stoi(r[0]));
        const uint16_t week = (uint16_t)std::stoi(r[1]);
        const uint32_t tow_s = (uint32_t)std::stoul(r[2]);
        const uint32_t us = (uint32_t)std::stoul(r[3]);
        const double x = std::stod(r[4]), y = std::stod(r[5]), z = std::stod(r[6]);
        const double dts = std::stod(r[7]) * 1e-9;
        // The microseconds are split between the two time fields: 123456 us gives 123 ms in tow_ms
        // and 0.456 ms in tow_sub_ms.
        SDB_SI_request rq = Request(week, tow_s * 1000u + us / 1000u, (us % 1000u) * 1e-3, 0.0);
        ASSERT_EQ(SI_SVposGet(&rq, &d, 5), 0);
        const double dist = std::sqrt((rq.x - x) * (rq.x - x) + (rq.y - y) * (rq.y - y) + (rq.z - z) * (rq.z - z));
        const double clk = std::fabs(rq.dt + d.tgd - dts);
        EXPECT_LE(dist, 0.005) << "PRN " << d.prn << " tow " << tow_s;
        EXPECT_LE(clk, 1e-11) << "PRN " << d.prn << " tow " << tow_s;
        worst = std::max(worst, dist);
        worst_clk = std::max(worst_clk, clk);
    }
    printf("rnx2rtkp: %zu positions, worst %.4f m, clock %.2e s\n", rows.size(), worst, worst_clk);
}

TEST_F(SiOrbit, PositionVelocityAndClockEqualIsGpsComputation) {
    const auto rows = ReadTable("orbit_isgps.txt");
    ASSERT_GT(rows.size(), 5000u);
    double wp = 0.0, wv = 0.0, wc = 0.0;
    int crossings = 0;
    for (const auto& r : rows) {
        const SDB_EpheDecoded& d = eph_->at(std::stoi(r[0]));
        const uint16_t week = (uint16_t)std::stoi(r[1]);
        SDB_SI_request rq = Request(week, (uint32_t)std::stoul(r[2]), std::stod(r[3]), std::stod(r[4]));
        ASSERT_EQ(SI_SVposGet(&rq, &d, 4), 0);
        const double p[3] = {std::stod(r[5]), std::stod(r[6]), std::stod(r[7])};
        const double v[3] = {std::stod(r[8]), std::stod(r[9]), std::stod(r[10])};
        const double dt = std::stod(r[11]);
        const double dp = std::sqrt((rq.x - p[0]) * (rq.x - p[0]) + (rq.y - p[1]) * (rq.y - p[1]) +
                                    (rq.z - p[2]) * (rq.z - p[2]));
        const double dv = std::sqrt((rq.vx - v[0]) * (rq.vx - v[0]) + (rq.vy - v[1]) * (rq.vy - v[1]) +
                                    (rq.vz - v[2]) * (rq.vz - v[2]));
        EXPECT_LE(dp, 0.005) << "eph " << r[0] << " tow_ms " << r[2];
        EXPECT_LE(dv, 0.001) << "eph " << r[0] << " tow_ms " << r[2];
        // Compared directly, without adding tgd as the rnx2rtkp test does: this table's clock
        // already includes the group delay as the engine's does.
        EXPECT_LE(std::fabs(rq.dt - dt), 1e-11) << "eph " << r[0] << " tow_ms " << r[2];
        wp = std::max(wp, dp);
        wv = std::max(wv, dv);
        wc = std::max(wc, std::fabs(rq.dt - dt));
        // The epoch and the toe lie in different weeks, so the time from toe must be carried
        // across the week boundary: 604000 s against a toe of 0 s in the next week is -800 s.
        if (week != d.week_toe)
            crossings++;
    }
    EXPECT_GT(crossings, 10);   // epochs in the week before the orbit's toe week
    printf("IS-GPS-200: %zu epochs, worst %.5f m, %.6f m/s, %.2e s\n", rows.size(), wp, wv, wc);
}

TEST_F(SiOrbit, BroadcastAgainstIgsFinalOrbitRms) {
    std::ifstream f(DataPath("orbit_igs.txt"));
    std::string head;
    std::getline(f, head);
    double py_rms = 0.0;
    int count = 0;
    // The first line holds the generator's own RMS and row count. ReadTable skips it as a '#'
    // line, so it is read separately here.
    ASSERT_EQ(sscanf(head.c_str(), "# rms_m %lf count %d", &py_rms, &count), 2);
    const auto rows = ReadTable("orbit_igs.txt");
    ASSERT_EQ((int)rows.size(), count);
    double sq = 0.0;
    for (const auto& r : rows) {
        const SDB_EpheDecoded& d = eph_->at(std::stoi(r[3]));
        // Column 2 repeats the PRN, which catches an index that points at another satellite's
        // ephemeris.
        ASSERT_EQ(d.prn, std::stoi(r[2]));
        SDB_SI_request rq = Request((uint16_t)std::stoi(r[0]), (uint32_t)std::stoul(r[1]) * 1000u, 0.0, 0.0);
        ASSERT_EQ(SI_SVposGet(&rq, &d, 4), 0);
        const double dx = rq.x - std::stod(r[4]), dy = rq.y - std::stod(r[5]), dz = rq.z - std::stod(r[6]);
        // Squared 3-D distance, divided below by the number of positions and not by three times
        // that: a single row off by 1, 2 and 2 m gives an RMS of 3 m.
        sq += dx * dx + dy * dy + dz * dz;
    }
    const double rms = std::sqrt(sq / rows.size());
    printf("broadcast - IGS final: 3-D RMS %.4f m over %zu positions\n", rms, rows.size());
    // The fixed value catches a regenerated table whose own RMS has moved; the next check holds
    // the engine to within 1 mm of the generator on the same rows.
    EXPECT_NEAR(rms, 1.87, 0.1);
    EXPECT_NEAR(rms, py_rms, 1e-3);
}

}  // namespace
