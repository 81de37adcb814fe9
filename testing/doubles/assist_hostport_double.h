// A small host port for the package tests: one hosted port with its
// context slot, input area and kernel message port. The reader offers the
// first octet of every frame to the package (as the reader task does) and
// the pump hands the port's bus messages to the package's routine and
// output wrapper (as the main task does).
#pragma once
#include <cstdint>

#include "qbp_upcalls.h"
#include "qpos_kernel.h"

typedef struct ASSIST_HOST {
    KAVEX_PROTOCOL_PACKAGE* pkg;
    QPOS_COM_PORT* port;
    uint16_t busPort;
    uint16_t portIndex;
    alignas(8) uint8_t ctx[PROTOCOL_CONTEXT_BYTES];
    alignas(8) uint8_t input[8192];
    alignas(8) uint8_t output[128];
    QPOS_TASK task;
    QPOS_MSG_PORT kport;
} ASSIST_HOST;

// Binds the bus port, initialises the package and lets it subscribe.
void assist_host_start(ASSIST_HOST* h, KAVEX_PROTOCOL_PACKAGE* pkg, QPOS_COM_PORT* port,
                       uint16_t busPort, uint16_t portIndex);
// Reads one first octet and offers it; the in-wrapper's result, or -100
// when the port gave no octet.
int assist_host_read_once(ASSIST_HOST* h);
// Routine and output for every queued message of the host's bus port;
// returns the number handled.
int assist_host_pump(ASSIST_HOST* h);
