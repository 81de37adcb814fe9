// Position pinning: scripted fix sequences through the pinning entry, as
// the fix acceptance calls it (measured north/east velocity kept as the
// pinning velocity after every call).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "nav_config.h"
#include "nav_pin.h"
#include "nav_quality.h"
#include "nav_state.h"
#include "ud_up.h"
#include "ud_uv.h"

namespace {

// Base point: 40 N, 15 E, 200 m (ECEF from the closed-form WGS84 formula).
void basePoint(double out[3]) {
    const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2.0 - f);
    const double lat = 40.0 * M_PI / 180.0, lon = 15.0 * M_PI / 180.0, h = 200.0;
    const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    out[0] = (n + h) * std::cos(lat) * std::cos(lon);
    out[1] = (n + h) * std::cos(lat) * std::sin(lon);
    out[2] = (n * (1.0 - e2) + h) * std::sin(lat);
}

struct Epoch {
    double d[3];          // offset from the base point, ECEF, m
    double vn, ve, vu;    // measured velocity, m/s
    double hdop, ndop, edop;
    uint16_t lgf;
    double acc;           // reported north, east and altitude sigma, m (0: none)
};

struct Out {
    double pos[3];
    double vn, ve, vu, vx, gs, heading;
    double lat;
    uint16_t mode;
    NAV_STATE st;
};

struct Run {
    double pos_thr, vel_thr;
    uint16_t timeout, deep;
};

// Scatter within +-2 m, no velocity: a receiver at rest.
Epoch rest(int k) {
    Epoch e{};
    e.d[0] = 2.0 * std::sin(1.3 * k);
    e.d[1] = 1.7 * std::cos(0.7 * k);
    e.d[2] = -1.5 * std::sin(2.1 * k + 0.4);
    e.vn = 0.1 * std::cos(k);
    e.ve = -0.05;
    e.hdop = 1.2;
    e.ndop = 1.0;
    e.edop = 1.0;
    e.lgf = 8;
    e.acc = 1.0;
    return e;
}

std::vector<Out> runPins(const Run& r, int n, const std::function<Epoch(int)>& gen, NAV_STATE* st) {
    CF_PP_data.pos_threshold = r.pos_thr;
    CF_PP_data.vel_threshold = r.vel_thr;
    CF_PP_data.update_timeout = r.timeout;
    CF_PP_data.deep_mode_delay = r.deep;
    double b[3];
    basePoint(b);
    std::vector<Out> outs;
    for (int k = 0; k < n; k++) {
        const Epoch e = gen(k);
        UD_position p{};
        p.x = b[0] + e.d[0];
        p.y = b[1] + e.d[1];
        p.z = b[2] + e.d[2];
        UD_velocity v{};
        v.vel_n = e.vn;
        v.vel_e = e.ve;
        v.vel_u = e.vu;
        v.vx = 0.3;
        v.ground_speed = std::hypot(e.vn, e.ve);
        v.heading = 1.25;
        v.heading_filt = 1.5;
        st->dop[5] = e.hdop;
        st->dop[6] = e.ndop;
        st->dop[7] = e.edop;
        st->lgf_confidence = e.lgf;
        st->accuracy[0] = st->accuracy[1] = st->accuracy[5] = e.acc;
        st->accuracy_valid = e.acc > 0.0 ? (uint16_t)(NAV_ACC_NORTH | NAV_ACC_EAST | NAV_ACC_ALTITUDE) : 0;
        st->mode |= NAV_MODE_FIX_VALID;
        NAV_openLoopPinning(nullptr, &p, &v, nullptr, st);
        st->pin_vel_n = e.vn;
        st->pin_vel_e = e.ve;
        Out o{};
        o.pos[0] = p.x;
        o.pos[1] = p.y;
        o.pos[2] = p.z;
        o.vn = v.vel_n;
        o.ve = v.vel_e;
        o.vu = v.vel_u;
        o.vx = v.vx;
        o.gs = v.ground_speed;
        o.heading = v.heading + v.heading_filt;
        o.lat = p.lat;
        o.mode = st->mode;
        o.st = *st;
        outs.push_back(o);
    }
    return outs;
}

