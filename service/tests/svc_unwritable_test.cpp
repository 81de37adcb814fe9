// The service's own files that cannot be written (a read-only file or
// folder, a folder that is a file, the file size limit reached): the
// application log says so on standard error and on the trace, the pid file,
// the log's trim and the NMEA log in the application log; each once, and
// the end of it once.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "applog.h"
#include "daemon_main.h"
#include "krn_clock.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "svc_internal.h"
#include "vr_hang_guard.h"
#include "vr_test.h"

namespace {

int get_fixed(int64_t* sec)
{
    *sec = 1700000000;  // 2023-11-14 22:13:20 UTC
    return 0;
}
const KRN_SYSCLOCK_OPS k_fixed = {get_fixed, nullptr};

// Trace lines on standard output, marked; standard error joins it unmarked.
void marked(const char* text) { printf("T:%s", text); fflush(stdout); }
void capture_in_child()
{
    dup2(STDOUT_FILENO, STDERR_FILENO);
    KRN_ClockSetSystemOps(&k_fixed);
    KRN_TraceSetSink(marked);
}

// Lines of text holding every one of the parts.
int lines_with(const std::string& text, std::vector<std::string> parts)
{
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        n += all;
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return n;
}

// Writing denied as permissions deny it: the path made read-only, and for
// root (whom permissions do not stop) the file system user id of nobody.
// The path's folders are opened to others so that only the path denies.
struct Denied {
    std::string path;
    mode_t mode;
    void on()
    {
        chmod(path.c_str(), S_ISDIR(mode) ? 0555 : 0444);
        if (geteuid() == 0) setfsuid(65534);
    }
    void off()
    {
        if (geteuid() == 0) setfsuid(0);
        chmod(path.c_str(), mode & 07777);
    }
};
Denied deny(const vrtest::TempDir& d, const std::string& path)
{
    chmod(d.path().c_str(), 0755);
    struct stat st;
    stat(path.c_str(), &st);
    return Denied{path, st.st_mode};
}

// The file size limit at the current size of the log: writes fail (EFBIG).
void limit_size(off_t bytes)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit r;
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = rlim_t(bytes);
    setrlimit(RLIMIT_FSIZE, &r);
}
void unlimit_size()
{
    struct rlimit r;
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_FSIZE, &r);
}

