/*
 * Replaces data files whole: a new file is made under a temporary name, the caller writes to its
 * stream, and scand_replace_file closes it and renames it over the real path. Readers therefore
 * see the old content or the new, not a part. A table of failing paths, kept between calls, limits
 * repeated traces.
 */
#include "scand.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logtext.h"

// The result sits in one static buffer, so the next call overwrites it. Four characters per byte
// leave room for escapes such as \x1b.
const char* scand_shown_path(const char* path) {
    static char buf[4 * 600 + LOG_SHOWN_EXTRA];
    return log_shown(path, strlen(path), 0, 4 * 600, buf);
}

int scand_dir_ok(const char* path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is refused.
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

int scand_make_dir(const char* path) {
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        return 0;
    return scand_dir_ok(path);
}

static FILE* real_fdopen(int fd, const char* mode) { return fdopen(fd, mode); }
FILE* (*scand_fdopen)(int fd, const char* mode) = real_fdopen;

// Wraps a new file's descriptor; on failure closes it and removes the file.
static FILE* scand_wrap_new(int fd, const char* tmp) {
    FILE* f = scand_fdopen(fd, "w");
    if (!f) {
        // close and unlink may change errno, which the caller still reports.
        int e = errno;
        close(fd);
        unlink(tmp);
        errno = e;
    }
    return f;
}

FILE* scand_create_named(const char* tmp) {
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd >= 0 ? scand_wrap_new(fd, tmp) : nullptr;
}

FILE* scand_create_tmp(const char* path, char* tmp, size_t size) {
    const char* slash = strrchr(path, '/');
    // Length up to and including the slash: "/tmp/qlr_data" gives 5 and the template
    // "/tmp/.qlr_data.XXXXXX". Staying in the same directory lets rename work, as it cannot cross
    // filesystems.
    size_t dir = slash ? (size_t)(slash - path) + 1 : 0;
    int n = snprintf(tmp, size, "%.*s.%s.XXXXXX", (int)dir, path, path + dir);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    int fd = mkstemp(tmp);
    if (fd < 0)
        return nullptr;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // mkstemp creates the file with mode 0600; other users need to read the result.
    if (fchmod(fd, 0644) != 0) {
        int e = errno;
        close(fd);
        unlink(tmp);
        errno = e;
        return nullptr;
    }
    return scand_wrap_new(fd, tmp);
}

// Files whose last replacement failed: the failure is traced once, at the
// first of a run of failures.
#define SCAND_FAILING 8
static char scand_failing[SCAND_FAILING][600];

static void note_result(const char* path, int ok, int err) {
    int at = -1, free_slot = -1;
    for (int i = 0; i < SCAND_FAILING; i++) {
        if (scand_failing[i][0] && !strcmp(scand_failing[i], path))
            at = i;
        else if (!scand_failing[i][0] && free_slot < 0)
            free_slot = i;
    }
    // Success frees the slot, so a later failure is traced again.
    if (ok) {
        if (at >= 0)
            scand_failing[at][0] = '\0';
        return;
    }
    if (at >= 0)
        return;
    printf("Couldn't write file %s: %s\n", scand_shown_path(path), strerror(err));
    if (free_slot >= 0)
        snprintf(scand_failing[free_slot], sizeof scand_failing[free_slot], "%s", path);
}

int scand_replace_file(FILE* f, const char* tmp, const char* path) {
    if (!f) {
        note_result(path, 0, errno);
        return 0;
    }
    int ok = fflush(f) == 0 && !ferror(f);
    int err = errno;
    if (fclose(f) != 0 && ok) {
        ok = 0;
        err = errno;
    }
    if (ok && rename(tmp, path) != 0) {
        ok = 0;
        err = errno;
    }
    if (!ok)
        unlink(tmp);
    // A write error from earlier may leave errno at 0 here.
    note_result(path, ok, err ? err : EIO);
    return ok;
}
