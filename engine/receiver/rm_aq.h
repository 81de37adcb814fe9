// Acquisition search planning: which GPS PRNs the chip searches, with which
// Doppler and code-phase windows, sensitivity and priority, and which
// pending searches and tracking channels it drops.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "rm_sv.h"

// Search state word bits (one word per GPS PRN, index PRN - 1).
#define RM_AQ_ST_FULL_RANGE 0x8000u   // next search without code-phase prediction
#define RM_AQ_ST_PENDING 0x4000u      // request sent, no result yet
#define RM_AQ_ST_RESEARCH 0x2000u     // tracked PRN searched again
#define RM_AQ_ST_REACQ 0x1000u        // last sensitivity from the re-acquisition table
#define RM_AQ_ST_STEP_SHIFT 8         // bits 8-11: step of the last search
#define RM_AQ_ST_PRED_STEP_SHIFT 4    // bits 4-7: step of the last predicted search
#define RM_AQ_ST_FAIL_IDX 0x000Fu     // bits 0-3: index into the failure Doppler list
#define RM_AQ_ST_INITIAL 0x4444u

// Event word bits.
#define RM_AQ_EV_XO 0x2000u           // clock uncertainty grew
#define RM_AQ_EV_DB 0x4000u           // satellite database event

typedef struct RM_AQ_DATA {
    uint16_t state[32];
    uint16_t event;
    uint16_t tunnel;          // one bit per epoch, newest in bit 15: no usable channel
    uint16_t bg_control;      // bit 0: background searches allowed
    uint32_t bg_mask;         // background search outstanding (bit PRN - 1)
    uint32_t bg_cycle;        // background search given in this cycle
} RM_AQ_DATA;

extern RM_AQ_DATA RM_AQ_data;

// Code-phase request of a search: the chip epoch pair, then the predicted
// code phase (1/64 chip counted down from 65472), milliseconds to the next
// data-bit edge (0x7FFF unknown) and window half-width (0xFFFF unknown).
typedef struct RM_AQ_CODE_PHASE {
    uint32_t epoch_ms;
    uint32_t epoch_sub;
    uint16_t code_phase;
    uint16_t bit_edge_ms;
    uint16_t window;
} RM_AQ_codePhase;

// The satellite predictions search planning and power control use; they
// lead to the visibility module, tests may point them at scripted ones.
typedef struct RM_AQ_SV_CALLS {
    uint32_t (*vis_sats_mask)(void);
    uint32_t (*vis_validity_mask)(void);
    // List index or 0xFFFE; out[0] Doppler (mHz), out[1] its uncertainty.
    uint16_t (*doppler)(uint16_t prn, int32_t* out);
    uint16_t (*direction)(uint16_t prn, RM_SV_direction* out);
    // 1 or 0xFFFE.
    uint16_t (*peek_direction)(uint16_t prn, RM_SV_direction* out);
    // 1 or 0xFFFE.
    uint16_t (*code_phase)(uint16_t prn, RM_AQ_codePhase* request);
    void (*clear_relative_pred)(void);
    // Doppler (mHz) at a GPS time, 0x7FFFFFFF when none.
    int32_t (*scheduled_doppler)(uint16_t prn, uint16_t week, uint32_t tow_ms);
} RM_AQ_SV_CALLS;

extern RM_AQ_SV_CALLS RM_AQ_sv;
// The entries leading to the visibility module.
extern const RM_AQ_SV_CALLS RM_AQ_svDefault;

// Tables.
extern const uint16_t AQ_dopplerUncertainties[16];
extern const uint16_t AQ_codephaseUncertainties[16];
extern const uint16_t AQ_sensitivities[16];
extern const uint16_t AQ_reacqSensitivities[16];
extern const uint16_t AQ_failureDopplerUncList[16];

// 1 in the hot regime (valid fix, or a fix held before and fewer than 185
// epochs since the last measured one), 0 in the cold one.
int RM_AQ_isHot(void);

void RM_AQ_setSearch(uint16_t prn);
void RM_AQ_setSearchCodephaseParameters(QbpMsg* request, uint16_t prn);
uint16_t RM_AQ_getSearchPriority(uint16_t prn);
uint16_t RM_AQ_getSearchDopplerUnc(uint16_t prn);
uint16_t RM_AQ_getSensitivityId(uint16_t dopplerUncHz, uint16_t windowHalfWidth);
uint16_t RM_AQ_getSensitivity(uint16_t prn, uint16_t dopplerUncHz, uint16_t windowHalfWidth);
uint32_t RM_AQ_getAcqGpsMask(void);
uint32_t RM_AQ_getDeepSensitivityMask(void);

// Per track epoch, from the receiver manager's epoch work.
void RM_AQ_trackHandler(void);
// Acquisition success 0x0204 / failure 0x0205, after measurement intake.
void RM_AQ_acqSuccessHandler(void);
void RM_AQ_acqFailureHandler(void);

// Runs the pending search-plan update when an event asks for one.
void RM_AQ_processEvents(void);
// Re-plans the searches whose window no longer fits; 1 while assisted
// acquisition plans the searches, else 0.
uint16_t RM_AQ_checkAndUpdateAll(void);
void RM_AQ_restartSearch(void);
void RM_AQ_defaultGpsSearch(uint32_t mask);
void RM_AQ_backgroundInit(void);
void RM_AQ_bgUpdate(uint16_t kind);
void RM_AQ_setBgSearch(uint16_t prn, uint16_t step);
void RM_AQ_tunnelExitUpdate(void);
// 1 when the tunnel exit restarted every search.
uint16_t RM_AQ_tunnelExitTrigger(uint16_t fromTrack);
