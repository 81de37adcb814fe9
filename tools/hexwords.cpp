#include "hexwords.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        printf("Unable to open %s for read\n", argv[1]);
        return -1;
    }
    // Opened without truncation first: the dump itself (by another name, a
    // hard or symbolic link) is refused untouched.
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    struct stat is, os;
    if (fd >= 0 && fstat(fileno(in), &is) == 0 && fstat(fd, &os) == 0 && is.st_dev == os.st_dev &&
        is.st_ino == os.st_ino) {
        printf("Unable to write %s: it is the dump file %s\n", argv[2], argv[1]);
        close(fd);
        fclose(in);
        return -1;
    }
    FILE* out = fd >= 0 && ftruncate(fd, 0) == 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        if (fd >= 0)
            close(fd);
        printf("Unable to open %s for write\n", argv[2]);
        fclose(in);
        return -1;
    }
    unsigned char b[4];
    while (fread(b, 1, 4, in) == 4) {
        uint32_t word = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                        (uint32_t)b[3] << 24;
        fprintf(out, "0x%08X:0x%08X\n", (unsigned)address, (unsigned)word);
        address += 4;
    }
    int read_error = ferror(in);
    fclose(in);
    int write_error = ferror(out) | fflush(out);
    write_error |= fclose(out);
    if (read_error) {
        printf("Unable to read %s\n", argv[1]);
        return -1;
    }
    if (write_error) {
        printf("Unable to write %s\n", argv[2]);
        return -1;
    }
    return 0;
}
