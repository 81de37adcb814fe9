// Shared fixture of the kernel tests: a fresh kernel per test on a fake
// clock, an event log the tasks write to, and the trace captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "qpos_kernel.h"

namespace qtest {

inline std::vector<std::string> &events()
{
    static std::vector<std::string> e;
    return e;
}

inline void log(const std::string &s)
{
    events().push_back(s);
}

inline std::string &trace()
{
    static std::string t;
    return t;
}

inline void trace_sink(const char *text)
{
    trace() += text;
}

// Heap and scheduler stack given to the kernel.
constexpr uint32_t kBigHeap = 14u * 0x20000u;
alignas(16) inline uint8_t g_heap[kBigHeap];
alignas(16) inline uint8_t g_mainStack[0x4000];

class Kernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        events().clear();
        trace().clear();
        kavex_entry_double_reset();
        KRN_TraceSetSink(trace_sink);
        KRN_GetSignals(nullptr);
        KRN_ClockSetFake(100000);
        QPOS_TIME_addition = 0;
        QPOS_Init();
    }

    void TearDown() override
    {
        QPOS_Release();
        KRN_GetSignals(nullptr);
        KRN_ClockSetReal();
        KRN_TraceSetSink(nullptr);
        kavex_entry_double_reset();
    }

    // Runs the kernel until nothing is ready, letting the fake clock jump to
    // the next time-out while timers exist.  Returns the last result code.
    int settle(int rounds = 100000)
    {
        int r = QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
        while (rounds-- > 0 && !bShutdown && g_ptimer) {
            ProcessSignals(1);
            r = QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
        }
        return r;
    }

    // Starts the kernel whose first task runs `main`.
    int start(void (*main)(void), int maxTasks = 14, uint32_t heapSize = kBigHeap,
              int profile = 0)
    {
        g_kavexMainHook = main;
        return QPOS_StartKernel(maxTasks, g_mainStack, sizeof g_mainStack, g_heap, heapSize,
                                profile);
    }
};

inline QPOS_FCB *block_of(QPOS_TASK *task)
{
    for (int i = 0; i < tcbsMaxTasks; ++i)
        if (tcbArray[i].task == task)
            return &tcbArray[i];
    return nullptr;
}

} // namespace qtest
