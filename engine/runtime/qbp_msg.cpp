// QBP message catalogue and shared word/byte accessors.
#include "qbp_msg.h"

#include <cstring>

#include "krn_upcalls.h"

// Checks, numbers and names QBP message ids, starts new messages and moves bytes and text in and
// out of word buffers. An id is a group in the high byte and an index from 1 in the low byte; the
// size table here decides which ids exist, and validity, dense numbering and name lookup all rest
// on it. The accessors treat a message as bytes with the high byte of each word first, whatever
// the host's own byte order, and leave buffer sizes to the caller.
const uint16_t QBP_groupSizes[QBP_NUM_GROUPS] = {5, 29, 7, 24, 4, 9, 13, 20, 10, 6};

int qbp_id_valid(uint16_t id) {
    unsigned group = id >> 8, index = id & 0xFFu;
    // Group 0 has to be refused before the table is read, as group - 1 would index far outside it.
    // With 5 ids in group 1, 0x0105 is valid while 0x0100 and 0x0106 are not.
    if (group < 1 || group > QBP_NUM_GROUPS)
        return 0;
    return (index >= 1 && index <= QBP_groupSizes[group - 1]) ? 1 : 0;
}

// Gives ids a gapless number from 0, usable as an array index: the sizes of all earlier groups
// plus the index less one. 0x0201 gives 5 + 1 - 1 = 5 and 0x0301 gives 34. Changing a group's size
// shifts the number of every id in later groups.
int qbp_id_index(uint16_t id) {
    if (!qbp_id_valid(id))
        return -1;
    int base = 0;
    for (unsigned g = 1; g < (unsigned)(id >> 8); ++g)
        base += QBP_groupSizes[g - 1];
    return base + (int)(id & 0xFFu) - 1;
}

