// Shared pieces of the least-squares tests: station 0759 epochs from the
// fix scenario and a solve through NAV_LSq.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "fix_scenario.h"
#include "nav_lsq.h"
#include "nav_state.h"

namespace lsqtest {

inline const std::vector<vr_gnss::RinexEph>& Ephemerides() {
    static std::vector<vr_gnss::RinexEph> ephs;
    if (ephs.empty()) {
        std::string why;
        EXPECT_TRUE(vr_gnss::LoadFixEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05n", &ephs, &why))
            << why;
    }
    return ephs;
}

// Builds the epoch and writes its measurements.
inline vr_gnss::FixScenario Epoch(const vr_gnss::FixScenarioSpec& spec) {
    vr_gnss::FixScenario s;
    std::string why;
    EXPECT_TRUE(vr_gnss::BuildFixScenario(Ephemerides(), spec, &s, &why)) << why;
    vr_gnss::WriteFixMeasurements(s);
    return s;
}

inline double Dist(const double a[3], const double b[3]) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// A prior at the given ECEF point with unit altitude and climb weights.
inline NavAidBlock Prior(const double pos[3], double alt_aid = 0.0) {
    NavAidBlock p;
    memset(&p, 0, sizeof p);
    for (int i = 0; i < 3; ++i)
        p.pos[i] = pos[i];
    p.alt_aid = alt_aid;
    p.alt_weight = 1.0;
    p.climb_weight = 1.0;
    return p;
}

struct Weights {
    double pos[16], vel[16];
    Weights() {
        for (int k = 0; k < 16; ++k)
            pos[k] = vel[k] = 1.0;
    }
};

inline void ResetState() {
    NAV_resetState(&NavState);
    NavState.pos_weight_var = 25.0;
    NAV_InitLsqStructure(&NAV_volatile);
}

// Dense inverse of a symmetric matrix by Gauss-Jordan (the test's own).
inline void Invert4(double a[4][4]) {
    double m[4][8];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            m[i][j] = j < 4 ? a[i][j] : (j - 4 == i ? 1.0 : 0.0);
    for (int c = 0; c < 4; ++c) {
        int p = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[p][c]))
                p = r;
        for (int j = 0; j < 8; ++j)
            std::swap(m[c][j], m[p][j]);
        double d = m[c][c];
        for (int j = 0; j < 8; ++j)
            m[c][j] /= d;
        for (int r = 0; r < 4; ++r)
            if (r != c) {
                double f = m[r][c];
                for (int j = 0; j < 8; ++j)
                    m[r][j] -= f * m[c][j];
            }
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            a[i][j] = m[i][j + 4];
}

}  // namespace lsqtest
