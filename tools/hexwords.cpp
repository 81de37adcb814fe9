#include "hexwords.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The whole dump, a regular file: 0, -1 not opened (or not a regular
// file), -2 a read failed.
static int read_dump(const char* path, unsigned char** data, size_t* len, struct stat* st) {
    *data = nullptr;
    *len = 0;
    int fd = open_regular(path, O_RDONLY);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0) {
        close(fd);
        return -1;
    }
    size_t cap = 0;
    int rc = 0;
    for (;;) {
        if (*len == cap) {
            size_t grown_cap = cap ? cap * 2 : 65536;
            unsigned char* grown = (unsigned char*)realloc(*data, grown_cap);
            if (!grown) {
                rc = -2;
                break;
            }
            *data = grown;
            cap = grown_cap;
        }
        ssize_t r = read(fd, *data + *len, cap - *len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            rc = -2;
            break;
        }
        if (r == 0)
            break;
        *len += (size_t)r;
    }
    close(fd);
    return rc;
}

int hexwords_main(int argc, char** argv) {
    if (argc < 4) {
        printf("usage: hexwords <dump_file> <txt> <start_address>\n");
        return -1;
    }
    uint32_t address = 0;
    if (!hexwords_parse_address(argv[3], &address)) {
        printf("Invalid start address %s: a 32-bit number (decimal, 0x hexadecimal or 0 octal)\n",
               argv[3]);
        return -1;
    }
    // The dump is read whole before the text file is made or cut.
    unsigned char* dump;
    size_t len;
    struct stat is, os;
    int got = read_dump(argv[1], &dump, &len, &is);
    if (got != 0) {
        printf(got == -1 ? "Unable to open %s for read\n" : "Unable to read %s\n", argv[1]);
        free(dump);
        return -1;
    }
    // Opened without truncation first: the dump itself (by another name, a
    // hard or symbolic link) is refused untouched. A named pipe with no
    // reader is refused at once; a pipe, a device or a terminal is written
    // as it is, only a regular file is cut.
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0 && fstat(fd, &os) == 0 && is.st_dev == os.st_dev && is.st_ino == os.st_ino) {
        printf("Unable to write %s: it is the dump file %s\n", argv[2], argv[1]);
        close(fd);
        free(dump);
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
        printf("Unable to open %s for write\n", argv[2]);
        free(dump);
        return -1;
    }
    for (size_t i = 0; i + 4 <= len; i += 4) {
        const unsigned char* b = dump + i;
        uint32_t word = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                        (uint32_t)b[3] << 24;
        fprintf(out, "0x%08X:0x%08X\n", (unsigned)address, (unsigned)word);
        address += 4;
    }
    free(dump);
    int write_error = ferror(out) | fflush(out);
    write_error |= fclose(out);
    if (write_error) {
        printf("Unable to write %s\n", argv[2]);
        return -1;
    }
    return 0;
}
