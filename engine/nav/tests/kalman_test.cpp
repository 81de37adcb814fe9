// Kalman filter: the U-D scalar updates against a dense Joseph-form update,
// process noise against the white-acceleration and two-state clock models,
// and filter epochs on measurements of station 0759 from real broadcast
// orbits (convergence to the true position, holds, position hold when slow,
// failed satellites, unusable covariance).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fix_scenario.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_geometry.h"
#include "nav_kalman.h"
#include "nav_state.h"
#include "nav_task.h"
#include "rm_core.h"
#include "rm_xo.h"
#include "ud_up.h"

namespace {

const std::string kData = std::string(VR_SHARED_DIR) + "/data/gnss/";

typedef double Mat[KF_N][KF_N];

// Expands the packed upper triangle into a full symmetric matrix. KF_IDX counts from one and needs
// row <= column, hence the swap. It runs column by column, so (1,1), (1,2), (2,2), (1,3) are
// indices 0 to 3.
void unpack(const double* c, Mat m) {
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j)
            m[i][j] = c[i <= j ? KF_IDX(i + 1, j + 1) : KF_IDX(j + 1, i + 1)];
}

// Deterministic pseudo-random numbers in [-1, 1).
struct Lcg {
    // The state relies on unsigned arithmetic wrapping modulo 2^64, which is well defined. Equal
    // seeds therefore give equal cases on each platform.
    uint64_t s;
    double next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The upper 53 bits divided by 2^52 give [0, 2), and subtracting 1 gives [-1, 1). All 53
        // bits fit a double without rounding.
        return (double)(s >> 11) / 4503599627370496.0 - 1.0;
    }
};

// Dense sequential update in Joseph form: x += K (z - h x),
// P := (I - K h) P (I - K h)^T + K R K^T.
void JosephUpdate(Mat P, double x[KF_N], const double h[KF_N], double R, double z) {
    // s becomes the innovation variance R + h P h^T and y the predicted measurement. Both are
    // complete before the gain loop changes x, so each component uses the same innovation.
    double Ph[KF_N], s = R, y = 0.0;
    for (int i = 0; i < KF_N; ++i) {
        Ph[i] = 0.0;
        for (int j = 0; j < KF_N; ++j)
            Ph[i] += P[i][j] * h[j];
        y += h[i] * x[i];
    }
    for (int i = 0; i < KF_N; ++i)
        s += h[i] * Ph[i];
    double K[KF_N];
    for (int i = 0; i < KF_N; ++i) {
        K[i] = Ph[i] / s;
        x[i] += K[i] * (z - y);
    }
    Mat A, T, N;
    // The Joseph form keeps P symmetric and positive even with rounding, which makes it a sound
    // reference for the factored update.
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j)
            A[i][j] = (i == j ? 1.0 : 0.0) - K[i] * h[j];
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j) {
            T[i][j] = 0.0;
            for (int k = 0; k < KF_N; ++k)
                T[i][j] += A[i][k] * P[k][j];
        }
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j) {
            N[i][j] = K[i] * R * K[j];
            for (int k = 0; k < KF_N; ++k)
                N[i][j] += T[i][k] * A[j][k];
        }
    // The result is built in N because T still needs the old P. The size is taken from Mat, since
    // the parameter P is a pointer and its own sizeof would be too small.
    std::memcpy(P, N, sizeof(Mat));
}

// One random problem. Each pair is a position-type and a rate-type measurement with the same
// direction. Bit p of clock_mask says whether pair p also observes the clock states; without it
// the pair acts as a pure constraint on position and velocity.
struct UdCase {
    uint64_t seed;
    int pairs;
    uint16_t clock_mask;
};

class KalmanUd : public ::testing::TestWithParam<UdCase> {};

