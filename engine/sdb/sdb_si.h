// Satellite position cache: ECEF position, velocity and clock correction of
// a GPS satellite at a reception time from its ephemeris or almanac, kept
// for the current measurement epoch.
#pragma once
#include <cstdint>

#include "sdb_ephe.h"
#include "ud_up.h"

#define SDB_SI_CACHE_SIZE 16
#define SDB_SI_TRANSIT_DEFAULT_MS 75.0

// Dataset steps of the position request.
#define SDB_SI_STEP_ALMANAC 0x0000
#define SDB_SI_STEP_EPHEMERIS 0x0500
#define SDB_SI_STEP_LAST 0x7FFF

// One position result (PRN 0: free cache entry).
typedef struct SDB_SI_ENTRY {
    uint16_t prn;
    uint16_t tag;             // requester tag
    int32_t time_mode;        // 0 current time, 1 time given by the caller
    uint16_t week;            // reception time
    uint32_t tow_ms;
    double tow_sub_ms;
    int32_t uncertainty;      // current time stamp's uncertainty, 10 ns
    int32_t epoch;            // measurement epoch word
    int32_t kind;             // 1 full precision, 0 reduced
    int32_t step;             // dataset step that supplied the orbit
    int32_t source_type;      // bookkeeping of the decoded form
    int32_t source;
    uint16_t attr;
    int32_t validity;
    uint16_t ura;
    uint16_t sf1w4;
    uint16_t acc_flag;
    uint16_t acc_25_30;
    uint16_t acc_15_24;
    uint16_t acc_6_14;
    uint16_t acc_0_5;
    int32_t age_s;            // -1 for an almanac
    double r;                 // orbit radius, m
    double x, y, z;           // ECEF, m
    double vx, vy, vz;        // ECEF, m/s
    double dt;                // clock correction, s
    uint32_t zero[3];
} SDB_SI_entry;

// Time argument of a request.
typedef struct SDB_SI_TIME {
    int32_t time_mode;        // 0 current time, 1 the fields below
    uint16_t week;
    uint32_t tow_ms;
    double tow_sub_ms;
    int32_t uncertainty;      // not read
    int32_t epoch;            // measurement epoch word
} SDB_SI_time;

// Orbit computation request and result.
typedef struct SDB_SI_REQUEST {
    int32_t kind;
    double transit_ms;
    int32_t time_mode;
    uint16_t week;
    uint32_t tow_ms;
    double tow_sub_ms;
    int32_t uncertainty;
    int32_t epoch;
    double r;
    double x, y, z;
    double vx, vy, vz;
    double dt;
    uint32_t zero[3];
} SDB_SI_request;

// Clears the cache and builds its debug message.
void SDB_SI_init(void);
// Zeroes the cache, the scratch entry and the failure mask.
void si_Clear(void);
// Frees all entries and clears the failure mask.
void SDB_SI_cacheClear(void);
// Position of the PRN at the request time: a cache entry or the scratch
// entry, null when no dataset is usable or the orbit fails.
SDB_SI_entry* SDB_SI_SVPos(uint16_t prn, int32_t kind, const SDB_SI_time* time, double transit_ms,
                           uint16_t tag);
// The cache entry of the PRN, or null.
SDB_SI_entry* SDB_SI_cacheGet(uint16_t prn);
// 0 an ephemeris position can be given; -1 bad PRN, -2 time too uncertain,
// -3 no usable ephemeris.
int16_t SDB_SI_SVPosAvailable(uint16_t prn);
// Sub-satellite point of a GPS (1-32) or SBAS (120-138) satellite: 0 or -1.
int16_t SDB_SI_SV_latLon(uint16_t prn, UD_position* position);
// Once per track epoch: reports the satellites whose orbit failed.
void SI_Track(void);
// Orbit computation on one decoded dataset: 0, or -1 when the Kepler
// iteration is refused.
int16_t SI_SVposGet(SDB_SI_request* request, const SDB_EpheDecoded* dataset, uint16_t tag);
// Eccentric anomaly: 0 with E written, -1 when refused.
int16_t eccentricAnomaly(double* e_out, double m, double e);
// Failure report 0x0603 sub-id 18: u32 PRN mask at word 4 (bit PRN - 1).
#define SDB_SI_DEBUG_WORDS 6
extern uint16_t si_qbp_debug[SDB_SI_DEBUG_WORDS];

// Local north/east/up unit vectors (rows) at an ECEF point, on the sphere.
void SI_localUnitVect(double frame[3][3], double x, double y, double z);
// Satellite direction record of the geometry functions.
typedef struct SDB_SI_LOS {
    double x, y, z;           // satellite ECEF, m
    double vx, vy, vz;        // satellite velocity, m/s
    double range;             // m
    double north, east, up;   // line of sight / range
    double azimuth;           // rad, 0..2 pi
    double elevation;         // rad
} SDB_SI_los;
// Writes the line of sight, azimuth and elevation; returns the elevation.
double SI_satAzEl(double frame[3][3], double x, double y, double z, SDB_SI_los* satellite);
// Stores the range from the user point; returns the Doppler, Hz.
double SI_satDoppler(SDB_SI_los* satellite, double x, double y, double z);
