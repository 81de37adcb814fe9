/*
 * Makes text fit for a log line within a fixed buffer. escape does the work for log_escape and
 * log_line and returns the full length even when the output is cut, which is how callers detect a
 * cut or size a buffer. The cut variants use that length, or vsnprintf's, to decide whether
 * LOG_CUT_MARK has to be fitted in.
 */
#include "logtext.h"

#include <stdint.h>
#include <stdio.h>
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
        // Once one escape does not fit, w falls behind n and nothing more is written, so a shorter
        // later one cannot slip in. With cap 5, "a" and a line feed give "a" and the result 5; the
        // four-byte escape needs cap 6.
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
    // Bounded by what lead left over, so a text of line feeds alone is not counted twice.
    while (trail < len - lead && text[len - 1 - trail] == '\n')
        trail++;
    // Room for the line feeds at both ends first; the rest escaped between.
    size_t w = 0;
    const size_t keep = cap > 0 ? cap - 1 : 0;
    // Line feeds get their room before the text: two in front of "ab" and one behind, with cap 4,
    // leave just the three line feeds, and the result is still 5.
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
    // A first pass with cap 0 writes nothing and just measures; SIZE_MAX is refused because n + 1
    // would wrap to 0.
    size_t n = log_escape(s, len, nullptr, 0);
    if (n == SIZE_MAX)
        return nullptr;
    char* out = (char*)malloc(n + 1);
    if (out)
        log_escape(s, len, out, n + 1);
    return out;
}

// Puts the cut marker before the line feeds that end out (len bytes of
// text, room for the marker after them).
static void insert_mark(char* out, size_t len)
{
    size_t body = len;
    while (body > 0 && out[body - 1] == '\n')
        body--;
    const size_t m = sizeof LOG_CUT_MARK - 1;
    // Moves the final line feeds together with the zero byte, hence the + 1.
    memmove(out + body + m, out + body, len - body + 1);
    memcpy(out + body, LOG_CUT_MARK, m);
}

int log_line_cut(const char* text, size_t len, char* out, size_t cap)
{
    const size_t m = sizeof LOG_CUT_MARK - 1;
    if (log_line(text, len, out, cap) < cap || cap <= m + 1)
        return 0;
    // Made again with the marker's 9 bytes held back, so that inserting it ends within cap.
    log_line(text, len, out, cap - m);
    insert_mark(out, strlen(out));
    return 1;
}

int log_format_cut(char* buf, size_t cap, const char* fmt, va_list ap)
{
    va_list again;
    // The first vsnprintf uses up ap, and the second pass needs the arguments again.
    va_copy(again, ap);
    int n = vsnprintf(buf, cap, fmt, ap);
    const size_t m = sizeof LOG_CUT_MARK - 1;
    if (n >= 0 && size_t(n) >= cap && cap > m + 1) {
        // Whether the whole text ends its line: formatted once more.
        bool ended = false;
        char* whole = (char*)malloc(size_t(n) + 1);
        if (whole) {
            ended = vsnprintf(whole, size_t(n) + 1, fmt, again) == n && whole[n - 1] == '\n';
            free(whole);
        } else {
            const size_t f = strlen(fmt);
            ended = f > 0 && fmt[f - 1] == '\n';
        }
        // With cap 32 and a line end, keep is 21: the marker takes 21 to 29, the line feed 30 and
        // the zero byte 31.
        const size_t keep = cap - 1 - m - (ended ? 1 : 0);
        memcpy(buf + keep, LOG_CUT_MARK, m);
        if (ended)
            buf[keep + m] = '\n';
        buf[cap - 1] = '\0';
    }
    va_end(again);
    return n;
}

const char* log_shown(const char* s, size_t len, char quote, size_t show, char* out)
{
    const size_t q = quote ? 1 : 0;
    out[0] = quote;
    const size_t n = log_escape(s, len, out + q, show + 1);
    size_t w = q + strlen(out + q);
    if (quote)
        out[w++] = quote;
    out[w] = '\0';
    // The note gives the length before escaping. It takes at most 38 bytes with a 20-digit number
    // and its zero byte, within the 46 left after two quotes.
    if (n > show)
        snprintf(out + w, LOG_SHOWN_EXTRA - 2 * q, "... (cut, %zu bytes)", len);
    return out;
}
