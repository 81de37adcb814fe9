// The host-port subsystem on the kernel: the package list, port states and
// configuration requests, the first octet offered to every package with its
// own input area, speed changes, a protocol switch, the ports-ready notice
// sent once, and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "bus_comport_double.h"
#include "kavex_entry_double.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "protocol_package.h"
#include "qbp_bus.h"
#include "qbp_comops.h"
#include "qposlib.h"

namespace {

// ------------------------------------------------ the package list
KAVEX_PROTOCOL_PACKAGE mk(uint16_t key) {
    KAVEX_PROTOCOL_PACKAGE p;
    memset(&p, 0, sizeof p);
    p.key = key;
    return p;
}

TEST(FrameProtocolList, GetMatchesTheIdInEitherByte) {
    KAVEX_PROTOCOL_PACKAGE nmea = mk(0x0000), qbp = mk(0x0101), agps = mk(0x0404);
    PROTOCOL_reset_list();
    PROTOCOL_add(&qbp);
    PROTOCOL_add(&nmea);
    PROTOCOL_add(&agps);
    struct { uint16_t word; KAVEX_PROTOCOL_PACKAGE* want; } cases[] = {
        {0x0100, &qbp}, {0x0001, &qbp}, {0x0101, &qbp}, {0x0000, &nmea},
        {0x0400, &agps}, {0x0004, &agps}, {0x0104, nullptr}, {0x0900, nullptr},
    };
    for (auto& c : cases)
        EXPECT_EQ(PROTOCOL_get(c.word), c.want) << std::hex << c.word;
}

TEST(FrameProtocolList, ResetAndReAddKeepOnlyThisStartsPackagesInOrder) {
    KAVEX_PROTOCOL_PACKAGE a = mk(0x0101), b = mk(0x0000), c = mk(0x0909);
    PROTOCOL_reset_list();
    PROTOCOL_add(&a);
    PROTOCOL_add(&b);
    PROTOCOL_add(nullptr);
    // The next start activates another set: the list holds only it.
    PROTOCOL_reset_list();
    PROTOCOL_add(&a);
    PROTOCOL_add(&c);
    std::vector<uint16_t> keys;
    for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n; n = LIST_NextNode(n))
        keys.push_back(reinterpret_cast<KAVEX_PROTOCOL_PACKAGE*>(n)->key);
    EXPECT_EQ(keys, (std::vector<uint16_t>{0x0101, 0x0909}));
    // Adding a listed record again moves it, never links it twice.
    PROTOCOL_add(&a);
    keys.clear();
    for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n; n = LIST_NextNode(n))
        keys.push_back(reinterpret_cast<KAVEX_PROTOCOL_PACKAGE*>(n)->key);
    EXPECT_EQ(keys, (std::vector<uint16_t>{0x0909, 0x0101}));
    PROTOCOL_reset_list();
}

// The switch completion asks the storable application for the port
// configuration at once, from the caller's bus port; the one hosted port has
// one buffer, which each completion reuses.
TEST(FrameProtocolSwitch, CompletionReadsTheEntryAtOnceFromTheCallersPort) {
    QBP_InitQbpLibrary();
    QPOS_MSG_PORT port;
    QPOS_InitPort(&port, 0x0010, nullptr);
    QBP_SetSubsQbpPort(7, &port);
    uint16_t sub[5];
    QBP_InitQbpMsg(sub, 5, QBPMSG_SUBSCRIBE, 7);
    sub[3] = QBPMSG_DATA_CFG;
    QBP_SendQbpMsg(sub);
    const uint16_t want[2][6] = {{0x020B, 5, 3, 0, 0x8000, 1}, {0x020B, 4, 3, 0, 0x8000, 2}};
    PROTOCOL_complete_switch(5, 1);
    ASSERT_EQ(QBP_IsMsgAvailable(7), 0);
    QbpMsg* first = QBP_GetQbpMsg(7);
    EXPECT_EQ(std::vector<uint16_t>(first, first + 6), std::vector<uint16_t>(want[0], want[0] + 6));
    PROTOCOL_complete_switch(4, 2);
    ASSERT_EQ(QBP_IsMsgAvailable(7), 0);
    QbpMsg* second = QBP_GetQbpMsg(7);
    EXPECT_EQ(second, first);
    EXPECT_EQ(std::vector<uint16_t>(second, second + 6), std::vector<uint16_t>(want[1], want[1] + 6));
    EXPECT_NE(QBP_IsMsgAvailable(7), 0);
    QBP_CleanSubsQbpPort(7);
}

