// Runs a program entry in a child process with its standard input taken
// from a text and its standard output captured.
#pragma once
#include <functional>
#include <string>

struct captured {
    int status;        // exit status, or -1 when the child did not exit
    std::string out;   // everything written to standard output
};

captured capture_run(const std::function<int()>& fn, const std::string& input = "");

// argv-style call: capture_main(entry, {"name", "-x"}).
captured capture_main(int (*entry)(int, char**), const std::initializer_list<std::string>& args,
                      const std::string& input = "");
