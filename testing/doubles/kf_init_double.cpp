// Double of the Kalman filter's initialisation: a static state with the
// least-squares drift and its sigma, the clock at 0.
#include <cstring>

#include "nav_kalman.h"

KfState* KF_InitKalman(uint32_t, int16_t, const UD_position*, const UD_velocity*, const double clock3[3]) {
    static KfState state;
    std::memset(&state, 0, sizeof state);
    state.drift = clock3[1];
    state.drift_sigma = clock3[2];
    return &state;
}
