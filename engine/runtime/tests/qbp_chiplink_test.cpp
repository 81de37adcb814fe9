// Platform set-up and UART roles, the QBP binary protocol package, and the
// chip-link tasks "MaRecv"/"MaSend" on the kernel: against fed bytes and,
// end to end, against the chip stand-in on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "bus_comport_double.h"
#include "qbp_comops.h"
#include "bus_protocol_double.h"
#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "qbp_platform.h"
#include "user_hooks.h"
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
#include "qbp_chip_peer.h"
#include "qbp_frame.h"
#include "qbp_layout.h"
#include "qbp_ma.h"
#include "qbp_platform.h"
#include "qbp_proto.h"
#include "qpos_kernel.h"

using namespace chippeer;

namespace {

std::string g_trace;
void sink(const char* t) { g_trace += t; }
int count(const std::string& needle) {
    int n = 0;
    for (size_t p = g_trace.find(needle); p != std::string::npos; p = g_trace.find(needle, p + 1))
        ++n;
    return n;
}

alignas(16) uint8_t g_heap[14 * 0x8000];
alignas(16) uint8_t g_mainStack[0x4000];

class ChipLink : public ::testing::Test {
protected:
    void SetUp() override {
        g_trace.clear();
        KRN_TraceSetSink(sink);
        kavex_entry_double_reset();
        bus_com_reset();
        protocol_log_double_reset();
        g_busProtocols.clear();
        KRN_GetSignals(nullptr);
        QPOS_TIME_addition = 0;
        QPOS_Init();
    }
    void TearDown() override {
        QPOS_Release();
        KRN_GetSignals(nullptr);
        KRN_ClockSetReal();
        KRN_TraceSetSink(nullptr);
        kavex_entry_double_reset();
    }
    int run(void (*main)(void), void (*stop)(void)) {
        g_kavexMainHook = main;
        g_kavexStopHook = stop;
        if (QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0) != 0)
            return -1;
        return QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0);
    }
};

// ------------------------------------------------------------ platform

TEST_F(ChipLink, UartRolesAndSubsystemPorts) {
    EXPECT_EQ(g_enUartNumForMA, 1);
    EXPECT_EQ(g_enUartNumForCOM, 0);
    QPOS_COM_PORT* chip = KAVEX_OpenSubsComPort(0);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(KAVEX_OpenSubsComPort(20), chip);  // same object, opened once
    EXPECT_EQ(bus_com_total_opens(1), 1);
    EXPECT_EQ(bus_com_speed(1), 115200u);
    QPOS_COM_PORT* host = KAVEX_OpenSubsComPort(1);
    EXPECT_NE(host, chip);
    EXPECT_EQ(bus_com_total_opens(0), 1);
    EXPECT_EQ(KAVEX_OpenSubsComPort(5), nullptr);
    KAVEX_CloseSubsComPort(0);
    EXPECT_EQ(bus_com_open_count(1), 0);
    Trace_LogLevel |= TRACE_CHIP_LINK;
    EXPECT_EQ(KAVEX_OpenSubsComPort(0), chip);  // opened anew
    Trace_LogLevel &= ~TRACE_CHIP_LINK;
    EXPECT_EQ(count("UART: Com port 1 was opened for SubsID = 0"), 1);
    EXPECT_EQ(bus_com_total_opens(1), 2);
    KAVEX_CloseSubsComPort(0);
    KAVEX_CloseSubsComPort(1);
    KAVEX_CloseSubsComPort(7);
    // Every initialisation starts the platform values from 0 and the user
    // hook leaves them: value 19 left at 1 does not swap the roles.
    QPOS_init_values[19] = 1;
    QPOS_init_values[3] = 0x55;
    QPOS_Init();
    EXPECT_EQ(QPOS_init_values[19], 0);
    EXPECT_EQ(g_enUartNumForMA, 1);
    EXPECT_EQ(g_enUartNumForCOM, 0);
    EXPECT_EQ(GW_GetGpioMap(3), 0);
    EXPECT_EQ(GW_SetGpioMap(4, 9), 9);
    EXPECT_EQ(GW_GetGpioMap(4), 9);
    EXPECT_EQ(GW_GetGpioMap(20), 0);
    bus_com_reset();
    EXPECT_NE(KAVEX_OpenSubsComPort(0), nullptr);
    EXPECT_EQ(bus_com_total_opens(1), 1);
    EXPECT_EQ(bus_com_total_opens(0), 0);
    KAVEX_CloseSubsComPort(0);
    bus_com_fail_open(1, 1);
    EXPECT_EQ(KAVEX_OpenSubsComPort(0), nullptr);
}

