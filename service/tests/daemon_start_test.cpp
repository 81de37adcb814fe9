// Daemon start that cannot run: it ends with a non-zero status and gives
// back only the pid and lock files it made itself; a detached start that
// fails before its service has started ends its starter non-zero, with the
// reason on the starter's standard error and in the application log.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon_main.h"
#include "ksf_cfg.h"
#include "ksf_svc.h"
#include "svc_paths.h"
#include "vr_file_kinds.h"
#include "vr_hang_guard.h"
#include "vr_test.h"

namespace {

// One device root for the whole program: the daemon reads VORN_ROOT once,
// so a repeated run keeps the root and starts each round on an empty one.
vrtest::TempDir* g_root = nullptr;

class DaemonStart : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static vrtest::TempDir root;
        g_root = &root;
        setenv("VORN_ROOT", g_root->path().c_str(), 1);
        vrtest::run("rm -rf '" + g_root->path() + "'/* && mkdir -p '" + g_root->file("var/run") + "'");
    }
    static void TearDownTestSuite() { g_root = nullptr; }
    void SetUp() override { KSF_DaemonCfgOpen = [](int32_t) { return -1; }; }
    void TearDown() override
    {
        KSF_DaemonCfgOpen = KSF_CfgOpen;
        KSF_DaemonSvcStart = KSF_SvcStart;
    }
    std::string pid_file() const { return g_root->file("var/run/gvrsvcd.pid"); }
    std::string lock_file() const { return g_root->file("var/run/gvrsvcd.lck"); }
    // The daemon in the foreground with a configuration file that does not
    // exist, so that the empty store is what it needs.
    int run_daemon()
    {
        std::vector<std::string> args = {"gvrsvcd", "-n", "-c", g_root->file("missing/Kavex.ini")};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        optind = 0;
        g_bDebug = g_bExitOnKey = 0;
        // The daemon's handlers end the process on SIGCHLD: the test's own
        // handlers and signal mask are put back after the run.
        const int sigs[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGALRM};
        struct sigaction saved[6];
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        for (int i = 0; i < 6; i++) sigaction(sigs[i], nullptr, &saved[i]);
        int status = KSF_DaemonMain(int(argv.size() - 1), argv.data());
        for (int i = 0; i < 6; i++) sigaction(sigs[i], &saved[i], nullptr);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        return status;
    }
};

// The daemon in the foreground on the configuration file ini, with the
// real store and a service that does not start (in a child of the test).
int foreground_start(const std::string& ini)
{
    KSF_DaemonCfgOpen = KSF_CfgOpen;
    KSF_DaemonSvcStart = [] { return 0; };
    std::vector<std::string> args = {"gvrsvcd", "-n", "-c", ini};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    optind = 0;
    return KSF_DaemonMain(int(argv.size() - 1), argv.data());
}

