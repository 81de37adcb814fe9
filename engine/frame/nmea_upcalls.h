// User hooks the NMEA package and subsystem call (defined by the user hook
// layer, user_hooks.cpp). USER_protocol_send_bin is declared with the bus
// (qbp_upcalls.h).
#pragma once
#include <cstdint>

#include "qbp_msg.h"

uint16_t USER_getComSubsHostedPortsNum(void);
// Returns the message (or another one); null drops it.
QbpMsg* USER_protocol_routine(uint16_t key, QbpMsg* msg);
// 0: the text was taken as a command of the user decoder; -1: refused.
int USER_protocol_decoder(uint16_t key, QbpMsg* msg);
QbpMsg* USER_protocol_receive_qbp(uint16_t key, uint16_t portIndex, uint16_t busPort, QbpMsg* msg);
QbpMsg* USER_protocol_send_qbp(uint16_t key, QbpMsg* msg);
