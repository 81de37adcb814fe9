// Records the events that port kinds report through the event procedure.
#pragma once

#include <mutex>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "frm_port.h"
#include "frm_trace_capture.h"
#include "vr_test.h"

struct ClientEvents {
    static std::mutex &mutex() { static std::mutex m; return m; }
    static std::vector<std::pair<int, int>> &list() { static std::vector<std::pair<int, int>> v; return v; }
    static void proc(int, int event, int value)
    {
        std::lock_guard<std::mutex> l(mutex());
        list().push_back({event, value});
    }
    static void clear()
    {
        std::lock_guard<std::mutex> l(mutex());
        list().clear();
    }
    static std::vector<std::pair<int, int>> get()
    {
        std::lock_guard<std::mutex> l(mutex());
        return list();
    }
    static std::string text()
    {
        std::string s;
        for (auto &e : get()) s += std::to_string(e.first) + ":" + std::to_string(e.second) + " ";
        return s;
    }
    static size_t size() { return get().size(); }
};

// A shell command running in the background (started by this test, ended by
// its process id).
struct Background {
    int pid = -1;
    explicit Background(const std::string &cmd, const std::string &pidFile)
    {
        if (vrtest::run("sh -c '" + cmd + " & echo $! > " + pidFile + "'") == 0)
            pid = atoi(vrtest::read_file(pidFile).c_str());
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Not our child (the shell's): wait until it is gone.
            WaitFor([&] { return kill(pid, 0) != 0; }, 3000);
        }
        pid = -1;
    }
    ~Background() { stop(); }
};

// Fixture of the client port kinds' tests: events and traces cleared, a
// temporary folder, the open descriptors counted, every port deleted at the end.
class ClientPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClientEvents::clear();
        TraceCapture::clear();
        fdsBefore = vrtest::open_fd_count();
    }
    void TearDown() override
    {
        for (auto &p : _port)
            if (p.kind) FRM_PortDelete(&p);
    }
    TraceCapture trace;
    vrtest::TempDir dir;
    int fdsBefore = 0;
};
