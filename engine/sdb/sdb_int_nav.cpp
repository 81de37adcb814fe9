// Integrity status entries of the navigation task: start values, the
// section 4 echo and the store.
#include "aiding_orders.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "sdb_int.h"

QBP_RING_FITS(SDB_INT_MSG_WORDS, QBP_STORE_RING_WORDS);

void SDB_INT_init(void) {
    SDB_INT_data.epoch_count = 0;
    SDB_INT_data.flags = 0;
    for (int k = 0; k < SDB_INT_W_HEALTH; ++k)
        SDB_INT_data.msg[k] = 0;
    for (int k = SDB_INT_W_HEALTH; k < SDB_INT_MSG_WORDS; ++k)
        SDB_INT_data.msg[k] = SDB_INT_DEFAULT_WORD;
}

void SDB_INT_ProcessConfig(QbpMsg* msg) {
    // The echo must hold the three tables (bytes 12 to 245).
    if (!msg || qbp_id(msg) != QBPMSG_SDB_INTEGRITY_CONFIG ||
        qbp_total_words(msg) < SDB_INT_W_HEALTH + 3u * SDB_INT_TABLE_WORDS)
        return;
    for (int k = 0; k < 3 * SDB_INT_TABLE_WORDS; ++k)
        SDB_INT_data.msg[SDB_INT_W_HEALTH + k] = msg[SDB_INT_W_HEALTH + k];
    SDB_INT_data.flags |= SDB_INT_F_LOADED;
}

void SDB_INT_StoreState(void) {
    if (!(SDB_INT_data.flags & SDB_INT_F_LOADED)) {
        QPOS_AssertHandler((uint16_t)__LINE__, "int_main", (uint16_t)sizeof "int_main");
        return;
    }
    uint16_t* m = SDB_INT_data.msg;
    m[QBP_W_ID] = QBPMSG_DATA_CFG;
    m[QBP_W_FLAGS] = QBP_PORT_NAV;
    m[QBP_W_PLEN] = SDB_INT_MSG_WORDS - QBP_HDR_WORDS;
    m[3] = 4;
    m[4] = 0x1001;
    m[5] = 0;
    // Refused: still changed, and stored again with a free buffer.
    const int rc = QBP_RingSave(&QBP_storeRing, m, SDB_INT_StoreState);
    if (ESPOD_interface.ESPOD_sendIntegrityData)
        (void)ESPOD_interface.ESPOD_sendIntegrityData(m);
    if (rc != 0)
        return;
    SDB_INT_data.flags &= (uint16_t)~SDB_INT_F_CHANGED;
    SDB_INT_data.epoch_count = 0;
}
