// Power control and duty cycling: interval navigation, acquisition duty
// cycling and tracker duty cycling.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Interval flags.
#define RM_PC_IT_FIX 0x0001u          // a fix was obtained in this window
#define RM_PC_IT_WINDOW 0x0002u       // the window has started
#define RM_PC_IT_EPHE 0x0004u         // ephemeris collection requested
// Tracker flags.
#define RM_PC_TR_ON 0x0001u           // tracker duty cycling on
#define RM_PC_TR_OUTSTANDING 0x0002u  // command 14/15 not yet confirmed
#define RM_PC_TR_SEARCHING 0x0004u    // searches are running
#define RM_PC_TR_INFO 0x0008u         // a duty-cycling info message arrived

// Tracker duty-cycling debug message 0x0603 sub-id 34.
#define RM_PC_DEBUG_WORDS 12
#define RM_PC_DBG_W_REASONS 4
#define RM_PC_DBG_W_INFO 5
#define RM_PC_DBG_W_REFRESH 6
#define RM_PC_DBG_W_POWER_ON 7
#define RM_PC_DBG_W_SATS 8
#define RM_PC_DBG_W_EPHE 9
#define RM_PC_DBG_W_THRESHOLD 10
#define RM_PC_DBG_W_PDOP 11

typedef struct RM_PC_DATA {
    uint16_t dutycycle;
    uint16_t power_state;     // 9 after init, 2 asleep, 4 stopped
    uint16_t it_flags;
    uint32_t first_fix_time;  // GPS seconds
    uint32_t window_start;    // GPS seconds
    uint32_t ephe_request_time;
    uint32_t min_ephe_validity;   // s, 0xFFFFFFFF when no ephemeris
    uint16_t tracker_flags;
    uint16_t info;            // payload word 0 of the latest 0x0813/0x0814
    uint16_t prev_info;
    uint16_t resend_count;
    uint16_t last_code;       // 14 or 15, 0 when confirmed
    uint16_t last_value;
    uint16_t refresh_count;
    uint16_t power_on_time;
    uint16_t fix_count;
    uint16_t debug_msg[RM_PC_DEBUG_WORDS];
    uint32_t blocked_mask;    // GPS PRNs refused by acquisition duty cycling
    uint32_t granted_mask;    // GPS PRNs granted in this period
    uint16_t sbas_epochs;
    uint16_t gps_epochs;
} RM_PC_DATA;

extern RM_PC_DATA RM_PC_data;
// Search period in track epochs by `lgf_confidence` (0 ... 10; entry k + 1
// ends the granting period of k).
extern const uint16_t SEDC_time[12];

// What the tracker duty-cycling decision looks at in an epoch.
typedef struct RM_PC_NAVSTATE {
    uint16_t sats;            // GPS satellites tracked and reported in the fix
    uint16_t sats_ephe;       // of those, with more than 7169 s of ephemeris left
    uint16_t threshold;       // dB-Hz
    uint16_t pdop;
    double pdop_value;
} RM_PC_navstate;

void RM_PC_init(void);
void RM_PC_Start(void);
// Per track epoch, from the receiver manager's epoch work.
void RM_PC_trackHandler(void);
// Tracker duty-cycling notices 0x0813 and 0x0814.
void RM_PC_processTrackerDutyCyclingInfo(QbpMsg* msg);
// Interval navigation, after the epoch's reports.
void RM_PC_IT_update(void);

// Acquisition duty cycling: 1 when the PRN may be searched now.
uint16_t RM_PC_isAcqEnabled(uint16_t prn);
void RM_PC_acqTrackHandler(void);
// 0: searches finished, 1: searches running.
void RM_PC_setSearchState(uint16_t state);

void RM_PC_set_dutycycle(uint16_t value);
void RM_PC_sleep(void);
void RM_PC_powerSleep(void);
void RM_PC_stop(void);
uint16_t RM_PC_checkStatus(uint16_t bits);
void RM_PC_update(void);

void RM_PC_IT_UpdateEpheCollectionRequest(uint32_t now);
void RM_PC_IT_SendSleep(void);
void RM_PC_IT_SendNVLGF(uint32_t now);

void RM_PC_tracker_dc_update(void);
void RM_PC_tracker_dc_get_navstate(RM_PC_navstate* out);
void RM_PC_tracker_dc_switch_on(const RM_PC_navstate* record, uint16_t bit);
void RM_PC_tracker_dc_switch_off(uint16_t bit);
// 1 when the power-on time changed.
uint16_t RM_PC_tracker_dc_update_power_on_time(uint16_t counter, uint16_t target);
void RM_PC_tracker_dc_send_cmd(uint16_t code, uint16_t value);
void RM_PC_tracker_dc_resend_cmd(void);
void RM_PC_tracker_dc_complete_cmd(uint16_t info);
