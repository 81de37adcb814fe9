// Signal LED module on the kernel and driver stand-ins: load line, sysctl
// semantics, LED states across the thresholds, and unload (as rmmod does,
// through the stand-in's module unload).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fakecrv/fakecrv.h"
#include "kshim/kshim.h"

extern "C" int init_module(void);
extern "C" void cleanup_module(void);
extern "C" int gpio_led_set(int line, int mode, int state);

namespace {

const int kLineBase = 20;  // LED n is on GPIO line 20 + n

// Unloads the module as rmmod does: through the stand-in, which refuses
// while the module is referenced and runs the exit in a task of its own
// (waiting there for a sysctl handler still running). Nothing is running
// here: the unload ends at once.
void rmmod()
{
    EXPECT_EQ(kshim_module_refs(), 0u);
    EXPECT_EQ(kshim_delete_module(cleanup_module), 0);
    EXPECT_EQ(kshim_module_state(), 2);
}

// An unload started where a sysctl handler may sleep (its user copy):
// what the unload returned and what was seen right after it.
struct SleepingUnload {
    bool ran = false;
    int rc = -1, state = -1, entry = -1;
};
void unload_while_asleep(void* arg)
{
    kshim_set_might_sleep_hook(nullptr, nullptr);
    auto* u = static_cast<SleepingUnload*>(arg);
    u->ran = true;
    u->rc = kshim_delete_module(cleanup_module);
    u->state = kshim_module_state();
    u->entry = kshim_sysctl_exists("dev/signal-leds/timer");
}

class SignalLeds : public ::testing::Test {
protected:
    void SetUp() override { load(); }
    // A fresh kernel and driver, eight LEDs, the module loaded.
    void load()
    {
        kshim_reset();
        fakecrv_reset();
        set_board(8, {21, 22, 23, 24, 25, 26, 27, 28});
        ASSERT_EQ(init_module(), 0);
        loaded_ = true;
    }
    void TearDown() override
    {
        if (loaded_)
            rmmod();
        EXPECT_EQ(kshim_timers_pending(), 0u);
        EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
        EXPECT_EQ(kshim_alloc_outstanding(), 0);
    }
    void unload()
    {
        rmmod();
        loaded_ = false;
    }
    static void set_board(int count, std::vector<int32_t> lines)
    {
        kshim_board_set_leds(count, lines.data(), static_cast<uint32_t>(lines.size()));
    }
    // '1' on, '0' off, '-' never written, for LEDs 1 to 8.
    static std::string leds()
    {
        std::string s;
        for (int n = 1; n <= 8; n++) {
            int st = kshim_led_state(kLineBase + n);
            s += st < 0 ? '-' : static_cast<char>('0' + st);
        }
        return s;
    }
    static std::string read(const char* entry)
    {
        char out[256];
        std::string path = std::string("dev/signal-leds/") + entry;
        int32_t n = kshim_sysctl_read(path.c_str(), out, sizeof out);
        return n < 0 ? "ERR" + std::to_string(n) : std::string(out);
    }
    static int32_t write(const char* entry, const char* text)
    {
        std::string path = std::string("dev/signal-leds/") + entry;
        return kshim_sysctl_write(path.c_str(), text);
    }
    bool loaded_ = false;
};

TEST_F(SignalLeds, LoadRegistersEverythingAndPrintsItsLine)
{
    EXPECT_STREQ(kshim_printk_log(), "<6>signal-leds 1.2 loaded\n");
    ASSERT_EQ(fakecrv_led_hooks(), 1u);
    EXPECT_STREQ(fakecrv_led_hook_name(0), "SIGNAL LEDs");
    EXPECT_EQ(read("thresholds"), "10\t20\t30\t40\t50\t50\t50\t50\n");
    EXPECT_EQ(read("timer"), "0\n");
    EXPECT_EQ(read("signal"), "0\n");
    EXPECT_EQ(kshim_timers_pending(), 0u);
    EXPECT_EQ(kshim_led_writes(), 0u);
}

TEST_F(SignalLeds, Level46LightsLeds5To8AfterOneInterval)
{
    fakecrv_led_report(46);
    EXPECT_EQ(read("signal"), "50\n");
    EXPECT_EQ(read("timer"), "300\n");
    EXPECT_EQ(kshim_advance_ms(299), 0u);
    EXPECT_EQ(leds(), "--------");
    EXPECT_EQ(kshim_advance_ms(1), 1u);
    EXPECT_EQ(leds(), "00001111");
    EXPECT_EQ(kshim_led_last_mode(), 1);
    // Unchanged value: refreshes go on but touch no LED.
    uint32_t writes = kshim_led_writes();
    EXPECT_EQ(kshim_advance_ms(3000), 10u);
    EXPECT_EQ(kshim_led_writes(), writes);
}

TEST_F(SignalLeds, LedStatesAcrossEveryThreshold)
{
    struct { int level; const char* signal; const char* leds; } rows[] = {
        {86, "10", "11111111"},  {85, "11", "01111111"},  {76, "20", "01111111"},
        {75, "21", "00111111"},  {66, "30", "00111111"},  {65, "31", "00011111"},
        {56, "40", "00011111"},  {55, "41", "00001111"},  {46, "50", "00001111"},
        {45, "51", "00000000"},  {95, "1", "11111111"},   {96, "0", "00000000"},
        {97, "-1", "00000000"},  {90, "6", "11111111"},   {255, "-159", "00000000"},
        {1, "95", "00000000"},
    };
    for (const auto& r : rows) {
        fakecrv_led_report(static_cast<uint8_t>(r.level));
        EXPECT_EQ(read("signal"), std::string(r.signal) + "\n") << r.level;
        kshim_advance_ms(300);
        EXPECT_EQ(leds(), r.leds) << "level " << r.level;
    }
}

// One step of a sysctl/hook scenario.
struct Step {
    enum Kind { Level, Write, Advance, Blink, Driver, Check } kind;
    int value = 0;               // level, ms, blink flag; expected rc for Write
    const char* text = nullptr;  // value written, LEDs the driver sets, or expected "timer"
    const char* leds = nullptr;  // Check: expected LED states
    int pending = 0;             // Check: timer armed
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    const char* entry = "timer";  // what Write steps write
};

const Step::Kind L = Step::Level, W = Step::Write, A = Step::Advance, B = Step::Blink,
                 Drv = Step::Driver, C = Step::Check;

// Each scenario on a freshly loaded module.
void run_scenarios(const std::vector<Scenario>& scenarios)
{
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        rmmod();
        kshim_reset();
        fakecrv_reset();
        const int32_t lines[] = {21, 22, 23, 24, 25, 26, 27, 28};
        kshim_board_set_leds(8, lines, 8);
        ASSERT_EQ(init_module(), 0);
        int i = 0;
        for (const auto& st : sc.steps) {
            SCOPED_TRACE("step " + std::to_string(i++));
            switch (st.kind) {
            case Step::Level: fakecrv_led_report(static_cast<uint8_t>(st.value)); break;
            case Step::Advance: kshim_advance_ms(static_cast<uint32_t>(st.value)); break;
            case Step::Blink: fakecrv_set_led_blink(st.value); break;
            case Step::Driver:
                // the driver's own blink sets the LEDs as it likes
                for (int n = 1; n <= 8; n++)
                    gpio_led_set(kLineBase + n, 1, st.text[n - 1] == '1');
                break;
            case Step::Write:
                EXPECT_EQ(kshim_sysctl_write(
                              (std::string("dev/signal-leds/") + sc.entry).c_str(), st.text),
                          st.value);
                break;
            case Step::Check: {
                char out[64];
                ASSERT_GT(kshim_sysctl_read("dev/signal-leds/timer", out, sizeof out), 0);
                EXPECT_EQ(std::string(out), std::string(st.text) + "\n");
                std::string got;
                for (int n = 1; n <= 8; n++) {
                    int v = kshim_led_state(kLineBase + n);
                    got += v < 0 ? '-' : static_cast<char>('0' + v);
                }
                EXPECT_EQ(got, st.leds);
                EXPECT_EQ(kshim_timers_pending(), static_cast<uint32_t>(st.pending));
                break;
            }
            }
        }
    }
}

