// Recording double of the least-squares RAIM test: consistent every time.
#include "nav_aiding.h"
#include "nav_core_calls.h"

uint16_t NAV_LsqRAIM(NAV_VOLATILE*, const SDB_SI_entry* const*, uint16_t mask, const double*, int16_t, double) {
    nav_core_call("NAV_LsqRAIM", mask);
    return 0;
}
