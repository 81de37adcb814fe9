// Factory-test package: subscriptions, answers to configuration requests,
// the uTest statistics and the text reports written raw to the host port,
// for a scripted set of track messages. Expected texts were worked out
// apart from the engine (python3 with the clock-offset formula).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assist_hostport_double.h"
#include "bus_comport_double.h"
#include "qbp_comops.h"
#include "bus_protocol_double.h"
#include "fct_proto.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "qbp_bus.h"

namespace {

using Words = std::vector<uint16_t>;

QPOS_TASK g_chipTask;
QPOS_MSG_PORT g_chipPort;

struct Fct : ::testing::Test {
    ASSIST_HOST h;
    QPOS_COM_PORT* port = nullptr;
    std::vector<Words> chip;   // messages the chip's bus port received

    void SetUp() override {
        KSF_CfgOpen(0);
        QBP_InitQbpLibrary();
        bus_com_reset();
        g_busProtocols.clear();
        QPOS_InitPort(&g_chipPort, 0x10, &g_chipTask);
        QBP_SetSubsQbpPort(QBP_PORT_CHIP, &g_chipPort);
    }
    void TearDown() override {
        QBP_InitQbpLibrary();
        bus_com_reset();
        KSF_CfgOpen(0);
    }
    void start() {
        FCT_activate();
        ASSERT_EQ(g_busProtocols.size(), 1u);
        port = qbp_com_open(0);
        assist_host_start(&h, g_busProtocols[0], port, QBP_PORT_HOST, 0);
        collect();
    }
    // Sends a message as the given bus port, runs the host port, and
    // collects what reached the chip.
    void send(Words m, uint16_t sender) {
        m[1] = (uint16_t)((m[1] & ~0x1Fu) | sender);
        QBP_SendQbpMsg(m.data());
        assist_host_pump(&h);
        collect();
    }
    void collect() {
        while (QBP_IsMsgAvailable(QBP_PORT_CHIP) == 0) {
            if (QBP_IsQbpMsg(QBP_PORT_CHIP) == -1) {
                QBP_GetMsg(QBP_PORT_CHIP);
                continue;
            }
            QbpMsg* x = QBP_GetQbpMsg(QBP_PORT_CHIP);
            chip.emplace_back(x, x + qbp_total_words(x));
        }
    }
    std::string written() {
        auto b = bus_com_take_written(0);
        return std::string(b.begin(), b.end());
    }
    std::vector<uint16_t> chip_ids() {
        std::vector<uint16_t> r;
        for (auto& m : chip) r.push_back(m[0]);
        chip.clear();
        return r;
    }
};

Words msg(uint16_t id, uint16_t words) {
    Words m(words, 0);
    QBP_InitQbpMsg(m.data(), words, id, 0);
    return m;
}

// RF information write (section 15): channel count and reference frequency.
Words rf_info(int16_t channels, uint32_t freq, int16_t frac) {
    Words m = msg(QBPMSG_DATA_CFG, 24);
    m[3] = 15;
    m[4] = 1;
    qbp_put32(m.data(), 10, freq);
    m[12] = (uint16_t)frac;
    m[20] = (uint16_t)channels;
    return m;
}

// Track message with the given records: PRN, C/N0 mean and minimum words,
// clock value.
struct Rec { uint16_t prn; int16_t mean, min; int32_t v; };
Words track(const std::vector<Rec>& recs) {
    Words m = msg(QBPMSG_TRACK, (uint16_t)(18 * recs.size() + 4));
    for (size_t i = 0; i < recs.size(); ++i) {
        m[18 * i + 6] = recs[i].prn;
        m[18 * i + 9] = (uint16_t)recs[i].mean;
        m[18 * i + 10] = (uint16_t)recs[i].min;
        qbp_put32(m.data(), 18 * i + 20, (uint32_t)recs[i].v);
    }
    return m;
}

}  // namespace

TEST_F(Fct, TestPrnFromConfiguration) {
    struct { const char* value; int16_t prn; } t[] = {{nullptr, 1}, {"0", 1}, {"33", 1}, {"-4", 1},
                                                      {"32", 32}, {"7", 7}};
    for (auto& c : t) {
        KSF_CfgOpen(0);
        if (c.value) KSF_CfgSetString("Kavex:FactoryTestUtestPrn", c.value);
        FCT_initUtest();
        EXPECT_EQ(FCT_data.testPrn, c.prn) << (c.value ? c.value : "(none)");
    }
}

