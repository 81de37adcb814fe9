// The satellite database is not built yet: no UTC record.
#include "sdb_utc.h"

SDB_UTC* SDB_GetUtcPtr(void) { return nullptr; }
