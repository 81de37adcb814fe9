// User position and velocity: WGS84 conversions against GeographicLib's
// CartConvert, datum conversion against PROJ's cs2cs (tables made by
// tools/gen_geodetic_tables.py), position and velocity keeping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nav_config.h"
#include "nav_time_doubles.h"
#include "rm_nv.h"
#include "tm_conv.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "ud_uv.h"
#include "vr_test.h"

namespace {

// Table cells and literals give angles in degrees while the records hold radians, so angles are
// multiplied by this before use.
const double D2R = M_PI / 180.0;

// Splits each line at white space and drops blank lines. A file that cannot be opened gives an
// empty table rather than an error, which is why the callers assert the row count before looping.
std::vector<std::vector<std::string>> readTable(const char* name) {
    std::vector<std::vector<std::string>> out;
    std::ifstream f(vrtest::source_dir() + "/engine/nav/tests/data/" + name);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream is(line);
        std::vector<std::string> v;
        std::string w;
        while (is >> w)
            v.push_back(w);
        if (!v.empty())
            out.push_back(v);
    }
    return out;
}

// Text that is not a number gives 0.0, so a damaged cell shows up only as a failed comparison.
double num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// The code under test keeps its state in global records, so every test starts by initialising them
// again and does not depend on the order the tests run in.
class Position : public ::testing::Test {
protected:
    void SetUp() override {
        nav_time_doubles_reset();
        CF_DA_init();
        // Must come before UD_UP_init, which takes the initial altitude from this field;
        // InitAndKeptPosition relies on the same order.
        CF_AL_data.alt_aiding = 0;
        UD_TM_Init();
        UD_UP_init();
        UD_UV_init();
    }
};

// Geodetic -> ECEF: 1 mm. ECEF -> geodetic: latitude and longitude 1e-9 rad
// (longitude 0 within 10 m of the axis), height 1 mm, poles included.
TEST_F(Position, AgainstCartConvert) {
    auto rows = readTable("geodetic_cartconvert.txt");
    // Guards against a missing or shortened file: a loop over no rows would pass without checking
    // anything.
    ASSERT_EQ(rows.size(), 563u);
    double worstH = 0.0, worstLat = 0.0, worstXyz = 0.0;
    for (auto& r : rows) {
        SCOPED_TRACE(r[0] + " " + r[1] + " " + r[2]);
        const double lat = num(r[0]) * D2R, lon = num(r[1]) * D2R, h = num(r[2]);
        const double X = num(r[3]), Y = num(r[4]), Z = num(r[5]);
        // Only the geodetic fields are filled. The sines and cosines stay zero, so the conversion
        // has to compute them itself.
        UD_position p{};
        p.lat = lat;
        p.lon = lon;
        p.alt = h;
        UD_UP_calcXyzFromLla(&p);
        // The sum of the three axis errors is at least the straight-line distance, so this bound
        // is slightly stricter than 1 mm in space.
        double dxyz = std::fabs(p.x - X) + std::fabs(p.y - Y) + std::fabs(p.z - Z);
        EXPECT_LT(dxyz, 1e-3);
        worstXyz = std::max(worstXyz, dxyz);

        UD_position q{};
        q.x = X;
        q.y = Y;
        q.z = Z;
        UD_UP_calcLlaFromXyz(&q);
        const double pr = std::sqrt(X * X + Y * Y);
        EXPECT_NEAR(q.lat, lat, 1e-9);
        worstLat = std::max(worstLat, std::fabs(q.lat - lat));
        if (pr >= 10.0) {
            // Folds whole turns away: +180 against -180 degrees differs by 2 pi, and the remainder
            // is 0.
            double dl = std::remainder(q.lon - lon, 2 * M_PI);
            EXPECT_NEAR(dl, 0.0, 1e-9);
        } else {
            EXPECT_EQ(q.lon, 0.0);
        }
        EXPECT_NEAR(q.alt, h, 1e-3);
        worstH = std::max(worstH, std::fabs(q.alt - h));
    }
    printf("worst: xyz %.3g m, lat %.3g rad, height %.3g m\n", worstXyz, worstLat, worstH);
}

