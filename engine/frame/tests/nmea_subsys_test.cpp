// The NMEA subsystem's message handler: configuration requests, port
// configuration and the output mask, the version line gate, the engine-busy
// flag, answers from the engine and the chip, and bounds on port indices;
// then the whole package on the kernel with a host port, a storage and a
// navigation stand-in.
#include <atomic>

#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_signal.h"
#include "nmea_fixture.h"
#include "nmea_hostport_double.h"
#include "qposlib.h"

using namespace nmeatest;

namespace {

std::vector<uint16_t> port_cfg(uint16_t port, uint16_t protocol, uint16_t mask) {
    std::vector<uint16_t> m(42, 0);
    m[0] = 0x0401;
    m[1] = 7;
    m[2] = 39;
    m[6] = protocol;
    m[7] = port;
    m[8] = 1000;
    qbp_put32(m.data(), 10, 115200);
    qbp_put32(m.data(), 12, mask);
    return m;
}

std::vector<uint16_t> version_echo(void) {
    std::vector<uint16_t> v(64, 0);
    v[0] = 0x0409;
    v[1] = 7;
    v[2] = 61;
    v[3] = 9;
    qbp_put_bytes(v.data(), 16, "GVR 2.1", 7);
    v[41] = 0x0103;
    qbp_put32(v.data(), 44, 16367600);
    return v;
}

std::vector<uint16_t> msg(std::initializer_list<uint16_t> w) { return std::vector<uint16_t>(w); }

class NmeaSubsys : public NmeaBus {
protected:
    void handle(std::vector<uint16_t> m) { SubsNMEATask(m.data()); }
    // Ready as after start-up: ports ready, NMEA configured with the mask,
    // version known.
    void ready(uint16_t mask = 0x1D) {
        handle(msg({0x080D, 1, 1, 0}));
        handle(port_cfg(0, 0x0000, mask));
        handle(version_echo());
    }
};

}  // namespace

TEST_F(NmeaSubsys, StartupSubscriptionsAndConfigurationRequests) {
    for (const uint16_t* id = NMEA_startupIds; *id; ++id)
        EXPECT_NE(QBP_route[qbp_id_index(*id)] & (1u << 5), 0u) << std::hex << *id;
    EXPECT_EQ(QBP_route[qbp_id_index(0x0206)] & (1u << 5), 0u);  // output ids only once NMEA is configured
    EXPECT_EQ(NMEASubsData.zoneHours, 999);
    EXPECT_EQ(NMEASubsData.ionoSource, 2);
    EXPECT_EQ(NMEASubsData.flags, NMEA_F_VER_DUE);

    handle(msg({0x0807, 7, 1, 0}));
    auto out = sapp.drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], msg({0x020B, 5, 4, 0, 0x0400, 0x7F, 1}));
    EXPECT_EQ(out[1], msg({0x020B, 5, 5, 128, 0x0400, 0x7F, 9, 3}));
    handle(msg({0x0807, 7, 1, 0}));  // ready again: not repeated
    EXPECT_TRUE(sapp.drain().empty());
    handle(msg({0x0806, 7, 1, 0}));  // started: always
    EXPECT_EQ(sapp.drain().size(), 2u);
}

