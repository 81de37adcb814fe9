// Set-up and release checks shared by the polling module's tests on the
// kernel and driver stand-ins.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <vector>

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

// The driver's command i as the target reads it: every 32-bit word swapped
// back from the host's order.
inline std::vector<uint8_t> TargetCommand(uint32_t i)
{
    uint32_t len = 0;
    const uint8_t* p = fakecrv_wmi_cmd(i, &len, nullptr);
    std::vector<uint8_t> b = p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>();
    for (size_t k = 0; k + 4 <= b.size(); k += 4) {
        std::swap(b[k], b[k + 3]);
        std::swap(b[k + 1], b[k + 2]);
    }
    return b;
}

// Samples a value (a list's length, a field) whenever interrupts go off
// and right before they come on again, so a test sees where the value
// changed: inside a section with interrupts disabled, or while they were on.
class IrqProbe {
public:
    explicit IrqProbe(std::function<long()> sample) : sample_(std::move(sample))
    {
        values_.push_back({0, sample_()});
        kshim_set_irq_hook(&IrqProbe::on_change, this);
    }
    ~IrqProbe() { kshim_set_irq_hook(nullptr, nullptr); }
    // Stops sampling; then: the value changed inside a section, and never
    // while interrupts were on.
    void finish()
    {
        kshim_set_irq_hook(nullptr, nullptr);
        values_.push_back({0, sample_()});
    }
    bool changed_inside() const
    {
        for (size_t i = 1; i < values_.size(); i++)
            if (values_[i - 1].off && !values_[i].off && values_[i - 1].v != values_[i].v)
                return true;
        return false;
    }
    bool changed_outside() const
    {
        for (size_t i = 1; i < values_.size(); i++)
            if (!(values_[i - 1].off && !values_[i].off) && values_[i - 1].v != values_[i].v)
                return true;
        return false;
    }
    size_t sections() const { return (values_.size() - 1) / 2; }

private:
    struct Sample {
        int off;
        long v;
    };
    static void on_change(void* arg, int off)
    {
        auto* p = static_cast<IrqProbe*>(arg);
        p->values_.push_back({off, p->sample_()});
    }
    std::function<long()> sample_;
    std::vector<Sample> values_;
};

}  // namespace vphtest