TEST(UnwritableLog, SaidOnceOnStandardErrorAndTraceAndItsEndOnce)
{
    struct Row {
        const char* name;
        const char* reason;   // strerror text in the line
        void (*breakIt)(const vrtest::TempDir& d, const std::string& log, Denied* dn);
        void (*mendIt)(const vrtest::TempDir& d, const std::string& log, Denied* dn);
    };
    const Row rows[] = {
        {"read-only file", "Permission denied",
         [](const vrtest::TempDir& d, const std::string& log, Denied* dn) {
             vrtest::write_file(log, "");
             *dn = deny(d, log);
             dn->on();
         },
         [](const vrtest::TempDir&, const std::string&, Denied* dn) { dn->off(); }},
        {"read-only folder", "Permission denied",
         [](const vrtest::TempDir& d, const std::string&, Denied* dn) {
             *dn = deny(d, d.file("logs"));
             dn->on();
         },
         [](const vrtest::TempDir&, const std::string&, Denied* dn) { dn->off(); }},
        {"folder is a file", "Not a directory",
         [](const vrtest::TempDir& d, const std::string&, Denied*) {
             rmdir(d.file("logs").c_str());
             vrtest::write_file(d.file("logs"), "a file");
         },
         [](const vrtest::TempDir& d, const std::string&, Denied*) {
             unlink(d.file("logs").c_str());
             mkdir(d.file("logs").c_str(), 0755);
         }},
        {"file size limit", "File too large",
         [](const vrtest::TempDir&, const std::string& log, Denied*) {
             vrtest::write_file(log, "older line\n");
             limit_size(11);
         },
         [](const vrtest::TempDir&, const std::string&, Denied*) { unlimit_size(); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        vrtest::TempDir d;
        ASSERT_EQ(mkdir(d.file("logs").c_str(), 0755), 0);
        const std::string log = d.file("logs/Kavex.log");
        vrtest::Bounded b = vrtest::run_bounded([&]() {
            capture_in_child();
            Denied dn{};
            r.breakIt(d, log, &dn);
            KSF_LogMsgInit(log.c_str(), "KavexSvc");
            for (int i = 0; i < 3; i++) KSF_LogMsg("INFO: lost\n");
            r.mendIt(d, log, &dn);
            for (int i = 0; i < 3; i++) KSF_LogMsg("INFO: kept\n");
            fflush(stdout);
            return 0;
        });
        ASSERT_TRUE(b.ended) << "hung";
        const std::string said = "cannot write application log " + log + ": " + r.reason;
        EXPECT_EQ(lines_with(b.out, {"T:", said}), 1) << b.out;
        EXPECT_EQ(lines_with(b.out, {said}), 2) << b.out;   // the trace's and standard error's
        const std::string again = "application log " + log + " is written again";
        EXPECT_EQ(lines_with(b.out, {again}), 2) << b.out;
        const std::string text = vrtest::read_file(log);
        EXPECT_EQ(lines_with(text, {again}), 1) << text;
        EXPECT_EQ(lines_with(text, {"INFO: kept"}), 3) << text;
        EXPECT_EQ(lines_with(text, {"INFO: lost"}), 0) << text;
    }
}

// The log's trim whose cut copy cannot be made beside the file the log is
// (its folder read-only), with the log there and through a link to another
// folder: said once in the log, the log cut in place (the link kept, its
// target cut), and once the copy can be made again, that said once.
TEST(UnwritableLog, TrimCopyThatCannotBeMadeSaidOnceAndItsEndOnce)
{
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "through a link" : "the file");
        vrtest::TempDir d;
        ASSERT_EQ(mkdir(d.file("store").c_str(), 0755), 0);
        const std::string file = d.file("store/Kavex.log");
        const std::string log = link ? d.file("Kavex.log") : file;
        vrtest::write_file(file, "");
        chmod(file.c_str(), 0666);
        if (link) {
            ASSERT_EQ(symlink("store/Kavex.log", log.c_str()), 0);
        }
        vrtest::Bounded b = vrtest::run_bounded([&]() {
            capture_in_child();
            KSF_LogMsgInit(log.c_str(), "KavexSvc");
            Denied dn = deny(d, d.file("store"));
            dn.on();
            const std::string filler = "INFO: " + std::string(90, 'f') + "\n";
            for (int i = 0; i < 2000; i++) KSF_LogMsg(filler.c_str());   // three trims and more
            dn.off();
            for (int i = 0; i < 1000; i++) KSF_LogMsg(filler.c_str());
            fflush(stdout);
            return 0;
        });
        ASSERT_TRUE(b.ended) << "hung";
        const std::string text = vrtest::read_file(file);
        EXPECT_LE(text.size(), size_t(KSF_LOG_MAX_SIZE));
        // Said in the log (and so on the trace): the trace has every line said.
        EXPECT_EQ(lines_with(b.out, {"T:", "cannot trim the log through " + file + ".trim: Permission denied"}), 1)
            << b.out.substr(0, 2000);
        EXPECT_EQ(lines_with(b.out, {"T:", "the log is trimmed through " + file + " again"}), 1);
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), link);
        EXPECT_NE(access((file + ".trim").c_str(), F_OK), 0);
    }
}

