// Self-prediction packing, seed decoding, week rule and the calculation's
// point limits and continuation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "esp_calc.h"
#include "esp_orbit.h"
#include "esp_pack.h"
#include "ud_tm.h"
#include "esp_seed.h"
#include "esp_util.h"

using namespace esptest;

// Checks the file that carries a prediction from seed to points, first piece by piece and then
// through the whole calculation. Seed words are decoded into a parameter vector, and points and
// the saved integrator state are packed into words and read back or compared bit by bit. The
// calculation tests seed a file, point a context at it and at two atomic flags, and call the
// calculation repeatedly; each call resumes from the file's contents, so the file is the state
// shared between calls.
TEST(EspPack, SeedWordsDecodeToTheRinexValues) {
    // Real ephemerides; the decoded values match the file within half the
    // field's least significant bit.
    const double pi = vr_gnss::kGpsPi;
    for (int prn : {2, 13, 29}) {
        vr_gnss::RinexEph e = rinex_eph(prn);
        vr_gnss::NavEphParams np = vr_gnss::ParamsFromRinex(e);
        std::vector<uint16_t> f = seeded_file(np, 98);
        double p[30];
        esp_decode_params(f.data(), (uint16_t)prn, 1590, p);
        struct {
            int i;
            double want, lsb;
        } rows[] = {
            {1, (double)prn, 0},
            {3, e.toe, 16},
            {4, e.e, std::ldexp(1, -33)},
            {5, e.i0, std::ldexp(pi, -31)},
            {6, e.omega_dot, std::ldexp(pi, -43)},
            {7, e.sqrt_a, std::ldexp(1, -19)},
            {8, e.omega0, std::ldexp(pi, -31)},
            {9, e.omega, std::ldexp(pi, -31)},
            {10, e.m0, std::ldexp(pi, -31)},
            {11, e.af0, std::ldexp(1, -31)},
            {12, e.af1, std::ldexp(1, -43)},
            {13, e.af2, std::ldexp(1, -55)},
            {14, e.tgd, std::ldexp(1, -31)},
            {15, e.toc, 16},
            {16, e.delta_n, std::ldexp(pi, -43)},
            {17, e.crs, std::ldexp(1, -5)},
            {18, e.crc, std::ldexp(1, -5)},
            {19, e.cus, std::ldexp(1, -29)},
            {20, e.cuc, std::ldexp(1, -29)},
            {21, e.cis, std::ldexp(1, -29)},
            {22, e.cic, std::ldexp(1, -29)},
            {23, e.idot, std::ldexp(pi, -43)},
            {24, 1590, 0},
            {25, e.toe, 16},
            {27, e.iodc, 0},
            {28, e.iode, 0},
        };
        // Half a step is the largest error of rounding to nearest; the relative term allows for
        // double rounding where the step is 0 or tiny.
        for (const auto& r : rows)
            EXPECT_NEAR(p[r.i], r.want, r.lsb * 0.5 + 1e-15 * std::fabs(r.want)) << "PRN " << prn << " entry " << r.i;
    }
}

TEST(EspPack, WeekRuleTakesTheCycleNearestTheReference) {
    UD_TM_Init();
    UD_TM_WeekReferencesInit();
    // The fixed +1024 gives 1024..2047 whatever the era.
    struct {
        // For week10 566 and reference 2400 the candidates are 1590, 810 weeks away, and 2614, 214
        // weeks away, so 2614 wins. A wrap can go either way: 1023 near 2048 gives 2047, and 0
        // near 2047 gives 2048.
        uint16_t week10, ref, want;
    } rows[] = {{566, 1590, 1590}, {566, 2400, 2614}, {1023, 2048, 2047}, {0, 2047, 2048},
                {352, 2400, 2400}, {100, 1100, 1124},
                // A reference before the 1999 rollover or past 2058 is refused:
                // without a time the fixed cycle 2.
                {100, 0, 2148},      {100, 900, 2148},   {100, 5000, 2148}};
    for (const auto& r : rows) EXPECT_EQ(esp_full_week(r.week10, r.ref), r.want) << r.week10 << " " << r.ref;
    // The seed's week in the parameter vector follows the rule.
    vr_gnss::NavEphParams np = vr_gnss::ParamsFromRinex(rinex_eph(2));
    std::vector<uint16_t> f = seeded_file(np, 98);
    double p[30];
    // The same PRN 2 seed decodes to 1590 with reference 1590 in the first test; 2614 is 1590 +
    // 1024, so the reference alone separates the two.
    esp_decode_params(f.data(), 2, 2614, p);
    EXPECT_EQ(p[24], 2614);
}

