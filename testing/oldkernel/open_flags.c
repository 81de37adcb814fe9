/* Preloaded into a program under test: its open calls treat O_PATH as the
 * device's kernel (Linux 2.6.32) does, which does not know the flag and
 * ignores it, so such an open opens what the name reaches, for reading. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

#ifndef O_PATH
/* Fallback for headers that leave the flag out: octal 010000000 is the single bit 0x200000, which
   the wrappers clear. */
#define O_PATH 010000000
#endif
#ifndef O_TMPFILE
/* As 0 it adds no bit to the test in mode_of, which then looks at O_CREAT alone. */
#define O_TMPFILE 0
#endif

/* Variadic like the real function, so that the call through the pointer follows the same calling
   convention. */
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

/* The caller starts and ends `ap`, and must not read from it again after this call. */
static mode_t mode_of(int flags, va_list ap)
{
    /* With none of these bits set the caller may have passed no third argument, so nothing is read
       and 0 goes on in its place. */
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

/* RTLD_NEXT finds the next definition of the same name after this library; a plain lookup could
   return this wrapper and recurse without end. Each expansion keeps its own `next`, looked up on
   the first call. O_PATH | O_CLOEXEC goes on as O_CLOEXEC, whose access bits are 0, that is
   O_RDONLY. */
#define OPEN_AS_OLD(name)                                             \
    int name(const char* path, int flags, ...)                        \
    {                                                                 \
        static open_fn next;                                          \
        va_list ap;                                                   \
        va_start(ap, flags);                                          \
        mode_t mode = mode_of(flags, ap);                             \
        va_end(ap);                                                   \
        if (!next) next = (open_fn)dlsym(RTLD_NEXT, #name);           \
        return next(path, flags & ~O_PATH, mode);                     \
    }

/* `dir` passes through unchanged, so AT_FDCWD and relative paths resolve as usual. */
#define OPENAT_AS_OLD(name)                                           \
    int name(int dir, const char* path, int flags, ...)               \
    {                                                                 \
        static openat_fn next;                                        \
        va_list ap;                                                   \
        va_start(ap, flags);                                          \
        mode_t mode = mode_of(flags, ap);                             \
        va_end(ap);                                                   \
        if (!next) next = (openat_fn)dlsym(RTLD_NEXT, #name);         \
        return next(dir, path, flags & ~O_PATH, mode);                \
    }

OPEN_AS_OLD(open)
OPEN_AS_OLD(open64)
OPENAT_AS_OLD(openat)
OPENAT_AS_OLD(openat64)

/* The checked forms a fortified build calls. */
typedef int (*open2_fn)(const char*, int);
typedef int (*openat2_fn)(int, const char*, int);

/* Forwards to the checked form, not to plain open, so that the C library's own check for O_CREAT
   without a mode still runs. */
#define OPEN2_AS_OLD(name)                                            \
    int name(const char* path, int flags)                             \
    {                                                                 \
        static open2_fn next;                                         \
        if (!next) next = (open2_fn)dlsym(RTLD_NEXT, #name);          \
        return next(path, flags & ~O_PATH);                           \
    }

#define OPENAT2_AS_OLD(name)                                          \
    int name(int dir, const char* path, int flags)                    \
    {                                                                 \
        static openat2_fn next;                                       \
        if (!next) next = (openat2_fn)dlsym(RTLD_NEXT, #name);        \
        return next(dir, path, flags & ~O_PATH);                      \
    }

/* These are symbols of their own: wrapping open alone would let a fortified program's O_PATH
   through. */
OPEN2_AS_OLD(__open_2)
OPEN2_AS_OLD(__open64_2)
OPENAT2_AS_OLD(__openat_2)
OPENAT2_AS_OLD(__openat64_2)