// ------------------------------------------------------------ QBP binary package

TEST_F(ChipLink, IdMaskWordExpansion) {
    struct { uint32_t word; std::vector<uint16_t> ids; } cases[] = {
        {0x00050201u, {0x0201, 0x0202, 0x0204}},
        {0x00000105u, {0x0105}},
        {0x80000700u, {0x0700, 0x0710}},
        {0xFFFF0000u, {}},
    };
    for (auto& c : cases) {
        std::vector<uint16_t> got;
        uint16_t cursor = 0, id;
        while ((id = QBPMSG_id(c.word, &cursor)) != 0) got.push_back(id);
        EXPECT_EQ(got, c.ids) << std::hex << c.word;
    }
}

TEST_F(ChipLink, PackageSubscribesAndUnsubscribes) {
    ASSERT_EQ(QBP_proto_activate(), 0);
    ASSERT_EQ(g_busProtocols.size(), 1u);
    KAVEX_PROTOCOL_PACKAGE* p = g_busProtocols[0];
    EXPECT_EQ(p->key, 0x0101);
    EXPECT_EQ(p->reserved, nullptr);
    alignas(8) uint8_t slot[PROTOCOL_CONTEXT_BYTES];
    memset(slot, 0xA5, sizeof slot);
    ASSERT_EQ(p->proto_init(slot, nullptr, 1, 0), 0);
    const uint32_t masks[] = {0x00050201u, 0xFFFF0700u, 0x00000501u, 0};
    ASSERT_EQ(p->proto_subscribe(slot, masks, 0x0103, 1), 0);
    ASSERT_EQ(g_protocolLogMsgs.size(), 1u);
    const std::vector<uint16_t>& s = g_protocolLogMsgs[0];
    ASSERT_EQ(s.size(), 18u);
    EXPECT_EQ(s[0], 0x0103);
    EXPECT_EQ(s[1], 1);
    // 3 from the first word, then 11 of the 17 of the second: 14, then 0.
    EXPECT_EQ(s[3], 0x0201);
    EXPECT_EQ(s[5], 0x0204);
    EXPECT_EQ(s[6], 0x0700);
    EXPECT_EQ(s[16], 0x070A);
    EXPECT_EQ(s[17], 0);
    EXPECT_EQ(QBP_route[qbp_id_index(0x0204)], 1u << 1);
    ASSERT_EQ(p->proto_subscribe(slot, nullptr, 0x0104, 1), 0);
    ASSERT_EQ(g_protocolLogMsgs.size(), 2u);
    EXPECT_EQ(g_protocolLogMsgs[1][0], 0x0104);
    EXPECT_EQ(QBP_route[qbp_id_index(0x0204)], 0u);
    ASSERT_EQ(p->proto_subscribe(slot, nullptr, 0x0103, 1), 0);  // empty list
    EXPECT_EQ(g_protocolLogMsgs[2][3], 0);
    EXPECT_EQ(p->proto_routine(slot, nullptr), 0);
}

