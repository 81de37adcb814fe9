// File, GPIO, mutex, string, thread and time helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "frm_trace_capture.h"
#include "frm_util.h"
#include "krn_clock.h"
#include "vr_test.h"

namespace {

// Runs the FRM_ and FMR_ helpers against real files and threads and compares return values, file
// contents and trace lines. The fixture gives each test its own trace capture and temporary
// directory. A plain file stands in for the GPIO device, g_ran carries results back from the
// thread routines, and g_fakeNow feeds the time test through replaced clock functions. Success is
// not uniform: path and file helpers return 1, while mutex, thread and time helpers return 0.
class Helpers : public ::testing::Test {
protected:
    void SetUp() override { TraceCapture::clear(); }
    TraceCapture trace;
    vrtest::TempDir dir;
};

TEST_F(Helpers, TestPathDirectoryProbe)
{
    std::string d = dir.file("logs");
    // With the mask at 0 the mode checked below is the one the helper asked for. A usual mask of
    // 022 would turn even 0777 into 0755 and hide the difference. The mask belongs to the whole
    // process, so it is put back right after the call.
    mode_t old = umask(0);
    EXPECT_EQ(FRM_TestPath(d.c_str(), 1, "w"), 1);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);   // not world-writable
    EXPECT_NE(access((d + "/.probe").c_str(), F_OK), 0);

    // A trailing slash gives no doubled slash; the probe is removed again.
    EXPECT_EQ(FRM_TestPath((d + "/").c_str(), 1, "a"), 1);
    EXPECT_NE(access((d + "/.probe").c_str(), F_OK), 0);

    // A file already named .probe is neither truncated nor removed.
    vrtest::write_file(d + "/.probe", "keep me");
    EXPECT_EQ(FRM_TestPath(d.c_str(), 1, "w"), 1);
    EXPECT_EQ(vrtest::read_file(d + "/.probe"), "keep me");

    // Reading mode: the probe must exist.
    std::string e = dir.file("empty");
    EXPECT_EQ(FRM_TestPath(e.c_str(), 1, "r"), 0);
    EXPECT_EQ(FRM_TestPath(d.c_str(), 1, "r"), 1);
    EXPECT_EQ(vrtest::read_file(d + "/.probe"), "keep me");
}

