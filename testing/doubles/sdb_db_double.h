// Answers of the doubles of the database modules not built yet.
#pragma once
#include <cstdint>

// Integrity class per PRN (index PRN); -1 unknown.
extern int16_t g_sdbIntegrityStatus[33];
