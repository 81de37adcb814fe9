// Bus behaviour: routes, subscriptions, aliases, first-port delivery, the
// queue pool and its exhaustion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krn_trace.h"
#include "../../../service/protolog.h"

// Messages handed to the protocol log.
static std::vector<std::vector<uint16_t>> g_protocolLogMsgs;
static void protocol_log_tap(const uint16_t* msg)
{
    g_protocolLogMsgs.emplace_back(msg, msg + 3u + msg[2]);
}
static void protocol_log_double_reset(void)
{
    g_protocolLogMsgs.clear();
    QPOS_dbgQbpSetTap(protocol_log_tap);
}
#include "qbp_bus.h"
#include "qbp_frame.h"
#include "qpos_kernel.h"

namespace {

QPOS_TASK g_tasks[QBP_NUM_PORTS];
QPOS_MSG_PORT g_kports[QBP_NUM_PORTS];
std::vector<std::string> g_traces;
void sink(const char* t) { g_traces.push_back(t); }

struct BusTest : ::testing::Test {
    void SetUp() override {
        QBP_InitQbpLibrary();
        protocol_log_double_reset();
        g_traces.clear();
        KRN_TraceSetSink(sink);
    }
    void TearDown() override {
        KRN_TraceSetSink(nullptr);
        QBP_InitQbpLibrary();
    }
    // Binds bus port n to its own kernel port (or to kernel port k).
    void bind(uint16_t n, int k = -1) {
        if (k < 0) k = n;
        if (!g_kports[k].owner || QBP_msgPorts[n] == nullptr)
            QPOS_InitPort(&g_kports[k], 0x10, &g_tasks[k]);
        QBP_SetSubsQbpPort(n, &g_kports[k]);
    }
    void subscribe(uint16_t port, std::vector<uint16_t> ids, uint16_t which = 0x0103,
                   uint16_t extraFlags = 0) {
        std::vector<uint16_t> m(3 + ids.size());
        QBP_InitQbpMsg(m.data(), (uint16_t)m.size(), which, port);
        m[1] |= extraFlags;
        for (size_t i = 0; i < ids.size(); ++i) m[3 + i] = ids[i];
        QBP_SendQbpMsg(m.data());
        drain_all();
    }
    // Messages queued on bus port n (taken), as their ids.
    std::vector<uint16_t> take(uint16_t n) {
        std::vector<uint16_t> ids;
        while (QBP_IsMsgAvailable(n) == 0) {
            if (QBP_IsQbpMsg(n) == -1) {
                QBP_GetMsg(n);
                ids.push_back(0xFFFF);
            } else {
                ids.push_back(QBP_GetQbpMsg(n)[0]);
            }
        }
        return ids;
    }
    void drain_all() {
        for (uint16_t n = 0; n < QBP_NUM_PORTS; ++n)
            if (QBP_msgPorts[n]) take(n);
    }
};

}  // namespace

TEST_F(BusTest, DefaultRoutesReachTheChipOnly) {
    const uint16_t chip[] = {0x0701, 0x0703, 0x0704, 0x0705, 0x0706, 0x0707, 0x0708,
                             0x070A, 0x040A, 0x040D, 0x0801, 0x0806, 0x0807};
    int routed = 0;
    for (int i = 0; i < QBP_NUM_IDS; ++i)
        if (QBP_route[i]) {
            ++routed;
            EXPECT_EQ(QBP_route[i], 1u);
        }
    EXPECT_EQ(routed, 13);
    for (uint16_t id : chip) EXPECT_EQ(QBP_route[qbp_id_index(id)], 1u) << std::hex << id;
    EXPECT_EQ(QBP_routeTable[6], &QBP_route[qbp_id_index(0x0701)]);
    EXPECT_EQ(QBP_routeTable[9][5], QBP_route[126]);
    EXPECT_EQ(QBP_globalState, 3);
    bind(0);
    bind(3);
    uint16_t m[4];
    QBP_InitQbpMsg(m, 4, 0x0806, 7);
    QBP_SendQbpMsg(m);
    EXPECT_EQ(take(0), std::vector<uint16_t>{0x0806});
    EXPECT_TRUE(take(3).empty());
}

