// UTC parameters of the satellite database (subframe 4 page 18, assistance
// or defaults), read by time keeping.
#pragma once
#include <cstdint>

typedef struct SDB_UTC {
    int32_t rx_tow_s;         // reception time of week, s (-1 none)
    uint16_t rx_week;         // reception GPS week (0xFFFF none)
    int16_t dt_ls;            // leap seconds before the event, s
    uint32_t tot;             // reference time, s
    uint16_t wn_t;            // reference week modulo 256
    uint16_t wn_lsf;          // leap-second event week modulo 256
    uint16_t dn;              // day of the event, 1 to 7
    int16_t dt_lsf;           // leap seconds after the event, s
    double a0;                // s
    double a1;                // s/s
    uint16_t source;          // 0 broadcast page, 1 assistance, 2 defaults
} SDB_UTC;

#define SDB_UTC_SOURCE_DEFAULTS 2

// The UTC record (never null once the database exists; null before).
SDB_UTC* SDB_GetUtcPtr(void);