TEST_F(Helpers, TestPathLengthLimitAndFiles)
{
    // The fill brings the whole path to 4089 characters: a 20-character directory gives 20 + 1 +
    // 4068.
    std::string longPath = dir.path() + "/" + std::string(4089 - dir.path().size() - 1, 'x');
    ASSERT_EQ(longPath.size(), 4089u);
    EXPECT_EQ(FRM_TestPath(longPath.c_str(), 1, "w"), 0);
    struct stat st;
    EXPECT_NE(lstat(longPath.c_str(), &st), 0);

    std::string f = dir.file("flash.img");
    // With 0 as second argument the path is tested as a file. Reading fails while it is absent,
    // "a" creates it, and unlike the directory probe it stays in place.
    EXPECT_EQ(FRM_TestPath(f.c_str(), 0, "r"), 0);
    EXPECT_EQ(FRM_TestPath(f.c_str(), 0, "a"), 1);
    EXPECT_EQ(access(f.c_str(), F_OK), 0);
    EXPECT_EQ(FRM_TestPath(dir.file("no/such/file").c_str(), 0, "w"), 0);

    EXPECT_EQ(FRM_Rename(f.c_str(), dir.file("b").c_str()), 1);
    // The first call moved the source away, so the same rename now fails.
    EXPECT_EQ(FRM_Rename(f.c_str(), dir.file("b").c_str()), 0);
    EXPECT_EQ(FRM_RemoveFile(dir.file("b").c_str()), 1);
    EXPECT_EQ(FRM_RemoveFile(dir.file("b").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    EXPECT_EQ(FRM_RemoveDirectory(dir.file("sub").c_str()), 1);

    FILE *s = fopen(dir.file("len").c_str(), "w+");
    ASSERT_NE(s, nullptr);
    fputs("0123456789", s);
    // The position is moved off both ends so that the ftell check shows that measuring the length
    // restores it.
    fseek(s, 3, SEEK_SET);
    EXPECT_EQ(FRM_FileLen(s), 10);
    EXPECT_EQ(ftell(s), 3);
    fclose(s);
}

TEST_F(Helpers, GpioWriteMethods)
{
    struct Case { int gpio; int16_t level; int16_t method; const char *bytes; int16_t result; };
    // Method 0 writes the level digit for GPIO1 and level + 2 for GPIO2, so level 1 gives "1" or
    // "3". Method 3 writes "O" and the level digit for both, and method 4 writes "1" whatever the
    // level. Methods 2, 7 and -1 write nothing. The result is the number of bytes written.
    const Case cases[] = {
        {1, 1, 0, "1", 1}, {1, 0, 0, "0", 1}, {2, 1, 0, "3", 1}, {2, 0, 0, "2", 1},
        {1, 1, 3, "O1", 2}, {1, 0, 3, "O0", 2}, {2, 1, 3, "O1", 2}, {2, 0, 3, "O0", 2},
        {1, 1, 4, "1", 1}, {1, 0, 4, "1", 1}, {2, 0, 4, "1", 1},
        {1, 0, 2, "", 0}, {1, 1, 7, "", 0}, {2, 0, -1, "", 0},
    };
    std::string dev = dir.file("gpio");
    for (const Case &c : cases) {
        // Emptying the file first means the bytes read back come from this call alone.
        vrtest::write_file(dev, "");
        int16_t r = c.gpio == 1 ? FRM_SetGPIO1(dev.c_str(), c.level, c.method)
                                : FRM_SetGPIO2(dev.c_str(), c.level, c.method);
        EXPECT_EQ(r, c.result) << c.gpio << "/" << c.level << "/" << c.method;
        EXPECT_EQ(vrtest::read_file(dev), c.bytes) << c.gpio << "/" << c.level << "/" << c.method;
    }
}

TEST_F(Helpers, GpioDeviceThatCannotBeOpenedFails)
{
    std::string missing = dir.file("missing");
    // Method 2 gives 0 on a device that opens, yet here it must give -1 like the others: the
    // failed open decides the result.
    for (int16_t method : {0, 1, 2, 3, 4}) {
        TraceCapture::clear();
        EXPECT_EQ(FRM_SetGPIO1(missing.c_str(), 1, method), -1) << method;
        EXPECT_EQ(TraceCapture::count("ERROR: Fail to open GPIO device " + missing + " for reset control.\n"), 1);
        EXPECT_EQ(TraceCapture::count("ERROR: Failed to write to GPIO1 device " + missing + "(Method:" +
                                      std::to_string(method) + ").\n"), 1);
    }
    // The failed open must not have created the file.
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

TEST_F(Helpers, BoundedCopies)
{
    char dst[8];
    // The filler shows how far each copy writes. Copying 4 of "abcdef" leaves 'z' at index 4, so
    // no terminator is added.
    memset(dst, 'z', sizeof dst);
    EXPECT_EQ(FMR_chartoTCHAR(dst, "abcdef", 4), 4u);
    EXPECT_EQ(std::string(dst, 5), "abcdz");
    // A null destination still yields the count.
    EXPECT_EQ(FMR_chartoTCHAR(nullptr, "abcdef", 4), 4u);
    memset(dst, 'z', sizeof dst);
    // The result counts the 2 characters copied, but the rest of the 6 is filled with zeros; index
    // 6 keeps its 'z'.
    EXPECT_EQ(FMR_TCHARtochar(dst, "ab", 6), 2u);
    EXPECT_EQ(std::string(dst, 7), std::string("ab\0\0\0\0z", 7));
}

TEST_F(Helpers, RecursiveMutex)
{
    FRM_MUTEX m;
    EXPECT_EQ(FRM_MutexInit(&m), 0);
    EXPECT_EQ(FRM_MutexLock(&m), 0);
    EXPECT_EQ(FRM_MutexLock(&m), 0);
    int other = -1;
    // The attempt needs another thread, because the owner of a recursive mutex would simply lock
    // it once more.
    std::thread([&] { other = FRM_MutexTrylock(&m); }).join();
    EXPECT_EQ(other, EBUSY);
    EXPECT_EQ(FRM_MutexUnlock(&m), 0);
    // Two locks need two unlocks, so after the first one the mutex is still held.
    std::thread([&] { other = FRM_MutexTrylock(&m); }).join();
    EXPECT_EQ(other, EBUSY);
    EXPECT_EQ(FRM_MutexUnlock(&m), 0);
    std::thread([&] {
        other = FRM_MutexTrylock(&m);
        // Only the thread that took the lock may release it, and it must be free before it is
        // destroyed.
        if (other == 0) FRM_MutexUnlock(&m);
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(FRM_MutexDestroy(&m), 0);
}

std::atomic<int> g_ran{0};
void *Routine(void *arg)
{
    g_ran = *(int *)arg;
    return nullptr;
}

void *Sleeper(void *)
{
    // The delay keeps the thread running while FRM_KillThread is called on it.
    usleep(100000);
    g_ran = 99;
    return nullptr;
}

TEST_F(Helpers, Threads)
{
    pthread_t t;
    int value = 7;
    EXPECT_EQ(FRM_CreateThread(nullptr, 0, 0, Routine, &value), -1);
    EXPECT_EQ(FRM_CreateThread(&t, 0, -1, nullptr, &value), -1);
    // A stack below the platform minimum is raised to it.
    ASSERT_EQ(FRM_CreateThread(&t, 1024, -1, Routine, &value), 0);
    EXPECT_EQ(TraceCapture::count("INFO: FRM_CreateThread: created thread for routine 0x"), 1);
    // The 100 is not applied as a limit; the call only warns about it.
    EXPECT_EQ(FRM_WaitThread(t, 100), 0);
    EXPECT_EQ(TraceCapture::count("WARNING: FRM_WaitThread: timeout not supported on Linux platform\n"), 1);
    EXPECT_EQ(g_ran, 7);

    // Ending a thread that did not stop leaves the process alive.
    g_ran = 0;
    ASSERT_EQ(FRM_CreateThread(&t, 0x10000, 0, Sleeper, nullptr), 0);
    EXPECT_EQ(FRM_KillThread(t), 0);
    // Reaching 99 shows that the thread ran on to its end after FRM_KillThread. Nothing joins it,
    // hence the polling.
    EXPECT_TRUE(WaitFor([] { return g_ran == 99; }));
}

int64_t g_fakeNow = 0;
int FakeGet(int64_t *sec)
{
    *sec = g_fakeNow;
    return 0;
}
int FakeSet(int64_t) { return -1; }

TEST_F(Helpers, SystemTimeMatchesDate)
{
    static const KRN_SYSCLOCK_OPS ops = {FakeGet, FakeSet};
    KRN_ClockSetSystemOps(&ops);
    // 2024-03-01 00:00:05 UTC, a Friday, and a few more checked against date(1).
    const int64_t stamps[] = {1709251205, 0, 946684800, 951782400, 1234567890, 2147483647};
    for (int64_t s : stamps) {
        g_fakeNow = s;
        FRM_SYSTEM_TIME t;
        // The 0xff fill makes a field that the helper leaves unset show up as a wrong value.
        memset(&t, 0xff, sizeof t);
        ASSERT_EQ(FRM_GetSystemTime(&t), 0);
        char got[64];
        // The format mirrors the output of date, including its unpadded weekday (0 is Sunday) and
        // closing newline.
        snprintf(got, sizeof got, "%04u %02u %u %02u %02u %02u %02u\n", t.wYear, t.wMonth, t.wDayOfWeek, t.wDay,
                 t.wHour, t.wMinute, t.wSecond);
        std::string want;
        ASSERT_EQ(vrtest::run("date -u -d @" + std::to_string(s) + " '+%Y %m %w %d %H %M %S'", &want), 0);
        EXPECT_EQ(got, want) << s;
        EXPECT_EQ(t.wMilliseconds, 0);
    }
    g_fakeNow = 1709251205;
    FRM_SYSTEM_TIME t;
    FRM_GetSystemTime(&t);
    EXPECT_EQ(t.wYear, 2024);
    EXPECT_EQ(t.wMonth, 3);
    EXPECT_EQ(t.wDayOfWeek, 5);
    EXPECT_EQ(t.wDay, 1);
    EXPECT_EQ(t.wSecond, 5);
    // Without this, later tests in the process would still read g_fakeNow.
    KRN_ClockSetSystemOps(nullptr);
}

}  // namespace
