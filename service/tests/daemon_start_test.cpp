// Daemon start that cannot run: it ends with a non-zero status and gives
// back only the pid and lock files it made itself.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon_main.h"
#include "ksf_cfg.h"
#include "svc_paths.h"
#include "vr_test.h"

namespace {

// One device root for the whole program: the daemon reads VORN_ROOT once.
vrtest::TempDir* g_root = nullptr;

class DaemonStart : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_root = new vrtest::TempDir;
        setenv("VORN_ROOT", g_root->path().c_str(), 1);
        mkdir(g_root->file("var").c_str(), 0755);
        mkdir(g_root->file("var/run").c_str(), 0755);
    }
    static void TearDownTestSuite()
    {
        delete g_root;
        g_root = nullptr;
    }
    void SetUp() override { KSF_DaemonCfgOpen = [](int32_t) { return -1; }; }
    void TearDown() override { KSF_DaemonCfgOpen = KSF_CfgOpen; }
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

}  // namespace
