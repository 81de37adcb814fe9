// Ephemeris record (the flash form of storage section 5), its encoding from
// broadcast subframes, the rebuilt subframes and the decoded ephemeris form.
//
// The record is 58 16-bit words in the engine's big-endian order: a word
// array, read and written only through the word indices below; its 32-bit
// fields are high word first (sdb_rec_get32 / sdb_rec_put32).
#pragma once
#include <cstdint>

#define SDB_EPHE_WORDS 58            // 116 bytes

typedef struct SDB_EPHE_RECORD {
    uint16_t w[SDB_EPHE_WORDS];
} SDB_EpheRecord;

// Word indices (record byte / 2).
enum {
    SDB_EW_N1 = 0,          // missing-part words
    SDB_EW_N2 = 1,
    SDB_EW_N3 = 2,
    SDB_EW_SIGNAL = 3,      // bits 10-15 lowest C/N0, bits 0-9 use count
    SDB_EW_COLLECT = 4,     // collection start, TOW / 16 s; 0xFFFF unset
    SDB_EW_FIRST_USE = 5,   // first-use time, TOW / 16 s; 0xFFFF unset
    SDB_EW_ORIGIN = 6,      // origin word
    SDB_EW_STATUS = 7,      // health, URA, fit index, fit flag, anti-spoof
    SDB_EW_PRN = 8,         // 0 = free slot
    SDB_EW_TOE = 9,         // 16 s units
    SDB_EW_TOC = 10,        // 16 s units
    SDB_EW_SF3W4 = 11,      // SF3 w4 bits 9-24 (subframe 3 key)
    SDB_EW_IOD = 12,        // IOD, IODC high bits, confirmation marks
    SDB_EW_RAW = 13,        // first raw data word (byte 26)
    SDB_EW_CONFIRM = 49,    // confirmation counts, subframe attribute bits
    SDB_EW_FIT = 50,        // u32 fit interval, s (50-51)
    SDB_EW_AGE = 52,        // u32 data age, s (52-53)
    SDB_EW_WEEK_TOE = 54,
    SDB_EW_WEEK_TOC = 55,
    SDB_EW_ACCURACY = 56    // i32 accuracy word of self-predicted records (56-57)
};

// Origin word.
#define SDB_ORIGIN_SOURCE(o)      ((uint16_t)((o) & 0x3u))
#define SDB_ORIGIN_TYPE(o)        ((uint16_t)(((o) >> 2) & 0x7u))
#define SDB_ORIGIN_CONFIG(o)      ((uint16_t)(((o) >> 5) & 0x1Fu))  // code and modifier
#define SDB_ORIGIN_VALIDITY(o)    ((uint16_t)(((o) >> 10) & 0x3Fu))

// Status word (byte 14).
#define SDB_ST_HEALTH_MASK   0x003Fu
#define SDB_ST_URA_SHIFT     6
#define SDB_ST_URA_MASK      0x03C0u
#define SDB_ST_FIT_IDX_SHIFT 10
#define SDB_ST_FIT_IDX_MASK  0x3C00u
#define SDB_ST_FIT_FLAG      0x4000u
#define SDB_ST_ANTI_SPOOF    0x8000u

// IOD word (byte 24).
#define SDB_IOD_LOW_MASK     0x00FFu
#define SDB_IOD_IODC_HI      0x0300u
#define SDB_IOD_ALM_OK       0x2000u   // confirmed against the almanac
#define SDB_IOD_PREV_OK      0x4000u   // confirmed against the previous ephemeris
#define SDB_IOD_QUEUED       0x8000u   // queued for flash, or never to be stored

// Missing-part bits of N1 used outside the codec.
#define SDB_N1_WEEKS         0x0100u   // weeks of toe and toc not yet derived
#define SDB_N1_WEEK_NUMBER   0x0400u

