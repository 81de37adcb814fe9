// Vector helpers, element conversion and satellite error model (being filled in).
#include "esp_util.h"

double ESP_dot3(const double*, const double*) { return 0; }
double ESP_norm3(const double*) { return 0; }
void ESP_cross3(const double*, const double*, double out[3]) { out[0] = out[1] = out[2] = 0; }
void ESP_uvector3(const double*, double out[3]) { out[0] = out[1] = out[2] = 0; }
double ESP_atan3(double, double) { return 0; }
double ESP_modulo2pi(double) { return 0; }
double ESP_nu2M(double, double) { return 0; }
double ESP_gps2sidereal(double, double, double) { return 0; }
double ESP_rad2semicircle(double) { return 0; }
uint32_t m_get_sv_error(double) { return 0; }
void ESP_ECI2Orb(const double*, const double*, int32_t, int32_t, int32_t, double elements[6]) {
    for (int i = 0; i < 6; ++i) elements[i] = 0;
}
