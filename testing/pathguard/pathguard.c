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
//
// Code built in this tree (a program of the lane's build folder, or a call
// made from a library of it) runs on the device's Linux 2.6.32: a flag, call,
// clock or option newer than that kernel is written to the log the same way
// and answered as that kernel would (an unknown open flag ignored, a call
// ENOSYS, a clock or command EINVAL, a socket option ENOPROTOOPT). Programs
// of the tree also run under a seccomp filter that answers every newer
// system call, and the newer arguments above, as that kernel would; their
// children inherit it.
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
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/types.h>
#include <time.h>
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

// Writes "pathguard: <what> in <program> (pid N)" to standard error and to
// the log.
static void say(const char* what)
{
    char exe[512];
    long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    char line[5000];
    snprintf(line, sizeof line, "pathguard: %s in %s (pid %ld)\n", what, exe, (long)getpid());
    put(2, line);
    const char* log = getenv("VR_PATHGUARD_LOG");
    if (log == NULL || log[0] == '\0') return;
    long fd = syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    put((int)fd, line);
    syscall(SYS_close, fd);
}

static void report(const char* call, const char* path)
{
    char what[4200];
    snprintf(what, sizeof what, "refused %s(\"%s\")", call, path);
    say(what);
}

static int refused(const char* call, const char* a, const char* b)
{
    const char* hit = is_fixed(a) ? a : is_fixed(b) ? b : NULL;
    if (hit == NULL) return 0;
    report(call, hit);
    errno = EACCES;
    return 1;
}

// The lane's build folder ("<build>/", from this library's own path), and
// whether the process's program was built there.
static char g_tree[4096];
static int g_tree_program;

static void find_tree(void)
{
    Dl_info self;
    char path[4096];
    if (dladdr((void*)&find_tree, &self) == 0 || self.dli_fname == NULL) return;
    if (realpath(self.dli_fname, path) == NULL) return;
    char* cut = strstr(path, "/testing/pathguard/");
    if (cut == NULL) return;
    cut[1] = '\0';
    snprintf(g_tree, sizeof g_tree, "%s", path);
    char exe[4096];
    long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    g_tree_program = has_prefix(exe, g_tree);
}

// Code of the tree: the program is the tree's, or the caller's library is.
static int tree_code(void* caller)
{
    if (g_tree[0] == '\0') return 0;
    if (g_tree_program) return 1;
    Dl_info info;
    char path[4096];
    if (dladdr(caller, &info) == 0 || info.dli_fname == NULL) return 0;
    if (realpath(info.dli_fname, path) == NULL) return 0;
    return has_prefix(path, g_tree);
}

// Called from the tree with something Linux 2.6.32 lacks: said, and the
// caller is answered as that kernel would.
static int lacks(void* caller, const char* fmt, ...)
{
    if (!tree_code(caller)) return 0;
    char what[4200] = "not in Linux 2.6.32: ";
    size_t n = strlen(what);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what + n, sizeof what - n, fmt, ap);
    va_end(ap);
    say(what);
    return 1;
}

// Open flags that kernel does not know (and ignores).
#define K_O_SYNC 04000000
#define K_O_PATH 010000000
#define K_O_TMPFILE 020000000
static const struct { int bit; const char* name; } k_newer_open[] = {
    {K_O_SYNC, "O_SYNC"}, {K_O_PATH, "O_PATH"}, {K_O_TMPFILE, "O_TMPFILE"},
};

static int open_flags(void* caller, const char* call, const char* path, int flags)
{
    for (size_t i = 0; i < sizeof k_newer_open / sizeof k_newer_open[0]; i++)
        if ((flags & k_newer_open[i].bit) &&
            lacks(caller, "%s in %s(\"%s\")", k_newer_open[i].name, call, path ? path : ""))
            flags &= ~k_newer_open[i].bit;
    return flags;
}

