// Double of the ephemeris-ready estimate.
#include "nav_ephe_ready_double.h"

#include "nav_fix.h"

int32_t nav_ephe_ready_seconds[33] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// The PRN is the index itself, hence 33 slots for 0 to 32; 33 and above answer -1 without reading
// the table.
int32_t Nav_getEstTimeForEpheReady(uint16_t prn) { return prn <= 32 ? nav_ephe_ready_seconds[prn] : -1; }
