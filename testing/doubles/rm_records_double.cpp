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

int g_rmTimeEvents;
int32_t g_rmLastDeltaEpoch;
int32_t g_rmLastDeltaTime;
int g_rmPositionEvents;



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
    db_utc_loadDefaults();
}
