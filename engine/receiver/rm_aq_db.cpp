// Search planning: the satellite-database event hook (an object of its own,
// so tests of the database can record it).
#include "nav_config.h"
#include "rm_aq.h"

void RM_AQ_checkAndUpdate(uint16_t) {
    if (CF_AL_data.acq_mode == 1)
        return;
    RM_AQ_data.event |= RM_AQ_EV_DB;
}