// The pid file that cannot be written: one line in the application log with
// the path and the reason; the daemon goes on (here to its service start,
// which the test refuses).
TEST(UnwritablePidFile, SaidOnceInTheApplicationLog)
{
    const struct {
        const char* name;
        bool fileThere;   // a read-only pid file; else a read-only folder
    } rows[] = {{"read-only file", true}, {"read-only folder", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vrtest::TempDir root;
        ASSERT_EQ(mkdir(root.file("var").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root.file("var/run").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root.file("etc").c_str(), 0755), 0);
        chmod(root.file("etc").c_str(), 0777);
        const std::string pid = root.file("var/run/gvrsvcd.pid");
        const std::string log = root.file("etc/Kavex.log");
        // The lock file is there and writable for anyone: only the pid file is denied.
        vrtest::write_file(root.file("var/run/gvrsvcd.lck"), "");
        chmod(root.file("var/run/gvrsvcd.lck").c_str(), 0666);
        if (r.fileThere) {
            vrtest::write_file(pid, "4321\n");
            chmod(root.file("var/run").c_str(), 0777);
        }
        vrtest::write_file(root.file("etc/Kavex.ini"), "[Kavex]\nDebugLogPath = " + log + "\n");
        chmod(root.file("etc/Kavex.ini").c_str(), 0666);
        vrtest::Bounded b = vrtest::run_bounded([&]() {
            setenv("VORN_ROOT", root.path().c_str(), 1);
            Denied dn = deny(root, r.fileThere ? pid : root.file("var/run"));
            dn.on();
            KSF_DaemonSvcStart = []() { return 0; };
            std::string ini = root.file("etc/Kavex.ini");
            std::vector<std::string> args = {"gvrsvcd", "-n", "-c", ini};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            return KSF_DaemonMain(int(argv.size() - 1), argv.data());
        }, 20000);
        ASSERT_TRUE(b.ended) << "hung";
        EXPECT_EQ(b.status, 1) << b.out;   // the refused service start
        const std::string text = vrtest::read_file(log);
        EXPECT_EQ(lines_with(text, {"ERROR: cannot write pid file " + pid + ": Permission denied"}), 1) << text;
        EXPECT_EQ(lines_with(text, {"pid file"}), 1) << text << b.out;
        if (r.fileThere) {
            EXPECT_EQ(vrtest::read_file(pid), "4321\n");
        } else {
            EXPECT_NE(access(pid.c_str(), F_OK), 0);
        }
    }
}

// The descriptor this process holds on path (-1 none).
int held_fd(const std::string& path)
{
    for (int fd = 3; fd < 1024; fd++) {
        char link[64], to[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, to, sizeof to - 1);
        if (n > 0 && std::string(to, size_t(n)) == path) return fd;
    }
    return -1;
}
// The descriptor fd made to write to what the other path names.
void write_to(int fd, const char* other)
{
    int o = open(other, O_WRONLY | O_APPEND);
    dup2(o, fd);
    close(o);
}

// The NMEA log folder through a link to a folder elsewhere: the files of
// every split land in the link's target and the link stays; a write that
// fails (a full file system) is said once in the application log, and its
// end once.
TEST(UnwritableNmeaLog, SplitThroughALinkAndAFailingWriteSaidOnce)
{
    vrtest::TempDir d;
    ASSERT_EQ(mkdir(d.file("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink("elsewhere", d.file("nmea").c_str()), 0);
    const std::string applog = d.file("Kavex.log");
    vrtest::Bounded b = vrtest::run_bounded([&]() {
        capture_in_child();
        static int64_t wall = 1700000000;
        static const KRN_SYSCLOCK_OPS moving = {[](int64_t* s) { *s = wall; return 0; }, nullptr};
        KRN_ClockSetSystemOps(&moving);
        KRN_ClockSetFake(1000000);
        KSF_LogMsgInit(applog.c_str(), "KavexSvc");
        g_KSF_Svc.cfgBits = KSF_CFG_LOGNMEA;
        g_KSF_Svc.dwNmeaLogSplit = 1;
        snprintf(g_KSF_Svc.szLogFolder, sizeof g_KSF_Svc.szLogFolder, "%s", d.file("nmea").c_str());
        _KSF_NmeaLogStart();
        const char gga[] = "$GPGGA,1,2*00\r\n";
        const int n = int(sizeof gga - 1);
        KSF_SvcUpdateKavexStatus(gga, n);
        // A split a minute later, then writes past the file size limit.
        KRN_ClockAdvance(60000);
        wall += 60;
        KSF_SvcUpdateKavexStatus(gga, n);
        // The file's descriptor on a full file system, then on the file again.
        const std::string file = d.file("elsewhere/231114221420.nmea");
        int fd = held_fd(file);
        if (fd < 0) return 1;
        write_to(fd, "/dev/full");
        for (int i = 0; i < 5; i++) KSF_SvcUpdateKavexStatus(gga, n);
        write_to(fd, file.c_str());
        KSF_SvcUpdateKavexStatus(gga, n);
        KSF_SvcUpdateKavexStatus(gga, n);
        _KSF_NmeaLogStop();
        return 0;
    });
    ASSERT_TRUE(b.ended) << "hung";
    struct stat st;
    ASSERT_EQ(lstat(d.file("nmea").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::string gga = "$GPGGA,1,2*00\r\n";
    EXPECT_EQ(vrtest::read_file(d.file("elsewhere/231114221320.nmea")), gga);
    EXPECT_EQ(vrtest::read_file(d.file("elsewhere/231114221420.nmea")), gga + gga + gga);
    const std::string text = vrtest::read_file(applog);
    const std::string file = d.file("nmea/231114221420.nmea");
    EXPECT_EQ(lines_with(text, {"ERROR: cannot write NMEA log file " + file + ": No space left on device"}), 1) << text;
    EXPECT_EQ(lines_with(text, {"INFO: NMEA log file " + file + " is written again"}), 1) << text;
    EXPECT_EQ(lines_with(text, {"NMEA log file"}), 2) << text << b.out;
}

}  // namespace
