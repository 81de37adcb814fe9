// Double of satellite configuration and the real-time monitoring store:
// code 0, modifier 0, validity 0; the monitoring record stays in memory.
#include "sdb_calls.h"

uint16_t g_sdb_IcdUraHealthAlert[SDB_RTM_WORDS];

uint16_t db_getSvConfigCode(uint16_t) { return 0; }
uint16_t db_getSvConfigCodeModifier(uint16_t) { return 0; }
uint16_t db_getSvConfigValidity(uint16_t) { return 0; }
// db_svtype_check answers g_sdbSvtypeCheck; db_setSvConfigValidity keeps the
// last PRN and value in g_sdbSetValidity (PRN << 8 | value).
int16_t g_sdbSvtypeCheck;
uint16_t g_sdbSetValidity;
void db_setSvConfigValidity(uint16_t prn, uint16_t value) { g_sdbSetValidity = (uint16_t)(prn << 8 | value); }
int16_t db_svtype_check(const SDB_EpheDecoded*) { return g_sdbSvtypeCheck; }
void sdb_rtm_Store(void) {}
void sdb_svconfig_Store(void) {}
int16_t sdb_svconfig_Encode(const uint32_t*, uint32_t) { return 0; }
