// What stands at a path that the service refused to open, for the line that
// says so: "a named pipe", "a folder", ..., or "a symbolic link to a
// character device" for a link.
#pragma once
#include <cstddef>
#include <cstdio>
#include <sys/stat.h>

#include "regfile.h"

inline const char *KSF_PathKind(const char *path, char *buf, size_t size)
{
    struct stat st;
    const char *kind = file_kind_name(path);
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return kind;
    if (stat(path, &st) != 0) return "a symbolic link to nothing";
    snprintf(buf, size, "a symbolic link to %s", kind);
    return buf;
}
