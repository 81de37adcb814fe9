// SBAS feature: its single state record `SBAS_data` with the records it
// holds (decoder channels, correction cache, IGP grid window, search table),
// the flags word, and the frame's own entries.
#pragma once
#include <cstdint>

#include "krn_trace.h"   // TRACE_SBAS
#include "qbp_msg.h"
#include "sbas_igpwin.h"
#include "sbas_interface.h"
#include "sbas_iono.h"

#define KAVEX_SBAS_SAT_NUM 3      // decoder channels
#define SBAS_PRN_FIRST 120
#define SBAS_PRN_LAST 138
#define SBAS_PRN_NUM 19           // SBAS PRNs 120..138
#define SBAS_INT_SLOTS 51         // integrity mark slots: GPS 1-32, SBAS 120-138
#define SBAS_INT_WORDS 11         // five slots to a word
#define SBAS_DEBUG_WORDS 102      // debug message 0x0603, kind 5
#define SBAS_DEBUG_KIND 5
#define SBAS_DEBUG_MAX_SATS 16
#define SBAS_SCORE_WORDS 5
#define SBAS_STORE_WORDS 12       // scorings storage request 0x020B

// `SBAS_data.flags`
#define SBAS_FLAG_SCORE_CHANGED   0x0001u
#define SBAS_FLAG_SCORE_READ      0x0002u
#define SBAS_FLAG_SEL_STOPPED     0x0004u
#define SBAS_FLAG_CACHE_STALE     0x0008u
#define SBAS_FLAG_PASS_DONE       0x0010u
#define SBAS_FLAG_HISTORY_CLEARED 0x0020u
#define SBAS_FLAG_ALM_CLEARED     0x0040u
#define SBAS_FLAG_SEL_CLEANED     0x0080u
#define SBAS_FLAG_BAND9           0x0200u
#define SBAS_FLAG_BAND10          0x0400u
#define SBAS_FLAG_START_REQ       0x0800u
#define SBAS_FLAG_PARITY          0x1000u
#define SBAS_FLAG_RUNNING         0x4000u

// `SBAS_clear` bits
#define SBAS_CLEAR_IONO      0x1u
#define SBAS_CLEAR_ALMANAC   0x2u
#define SBAS_CLEAR_INTEGRITY 0x4u
#define SBAS_CLEAR_HISTORY   0x8u

// `SBAS_CHANNEL.flags`
#define SBAS_CH_INTEGRITY   0x1u
#define SBAS_CH_IONO_USED   0x2u
#define SBAS_CH_LEFT_SENT   0x4u

// `SBAS_SEARCH_ENTRY.flags`
#define SBAS_SE_COVERAGE    0x000Fu
#define SBAS_SE_VISITED     0x0010u
#define SBAS_SE_COV_KNOWN   0x0020u
#define SBAS_SE_ALMANAC     0x0040u
#define SBAS_SE_TEST        0x0080u
#define SBAS_SE_HEALTH_SHIFT 8

// One IGP band's mask: words 0-11 mask bits 0-191 (MSB first); word 12 top
// 9 bits mask bits 192-200, 0x10 valid, bits 0-3 band number.
typedef struct SBAS_IGP_BAND {
    uint16_t w[13];
} SBAS_IGP_BAND;

#define SBAS_BAND_VALID 0x0010u
#define SBAS_BAND_NUM_MASK 0x000Fu

typedef struct SBAS_IGP_MASK_SET {
    uint16_t iodi;            // 255 once emptied
    uint16_t stored_bands;    // bit b: band b stored
    uint16_t coverage;        // 0x1 other, 0x2 user's, 0x4 western, 0x8 polar
    uint16_t received_bands;  // bit b: band b announced with this IODI
    SBAS_IGP_BAND band[4];    // 0-2 bands 0-8, 3 the polar band
} SBAS_IGP_MASK_SET;

typedef struct SBAS_CHANNEL {
    uint16_t prn;             // 0 free
    uint16_t flags;           // SBAS_CH_*
    uint16_t igp_buf;         // IGP mask buffer being filled, 255 none
    SBAS_IGP_MASK_SET igp[2];
    uint16_t iodp;            // current, 255 none
    uint16_t iodp_pending;    // 255 none
    uint16_t iodf[4];         // blocks of types 2-5, 255 none
    uint16_t prn_mask_active; // 0 or 1, 255 none
    uint16_t prn_mask[2][13]; // bit k from the MSB of word 0: PRN k+1
} SBAS_CHANNEL;

typedef struct SBAS_SEARCH_ENTRY {
    uint16_t prn;
    uint16_t flags;           // SBAS_SE_*
    int16_t x, y;             // units of 2600 m
    int16_t z;                // units of 26000 m
} SBAS_SEARCH_ENTRY;

typedef struct SBAS_TEST_TIMER {
    uint16_t prn;
    uint16_t count;
} SBAS_TEST_TIMER;

typedef struct SBAS_DATA {
    double lat, lon;          // degrees
    double x, y, z;           // ECEF, m
    uint16_t pos_valid;
    uint16_t week;
    uint32_t tow_ms;
    SBAS_CHANNEL ch[KAVEX_SBAS_SAT_NUM];
    SBAS_IONO_ENTRY iono[SBAS_IONO_CACHE_SIZE];
    SBAS_IGP_WINDOW win;
    // selection
    uint16_t step;
    uint32_t search_set;      // bit PRN-120
    uint16_t commanded;       // 0 none
    SBAS_SEARCH_ENTRY table[SBAS_PRN_NUM];
    uint32_t prev_tracked;    // bit PRN-120
    double success_lat, success_lon;
    uint16_t store_tick;
    uint16_t flags;           // SBAS_FLAG_*
    uint16_t recheck;
    // integrity marks: slot s in word s/5 at bit 3*(s%5)+channel
    uint16_t int_marks[SBAS_INT_WORDS];
    SBAS_TEST_TIMER test_timer[KAVEX_SBAS_SAT_NUM];
    // alert counters: GPS words 0-1, SBAS words 2-3, 2 bits per PRN
    uint32_t alert[4];
    uint32_t alert_stamp;
    uint16_t start_count;     // 0..3
    QbpMsg store_msg[SBAS_STORE_WORDS];  // scorings in payload words 3-7
    QbpMsg debug_msg[SBAS_DEBUG_WORDS];
} SBAS_DATA;

extern SBAS_DATA SBAS_data;

// Table entries (slots 0 and 2-11; slot 1 `SBAS_get_iono` is in the
// ionospheric corrections).
void SBAS_initialize(void);
void SBAS_main(QbpMsg* msg);
void SBAS_handle_track(void);
void SBAS_config(QbpMsg* msg);
void SBAS_config_complete(void);
void SBAS_stop(void);
void SBAS_start(void);
int SBAS_is_running(void);
int SBAS_get_almanac(uint16_t prn, SBAS_GEO_ALMANAC* a);
int SBAS_get_usage(uint16_t prn);
void SBAS_clear(uint16_t mask);

// Frame internals.
void SBAS_MonitorStartCondition(void);
void SBAS_HandleStart(void);
void SBAS_HandleStop(int send_disable);

// One engine debug text line, only while `Trace_LogLevel` has TRACE_SBAS.
void SBAS_trace(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
