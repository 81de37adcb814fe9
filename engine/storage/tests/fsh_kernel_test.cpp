// Flash file system on the kernel: the lock between tasks and the
// "FlashFlush" thread of deferred flushing.
#include <sched.h>

#include <atomic>

#include "fsh_fixture.h"
#include "storage_kernel.h"

using namespace fshtest;
using namespace stktest;

namespace {

QPOS_TASK tHolder, tReader, tOwner;
std::vector<std::string> g_log;
FSH_FILE_HANDLE* g_handle;
FSH_CONFIGURATION* g_cfg;
bool g_done;

std::atomic<int> g_passes, g_passEnds;

void count_pass() { g_passes.fetch_add(1); }

// On "FlashFlush": holds the end of its first pass until the stop is asked,
// so that the stop lands after the pass's flush and before the thread looks
// for it again.
void hold_first_pass_end() {
    if (g_passEnds.fetch_add(1) != 0) return;
    while (__atomic_load_n(&HOSTFS_data.stopFlag, __ATOMIC_ACQUIRE) == 0) sched_yield();
}

// Opens the file system, formatting the image first when it has none.
int init_formatted() {
    int r = FSH_Init(g_cfg);
    if (r != 0) {
        FSH_Format(0, 0);
        r = FSH_Init(g_cfg);
    }
    return r;
}

void write77(uint16_t last) {
    FSH_FILE_HANDLE* h = nullptr;
    FSH_Open(0, 77, FSH_MODE_W, &h);
    uint16_t v[3] = {7, 8, last};
    FSH_Write(0, v, 3, h);
    FSH_Close(0, h);
}

void holder() {
    fshsys_lock(0, 0);
    g_log.push_back("held");
    QPOS_WaitSignal(0x0001);
    g_log.push_back("release");
    fshsys_unlock();
}

void reader() {
    uint16_t w = 0;
    g_log.push_back("nowait " + std::to_string(FSH_Read(FSH_FLAG_NOWAIT, &w, 1, g_handle)));
    g_log.push_back("status " + std::to_string(FSH_SystemStatus(FSH_FLAG_NOWAIT, 0)));
    QPOS_SetSignal(&tHolder, 0x0001);  // the holder runs first (higher) and lets go
    int n = FSH_Read(0, &w, 1, g_handle);
    g_log.push_back("wait " + std::to_string(n) + " " + std::to_string(w));
    g_done = true;
}

}  // namespace

class FshKernel : public FshTest {
protected:
    void SetUp() override {
        FshTest::SetUp();
        g_log.clear();
        g_done = false;
        g_cfg = &cfg;
    }
    void TearDown() override {
        FSH_DeInit();
        fshsys_flushPassHook = nullptr;
        fshsys_flushPassEndHook = nullptr;
        kernel_stop();
        FshTest::TearDown();
    }
};

TEST_F(FshKernel, BusyLockGivesMinus52WithNoWaitAndWaitsOtherwise) {
    start(1);
    put(60, {42});
    ASSERT_EQ(FSH_Open(0, 60, FSH_MODE_R, &g_handle), 0);
    kernel_start([] {
        QPOS_CreateTask(&tHolder, "Holder", holder, 50, 0);
        QPOS_CreateTask(&tReader, "Reader", reader, 40, 0);
    });
    ASSERT_TRUE(kernel_run_until([] { return g_done; }));
    EXPECT_EQ(g_log, (std::vector<std::string>{"held", "nowait -52", "status -52", "release", "wait 1 42"}));
    FSH_Close(0, g_handle);
}

TEST_F(FshKernel, DeferredFlushRunsOnTheFlashFlushThread) {
    configure(1, 30);
    kernel_start([] {
        QPOS_CreateTask(&tOwner, "Owner", [] {
            g_log.push_back("init " + std::to_string(init_formatted()));
            FSH_FILE_HANDLE* h = nullptr;
            FSH_Open(0, 77, FSH_MODE_W, &h);
            uint16_t v[3] = {7, 8, 9};
            FSH_Write(0, v, 3, h);
            FSH_Close(0, h);
            g_log.push_back(vrtest::read_file(path1()).find('\x5a') == 0 ? "on disk" : "not on disk");
            FSH_Flush();  // the thread writes, this task waits for 0x4000
            g_log.push_back(vrtest::read_file(path1()).find('\x5a') == 0 ? "on disk" : "not on disk");
            v[2] = 10;
            FSH_Open(0, 77, FSH_MODE_W, &h);
            FSH_Write(0, v, 3, h);
            FSH_Close(0, h);
            FSH_DeInit();  // the last flush, then the thread ends
            g_log.push_back("stopped " + std::to_string(HOSTFS_data.stopFlag));
            g_done = true;
        }, 39, 0);
    });
    ASSERT_TRUE(kernel_run_until([] { return g_done; }));
    EXPECT_EQ(g_log, (std::vector<std::string>{"init 0", "not on disk", "on disk", "stopped 0"}));
    EXPECT_NE(trace().find("native thread FlashFl starting"), std::string::npos);  // name cut to 7 characters
    // Reload outside the kernel: everything reached the host file.
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(get(77), (std::vector<uint16_t>{7, 8, 10}));
}

// A stop asked just as a pass ends (its flush done, the flushing task let go)
// finds no pass waiting for it: what was written after that flush must still
// reach the host file.
TEST_F(FshKernel, StopAtTheEndOfAPassStillFlushesTheLaterWrite) {
    configure(1, 30);
    g_passes = 0;
    g_passEnds = 0;
    fshsys_flushPassHook = count_pass;
    fshsys_flushPassEndHook = hold_first_pass_end;
    kernel_start([] {
        QPOS_CreateTask(&tOwner, "Owner", [] {
            g_log.push_back("init " + std::to_string(init_formatted()));
            write77(9);
            FSH_Flush();  // the pass writes 9; the thread then holds at its end
            write77(10);
            FSH_DeInit();
            g_done = true;
        }, 39, 0);
    });
    ASSERT_TRUE(kernel_run_until([] { return g_done; }));
    EXPECT_EQ(g_log, (std::vector<std::string>{"init 0"}));
    EXPECT_EQ(g_passes.load(), 1);  // the stop's activation started no pass
    EXPECT_EQ(g_passEnds.load(), 1);
    fshsys_flushPassHook = nullptr;
    fshsys_flushPassEndHook = nullptr;
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(get(77), (std::vector<uint16_t>{7, 8, 10}));
}
