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

int scand_dir_ok(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

int scand_make_dir(const char* path) {
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        return 0;
    return scand_dir_ok(path);
}

FILE* scand_open_regular(const char* path, int follow) {
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

FILE* scand_create_tmp(const char* path, char* tmp, size_t size) {
    const char* slash = strrchr(path, '/');
    size_t dir = slash ? (size_t)(slash - path) + 1 : 0;
    int n = snprintf(tmp, size, "%.*s.%s.XXXXXX", (int)dir, path, path + dir);
    if (n < 0 || (size_t)n >= size)
        return nullptr;
    int fd = mkstemp(tmp);
    if (fd < 0)
        return nullptr;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    FILE* f = fchmod(fd, 0644) == 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        close(fd);
        unlink(tmp);
    }
    return f;
}

int scand_replace_file(FILE* f, const char* tmp, const char* path) {
    int ok = fflush(f) == 0 && !ferror(f);
    if (fclose(f) != 0)
        ok = 0;
    if (ok && rename(tmp, path) == 0)
        return 1;
    unlink(tmp);
    return 0;
}
