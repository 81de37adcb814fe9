// Measurement intake: the tracker channel table and the entries the
// navigation task calls for track and acquisition messages.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Tracker channel table: 17 entries laid out as a complete debug message
// 0x0603 sub-id 1 (636 bytes) that the navigation task posts every epoch.
#define MP_QT_WORDS 318
extern uint16_t MP_QT_data[MP_QT_WORDS];

// Tracker channel 0-15 whose PRN byte equals the PRN, 255 when none (entry
// 16 is not searched).
uint16_t MP_QT_searchChannel(uint16_t prn);
// Initialises measurement processing (Doppler, pseudorange, channel table,
// time-of-week decoding).
void MP_init(void);
// One track epoch of a 0x0201 message.
void MP_processDataTrack(QbpMsg* msg);
// An acquisition success 0x0204.
void MP_processDataAcqSuccess(QbpMsg* msg);
