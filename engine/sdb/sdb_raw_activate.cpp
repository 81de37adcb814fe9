// Activation of the raw navigation-data feature: fills its entry table.
#include "sdb_rawdata.h"

void RAWDATA_activate(void) {
    RAWDATA_interface.rawdata_init = db_rawdata_Init;
    RAWDATA_interface.rawdata_handler = db_rawdata_Handler;
    RAWDATA_interface.get_sync = db_rawdata_getSync;
}
