// User hooks the assistance package calls (defined by the user hook layer,
// user_hooks.cpp). The bus-side hooks
// USER_protocol_receive_qbp and USER_protocol_send_qbp are declared with
// the NMEA package's, USER_protocol_send_bin with the bus (qbp_upcalls.h).
#pragma once
#include <cstdint>

#include "nmea_upcalls.h"
#include "qbp_msg.h"

// A frame of an id no handler knows: 0 taken, -1 refused.
int USER_protocol_receive_bin(uint16_t key, uint16_t portIndex, uint16_t busPort,
                              const uint8_t* frame, uint16_t length);
