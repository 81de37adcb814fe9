// Per-epoch operations of the fix.
#include "nav_util.h"

#include <cmath>

#include "krn_clamp.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_fix.h"
#include "nav_geometry.h"
#include "nav_kalman.h"
#include "nav_lsqv.h"
#include "nav_task.h"
#include "qbp_msg.h"
#include "qposlib.h"
#include "rm_sv.h"
#include "ud_tm.h"

namespace {

// Each pass clears the lowest set bit, so the loop runs once per bit: 0x13 takes three passes. It
// takes all 32 bits, which NAV_GetStatChannels needs for its satellite masks.
int bits16(uint32_t m) {
    int n = 0;
    for (; m; m &= m - 1)
        ++n;
    return n;
}

inline uint16_t used_set(const NAV_STATE* s) {
    // The exclusions are removed from the candidates (AND-NOT: an exclusion
    // outside the candidates never adds a channel).
    return (uint16_t)(s->used_mask & ~(s->raim_pos_excl | s->preraim_pos_excl));
}

// A variance that rounding pushed slightly below zero gives 0 instead of NaN, and a NaN input
// gives 0 too, because the comparison is then false.
inline double sqrt0(double v) { return std::sqrt(v > 0.0 ? v : 0.0); }

// Value x 100 truncated toward zero, as a 32-bit pattern.
inline uint32_t x100(double v) { return (uint32_t)KRN_ClampI32(v * 100.0); }
inline uint16_t low16(uint32_t v) { return (uint16_t)(v & 0xFFFFu); }
// Truncated and limited to -32768..32767.
inline uint16_t clamp16(double v) { return (uint16_t)KRN_ClampI16(v); }
// Keeps the low 16 bits, so a large value wraps where clamp16 would saturate: 70000 becomes 4464.
inline uint16_t uns16(double v) { return low16(KRN_ClampU32(v)); }

// Offsets in these three helpers count bytes while the message is an array of 16-bit words, so
// they must be even; byte / 2 would silently round an odd one down.
inline void put_byte_u16(uint16_t* msg, unsigned byte, uint16_t v) { msg[byte / 2] = v; }
inline void put_byte_u32(uint16_t* msg, unsigned byte, uint32_t v) { qbp_put32(msg, byte / 2, v); }
inline void put_byte_dbl(uint16_t* msg, unsigned byte, double v) { QPOSLIB_DBL_dbl2qbp(msg + byte / 2, v); }

// Must stay ascending: NAV_CalcFOM takes the first limit above the error and turns its index i
// into the figure 9 - i.
const int16_t kFomThresholds[8] = {10, 50, 150, 300, 1000, 2000, 3000, 6000};

}  // namespace

// Evaluates one of two quadratics on the high byte of the channel's quality word. Both give about
// 1732.3 at 118, so the variance has no step there. The channel check keeps the table index in
// range.
double NAV_getCodeMeasVar(uint16_t channel) {
    if (channel >= 16)
        return 1.0;
    const double q = (double)(MP_QT_data[MP_QT_ENTRY(channel) + MP_QT_W_QIDX] >> 8);
    const double v = q < 118.0 ? 0.124050126964761 * q * q + 5.0
                               : -0.07848934384337 * q * q + 47.79931511071905 * q - 2815.159591532424;
    return v > 1.0 ? v : 1.0;
}

// Uses the low byte of the word whose high byte feeds NAV_getCodeMeasVar. The two curves meet at
// 28, at about 0.00714, so keep them matched if either is refitted.
double NAV_getCarrMeasVar(uint16_t channel) {
    if (channel >= 16)
        return 0.001;
    const double c = (double)(MP_QT_data[MP_QT_ENTRY(channel) + MP_QT_W_QIDX] & 0xFF);
    const double v = c < 28.0 ? 4.739243062e-6 * c * c + 0.003426345395693
                              : 6.3910552538e-5 * c * c - 0.003313593330664 * c + 0.049816652024983;
    return v > 0.001 ? v : 0.001;
}

