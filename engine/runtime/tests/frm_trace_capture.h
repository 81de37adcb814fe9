// Collects the daemon's trace lines while a test runs.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "krn_trace.h"

// Gathers trace text in one static, mutex-guarded list that every instance shares. The constructor
// empties the list and then installs the sink; the destructor puts nullptr in its place. A second
// live instance would therefore wipe the first one's lines and end capture for both when
// destroyed.
class TraceCapture {
public:
    TraceCapture() { clear(); KRN_TraceSetSink(&TraceCapture::sink); }
    ~TraceCapture() { KRN_TraceSetSink(nullptr); }
    static void clear()
    {
        std::lock_guard<std::mutex> l(mutex());
        lines().clear();
    }
    static std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> l(mutex());
        return lines();
    }
    // Lines that contain the text.
    static int count(const std::string &text)
    {
        std::lock_guard<std::mutex> l(mutex());
        int n = 0;
        // A line counts once, however often the text occurs in it.
        for (auto &s : lines())
            if (s.find(text) != std::string::npos) n++;
        return n;
    }
    static std::string dump()
    {
        std::string out;
        // all() takes the non-recursive mutex itself, so taking it here too would deadlock.
        for (auto &s : all()) out += s;
        return out;
    }

private:
    static std::mutex &mutex() { static std::mutex m; return m; }
    static std::vector<std::string> &lines() { static std::vector<std::string> v; return v; }
    static void sink(const char *text)
    {
        std::lock_guard<std::mutex> l(mutex());
        lines().push_back(text);
    }
};

// Polls cond every 5 ms until it holds or ms pass; returns the last answer.
inline bool WaitFor(const std::function<bool()> &cond, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // With ms of 0 the loop body never runs and this is the single check.
    return cond();
}
