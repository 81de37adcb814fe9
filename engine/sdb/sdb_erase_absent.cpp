// Flash erase of one satellite's data set is not built yet.
#include "sdb_calls.h"

int16_t sdb_datasetEraseFlash(uint16_t, uint16_t kind) { return (kind == 1 || kind == 2) ? 0 : -1; }
