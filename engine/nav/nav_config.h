// Configuration records of the engine, filled from the storage's section
// echoes by the configuration receivers (all run in the navigation task),
// and the start-up ordering `CF_CO_data` that asks for the sections and
// then for the stored ephemerides and almanacs one satellite at a time.
// Every receiver checks the echo's length before it reads a field; an echo
// too short for its fields changes nothing.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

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

// The tracker channel count of a track message (12 or 16 by its length).
// A count seen in the track messages (MP_channelCountDetected) wins over
// the one a version section names; the first disagreement of an engine run
// is traced.
void CF_AL_takeTrackChannels(uint16_t channels);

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

// Dynamics (section 1, echo 0x0402).
typedef struct CF_DY_DATA {
    uint16_t word0;           // stored; no reader
    uint16_t max_speed;       // m/s
    uint16_t word2;           // stored; no reader
    uint16_t max_vspeed;      // m/s
    uint16_t word4;           // stored; no reader
    uint16_t max_hacc;        // m/s^2
    uint16_t max_alt;         // m
    int16_t min_alt;          // m
    uint16_t spare;
    uint16_t min_cn0;         // dB-Hz
} CF_DY_DATA;

// Position pinning (section 17, echo 0x040E).
typedef struct CF_PP_DATA {
    double pos_threshold;     // m
    double vel_threshold;     // m/s
    uint16_t update_timeout;  // epochs
    uint16_t deep_mode_delay; // epochs, 0 never
} CF_PP_DATA;

// Interval navigation (section 28, echo 0x0417).
typedef struct CF_IT_DATA {
    uint16_t control;
    uint32_t sleep_time;
    uint16_t fix_time;
    uint16_t wait_time;
} CF_IT_DATA;

// Real-time-clock calibration (section 29, echo 0x0418).
typedef struct CF_RC_DATA {
    uint16_t enable;
    uint16_t interval;
} CF_RC_DATA;

// `CF_CL_data` bit: no fix is computed.
#define CF_CL_NO_FIX 0x0001u

// Start-up ordering.
#define CF_CO_INIT_WORDS 23
#define CF_CO_INIT2_WORDS 13
#define CF_CO_P2P_WORDS 14
// `flags`.
#define CF_CO_DATUM_RECEIVED 0x0001u
#define CF_CO_REQUESTS_SENT  0x0002u
#define CF_CO_ITEM_PENDING   0x0004u

typedef struct CF_CO_DATA {
    uint16_t init_request[24];                // the section-list request
    uint16_t p2p_request[CF_CO_P2P_WORDS];    // the request of one stored item
    uint16_t flags;
    uint32_t eph_read_mask;   // bit PRN - 1
    uint32_t alm_read_mask;
    uint32_t eph_erase_mask;
    uint32_t alm_erase_mask;
} CF_CO_DATA;

extern CF_DY_DATA CF_DY_data;
extern int16_t CF_AN_data;    // antenna cable delay, ns
extern uint16_t CF_CL_data;
extern CF_PP_DATA CF_PP_data;
extern CF_IT_DATA CF_IT_data;
extern CF_RC_DATA CF_RC_data;
extern CF_CO_DATA CF_CO_data;

// The section-list request (constant) and the port-list request (its
// payload length set to the hosted port count plus 3 before each send).
extern const uint16_t CF_CO_initConfigMessage[CF_CO_INIT_WORDS];
extern uint16_t CF_CO_initConfigMessage2[CF_CO_INIT2_WORDS];

void CF_DY_init(void);
void CF_PP_init(void);
void CF_AN_init(void);
void CF_CO_init(void);
void CF_CL_init(void);
void CF_IT_init(void);
void CF_RC_init(void);

void CF_DY_processConfigMessage(QbpMsg* msg);
void CF_AL_processConfigMessage(QbpMsg* msg);
void CF_AN_processConfigMessage(QbpMsg* msg);
void CF_CL_processConfigMessage(QbpMsg* msg);
// An ellipsoid that is not usable (CF_DA_isUsable) keeps the previous datum.
void CF_DA_processConfigMessage(QbpMsg* msg);
void CF_PP_processConfigMessage(QbpMsg* msg);
void CF_IT_processConfigMessage(QbpMsg* msg);
void CF_RC_processConfigMessage(QbpMsg* msg);

// Storage start notices 0x0806 and 0x0807.
void CF_CO_AppMsgHandler(uint16_t id);
// Peer-to-peer answer 0x0218. A PRN outside 1 to 32 stores nothing.
void CF_CO_p2pMessageHandler(QbpMsg* msg);
// Sends the next item request unless one is outstanding.
void CF_CO_P2POrder(void);
