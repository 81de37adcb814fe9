// Saves of the engine's state sent twice before their receiver (the storage
// task, or the chip for the NVRAM copy) reads: the receiver gets both
// contents, in order; the ephemeris store queue keeps its next record while
// the last store is unread and sends it once that is read. A save the store
// ring refuses (every buffer unread) stays pending and its newest state goes
// once a buffer is free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../runtime/tests/qpos_test_fixture.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "rm_nv.h"
#include "sbas_data.h"
#include "sbas_select.h"
#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_ephe.h"
#include "sdb_int.h"
#include "sdb_restore.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"

namespace {

const uint16_t kRecvPort = 20;
const uint16_t kPrn = 5;

QPOS_TASK g_receiver;
QPOS_MSG_PORT g_recvPort;
uint16_t g_sub[4];

void bind_receiver(uint16_t id) {
    QPOS_InitPort(&g_recvPort, 0x0001, &g_receiver);
    QBP_SetSubsQbpPort(kRecvPort, &g_recvPort);
    QBP_InitQbpMsg(g_sub, 4, QBPMSG_SUBSCRIBE, kRecvPort);
    g_sub[3] = id;
    QBP_SendQbpMsg(g_sub);
}

// One sender: its message id, a save of state k, and where k shows in the
// message.
// `first`: what the receiver reads after saves 1 and 2; `then`: what it
// reads after `retry` (null: nothing more).
struct StoreCase {
    const char* name;
    uint16_t id;
    void (*init)(void);
    void (*send)(uint16_t k);
    uint16_t word;
    std::vector<uint16_t> first{1, 2};
    void (*retry)(void) = nullptr;
    std::vector<uint16_t> then{};
    bool save = true;   // a save of the store ring
};

void utc_init(void) {
    SDB_GetUtcPtr()->source = 2;   // stored whatever the store bits say
}

const StoreCase kCases[] = {
    {"last good fix, NVRAM", QBPMSG_NV_DATA, RM_NV_init,
     [](uint16_t k) {
         RM_NV_data.nvram[QBP_W_ID] = QBPMSG_NV_DATA;
         RM_NV_data.nvram[QBP_W_PLEN] = RM_NV_NVRAM_WORDS - QBP_HDR_WORDS;
         RM_NV_data.nvram[RM_NV_NV_W_WEEK] = k;
         RM_NV_data.flags |= RM_NV_F_NV_PENDING;
         RM_NV_storeNv();
     },
     RM_NV_NV_W_WEEK},
    {"last good fix, flash", QBPMSG_DATA_CFG, RM_NV_init,
     [](uint16_t k) {
         RM_NV_data.flash[RM_NV_FSH_W_WEEK] = k;
         RM_NV_data.flags |= RM_NV_F_FSH_PENDING;
         RM_NV_storeFsh(0);
     },
     RM_NV_FSH_W_WEEK},
    {"satellite codes", QBPMSG_DATA_CFG, [] { sdb_svcode_Init(0); },
     [](uint16_t k) {
         sdb_qbp_SvCodeMsg[SDB_SVCODE_ENTRY(kPrn) + 1] = k;   // week of the entry
         sdb_svconfig_Store();
     },
     (uint16_t)(SDB_SVCODE_ENTRY(kPrn) + 1)},
    {"suspects", QBPMSG_DATA_CFG, sdb_svsuspect_Init, [](uint16_t k) { DB_setMaskSuspect(k); }, 11},
    {"integrity state", QBPMSG_DATA_CFG,
     [] {
         SDB_INT_init();
         SDB_INT_data.flags |= SDB_INT_F_LOADED;
     },
     [](uint16_t k) {
         SDB_INT_data.msg[SDB_INT_W_HEALTH] = k;
         SDB_INT_StoreState();
     },
     SDB_INT_W_HEALTH},
    {"UTC store", QBPMSG_DATA_CFG, utc_init,
     [](uint16_t k) {
         SDB_GetUtcPtr()->rx_week = k;
         SDB_StoreUtc();
     },
     7},
    {"UTC message", QBPMSG_SDB_UTC, utc_init,
     [](uint16_t k) {
         SDB_GetUtcPtr()->rx_week = k;
         SDB_SendUtc();
     },
     3, {1, 2}, nullptr, {}, false},
    {"ionosphere store", QBPMSG_DATA_CFG, [] { SDB_GetIonoPtr()->source = 2; },
     [](uint16_t k) {
         SDB_GetIonoPtr()->rx_week = k;
         SDB_StoreIono();
     },
     6},
    {"forced last good fix, NVRAM", QBPMSG_NV_DATA,
     [] {
         RM_NV_init();
         RM_NV_data.nvram[QBP_W_ID] = QBPMSG_NV_DATA;   // as the first candidate leaves it
         RM_NV_data.nvram[QBP_W_PLEN] = RM_NV_NVRAM_WORDS - QBP_HDR_WORDS;
     },
     [](uint16_t k) {
         uint16_t m[24] = {};
         QBP_InitQbpMsg(m, 24, QBPMSG_CFG_FORCE_LGF, 0);
         m[18] = k;
         RM_NV_forcedLgf(m);
     },
     RM_NV_NV_W_WEEK},
    {"SBAS scorings", QBPMSG_DATA_CFG, [] { SBAS_data.recheck = 0; },
     [](uint16_t k) {
         SBAS_data.store_msg[QBP_W_PAYLOAD + 3] = k;
         SBAS_data.flags |= SBAS_FLAG_SCORE_CHANGED;
         SBAS_data.store_tick = SBAS_SEL_STORE_TICKS;
         SBAS_SEL_HandleTick();
     },
     QBP_W_PAYLOAD + 3},
    // The store buffer given free without the storage's answer (after its
    // wait ran out): the next record stays queued until the last is read.
    {"ephemeris store", QBPMSG_DATA_CFG,
     [] {
         for (SDB_EpheRecord*& q : g_sdb_EpheStoreQueue)
             q = nullptr;
     },
     [](uint16_t k) {
         static SDB_EpheRecord rec[3];
         rec[k].w[SDB_EW_PRN] = k;
         int n = 0;
         while (g_sdb_EpheStoreQueue[n])
             ++n;
         g_sdb_EpheStoreQueue[n] = &rec[k];
         g_sdb_EpheStoreBufferFree = 1;
         (void)sdb_ephe_qbp_QueueStore();
     },
     5, {1},
     [] { (void)sdb_ephe_qbp_QueueStore(); },
     {2}, false},
};

struct StoreLag : qtest::Kernel {
    void SetUp() override {
        qtest::Kernel::SetUp();
        QBP_InitQbpLibrary();
    }
    void TearDown() override {
        QBP_InitQbpLibrary();
        qtest::Kernel::TearDown();
    }
};

// What the receiver reads at `word` of each message, in order.
std::vector<uint16_t> read_all(uint16_t word) {
    std::vector<uint16_t> got;
    while (QBP_IsMsgAvailable(kRecvPort) == 0)
        if (const QbpMsg* m = QBP_GetQbpMsg(kRecvPort))
            got.push_back(m[word]);
    return got;
}

TEST_F(StoreLag, SaveSentTwiceBeforeTheReceiverReadsGivesBothInOrder) {
    for (const StoreCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        bind_receiver(c.id);
        c.init();
        c.send(1);
        c.send(2);
        EXPECT_EQ(read_all(c.word), c.first);
        if (c.retry)
            c.retry();
        EXPECT_EQ(read_all(c.word), c.then);
        EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS);
    }
}

