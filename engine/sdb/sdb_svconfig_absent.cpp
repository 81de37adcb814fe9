// Satellite configuration and the real-time monitoring store are not built
// yet: code 0, modifier 0, validity 0; the monitoring record stays in memory.
#include "sdb_calls.h"

uint16_t g_sdb_IcdUraHealthAlert[SDB_RTM_WORDS];

uint16_t db_getSvConfigCode(uint16_t) { return 0; }
uint16_t db_getSvConfigCodeModifier(uint16_t) { return 0; }
uint16_t db_getSvConfigValidity(uint16_t) { return 0; }
void db_setSvConfigValidity(uint16_t, uint16_t) {}
int16_t db_svtype_check(const SDB_EpheDecoded*) { return 0; }
void sdb_rtm_Store(void) {}
void sdb_svconfig_Store(void) {}
int16_t sdb_svconfig_Encode(const uint32_t*, uint32_t) { return 0; }
