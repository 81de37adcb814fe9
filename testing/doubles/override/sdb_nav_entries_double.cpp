// Recording doubles of the satellite database's entries that the navigation
// task calls. A test that lists this file among its sources gets them ahead
// of the real entries: the navigation task test sees the order of the calls,
// and tests of database parts on stand-ins keep the real database out.
#include "nav_core_calls.h"
#include "sdb_core.h"
#include "sdb_int.h"
#include "sdb_si.h"

int16_t SDB_Init(uint16_t arg) {
    nav_core_call("SDB_Init", (uint32_t)arg);
    return 0;
}
void SDB_DB_init(void) { nav_core_call("SDB_DB_init"); }
void SDB_main(QbpMsg* msg) { nav_core_call("SDB_main", msg); }
void SDB_trackHandler(void) { nav_core_call("SDB_trackHandler"); }
void SDB_SI_init(void) { nav_core_call("SDB_SI_init"); }
void SDB_INT_init(void) { nav_core_call("SDB_INT_init"); }
void SDB_INT_ProcessConfig(QbpMsg* msg) { nav_core_call("SDB_INT_ProcessConfig", msg); }
void SDB_INT_StoreState(void) { nav_core_call("SDB_INT_StoreState"); }
