#include "logtext.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// The escape of log_escape; a backslash doubled only when doubling is set.
static size_t escape(const char* s, size_t len, char* out, size_t cap, bool doubling)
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
        } else if (c == '\\' && doubling) {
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

size_t log_escape(const char* s, size_t len, char* out, size_t cap)
{
    return escape(s, len, out, cap, true);
}

size_t log_line(const char* text, size_t len, char* out, size_t cap)
{
    size_t lead = 0, trail = 0;
    while (lead < len && text[lead] == '\n')
        lead++;
    while (trail < len - lead && text[len - 1 - trail] == '\n')
        trail++;
    // Room for the line feeds at both ends first; the rest escaped between.
    size_t w = 0;
    const size_t keep = cap > 0 ? cap - 1 : 0;
    const size_t ends = lead + trail <= keep ? lead + trail : keep;
    const size_t head = lead <= ends ? lead : ends;
    for (; w < head; w++)
        out[w] = '\n';
    size_t n = escape(text + lead, len - lead - trail, out + w, cap > 0 ? cap - ends : 0, false);
    if (cap > 0) {
        w += strlen(out + w);   // no zero byte is left unescaped
        for (size_t i = 0; i < ends - head; i++)
            out[w++] = '\n';
        out[w] = '\0';
    }
    return n > SIZE_MAX - lead - trail ? SIZE_MAX : n + lead + trail;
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
