// The database restore is not built yet: records handed to it are dropped.
#include "sdb_restore.h"

int16_t SDB_PutEphe(const uint16_t*) { return 0; }
void SDB_PutAlm(uint16_t, const uint16_t*) {}
