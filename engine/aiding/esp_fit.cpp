// Broadcast orbit fit (being filled in).
#include "esp_fit.h"

int m_refp72_predorbit_fit_delta(const ESP_FIT_ARC*, const double*, double*) { return 0; }
int m_predorbit_fit_delta(const ESP_FIT_ARC*, const double*, double*) { return 0; }
int m_checkfJ_cv(const ESP_FIT_ARC*, const double*, double*, double* F) { *F = 0; return 0; }
int m_refp1_smarquardt_cv(const ESP_FIT_ARC*, const double* x0, double x[3], ESP_FIT_INFO* info) {
    for (int i = 0; i < 3; ++i) x[i] = x0[i];
    if (info) *info = ESP_FIT_INFO{0, 0, 0, 0, 0, ESP_FIT_GRADIENT};
    return ESP_FIT_GRADIENT;
}
int m_geth(const double*, const double*, double*, double h[3]) { h[0] = h[1] = h[2] = 0; return 0; }
void m_mldivide(const double*, const double*, double x[3]) { x[0] = x[1] = x[2] = 0; }
double m_rcond(const double*) { return 1.0; }
double m_genpnorm(const double*, int, double) { return 0.0; }
int m_cal_vel(double, const double*, double, int, double, double, double, double, double p[3],
              double v[3], double ep[3], double ev[3], double* time, double* week, double*) {
    for (int i = 0; i < 3; ++i) p[i] = v[i] = ep[i] = ev[i] = 0;
    *time = 0;
    *week = 0;
    return ESP_FIT_NO_STATE;
}