// Table of routing cases: who is bound and subscribed, what is sent, who gets it.
TEST_F(BusTest, RoutingTable) {
    struct Case {
        const char* what;
        uint16_t id, flags;
        std::vector<uint16_t> subscribers;
        std::vector<uint16_t> expect;  // ports that receive, in any order
    } cases[] = {
        {"never back to the sender", 0x0201, 3, {3, 5}, {5}},
        {"chip flag: not back to port 0", 0x0201, 0x0200 | 3, {0, 3, 5}, {3, 5}},
        {"no subscriber, no default route", 0x0202, 3, {}, {}},
        {"0x0105 from port 0 to every bound port", 0x0105, 0, {}, {1, 3, 5, 7, 12}},
        {"0x080E from port 3 to all but 3", 0x080E, 3, {}, {0, 1, 5, 7, 12}},
        {"0x800: first matching port only (highest)", 0x0201, 0x0800 | 1, {3, 7}, {7}},
        {"sender outside the mask", 0x0201, 12, {3}, {3}},
    };
    for (auto& c : cases) {
        QBP_InitQbpLibrary();
        for (uint16_t p : {0, 1, 3, 5, 7, 12}) bind(p);
        for (uint16_t p : c.subscribers) subscribe(p, {c.id});
        uint16_t m[4] = {c.id, c.flags, 1, 0};
        // The slots a sender can ask for beforehand are the slots the
        // delivery then takes: one per receiving port.
        EXPECT_EQ(QBP_SlotsNeeded(m), (int)c.expect.size()) << c.what;
        QBP_SendQbpMsg(m);
        EXPECT_EQ(QBP_POOL_SLOTS - QBP_FreeSlots(), (int)c.expect.size()) << c.what;
        EXPECT_EQ(QBP_SlotsHolding(m), (int)c.expect.size()) << c.what;
        std::vector<uint16_t> got;
        for (uint16_t p : {0, 1, 3, 5, 7, 12})
            if (!take(p).empty()) got.push_back(p);
        EXPECT_EQ(got, c.expect) << c.what;
        EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS) << c.what;
        EXPECT_EQ(QBP_SlotsHolding(m), 0) << c.what;
    }
}

// What a sender that must not lose a message asks of the pool: slots per
// message port (aliases once, unbound subscribers none), the slots still
// holding its buffer as receivers take it, and no wait outside a task.
TEST_F(BusTest, SlotsNeededFreeAndHolding) {
    bind(1, 1);
    bind(5, 1);   // an alias of port 1
    bind(3);
    subscribe(1, {0x0301});
    subscribe(5, {0x0301});
    subscribe(3, {0x0301});
    subscribe(9, {0x0301});   // never bound: takes no slot
    uint16_t m[4] = {0x0301, 0x0200, 1, 0};
    EXPECT_EQ(QBP_SlotsNeeded(m), 2);
    uint16_t other[4] = {0x0301, 0x0200, 1, 1};
    for (int i = 0; i < 10; ++i) QBP_SendQbpMsg(other);
    QBP_SendQbpMsg(m);
    EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS - 22);
    EXPECT_EQ(QBP_SlotsHolding(m), 2);
    EXPECT_EQ(QBP_SlotsHolding(other), 20);
    take(3);
    EXPECT_EQ(QBP_SlotsHolding(m), 1);
    take(1);
    EXPECT_EQ(QBP_SlotsHolding(m), 0);
    EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS);
    EXPECT_EQ(QBP_SlotsNeeded(nullptr), 0);
    EXPECT_EQ(QBP_WaitSlotFreed(0x0010), -1);   // not in a task: no wait
}

TEST_F(BusTest, OncePerKernelPortThroughItsHighestAlias) {
    bind(1, 1);
    bind(5, 1);  // NMEA shares the host port's kernel port
    EXPECT_EQ(QBP_msgPortsAliases[1], (1u << 1) | (1u << 5));
    EXPECT_EQ(QBP_msgPortsAliases[5], (1u << 1) | (1u << 5));
    subscribe(1, {0x0301});
    subscribe(5, {0x0301});
    uint16_t m[4] = {0x0301, 3, 1, 0};
    QBP_SendQbpMsg(m);
    EXPECT_EQ(take(1).size(), 1u);
    EXPECT_EQ(QBP_IsMsgAvailable(5), -1);
    // Sent by port 5: port 1 is its alias but still a different bus port.
    m[1] = 5;
    QBP_SendQbpMsg(m);
    EXPECT_EQ(take(1).size(), 1u);
    EXPECT_EQ(QBP_CleanSubsQbpPort(5), 0);
    EXPECT_EQ(QBP_msgPortsAliases[5], 0u);
    EXPECT_EQ(QBP_CleanSubsQbpPort(32), -1);
}

