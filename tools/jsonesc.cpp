/*
 * Walks a zero-terminated text unit by unit, a unit being one ASCII byte, one valid UTF-8 sequence
 * or one stray byte. escape_unit chooses the output form for both json_escape and json_plain, so
 * the two agree on what needs escaping.
 */
#include "jsonesc.h"

#include <stdio.h>
#include <string.h>

// Length of the valid UTF-8 sequence at s (2 to 4), or 0.
static int utf8_sequence(const unsigned char* s) {
    unsigned char c = s[0];
    int n;
    // Range allowed for the second byte. It is narrowed after E0 and F0 to refuse overlong forms,
    // after ED to refuse surrogates, and after F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The terminating zero fails this test and the one below, so a sequence cut short by the end
    // of the text is never read past.
    if (s[1] < lo || s[1] > hi)
        return 0;
    for (int i = 2; i < n; i++)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return n;
}

// The escaped form of the unit at s into unit; returns the input bytes used.
static int escape_unit(const unsigned char* s, char unit[8], int* unit_len) {
    unsigned char c = s[0];
    if (c == '"' || c == '\\') {
        unit[0] = '\\';
        unit[1] = (char)c;
        *unit_len = 2;
        return 1;
    }
    if (c < 0x20) {
        const char* shortform = nullptr;
        switch (c) {
        case '\b': shortform = "\\b"; break;
        case '\f': shortform = "\\f"; break;
        case '\n': shortform = "\\n"; break;
        case '\r': shortform = "\\r"; break;
        case '\t': shortform = "\\t"; break;
        default: break;
        }
        if (shortform) {
            memcpy(unit, shortform, 2);
            *unit_len = 2;
        } else {
            snprintf(unit, 8, "\\u%04x", (unsigned)c);
            *unit_len = 6;
        }
        return 1;
    }
    if (c < 0x80) {
        unit[0] = (char)c;
        *unit_len = 1;
        return 1;
    }
    int n = utf8_sequence(s);
    if (n > 0) {
        memcpy(unit, s, (size_t)n);
        *unit_len = n;
        return n;
    }
    snprintf(unit, 8, "\\u%04x", (unsigned)c);
    *unit_len = 6;
    return 1;
}

size_t json_escape(const char* text, char* out, size_t size) {
    const unsigned char* s = (const unsigned char*)text;
    size_t need = 0, used = 0;
    int full = 0;
    while (*s) {
        char unit[8];
        int unit_len = 0;
        s += escape_unit(s, unit, &unit_len);
        // Strictly less keeps room for the terminator. With size 4, the text a"b gives a\" in out
        // (3 bytes) and b is dropped, while need reaches 4. Once full is set, a later, shorter
        // unit is not added either, so out stays a prefix of the whole result.
        if (!full && used + (size_t)unit_len < size) {
            memcpy(out + used, unit, (size_t)unit_len);
            used += (size_t)unit_len;
        } else {
            full = 1;
        }
        need += (size_t)unit_len;
    }
    if (size > 0)
        out[used] = '\0';
    return need;
}

int json_plain(const char* text) {
    const unsigned char* s = (const unsigned char*)text;
    while (*s) {
        char unit[8];
        int unit_len = 0;
        int n = escape_unit(s, unit, &unit_len);
        // Every escape is longer than the input it replaces, so equal lengths mean the unit was
        // copied as it is.
        if (unit_len != n)
            return 0;
        s += n;
    }
    return 1;
}
