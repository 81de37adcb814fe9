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
