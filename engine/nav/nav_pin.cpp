// Position pinning and the static filter.
#include "nav_pin.h"

#include "krn_clamp.h"
#include "nav_config.h"
#include "nav_quality.h"

// Holds the reported position still while the receiver appears to be at rest. Each fix is compared
// with a reference: the held position in the static state, otherwise the position put out one
// epoch earlier. Small displacement and speed lead into the static filter, which averages the
// fixes and puts out a held position, and the velocity is zeroed. Enough static epochs confirm the
// state, and then repeated evidence of motion is needed here to end it. All memory between epochs
// lives in NAV_STATE.
#define PIN_STATIC_N_MAX   2000u
#define PIN_HOLD_MAX       10u
#define PIN_MOVE_EXIT      6
#define PIN_HDOP_LIMIT     3.0
#define PIN_NDOP_LIMIT     2.2
#define PIN_MOVE_SPEED     0.5

static void pin_decrease_epochs(NAV_STATE* s) {
    if (s->static_epochs > 0)
        s->static_epochs--;
}

static void pin_zero_velocity(UD_velocity* v) {
    v->vx = v->vy = v->vz = 0.0;
    v->vel_n = v->vel_e = v->vel_u = 0.0;
    v->ground_speed = 0.0;
}

static void pin_geodetic(UD_position* p) {
    UD_UP_calcLlaFromXyz(p);
    UD_UP_calcSinCosFromLla(p);
}

// The fix's reported accuracy (north, east and altitude standard
// deviations) is valid and its 3-D figure within the threshold.
static bool pin_accurate(const NAV_STATE* s, double threshold) {
    const uint16_t need = NAV_ACC_NORTH | NAV_ACC_EAST | NAV_ACC_ALTITUDE;
    if ((s->accuracy_valid & need) != need)
        return false;
    const double* a = s->accuracy;
    // Compares squares: figures of 6, 6 and 5 give 97 and pass a threshold of 10.
    return a[0] * a[0] + a[1] * a[1] + a[5] * a[5] <= threshold * threshold;
}

// Motion evidence of one horizontal axis; the new counter.
static int16_t pin_move_evidence(int16_t cnt, double prev, double now, double dop) {
    // A steady speed is no evidence; it must reach 0.5 and still grow in the same direction. A
    // miss costs two: after five hits one miss leaves 3, so three more hits are needed to reach
    // the exit count of 6.
    const bool growing = (prev >= PIN_MOVE_SPEED && now > prev) || (prev <= -PIN_MOVE_SPEED && now < prev);
    if (growing && dop < PIN_NDOP_LIMIT)
        return (int16_t)(cnt + 1);
    return (int16_t)(cnt >= 2 ? cnt - 2 : 0);
}

void NAV_exitStatic(NAV_STATE* s) {
    if (!s)
        return;
    s->mode &= (uint16_t)~(NAV_MODE_STATIC | NAV_MODE_STATIC_CONFIRMED);
    s->static_n = 0;
    s->static_epochs = 0;
}

void NAV_StaticFilter(UD_position* p, NAV_STATE* s) {
    if (!p || !s)
        return;
    double pos[3] = {p->x, p->y, p->z};
    if (s->static_n == 0) {
        for (int i = 0; i < 3; i++) {
            // The midpoint of the reference and the first fix counts as two samples, so the next
            // fix enters with weight 1/3.
            s->static_mean[i] = ((double)s->pin_ref_xyz[i] + pos[i]) / 2.0;
            s->static_pos[i] = pos[i];
        }
        s->static_n = 2;
        s->static_period_cnt = 0;
    } else {
        // At the cap of 2000 the running mean turns into a slow filter that still follows new
        // fixes with weight 1/2000.
        if (s->static_n < PIN_STATIC_N_MAX)
            s->static_n++;
        if (s->dop[5] <= PIN_HDOP_LIMIT || !(s->mode & NAV_MODE_STATIC_CONFIRMED)) {
            for (int i = 0; i < 3; i++)
                s->static_mean[i] += (pos[i] - s->static_mean[i]) / (double)s->static_n;
        }
    }
    if (s->static_period_cnt < 0xFFFFu)
        s->static_period_cnt++;
    if (s->static_epochs < 0xFFFFu)
        s->static_epochs++;
    s->mode |= NAV_MODE_STATIC;
    // A delay of 0 turns confirmation off.
    if (CF_PP_data.deep_mode_delay != 0 && s->static_epochs >= CF_PP_data.deep_mode_delay)
        s->mode |= NAV_MODE_STATIC_CONFIRMED;
    if (s->static_period_cnt >= s->static_period) {
        // The output steps to the mean only when a period ends; in between, the held position
        // stays constant while the mean goes on moving.
        s->static_period = CF_PP_data.update_timeout;
        s->static_period_cnt = 0;
        for (int i = 0; i < 3; i++)
            s->static_pos[i] = s->static_mean[i];
    }
    p->x = s->static_pos[0];
    p->y = s->static_pos[1];
    p->z = s->static_pos[2];
}

