// Preloaded into every test process of the native lanes (run_test.sh).
// A file call that names one of the device's fixed paths is refused with
// EACCES and written to $VR_PATHGUARD_LOG and to standard error; run_test.sh
// then fails the test. Tests reach those paths only below VORN_ROOT.
//
// Setting the system clock is refused the same way: a test keeps the host's
// clock as it found it.
//
// "/proc/net" is allowed in a network namespace other than the one the test
// started in ($VR_PATHGUARD_NETNS): there it is the namespace's own table.
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/types.h>
#include <unistd.h>

// The device's fixed paths (prefixes).
static const char* const k_fixed[] = {
    "/var/run/", "/var/log/", "/var/lock/",
    "/etc/Kavex", "/etc/board.info", "/etc/ephem",
    "/tmp/lumatra", "/tmp/qlr_", "/tmp/running.cfg",
    "/proc/sys/dev/",
    "/dev/vph_", "/dev/ttyS", "/dev/gps", "/dev/ptya",
    "/sys/class/gpio",
    "/usr/lib/version", "/usr/www/",
};
// Per network namespace.
static const char* const k_netns[] = {"/proc/net", "/proc/self/net"};

static int has_prefix(const char* path, const char* prefix)
{
    return strncmp(path, prefix, strlen(prefix)) == 0;
}

static int in_test_netns(void)
{
    const char* start = getenv("VR_PATHGUARD_NETNS");
    char now[64];
    long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/ns/net", now, sizeof now - 1);
    if (start == NULL || n <= 0) return 1;
    now[n] = '\0';
    return strcmp(now, start) == 0;
}

// "//" and "/./" folded, so that spelling does not slip past the prefixes.
static void fold(const char* path, char* out, size_t size)
{
    size_t o = 0;
    for (const char* p = path; *p != '\0' && o + 1 < size; p++) {
        if (*p == '/' && o > 0 && out[o - 1] == '/') continue;
        if (*p == '.' && o > 0 && out[o - 1] == '/' && (p[1] == '/' || p[1] == '\0')) continue;
        out[o++] = *p;
    }
    out[o] = '\0';
}

static int is_fixed(const char* path)
{
    if (path == NULL || path[0] != '/') return 0;
    char p[4096];
    fold(path, p, sizeof p);
    for (size_t i = 0; i < sizeof k_fixed / sizeof k_fixed[0]; i++)
        if (has_prefix(p, k_fixed[i])) return 1;
    for (size_t i = 0; i < sizeof k_netns / sizeof k_netns[0]; i++)
        if (has_prefix(p, k_netns[i])) return in_test_netns();
    return 0;
}

