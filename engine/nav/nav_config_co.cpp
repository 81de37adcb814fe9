// Start-up ordering: once the storage is up, ask for every configuration
// section and the port sections, then for the stored almanacs and
// ephemerides one satellite at a time (each answer orders the next), then
// for the features' extended-ephemeris and prediction items.
#include <cstring>

#include "aiding_orders.h"
#include "nav_config.h"
#include "nmea_upcalls.h"
#include "qbp_bus.h"
#include "qbp_msg.h"
#include "rm_aq.h"
#include "sdb_restore.h"
#include "ud_tm.h"

// Asks the storage for the configuration sections and then works through the stored satellite
// items as a chain of single requests. A start notice sends the section lists, marks the almanacs
// to read and places the first item order. Each answer clears the pending flag, stores its item
// and orders the next, so at most one item request is outstanding. The masks in CF_CO_data hold
// the work left, one bit per satellite, and once nothing more can be ordered the assistance events
// are processed.
CF_CO_DATA CF_CO_data;

// The third word is the payload length: 23 words less the three header words make 20. It must
// follow any change to the section list.
const uint16_t CF_CO_initConfigMessage[CF_CO_INIT_WORDS] = {
    QBPMSG_DATA_CFG, QBP_PORT_NAV, 20, 0x0080, 0x0400, 0x007F,
    17, 8, 1, 9, 25, 26, 19, 20, 21, 10, 28, 29, 11, 14, 4, 13, 0x0400};

uint16_t CF_CO_initConfigMessage2[CF_CO_INIT2_WORDS] = {
    QBPMSG_DATA_CFG, QBP_PORT_NAV, 10, 0, 0x0400, 0x007F, 1, 2, 3, 4, 5, 6, 7};

namespace {

const uint16_t kSectionEphemeris = 5;
const uint16_t kSectionAlmanac = 6;
const uint16_t kSectionExtended = 22;
const uint16_t kSectionPredicted = 23;
const uint16_t kOpRead = 0;
const uint16_t kOpErase = 2;
const uint16_t kOpPeerToPeer = 0x4000;

bool valid_prn(uint16_t prn) { return prn >= 1 && prn <= 32; }

// Highest set bit of a non-empty mask, cleared; its PRN.
uint16_t take_highest(uint32_t* mask) {
    // The scan runs downwards, so a mask of 0x80000001 yields PRN 32 and then PRN 1. The 0 below
    // is reached only for an empty mask, which the caller skips.
    for (int bit = 31; bit >= 0; --bit)
        if (*mask & (1u << bit)) {
            *mask &= ~(1u << bit);
            return (uint16_t)(bit + 1);
        }
    return 0;
}

}  // namespace

void CF_CO_init(void) { memset(&CF_CO_data, 0, sizeof CF_CO_data); }

void CF_CO_AppMsgHandler(uint16_t id) {
    CF_CO_DATA& co = CF_CO_data;
    // After the requests have gone out, a repeated ready notice is ignored, while another notice
    // sends them again until the datum flag is set.
    if ((co.flags & CF_CO_DATUM_RECEIVED) ||
        ((co.flags & CF_CO_REQUESTS_SENT) && id == QBPMSG_INFO_READY))
        return;
    memcpy(co.init_request, CF_CO_initConfigMessage, sizeof CF_CO_initConfigMessage);
    QBP_SendQbpMsg(co.init_request);
    uint16_t ports = USER_getComSubsHostedPortsNum();
    // The template lists seven ports from word 6 on. The limit keeps the length within the array;
    // with 2 ports the payload is 5 words and the message ends after port 2.
    if (ports > CF_CO_INIT2_WORDS - 6)
        ports = CF_CO_INIT2_WORDS - 6;
    CF_CO_initConfigMessage2[QBP_W_PLEN] = (uint16_t)(ports + 3);
    QBP_SendQbpMsg(CF_CO_initConfigMessage2);
    co.flags |= CF_CO_REQUESTS_SENT;
    co.alm_read_mask = 0xFFFFFFFFu;
    CF_CO_P2POrder();
}

