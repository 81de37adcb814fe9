// Fix and satellite reports: the fix message 0x0206 and the satellite
// message 0x0207 built in the task block, the filtered C/N0 of the tracker
// channels and the cache of satellite directions used while fix
// computation is switched off.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "qbp_ring.h"
#include "rm_sv.h"

// Word offsets of the fix message (byte offset / 2).
enum {
    NAV_FX_WEEK = 3, NAV_FX_EPOCH = 4, NAV_FX_TOW = 6, NAV_FX_SUBMS = 8,
    NAV_FX_X = 11, NAV_FX_LAT = 20, NAV_FX_LON = 23, NAV_FX_ALT = 26,
    NAV_FX_VX = 29, NAV_FX_VN = 38, NAV_FX_VE = 41, NAV_FX_VU = 44, NAV_FX_SPEED = 47,
    NAV_FX_HEADING = 50, NAV_FX_CLOCK = 53, NAV_FX_CLOCK_UNC = 56, NAV_FX_FOM = 59,
    NAV_FX_PDOP = 62, NAV_FX_VDOP = 65, NAV_FX_HDOP = 68, NAV_FX_TDOP = 71, NAV_FX_GDOP = 74,
    NAV_FX_GPS_MASK = 80, NAV_FX_SBAS_MASK = 82, NAV_FX_NUM_SV = 84, NAV_FX_STATUS = 86,
    NAV_FX_UTC_DATE = 87, NAV_FX_UTC_HM = 88, NAV_FX_UTC_MS = 89, NAV_FX_GEOID = 90,
    NAV_FX_DLAT = 93, NAV_FX_DLON = 96, NAV_FX_DALT = 99, NAV_FX_DATUM = 102,
    NAV_FX_ACC_VALID = 103, NAV_FX_DATUM_NAME = 104, NAV_FX_ACCURACY = 112
};
// Fix status words.
#define NAV_FIX_STATUS_4SV 0x0301u
#define NAV_FIX_STATUS_FEW 0x0201u
// Low byte of a dead-reckoned fix (printed as the GGA quality 6).
#define NAV_FIX_QUALITY_DR 0x0006u
// UTC time words of a time that is not known: outside the clock.
#define NAV_FX_UTC_UNKNOWN 0xFFFFu

// Satellite message: items of 22 words from word 6, fields by item word.
#define NAV_SAT_ITEMS_MAX 16
#define NAV_SAT_ITEM_WORDS 22
#define NAV_SAT_ITEM(k) (6 + NAV_SAT_ITEM_WORDS * (k))
enum {
    NAV_SI_PRN = 0, NAV_SI_LAT = 2, NAV_SI_LON = 5, NAV_SI_AZ = 8, NAV_SI_EL = 11,
    NAV_SI_RANGE = 14, NAV_SI_CN0 = 20, NAV_SI_STATUS = 21
};
// Item status.
enum {
    NAV_SAT_NO_DIRECTION = 1, NAV_SAT_VISIBLE = 2, NAV_SAT_USED = 3,
    NAV_SAT_SBAS_USED_NO_DIR = 4, NAV_SAT_BAD_INTEGRITY = 5
};

// Directions of the previous satellite message.
typedef struct NAV_SAT_DIR_ENTRY {
    int16_t azimuth;      // mrad
    int16_t elevation;    // mrad
    uint16_t prn;
} NAV_SAT_DIR_ENTRY;

typedef struct NAV_SAT_DIR_CACHE {
    uint16_t count;
    NAV_SAT_DIR_ENTRY entry[NAV_SAT_ITEMS_MAX];
} NAV_SAT_DIR_CACHE;

// Buffers the fix and satellite messages are sent from: each message is
// built in the task block and sent as a copy in a buffer of its ring, so a
// receiver that lags a few epochs still reads every epoch.
#define NAV_REPORT_RING 4
extern QBP_MSG_RING NAV_fixRing;
extern QBP_MSG_RING NAV_satRing;

// Builds and publishes the fix message 0x0206.
void NAV_sendFix(void);
// Builds and publishes the satellite message 0x0207.
void NAV_sendSatData(void);

// Fills the cache from the previous satellite message (only while fix
// computation is switched off) and advances `sat_dir_cursor`.
void NAV_initSatInfoCache(NAV_SAT_DIR_CACHE* cache, const QbpMsg* message);
// 1 with the direction from the cache, else the answer of
// RM_SV_get_SatelliteDirection (0xFFFE: none).
uint16_t NAV_getSatDirCacheEntry(const NAV_SAT_DIR_CACHE* cache, uint16_t prn, RM_SV_direction* direction);

// Filtered C/N0 of tracker channel 0-15, whole dB-Hz (0 for another channel).
uint16_t NAV_GetFilteredChannelMeanCn0(uint16_t channel);
// Gives strong channels of the mask that agree within 1 dB-Hz their mean,
// in the channel table and in their satellite message items.
void NAV_FilterCrossChannelMeanCn0(uint16_t mask);