static void put(int fd, const char* text)
{
    size_t n = strlen(text);
    while (n > 0) {
        long w = syscall(SYS_write, fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

static void report(const char* call, const char* path)
{
    char exe[512];
    long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    char line[5000];
    snprintf(line, sizeof line, "pathguard: refused %s(\"%s\") in %s (pid %ld)\n", call, path,
             exe, (long)getpid());
    put(2, line);
    const char* log = getenv("VR_PATHGUARD_LOG");
    if (log == NULL || log[0] == '\0') return;
    long fd = syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    put((int)fd, line);
    syscall(SYS_close, fd);
}

static int refused(const char* call, const char* a, const char* b)
{
    const char* hit = is_fixed(a) ? a : is_fixed(b) ? b : NULL;
    if (hit == NULL) return 0;
    report(call, hit);
    errno = EACCES;
    return 1;
}

// Not declared by the headers of newer C libraries; older programs call them.
int __open_2(const char*, int);
int __open64_2(const char*, int);
int __openat_2(int, const char*, int);
int __openat64_2(int, const char*, int);
int __xstat(int, const char*, struct stat*);
int __xstat64(int, const char*, struct stat64*);
int __lxstat(int, const char*, struct stat*);
int __lxstat64(int, const char*, struct stat64*);
int __fxstatat(int, int, const char*, struct stat*, int);
int __fxstatat64(int, int, const char*, struct stat64*, int);

#define REAL(name)                                                        \
    static __typeof__(name)* real_##name;                                 \
    if (real_##name == NULL) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

// WRAP(return type, value on refusal, name, (parameters), (arguments),
//      first path, second path or NULL)
#define WRAP(ret, fail, name, params, args, a, b) \
    ret name params                               \
    {                                             \
        if (refused(#name, a, b)) return fail;    \
        REAL(name);                               \
        return real_##name args;                  \
    }

// open(2) takes a mode only when it creates. `params` ends in "int flags, ...".
#define WRAP_OPEN_ANY(name, params, args)                    \
    int name params                                          \
    {                                                        \
        mode_t mode = 0;                                     \
        if (flags & (O_CREAT | O_TMPFILE)) {                 \
            va_list ap;                                      \
            va_start(ap, flags);                             \
            mode = va_arg(ap, mode_t);                       \
            va_end(ap);                                      \
        }                                                    \
        if (refused(#name, path, NULL)) return -1;           \
        REAL(name);                                          \
        return real_##name args;                             \
    }
#define WRAP_OPEN(name) \
    WRAP_OPEN_ANY(name, (const char* path, int flags, ...), (path, flags, mode))
#define WRAP_OPENAT(name) \
    WRAP_OPEN_ANY(name, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)
WRAP(int, -1, __open_2, (const char* p, int f), (p, f), p, NULL)
WRAP(int, -1, __open64_2, (const char* p, int f), (p, f), p, NULL)
WRAP(int, -1, __openat_2, (int d, const char* p, int f), (d, p, f), p, NULL)
WRAP(int, -1, __openat64_2, (int d, const char* p, int f), (d, p, f), p, NULL)
WRAP(int, -1, creat, (const char* p, mode_t m), (p, m), p, NULL)
WRAP(int, -1, creat64, (const char* p, mode_t m), (p, m), p, NULL)
WRAP(FILE*, NULL, fopen, (const char* p, const char* m), (p, m), p, NULL)
WRAP(FILE*, NULL, fopen64, (const char* p, const char* m), (p, m), p, NULL)
WRAP(FILE*, NULL, freopen, (const char* p, const char* m, FILE* f), (p, m, f), p, NULL)
WRAP(FILE*, NULL, freopen64, (const char* p, const char* m, FILE* f), (p, m, f), p, NULL)
WRAP(DIR*, NULL, opendir, (const char* p), (p), p, NULL)
WRAP(int, -1, mkdir, (const char* p, mode_t m), (p, m), p, NULL)
WRAP(int, -1, mkdirat, (int d, const char* p, mode_t m), (d, p, m), p, NULL)
WRAP(int, -1, mkfifo, (const char* p, mode_t m), (p, m), p, NULL)
WRAP(int, -1, mkfifoat, (int d, const char* p, mode_t m), (d, p, m), p, NULL)
WRAP(int, -1, mknod, (const char* p, mode_t m, dev_t v), (p, m, v), p, NULL)
WRAP(int, -1, mknodat, (int d, const char* p, mode_t m, dev_t v), (d, p, m, v), p, NULL)
WRAP(int, -1, unlink, (const char* p), (p), p, NULL)
WRAP(int, -1, unlinkat, (int d, const char* p, int f), (d, p, f), p, NULL)
WRAP(int, -1, remove, (const char* p), (p), p, NULL)
WRAP(int, -1, rmdir, (const char* p), (p), p, NULL)
WRAP(int, -1, rename, (const char* a, const char* b), (a, b), a, b)
WRAP(int, -1, renameat, (int da, const char* a, int db, const char* b), (da, a, db, b), a, b)
WRAP(int, -1, renameat2, (int da, const char* a, int db, const char* b, unsigned f),
     (da, a, db, b, f), a, b)
WRAP(int, -1, link, (const char* a, const char* b), (a, b), a, b)
WRAP(int, -1, linkat, (int da, const char* a, int db, const char* b, int f), (da, a, db, b, f),
     a, b)
WRAP(int, -1, symlink, (const char* t, const char* p), (t, p), p, NULL)
WRAP(int, -1, symlinkat, (const char* t, int d, const char* p), (t, d, p), p, NULL)
WRAP(int, -1, truncate, (const char* p, off_t n), (p, n), p, NULL)
WRAP(int, -1, truncate64, (const char* p, off64_t n), (p, n), p, NULL)
WRAP(int, -1, chmod, (const char* p, mode_t m), (p, m), p, NULL)
WRAP(int, -1, fchmodat, (int d, const char* p, mode_t m, int f), (d, p, m, f), p, NULL)
WRAP(int, -1, chown, (const char* p, uid_t u, gid_t g), (p, u, g), p, NULL)
WRAP(int, -1, lchown, (const char* p, uid_t u, gid_t g), (p, u, g), p, NULL)
WRAP(int, -1, fchownat, (int d, const char* p, uid_t u, gid_t g, int f), (d, p, u, g, f), p,
     NULL)
WRAP(int, -1, access, (const char* p, int m), (p, m), p, NULL)
WRAP(int, -1, faccessat, (int d, const char* p, int m, int f), (d, p, m, f), p, NULL)
WRAP(int, -1, euidaccess, (const char* p, int m), (p, m), p, NULL)
WRAP(int, -1, eaccess, (const char* p, int m), (p, m), p, NULL)
WRAP(int, -1, stat, (const char* p, struct stat* s), (p, s), p, NULL)
WRAP(int, -1, stat64, (const char* p, struct stat64* s), (p, s), p, NULL)
WRAP(int, -1, lstat, (const char* p, struct stat* s), (p, s), p, NULL)
WRAP(int, -1, lstat64, (const char* p, struct stat64* s), (p, s), p, NULL)
WRAP(int, -1, fstatat, (int d, const char* p, struct stat* s, int f), (d, p, s, f), p, NULL)
WRAP(int, -1, fstatat64, (int d, const char* p, struct stat64* s, int f), (d, p, s, f), p, NULL)
WRAP(int, -1, __xstat, (int v, const char* p, struct stat* s), (v, p, s), p, NULL)
WRAP(int, -1, __xstat64, (int v, const char* p, struct stat64* s), (v, p, s), p, NULL)
WRAP(int, -1, __lxstat, (int v, const char* p, struct stat* s), (v, p, s), p, NULL)
WRAP(int, -1, __lxstat64, (int v, const char* p, struct stat64* s), (v, p, s), p, NULL)
WRAP(int, -1, __fxstatat, (int v, int d, const char* p, struct stat* s, int f),
     (v, d, p, s, f), p, NULL)
WRAP(int, -1, __fxstatat64, (int v, int d, const char* p, struct stat64* s, int f),
     (v, d, p, s, f), p, NULL)
WRAP(int, -1, statx, (int d, const char* p, int f, unsigned m, struct statx* s),
     (d, p, f, m, s), p, NULL)
WRAP(ssize_t, -1, readlink, (const char* p, char* o, size_t n), (p, o, n), p, NULL)
WRAP(ssize_t, -1, readlinkat, (int d, const char* p, char* o, size_t n), (d, p, o, n), p, NULL)
WRAP(char*, NULL, realpath, (const char* p, char* o), (p, o), p, NULL)
WRAP(int, -1, utimes, (const char* p, const struct timeval t[2]), (p, t), p, NULL)
WRAP(int, -1, utimensat, (int d, const char* p, const struct timespec t[2], int f),
     (d, p, t, f), p, NULL)
WRAP(int, -1, chdir, (const char* p), (p), p, NULL)

// The system clock.
static int clock_refused(const char* call)
{
    report(call, "system clock");
    errno = EPERM;
    return -1;
}

int clock_settime(clockid_t id, const struct timespec* ts)
{
    (void)id;
    (void)ts;
    return clock_refused("clock_settime");
}

int settimeofday(const struct timeval* tv, const struct timezone* tz)
{
    (void)tv;
    (void)tz;
    return clock_refused("settimeofday");
}

// Reading the clock's discipline stays allowed; changing it is refused.
int adjtimex(struct timex* t)
{
    if (t->modes != 0) return clock_refused("adjtimex");
    REAL(adjtimex);
    return real_adjtimex(t);
}

int ntp_adjtime(struct timex* t)
{
    if (t->modes != 0) return clock_refused("ntp_adjtime");
    REAL(ntp_adjtime);
    return real_ntp_adjtime(t);
}

int clock_adjtime(clockid_t id, struct timex* t)
{
    if (t->modes != 0) return clock_refused("clock_adjtime");
    REAL(clock_adjtime);
    return real_clock_adjtime(id, t);
}
