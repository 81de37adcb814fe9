// Recording double of the satellite database core's entries.
#include "nav_core_calls.h"
#include "sdb_core.h"

int16_t SDB_Init(uint16_t arg) {
    nav_core_call("SDB_Init", (uint32_t)arg);
    return 0;
}
void SDB_DB_init(void) { nav_core_call("SDB_DB_init"); }
void SDB_main(QbpMsg* msg) { nav_core_call("SDB_main", msg); }
void SDB_trackHandler(void) { nav_core_call("SDB_trackHandler"); }