TEST_F(NmeaSubsys, PortConfigurationMaskAndVersionGate) {
    handle(version_echo());
    EXPECT_EQ(NMEASubsData.clockFreq, 16367600u);
    EXPECT_TRUE(host.texts().empty());  // ports not ready, NMEA not configured
    handle(port_cfg(0, 0x0000, 0x1D));
    EXPECT_EQ(NMEASubsData.sentenceMask, 0x1D);
    EXPECT_NE(QBP_route[qbp_id_index(0x0206)] & (1u << 5), 0u);
    EXPECT_TRUE(host.texts().empty());
    handle(msg({0x080D, 1, 1, 0}));
    auto t = host.texts();
    ASSERT_EQ(t.size(), 1u);  // the two version lines in one text
    EXPECT_EQ(t[0].substr(0, 26), "$PQLM,CFG_R,09,2,1,GVR 2.1");
    EXPECT_NE(t[0].find("\r\n$PQLM,CFG_R,09,2,2,,0000,0,0,16367600,0,0*"), std::string::npos) << t[0];
    handle(msg({0x080D, 1, 1, 0}));
    EXPECT_TRUE(host.texts().empty());  // once
    handle(msg({0x0803, 7, 1, 0}));     // stop acknowledged: due again at the next start
    EXPECT_TRUE(host.texts().empty());
    auto stopped = sapp.drain();
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0][0], 0x0804);
    EXPECT_EQ(stopped[0][1] & 0x1F, 5);
    handle(msg({0x080A, 7, 1, 0}));
    EXPECT_EQ(host.texts().size(), 1u);
    handle(msg({0x080A, 7, 1, 0}));
    EXPECT_TRUE(host.texts().empty());
    handle(msg({0x0408, 7, 4, 0, 0, 0, 10}));  // control code 10: by force
    EXPECT_EQ(host.texts().size(), 1u);
}

// Two version sections, the storage's (with its version text) and a chip's
// replayed from a log (no text, its hardware data), in either order and
// before or after the ports are ready: the report is the storage's.
TEST_F(NmeaSubsys, VersionReportIsTheNamedSectionWhicheverComesFirst) {
    std::vector<uint16_t> chip(64, 0);
    chip[0] = 0x0409;
    chip[1] = 7;
    chip[2] = 61;
    chip[3] = 9;
    chip[40] = 0xFFFF;
    chip[41] = 0x0300;
    qbp_put32(chip.data(), 44, 16368000);
    for (int order = 0; order < 4; ++order) {
        SCOPED_TRACE(order);
        TearDown();
        SetUp();
        const bool chipFirst = order & 1, portsFirst = order & 2;
        if (portsFirst) {
            handle(msg({0x080D, 1, 1, 0}));
            handle(port_cfg(0, 0x0000, 0x1D));
        }
        handle(chipFirst ? chip : version_echo());
        handle(chipFirst ? version_echo() : chip);
        if (!portsFirst) {
            handle(msg({0x080D, 1, 1, 0}));
            handle(port_cfg(0, 0x0000, 0x1D));
        }
        auto t = host.texts();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].substr(0, 37), "$PQLM,CFG_R,09,2,1,GVR 2.1,0000,QBP_1") << t[0];
        EXPECT_NE(t[0].find("$PQLM,CFG_R,09,2,2,,0000,0,0,16367600,0,0*"), std::string::npos) << t[0];
    }
}

TEST_F(NmeaSubsys, OutputMaskIsTheOrOfPortsAndPortIndexBounded) {
    // One port is hosted: its mask is the output mask.
    handle(port_cfg(0, 0x0000, 0x0011));
    EXPECT_EQ(NMEASubsData.sentenceMask, 0x0011);
    handle(port_cfg(0, 0x0100, 0x0004));  // port 0 leaves NMEA: its last mask stays in the OR
    EXPECT_EQ(NMEASubsData.sentenceMask, 0x0011);
    EXPECT_EQ(NMEASubsData.nmeaPorts, 0x0000);
    EXPECT_EQ(NMEA_portData[0].protocol, 0x0100);
    // Port indices beyond the hosted port are ignored.
    handle(port_cfg(1, 0x0000, 0xFFFF));
    handle(port_cfg(2, 0x0000, 0xFFFF));
    handle(port_cfg(7, 0x0000, 0xFFFF));
    EXPECT_EQ(NMEASubsData.sentenceMask, 0x0011);
    EXPECT_EQ(NMEASubsData.configuredPorts, 0x0001);
    handle(port_cfg(0, 0x0000, 0x0011));  // back to NMEA
    EXPECT_EQ(NMEASubsData.nmeaPorts, 0x0001);
    // A command answer for tag 7 (port 6) or tag 2 (port 1) is ignored; for
    // tag 1 it answers.
    handle(msg({0x021A, (7u << 13) | 3, 5, 1, 513, 7, 9, 0}));
    handle(msg({0x021A, (2u << 13) | 3, 5, 1, 513, 7, 9, 0}));
    EXPECT_TRUE(host.texts().empty());
    Probe sw;  // sees the switch completion, which the bus never returns to its sender 7
    sw.bind(30, {0x020B});
    handle(msg({0x021A, (1u << 13) | 3, 5, 3, 513, 7, 9, 2}));
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,OK,07,00513")});
    auto done = sw.drain();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], (Msg{0x020B, 7, 3, 0, 0x8000, 2}));
    handle(msg({0x021A, (1u << 13) | 3, 5, 0, 513, 7, 9, 2}));
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,ERR,07,00513,00009")});
    // Port 0 no longer speaks NMEA: its answers are not NMEA's.
    handle(port_cfg(0, 0x0100, 0x0011));
    handle(msg({0x021A, (1u << 13) | 3, 5, 1, 513, 7, 9, 0}));
    EXPECT_TRUE(host.texts().empty());
    // Short messages read missing words as 0 (port 0 speaks NMEA again).
    handle(msg({0x0401, 7, 0}));
    handle(msg({0x021A, (1u << 13) | 3, 0}));
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,ERR,00,00000,00000")});
}

