// The satellite database core is not built yet: its entries do nothing.
#include "sdb_core.h"

int16_t SDB_Init(uint16_t) { return 0; }
void SDB_DB_init(void) {}
void SDB_main(QbpMsg*) {}
void SDB_trackHandler(void) {}