// Adds variance only for entries of source type 3 while mode bit 0x0800 is set. It also has a side
// effect: the first such entry leaves bit 0x0400 set in NavState.control.
double NAV_getSVPosVar(const SDB_SI_entry* entry, const double* user) {
    if (!(CF_AL_data.raim_mode & 0x0800) || entry->source_type != 3)
        return 0.0;
    NavState.control |= 0x0400;
    double along = 0.1414, cross = 0.1414, radial = 0.9798;
    if (user) {
        const double p[3] = {entry->x, entry->y, entry->z};
        const double v[3] = {entry->vx, entry->vy, entry->vz};
        double r_hat[3] = {0, 0, 0}, v_hat[3] = {0, 0, 0}, n_hat[3] = {0, 0, 0}, l[3];
        NAV_V3unit(p, r_hat);
        NAV_V3unit(v, v_hat);
        NAV_V3normal(v_hat, r_hat, n_hat);
        NAV_ComputeLos(entry, user, l);
        along = NAV_Lsq_Dot3(v_hat, l);
        cross = NAV_Lsq_Dot3(n_hat, l);
        radial = NAV_Lsq_Dot3(r_hat, l);
    }
    // Validity 2 doubles the three direction-dependent terms, which quadruples their variance; s0
    // depends on neither validity nor direction.
    const double k = entry->validity == 2 ? 2.0 : 1.0;
    const double s0 = entry->acc_25_30, s1 = k * entry->acc_15_24 * along, s2 = k * entry->acc_6_14 * cross,
                 s3 = k * entry->acc_0_5 * radial;
    return s0 * s0 + s1 * s1 + s2 * s2 + s3 * s3;
}

// Forms inverse variances and scales them so that the best channel weighs 1. Variances 5 and 20
// give 0.4 and 0.1, then 1 and 0.25, and variance_out receives 5, the smallest variance, which
// restores the absolute scale.
void NAV_ComputePosWeight(const SDB_SI_entry* const channels[16], double weights[16], int16_t count,
                          const double* user, double* variance_out) {
    (void)count;
    double wmax = 0.0;
    for (uint16_t k = 0; k < 16; ++k) {
        weights[k] = channels[k] ? 2.0 / (NAV_getCodeMeasVar(k) + NAV_getSVPosVar(channels[k], user)) : 0.0;
        if (weights[k] > wmax)
            wmax = weights[k];
    }
    // Without any channel the weights stay 0 and variance_out keeps the caller's value; going on
    // would divide by zero.
    if (!(wmax > 0.0))
        return;
    for (int k = 0; k < 16; ++k)
        weights[k] /= wmax;
    if (variance_out)
        *variance_out = 2.0 / wmax;
}

// Unlike the position weights these are not scaled to 1: they are absolute inverse variances,
// hence the fixed reference variance of 1.
void NAV_ComputeVelWeight(const SDB_SI_entry* const channels[16], double weights[16], double* variance_out) {
    for (uint16_t k = 0; k < 16; ++k)
        weights[k] = channels[k] ? 1.0 / NAV_getCarrMeasVar(k) : 0.0;
    if (variance_out)
        *variance_out = 1.0;
}

// Measured minus computed range, with no receiver clock removed. Entries of null channels keep
// what the caller had in them.
int16_t NAV_ComputeResiduals(const SDB_SI_entry* const channels[16], const double pos[3], double residuals[16]) {
    for (int k = 0; k < 16; ++k)
        if (channels[k])
            residuals[k] = MP_PR_data.pseudorange[k] - NAV_ComputeRange(channels[k], pos);
    return 0;
}

void NAV_MarkAllChannelsUnused(const SDB_SI_entry* const channels[16]) {
    for (uint16_t k = 0; k < 16; ++k)
        if (channels[k])
            MP_QT_orError(k, 0x80000000u);
}

