// Fix control: the per-epoch decision between a measured, a dead-reckoned
// and no fix, and the hand-over of an accepted fix.
#include "nav_fix.h"

#include <cmath>
#include <cstring>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_aiding.h"
#include "nav_config.h"
#include "nav_kalman.h"
#include "nav_lsq.h"
#include "nav_pin.h"
#include "nav_quality.h"
#include "nav_task.h"
#include "nav_util.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qbp_msg.h"
#include "qpos_kernel.h"
#include "rm_sv.h"
#include "rm_tt.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_utc.h"
#include "ud_tm.h"

NAV_FIX_WORK NAV_fix_work;

namespace {

// L1 frequency over the speed of light: m/s to Hz.
const double kMpsToHz = 5.2550354685707275;
const double kMsPerMetre = 1.0 / 299792.458;
// A transmit time shift (ms) above which the position is solved again:
// 1 us moves a satellite by about 4 mm.
const double kResolveShift = 0.001;
// A solution farther than this many times a user position's uncertainty
// plus the margin (m) contradicts it.
const double kPriorSigmas = 3.0;
const double kPriorMargin = 1000.0;

inline uint16_t inc16(uint16_t v, uint16_t top) { return v < top ? (uint16_t)(v + 1) : v; }

inline bool kalman_mode(void) { return (NavState.mode & NAV_MODE_KALMAN) && NavState.kalman != nullptr; }

inline uint16_t all_exclusions(void) {
    return (uint16_t)(NavState.raim_pos_excl | NavState.preraim_pos_excl | NavState.raim_vel_excl |
                      NavState.preraim_vel_excl);
}

void finish_position(UD_position* p) {
    UD_UP_calcLlaFromXyz(p);
    UD_UP_calcSinCosFromLla(p);
}

void lsq_solution(UD_position* p, UD_velocity* v, double clock[3], const double hor[3], const double ver[3]) {
    const NAV_VOLATILE& s = NAV_volatile;
    UD_UP_clearPosition(p);
    p->x = s.pos[0];
    p->y = s.pos[1];
    p->z = s.pos[2];
    p->uncertainty = NAV_Cov2Unc(hor, ver);
    finish_position(p);
    UD_UV_clearVelocity(v);
    v->vx = s.vel[0];
    v->vy = s.vel[1];
    v->vz = s.vel[2];
    UD_UV_calcNeuFromXyz(v, p);
    UD_UV_calcGroundSpeedFromNeu(v);
    clock[0] = s.clock;
    clock[1] = s.drift;
    clock[2] = s.drift_sigma;
}

void kalman_solution(const KfState* k, UD_position* p, UD_velocity* v, double clock[3], const double hor[3],
                     const double ver[3]) {
    UD_UP_clearPosition(p);
    p->lat = k->lat;
    p->lon = k->lon;
    p->alt = k->alt;
    p->uncertainty = NAV_Cov2Unc(hor, ver);
    UD_UP_calcSinCosFromLla(p);
    UD_UP_calcXyzFromLla(p);
    clock[0] = k->clock;
    clock[1] = k->drift;
    clock[2] = k->drift_sigma;
    UD_UV_clearVelocity(v);
    v->vel_n = k->vel_n;
    v->vel_e = k->vel_e;
    v->vel_u = k->vel_u;
    UD_UV_calcXyzFromNeu(v, p);
    UD_UV_calcGroundSpeedFromNeu(v);
}

bool finite3(const double* a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }

// Satellite positions of the channels at the transmit times of a solution,
// for its second solve.
SDB_SI_entry g_corrected[16];

// Travel time (ms) of channel k's signal to a solved position: the range
// from the position to the satellite, whatever the channel's pseudorange.
double travel_ms(const SDB_SI_entry* e, const double pos[3]) { return NAV_ComputeRange(e, pos) * kMsPerMetre; }

// The transmit time of a signal is the engine's time corrected by the
// solution's clock term less its travel time. Answers the largest shift (ms)
// of a channel's transmit time from the one its satellite position was
// computed for (the engine's time less the predicted travel time).
double transmit_shift(const SDB_SI_entry* const channels[16], const double pos[3], double clock) {
    double worst = 0.0;
    for (uint16_t k = 0; k < 16; ++k) {
        if (!channels[k])
            continue;
        const double shift = std::fabs(clock * kMsPerMetre - travel_ms(channels[k], pos) + MP_PR_data.transit[k]);
        if (!(shift <= worst))
            worst = shift;
    }
    return worst;
}

// Replaces the channels' satellite positions by those at the solution's
// transmit times (turned by the Earth's rotation during each travel time)
// and keeps the travel times for the next epoch; false, with nothing
// changed, when a position cannot be computed.
bool correct_channel_times(const SDB_SI_entry* channels[16], const double pos[3], double clock) {
    UD_TM_time t = UD_TM_data.current;
    UD_TM_AddMStoTow(clock * kMsPerMetre, &t);
    SDB_SI_time when;
    std::memset(&when, 0, sizeof when);
    when.time_mode = 1;
    when.week = t.week;
    when.tow_ms = t.tow_ms;
    when.tow_sub_ms = t.tow_frac;
    when.epoch = t.epoch_ms;
    SDB_SI_entry fresh[16];
    double travel[16];
    for (uint16_t k = 0; k < 16; ++k) {
        if (!channels[k])
            continue;
        travel[k] = travel_ms(channels[k], pos);
        const SDB_SI_entry* e = SDB_SI_SVPos(channels[k]->prn, 1, &when, travel[k], channels[k]->tag);
        if (!e)
            return false;
        fresh[k] = *e;
    }
    for (uint16_t k = 0; k < 16; ++k)
        if (channels[k]) {
            g_corrected[k] = fresh[k];
            channels[k] = &g_corrected[k];
            // The next epoch places the satellite with this travel time.
            MP_PR_data.transit[k] = travel[k];
        }
    return true;
}

// Beyond this distance (m) from the position the pseudoranges were formed
// against, their atmospheric delays are formed again at the solution (the
// satellite prediction itself moves on after 30 km).
const double kDelayMove = 30000.0;

// Ionospheric (broadcast model) and tropospheric delays (m) of a signal
// from satellite e at the position p (geodetic form and sines filled) at
// the time of week tow_ms; 0 below the horizon.
double delays_at(const SDB_SI_entry* e, const UD_position& p, uint32_t tow_ms) {
    const double d[3] = {e->x - p.x, e->y - p.y, e->z - p.z};
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double east = -p.sin_lon * d[0] + p.cos_lon * d[1];
    const double north = -p.sin_lat * p.cos_lon * d[0] - p.sin_lat * p.sin_lon * d[1] + p.cos_lat * d[2];
    const double up = p.cos_lat * p.cos_lon * d[0] + p.cos_lat * p.sin_lon * d[1] + p.sin_lat * d[2];
    if (!(r > 0.0) || !(up > 0.0))
        return 0.0;
    const double el = std::asin(up / r), az = std::atan2(east, north);
    const double iono = RM_SV_Klobuchar(p.lat / NAV_PI, p.lon / NAV_PI, el / NAV_PI, az, tow_ms, SDB_GetIonoPtr());
    return iono * 299792458.0 + SV_SatTropo(el);
}

// The pseudoranges got their ionospheric and tropospheric delays at the
// position they were formed against: none while it was unknown (the first
// fix), those of another place when it lies far from the solution. Their
// delays are formed again at the solved position; false when that changes
// nothing.
bool correct_channel_delays(const SDB_SI_entry* const channels[16], const double pos[3]) {
    if (CF_AL_data.aiding_flags != 0)
        return false;
    if (MP_PR_data.pos_unc <= RM_SV_POS_UNC_MAX && NAV_ComputeDistance(MP_PR_data.pos, pos) <= kDelayMove)
        return false;
    UD_position p;
    UD_UP_clearPosition(&p);
    p.x = pos[0];
    p.y = pos[1];
    p.z = pos[2];
    finish_position(&p);
    if (!std::isfinite(p.lat) || !std::isfinite(p.lon))
        return false;
    const uint32_t tow_ms = (uint32_t)UD_TM_data.current.tow_ms;
    for (uint16_t k = 0; k < 16; ++k) {
        if (!channels[k])
            continue;
        double iono, tropo;
        MP_PR_AtmosphericDelays(k, &iono, &tropo);
        MP_PR_data.pseudorange[k] += iono + tropo - delays_at(channels[k], p, tow_ms);
    }
    return true;
}

}  // namespace

