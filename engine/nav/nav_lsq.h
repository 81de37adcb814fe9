// Least-squares position solution: the aiding block, the prior of the
// solution, held in the navigation state.
#pragma once

typedef struct NAV_AID_BLOCK {
    double pos[3];            // predicted ECEF position, m
    double vel[3];            // predicted ECEF velocity, m/s
    double clock;             // prior clock term, m
    double drift;             // prior clock drift, m/s
    double drift_unc;         // its uncertainty, m/s
    double alt_aid;           // altitude of the altitude pseudo-measurement, m
    double climb_aid;         // vertical speed of the climb-rate pseudo-measurement, m/s
    double alt_weight;
    double climb_weight;
    double hor_cov[3];        // position variance, position-velocity covariance, velocity variance
    double ver_cov[3];
} NavAidBlock;