TEST_P(KalmanUd, BiermanUpdateEqualsDenseJosephUpdate) {
    const UdCase c = GetParam();
    Lcg rng{c.seed};
    // P = A A^T + diag: position-type states metres, velocity-type sub-metre.
    const double scale[KF_N] = {12.0, 0.8, 9.0, 0.7, 15.0, 0.5, 3.0, 1.1};
    Mat A, P;
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j)
            A[i][j] = rng.next() * scale[i];
    // The product A A^T alone is only guaranteed not to be negative. The added tenth of the
    // squared scale on the diagonal makes P positive definite, which the factorisation requires.
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j) {
            P[i][j] = i == j ? 0.1 * scale[i] * scale[i] : 0.0;
            for (int k = 0; k < KF_N; ++k)
                P[i][j] += A[i][k] * A[j][k];
        }
    double cov[KF_PACKED];
    for (int j = 1; j <= KF_N; ++j)
        for (int i = 1; i <= j; ++i)
            cov[KF_IDX(i, j)] = P[i - 1][j - 1];

    // Factorisation round trip.
    double ud[KF_PACKED], back[KF_PACKED] = {0};
    // Zero means success. The test stops on anything else, because the factors would be unusable
    // for all the steps that follow.
    ASSERT_EQ(KF_CovToUD(cov, ud), 0);
    KF_UDToCov(ud, back);
    for (int i = 0; i < KF_PACKED; ++i)
        EXPECT_NEAR(back[i], cov[i], 1e-12 * std::fabs(cov[KF_IDX(KF_N, KF_N)] + cov[0]) + 1e-12 * std::fabs(cov[i]));

    KfMeasSet set{};
    set.n_pairs = (uint32_t)c.pairs;
    set.clock_mask = c.clock_mask;
    for (int p = 0; p < c.pairs; ++p) {
        // The shift puts the third component into [0.2, 2.2), so the vector cannot have zero
        // length when it is normalised.
        double l[3] = {rng.next(), rng.next(), rng.next() + 1.2};
        const double n = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
        for (int i = 0; i < 3; ++i)
            set.rows[p][i] = l[i] / n;
        // Gives variances in [5, 11) for the position type and [0.01, 0.05) for the rate type.
        // They stay clearly above zero, so no innovation variance vanishes.
        set.R[2 * p] = 5.0 + 3.0 * (rng.next() + 1.0);
        set.R[2 * p + 1] = 0.01 + 0.02 * (rng.next() + 1.0);
        set.z[2 * p] = 20.0 * rng.next();
        set.z[2 * p + 1] = 0.5 * rng.next();
    }
    // Updates the factors in place and leaves the state correction in set.x. The reference
    // therefore starts from a zero state.
    KF_UD_MeasUpdate(ud, &set);
    double got[KF_PACKED] = {0};
    KF_UDToCov(ud, got);

    double x[KF_N] = {0};
    // The scalar measurements are taken in the order of the set, even m position and odd m rate.
    // For m = 5 this is pair 2 with off = 1, which picks the velocity states 1, 3 and 5 and, if
    // the mask allows, the drift in 7.
    for (int m = 0; m < 2 * c.pairs; ++m) {
        const int p = m / 2, off = m & 1;
        double h[KF_N] = {0};
        h[0 + off] = set.rows[p][0];
        h[2 + off] = set.rows[p][1];
        h[4 + off] = set.rows[p][2];
        if ((c.clock_mask >> p) & 1)
            h[6 + off] = 1.0;
        JosephUpdate(P, x, h, set.R[m], set.z[m]);
    }
    // The tolerances scale with the largest element, since small elements are left over from the
    // cancellation of large ones and carry their absolute rounding error.
    double xmax = 0.0, pmax = 0.0;
    for (int i = 0; i < KF_N; ++i)
        xmax = std::fmax(xmax, std::fabs(x[i]));
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j)
            pmax = std::fmax(pmax, std::fabs(P[i][j]));
    for (int i = 0; i < KF_N; ++i)
        EXPECT_NEAR(set.x[i], x[i], 1e-9 * xmax) << "x " << i;
    Mat G;
    unpack(got, G);
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j)
            EXPECT_NEAR(G[i][j], P[i][j], 1e-9 * pmax) << "P " << i << "," << j;
}

// The masks cover sets where each pair observes the clock and sets where trailing pairs do not:
// 0x1F leaves out the last of six, 0x07 the last two of five and 0x3FFF the last two of sixteen.
INSTANTIATE_TEST_SUITE_P(Cases, KalmanUd,
                         ::testing::Values(UdCase{1, 1, 0x1}, UdCase{7, 4, 0xF}, UdCase{42, 6, 0x1F},
                                           UdCase{99, 5, 0x07}, UdCase{2026, 16, 0x3FFF}));