// A null channel gets both error bits whatever the masks say, whereas NAV_MarkAllChannelsUnused
// skips null channels. The two masks act independently, so a channel can lose its position bit and
// keep velocity.
void NAV_MarkExcludedChannelsUnused(const SDB_SI_entry* const channels[16], uint16_t pos_mask, uint16_t vel_mask) {
    for (uint16_t k = 0; k < 16; ++k) {
        uint32_t bits = 0;
        if (!channels[k] || (pos_mask & (1u << k)))
            bits |= 0x80000000u;
        if (!channels[k] || (vel_mask & (1u << k)))
            bits |= 0x10u;
        if (bits)
            MP_QT_orError(k, bits);
    }
}

// z counts the channels whose property is zero, out of n. With n = 8, z = 0 sets the first bit, z
// = 8 sets neither and z = 3 sets the second. The n > 0 test keeps an empty set from being
// reported as the first case.
static uint16_t summary_bits(uint16_t mode, int n, int z, uint16_t all_zero, uint16_t mixed) {
    mode = (uint16_t)(mode & ~(all_zero | mixed));
    if (n > 0 && z == 0)
        return (uint16_t)(mode | all_zero);
    if (z == n)
        return mode;
    return (uint16_t)(mode | mixed);
}

int16_t NAV_DOP(const double* pos, const SDB_SI_entry* const* channels, uint16_t reported, double* dop) {
    const uint16_t used = used_set(&NavState);
    // Packed symmetric 4x4 matrices with the clock first, so the diagonal sits at 0, 2, 5 and 9:
    // clock, north, east, up. One collects the reported channels, the other those that are also
    // used.
    double g_rep[10] = {0}, g_used[10] = {0};
    int n_rep = 0, n_used = 0, z_src = 0, z_type = 0;
    NavLocalFrame f;
    // If an argument is null or the local frame fails, nothing is counted, and the summary bits
    // below are cleared as for an empty set.
    if (pos && channels && dop && NAV_LocalUnitVect(&f, pos) == 0) {
        for (int k = 0; k < 16; ++k) {
            const SDB_SI_entry* e = channels[k];
            if (!(reported & (1u << k)) || !e)
                continue;
            double l[3];
            NAV_ComputeLos(e, pos, l);
            const double h[3] = {NAV_Lsq_Dot3(l, f.north), NAV_Lsq_Dot3(l, f.east), NAV_Lsq_Dot3(l, f.up)};
            NAV_Lsq_Rank1Add3SC(g_rep, h, 1.0);
            ++n_rep;
            if (used & (1u << k)) {
                NAV_Lsq_Rank1Add3SC(g_used, h, 1.0);
                ++n_used;
                if (e->source_type == 0)
                    ++z_src;
                if ((e->attr & 0x3) == 0)
                    ++z_type;
            }
        }
    }
    NavState.mode = summary_bits(NavState.mode, n_used, z_src, 0x0400, 0x0800);
    NavState.mode = summary_bits(NavState.mode, n_used, z_type, 0x1000, 0x2000);
    static const double vertical[4] = {0.0, 0.0, 0.0, 1.0};
    // Three satellites cannot fix four unknowns, so a row acting on height alone stands in for the
    // fourth and a 2-D fix still gets its dilutions.
    if (n_rep == 3) {
        NAV_Lsq_Rank1Add4SC(g_rep, vertical, 1.0);
        n_rep = 4;
    }
    if (n_used == 3) {
        NAV_Lsq_Rank1Add4SC(g_used, vertical, 1.0);
        n_used = 4;
    }
    if (!dop)
        return 0;
    // The comparison is also false for NaN, so an unusable value reads as 50, the same as the
    // failure value below.
    auto cap = [](double v) { return v < 50.0 ? v : 50.0; };
    if (n_rep > 3 && NAV_Lsq_Inv4SC(g_rep, nullptr, 1e-12, 0) == 0) {
        const double t = g_rep[0], n = g_rep[2], e = g_rep[5], u = g_rep[9];
        dop[0] = cap(sqrt0(u + n + e + t));
        dop[1] = cap(sqrt0(u + n + e));
        dop[2] = cap(sqrt0(n + e));
        dop[3] = cap(sqrt0(u));
        dop[4] = cap(sqrt0(t));
    } else {
        for (int i = 0; i < 5; ++i)
            dop[i] = 50.0;
    }
    // When this set cannot be inverted, dop[5] to dop[8] keep their earlier contents; only the
    // first five entries fall back to 50.
    if (n_used > 3 && NAV_Lsq_Inv4SC(g_used, nullptr, 1e-12, 0) == 0) {
        const double n = g_used[2], e = g_used[5], u = g_used[9];
        dop[5] = cap(sqrt0(n + e));
        dop[6] = cap(sqrt0(n));
        dop[7] = cap(sqrt0(e));
        dop[8] = cap(sqrt0(u));
    }
    return 0;
}

