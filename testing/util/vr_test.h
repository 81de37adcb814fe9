// Small helpers shared by the tests of every deliverable.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace vrtest {

// Folders of the source tree, the shared data and the build.
std::string source_dir();
std::string shared_dir();
std::string binary_dir();

// A fresh empty temporary folder, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// Runs a shell command; returns its exit status (or -1) and its stdout.
int run(const std::string& command, std::string* out = nullptr);

// A program entry run in a child process: its exit status (-1 when it did
// not exit), standard output and standard error; standard input from input.
struct ChildRun {
    int status;
    std::string out, err;
};
ChildRun run_in_child(const std::function<int()>& fn, const std::string& input = "");
// argv-style: run_main(entry, {"name", "-x"}).
ChildRun run_main(int (*entry)(int, char**), const std::vector<std::string>& args,
                  const std::string& input = "");

// A hang guard: fn in a child process, which must end by itself within ms
// milliseconds. Its exit status, or -1 when it did not end in time (it is
// then killed) or did not exit.
int run_bounded(const std::function<int()>& fn, unsigned ms);

// fn in a child within the hang guard of ms milliseconds: what it returns,
// " | " and what it printed on standard output; "hung" when it did not end
// in time (or did not exit).
std::string bounded_outcome(const std::function<std::string()>& fn, unsigned ms = 1000);

// What may stand at a file's path instead of a regular file: a named pipe
// (without a peer, or with a writer that has put the content in it and
// keeps it open), a folder, a link to /dev/zero, a device node (/dev/zero's
// numbers).
struct SpecialKind {
    const char* what;
    bool device;
};
extern const std::vector<SpecialKind> special_kinds;
// Plants k at path (nothing may be there), takes read's outcome and
// removes what it planted. *opens: the opens of the planted file seen
// meanwhile (-1 for the link: /dev/zero is not watched). False when k
// cannot be made here (a device node needs the right to make one).
bool on_special(const SpecialKind& k, const std::string& path, const std::string& content,
                const std::function<std::string()>& read, std::string* got, int* opens);

// Watches the opens of the file at path (inotify; a link is followed): a
// check that a call leaves a file unopened. The watch, or -1.
int watch_opens(const std::string& path);
// Opens of the watched file seen since the watch was made or last asked.
int opens_seen(int watch);

// Number of open file descriptors of this process.
int open_fd_count();

}  // namespace vrtest
