#include "regfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void (*open_regular_hook)(const char* path) = nullptr;

// path opened with flags when it is of type (S_IFREG, S_IFCHR), checked
// before and after the open; else -1 with errno wrong.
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
