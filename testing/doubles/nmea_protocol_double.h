// Test double of the host-port layer's protocol-switch completion: records
// the calls.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

extern std::vector<std::pair<uint16_t, uint16_t>> g_nmeaCompleteSwitch;  // (bus port, value)
void nmea_protocol_double_reset(void);
