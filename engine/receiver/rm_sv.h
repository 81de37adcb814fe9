// Satellite visibility: the events other modules raise.
#pragma once
#include <cstdint>

// The user position changed.
void RM_SV_PositionEventHandler(void);

// The satellite gained a usable ephemeris (satellite database).
void RM_SV_EphemerisEventHandler(uint16_t prn);
// The satellite lost its ephemeris (or almanac).
void RM_SV_LostEphemerisEventHandler(uint16_t prn);
// PRN mask (bit PRN - 1) of the satellites predicted visible.
uint32_t RM_SV_get_vis_sats_mask(void);
// Search planning: re-plan the PRN's search after its data changed.
void RM_AQ_checkAndUpdate(uint16_t prn);
