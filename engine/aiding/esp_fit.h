// Broadcast orbit fit: the velocity at the end of a four-hour arc of the
// broadcast orbit for which the force model, integrated backwards, follows
// the broadcast radius (secant Levenberg-Marquardt least squares).
#pragma once
#include "esp_orbit.h"

#define ESP_FIT_MAX_EPOCHS 17
// Largest number of tenfold damping increases of one damped step.
#define ESP_FIT_MAX_DAMPING 60

// Stop codes of the fit.
enum {
    ESP_FIT_RUNNING = 0,
    ESP_FIT_GRADIENT = 1,        // gradient small
    ESP_FIT_STEP = 2,            // step small
    ESP_FIT_ITERATIONS = 3,      // iteration limit
    ESP_FIT_BAD_START = -1,      // start value not finite
    ESP_FIT_BAD_RESIDUAL = -2,   // residual not finite
    ESP_FIT_INFINITE = -5,       // infinite F, A or g
    ESP_FIT_BAD_JACOBIAN = -6,   // Jacobian not finite
    ESP_FIT_DAMPING = -7,        // damped matrix never factorised
    ESP_FIT_NO_STATE = -8        // m_cal_vel: no finite state (no prediction)
};

// Residual context: the broadcast inertial positions of the arc.
typedef struct ESP_FIT_ARC {
    int n;                                   // epochs (<= ESP_FIT_MAX_EPOCHS)
    double position[ESP_FIT_MAX_EPOCHS][3];  // broadcast inertial, km
    double t_end;                            // absolute GPS time of epoch n
    double dt;                               // epoch spacing, s
    double leap;
    int sv_class;
    double sun_window, moon_window;
} ESP_FIT_ARC;

// Diagnostics of the fit.
typedef struct ESP_FIT_INFO {
    double F, g_inf, h_norm, mu_rel;
    int iterations;  // k - 1
    int stop;
} ESP_FIT_INFO;

// Residuals f (arc->n values) of the end velocity x; both give identical
// values. Returns 0, or non-zero when the integration failed (f then NaN).
int m_refp72_predorbit_fit_delta(const ESP_FIT_ARC* arc, const double x[3], double f[]);
int m_predorbit_fit_delta(const ESP_FIT_ARC* arc, const double x[3], double f[]);
// Residuals and F = f'f / 2; returns 0, ESP_FIT_BAD_RESIDUAL or ESP_FIT_INFINITE.
int m_checkfJ_cv(const ESP_FIT_ARC* arc, const double x[3], double f[], double* F);
// The fit from x0; x gets the last accepted value; returns the stop code.
int m_refp1_smarquardt_cv(const ESP_FIT_ARC* arc, const double x0[3], double x[3],
                          ESP_FIT_INFO* info);
// Damped step (A + mu I) h = -g; mu is raised tenfold while the Cholesky
// factorisation fails or is ill-conditioned. Returns 0, or ESP_FIT_DAMPING.
int m_geth(const double A[9], const double g[3], double* mu, double h[3]);
// 3 x 3 linear solve by LU with partial pivoting (column-major A).
void m_mldivide(const double A[9], const double b[3], double x[3]);
// Reciprocal 1-norm condition estimate of a 3 x 3 matrix (column-major).
double m_rcond(const double A[9]);
// Vector p-norm; p = INFINITY gives the largest magnitude.
double m_genpnorm(const double* x, int n, double p);

// Fit of the velocity at the end of the arc toe - 7200 .. toe + 7200.
// Outputs: broadcast inertial position and fitted velocity at the last epoch,
// its time (not reduced to the week) and week, and the Earth-fixed position
// (m) and velocity (m/s). Returns the stop code, or ESP_FIT_NO_STATE when the
// state is not finite (no prediction). integ is overwritten.
int m_cal_vel(double spacing, const double parameters[ESP_PAR_COUNT], double leap, int sv_class,
              double sun_window, double sun_cache, double moon_window, double moon_cache,
              double position[3], double velocity[3], double ef_position[3],
              double ef_velocity[3], double* time, double* week,
              double integ[ESP_INTEG_COUNT]);
