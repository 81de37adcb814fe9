// Helpers shared by the storable application's source files.
#pragma once
#include <cstdint>

// Sends a message on the bus from the storable application.
void sapp_send(uint16_t* message);
// Current engine millisecond clock.
uint32_t sapp_now(void);
