// gpsd as a real consumer of the NMEA package: the package runs on the
// kernel with its host port on a pseudo-terminal, gpsd reads the other side
// and gpspipe reports what gpsd understood. The caller supplies the
// navigation messages; the harness plays them (one every 50 ms) and returns
// gpsd's last TPV and SKY objects and its log. Needs gpsd and gpspipe and
// the NMEA test doubles: native lanes only.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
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

namespace vrtest {
namespace gpsd {

// What gpsd reported: its last TPV with a time, its last SKY with
// satellites, everything gpspipe printed and gpsd's log.
struct Result {
    std::string tpv, sky, out, log;
};

// Number after "key": in a JSON object line; NaN when absent.
inline double num(const std::string& line, const std::string& key, size_t from = 0) {
    size_t p = line.find("\"" + key + "\":", from);
    if (p == std::string::npos)
        return NAN;
    return strtod(line.c_str() + p + key.size() + 3, nullptr);
}

inline std::string str(const std::string& line, const std::string& key) {
    size_t p = line.find("\"" + key + "\":\"");
    if (p == std::string::npos)
        return "";
    size_t b = p + key.size() + 4;
    return line.substr(b, line.find('"', b) - b);
}

// Texts in gpsd's log that mean it could not read a sentence.
inline const std::vector<const char*>& log_errors() {
    static const std::vector<const char*> kBad = {"checksum", "Checksum", "malformed",
                                                  "garbled",  "bad NMEA", "parse error"};
    return kBad;
}

namespace detail {

alignas(16) inline uint8_t g_heap[14 * 0x8000];
alignas(16) inline uint8_t g_mainStack[0x4000];
inline std::vector<std::vector<uint16_t>> g_script;
inline QPOS_TASK g_sappTask, g_testerTask;
inline QPOS_MSG_PORT g_sappPort;
inline KAVEX_PROTOCOL_PACKAGE* g_pkgs[1];

// Storage stand-in: answers the port section with NMEA output of GGA, GSA,
// GSV and RMC at 115200 Bd.
inline void sapp_task(void) {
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

inline void tester_task(void) {
    while (nmea_nav_sent() < (int)g_script.size())
        QPOS_Delay(20);
    QPOS_Delay(300);
    QPOS_StopKernel();
}

inline void kmain(void) {
    NMEA_activate();
    g_pkgs[0] = &nmea_package;
    nmea_host_start(g_pkgs, 1, 1);
    QPOS_CreateTask(&g_sappTask, "SAPP", sapp_task, 39, 1000);
    nmea_nav_start(g_script, 50);
    QPOS_CreateTask(&g_testerTask, "Tester", tester_task, 39, 1000);
}

inline void kstop(void) {
    nmea_host_stop();
    Stop_Subsystem_NMEA();
}

inline pid_t spawn(const std::vector<std::string>& args, const std::string& outFile) {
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

inline void stop(pid_t pid) {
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

inline int free_port(void) {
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

inline bool listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, (sockaddr*)&a, sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace detail

// True when gpsd and gpspipe are installed.
inline bool available() {
    return run("command -v gpsd >/dev/null && command -v gpspipe >/dev/null") == 0;
}

// Plays `script` through the NMEA package to gpsd (started with `gpsdFlags`
// before its socket and device arguments) and waits, bounded, for a TPV
// whose time is `lastTime`. Fatal failures when gpsd does not listen or
// the kernel does not start: call through ASSERT_NO_FATAL_FAILURE.
inline void play(const std::vector<std::vector<uint16_t>>& script, const std::vector<std::string>& gpsdFlags,
                 const std::string& lastTime, Result* res) {
    using namespace detail;
    g_script = script;
    TempDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::string pts = ptsname(master);
    int port = free_port();
    std::vector<std::string> args = {"gpsd"};
    args.insert(args.end(), gpsdFlags.begin(), gpsdFlags.end());
    for (const std::string& a : {std::string("-F"), dir.file("gpsd.sock"), std::string("-S"), std::to_string(port), pts})
        args.push_back(a);
    pid_t gpsd = spawn(args, dir.file("gpsd.log"));
    for (int i = 0; i < 500 && !listening(port); ++i)
        usleep(10000);
    ASSERT_TRUE(listening(port)) << read_file(dir.file("gpsd.log"));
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

    std::string out;
    for (int i = 0; i < 300; ++i) {
        out = read_file(dir.file("pipe.out"));
        if (out.find(lastTime) != std::string::npos)
            break;
        usleep(10000);
    }
    stop(pipe);
    stop(gpsd);
    bus_com_set_fd(0, -1);
    close(master);
    close(slave);
    res->log = read_file(dir.file("gpsd.log"));
    res->out = out;

    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        if (e == std::string::npos)
            e = out.size();
        std::string line = out.substr(p, e - p);
        if (line.find("\"class\":\"TPV\"") != std::string::npos && line.find("\"time\"") != std::string::npos)
            res->tpv = line;
        if (line.find("\"class\":\"SKY\"") != std::string::npos && line.find("\"satellites\"") != std::string::npos)
            res->sky = line;
        p = e + 1;
    }
}

}  // namespace gpsd
}  // namespace vrtest
