// The fix and satellite reports read by a real consumer: the messages that
// NAV_sendFix and NAV_sendSatData build from the fixed navigation state
// (station 0759, 2005-04-02) go through the real NMEA package to a
// pseudo-terminal, gpsd reads the other side and gpspipe reports what gpsd
// understood: position, altitudes (ellipsoid and mean sea level, so the
// geoid separation), DOPs, UTC and the satellites in view must agree with
// the values computed independently. Needs gpsd and gpspipe: native lane
// only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "bus_comport_double.h"
#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "nmea.h"
#include "nmea_hostport_double.h"
#include "nmea_nav_double.h"
#include "qbp_bus.h"
#include "report_fixture.h"
#include "vr_test.h"

namespace {

using namespace reptest;

alignas(16) uint8_t g_heap[14 * 0x8000];
alignas(16) uint8_t g_mainStack[0x4000];

const int kEpochs = 20;
std::vector<std::vector<uint16_t>> g_script;

QPOS_TASK g_sappTask, g_testerTask;
QPOS_MSG_PORT g_sappPort;
KAVEX_PROTOCOL_PACKAGE* g_pkgs[1];

// Storage stand-in: answers the port section with NMEA output of GGA, GSA,
// GSV and RMC at 115200 Bd.
void sapp_task(void) {
    QPOS_InitPort(&g_sappPort, 0x0010, &g_sappTask);
    QBP_SetSubsQbpPort(7, &g_sappPort);
    static uint16_t sub[5] = {0x0103, 7, 2, 0x020B, 0};
    QBP_SendQbpMsg(sub);
    QPOS_Delay(5);
    static uint16_t started[4] = {0x0806, 7, 1, 0};
    QBP_SendQbpMsg(started);
    for (;;) {
        QBP_WaitMsg(7);
        while (QBP_IsMsgAvailable(7) == 0) {
            if (QBP_IsQbpMsg(7) == -1) {
                QBP_GetMsg(7);
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(7);
            if (m && qbp_id(m) == 0x020B && m[3] == 0 && (m[4] & 0x0400)) {
                static uint16_t cfg[42];
                QBP_InitQbpMsg(cfg, 42, 0x0401, 7);
                cfg[6] = 0x0000;
                cfg[7] = 0;
                cfg[8] = 1000;
                qbp_put32(cfg, 10, 115200);
                qbp_put32(cfg, 12, 0x1D);
                QBP_SendQbpMsg(cfg);
            }
        }
    }
}

void tester_task(void) {
    while (nmea_nav_sent() < (int)g_script.size())
        QPOS_Delay(20);
    QPOS_Delay(300);
    QPOS_StopKernel();
}

void kmain(void) {
    NMEA_activate();
    g_pkgs[0] = &nmea_package;
    nmea_host_start(g_pkgs, 1, 1);
    QPOS_CreateTask(&g_sappTask, "SAPP", sapp_task, 39, 1000);
    nmea_nav_start(g_script, 50);
    QPOS_CreateTask(&g_testerTask, "Tester", tester_task, 39, 1000);
}

void kstop(void) {
    nmea_host_stop();
    Stop_Subsystem_NMEA();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& outFile) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int free_port(void) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr*)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, (sockaddr*)&a, &n);
    close(s);
    return ntohs(a.sin_port);
}

bool listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, (sockaddr*)&a, sizeof a) == 0;
    close(s);
    return ok;
}

// Number after "key": in a JSON object line; NaN when absent.
double num(const std::string& line, const std::string& key, size_t from = 0) {
    size_t p = line.find("\"" + key + "\":", from);
    if (p == std::string::npos)
        return NAN;
    return strtod(line.c_str() + p + key.size() + 3, nullptr);
}

std::string str(const std::string& line, const std::string& key) {
    size_t p = line.find("\"" + key + "\":\"");
    if (p == std::string::npos)
        return "";
    size_t b = p + key.size() + 4;
    return line.substr(b, line.find('"', b) - b);
}

}  // namespace