uint16_t NAV_LsqBranch(const SDB_SI_entry* const channels[16], int16_t n) {
    uint16_t* m = NAV_DBG_data.kind2;
    NAV_DBG_lsq_clear();
    qbp_put32(m, 8 / 2, (uint32_t)UD_TM_data.current.epoch_ms);
    qbp_put32(m, 12 / 2, UD_TM_data.current.tow_ms);
    m[52 / 2] = m[58 / 2] = NavState.used_mask;
    if (NavState.control & NAV_CONTROL_REACQ_PENDING)
        NAV_checkEnableMasks(&NavState);
    if (n < 3) {
        NAV_MarkAllChannelsUnused(channels);
        if (n == 0)
            NavState.reacq_wait = 0;
        return 0;
    }
    NAV_InitLsqStructure(&NAV_volatile);
    double wpos[16], wvel[16];
    const double* prior = UD_UP_data.uncertainty < 50000.0 ? NavState.aiding.pos : nullptr;
    NAV_ComputePosWeight(channels, wpos, n, prior, &NavState.pos_weight_var);
    NAV_ComputeVelWeight(channels, wvel, &NavState.vel_weight_var);
    const uint32_t start = QPOS_getms();
    const uint16_t mask = NavState.used_mask;
    if (n == 3 && UD_UP_data.uncertainty > 10000.0) {
        if (Trace_LogLevel & TRACE_NAV)
            QPOS_DbgMsgF("2DLSq");
        if (NAV_2DLSq(&NAV_volatile, channels, mask, wpos, mask, wvel, &NavState.aiding) == -1)
            NAV_volatile.flags &= (uint16_t)~LSQ_F_POS_OK;
    } else {
        NAV_LSq(&NAV_volatile, channels, mask, wpos, mask, wvel, &NavState.aiding,
                LSQ_OPT_POS | LSQ_OPT_POS_RAIM | LSQ_OPT_ALT_AID_3 | LSQ_OPT_VEL | LSQ_OPT_CLIMB_AID_3 |
                    LSQ_OPT_CONV_LLA | LSQ_OPT_CONV_NEU | LSQ_OPT_INIT_POS | LSQ_OPT_INIT_VEL);
    }
    if (Trace_LogLevel & TRACE_NAV) {
        const uint32_t end = QPOS_getms();
        QPOS_DbgMsgF("NAV_LSQ start: %lu end: %lu diff: %lu", (unsigned long)start, (unsigned long)end,
                     (unsigned long)(end - start));
    }
    NAV_FillLsqPosDebug(&NAV_volatile);
    m[46 / 2] = NAV_volatile.flags;
    m[52 / 2] = m[58 / 2] = NavState.used_mask;
    m[54 / 2] = NavState.preraim_pos_excl;
    m[60 / 2] = NavState.preraim_vel_excl;
    m[106 / 2] = KRN_ClampU16(NAV_volatile.alt_sens * 100.0);
    NAV_FillLsqVelDebug(&NAV_volatile);
    const uint16_t f = NAV_volatile.flags;
    if (!(f & LSQ_F_POS_OK)) {
        NAV_MarkAllChannelsUnused(channels);
        return 0;
    }
    NavState.status |= NAV_STATUS_POS_SOLVED;
    uint16_t result = (f & LSQ_F_ALT_AIDED) ? 0x01 : 0x03;
    if (f & LSQ_F_VEL_OK) {
        NavState.status |= NAV_STATUS_VEL_SOLVED;
        result |= (f & LSQ_F_CLIMB_AIDED) ? 0x10 : 0x30;
    }
    return result;
}