TEST_F(NmeaSubsys, BusyFlagStopsSentencesUntilTheEngineReportsBack) {
    ready();
    host.texts();
    NmeaFix f;
    f.quality = 1;
    Msg fix = nmea_nav_fix(f);
    handle(fix);
    EXPECT_EQ(host.texts().size(), 3u);  // GGA, GSA, RMC
    handle(msg({0x0408, 7, 4, 0, 0, 0, 3}));  // sleep
    handle(fix);
    handle(nmea_nav_sats({{1, 0, 0, 40, 3, false}}));
    EXPECT_TRUE(host.texts().empty());
    handle(msg({0x0408, 7, 4, 0, 0, 0, 2}));  // another code clears it
    handle(fix);
    EXPECT_EQ(host.texts().size(), 3u);
    handle(msg({0x0408, 7, 4, 0, 0, 0, 1}));
    handle(fix);
    EXPECT_TRUE(host.texts().empty());
    handle(msg({0x080A, 7, 1, 0}));  // start acknowledged
    EXPECT_TRUE(host.texts().empty());  // the version line went out already
    handle(fix);
    EXPECT_EQ(host.texts().size(), 3u);
}

TEST_F(NmeaSubsys, EngineAndChipErrorsAndStoredValues) {
    ready(0x0800 | 0x1000);
    host.texts();
    // QBPMSG_ERROR only with a pending request of its tag.
    handle(msg({0x0502, (1u << 13) | 8, 2, 42, 7}));
    EXPECT_TRUE(host.texts().empty());
    uint16_t in[40];
    QBP_InitQbpMsg(in, 40, 0x0301, 1);
    std::string cmd = sentence("PQLM,GETCONFIG,03");
    qbp_put_text(in, 3, 70, cmd.c_str());
    in[2] = (uint16_t)(cmd.size() + 1);
    nmea_set_tag(in, 1);
    SubsNMEATask(in);
    sapp.drain();
    handle(msg({0x0502, (1u << 13) | 8, 2, 42, 7}));
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,ERR,08,00042,00007")});
    EXPECT_EQ(NMEA_get_request(1), nullptr);
    handle(msg({0x080C, 3, 1, 17}));
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,ERR,03,00017,00000")});
    // Ionosphere source, ephemeris masks and the AGC copy feed the reports.
    handle(msg({0x0213, 3, 2, 0, 1}));
    std::vector<uint16_t> raw(72, 0);
    raw[0] = 0x0217;
    raw[1] = 3;
    raw[2] = 69;
    qbp_put32(raw.data(), 8, 0x00000005);
    qbp_put32(raw.data(), 10, 0x0000000F);
    handle(raw);
    handle(nmea_nav_sats({{1, 0, 0, 40, 3, false}}));
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,SDB,GPS,00000005,0000000f,00000001,00000001,T")});
    std::vector<uint16_t> agc(20, 0);
    agc[0] = 0x0602;
    agc[2] = 17;
    agc[3] = 1;
    agc[4] = 9;
    handle(agc);
    agc[3] = 2;  // another sub-id: not kept
    agc[4] = 8;
    handle(agc);
    NmeaFix f;
    handle(nmea_nav_fix(f));
    auto t = host.texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].substr(0, 14), "$PQLM,AGC,9,0,");
    // TDC report only while on, and only for sub-id 34.
    std::vector<uint16_t> dbg = {0x0603, 3, 9, 34, 1, 2, 3, 4, 5, 6, 7, 8};
    handle(dbg);
    EXPECT_TRUE(host.texts().empty());
    NMEASubsData.flags |= NMEA_F_TDC;
    handle(dbg);
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,TDC,0x0001,0x0002,5,6,7,8,4,3")});
}

