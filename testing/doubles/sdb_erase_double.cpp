// Double of the flash erase of one satellite's data set.
#include "sdb_calls.h"

int16_t sdb_datasetEraseFlash(uint16_t, uint16_t kind) { return (kind == 1 || kind == 2) ? 0 : -1; }
