// Makes one file call on the paths it is given, for the guard's self-test:
//   pathguard_probe <call> <path> [<second path>]
// or one call, clock or option Linux 2.6.32 lacks ("-" for no path):
//   pathguard_probe opath|tmpfile|renameat2|getrandom|pipesize|reuseport ...
//   pathguard_probe clock <id> | syscall <nr> | raw <nr> | exec <program> <arg>...
// ("raw" bypasses the C library: exit 0 when the kernel answered ENOSYS).
// Exit 0 when the call succeeded, 1 when it failed, 2 on a usage error.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    const char* call = argv[1];
    const char* a = argv[2];
    const char* b = argc > 3 ? argv[3] : a;
    struct stat st;
    int ok;
    if (strcmp(call, "open") == 0) {
        int fd = open(a, O_RDWR | O_CREAT | O_APPEND, 0644);
        ok = fd >= 0;
        if (ok) close(fd);
    } else if (strcmp(call, "openat") == 0) {
        int fd = openat(AT_FDCWD, a, O_RDONLY);
        ok = fd >= 0;
        if (ok) close(fd);
    } else if (strcmp(call, "fopen") == 0) {
        FILE* f = fopen(a, "a+b");
        ok = f != NULL;
        if (ok) fclose(f);
    } else if (strcmp(call, "opendir") == 0) {
        DIR* d = opendir(a);
        ok = d != NULL;
        if (ok) closedir(d);
    } else if (strcmp(call, "mkdir") == 0) {
        ok = mkdir(a, 0755) == 0;
    } else if (strcmp(call, "stat") == 0) {
        ok = stat(a, &st) == 0;
    } else if (strcmp(call, "lstat") == 0) {
        ok = lstat(a, &st) == 0;
    } else if (strcmp(call, "access") == 0) {
        ok = access(a, F_OK) == 0;
    } else if (strcmp(call, "unlink") == 0) {
        ok = unlink(a) == 0;
    } else if (strcmp(call, "remove") == 0) {
        ok = remove(a) == 0;
    } else if (strcmp(call, "settime") == 0) {
        // Sets the clock to the time it already has.
        struct timespec now;
        ok = clock_gettime(CLOCK_REALTIME, &now) == 0 && clock_settime(CLOCK_REALTIME, &now) == 0;
    } else if (strcmp(call, "rename") == 0) {
        ok = rename(a, b) == 0;
    } else if (strcmp(call, "opath") == 0) {
        // Without O_PATH the descriptor reads.
        char c;
        int fd = open(a, O_PATH | O_CLOEXEC);
        ok = fd >= 0 && read(fd, &c, 1) >= 0;
        if (fd >= 0) close(fd);
    } else if (strcmp(call, "tmpfile") == 0) {
        int fd = open(a, O_TMPFILE | O_RDWR, 0600);
        ok = fd >= 0;
        if (ok) close(fd);
    } else if (strcmp(call, "renameat2") == 0) {
        ok = renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE) == 0;
    } else if (strcmp(call, "getrandom") == 0) {
        char buf[4];
        ok = getrandom(buf, sizeof buf, 0) == (ssize_t)sizeof buf;
    } else if (strcmp(call, "clock") == 0) {
        struct timespec now;
        ok = clock_gettime((clockid_t)atoi(a), &now) == 0;
    } else if (strcmp(call, "pipesize") == 0) {
        int p[2];
        ok = pipe(p) == 0 && fcntl(p[0], F_GETPIPE_SZ) > 0;
    } else if (strcmp(call, "reuseport") == 0) {
        int on = 1, s = socket(AF_INET, SOCK_DGRAM, 0);
        ok = s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
    } else if (strcmp(call, "syscall") == 0) {
        ok = syscall(atol(a), 0, 0, 0, 0, 0, 0) != -1 || errno != ENOSYS;
    } else if (strcmp(call, "raw") == 0) {
#ifdef __x86_64__
        long r;
        __asm__ volatile("syscall"
                         : "=a"(r)
                         : "a"(atol(a)), "D"(0L), "S"(0L), "d"(0L)
                         : "rcx", "r11", "memory");
        return r == -ENOSYS ? 0 : 1;
#else
        return 2;
#endif
    } else if (strcmp(call, "exec") == 0) {
        execvp(a, argv + 2);
        return 2;
    } else {
        return 2;
    }
    return ok ? 0 : 1;
}