// Outside a task the store ring cannot wait: saves 1 to 8 fill its
// buffers, 9 and then 10 are refused. The receiver reads 1 to 8; the save
// stays pending, and at the next chance (the navigation task's epoch) its
// newest state, 10, goes once, and nothing is sent again after.
TEST_F(StoreLag, SaveRefusedWhileEveryBufferIsUnreadGoesLaterWithItsNewestState) {
    std::vector<uint16_t> first;
    for (uint16_t k = 1; k <= QBP_STORE_RING_BUFFERS; ++k)
        first.push_back(k);
    for (const StoreCase& c : kCases) {
        if (!c.save)
            continue;
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        bind_receiver(c.id);
        c.init();
        for (uint16_t k = 1; k <= QBP_STORE_RING_BUFFERS + 2; ++k)
            c.send(k);
        // 9 and 10 refused (and the flash copies of a forced fix too).
        const uint32_t refused = QBP_ringDrops;
        EXPECT_GE(refused, 2u);
        QBP_RingSaveAgain();   // every buffer still unread: nothing goes
        EXPECT_EQ(QBP_ringDrops, refused);
        EXPECT_EQ(read_all(c.word), first);
        QBP_RingSaveAgain();
        EXPECT_EQ(read_all(c.word), std::vector<uint16_t>{QBP_STORE_RING_BUFFERS + 2});
        QBP_RingSaveAgain();
        EXPECT_EQ(read_all(c.word), std::vector<uint16_t>{});
        EXPECT_EQ(QBP_RingSavesKept(), 0);
    }
}

}  // namespace