TEST(FrameProtocolList, FirstOctetSkipsZerosAndFailsWithZero) {
    bus_com_reset();
    QPOS_COM_PORT* p = qbp_com_open(0);
    ASSERT_NE(p, nullptr);
    bus_com_feed(0, {0, 0, 0, 0x24, 0x41});
    EXPECT_EQ(PROTOCOL_get_first_octet(p), 0x24);
    EXPECT_EQ(PROTOCOL_get_first_octet(p), 0x41);
    EXPECT_EQ(PROTOCOL_get_first_octet(p), 0);  // nothing left: the read fails
    bus_com_feed(0, {0xFF});
    EXPECT_EQ(PROTOCOL_get_first_octet(p), 0xFF);
    qbp_com_close(p);
}

// ------------------------------------------------ host port on the kernel
struct Ev {
    std::string what;
    uint16_t key, a, b;
};
std::vector<Ev> g_ev;
void ev(const char* w, uint16_t key, uint16_t a = 0, uint16_t b = 0) { g_ev.push_back({w, key, a, b}); }

uint16_t key_of(void* ctx);
uint8_t* g_areaSeen[2];
std::string g_aFrame, g_bFrame;

int p_init(void* ctx, QPOS_MSG_PORT*, uint16_t bus, uint16_t idx) {
    ev("init", key_of(ctx), bus, idx);
    return 0;
}
// Package A reads "A<x>" frames, package B "B<x>"; each keeps what it read
// in its input area across calls.
int in_a(void* ctx, uint16_t octet, void* area, QPOS_COM_PORT* port) {
    (void)ctx;
    g_areaSeen[0] = static_cast<uint8_t*>(area);
    if (octet != 'A')
        return 0;
    uint8_t b[2];
    if (qbp_com_read(port, b, 1, 1) != 0)
        return 0;
    uint8_t* a = static_cast<uint8_t*>(area);
    a[a[0] + 1] = b[1];
    a[0]++;
    g_aFrame.assign(reinterpret_cast<char*>(a + 1), a[0]);
    return 0;
}
int in_b(void* ctx, uint16_t octet, void* area, QPOS_COM_PORT* port) {
    (void)ctx;
    g_areaSeen[1] = static_cast<uint8_t*>(area);
    uint8_t* a = static_cast<uint8_t*>(area);
    if (octet != 'B') {
        memset(a, 0xEE, 64);  // scribbles over its own area only
        return 0;
    }
    uint8_t b[2];
    if (qbp_com_read(port, b, 1, 1) != 0)
        return 0;
    g_bFrame += (char)b[1];
    return 0;
}
int p_out(void* ctx, QbpMsg* m, void*, QPOS_COM_PORT*) {
    if (qbp_id(m) == 0x0211)
        ev("out", key_of(ctx), qbp_id(m));
    return 0;
}
int p_routine(void* ctx, QbpMsg* m) {
    if (qbp_id(m) == 0x0211)
        ev("routine", key_of(ctx), qbp_id(m));
    return 0;
}
int p_sub(void* ctx, const void*, uint16_t req, uint16_t bus) {
    ev("sub", key_of(ctx), req, bus);
    return 0;
}

KAVEX_PROTOCOL_PACKAGE g_pa, g_pb;

uint16_t key_of(void* ctx) {
    // Context slot n belongs to the package of protocol id n.
    COM_PORT* port = &g_stCOM[0];
    for (int i = 0; i < PROTOCOL_CONTEXT_SLOTS; ++i)
        if (ctx == port->ctx[i])
            return (uint16_t)(i * 0x0101);
    return 0xFFFF;
}

alignas(16) uint8_t g_heap[10 * 0x8000];
alignas(16) uint8_t g_mainStack[0x4000];
QPOS_TASK g_testerTask;
QPOS_MSG_PORT g_sappPort;

struct Seen {
    std::vector<std::vector<uint16_t>> cfgReq, ready, regs;
};
Seen g_seen;
std::vector<std::string> g_steps;
uint32_t g_speedBefore, g_speedMid, g_speedAfter;
uint32_t g_delayMs;