TEST_F(BusTest, SubscriptionMessages) {
    bind(3);
    bind(7);
    subscribe(3, {0x0201, 0x0000, 0x0206});  // ends at the zero
    EXPECT_EQ(QBP_route[qbp_id_index(0x0201)], 1u << 3);
    EXPECT_EQ(QBP_route[qbp_id_index(0x0206)], 0u);
    subscribe(3, {0x0106, 0x0B01, 0x0202});  // invalid ids skipped
    EXPECT_EQ(QBP_route[qbp_id_index(0x0202)], 1u << 3);
    subscribe(7, {0x0202}, 0x0103, 0x0200);  // from the chip line: ignored
    EXPECT_EQ(QBP_route[qbp_id_index(0x0202)], 1u << 3);
    subscribe(3, {0x0201}, 0x0104);
    EXPECT_EQ(QBP_route[qbp_id_index(0x0201)], 0u);
    // The subscription message itself is delivered by its own route, read
    // before it was applied.
    subscribe(7, {0x0103});
    uint16_t m[4];
    QBP_InitQbpMsg(m, 4, 0x0103, 3);
    m[3] = 0x0204;
    QBP_SendQbpMsg(m);
    EXPECT_EQ(take(7), std::vector<uint16_t>{0x0103});
    // plen bounds the list.
    uint16_t l[6] = {0x0103, 3, 1, 0x0205, 0x0206, 0};
    QBP_SendQbpMsg(l);
    EXPECT_EQ(QBP_route[qbp_id_index(0x0205)], 1u << 3);
    EXPECT_EQ(QBP_route[qbp_id_index(0x0206)], 0u);
}

TEST_F(BusTest, InvalidIdsAreDroppedAndNotLogged) {
    bind(3);
    for (uint16_t id : {0x0000, 0x0106, 0x0300, 0x0B01}) {
        uint16_t m[4] = {id, 0x0800, 1, 0};
        QBP_route[0] = 0xFFFFFFFFu;
        QBP_SendQbpMsg(m);
    }
    EXPECT_TRUE(take(3).empty());
    EXPECT_TRUE(g_protocolLogMsgs.empty());
    uint16_t ok[4] = {0x0202, 0, 1, 0};  // valid, no route: logged, goes nowhere
    QBP_SendQbpMsg(ok);
    EXPECT_EQ(g_protocolLogMsgs.size(), 1u);
}

TEST_F(BusTest, PoolOf128SlotsAndTheDroppedMessage) {
    bind(3);
    bind(7);
    subscribe(3, {0x0201});
    subscribe(7, {0x0202});
    uint16_t m[4] = {0x0201, 0, 1, 0};
    for (int i = 0; i < 128; ++i) QBP_SendQbpMsg(m);
    EXPECT_EQ(QBP_poolDrops, 0u);
    uint16_t other[4] = {0x0202, 0, 1, 0};
    QBP_SendQbpMsg(other);  // the 129th: lost for port 7
    QBP_SendQbpMsg(m);      // and again, now for port 3
    EXPECT_EQ(QBP_poolDrops, 2u);
    EXPECT_EQ(QBP_IsMsgAvailable(7), -1);
    int traced = 0;
    for (auto& t : g_traces)
        if (t.find("queue pool exhausted") != std::string::npos) ++traced;
    EXPECT_EQ(traced, 1);  // rate-limited
    ASSERT_EQ(QBP_GetQbpMsg(3), m);  // one read frees a slot
    QBP_SendQbpMsg(other);
    EXPECT_EQ(take(7), std::vector<uint16_t>{0x0202});
    EXPECT_EQ(take(3).size(), 127u);
    EXPECT_EQ(QBP_poolDrops, 2u);
}

TEST_F(BusTest, PrivateItemsAndUnboundPorts) {
    bind(12);
    subscribe(12, {0x0709});
    QPOS_MSG stop = {nullptr, nullptr, nullptr};
    QPOS_PutMsg(&g_kports[12], &stop);
    uint16_t m[4] = {0x0709, 3, 1, 1};
    QBP_SendQbpMsg(m);
    EXPECT_EQ(QBP_IsMsgAvailable(12), 0);
    EXPECT_EQ(QBP_IsQbpMsg(12), -1);
    EXPECT_EQ(QBP_GetQbpMsg(12), nullptr);  // consumes the private item
    EXPECT_EQ(QBP_IsQbpMsg(12), 0);
    EXPECT_EQ(QBP_GetQbpMsg(12), m);
    EXPECT_EQ(QBP_IsMsgAvailable(12), -1);
    EXPECT_EQ(QBP_GetMsg(12), nullptr);
    for (uint16_t n : {2, 40}) {
        EXPECT_EQ(QBP_IsMsgAvailable(n), -1);
        EXPECT_EQ(QBP_IsQbpMsg(n), -1);
        EXPECT_EQ(QBP_GetQbpMsg(n), nullptr);
        QBP_WaitMsg(n);  // returns at once
    }
    QBP_SetSubsQbpPort(40, &g_kports[12]);  // ignored
    QBP_PostQbpMsg(40, m);
    EXPECT_EQ(QBP_IsMsgAvailable(12), -1);
    EXPECT_EQ(QBP_InitQbpMsg(m, 4, 0x0105, 0x21), m);
    EXPECT_EQ(m[1], 1);
}
