// Switch between the least-squares and Kalman modes of the fix.
#include <cmath>

#include "mp_pr.h"
#include "nav_kalman.h"
#include "nav_util.h"
#include "rm_sv.h"

int16_t NAV_SelectAlgorithm(NAV_STATE* state, const UD_position* position, const UD_velocity* velocity,
                            const double* clock) {
    if (state->mode & NAV_MODE_LSQ) {
        // The filter starts only from a fix whose pseudoranges were formed
        // against a known position: without one the intake has no satellite
        // direction for their atmospheric delays (the first fix of a cold
        // start), and the filter would keep that fix's error in its position
        // and clock.
        if (state->fix_count != 0 && (state->mode & NAV_MODE_FIX_VALID) && !(state->mode & NAV_MODE_DEAD_RECKONED) &&
            !(state->control & NAV_CONTROL_REACQ_PENDING) && MP_PR_data.pos_unc <= RM_SV_POS_UNC_MAX) {
            state->mode = (uint16_t)((state->mode & ~NAV_MODE_LSQ) | NAV_MODE_KALMAN);
            state->kalman = KF_InitKalman(state->nav_mode, state->tcxo_ppb, position, velocity, clock);
            state->kf_nofix_count = 0;
        }
    } else if (state->mode & NAV_MODE_KALMAN) {
        const KfState* kf = state->kalman;
        if (state->kf_nofix_count >= 20 || !kf || kf->skip_count > 4 || kf->weak_score > 60 ||
            !(std::fabs(kf->clock) <= 5000.0)) {
            state->mode = (uint16_t)((state->mode & ~NAV_MODE_KALMAN) | NAV_MODE_LSQ);
            state->control |= NAV_CONTROL_REACQ_PENDING;
            state->kalman = nullptr;
        }
    }
    return 0;
}