uint16_t NAV_KalmanBranch(const SDB_SI_entry* const channels[16], int16_t n, double delta_epoch,
                          NavResidualSet* residuals) {
    if (Trace_LogLevel & TRACE_NAV)
        QPOS_DbgMsgF("kalman sats %d", (int)n);
    if (!NavState.kalman)
        return 0;
    const int16_t r = KF_KalmanMain(NavState.kalman, &NAV_volatile, channels, delta_epoch, residuals);
    NAV_DBG_data.kind3[52 / 2] = NavState.used_mask;
    NAV_DBG_data.kind3[58 / 2] = NavState.used_mask;
    return (uint16_t)r;
}

int16_t NAV_ValidateSolution(const SDB_SI_entry* const channels[16], const UD_position* position,
                             const UD_velocity* velocity, const double clock[3]) {
    (void)clock;
    NAV_STATE& s = NavState;
    bool refused = false;
    s.control |= NAV_CONTROL_PLAUSIBILITY;
    if (!(std::fabs(velocity->vel_u) <= CF_DY_data.max_vspeed)) {
        s.status |= NAV_STATUS_VSPEED;
        refused = true;
    }
    if (!(velocity->ground_speed <= CF_DY_data.max_speed)) {
        s.status |= NAV_STATUS_SPEED;
        s.control &= (uint16_t)~NAV_CONTROL_DR_ALLOWED;
        refused = true;
    }
    const double alt = position->alt;
    if (!(alt <= s.alt_max && alt >= s.alt_min)) {
        s.status |= NAV_STATUS_ALTITUDE;
        if (alt > 0.0)
            NAV_SetMaxAltitude();
        else
            NAV_SetMinAltitude();
        if (!(alt <= CF_DY_data.max_alt))
            s.control &= (uint16_t)~NAV_CONTROL_DR_ALLOWED;
        refused = true;
    }
    if (!(s.mode & NAV_MODE_NO_FIX_YET) && (s.control & NAV_CONTROL_JUMP_CHECK) &&
        NAV_CheckPosJump(channels, &s, position, velocity) != 0)
        refused = true;
    const uint16_t thr = CF_AL_data.user.hdop_threshold;
    if (thr > 0 && s.dop[5] > thr && (s.mode & (NAV_MODE_NO_FIX_YET | 0x0400u | 0x0800u))) {
        s.status |= NAV_STATUS_HDOP;
        refused = true;
    }
    if (!refused) {
        s.jump_refusals = 0;
        return 0;
    }
    const double dx = position->x - UD_UP_data.x, dy = position->y - UD_UP_data.y, dz = position->z - UD_UP_data.z;
    if (dx * dx + dy * dy + dz * dz > 2.25e10)
        s.jump_refusals = inc16(s.jump_refusals, 0xFFFFu);
    else
        s.jump_refusals = 0;
    if (s.jump_refusals > 10)
        s.control &= (uint16_t)~NAV_CONTROL_PLAUSIBILITY;
    return -1;
}

