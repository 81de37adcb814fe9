// Double of the satellite database's UTC record: a record the test fills.
#include "nav_time_doubles.h"
#include "sdb_utc.h"

SDB_UTC g_sdbUtc;
int g_sdbUtcPresent;

SDB_UTC* SDB_GetUtcPtr(void) { return g_sdbUtcPresent ? &g_sdbUtc : nullptr; }