namespace {
struct IdName {
    uint16_t id;
    const char* name;
};
// Valid ids may be missing here, for example 0x0212 and 0x040B; they are reported as spare.
const IdName kNames[] = {
    {0x0101, "QBPMSG_REGISTRATION"}, {0x0102, "QBPMSG_UNREGISTRATION"},
    {0x0103, "QBPMSG_SUBSCRIBE"}, {0x0104, "QBPMSG_UNSUBSCRIBE"},
    {0x0105, "QBPMSG_SYNCHRONIZE"},
    {0x0201, "QBPMSG_TRACK"}, {0x0202, "QBPMSG_SUBFRAME"}, {0x0203, "QBPMSG_RAW_NAVBITS"},
    {0x0204, "QBPMSG_ACQ_SUCCESS"}, {0x0205, "QBPMSG_ACQ_FAILURE"},
    {0x0206, "QBPMSG_DATA_NAVIGATION"}, {0x0207, "QBPMSG_DATA_SATELLITE"},
    {0x0208, "QBPMSG_SDB_EPHEMERIS"}, {0x0209, "QBPMSG_SDB_ALMANAC"}, {0x020A, "QBPMSG_SDB_UTC"},
    {0x020B, "QBPMSG_DATA_CFG"}, {0x020C, "QBPMSG_DATA_CFG_RESPONSE"},
    {0x020D, "QBPMSG_DATA_FILE_REQUEST"}, {0x020E, "QBPMSG_DATA_FILE_RESPONSE"},
    {0x020F, "QBPMSG_DATA_TIMEPULSE"}, {0x0210, "QBPMSG_DATA_FILE_REQUEST_APP"},
    {0x0211, "QBPMSG_DATA_FILE_RESPONSE_APP"}, {0x0213, "QBPMSG_SDB_IONO"},
    {0x0214, "QBPMSG_DATA_TIME_ASSIST"}, {0x0216, "QBPMSG_PPS_TIME"},
    {0x0217, "QBPMSG_SDB_EPHEMERIS_RAW"}, {0x0218, "QBPMSG_DATA_P2P_RESPONSE"},
    {0x0219, "QBPMSG_DATA_EETP_STORE_RESPONSE"}, {0x021A, "QBPMSG_DATA_CMD_RESPONSE"},
    {0x021B, "QBPMSG_DATA_ESP_RESPONSE"}, {0x021C, "QBPMSG_DATA_ESP_CMD"},
    {0x021D, "QBPMSG_SDB_EPHEMERIS_STATUS"},
    {0x0301, "QBPMSG_PROTO_NMEA"}, {0x0302, "QBPMSG_PROTO_AGPS_IN"},
    {0x0303, "QBPMSG_PROTO_AGPS_OUT"}, {0x0304, "QBPMSG_PROTO_EETP"},
    {0x0307, "QBPMSG_PROTO_FCT_TEXT"},
    {0x0401, "QBPMSG_CFG_OUTPUT"}, {0x0402, "QBPMSG_CFG_DYNAMICS"}, {0x0403, "QBPMSG_CFG_USER"},
    {0x0404, "QBPMSG_CFG_EEFS"}, {0x0405, "QBPMSG_SDB_EPHEMERIS_DATA"},
    {0x0406, "QBPMSG_SDB_ALMANAC_DATA"}, {0x0407, "QBPMSG_CFG_LGF"},
    {0x0408, "QBPMSG_CFG_CONTROL"}, {0x0409, "QBPMSG_CFG_VERSION"},
    {0x040A, "QBPMSG_CFG_ALGORITHM"}, {0x040C, "QBPMSG_CFG_DATUM"}, {0x040D, "QBPMSG_CFG_HW"},
    {0x040E, "QBPMSG_CFG_POSPINNING"}, {0x040F, "QBPMSG_SDB_RTM_DATA"},
    {0x0410, "QBPMSG_CFG_SBAS_SCORING"}, {0x0411, "QBPMSG_SDB_INTEGRITY_CONFIG"},
    {0x0412, "QBPMSG_SDB_UTC_DATA"}, {0x0413, "QBPMSG_SDB_IONO_DATA"},
    {0x0414, "QBPMSG_CFG_FORCE_LGF"}, {0x0415, "QBPMSG_SDB_SVCODE_DATA"},
    {0x0416, "QBPMSG_SDB_SVSUSPECT_DATA"}, {0x0417, "QBPMSG_CFG_INTERVAL_TRACKING"},
    {0x0418, "QBPMSG_CFG_RTC_CALIBRATION"},
    {0x0501, "QBPMSG_DEBUG_TEXT"}, {0x0502, "QBPMSG_ERROR"}, {0x0503, "QBPMSG_ASSERT"},
    {0x0602, "QBPMSG_DEBUG_CHIP"}, {0x0603, "QBPMSG_DEBUG_DATA"},
    {0x0604, "QBPMSG_DEBUG_CHIP_AUX"}, {0x0605, "QBPMSG_DEBUG_NAV_TIMING"},
    {0x0606, "QBPMSG_DEBUG_STACK"}, {0x0607, "QBPMSG_DEBUG_ESP"}, {0x0608, "QBPMSG_DEBUG_SAPP"},
    {0x0609, "QBPMSG_DEBUG_VERSION"},
    {0x0701, "QBPMSG_NV_DATA"}, {0x0703, "QBPMSG_GC_DELAY"}, {0x0704, "QBPMSG_GC_TCXO"},
    {0x0705, "QBPMSG_GC_COMMAND"}, {0x0706, "QBPMSG_GC_SAT_SEARCH"},
    {0x0707, "QBPMSG_GC_DISABLE"}, {0x0708, "QBPMSG_GC_PPS"},
    {0x0709, "QBPMSG_GW_PGML_CONTROL"}, {0x070A, "QBPMSG_GC_RTC_WRITE"},
    {0x070B, "QBPMSG_RTC_READ"}, {0x070C, "QBPMSG_GC_PRN_PROTECT"}, {0x070D, "QBPMSG_PPS_ACK"},
    {0x0801, "QBPMSG_INFO_WAKEUP"}, {0x0802, "QBPMSG_INFO_STOP"},
    {0x0803, "QBPMSG_INFO_STOP_ACK"}, {0x0804, "QBPMSG_INFO_STOP_NMEA"},
    {0x0805, "QBPMSG_INFO_RECLAIM"}, {0x0806, "QBPMSG_INFO_STARTED"},
    {0x0807, "QBPMSG_INFO_READY"}, {0x0808, "QBPMSG_STORE_LGF"}, {0x0809, "QBPMSG_INFO_START"},
    {0x080A, "QBPMSG_INFO_START_ACK"}, {0x080C, "QBPMSG_INFO_ERROR"},
    {0x080D, "QBPMSG_INFO_PORTS_READY"}, {0x080E, "QBPMSG_INFO_BROADCAST"},
    {0x080F, "QBPMSG_INTEGRITY_STORE"}, {0x0810, "QBPMSG_INFO_ESP_UPDATE"},
    {0x0811, "QBPMSG_INFO_ESP_IDLE"}, {0x0812, "QBPMSG_ESP_STATUS_QUERY"},
    {0x0813, "QBPMSG_TRACKER_DC_INFO_1"}, {0x0814, "QBPMSG_TRACKER_DC_INFO_2"},
};
}  // namespace

