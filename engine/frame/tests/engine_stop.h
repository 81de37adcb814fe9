// Ends an engine that a test started on the real kernel: the stop signal,
// then time slices until the stop task has finished (the storage's flush
// thread answers through the signal word, so the loop also sleeps), then
// the kernel and the trace sink are released.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include "krn_signal.h"
#include "krn_trace.h"
#include "qpos_kernel.h"

inline void stop_test_engine(void)
{
    KRN_SetSignal(KRN_SIG_STOP);
    for (int i = 0; i < 10000 && !bShutdown; ++i) {
        QPOS_RunKernel(QPOS_RUN_SLICE, 10);
        if (!bShutdown)
            usleep(500);
    }
    EXPECT_TRUE(bShutdown) << "the stop did not finish";
    QPOS_Release();
    KRN_GetSignals(nullptr);
    KRN_TraceSetSink(nullptr);
}
