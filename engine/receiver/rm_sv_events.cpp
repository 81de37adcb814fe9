// Satellite prediction: the visibility request and the events of position
// and satellite data that mark the list for recomputation (the entries the
// satellite database and position keeping call).
#include "rm_sv_int.h"

// Serves the visible-satellite mask and recomputes only what has changed. Events just set bits in
// refresh_mask; the work waits until the mask is requested, when an invalid list is rebuilt whole
// and a valid one gets only its marked satellites.
static inline bool gps_prn(uint16_t prn) { return prn >= 1 && prn <= 32; }

uint32_t RM_SV_get_vis_sats_mask(void) {
    if (!sv_PredictionPossible()) {
        sv_data.visible_mask = 0;
        sv_data.orbit_mask = 0;
        return 0;
    }
    if (sv_data.list_valid == 0) {
        sv_data.visible_mask = 0;
        sv_data.orbit_mask = 0;
        for (uint16_t prn = 1; prn <= 32; ++prn) {
            const uint16_t r = sv_update_prn(prn);
            if (r != RM_SV_NO_ORBIT)
                sv_data.orbit_mask |= 1u << (prn - 1);
            // Slot indices pass this test; the result codes, 0xFFFB and up, do not.
            if (r < 0xFFF9u)
                sv_data.visible_mask |= 1u << (prn - 1);
        }
        sv_SetCurrentStamp(&sv_data.stamp);
        sv_data.list_valid = 0xFFFF;
    } else {
        // Stops early once no marked satellite is left.
        for (uint16_t prn = 32; prn >= 1 && sv_data.refresh_mask != 0; --prn) {
            const uint32_t bit = 1u << (prn - 1);
            if (sv_data.refresh_mask & bit) {
                sv_data.refresh_mask &= ~bit;
                sv_update_prn(prn);
            }
        }
    }
    sv_data.refresh_mask = 0;
    return sv_data.visible_mask;
}

// The frame comes first so that later directions use the new position.
void RM_SV_PositionEventHandler(void) {
    sv_LocalUnitVect();
    RM_SV_TimeEventHandler();
}

void RM_SV_EphemerisEventHandler(uint16_t prn) {
    if (!gps_prn(prn))
        return;
    const uint32_t bit = 1u << (prn - 1);
    // An invalid list needs no mark, since its rebuild covers every PRN.
    if (sv_data.list_valid != 0 && !(sv_data.orbit_mask & bit))
        sv_data.refresh_mask |= bit;
}

void RM_SV_LostEphemerisEventHandler(uint16_t prn) {
    if (!gps_prn(prn))
        return;
    const uint32_t bit = 1u << (prn - 1);
    // Only a satellite that had an orbit can lose it.
    if (sv_data.list_valid != 0 && (sv_data.orbit_mask & bit))
        sv_data.refresh_mask |= bit;
}