// A detached start of the daemon with the configuration file ini, in a child
// of the test whose standard output and error go to the file out: returns
// the child's (the starter's) exit status, or -1. The test is the detached
// child's reaper, so the child is gone when this returns; one that still
// runs is a failure and is killed.
int run_detached(const std::string& ini, const std::string& out, const std::string& pidFile)
{
    int reaper = prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t starter = fork();
    if (starter < 0) return -1;
    if (starter == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(100);
        close(fd);
        std::vector<std::string> args = {"gvrsvcd", "-c", ini};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        optind = 0;
        g_bDebug = g_bExitOnKey = 0;
        // The starter ends inside; the detached child comes back here when
        // its start fails.
        _exit(KSF_DaemonMain(int(argv.size() - 1), argv.data()));
    }
    int st = 0;
    pid_t got = waitpid(starter, &st, 0);
    pid_t daemon = atoi(vrtest::read_file(pidFile).c_str());
    if (daemon > 0 && kill(daemon, 0) == 0 && waitpid(daemon, nullptr, WNOHANG) != daemon) {
        ADD_FAILURE() << "the detached daemon " << daemon << " still runs";
        kill(daemon, SIGKILL);
    }
    if (reaper == 0) {
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    if (got != starter) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(DaemonStart, DetachedStartThatFailsBeforeItsServiceEndsTheStarterNonZero)
{
    mkdir(g_root->file("var/log").c_str(), 0755);
    const std::string appLog = g_root->file("Kavex.log");
    const std::string ini = g_root->file("Kavex.ini");
    // No device of the host, should the service run after all.
    vrtest::write_file(ini, "[Kavex]\nDebugLogPath=" + appLog + "\nReceiverComPortName=" +
                                g_root->file("no-chip") + "\nNmeaComPort1Name=\n");
    struct Case {
        const char* what;
        int (*cfgOpen)(int32_t);
        int (*svcStart)(void);
        std::string ini;  // the configuration file the daemon is given
        std::string log;  // the application log it writes
        const char* reason;
    } cases[] = {
        {"configuration store", [](int32_t) { return -1; }, KSF_SvcStart, g_root->file("missing/Kavex.ini"),
         g_root->file("var/log/Kavex.log"), "the configuration store could not be started"},
        {"service start", KSF_CfgOpen, [] { return 0; }, ini, appLog, "Failed to start Kavex Navigation!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(c.log.c_str());
        KSF_DaemonCfgOpen = c.cfgOpen;
        KSF_DaemonSvcStart = c.svcStart;
        const std::string out = g_root->file("starter.txt");
        EXPECT_EQ(run_detached(c.ini, out, pid_file()), 1);
        // The starter ends only after the detached child: all is written.
        std::string said = vrtest::read_file(out);
        EXPECT_NE(said.find(std::string("gvrsvcd: ") + c.reason + "\n"), std::string::npos) << said;
        std::string logged = vrtest::read_file(c.log);
        EXPECT_NE(logged.find(std::string("KavexSvc: ERROR: ") + c.reason + "\n"), std::string::npos) << logged;
        EXPECT_NE(access(pid_file().c_str(), F_OK), 0);
        EXPECT_NE(access(lock_file().c_str(), F_OK), 0);
        unlink(pid_file().c_str());
        unlink(lock_file().c_str());
    }
}

// The settings the daemon reads before its service starts say a refused
// value, and its first save a failure, in the application log the
// configuration names.
TEST_F(DaemonStart, RefusedTraceSettingsAreSaidInTheConfiguredLog)
{
    mkdir(g_root->file("var/log").c_str(), 0755);
    const std::string appLog = g_root->file("Kavex.log"), defaultLog = g_root->file("var/log/Kavex.log");
    const std::string ini = g_root->file("Kavex.ini");
    vrtest::write_file(ini, "[Kavex]\nDebugLogPath=" + appLog + "\nDebugLogTraceConsole=abc\n"
                            "DebugLogTraceOutput=1x\nReceiverComPortName=" + g_root->file("no-chip") +
                                "\nNmeaComPort1Name=\n");
    unlink(appLog.c_str());
    unlink(defaultLog.c_str());
    ASSERT_EQ(mkdir((ini + ".tmp").c_str(), 0755), 0);
    KSF_DaemonCfgOpen = KSF_CfgOpen;
    KSF_DaemonSvcStart = [] { return 0; };
    EXPECT_EQ(run_detached(ini, g_root->file("starter.txt"), pid_file()), 1);
    std::string logged = vrtest::read_file(appLog);
    const std::string saveLine = "KavexSvc: WARNING: KSF_CfgSaveFile: " + ini + " left as it was: " + ini +
                                 ".tmp is a folder, not a regular file\n";
    for (const std::string& line :
         {std::string("KavexSvc: WARNING: Kavex:DebugLogTraceConsole=abc refused (a whole number): 0 used\n"),
          std::string("KavexSvc: WARNING: Kavex:DebugLogTraceOutput=1x refused (a whole number): 0 used\n"), saveLine})
        EXPECT_NE(logged.find(line), std::string::npos) << line << logged;
    const std::string elsewhere = vrtest::read_file(defaultLog);
    EXPECT_EQ(elsewhere.find("refused"), std::string::npos) << elsewhere;
    EXPECT_EQ(elsewhere.find("KSF_CfgSaveFile"), std::string::npos) << elsewhere;
    rmdir((ini + ".tmp").c_str());
    unlink(pid_file().c_str());
    unlink(lock_file().c_str());
}

TEST_F(DaemonStart, StoreThatCannotBeStartedEndsNonZeroAndLeavesNoFiles)
{
    int status = run_daemon();
    EXPECT_NE(status, 0);
    EXPECT_NE(access(pid_file().c_str(), F_OK), 0);
    EXPECT_NE(access(lock_file().c_str(), F_OK), 0);
    EXPECT_EQ(g_fdlock, -1);
}

TEST_F(DaemonStart, FailedForegroundStartLeavesTheRunningDaemonsFiles)
{
    // Another process holds the lock and owns the pid file.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(lock_file().c_str(), O_WRONLY | O_CREAT, 0644);
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        int ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
        vrtest::write_file(pid_file(), std::to_string(getpid()) + "\n");
        char c = ok ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(done[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    std::string pidText = vrtest::read_file(pid_file());

    EXPECT_NE(run_daemon(), 0);
    EXPECT_EQ(vrtest::read_file(pid_file()), pidText);
    EXPECT_EQ(access(lock_file().c_str(), F_OK), 0);

    ASSERT_EQ(write(done[1], "x", 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(holder, &st, 0), holder);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    unlink(pid_file().c_str());
    unlink(lock_file().c_str());
}

// Something else than a regular file at the pid file, or a link: the start
// never waits on it, writes nothing into it, leaves it in place at its end
// and says it in one line of the application log.
TEST_F(DaemonStart, PidFileOnlyWrittenAsARegularFile)
{
    const std::string pid = pid_file(), log = g_root->file("var/log/Kavex.log");
    mkdir(g_root->file("var/log").c_str(), 0755);
    for (vrtest::SpecialKind k : vrtest::every_kind) {
        for (bool link : {false, true}) {
            if (k == vrtest::RegularFile && !link) continue;
            SCOPED_TRACE(vrtest::special_case(k, link));
            vrtest::Planted p = vrtest::plant_kept(pid, k, link);
            if (!p.special.made) continue;
            vrtest::Bounded b = vrtest::run_bounded([&]() {
                printf("status %d\n", run_daemon());
                fflush(stdout);
                return 0;
            });
            ASSERT_TRUE(b.ended) << "hung";
            EXPECT_NE(b.out.find("status 1\n"), std::string::npos) << b.out;
            std::string what = k == vrtest::Folder ? "a folder" : k == vrtest::Socket ? "a socket"
                               : k == vrtest::RegularFile ? "a regular file"
                               : k == vrtest::LonePipe || k == vrtest::FedPipe ? "a named pipe"
                                                                               : "a character device";
            if (link || k == vrtest::DevZeroLink) what = "a symbolic link to " + what;
            const std::string text = vrtest::read_file(log);
            EXPECT_EQ(vrtest::count_of(text, "ERROR: cannot write pid file " + pid + ": " + what + " is there\n"), 1)
                << text;
            EXPECT_EQ(vrtest::count_of(text, pid), 1) << text;
            struct stat st;
            EXPECT_EQ(lstat(pid.c_str(), &st), 0) << "removed";
            EXPECT_EQ(vrtest::changed_since(p), "");
            if (k == vrtest::RegularFile) {
                EXPECT_EQ(vrtest::read_file(pid + "~"), "text");
            }
            vrtest::run("rm -rf '" + pid + "' '" + pid + "~' '" + log + "'");
        }
    }
}

// Something else than a regular file at the configuration file: the start
// never waits on it, runs on the defaults, says why in one line of the
// application log (which names the file and what is there) and leaves the
// thing as it was.
TEST_F(DaemonStart, ConfigurationFileOfAnotherKindIsSaidAndLeftAlone)
{
    const std::string ini = g_root->file("etc/Kavex.ini");
    mkdir(g_root->file("etc").c_str(), 0755);
    for (vrtest::SpecialKind k : vrtest::special_kinds) {
        for (bool link : {false, true}) {
            SCOPED_TRACE(vrtest::special_case(k, link));
            vrtest::Special p = vrtest::plant_special_at(ini, k, link);
            if (!p.made) continue;
            vrtest::TempDir cwd;   // the defaults' relative log path
            vrtest::Bounded b = vrtest::run_bounded([&]() {
                if (chdir(cwd.path().c_str()) != 0) return 1;
                printf("status %d\n", foreground_start(ini));
                fflush(stdout);
                return 0;
            });
            ASSERT_TRUE(b.ended) << "hung";
            EXPECT_NE(b.out.find("status 1\n"), std::string::npos) << b.out;
            std::string what = k == vrtest::Folder ? "a folder" : k == vrtest::Socket ? "a socket"
                               : k == vrtest::LonePipe || k == vrtest::FedPipe ? "a named pipe"
                                                                               : "a character device";
            if (link || k == vrtest::DevZeroLink) what = "a symbolic link to " + what;
            const std::string text = vrtest::read_file(cwd.file("Kavex.log"));
            EXPECT_EQ(vrtest::count_of(text, "ERROR: configuration file could not be loaded: cannot open " + ini + ": " +
                                         what + " is there; running on defaults"),
                      1)
                << text;
            struct stat st;
            EXPECT_EQ(lstat(ini.c_str(), &st), 0) << "removed";
            if (link || k == vrtest::DevZeroLink) {
                EXPECT_TRUE(S_ISLNK(st.st_mode));
            }
            if (p.peer >= 0) {
                EXPECT_EQ(vrtest::left_in_pipe(p), "text");
            }
            vrtest::run("rm -rf '" + ini + "' '" + ini + "~'");
        }
    }
}

// A configuration path holding CR, an escape sequence, 0x9b and a line feed,
// or one too long for the line: the load-error line is one whole line, the
// path escaped, a cut one saying so with the length of the whole text.
TEST_F(DaemonStart, LoadErrorLineShowsThePathEscapedAndSaysWhenCut)
{
    const std::string odd = "a\rb\x1b[2Jc\x9b" "1m\nd", oddShown = "a\\x0db\\x1b[2Jc\\x9b1m\\x0ad";
    const std::string longName(200, 'L');
    const struct {
        std::string folder, shownFolder;
    } rows[] = {{odd, oddShown}, {longName, longName}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shownFolder.substr(0, 40));
        const std::string ini = g_root->file(r.folder + "/Kavex.ini");
        vrtest::run("mkdir -p '" + ini + "'");
        vrtest::TempDir cwd;   // the defaults' relative log path
        vrtest::Bounded b = vrtest::run_bounded([&]() {
            if (chdir(cwd.path().c_str()) != 0) return 1;
            foreground_start(ini);
            return 0;
        });
        ASSERT_TRUE(b.ended) << "hung";
        const std::string text = vrtest::read_file(cwd.file("Kavex.log"));
        const std::string why = "cannot open " + g_root->file(r.shownFolder + "/Kavex.ini") + ": a folder is there";
        std::string shown = why;
        if (why.size() > 130) shown = why.substr(0, 130) + "... (cut, " + std::to_string(why.size()) + " bytes)";
        EXPECT_EQ(vrtest::count_of(text, "ERROR: configuration file could not be loaded: " + shown +
                                             "; running on defaults, file left unchanged\n"),
                  1)
            << text;
        for (char ch : text)
            EXPECT_TRUE(ch == '\n' || ((unsigned char)ch >= 32 && ch != 127 && !((unsigned char)ch >= 0x80 && (unsigned char)ch <= 0x9f)))
                << int((unsigned char)ch);
        vrtest::run("rm -rf '" + g_root->file(r.folder) + "'");
    }
}

}  // namespace
