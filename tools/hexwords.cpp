#include "hexwords.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logtext.h"
#include "regfile.h"

int hexwords_parse_address(const char* text, uint32_t* out) {
    const char* s = text;
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    if (!*s)
        return 0;
    uint64_t v = 0;
    for (; *s; s++) {
        int c = tolower((unsigned char)*s), d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return 0;
        if ((unsigned)d >= base)
            return 0;
        v = v * base + (unsigned)d;
        if (v > 0xFFFFFFFFull)
            return 0;
    }
    *out = (uint32_t)v;
    return 1;
}

static ssize_t real_read(int fd, void* buf, size_t n) { return read(fd, buf, n); }
ssize_t (*hexwords_read)(int fd, void* buf, size_t n) = real_read;

// Up to n bytes (fewer only at the end of the file): the count, or -1 with
// errno.
static ssize_t read_piece(int fd, unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = hexwords_read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

static char* put_hex8(char* p, uint32_t v) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; i--) {
        p[i] = digits[v & 15];
        v >>= 4;
    }
    return p + 8;
}

#define HEXWORDS_PIECE 65536   // bytes of the dump read at a time
#define HEXWORDS_LINE 22       // "0x%08X:0x%08X\n"

// The work of hexwords_main, with the arguments as its messages show them.
static int hexwords_run(char** argv, char* const* shown) {
    uint32_t address = 0;
    if (!hexwords_parse_address(argv[3], &address)) {
        printf("Invalid start address %s: a 32-bit number (decimal, 0x hexadecimal or 0 octal)\n",
               shown[3]);
        return -1;
    }
    // The dump is opened and its first piece read before the text file is
    // made or cut; then it is copied piece by piece.
    static unsigned char piece[HEXWORDS_PIECE];
    static char text[HEXWORDS_PIECE / 4 * HEXWORDS_LINE];
    struct stat is, os;
    int in = open_regular(argv[1], O_RDONLY);
    if (in < 0 || fstat(in, &is) != 0) {
        printf("Unable to open %s for read\n", shown[1]);
        if (in >= 0)
            close(in);
        return -1;
    }
    ssize_t got = read_piece(in, piece, sizeof piece);
    if (got < 0) {
        printf("Unable to read %s: %s\n", shown[1], strerror(errno));
        close(in);
        return -1;
    }
    // Opened without truncation first: the dump itself (by another name, a
    // hard or symbolic link) is refused untouched. A named pipe with no
    // reader is refused at once; a pipe, a device or a terminal is written
    // as it is, only a regular file is cut.
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0 && fstat(fd, &os) == 0 && is.st_dev == os.st_dev && is.st_ino == os.st_ino) {
        printf("Unable to write %s: it is the dump file %s\n", shown[2], shown[1]);
        close(fd);
        close(in);
        return -1;
    }
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    FILE* out = flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
                        fstat(fd, &os) == 0 && (!S_ISREG(os.st_mode) || ftruncate(fd, 0) == 0)
                    ? fdopen(fd, "w")
                    : nullptr;
    if (!out) {
        if (fd >= 0)
            close(fd);
        printf("Unable to open %s for write\n", shown[2]);
        close(in);
        return -1;
    }
    int status = 0;
    uint64_t total = 0;
    size_t want = sizeof piece;   // asked of the last read
    size_t have = (size_t)got;    // bytes in piece, a partial word carried over
    for (;;) {
        size_t whole = have / 4 * 4;
        char* p = text;
        for (size_t i = 0; i < whole; i += 4) {
            const unsigned char* b = piece + i;
            uint32_t word = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                            (uint32_t)b[3] << 24;
            *p++ = '0';
            *p++ = 'x';
            p = put_hex8(p, address);
            *p++ = ':';
            *p++ = '0';
            *p++ = 'x';
            p = put_hex8(p, word);
            *p++ = '\n';
            address += 4;
        }
        size_t len = (size_t)(p - text);
        if (len && fwrite(text, 1, len, out) != len) {
            status = -2;
            break;
        }
        total += (uint64_t)got;
        if ((size_t)got < want)
            break;   // the end of the dump
        size_t rest = have - whole;
        memmove(piece, piece + whole, rest);
        want = sizeof piece - rest;
        got = read_piece(in, piece + rest, want);
        if (got < 0) {
            printf("Unable to read %s: %s\n", shown[1], strerror(errno));
            status = -1;
            break;
        }
        have = rest + (size_t)got;
    }
    // A dump cut while it was read ends early: said, not taken as its end.
    struct stat now;
    if (status == 0 && (uint64_t)is.st_size > total && fstat(in, &now) == 0 &&
        now.st_size < is.st_size) {
        printf("Unable to read %s: it shrank from %llu to %llu bytes while it was read\n", shown[1],
               (unsigned long long)is.st_size, (unsigned long long)now.st_size);
        status = -1;
    }
    close(in);
    int write_error = status == -2 || ferror(out) || fflush(out) != 0;
    write_error |= fclose(out) != 0;
    if (write_error) {
        printf("Unable to write %s\n", shown[2]);
        return -1;
    }
    return status;
}

int hexwords_main(int argc, char** argv) {
    // Before anything is opened: the dump or the text file on a closed
    // standard stream's number would take the messages meant for it.
    if (fill_standard_streams() != 0) {
        fprintf(stderr, "hexwords: cannot open /dev/null on a closed standard stream: %s\n", strerror(errno));
        return -1;
    }
    if (argc < 4) {
        printf("usage: hexwords <dump_file> <txt> <start_address>\n");
        return -1;
    }
    // Each argument escaped, so that every message stays one whole line.
    char* shown[4] = {nullptr, nullptr, nullptr, nullptr};
    int ok = 1;
    for (int k = 1; k <= 3; k++)
        ok &= (shown[k] = log_escape_dup(argv[k], strlen(argv[k]))) != nullptr;
    int status = -1;
    if (ok)
        status = hexwords_run(argv, shown);
    else
        printf("hexwords: %s\n", strerror(ENOMEM));
    for (int k = 1; k <= 3; k++)
        free(shown[k]);
    return status;
}