TEST(KalmanModel, ProcessNoiseAndPropagationFollowTheTextbookModels) {
    const double T = 1.7;
    const KfNoise* tables[] = {&kf_processnoise_defaults, &kf_processnoise_highppb, &kf_processnoise_ped,
                               &kf_processnoise_dp};
    for (const KfNoise* t : tables) {
        double q[9];
        KF_ProcessNoise(t, T, q);
        const double S[3] = {t->s_h, t->s_v, t->s_f};
        // Each triple holds rate variance, covariance and position variance, in this order. For a
        // density S they are S T, S T^2 / 2 and S T^3 / 3. The clock alone gets an extra s_g T for
        // the random walk of its phase.
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(q[3 * k], S[k] * T, 1e-15);
            EXPECT_NEAR(q[3 * k + 1], S[k] * T * T / 2.0, 1e-15);
            const double pos = S[k] * T * T * T / 3.0 + (k == 2 ? t->s_g * T : 0.0);
            EXPECT_NEAR(q[3 * k + 2], pos, 1e-10 * pos);
        }
    }
    // P := F P F^T + Q, F the constant-velocity transition of the four pairs.
    Lcg rng{5};
    Mat P, F = {{0}}, Q = {{0}};
    double cov[KF_PACKED];
    // The diagonal is at least 9 and the seven other entries of a row stay within 1 in magnitude,
    // so the matrix is diagonally dominant and thus positive definite.
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j <= i; ++j)
            P[i][j] = P[j][i] = i == j ? 10.0 + rng.next() : rng.next();
    for (int j = 1; j <= KF_N; ++j)
        for (int i = 1; i <= j; ++i)
            cov[KF_IDX(i, j)] = P[i - 1][j - 1];
    double q[9];
    KF_ProcessNoise(&kf_processnoise_defaults, T, q);
    // North and east share the horizontal triple at 0, the vertical uses the one at 3 and the
    // clock the one at 6.
    const int base[4] = {0, 0, 3, 6};
    for (int p = 0; p < 4; ++p) {
        F[2 * p][2 * p] = F[2 * p + 1][2 * p + 1] = 1.0;
        F[2 * p][2 * p + 1] = T;
        Q[2 * p][2 * p] = q[base[p] + 2];
        Q[2 * p][2 * p + 1] = Q[2 * p + 1][2 * p] = q[base[p] + 1];
        Q[2 * p + 1][2 * p + 1] = q[base[p]];
    }
    // Propagates the packed covariance in place. P keeps the old values, from which the dense
    // reference is computed below.
    KF_CovProp(cov, q, T);
    Mat G;
    unpack(cov, G);
    for (int i = 0; i < KF_N; ++i)
        for (int j = 0; j < KF_N; ++j) {
            double v = Q[i][j];
            for (int a = 0; a < KF_N; ++a)
                for (int b = 0; b < KF_N; ++b)
                    v += F[i][a] * P[a][b] * F[j][b];
            EXPECT_NEAR(G[i][j], v, 1e-12 * 20.0);
        }
}

TEST(KalmanModel, ConfigurationAndCovarianceOutputs) {
    KfState s{};
    // The rows share one state and depend on their order. 2500 and 2499 sit on both sides of the
    // switch to the high-ppb set. The refused mode 2 has to leave the pedestrian configuration of
    // the row before it.
    struct {
        uint32_t mode;
        int16_t ppb;
        int16_t result;
        const KfConfig* config;
    } cases[] = {
        {1, 2500, 0, &KF_config_GENERIC_HIGHPPB}, {1, 2499, 0, &KF_config_GENERIC},
        {1, -1, 0, &KF_config_GENERIC_HIGHPPB},   // 65535 ppb as unsigned
        {0, 5000, 0, &KF_config_PEDESTRIAN},      {2, 500, -1, &KF_config_PEDESTRIAN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KF_configure(&s, c.mode, c.ppb), c.result) << c.mode << " " << c.ppb;
        EXPECT_EQ(s.config, c.config) << c.mode << " " << c.ppb;
    }
    // Each element holds its own index plus one, so the expected sums show exactly which elements
    // were combined.
    for (int i = 0; i < KF_PACKED; ++i)
        s.cov[i] = i + 1.0;
    EXPECT_EQ(NAV_KF_getCovariances(&s, nullptr, nullptr), 0.0);
    double h[3], v[3];
    // (1,1)=1 (1,2)=2 (2,2)=3 (1,3)=4 (2,3)=5 (3,3)=6 (1,4)=7 (2,4)=8 (3,4)=9 (4,4)=10 ... (5,5)=15 (5,6)=20 (6,6)=21
    EXPECT_EQ(NAV_KF_getCovariances(&s, h, v), 1.0 + 6.0 + 15.0);
    EXPECT_EQ(h[0], 7.0);
    EXPECT_EQ(h[1], 2.0 + 5.0 + 7.0 + 9.0);
    EXPECT_EQ(h[2], 13.0);
    EXPECT_EQ(v[0], 15.0);
    EXPECT_EQ(v[1], 20.0);
    EXPECT_EQ(v[2], 21.0);
}

