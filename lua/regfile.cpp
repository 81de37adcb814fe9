#include "regfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void (*open_regular_hook)(const char* path) = nullptr;

int open_regular(const char* path, int flags)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (open_regular_hook)
        open_regular_hook(path);
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Only what is not a regular file answers so: a named pipe without
        // a reader or a socket (ENXIO), a folder opened for writing (EISDIR).
        if (errno == ENXIO || errno == EISDIR)
            errno = EINVAL;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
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
