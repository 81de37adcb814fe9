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

// Number of open file descriptors of this process.
int open_fd_count();

// How many times part stands in text (overlapping places counted).
int count_of(const std::string& text, const std::string& part);

}  // namespace vrtest