// Filter epochs on station 0759 (2005-04-02 00:30 GPS), static receiver.
class KalmanEpochs : public ::testing::Test {
protected:
    // The filter reads global state, so time scale, oscillator data, configuration and debug
    // output are set here. Build and Start have to follow, in this order.
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(vr_gnss::LoadFixEphemerides(kData + "07590920.05n", &ephs_, &why)) << why;
        NAV_resetState(&NavState);
        NavState.fix_count = 0;
        RM_RF_data.ms_scale = 1.0;
        xo = RM_XO_DATA();
        std::memset(&CF_AL_data, 0, sizeof(CF_AL_data));
        std::memset(&NAV_DBG_data, 0, sizeof(NAV_DBG_data));
    }

    // Measurements of the station with the given clock term and velocity.
    void Build(int sats, double clock_m, const double vel[3] = nullptr) {
        vr_gnss::FixScenarioSpec spec;
        spec.max_sats = sats;
        spec.clock_m = clock_m;
        spec.drift_mps = 0.0;
        if (vel)
            for (int i = 0; i < 3; ++i)
                spec.vel[i] = vel[i];
        std::string why;
        ASSERT_TRUE(vr_gnss::BuildFixScenario(ephs_, spec, &s_, &why)) << why;
        ASSERT_EQ(s_.n, sats);
        // Writes the measurements into the global tables. A test that wants to disturb a
        // pseudorange or a Doppler has to do so after Build, or its change is overwritten.
        vr_gnss::WriteFixMeasurements(s_);
        for (int k = 0; k < 16; ++k)
            table_[k] = s_.table[k];
    }

    // Starts the filter offset from the truth by (dN, dE, dU) m on the
    // geodetic frame and with the given NEU velocity.
    KfState* Start(double dN, double dE, double dU, double vn = 0.0, double ve = 0.0, double vu = 0.0) {
        // Begins with the true position, so Build must have run. The local axes are taken there,
        // before the offset is applied.
        UD_position p{};
        p.x = s_.pos[0];
        p.y = s_.pos[1];
        p.z = s_.pos[2];
        UD_UP_calcLlaFromXyz(&p);
        UD_UP_calcSinCosFromLla(&p);
        const double N[3] = {-p.sin_lat * p.cos_lon, -p.sin_lat * p.sin_lon, p.cos_lat};
        const double E[3] = {-p.sin_lon, p.cos_lon, 0.0};
        const double U[3] = {p.cos_lat * p.cos_lon, p.cos_lat * p.sin_lon, p.sin_lat};
        p.x += dN * N[0] + dE * E[0] + dU * U[0];
        p.y += dN * N[1] + dE * E[1] + dU * U[1];
        p.z += dN * N[2] + dE * E[2] + dU * U[2];
        // The shifted position needs its own latitude, longitude and sines before the NEU velocity
        // can be turned into ECEF.
        UD_UP_calcLlaFromXyz(&p);
        UD_UP_calcSinCosFromLla(&p);
        UD_velocity v{};
        v.vel_n = vn;
        v.vel_e = ve;
        v.vel_u = vu;
        UD_UV_calcXyzFromNeu(&v, &p);
        // Clock and drift start at zero. The third value is the drift uncertainty, whose square
        // shows up as the variance of state 8.
        const double clock3[3] = {0.0, 0.0, 1.0};
        KfState* k = KF_InitKalman(1, 500, &p, &v, clock3);
        NavState.kalman = k;
        return k;
    }

    // One epoch of 1000 ms. The measurements do not change between calls, which suits a static
    // receiver and makes repeated epochs converge.
    int16_t Epoch(KfState* k) { return KF_KalmanMain(k, &storage_, table_, 1000.0, &rs_); }

    double PosError(const KfState* k) const {
        return std::sqrt(std::pow(k->pos[0] - s_.pos[0], 2) + std::pow(k->pos[1] - s_.pos[1], 2) +
                         std::pow(k->pos[2] - s_.pos[2], 2));
    }

    // The filter builds its measurement set at the start of the scratch storage it is given. This
    // view shows the set of the latest epoch and is valid only after Epoch has run.
    const KfMeasSet* Set() const { return reinterpret_cast<const KfMeasSet*>(&storage_); }

    std::vector<vr_gnss::RinexEph> ephs_;
    vr_gnss::FixScenario s_;
    const SDB_SI_entry* table_[16] = {nullptr};
    NAV_VOLATILE storage_;
    NavResidualSet rs_;
};