TEST_F(Position, EdgeCases) {
    // Filled in the order latitude, longitude, height.
    double out[3];
    UD_position p{};
    // The north pole on the ellipsoid: z equals the semi-minor axis, so the latitude is 90 degrees
    // and the height 0.
    p.z = UD_WGS84_B;
    UD_UP_calculateDatum(&p, out, 0);
    EXPECT_DOUBLE_EQ(out[0], M_PI / 2);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_NEAR(out[2], 0.0, 1e-9);
    // The centre of the Earth has no defined latitude; the expected result is latitude 0 at one
    // semi-minor axis below the surface.
    p = UD_position{};
    UD_UP_calculateDatum(&p, out, 0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_DOUBLE_EQ(out[2], -UD_WGS84_B);
    // 5 m from the axis.
    p.x = 3.0;
    p.y = 4.0;
    p.z = -6356000.0;
    UD_UP_calculateDatum(&p, out, 0);
    EXPECT_EQ(out[1], 0.0);
    // The point is off the axis by 5 m, yet the latitude is exactly -90 degrees and the height is
    // |z| minus the semi-minor axis, about -752.3 m.
    EXPECT_DOUBLE_EQ(out[0], -M_PI / 2);
    EXPECT_NEAR(out[2], 6356000.0 - UD_WGS84_B, 1e-5);
    // Geodetic (0, 0, 0).
    UD_position g{};
    UD_UP_calcXyzFromLla(&g);
    EXPECT_DOUBLE_EQ(g.x, 6378137.0);   // the sines and cosines are computed
    EXPECT_EQ(g.y, 0.0);
    EXPECT_EQ(g.z, 0.0);
    // Round trip within 1 cm for |lat| <= 70, heights -100 m .. 10 km.
    for (double latd = -70; latd <= 70; latd += 7)
        for (double h : {-100.0, 0.0, 2500.0, 10000.0}) {
            UD_position a{};
            a.lat = latd * D2R;
            a.lon = 1.234;
            a.alt = h;
            UD_UP_calcXyzFromLla(&a);
            UD_position b{};
            b.x = a.x;
            b.y = a.y;
            b.z = a.z;
            UD_UP_calcLlaFromXyz(&b);
            // Refreshes the sines and cosines from the latitude and longitude just computed,
            // before they are used for the way back.
            UD_UP_calcSinCosFromLla(&b);
            UD_UP_calcXyzFromLla(&b);
            EXPECT_LT(UD_UP_spaceDiagonal(a.x, a.y, a.z, b.x, b.y, b.z), 0.01);
        }
    // Null records are reported and ignored.
    UD_UP_calculateDatum(nullptr, out, 0);
    UD_UP_setPosition(nullptr, 0);
    UD_UP_clearPosition(nullptr);
    EXPECT_EQ(UD_UP_calcDistance(nullptr, &p), 0.0);
}

TEST_F(Position, DatumAgainstCs2cs) {
    auto rows = readTable("datum_cs2cs.txt");
    ASSERT_EQ(rows.size(), 24u);
    for (auto& r : rows) {
        SCOPED_TRACE(r[0] + " " + r[9] + " " + r[10]);
        // The table gives the inverse flattening. For 297, f is about 0.003367 and e2 = 2f - f * f
        // is about 0.00672267.
        const double a = num(r[1]), f = 1.0 / num(r[2]);
        CF_DA_data.a = a;
        CF_DA_data.e2 = 2 * f - f * f;
        CF_DA_data.b = (1 - f) * a;
        CF_DA_data.dx = (int16_t)std::stoi(r[3]);
        CF_DA_data.dy = (int16_t)std::stoi(r[4]);
        CF_DA_data.dz = (int16_t)std::stoi(r[5]);
        // Differs from the WGS84 index, so the conversion runs instead of the WGS84 form being
        // copied.
        CF_DA_data.index = 7;
        // Only the ECEF form is filled, so the expected datum form can come from nothing else.
        UD_UP_data.x = num(r[6]);
        UD_UP_data.y = num(r[7]);
        UD_UP_data.z = num(r[8]);
        UD_UP_calcDatum();
        EXPECT_NEAR(UD_UP_data.datum_lat, num(r[9]) * D2R, 2e-9);
        EXPECT_NEAR(std::remainder(UD_UP_data.datum_lon - num(r[10]) * D2R, 2 * M_PI), 0.0, 2e-9);
        EXPECT_NEAR(UD_UP_data.datum_alt, num(r[11]), 0.01);
    }
}

// A datum read from storage that cannot be an ellipsoid is not used: the
// datum form is the WGS84 one.
TEST_F(Position, UnusableDatumFallsBackToWgs84) {
    // In turn: all zero, a NaN e2, an e2 far too large, a negative e2, a huge axis, a b of 6000000
    // where a and e2 give about 6356912, and an infinite axis.
    struct {
        double a, e2, b;
    } bad[] = {{0.0, 0.0, 0.0},          {6378388.0, NAN, 6356911.9},
               {6378388.0, 0.5, 4510000.0}, {6378388.0, -0.1, 6378388.0},
               {1e30, 0.0067, 1e30},     {6378388.0, 0.00672267, 6000000.0},
               {INFINITY, 0.0067, 6356911.9}};
    UD_UP_data.lat = 0.7;
    UD_UP_data.lon = 0.2;
    UD_UP_data.alt = 123.0;
    // These coordinates belong to 45 and 10 degrees, not to the 0.7 and 0.2 rad above. The
    // mismatch is needed: exact 0.7 and 0.2 in the datum form prove a copy, not a conversion.
    UD_UP_data.x = 4449028.158851694;
    UD_UP_data.y = 784483.702337260;
    UD_UP_data.z = 4487419.119544039;
    for (auto& d : bad) {
        CF_DA_data.a = d.a;
        CF_DA_data.e2 = d.e2;
        CF_DA_data.b = d.b;
        CF_DA_data.dx = 100;
        CF_DA_data.index = 3;
        EXPECT_FALSE(CF_DA_isUsable(&CF_DA_data));
        UD_UP_calcDatum();
        EXPECT_EQ(UD_UP_data.datum_lat, 0.7);
        EXPECT_EQ(UD_UP_data.datum_lon, 0.2);
        EXPECT_EQ(UD_UP_data.datum_alt, 123.0);
    }
    // WGS84 index: the WGS84 form unchanged.
    CF_DA_init();
    UD_UP_calcDatum();
    EXPECT_EQ(UD_UP_data.datum_lat, 0.7);
}

TEST_F(Position, InitAndKeptPosition) {
    // Read back as 65535.0, which shows the field is taken as unsigned and not as -1.
    CF_AL_data.alt_aiding = 0xFFFF;
    UD_UP_init();
    EXPECT_EQ(UD_UP_data.uncertainty, 1e9);
    EXPECT_EQ(UD_UP_data.alt, 65535.0);

    UD_position p{};
    p.lat = 45 * D2R;
    p.lon = 10 * D2R;
    p.alt = 100;
    p.uncertainty = 10;
    UD_UP_setPosition(&p, UD_UP_SRC_FIX);   // completes the ECEF form
    EXPECT_NEAR(UD_UP_data.x, 4449028.158851694, 1e-3);
    // The counter rises when a position is accepted, so an unchanged count below shows that an
    // offer was ignored.
    EXPECT_EQ(g_rmPositionEvents, 1);
    // A wider box around it is ignored.
    UD_position w = static_cast<UD_position>(UD_UP_data);
    w.uncertainty = 1000;
    w.x += 1;
    UD_UP_setPosition(&w, UD_UP_SRC_ASSIST);
    EXPECT_EQ(UD_UP_data.uncertainty, 10.0);
    EXPECT_EQ(g_rmPositionEvents, 1);
    // A narrower one replaces it, and the geodetic form is completed.
    UD_position n{};
    n.x = UD_UP_data.x;
    n.y = UD_UP_data.y;
    n.z = UD_UP_data.z;
    n.uncertainty = 5;
    UD_UP_setPosition(&n, UD_UP_SRC_LGF);
    EXPECT_EQ(UD_UP_data.uncertainty, 5.0);
    EXPECT_NEAR(UD_UP_data.lat, 45 * D2R, 1e-9);
    EXPECT_NEAR(UD_UP_data.sin_lat, std::sin(45 * D2R), 1e-9);
    EXPECT_EQ(g_rmPositionEvents, 2);
    // Distances.
    EXPECT_NEAR(UD_UP_calcDistanceTo(UD_UP_data.x + 3, UD_UP_data.y + 4, UD_UP_data.z), 5.0, 1e-6);
    UD_position a{}, b{};
    a.lat = b.lat = 0.0;
    a.lon = 0.0;
    b.lon = 1e-6;
    // On the equator the distance is the angle times the semi-major axis: 1e-6 * 6378137 =
    // 6.378137 m.
    EXPECT_NEAR(UD_UP_calcDistance(&a, &b), 6.378137, 1e-6);
}

TEST_F(Position, UncertaintyGrowsWithAgeOfLastGoodFix) {
    UD_TM_time s;
    UD_TM_InitStruct(&s, 0);
    s.week = 2449;
    // One hour after the stored time of week of 5000 ms in the same week, so the age is 3600 s.
    s.tow_ms = 3600000 + 5000;
    s.source = UD_TM_SRC_HOST;
    UD_TM_data.current = s;
    UD_UP_data.uncertainty = 500000;
    RM_NV_data.selected = RM_NV_SEL_NONE;   // no last good fix
    UD_UP_calcMaxPositionUncertainty();
    EXPECT_EQ(UD_UP_data.uncertainty, 500000.0);
    RM_NV_data.selected = RM_NV_SEL_NVRAM;
    RM_NV_data.nvram[RM_NV_NV_W_WEEK] = 2449;
    qbp_put32(RM_NV_data.nvram, RM_NV_NV_W_TOW, 5000);
    UD_UP_calcMaxPositionUncertainty();
    // 3600 s of age gives 1080000, or 300 for each second. The kept 500000 is below half of that
    // and is replaced.
    EXPECT_DOUBLE_EQ(UD_UP_data.uncertainty, 1080000.0);
    EXPECT_EQ(g_rmPositionEvents, 1);
    UD_UP_data.uncertainty = 540000;   // not below half of it
    UD_UP_calcMaxPositionUncertainty();
    EXPECT_EQ(UD_UP_data.uncertainty, 540000.0);
    EXPECT_EQ(g_rmPositionEvents, 1);
}

TEST_F(Position, VelocityRotationHeadingAndKeeping) {
    UD_position p{};
    p.lat = 30 * D2R;
    p.lon = -60 * D2R;
    UD_UP_calcSinCosFromLla(&p);
    // Sets the current position that the rotation back uses when it is given a null position.
    UD_UP_setPosition(&p, 0);
    UD_velocity v{};
    v.vel_n = 3;
    v.vel_e = -4;
    v.vel_u = 1.5;
    UD_UV_calcXyzFromNeu(&v, &p);
    // The ECEF velocity moves the point by the same north/east/up offsets.
    EXPECT_NEAR(std::sqrt(v.vx * v.vx + v.vy * v.vy + v.vz * v.vz), std::sqrt(9 + 16 + 2.25), 1e-12);
    UD_velocity back = v;
    // Cleared so that the values checked below must come from the rotation.
    back.vel_n = back.vel_e = back.vel_u = 0;
    UD_UV_calcNeuFromXyz(&back, nullptr);   // the current position
    EXPECT_NEAR(back.vel_n, 3, 1e-12);
    EXPECT_NEAR(back.vel_e, -4, 1e-12);
    EXPECT_NEAR(back.vel_u, 1.5, 1e-12);
    EXPECT_NEAR(back.ground_speed, 5, 1e-12);

    // Heading runs clockwise from north within 0 to 2 pi: north 1, east -1 gives -pi/4, which
    // becomes 7 pi/4.
    struct {
        double n, e, heading;
    } headings[] = {{1, 0, 0}, {0, 1, M_PI / 2}, {-1, 0, M_PI}, {0, -1, 3 * M_PI / 2}, {1, -1, 7 * M_PI / 4}};
    for (auto& h : headings) {
        UD_velocity x{};
        x.vel_n = h.n;
        x.vel_e = h.e;
        UD_UV_calcGroundSpeedFromNeu(&x);
        EXPECT_NEAR(x.heading, h.heading, 1e-12);
    }

    UD_velocity s{};
    s.vx = v.vx;
    s.vy = v.vy;
    s.vz = v.vz;
    UD_UV_setVelocity(&s, 0);
    EXPECT_NEAR(UD_UV_data.vel_n, 3, 1e-12);
    EXPECT_NEAR(UD_UV_data.ground_speed, 5, 1e-12);
    EXPECT_EQ(UD_UV_data.heading, 0.0);   // the rotation filled the ground speed
    // Given north/east but no ground speed: speed and heading are computed.
    UD_velocity t = s;
    // Makes the ECEF velocity differ from the kept one; otherwise the record would be ignored as
    // unchanged.
    t.vx += 1e-3;
    t.vel_n = 3;
    t.vel_e = -4;
    UD_UV_setVelocity(&t, 0);
    // atan2(-4, 3) is about -0.927 rad, and adding a full turn gives about 5.356.
    EXPECT_NEAR(UD_UV_data.heading, std::atan2(-4.0, 3.0) + 2 * M_PI, 1e-12);
    EXPECT_NEAR(UD_UV_data.ground_speed, 5, 1e-12);
    // Same ECEF velocity: nothing changes, whatever the other fields say.
    UD_velocity same = t;
    same.heading_filt = 1.0;
    same.ground_speed = 99;
    UD_UV_setVelocity(&same, 0);
    EXPECT_EQ(UD_UV_data.heading_filt, 0.0);
    EXPECT_NEAR(UD_UV_data.ground_speed, 5, 1e-12);
}

}  // namespace