void drain_sapp(void) {
    while (QBP_IsMsgAvailable(7) == 0) {
        if (QBP_IsQbpMsg(7) == -1) {
            QBP_GetMsg(7);
            continue;
        }
        QbpMsg* m = QBP_GetQbpMsg(7);
        if (!m)
            continue;
        std::vector<uint16_t> c(m, m + qbp_total_words(m));
        if (qbp_id(m) == QBPMSG_DATA_CFG)
            g_seen.cfgReq.push_back(c);
        else if (qbp_id(m) == QBPMSG_INFO_PORTS_READY)
            g_seen.ready.push_back(c);
    }
}

void send(std::vector<uint16_t> w) {
    static uint16_t bufs[8][48];
    static int i;
    uint16_t* b = bufs[i++ % 8];
    memcpy(b, w.data(), w.size() * 2);
    QBP_SendQbpMsg(b);
    QPOS_Delay(20);
    drain_sapp();
}

std::vector<uint16_t> port_cfg(uint16_t idx, uint16_t protocol, uint32_t speed) {
    std::vector<uint16_t> m(42, 0);
    m[0] = 0x0401;
    m[1] = 7;
    m[2] = 39;
    m[6] = protocol;
    m[7] = idx;
    qbp_put32(m.data(), 10, speed);
    return m;
}

std::atomic<int> g_done;

void tester(void) {
    QPOS_InitPort(&g_sappPort, 0x0010, &g_testerTask);
    QBP_SetSubsQbpPort(7, &g_sappPort);
    static uint16_t sub[6] = {0x0103, 7, 3, 0x020B, 0x080D, 0};
    QBP_SendQbpMsg(sub);
    QPOS_Delay(20);
    drain_sapp();
    send({0x0806, 7, 0});                       // storage started: request
    send({0x0807, 7, 0});                       // ready while requested: none
    send({0x0806, 7, 0});                       // restarted: request again
    bus_com_feed(0, {'A', 'x'});                // not read before configured
    QPOS_Delay(20);
    g_steps.push_back("before:" + g_aFrame);
    send(port_cfg(1, 0x0000, 9600));             // other port index: ignored
    send(port_cfg(0, 0x0000, 9600));             // first configuration
    send({0x0807, 7, 0});                       // configured: no request
    QPOS_Delay(20);
    g_steps.push_back("after:" + g_aFrame);
    bus_com_feed(0, {0, 0, 'B', 'y', 'Q', 'A', 'z'});
    QPOS_Delay(30);
    g_steps.push_back("frames:" + g_aFrame + "/" + g_bFrame);
    send({0x0211, 7, 3, 5, 0, 0});             // reaches routines and A's output
    // Same protocol, new speed: the speed changes 250 ms later.
    g_speedBefore = bus_com_speed(0);
    static uint16_t cfg2[42];
    std::vector<uint16_t> c2 = port_cfg(0, 0x0000, 115200);
    memcpy(cfg2, c2.data(), sizeof cfg2);
    uint32_t t0 = QPOS_getms();
    QBP_SendQbpMsg(cfg2);
    QPOS_Delay(100);
    g_speedMid = bus_com_speed(0);
    while (bus_com_speed(0) != 115200 && QPOS_getms() - t0 < 2000)
        QPOS_Delay(5);
    g_delayMs = QPOS_getms() - t0;
    g_speedAfter = bus_com_speed(0);
    QPOS_Delay(20);
    drain_sapp();
    g_steps.push_back("switch");
    send(port_cfg(0, 0x0400, 115200));          // protocol switch to B
    send({0x0211, 7, 3, 5, 0, 0});
    g_done = 1;
    QPOS_StopKernel();
}

void kmain(void) {
    PROTOCOL_reset_list();
    g_pa = mk(0x0000);
    g_pb = mk(0x0404);
    for (KAVEX_PROTOCOL_PACKAGE* p : {&g_pa, &g_pb}) {
        p->proto_init = p_init;
        p->out_wrapper = p_out;
        p->proto_routine = p_routine;
        p->proto_subscribe = p_sub;
    }
    g_pa.in_wrapper = in_a;
    g_pb.in_wrapper = in_b;
    PROTOCOL_add(&g_pa);
    PROTOCOL_add(&g_pb);
    Init_Subsystem_COM();
    QPOS_CreateTask(&g_testerTask, "Tester", tester, 30, 1000);
}

