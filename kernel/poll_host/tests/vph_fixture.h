// Set-up and release checks shared by the polling module's tests on the
// kernel and driver stand-ins.
#pragma once
#include <gtest/gtest.h>

#include "fakecrv/fakecrv.h"
#include "kshim/kshim.h"

namespace vphtest {

// Fresh stand-ins with the node name the tests expect.
inline void ResetStandIns()
{
    fakecrv_reset();
    kshim_reset();
    kshim_set_nodename("tower-7");
}

// What ExpectReleased checks besides the allocations, interrupts and
// kernel bugs every test checks.
enum : unsigned {
    kWmiBuffers = 1u << 0,  // no command buffer of the driver outstanding
    kNodes = 1u << 1,       // no node reference held
    kTimers = 1u << 2,      // no kernel timer pending
    kSysctl = 1u << 3,      // no sysctl table registered
};

// After the module is unloaded and the test's VAPs are deleted: the
// driver's allocations, the chosen `checks`, interrupts enabled, no kernel
// bug, then the kernel's allocations once the driver stand-in is reset.
inline void ExpectReleased(unsigned checks)
{
    fakecrv_wmi_clear();
    EXPECT_EQ(fakecrv_alloc_outstanding(), 0);
    if (checks & kWmiBuffers) {
        EXPECT_EQ(fakecrv_wmi_buffers_outstanding(), 0);
    }
    if (checks & kNodes) {
        EXPECT_EQ(fakecrv_nodes_held(), 0);
    }
    if (checks & kTimers) {
        EXPECT_EQ(kshim_timers_pending(), 0u);
    }
    if (checks & kSysctl) {
        EXPECT_EQ(kshim_sysctl_tables(), 0u);
    }
    EXPECT_FALSE(kshim_irqs_off());
    EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
    fakecrv_reset();
    EXPECT_EQ(kshim_alloc_outstanding(), 0);
}

}  // namespace vphtest