int16_t NAV_CheckPosJump(const SDB_SI_entry* const channels[16], NAV_STATE* state, const UD_position* pos,
                         const UD_velocity* vel) {
    // The velocity structure is borrowed to rotate the displacement into north, east and up. It
    // points from the new position to the last fix, but only squares and the absolute value are
    // used, so the sign does not matter.
    UD_velocity d;
    d.vx = state->last_fix_xyz[0] - pos->x;
    d.vy = state->last_fix_xyz[1] - pos->y;
    d.vz = state->last_fix_xyz[2] - pos->z;
    UD_UV_calcNeuFromXyz(&d, pos);
    const double h2 = d.vel_n * d.vel_n + d.vel_e * d.vel_e;
    // The unsigned difference stays right when the epoch counter wraps between the two fixes.
    const double dt = (double)((uint32_t)UD_TM_data.current.epoch_ms - state->last_fix_epoch) * 0.001;
    int16_t flags = 0;
    if (dt > 0.0 && dt < 900.0) {
        const double v = vel->ground_speed, vmax = CF_DY_data.max_speed, a = CF_DY_data.max_hacc;
        double r;
        if (a > 0.0) {
            const double ta = (vmax - v) / a;
            // Reachable distance: 100 m of slack, acceleration up to the top speed, then constant
            // speed. With v = 10, vmax = 30 and a = 2, ta is 10 s: 4 s allow 100 + 40 + 16 = 156
            // m, and 15 s allow 100 + 100 + 100 + 150 = 450 m.
            r = dt < ta ? 100.0 + v * dt + 0.5 * a * dt * dt : 100.0 + 0.5 * a * ta * ta + v * ta + (dt - ta) * vmax;
        } else {
            r = 100.0 + v * dt;
        }
        if (r * r < h2)
            flags |= 1;
        if (CF_DY_data.max_vspeed * dt + 300.0 < std::fabs(d.vel_u))
            flags |= 2;
    }
    // With a small position error, the pseudoranges are tested against the last fix position at
    // rest. A negative result from the coherence check withdraws the jump flags and records 0x8000
    // instead. The mask is a local copy, so the stored exclusions do not change.
    if (flags && state->pos_error < 100.0) {
        const double st[6] = {(double)state->last_fix_xyz[0], (double)state->last_fix_xyz[1],
                              (double)state->last_fix_xyz[2], 0.0, 0.0, 0.0};
        const double cd[2] = {state->aiding.clock, state->aiding.drift};
        NavResidualSet set;
        NAV_Residuals(channels, st, cd, nullptr, &set);
        uint16_t mask = (uint16_t)(set.valid & used_set(state));
        if (NAV_isSetCoherent(&mask, set.pr_res, 40.0) < 0) {
            state->status |= 0x8000;
            flags = 0;
        }
    }
    if (flags & 1)
        state->status |= 0x0800;
    if (flags & 2)
        state->status |= 0x4000;
    return flags;
}

