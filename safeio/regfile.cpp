#include "regfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

void (*open_regular_hook)(const char* path) = nullptr;

// path opened with flags when it is of type (S_IFREG, S_IFCHR), checked
// before and after the open; else -1 with errno wrong. A thing of another
// type swapped in between the two checks is opened (non-blocking, never the
// controlling terminal) and closed: opening without opening what the name
// reaches needs O_PATH, which the device's kernel lacks.
static int open_of_type(const char* path, int flags, mode_t type, int wrong)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if ((st.st_mode & S_IFMT) != type) {
        errno = wrong;
        return -1;
    }
    if (open_regular_hook)
        open_regular_hook(path);
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // For a regular file only what is not one answers so: a named pipe
        // without a reader or a socket (ENXIO), a folder opened for
        // writing (EISDIR).
        if (type == S_IFREG && (errno == ENXIO || errno == EISDIR))
            errno = wrong;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != type || fl < 0 ||
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = wrong;
        return -1;
    }
    return fd;
}

int open_regular(const char* path, int flags)
{
    return open_of_type(path, flags, S_IFREG, EINVAL);
}

int open_char_device(const char* path, int flags)
{
    return open_of_type(path, flags, S_IFCHR, ENODEV);
}

FILE* fopen_regular(const char* path)
{
    return fopen_regular_flags(path, 0);
}

FILE* fopen_regular_flags(const char* path, int flags)
{
    int fd = open_regular(path, O_RDONLY | flags);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

int create_regular(const char* path, int flags, mode_t mode)
{
    int keep = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
    int fd = open(path, keep | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return open_of_type(path, flags | O_NOFOLLOW, S_IFREG, EINVAL);
}

int open_regular_mode(const char* path, const char* mode, mode_t perm)
{
    int access = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    switch (mode[0]) {
    case 'r': return open_regular(path, access);
    case 'w': return create_regular(path, access | O_TRUNC, perm);
    case 'a': return create_regular(path, access | O_APPEND, perm);
    default: errno = EINVAL; return -1;
    }
}

FILE* fopen_regular_mode(const char* path, const char* mode, mode_t perm)
{
    int fd = open_regular_mode(path, mode, perm);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

const char* file_kind_name(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? "nothing" : strerror(errno);
    if (S_ISLNK(st.st_mode) && stat(path, &st) != 0)
        return "a symbolic link";
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a named pipe";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "not a regular file";
    }
}

const char* file_kind_text(const char* path, char* buf, size_t size)
{
    struct stat st;
    const char* kind = file_kind_name(path);
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        snprintf(buf, size, "%s", kind);
    else if (stat(path, &st) != 0)
        snprintf(buf, size, "a symbolic link to nothing");
    else
        snprintf(buf, size, "a symbolic link to %s", kind);
    return buf;
}

// path with its longest leading run of folders that is there resolved
// (realpath into real); the rest as written. head: room for path. Into
// buf; null when it does not fit.
static const char* resolve_folders(const char* path, char* head, char* real, char* buf, size_t size)
{
    size_t len = strlen(path);
    memcpy(head, path, len + 1);
    for (size_t cut = len;;) {
        // head's folder part before cut: up to its last slash there.
        size_t slash = cut;
        while (slash > 0 && head[slash - 1] != '/')
            slash--;
        const char* rest = path + slash;
        const char* folder;
        if (slash == 0) {
            folder = ".";
        } else {
            head[slash == 1 ? 1 : slash - 1] = 0;
            folder = head;
        }
        if (realpath(folder, real) != nullptr) {
            int n = snprintf(buf, size, "%s/%s", strcmp(real, "/") == 0 ? "" : real, rest);
            return n >= 0 && (size_t)n < size ? buf : nullptr;
        }
        if (slash <= 1)
            return nullptr;
        cut = slash - 1;
    }
}

const char* link_missing_target(const char* path, char* buf, size_t size)
{
    struct stat st;
    size_t len = strlen(path);
    if (len >= PATH_MAX || lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        return nullptr;
    // Taken from the heap: engine tasks that call this have small stacks.
    char* mem = (char*)malloc(3 * PATH_MAX);
    if (!mem)
        return nullptr;
    char *at = mem, *text = mem + PATH_MAX;
    const char* found = nullptr;
    memcpy(at, path, len + 1);
    // As many links as the kernel follows (its loop limit).
    for (int hop = 0; hop < 40; hop++) {
        ssize_t n = readlink(at, text, PATH_MAX);
        if (n <= 0 || n >= PATH_MAX)
            break;
        text[n] = 0;
        size_t keep = 0;
        if (text[0] != '/') {
            const char* slash = strrchr(at, '/');
            keep = slash ? (size_t)(slash - at) + 1 : 0;
        }
        if (keep + (size_t)n >= PATH_MAX)
            break;
        memcpy(at + keep, text, (size_t)n + 1);
        if (lstat(at, &st) != 0) {
            if (errno == ENOENT)
                found = resolve_folders(at, text, mem + 2 * PATH_MAX, buf, size);
            break;
        }
        if (!S_ISLNK(st.st_mode))
            break;
    }
    free(mem);
    return found;
}

int fill_standard_streams(void)
{
    for (int want = 0; want <= 2; want++) {
        if (fcntl(want, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is the closed stream's.
        int fd = open("/dev/null", want == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0)
            return -1;
        if (fd != want) {
            int moved = dup2(fd, want);
            close(fd);
            if (moved != want)
                return -1;
        }
    }
    return 0;
}