TEST(EspPack, SatelliteClass) {
    struct {
        // Bits 3 and 4 matter: 0x01, 0x09 and 0x11 give three different classes. Bit 5 does not
        // change the class of 0x01, as 0x21 shows. Codes outside the known combinations give 0.
        uint16_t code;
        int cls;
    } rows[] = {{0x01, 1}, {0x09, 2}, {0x02, 3}, {0x1A, 3}, {0x03, 4}, {0x11, 0}, {0x00, 0}, {0x04, 0}, {0x21, 1}};
    for (const auto& r : rows) EXPECT_EQ(esp_get_sv_type(r.code), r.cls) << r.code;
}

TEST(EspPack, PointsAreRoundedBigEndianWords) {
    std::vector<uint16_t> f(esp_file_words(98), 0);
    const double pos[3] = {26560.0, -0.5 / 32768, 0.5 / 32768};
    const double vel[3] = {3.874, -1.0 / 262144000, 0};
    esp_pred_put(f.data(), 5, pos, vel, 0x12345678u);
    // Seven 32-bit values, high word first: three positions, the error word, three velocities. The
    // velocity -1 unit becomes 0xFFFFFFFF in two's complement.
    const uint16_t* w = f.data() + ESP_F_POINTS + 5 * ESP_POINT_WORDS;
    // 26560 km x 32768 = 0x33E00000; -0.5 units rounds up to 0; +0.5 to 1.
    const uint16_t want[14] = {0x33E0, 0x0000, 0, 0, 0, 1, 0x1234, 0x5678, 0, 0, 0xFFFF, 0xFFFF, 0, 0};
    // Scaled velocity x is 1015545856 units, computed here instead of written in the table; its
    // two words are checked separately and then cleared so the loop can compare the rest.
    uint32_t v = (uint32_t)std::floor(3.874 * 262144000.0 + 0.5);
    uint16_t got[14];
    memcpy(got, w, sizeof got);
    EXPECT_EQ(got[8], (uint16_t)(v >> 16));
    EXPECT_EQ(got[9], (uint16_t)v);
    got[8] = got[9] = 0;
    for (int i = 0; i < 14; ++i) EXPECT_EQ(got[i], want[i]) << i;
    // The count becomes the written index plus one, even though points 0 to 4 were not put here.
    EXPECT_EQ(f[ESP_F_COUNT], 6);
}

TEST(EspPack, SavedStateComesBackToTheLastBits) {
    std::vector<uint16_t> f(esp_file_words(98), 0);
    const double pos[3] = {-15234.123456789012, 21876.000000001, -0.25};
    const double vel[3] = {3.123456789012345, -0.000123456789, 1.9999999999};
    esp_pred_acc_put(f.data(), pos, vel);
    double p2[3], v2[3];
    esp_pred_acc_get(f.data(), p2, v2);
    for (int i = 0; i < 3; ++i) {
        // One step of a 31-bit fraction is about 4.7e-10 of a unit, which fits the tolerance of
        // 1e-9 units.
        EXPECT_NEAR(p2[i], pos[i], 1e-9 / 32768) << i;  // integral part plus a 31-bit fraction
        EXPECT_NEAR(v2[i], vel[i], 1e-9 / 262144000.0) << i;
    }
    // A continuation starts from exactly what the block holds.
    std::vector<uint16_t> g(f.size(), 0);
    esp_pred_acc_put(g.data(), p2, v2);
    EXPECT_EQ(0, memcmp(f.data() + ESP_F_REFPOS, g.data() + ESP_F_REFPOS, 30 * 2));
}

TEST(EspCalc, PointLimitsOfTheCalls) {
    struct {
        uint16_t points;
        std::vector<uint16_t> ends;
    } rows[] = {{98, {114}}, {290, {112, 208, 306}}, {482, {112, 208, 304, 400, 498}}};
    // The last limit is points + 16, and the limits before it start at 112 and rise by 96. A
    // remainder of 2 joins the last call: for 290 points, 208 + 96 = 304 would leave 2, so that
    // call runs to 306.
    for (const auto& r : rows) {
        uint16_t n = 0;
        for (uint16_t end : r.ends) {
            n = ESP_calcLimit(n, r.points);
            EXPECT_EQ(n, end) << r.points;
        }
    }
}

namespace {
// Owns the buffer and the flags that a context only points to, so it must outlive the context.
// Fill the file before calling ctx(), because a later assignment may move the buffer. The
// defaults, work 2 and run 0, let the calculation proceed.
struct Calc {
    std::vector<uint16_t> file;
    std::atomic<int32_t> work{2};
    std::atomic<int16_t> run{0};
    ESP_CALC_CTX ctx() {
        ESP_CALC_CTX c = {file.data(), 2, 290, 15, 1590, &work, &run};
        return c;
    }
};
}  // namespace