static inline uint32_t sdb_rec_get32(const SDB_EpheRecord* r, int k) {
    return ((uint32_t)r->w[k] << 16) | r->w[k + 1];
}
static inline void sdb_rec_put32(SDB_EpheRecord* r, int k, uint32_t v) {
    r->w[k] = (uint16_t)(v >> 16);
    r->w[k + 1] = (uint16_t)v;
}
// Complete: (N1 & 0xFF), N2 and N3 all zero.
static inline int sdb_ephe_IsComplete(const SDB_EpheRecord* r) {
    return ((r->w[SDB_EW_N1] & 0xFFu) | r->w[SDB_EW_N2] | r->w[SDB_EW_N3]) == 0;
}

// Decoded ephemeris form: engineering units (radians, seconds). The almanac
// decoder fills the same form; the position cache reads it. In-process only.
typedef struct SDB_EPHE_DECODED {
    int16_t prn;
    uint16_t health;          // SF1 w3 bits 17-22
    uint16_t week_toe;        // full week of toe
    double toe;
    double e;
    double i0;
    double omega_dot;
    double sqrt_a;
    double omega0;
    double omega;
    double m0;
    double af0;
    double af1;
    double af2;
    double tgd;
    uint16_t iodc;            // 10 bits
    uint16_t iode;            // subframe 2 IODE low byte, subframe 3 IODE high byte
    uint16_t week_toc;        // full week of toc
    double toc;
    double delta_n;
    double crs;
    double crc;
    double cus;
    double cuc;
    double cis;
    double cic;
    double idot;
    uint16_t fit_s;           // fit interval, s (limited to 65535)
    uint16_t ura;             // URA index
    uint16_t source_type;
    uint16_t source;
    uint16_t sf1w4;           // SF1 w4 data bits 2-9
    uint32_t age_s;           // data age, s
    uint16_t config;          // configuration code and modifier (origin bits 5-9)
    uint16_t acc_flag;        // accuracy word bit 31
    uint16_t acc_25_30;
    uint16_t acc_15_24;
    uint16_t acc_6_14;
    uint16_t acc_0_5;
    uint16_t attr;            // record byte 98 bits 9-14
    uint32_t validity;        // configuration validity of the PRN
} SDB_EpheDecoded;

// Rebuilt subframes: ten navigation words each, parity bits 0.
typedef uint32_t SDB_SfWords[10];

// Raw Keplerian key: toe (s), M0, e, sqrtA, Omega0, omega raw 32-bit fields.
typedef struct SDB_KEPLER_RAW {
    uint32_t v[6];
} SDB_KeplerRaw;

struct SDB_SF_INPUT;

// Fills the record from one broadcast subframe (id 1 to 3): the PRN when the
// record was then accepted, a negative refusal of sdb_ephe_Store, 0 when
// nothing the record still needed came, -1 for another id.
int16_t sdb_ephe_Encode(uint16_t sf_id, SDB_EpheRecord* record, struct SDB_SF_INPUT* input);
// Rebuild one subframe: 0, or -1/-2/-3 while parts are missing.
int16_t sdb_ephe_Decode_SF1(uint32_t* words, const SDB_EpheRecord* record);
int16_t sdb_ephe_Decode_SF2(uint32_t* words, const SDB_EpheRecord* record);
int16_t sdb_ephe_Decode_SF3(uint32_t* words, const SDB_EpheRecord* record);
// All three: the record's PRN, or 0 when any of them cannot be rebuilt.
uint16_t sdb_ephe_Decode(SDB_SfWords sf[3], const SDB_EpheRecord* record);
// Engineering units from rebuilt subframes (the caller sets the PRN).
void sdb_ephe_Decode2(SDB_EpheDecoded* out, SDB_SfWords sf[3], const SDB_EpheRecord* record);
void sdb_ephe_GetKeplerianRaw(SDB_KeplerRaw* key, SDB_SfWords sf[3]);
// Decoded form of the PRN's usable ephemeris: 0, -1 none, -2 alert,
// -3 rebuild failed, -4 URA index above the limit (form filled).
int16_t db_getEphe(SDB_EpheDecoded* out, uint16_t prn, SDB_EpheRecord** found,
                   uint16_t kind, uint16_t usage);