void kstop(void) { Stop_Subsystem_COM(); }

size_t count(const std::string& w, uint16_t key) {
    size_t n = 0;
    for (auto& e : g_ev)
        n += e.what == w && e.key == key;
    return n;
}

TEST(FrameCom, HostPortTasksOnTheKernel) {
    g_ev.clear();
    g_steps.clear();
    g_seen = Seen();
    g_aFrame.clear();
    g_bFrame.clear();
    kavex_entry_double_reset();
    bus_com_reset();
    QBP_InitQbpLibrary();
    KRN_GetSignals(nullptr);
    QPOS_TIME_addition = 0;
    QPOS_Init();
    g_done = 0;
    g_kavexMainHook = kmain;
    g_kavexStopHook = kstop;
    ASSERT_EQ(QPOS_StartKernel(10, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0), 0);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    QPOS_Release();
    kavex_entry_double_reset();
    ASSERT_EQ(g_done.load(), 1);

    // Every package initialised with its own context slot, bus port 1, index 0.
    EXPECT_EQ(count("init", 0x0000), 1u);
    EXPECT_EQ(count("init", 0x0404), 1u);
    // Requests: 0x0806, (no 0x0807), 0x0806 again; each asks entry 1 of
    // section 0 from bus port 1.
    ASSERT_EQ(g_seen.cfgReq.size(), 2u);
    for (auto& m : g_seen.cfgReq) {
        EXPECT_EQ(qbp_sender(m.data()), 1);
        EXPECT_EQ(m[3], 0);
        EXPECT_EQ(m[4], 0);
        EXPECT_EQ(m[5], 1);
    }
    // Nothing read before the configuration; then every package saw the
    // first octets, each with its own area; zeros and unknown octets skipped.
    ASSERT_EQ(g_steps.size(), 4u);
    EXPECT_EQ(g_steps[0], "before:");
    EXPECT_EQ(g_steps[1], "after:x");
    EXPECT_EQ(g_steps[2], "frames:xz/y");  // B's scribbles did not reach A's area
    ASSERT_NE(g_areaSeen[0], nullptr);
    EXPECT_NE(g_areaSeen[0], g_areaSeen[1]);
    EXPECT_EQ(g_areaSeen[0], COM_input_area(0, 0));
    EXPECT_EQ(g_areaSeen[1], COM_input_area(0, 4));
    // 0x0211 reached both routines twice, the output of A then of B.
    EXPECT_EQ(count("routine", 0x0000), 2u);
    EXPECT_EQ(count("routine", 0x0404), 2u);
    EXPECT_EQ(count("out", 0x0000), 1u);
    EXPECT_EQ(count("out", 0x0404), 1u);
    // Speed: set at once on the first configuration, 250 ms later on a change.
    EXPECT_EQ(g_speedBefore, 9600u);
    EXPECT_EQ(g_speedMid, 9600u);
    EXPECT_EQ(g_speedAfter, 115200u);
    EXPECT_GE(g_delayMs, 250u);
    EXPECT_LT(g_delayMs, 1000u);
    // Subscriptions: A on the first configuration; on the speed change A
    // unsubscribed and subscribed again; on the switch A off, B on.
    std::vector<std::string> subs;
    for (auto& e : g_ev)
        if (e.what == "sub") {
            EXPECT_EQ(e.b, 1);
            char t[16];
            snprintf(t, sizeof t, "%04X:%04X", e.key, e.a);
            subs.push_back(t);
        }
    EXPECT_EQ(subs, (std::vector<std::string>{"0000:0103", "0000:0104", "0000:0103",
                                              "0000:0104", "0404:0103"}));
    // Ports ready once, from bus port 1, payload 0.
    ASSERT_EQ(g_seen.ready.size(), 1u);
    EXPECT_EQ(g_seen.ready[0], (std::vector<uint16_t>{0x080D, 1, 1, 0}));
    EXPECT_EQ(g_stCOM[0].run, 0);
    EXPECT_EQ(g_stCOM[0].serial, nullptr);
    EXPECT_EQ(bus_com_open_count(0), 0);
    PROTOCOL_reset_list();
}

}  // namespace
