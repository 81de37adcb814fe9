// The event log and the visibility mask of the recording doubles of the
// receiver-manager events (doubles/override/rm_sv_events_double.cpp).
#include "rm_sv_events_double.h"

std::vector<std::string> g_rmSvEvents;
uint32_t g_rmVisSatsMask;

void rm_sv_events_reset(void) {
    g_rmSvEvents.clear();
    g_rmVisSatsMask = 0;
}
