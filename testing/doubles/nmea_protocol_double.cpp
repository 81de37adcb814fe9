/*
 * Logs each completed protocol switch as a pair of port and value, and performs no switch itself.
 */
#include "nmea_protocol_double.h"

#include "protocol_package.h"

std::vector<std::pair<uint16_t, uint16_t>> g_nmeaCompleteSwitch;

void nmea_protocol_double_reset(void) { g_nmeaCompleteSwitch.clear(); }

void PROTOCOL_complete_switch(uint16_t busPort, uint16_t value) {
    g_nmeaCompleteSwitch.emplace_back(busPort, value);
}
