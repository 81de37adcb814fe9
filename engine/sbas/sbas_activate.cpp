// SBAS feature activation: the entry table in slot order.
#include "sbas_data.h"
#include "sbas_iono.h"

EXT_SBAS_INTERFACE EXT_SBAS_interface;

// The table is a global and starts zeroed, so its slots stay null until this call fills them.
// sbas_absent.cpp defines the same table and function with an empty body, so a program can link
// only one of the two.
void EXT_SBAS_activate(void) {
    EXT_SBAS_interface.SBAS_initialize = SBAS_initialize;
    EXT_SBAS_interface.SBAS_get_iono = SBAS_get_iono;
    EXT_SBAS_interface.SBAS_main = SBAS_main;
    EXT_SBAS_interface.SBAS_handle_track = SBAS_handle_track;
    EXT_SBAS_interface.SBAS_config = SBAS_config;
    EXT_SBAS_interface.SBAS_config_complete = SBAS_config_complete;
    EXT_SBAS_interface.SBAS_stop = SBAS_stop;
    EXT_SBAS_interface.SBAS_start = SBAS_start;
    EXT_SBAS_interface.SBAS_is_running = SBAS_is_running;
    EXT_SBAS_interface.SBAS_get_almanac = SBAS_get_almanac;
    EXT_SBAS_interface.SBAS_get_usage = SBAS_get_usage;
    EXT_SBAS_interface.SBAS_clear = SBAS_clear;
}
