// Call log of the recording doubles of the navigation core's entries that
// are not built yet (satellite database, measurements, receiver manager,
// fix, reports, aiding): "NAME" or "NAME 0xIIII" with the id of the message
// handed over, in call order. Kept apart from the engine's entry call log.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qbp_msg.h"

extern std::vector<std::string> g_navCoreCalls;
// Records handed to SDB_PutEphe (58 words each) and SDB_PutAlm (PRN, then
// 19 words).
extern std::vector<std::vector<uint16_t>> g_navPutEphe;
extern std::vector<std::vector<uint16_t>> g_navPutAlm;

void nav_core_call(const char* name);
void nav_core_call(const char* name, const QbpMsg* msg);
void nav_core_call(const char* name, uint32_t value);
// Clears the log and the records.
void nav_core_calls_reset(void);