int16_t NAV_CheckSolution(uint16_t result) {
    NAV_STATE& s = NavState;
    int16_t r = 0;
    if (s.control & NAV_CONTROL_FIRST_FIX_PENDING) {
        r = NAV_FirstFixValidation(&s, result);
        if (r != 0)
            s.status |= NAV_STATUS_FIRST_HELD;
    } else if (s.control & NAV_CONTROL_REACQ_PENDING) {
        r = NAV_ReacqCheck(&s, result);
        if (r != 0)
            s.status |= NAV_STATUS_REACQ_HELD;
    }
    if (r != 0) {
        s.reacq_wait = inc16(s.reacq_wait, 0xFFFFu);
        return -1;
    }
    s.reacq_wait = 0;
    s.wait_limit = 0;
    return 0;
}

int16_t NAV_DeadReckoning(const NavAidBlock* aiding, UD_position* position, UD_velocity* velocity, double clock[3]) {
    NAV_STATE& s = NavState;
    s.dr_count = inc16(s.dr_count, 65000u);
    if (!(s.control & NAV_CONTROL_DR_ALLOWED))
        return -1;
    UD_UP_clearPosition(position);
    position->x = aiding->pos[0];
    position->y = aiding->pos[1];
    position->z = aiding->pos[2];
    position->uncertainty = std::sqrt(aiding->hor_cov[0] > 0.0 ? aiding->hor_cov[0] : 0.0);
    finish_position(position);
    if (position->alt < CF_DY_data.min_alt || position->alt > CF_DY_data.max_alt) {
        position->alt = position->alt < CF_DY_data.min_alt ? (double)CF_DY_data.min_alt : (double)CF_DY_data.max_alt;
        UD_UP_calcXyzFromLla(position);
    }
    UD_UV_clearVelocity(velocity);
    velocity->vx = aiding->vel[0];
    velocity->vy = aiding->vel[1];
    velocity->vz = aiding->vel[2];
    UD_UV_calcNeuFromXyz(velocity, position);
    UD_UV_calcGroundSpeedFromNeu(velocity);
    if (!(s.mode & NAV_MODE_DEAD_RECKONED))
        s.dr_limit = velocity->ground_speed < CF_AL_data.user.dr_speed_limit ? CF_AL_data.user.dr_time_low
                                                                               : CF_AL_data.user.dr_time_high;
    if (s.dr_count > s.dr_limit || !(position->uncertainty < 1000.0)) {
        s.mode &= (uint16_t)~NAV_MODE_DEAD_RECKONED;
        s.control &= (uint16_t)~NAV_CONTROL_DR_ALLOWED;
        return -1;
    }
    s.mode |= NAV_MODE_FIX_VALID;
    s.fix_count = inc16(s.fix_count, 0xFFFFu);
    clock[0] = aiding->clock;
    clock[1] = aiding->drift;
    clock[2] = aiding->drift_unc;
    return 0;
}