// Clocks that kernel does not have: 7 and up, and clocks of a descriptor.
static int newer_clock(void* caller, const char* call, clockid_t id)
{
    static const char* const names[] = {"CLOCK_BOOTTIME", "CLOCK_REALTIME_ALARM",
                                        "CLOCK_BOOTTIME_ALARM", "CLOCK_SGI_CYCLE", "CLOCK_TAI"};
    if (id >= 7)
        return lacks(caller, "clock %d (%s) in %s()", (int)id,
                     id <= 11 ? names[id - 7] : "unknown", call);
    if (id < 0 && (id & 7) == 3) return lacks(caller, "clock of a descriptor in %s()", call);
    return 0;
}

// fcntl commands that kernel does not have.
static int newer_fcntl(void* caller, const char* call, int cmd)
{
    static const char* const names[] = {"F_SETPIPE_SZ", "F_GETPIPE_SZ", "F_ADD_SEALS",
                                        "F_GET_SEALS"};
    if (cmd >= 1031 && cmd <= 1034) return lacks(caller, "%s in %s()", names[cmd - 1031], call);
    if (cmd == 17 || (cmd >= 36 && cmd <= 38) || cmd >= 1035)
        return lacks(caller, "command %d in %s()", cmd, call);
    return 0;
}

// Socket options that kernel does not have (SOL_SOCKET, IPPROTO_TCP and
// IPPROTO_IP).
static int newer_sockopt(int level, int name)
{
    if (level == SOL_SOCKET) return name == 15 || name >= 40;
    if (level == IPPROTO_TCP) return name >= 15;
    if (level == IPPROTO_IP) return (name >= 21 && name <= 25) || name >= 50;
    return 0;
}

