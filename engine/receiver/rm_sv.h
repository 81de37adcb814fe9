// Satellite prediction of the receiver manager: the visibility list of the
// GPS satellites above the horizon with their direction, range, Doppler and
// its uncertainty, code phase and bit-edge prediction, ionospheric and
// tropospheric delays, and the events other modules raise.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Result codes of the list functions (0-15: list index).
#define RM_SV_BAD_PRN 0xFFFBu
#define RM_SV_BELOW_HORIZON 0xFFFCu
#define RM_SV_NO_ORBIT 0xFFFDu
#define RM_SV_NONE 0xFFFEu
#define RM_SV_LIST_FULL 0xFFFFu
// `RM_SV_get_scheduled_doppler` without a prediction.
#define RM_SV_NO_DOPPLER 0x7FFFFFFF
// Reference status bits.
#define RM_SV_REF_HELD 0x0080u
#define RM_SV_REF_EDGE_KNOWN 0x0040u

// The user position changed.
void RM_SV_PositionEventHandler(void);
// The time was set: the validity stamp checks.
void RM_SV_TimeEventHandler(void);

// The satellite gained a usable ephemeris (satellite database).
void RM_SV_EphemerisEventHandler(uint16_t prn);
// The satellite lost its ephemeris (or almanac).
void RM_SV_LostEphemerisEventHandler(uint16_t prn);
// Returns its argument.
uint16_t RM_SV_AlmanacEventHandler(uint16_t x);
// PRN mask (bit PRN - 1) of the satellites predicted visible.
uint32_t RM_SV_get_vis_sats_mask(void);
// PRN mask of the satellites with an orbit at the last computation.
uint32_t RM_SV_get_vis_validity_mask(void);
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
// 1 with the direction straight from the position cache, or 0xFFFE.
uint16_t RM_SV_peek_SatelliteDirection(uint16_t prn, RM_SV_direction* out);
// List index or 0xFFFE; out[0] predicted Doppler (mHz), out[1] its
// uncertainty (zero when none).
uint16_t RM_SV_get_doppler(uint16_t prn, int32_t* out);
// Doppler (mHz) at a GPS time, or 0x7FFFFFFF.
int32_t RM_SV_get_scheduled_doppler(uint16_t prn, uint16_t week, uint32_t tow_ms);
// Code phase, milliseconds to the bit edge and window at the request's chip
// epoch (record of search planning): 1 or 0xFFFE.
struct RM_AQ_CODE_PHASE;
uint16_t RM_SV_get_code_phase(uint16_t prn, struct RM_AQ_CODE_PHASE* request);
// Ionospheric and tropospheric delay of the PRN, m.
double RM_SV_get_iono(uint16_t prn);
double RM_SV_get_tropo(uint16_t prn);
// Klobuchar delay (s) of the broadcast model: receiver latitude, longitude
// and elevation in semicircles, azimuth in rad, GPS time of week in ms.
struct SDB_IONO;
double RM_SV_Klobuchar(double lat, double lon, double el, double az, uint32_t tow_ms,
                       const struct SDB_IONO* parameters);
// Tropospheric delay, m, at an elevation in rad.
double SV_SatTropo(double elevation);
// Above this position uncertainty (m) no satellite direction is predicted,
// so the pseudoranges get no ionospheric or tropospheric delay.
#define RM_SV_POS_UNC_MAX 4500000.0
// out = a - b (three components); returns its length, m.
double RM_SV_RangeCalc(double* out, const double* a, const double* b);
// Measured minus predicted Doppler, Hz, or 0x4000.
int16_t RM_SV_FreqDiff(uint16_t prn);
// (x - predicted Doppler) / (position factor / 1000), or 65534.0.
double RM_SV_pos_unc(double x, uint16_t prn);

void RM_SV_init(void);
void RM_SV_Clear_list(void);
void RM_SV_Start(void);
void RM_SV_Stop(void);
// Code-phase reference: per track epoch (after the fix) and per acquisition
// success.
void RM_SV_trackHandler(void);
void RM_SV_acqHandler(const QbpMsg* msg);
uint16_t RM_SV_get_status(void);
void RM_SV_clear_relative_pred(void);
