// Test double of the assistance feature's entry table: the navigation
// task's side of 0x0302 (bus port 3 receives, AG_receiveMessage then
// AG_processMessage of EXT_AG_interface) with recording entries.
#pragma once
#include <cstdint>
#include <vector>

#include "agps_interface.h"

// Copies of the 0x0302 messages handed to AG_receiveMessage, in order.
extern std::vector<std::vector<uint16_t>> g_agReceived;
extern int g_agProcessed;        // AG_processMessage calls
// Clears the records and fills EXT_AG_interface with the recorders.
void assist_ag_double_install(void);
// Binds bus port 3 to a kernel port and subscribes it to 0x0302.
void assist_nav_bind(void);
// Hands every queued bus message of port 3 to the table, as the
// navigation task does; returns the number handled.
int assist_nav_pump(void);