TEST_F(NmeaSubsys, StorageAnswersEchoAndReply) {
    ready();
    host.texts();
    auto command = [&](const std::string& body, uint16_t tag) {
        uint16_t in[80];
        QBP_InitQbpMsg(in, 80, 0x0301, 1);
        std::string s = sentence(body);
        qbp_put_text(in, 3, 150, s.c_str());
        in[2] = (uint16_t)(s.size() + 1);
        nmea_set_tag(in, tag);
        SubsNMEATask(in);
        sapp.drain();
        return s;
    };
    // GETCONFIG: echo, then the CFG_R line with the command's tag.
    std::string g = command("PQLM,GETCONFIG,03", 1);
    handle(msg({0x020C, (1u << 13) | 7, 5, 3, 0, 0, 2, 30}));
    auto t = host.texts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], g);
    EXPECT_EQ(t[1], sentence("PQLM,CFG_R,03,02,30"));
    // SET: echo only.
    std::string s = command("PQLM,SET,03,2,30", 1);
    handle(msg({0x020C, (1u << 13) | 7, 3, 3, 1, 0}));
    EXPECT_EQ(host.texts(), std::vector<std::string>{s});
    // A refused SET: no echo, the ERR line (code 7).
    command("PQLM,SET,03,2,31", 1);
    handle(msg({0x020C, (1u << 13) | 7, 3, 3, 3, 0}));
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,ERR,05,00007,00000")});
    // Without a request only section 9 makes a reply; sections 5 and 6 never.
    handle(msg({0x020C, (1u << 13) | 7, 5, 3, 0, 0, 2, 30}));
    EXPECT_TRUE(host.texts().empty());
    command("PQLM,GETCONFIG,05", 1);  // unknown section: ERR 4 at once
    EXPECT_EQ(host.texts().size(), 1u);
}

TEST_F(NmeaSubsys, SynchronizeAndStop) {
    handle(msg({0x0105, 3, 1, 0}));
    EXPECT_EQ(QBP_route[qbp_id_index(0x0206)] & (1u << 5), 0u);
    ready();
    handle(msg({0x0105, 3, 1, 0}));
    EXPECT_NE(QBP_route[qbp_id_index(0x0206)] & (1u << 5), 0u);
    Trace_LogLevel |= TRACE_LIFECYCLE;
    Stop_Subsystem_NMEA();
    for (const uint16_t* id = NMEA_stopIds; *id; ++id) {
        if (qbp_id_valid(*id)) {
            EXPECT_EQ(QBP_route[qbp_id_index(*id)] & (1u << 5), 0u) << std::hex << *id;
        }
    }
    EXPECT_NE(g_trace.find("Stop_Subsystem_NMEA has been called"), std::string::npos);
}

// ------------------------------------------------------------ on the kernel