int16_t NAV_SetMaxAltitude(void) {
    // Each call widens the window by 2000 up to the configured ceiling. The sum is 32 bits wide so
    // that 65000 + 2000 is compared as 67000 and not as a wrapped 1464.
    uint32_t m = (uint32_t)NavState.alt_max + 2000u;
    if (m > CF_DY_data.max_alt)
        m = CF_DY_data.max_alt;
    NavState.alt_max = (uint16_t)m;
    return 0;
}

int16_t NAV_SetMinAltitude(void) {
    int32_t m = (int32_t)NavState.alt_min - 40;
    if (m < CF_DY_data.min_alt)
        m = CF_DY_data.min_alt;
    NavState.alt_min = (int16_t)m;
    return 0;
}

void NAV_CoarseDetectTNL(const SDB_SI_entry* const* channels) {
    (void)channels;
    int j = 0, i = 0;
    double s2 = 0.0, s8 = 0.0, top2 = 0.0, top8 = 0.0;
    for (uint16_t k = 0; k < 16; ++k) {
        if ((MP_QT_flags(k) & 0xFF) == 0)
            continue;
        ++j;
        // Averages are taken over linear power, since a mean of decibel values would not be the
        // mean power.
        const double p2 = std::pow(10.0, MP_QT_getFineCn0(k, 1) / 10.0);
        const double p8 = std::pow(10.0, MP_QT_getFineCn0(k, 3) / 10.0);
        s2 += p2;
        s8 += p8;
        if (p2 > top2)
            top2 = p2;
        if (p8 > top8)
            top8 = p8;
        if ((MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] & 0xFF) > 30)
            ++i;
    }
    // No channel: no signal power at all (means 0), which reads as a tunnel.
    const double m2 = j ? s2 / j : 0.0, m8 = j ? s8 / j : 0.0;
    double m2p = m2, m8p = m8;
    // With three or more channels, a second mean leaves out the strongest, so one strong signal
    // cannot hide weak ones: powers 1000, 10 and 10 average 340, but 10 without the first.
    if (j >= 3) {
        m2p = (j * m2 - top2) / (j - 1);
        m8p = (j * m8 - top8) / (j - 1);
    }
    // The limits are 5, 11, 13 and 25 dB as linear power. Entry and exit limits differ, so between
    // them the flag keeps its state: m8 = 8 with m2 = 100 changes nothing.
    if (m8 < 3.16228 || (m2 < 19.95262 && m8 > 316.22777) || (m2p < 19.95262 && m8p > 316.22777))
        NavState.mode |= NAV_MODE_TUNNEL;
    else if (m8 > 12.58925 || m2 > 316.22777 || i > 1)
        NavState.mode &= (uint16_t)~NAV_MODE_TUNNEL;
}

void NAV_CalcFOM(void) {
    if (!(NavState.mode & NAV_MODE_FIX_VALID)) {
        NavState.fom = 0;
        return;
    }
    // Dead reckoning has no new error estimate, so the previous figure drops by 3 each call, down
    // to 1.
    if (NavState.mode & NAV_MODE_DEAD_RECKONED) {
        NavState.fom = (int16_t)(NavState.fom - 3 < 1 ? 1 : NavState.fom - 3);
        return;
    }
    double x = NavState.pos_error;
    // In least-squares mode the stored error is brought to the scale of the thresholds first.
    if (NavState.mode & NAV_MODE_LSQ)
        x /= 100.0;
    NavState.fom = 1;
    // An error of 120 first falls below 150, at index 2, and gives 7; 6000 or more matches nothing
    // and keeps 1.
    for (int i = 0; i < 8; ++i)
        if (x < kFomThresholds[i]) {
            NavState.fom = (int16_t)(9 - i);
            break;
        }
}

