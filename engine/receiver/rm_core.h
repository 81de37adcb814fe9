// Receiver manager core: the RF settings record, the engine run state and
// the events other modules raise into the receiver manager.
#pragma once
#include <cstdint>

typedef struct RM_RF_DATA {
    double sample_clock;      // Hz
    double ms_scale;          // millisecond scale factor (1.0 after reset)
    double doppler_per_hz;    // Doppler counts per hertz
    double hz_per_doppler;    // hertz per Doppler count
    uint16_t tcxo_ppb;        // TCXO frequency accuracy, ppb (0 not given)
    uint16_t tcxo_add_ppb;    // additional TCXO uncertainty, ppb
    int16_t sub_per_ms;       // sub-epoch counts per millisecond
    uint16_t rf_type;         // RF front-end type word
} RM_RF_DATA;

extern RM_RF_DATA RM_RF_data;
extern int16_t RM_EV_data;    // 0 initial, 1 stopped, 2 running

// Raised by time keeping after every accepted time update: the change of the
// chip epoch and the time jump (previous time minus new time, ms).
void RM_EV_timeUpdated(int32_t deltaEpoch, int32_t deltaTime);

// Entries the navigation task calls (receiver manager core).
#include "qbp_msg.h"

void RM_init(void);
// One track epoch, after measurement intake and the fix.
void RM_processDataTrack(void);
void RM_processDataAcqSuccess(QbpMsg* msg);      // 0x0204
void RM_processDataAcqFailure(QbpMsg* msg);      // 0x0205
void RM_processConfigDynamics(void);             // 0x0402, after the dynamics record
void RM_processConfigControl(QbpMsg* msg);       // 0x0408
void RM_processConfigVersion(QbpMsg* msg);       // 0x0409
void RM_processNvdataLgf(QbpMsg* msg);           // 0x0701
void RM_processFshLgf(QbpMsg* msg);              // 0x0407
void RM_processControlRtcRead(QbpMsg* msg);      // 0x070B
void RM_processEspStatusQuery(QbpMsg* msg);      // 0x0812
// Chip's stop and start notices 0x0802 and 0x0809: payload word 0.
void RM_EV_handleInfoStopGW(uint16_t word);
void RM_EV_handleInfoStartGW(uint16_t word);

// Stops navigation when it runs (run state 2 -> 1 with the reset sequence).
void RM_EV_handleControlStop(void);
// The full reset of engine state at a navigation stop.
void RM_EV_navigationStop(void);
// Erase/clear mask of a control request or of the assistance feature.
void RM_IM_process_control(uint32_t mask);
// Offers the selected last good fix's position, time and clock offset.
void RM_IM_process_LGFdata(void);
// RF settings: reset, and fill from the version section 0x0409.
void RM_RF_init(void);
void RM_RF_config(QbpMsg* msg);

// Acquisition life cycle: init (as stop), stop (reset `RM_AQ_data`), start-up
// searches at the engine start, and the clock estimator's uncertainty change
// (Hz; above 0 asks for a re-check of the searches).
void RM_AQ_init(void);
void RM_AQ_stop(void);
void RM_AQ_startup(void);
void RM_AQ_updateXo(int16_t uncertaintyIncrease);
