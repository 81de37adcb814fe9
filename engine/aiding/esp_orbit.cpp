// Orbit frames, broadcast orbit, force model and integrator (being filled in).
#include "esp_orbit.h"

void m_gps_to_sidereal(double, double, double, double R[9], double* theta, double* JD) {
    for (int i = 0; i < 9; ++i) R[i] = (i % 4 == 0) ? 1.0 : 0.0;
    *theta = 0;
    *JD = 0;
}
void m_svpe(const double*, double, double, int, double position[3], double velocity[3]) {
    for (int i = 0; i < 3; ++i) position[i] = velocity[i] = 0;
}
void m_cal_orb(const double*, const double*, const double*, double, int n, double position[][3],
               double velocity[][3]) {
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < 3; ++i) position[k][i] = velocity[k][i] = 0;
}
void m_acc_total(double, const double*, double, int, double, double, const double*, const double*,
                 double derivative[6]) {
    for (int i = 0; i < 6; ++i) derivative[i] = 0;
}
void m_acc_nonsphere(const double*, double a[3]) { a[0] = a[1] = a[2] = 0; }
void m_sun_pos(double, double position[3]) { position[0] = position[1] = position[2] = 0; }
void m_moon_simple(double, double position[3]) { position[0] = position[1] = position[2] = 0; }
int m_refp60_rkf78_esp(double, double, double, double*, double, int, double*) { return 0; }
int m_refp648_orbit_propagate_step(double, double, const double* p, const double* v, double,
                                   double, int, double*, double np[3], double nv[3]) {
    for (int i = 0; i < 3; ++i) { np[i] = p[i]; nv[i] = v[i]; }
    return 0;
}
static const std::atomic<int16_t>* g_esp_run_flag = nullptr;
void ESP_Kavex_init(const std::atomic<int16_t>* run_flag) { g_esp_run_flag = run_flag; }
int m_volatile_running(void) {
    return (g_esp_run_flag != nullptr && g_esp_run_flag->load(std::memory_order_acquire) != 0) ? 1 : 0;
}