uint16_t NAV_LGF_FixConfidence(NAV_STATE* state) {
    uint16_t c;
    if (!(state->mode & NAV_MODE_FIX_VALID)) {
        c = 0;
    } else if (state->mode & NAV_MODE_DEAD_RECKONED) {
        // The test comes before the subtraction because the value is unsigned. Repeated dead
        // reckoning takes 8 to 5, 2 and then 1.
        c = state->lgf_confidence > 3 ? (uint16_t)(state->lgf_confidence - 3) : 1;
    } else {
        const int e = state->n_used;
        const double var = state->aiding.ver_cov[0];
        const int x = bits16(state->preraim_pos_excl) + bits16(state->raim_pos_excl);
        // The order matters: poor dilution overrides the satellite count, then too few satellites
        // or a large variance do. Six satellites with good figures give 8, or 7 once any channel
        // is excluded.
        if (state->dop[5] > 5.0 || state->dop[8] > 5.0)
            c = 2;
        else if (e < 4 || var > 15.0)
            c = 3;
        else if (e == 4 || var > 10.0)
            c = 4;
        else if (e == 5)
            c = x > 0 ? 5 : 6;
        else if (e == 6)
            c = x > 0 ? 7 : 8;
        else
            c = x > 0 ? 9 : 10;
    }
    state->lgf_confidence = c;
    return c;
}

void NAV_LGF_AltUncertainty(NAV_STATE* state, const UD_position* pos) {
    if (!(state->mode & NAV_MODE_FIX_VALID))
        return;
    const double h = pos->alt;
    if (state->fix_count == 1) {
        state->alt_env_high = state->alt_env_low = h;
        return;
    }
    // A height outside the envelope moves that edge at once; otherwise the edge drifts 0.5% of the
    // gap toward it. With the top at 200 and a height of 100 it becomes 199.5, so the current
    // height always stays inside.
    state->alt_env_high = h > state->alt_env_high ? h : 0.995 * state->alt_env_high + 0.005 * h;
    state->alt_env_low = h < state->alt_env_low ? h : 0.995 * state->alt_env_low + 0.005 * h;
}

void NAV_FillCommonDebug(const NAV_STATE* s) {
    uint16_t* m = NAV_DBG_data.kind6;
    put_byte_u16(m, 6, 6);
    put_byte_u32(m, 8, (uint32_t)UD_TM_data.current.epoch_ms);
    put_byte_u16(m, 12, (uint16_t)(CF_AL_data.user.first_fix_opt & 0x000F));
    put_byte_u16(m, 14, s->epoch_count);
    put_byte_u16(m, 16, s->mode);
    put_byte_u16(m, 18, s->control);
    put_byte_u16(m, 20, s->wait_limit);
    put_byte_u16(m, 22, s->reacq_wait);
    put_byte_u16(m, 24, s->fix_count);
    put_byte_u16(m, 26, s->dr_count);
    put_byte_u16(m, 28, uns16(s->dop[5] * 100.0));
    put_byte_u16(m, 30, s->outage);
    put_byte_u16(m, 32, s->n_used);
    put_byte_u16(m, 34, s->n_track);
    put_byte_u16(m, 36, s->n_vis);
    put_byte_u16(m, 38, s->n_track_ephe);
    put_byte_u16(m, 40, (uint16_t)s->quality);
    put_byte_u16(m, 42, (uint16_t)s->nav_mode);
    put_byte_u32(m, 44, KRN_ClampU32(s->pos_error));
    put_byte_u32(m, 48, x100(s->aiding.alt_aid));
    // A negative rate goes out as its two's complement pattern: -1.5 becomes -150, stored as
    // 0xFF6A.
    put_byte_u16(m, 52, low16(x100(s->aiding.climb_aid)));
    put_byte_u16(m, 54, s->status);
    put_byte_u32(m, 56, KRN_ClampU32(s->vel_figure));
    put_byte_u16(m, 60, s->svfail_mask);
}

