// The real kernel around an engine that a test starts with kavex_main.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "krn_signal.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "qpos_kernel.h"
#include "qposlib.h"
#include "sapp.h"

// Fresh bus, storage subscriptions, signal word, engine clock and kernel,
// with the traces going to sink; the kernel is started after this.
inline void prepare_test_engine(void (*sink)(const char*))
{
    memset(static_cast<void*>(&SAPPSubsData), 0, sizeof SAPPSubsData);
    KRN_TraceSetSink(sink);
    QBP_InitQbpLibrary();
    KRN_GetSignals(nullptr);
    QPOS_TIME_addition = 0;
    QPOS_Init();
}

// Ends the engine: the stop signal, then time slices until the stop task
// has finished (the storage's flush thread answers through the signal
// word, so the loop also sleeps), then the kernel and the trace sink are
// released.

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
