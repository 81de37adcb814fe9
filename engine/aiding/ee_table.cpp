// Activation of the extended-ephemeris feature: its storage entries and its
// order entries.
#include "aiding_entries.h"
#include "aiding_orders.h"
#include "ee_file.h"
#include "ee_orders.h"
#include "sapp.h"

// Fills the two interface tables with the functions of the extended-ephemeris feature: the storage
// entries in EETP_interface and the satellite order entries in EEOD_interface. It only stores
// pointers and calls none of the functions, so both init entries still have to be called through
// the tables.
void EETP_activate(void) {
    EETP_INTERFACE& s = EETP_interface;
    s.EEFS_init = EEFS_init;
    s.EEFS_store = EEFS_store;
    s.EEFS_finish = EEFS_finish;
    s.EEFS_send = EEFS_send;
    s.EEFS_InvalidateAll = EEFS_InvalidateAll;
    s.EEFS_deinit = EEFS_deinit;
    s.EEFS_handle_integrity_data = EEFS_handle_integrity_data;
    s.EEFS_handle_cfg_data = EEFS_handle_cfg_data;
    EEOD_INTERFACE& o = EEOD_interface;
    o.EEOD_init = EEOD_init;
    o.EEOD_clear = EEOD_clear;
    o.EEOD_updateOrderList = EEOD_updateOrderList;
    o.EEOD_update = EEOD_update;
    o.EEOD_convEphe = EEOD_convEphe;
    o.EEOD_getFitPeriod = EEOD_getFitPeriod;
    o.EEOD_buildEEOrder = EEOD_buildEEOrder;
}