void NAV_openLoopPinning(const struct SDB_SI_ENTRY* const[16], UD_position* p, UD_velocity* v, const double*,
                         NAV_STATE* s) {
    if (!p || !v || !s)
        return;
    double ref[3];
    for (int i = 0; i < 3; i++)
        ref[i] = (s->mode & NAV_MODE_STATIC) ? s->static_pos[i] : (double)s->pin_ref_xyz[i];
    const double dx = p->x - ref[0], dy = p->y - ref[1], dz = p->z - ref[2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double v2 = v->vel_e * v->vel_e + v->vel_n * v->vel_n;
    const double pt = CF_PP_data.pos_threshold, vt = CF_PP_data.vel_threshold;
    // The static state starts only from a fix whose reported position
    // accuracy lies within the position threshold: the running mean would
    // keep a worse one for the whole static period.
    const bool start_ok = (s->mode & NAV_MODE_STATIC) || pin_accurate(s, pt);
    // A confirmed state also counts as rest when the geometry is poor or the horizontal speed is
    // below about 3.2 times the vertical speed.
    const bool rest = (d2 < pt * pt && v2 < vt * vt && start_ok) ||
                      ((s->mode & NAV_MODE_STATIC_CONFIRMED) &&
                       (s->dop[5] > PIN_HDOP_LIMIT || v2 < 10.0 * v->vel_u * v->vel_u));
    if (rest) {
        NAV_StaticFilter(p, s);
        pin_geodetic(p);
        pin_zero_velocity(v);
        s->north_move_cnt = 0;
        s->east_move_cnt = 0;
        s->static_hold_cnt = 0;
    } else if ((s->mode & NAV_MODE_STATIC) && !(s->mode & NAV_MODE_STATIC_CONFIRMED)) {
        pin_geodetic(p);
        s->mode &= (uint16_t)~NAV_MODE_STATIC;
        s->static_n = 0;
        // Costs one epoch instead of clearing the count, so a short disturbance keeps most of the
        // progress toward confirmation.
        pin_decrease_epochs(s);
    } else if (s->mode & NAV_MODE_STATIC) {
        // NAV_StaticFilter adds this epoch back if the state is kept.
        pin_decrease_epochs(s);
        s->north_move_cnt = pin_move_evidence(s->north_move_cnt, s->pin_vel_n, v->vel_n, s->dop[6]);
        s->east_move_cnt = pin_move_evidence(s->east_move_cnt, s->pin_vel_e, v->vel_e, s->dop[7]);
        if (s->north_move_cnt >= PIN_MOVE_EXIT || s->east_move_cnt >= PIN_MOVE_EXIT) {
            NAV_exitStatic(s);
        } else {
            NAV_StaticFilter(p, s);
            pin_geodetic(p);
            pin_zero_velocity(v);
        }
    } else {
        pin_decrease_epochs(s);
        if (s->lgf_confidence >= 6) {
            if (s->static_hold_cnt < PIN_HOLD_MAX)
                s->static_hold_cnt++;
        } else {
            s->static_hold_cnt = 0;
        }
        if (s->static_hold_cnt >= PIN_HOLD_MAX)
            s->static_epochs = 0;
    }
    s->pin_ref_xyz[0] = KRN_ClampI32(p->x);
    s->pin_ref_xyz[1] = KRN_ClampI32(p->y);
    s->pin_ref_xyz[2] = KRN_ClampI32(p->z);
}
