// Entries of the assistance and ephemeris-prediction features that the
// engine frame calls at start and stop. Their entry tables (EETP_interface,
// ESP_interface) are declared with the storable application (sapp.h), the
// assistance table and AGPS_activate in agps_interface.h.
#pragma once
#include <cstdint>

#include "agps_interface.h"

// Extended ephemeris: fills EETP_interface.
void EETP_activate(void);
// Self-prediction: takes the days through USER_SDK_ESP_init and fills
// ESP_interface.
void ESP_activate(void);
// Self-prediction subsystem: task "ESP" and its worker thread.
void Init_Subsystem_ESP(void);
void Stop_Subsystem_ESP(void);

// Setup record that ESP_activate hands to USER_SDK_ESP_init.
typedef struct ESP_USER_SETUP {
    uint32_t days;   // preloaded 3
} ESP_USER_SETUP;

// Start-up defaults of the self-prediction feature (engine frame).
void USER_SDK_ESP_init(ESP_USER_SETUP* setup);
uint16_t ESP_getPriority(void);