TEST_F(SignalLeds, TimerAndSignalSemantics)
{
    run_scenarios({
        {"level 0 darkens and stops; the next level restores the saved interval",
         {{W, 4, "500\n"}, {L, 46}, {A, 500}, {C, 0, "500", "00001111", 1},
          {L, 0}, {C, 0, "0", "00000000", 0},
          {L, 60}, {C, 0, "500", "00000000", 1},
          {A, 500}, {C, 0, "500", "00011111", 1}}},
        {"a negative timer freezes: the hook no longer restarts, LEDs stay",
         {{L, 46}, {A, 300}, {W, 3, "-1\n"}, {C, 0, "-1", "00001111", 1},
          {A, 300}, {C, 0, "-1", "00001111", 0},
          {L, 20}, {C, 0, "-1", "00001111", 0},
          {L, 0}, {C, 0, "-1", "00001111", 0},
          {W, 4, "200\n"}, {C, 0, "200", "00001111", 1},
          {A, 200}, {C, 0, "200", "00000000", 1}}},
        {"timer 0 written: the next refresh darkens and stops",
         {{L, 46}, {A, 300}, {W, 2, "0\n"}, {C, 0, "0", "00001111", 1},
          {A, 300}, {C, 0, "0", "00000000", 0},
          {L, 40}, {C, 0, "300", "00000000", 1}}},
        {"a positive timer write restarts with the new interval",
         {{L, 46}, {W, 5, "1000\n"}, {A, 999}, {C, 0, "1000", "--------", 1},
          {A, 1}, {C, 0, "1000", "00001111", 1}}},
        {"signal written directly is shown at the next refresh",
         {{L, 46}, {A, 300}, {W, 3, "15\n"}, {A, 300}, {C, 0, "300", "01111111", 1}},
         "signal"},
    });
}

