// QBP messages: the word layout every engine module shares, and the only
// accessors through which message words, 32-bit values and bytes are read
// and written.
//
// A message (QbpMsg) is an array of 16-bit words holding host-order values:
//   word 0  id     (group << 8 | index; group 1..10, index 1..group size)
//   word 1  flags  (bits 0-4 sender bus port, 0x200 came from the chip line,
//                   0x800 first matching port only, bits 13-15 reply tag)
//   word 2  plen   (payload words; total words = plen + 3)
//   word 3+ payload (word 3 is the sub-id / section / command where there is one)
// The word *values* are the device's values and are the same on every host.
//
// Rules (identical results on little- and big-endian hosts):
//  - A 32-bit value inside a word array is HIGH WORD FIRST: use qbp_get32 /
//    qbp_put32 (qbp_get_i32 for signed). Never lay a struct with 32-bit,
//    64-bit or double fields over a word array.
//  - The byte view of a word array follows the device's memory: byte 2k is
//    the HIGH byte of word k, byte 2k+1 its low byte. Texts and byte blocks
//    inside messages ("text from word 3", "bytes 16 to 78") go through
//    qbp_get_byte / qbp_put_byte / qbp_get_bytes / qbp_put_bytes /
//    qbp_put_text / qbp_copy_text. Never memcpy between char buffers and a
//    uint16_t array.
//  - A word array written to or read from a byte stream as "the words in
//    memory" uses the same byte view: qbp_words_to_bytes / qbp_bytes_to_words.
//  - QBP doubles (three words) go through QPOSLIB_DBL_dbl2qbp /
//    QPOSLIB_DBL_qbp2dbl (qposlib.h).
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint16_t QbpMsg;

// Header words and flags.
enum {
    QBP_W_ID = 0,
    QBP_W_FLAGS = 1,
    QBP_W_PLEN = 2,
    QBP_W_PAYLOAD = 3,
    QBP_HDR_WORDS = 3
};

#define QBP_FLAG_SENDER_MASK 0x001Fu
#define QBP_FLAG_FROM_CHIP   0x0200u
#define QBP_FLAG_FIRST_ONLY  0x0800u
#define QBP_FLAG_TAG_SHIFT   13
#define QBP_FLAG_TAG_MASK    0xE000u

#define QBP_NUM_PORTS   32
#define QBP_NUM_GROUPS  10
#define QBP_NUM_IDS     127

// Bus port numbers in use.
enum {
    QBP_PORT_CHIP = 0,
    QBP_PORT_HOST = 1,
    QBP_PORT_NAV = 3,
    QBP_PORT_AGPS_ACK = 4,
    QBP_PORT_NMEA = 5,
    QBP_PORT_SAPP = 7,
    QBP_PORT_DEBUG = 8,
    QBP_PORT_PGML = 12,
    QBP_PORT_REPLAY = 17,
    QBP_PORT_EE_CFG = 18,
    QBP_PORT_ESP = 19,
    QBP_PORT_FCT = 26
};

// The message catalogue.
enum {
    QBPMSG_REGISTRATION = 0x0101,
    QBPMSG_UNREGISTRATION = 0x0102,
    QBPMSG_SUBSCRIBE = 0x0103,
    QBPMSG_UNSUBSCRIBE = 0x0104,
    QBPMSG_SYNCHRONIZE = 0x0105,

    QBPMSG_TRACK = 0x0201,
    QBPMSG_SUBFRAME = 0x0202,
    QBPMSG_RAW_NAVBITS = 0x0203,
    QBPMSG_ACQ_SUCCESS = 0x0204,
    QBPMSG_ACQ_FAILURE = 0x0205,
    QBPMSG_DATA_NAVIGATION = 0x0206,
    QBPMSG_DATA_SATELLITE = 0x0207,
    QBPMSG_SDB_EPHEMERIS = 0x0208,
    QBPMSG_SDB_ALMANAC = 0x0209,
    QBPMSG_SDB_UTC = 0x020A,
    QBPMSG_DATA_CFG = 0x020B,
    QBPMSG_DATA_CFG_RESPONSE = 0x020C,
    QBPMSG_DATA_FILE_REQUEST = 0x020D,
    QBPMSG_DATA_FILE_RESPONSE = 0x020E,
    QBPMSG_DATA_TIMEPULSE = 0x020F,
    QBPMSG_DATA_FILE_REQUEST_APP = 0x0210,
    QBPMSG_DATA_FILE_RESPONSE_APP = 0x0211,
    QBPMSG_SDB_IONO = 0x0213,
    QBPMSG_DATA_TIME_ASSIST = 0x0214,
    QBPMSG_PPS_TIME = 0x0216,
    QBPMSG_SDB_EPHEMERIS_RAW = 0x0217,
    QBPMSG_DATA_P2P_RESPONSE = 0x0218,
    QBPMSG_DATA_EETP_STORE_RESPONSE = 0x0219,
    QBPMSG_DATA_CMD_RESPONSE = 0x021A,
    QBPMSG_DATA_ESP_RESPONSE = 0x021B,
    QBPMSG_DATA_ESP_CMD = 0x021C,
    QBPMSG_SDB_EPHEMERIS_STATUS = 0x021D,

