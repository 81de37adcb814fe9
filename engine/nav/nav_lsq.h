// Least-squares position solution: the aiding block, the prior of the
// solution, held in the navigation state.
#pragma once
#include <cstdint>

typedef struct NAV_AID_BLOCK {
    double pos[3];            // predicted ECEF position, m
    double vel[3];            // predicted ECEF velocity, m/s
    double clock;             // prior clock term, m
    double drift;             // prior clock drift, m/s
    double drift_unc;         // its uncertainty, m/s
    double alt_aid;           // altitude of the altitude pseudo-measurement, m
    double climb_aid;         // vertical speed of the climb-rate pseudo-measurement, m/s
    double alt_weight;
    double climb_weight;
    double hor_cov[3];        // position variance, position-velocity covariance, velocity variance
    double ver_cov[3];
} NavAidBlock;

// Solution flags (`flags` of the solution record).
#define LSQ_F_POS_OK       0x0001u
#define LSQ_F_POS_FAIL     0x0002u
#define LSQ_F_ALT_AIDED    0x0004u
#define LSQ_F_RAIM_FAIL    0x0008u
#define LSQ_F_2D           0x0010u
#define LSQ_F_VEL_OK       0x0100u
#define LSQ_F_VEL_FAIL     0x0200u
#define LSQ_F_CLIMB_AIDED  0x0400u
#define LSQ_F_HAVE_LLA     0x1000u
#define LSQ_F_HAVE_TRIG    0x2000u
#define LSQ_F_HAVE_NEU     0x4000u

// Options word of the least-squares solution.
#define LSQ_OPT_POS          0x0001u
#define LSQ_OPT_POS_RAIM     0x0002u
#define LSQ_OPT_ALT_AID_3    0x0004u
#define LSQ_OPT_VEL          0x0010u
#define LSQ_OPT_CLIMB_AID_3  0x0040u
#define LSQ_OPT_CONV_LLA     0x0100u
#define LSQ_OPT_CONV_TRIG    0x0200u
#define LSQ_OPT_CONV_NEU     0x0400u
#define LSQ_OPT_INIT_POS     0x1000u
#define LSQ_OPT_INIT_VEL     0x2000u
#define LSQ_OPT_ALT_AID_ALL  0x4000u

// Solution record of the least-squares fix. Packed symmetric 4x4 matrices:
// lower triangle by rows, element (i, j), i >= j, at i(i+1)/2 + j; index 0
// the clock (drift) term, 1-3 x, y, z.
typedef struct NAV_VOLATILE {
    double pos[3];            // ECEF, m
    double vel[3];            // ECEF, m/s
    double clock;             // m; predicted pseudorange = range - clock
    double drift;             // m/s
    double drift_sigma;
    double lat, lon, alt;     // rad, rad, m (LSQ_F_HAVE_LLA)
    double vel_n, vel_e, vel_u;   // m/s (LSQ_F_HAVE_NEU)
    double ground_speed;
    double cos_lat, cos_lon, sin_lat, sin_lon;   // LSQ_F_HAVE_TRIG
    uint16_t flags;
    double los[16][3];        // unit vector receiver -> satellite, ECEF
    double sv_cross[136];     // packed 16x16 matrix of the RAIM test
    uint16_t excl_pos;
    double res_pos[16];       // m
    double cov_pos[10];
    uint16_t excl_vel;
    double res_vel[16];       // m/s
    double cov_vel[10];
    double alt_sens;
} NAV_VOLATILE;

extern NAV_VOLATILE NAV_volatile;

// Conversions of the solution selected by the options (geodetic position,
// sines and cosines, north/east/up velocity); 0.
int16_t NAV_LSqConv(NAV_VOLATILE* solution, uint16_t options);