void measured(int k, const std::function<Epoch(int)>& gen, double out[3]) {
    double b[3];
    basePoint(b);
    const Epoch e = gen(k);
    for (int i = 0; i < 3; i++)
        out[i] = b[i] + e.d[i];
}

// Plain arithmetic mean of the truncated reference before the first static
// epoch `first` and the measured fixes first..last.
void plainMean(int first, int last, const std::function<Epoch(int)>& gen, double out[3]) {
    double ref[3];
    measured(first - 1, gen, ref);
    for (int i = 0; i < 3; i++)
        out[i] = std::trunc(ref[i]);
    for (int k = first; k <= last; k++) {
        double p[3];
        measured(k, gen, p);
        for (int i = 0; i < 3; i++)
            out[i] += p[i];
    }
    for (int i = 0; i < 3; i++)
        out[i] /= (double)(last - first + 2);
}

void expectPos(const Out& o, const double want[3], int k) {
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(o.pos[i], want[i], 1e-6) << "epoch " << k << " axis " << i;
}

class PinTest : public ::testing::Test {
protected:
    NAV_STATE st;
    void SetUp() override { NAV_resetState(&st); }
    void TearDown() override { CF_PP_data = CF_PP_DATA{}; }
};

TEST_F(PinTest, ZeroThresholdsNeverPin) {
    auto out = runPins({0.0, 0.0, 5, 3}, 30, [](int) { Epoch e{}; e.hdop = 1; return e; }, &st);
    double b[3];
    basePoint(b);
    for (size_t k = 0; k < out.size(); k++) {
        EXPECT_EQ(out[k].mode & (NAV_MODE_STATIC | NAV_MODE_STATIC_CONFIRMED), 0u) << k;
        expectPos(out[k], b, (int)k);
        EXPECT_EQ(out[k].vx, 0.3);
    }
}