TEST(EspCalc, FirstPointsFollowTheBroadcastOrbitAndTheFileContinues) {
    vr_gnss::RinexEph e = rinex_eph(2, 345600 + 7200);
    vr_gnss::NavEphParams np = vr_gnss::ParamsFromRinex(e);
    Calc a;
    a.file = seeded_file(np, 290);
    ESP_CALC_CTX c = a.ctx();
    ASSERT_EQ(ESP_calcPredictionsOn(&c), 112);
    EXPECT_EQ(a.file[ESP_F_WEEK], 1590);
    // Points are 896 s apart, so point 0 at toe - 7136 puts point 8 at toe + 32 and point 16 at
    // toe + 7200.
    EXPECT_EQ(qbp_get32(a.file.data(), ESP_F_TOW), (uint32_t)e.toe - 7136);
    EXPECT_EQ(a.file[ESP_F_LEAP], 15);
    EXPECT_EQ(a.file[ESP_F_CODE], 0x29);
    // Points 0..15: the broadcast orbit turned inertial (rounding 1/32768 km).
    double p[30];
    esp_decode_params(a.file.data(), 2, 1590, p);
    // Steps of 5 sample points 0, 5, 10 and 15, which includes both ends of the broadcast stretch.
    for (int k = 0; k < 16; k += 5) {
        double tow = e.toe - 7136 + 896.0 * k, week = 1590, ps[1][3], vs[1][3], pos[3], vel[3];
        m_cal_orb(p, &tow, &week, 15, 1, ps, vs);
        uint32_t err;
        esp_pred_get(a.file.data(), k, pos, vel, &err);
        EXPECT_EQ(err, 0u);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(pos[i], ps[0][i], 1.0 / 32768) << k;
    }
    uint32_t err16, err17;
    double pos[3], vel[3];
    esp_pred_get(a.file.data(), 16, pos, vel, &err16);
    esp_pred_get(a.file.data(), 17, pos, vel, &err17);
    // Point 16 is the first one past the broadcast stretch and takes the error for argument 0;
    // point 17 takes it for 17 * 896 = 15232 s, counted from point 0.
    EXPECT_EQ(err16, m_get_sv_error(0));
    EXPECT_EQ(err17, m_get_sv_error(17 * 896.0));

    // A restart continues from the file alone and gives the same points as
    // an uninterrupted run.
    Calc b;
    // The copy is taken at 112 points, before either second call, and b has its own flags and
    // context. Both calls then add points 112 to 207.
    b.file = a.file;
    ESP_CALC_CTX cb = b.ctx();
    ASSERT_EQ(ESP_calcPredictionsOn(&c), 208);
    ASSERT_EQ(ESP_calcPredictionsOn(&cb), 208);
    EXPECT_EQ(a.file, b.file);
}

TEST(EspCalc, StopRequestsEndTheCall) {
    vr_gnss::NavEphParams np = vr_gnss::ParamsFromRinex(rinex_eph(2, 345600 + 7200));
    // Run flag set: nothing is written.
    Calc a;
    a.file = seeded_file(np, 290);
    a.run = -1;
    ESP_CALC_CTX c = a.ctx();
    EXPECT_EQ(ESP_calcPredictionsOn(&c), 0);
    EXPECT_EQ(a.file, seeded_file(np, 290));
    // Work state not 2: no point either.
    a.run = 0;
    // The context holds pointers to the flags, so the same c sees these new values without being
    // rebuilt.
    a.work = 1;
    EXPECT_EQ(ESP_calcPredictionsOn(&c), 0);
}

TEST(EspCalc, SeedEarlyInTheWeekStartsInThePreviousWeek) {
    // toe 3600 s: point 0 lies 7136 s earlier, in week 1589.
    vr_gnss::NavEphParams np = vr_gnss::ParamsFromRinex(rinex_eph(2, 345600 + 7200));
    np.toe = 3600;
    np.toc = 3600;
    Calc a;
    a.file = seeded_file(np, 290);
    ESP_CALC_CTX c = a.ctx();
    // With 98 points a single call may run to the limit of 114; the buffer was sized for 290 and
    // has room.
    c.points = 98;
    ESP_calcPredictionsOn(&c);
    ASSERT_GT(a.file[ESP_F_COUNT], 16);
    EXPECT_EQ(a.file[ESP_F_WEEK], 1589);
    // The header holds the time of point 0, here 601264 s of week 1589, although point 4 already
    // lies at 48 s of week 1590.
    EXPECT_EQ(qbp_get32(a.file.data(), ESP_F_TOW), 604800u + 3600u - 7136u);
}
