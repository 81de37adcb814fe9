// The satellite position cache is not built yet.
#include "sdb_si.h"

void SDB_SI_init(void) {}
