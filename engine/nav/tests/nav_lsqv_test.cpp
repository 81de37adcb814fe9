// Least-squares velocity and the packed 4x4 matrix kit: the inverse against
// a Gauss-Jordan inverse written here, the velocity and drift of a moving
// receiver seen by station 0759's real broadcast orbits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fix_scenario.h"
#include "mp_pr.h"
#include "nav_geom.h"
#include "nav_lsqv.h"

namespace {

// Runs the solver's packed-matrix routines and its velocity solution against answers obtained
// independently. Symmetric 4x4 matrices are held as ten numbers, the lower triangle row by row,
// and Pk maps either order of the indices to one slot: (2,1) and (1,2) both give 4. The matrix
// tests build such arrays, hand copies to the in-place inversion and compare with a dense
// elimination. The velocity tests share a fixture: Build must run first to fill the scenario,
// measurements, prior and weights, then a test alters one input, solves, and compares with the
// scenario's true motion.
int Pk(int i, int j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Gauss-Jordan with partial pivoting on the full matrix; returns the
// determinant (product of pivots with the row-swap sign).
double DenseInverse(const double m[10], double inv[4][4]) {
    // Left half is the matrix expanded from its packed form, right half the identity; the row
    // operations that turn the left half into the identity leave the inverse on the right.
    double a[4][8];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            a[i][j] = j < 4 ? m[Pk(i, j)] : (j - 4 == i ? 1.0 : 0.0);
    double det = 1.0;
    for (int c = 0; c < 4; ++c) {
        // The largest remaining entry in the column becomes the pivot, which limits rounding error
        // and avoids dividing by a zero that a row swap can remove.
        int p = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c]))
                p = r;
        if (p != c) {
            for (int j = 0; j < 8; ++j)
                std::swap(a[p][j], a[c][j]);
            // Exchanging two rows changes the sign of the determinant.
            det = -det;
        }
        // Taken before the row is normalised, because afterwards this entry is 1.
        det *= a[c][c];
        // A copy is needed, since the loop overwrites a[c][c] with 1 while later columns still
        // have to be divided by the old pivot.
        const double d = a[c][c];
        for (int j = 0; j < 8; ++j)
            a[c][j] /= d;
        for (int r = 0; r < 4; ++r)
            if (r != c) {
                // Saved for the same reason: the pass through column c sets a[r][c] to zero before
                // the columns to its right are done.
                const double f = a[r][c];
                for (int j = 0; j < 8; ++j)
                    a[r][j] -= f * a[c][j];
            }
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            inv[i][j] = a[i][j + 4];
    return det;
}

// Normal matrices of a few geometries (packed), built as sums of w [1, u][1, u]^T
// with a dense loop here.
std::vector<std::vector<double>> Matrices() {
    // The first three columns are the direction u and the fourth is the weight w.
    const double rows[][5] = {{0.3, 0.5, 0.8, 1.0, 0}, {-0.7, 0.1, 0.7, 0.5, 0},  {0.2, -0.9, 0.4, 2.0, 0},
                              {0.6, 0.6, 0.53, 1.0, 0}, {-0.1, -0.2, 0.97, 0.25, 0}, {0.9, 0.0, 0.43, 3.0, 0}};
    std::vector<std::vector<double>> out;
    // Each row adds a matrix of rank one, so fewer than four rows could not give an invertible
    // sum. The three results use the first 4, 5 and 6 rows.
    for (int n = 4; n <= 6; ++n) {
        std::vector<double> m(10, 0.0);
        for (int r = 0; r < n; ++r) {
            const double x[4] = {1.0, rows[r][0], rows[r][1], rows[r][2]};
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j <= i; ++j)
                    m[Pk(i, j)] += rows[r][3] * x[i] * x[j];
        }
        out.push_back(m);
    }
    // A well-scaled SPD matrix with off-diagonal coupling.
    out.push_back({4.0, 1.0, 5.0, 0.5, 0.2, 6.0, 0.3, -0.4, 0.1, 7.0});
    return out;
}