TEST_F(Fct, StartSubscribesAndAnnounces) {
    static std::string tr;
    tr.clear();
    KRN_TraceSetSink([](const char* t) { tr += t; });
    uint32_t old = Trace_LogLevel;
    Trace_LogLevel |= TRACE_LIFECYCLE;
    start();
    Trace_LogLevel = old;
    KRN_TraceSetSink(nullptr);
    EXPECT_NE(tr.find("Factory test started"), std::string::npos);
    const uint16_t ids[] = {0x0101, 0x020B, 0x0201, 0x0602};
    for (uint16_t id : ids)
        EXPECT_TRUE(QBP_route[qbp_id_index(id)] & (1u << FCT_BUS_PORT)) << std::hex << id;
    EXPECT_TRUE(QBP_route[qbp_id_index(QBPMSG_PROTO_FCT_TEXT)] & (1u << QBP_PORT_HOST));
    ASSERT_EQ(chip.size(), 1u);
    EXPECT_EQ(chip[0], (Words{0x0806, FCT_BUS_PORT, 1, 0}));
    chip.clear();
    EXPECT_EQ(FCT_data.minCn, 999);
    send(msg(QBPMSG_REGISTRATION, 4), 5);
    EXPECT_EQ(chip_ids(), std::vector<uint16_t>{0x0807});
    QBP_InitQbpLibrary();  // a synchronise makes the port subscribe again
    QPOS_InitPort(&g_chipPort, 0x10, &g_chipTask);
    QBP_SetSubsQbpPort(QBP_PORT_CHIP, &g_chipPort);
    QBP_SetSubsQbpPort(QBP_PORT_HOST, &h.kport);
    QBP_SetSubsQbpPort(FCT_BUS_PORT, &h.kport);
    FCT_task(msg(QBPMSG_SYNCHRONIZE, 3).data());
    EXPECT_TRUE(QBP_route[qbp_id_index(QBPMSG_TRACK)] & (1u << FCT_BUS_PORT));
    collect();
    EXPECT_EQ(chip_ids(), std::vector<uint16_t>{0x0807});
}

TEST_F(Fct, AnswersConfigurationRequestsItself) {
    start();
    chip.clear();  // the start announcement
    send(rf_info(12, 16367600, 16384), QBP_PORT_REPLAY);
    ASSERT_EQ(chip.size(), 2u);
    EXPECT_EQ(chip[0], (Words{0x0705, FCT_BUS_PORT, 3, 10, 0, 0}));
    EXPECT_EQ(chip[1], (Words{0x0707, FCT_BUS_PORT, 9, 0, 0xFFFF, 0xFFFE, 0xFFFF, 0xFFFE, 0xFFFF,
                              0xFFFF, 0xFFFF, 0xFFFF}));
    EXPECT_EQ(FCT_data.channels, 12);
    EXPECT_EQ(FCT_data.refFreq, 16367600.5);
    chip.clear();
    send(rf_info(12, 16367600, 16384), QBP_PORT_CHIP + 9);  // not from the replay port
    EXPECT_EQ(chip_ids(), std::vector<uint16_t>{0x0705});

    Words read = msg(QBPMSG_DATA_CFG, 8);
    read[3] = 2;
    send(read, QBP_PORT_REPLAY);
    ASSERT_EQ(chip.size(), 1u);
    Words hw(14, 0);
    hw[0] = 0x040D; hw[1] = FCT_BUS_PORT; hw[2] = 11; hw[8] = hw[9] = 0xFFFF;
    EXPECT_EQ(chip[0], hw);
    chip.clear();
    send(read, QBP_PORT_HOST);
    EXPECT_EQ(FCT_data.portMsg[0], 0x0401);
    EXPECT_EQ(FCT_data.portMsg[6], 0x0909);
    // The port-default hook: no client port name means 115200; with a name
    // the configured speed, or the default 9600 when none is configured.
    EXPECT_EQ(qbp_get32(FCT_data.portMsg, 10), 115200u);
    KSF_CfgSetString("Kavex:NmeaComPort1Name", "/dev/ttyS1");
    send(read, QBP_PORT_HOST);
    EXPECT_EQ(qbp_get32(FCT_data.portMsg, 10), 9600u);
    KSF_CfgSetString("Kavex:NmeaComPort1Speed", "57600");
    send(read, QBP_PORT_HOST);
    EXPECT_EQ(qbp_get32(FCT_data.portMsg, 10), 57600u);
    EXPECT_TRUE(chip.empty());
}