// While the driver blinks the LEDs they are its own; once it stops they
// show the current level, or go dark when the link went away meanwhile.
TEST_F(SignalLeds, AfterABlinkTheLedsShowTheCurrentState)
{
    run_scenarios({
        {"level changes before a blink: shown once it ends",
         {{L, 86}, {A, 300}, {C, 0, "300", "11111111", 1},
          {L, 46}, {B, 1}, {A, 300}, {C, 0, "300", "11111111", 1},
          {B, 0}, {A, 300}, {C, 0, "300", "00001111", 1}}},
        {"level changes during a blink: shown once it ends",
         {{L, 86}, {A, 300}, {B, 1}, {Drv, 0, "10101010"}, {L, 46}, {A, 6000},
          {C, 0, "300", "10101010", 1},
          {B, 0}, {A, 300}, {C, 0, "300", "00001111", 1}}},
        {"first level during a blink: shown once it ends",
         {{B, 1}, {L, 46}, {A, 6000}, {C, 0, "300", "--------", 1},
          {B, 0}, {A, 300}, {C, 0, "300", "00001111", 1}}},
        {"unchanged level: the driver's pattern is replaced after the blink",
         {{L, 46}, {A, 300}, {B, 1}, {Drv, 0, "11110000"}, {A, 900},
          {C, 0, "300", "11110000", 1},
          {B, 0}, {A, 300}, {C, 0, "300", "00001111", 1},
          {Drv, 0, "11111111"}, {A, 300}, {C, 0, "300", "11111111", 1}}},
        {"level changes after a blink: shown at the next refresh",
         {{L, 46}, {A, 300}, {B, 1}, {A, 300}, {B, 0}, {A, 300},
          {C, 0, "300", "00001111", 1},
          {L, 66}, {A, 300}, {C, 0, "300", "00111111", 1}}},
        {"link lost during a blink: dark once it ends, then stopped",
         {{L, 46}, {A, 300}, {B, 1}, {Drv, 0, "11111111"}, {L, 0},
          {C, 0, "0", "11111111", 1},
          {A, 6000}, {C, 0, "0", "11111111", 1},
          {B, 0}, {A, 300}, {C, 0, "0", "00000000", 0},
          {A, 6000}, {C, 0, "0", "00000000", 0},
          {L, 46}, {A, 300}, {C, 0, "300", "00001111", 1}}},
        {"link lost and back during a blink: the level after it",
         {{W, 4, "200\n"}, {L, 46}, {A, 200}, {B, 1}, {L, 0}, {A, 600},
          {L, 66}, {A, 600}, {C, 0, "200", "00001111", 1},
          {B, 0}, {A, 200}, {C, 0, "200", "00111111", 1}}},
        {"timer 0 written during a blink: dark once it ends",
         {{L, 46}, {A, 300}, {B, 1}, {W, 2, "0\n"}, {A, 900},
          {C, 0, "0", "00001111", 1},
          {B, 0}, {A, 300}, {C, 0, "0", "00000000", 0}}},
        {"frozen by the user during a blink: left alone",
         {{L, 46}, {A, 300}, {B, 1}, {Drv, 0, "11111111"}, {W, 3, "-1\n"}, {A, 300},
          {B, 0}, {A, 3000}, {C, 0, "-1", "11111111", 0}}},
    });
}

