// Orbit mathematics of self-prediction: GPS time to sidereal angle and the
// inertial frame, the broadcast orbit, the force model (Earth gravity to
// degree and order 6, Moon, Sun, radiation pressure with Earth shadow) and
// the RKF 7(8) integrator. Pure computation on doubles; runs on the worker
// thread. Inertial frame: Earth-fixed axes rotated about z by the Greenwich
// mean sidereal angle. Positions in km, velocities in km/s (broadcast orbit
// in m and m/s). 3 x 3 matrices are stored column by column.
#pragma once
#include <atomic>
#include <cstdint>

// Ephemeris parameter vector (30 doubles); angles in radians.
enum {
    ESP_PAR_PRN = 1,
    ESP_PAR_TOE = 3,
    ESP_PAR_E = 4,
    ESP_PAR_I0 = 5,
    ESP_PAR_OMEGADOT = 6,
    ESP_PAR_SQRTA = 7,
    ESP_PAR_OMEGA0 = 8,
    ESP_PAR_W = 9,
    ESP_PAR_M0 = 10,
    ESP_PAR_AF0 = 11,
    ESP_PAR_AF1 = 12,
    ESP_PAR_AF2 = 13,
    ESP_PAR_TGD = 14,
    ESP_PAR_TOC = 15,
    ESP_PAR_DELTAN = 16,
    ESP_PAR_CRS = 17,
    ESP_PAR_CRC = 18,
    ESP_PAR_CUS = 19,
    ESP_PAR_CUC = 20,
    ESP_PAR_CIS = 21,
    ESP_PAR_CIC = 22,
    ESP_PAR_IDOT = 23,
    ESP_PAR_WEEK = 24,
    ESP_PAR_TOE2 = 25,
    ESP_PAR_IODC = 27,
    ESP_PAR_IODE = 28,
    ESP_PAR_FIT = 29,
    ESP_PAR_COUNT = 30
};

// Integrator state array: sun window, sun time, Sun (3), moon window, moon
// time, Moon (3).
enum {
    ESP_INTEG_SUN_WINDOW = 0,
    ESP_INTEG_SUN_TIME = 1,
    ESP_INTEG_SUN_POS = 2,
    ESP_INTEG_MOON_WINDOW = 5,
    ESP_INTEG_MOON_TIME = 6,
    ESP_INTEG_MOON_POS = 7,
    ESP_INTEG_COUNT = 10
};

// Results of the integrator and the propagation step.
enum {
    ESP_ORBIT_OK = 0,
    ESP_ORBIT_NOT_FINITE = -1,   // non-finite time, step or state
    ESP_ORBIT_STEP_LIMIT = -2,   // too many steps or a step too small
    ESP_ORBIT_ABORTED = -3       // the run flag was set
};

// Largest number of trial steps of one integrator call.
#define ESP_RKF78_MAX_STEPS 2000

// JD = 2444244.5 + 7 week + (tow + leap) / 86400; theta = IAU 1982 GMST;
// R (column by column) turns Earth-fixed into inertial.
void m_gps_to_sidereal(double week, double tow, double leap, double R[9], double* theta,
                       double* JD);

// Rate (rad/s of GPS time) of that sidereal angle at JD: the Earth's turn
// relative to the frame, for velocities between the two.
double m_sidereal_rate(double JD);

// Earth-fixed position (m) and, with mode 2, velocity (m/s) of the broadcast
// orbit at (week, tow). Clock terms are not applied.
void m_svpe(const double parameters[ESP_PAR_COUNT], double tow, double week, int mode,
            double position[3], double velocity[3]);

// Broadcast orbit turned inertial (km, km/s) at n epochs (tow[i], week[i]).
void m_cal_orb(const double parameters[ESP_PAR_COUNT], const double tow[], const double week[],
               double leap, int n, double position[][3], double velocity[][3]);

// A state (km, km/s) of the inertial frame, which turns about the pole of
// rotation, at (week, tow) turned into the frame that turns about the
// Earth-fixed z axis alone (the frame of broadcast-style elements), its
// velocity relative to axes turning at the broadcast Earth rate.
void m_inertial_about_z(double week, double tow, double leap, double pos[3], double vel[3]);

// Derivative (velocity, acceleration) of the inertial state at absolute GPS
// time t (week * 604800 + tow). The Sun and Moon positions passed are used
// when their window is not 0, else they are computed at t.
void m_acc_total(double t, const double state[6], double leap, int sv_class, double sun_window,
                 double moon_window, const double sun_pos[3], const double moon_pos[3],
                 double derivative[6]);

// Earth-fixed acceleration (km/s^2) of the non-spherical gravity terms.
void m_acc_nonsphere(const double r[3], double a[3]);

// Geocentric Sun (true equator and equinox of date) and Moon, km.
void m_sun_pos(double JD, double position[3]);
void m_moon_simple(double JD, double position[3]);

// Integrates state (km, km/s) from t0 to t1 (absolute GPS seconds), first
// trial step |h|. Returns ESP_ORBIT_OK, or a failure (state then undefined):
// non-finite values, more than ESP_RKF78_MAX_STEPS steps, or the run flag.
int m_refp60_rkf78_esp(double t0, double t1, double h, double state[6], double leap,
                       int sv_class, double integ[ESP_INTEG_COUNT]);

// One integrator call from week * 604800 + tow over step seconds.
int m_refp648_orbit_propagate_step(double tow, double week, const double position[3],
                                   const double velocity[3], double step, double leap,
                                   int sv_class, double integ[ESP_INTEG_COUNT],
                                   double new_position[3], double new_velocity[3]);

// Registers the run flag of the self-prediction record (0 running, -1
// stopping); nullptr forgets it. Called when the worker thread starts.
void ESP_Kavex_init(const std::atomic<int16_t>* run_flag);
// 1 when the registered run flag is set, else 0.
int m_volatile_running(void);