TEST_F(KalmanEpochs, ConvergesToTheStationWithEightSatellites) {
    Build(8, 3.0);
    KfState* k = Start(20.0, -15.0, 10.0, 0.2, -0.1, 0.05);
    EXPECT_EQ(k->cov[KF_IDX(1, 1)], 100.0);
    EXPECT_EQ(k->cov[KF_IDX(8, 8)], 1.0);
    EXPECT_EQ(k->clock, 0.0);
    // The offset of 20, 15 and 10 m amounts to about 26.9 m. The check against 25 below confirms
    // that the filter really had something to correct.
    const double start = PosError(k);
    for (int e = 0; e < 60; ++e)
        ASSERT_EQ(Epoch(k), KF_RESULT_FULL) << e;
    EXPECT_EQ(Set()->n_pairs, 8u);
    EXPECT_EQ(k->weak_score, 0);
    EXPECT_EQ(k->skip_count, 0);
    EXPECT_GT(start, 25.0);
    EXPECT_LT(PosError(k), 0.05);
    EXPECT_NEAR(k->clock, 3.0, 0.05);
    EXPECT_NEAR(k->drift, 0.0, 0.01);
    EXPECT_LT(std::sqrt(k->vel[0] * k->vel[0] + k->vel[1] * k->vel[1] + k->vel[2] * k->vel[2]), 0.01);
    EXPECT_NEAR(k->drift_sigma, std::sqrt(k->cov[KF_IDX(8, 8)]), 1e-15);
    EXPECT_EQ(NavState.preraim_pos_excl, 0);
    EXPECT_EQ(NavState.preraim_vel_excl, 0);
    // Debug message kind 3: valid mask, the first process-noise increment.
    EXPECT_EQ(NAV_DBG_data.kind3[52 / 2], s_.mask);
    // The message is an array of 16-bit words, while the offsets are written in bytes and so
    // halved. Fractions are cut off on storage, hence the 0 and the 4 in the next two checks.
    EXPECT_EQ(NAV_DBG_data.kind3[58 / 2], s_.mask);
    EXPECT_EQ(NAV_DBG_data.kind3[64 / 2], 0);      // 0.014 truncated
    EXPECT_EQ(NAV_DBG_data.kind3[80 / 2], 4);      // q8 = 4.2... truncated
}

TEST_F(KalmanEpochs, ChannelMarkedFailedIsNotFed) {
    Build(8, 3.0);
    // Channel 2's satellite is marked failed and its pseudorange 20 m long.
    MP_PR_data.pseudorange[2] += 20.0;
    // Bit k stands for channel k, so 0x0004 marks channel 2. Eight satellites then leave seven
    // pairs, and a position within 5 cm shows that the 20 m error had no influence.
    NavState.svfail_mask = 0x0004;
    KfState* k = Start(5.0, 5.0, -5.0);
    for (int e = 0; e < 60; ++e)
        ASSERT_EQ(Epoch(k), KF_RESULT_FULL) << e;
    EXPECT_EQ(Set()->n_pairs, 7u);
    EXPECT_LT(PosError(k), 0.05);
    EXPECT_NEAR(k->clock, 3.0, 0.05);
}

