// The engine's serial lines, GPIO devices and tested paths with every kind
// of thing that does not belong there: each call returns at once with one
// application-log line naming the path and what is there, and leaves the
// thing as it was. Also the host port's speeds that the line cannot run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "applog.h"
#include "frm_pty_pair.h"
#include "frm_serial.h"
#include "frm_util.h"
#include "ksf_cfg.h"
#include "qposlib.h"
#include "vr_file_kinds.h"
#include "vr_hang_guard.h"
#include "vr_test.h"

namespace {

using vrtest::SpecialKind;

// The word the line gives for a kind planted at the path itself.
std::string kind_word(SpecialKind k)
{
    switch (k) {
    case vrtest::LonePipe:
    case vrtest::FedPipe: return "a named pipe";
    case vrtest::Folder: return "a folder";
    case vrtest::NullDevice:
    case vrtest::ZeroDevice: return "a memory device";
    case vrtest::Socket: return "a socket";
    case vrtest::DevZeroLink: return "a symbolic link to a memory device";
    case vrtest::RegularFile: return "a regular file";
    }
    return "";
}

struct Site {
    const char *name;
    // The call on path; its result as text ("-1", "0", ...).
    std::function<std::string(const std::string &path)> call;
    std::string refused;      // the call's result when refused
    std::string line;         // "ERROR: <line> <path> is <kind>, not <wanted>: ..."
    std::string wanted;
    bool regularRefused;      // a regular file is refused here too
};

std::string num(long v) { return std::to_string(v); }

const Site &site(int i)
{
    static const Site sites[] = {
        {"GPIO1, method 0",
         [](const std::string &p) { return num(FRM_SetGPIO1(p.c_str(), 1, 0)); }, "-1", "GPIO1 device",
         "a GPIO device", false},
        {"GPIO2, method 4 (write only)",
         [](const std::string &p) { return num(FRM_SetGPIO2(p.c_str(), 0, 4)); }, "-1", "GPIO2 device",
         "a GPIO device", false},
        {"GPIO1, method 2 (request)",
         [](const std::string &p) { return num(FRM_SetGPIO1(p.c_str(), 1, 2)); }, "-1", "GPIO1 device",
         "a GPIO device", false},
        {"host port",
         [](const std::string &p) {
             KRN_SetNmeaPortName(p.c_str());
             KRN_COMM_PORT port{};
             int r = KRN_OpenComm(&port, 0, 9600);
             if (r == 0) KRN_CloseComm(&port);
             return num(r);
         },
         "-1", "NMEA port", "a serial line", true},
        {"chip line",
         [](const std::string &p) {
             int fd = 7;
             int r = FRM_UartOpen(&fd, p.c_str(), 100);
             if (r == 0) FRM_UartClose(fd);
             return num(r) + " fd " + num(fd);
         },
         "-1 fd 0", "GPS chip line", "a serial line", true},
        {"tested file, reading and writing",
         [](const std::string &p) { return num(FRM_TestPath(p.c_str(), 0, "rb+")); }, "0", "file",
         "a regular file", false},
        {"tested file, writing",
         [](const std::string &p) { return num(FRM_TestPath(p.c_str(), 0, "wb")); }, "0", "file",
         "a regular file", false},
        {"tested file, appending",
         [](const std::string &p) { return num(FRM_TestPath(p.c_str(), 0, "a")); }, "0", "file",
         "a regular file", false},
        {"extended-ephemeris host file",
         [](const std::string &p) {
             KSF_CfgOpen(0);
             KSF_CfgSetString("Kavex:EEFileFullName", p.c_str());
             int r = QPOSLIB_HFR_init(1, 5);
             QPOSLIB_HFR_deinit(1);
             return num(r);
         },
         "-1", "host file", "a regular file", false},
    };
    return sites[i];
}
const int kSites = 9;

// What belongs there still works: a pseudo-terminal (through a link) as a
// line, and as a GPIO device.
void terminals_still_serve(vrtest::TempDir &dir)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    pty.setNonBlocking();
    const std::string path = dir.file("line");
    ASSERT_EQ(symlink(pty.slave.c_str(), path.c_str()), 0);
    for (int i : {0, 3, 4}) {
        SCOPED_TRACE(site(i).name);
        std::string got = vrtest::bounded_outcome([&] { return site(i).call(path); });
        EXPECT_NE(got.substr(0, site(i).refused.size()), site(i).refused) << got;
    }
    EXPECT_NE(pty.readMaster(1).find('1'), std::string::npos);   // the GPIO write came through
}

