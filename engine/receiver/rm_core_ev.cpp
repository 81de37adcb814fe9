// Engine start and stop events of the receiver manager: the navigation stop
// with its reset of engine state across subsystems.
#include <cstring>

#include "agps_interface.h"
#include "aiding_orders.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "mp_td.h"
#include "nav_geometry.h"
#include "nav_state.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_rtc.h"
#include "rm_sv.h"
#include "sbas_interface.h"
#include "sdb_core.h"
#include "sdb_si.h"
#include "ud_tm.h"
#include "ud_uv.h"

void RM_EV_navigationStop(void) {
    if (EXT_AG_interface.AG_AQ_init)
        EXT_AG_interface.AG_AQ_init(0);
    RM_RO_ForceWrite();
    MP_QT_init();
    SDB_DB_initGeneric();
    (void)SDB_DB_Clear(0x60);
    // The navigation state as at initialisation, keeping the debug record.
    NAV_resetState(&NavState);
    NAV_InitAiding(&NavState.aiding);
    NavState.alt_unc = (double)NavState.alt_max - (double)NavState.alt_min;
    (void)NAV_configure(&NavState, 1, 500);
    memset(&FltHdg, 0, sizeof FltHdg);
    UD_TM_Init();
    UD_TM_data.current.flags |= UD_TM_FLAG_PROPAGATE;
    if (EXT_SBAS_interface.SBAS_stop)
        EXT_SBAS_interface.SBAS_stop();
    RM_SV_Stop();
    RM_AQ_stop();
    RM_RO_Clear();
    UD_UV_init();
    SDB_SI_cacheClear();
    MP_TD_clear();
    if (EEOD_interface.EEOD_clear)
        (void)EEOD_interface.EEOD_clear();
    if (ESPOD_interface.ESPOD_clear)
        (void)ESPOD_interface.ESPOD_clear();
    if (ESPOD_interface.ESPOD_sendEspCmd)
        (void)ESPOD_interface.ESPOD_sendEspCmd(4, 0);
    MP_PR_init();
}

void RM_EV_handleControlStop(void) {
    if (RM_EV_data != 2)
        return;
    RM_EV_navigationStop();
    RM_EV_data = 1;
}
