// Ephemeris pool `Ec`: slots for new records, retention and removal, fit
// intervals, the per-satellite query and the completion estimates.
#pragma once
#include <cstdint>

#include "sdb_calls.h"
#include "sdb_ephe.h"
#include "sdb_sf.h"

// Removal reasons (the byte of the removal log).
enum {
    SDB_RM_CLEAR = 1,
    SDB_RM_INVISIBLE = 4,
    SDB_RM_PRN_OLDEST = 5,
    SDB_RM_NO_FIT = 6,
    SDB_RM_INCOMPLETE_OLD = 7,
    SDB_RM_POOL_INIT = 16,
    SDB_RM_EE_CLEAR = 17,
    SDB_RM_POOL_OLDEST = 18,
    SDB_RM_NBRDC_NOT_KEPT = 19,
    SDB_RM_BRDC_NOT_KEPT = 20,
    SDB_RM_OUTSIDE_FIT = 21,
    SDB_RM_OUTSIDE_FIT_NONE = 23,
    SDB_RM_SP_CLEAR = 34,
    SDB_RM_SP_CONFIG = 35,
    SDB_RM_NBRDC_DROPPED = 36,
    SDB_RM_NO_ORBIT = 39      // acceptance: the orbit cannot be computed
};

// Source types of the origin word.
enum { SDB_TYPE_BRDC = 0, SDB_TYPE_EE = 1, SDB_TYPE_SP = 3 };

// Origin filters and age modes of the query.
#define SDB_Q_ANY 3u
#define SDB_Q_AGE_ABS 0u
#define SDB_Q_AGE_LATEST 1u

#define SDB_Q_GROUP 4
#define SDB_INCOMPLETE_LIFE_S 7200

extern const uint16_t EphemerisFitHours[10];

typedef struct SDB_Q_FIT_ENTRY {
    int32_t age;              // now - toe time, s
    uint32_t left;            // end of fit - now, s
    SDB_EpheRecord* record;
} SDB_QFitEntry;

// Ephemeris query record (one per query, on the stack).
typedef struct SDB_EPHE_QUERY {
    uint16_t prn;
    uint32_t filter;          // 3 any; 0 or 1 origin source
    uint32_t age_mode;        // 0 nearest toe, 1 latest toe
    uint16_t caller;
    uint16_t time_flags;      // bit 2 pair, bit 1 week, bit 0 TOW known
    uint32_t tow;             // s
    uint32_t now;             // (week mod 1024) * 604800 + TOW, s
    int32_t best_key;
    SDB_EpheRecord* result;
    SDB_EpheRecord* iter;
    uint16_t iter_index;
    SDB_QFitEntry g1[SDB_Q_GROUP];
    uint16_t n1;
    SDB_QFitEntry g2[SDB_Q_GROUP];
    uint16_t n2;
    SDB_EpheRecord* g3[SDB_Q_GROUP];
    uint16_t n3;
    SDB_EpheRecord* g4[SDB_Q_GROUP];
    uint16_t n4;
} SDB_EpheQuery;

// Context of the per-satellite eviction.
typedef struct SDB_PRN_EVICT {
    uint16_t prn;
    uint16_t count;           // records of the PRN; decreased per removal
    uint16_t index;           // out: pool index of the freed slot
    SDB_EpheRecord* record;   // out: the freed slot
} SDB_PrnEvict;

SDB_EpheRecord* sdb_ephe_Query(uint16_t prn, uint16_t filter, uint16_t age_mode, uint16_t caller);
int16_t sdb_ephe_Query1(SDB_EpheQuery* q);
void sdb_ephe_QueryStart(SDB_EpheQuery* q);
int16_t sdb_ephe_Query2(SDB_EpheQuery* q);
void sdb_ephe_Query3(SDB_EpheQuery* q);
int16_t sdb_ephe_Query4(SDB_EpheQuery* q);
int16_t sdb_ephe_RetainNewestBrdc(SDB_EpheQuery* q);
SDB_EpheRecord* sdb_ephe_RetainBestNbrdc(SDB_EpheQuery* q);

int16_t db_ephe_getOrbitFitEndpoints(const SDB_EpheRecord* r, int32_t* start, int32_t* toe_time,
                                     int32_t* end);
int16_t db_ephe_getValidity(int16_t* state, const SDB_EpheRecord* r);
uint16_t sdb_ephe_GetFitHoursBrdc(uint16_t fit_flag, uint16_t iodc);
int16_t sdb_ephe_GetFitSeconds(const SDB_EpheRecord* r, uint32_t* seconds);
uint32_t sdb_ephe_GetAgeSeconds(const SDB_EpheRecord* r);

SDB_EpheRecord* db_ephe_suframeCheck(SDB_SF_input* input);
SDB_EpheRecord* sdb_ephe_GetRecordPtrBrdc(SDB_SF_input* input);
int16_t sdb_ephe_Match(const SDB_EpheRecord* r, const SDB_SF_input* input);
SDB_EpheRecord* sdb_ephe_RecordAllocateBrdc(SDB_SF_input* input);
SDB_EpheRecord* sdb_ephe_GetRecordPtrFsh(const SDB_EpheRecord* record);
SDB_EpheRecord* sdb_ephe_RecordAllocateFsh(const SDB_EpheRecord* record);
SDB_EpheRecord* sdb_ephe_GetRecordPtrFree(SDB_EpheRecord* pool, uint16_t prn, uint16_t type);
SDB_EpheRecord* sdb_ephe_removeOldest(void);
int16_t sdb_ephe_RemovePrnOldest(SDB_PrnEvict* context);
void sdb_ephe_RecordInit(SDB_EpheRecord* r, uint16_t reason);
int16_t sdb_ephe_RemoveNbrdcPrn(uint16_t prn);

void sdb_BuildMaskEphemeris(void);
int16_t sdb_GetMaskEphemeris(uint32_t* mask);
SDB_EpheRecord* sdb_ephe_Clean(void);
int16_t sdb_ephe_ReportUsage(const SDB_EpheRecord* r);

int16_t db_epheEstimate_123(SDB_SF_input* input);
int16_t db_epheEstimate_45(SDB_SF_input* input);

// Pool complete: (N1 & 0x3FF), N2 and N3 zero.
static inline int sdb_ephe_PoolComplete(const SDB_EpheRecord* r) {
    return ((r->w[SDB_EW_N1] & 0x3FFu) | r->w[SDB_EW_N2] | r->w[SDB_EW_N3]) == 0;
}
static inline uint16_t sdb_ephe_Type(const SDB_EpheRecord* r) {
    return SDB_ORIGIN_TYPE(r->w[SDB_EW_ORIGIN]);
}
