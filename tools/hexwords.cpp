#include "hexwords.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

uint32_t hexwords_parse_address(const char* text) {
    const char* s = text;
    while (isspace((unsigned char)*s))
        s++;
    int negative = 0;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        s++;
    }
    if (*s == '+' || *s == '-')
        return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long mag = strtoull(s, &end, 0);
    if (end == s)
        return 0;
    if (errno == ERANGE || mag > 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    return negative ? (uint32_t)(0u - (uint32_t)mag) : (uint32_t)mag;
}

int hexwords_main(int argc, char** argv) {
    if (argc < 4) {
        printf("usage: hexwords <dump_file> <txt> <start_address>\n");
        return -1;
    }
    uint32_t address = hexwords_parse_address(argv[3]);
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        printf("Unable to open %s for read\n", argv[1]);
        return -1;
    }
    FILE* out = fopen(argv[2], "w");
    if (!out) {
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
