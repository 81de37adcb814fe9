// Recording doubles of the receiver-manager events of the satellite database.
#include "rm_sv_events_double.h"

#include <string>

#include "rm_sv.h"

std::vector<std::string> g_rmSvEvents;
uint32_t g_rmVisSatsMask;

void RM_SV_EphemerisEventHandler(uint16_t prn) { g_rmSvEvents.push_back("A" + std::to_string(prn)); }
void RM_SV_LostEphemerisEventHandler(uint16_t prn) { g_rmSvEvents.push_back("L" + std::to_string(prn)); }
uint32_t RM_SV_get_vis_sats_mask(void) { return g_rmVisSatsMask; }
void RM_AQ_checkAndUpdate(uint16_t prn) { g_rmSvEvents.push_back("Q" + std::to_string(prn)); }

void rm_sv_events_reset(void) {
    g_rmSvEvents.clear();
    g_rmVisSatsMask = 0;
}
