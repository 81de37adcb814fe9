// The kernel stand-in's own behaviour: timer order and wrap, sleeps, the
// integer-vector and string sysctl handlers, user-copy faults, proc,
// character devices, interrupt state and calls that may sleep.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "kshim/kshim.h"
#include "kshim_test_helpers.h"

namespace {

class Kshim : public ::testing::Test {
protected:
    // The timers are set up after the reset, so that nothing done here is wiped out again.
    void SetUp() override
    {
        kshim_reset();
        kt_timers_init();
    }
    // A test that provokes a bug on purpose has to call kshim_reset before it ends, or this check
    // fails it.
    void TearDown() override { EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug(); }

    std::vector<int> fired()
    {
        int buf[64];
        int n = kt_fired(buf, 64);
        // The returned count is clipped to the buffer size, so the vector never reads past buf.
        return std::vector<int>(buf, buf + std::min(n, 64));
    }
    std::string read(const char* path)
    {
        char out[512];
        int32_t n = kshim_sysctl_read(path, out, sizeof out);
        // Turns an error into text that no entry yields here, so one string comparison covers both
        // cases: -ENOENT becomes "ERR-2".
        return n < 0 ? "ERR" + std::to_string(n) : std::string(out);
    }
};

// Timers 1 and 3 share the expiry 10 and must fire in the order they were armed, before 2 at 20
// and 0 at 30.
TEST_F(Kshim, TimersFireInExpiryOrderTiesInArmingOrder)
{
    kt_timer_arm(0, 30);
    kt_timer_arm(1, 10);
    kt_timer_arm(2, 20);
    kt_timer_arm(3, 10);
    EXPECT_EQ(kshim_timers_pending(), 4u);
    // Stops one tick short of the earliest expiry; the 21 ms that follow end exactly on the last
    // one at 30.
    EXPECT_EQ(kshim_advance_ms(9), 0u);
    EXPECT_EQ(kshim_advance_ms(21), 4u);
    EXPECT_EQ(fired(), (std::vector<int>{1, 3, 2, 0}));
    EXPECT_EQ(kshim_timers_pending(), 0u);
}

TEST_F(Kshim, ModAndDelReportWhetherTheTimerWasPending)
{
    EXPECT_EQ(kt_timer_del(0), 0);
    // Arms an idle timer, hence 0; the next call finds it pending and returns 1.
    EXPECT_EQ(kt_timer_mod(0, 5), 0);
    EXPECT_EQ(kt_timer_mod(0, 50), 1);  // moved later
    // Passes the old expiry of 5, which shows that the timer was moved and not armed twice.
    EXPECT_EQ(kshim_advance_ms(10), 0u);
    EXPECT_EQ(kt_timer_del(0), 1);
    EXPECT_EQ(kt_timer_pending(0), 0);
    // Runs past the expiry of 50 to show that the deleted timer stays silent.
    EXPECT_EQ(kshim_advance_ms(100), 0u);
}

TEST_F(Kshim, TimerRearmedForNowFiresOnTheNextTick)
{
    // Three re-armings after the first firing make four in all, one per tick.
    kt_set_rearm(3);
    kt_timer_arm(7, 1);
    EXPECT_EQ(kshim_advance_ms(1), 1u);
    EXPECT_EQ(kshim_advance_ms(1), 1u);
    // Ten ticks give only the two firings that are left, which also shows the re-arming ends.
    EXPECT_EQ(kshim_advance_ms(10), 2u);
    EXPECT_EQ(fired(), (std::vector<int>{7, 7, 7, 7}));
}

TEST_F(Kshim, TickCounterWrapsAndTimeAfterFollowsIt)
{
    // A fresh kernel is 300 s from the 32-bit wrap.
    EXPECT_EQ(kshim_jiffies(), (unsigned long)(unsigned int)(-300 * 1000));
    // Close enough to the top that top + 10 wraps round to 5.
    const unsigned long top = ULONG_MAX - 4;
    // Pairs on both sides of the wrap. The last two rows swap the same values, so a plain
    // comparison of the numbers would get both wrong.
    struct { unsigned long a, b; int after, after_eq; } cases[] = {
        {top + 10, top, 1, 1},   // wrapped past zero, still after
        {top, top + 10, 0, 0},
        {top, top, 0, 1},
        {5, ULONG_MAX, 1, 1},
        {ULONG_MAX, 5, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kt_time_after(c.a, c.b), c.after) << c.a << " " << c.b;
        EXPECT_EQ(kt_time_after_eq(c.a, c.b), c.after_eq) << c.a << " " << c.b;
    }
    kshim_set_jiffies(top);
    kt_timer_arm(0, 10);  // expires at 5, past the wrap
    EXPECT_EQ(kshim_advance_ms(9), 0u);
    // Nine ticks from ULONG_MAX - 4 lead past zero to 4, one short of the expiry.
    EXPECT_EQ(kt_jiffies(), 4ul);
    EXPECT_EQ(kshim_advance_ms(1), 1u);
}

static int sleep_hook_calls;
static void count_sleep(void*) { sleep_hook_calls++; }

TEST_F(Kshim, MsleepLetsTimeRunAndOtherContextsIn)
{
    sleep_hook_calls = 0;
    kshim_set_sleep_hook(count_sleep, nullptr);
    // Due at the length of the sleep, so it fires only if msleep runs the timers while time
    // passes.
    kt_timer_arm(0, 100);
    unsigned long before = kshim_jiffies();
    kt_sleep(100);
    EXPECT_EQ(sleep_hook_calls, 1);
    // The unsigned difference is right even across a wrap. It is at least 100 rather than equal,
    // because msleep adds one tick for the partial one at the start.
    EXPECT_GE(kshim_jiffies() - before, 100ul);
    EXPECT_EQ(fired(), (std::vector<int>{0}));
    // Counts the milliseconds asked for, not the ticks that went by.
    EXPECT_EQ(kshim_slept_ms(), 100u);
    EXPECT_EQ(kshim_sleep_calls(), 1u);
}

TEST_F(Kshim, IntegerVectorWritesAndReads)
{
    ASSERT_TRUE(kt_sysctl_register());
    // The rows build on each other: the vector is not cleared in between, so values a row leaves
    // alone are those of the row before. Changing the order changes the expected numbers.
    struct Case {
        const char* text;
        int32_t rc;  // bytes taken or -errno
        int v0, v1, v2;
    } cases[] = {
        {"1 2 3\n", 6, 1, 2, 3},
        {"0x10 010 -5", 11, 16, 8, -5},
        {"  7\t8\n", 6, 7, 8, -5},           // fewer values keep the rest
        {"4294967295", 10, -1, 8, -5},       // wraps to 32 bits
        {"2147483648", 10, INT_MIN, 8, -5},
        {"9 9 9 9 9\n", 6, 9, 9, 9},         // three slots: stops after them
        {"1 x", 2, 1, 9, 9},                  // stored up to the bad word
        {"x", -EINVAL, 1, 9, 9},
        {"5x", -EINVAL, 1, 9, 9},
        {"-", -EINVAL, 1, 9, 9},
        {"- 5", -EINVAL, 1, 9, 9},
        {"12345678901234567890123456", -EINVAL, 1, 9, 9},
        {"", 0, 1, 9, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kshim_sysctl_write("dev/kt/vec", c.text), c.rc) << c.text;
        EXPECT_EQ(kt_vec[0], c.v0) << c.text;
        EXPECT_EQ(kt_vec[1], c.v1) << c.text;
        EXPECT_EQ(kt_vec[2], c.v2) << c.text;
        // The entry covers three ints; the fourth is a guard that must stay 0 even when five
        // numbers are written.
        EXPECT_EQ(kt_vec[3], 0) << "written past the entry's size: " << c.text;
    }
    kt_vec[0] = -3; kt_vec[1] = 0; kt_vec[2] = 2147483647;
    EXPECT_EQ(read("dev/kt/vec"), "-3\t0\t2147483647\n");
    // A short buffer truncates; the next read is at the end.
    char small[4];
    // Three characters and the terminator fill the buffer, so the second value is cut after its
    // tab.
    EXPECT_EQ(kshim_sysctl_read("dev/kt/vec", small, sizeof small), 3);
    EXPECT_STREQ(small, "-3\t");
}

TEST_F(Kshim, MinMaxRejectsValuesOutOfRange)
{
    ASSERT_TRUE(kt_sysctl_register());
    // The value 5 is accepted and has to survive the two refused writes, since a value out of
    // range is never stored.
    EXPECT_EQ(kshim_sysctl_write("dev/kt/mm", "5"), 1);
    EXPECT_EQ(kt_mm, 5);
    EXPECT_EQ(kshim_sysctl_write("dev/kt/mm", "6"), -EINVAL);
    EXPECT_EQ(kshim_sysctl_write("dev/kt/mm", "-6"), -EINVAL);
    EXPECT_EQ(kt_mm, 5);
}

TEST_F(Kshim, StringEntriesStopAtNewlineAndAreBounded)
{
    ASSERT_TRUE(kt_sysctl_register());
    // All 7 bytes are reported as taken although only the 3 before the newline are stored.
    EXPECT_EQ(kshim_sysctl_write("dev/kt/str", "abc\ndef"), 7);
    EXPECT_STREQ(kt_str, "abc");
    EXPECT_EQ(read("dev/kt/str"), "abc\n");
    // The return value gives no hint of the cut: 10 bytes are taken and 7 kept.
    EXPECT_EQ(kshim_sysctl_write("dev/kt/str", "0123456789"), 10);
    EXPECT_STREQ(kt_str, "0123456");  // 8 bytes with the terminator
    EXPECT_EQ(read("dev/kt/str"), "0123456\n");
}

TEST_F(Kshim, EveryFailedUserCopyGivesEfault)
{
    ASSERT_TRUE(kt_sysctl_register());
    const char* paths[] = {"dev/kt/vec", "dev/kt/str"};
    for (const char* path : paths) {
        // Count the accesses of a clean write, then fail each one in turn.
        uint32_t before = kshim_user_accesses();
        ASSERT_GT(kshim_sysctl_write(path, "11 22 33\n"), 0);
        // The number of accesses is measured, not written down, so the loop follows the handler if
        // it reads differently. For the string entry it is 10: nine single characters and one
        // block copy.
        uint32_t n = kshim_user_accesses() - before;
        ASSERT_GT(n, 0u);
        for (uint32_t k = 0; k < n; k++) {
            kshim_user_fault_after(k);
            // With k accesses allowed, the one after them fails, so each position in the write is
            // tried once, the last included.
            EXPECT_EQ(kshim_sysctl_write(path, "11 22 33\n"), -EFAULT) << path << " " << k;
            kshim_user_faults_off();
        }
        char out[64];
        // Fails the first access, the copy of the value into the caller's buffer.
        kshim_user_fault_after(0);
        EXPECT_EQ(kshim_sysctl_read(path, out, sizeof out), -EFAULT) << path;
        kshim_user_faults_off();
    }
    int c = 0;
    // No faults are armed here; the NULL address alone makes the access fail.
    EXPECT_EQ(kt_get_user_char(nullptr, &c), -EFAULT);
}

TEST_F(Kshim, RegistryPathsModesAndDuplicates)
{
    // Before registration the path does not exist at all, which is a different error from the
    // directory and mode errors below.
    EXPECT_EQ(kshim_sysctl_write("dev/kt/vec", "1"), -ENOENT);
    ASSERT_TRUE(kt_sysctl_register());
    EXPECT_TRUE(kshim_sysctl_exists("dev/kt"));
    EXPECT_EQ(kshim_sysctl_write("dev/kt", "1"), -EISDIR);
    EXPECT_EQ(kshim_sysctl_write("dev/kt/ro", "1"), -EPERM);
    kt_ro = 42;
    EXPECT_EQ(read("dev/kt/ro"), "42\n");
    // The refused table must leave no header behind, so the count stays at one.
    EXPECT_FALSE(kt_sysctl_register_duplicate());
    EXPECT_EQ(kshim_sysctl_tables(), 1u);
    kt_sysctl_unregister();
    EXPECT_FALSE(kshim_sysctl_exists("dev/kt/vec"));
    // The header is the only allocation of a registration, and unregistering has to give it back.
    EXPECT_EQ(kshim_alloc_outstanding(), 0);
}

// Tables as many as are made (a module registers one per radio), each
// found, and all gone after their unregistration.
TEST_F(Kshim, AnyNumberOfSysctlTables)
{
    // All 300 tables share the directory kt_many, so a lookup has to go on past tables that have
    // the directory but not the entry.
    EXPECT_EQ(kt_sysctl_register_many(300), 300);
    EXPECT_EQ(kshim_sysctl_tables(), 300u);
    for (int i : {0, 63, 64, 65, 299}) {
        std::string p = "kt_many/e" + std::to_string(i);
        // Each entry gets its own value, for example 897 for 299, so that reading from the wrong
        // table would show. The return value is the number of digits written.
        EXPECT_EQ(kshim_sysctl_write(p.c_str(), std::to_string(i * 3).c_str()), (int)std::to_string(i * 3).size()) << i;
        char out[32];
        EXPECT_GT(kshim_sysctl_read(p.c_str(), out, sizeof out), 0);
        EXPECT_EQ(std::string(out), std::to_string(i * 3) + "\n") << i;
    }
    // The path must be gone together with the last table that held it.
    kt_sysctl_unregister_many();
    EXPECT_EQ(kshim_sysctl_tables(), 0u);
    EXPECT_FALSE(kshim_sysctl_exists("kt_many/e0"));
    EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
}

// An open file holds a reference to the module of its file_operations.
TEST_F(Kshim, OpenFilesHoldTheModule)
{
    ASSERT_EQ(kt_chrdev_setup(240), 0);
    int err = -1;
    kshim_file* a = kshim_chrdev_open(240, 1, &err);
    kshim_file* b = kshim_chrdev_open(240, 2, &err);
    ASSERT_TRUE(a && b);
    // One reference per open file, even though both belong to the same device.
    EXPECT_EQ(kshim_module_refs(), 2u);
    // Static, because the lambda is passed as a plain function pointer and so cannot capture a
    // local. It is set to 0 separately in case the test runs more than once in a process.
    static int exits;
    exits = 0;
    auto exit_fn = [] { exits++; };
    EXPECT_EQ(kshim_delete_module(exit_fn), -EWOULDBLOCK);
    kshim_chrdev_release(a);
    // One file is still open, and a single reference is enough to refuse.
    EXPECT_EQ(kshim_delete_module(exit_fn), -EWOULDBLOCK);
    kshim_chrdev_release(b);
    EXPECT_EQ(kshim_module_refs(), 0u);
    // The two refused attempts must not have run the exit function.
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(kshim_delete_module(exit_fn), 0);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(kshim_module_state(), 2);
    // The device is still set up at this point; the open fails because the module is gone.
    EXPECT_FALSE(kshim_chrdev_open(240, 1, &err));
    EXPECT_EQ(err, -ENXIO);
    kt_chrdev_teardown(240);
    EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
}

TEST_F(Kshim, ProcEntriesAndCharacterDevices)
{
    ASSERT_TRUE(kt_proc_setup());
    char out[256];
    // Three lines of 7 bytes each, newline included.
    EXPECT_EQ(kshim_proc_read("net/kt_dir/lines", out, sizeof out), 21);
    EXPECT_STREQ(out, "line 0\nline 1\nline 2\n");
    kt_proc_teardown();
    // The directory itself has to be gone, not only the entry in it.
    EXPECT_FALSE(kshim_proc_exists("net/kt_dir"));

    ASSERT_EQ(kt_chrdev_setup(190), 0);
    // Minor 3 is inside the region and 4 is the first one outside.
    EXPECT_TRUE(kshim_chrdev_region_taken(190, 3));
    EXPECT_FALSE(kshim_chrdev_region_taken(190, 4));
    // A major that is already taken is refused, and the first device keeps working below.
    EXPECT_EQ(kt_chrdev_setup(190), -EBUSY);
    int err = 0;
    EXPECT_EQ(kshim_chrdev_open(190, 9, &err), nullptr);
    EXPECT_EQ(err, -ENXIO);
    kshim_file* f = kshim_chrdev_open(190, 2, &err);
    ASSERT_NE(f, nullptr);
    int v = 40;
    // The argument is the address of v as an integer; the command reads 40 through it and writes
    // back 42.
    EXPECT_EQ(kshim_chrdev_ioctl(f, 1, reinterpret_cast<uintptr_t>(&v)), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(kshim_chrdev_ioctl(f, 2, 0), -ENOTTY);
    kshim_user_fault_after(0);
    // The armed fault hits the command's first user access, and the error has to reach the caller
    // unchanged.
    EXPECT_EQ(kshim_chrdev_ioctl(f, 1, reinterpret_cast<uintptr_t>(&v)), -EFAULT);
    kshim_user_faults_off();
    EXPECT_EQ(kshim_chrdev_release(f), 0);
    kt_chrdev_teardown(190);
    EXPECT_FALSE(kshim_chrdev_region_taken(190, 0));
}

TEST_F(Kshim, InterruptStateNestsAndIsCounted)
{
    EXPECT_EQ(kshim_irqs_off(), 0);
    EXPECT_TRUE(kt_irq_nested());
    // Both the outer and the nested save are counted, although only the outer one changes the
    // state.
    EXPECT_EQ(kshim_irq_saves(), 2u);
    EXPECT_EQ(kshim_irqs_off(), 0);
}

// A page fault or an allocation that waits lets other contexts run;
// with interrupts disabled such a call is a bug and runs nothing.
static int might_sleep_calls;
static void count_might_sleep(void*) { might_sleep_calls++; }

TEST_F(Kshim, CallsThatMaySleepLetOtherContextsIn)
{
    might_sleep_calls = 0;
    kshim_set_might_sleep_hook(count_might_sleep, nullptr);
    const char text[] = "x";
    int c = 0;
    // Gives the expected number of hook calls per action: one for each that may sleep, none for
    // the atomic ones. Each allocation is freed at once so that no row affects the next.
    struct Case {
        const char* what;
        std::function<void()> call;
        int calls;
    } cases[] = {
        {"get_user", [&] { EXPECT_EQ(kt_get_user_char(text, &c), 0); }, 1},
        {"kmalloc GFP_KERNEL", [] { kt_kfree(kt_kmalloc(8)); }, 1},
        {"kzalloc GFP_KERNEL", [] { kt_kfree(kt_kzalloc(8)); }, 1},
        {"vmalloc", [] { kt_vfree(kt_vmalloc(8)); }, 1},
        {"kmalloc GFP_ATOMIC", [] { kt_kfree(kt_kmalloc_atomic(8)); }, 0},
        {"page GFP_ATOMIC", [] { kt_free_page(kt_page()); }, 0},
    };
    for (const auto& k : cases) {
        might_sleep_calls = 0;
        k.call();
        EXPECT_EQ(might_sleep_calls, k.calls) << k.what;
    }
    // a sysctl write reads user memory: one call per access
    ASSERT_TRUE(kt_sysctl_register());
    uint32_t before = kshim_user_accesses();
    might_sleep_calls = 0;
    ASSERT_GT(kshim_sysctl_write("dev/kt/vec", "1 2"), 0);
    // Holds for any number of accesses; the check after it rules out that both sides are 0.
    EXPECT_EQ(static_cast<uint32_t>(might_sleep_calls), kshim_user_accesses() - before);
    EXPECT_GT(might_sleep_calls, 0);

    might_sleep_calls = 0;
    // The read itself still succeeds. What changes is that the hook is not called and a bug is
    // recorded.
    EXPECT_EQ(kt_get_user_char_irqs_off(text, &c), 0);
    EXPECT_EQ(might_sleep_calls, 0);
    EXPECT_EQ(kshim_bug_count(), 1u);
    EXPECT_NE(std::string(kshim_last_bug()).find("interrupts disabled"), std::string::npos);
    kt_sysctl_unregister();
    // Clears the bug provoked above, which TearDown would otherwise report as a failure.
    kshim_reset();
}

static std::vector<int> irq_changes;
static void record_irq(void*, int off) { irq_changes.push_back(off); }

TEST_F(Kshim, InterruptHookSeesOnlyTheOuterChanges)
{
    irq_changes.clear();
    kshim_set_irq_hook(record_irq, nullptr);
    EXPECT_TRUE(kt_irq_nested());
    // Two nested saves and restores give a single change to off and a single change back.
    EXPECT_EQ(irq_changes, (std::vector<int>{1, 0}));
    kshim_set_irq_hook(nullptr, nullptr);
    EXPECT_TRUE(kt_irq_nested());
    // The second nested run happens without a hook, so the two recorded changes stay the only
    // ones.
    EXPECT_EQ(irq_changes.size(), 2u);
}

TEST_F(Kshim, PagesAllocationsAndInjectedFailures)
{
    unsigned long p = kt_page();
    ASSERT_NE(p, 0ul);
    EXPECT_EQ(p % 4096, 0ul);
    void* z = kt_kzalloc(64);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(z)[63], 0);
    // One page and one kzalloc block: both kinds share the counter.
    EXPECT_EQ(kshim_alloc_outstanding(), 2);
    // The kmalloc after this uses up the single allowed success, and the two allocations that
    // follow it fail.
    kshim_alloc_fail_after(1);
    void* a = kt_kmalloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(kt_kmalloc(8), nullptr);
    // Pages obey the same countdown as kmalloc, and the failure lasts until it is switched off.
    EXPECT_EQ(kt_page(), 0ul);
    kshim_alloc_faults_off();
    kt_kfree(a);
    kt_kfree(z);
    kt_free_page(p);
    // The failed allocations were never counted, so freeing the three real ones brings the count
    // to exactly 0.
    EXPECT_EQ(kshim_alloc_outstanding(), 0);
}

TEST_F(Kshim, RandomBytesRepeatForASeed)
{
    unsigned char a[16], b[16];
    kshim_random_seed(7);
    kt_random(a, sizeof a);
    kshim_random_seed(7);
    kt_random(b, sizeof b);
    EXPECT_EQ(std::string(a, a + 16), std::string(b, b + 16));
    // Drawn without a new seed, so the sequence goes on and must differ from its first 16 bytes.
    kt_random(b, sizeof b);
    EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

TEST_F(Kshim, BoardLayoutAndRecordedLines)
{
    const int32_t lines[] = {9, -1, 4};
    kshim_board_set_leds(3, lines, 3);
    EXPECT_EQ(kt_board_led_count(), 3);
    EXPECT_EQ(kt_board_led_line(1), 9);
    EXPECT_EQ(kt_board_led_line(2), -1);
    EXPECT_EQ(kt_board_led_line(4), -1);
    kshim_board_drop_callbacks(0, 1);
    // The helper's answer once the callback is dropped is -100, distinct from the -1 of an LED
    // without a line.
    EXPECT_EQ(kt_board_led_line(1), -100);
    kshim_board_set_absent();
    EXPECT_EQ(kt_board_led_count(), -100);
    // A line nobody has driven yet reads -1, so it can be told from one driven to 0.
    EXPECT_EQ(kshim_gpio_value(11), -1);
    kt_gpio(11, 1);
    EXPECT_EQ(kshim_gpio_direction(11), 1);
    EXPECT_EQ(kshim_gpio_value(11), 1);
}

}  // namespace