// Epoch 0 sets the reference; epochs 1.. are static. The first static fix
// is held for 9 epochs, the running mean from the 10th static epoch on and
// then every `update_timeout` epochs (every epoch for 0).
TEST_F(PinTest, HeldPositionMovesToRunningMeanAtInterval) {
    struct Case {
        uint16_t timeout;
        std::vector<int> moves;   // static epochs whose fix moves the held position
    } cases[] = {{5, {10, 15, 20, 25}}, {0, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
                 {30, {10}}};
    for (const Case& c : cases) {
        NAV_resetState(&st);
        auto out = runPins({10.0, 1.0, c.timeout, 0}, 26, rest, &st);
        SCOPED_TRACE(c.timeout);
        EXPECT_EQ(out[0].mode & NAV_MODE_STATIC, 0u);
        EXPECT_EQ(out[0].vn, rest(0).vn);
        double held[3];
        measured(1, rest, held);
        for (int k = 1; k < 26; k++) {
            const Out& o = out[k];
            for (int m : c.moves)
                if (m == k)
                    plainMean(1, k, rest, held);
            expectPos(o, held, k);
            EXPECT_EQ(o.mode & (NAV_MODE_STATIC | NAV_MODE_STATIC_CONFIRMED), NAV_MODE_STATIC) << k;
            EXPECT_EQ(o.vn, 0.0);
            EXPECT_EQ(o.ve, 0.0);
            EXPECT_EQ(o.vx, 0.0);
            EXPECT_EQ(o.gs, 0.0);
            EXPECT_EQ(o.heading, 2.75) << "headings stay";
            EXPECT_EQ(o.st.static_epochs, k);
            // The geodetic form follows the held position.
            UD_position q{};
            q.x = o.pos[0];
            q.y = o.pos[1];
            q.z = o.pos[2];
            UD_UP_calcLlaFromXyz(&q);
            EXPECT_NEAR(o.lat, q.lat, 1e-12) << k;
            EXPECT_EQ(o.st.pin_ref_xyz[0], (int32_t)std::trunc(o.pos[0]));
        }
    }
}

// The static state starts only from a fix whose reported accuracy (north,
// east and altitude sigma) lies within the position threshold, so the
// running mean never holds a fix that was worse: fixes at rest with a 3-D
// sigma of 17.3 m or without a reported accuracy pass by; the first with
// 5.2 m starts the static state and the mean.
TEST_F(PinTest, StaticStartsFromAFixWithinTheThreshold) {
    struct Case {
        double early_acc;   // sigma of the fixes before epoch 5 (0: none)
    } cases[] = {{10.0}, {0.0}};
    for (const Case& c : cases) {
        NAV_resetState(&st);
        SCOPED_TRACE(c.early_acc);
        auto gen = [&](int k) {
            Epoch e = rest(k);
            e.acc = k < 5 ? c.early_acc : 3.0;
            return e;
        };
        auto out = runPins({10.0, 1.0, 5, 0}, 20, gen, &st);
        for (int k = 0; k < 5; k++) {
            double p[3];
            measured(k, gen, p);
            expectPos(out[k], p, k);
            EXPECT_EQ(out[k].mode & NAV_MODE_STATIC, 0u) << k;
            EXPECT_EQ(out[k].vn, gen(k).vn) << k;
        }
        double held[3];
        measured(5, gen, held);
        for (int k = 5; k < 20; k++) {
            if (k == 14 || k == 19)   // static epochs 10 and 15: the mean from epoch 5
                plainMean(5, k, gen, held);
            expectPos(out[k], held, k);
            EXPECT_EQ(out[k].mode & NAV_MODE_STATIC, NAV_MODE_STATIC) << k;
            EXPECT_EQ(out[k].vn, 0.0) << k;
            EXPECT_EQ(out[k].st.static_epochs, k - 4) << k;
        }
    }
}

// Unconfirmed static ends at the first fix that fails the rest test: moved
// away, or too fast.
TEST_F(PinTest, UnconfirmedStaticReleasedByMoveOrSpeed) {
    struct Case {
        double jump;
        double vn;
        uint16_t epochs7;   // at rest again one epoch later, or still moving
    } cases[] = {{25.0, 0.0, 5}, {0.0, 1.5, 3}};
    for (const Case& c : cases) {
        NAV_resetState(&st);
        auto gen = [&](int k) {
            Epoch e = rest(k);
            if (k >= 6) {
                e.d[0] += c.jump;
                e.vn = c.vn;
            }
            return e;
        };
        auto out = runPins({10.0, 1.0, 5, 0}, 8, gen, &st);
        EXPECT_EQ(out[5].mode & NAV_MODE_STATIC, NAV_MODE_STATIC);
        EXPECT_EQ(out[5].st.static_epochs, 5);
        double p6[3];
        measured(6, gen, p6);
        expectPos(out[6], p6, 6);
        EXPECT_EQ(out[6].mode & NAV_MODE_STATIC, 0u);
        EXPECT_EQ(out[6].st.static_n, 0);
        EXPECT_EQ(out[6].st.static_epochs, 4);
        EXPECT_EQ(out[6].vn, c.vn);
        EXPECT_EQ(out[6].vx, 0.3);
        EXPECT_EQ(out[7].st.static_epochs, c.epochs7);
    }
}

// Confirmed static after `deep_mode_delay` epochs; then a jump with growing
// velocity in one direction ends it at the sixth consecutive epoch when the
// DOP of that direction is good, and never when it is poor.
TEST_F(PinTest, ConfirmedStaticAndMotionEvidence) {
    struct Case {
        bool north;
        double sign;
        double dop;
        int exit_epoch;     // -1: stays static
    } cases[] = {{true, 1.0, 1.5, 6}, {false, -1.0, 1.5, 6}, {true, 1.0, 2.5, -1}, {false, 1.0, 2.2, -1}};
    for (const Case& c : cases) {
        NAV_resetState(&st);
        const int start = 20;
        auto gen = [&](int k) {
            Epoch e = rest(k);
            if (k >= start) {
                e.d[1] += 40.0 + 3.0 * (k - start);
                const double v = c.sign * (0.6 + 0.1 * (k - start));
                e.vn = c.north ? v : 0.0;
                e.ve = c.north ? 0.0 : v;
                e.ndop = c.north ? c.dop : 1.0;
                e.edop = c.north ? 1.0 : c.dop;
            }
            return e;
        };
        auto out = runPins({10.0, 1.0, 30, 12}, start + 10, gen, &st);
        EXPECT_EQ(out[11].mode & NAV_MODE_STATIC_CONFIRMED, 0u);
        EXPECT_EQ(out[12].mode & NAV_MODE_STATIC_CONFIRMED, NAV_MODE_STATIC_CONFIRMED);
        double held[3];
        plainMean(1, 10, rest, held);
        for (int j = 0; j < 10; j++) {
            const Out& o = out[start + j];
            SCOPED_TRACE(j);
            // The first motion epoch counts nothing (previous velocity ~0).
            if (c.exit_epoch >= 0 && j >= c.exit_epoch) {
                EXPECT_EQ(o.mode & (NAV_MODE_STATIC | NAV_MODE_STATIC_CONFIRMED), 0u);
                if (j == c.exit_epoch) {
                    double p[3];
                    measured(start + j, gen, p);
                    expectPos(o, p, start + j);
                    EXPECT_NE(c.north ? o.vn : o.ve, 0.0);
                }
            } else {
                EXPECT_EQ(o.mode & NAV_MODE_STATIC_CONFIRMED, NAV_MODE_STATIC_CONFIRMED);
                expectPos(o, held, start + j);
                EXPECT_EQ(o.vn, 0.0);
            }
        }
    }
}

// Confirmed static with HDOP over 3 holds the position whatever the fix,
// without moving the mean.
TEST_F(PinTest, ConfirmedStaticPoorHdopHoldsWithoutAveraging) {
    const int start = 12;
    auto gen = [&](int k) {
        Epoch e = rest(k);
        if (k >= start) {
            e.d[2] += 60.0;
            e.vn = 3.0;
            e.hdop = 3.5;
        }
        return e;
    };
    auto out = runPins({10.0, 1.0, 5, 10}, 22, gen, &st);
    // Static epochs 10, 15, 20 move the held position; the poor-HDOP fixes
    // from epoch 12 on leave the mean as it was at epoch 11.
    double mean11[3];
    plainMean(1, 11, rest, mean11);
    for (int k = start; k < 22; k++) {
        EXPECT_EQ(out[k].mode & NAV_MODE_STATIC_CONFIRMED, NAV_MODE_STATIC_CONFIRMED) << k;
        EXPECT_EQ(out[k].vn, 0.0);
        if (k >= 15)
            expectPos(out[k], mean11, k);
    }
    EXPECT_EQ(out[21].st.static_n, 22);
}

// Not static: `lgf_confidence` of 6 or more for 10 consecutive fixes clears
// the static epoch count; a lower confidence only counts it down.
TEST_F(PinTest, HoldCountClearsStaticEpochs) {
    struct Case {
        uint16_t lgf;
        uint16_t epochs_after;
        uint16_t hold;
    } cases[] = {{6, 0, 10}, {5, 40, 0}};
    for (const Case& c : cases) {
        NAV_resetState(&st);
        st.static_epochs = 50;
        auto gen = [&](int k) {
            Epoch e = rest(k);
            e.d[0] += 100.0 * k;
            e.lgf = c.lgf;
            return e;
        };
        auto out = runPins({10.0, 1.0, 5, 0}, 10, gen, &st);
        EXPECT_EQ(out[8].st.static_epochs, 41);
        EXPECT_EQ(out[9].st.static_epochs, c.epochs_after);
        EXPECT_EQ(out[9].st.static_hold_cnt, c.hold);
    }
}

TEST_F(PinTest, ExitStaticClearsState) {
    auto out = runPins({10.0, 1.0, 5, 3}, 6, rest, &st);
    ASSERT_EQ(st.mode & NAV_MODE_STATIC_CONFIRMED, NAV_MODE_STATIC_CONFIRMED);
    NAV_exitStatic(&st);
    EXPECT_EQ(st.mode & (NAV_MODE_STATIC | NAV_MODE_STATIC_CONFIRMED), 0u);
    EXPECT_EQ(st.mode & NAV_MODE_FIX_VALID, NAV_MODE_FIX_VALID);
    EXPECT_EQ(st.static_n, 0);
    EXPECT_EQ(st.static_epochs, 0);
    // The next static epoch starts a new mean from the reference.
    auto again = runPins({10.0, 1.0, 5, 3}, 1, [](int k) { return rest(k + 6); }, &st);
    EXPECT_EQ(again[0].st.static_n, 2);
}

}  // namespace