TEST(NavLsqMatrix, InverseAndDeterminantMatchGaussJordan) {
    for (const auto& m : Matrices()) {
        double inv[4][4];
        const double det = DenseInverse(m.data(), inv);
        EXPECT_NEAR(NAV_Lsq_Det4SC(m.data()), det, 1e-12 * std::fabs(det));
        double work[10], diag[10], got_det = 0.0;
        // The inversion overwrites its argument, so the full and the diagonal-only mode each get
        // their own copy and m stays available as the reference.
        std::memcpy(work, m.data(), sizeof work);
        std::memcpy(diag, m.data(), sizeof diag);
        ASSERT_EQ(NAV_Lsq_Inv4SC(work, &got_det, 1e-12, 1), 0);
        EXPECT_NEAR(got_det, det, 1e-12 * std::fabs(det));
        // The determinant output is optional: a null pointer is accepted here. The last argument
        // selects the mode, 1 for the full inverse and 0 for its diagonal.
        ASSERT_EQ(NAV_Lsq_Inv4SC(diag, nullptr, 1e-12, 0), 0);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j <= i; ++j) {
                // The tolerance follows the size of the inverse's own diagonal, so matrices of
                // different scale are held to a similar relative accuracy.
                const double tol = 1e-11 * std::fabs(inv[i][i]);
                EXPECT_NEAR(work[Pk(i, j)], inv[i][j], tol) << i << "," << j;
                // Diagonal-only mode: the inverse's diagonal, the input's off-diagonal.
                EXPECT_NEAR(diag[Pk(i, j)], i == j ? inv[i][i] : m[Pk(i, j)], tol);
            }
    }
}

// Q diag(l) Q^T scaled by s, with Q a fixed rotation mixing all four axes.
std::vector<double> Conditioned(const double l[4], double s) {
    const double v[4] = {0.5, -0.5, 0.5, 0.5};   // Householder vector, |v| = 1
    double q[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            q[i][j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j];
    std::vector<double> m(10, 0.0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j)
            for (int k = 0; k < 4; ++k)
                m[Pk(i, j)] += s * q[i][k] * l[k] * q[j][k];
    return m;
}

// The singularity test is relative to the matrix's scale: a well
// conditioned matrix is inverted whatever its units, an ill conditioned one
// is refused however large its entries.
TEST(NavLsqMatrix, InverseRefusesSingularOrNegativeMatricesOnly) {
    // The product of these is 24. Scaled by 1e-4 the determinant is 24 * 1e-16 = 2.4e-15, below
    // the limit of 1e-12 passed in, so a test on the bare determinant would wrongly refuse it.
    const double good[4] = {4.0, 3.0, 2.0, 1.0};
    // Scaled by 1e6 the determinant is 9.6e-13 * 1e24 = 9.6e11, so a test on the bare determinant
    // would wrongly accept it.
    const double bad[4] = {4.0, 3.0, 2.0, 4e-14};    // condition number 1e14
    std::vector<double> sing(10, 0.0);
    const double u[3] = {0.3, 0.4, 0.866};
    NAV_Lsq_Rank1Add3SC(sing.data(), u, 1.0);         // two equal rows: singular
    NAV_Lsq_Rank1Add3SC(sing.data(), u, 2.0);
    const struct {
        const char* what;
        std::vector<double> m;
        int16_t result;
    } cases[] = {
        {"diag(-2, 3, 4, 5): |det| 120 but negative", {-2, 0, 3, 0, 0, 4, 0, 0, 0, 5}, 1},
        {"equal rows", sing, 1},
        {"well conditioned", Conditioned(good, 1.0), 0},
        {"well conditioned, scaled by 1e-4", Conditioned(good, 1e-4), 0},
        {"well conditioned, scaled by 1e6", Conditioned(good, 1e6), 0},
        {"condition number 1e14", Conditioned(bad, 1.0), 1},
        {"condition number 1e14, scaled by 1e6", Conditioned(bad, 1e6), 1},
        {"diagonal with units 1e-6 to 1e6", {1e-6, 0, 1.0, 0, 0, 1e3, 0, 0, 0, 1e6}, 0},
        {"not a number", {NAN, 0, 1, 0, 0, 1, 0, 0, 0, 1}, 1},
    };
    for (const auto& c : cases) {
        std::vector<double> m = c.m;
        double inv[4][4];
        // Computed from the untouched c.m. For refused cases the value may be meaningless or not a
        // number, and it is not looked at.
        const double want_det = DenseInverse(c.m.data(), inv);
        double det = 0.0;
        EXPECT_EQ(NAV_Lsq_Inv4SC(m.data(), &det, 1e-12, 1), c.result) << c.what;
        if (c.result != 0) {
            // A NaN never equals itself, so an unchanged NaN entry needs the second condition.
            for (size_t k = 0; k < 10; ++k)   // refused: unchanged
                EXPECT_TRUE(m[k] == c.m[k] || (std::isnan(m[k]) && std::isnan(c.m[k]))) << c.what;
            continue;
        }
        // Accepted: the determinant is Gauss-Jordan's and the inverse times
        // the matrix is the identity.
        EXPECT_NEAR(det, want_det, 1e-9 * std::fabs(want_det)) << c.what;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                // One element of inverse times original, both read through Pk as symmetric
                // matrices. The product has no units, so one absolute tolerance fits every scale.
                double p = 0.0;
                for (int k = 0; k < 4; ++k)
                    p += m[Pk(i, k)] * c.m[Pk(k, j)];
                EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-9) << c.what << " " << i << "," << j;
            }
    }
}