TEST_F(Fct, TrackEpochsProduceTheReports) {
    KSF_CfgSetString("Kavex:FactoryTestUtestPrn", "7");
    start();
    send(rf_info(4, 16367600, 16384), QBP_PORT_REPLAY);
    Words agc = msg(QBPMSG_DEBUG_CHIP, 6);
    agc[3] = 1; agc[4] = (uint16_t)-12; agc[5] = 34;
    send(agc, 0);
    agc[3] = 2; agc[4] = 99;  // other sub-ids leave I and Q
    send(agc, 0);
    written();
    const std::string iq = "I= -12, Q=  34\n";
    struct Epoch { std::vector<Rec> recs; std::string drift, cn; };
    std::vector<Epoch> script = {
        // First epoch with the test PRN: no drift yet.
        {{{3, 0x3000, 0x3000, 5}, {7, 0x2A00, 0x2800, 1500000000}},
         "Clock MaxDrift= 0.0000 PPB\nClock Offset  = 0.0567 PPM\n",
         "MeanCN        =  44.00\nMinCN         =  42.00\n"},
        // Second: the change of offset x 1000.
        {{{7, 0x2AFF, 0x2900, -1499000000}},
         "Clock MaxDrift= 113350.9834 PPB\nClock Offset  = -0.0567 PPM\n",
         "MeanCN        =  44.00\nMinCN         =  43.00\n"},
        // Without the test PRN: the previous values again.
        {{{3, 0x3000, 0x3000, 5}},
         "Clock MaxDrift= 113350.9834 PPB\nClock Offset  = -0.0567 PPM\n",
         "MeanCN        =  44.00\nMinCN         =  43.00\n"},
        // A C/N0 word of 0: mean 0, the minimum without the 2 added.
        {{{1, 0, 0, 0}, {2, 0, 0, 0}, {7, 0, 0x0500, -1499000000}},
         "Clock MaxDrift= 113350.9834 PPB\nClock Offset  = -0.0567 PPM\n",
         "MeanCN        =   0.00\nMinCN         =   5.00\n"},
    };
    for (size_t i = 0; i < script.size(); ++i) {
        send(track(script[i].recs), 0);
        EXPECT_EQ(written(), iq + script[i].drift + script[i].cn) << "epoch " << i;
    }
    EXPECT_EQ(FCT_data.epochs, 3);
}

TEST_F(Fct, ChannelCountIsClampedToTheRecordsPresent) {
    start();
    send(rf_info(30000, 16367600, 0), QBP_PORT_REPLAY);
    // Two records; the test PRN 1 sits where a third record would be.
    Words m = track({{3, 0x1000, 0x1000, 1}, {4, 0x1000, 0x1000, 1}});
    m.resize(m.size() + 30, 0);
    m[18 * 2 + 6] = 1;  // beyond the message's own length
    send(m.size() ? Words(m.begin(), m.begin() + 40) : m, 0);
    EXPECT_EQ(FCT_data.epochs, 0);
    EXPECT_EQ(FCT_data.minCn, 999);
    send(rf_info(-5, 16367600, 0), QBP_PORT_REPLAY);
    send(track({{1, 0x1000, 0x1000, 1}}), 0);
    EXPECT_EQ(FCT_data.epochs, 0);
}

TEST_F(Fct, OnlyTextMessagesAreWritten) {
    start();
    Words t = msg(QBPMSG_PROTO_FCT_TEXT, 10);
    qbp_put_text(t.data(), 3, 14, "abc");
    t[2] = 3;
    FCT_send_message(nullptr, t.data(), nullptr, port);
    EXPECT_EQ(written(), "abc");
    t[2] = 0;
    FCT_send_message(nullptr, t.data(), nullptr, port);
    EXPECT_EQ(written(), "");
    t[2] = 60000;  // a count beyond the text stops at its end
    FCT_send_message(nullptr, t.data(), nullptr, port);
    EXPECT_EQ(written(), "abc");
    Words o = msg(QBPMSG_PROTO_NMEA, 10);
    o[2] = 3;
    FCT_send_message(nullptr, o.data(), nullptr, port);
    EXPECT_EQ(written(), "");
}
