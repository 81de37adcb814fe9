// Answers of the doubles of the database modules not built yet.
#pragma once
#include <cstdint>

// Integrity class per PRN (index PRN); -1 unknown.
extern int16_t g_sdbIntegrityStatus[33];
// Suspect mask of the suspect record double.
extern uint32_t g_sdbSuspectMask;
// Almanac query double: answer, and purpose of the last call.
extern int16_t g_sdbAlmQueryAnswer;
extern uint16_t g_sdbAlmQueryPurpose;
// Almanac record initialisations by reason (0 to 7).
extern int g_sdbAlmInits[8];
