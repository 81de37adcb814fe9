// Portability helpers of the Linux layer.
#include "frm_util.h"
#include "frm_linectl.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "applog.h"
#include "krn_clock.h"
#include "krn_trace.h"
#include "regfile.h"

// ---- line control --------------------------------------------------------------
static const LINECTL_OPS *frm_lineCtl = nullptr;

// The operations are used through the pointer, not copied, so they must outlive their use. Null
// goes back to the system operations, because the getter falls back whenever nothing is installed.
void FRM_SetLineControl(const LINECTL_OPS *ops) { frm_lineCtl = ops; }

const LINECTL_OPS *FRM_GetLineControl(void)
{
    return frm_lineCtl ? frm_lineCtl : linectl_system_ops();
}

// ---- files -----------------------------------------------------------------------
int32_t FRM_FileLen(FILE *stream)
{
    // The length is found by seeking to the end, so a stream that cannot seek, such as a pipe,
    // gives -1.
    if (!stream) return -1;
    long here = ftell(stream);
    if (here < 0 || fseek(stream, 0, SEEK_END) != 0) return -1;
    long len = ftell(stream);
    // The caller's read or write position is put back, so measuring can be done in the middle of
    // reading a file.
    fseek(stream, here, SEEK_SET);
    if (len < 0) return -1;
    // Files of 2 GiB and more report 2147483647 rather than wrapping to a negative length, which
    // would read as a failure.
    return len > INT32_MAX ? INT32_MAX : (int32_t)len;
}

// A plus sign counts as writing, so "r+" needs write access while "r" and "rb" do not.
static int frm_modeWrites(const char *mode)
{
    return strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+');
}

// ---- what is at a path -------------------------------------------------------------
int FRM_IsMemoryDevice(const char *path)
{
    struct stat st;
    // On Linux major number 1 belongs to the memory devices: /dev/null is 1:3, while a serial line
    // such as /dev/ttyS0 is 4:64 and does not match. stat follows links, so the target is judged.
    return path && stat(path, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1;
}

// The kind for a refusal of a line or GPIO, where a character device may
// belong: a memory device is named as such.
static const char *frm_refusedKind(const char *path, char *buf, size_t size)
{
    if (!FRM_IsMemoryDevice(path)) return file_kind_text(path, buf, size);
    struct stat st;
    // The test above looked through a link; lstat looks at the path itself, so the message can
    // tell a link from the device.
    bool link = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    snprintf(buf, size, "%sa memory device", link ? "a symbolic link to " : "");
    return buf;
}

// Guards the remembered refusals, as paths may be refused from several threads.
static pthread_mutex_t frm_saidLock = PTHREAD_MUTEX_INITIALIZER;
static char frm_said[FRM_SAID_SLOTS][512];

void FRM_PathRefused(int slot, const char *what, const char *path, const char *wanted, const char *effect)
{
    char kind[96], line[512];
    frm_refusedKind(path, kind, sizeof kind);
    // This buffer and a slot are both 512 bytes, so a line cut short for a very long path still
    // compares equal to its stored copy.
    snprintf(line, sizeof line, "ERROR: %s %s is %s, not %s: %s\n", what, path, kind, wanted, effect);
    bool said = false;
    if (slot >= 0 && slot < FRM_SAID_SLOTS) {
        // Comparing and storing happen under one lock, so two threads with the same refusal cannot
        // both take it for new. A slot out of range skips this and is logged each time.
        pthread_mutex_lock(&frm_saidLock);
        said = strcmp(frm_said[slot], line) == 0;
        snprintf(frm_said[slot], sizeof frm_said[slot], "%s", line);
        pthread_mutex_unlock(&frm_saidLock);
    }
    // A repeated refusal goes to the trace only. The whole line is compared, so a change of path,
    // kind or effect is logged again.
    if (said)
        KRN_TraceF("%s", line);
    else
        KSF_LogMsg(line);
}

void FRM_PathUsed(int slot)
{
    if (slot < 0 || slot >= FRM_SAID_SLOTS) return;
    pthread_mutex_lock(&frm_saidLock);
    // A refusal line starts with "ERROR:", so it cannot match the emptied slot and the next one is
    // logged in full.
    frm_said[slot][0] = 0;
    pthread_mutex_unlock(&frm_saidLock);
}

// ---- path test -----------------------------------------------------------------------
static int frm_testFile(const char *path, const char *mode, int openFlags)
{
    // A negative openFlags means the flags follow from the fopen mode; otherwise the given flags
    // are used and mode plays no part.
    int fd = openFlags >= 0 ? open_regular(path, openFlags) : open_regular_mode(path, mode, 0644);
    if (fd < 0) {
        // Only these two errors are reported as a wrong kind of file; others, such as ENOENT, just
        // make the test fail.
        if (errno == EINVAL || errno == ELOOP)
            FRM_PathRefused(FRM_SAID_TESTPATH, "file", path, "a regular file", "not usable");
        return 0;
    }
    close(fd);
    FRM_PathUsed(FRM_SAID_TESTPATH);
    return 1;
}

int FRM_TestPath(const char *path, int isDirectory, const char *mode)
{
    if (!path || !mode) return 0;
    if (!isDirectory) return frm_testFile(path, mode, -1);
    size_t len = strlen(path);
    // The 8 covers a slash, the six characters of ".probe" and the terminator. The longest path
    // accepted is 4088 characters, which needs at most 4096 of the 4097 bytes.
    if (len + 8 >= 4097) return 0;
    // The test creates a missing folder, though not its missing parents. The result is ignored
    // because an existing folder also makes mkdir fail; a real failure shows when the probe cannot
    // be opened.
    mkdir(path, 0755);
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
        FRM_PathRefused(FRM_SAID_TESTPATH, "folder", path, "a folder", "not usable");
        return 0;
    }
    char probe[4097];
    snprintf(probe, sizeof probe, "%s%s.probe", path,
             (len > 0 && path[len - 1] == '/') ? "" : "/");
    if (frm_modeWrites(mode)) {
        // Make a fresh probe; a file already there is tested without being
        // truncated and left alone.
        int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // O_EXCL guarantees that this call made the file, so removing it cannot delete somebody's
        // data.
        if (fd >= 0) {
            close(fd);
            remove(probe);
            return 1;
        }
        if (errno != EEXIST) return 0;
        return frm_testFile(probe, mode, O_WRONLY | O_NOFOLLOW);
    }
    return frm_testFile(probe, mode, O_RDONLY);   // reading: the probe must exist; it is kept
}