TEST_F(KalmanEpochs, PreRaimRefusesABlunderAndTheDebugFieldsClamp) {
    Build(8, 3.0);
    // Two different channels fail, one in each screen. Failing either screen removes the channel
    // with both its measurements, so 8 - 2 = 6 pairs are left.
    MP_PR_data.pseudorange[5] -= 1.0e7;
    MP_DR_data.speed[6] += 1.0e9;
    KfState* k = Start(1.0, 1.0, 1.0);
    EXPECT_EQ(Epoch(k), KF_RESULT_FULL);
    EXPECT_EQ(NavState.preraim_pos_excl, 0x0020);
    EXPECT_EQ(NavState.preraim_vel_excl, 0x0040);
    EXPECT_EQ(Set()->n_pairs, 6u);
    EXPECT_EQ(NAV_DBG_data.kind3[54 / 2], 0x0020);
    EXPECT_EQ(NAV_DBG_data.kind3[60 / 2], 0x0040);
    // Each channel takes four bytes, the pseudorange residual at 156 + 4 * channel and the Doppler
    // residual two bytes later. A residual of 1e7 m is far beyond a signed 16-bit field and has to
    // clamp instead of wrapping.
    EXPECT_EQ((int16_t)NAV_DBG_data.kind3[(156 + 4 * 5) / 2], 32767);
    // 1e11 cm/s clamps to 2^31 - 1, low 16 bits kept.
    EXPECT_EQ(NAV_DBG_data.kind3[(158 + 4 * 6) / 2], 0xFFFF);
}

TEST_F(KalmanEpochs, ThreeSatellitesHoldTheAltitude) {
    Build(3, 0.0);
    KfState* k = Start(10.0, 10.0, 0.0, 0.0, 0.0, 0.5);
    // The position the filter reaches by propagation alone after one second. It has to be computed
    // before Epoch, and the difference to it is then the pure measurement correction.
    const double before[3] = {k->pos[0] + k->vel[0], k->pos[1] + k->vel[1], k->pos[2] + k->vel[2]};
    EXPECT_EQ(Epoch(k), KF_RESULT_HOLD);
    // Three satellites plus one altitude hold row. The hold points straight up and does not
    // observe the clock, so only the first three bits of the clock mask are set.
    EXPECT_EQ(Set()->n_pairs, 4u);
    EXPECT_EQ(Set()->clock_mask, 0x7);
    EXPECT_EQ(Set()->rows[3][2], 1.0);
    // The correction has no component along the frame's up vector.
    NavLocalFrame f;
    ASSERT_EQ(NAV_LocalUnitVect(&f, before), 0);
    double up = 0.0, moved = 0.0;
    for (int i = 0; i < 3; ++i) {
        up += (k->pos[i] - before[i]) * f.up[i];
        moved += std::pow(k->pos[i] - before[i], 2);
    }
    // A correction of zero would also have no vertical part, so the test requires a real
    // horizontal movement first. The vertical velocity is held as well and falls from 0.5 m/s to
    // almost nothing.
    EXPECT_GT(std::sqrt(moved), 1.0);
    EXPECT_NEAR(up, 0.0, 1e-6);
    EXPECT_LT(std::fabs(k->vel_u), 0.005);
    EXPECT_EQ(k->weak_score, 1);
}

TEST_F(KalmanEpochs, WeakScoreAndUpdateBitFollowTheSatelliteCounts) {
    Build(8, 0.0);
    KfState* k = Start(2.0, 2.0, 2.0);
    const SDB_SI_entry* all[16];
    // The steps overwrite table_, so the full set is saved first and each step restores as many
    // channels as it needs.
    std::memcpy(all, table_, sizeof(all));
    struct Step {
        int sats;
        int16_t result;
        int32_t weak;
        bool bit;
    };
    // The score rises by 1 with three satellites, by 4 with two and by 5 with one. It falls by 3
    // with four and by 5 with five, and six bring it from 6 to 0. Two satellites still give a held
    // update when the score reaches 6 but none when it reaches 9, while three satellites give one
    // even at 10.
    const Step steps[] = {
        {3, KF_RESULT_HOLD, 1, true}, {3, KF_RESULT_HOLD, 2, true}, {2, KF_RESULT_HOLD, 6, true},
        {6, KF_RESULT_FULL, 0, true}, {1, 0, 5, false},              {2, 0, 9, false},
        {3, KF_RESULT_HOLD, 10, true}, {5, KF_RESULT_FULL, 5, true},  {4, KF_RESULT_FULL, 2, true},
    };
    int skips = 0;
    for (const Step& st : steps) {
        for (int c = 0; c < 16; ++c)
            table_[c] = c < st.sats ? all[c] : nullptr;
        EXPECT_EQ(Epoch(k), st.result) << st.sats;
        EXPECT_EQ(k->weak_score, st.weak) << st.sats;
        EXPECT_EQ((NavState.control & NAV_CONTROL_KF_UPDATE) != 0, st.bit) << st.sats;
        // Mirrors the filter's counter: any update, full or held, resets it, and consecutive
        // epochs without one add up.
        skips = st.result ? 0 : skips + 1;
        EXPECT_EQ(k->skip_count, skips);
        if (st.sats == 2 && st.result) {
            EXPECT_EQ(Set()->n_pairs, 4u);   // two satellites, altitude and heading holds
        }
    }
}

