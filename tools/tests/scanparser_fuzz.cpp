// libFuzzer target: any listing must give a valid JSON document.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scanparser.h"

namespace {

// Read position shared by reference through all the parse functions: i is the next unread byte of
// the n bytes at s, and each function leaves it just past what it accepted.
struct json_reader {
    const unsigned char* s;
    size_t n;
    size_t i;
};

// Callers rely on this not returning: they go on to read s[i] or advance i without a check of
// their own. The abort is also what libFuzzer reports as a finding.
void fail(const char* why, const json_reader& r) {
    fprintf(stderr, "invalid JSON (%s) at %zu\n", why, r.i);
    abort();
}

void ws(json_reader& r) {
    while (r.i < r.n && (r.s[r.i] == ' ' || r.s[r.i] == '\t' || r.s[r.i] == '\n' ||
                         r.s[r.i] == '\r'))
        r.i++;
}

// Length of a valid UTF-8 sequence at p (n bytes left), or 0.
size_t utf8_len(const unsigned char* p, size_t n) {
    // The first byte is read unchecked, so the caller must have at least one byte left.
    unsigned char c = p[0];
    size_t len;
    // These bounds apply to the second byte only. E0 starts at A0 and F0 at 90 to refuse overlong
    // forms, ED stops at 9F to refuse surrogates, and F4 stops at 8F to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return 0;
    // The length test comes first so that p[1] is not read beyond the end.
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < len; k++)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return len;
}

void string_value(json_reader& r) {
    if (r.i >= r.n || r.s[r.i] != '"') fail("string expected", r);
    r.i++;
    while (r.i < r.n && r.s[r.i] != '"') {
        unsigned char c = r.s[r.i];
        if (c < 0x20) fail("control character in string", r);
        if (c == '\\') {
            if (r.i + 1 >= r.n) fail("cut escape", r);
            unsigned char e = r.s[r.i + 1];
            if (e == 'u') {
                if (r.i + 6 > r.n) fail("cut \\u", r);
                // strchr also matches the terminating zero of its set, so a zero byte needs the
                // second test to be refused.
                for (size_t k = 2; k < 6; k++)
                    if (!strchr("0123456789abcdefABCDEF", r.s[r.i + k]) || !r.s[r.i + k])
                        fail("bad \\u", r);
                r.i += 6;
            } else if (strchr("\"\\/bfnrt", e) && e) {
                r.i += 2;
            } else {
                fail("bad escape", r);
            }
            continue;
        }
        size_t len = utf8_len(r.s + r.i, r.n - r.i);
        if (len == 0) fail("invalid UTF-8", r);
        r.i += len;
    }
    if (r.i >= r.n) fail("unterminated string", r);
    r.i++;
}

void value(json_reader& r, int depth);

void number_value(json_reader& r) {
    size_t start = r.i;
    if (r.i < r.n && r.s[r.i] == '-') r.i++;
    while (r.i < r.n && r.s[r.i] >= '0' && r.s[r.i] <= '9') r.i++;
    // A lone minus moves i without giving a digit, hence the second condition. Literals such as
    // true and null end here as failures too.
    if (r.i == start || (r.s[start] == '-' && r.i == start + 1)) fail("number expected", r);
}

void value(json_reader& r, int depth) {
    if (depth > 8) fail("too deep", r);
    ws(r);
    if (r.i >= r.n) fail("value expected", r);
    unsigned char c = r.s[r.i];
    if (c == '{' || c == '[') {
        unsigned char close = c == '{' ? '}' : ']';
        r.i++;
        ws(r);
        // Only an empty container may close here. After a comma the loop demands another element,
        // so [1,] fails.
        if (r.i < r.n && r.s[r.i] == close) { r.i++; return; }
        for (;;) {
            if (c == '{') {
                ws(r);
                string_value(r);
                ws(r);
                if (r.i >= r.n || r.s[r.i] != ':') fail("colon expected", r);
                r.i++;
            }
            value(r, depth + 1);
            ws(r);
            if (r.i < r.n && r.s[r.i] == ',') { r.i++; continue; }
            if (r.i < r.n && r.s[r.i] == close) { r.i++; return; }
            fail("comma or close expected", r);
        }
    }
    if (c == '"') { string_value(r); return; }
    number_value(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (size == 0)
        in = fopen("/dev/null", "r");
    if (!in)
        return 0;
    char* text = nullptr;
    size_t text_len = 0;
    FILE* out = open_memstream(&text, &text_len);
    if (!out) {
        fclose(in);
        return 0;
    }
    parse_scan_stream(in, out);
    fclose(in);
    // open_memstream guarantees text and text_len only after a flush or close, so this must
    // precede the reader.
    fclose(out);
    json_reader r{(const unsigned char*)text, text_len, 0};
    value(r, 0);
    ws(r);
    // The length decides the end, so even a stray zero byte after the document counts as extra
    // text.
    if (r.i != r.n) fail("text after the document", r);
    free(text);
    return 0;
}