// remove() deletes a file or an empty folder, so this and FRM_RemoveFile act alike; a folder with
// contents stays and gives 0.
int FRM_RemoveDirectory(const char *path) { return path && remove(path) == 0 ? 1 : 0; }
int FRM_RemoveFile(const char *path) { return path && remove(path) == 0 ? 1 : 0; }
int FRM_Rename(const char *oldPath, const char *newPath)
{
    return oldPath && newPath && rename(oldPath, newPath) == 0 ? 1 : 0;
}

// ---- GPIO ---------------------------------------------------------------------------
// A GPIO is a character device other than a memory device, or a regular
// file (a GPIO value file of the kernel); anything else (a named pipe, a
// folder, a socket, /dev/zero) would take the reset without acting: it is
// said and not opened. The open never waits.
static int frm_openGpioDev(int second, const char *device, int flags)
{
    int fd = -1;
    bool refused = false;
    // This test must come first: a memory device is itself a character device and would pass the
    // open below.
    if (device && FRM_IsMemoryDevice(device)) {
        refused = true;
    } else if (device) {
        fd = open_char_device(device, flags);
        // ENODEV is taken as "not a character device", and the path gets a second chance as a
        // value file. Other errors, such as missing permission, are not refusals of kind and are
        // only traced.
        if (fd < 0 && errno == ENODEV) {
            fd = open_regular(device, flags);
            refused = fd < 0 && errno == EINVAL;
        }
    }
    int slot = second ? FRM_SAID_GPIO2 : FRM_SAID_GPIO1;
    if (refused)
        FRM_PathRefused(slot, second ? "GPIO2 device" : "GPIO1 device", device, "a GPIO device",
                        "reset control not done");
    else if (fd >= 0)
        FRM_PathUsed(slot);
    if (fd < 0)
        KRN_TraceF("ERROR: Fail to open GPIO device %s for reset control.\n", device ? device : "");
    return fd;
}

