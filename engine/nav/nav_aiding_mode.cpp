// Reset of the aiding block and the algorithm mode of the fix (an object of
// their own: the navigation start-up calls them).
#include "nav_aiding.h"
#include "nav_config.h"
#include "nav_kalman.h"
#include "nav_state.h"

void NAV_InitAiding(NavAidBlock* block) {
    for (int i = 0; i < 3; ++i) {
        block->pos[i] = 0.0;
        block->vel[i] = 0.0;
    }
    block->clock = 0.0;
    block->drift = 0.0;
    block->alt_aid = (double)(uint16_t)CF_AL_data.alt_aiding;
    block->climb_aid = 0.0;
    block->alt_weight = 1.0;
    block->climb_weight = 1.0;
    block->hor_cov[0] = HorCovLimits[0];
    block->hor_cov[1] = 0.0;
    block->hor_cov[2] = HorCovLimits[1];
    block->ver_cov[0] = VerCovLimits[0];
    block->ver_cov[1] = 0.0;
    block->ver_cov[2] = VerCovLimits[1];
}

int16_t NAV_configure(NAV_STATE* state, uint32_t mode, int16_t tcxo_ppb) {
    if (mode > 1)
        return -1;
    state->nav_mode = mode;
    state->tcxo_ppb = tcxo_ppb;
    if (state->kalman)
        KF_configure(state->kalman, mode, tcxo_ppb);
    return 0;
}
