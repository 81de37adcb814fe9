// Test double of the host port's protocol package list (PROTOCOL_add keeps
// the records) and of PROTOCOL_get_first_octet over the serial port objects.
#pragma once
#include <vector>

#include "qbp_upcalls.h"

extern std::vector<KAVEX_PROTOCOL_PACKAGE*> g_busProtocols;