namespace kern {

alignas(16) uint8_t g_heap[14 * 0x8000];
alignas(16) uint8_t g_mainStack[0x4000];

QPOS_TASK g_sappTask, g_testerTask;
QPOS_MSG_PORT g_sappPort;
uint16_t g_started[4] = {0x0806, 7, 1, 0};
std::vector<std::vector<uint16_t>> g_answers;  // kept until the end
std::string g_input;

void send_kept(std::vector<uint16_t> m) {
    g_answers.push_back(std::move(m));
}

// Storage stand-in: announces itself, then answers the configuration
// requests and reads.
void sapp_task(void) {
    QPOS_InitPort(&g_sappPort, 0x0010, &g_sappTask);
    QBP_SetSubsQbpPort(7, &g_sappPort);
    static uint16_t sub[5] = {0x0103, 7, 2, 0x020B, 0};
    QBP_SendQbpMsg(sub);
    QPOS_Delay(5);
    QBP_SendQbpMsg(g_started);
    for (;;) {
        QBP_WaitMsg(7);
        while (QBP_IsMsgAvailable(7) == 0) {
            if (QBP_IsQbpMsg(7) == -1) {
                QBP_GetMsg(7);
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(7);
            if (!m || qbp_id(m) != 0x020B)
                continue;
            static uint16_t cfg[42], ver[64], user[8], resp[16];
            if (m[3] == 0 && (m[4] & 0x0400)) {
                std::vector<uint16_t> c = port_cfg(0, 0x0000, 0x1D);
                memcpy(cfg, c.data(), sizeof cfg);
                QBP_SendQbpMsg(cfg);
            } else if (m[3] == 128) {
                std::vector<uint16_t> v = version_echo();
                memcpy(ver, v.data(), sizeof ver);
                QBP_SendQbpMsg(ver);
                uint16_t u[8] = {0x0403, 7, 5, 3, 0, 0, 2, 0};
                memcpy(user, u, sizeof user);
                QBP_SendQbpMsg(user);
            } else if (m[3] == 3 && (m[4] & 7) == 0) {
                uint16_t r[8] = {0x020C, (uint16_t)((m[1] & 0xE000) | 7), 5, 3, 0, 0, 2, 0};
                memcpy(resp, r, sizeof r);
                QBP_SendQbpMsg(resp);
            }
        }
    }
}

std::atomic<int> g_done;

std::vector<std::vector<uint16_t>> g_script;
uint32_t g_gap = 30;
bool g_commands = true;

void tester_task(void) {
    // Navigation starts once the subsystem is configured and the ports are
    // ready (bounded).
    for (int i = 0; i < 200 && (NMEASubsData.flags & (NMEA_F_VER_READY | NMEA_F_PORTS_READY)) !=
                                   (NMEA_F_VER_READY | NMEA_F_PORTS_READY); ++i)
        QPOS_Delay(10);
    nmea_nav_start(g_script, g_gap);
    for (int i = 0; i < 300 && nmea_nav_sent() < (int)g_script.size(); ++i)
        QPOS_Delay(10);
    QPOS_Delay(50);
    if (!g_commands) {
        g_done = 1;
        QPOS_StopKernel();
        return;
    }
    std::string in = "noise" + sentence("PQLM,GETCONFIG,03");
    bus_com_feed(0, std::vector<uint8_t>(in.begin(), in.end()));
    QPOS_Delay(100);
    in = sentence("PQLM,RECLAIM");
    bus_com_feed(0, std::vector<uint8_t>(in.begin(), in.end()));
    QPOS_Delay(100);
    g_done = 1;
    QPOS_StopKernel();
}

KAVEX_PROTOCOL_PACKAGE* g_pkgs[1];

void kmain(void) {
    NMEA_activate();
    g_pkgs[0] = &nmea_package;
    nmea_host_start(g_pkgs, 1, 1);
    QPOS_CreateTask(&g_sappTask, "SAPP", sapp_task, 39, 1000);
    NmeaFix f;
    f.x = 4000000;
    f.latDeg = 48 + 7.038 / 60;
    f.lonDeg = 11 + 31.0 / 60;
    f.quality = 1;
    f.dim = 3;
    f.numUsed = 5;
    f.hour = 12;
    f.year = 26;
    f.month = 5;
    f.day = 4;
    f.gpsUsed = 0x1F;
    if (g_commands)
        g_script = {nmea_nav_fix(f), nmea_nav_sats({{1, 100, 45, 40, 3, false}}), nmea_nav_fix(f)};
    QPOS_CreateTask(&g_testerTask, "Tester", tester_task, 39, 1000);
}

void kstop(void) {
    nmea_host_stop();
    Stop_Subsystem_NMEA();
}

}  // namespace kern

// Runs the host port, the NMEA package and the navigation double until the
// tester ends; returns what the host port wrote.
std::string run_nmea_kernel(void) {
    g_trace.clear();
    KRN_TraceSetSink(sink);
    kavex_entry_double_reset();
    bus_com_reset();
    KRN_GetSignals(nullptr);
    QPOS_TIME_addition = 0;
    QPOS_Init();
    kern::g_done = 0;
    g_kavexMainHook = kern::kmain;
    g_kavexStopHook = kern::kstop;
    EXPECT_EQ(QPOS_StartKernel(14, kern::g_mainStack, sizeof kern::g_mainStack, kern::g_heap, sizeof kern::g_heap, 0), 0);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    QPOS_Release();
    KRN_TraceSetSink(nullptr);
    kavex_entry_double_reset();
    EXPECT_EQ(kern::g_done.load(), 1);
    std::vector<uint8_t> w = bus_com_take_written(0);
    return std::string(w.begin(), w.end());
}

TEST(NmeaKernel, SentencesVersionAndCommandsOnTheHostPort) {
    kern::g_gap = 30;
    kern::g_commands = true;
    std::string out = run_nmea_kernel();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(0, 2), "\r\n");
    // Split into lines; every line is a valid sentence.
    std::vector<std::string> lines;
    size_t p = 2;
    while (p < out.size()) {
        size_t e = out.find("\r\n", p);
        ASSERT_NE(e, std::string::npos) << out.substr(p);
        lines.push_back(out.substr(p, e + 2 - p));
        p = e + 2;
    }
    std::vector<std::string> heads;
    for (auto& l : lines) {
        EXPECT_EQ(NMEA_check_crc(l.c_str()), 1) << l;
        heads.push_back(l.substr(0, l.find(',', 6)));
    }
    std::vector<std::string> want = {"$PQLM,CFG_R", "$PQLM,CFG_R", "$GPGGA", "$GPGSA", "$GPRMC", "$GPGSV",
                                     "$GPGGA",      "$GPGSA",      "$GPRMC", "$PQLM,GETCONFIG", "$PQLM,CFG_R",
                                     "$PQLM,RECLAIM*71\r\n"};
    heads.back() = lines.back();
    EXPECT_EQ(heads, want) << out;
    EXPECT_EQ(lines[2].substr(0, 50), "$GPGGA,120000.000,4807.0380,N,01131.0000,E,1,05,0.");
    EXPECT_EQ(lines[10], sentence("PQLM,CFG_R,03,02,00"));
}

// The navigation task sends several fixes before the host port task runs:
// every fix gives its own GGA, once and in order.
TEST(NmeaKernel, FixesSentInOneBurstEachGiveTheirOwnSentences) {
    kern::g_gap = 0;
    kern::g_commands = false;
    kern::g_script.clear();
    std::vector<std::string> want;
    for (int k = 0; k < 5; ++k) {
        NmeaFix f;
        f.quality = 1;
        f.dim = 3;
        f.hour = 12;
        f.minute = 30;
        f.msInMinute = (uint16_t)(1000 * k);
        f.year = 26;
        f.month = 5;
        f.day = 4;
        kern::g_script.push_back(nmea_nav_fix(f));
        want.push_back("$GPGGA,12300" + std::to_string(k) + ".000");
    }
    std::string out = run_nmea_kernel();
    std::vector<std::string> gga;
    for (size_t p = out.find("$GPGGA"); p != std::string::npos; p = out.find("$GPGGA", p + 1))
        gga.push_back(out.substr(p, 17));
    EXPECT_EQ(gga, want) << out;
}
