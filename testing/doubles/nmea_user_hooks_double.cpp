/*
 * Stands in for the user hooks around NMEA handling and notes what passes through them. Message
 * hooks give back the pointer they received, and the decoder answers with whatever result the test
 * has set.
 */
#include "nmea_user_hooks_double.h"

#include "nmea_upcalls.h"

int g_nmeaDecoderResult = -1;
std::vector<std::string> g_nmeaDecoderTexts;
std::vector<std::vector<uint16_t>> g_nmeaSentQbp;
int g_nmeaRoutineCalls = 0;

void nmea_user_hooks_reset(void) {
    g_nmeaDecoderResult = -1;
    g_nmeaDecoderTexts.clear();
    g_nmeaSentQbp.clear();
    g_nmeaRoutineCalls = 0;
}

std::string nmea_double_text(const std::vector<uint16_t>& m) {
    std::string s;
    if (m.size() < 3)
        return s;
    // Text starts at byte 6, after the three header words, and ends at a zero byte or at the end
    // of the copy.
    for (size_t i = 6; i < 2 * m.size(); ++i) {
        uint8_t b = qbp_get_byte(m.data(), i);
        if (b == 0)
            break;
        s += (char)b;
    }
    return s;
}

QbpMsg* USER_protocol_routine(uint16_t key, QbpMsg* msg) {
    (void)key;
    ++g_nmeaRoutineCalls;
    return msg;
}

int USER_protocol_decoder(uint16_t key, QbpMsg* msg) {
    (void)key;
    // A fixed 69 words are copied whatever the length word says, so the message buffer must hold
    // at least that many.
    if (msg)
        g_nmeaDecoderTexts.push_back(nmea_double_text(std::vector<uint16_t>(msg, msg + 3 + 66)));
    return g_nmeaDecoderResult;
}

QbpMsg* USER_protocol_receive_qbp(uint16_t key, uint16_t portIndex, uint16_t busPort, QbpMsg* msg) {
    (void)key; (void)portIndex; (void)busPort;
    return msg;
}

QbpMsg* USER_protocol_send_qbp(uint16_t key, QbpMsg* msg) {
    (void)key;
    if (msg) {
        // Text messages: the length word counts characters; keep enough words.
        uint32_t words = 3u + msg[2];
        // Characters plus a terminator, rounded up to whole words: 5 characters give 3 + 3 = 6
        // words.
        if (msg[0] == QBPMSG_PROTO_NMEA)
            words = 3u + (msg[2] + 2u) / 2u;
        g_nmeaSentQbp.emplace_back(msg, msg + words);
    }
    return msg;
}
