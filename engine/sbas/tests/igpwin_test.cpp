// IGP grid window: which IGPs it holds around a user position, when it
// moves, and that moves (across 180 degrees, the poles and the equator)
// keep every held IGP's delay in its own cell.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "sbas_data.h"
#include "sbas_igpwin.h"

namespace {

void Reset(uint16_t flags = 0) {
    std::memset(&SBAS_data, 0, sizeof SBAS_data);
    SBAS_data.flags = flags;
}

void MoveTo(double lat, double lon) {
    SBAS_data.lat = lat;
    SBAS_data.lon = lon;
    SBAS_UpdatePosition();
}

uint16_t* Cell(int lat, int lon) {
    uint16_t* c = nullptr;
    return SBAS_GetIGPData((int16_t)lat, (int16_t)lon, &c) ? c : nullptr;
}

// Every IGP of the global grid (DO-229 bands 0-10): 5-degree longitudes up
// to 60, 10 degrees to 75, 30 degrees at 85 (south offset by 10).
std::vector<std::pair<int, int>> AllIgps() {
    std::vector<std::pair<int, int>> v;
    for (int lat = -85; lat <= 85; lat += 5) {
        int a = lat < 0 ? -lat : lat;
        if (a == 80)
            continue;
        int step = a <= 60 ? 5 : (a < 85 ? 10 : 30);
        int off = (lat == -85) ? 10 : 0;
        for (int lon = -180 + off; lon < 180; lon += step)
            v.emplace_back(lat, lon);
    }
    return v;
}

uint16_t Tag(int lat, int lon) {
    // Distinct 13-bit value per IGP with a channel bit.
    int id = ((lat + 90) / 5) * 72 + (lon + 180) / 5;
    return (uint16_t)(SBAS_CELL_CHAN_BIT | (uint16_t)(id % 8191 + 1));
}

struct WinCase {
    double wlat, wlon;
    uint16_t flags;
    int lat, lon;
    bool held;
};

TEST(IgpWindow, HoldsTheIgpsAroundTheUser) {
    const WinCase cases[] = {
        // At 40 N the central rows 20..50 and the pole rows 55..65 are held.
        {40.0, 2.5, 0, 20, 0, true},
        {40.0, 2.5, 0, 15, 0, false},
        {40.0, 2.5, 0, 50, 0, true},
        {40.0, 2.5, 0, 55, 0, true},
        {40.0, 2.5, 0, 65, 0, true},
        {40.0, 2.5, 0, 70, 0, false},
        // 14 central columns: 6 west and 7 east of the window's own.
        {40.0, 2.5, 0, 40, -30, true},
        {40.0, 2.5, 0, 40, -35, false},
        {40.0, 2.5, 0, 40, 35, true},
        {40.0, 2.5, 0, 40, 40, false},
        // Pole rows: 16 columns at 55, 18 at 60, 12 at 65 (10 degrees).
        {40.0, 2.5, 0, 55, -35, true},
        {40.0, 2.5, 0, 55, -40, false},
        {40.0, 2.5, 0, 55, 40, true},
        {40.0, 2.5, 0, 55, 45, false},
        {40.0, 2.5, 0, 60, -40, true},
        {40.0, 2.5, 0, 60, 45, true},
        {40.0, 2.5, 0, 60, 50, false},
        {40.0, 2.5, 0, 65, -50, true},
        {40.0, 2.5, 0, 65, 60, true},
        {40.0, 2.5, 0, 65, 70, false},
        // 80 degrees is no IGP latitude; a northern window has no southern
        // pole rows.
        {80.0, 0.0, 0, 80, 0, false},
        {72.0, 0.0, 0, 80, 0, false},
        {72.0, 0.0, 0, 75, 0, true},
        {-20.0, 0.0, 0, -55, 0, false},
        {20.0, 0.0, 0, -55, 0, false},
        {-40.0, 0.0, 0, -55, 0, true},
        {-40.0, 0.0, 0, 55, 0, false},
        // Columns across 180.
        {40.0, 178.0, 0, 40, -170, true},
        {40.0, 178.0, 0, 40, -150, true},
        {40.0, 178.0, 0, 40, -145, false},
        {40.0, -178.0, 0, 40, 150, true},
        {40.0, -178.0, 0, 40, 145, false},
        // At 85 the whole parallel is held: 30-degree IGPs with a band 9
        // mask, 90-degree ones without.
        {80.0, 0.0, SBAS_FLAG_BAND9, 85, 150, true},
        {80.0, 0.0, SBAS_FLAG_BAND9, 85, -180, true},
        {80.0, 0.0, SBAS_FLAG_BAND9, 85, -150, true},
        {80.0, 0.0, 0, 85, -90, true},
        {80.0, 0.0, 0, 85, 180, true},
        {-80.0, 0.0, SBAS_FLAG_BAND10, -85, -170, true},
        {-80.0, 0.0, 0, -85, -140, true},
        {-80.0, 0.0, 0, -85, 130, true},
        // Central rows: none at 80 N, the last two at 70 S.
        {80.0, 0.0, 0, 50, 0, false},
        {-70.0, 0.0, 0, -50, 0, true},
        {-70.0, 0.0, 0, -45, 0, true},
        {-70.0, 0.0, 0, -40, 0, false},
    };
    for (const WinCase& c : cases) {
        Reset(c.flags);
        MoveTo(c.wlat, c.wlon);
        EXPECT_EQ(Cell(c.lat, c.lon) != nullptr, c.held)
            << "window " << c.wlat << "," << c.wlon << " flags " << c.flags << " IGP " << c.lat
            << "," << c.lon;
    }
}

TEST(IgpWindow, NothingBeforeTheFirstMove) {
    Reset();
    uint16_t* c = reinterpret_cast<uint16_t*>(0x1);
    EXPECT_EQ(SBAS_GetIGPData(0, 0, &c), 0);
    EXPECT_EQ(c, reinterpret_cast<uint16_t*>(0x1));
}

TEST(IgpWindow, CentralRowsInUse) {
    struct {
        double lat;
        uint16_t first, count;
    } rows[] = {{0.0, 0, 10}, {40.0, 0, 7}, {47.0, 0, 6}, {52.0, 0, 5},
                {-40.0, 2, 8}, {-70.0, 8, 2}, {80.0, 0, 0}, {-85.0, 0, 0}};
    for (const auto& r : rows) {
        Reset();
        MoveTo(r.lat, 10.0);
        EXPECT_EQ(SBAS_data.win.first_row, r.first) << r.lat;
        EXPECT_EQ(SBAS_data.win.row_count, r.count) << r.lat;
        EXPECT_EQ(SBAS_data.win.set, 1);
    }
}

TEST(IgpWindow, MovesOnlyBeyond500MetresAndACellBoundary) {
    Reset();
    MoveTo(40.0, 4.999);
    // Across the 5-degree column at 5 E by about 170 m: no move.
    MoveTo(40.0, 5.001);
    EXPECT_DOUBLE_EQ(SBAS_data.win.lon, 4.999);
    // 10 km inside the same cell: no move either.
    MoveTo(40.0, 4.9);
    MoveTo(40.0, 4.8);
    EXPECT_DOUBLE_EQ(SBAS_data.win.lon, 4.999);
    // Across the boundary by more than 500 m.
    MoveTo(40.0, 5.01);
    EXPECT_DOUBLE_EQ(SBAS_data.win.lon, 5.01);
    // Across a row boundary by 1.1 km.
    MoveTo(40.0, 5.01);
    MoveTo(39.99, 5.01);
    EXPECT_DOUBLE_EQ(SBAS_data.win.lat, 39.99);
}

TEST(IgpWindow, LongJumpsClearTheCentralGrid) {
    const struct {
        double lat0, lon0, lat1, lon1;
    } jumps[] = {
        {10.0, 2.0, 10.0, 72.0},    // 14 columns east
        {10.0, 2.0, 10.0, -68.0},   // 14 columns west
        {-20.0, 2.0, 30.0, 2.0},    // 10 rows north
    };
    for (const auto& j : jumps) {
        Reset();
        MoveTo(j.lat0, j.lon0);
        for (auto [lat, lon] : AllIgps()) {
            if (uint16_t* c = Cell(lat, lon))
                *c = Tag(lat, lon);
        }
        MoveTo(j.lat1, j.lon1);
        for (int m = 0; m < SBAS_WIN_ROWS; ++m)
            for (int c = 0; c < SBAS_WIN_COLS; ++c)
                EXPECT_EQ(SBAS_data.win.central[m][c], 0) << m << "," << c;
    }
}

TEST(IgpWindow, ClearsOneChannelFromEveryCell) {
    Reset(SBAS_FLAG_BAND9);
    MoveTo(62.0, 10.0);
    int n = 0;
    for (auto [lat, lon] : AllIgps())
        if (uint16_t* c = Cell(lat, lon)) {
            *c = (uint16_t)(0xE000u | 0x0123u);
            ++n;
        }
    ASSERT_GT(n, 100);
    SBAS_ClearIGPChannelData(1);
    SBAS_ClearIGPChannelData(7);   // no such channel: nothing
    for (auto [lat, lon] : AllIgps()) {
        if (uint16_t* c = Cell(lat, lon)) {
            EXPECT_EQ(*c, 0xA123u) << lat << "," << lon;
        }
    }
}

// Moves in random steps (within a cell, across columns and rows, across
// 180, over the poles and the equator, far jumps): an IGP has one cell
// however its longitude is written; a held cell holds its own IGP's value
// or nothing; an IGP held before and after a move that is not a far jump of
// the central grid keeps its value.
class IgpWindowMoves : public ::testing::TestWithParam<uint16_t> {};

TEST_P(IgpWindowMoves, KeepEveryHeldIgpInItsCell) {
    Reset(GetParam());
    std::mt19937 rng(4711 + GetParam());
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    const auto igps = AllIgps();
    double lat = 78.0, lon = 176.0;
    MoveTo(lat, lon);
    int kept_checks = 0, moves = 0;
    for (int step = 0; step < 400; ++step) {
        // Fill every held cell with its IGP's tag.
        std::map<std::pair<int, int>, uint16_t> before;
        for (auto [a, b] : igps) {
            if (uint16_t* c = Cell(a, b)) {
                *c = Tag(a, b);
                before[{a, b}] = *c;
            }
        }
        double wlat = SBAS_data.win.lat, wlon = SBAS_data.win.lon;
        double r = u01(rng);
        if (r < 0.3) {   // small step
            lat += (u01(rng) - 0.5) * 4;
            lon += (u01(rng) - 0.5) * 8;
        } else if (r < 0.5) {   // towards and over a pole
            lat += (lat >= 0 ? 1 : -1) * (3 + 6 * u01(rng));
        } else if (r < 0.7) {   // along the parallel across 180
            lon += (lon > 0 ? 1 : -1) * (2 + 10 * u01(rng));
        } else if (r < 0.85) {   // across the equator
            lat = -lat * (0.8 + 0.4 * u01(rng));
        } else {   // anywhere
            lat = -90 + 180 * u01(rng);
            lon = -180 + 360 * u01(rng);
        }
        if (lat > 90) {
            lat = 180 - lat;
            lon += 180;
        }
        if (lat < -90) {
            lat = -180 - lat;
            lon += 180;
        }
        while (lon >= 180)
            lon -= 360;
        while (lon < -180)
            lon += 360;
        MoveTo(lat, lon);
        bool moved = SBAS_data.win.lat != wlat || SBAS_data.win.lon != wlon;
        moves += moved;
        // The central grid is cleared instead of shifted on far jumps.
        int dcol = (int)std::floor(lon / 5) - (int)std::floor(wlon / 5);
        if (dcol > 36)
            dcol -= 72;
        if (dcol < -36)
            dcol += 72;
        int drow = (int)std::floor(lat / 5) - (int)std::floor(wlat / 5);
        bool far = moved && (std::abs(dcol) >= 14 || std::abs(drow) >= 10);
        std::set<uint16_t*> seen;
        for (auto [a, b] : igps) {
            uint16_t* c = Cell(a, b);
            // One cell per IGP: 180 and -180 are the same longitude.
            if (b == -180) {
                ASSERT_EQ(Cell(a, 180), c) << a << " at " << lat << "," << lon;
            }
            if (!c)
                continue;
            ASSERT_TRUE(seen.insert(c).second) << "shared cell " << a << "," << b;
            ASSERT_TRUE(*c == 0 || *c == Tag(a, b))
                << "IGP " << a << "," << b << " reads another IGP's value after "
                << wlat << "," << wlon << " -> " << lat << "," << lon;
            bool central = a >= -50 && a <= 50;
            if (before.count({a, b}) && !(far && central)) {
                ASSERT_EQ(*c, Tag(a, b)) << "IGP " << a << "," << b << " lost after " << wlat
                                         << "," << wlon << " -> " << lat << "," << lon;
                ++kept_checks;
            }
        }
    }
    EXPECT_GT(moves, 250);
    EXPECT_GT(kept_checks, 10000);
}

INSTANTIATE_TEST_SUITE_P(BandMasks, IgpWindowMoves,
                         ::testing::Values(0, SBAS_FLAG_BAND9, SBAS_FLAG_BAND10,
                                           SBAS_FLAG_BAND9 | SBAS_FLAG_BAND10));

}  // namespace
