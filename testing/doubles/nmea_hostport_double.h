// A small stand-in of the host-port layer for the NMEA tests: per hosted
// port a main task "COM" that hands every bus message to the packages'
// routines and, once the port is configured (0x0401), to the output wrapper
// of the configured package; and a reader task "COM_UART" that offers every
// first octet read from the port to the packages' input wrappers. Only the
// first hosted port has a serial port object (the host port, bus port 1).
#pragma once
#include <cstdint>

#include "protocol_package.h"

void nmea_host_start(KAVEX_PROTOCOL_PACKAGE* const* packages, int count, uint16_t hostedPorts);
void nmea_host_stop(void);
// Context slot of a package (protocol id) on a hosted port.
void* nmea_host_context(uint16_t portIndex, uint16_t protocolId);
