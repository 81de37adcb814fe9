// Hooks the engine calls where the device's application may act: the
// host-port layer tells them about its packages, subscriptions and stored
// data. Those not declared here are declared with their callers
// (qbp_upcalls.h, nmea_upcalls.h, sapp.h).
#pragma once
#include <cstdint>

void USER_protocol_init(uint16_t key);
void USER_protocol_close(uint16_t key);
uint16_t USER_protocol_subscribe(uint16_t key, uint16_t id, uint16_t busPort);
uint16_t USER_com_data_content(uint16_t status, uint16_t fileId, const uint16_t* data,
                               uint16_t words);
