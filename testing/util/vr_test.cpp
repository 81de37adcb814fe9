#include "vr_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vrtest {

static std::string env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return (v && *v) ? v : fallback;
}

std::string source_dir() { return env_or("VR_SOURCE_DIR", VR_SOURCE_DIR); }
std::string shared_dir() { return env_or("VR_SHARED_DIR", VR_SHARED_DIR); }
std::string binary_dir() { return env_or("VR_BINARY_DIR", VR_BINARY_DIR); }

TempDir::TempDir() {
    char tmpl[] = "/tmp/vrtest.XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    if (path_ != "/tmp" && path_.rfind("/tmp/vrtest.", 0) == 0)
        run("rm -rf '" + path_ + "'");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

int run(const std::string& command, std::string* out) {
    FILE* f = popen(command.c_str(), "r");
    if (!f) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    int st = pclose(f);
    if (out) *out = text;
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

ChildRun run_in_child(const std::function<int()>& fn, const std::string& input) {
    TempDir dir;
    const std::string in = dir.file("stdin"), out = dir.file("stdout"), err = dir.file("stderr");
    write_file(in, input);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(in.c_str(), "r", stdin) || !freopen(out.c_str(), "w", stdout) ||
            !freopen(err.c_str(), "w", stderr))
            _exit(120);
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xFF);
    }
    ChildRun r{-1, "", ""};
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

ChildRun run_main(int (*entry)(int, char**), const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> copy(args);
    return run_in_child(
        [&]() {
            std::vector<char*> argv;
            for (auto& a : copy)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            return entry((int)copy.size(), argv.data());
        },
        input);
}

int run_bounded(const std::function<int()>& fn, unsigned ms) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        fflush(nullptr);
        _exit(rc & 0xFF);
    }
    if (pid < 0)
        return -1;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= (long)ms)
            break;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string bounded_outcome(const std::function<std::string()>& fn, unsigned ms) {
    TempDir d;
    const std::string out = d.file("out"), state = d.file("state");
    int rc = run_bounded([&] {
        if (!freopen(out.c_str(), "w", stdout))
            return 120;
        std::string s = fn();
        fflush(stdout);
        write_file(state, s);
        return 0;
    }, ms);
    return rc == 0 ? read_file(state) + " | " + read_file(out) : "hung";
}

const std::vector<SpecialKind> special_kinds = {
    {"named pipe", false},
    {"named pipe with a writer", false},
    {"folder", false},
    {"link to /dev/zero", true},
    {"device node", true},
};

bool on_special(const SpecialKind& k, const std::string& path, const std::string& content,
                const std::function<std::string()>& read, std::string* got, int* opens) {
    const std::string what = k.what;
    int writer = -1;
    bool made;
    if (what == "named pipe") {
        made = mkfifo(path.c_str(), 0600) == 0;
    } else if (what == "named pipe with a writer") {
        made = mkfifo(path.c_str(), 0600) == 0 &&
               (writer = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) >= 0 &&
               write(writer, content.data(), content.size()) == (ssize_t)content.size();
    } else if (what == "folder") {
        made = mkdir(path.c_str(), 0700) == 0;
    } else if (what == "link to /dev/zero") {
        made = symlink("/dev/zero", path.c_str()) == 0;
    } else {
        made = mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    }
    if (made) {
        int watch = what.compare(0, 4, "link") ? watch_opens(path) : -1;
        *got = read();
        *opens = watch >= 0 ? opens_seen(watch) : -1;
        if (watch >= 0)
            close(watch);
    }
    if (writer >= 0)
        close(writer);
    if (what == "folder")
        rmdir(path.c_str());
    else
        unlink(path.c_str());
    return made;
}

int watch_opens(const std::string& path) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    if (inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int opens_seen(int watch) {
    int n = 0;
    alignas(struct inotify_event) char buf[4096];
    ssize_t r;
    while ((r = read(watch, buf, sizeof buf)) > 0)
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= r;) {
            const struct inotify_event* e = (const struct inotify_event*)(buf + at);
            if (e->mask & IN_OPEN)
                n++;
            at += (ssize_t)sizeof *e + e->len;
        }
    return n;
}

int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1;  // the directory stream itself
}

}  // namespace vrtest
