// Double of the ephemeris-ready estimate: answers from a table per PRN.
#pragma once
#include <cstdint>

// Index PRN (1-32); -1 unless a test sets it.
extern int32_t nav_ephe_ready_seconds[33];
