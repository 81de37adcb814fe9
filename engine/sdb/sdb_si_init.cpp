// Start of the satellite position cache.
#include "qbp_bus.h"
#include "sdb_si.h"

void SDB_SI_init(void) {
    si_Clear();
    QBP_InitQbpMsg(si_qbp_debug, SDB_SI_DEBUG_WORDS, QBPMSG_DEBUG_DATA, QBP_PORT_NAV);
    si_qbp_debug[3] = 18;
    SDB_SI_cacheClear();
}
