// Recording doubles of the satellite prediction's event entries, its
// visibility mask and the search re-planning, linked ahead of the real ones:
// the satellite database's tests see the events it raises and set the mask
// it reads, the position tests count the position events.
#include <string>

#include "entry_call_log.h"
#include "nav_time_doubles.h"
#include "rm_sv.h"
#include "rm_sv_events_double.h"

void RM_SV_PositionEventHandler(void) {
    entry_call_log("RM_SV_PositionEventHandler");
    g_rmPositionEvents++;
}
void RM_SV_EphemerisEventHandler(uint16_t prn) { g_rmSvEvents.push_back("A" + std::to_string(prn)); }
void RM_SV_LostEphemerisEventHandler(uint16_t prn) { g_rmSvEvents.push_back("L" + std::to_string(prn)); }
uint32_t RM_SV_get_vis_sats_mask(void) { return g_rmVisSatsMask; }
void RM_AQ_checkAndUpdate(uint16_t prn) { g_rmSvEvents.push_back("Q" + std::to_string(prn)); }
