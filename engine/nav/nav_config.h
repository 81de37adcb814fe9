// Algorithm configuration of navigation (CF_AL_data) with the user block
// that the engine's start-up defaults fill from the configuration.
#pragma once
#include <cstdint>

// User block, filled by USER_SDK_NAV_init.
typedef struct CF_AL_USER {
    uint16_t lgf_flags;       // 0x0001 force store of the last good fix, 0x0002 hide its time
    uint16_t first_fix_opt;   // bits 0-1 re-acquisition mode, bits 2-3 start mode
    double dr_speed_limit;    // m/s
    double dr_speed_decay;
    uint16_t dr_time_low;     // epochs
    uint16_t dr_time_high;
    uint16_t hdop_threshold;  // 0 off
    int16_t ura_limit;        // -1 off
} CF_AL_USER;

#define CF_AL_DEBUG_WORDS 16

typedef struct CF_AL_DATA {
    uint16_t sbas_mode;
    uint16_t aiding_flags;
    uint16_t prefilter;
    uint16_t raim_mode;
    uint16_t nav_algorithm;
    uint16_t post_filter;
    uint16_t min_soft_elev;
    uint16_t min_hard_elev;
    uint16_t allow_2d;
    uint16_t alt_aiding;
    uint16_t timeout_2d_start;
    uint16_t timeout_2d_reacq;
    uint16_t acq_mode;
    uint16_t sdb_flags;
    uint16_t tracker_dc;
    uint16_t search_dc;
    uint16_t lna_config;
    uint16_t channels;
    int16_t tcxo_ppb;
    int16_t tracker_dc_caps;
    CF_AL_USER user;
    uint16_t al_debug_msg[CF_AL_DEBUG_WORDS];  // 0x0603 kind 9
} CF_AL_DATA;

extern CF_AL_DATA CF_AL_data;

// Clears the record, sets its compiled defaults, lets USER_SDK_NAV_init
// overwrite the user block and builds the debug message from the result.
void CF_AL_init(void);

// Datum of the fix report (section echo 0x040C): ellipsoid and shift from
// WGS84. Index 1 is WGS84.
typedef struct CF_DA_DATA {
    double a;                 // semi-major axis, m
    double e2;                // first eccentricity squared
    double b;                 // semi-minor axis, m
    int16_t dx, dy, dz;       // shift from WGS84, m (ECEF)
    uint16_t index;
    char name[16];            // not terminated
} CF_DA_DATA;

extern CF_DA_DATA CF_DA_data;

// Zeroes the record with index 1 (WGS84).
void CF_DA_init(void);
// 1 when the ellipsoid can be used for a conversion: finite values, a
// between 6300 and 6400 km, 0 <= e2 < 0.01 and b = a * sqrt(1 - e2) to 1 m.
int CF_DA_isUsable(const CF_DA_DATA* d);

// Start-up defaults of the user block from the configuration (engine frame).
void USER_SDK_NAV_init(CF_AL_USER* user);