TEST_F(SignalLeds, BoardLayoutLimitsWhichLedsAreTouched)
{
    // LED 3 absent, four LEDs counted: refresh walks all eight lines,
    // all-off only the counted ones.
    unload();
    kshim_reset();
    fakecrv_reset();
    set_board(4, {21, 22, -1, 24, 25, 26, 27, 28});
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
    fakecrv_led_report(95);
    kshim_advance_ms(300);
    EXPECT_EQ(leds(), "11-11111");
    fakecrv_led_report(0);
    EXPECT_EQ(leds(), "00-01111");

    struct { const char* name; int absent, drop_count, drop_line; } variants[] = {
        {"no board", 1, 0, 0}, {"no LED count", 0, 1, 0}, {"no LED line", 0, 0, 1}};
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        unload();
        kshim_reset();
        fakecrv_reset();
        if (v.absent)
            kshim_board_set_absent();
        kshim_board_drop_callbacks(v.drop_count, v.drop_line);
        ASSERT_EQ(init_module(), 0);
        loaded_ = true;
        fakecrv_led_report(46);
        kshim_advance_ms(300);
        fakecrv_led_report(0);
        EXPECT_EQ(kshim_led_writes(), 0u);
    }
}

TEST_F(SignalLeds, SysctlWritesAreParsedBoundedAndFaultsGiveEfault)
{
    EXPECT_EQ(write("thresholds", "5 15 25\n"), 8);
    EXPECT_EQ(read("thresholds"), "5\t15\t25\t40\t50\t50\t50\t50\n");
    // Nine values: eight are taken, the rest is left unread.
    EXPECT_EQ(write("thresholds", "1 2 3 4 5 6 7 8 9\n"), 16);
    EXPECT_EQ(read("thresholds"), "1\t2\t3\t4\t5\t6\t7\t8\n");
    EXPECT_EQ(write("thresholds", "abc\n"), -EINVAL);
    EXPECT_EQ(write("timer", "fast\n"), -EINVAL);
    EXPECT_EQ(read("timer"), "0\n");
    EXPECT_EQ(kshim_timers_pending(), 0u);

    const char* entries[] = {"thresholds", "timer", "signal"};
    for (const char* e : entries) {
        for (uint32_t k = 0; k < 3; k++) {
            kshim_user_fault_after(k);
            EXPECT_EQ(write(e, "77 \n"), -EFAULT) << e << " " << k;
            kshim_user_faults_off();
        }
        char out[64];
        kshim_user_fault_after(0);
        EXPECT_EQ(kshim_sysctl_read((std::string("dev/signal-leds/") + e).c_str(), out,
                                    sizeof out), -EFAULT) << e;
        kshim_user_faults_off();
    }
    // A failed "timer" write starts nothing.
    EXPECT_EQ(kshim_timers_pending(), 0u);
}

