// Aiding block of the fix: reset, propagation with its covariance states,
// altitude uncertainty; the algorithm mode.
#include "nav_aiding.h"

#include <cmath>

#include "nav_config.h"
#include "nav_state.h"
#include "rm_nv.h"
#include "rm_xo.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "ud_uv.h"

// Carries the last position, velocity and oscillator estimate forward by dt into the aiding block.
// NAV_Aiding writes the states first, then grows the horizontal and vertical covariances, and last
// lets nav_prop_altitudeUnc choose the altitude uncertainty, which may also replace the altitude
// aid already written.
const double HorCovLimits[3] = {1.21e18, 2003750834.2789245, 10000.0};
// The vertical limits belong together: 6378137 squared, 6378137 times 10, and 10 squared.
const double VerCovLimits[3] = {40680631590769.0, 63781370.0, 100.0};

// Each result is computed from the old p, x and v before cov is written. With cov {100, 10, 4}, dt
// 1, factor 0.95 and q 4 it becomes {124, 13.3, 7.61}. factor and q act once per call, whatever dt
// is.
void nav_prop2stateCov(double cov[3], double dt, double factor, double q, const double limits[3]) {
    const double p = cov[0], x = cov[1], v = cov[2];
    double p2 = p + (2.0 * x + v * dt) * dt;
    if (p2 > limits[0])
        p2 = limits[0];
    double x2 = factor * (x + v * dt);
    if (std::fabs(x2) > limits[1])
        x2 = x2 < 0.0 ? -limits[1] : limits[1];
    double v2 = factor * factor * v + q;
    if (v2 > limits[2])
        v2 = limits[2];
    cov[0] = p2;
    cov[1] = x2;
    cov[2] = v2;
}

void nav_prop_altitudeUnc(NAV_STATE* nav_state, NavAidBlock* block) {
    if (!(nav_state->mode & NAV_MODE_NO_FIX_YET)) {
        nav_state->alt_unc = nav_state->alt_env_high - nav_state->alt_env_low;
        return;
    }
    const double window = (double)nav_state->alt_max - (double)nav_state->alt_min;
    RM_NV_position lgf{};
    if (RM_NV_getLgfPosition(&lgf) == 0 && RM_NV_isLgfValid(1)) {
        const UD_TM_time& now = UD_TM_data.current;
        // A fix from the previous week needs one week added: now 1000000 ms and fix 604000000 ms
        // give 1800 s, hence 300 m. Two weeks or more get 14400 s, which lands in the last step,
        // the full window.
        const int32_t weeks = (int32_t)now.week - (int32_t)RM_NV_getLgfWeek();
        const uint32_t fix_tow = RM_NV_getLgfTow();
        uint32_t age;
        if (weeks >= 2)
            age = 14400u;
        else if (weeks == 1)
            age = (uint32_t)(now.tow_ms + 604800000u - fix_tow) / 1000u;
        else
            age = (uint32_t)(now.tow_ms - fix_tow) / 1000u;
        double unc;
        if (age <= 10)
            unc = 10.0;
        else if (age <= 30)
            unc = 20.0;
        else if (age <= 60)
            unc = 50.0;
        else if (age <= 300)
            unc = 100.0;
        else if (age <= 1800)
            unc = 300.0;
        else if (age <= 3600)
            unc = 1000.0;
        else if (age <= 7200)
            unc = 1500.0;
        else
            unc = window;
        nav_state->alt_unc = unc + lgf.alt_unc;
        return;
    }
    // Without a usable stored fix the configured altitude replaces the propagated one, so this
    // must run after NAV_Aiding has set alt_aid.
    block->alt_aid = (double)(uint16_t)CF_AL_data.alt_aiding;
    nav_state->alt_unc = window;
}

void NAV_Aiding(NAV_STATE* nav_state, NavAidBlock* block, double dt) {
    const UD_position pos = UD_UP_data;
    const UD_velocity vel = UD_UV_data;
    const double c = CF_AL_data.user.dr_speed_decay;

    UD_position p{};
    p.x = pos.x + vel.vx * dt;
    p.y = pos.y + vel.vy * dt;
    p.z = pos.z + vel.vz * dt;
    block->pos[0] = p.x;
    block->pos[1] = p.y;
    block->pos[2] = p.z;
    block->alt_aid = pos.alt + vel.vel_u * dt;
    block->alt_weight = 1.0;
    // The velocity rotation below needs the sines and cosines of the propagated point, and those
    // need its latitude and longitude first.
    UD_UP_calcLlaFromXyz(&p);
    UD_UP_calcSinCosFromLla(&p);

    block->clock = 0.0;
    block->drift = -NAV_L1_WAVELENGTH * (double)xo.offset;
    block->drift_unc = NAV_L1_WAVELENGTH * (double)xo.uncertainty;

    UD_velocity v{};
    v.vel_n = c * vel.vel_n;
    v.vel_e = c * vel.vel_e;
    v.vel_u = c * vel.vel_u;
    UD_UV_calcXyzFromNeu(&v, &p);
    block->vel[0] = v.vx;
    block->vel[1] = v.vy;
    block->vel[2] = v.vz;
    block->climb_aid = c * vel.vel_u;
    block->climb_weight = 1.0;

    // With a decay of 0.95 the velocity variance settles near 400 / (1 - 0.9025) = 4103, below its
    // limit of 10000; the vertical one settles near 41.
    nav_prop2stateCov(block->hor_cov, dt, c, 400.0, HorCovLimits);
    nav_prop2stateCov(block->ver_cov, dt, c, 4.0, VerCovLimits);
    nav_prop_altitudeUnc(nav_state, block);
}
