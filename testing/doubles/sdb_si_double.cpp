// Recording double of the position cache's initialisation.
#include "nav_core_calls.h"
#include "sdb_si.h"

void SDB_SI_init(void) { nav_core_call("SDB_SI_init"); }