// Rank1Add3SC takes the leading 1 of the row as implied, so u is x without its first element and
// the weights add up to 2 + 1 = 3. Here x . y = 0.25 - 2 - 2 + 6 = 2.25, so out is 6.75 x, and u .
// u = 4 + 0.25 + 9 = 13.25. These values are exact in binary.
TEST(NavLsqMatrix, ProductAndRankOneUpdates) {
    double m[10] = {0};
    const double x[4] = {1.0, -2.0, 0.5, 3.0};
    NAV_Lsq_Rank1Add4SC(m, x, 2.0);
    const double u[3] = {-2.0, 0.5, 3.0};
    NAV_Lsq_Rank1Add3SC(m, u, 1.0);
    // m = 3 x x^T: m y = 3 x (x . y).
    const double y[4] = {0.25, 1.0, -4.0, 2.0};
    double out[4];
    NAV_Lsq_MxV4SCnd(m, y, out);
    const double xy = NAV_Lsq_Dot4(x, y);
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(out[i], 3.0 * x[i] * xy);
    EXPECT_DOUBLE_EQ(NAV_Lsq_Dot3(u, u), 13.25);
}

// Station 0759 moving at 12, -7, 3 m/s with a drift of 45.5 m/s.
class NavLsqVelocity : public ::testing::Test {
protected:
    vr_gnss::FixScenario sc;
    NAV_VOLATILE sol;
    NavAidBlock prior;
    double weights[16];

    // Can be called again within a test: solution and prior are cleared each time, so nothing
    // carries over from an earlier solve. Changes to weights, prior or measurements belong after
    // it.
    void Build(int max_sats) {
        std::vector<vr_gnss::RinexEph> ephs;
        std::string why;
        ASSERT_TRUE(vr_gnss::LoadFixEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05n", &ephs,
                                                &why))
            << why;
        vr_gnss::FixScenarioSpec spec;
        spec.vel[0] = 12.0;
        spec.vel[1] = -7.0;
        spec.vel[2] = 3.0;
        spec.max_sats = max_sats;
        ASSERT_TRUE(vr_gnss::BuildFixScenario(ephs, spec, &sc, &why)) << why;
        vr_gnss::WriteFixMeasurements(sc);
        std::memset(&sol, 0, sizeof sol);
        std::memset(&prior, 0, sizeof prior);
        // The position is the true one, so the lines of sight are right and errors in the result
        // come from the velocity step.
        for (int i = 0; i < 3; ++i)
            sol.pos[i] = sc.pos[i];
        for (int k = 0; k < 16; ++k) {
            weights[k] = 1.0;
            // Channels without a table entry keep the zero line of sight from the memset.
            if (sc.table[k])
                NAV_ComputeLos(sc.table[k], sol.pos, sol.los[k]);
        }
        // The flags set below declare these trigonometric terms present; they also give the local
        // vertical used by Up.
        double lat, lon, h;
        vr_gnss::FixEcefToGeodetic(sc.pos, &lat, &lon, &h);
        sol.cos_lat = std::cos(lat);
        sol.sin_lat = std::sin(lat);
        sol.cos_lon = std::cos(lon);
        sol.sin_lon = std::sin(lon);
        sol.flags = LSQ_F_HAVE_LLA | LSQ_F_HAVE_TRIG | LSQ_F_HAVE_NEU;
    }
    // Climb rate: the true velocity projected on the unit vector pointing up at the receiver's
    // latitude and longitude.
    double Up() const {
        return sol.cos_lat * sol.cos_lon * sc.vel[0] + sol.cos_lat * sol.sin_lon * sc.vel[1] + sol.sin_lat * sc.vel[2];
    }
    void ExpectTruth(double tol) {
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(sol.vel[i], sc.vel[i], tol) << i;
        EXPECT_NEAR(sol.drift, sc.drift_mps, tol);
    }
};

