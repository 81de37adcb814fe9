#include "scand.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char scand_root[512];
static int scand_root_ready;

const char* scand_path(const char* fixed, char* buf, size_t size) {
    if (!scand_root_ready) {
        const char* r = getenv("VORN_ROOT");
        if (r && strlen(r) < sizeof scand_root)
            strcpy(scand_root, r);
        scand_root_ready = 1;
    }
    int n = snprintf(buf, size, "%s%s", scand_root, fixed);
    if (n < 0 || (size_t)n >= size)
        return nullptr;
    return buf;
}

int scand_make_dir(const char* path) {
    if (mkdir(path, 0755) == 0)
        return 1;
    if (errno != EEXIST)
        return 0;
    struct stat st;
    // An existing entry must be a real directory, not a link to one.
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    return 1;
}

FILE* scand_open_nofollow(const char* path, const char* mode) {
    int flags = O_NOFOLLOW | O_CLOEXEC;
    if (mode[0] != 'r' || strchr(mode, '+'))
        flags |= O_CREAT;
    if (mode[0] == 'w')
        flags |= O_TRUNC;
    flags |= strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    int fd = open(path, flags, 0644);
    if (fd < 0)
        return nullptr;
    const char* fm = strchr(mode, '+') ? "r+" : (mode[0] == 'r' ? "r" : "w");
    FILE* f = fdopen(fd, fm);
    if (!f)
        close(fd);
    return f;
}