    QBPMSG_PROTO_NMEA = 0x0301,
    QBPMSG_PROTO_AGPS_IN = 0x0302,
    QBPMSG_PROTO_AGPS_OUT = 0x0303,
    QBPMSG_PROTO_EETP = 0x0304,
    QBPMSG_PROTO_FCT_TEXT = 0x0307,

    QBPMSG_CFG_OUTPUT = 0x0401,
    QBPMSG_CFG_DYNAMICS = 0x0402,
    QBPMSG_CFG_USER = 0x0403,
    QBPMSG_CFG_EEFS = 0x0404,
    QBPMSG_SDB_EPHEMERIS_DATA = 0x0405,
    QBPMSG_SDB_ALMANAC_DATA = 0x0406,
    QBPMSG_CFG_LGF = 0x0407,
    QBPMSG_CFG_CONTROL = 0x0408,
    QBPMSG_CFG_VERSION = 0x0409,
    QBPMSG_CFG_ALGORITHM = 0x040A,
    QBPMSG_CFG_DATUM = 0x040C,
    QBPMSG_CFG_HW = 0x040D,
    QBPMSG_CFG_POSPINNING = 0x040E,
    QBPMSG_SDB_RTM_DATA = 0x040F,
    QBPMSG_CFG_SBAS_SCORING = 0x0410,
    QBPMSG_SDB_INTEGRITY_CONFIG = 0x0411,
    QBPMSG_SDB_UTC_DATA = 0x0412,
    QBPMSG_SDB_IONO_DATA = 0x0413,
    QBPMSG_CFG_FORCE_LGF = 0x0414,
    QBPMSG_SDB_SVCODE_DATA = 0x0415,
    QBPMSG_SDB_SVSUSPECT_DATA = 0x0416,
    QBPMSG_CFG_INTERVAL_TRACKING = 0x0417,
    QBPMSG_CFG_RTC_CALIBRATION = 0x0418,

    QBPMSG_DEBUG_TEXT = 0x0501,
    QBPMSG_ERROR = 0x0502,
    QBPMSG_ASSERT = 0x0503,

    QBPMSG_DEBUG_CHIP = 0x0602,
    QBPMSG_DEBUG_DATA = 0x0603,
    QBPMSG_DEBUG_CHIP_AUX = 0x0604,
    QBPMSG_DEBUG_NAV_TIMING = 0x0605,
    QBPMSG_DEBUG_STACK = 0x0606,
    QBPMSG_DEBUG_ESP = 0x0607,
    QBPMSG_DEBUG_SAPP = 0x0608,
    QBPMSG_DEBUG_VERSION = 0x0609,

    QBPMSG_NV_DATA = 0x0701,
    QBPMSG_GC_DELAY = 0x0703,
    QBPMSG_GC_TCXO = 0x0704,
    QBPMSG_GC_COMMAND = 0x0705,
    QBPMSG_GC_SAT_SEARCH = 0x0706,
    QBPMSG_GC_DISABLE = 0x0707,
    QBPMSG_GC_PPS = 0x0708,
    QBPMSG_GW_PGML_CONTROL = 0x0709,
    QBPMSG_GC_RTC_WRITE = 0x070A,
    QBPMSG_RTC_READ = 0x070B,
    QBPMSG_GC_PRN_PROTECT = 0x070C,
    QBPMSG_PPS_ACK = 0x070D,

    QBPMSG_INFO_WAKEUP = 0x0801,
    QBPMSG_INFO_STOP = 0x0802,
    QBPMSG_INFO_STOP_ACK = 0x0803,
    QBPMSG_INFO_STOP_NMEA = 0x0804,
    QBPMSG_INFO_RECLAIM = 0x0805,
    QBPMSG_INFO_STARTED = 0x0806,
    QBPMSG_INFO_READY = 0x0807,
    QBPMSG_STORE_LGF = 0x0808,
    QBPMSG_INFO_START = 0x0809,
    QBPMSG_INFO_START_ACK = 0x080A,
    QBPMSG_INFO_ERROR = 0x080C,
    QBPMSG_INFO_PORTS_READY = 0x080D,
    QBPMSG_INFO_BROADCAST = 0x080E,
    QBPMSG_INTEGRITY_STORE = 0x080F,
    QBPMSG_INFO_ESP_UPDATE = 0x0810,
    QBPMSG_INFO_ESP_IDLE = 0x0811,
    QBPMSG_ESP_STATUS_QUERY = 0x0812,
    QBPMSG_TRACKER_DC_INFO_1 = 0x0813,
    QBPMSG_TRACKER_DC_INFO_2 = 0x0814
};

