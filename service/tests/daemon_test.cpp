// Daemon entry: options and the single-instance lock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon_main.h"
#include "ksf_svc.h"
#include "svc_paths.h"
#include "vr_file_kinds.h"
#include "vr_hang_guard.h"
#include "vr_test.h"

namespace {

int parse(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr,
          const std::string& prog = "gvrsvcd")
{
    args.insert(args.begin(), prog);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    g_bDebug = g_bExitOnKey = 0;
    snprintf(g_KavexIniFile, sizeof g_KavexIniFile, "%s", "/etc/Kavex.ini");
    opterr = 0;
    optind = 0;  // full rescan for every parse
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int r = ProcessCmdOptions(int(argv.size() - 1), argv.data());
    fflush(stdout);
    fflush(stderr);
    std::string e = ::testing::internal::GetCapturedStderr();
    std::string o = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = o;
    if (err != nullptr) *err = e;
    return r;
}

TEST(Daemon, OptionsTable)
{
    const struct {
        std::vector<std::string> args;
        int result;
        int debug;
        int exitOnKey;
    } rows[] = {
        {{}, 1, 0, 0},
        {{"-n"}, 1, 1, 0},
        {{"--nondaemon"}, 1, 1, 0},
        {{"-d"}, 1, 1, 1},
        {{"--debug"}, 1, 1, 1},
        {{"-d", "-n"}, 1, 1, 0},
        {{"-n", "-d"}, 1, 1, 1},
        {{"--non"}, 1, 1, 0},  // unique abbreviations
        {{"--de"}, 1, 1, 1},
        // A bad command line: status 2, the usage on standard error.
        {{"-x"}, 2, 0, 0},
        {{"--bogus"}, 2, 0, 0},
        {{"-n", "--bogus"}, 2, 0, 0},
        {{"-c"}, 2, 0, 0},
        {{"--configuration"}, 2, 0, 0},
        {{"--nondaemon=1"}, 2, 0, 0},
        {{"-n", "extra"}, 2, 0, 0},
        {{"extra"}, 2, 0, 0},
        {{"-c", "/" + std::string(4095, 'p')}, 2, 0, 0},
    };
    for (const auto& r : rows) {
        std::string joined;
        for (auto& a : r.args) joined += a.substr(0, 40) + " ";
        SCOPED_TRACE(joined);
        std::string out, err;
        EXPECT_EQ(parse(r.args, &out, &err), r.result);
        if (r.result == 1) {
            EXPECT_EQ(g_bDebug, r.debug);
            EXPECT_EQ(g_bExitOnKey, r.exitOnKey);
            EXPECT_EQ(out + err, "");
        } else {
            EXPECT_EQ(out, "");
            EXPECT_NE(err.find("Usage: gvrsvcd [OPTIONS]\n"), std::string::npos) << err;
        }
    }
}

// CR, an escape sequence, 0x9b and a line feed in the program name, an
// option or an argument: every refusal is one whole line, the text escaped,
// and the usage after it.
TEST(Daemon, RefusedCommandLinesAreWholeLines)
{
    const std::string bad = "a\rb\x1b[2Jc\x9b" "1m\nd";
    const std::string esc = "a\\x0db\\x1b[2Jc\\x9b1m\\x0ad";
    const struct {
        std::string prog;
        std::vector<std::string> args;
        std::string first;
    } rows[] = {
        {"gvrsvcd", {"-\n"}, "gvrsvcd: unknown option -\\x0a"},
        {"gvrsvcd", {"-\x9b"}, "gvrsvcd: unknown option -\\x9b"},
        {"gvrsvcd", {"-n\x1b"}, "gvrsvcd: unknown option -\\x1b"},
        {"gvrsvcd", {"--" + bad}, "gvrsvcd: option '--" + esc + "' not taken"},
        {"gvrsvcd", {"--nondaemon=" + bad}, "gvrsvcd: option '--nondaemon=" + esc + "' not taken"},
        {"gvrsvcd", {"-n", bad}, "gvrsvcd: unexpected argument '" + esc + "'"},
        {"gvrsvcd", {"-c"}, "gvrsvcd: option -c requires an argument"},
        {bad, {"-x"}, esc + ": unknown option -x"},
        {bad, {"-c"}, esc + ": option -c requires an argument"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        std::string out, err;
        EXPECT_EQ(parse(r.args, &out, &err, r.prog), 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err.substr(0, err.find('\n')), r.first);
        std::string usage = err.substr(err.find('\n') + 1);
        EXPECT_EQ(usage.rfind("Usage: " + (r.prog == bad ? esc : r.prog) + " [OPTIONS]\n", 0), 0u) << usage;
        for (char ch : err)
            EXPECT_TRUE(ch == '\n' || ((unsigned char)ch >= 32 && ch != 127 && !((unsigned char)ch >= 0x80 && (unsigned char)ch <= 0x9f)))
                << int((unsigned char)ch);
    }
}

TEST(Daemon, ConfigurationPathLimit)
{
    std::string p4095 = "/" + std::string(4094, 'p');
    EXPECT_EQ(parse({"-c", p4095}), 1);
    EXPECT_TRUE(std::string(g_KavexIniFile) == p4095);
    EXPECT_EQ(parse({"--configuration=/tmp/k.ini"}), 1);
    EXPECT_STREQ(g_KavexIniFile, "/tmp/k.ini");
    std::string out, err;
    EXPECT_EQ(parse({"-c", p4095 + "p"}, &out, &err), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("Configuration path too long!\nUsage: ", 0), 0u) << err;
    EXPECT_STREQ(g_KavexIniFile, "/etc/Kavex.ini");
}

TEST(Daemon, HelpAndVersion)
{
    std::string out;
    EXPECT_EQ(parse({"-h"}, &out), 0);
    EXPECT_EQ(out.rfind("Usage: gvrsvcd [OPTIONS]\n\n", 0), 0u) << out;
    EXPECT_NE(out.find("configuration file </etc/Kavex.ini>\n"), std::string::npos) << out;
    // Every option the daemon takes, short and long, has its line.
    const struct {
        const char* shortName;
        const char* longName;
    } options[] = {{"-d", "--debug"}, {"-n", "--nondaemon"}, {"-v", "--version"}, {"-h", "--help"},
                   {"-c", "--configuration"}};
    for (const auto& o : options) {
        std::string line = std::string("    ") + o.shortName + ", " + o.longName + " ";
        EXPECT_NE(out.find(line), std::string::npos) << o.longName << "\n" << out;
    }
    EXPECT_NE(out.find("SIGINT"), std::string::npos);
    std::string viaLong;
    EXPECT_EQ(parse({"--help"}, &viaLong), 0);
    EXPECT_EQ(viaLong, out);
    EXPECT_EQ(parse({"--version"}, &out), 0);
    EXPECT_EQ(out, "gvrsvcd GPS service daemon version " GVRSVCD_VERSION "\n");
    // Options after -h are not looked at.
    EXPECT_EQ(parse({"-h", "-n"}, &out), 0);
    EXPECT_EQ(g_bDebug, 0);
}

// The lock's path below the root the process read at its first fixed path
// (VORN_ROOT is read once), with its folder made.
std::string lock_file_path()
{
    char buf[4096];
    std::string lock = KSF_PathFixed(KSF_LOCK_FILE, buf, sizeof buf);
    if (!lock.empty()) vrtest::run("mkdir -p \"$(dirname '" + lock + "')\"");
    return lock;
}

TEST(Daemon, LockIsExclusiveAndRemovedOnRelease)
{
    const std::string lock = lock_file_path();
    ASSERT_FALSE(lock.empty());
    mode_t old = umask(0);
    ASSERT_EQ(GetLock(), 1);
    umask(old);
    ASSERT_GE(g_fdlock, 0);
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Another process can take neither the lock nor a lock on the file.
    pid_t pid = fork();
    if (pid == 0) {
        g_fdlock = -1;
        int fd = open(lock.c_str(), O_WRONLY);
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        int r = fcntl(fd, F_SETLK, &fl);
        // Refused because another process holds it: no system error to report.
        g_lockErrno = -1;
        _exit(r == -1 && (errno == EAGAIN || errno == EACCES) && GetLock() == 0 && g_lockErrno == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReleaseLock(), 1);
    EXPECT_EQ(g_fdlock, -1);
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
    EXPECT_EQ(ReleaseLock(), 1);
    // Without the folder the lock cannot be taken, and the reason is kept.
    ASSERT_EQ(rmdir(lock.substr(0, lock.rfind('/')).c_str()), 0);
    EXPECT_EQ(GetLock(), 0);
    EXPECT_EQ(g_lockErrno, ENOENT);
}

// Anything but a regular file at the lock's path, or a link there: the lock
// is refused at once with the reason kept, nothing is opened through it and
// the thing is left as it was.
TEST(Daemon, LockTakenOnlyInARegularFile)
{
    const std::string lock = lock_file_path();
    ASSERT_FALSE(lock.empty());
    for (vrtest::SpecialKind k : vrtest::every_kind) {
        for (bool link : {false, true}) {
            if (k == vrtest::RegularFile && !link) continue;
            SCOPED_TRACE(vrtest::special_case(k, link));
            vrtest::Planted p = vrtest::plant_kept(lock, k, link);
            if (!p.special.made) continue;
            std::string got = vrtest::bounded_outcome([&]() {
                int r = GetLock();
                return std::to_string(r) + " " + std::to_string(g_lockErrno);
            });
            const int why = link || k == vrtest::DevZeroLink ? ELOOP : EINVAL;
            EXPECT_EQ(got, "0 " + std::to_string(why) + " | ");
            struct stat st;
            EXPECT_EQ(lstat(lock.c_str(), &st), 0) << "removed";
            EXPECT_EQ(vrtest::changed_since(p), "");
            if (k == vrtest::RegularFile) {
                EXPECT_EQ(vrtest::read_file(lock + "~"), "text");
            }
            vrtest::run("rm -rf '" + lock + "' '" + lock + "~'");
        }
    }
}

TEST(Daemon, SignalHandlerSetsTheTerminateFlag)
{
    // SIGTERM, SIGINT and SIGHUP each ask for the stop, and say which.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_bTerminate = 0;
        g_stopSignal = 0;
        onsig(sig);
        EXPECT_EQ(g_bTerminate, 1) << sig;
        EXPECT_EQ(g_stopSignal, sig);
    }
    g_bTerminate = 0;
    onsig(SIGPIPE);  // ignored
    EXPECT_EQ(g_bTerminate, 0);
    pid_t pid = fork();
    if (pid == 0) onsig(SIGALRM);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    pid = fork();
    if (pid == 0) onsig(SIGUSR1);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
