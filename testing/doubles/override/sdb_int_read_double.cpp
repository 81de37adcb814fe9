// Recording doubles of the integrity entries that the database's epoch work
// calls. A test that lists this file among its sources gets them ahead of
// the real ones and sets the classes it wants in g_sdbIntegrityStatus.
#include "nav_core_calls.h"
#include "sdb_db_double.h"
#include "sdb_int.h"

int16_t g_sdbIntegrityStatus[33];

void SDB_INT_Track(void) { nav_core_call("SDB_INT_Track"); }
int16_t SDB_INT_GetIntegrityStatus(uint16_t prn) { return prn <= 32 ? g_sdbIntegrityStatus[prn] : -1; }