// Writes text (one or two characters) for GPIO gpio; -1 when the device
// cannot be opened.
static int16_t frm_gpioWrite(int second, const char *device, int flags, const char *text, int gpio, int digit)
{
    int fd = frm_openGpioDev(second, device, flags);
    if (fd < 0) return -1;
    ssize_t n = write(fd, text, strlen(text));
    // Callers pass digit -1 to leave out this trace. The returned value is the count written, or
    // -1 on error.
    if (n <= 0 && digit >= 0)
        KRN_TraceP("ERROR: FRM_SetGPIO%d() failed on write(, %x,):\n", gpio, (unsigned)digit);
    close(fd);
    return (int16_t)n;
}

static int16_t frm_gpioRequest(int second, const char *device, int flags, uint32_t request, int gpio,
                               int traced)
{
    int fd = frm_openGpioDev(second, device, flags);
    if (fd < 0) return -1;
    int r = FRM_GetLineControl()->gpio_request(fd, request);
    if (r < 0 && traced)
        KRN_TraceP("ERROR: FRM_SetGPIO%d() failed on ioctl(, %x):\n", gpio, (unsigned)request);
    close(fd);
    return (int16_t)r;
}

// second: 0 for the first GPIO, 1 for the second.
static int16_t frm_setGpio(int second, const char *device, int16_t level, int16_t method)
{
    int16_t r = 0;
    switch (method) {
    case 0: {
        // One digit carries both line and level: 0 and 1 are the first GPIO low and high, 2 and 3
        // the second. The second GPIO set high therefore writes "3".
        int digit = (level ? 1 : 0) + (second ? 2 : 0);
        char text[2] = {(char)('0' + digit), 0};
        r = frm_gpioWrite(second, device, O_RDWR, text, digit < 2 ? 1 : 2, digit);
        break;
    }
    case 1: {
        // Here the low bit is inverted against method 0: the first GPIO uses request 0 for high
        // and 1 for low, the second 2 and 3.
        uint32_t request = (level ? 0u : 1u) + (second ? 2u : 0u);
        r = frm_gpioRequest(second, device, O_RDWR, request, request < 2 ? 1 : 2, 1);
        break;
    }
    case 2:
        // A pulse has no level to hold, so level 0 opens nothing and returns 0, which callers see
        // as success.
        if (level) r = frm_gpioRequest(second, device, O_RDONLY, FRM_GPIO_IOCTL_PULSE, second ? 2 : 1, 0);
        break;
    case 3:
        r = frm_gpioWrite(second, device, O_RDWR, level ? "O1" : "O0", second ? 2 : 1, -1);
        break;
    case 4:
        // The level is not looked at: both levels write "1".
        r = frm_gpioWrite(second, device, O_WRONLY, "1", second ? 2 : 1, -1);
        break;
    default:
        break;
    }
    return r;
}

int16_t FRM_SetGPIO1(const char *device, int16_t level, int16_t method)
{
    int16_t r = frm_setGpio(0, device, level, method);
    // Only negative results count as failures, so an unknown method, which returns 0, leaves no
    // trace here.
    if (r < 0)
        KRN_TraceF("ERROR: Failed to write to GPIO1 device %s(Method:%d).\n", device ? device : "", method);
    return r;
}

int16_t FRM_SetGPIO2(const char *device, int16_t level, int16_t method)
{
    int16_t r = frm_setGpio(1, device, level, method);
    if (r < 0)
        KRN_TraceF("ERROR: Failed to write to GPIO2 device %s(Method:%d).\n", device ? device : "", method);
    return r;
}

// ---- mutex, sleep -----------------------------------------------------------------
int FRM_MutexInit(FRM_MUTEX *mutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return 0;
}

int FRM_MutexLock(FRM_MUTEX *mutex) { pthread_mutex_lock(mutex); return 0; }
int FRM_MutexTrylock(FRM_MUTEX *mutex) { return pthread_mutex_trylock(mutex); }
int FRM_MutexUnlock(FRM_MUTEX *mutex) { pthread_mutex_unlock(mutex); return 0; }
int FRM_MutexDestroy(FRM_MUTEX *mutex) { pthread_mutex_destroy(mutex); return 0; }

