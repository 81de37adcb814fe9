// User hooks the assistance and factory-test packages call (the user hook
// layer defines them; until it is built, test doubles under
// testing/doubles/assist_*.cpp provide them). USER_protocol_send_bin is
// declared with the bus (qbp_upcalls.h).
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Return the message (or another one); null drops it.
QbpMsg* USER_protocol_receive_qbp(uint16_t key, uint16_t portIndex, uint16_t busPort, QbpMsg* msg);
QbpMsg* USER_protocol_send_qbp(uint16_t key, QbpMsg* msg);
// A frame of an id no handler knows: 0 taken, -1 refused.
int USER_protocol_receive_bin(uint16_t key, uint16_t portIndex, uint16_t busPort,
                              const uint8_t* frame, uint16_t length);
// Per-port configuration defaults: records of 17 x u32 (protocol word and a
// reserved half, the speed, 15 items); sets hosted port 0's output mask and
// speed.
void USER_SDK_SA_com_init(uint32_t* records, uint16_t ports);
