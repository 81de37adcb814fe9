// The satellite database is not built yet: the raw navigation-data feature
// stays absent (its entry table empty).
#include "sdb_rawdata.h"

RAWDATA_INTERFACE RAWDATA_interface;

void RAWDATA_activate(void) {}
