// Integrity status is not built yet: its entries do nothing.
#include "sdb_int.h"

void SDB_INT_init(void) {}
void SDB_INT_ProcessConfig(QbpMsg*) {}
void SDB_INT_StoreState(void) {}