// A host-port client's frame is sent on the bus as the package's own port,
// never as the chip, with the reply tag of the port.
TEST_F(ChipLink, HostFramesSpeakForTheirOwnPortOnly) {
    QBP_proto_activate();
    KAVEX_PROTOCOL_PACKAGE* p = g_busProtocols[0];
    alignas(8) uint8_t slot[PROTOCOL_CONTEXT_BYTES];
    p->proto_init(slot, nullptr, 1, 0);
    QPOS_COM_PORT* host = qbp_com_open(0);
    static QPOS_TASK navTask;
    static QPOS_MSG_PORT nav;
    QPOS_InitPort(&nav, 0x100, &navTask);
    QBP_SetSubsQbpPort(3, &nav);
    uint16_t sub[4] = {0x0103, 3, 1, 0x0201};
    QBP_SendQbpMsg(sub);
    // The client claims to be the chip (0x200), port 3, and unsubscribes 0x0201.
    // {0x0104, 0x0200 | 0x0800 | 3, 1, 0x0201}
    Bytes f = gold(golden::kUnsubscribe_evil);
    std::vector<uint16_t> area(3 * 320, 0);
    bus_com_feed(0, Bytes(f.begin() + 1, f.end()));
    ASSERT_EQ(p->in_wrapper(slot, f[0], area.data(), host), 0);
    EXPECT_EQ(QBP_route[qbp_id_index(0x0201)], 1u << 3);  // navigation keeps it
    ASSERT_FALSE(g_protocolLogMsgs.empty());
    EXPECT_EQ(g_protocolLogMsgs.back()[1], 0x2000 | 0x0800 | 1);
    // Three rotating buffers: {0x0801, 0, 1, 7} with sequences 1, 2, 3.
    const Bytes ok[3] = {gold(golden::kWake7_seq1), gold(golden::kWake7_seq2), gold(golden::kWake7_seq3)};
    for (int i = 0; i < 3; ++i) {
        f = ok[i];
        bus_com_feed(0, Bytes(f.begin() + 1, f.end()));
        p->in_wrapper(slot, f[0], area.data(), host);
    }
    EXPECT_EQ(area[320], 0x0801);
    EXPECT_EQ(area[640], 0x0801);
    EXPECT_EQ(area[0], 0x0801);  // the third message reused buffer 0
    EXPECT_EQ(area[3], 7);
    // Not our octet: nothing read.
    EXPECT_EQ(p->in_wrapper(slot, 0x24, area.data(), host), 0);
}

TEST_F(ChipLink, PackageOutput) {
    QBP_proto_activate();
    KAVEX_PROTOCOL_PACKAGE* p = g_busProtocols[0];
    alignas(8) uint8_t slot[PROTOCOL_CONTEXT_BYTES];
    p->proto_init(slot, nullptr, 1, 0);
    KRN_ClockSetFake(42);
    QPOS_COM_PORT* host = qbp_com_open(0);
    uint16_t own[4] = {0x0801, 1, 1, 0};
    p->out_wrapper(slot, own, nullptr, host);  // its own message: not back
    EXPECT_TRUE(bus_com_take_written(0).empty());
    uint16_t m[6] = {0x0705, 3, 3, 13, 0, 1};
    p->out_wrapper(slot, m, nullptr, host);
    ASSERT_EQ(QPOS_getms(), 42u);
    EXPECT_EQ(bus_com_take_written(0), gold(golden::kCommand_42_restart));
    // The user hook's rate filter is the NMEA package's: binary frames pass
    // even when every NMEA interval is 0.
    USER_nmea_GGA_int = USER_nmea_GSA_int = USER_nmea_GSV_int = USER_nmea_RMC_int = 0;
    p->out_wrapper(slot, m, nullptr, host);
    EXPECT_EQ(bus_com_take_written(0), gold(golden::kCommand_42_seq1));
    USER_nmea_GGA_int = USER_nmea_GSA_int = USER_nmea_GSV_int = USER_nmea_RMC_int = 1;
    uint16_t nav[8] = {0x0206, 3, 5};
    p->out_wrapper(slot, nav, nullptr, host);  // no layout: not written
    EXPECT_TRUE(bus_com_take_written(0).empty());
}

