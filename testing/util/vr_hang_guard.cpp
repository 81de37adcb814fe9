/*
 * Runs a function in a forked child under a time limit, so that a hang or a crash there does not
 * take the test program with it. run_bounded gathers the child's standard output through a pipe
 * until it closes, then reaps the child within the same deadline or kills it. bounded_outcome
 * builds on that for functions that return a text, which travels through a file because the pipe
 * already carries the output.
 */
#include "vr_hang_guard.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vr_test.h"

namespace vrtest {

static long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The current test's result: its parts so far, and whether one of those
// after the first `from` failed.
static const testing::TestResult* current_result() {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    return t ? t->result() : nullptr;
}

static int result_parts() {
    const testing::TestResult* r = current_result();
    return r ? r->total_part_count() : 0;
}

static bool failed_since(int from) {
    const testing::TestResult* r = current_result();
    for (int i = from; r && i < r->total_part_count(); i++)
        if (r->GetTestPartResult(i).failed())
            return true;
    return false;
}

Bounded run_bounded(const std::function<int()>& fn, int limit_ms) {
    Bounded r{false, -1, ""};
    int p[2];
    if (pipe(p) != 0)
        return r;
    // Counted before the fork, so failures from earlier in the same test are not blamed on the
    // child.
    const int parts = result_parts();
    // Output still buffered here would be copied into the child and written a second time, into
    // the pipe.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (dup2(p[1], STDOUT_FILENO) < 0)
            _exit(120);
        close(p[1]);
        int rc = fn();
        // A check that failed in the child is lost with it: said by status.
        if (rc == 0 && failed_since(parts))
            rc = 121;
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent. Eight
        // bits survive, so 256 would arrive as 0.
        _exit(rc & 0xFF);
    }
    // While the parent held this end open, read would never report the end of the output.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return r;
    }
    const long long deadline = now_ms() + limit_ms;
    bool closed = false;   // the child's output, at its end
    while (!closed) {
        long long left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd pfd = {p[0], POLLIN, 0};
        int ready = poll(&pfd, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buf[4096];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n == 0)
            closed = true;
        else if (n > 0)
            r.out.append(buf, (size_t)n);
        else if (errno != EINTR)
            break;
    }
    close(p[0]);
    int st = 0;
    pid_t got = 0;
    // The output can close shortly before the child exits, hence the polling. If it never closed,
    // got stays 0 and the child is killed below.
    while (closed && (got = waitpid(pid, &st, WNOHANG)) == 0 && now_ms() < deadline)
        usleep(1000);
    r.ended = got == pid;
    if (!r.ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    } else if (WIFEXITED(st)) {
        // A child ended by a signal of its own keeps status -1 with ended true.
        r.status = WEXITSTATUS(st);
    }
    return r;
}

std::string bounded_outcome(const std::function<std::string()>& fn, int limit_ms) {
    TempDir d;
    const std::string state = d.file("state");
    Bounded b = run_bounded([&] {
        write_file(state, fn());
        return 0;
    }, limit_ms);
    if (!b.ended)
        return "hung";
    return b.status == 0 ? read_file(state) + " | " + b.out : "failed in the child | " + b.out;
}

}  // namespace vrtest
