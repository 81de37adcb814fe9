// Protocol packages of the host port: the package record, the package list
// and the protocol ids.
//
// The record KAVEX_PROTOCOL_PACKAGE itself, PROTOCOL_add and
// PROTOCOL_get_first_octet are declared with the bus (qbp_upcalls.h), which
// was the first package's home; this header adds what the host-port layer
// offers the packages besides.
#pragma once
#include <cstdint>

#include "qbp_upcalls.h"
#include "qpos_list.h"

// Protocol ids (high byte of a port's protocol word).
enum {
    PROTOCOL_ID_NMEA = 0,
    PROTOCOL_ID_QBP = 1,
    PROTOCOL_ID_AGPS_3GPP = 4,
    PROTOCOL_ID_FCT = 9
};

#define PROTOCOL_CONTEXT_SLOTS 10        // one per protocol id
#define COM_INPUT_AREA_BYTES 3624
#define COM_OUTPUT_AREA_BYTES 104
#define COM_MAX_HOSTED_PORTS 6           // bus ports 1, 20, 21, 22, 23, 24

// The package list, head to tail in activation order.
extern LIST_HEADER kavex_protocols;

void PROTOCOL_create_list(void);
// First package whose key equals word | word >> 8 | word << 8 (16 bits).
KAVEX_PROTOCOL_PACKAGE* PROTOCOL_get(uint16_t word);
// Sends the switch completion (0x020B, section 0, operation 0x8000, word 5 =
// value) from the given bus port.
void PROTOCOL_complete_switch(uint16_t busPort, uint16_t value);