// ------------------------------------------------------------ chip-link tasks

struct Scenario {
    std::vector<uint16_t> rxIds;    // ids the test task received
    std::vector<uint16_t> rxFlags;
    int step = 0;
} g_sc;

QPOS_TASK g_testTask;
QPOS_MSG_PORT g_testPort;
void (*g_driver)(void);

void test_task(void) {
    QPOS_InitPort(&g_testPort, 0x100, &g_testTask);
    QBP_SetSubsQbpPort(3, &g_testPort);
    static uint16_t sub[8] = {0x0103, 3, 5, 0x0201, 0x0202, 0x0802, 0x0701, 0x0809};
    QBP_SendQbpMsg(sub);
    g_driver();
}

void drain(void) {
    while (QBP_IsMsgAvailable(3) == 0) {
        if (QBP_IsQbpMsg(3) == -1) {
            QBP_GetMsg(3);
            continue;
        }
        QbpMsg* m = QBP_GetQbpMsg(3);
        g_sc.rxIds.push_back(m[0]);
        g_sc.rxFlags.push_back(m[1]);
    }
}

// Yields until the chip line's written bytes hold at least n frames.
Bytes wait_written(size_t nframes) {
    static Bytes acc;
    for (int i = 0; i < 200000 && frames_of(acc).size() < nframes; ++i) {
        Bytes b = bus_com_take_written(1);
        acc.insert(acc.end(), b.begin(), b.end());
        if (frames_of(acc).size() < nframes) QPOS_Yield();
    }
    Bytes out;
    out.swap(acc);
    return out;
}

// The test task is created first so that it subscribes before the chip
// link sends its first frame.
void ma_main(void) {
    QPOS_CreateTask(&g_testTask, "Tester", test_task, 39, 1000);
    Init_Subsystem_Ma();
}
void ma_stop(void) { Stop_Subsystem_Ma(); }

Bytes g_written;

void driver_forwarding(void) {
    Bytes first = wait_written(1);  // the sender's own 0x0105 (word 3 = 0)
    g_written.insert(g_written.end(), first.begin(), first.end());
    static uint16_t gc[6] = {0x0705, 3, 3, 13, 0, 1};
    QBP_SendQbpMsg(gc);             // default route to the chip
    static uint16_t sync[4] = {0x0105, 3, 1, 0};
    QBP_SendQbpMsg(sync);           // to all: own 0x0105 (word 3 = 1) first
    static uint16_t big[7251] = {0x0705, 3, 7248, 0};  // 7251 words: never sent
    QBP_SendQbpMsg(big);
    Bytes more = wait_written(4);
    g_written.insert(g_written.end(), more.begin(), more.end());
    QPOS_StopKernel();
}

TEST_F(ChipLink, SenderFramesSyncAndVersionRequest) {
    KRN_ClockSetFake(0x00012345u);
    g_driver = driver_forwarding;
    g_written.clear();
    EXPECT_EQ(run(ma_main, ma_stop), QPOS_STATE_SHUTDOWN);
    std::vector<Bytes> fr = frames_of(g_written);
    ASSERT_EQ(fr.size(), 5u);
    EXPECT_EQ(fr[0], gold(golden::kOwn0_12345));     // {0x0105, 0, 1, 0}
    EXPECT_EQ(fr[1], gold(golden::kCommand_12345));  // {0x0705, 3, 3, 13, 0, 1}
    EXPECT_EQ(fr[2], gold(golden::kVersion_12345));  // after the first forwarded message
    EXPECT_EQ(fr[3], gold(golden::kOwn1_12345));     // {0x0105, 0, 1, 1}
    EXPECT_EQ(fr[4], gold(golden::kSync3_12345));    // {0x0105, 3, 1, 0}
    EXPECT_EQ(count("ASSERTION FAILED: MA_sender: line 85"), 1);
    EXPECT_EQ(bus_com_open_count(1), 0);  // closed by the stop
}

