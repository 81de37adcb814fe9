// Recording doubles of the receiver-manager events the satellite database
// raises, and the visibility mask it reads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// "A<prn>" ephemeris arrived, "L<prn>" lost, "Q<prn>" search re-planned, in
// call order.
extern std::vector<std::string> g_rmSvEvents;
// What RM_SV_get_vis_sats_mask answers.
extern uint32_t g_rmVisSatsMask;

void rm_sv_events_reset(void);
