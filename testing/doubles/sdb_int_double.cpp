// Recording double of the integrity status entries.
#include "nav_core_calls.h"
#include "sdb_int.h"

void SDB_INT_init(void) { nav_core_call("SDB_INT_init"); }
void SDB_INT_ProcessConfig(QbpMsg* msg) { nav_core_call("SDB_INT_ProcessConfig", msg); }
void SDB_INT_StoreState(void) { nav_core_call("SDB_INT_StoreState"); }
