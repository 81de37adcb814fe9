// Satellite prediction: the visibility record, the local frame and the
// calculations behind the public entries.
#pragma once
#include <cstdint>

#include "rm_sv.h"
#include "sbas_interface.h"
#include "sdb_si.h"
#include "sdb_utc.h"
#include "ud_tm.h"

#define SV_LIST_SIZE 16
#define SV_POS_UNC_MAX RM_SV_POS_UNC_MAX
#define SV_CODE_MODULUS 65472
#define SV_TRANSIT_MS 75.0

typedef struct SV_LIST_ENTRY {
    uint16_t prn;             // 0 free
    int32_t doppler;          // mHz
    uint32_t doppler_unc;     // mHz, at least 15000
    int16_t azimuth;          // mrad, 0..6283
    int16_t elevation;        // mrad, never negative in the list
    double range;             // m
    int16_t pos_factor;       // `PosDuncTable` value
} SV_list_entry;

typedef struct SV_STAMP {
    uint16_t week;
    uint32_t tow_ms;
    double tow_sub;           // ms
    int32_t x, y, z;          // whole metres
    double pos_unc;           // m
} SV_stamp;

typedef struct SV_REFERENCE {
    uint16_t status;          // 0x80 held, 0x40 ms-to-edge known
    uint16_t prn;
    uint16_t code;            // 1/64 chip counted down from 65472
    uint16_t ms_edge;         // all ones unknown
    uint32_t epoch_ms;
    uint32_t epoch_sub;
} SV_reference;

typedef struct SV_DATA {
    SV_list_entry list[SV_LIST_SIZE];
    uint16_t refresh_counter; // 0..31
    uint32_t visible_mask;    // bit PRN - 1
    uint32_t orbit_mask;
    uint32_t refresh_mask;
    SV_stamp stamp;
    uint16_t list_valid;      // 0 rebuild, 0xFFFF built
    SV_reference ref;
} SV_DATA;

extern SV_DATA sv_data;

// Local frame at the user position (spherical).
typedef struct RM_SV_DATA {
    double north[3];
    double east[3];
    double up[3];
} RM_SV_DATA;

extern RM_SV_DATA RM_SV_data;

extern const int16_t CosineMap[10];
extern const int16_t PosDuncTable[100];
extern const int16_t TimeDuncTable[100];

// Current week and time of week known and position uncertainty at most
// 4,500,000 m.
int sv_PredictionPossible(void);
uint16_t sv_update_prn(uint16_t prn);
uint16_t sv_VisListIndex(uint16_t prn);
uint16_t sv_cache_query(uint16_t prn);
uint16_t sv_ListUpdate(const SV_list_entry* entry);
uint16_t sv_PutIntoFreeSlot(const SV_list_entry* entry);
uint16_t sv_ConditionalInsert(const SV_list_entry* entry);
void sv_SetCurrentStamp(SV_stamp* stamp);
uint16_t sv_StampValidation(const SV_stamp* stamp, uint32_t limit);
void sv_LocalUnitVect(void);
// Direction of a cache entry, or (entry null) of an SBAS almanac position;
// returns the range.
double SatAzEl(const SDB_SI_entry* satellite, const SBAS_GEO_ALMANAC* almanac, RM_SV_direction* out);
// Doppler, Hz; the user velocity of `UD_UV_data` when velocity is null.
double sv_DopplerCalc(const SDB_SI_entry* satellite, const double* velocity);
void sv_DopplerUncertaintyCalc(const SDB_SI_entry* satellite, SV_list_entry* entry);
uint16_t sv_find_unc_table_index(int32_t x);
void sv_Cross3(double* out, const double* a, const double* b);
double sv_Dot3_squared(const double* a, const double* b);
double sv_CosSquared_VectorAngle(const double* a, const double* b);
int32_t sv_predict_doppler(uint16_t prn, uint16_t week, uint32_t tow_ms);
// Absolute code phase, milliseconds to the bit edge and window at t.
uint16_t sv_CodePhaseCalc(uint16_t prn, struct RM_AQ_CODE_PHASE* request, const UD_TM_time* t);
uint16_t sv_update_relative_code_phases(uint16_t code, uint16_t prn, uint16_t ms, const UD_TM_time* t);
// Ionospheric delay of list entry `index`, s.
double SV_SatIono(uint16_t index, const SDB_IONO* parameters);
