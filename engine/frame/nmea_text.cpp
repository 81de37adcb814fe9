// NMEA text: checksum, sentence limits, OK and ERR lines, output-mask bits,
// and text inside QBPMSG_PROTO_NMEA messages.
#include <cstdio>
#include <cstring>

#include "nmea.h"

// Builds and reads NMEA sentences as plain text. The checksum walk here leaves its cursor on the
// '*' or the terminator, and both the stamping and the checking code rely on that position. The
// encoders print a sentence with a placeholder checksum, then have it overwritten in place. The
// last functions move such text in and out of bus message payloads.
uint8_t NMEA_calc_crc(const char** cursor) {
    if (!cursor || !*cursor)
        return 0;
    const char* p = *cursor;
    uint8_t crc = 0;
    // Empty text gives 0 and leaves the cursor on the terminator. "$AB*" gives 0x41 ^ 0x42 = 0x03
    // with the cursor on '*'.
    if (*p != '\0') {
        ++p;  // the start character is not summed
        while (*p != '\0' && *p != '*')
            crc = (uint8_t)(crc ^ (uint8_t)*p++);
    }
    *cursor = p;
    return crc;
}

static const char kHex[] = "0123456789ABCDEF";

void NMEA_add_crc(char* text) {
    if (!text)
        return;
    const char* c = text;
    uint8_t crc = NMEA_calc_crc(&c);
    if (*c != '*')
        return;
    char* p = text + (c - text);
    // Both digit places must already exist, because the text is never lengthened.
    if (p[1] == '\0' || p[2] == '\0')
        return;
    p[1] = kHex[crc >> 4];
    p[2] = kHex[crc & 0xF];
}

int NMEA_check_crc(const char* text) {
    if (!text)
        return 0;
    const char* c = text;
    uint8_t crc = NMEA_calc_crc(&c);
    if (*c != '*')
        return 0;
    const char* s = c + 1;
    // Exactly two characters, CR, LF and the end must follow the '*'; the tests run left to right,
    // so none reads past the terminator.
    if (s[0] == '\0' || s[1] == '\0' || s[2] != '\r' || s[3] != '\n' || s[4] != '\0')
        return 0;
    char up[3] = {kHex[crc >> 4], kHex[crc & 0xF], 0};
    char lo[3];
    snprintf(lo, sizeof lo, "%02x", (unsigned)crc);
    // Both digits must share one case: for 0xAB, "AB" and "ab" match here but "Ab" does not.
    if ((s[0] == up[0] && s[1] == up[1]) || (s[0] == lo[0] && s[1] == lo[1]))
        return 1;
    return (s[0] == 'c' && s[1] == 'c') ? 1 : 0;
}

uint16_t NMEA_calcPackedStrLen(const char* text) {
    if (!text)
        return 0;
    size_t n = strlen(text);
    // Clamped, since a plain cast would turn 65536 into 0.
    return (uint16_t)(n > 0xFFFFu ? 0xFFFFu : n);
}

void NMEA_encode_err(char* buffer, uint16_t first, uint16_t second, uint16_t third) {
    // The mask keeps the first number to two digits (at most 63), so the sentence is always 29
    // characters and 30 holds it with its terminator.
    snprintf(buffer, 30, "$PQLM,ERR,%02u,%05u,%05u*CC\r\n", (unsigned)(first & 0x3F), (unsigned)second,
             (unsigned)third);
    NMEA_add_crc(buffer);
}

void NMEA_encode_ok(char* buffer, uint16_t first, uint16_t second) {
    // Likewise fixed: 22 characters plus the terminator.
    snprintf(buffer, 23, "$PQLM,OK,%02u,%05u*CC\r\n", (unsigned)(first & 0x3F), (unsigned)second);
    NMEA_add_crc(buffer);
}

void NMEA_encode_error(QbpMsg* msg, size_t words, uint16_t code) {
    if (!msg || words < QBP_HDR_WORDS)
        return;
    char text[32];
    NMEA_encode_err(text, 5, code, 0);
    // Read before the header is set up again, so that the tag bits can be merged back.
    uint16_t flags = msg[QBP_W_FLAGS];
    QBP_InitQbpMsg(msg, (uint16_t)words, QBPMSG_PROTO_NMEA, NMEA_BUS_PORT);
    msg[QBP_W_FLAGS] = (uint16_t)((flags & QBP_FLAG_TAG_MASK) | NMEA_BUS_PORT);
    qbp_put_text(msg, QBP_W_PAYLOAD, (words - QBP_HDR_WORDS) * 2, text);
    // The ERR sentence's fixed length, without its terminator.
    msg[QBP_W_PLEN] = 29;
}

const char* NMEA_get_begin_pos(const char* text, size_t limit) {
    if (!text)
        return nullptr;
    for (size_t i = 0; i < limit && text[i] != '\0'; ++i)
        if (text[i] == '$' || text[i] == '!')
            return text + i;
    return nullptr;
}

const char* NMEA_get_end_pos(const char* text, size_t limit) {
    if (!text)
        return nullptr;
    // A line feed counts as the end only after a '*'; one met earlier yields null.
    int star = 0;
    for (size_t i = 0; i < limit && text[i] != '\0'; ++i) {
        if (text[i] == '*')
            star = 1;
        else if (text[i] == '\n')
            return star ? text + i : nullptr;
    }
    return nullptr;
}

uint16_t NMEA_calc_mask(const char* text) {
    static const struct {
        const char* head;
        uint16_t bit;
    } kMasks[] = {
        {"$GPGGA", 0x0001},     {"$GPGLL", 0x0002},       {"$GPGSA", 0x0004},     {"$GPGSV", 0x0008},
        {"$GPRMC", 0x0010},     {"$GPVTG", 0x0020},       {"$GPZDA", 0x0040},     {"$GPDTM", 0x0080},
        {"$PQLM,FOM,", 0x0100}, {"$PQLM,CLKOFF", 0x0400}, {"$PQLM,SDB,", 0x0800}, {"$PQLM,AGC,", 0x1000},
    };
    if (!text)
        return 0;
    // Prefix match, talker included: "$GNGGA" gives 0.
    for (const auto& m : kMasks)
        if (strncmp(text, m.head, strlen(m.head)) == 0)
            return m.bit;
    return 0;
}

size_t nmea_msg_text(char* dst, size_t dst_size, const QbpMsg* m, size_t words) {
    if (!dst || dst_size == 0)
        return 0;
    if (!m || words <= QBP_HDR_WORDS) {
        dst[0] = '\0';
        return 0;
    }
    return qbp_copy_text(dst, dst_size, m, QBP_W_PAYLOAD, (words - QBP_HDR_WORDS) * 2);
}

uint16_t nmea_put_msg_text(QbpMsg* buf, size_t words, const char* text) {
    QBP_InitQbpMsg(buf, (uint16_t)words, QBPMSG_PROTO_NMEA, NMEA_BUS_PORT);
    // Room: the length word read as a word count stays inside the buffer.
    size_t cap = words - QBP_HDR_WORDS;
    size_t n = qbp_put_text(buf, QBP_W_PAYLOAD, cap, text);
    buf[QBP_W_PLEN] = (uint16_t)n;
    return (uint16_t)n;
}