int FRM_Sleep(uint32_t ms)
{
    // With the fake clock on, this returns when the fake time has moved on, not after real time.
    KRN_ClockSleepMs(ms);
    return 0;
}

// ---- strings -------------------------------------------------------------------------
static size_t frm_copy(char *dst, const char *src, size_t n)
{
    // src need not be terminated, as at most n bytes are read; a null src counts as empty.
    size_t len = src ? strnlen(src, n) : 0;
    if (dst) {
        size_t i = 0;
        for (; i < len; i++) dst[i] = src[i];
        // The rest of dst is zeroed, but a source that fills it leaves no terminator: with n = 4,
        // "GPS" ends in a zero and "GPS1" does not.
        for (; i < n; i++) dst[i] = 0;
    }
    return len;
}

size_t FMR_chartoTCHAR(char *dst, const char *src, size_t n) { return frm_copy(dst, src, n); }
size_t FMR_TCHARtochar(char *dst, const char *src, size_t n) { return frm_copy(dst, src, n); }

// ---- threads -----------------------------------------------------------------------------
int FRM_CreateThread(pthread_t *outThread, uint32_t stackSize, int32_t, FRM_THREAD_ROUTINE routine,
                     void *arg)
{
    if (!outThread || !routine) return -1;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize > 0) {
        // pthread_attr_setstacksize rejects sizes below the minimum, so small requests are raised
        // to it. Size 0 keeps the default stack.
        size_t size = stackSize < (uint32_t)PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN : stackSize;
        pthread_attr_setstacksize(&attr, size);
    }
    int r = pthread_create(outThread, &attr, routine, arg);
    if (r != 0) {
        *outThread = 0;
        // pthread_create returns its error instead of setting errno, so it is copied there before
        // the trace call.
        errno = r;
        KRN_TraceP("ERROR: FRM_CreateThread: failed to create thread");
    } else {
        KRN_TraceF("INFO: FRM_CreateThread: created thread for routine 0x%p, concurrency=%d\n",
                   (void *)routine, pthread_getconcurrency());
    }
    pthread_attr_destroy(&attr);
    return r;
}

int FRM_WaitThread(pthread_t thread, uint32_t timeoutMs)
{
    // A time-out is only warned about; the join below still waits until the thread ends.
    if (timeoutMs != 0)
        KRN_TraceF("WARNING: FRM_WaitThread: timeout not supported on Linux platform\n");
    return pthread_join(thread, nullptr);
}

int FRM_KillThread(pthread_t thread)
{
    // A signal that kills "a thread" ends the whole daemon without flushing
    // anything; the thread is left to end on its own.
    KRN_TraceF("WARNING: FRM_KillThread: thread not ended in time, detaching it\n");
    // A detached thread must not be joined afterwards, so FRM_WaitThread is no longer allowed for
    // it.
    return pthread_detach(thread);
}

int FRM_SetThreadNice(int nice)
{
    // Linux keeps the nice value per thread, and setpriority accepts a thread id here; the process
    // id would address the main thread.
    pid_t tid = (pid_t)syscall(SYS_gettid);
    return setpriority(PRIO_PROCESS, (id_t)tid, nice);
}

// ---- time --------------------------------------------------------------------------------
int FRM_GetSystemTime(FRM_SYSTEM_TIME *out)
{
    if (!out) return -1;
    int64_t sec = 0;
    // The wall clock seam is asked first, so a test can supply the date; time() stands in when it
    // fails.
    if (KRN_ClockGetSystem(&sec) != 0) sec = (int64_t)time(nullptr);
    time_t t = (time_t)sec;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    gmtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0: 124 and 2 become 2024 and 3. The weekday
    // needs no shift, with 0 for Sunday.
    out->wYear = (uint16_t)(tm.tm_year + 1900);
    out->wMonth = (uint16_t)(tm.tm_mon + 1);
    out->wDayOfWeek = (uint16_t)tm.tm_wday;
    out->wDay = (uint16_t)tm.tm_mday;
    out->wHour = (uint16_t)tm.tm_hour;
    out->wMinute = (uint16_t)tm.tm_min;
    out->wSecond = (uint16_t)tm.tm_sec;
    out->wMilliseconds = 0;
    return 0;
}
