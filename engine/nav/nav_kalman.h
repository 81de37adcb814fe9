// Kalman filter of the fix: eight-state error model (north, east, up position
// and velocity, clock and drift) with a U-D factorised covariance, scalar
// pseudorange and Doppler updates, altitude and heading holds.
#pragma once
#include <cstdint>

#include "nav_geometry.h"
#include "nav_lsq.h"
#include "sdb_si.h"
#include "ud_up.h"
#include "ud_uv.h"

// Packed symmetric 8x8 matrix: upper triangle by columns, element (i, j),
// 1 <= i <= j <= 8, at i + j(j - 1)/2 - 1.
#define KF_N 8
#define KF_PACKED 36
#define KF_IDX(i, j) ((i) + (j) * ((j) - 1) / 2 - 1)

// Error-state order.
enum { KF_X_PN = 0, KF_X_VN, KF_X_PE, KF_X_VE, KF_X_PU, KF_X_VU, KF_X_CLK, KF_X_DRIFT };

// `NavState` `control` bit: filter updates allowed.
#define NAV_CONTROL_KF_UPDATE 0x0002u

// Results of KF_KalmanMain.
#define KF_RESULT_FULL 0x33
#define KF_RESULT_HOLD 0x11

// Process-noise table: S_h, S_v, S_f, S_g.
typedef struct KF_NOISE {
    double s_h;
    double s_v;
    double s_f;
    double s_g;
} KfNoise;

typedef struct KF_CONFIG {
    uint16_t hold_when_slow;  // 1: keep the position when slow
    uint16_t zero;
    const KfNoise* noise;
    const KfNoise* noise_static;   // while `mode` 0x0040 (static confirmed)
} KfConfig;

extern const KfNoise kf_processnoise_defaults;
extern const KfNoise kf_processnoise_highppb;
extern const KfNoise kf_processnoise_ped;
extern const KfNoise kf_processnoise_dp;
extern const KfConfig KF_config_GENERIC;
extern const KfConfig KF_config_GENERIC_HIGHPPB;
extern const KfConfig KF_config_PEDESTRIAN;

typedef struct KF_STATE {
    double pos[3];            // ECEF, m
    double vel[3];            // ECEF, m/s
    double lat, lon, alt;     // rad, rad, m
    double vel_n, vel_e, vel_u;
    double speed;             // horizontal, m/s
    double clock;             // m; predicted pseudorange = range - clock
    double drift;             // m/s
    double drift_sigma;
    int32_t skip_count;       // consecutive epochs without an update
    int32_t weak_score;       // >= 0
    double cov[KF_PACKED];    // packed P
    const KfConfig* config;
} KfState;

// Measurement set of one filter epoch, kept in the storage of the
// least-squares solution record. A pair: one satellite (pseudorange and
// Doppler) or one hold pseudo-measurement.
typedef struct KF_MEAS_SET {
    double q[9];              // process-noise increments
    uint16_t clock_mask;      // bit p: pair p has the clock and drift partials
    double rows[16][3];       // north, east, up
    double R[32];             // range-type, rate-type variance per pair
    double z[32];
    double x[KF_N];
    uint32_t n_pairs;
} KfMeasSet;

static_assert(sizeof(KfMeasSet) <= sizeof(NAV_VOLATILE), "measurement set fits the solution record");

extern KfState KF_state;

// Initialises the state record from the least-squares fix; clock3: clock,
// drift and drift_sigma of the solution.
KfState* KF_InitKalman(uint32_t nav_mode, int16_t tcxo_ppb, const UD_position* position, const UD_velocity* velocity,
                       const double clock3[3]);
// 0, or -1 (nothing changed) for a nav_mode above 1.
int16_t KF_configure(KfState* state, uint32_t nav_mode, int16_t tcxo_ppb);
// One filter epoch: KF_RESULT_FULL, KF_RESULT_HOLD or 0 (no update).
// meas_storage: at least sizeof(KfMeasSet) bytes (NAV_volatile), overwritten.
// dt_ms: chip time since the newest time-history entry, ms.
int16_t KF_KalmanMain(KfState* state, void* meas_storage, const SDB_SI_entry* const channels[16], double dt_ms,
                      NavResidualSet* residual_set);
// clock := clock - *correction; the new clock.
double KF_AdjustClock(KfState* state, const double* correction);
// Position variance; horizontal_out / vertical_out (3 doubles each) may be null.
double NAV_KF_getCovariances(const KfState* state, double* horizontal_out, double* vertical_out);

// Steps of KF_KalmanMain.
double KF_PropKalmanState(KfState* state, double dt_ms);
void KF_ProcessNoise(const KfNoise* table, double T, double q[9]);
void KF_CovProp(double cov[KF_PACKED], const double q[9], double T);
// Number of satellite pairs written.
uint32_t KF_MeasResiduals(KfMeasSet* set, const SDB_SI_entry* const channels[16], const NavResidualSet* residual_set,
                          uint16_t pr_keep, uint16_t dr_keep, const double pos[3]);
void KF_AddAltitudeHold(KfMeasSet* set, const KfState* state);
void KF_AddHeadingHold(KfMeasSet* set, const KfState* state);
// 0, or -1 when a pivot is not positive (P not positive definite).
int16_t KF_CovToUD(const double cov[KF_PACKED], double ud[KF_PACKED]);
void KF_UD_MeasUpdate(double ud[KF_PACKED], KfMeasSet* set);
void KF_UDToCov(const double ud[KF_PACKED], double cov[KF_PACKED]);
// 0, or -1 when the correction is not finite (state unchanged).
int16_t KF_UpdateState(KfState* state, const KfMeasSet* set, const NavLocalFrame* frame, NavResidualSet* residual_set,
                       int16_t alt_hold);
