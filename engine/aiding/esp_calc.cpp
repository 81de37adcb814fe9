// Prediction calculation: fit of the seed, first points from the broadcast
// orbit, then the integrated orbit in 896-second steps.
#include "esp_calc.h"

#include "esp_fit.h"
#include "esp_pack.h"
#include "esp_util.h"
#include "qbp_msg.h"

// Grows a prediction file in bounded calls. An empty file first gets a fitted state and points 0
// to 16 from start; then the loop in ESP_calcPredictionsOn integrates one step at a time and
// appends a point, until the limit, a stop order or a failed step. The file's own count marks the
// progress, and the last position and velocity are stored in the file so that the next call can
// resume.
uint16_t ESP_calcLimit(uint16_t count, uint16_t points) {
    uint32_t limit = (uint32_t)(count / 96) * 96 + 112;
    // Takes a remainder of under 32 points into this call: with 194 points, count 112 gives limit
    // 208, and 210 < 240 makes it 210.
    if ((uint32_t)points + 16 < limit + 32) limit = (uint32_t)points + 16;
    return (uint16_t)limit;
}

namespace {

void reset_integ(double integ[ESP_INTEG_COUNT]) {
    for (int i = 0; i < ESP_INTEG_COUNT; ++i) integ[i] = 0.0;
    integ[ESP_INTEG_SUN_WINDOW] = 7168.0;
    integ[ESP_INTEG_MOON_WINDOW] = 1792.0;
}

bool go_on(const ESP_CALC_CTX* c) {
    if (c->runFlag && c->runFlag->load(std::memory_order_acquire) != 0) return false;
    return !c->workState || c->workState->load(std::memory_order_acquire) == 2;
}

// Count 0: fit and first 17 points; false when no state could be had.
bool start(const ESP_CALC_CTX* c, double pos[3], double vel[3], double integ[ESP_INTEG_COUNT]) {
    uint16_t* f = c->file;
    double p[ESP_PAR_COUNT];
    esp_decode_params(f, c->prn, c->refWeek, p);
    f[ESP_F_LEAP] = c->leap;
    f[ESP_F_CODE] = f[ESP_F_SEEDCODE];
    int cls = esp_get_sv_type(f[ESP_F_CODE]);
    double efp[3], efv[3], T = 0, W = 0;
    int rc = m_cal_vel(900.0, p, c->leap, cls, -7200.0, 0.0, -1800.0, 0.0, pos, vel, efp, efv, &T, &W, integ);
    // The fit can be broken off with a finite but unfinished velocity, so a stop order is checked
    // before the state is used.
    if (c->runFlag && c->runFlag->load(std::memory_order_acquire) != 0) return false;
    if (rc == ESP_FIT_NO_STATE) return false;
    double t0 = T - 16.0 * ESP_STEP_S;
    while (t0 < 0) {
        t0 += ESP_WEEK_S;
        W -= 1;
    }
    // Written as a negation so that NaN is refused too.
    if (!(W >= 0 && W <= 0xFFFF && t0 < 4.0 * ESP_WEEK_S)) return false;
    qbp_put32(f, ESP_F_TOW, (uint32_t)t0);
    f[ESP_F_WEEK] = (uint16_t)W;
    double tow[16], week[16], ps[16][3], vs[16][3];
    for (int k = 0; k < 16; ++k) {
        double t = t0 + k * (double)ESP_STEP_S, w = W;
        // t0 may already lie past the week's end: toe 7184 starts the arc at 604784, and t0 =
        // 604784 + 14400 - 14336 = 604848.
        while (t >= ESP_WEEK_S) {
            t -= ESP_WEEK_S;
            w += 1;
        }
        tow[k] = t;
        week[k] = w;
    }
    m_cal_orb(p, tow, week, c->leap, 16, ps, vs);
    for (int k = 0; k < 16; ++k) esp_pred_put(f, k, ps[k], vs[k], 0);
    esp_pred_put(f, 16, pos, vel, m_get_sv_error(0));
    // The fit leaves its negative, backward windows in integ; the forward steps need the positive
    // ones.
    reset_integ(integ);
    return true;
}

}  // namespace

uint16_t ESP_calcPredictionsOn(const ESP_CALC_CTX* c) {
    uint16_t* f = c->file;
    uint16_t limit = ESP_calcLimit(f[ESP_F_COUNT], c->points);
    double integ[ESP_INTEG_COUNT];
    reset_integ(integ);
    double pos[3] = {0, 0, 0}, vel[3] = {0, 0, 0};
    if (f[ESP_F_COUNT] != 0) esp_pred_acc_get(f, pos, vel);
    bool have = f[ESP_F_COUNT] != 0;
    while (go_on(c) && f[ESP_F_COUNT] < limit) {
        uint16_t n = f[ESP_F_COUNT];
        if (n == 0) {
            if (!start(c, pos, vel, integ)) break;
            have = true;
            continue;
        }
        uint32_t tow;
        uint16_t week;
        // pos and vel belong to point n - 1, so the step to point 17 starts 16 * 896 s after the
        // file's first point.
        esp_norm_time((int64_t)qbp_get32(f, ESP_F_TOW) + (int64_t)n * ESP_STEP_S - ESP_STEP_S, f[ESP_F_WEEK], &tow,
                      &week);
        int cls = esp_get_sv_type(f[ESP_F_CODE]);
        double np[3], nv[3];
        int rc = m_refp648_orbit_propagate_step(tow, week, pos, vel, ESP_STEP_S, c->leap, cls, integ, np, nv);
        if (rc != ESP_ORBIT_OK) break;  // aborted or failed: no further points
        esp_pred_put(f, n, np, nv, m_get_sv_error((double)n * ESP_STEP_S));
        for (int i = 0; i < 3; ++i) {
            pos[i] = np[i];
            vel[i] = nv[i];
        }
    }
    // Skipped when start failed, since pos and vel then hold no usable state.
    if (have) esp_pred_acc_put(f, pos, vel);
    return f[ESP_F_COUNT];
}
