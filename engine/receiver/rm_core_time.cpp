// Time update event of the receiver manager.
#include "rm_core.h"
#include "rm_rtc.h"
#include "rm_sv.h"
#include "sdb_core.h"

// Passes each time update to the satellite and clock handlers; the database hears only of jumps
// beyond 5000 ms, 0x7FFFFFFF being excluded.
void RM_EV_timeUpdated(int32_t deltaEpoch, int32_t deltaTime) {
    (void)deltaEpoch;
    RM_SV_TimeEventHandler();
    RM_RO_TimeEventHandler();
    if (deltaTime != 0x7FFFFFFF) {
        int64_t jump = deltaTime < 0 ? -(int64_t)deltaTime : (int64_t)deltaTime;
        if (jump > 5000)
            SDB_DB_TimeEventHandler();
    }
}
