// Navigation state `NavState`: the fix's bit words, counters and filter
// state, read across the navigation task (satellite database, measurements,
// receiver manager, navigation). Reset by NAV_init_module and by the
// receiver manager's navigation stop.
#pragma once
#include <cstdint>

#include "nav_aiding.h"
#include "nav_lsq.h"

// `status` bits (cleared at the start of every epoch).
#define NAV_STATUS_POS_SOLVED   0x0001u
#define NAV_STATUS_VEL_SOLVED   0x0002u

// `mode` bits.
#define NAV_MODE_NO_FIX_YET     0x0001u
#define NAV_MODE_KALMAN         0x0002u
#define NAV_MODE_LSQ            0x0004u
#define NAV_MODE_DEAD_RECKONED  0x0008u
#define NAV_MODE_FIX_VALID      0x0010u
#define NAV_MODE_STATIC         0x0020u
#define NAV_MODE_STATIC_CONFIRMED 0x0040u
#define NAV_MODE_TUNNEL         0x0080u
#define NAV_MODE_FIX_OFF        0x4000u
#define NAV_MODE_FIRST_EPOCH    0x8000u

// `control` bits.
#define NAV_CONTROL_FIRST_FIX_PENDING 0x0020u
#define NAV_CONTROL_DR_ALLOWED        0x0040u
#define NAV_CONTROL_REACQ_PENDING     0x0080u
#define NAV_CONTROL_JUMP_CHECK        0x0100u
#define NAV_CONTROL_PLAUSIBILITY      0x0200u

// Reset values.
#define NAV_MODE_INITIAL        0x8005u
#define NAV_CONTROL_INITIAL     0x0320u
#define NAV_WAIT_LIMIT_INITIAL  60000u
#define NAV_ALT_MAX_INITIAL     2000u
#define NAV_ALT_MIN_INITIAL     (-60)

struct KF_STATE;   // Kalman filter state

typedef struct NAV_STATE {
    uint16_t status;
    uint16_t mode;
    uint16_t control;
    double pos_error;             // m^2
    double dop[9];                // GDOP, PDOP, HDOP, VDOP, TDOP; used HDOP, NDOP, EDOP, VDOP
    uint16_t used_mask;           // bit n = tracker channel n
    uint16_t raim_pos_excl;
    uint16_t raim_vel_excl;
    uint16_t preraim_pos_excl;
    uint16_t preraim_vel_excl;
    uint16_t svfail_mask;
    uint16_t n_used;
    uint16_t n_track;
    uint16_t n_vis;
    uint16_t n_track_ephe;
    uint16_t n_vis_untracked_ephe;
    uint16_t lgf_confidence;      // 0..10
    uint16_t epoch_count;         // saturating at 36000
    uint16_t wait_limit;          // epochs
    uint16_t fix_count;
    uint16_t kf_nofix_count;
    uint16_t dr_limit;            // epochs
    uint16_t dr_count;            // saturating at 65000
    uint16_t outage;
    uint16_t reacq_wait;
    int32_t last_fix_xyz[3];      // ECEF, whole metres
    int32_t pin_ref_xyz[3];
    uint32_t last_fix_epoch;      // chip epoch ms count
    uint16_t static_n;
    uint16_t static_epochs;
    uint16_t static_period_cnt;
    uint16_t static_period;
    uint16_t static_hold_cnt;
    int16_t north_move_cnt;
    int16_t east_move_cnt;
    double static_mean[3];        // ECEF, m
    double static_pos[3];
    double pin_vel_n;             // m/s
    double pin_vel_e;
    NavAidBlock aiding;
    int16_t fom;                  // 0..9
    int16_t quality;              // 0, 2, 4, 6, 8 or 10
    uint16_t jump_refusals;
    uint16_t alt_max;             // m
    int16_t alt_min;              // m
    uint16_t reported_mask;
    double alt_env_high;
    double alt_env_low;
    double alt_unc;               // m
    double resid_figure;
    double vel_figure;
    double pos_weight_var;        // variance the position weights stand for
    double vel_weight_var;        // variance the velocity weights stand for
    struct KF_STATE* kalman;      // null outside Kalman mode
    uint32_t nav_mode;            // 0 pedestrian, 1 generic
    int16_t tcxo_ppb;
    NAV_SVFAIL_TABLE svfail_table;
    int16_t accuracy_valid;       // bits of the seven accuracy figures
    double accuracy[7];
} NAV_STATE;

extern NAV_STATE NavState;

// NavState with every field at its reset value (aiding block zero).
void NAV_resetState(NAV_STATE* state);
