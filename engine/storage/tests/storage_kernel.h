// Runs engine tasks of the storage tests on the cooperative kernel.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "qpos_kernel.h"

namespace stktest {

constexpr uint32_t kHeap = 14u * 0x20000u;
alignas(16) inline uint8_t g_heap[kHeap];
alignas(16) inline uint8_t g_mainStack[0x4000];

inline std::string& trace() {
    static std::string t;
    return t;
}
inline void trace_sink(const char* text) { trace() += text; }

// Starts a kernel whose first task runs main (after the start task itself).
inline void kernel_start(void (*main)(void)) {
    trace().clear();
    kavex_entry_double_reset();
    KRN_TraceSetSink(trace_sink);
    KRN_GetSignals(nullptr);
    QPOS_TIME_addition = 0;
    QPOS_Init();
    g_kavexMainHook = main;
    ASSERT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, kHeap, 0), 0);
}

// Runs the kernel until done() holds or the real-time limit passes (native
// threads answer through the kernel signal word).
// With the fake clock on, virtual time moves on by 10 ms whenever the
// kernel is idle.
inline bool kernel_run_until(const std::function<bool()>& done, int limitMs = 100000) {
    for (int waited = 0;; ++waited) {
        QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
        if (done()) return true;
        if (waited >= limitMs) return false;
        if (KRN_ClockIsFake()) {
            KRN_ClockAdvance(10);
            usleep(100);
        } else {
            usleep(1000);
        }
    }
}

inline void kernel_stop() {
    QPOS_Release();
    KRN_GetSignals(nullptr);
    KRN_TraceSetSink(nullptr);
    kavex_entry_double_reset();
}

}  // namespace stktest
