// Integrity status is not built yet: the health class is dropped.
#include "sdb_calls.h"

void SDB_INT_SetHealthStatus(uint16_t, uint16_t, uint16_t) {}