void driver_version_cadence(void) {
    wait_written(1);
    uint16_t gc[6] = {0x0705, 3, 3, 13, 0, 1};
    size_t versions = 0;
    std::vector<int> at;
    for (int i = 1; i <= 2004; ++i) {
        QBP_SendQbpMsg(gc);
        for (const Bytes& f : frames_of(wait_written(1)))
            if (id_of(f) == 0x0609) at.push_back(i);
        // A 0x0609 follows right after its forwarded message.
        Bytes extra = bus_com_take_written(1);
        for (const Bytes& f : frames_of(extra))
            if (id_of(f) == 0x0609) at.push_back(i);
        (void)versions;
    }
    g_sc.rxIds.assign(at.begin(), at.end());
    QPOS_StopKernel();
}

TEST_F(ChipLink, VersionRequestEvery1001Messages) {
    KRN_ClockSetFake(1000);
    g_driver = driver_version_cadence;
    g_sc = Scenario();
    EXPECT_EQ(run(ma_main, ma_stop), QPOS_STATE_SHUTDOWN);
    EXPECT_EQ(g_sc.rxIds, (std::vector<uint16_t>{1, 1002, 2003}));
}

void driver_receive(void) {
    wait_written(1);
    // The chip's frames: a 0x0201 (226 words, word 3 0xBEEF), a 0x0206,
    // a 0x0802 and a 0x0701 (routed to port 0 by default).
    Bytes feed;
    for (const Bytes& f : {gold(golden::kTrack_chip), gold(golden::kNav_chip),
                           gold(golden::kStop_chip_seq2), gold(golden::kNvData_chip)})
        feed.insert(feed.end(), f.begin(), f.end());
    feed.insert(feed.begin() + 10, 0x00);  // noise: a frame broken by a stray byte
    Bytes again = gold(golden::kStop_chip_seq4);
    feed.insert(feed.end(), 3, 0x00);     // zero octets are skipped
    feed.insert(feed.end(), again.begin(), again.end());
    bus_com_feed(1, feed);
    for (int i = 0; i < 100000 && g_sc.rxIds.size() < 3; ++i) {
        drain();
        QPOS_Yield();
    }
    Bytes back = bus_com_take_written(1);  // nothing goes back to the chip
    g_sc.step = (int)back.size();
    QPOS_StopKernel();
}

TEST_F(ChipLink, ReceiverDeliversChipMessagesMarked) {
    KRN_ClockSetFake(1000);
    g_driver = driver_receive;
    g_sc = Scenario();
    EXPECT_EQ(run(ma_main, ma_stop), QPOS_STATE_SHUTDOWN);
    // The broken track frame is lost; 0x0206 has no layout; the others
    // arrive marked as the chip's, and 0x0701 is not sent back to the chip.
    EXPECT_EQ(g_sc.rxIds, (std::vector<uint16_t>{0x0802, 0x0701, 0x0802}));
    for (uint16_t f : g_sc.rxFlags) EXPECT_EQ(f, 0x0200);
    EXPECT_EQ(g_sc.step, 0);
    EXPECT_EQ(count("QBP_ReceiveUart: Unhandled QBPMSG 0x0206"), 1) << g_trace;
    EXPECT_EQ(QBP_globalState, 0);
    uint16_t sig = 0;
    EXPECT_EQ(bus_com_registered_task(1, &sig), &MA_subs_data.recvTask);
    EXPECT_EQ(sig, 0x0200);
}