int16_t NAV_UpdateSolution(UD_position* position, UD_velocity* velocity, double clock[3],
                           const SDB_SI_entry* const channels[16]) {
    NAV_STATE& s = NavState;
    if (s.mode & NAV_MODE_FIX_VALID) {
        const double vn = velocity->vel_n, ve = velocity->vel_e;
        NAV_openLoopPinning(channels, position, velocity, clock, &s);
        s.pin_vel_n = vn;
        s.pin_vel_e = ve;
        NAV_OpenLoop_HDG(&s, &FltHdg, velocity, position);
    }
    UD_UP_data.uncertainty = UD_UP_UNC_UNKNOWN;
    UD_UP_setPosition(position, UD_UP_SRC_FIX);
    UD_UV_setVelocity(velocity, 0);
    if (Trace_LogLevel & TRACE_NAV)
        QPOS_DbgMsgF("lat %f lon %f alt %f clk %f", position->lat * 180.0 / NAV_PI, position->lon * 180.0 / NAV_PI,
                     position->alt, clock[0]);
    if (s.mode & NAV_MODE_DEAD_RECKONED) {
        clock[0] = 0.0;
    } else {
        // The drift in hertz travels as a 16-bit value: limited to its range.
        RM_XO_push_clk_offs_unc(KRN_ClampI16(clock[1] * -kMpsToHz), KRN_ClampU16(clock[2] * kMpsToHz), 4);
        uint32_t unc = 10;
        uint16_t src = UD_TM_SRC_FIX;
        if (MP_PR_data.method == 1) {
            unc = UD_TM_data.current.uncertainty;
            src = UD_TM_data.current.source;
        }
        UD_TM_SetMsCorrection(clock[0] * kMsPerMetre, unc, src);
    }
    if (Trace_LogLevel & TRACE_NAV)
        QPOS_DbgMsgF("Clk correction %f ms", clock[0] * kMsPerMetre);
    RM_TT_setMeasPhase();
    RM_TT_setPPS();
    for (uint16_t k = 0; k < 16; ++k) {
        bool used = (s.reported_mask & (1u << k)) != 0;
        const uint16_t prn = (uint16_t)(MP_QT_flags(k) & 0xFFu);
        if (!used && prn >= 120 && prn <= 138 && EXT_SBAS_interface.SBAS_get_usage)
            used = EXT_SBAS_interface.SBAS_get_usage(prn) == 3;
        if (used)
            MP_QT_setMemory(k, MP_QT_MEM_USED);
    }
    return 0;
}