// Group sizes of the catalogue (groups 1..10).
extern const uint16_t QBP_groupSizes[QBP_NUM_GROUPS];

// 1 when the id is in the catalogue, else 0.
int qbp_id_valid(uint16_t id);
// Index 0..126 of a valid id in the catalogue order, -1 for an invalid id.
int qbp_id_index(uint16_t id);
// The catalogue name ("QBPMSG_TRACK"), "spare" for spare ids, null when invalid.
const char* qbp_id_name(uint16_t id);

// Header access.
static inline uint16_t qbp_id(const QbpMsg* m) { return m[QBP_W_ID]; }
static inline uint16_t qbp_flags(const QbpMsg* m) { return m[QBP_W_FLAGS]; }
static inline uint16_t qbp_plen(const QbpMsg* m) { return m[QBP_W_PLEN]; }
static inline uint32_t qbp_total_words(const QbpMsg* m) { return (uint32_t)m[QBP_W_PLEN] + QBP_HDR_WORDS; }
static inline uint16_t qbp_sender(const QbpMsg* m) { return (uint16_t)(m[QBP_W_FLAGS] & QBP_FLAG_SENDER_MASK); }
// Channel count of a track message (0x0201) by its payload length: 223
// words 12, 295 words 16; 0 for any other length.
static inline int qbp_track_channels_of(uint16_t plen) { return plen == 223 ? 12 : plen == 295 ? 16 : 0; }

// Zeroes words x 2 bytes, sets id, flags = sender & 0x1F, plen = words - 3
// (0 when words < 3); returns the buffer.
uint16_t* QBP_InitQbpMsg(uint16_t* buffer, uint16_t words, uint16_t id, uint16_t sender);

// 32-bit values at word k (high word at k, low word at k + 1).
static inline uint32_t qbp_get32(const uint16_t* w, size_t k) {
    return ((uint32_t)w[k] << 16) | (uint32_t)w[k + 1];
}
static inline int32_t qbp_get_i32(const uint16_t* w, size_t k) {
    return (int32_t)qbp_get32(w, k);
}
static inline void qbp_put32(uint16_t* w, size_t k, uint32_t v) {
    w[k] = (uint16_t)(v >> 16);
    w[k + 1] = (uint16_t)(v & 0xFFFFu);
}

// Byte view: byte i of the array is the high byte of word i/2 when i is
// even, its low byte when i is odd.
static inline uint8_t qbp_get_byte(const uint16_t* w, size_t i) {
    return (i & 1u) ? (uint8_t)(w[i >> 1] & 0xFFu) : (uint8_t)(w[i >> 1] >> 8);
}
static inline void qbp_put_byte(uint16_t* w, size_t i, uint8_t b) {
    if (i & 1u)
        w[i >> 1] = (uint16_t)((w[i >> 1] & 0xFF00u) | b);
    else
        w[i >> 1] = (uint16_t)((w[i >> 1] & 0x00FFu) | ((uint16_t)b << 8));
}
// n bytes from byte offset `first` of the word array into dst, and back.
void qbp_get_bytes(const uint16_t* w, size_t first, void* dst, size_t n);
void qbp_put_bytes(uint16_t* w, size_t first, const void* src, size_t n);

// Text stored from word `word` on, in at most cap bytes (terminating NUL
// included). qbp_put_text writes the text cut to cap - 1 characters and a
// NUL, returns the characters written. qbp_copy_text copies the text
// (up to its NUL or cap bytes) into dst of dst_size bytes, always
// terminated; returns its length.
size_t qbp_put_text(uint16_t* w, size_t word, size_t cap, const char* text);
size_t qbp_copy_text(char* dst, size_t dst_size, const uint16_t* w, size_t word, size_t cap);

// Words <-> byte stream in the device's memory order (high byte first).
// qbp_bytes_to_words with an odd count leaves the low byte of the last word 0.
void qbp_words_to_bytes(const uint16_t* w, size_t nwords, uint8_t* out);
void qbp_bytes_to_words(const uint8_t* in, size_t nbytes, uint16_t* w);

static inline uint16_t qbp_swap16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
