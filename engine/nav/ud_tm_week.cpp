// The one rule of full GPS weeks: the full week nearest a reference (the
// plausible bound of a week is in ud_tm.h).
#include "ud_tm.h"

uint16_t UD_TM_WeekNear(uint16_t value, uint16_t modulus, uint16_t ref) {
    const int32_t m = modulus;
    const int32_t w = value & (m - 1);
    // The cycle that puts the week within -m/2 .. m/2 - 1 of the reference.
    const int32_t d = (int32_t)ref - w + m / 2 - 1;
    const int32_t cycles = d >= 0 ? d / m : -((-d + m - 1) / m);
    int32_t full = w + m * cycles;
    if (full < 0)
        full += m;
    while (full > 0xFFFE)
        full -= m;
    return (uint16_t)full;
}

uint16_t UD_TM_ExtendWeekNear(uint16_t week10, uint16_t ref) { return UD_TM_WeekNear(week10, 1024, ref); }

bool UD_TM_WeeksContradict(uint16_t a, uint16_t b) {
    if (a == UD_TM_WEEK_UNKNOWN || b == UD_TM_WEEK_UNKNOWN)
        return false;
    return UD_TM_ExtendWeekNear(b, a) != b;
}
