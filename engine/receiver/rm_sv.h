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
// Satellite direction record.
typedef struct RM_SV_DIRECTION {
    int16_t azimuth;          // mrad
    int16_t elevation;        // mrad
    double range;             // m
} RM_SV_direction;
// List index (0 for SBAS) with the direction, or 0xFFFE when none.
uint16_t RM_SV_get_SatelliteDirection(uint16_t prn, RM_SV_direction* out);
// Ionospheric and tropospheric delay of the PRN, m.
double RM_SV_get_iono(uint16_t prn);
double RM_SV_get_tropo(uint16_t prn);
// out = a - b (three components); returns its length, m.
double RM_SV_RangeCalc(double* out, const double* a, const double* b);
