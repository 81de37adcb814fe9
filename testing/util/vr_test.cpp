/*
 * Gives tests their folders, files, shell commands and child processes. run_in_child builds on
 * TempDir, write_file and read_file to feed a forked child its input and collect both output
 * streams, and run_main wraps a program entry for it. TempDir in turn removes its folder through
 * run.
 */
#include "vr_test.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vrtest {

// A variable that is set but empty counts as unset.
static std::string env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return (v && *v) ? v : fallback;
}

// In quotes the name is an environment variable; bare, it is a macro that gives the fallback fixed
// at build time.
std::string source_dir() { return env_or("VR_SOURCE_DIR", VR_SOURCE_DIR); }
std::string shared_dir() { return env_or("VR_SHARED_DIR", VR_SHARED_DIR); }
std::string binary_dir() { return env_or("VR_BINARY_DIR", VR_BINARY_DIR); }

TempDir::TempDir() {
    char tmpl[] = "/tmp/vrtest.XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    // When mkdtemp fails, path_ is /tmp itself, which must not be removed.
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
    // A shell ended by a signal has no exit status and gives -1, as a failed popen does.
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

ChildRun run_in_child(const std::function<int()>& fn, const std::string& input) {
    TempDir dir;
    const std::string in = dir.file("stdin"), out = dir.file("stdout"), err = dir.file("stderr");
    write_file(in, input);
    // Text still buffered here would be copied by fork and written a second time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(in.c_str(), "r", stdin) || !freopen(out.c_str(), "w", stdout) ||
            !freopen(err.c_str(), "w", stderr))
            _exit(120);
        int rc = fn();
        fflush(nullptr);
        // _exit skips destructors and exit handlers, so the child does not remove dir before the
        // parent has read it. Only the low byte is kept: -1 becomes 255 and 256 becomes 0.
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
    // entry takes writable strings, so it gets pointers into a copy and args stays unchanged.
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

int open_fd_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1;  // the directory stream itself
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    // The search moves on by one byte: "aa" in "aaa" is found at 0 and 1, so the count is 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

}  // namespace vrtest