// Shares the kind 2 buffer with NAV_FillLsqVelDebug, each writing its own fields. The residuals
// interleave: channel k has position at byte 108 + 4k and velocity at 110 + 4k, for the first 12
// channels only.
void NAV_FillLsqPosDebug(const NAV_VOLATILE* v) {
    uint16_t* m = NAV_DBG_data.kind2;
    for (int i = 0; i < 3; ++i)
        put_byte_dbl(m, 16 + 6 * i, v->pos[i]);
    put_byte_dbl(m, 34, v->clock);
    put_byte_u16(m, 56, v->excl_pos);
    for (int i = 0; i < 10; ++i)
        put_byte_u16(m, 64 + 2 * i, clamp16(v->cov_pos[i]));
    for (int k = 0; k < 12; ++k)
        put_byte_u16(m, 108 + 4 * k, clamp16(v->res_pos[k]));
}

void NAV_FillLsqVelDebug(const NAV_VOLATILE* v) {
    uint16_t* m = NAV_DBG_data.kind2;
    for (int i = 0; i < 3; ++i)
        put_byte_u16(m, 40 + 2 * i, low16(x100(v->vel[i])));
    put_byte_u32(m, 48, x100(v->drift));
    put_byte_u16(m, 62, v->excl_vel);
    for (int i = 0; i < 10; ++i)
        put_byte_u16(m, 84 + 2 * i, low16((uint32_t)KRN_ClampI32(v->cov_vel[i])));
    for (int k = 0; k < 12; ++k)
        put_byte_u16(m, 110 + 4 * k, low16(x100(v->res_vel[k])));
}

// Call it after the exclusion masks are final, because n_used is counted from them;
// NAV_LGF_FixConfidence and the debug message read the result.
void NAV_GetStatChannels(NAV_STATE* state) {
    state->n_used = (uint16_t)bits16(used_set(state));
    const uint32_t tracked = qbp_get32(MP_QT_data, MP_QT_W_IN_TRACK);
    const uint32_t visible = RM_SV_get_vis_sats_mask();
    uint32_t ready = 0;
    // An estimate of 0 means the ephemeris is ready now; a positive wait or -1 for no estimate
    // leaves the bit clear. PRN 1 maps to bit 0, the layout the tracked and visible masks are
    // combined with.
    for (uint16_t prn = 1; prn <= 32; ++prn)
        if (Nav_getEstTimeForEpheReady(prn) == 0)
            ready |= 1u << (prn - 1);
    state->n_track = (uint16_t)bits16(tracked);
    state->n_vis = (uint16_t)bits16(visible);
    state->n_track_ephe = (uint16_t)bits16(tracked & ready);
    // Visible AND NOT tracked: a tracked satellite missing from the
    // predicted-visible set is not a visible untracked one.
    state->n_vis_untracked_ephe = (uint16_t)(state->n_vis ? bits16(visible & ~tracked & ready) : 0);
}

void NAV_FillKalmanDebug(const struct KF_STATE* kf) {
    uint16_t* m = NAV_DBG_data.kind3;
    put_byte_u32(m, 8, (uint32_t)UD_TM_data.current.epoch_ms);
    put_byte_u32(m, 12, UD_TM_data.current.tow_ms);
    for (int i = 0; i < 3; ++i)
        put_byte_dbl(m, 16 + 6 * i, kf->pos[i]);
    put_byte_dbl(m, 34, kf->clock);
    for (int i = 0; i < 3; ++i)
        put_byte_u16(m, 40 + 2 * i, low16(x100(kf->vel[i])));
    // This value comes from NavState, while the position, clock, velocity and drift around it come
    // from the filter passed in.
    put_byte_u16(m, 46, (uint16_t)NavState.tcxo_ppb);
    put_byte_u32(m, 48, x100(kf->drift));
    put_byte_u16(m, 82, (uint16_t)kf->skip_count);
}