TEST_F(SignalLeds, UnloadLeavesNoTimerBehind)
{
    // Once the timer is deleted synchronously unload waits for nothing, not
    // even for the longest interval a user can set (24.8 days).
    struct { const char* name; const char* timer; const char* leds; } rows[] = {
        {"running", nullptr, "00000000"},
        {"running at 700 ms", "700\n", "00000000"},
        {"running at the longest interval", "2147483647\n", "00000000"},
        {"stopped by the hook", "0\n", "00000000"},
        {"frozen by the user", "-1\n", "00001111"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (!loaded_)
            load();
        fakecrv_led_report(46);
        kshim_advance_ms(300);
        ASSERT_EQ(leds(), "00001111");
        if (r.timer) {
            ASSERT_GT(write("timer", r.timer), 0);
        }
        bool armed = kshim_timers_pending() == 1;

        unload();
        EXPECT_EQ(kshim_sleep_calls(), 0u);
        EXPECT_EQ(kshim_slept_ms(), 0u);

        // The driver keeps reporting and a user writes "timer": nothing
        // reaches the module any more.
        EXPECT_EQ(fakecrv_led_report(0), 0u);
        EXPECT_EQ(fakecrv_led_report(30), 0u);
        EXPECT_EQ(kshim_sysctl_write("dev/signal-leds/timer", "100\n"), -ENOENT);

        EXPECT_TRUE(armed || std::string(r.name) != "running");
        EXPECT_EQ(kshim_timers_pending(), 0u);
        EXPECT_EQ(fakecrv_led_hooks(), 0u);
        EXPECT_FALSE(kshim_sysctl_exists("dev/signal-leds"));
        EXPECT_EQ(leds(), r.leds);
        uint32_t fired = kshim_timers_fired();
        EXPECT_EQ(kshim_advance_ms(60000), 0u);
        EXPECT_EQ(kshim_timers_fired(), fired);
    }
}

// An unload while a sysctl write sleeps in its user copy waits, as a
// kernel's does, in unregister_sysctl_table until the handler returns; the
// write goes through (a "timer" write even arms the timer), and the unload
// then ends clean: no timer, no hook, no entry, the LEDs off.
TEST_F(SignalLeds, UnloadWaitsForASleepingSysctlWrite)
{
    struct { const char* entry; const char* text; } rows[] = {
        {"timer", "500\n"}, {"timer", "-1\n"}, {"thresholds", "5 15 25\n"}, {"signal", "20\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.entry) + " " + r.text);
        if (!loaded_)
            load();
        fakecrv_led_report(46);
        kshim_advance_ms(300);
        ASSERT_EQ(leds(), "00001111");
        SleepingUnload u;
        kshim_set_might_sleep_hook(unload_while_asleep, &u);
        EXPECT_EQ(write(r.entry, r.text), (int32_t)strlen(r.text));
        loaded_ = false;
        EXPECT_TRUE(u.ran) << "the write did not sleep";
        EXPECT_EQ(u.rc, 1) << "the unload did not wait for the handler";
        EXPECT_EQ(u.state, 1);
        EXPECT_EQ(u.entry, 0) << "an entry being unregistered is still found";
        EXPECT_EQ(kshim_module_state(), 2) << "the unload did not end after the handler";
        EXPECT_EQ(kshim_timers_pending(), 0u);
        EXPECT_EQ(fakecrv_led_hooks(), 0u);
        EXPECT_EQ(kshim_sysctl_tables(), 0u);
        EXPECT_EQ(leds(), "00000000");
        EXPECT_EQ(kshim_advance_ms(60000), 0u);
        EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
        EXPECT_EQ(kshim_alloc_outstanding(), 0);
    }
}

void write_timer_500(void* arg)
{
    *static_cast<int32_t*>(arg) = kshim_sysctl_write("dev/signal-leds/timer", "500\n");
}

TEST_F(SignalLeds, FailedHookRegistrationFailsTheLoad)
{
    unload();
    kshim_reset();
    fakecrv_reset();
    fakecrv_led_register_fails(-EBUSY);
    // A user writes "timer" as soon as the entry appears, before the
    // registration of the LED hook fails.
    int32_t written = 0;
    kshim_set_sysctl_register_hook(write_timer_500, &written);
    EXPECT_EQ(init_module(), -EBUSY);
    kshim_set_sysctl_register_hook(nullptr, nullptr);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(kshim_timers_pending(), 0u);
    EXPECT_EQ(kshim_advance_ms(1000), 0u);
    EXPECT_FALSE(kshim_sysctl_exists("dev/signal-leds/timer"));
    EXPECT_EQ(std::string(kshim_printk_log()).find("loaded"), std::string::npos);
    EXPECT_EQ(kshim_alloc_outstanding(), 0);
}

}  // namespace
