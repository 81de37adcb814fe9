// A real consumer of the sentences: the NMEA package runs on the kernel
// with its host port on a pseudo-terminal, gpsd reads the other side and
// gpspipe reports what gpsd understood. The posted fixes and satellites
// must come back in gpsd's TPV and SKY objects within the sentences'
// printed precision, and gpsd must log no checksum or parse errors.
// Needs gpsd and gpspipe: native lane only.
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
#include "vr_test.h"

namespace {

alignas(16) uint8_t g_heap[14 * 0x8000];
alignas(16) uint8_t g_mainStack[0x4000];

const int kEpochs = 30;
const double kLat = 48 + 7.038 / 60, kLon = -(11 + 31.0 / 60);
const double kHeight = 592.3, kGeoid = 46.9, kSpeed = 11.5235, kCourse = 84.4;

struct Sat {
    uint16_t prn;
    double az, el;
    uint16_t cn0, status;
};
// Twenty in view: five GSV sentences in one group.
const Sat kSats[] = {{4, 100, 45, 40, 3},  {5, 200, 30, 35, 3},  {9, 300, 10, 25, 2},  {17, 45, 60, 44, 3},
                     {1, 10, 5, 21, 2},    {2, 30, 8, 22, 2},    {3, 50, 11, 23, 2},   {6, 70, 14, 24, 2},
                     {7, 90, 17, 26, 2},   {8, 110, 20, 27, 2},  {10, 130, 23, 28, 2}, {11, 150, 26, 29, 2},
                     {12, 170, 29, 30, 2}, {13, 190, 32, 31, 2}, {14, 210, 35, 32, 2}, {15, 230, 38, 33, 2},
                     {16, 250, 41, 34, 2}, {18, 270, 44, 36, 2}, {19, 290, 47, 37, 2}, {20, 310, 50, 38, 2}};

QPOS_TASK g_sappTask, g_testerTask;
QPOS_MSG_PORT g_sappPort;
KAVEX_PROTOCOL_PACKAGE* g_pkgs[1];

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
                qbp_put32(cfg, 12, 0x1D);  // GGA, GSA, GSV, RMC
                QBP_SendQbpMsg(cfg);
            }
        }
    }
}

void tester_task(void) {
    while (nmea_nav_sent() < 2 * kEpochs)
        QPOS_Delay(20);
    QPOS_Delay(300);
    QPOS_StopKernel();
}

void kmain(void) {
    NMEA_activate();
    g_pkgs[0] = &nmea_package;
    nmea_host_start(g_pkgs, 1, 1);
    QPOS_CreateTask(&g_sappTask, "SAPP", sapp_task, 39, 1000);
    std::vector<std::vector<uint16_t>> script;
    std::vector<NmeaSat> sats;
    for (const Sat& s : kSats)
        sats.push_back({s.prn, s.az, s.el, s.cn0, s.status, false});
    for (int i = 0; i < kEpochs; ++i) {
        NmeaFix f;
        f.x = 4000000;
        f.latDeg = kLat;
        f.lonDeg = kLon;
        f.height = kHeight;
        f.geoid = kGeoid;
        f.speed = kSpeed;
        f.course = kCourse;
        f.pdop = 1.8;
        f.hdop = 0.9;
        f.vdop = 1.5;
        f.quality = 1;
        f.dim = 3;
        f.numUsed = 3;
        f.gpsUsed = (1u << 3) | (1u << 4) | (1u << 16);
        f.year = 26;
        f.month = 5;
        f.day = 4;
        f.hour = 12;
        f.minute = 35;
        f.msInMinute = (uint16_t)(1000 * (10 + i));
        script.push_back(nmea_nav_fix(f));
        script.push_back(nmea_nav_sats(sats));
    }
    nmea_nav_start(script, 50);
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

TEST(NmeaGpsd, TpvAndSkyEqualWhatWasPosted) {
    if (vrtest::run("command -v gpsd >/dev/null && command -v gpspipe >/dev/null") != 0)
        GTEST_SKIP() << "gpsd or gpspipe missing";
    vrtest::TempDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::string pts = ptsname(master);
    int port = free_port();
    pid_t gpsd = spawn({"gpsd", "-N", "-n", "-D", "3", "-F", dir.file("gpsd.sock"), "-S", std::to_string(port), pts},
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

    // The last epoch's TPV, bounded wait.
    char last[32];
    snprintf(last, sizeof last, "2026-05-04T12:35:%02d.000Z", 10 + kEpochs - 1);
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
    EXPECT_EQ(str(tpv, "time"), last) << tpv;
    EXPECT_EQ(num(tpv, "mode"), 3);
    EXPECT_NEAR(num(tpv, "lat"), kLat, 2e-6) << tpv;  // 4 decimals of minutes
    EXPECT_NEAR(num(tpv, "lon"), kLon, 2e-6) << tpv;
    EXPECT_NEAR(num(tpv, "altHAE"), kHeight, 0.011) << tpv;
    EXPECT_NEAR(num(tpv, "altMSL"), kHeight - kGeoid, 0.011) << tpv;
    EXPECT_NEAR(num(tpv, "speed"), kSpeed, 0.03) << tpv;  // 0.1 knot
    EXPECT_NEAR(num(tpv, "track"), kCourse, 0.051) << tpv;
    EXPECT_NEAR(num(sky, "hdop"), 0.9, 0.051);
    EXPECT_NEAR(num(sky, "pdop"), 1.8, 0.051);
    EXPECT_NEAR(num(sky, "vdop"), 1.5, 0.051);
    for (const Sat& s : kSats) {
        size_t at = sky.find("{\"PRN\":" + std::to_string(s.prn) + ",");
        ASSERT_NE(at, std::string::npos) << s.prn << " " << sky;
        EXPECT_EQ(num(sky, "el", at), s.el) << sky;
        EXPECT_EQ(num(sky, "az", at), s.az) << sky;
        EXPECT_EQ(num(sky, "ss", at), s.cn0) << sky;
        size_t used = sky.find("\"used\":", at);
        ASSERT_NE(used, std::string::npos);
        bool want = s.prn == 4 || s.prn == 5 || s.prn == 17;
        EXPECT_EQ(sky.compare(used + 7, 4, "true") == 0, want) << s.prn << " " << sky;
    }
    for (const char* bad : {"checksum", "Checksum", "malformed", "garbled", "bad NMEA", "parse error"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}
