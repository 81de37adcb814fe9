// Recording double of the raw navigation-data feature's activation, linked
// ahead of the real one by the engine start test.
#include "entry_call_log.h"
#include "sdb_rawdata.h"

void RAWDATA_activate(void) { entry_call_log("RAWDATA_activate"); }
