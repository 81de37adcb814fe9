#include "vr_hang_guard.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vrtest {

static long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

Bounded run_bounded(const std::function<int()>& fn, int limit_ms) {
    Bounded r{false, -1, ""};
    int p[2];
    if (pipe(p) != 0)
        return r;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (dup2(p[1], STDOUT_FILENO) < 0)
            _exit(120);
        close(p[1]);
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xFF);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return r;
    }
    // The child's output ends when it exits (it starts nothing that keeps it).
    const long long deadline = now_ms() + limit_ms;
    for (;;) {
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
        if (n == 0) {
            r.ended = true;
            break;
        }
        if (n > 0)
            r.out.append(buf, (size_t)n);
        else if (errno != EINTR)
            break;
    }
    close(p[0]);
    if (!r.ended)
        kill(pid, SIGKILL);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    return r;
}

}  // namespace vrtest
