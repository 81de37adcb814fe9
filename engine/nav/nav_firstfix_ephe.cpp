// Expected time until a satellite's broadcast ephemeris is complete.
#include "nav_fix.h"
#include "sdb_core.h"
#include "ud_tm.h"

int32_t Nav_getEstTimeForEpheReady(uint16_t prn) {
    const uint32_t epoch = DB_getEphemerisEpoch(prn);
    if (epoch == 0)
        return -1;
    // Chip epochs wrap modulo 2^32: the difference is taken signed.
    const int32_t d = (int32_t)(epoch - (uint32_t)UD_TM_data.current.epoch_ms);
    if (d < 0)
        return 0;
    return (int32_t)(((int64_t)d + 999) / 1000);
}
