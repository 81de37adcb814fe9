// Vector helpers of the orbit element conversion, the element conversion
// of a predicted inertial state and the satellite error model.
#pragma once
#include <cstdint>

double ESP_dot3(const double a[3], const double b[3]);
double ESP_norm3(const double a[3]);
void ESP_cross3(const double a[3], const double b[3], double out[3]);
// Unit vector; a zero vector gives -2147483648 in every component.
void ESP_uvector3(const double a[3], double out[3]);
// atan2 moved to 0 .. 2 pi.
double ESP_atan3(double y, double x);
// fmod by 2 pi moved to 0 .. 2 pi.
double ESP_modulo2pi(double x);
// Mean anomaly of a true anomaly.
double ESP_nu2M(double nu, double e);
// Greenwich mean sidereal angle (rad) of GPS (week, tow) plus leap seconds.
double ESP_gps2sidereal(double week, double tow, double leap);
// Radians to semicircles in -1 .. 1.
double ESP_rad2semicircle(double x);

// Error word of a prediction of the given age (s): F1 bits 0-5, F2 6-14,
// F3 15-24, F4 25-30; 0xFFFFFFFF when a figure exceeds its field.
uint32_t m_get_sv_error(double age);

// Elements (sqrt A in m^0.5, e, i0, omega, Omega0, M0 in semicircles) of an
// inertial state (km, km/s) at GPS (week, tow).
void ESP_ECI2Orb(const double position[3], const double velocity[3], int32_t tow, int32_t week,
                 int32_t leap, double elements[6]);
