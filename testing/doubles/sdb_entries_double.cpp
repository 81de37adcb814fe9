// Recording double of the raw navigation-data feature's activation.
#include "entry_call_log.h"
#include "sdb_rawdata.h"

RAWDATA_INTERFACE RAWDATA_interface;

void RAWDATA_activate(void) { entry_call_log("RAWDATA_activate"); }