TEST(ReportGpsd, TpvAndSkyShowTheReportedFix) {
    if (vrtest::run("command -v gpsd >/dev/null && command -v gpspipe >/dev/null") != 0)
        GTEST_SKIP() << "gpsd or gpspipe missing";
    // The reports of kEpochs epochs, one second apart, in the WGS84 datum.
    SetFixedState();
    CF_DA_data = CF_DA_DATA{};
    CF_DA_data.a = 6378137.0;
    CF_DA_data.e2 = 0.00669437999014;
    CF_DA_data.b = 6356752.314245;
    CF_DA_data.index = 1;
    memcpy(CF_DA_data.name, "WGS 84          ", 16);
    std::vector<uint16_t> lastSat;
    g_script.clear();
    for (int i = 0; i < kEpochs; ++i) {
        UD_TM_data.current.tow_ms = (uint32_t)(kTowS * 1000.0) + 1000u * (uint32_t)i;
        UD_TM_data.current.tow_frac = 0.0;
        NAV_sendFix();
        NAV_sendSatData();
        const uint16_t* f = NAV_main_data.fix_msg;
        const uint16_t* s = NAV_main_data.sat_msg;
        g_script.emplace_back(f, f + qbp_total_words(f));
        g_script.emplace_back(s, s + qbp_total_words(s));
    }
    lastSat = g_script.back();

    vrtest::TempDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::string pts = ptsname(master);
    int port = free_port();
    pid_t gpsd = spawn({"gpsd", "-N", "-n", "-b", "-D", "3", "-F", dir.file("gpsd.sock"), "-S",
                        std::to_string(port), pts},
                       dir.file("gpsd.log"));
    for (int i = 0; i < 500 && !listening(port); ++i)
        usleep(10000);
    ASSERT_TRUE(listening(port)) << vrtest::read_file(dir.file("gpsd.log"));
    pid_t pipe = spawn({"gpspipe", "-w", "localhost:" + std::to_string(port)}, dir.file("pipe.out"));
    usleep(200000);

    kavex_entry_double_reset();
    bus_com_reset();
    bus_com_set_fd(0, master);
    KRN_GetSignals(nullptr);
    QPOS_TIME_addition = 0;
    QPOS_Init();
    g_kavexMainHook = kmain;
    g_kavexStopHook = kstop;
    ASSERT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0), 0);
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    QPOS_Release();
    kavex_entry_double_reset();

    // UTC of the last epoch: 00:29:47 (GPS less 13 s) plus the epochs, on
    // 2005-04-02; gpsd takes a date that old for a GPS week rollover and
    // reports it 1024 weeks (7168 days) later.
    char last[32];
    snprintf(last, sizeof last, "2024-11-16T00:%02d:%02d.000Z", (29 * 60 + 47 + kEpochs - 1) / 60,
             (47 + kEpochs - 1) % 60);
    std::string out;
    for (int i = 0; i < 300; ++i) {
        out = vrtest::read_file(dir.file("pipe.out"));
        if (out.find(last) != std::string::npos)
            break;
        usleep(10000);
    }
    stop(pipe);
    stop(gpsd);
    bus_com_set_fd(0, -1);
    close(master);
    close(slave);
    std::string log = vrtest::read_file(dir.file("gpsd.log"));

    std::string tpv, sky;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        if (e == std::string::npos)
            e = out.size();
        std::string line = out.substr(p, e - p);
        if (line.find("\"class\":\"TPV\"") != std::string::npos && line.find("\"time\"") != std::string::npos)
            tpv = line;
        if (line.find("\"class\":\"SKY\"") != std::string::npos && line.find("\"satellites\"") != std::string::npos)
            sky = line;
        p = e + 1;
    }
    ASSERT_FALSE(tpv.empty()) << out << log;
    ASSERT_FALSE(sky.empty()) << out;
    double lat, lon, h;
    Wgs84(rmtest::kStation, &lat, &lon, &h);
    const double geoid = gs_GetUndulation(lat * 180 / M_PI, lon * 180 / M_PI);
    EXPECT_EQ(str(tpv, "time"), last) << tpv;
    EXPECT_EQ(num(tpv, "mode"), 3);
    EXPECT_NEAR(num(tpv, "lat"), lat * 180 / M_PI, 2e-6) << tpv;   // 4 decimals of minutes
    EXPECT_NEAR(num(tpv, "lon"), lon * 180 / M_PI, 2e-6) << tpv;
    EXPECT_NEAR(num(tpv, "altHAE"), h, 0.011) << tpv;
    EXPECT_NEAR(num(tpv, "altMSL"), h - geoid, 0.011) << tpv;
    EXPECT_NEAR(num(tpv, "geoidSep"), geoid, 0.011) << tpv;
    EXPECT_NEAR(num(sky, "hdop"), kDops[2], 0.051) << sky;
    EXPECT_NEAR(num(sky, "pdop"), kDops[1], 0.051) << sky;
    EXPECT_NEAR(num(sky, "vdop"), kDops[3], 0.051) << sky;
    // The GPS satellites of the last satellite message, in whole degrees.
    const int n = (lastSat[2] - 3) / 22;
    int checked = 0;
    for (int k = 0; k < n; ++k) {
        const uint16_t* it = lastSat.data() + 6 + 22 * k;
        if (it[0] > 32 || it[21] == 1)
            continue;
        size_t at = sky.find("{\"PRN\":" + std::to_string(it[0]) + ",");
        ASSERT_NE(at, std::string::npos) << it[0] << " " << sky;
        EXPECT_EQ(num(sky, "el", at), std::floor(Dbl(it, 11) * 180 / M_PI + 0.5)) << sky;
        EXPECT_EQ(num(sky, "az", at), std::floor(Dbl(it, 8) * 180 / M_PI + 0.5)) << sky;
        size_t used = sky.find("\"used\":", at);
        ASSERT_NE(used, std::string::npos);
        EXPECT_EQ(sky.compare(used + 7, 4, "true") == 0, it[21] == 3) << it[0] << " " << sky;
        ++checked;
    }
    EXPECT_GE(checked, 6);
    for (const char* bad : {"checksum", "Checksum", "malformed", "garbled", "bad NMEA", "parse error"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}