void CF_CO_P2POrder(void) {
    CF_CO_DATA& co = CF_CO_data;
    if (co.flags & CF_CO_ITEM_PENDING)
        return;
    struct {
        uint32_t* mask;
        uint16_t section;
        uint16_t op;
    } order[] = {
        {&co.alm_erase_mask, kSectionAlmanac, kOpErase},
        {&co.eph_erase_mask, kSectionEphemeris, kOpErase},
        {&co.eph_read_mask, kSectionEphemeris, kOpRead},
        {&co.alm_read_mask, kSectionAlmanac, kOpRead},
    };
    for (auto& o : order) {
        if (!*o.mask)
            continue;
        // The bit is cleared before sending, so an item whose answer reports an error is not asked
        // for again from this mask.
        uint16_t prn = take_highest(o.mask);
        uint16_t* r = co.p2p_request;
        QBP_InitQbpMsg(r, CF_CO_P2P_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
        r[QBP_W_FLAGS] |= QBP_FLAG_FIRST_ONLY;
        r[3] = o.section;
        // A read is sent as 0x4000, an erasure as 0x4002.
        r[4] = (uint16_t)(kOpPeerToPeer + o.op);
        r[5] = prn;
        QBP_SendQbpMsg(r);
        co.flags |= CF_CO_ITEM_PENDING;
        return;
    }
    // Reached only with all four masks empty. A null entry is passed over, and a result of 0 means
    // that the request has been built.
    if (EEOD_interface.EEOD_buildEEOrder && EEOD_interface.EEOD_buildEEOrder(co.p2p_request) == 0) {
        QBP_SendQbpMsg(co.p2p_request);
        co.flags |= CF_CO_ITEM_PENDING;
    } else if (ESPOD_interface.ESPOD_buildEspOrder &&
               ESPOD_interface.ESPOD_buildEspOrder(co.p2p_request) == 0) {
        QBP_SendQbpMsg(co.p2p_request);
        co.flags |= CF_CO_ITEM_PENDING;
    }
}

void CF_CO_p2pMessageHandler(QbpMsg* m) {
    CF_CO_DATA& co = CF_CO_data;
    // Cleared before the message is examined, so that a null, short or failed answer cannot stop
    // the chain.
    co.flags &= (uint16_t)~CF_CO_ITEM_PENDING;
    // Section, status and PRN words, then the item from byte 12.
    if (m && qbp_total_words(m) >= 6 && (m[4] & 7u) == 0) {
        uint16_t section = m[3];
        uint16_t prn = m[5];
        uint32_t words = qbp_total_words(m);
        uint16_t record[SDB_EPHE_RECORD_WORDS];
        if (section == kSectionEphemeris) {
            // The record starts at word 6, so the message must hold six words more than the record
            // before its address is handed on.
            if (words >= 6u + SDB_EPHE_RECORD_WORDS)
                (void)SDB_PutEphe(m + 6);
        } else if (section == kSectionAlmanac) {
            if (valid_prn(prn) && words >= 6u + SDB_ALM_RECORD_WORDS)
                SDB_PutAlm(prn, m + 6);
        } else if (section == kSectionExtended) {
            memset(record, 0, sizeof record);
            if (EEOD_interface.EEOD_convEphe && EEOD_interface.EEOD_convEphe(m, record) == 0)
                (void)SDB_PutEphe(record);
        } else if (section == kSectionPredicted && valid_prn(prn)) {
            // Without a current time the stamp keeps its unknown week and
            // time of week.
            UD_TM_time now;
            UD_TM_InitStruct(&now, UD_TM_SRC_NONE);
            (void)UD_TM_GetTime(&now);
            memset(record, 0, sizeof record);
            // A missing converter and a refused conversion both end in the branch that reports
            // this satellite as not available.
            if (ESPOD_interface.ESPOD_convEphe &&
                ESPOD_interface.ESPOD_convEphe(m, record, now.week, now.tow_ms / 1000u) == 0)
                (void)SDB_PutEphe(record);
            else if (ESPOD_interface.ESPOD_setNotAvailable)
                (void)ESPOD_interface.ESPOD_setNotAvailable(prn);
        }
    }
    // Both features see each non-null answer, also one with an error status or another section,
    // and they see it before the next order asks them to build a request.
    if (m) {
        if (EEOD_interface.EEOD_update)
            (void)EEOD_interface.EEOD_update(m);
        if (ESPOD_interface.ESPOD_update)
            (void)ESPOD_interface.ESPOD_update(m);
    }
    CF_CO_P2POrder();
    // Nothing pending after the order means that the chain has run out of items.
    if (!(co.flags & CF_CO_ITEM_PENDING))
        RM_AQ_processEvents();
}
