// Test double of the user hooks the NMEA package calls: the routine,
// decoder, receive and send hooks (the hosted-port count comes with the
// storage's hook double, g_storageHooks.hostedPorts). They behave as the
// system's defaults (messages pass unchanged, the decoder refuses) and keep
// what they saw.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

extern int g_nmeaDecoderResult;                        // USER_protocol_decoder's result (-1)
extern std::vector<std::string> g_nmeaDecoderTexts;    // texts offered to the decoder
extern std::vector<std::vector<uint16_t>> g_nmeaSentQbp;  // messages through USER_protocol_send_qbp
extern int g_nmeaRoutineCalls;
void nmea_user_hooks_reset(void);
// Text of a QBPMSG_PROTO_NMEA message copy (length word = characters).
std::string nmea_double_text(const std::vector<uint16_t>& msg);
