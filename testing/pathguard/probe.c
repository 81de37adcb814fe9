// Makes one file call on the paths it is given, for the guard's self-test:
//   pathguard_probe <call> <path> [<second path>]
// Exit 0 when the call succeeded, 1 when it failed, 2 on a usage error.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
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
    } else {
        return 2;
    }
    return ok ? 0 : 1;
}