struct SlowCase {
    uint16_t fix_count;
    uint16_t mode;
    bool pedestrian;
    bool moves;
};

class KalmanSlow : public KalmanEpochs, public ::testing::WithParamInterface<SlowCase> {};

// Every configuration corrects the position of a slow receiver: a held
// position with a shrinking covariance would keep its error at rest.
TEST_P(KalmanSlow, SlowingReceiverPositionIsCorrected) {
    const SlowCase c = GetParam();
    Build(8, 2.0);
    KfState* k = Start(8.0, -6.0, 0.0, 1.0, 0.0, 0.0);   // 1 m/s north, truth static
    // Start always sets up the generic mode, so the pedestrian configuration has to be chosen
    // afterwards.
    if (c.pedestrian)
        KF_configure(k, 0, 500);
    NavState.fix_count = c.fix_count;
    NavState.mode = c.mode;
    double propagated[3];
    // With a one-second epoch the propagated position is position plus velocity. Movement away
    // from it can only come from the measurements.
    for (int i = 0; i < 3; ++i)
        propagated[i] = k->pos[i] + k->vel[i];
    const double vn = k->vel_n;
    EXPECT_EQ(Epoch(k), KF_RESULT_FULL);
    double d = 0.0;
    for (int i = 0; i < 3; ++i)
        d += std::pow(k->pos[i] - propagated[i], 2);
    if (c.moves)
        EXPECT_GT(std::sqrt(d), 1.0);
    else
        EXPECT_LT(std::sqrt(d), 1e-6);
    // The filter starts at 1 m/s north while the truth stands still, so the Doppler measurements
    // must already pull the velocity down in the first epoch.
    EXPECT_LT(k->vel_n, vn - 0.1);
    EXPECT_GT(std::fabs(k->clock), 0.1);
}

// The fix counts 19 and 20, the confirmed static mode and the pedestrian configuration all expect
// the same result, so none of them may switch the position correction off.
INSTANTIATE_TEST_SUITE_P(Cases, KalmanSlow,
                         ::testing::Values(SlowCase{20, 0, false, true}, SlowCase{19, 0, false, true},
                                           SlowCase{20, NAV_MODE_STATIC_CONFIRMED, false, true},
                                           SlowCase{20, 0, true, true}));

// A receiver at rest whose filter starts 5 m off vertically (and 3 m north)
// after the fix count that used to hold a slow receiver's position: the
// filter corrects the error within a minute, and at every epoch its
// covariance covers what is left (within three sigma per axis).
struct RestCase {
    uint16_t fix_count;
    uint16_t mode;
    uint32_t nav_mode;   // 1 generic, 0 pedestrian
};

class KalmanRest : public KalmanEpochs, public ::testing::WithParamInterface<RestCase> {};

