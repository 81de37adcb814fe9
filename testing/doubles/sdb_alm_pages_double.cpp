// Double of the almanac page decoder: pages and page-25 health are dropped,
// no satellite has an almanac record.
#include "sdb_calls.h"
#include "sdb_db_double.h"

SDB_AlmRecord Ac[32];

int16_t sdb_alm(SDB_SF_input*) { return 0; }
int16_t g_sdbAlmQueryAnswer = -1;
uint16_t g_sdbAlmQueryPurpose;
int g_sdbAlmInits[8];
int16_t sdb_alm_Query(uint16_t, uint16_t purpose) {
    g_sdbAlmQueryPurpose = purpose;
    return g_sdbAlmQueryAnswer;
}
void sdb_alm_Health(const uint32_t*, uint32_t, uint16_t) {}
void sdb_alm_RecordInit(SDB_AlmRecord*, uint16_t reason) {
    if (reason < 8)
        g_sdbAlmInits[reason]++;
}
int16_t sdb_alm_Store(uint16_t, uint16_t) { return -1; }
