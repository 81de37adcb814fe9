// Opening a file that must be a regular file (or a character device).
#pragma once
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens path with flags (O_RDONLY, O_WRONLY, ...) when it is a regular file
// (or a link to one): anything else found there is not opened at all (a
// device may act on an open). The file opened is checked again: something
// else put in its place between the check and the open (on the device's
// kernel no open can avoid that) is opened, without waiting (a named pipe)
// and without becoming the controlling terminal (a device), then refused
// and closed. The descriptor (close on exec, O_NONBLOCK cleared), or -1
// with errno (EINVAL: not a regular file, also such a swap).
int open_regular(const char* path, int flags);

// open_regular for a character device: anything else found there is not
// opened, the open never waits (a serial line's for its carrier) and the
// device does not become the controlling terminal; something else put in
// its place between the check and the open is opened that way too, then
// refused and closed. The descriptor, or -1 with errno (ENODEV: not a
// character device).
int open_char_device(const char* path, int flags);

// open_regular(path, O_RDONLY) as a stream, or null with errno.
FILE* fopen_regular(const char* path);
// The same with more open flags (O_NOFOLLOW: a symbolic link is refused).
FILE* fopen_regular_flags(const char* path, int flags);

// A file to write that must be a regular file where one is there: made
// with an exclusive create (a link at path is never followed, nor made to
// point at a new file), else the one there opened as open_regular does,
// never through a symbolic link (ELOOP). flags: O_WRONLY or O_RDWR, with
// O_APPEND or O_TRUNC as wanted (O_TRUNC only once it was checked). The
// descriptor, or -1 with errno (EINVAL: not a regular file).
int create_regular(const char* path, int flags, mode_t mode);

// A regular file opened by an fopen mode ("r", "rb+", "w+b", "a", ...):
// reading modes open the one there as open_regular does, writing modes
// ("w" emptied, "a" appended) as create_regular does, with perm for a file
// made. The descriptor, or -1 with errno (EINVAL for another mode).
int open_regular_mode(const char* path, const char* mode, mode_t perm);
// The same as a stream, or null with errno.
FILE* fopen_regular_mode(const char* path, const char* mode, mode_t perm);

// What is at path, for a line saying why it was refused: "a named pipe",
// "a folder", "a socket", "a character device", "a block device", "a
// symbolic link" (to something that is not there), "a regular file", or
// "nothing" (or the error's text when it cannot be told).
const char* file_kind_name(const char* path);
// The same for a line, a link named as one: "a symbolic link to a named
// pipe", "a symbolic link to nothing"; written to buf, which is returned.
const char* file_kind_text(const char* path, char* buf, size_t size);

// Where a symbolic link at path that leads to nothing leads: the name the
// last link of its chain names (a relative link's text taken from that
// link's folder), with the part of its folders that is there resolved to
// an absolute path, so that a file made there is what path reaches.
// Written to buf, which is returned; null when path is no such link (not a
// link, a link to something, a loop, a name that cannot be told).
const char* link_missing_target(const char* path, char* buf, size_t size);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file, lock or socket the program opens later takes a standard
// stream's number. Call first thing in main. 0, or -1 when one could not be
// filled (the program should end: it cannot keep its files apart).
int fill_standard_streams(void);

// Test seam, none in the product: called with the path between the check
// of what it names and the open.
extern void (*open_regular_hook)(const char* path) __attribute__((visibility("hidden")));

#ifdef __cplusplus
}
#endif