uint16_t NAV_ComputeFix(const SDB_SI_entry* channels[16], double dt, double horizontal[3], double vertical[3],
                        UD_position* position, UD_velocity* velocity, double clock[3], NavResidualSet* residuals) {
    NAV_STATE& s = NavState;
    const int16_t n = NAV_GetAvailChannels(channels, 3);
    NAV_CoarseDetectTNL(channels);
    NAV_Aiding(&s, &s.aiding, dt);
    s.svfail_mask = NAV_SV_fail_get_mask(&s.svfail_table, channels);
    s.used_mask = NAV_MaskWithout(s.used_mask, s.svfail_mask);
    if (s.epoch_count <= 35999)
        ++s.epoch_count;
    if (UD_TM_data.current.uncertainty > 20000u && MP_PR_data.method != 1) {
        s.mode = (uint16_t)((s.mode & ~NAV_MODE_KALMAN) | NAV_MODE_LSQ);
        s.control |= NAV_CONTROL_REACQ_PENDING;
    }
    uint16_t result;
    if (kalman_mode())
        result = NAV_KalmanBranch(channels, n, UD_TM_data.delta_epoch, residuals);
    else
        result = NAV_LsqBranch(channels, n);
    // The satellites were placed for the engine's time and the travel times
    // predicted from its last position. Where the solution moves a signal's
    // transmit time by more than a microsecond (the first fix, a fix after
    // a loss of time or position) the position is solved again with the
    // satellites where they were when the signals left them; the time
    // itself is corrected once the fix is accepted. Pseudoranges formed
    // without a position near the solution get their atmospheric delays
    // there for the same second solve.
    if (!kalman_mode() && (result & NAV_RES_POS) && std::isfinite(NAV_volatile.clock) &&
        finite3(NAV_volatile.pos)) {
        const double pos[3] = {NAV_volatile.pos[0], NAV_volatile.pos[1], NAV_volatile.pos[2]};
        bool again = transmit_shift(channels, pos, NAV_volatile.clock) > kResolveShift &&
                     correct_channel_times(channels, pos, NAV_volatile.clock);
        if (correct_channel_delays(channels, pos))
            again = true;
        if (again)
            result = NAV_LsqBranch(channels, n);
    }
    NAV_GetStatChannels(&s);
    bool solved = (result & (NAV_RES_POS | NAV_RES_VEL)) == (NAV_RES_POS | NAV_RES_VEL);
    if (solved) {
        if (kalman_mode()) {
            s.pos_error = NAV_KF_getCovariances(s.kalman, horizontal, vertical);
            s.vel_figure = horizontal[2] * 1000.0;
            s.resid_figure = 0.0;
            s.quality = NAV_FixQuality(&s, result);
            kalman_solution(s.kalman, position, velocity, clock, horizontal, vertical);
            s.status |= NAV_STATUS_POS_SOLVED | NAV_STATUS_VEL_SOLVED;
        } else {
            s.pos_error = NAV_LSq_getCovariances(&NAV_volatile, horizontal, vertical);
            s.vel_figure = horizontal[2] * 1000.0;
            s.resid_figure = NAV_volatile.alt_sens * s.alt_unc;
            s.quality = NAV_FixQuality(&s, result);
            lsq_solution(position, velocity, clock, horizontal, vertical);
            const double st[6] = {NAV_volatile.pos[0], NAV_volatile.pos[1], NAV_volatile.pos[2],
                                  NAV_volatile.vel[0], NAV_volatile.vel[1], NAV_volatile.vel[2]};
            const double cd[2] = {NAV_volatile.clock, NAV_volatile.drift};
            NAV_Residuals(channels, st, cd, nullptr, residuals);
        }
        const uint16_t pos_excl = (uint16_t)(s.raim_pos_excl | s.preraim_pos_excl);
        const uint16_t vel_excl = (uint16_t)(s.raim_vel_excl | s.preraim_vel_excl);
        NAV_MarkExcludedChannelsUnused(channels, pos_excl, vel_excl);
        const SDB_SI_entry* reported[16];
        NAV_GetReportedChannels(reported);
        const double xyz[3] = {position->x, position->y, position->z};
        NAV_DOP(xyz, reported, s.reported_mask, s.dop);
        NAV_CalcQuality(kalman_mode() ? s.kalman : nullptr, residuals, NAV_MaskWithout(s.used_mask, all_exclusions()));
        // A solution that is not finite is no solution.
        if (!finite3(xyz) || !std::isfinite(position->alt) || !finite3(&velocity->vx) || !std::isfinite(clock[0]) ||
            !std::isfinite(clock[1]))
            solved = false;
    }
    if (solved && NAV_ValidateSolution(channels, position, velocity, clock) == 0 && NAV_CheckSolution(result) == 0 &&
        !(s.mode & NAV_MODE_TUNNEL)) {
        result |= NAV_RES_FIX | NAV_RES_MEASURED;
        s.outage = 0;
        s.dr_count = 0;
        s.control = (uint16_t)((s.control | NAV_CONTROL_DR_ALLOWED) &
                               ~(NAV_CONTROL_REACQ_PENDING | NAV_CONTROL_FIRST_FIX_PENDING));
        s.mode = (uint16_t)((s.mode & ~(NAV_MODE_DEAD_RECKONED | NAV_MODE_NO_FIX_YET)) | NAV_MODE_FIX_VALID);
        s.fix_count = inc16(s.fix_count, 0xFFFFu);
        s.last_fix_xyz[0] = KRN_ClampI32(position->x);
        s.last_fix_xyz[1] = KRN_ClampI32(position->y);
        s.last_fix_xyz[2] = KRN_ClampI32(position->z);
        s.last_fix_epoch = (uint32_t)UD_TM_data.current.epoch_ms;
    } else if (NAV_DeadReckoning(&s.aiding, position, velocity, clock) == 0) {
        result |= NAV_RES_FIX;
        for (int i = 0; i < 3; ++i) {
            horizontal[i] = s.aiding.hor_cov[i];
            vertical[i] = s.aiding.ver_cov[i];
        }
        s.mode |= NAV_MODE_DEAD_RECKONED;
    }
    // Before a fix, a user position that the least-squares solution puts
    // far outside its uncertainty is forgotten: the measurements solve alone
    // from the next epoch.
    if (!(result & NAV_RES_MEASURED) && (result & NAV_RES_POS) && !kalman_mode() && !(s.mode & NAV_MODE_FIX_VALID) &&
        UD_UP_data.uncertainty < UD_UP_UNC_UNKNOWN && finite3(NAV_volatile.pos) &&
        UD_UP_calcDistanceTo(NAV_volatile.pos[0], NAV_volatile.pos[1], NAV_volatile.pos[2]) >
            kPriorSigmas * UD_UP_data.uncertainty + kPriorMargin)
        UD_UP_data.uncertainty = UD_UP_UNC_UNKNOWN;
    NAV_SV_fail_update(&s.svfail_table, NAV_MaskWithout(s.used_mask, (uint16_t)(s.raim_pos_excl | s.preraim_pos_excl)),
                       channels, residuals);
    return result;
}

