// Search planning: the pending re-check after a satellite-database or clock
// event (an object of its own, so tests of the navigation task can record it).
#include "rm_aq.h"

void RM_AQ_processEvents(void) {
    if (RM_AQ_data.event & (RM_AQ_EV_DB | RM_AQ_EV_XO)) {
        RM_AQ_data.event &= (uint16_t)~RM_AQ_EV_DB;
        RM_AQ_checkAndUpdateAll();
    }
}
