// Recording double of the receiver manager's records and the events time
// and position keeping raise.
#include "entry_call_log.h"
#include "nav_time_doubles.h"
#include "rm_core.h"
#include "rm_nv.h"
#include "rm_sv.h"
#include "rm_tt.h"
#include "rm_xo.h"

#include <cstring>

RM_RF_DATA RM_RF_data = {0.0, 1.0, 0.0, 0.0, 0, 0, 0, 0};
int16_t RM_EV_data;
RM_XO_DATA xo;
RM_NV_DATA RM_NV_data;
RM_TT_DATA RM_TT_data;

int g_rmTimeEvents;
int32_t g_rmLastDeltaEpoch;
int32_t g_rmLastDeltaTime;
int g_rmPositionEvents;
uint16_t g_rmLgfWeek;
uint32_t g_rmLgfTow;

void RM_EV_timeUpdated(int32_t deltaEpoch, int32_t deltaTime) {
    entry_call_log("RM_EV_timeUpdated");
    g_rmTimeEvents++;
    g_rmLastDeltaEpoch = deltaEpoch;
    g_rmLastDeltaTime = deltaTime;
}

void RM_SV_PositionEventHandler(void) {
    entry_call_log("RM_SV_PositionEventHandler");
    g_rmPositionEvents++;
}

uint16_t RM_NV_getLgfWeek(void) { return g_rmLgfWeek; }
uint32_t RM_NV_getLgfTow(void) { return g_rmLgfTow; }

void nav_time_doubles_reset(void) {
    memset(&RM_RF_data, 0, sizeof RM_RF_data);
    RM_RF_data.ms_scale = 1.0;
    RM_EV_data = 0;
    memset(&xo, 0, sizeof xo);
    memset(&RM_NV_data, 0, sizeof RM_NV_data);
    memset(&RM_TT_data, 0, sizeof RM_TT_data);
    g_rmTimeEvents = 0;
    g_rmLastDeltaEpoch = 0;
    g_rmLastDeltaTime = 0;
    g_rmPositionEvents = 0;
    g_rmLgfWeek = 0;
    g_rmLgfTow = 0;
    memset(&g_sdbUtc, 0, sizeof g_sdbUtc);
    g_sdbUtcPresent = 0;
}