// Every site with every kind, at the path and through a link: at once, the
// refusal, one line (a second call says nothing more), the thing untouched;
// a terminal is still taken.
TEST(EnginePathKinds, RefusedAtOnceWithOneLine)
{
    vrtest::TempDir dir;
    const std::string log = dir.file("Kavex.log");
    for (int i = 0; i < kSites; i++) {
        const Site &s = site(i);
        for (SpecialKind k : vrtest::every_kind) {
            if (k == vrtest::RegularFile && !s.regularRefused) continue;
            for (bool link : {false, true}) {
                std::string what = std::string(s.name) + ": " + vrtest::special_case(k, link);
                SCOPED_TRACE(what);
                std::string path = dir.file("thing");
                vrtest::Planted p = vrtest::plant_kept(path, k, link);
                if (!p.special.made) {
                    ASSERT_TRUE(vrtest::is_device_node(k)) << "could not plant";
                    continue;
                }
                vrtest::write_file(log, "");
                std::string got = vrtest::bounded_outcome([&] {
                    KSF_LogMsgInit(log.c_str(), "KavexSvc");
                    std::string first = s.call(path), second = s.call(path);
                    KSF_LogMsgDeinit();
                    return first + "/" + second;
                });
                EXPECT_EQ(got, s.refused + "/" + s.refused + " | ");
                // A link to the link to /dev/zero is said as one link.
                std::string kind = (link && k != vrtest::DevZeroLink ? "a symbolic link to " : "") + kind_word(k);
                std::string text = vrtest::read_file(log);
                EXPECT_EQ(vrtest::count_of(text, "\n"), 1) << text;
                EXPECT_EQ(vrtest::count_of(text, "ERROR: " + s.line + " " + path + " is " + kind + ", not " + s.wanted +
                                             ": "), 1)
                    << text;
                EXPECT_EQ(vrtest::changed_since(p), "");
                if (k == vrtest::RegularFile) {
                    EXPECT_EQ(vrtest::read_file(path), "text");
                }
                if (k == vrtest::Folder) {
                    std::string inside;
                    vrtest::run("ls -A " + path + "/", &inside);
                    EXPECT_EQ(inside, "");
                }
                vrtest::remove_planted(p);
            }
        }
    }
    terminals_still_serve(dir);
}

// A folder tested by its probe: a probe of another kind is said and left;
// a path that is no folder is said.
TEST(EnginePathKinds, TestedFolderAndItsProbe)
{
    vrtest::TempDir dir;
    const std::string log = dir.file("Kavex.log");
    const std::string folder = dir.file("logs"), probe = folder + "/.probe";
    for (SpecialKind k : {vrtest::LonePipe, vrtest::FedPipe, vrtest::Socket, vrtest::DevZeroLink}) {
        for (const char *mode : {"wb+", "r"}) {
            SCOPED_TRACE(vrtest::special_case(k, false) + " " + mode);
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            vrtest::Special p = vrtest::plant_special(probe, k);
            ASSERT_TRUE(p.made);
            vrtest::write_file(log, "");
            std::string got = vrtest::bounded_outcome([&] {
                KSF_LogMsgInit(log.c_str(), "KavexSvc");
                int r = FRM_TestPath(folder.c_str(), 1, mode);
                KSF_LogMsgDeinit();
                return num(r);
            });
            EXPECT_EQ(got, "0 | ");
            std::string text = vrtest::read_file(log);
            EXPECT_EQ(vrtest::count_of(text, "ERROR: file " + probe + " is " + kind_word(k) + ", not a regular file"), 1)
                << text;
            if (k == vrtest::FedPipe) {
                EXPECT_EQ(vrtest::left_in_pipe(p), "text");
            }
            struct stat st;
            EXPECT_EQ(lstat(probe.c_str(), &st), 0);
            if (p.peer >= 0) close(p.peer);
            vrtest::run("rm -rf " + folder);
        }
    }
    // The folder itself is a named pipe.
    ASSERT_EQ(mkfifo(folder.c_str(), 0600), 0);
    vrtest::write_file(log, "");
    std::string got = vrtest::bounded_outcome([&] {
        KSF_LogMsgInit(log.c_str(), "KavexSvc");
        int r = FRM_TestPath(folder.c_str(), 1, "wb+");
        KSF_LogMsgDeinit();
        return num(r);
    });
    EXPECT_EQ(got, "0 | ");
    EXPECT_EQ(vrtest::count_of(vrtest::read_file(log), "ERROR: folder " + folder + " is a named pipe, not a folder"), 1);
}

// The host port runs at the listed rate at or above the speed set: a speed
// it cannot run is said with both, once per setting.
TEST(EnginePathKinds, HostPortSpeedsTheLineCannotRun)
{
    vrtest::TempDir dir;
    const std::string log = dir.file("Kavex.log");
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    const struct { int32_t set, runs; } cases[] = {
        {4800, 4800},     {9600, 9600},     {14400, 19200},   {19200, 19200},
        {28800, 38400},   {38400, 38400},   {56700, 57600},   {57600, 57600},
        {115200, 115200}, {230400, 230400}, {460800, 230400}, {921600, 230400},
    };
    const speed_t codes[] = {B4800, B9600, B19200, B19200, B38400, B38400, B57600, B57600,
                             B115200, B230400, B230400, B230400};
    KRN_SetNmeaPortName(pty.slave.c_str());
    KSF_LogMsgInit(log.c_str(), "KavexSvc");
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.set);
        for (bool reset : {false, true}) {
            vrtest::write_file(log, "");
            KRN_COMM_PORT port{};
            ASSERT_EQ(KRN_OpenComm(&port, 0, reset ? 4800 : c.set), 0);
            if (reset) {
                EXPECT_EQ(KRN_SetCommSpeed(&port, c.set), 0);
            }
            struct termios t;
            ASSERT_EQ(tcgetattr(port.fd, &t), 0);
            EXPECT_EQ(cfgetospeed(&t), codes[i]);
            EXPECT_EQ(KRN_CloseComm(&port), 0);
            std::string text = vrtest::read_file(log);
            if (c.runs == c.set) {
                EXPECT_EQ(text, "");
            } else {
                EXPECT_EQ(vrtest::count_of(text, "\n"), 1) << text;
                EXPECT_EQ(vrtest::count_of(text, "WARNING: serial port " + pty.slave + " (port=0): speed " +
                                             std::to_string(c.set) + " cannot be set; the port runs at " +
                                             std::to_string(c.runs) + "\n"), 1)
                    << text;
            }
        }
        i++;
    }
    KSF_LogMsgDeinit();
    l_tszUART2[0] = 0;
}

}  // namespace
