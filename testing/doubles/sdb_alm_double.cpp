// Double of the almanac store: no satellite has an almanac.
#include "sdb_calls.h"

int16_t sdb_GetAlm(SDB_EpheDecoded*, uint16_t, uint16_t) { return -1; }
