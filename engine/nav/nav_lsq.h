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

struct SDB_SI_ENTRY;

// Zeroes the state, flags, masks, line-of-sight, residual and matrix
// fields; drift_sigma and the conversion fields keep their values.
void NAV_InitLsqStructure(NAV_VOLATILE* solution);
// The least-squares fix: position iterations with the RAIM exclusion loop,
// velocity, conversions. 0; the outcome is in the flags and masks.
int16_t NAV_LSq(NAV_VOLATILE* solution, const struct SDB_SI_ENTRY* const channels[16], uint16_t pos_mask,
                const double pos_weights[16], uint16_t vel_mask, const double vel_weights[16],
                const NavAidBlock* prior, uint16_t options);
// Iterated weighted least squares over [clock, x, y, z].
void NAV_LsqP_Calc(NAV_VOLATILE* solution, const struct SDB_SI_ENTRY* const channels[16], uint16_t pos_mask,
                   const double pos_weights[16], const NavAidBlock* prior, uint16_t options);
// Adds the altitude pseudo-measurement to cov_pos and rhs; h_out gets its
// row [0, -up].
void NAV_Lsq_AltAiding(NAV_VOLATILE* solution, double rhs[4], double alt_aid, double alt_weight, double h_out[4]);
// Sum of the x, y, z variances of cov_pos; horizontal_out and vertical_out:
// [0] position variance, [1] 0, [2] velocity variance.
double NAV_LSq_getCovariances(NAV_VOLATILE* solution, double horizontal_out[3], double vertical_out[3]);
// u^T P u with P the x/y/z block of the packed matrix.
double NAV_LSq_covProjectXYZ(const double cov[10], const double u[3]);
// Altitude-held fix on exactly three satellites: 0, or -1 when no starting
// point can be formed.
int16_t NAV_2DLSq(NAV_VOLATILE* solution, const struct SDB_SI_ENTRY* const channels[16], uint16_t pos_mask,
                  const double pos_weights[16], uint16_t vel_mask, const double vel_weights[16],
                  const NavAidBlock* prior);
// prior_out.pos := the mean of the three masked satellites moved to the
// altitude; 0, or -1 unless exactly three masked channels have an entry.
int16_t NAV_InitLsqP_2D(NavAidBlock* prior_out, const struct SDB_SI_ENTRY* const channels[16], double altitude,
                        uint16_t pos_mask);
// prior.pos := the current user position, prior.clock := 0.
void NAV_InitLsqP(NavAidBlock* prior);
// The channels of mask without those of excluded (mask AND NOT excluded).
static inline uint16_t NAV_MaskWithout(uint16_t mask, uint16_t excluded) {
    return (uint16_t)(mask & (uint16_t)~excluded);
}