static int sockopt(void* caller, const char* call, int level, int name)
{
    if (!newer_sockopt(level, name)) return 0;
    const char* known = level == SOL_SOCKET && name == 15    ? " (SO_REUSEPORT)"
                        : level == IPPROTO_TCP && name == 18 ? " (TCP_USER_TIMEOUT)"
                                                             : "";
    return lacks(caller, "option %d of level %d%s in %s()", name, level, known, call);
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
        flags = open_flags(__builtin_return_address(0), #name, path, flags); \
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
// The checked forms: flags without O_CREAT.
#define WRAP_OPEN_2(name, params, args)                                          \
    int name params                                                              \
    {                                                                            \
        if (refused(#name, p, NULL)) return -1;                                  \
        f = open_flags(__builtin_return_address(0), #name, p, f);                \
        REAL(name);                                                              \
        return real_##name args;                                                 \
    }
WRAP_OPEN_2(__open_2, (const char* p, int f), (p, f))
WRAP_OPEN_2(__open64_2, (const char* p, int f), (p, f))
WRAP_OPEN_2(__openat_2, (int d, const char* p, int f), (d, p, f))
WRAP_OPEN_2(__openat64_2, (int d, const char* p, int f), (d, p, f))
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
// WRAP_NEWER(return type, name, (parameters), (arguments), first path or
// NULL, second path or NULL): a call that kernel does not have; from the
// tree it is said and answered ENOSYS.
#define WRAP_NEWER(ret, name, params, args, a, b)                 \
    ret name params                                               \
    {                                                             \
        if (refused(#name, a, b)) return (ret)-1;                 \
        if (lacks(__builtin_return_address(0), "%s()", #name)) {  \
            errno = ENOSYS;                                       \
            return (ret)-1;                                       \
        }                                                         \
        REAL(name);                                               \
        return real_##name args;                                  \
    }
WRAP_NEWER(int, renameat2, (int da, const char* a, int db, const char* b, unsigned f),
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
WRAP_NEWER(int, statx, (int d, const char* p, int f, unsigned m, struct statx* s),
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
    if (lacks(__builtin_return_address(0), "clock_adjtime()")) {
        errno = ENOSYS;
        return -1;
    }
    REAL(clock_adjtime);
    return real_clock_adjtime(id, t);
}

// Calls that kernel does not have.
WRAP_NEWER(int, name_to_handle_at, (int d, const char* p, struct file_handle* h, int* m, int f),
           (d, p, h, m, f), p, NULL)
WRAP_NEWER(int, open_by_handle_at, (int d, struct file_handle* h, int f), (d, h, f), NULL, NULL)
WRAP_NEWER(int, fanotify_mark, (int fd, unsigned f, uint64_t m, int d, const char* p),
           (fd, f, m, d, p), p, NULL)
WRAP_NEWER(int, execveat, (int d, const char* p, char* const a[], char* const e[], int f),
           (d, p, a, e, f), p, NULL)
WRAP_NEWER(ssize_t, getrandom, (void* b, size_t n, unsigned f), (b, n, f), NULL, NULL)
WRAP_NEWER(int, getentropy, (void* b, size_t n), (b, n), NULL, NULL)
WRAP_NEWER(int, memfd_create, (const char* n, unsigned f), (n, f), NULL, NULL)
WRAP_NEWER(ssize_t, copy_file_range, (int a, off64_t* ao, int b, off64_t* bo, size_t n, unsigned f),
           (a, ao, b, bo, n, f), NULL, NULL)
WRAP_NEWER(int, close_range, (unsigned a, unsigned b, int f), (a, b, f), NULL, NULL)
WRAP_NEWER(int, pidfd_open, (pid_t p, unsigned f), (p, f), NULL, NULL)
WRAP_NEWER(int, pidfd_getfd, (int p, int fd, unsigned f), (p, fd, f), NULL, NULL)
WRAP_NEWER(int, pidfd_send_signal, (int p, int s, siginfo_t* i, unsigned f), (p, s, i, f), NULL,
           NULL)
WRAP_NEWER(int, recvmmsg, (int fd, struct mmsghdr* v, unsigned n, int f, struct timespec* t),
           (fd, v, n, f, t), NULL, NULL)
WRAP_NEWER(int, sendmmsg, (int fd, struct mmsghdr* v, unsigned n, int f), (fd, v, n, f), NULL,
           NULL)
WRAP_NEWER(int, prlimit, (pid_t p, enum __rlimit_resource r, const struct rlimit* n, struct rlimit* o),
           (p, r, n, o), NULL, NULL)
WRAP_NEWER(int, prlimit64,
           (pid_t p, enum __rlimit_resource r, const struct rlimit64* n, struct rlimit64* o),
           (p, r, n, o), NULL, NULL)
WRAP_NEWER(int, syncfs, (int fd), (fd), NULL, NULL)
WRAP_NEWER(int, fanotify_init, (unsigned f, unsigned e), (f, e), NULL, NULL)
WRAP_NEWER(int, setns, (int fd, int t), (fd, t), NULL, NULL)
WRAP_NEWER(ssize_t, preadv2, (int fd, const struct iovec* v, int n, off_t o, int f),
           (fd, v, n, o, f), NULL, NULL)
WRAP_NEWER(ssize_t, pwritev2, (int fd, const struct iovec* v, int n, off_t o, int f),
           (fd, v, n, o, f), NULL, NULL)
WRAP_NEWER(int, mlock2, (const void* a, size_t n, unsigned f), (a, n, f), NULL, NULL)
WRAP_NEWER(ssize_t, process_vm_readv,
           (pid_t p, const struct iovec* l, unsigned long ln, const struct iovec* r,
            unsigned long rn, unsigned long f),
           (p, l, ln, r, rn, f), NULL, NULL)
WRAP_NEWER(ssize_t, process_vm_writev,
           (pid_t p, const struct iovec* l, unsigned long ln, const struct iovec* r,
            unsigned long rn, unsigned long f),
           (p, l, ln, r, rn, f), NULL, NULL)

// Clocks, commands and options that kernel does not have.
#define WRAP_CLOCK(name, params, args, fail)                                   \
    int name params                                                            \
    {                                                                          \
        if (newer_clock(__builtin_return_address(0), #name, id)) return fail;  \
        REAL(name);                                                            \
        return real_##name args;                                               \
    }
#define EINVAL_ERRNO (errno = EINVAL, -1)
WRAP_CLOCK(clock_gettime, (clockid_t id, struct timespec* t), (id, t), EINVAL_ERRNO)
WRAP_CLOCK(clock_getres, (clockid_t id, struct timespec* t), (id, t), EINVAL_ERRNO)
WRAP_CLOCK(clock_nanosleep, (clockid_t id, int f, const struct timespec* t, struct timespec* r),
           (id, f, t, r), EINVAL)
WRAP_CLOCK(timer_create, (clockid_t id, struct sigevent* e, timer_t* t), (id, e, t), EINVAL_ERRNO)
WRAP_CLOCK(timerfd_create, (clockid_t id, int f), (id, f), EINVAL_ERRNO)

// The argument is an int or a pointer; both go as a pointer.
#define WRAP_FCNTL(name)                                              \
    int name(int fd, int cmd, ...)                                    \
    {                                                                 \
        va_list ap;                                                   \
        va_start(ap, cmd);                                            \
        void* arg = va_arg(ap, void*);                                \
        va_end(ap);                                                   \
        if (newer_fcntl(__builtin_return_address(0), #name, cmd)) {   \
            errno = EINVAL;                                           \
            return -1;                                                \
        }                                                             \
        REAL(name);                                                   \
        return real_##name(fd, cmd, arg);                             \
    }
WRAP_FCNTL(fcntl)
WRAP_FCNTL(fcntl64)

#define WRAP_SOCKOPT(name, params, args)                                      \
    int name params                                                           \
    {                                                                         \
        if (sockopt(__builtin_return_address(0), #name, level, opt)) {        \
            errno = ENOPROTOOPT;                                              \
            return -1;                                                        \
        }                                                                     \
        REAL(name);                                                           \
        return real_##name args;                                              \
    }
WRAP_SOCKOPT(setsockopt, (int fd, int level, int opt, const void* v, socklen_t n),
             (fd, level, opt, v, n))
WRAP_SOCKOPT(getsockopt, (int fd, int level, int opt, void* v, socklen_t* n),
             (fd, level, opt, v, n))

#ifdef __x86_64__
// The first system call number that kernel does not have (recvmmsg).
#define K_FIRST_NEWER 299

// A system call by number: one that kernel lacks is answered ENOSYS.
long syscall(long nr, ...)
{
    va_list ap;
    va_start(ap, nr);
    long a[6];
    for (int i = 0; i < 6; i++)
        a[i] = va_arg(ap, long);
    va_end(ap);
    if (nr >= K_FIRST_NEWER && lacks(__builtin_return_address(0), "system call %ld in syscall()", nr)) {
        errno = ENOSYS;
        return -1;
    }
    REAL(syscall);
    return real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// The seccomp filter of the tree's programs, built at start-up.
static struct sock_filter g_prog[128];
static unsigned short g_len;

static unsigned short emit(unsigned short code, unsigned k, unsigned char jt, unsigned char jf)
{
    if (g_len < sizeof g_prog / sizeof g_prog[0]) g_prog[g_len] = (struct sock_filter){code, jt, jf, k};
    return g_len++;
}
static void load(unsigned off) { emit(BPF_LD | BPF_W | BPF_ABS, off, 0, 0); }
static void give(unsigned v) { emit(BPF_RET | BPF_K, v, 0, 0); }
// if (A <op> k) return v;
static void give_if(unsigned short op, unsigned k, unsigned v)
{
    emit(BPF_JMP | op | BPF_K, k, 0, 1);
    give(v);
}
// The code up to block_end() runs for the system calls listed (ending in -1).
static unsigned short block(const int* nrs)
{
    int n = 0;
    while (nrs[n] >= 0)
        n++;
    for (int i = 0; i < n - 1; i++)
        emit(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nrs[i], (unsigned char)(n - 1 - i), 0);
    return emit(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nrs[n - 1], 0, 0);
}
static void block_end(unsigned short at) { g_prog[at].jf = (unsigned char)(g_len - at - 1); }

#define ARG(i) (offsetof(struct seccomp_data, args) + 8 * (i))
#define ANSWER(e) (SECCOMP_RET_ERRNO | (e))

static void build_filter(void)
{
    load(offsetof(struct seccomp_data, arch));
    emit(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    give(SECCOMP_RET_ALLOW);
    load(offsetof(struct seccomp_data, nr));
    give_if(BPF_JGE, 0x40000000, ANSWER(ENOSYS));  // the x32 calls
    // Newer calls this machine's C library makes with no fallback, in place
    // of calls that kernel has (getrlimit, adjtimex, the resolver's
    // sendmsg): the wrappers above still catch the tree's own.
    give_if(BPF_JEQ, SYS_prlimit64, SECCOMP_RET_ALLOW);
    give_if(BPF_JEQ, SYS_clock_adjtime, SECCOMP_RET_ALLOW);
    give_if(BPF_JEQ, SYS_sendmmsg, SECCOMP_RET_ALLOW);
    give_if(BPF_JGE, K_FIRST_NEWER, ANSWER(ENOSYS));

    static const int fcntls[] = {SYS_fcntl, -1};
    unsigned short b = block(fcntls);
    load(ARG(1));
    give_if(BPF_JEQ, 17, ANSWER(EINVAL));
    give_if(BPF_JGE, 1031, ANSWER(EINVAL));
    emit(BPF_JMP | BPF_JGE | BPF_K, 36, 0, 2);
    emit(BPF_JMP | BPF_JGT | BPF_K, 38, 1, 0);
    give(ANSWER(EINVAL));
    give(SECCOMP_RET_ALLOW);
    block_end(b);

    static const int clocks[] = {SYS_clock_settime, SYS_clock_gettime, SYS_clock_getres,
                                 SYS_clock_nanosleep, SYS_timer_create, SYS_timerfd_create, -1};
    b = block(clocks);
    load(ARG(0));
    emit(BPF_JMP | BPF_JGE | BPF_K, 0x80000000u, 0, 4);
    emit(BPF_ALU | BPF_AND | BPF_K, 7, 0, 0);
    emit(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 1);
    give(ANSWER(EINVAL));
    give(SECCOMP_RET_ALLOW);
    give_if(BPF_JGE, 7, ANSWER(EINVAL));
    give(SECCOMP_RET_ALLOW);
    block_end(b);

    static const int sockopts[] = {SYS_setsockopt, SYS_getsockopt, -1};
    b = block(sockopts);
    static const struct { int level, first, last; } newer[] = {
        {SOL_SOCKET, 15, 15}, {SOL_SOCKET, 40, 0x7fffffff}, {IPPROTO_TCP, 15, 0x7fffffff},
        {IPPROTO_IP, 21, 25}, {IPPROTO_IP, 50, 0x7fffffff},
    };
    for (size_t i = 0; i < sizeof newer / sizeof newer[0]; i++) {
        // if (level == L && first <= name && name <= last) answer ENOPROTOOPT
        load(ARG(1));
        emit(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)newer[i].level, 0, 4);
        load(ARG(2));
        emit(BPF_JMP | BPF_JGE | BPF_K, (unsigned)newer[i].first, 0, 2);
        emit(BPF_JMP | BPF_JGT | BPF_K, (unsigned)newer[i].last, 1, 0);
        give(ANSWER(ENOPROTOOPT));
    }
    give(SECCOMP_RET_ALLOW);
    block_end(b);

    give(SECCOMP_RET_ALLOW);
}

static void install_filter(void)
{
    REAL(syscall);
    if (real_syscall(SYS_prctl, PR_GET_SECCOMP, 0, 0, 0, 0) == 2) return;  // already under one
    g_len = 0;
    build_filter();
    if (g_len > sizeof g_prog / sizeof g_prog[0]) {
        say("seccomp filter too long, not installed");
        return;
    }
    struct sock_fprog prog = {g_len, g_prog};
    if (real_syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        real_syscall(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
        say("seccomp filter not installed");
}
#else
static void install_filter(void) {}
#endif

__attribute__((constructor)) static void pathguard_start(void)
{
    find_tree();
    if (g_tree_program) install_filter();
}