void NAV_CalcNavSolution(void) {
    NAV_STATE& s = NavState;
    NAV_FIX_WORK& w = NAV_fix_work;
    for (int k = 0; k < 16; ++k)
        w.channels[k] = nullptr;
    const double dt = UD_TM_data.delta_time * 0.001;
    if (CF_AL_data.nav_algorithm != s.nav_mode || CF_AL_data.tcxo_ppb != s.tcxo_ppb)
        NAV_configure(&s, CF_AL_data.nav_algorithm, CF_AL_data.tcxo_ppb);
    s.used_mask = 0;
    s.raim_pos_excl = s.raim_vel_excl = s.preraim_pos_excl = s.preraim_vel_excl = 0;
    s.status = 0;
    s.mode &= (uint16_t)~NAV_MODE_FIRST_EPOCH;
    uint16_t result = 0;
    if (CF_CL_data & CF_CL_NO_FIX) {
        s.mode = (uint16_t)((s.mode | NAV_MODE_FIX_OFF) & ~NAV_MODE_FIX_VALID);
        s.control &= (uint16_t)~NAV_CONTROL_DR_ALLOWED;
        if (kalman_mode())
            s.kalman->skip_count = 5;
        s.accuracy_valid = 0;
    } else {
        s.mode &= (uint16_t)~NAV_MODE_FIX_OFF;
        result = NAV_ComputeFix(w.channels, dt, w.horizontal, w.vertical, &w.position, &w.velocity, w.clock,
                                &w.residuals);
    }
    w.result = result;
    if (!(result & NAV_RES_MEASURED)) {
        NAV_MarkAllChannelsUnused(w.channels);
        s.reported_mask = 0;
        NAV_DOP(nullptr, nullptr, 0, s.dop);
    }
    NAV_LGF_FixConfidence(&s);
    if (result & NAV_RES_FIX) {
        for (int i = 0; i < 3; ++i) {
            s.aiding.hor_cov[i] = w.horizontal[i];
            s.aiding.ver_cov[i] = w.vertical[i];
        }
        NAV_UpdateSolution(&w.position, &w.velocity, w.clock, w.channels);
        if (kalman_mode()) {
            KF_AdjustClock(s.kalman, w.clock);
            s.kf_nofix_count = 0;
        }
    } else {
        s.mode &= (uint16_t)~NAV_MODE_FIX_VALID;
        s.outage = inc16(s.outage, 0xFFFFu);
        s.accuracy_valid = 0;
        if (s.outage > 300)
            NAV_exitStatic(&s);
        FltHdg.updates = 0;
        s.control |= NAV_CONTROL_REACQ_PENDING;
        if (kalman_mode())
            s.kf_nofix_count = inc16(s.kf_nofix_count, 0xFFFFu);
    }
    NAV_CalcFOM();
    if (s.mode & NAV_MODE_KALMAN) {
        if (s.kalman)
            NAV_FillKalmanDebug(s.kalman);
        (void)QBP_RingSend(&QBP_epochRing, NAV_DBG_data.kind3);
    } else {
        (void)QBP_RingSend(&QBP_epochRing, NAV_DBG_data.kind2);
    }
    NAV_FillCommonDebug(&s);
    (void)QBP_RingSend(&QBP_epochRing, NAV_DBG_data.kind6);
    NAV_SelectAlgorithm(&s, &w.position, &w.velocity, w.clock);
    NAV_LGF_AltUncertainty(&s, &w.position);
}
