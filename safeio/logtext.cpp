#include "logtext.h"

#include <stdint.h>
#include <stdlib.h>

size_t log_escape(const char* s, size_t len, char* out, size_t cap)
{
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;   // length of the whole escaped text so far
    size_t w = 0;   // bytes written to out
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        char esc[4];
        size_t k;
        if (c < 32 || c == 127 || (c >= 0x80 && c <= 0x9f)) {
            esc[0] = '\\';
            esc[1] = 'x';
            esc[2] = hex[c >> 4];
            esc[3] = hex[c & 15];
            k = 4;
        } else if (c == '\\') {
            esc[0] = '\\';
            esc[1] = '\\';
            k = 2;
        } else {
            esc[0] = (char)c;
            k = 1;
        }
        if (w == n && cap > 0 && n + k < cap) {
            for (size_t j = 0; j < k; j++)
                out[w++] = esc[j];
        }
        if (n > SIZE_MAX - 1 - k) {
            n = SIZE_MAX;   // no buffer could hold it
            break;
        }
        n += k;
    }
    if (cap > 0)
        out[w] = '\0';
    return n;
}

char* log_escape_dup(const char* s, size_t len)
{
    size_t n = log_escape(s, len, nullptr, 0);
    if (n == SIZE_MAX)
        return nullptr;
    char* out = (char*)malloc(n + 1);
    if (out)
        log_escape(s, len, out, n + 1);
    return out;
}