// Null means the id is outside the catalogue, so callers must test for it before printing; a valid
// id without a name still yields a string.
const char* qbp_id_name(uint16_t id) {
    if (!qbp_id_valid(id))
        return nullptr;
    for (const IdName& n : kNames)
        if (n.id == id)
            return n.name;
    return "spare";
}

// words counts the header too: 6 words give a payload length of 3. The memory stays the caller's
// and the same pointer comes back.
uint16_t* QBP_InitQbpMsg(uint16_t* buffer, uint16_t words, uint16_t id, uint16_t sender) {
    if (!buffer)
        return nullptr;
    QbpMsg* m = buffer;
    for (uint16_t i = 0; i < words; ++i)
        m[i] = 0;
    // The return value is not null here either, so it does not prove that a header was written.
    if (words < QBP_HDR_WORDS)
        return m;  // too small to carry a header: left zeroed
    m[QBP_W_ID] = id;
    // Only the sender bits are taken over; all other flags start at 0.
    m[QBP_W_FLAGS] = (uint16_t)(sender & QBP_FLAG_SENDER_MASK);
    m[QBP_W_PLEN] = (uint16_t)(words - QBP_HDR_WORDS);
    return m;
}

// first is a byte offset, not a word index, and may be odd: offset 3 is the low byte of word 1.
// The layout converter reads its fields through this.
void qbp_get_bytes(const uint16_t* w, size_t first, void* dst, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; ++i)
        d[i] = qbp_get_byte(w, first + i);
}

void qbp_put_bytes(uint16_t* w, size_t first, const void* src, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; ++i)
        qbp_put_byte(w, first + i, s[i]);
}

// Here word is a word index but cap counts bytes, terminator included. With cap 4 the text ABCDE
// is stored as ABC and a zero, and 3 is returned. A null text stores an empty string; bytes after
// the terminator keep their old content.
size_t qbp_put_text(uint16_t* w, size_t word, size_t cap, const char* text) {
    if (cap == 0)
        return 0;
    size_t first = word * 2, n = 0;
    if (text)
        while (n + 1 < cap && text[n] != '\0') {
            qbp_put_byte(w, first + n, (uint8_t)text[n]);
            ++n;
        }
    qbp_put_byte(w, first + n, 0);
    return n;
}

// The source field needs no terminator, as cap bounds the reading. A full 4-byte field ABCD gives
// ABCD in an 8-byte dst, but AB in a 3-byte one. Unless dst is null or has no room, the result is
// always terminated.
size_t qbp_copy_text(char* dst, size_t dst_size, const uint16_t* w, size_t word, size_t cap) {
    if (!dst || dst_size == 0)
        return 0;
    size_t first = word * 2, n = 0;
    while (n + 1 < dst_size && n < cap) {
        uint8_t b = qbp_get_byte(w, first + n);
        if (b == 0)
            break;
        dst[n++] = (char)b;
    }
    dst[n] = '\0';
    return n;
}

// Shifts instead of a memory copy keep the output the same on every host: 0x1234 gives 12 34. out
// needs 2 * nwords bytes.
void qbp_words_to_bytes(const uint16_t* w, size_t nwords, uint8_t* out) {
    for (size_t k = 0; k < nwords; ++k) {
        out[2 * k] = (uint8_t)(w[k] >> 8);
        out[2 * k + 1] = (uint8_t)(w[k] & 0xFFu);
    }
}

void qbp_bytes_to_words(const uint8_t* in, size_t nbytes, uint16_t* w) {
    // Written as i + 1 < nbytes because nbytes - 1 would wrap around for an empty input.
    for (size_t i = 0; i + 1 < nbytes; i += 2)
        w[i / 2] = (uint16_t)(((uint16_t)in[i] << 8) | in[i + 1]);
    // An odd last byte becomes the high half of one more word, with a zero low half: 12 34 56
    // gives 0x1234 and 0x5600. w therefore needs room for the count rounded up.
    if (nbytes & 1u)
        w[nbytes / 2] = (uint16_t)((uint16_t)in[nbytes - 1] << 8);
}