TEST_P(KalmanRest, FiveMetresOffAtRestAreCorrected) {
    const RestCase c = GetParam();
    Build(8, 1.5);
    KfState* k = Start(3.0, 0.0, 5.0);
    KF_configure(k, c.nav_mode, 500);
    NavState.fix_count = c.fix_count;
    NavState.mode = c.mode;
    UD_position truth{};
    truth.x = s_.pos[0];
    truth.y = s_.pos[1];
    truth.z = s_.pos[2];
    UD_UP_calcLlaFromXyz(&truth);
    UD_UP_calcSinCosFromLla(&truth);
    const double U[3] = {truth.cos_lat * truth.cos_lon, truth.cos_lat * truth.sin_lon, truth.sin_lat};
    const double N[3] = {-truth.sin_lat * truth.cos_lon, -truth.sin_lat * truth.sin_lon, truth.cos_lat};
    double up = 0.0, north = 0.0;
    for (int e = 0; e < 60; ++e) {
        ASSERT_EQ(Epoch(k), KF_RESULT_FULL) << e;
        // Cleared in each epoch, since the sums hold the error of the current epoch only. After
        // the loop they keep the final error for the last checks.
        up = north = 0.0;
        for (int i = 0; i < 3; ++i) {
            up += (k->pos[i] - s_.pos[i]) * U[i];
            north += (k->pos[i] - s_.pos[i]) * N[i];
        }
        // States 5 and 1 are the vertical and the north position. The check against three sigma
        // runs in each epoch, because a covariance that shrinks faster than the error would fail
        // here even if the filter converged later.
        EXPECT_LE(std::fabs(up), 3.0 * std::sqrt(k->cov[KF_IDX(5, 5)])) << "epoch " << e;
        EXPECT_LE(std::fabs(north), 3.0 * std::sqrt(k->cov[KF_IDX(1, 1)])) << "epoch " << e;
    }
    EXPECT_LT(std::fabs(up), 0.1);
    EXPECT_LT(std::fabs(north), 0.1);
    EXPECT_LT(k->speed, 0.05);
    EXPECT_NEAR(k->clock, 1.5, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Cases, KalmanRest,
                         ::testing::Values(RestCase{20, 0, 1}, RestCase{500, 0, 1}, RestCase{500, 0, 0},
                                           RestCase{0, 0, 1}, RestCase{500, NAV_MODE_STATIC_CONFIRMED, 1}));

// A covariance that is not positive definite, or a non-finite interval,
// gives no update and no non-finite state.
TEST_F(KalmanEpochs, UnusableCovarianceOrIntervalGivesNoUpdate) {
    Build(8, 0.0);
    // Each row breaks one thing: a negative drift variance, a covariance too large for its
    // variances, a variance that is not a number, and an interval that is not a number. The last
    // row writes the 100 that Start already put in element 0, so only its interval is bad.
    struct {
        int element;
        double value;
        double dt_ms;
    } cases[] = {
        {KF_IDX(8, 8), -1.0, 1000.0},
        {KF_IDX(3, 4), 50.0, 1000.0},   // |covariance| above the variances
        {KF_IDX(1, 1), NAN, 1000.0},
        {0, 100.0, NAN},
    };
    for (const auto& c : cases) {
        KfState* k = Start(3.0, 3.0, 3.0);
        // Has to come after Start, which sets up the covariance again for each row. This also
        // explains why the skip counter is 1 and not a running total.
        k->cov[c.element] = c.value;
        EXPECT_EQ(KF_KalmanMain(k, &storage_, table_, c.dt_ms, &rs_), 0) << c.element;
        EXPECT_EQ(k->skip_count, 1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::isfinite(k->pos[i]));
            EXPECT_TRUE(std::isfinite(k->vel[i]));
        }
        EXPECT_TRUE(std::isfinite(k->clock));
        EXPECT_TRUE(std::isfinite(k->drift));
        EXPECT_TRUE(std::isfinite(k->drift_sigma));
    }
}

TEST(KalmanModel, PropagationAdvancesPositionAndClock) {
    KfState s{};
    // A point on the equator at zero height with a velocity along the surface. Ten metres of
    // tangential motion raise it by only about 8 micrometres, which is inside the altitude
    // tolerance.
    s.pos[0] = 6378137.0;
    s.vel[1] = 10.0;
    s.drift = 150.0;
    RM_RF_data.ms_scale = 1.0;
    xo.offset = 300;
    const double c = 299792458.0, L1 = 1575420000.0;
    const double T = KF_PropKalmanState(&s, 1000.0);
    // A clock drift of 150 m/s shortens the true interval to c / (c + 150) of a second. The
    // position advances by this corrected time and not by the nominal 1000 ms.
    const double r = c / (150.0 + c);
    EXPECT_DOUBLE_EQ(T, r);
    EXPECT_DOUBLE_EQ(s.pos[1], 10.0 * r);
    // The clock advances by the difference of two time scales, the drift-corrected one and the one
    // given by the oscillator offset. Both contributions are negative here, about -150.0 and
    // -57.1, and add up to roughly -207.1 m.
    EXPECT_NEAR(s.clock, (r - L1 / (L1 - 300.0)) * c, 1e-9);
    // Drift 150 m/s and a 300 Hz offset (57.1 m/s): the clock runs -92.9 m in a second.
    EXPECT_NEAR(s.clock, -150.0 * r - 300.0 * c / (L1 - 300.0), 1e-6);
    EXPECT_NEAR(s.alt, 0.0, 1e-4);
    // The oscillator data is global, so the 300 Hz offset is removed before other tests use it.
    xo = RM_XO_DATA();
}

}  // namespace