TEST_F(NavLsqVelocity, RecoversVelocityAndDriftWithPostFitResiduals) {
    Build(8);
    // Four unknowns, so six or more channels leave redundant equations and the residuals mean
    // something.
    ASSERT_GE(sc.n, 6);
    // Unequal weights do not move an exact solution.
    for (int k = 0; k < 16; ++k)
        weights[k] = 0.5 + 0.1 * k;
    NAV_LsqV_Calc(&sol, sc.table, sc.mask, weights, &prior, LSQ_OPT_INIT_VEL);
    // HAVE_NEU was set by Build and must be gone, as the velocity has changed since.
    EXPECT_EQ(sol.flags & (LSQ_F_VEL_OK | LSQ_F_VEL_FAIL | LSQ_F_HAVE_NEU), LSQ_F_VEL_OK);
    ExpectTruth(1e-3);
    EXPECT_GT(sol.drift_sigma, 0.0);
    EXPECT_LT(sol.drift_sigma, 10.0);
    for (int k = 0; k < sc.n; ++k)
        EXPECT_NEAR(sol.res_vel[k], 0.0, 1e-3) << k;
}

TEST_F(NavLsqVelocity, ExcludedChannelNeitherCountsNorGetsResidual) {
    Build(8);
    MP_DR_data.speed[2] += 50.0;  // a blunder on the excluded channel
    // Bit k of the mask stands for channel k, so this excludes channel 2.
    sol.excl_vel = 1u << 2;
    // A marker value: finding it unchanged shows that the solver did not write this residual.
    sol.res_vel[2] = 1234.5;
    NAV_LsqV_Calc(&sol, sc.table, sc.mask, weights, &prior, LSQ_OPT_INIT_VEL);
    ASSERT_TRUE(sol.flags & LSQ_F_VEL_OK);
    ExpectTruth(1e-3);
    EXPECT_EQ(sol.res_vel[2], 1234.5);
}

TEST_F(NavLsqVelocity, ThreeChannelsNeedTheClimbRate) {
    Build(3);
    ASSERT_EQ(sc.n, 3);
    // Three range rates plus the climb rate make four equations for three velocity components and
    // the drift. The aid is the true climb rate, so the exact answer is still expected.
    prior.climb_aid = Up();
    prior.climb_weight = 1.0;
    NAV_LsqV_Calc(&sol, sc.table, sc.mask, weights, &prior, LSQ_OPT_INIT_VEL | LSQ_OPT_CLIMB_AID_3);
    EXPECT_TRUE(sol.flags & LSQ_F_VEL_OK);
    EXPECT_TRUE(sol.flags & LSQ_F_CLIMB_AIDED);
    ExpectTruth(1e-3);

    // The same geometry without option or aid: a failure is reported and the velocity stays at the
    // prior, which Build has zeroed.
    Build(3);
    NAV_LsqV_Calc(&sol, sc.table, sc.mask, weights, &prior, LSQ_OPT_INIT_VEL);
    EXPECT_EQ(sol.flags & (LSQ_F_VEL_OK | LSQ_F_VEL_FAIL | LSQ_F_CLIMB_AIDED), LSQ_F_VEL_FAIL);
    EXPECT_EQ(sol.vel[0], 0.0);
    EXPECT_EQ(sol.drift, 0.0);
}

TEST_F(NavLsqVelocity, NonFiniteMeasurementIsNoSolution) {
    Build(8);
    MP_DR_data.speed[1] = std::nan("");
    // A prior other than zero tells a velocity left at the prior from one that was merely cleared.
    prior.vel[0] = 1.0;
    NAV_LsqV_Calc(&sol, sc.table, sc.mask, weights, &prior, LSQ_OPT_INIT_VEL);
    EXPECT_EQ(sol.flags & (LSQ_F_VEL_OK | LSQ_F_VEL_FAIL), LSQ_F_VEL_FAIL);
    EXPECT_EQ(sol.vel[0], 1.0);
    EXPECT_EQ(sol.drift, 0.0);
    EXPECT_TRUE(std::isfinite(sol.drift_sigma));
}

}  // namespace
