// Pseudorange and Doppler: the measurement records of a track epoch.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Doppler of the tracker channels and of the latest acquisition (35 doubles).
typedef struct MP_DR_DATA {
    double doppler[16];       // Hz
    double acq_doppler;       // Hz
    double speed[16];         // m/s, Doppler * c / L1
    double acq_speed;         // m/s
    double acq_doppler_unc;   // Hz
} MP_DR_DATA;
extern MP_DR_DATA MP_DR_data;

// Corrected pseudoranges and the time and position they were formed against.
typedef struct MP_PR_DATA {
    double pseudorange[16];   // m
    double range[16];         // predicted geometric range, m
    double transit[16];       // predicted transit time, ms (75.0 initially)
    uint16_t week;
    double tow_ms;            // whole ms
    double sub_ms;            // sub-millisecond part, ms
    double pos_unc;           // m (1e10 initially)
    double pos[3];            // ECEF, m
    uint32_t time_unc;        // 10 ns units
    double comb_unc;          // ms (1e10 initially)
    uint16_t method;          // 0 method A, 1 method B
    int16_t ms_offset;        // common millisecond offset of method A
} MP_PR_DATA;
extern MP_PR_DATA MP_PR_data;

#define MP_C 299792458.0
#define MP_L1 1575420000.0
#define MP_MS_RANGE 299792.458
#define MP_TRANSIT_DEFAULT 75.0

void MP_DR_init(void);
void MP_DR_calculateDoppler(QbpMsg* msg);
void MP_PR_init(void);
void MP_PR_calculatePseudorange(QbpMsg* msg);
// Ionospheric and tropospheric delays (m) that the pseudorange of channel ch
// gets at the current position (0 when they are switched off).
void MP_PR_AtmosphericDelays(uint16_t ch, double* iono, double* tropo);

// Steps of the pseudorange stage (used by it; declared for its tests).
int MP_PR_CalculateTimeOffset(const int32_t* errors, uint16_t mask, int32_t* result);
void MP_PR_RemoveBitSyncError(const int32_t* errors, uint16_t mask, int32_t limit);
uint16_t MP_PR_SelectPRCalculationMethod(void);
void MP_PR_CheckMsErrorsInStartup(void);
// Timing of a channel of the track message: 0 with week, transmit time of
// week (ms), code phase (ms) and, when asked, the transit (ms); -1 when the
// channel has no own time of week or no valid code (0x200000 set).
int MP_PR_CalculateChannelTiming(const QbpMsg* msg, uint16_t ch, uint16_t* week, double* tow, double* cp,
                                 double* transit);
