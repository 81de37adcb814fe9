// Double of the integrity health class: dropped.
#include "sdb_calls.h"

void SDB_INT_SetHealthStatus(uint16_t, uint16_t, uint16_t) {}
