// A call that must return: run in a child process, failed as hung when it
// has not ended within a bound far above its real time.
#pragma once
#include <functional>
#include <string>

namespace vrtest {

struct Bounded {
    bool ended;         // false: still running at the bound (then killed)
    int status;         // exit status, or -1 when it did not exit
    std::string out;    // everything written to standard output
};

// fn in a child process (its result the exit status, 121 when it returned
// 0 but a check of the current test failed in it); the parent waits for
// the child to close its output and end, at most limit_ms in all.
Bounded run_bounded(const std::function<int()>& fn, int limit_ms = 5000);

// fn in a child within the hang guard of limit_ms: what it returns, " | "
// and what it printed on standard output; "hung" when it did not end in
// time, "failed in the child | " and that output when it did not exit 0.
std::string bounded_outcome(const std::function<std::string()>& fn, int limit_ms = 5000);

}  // namespace vrtest