// The chip told to stop (0x0705 code 1) or sleep (5) is quiet for the
// service's watch until it is told to start (4, 12) or its start notice
// 0x0809 comes; other commands change nothing.
std::vector<int> g_quiet;   // the watch's quiet after each step
void driver_quiet(void) {
    wait_written(1);
    const uint16_t codes[] = {10, 1, 10, 4, 5, 12, 1};
    static uint16_t gc[6] = {0x0705, 3, 3, 0, 0, 0};
    MA_LINK_WATCH w;
    for (uint16_t code : codes) {
        gc[3] = code;
        QBP_SendQbpMsg(gc);
        wait_written(1);
        MA_GetLinkWatch(&w);
        g_quiet.push_back(w.quiet);
    }
    // The chip's start notice, framed as the chip frames it.
    static uint16_t start[4] = {0x0809, 0, 1, 1};
    QBP_LINK_STATE chip;
    QBP_InitLinkState(&chip);
    QBP_SendUart(&chip, qbp_com_open(2), start);
    bus_com_feed(1, bus_com_take_written(2));
    for (int i = 0; i < 100000 && g_sc.rxFlags.empty(); ++i) {
        drain();
        QPOS_Yield();
    }
    MA_GetLinkWatch(&w);
    g_quiet.push_back(w.quiet);
    QPOS_StopKernel();
}

TEST_F(ChipLink, ChipToldToStopOrSleepIsQuietUntilStarted) {
    KRN_ClockSetFake(1000);
    g_driver = driver_quiet;
    g_sc = Scenario();
    g_quiet.clear();
    EXPECT_EQ(run(ma_main, ma_stop), QPOS_STATE_SHUTDOWN);
    EXPECT_EQ(g_quiet, (std::vector<int>{0, 1, 1, 0, 1, 0, 1, 0})) << g_trace;
    EXPECT_EQ(g_sc.rxIds, (std::vector<uint16_t>{0x0809}));
}

// ------------------------------------------------------------ end to end

CHIPSIM *g_chip;
void e2e_main(void) {
    chip_talk_start(g_chip);
    Init_Subsystem_Ma();
}
void e2e_stop(void) {
    Stop_Subsystem_Ma();
    chip_talk_stop();
}

TEST_F(ChipLink, EndToEndOverAPseudoTerminal) {
    ChipPeer chip;
    ASSERT_NE(chip.sim, nullptr);
    int line = open(chip.path(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    struct termios t;
    tcgetattr(line, &t);
    cfmakeraw(&t);
    tcsetattr(line, TCSANOW, &t);
    bus_com_set_fd(1, line);
    KRN_ClockSetFake(0x0BADF00Du);
    g_chip = chip.sim;
    int rc;
    {
        KernelStopper stopper(chip.sim, 3);  // own 0x0105, the 0x0705 answer, then 0x0609
        rc = run(e2e_main, e2e_stop);
    }
    close(line);
    EXPECT_EQ(rc, QPOS_STATE_SHUTDOWN);
    // What the chip saw, byte for byte: own 0x0105, the answer, the 0x0609.
    Bytes expect;
    for (const Bytes& f : {gold(golden::kOwn0_BADF00D), gold(golden::kAnswer_BADF00D),
                           gold(golden::kVersion_BADF00D)})
        expect.insert(expect.end(), f.begin(), f.end());
    EXPECT_EQ(chip.received(), expect);
    // What the engine received from the chip, in host order, marked.
    ASSERT_EQ(g_talkRx.size(), 3u) << g_trace;
    EXPECT_EQ(g_talkRx[0], (std::vector<uint16_t>{0x0105, 0x0200, 1, 1}));
    EXPECT_EQ(g_talkRx[1], (std::vector<uint16_t>{0x0809, 0x0200, 1, 0}));
    ASSERT_EQ(g_talkRx[2].size(), 32u);
    EXPECT_EQ(g_talkRx[2][1], 0x0200);
    EXPECT_EQ(qbp_get32(g_talkRx[2].data(), 6), 0x89ABCDEFu);
    EXPECT_EQ(g_talkRx[2][31], 30 * 0x0101);
}

}  // namespace
