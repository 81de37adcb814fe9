// The receiver manager is not built yet: its records keep their reset values
// and the events it receives do nothing.
#include "rm_core.h"
#include "rm_nv.h"
#include "rm_sv.h"
#include "rm_tt.h"
#include "rm_xo.h"

RM_RF_DATA RM_RF_data = {0.0, 1.0, 0.0, 0.0, 0, 0, 0, 0};
int16_t RM_EV_data;
RM_XO_DATA xo;
RM_NV_DATA RM_NV_data;
RM_TT_DATA RM_TT_data;

void RM_EV_timeUpdated(int32_t, int32_t) {}
void RM_SV_PositionEventHandler(void) {}
void RM_SV_EphemerisEventHandler(uint16_t) {}
void RM_SV_LostEphemerisEventHandler(uint16_t) {}
uint32_t RM_SV_get_vis_sats_mask(void) { return 0; }
void RM_AQ_checkAndUpdate(uint16_t) {}
uint16_t RM_NV_getLgfWeek(void) { return 0; }
uint32_t RM_NV_getLgfTow(void) { return 0; }
