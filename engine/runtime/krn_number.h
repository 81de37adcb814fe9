// Numbers as an operator or a client writes them. A reader takes a text
// only when the whole of it, blanks around it aside, is a number in its
// spelling; anything else (no digit, a digit outside the base such as "08"
// or "0x1G", trailing characters, more than 64 bits) is no number, and the
// caller refuses it.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdlib>

static inline int KRN_IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static inline int KRN_DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A run of digits of a base (8, 10 or 16): how many, their value (exact up
// to 2^64 - 1; over is set for a longer run) and where the run ends.
struct KRN_DIGITS {
    uint64_t value;
    int count;
    int over;
    const char* end;
};

static inline KRN_DIGITS KRN_ScanDigits(const char* p, unsigned base) {
    KRN_DIGITS d = {0, 0, 0, p};
    for (;; ++d.end) {
        int v = KRN_DigitValue(*d.end);
        if (v < 0 || (unsigned)v >= base)
            break;
        if (d.value > (UINT64_MAX - (uint64_t)v) / base)
            d.over = 1;
        else if (!d.over)
            d.value = d.value * base + (uint64_t)v;
        ++d.count;
    }
    return d;
}

static inline const char* KRN_SkipBlanks(const char* p) {
    while (KRN_IsBlank(*p))
        ++p;
    return p;
}

// A whole integer text: blanks, an optional sign, the digits, blanks. Base
// 0 reads "0x"/"0X" as hexadecimal, a leading "0" as octal and anything
// else as decimal; base 10 reads decimal only. 1 with the sign and the
// magnitude when the text is one, else 0.
static inline int KRN_ReadInteger(const char* text, unsigned base, int* neg, uint64_t* magnitude) {
    if (!text)
        return 0;
    const char* p = KRN_SkipBlanks(text);
    int minus = 0;
    if (*p == '+' || *p == '-') {
        minus = *p == '-';
        ++p;
    }
    unsigned b = base == 0 ? 10u : base;
    if (base == 0 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        b = 16;
        p += 2;
    } else if (base == 0 && p[0] == '0') {
        b = 8;
    }
    KRN_DIGITS d = KRN_ScanDigits(p, b);
    if (d.count == 0 || d.over || *KRN_SkipBlanks(d.end) != '\0')
        return 0;
    *neg = minus;
    *magnitude = d.value;
    return 1;
}

// A whole decimal text: blanks, an optional sign, digits with an optional
// point and fraction (at least one digit in all), an optional exponent
// ("e" or "E", an optional sign, digits), blanks; or the same sign and a
// "0x" hexadecimal whole number. 1 with the value when the text is one and
// the value is finite, else 0 (so never "inf" or "nan").
static inline int KRN_ReadDecimal(const char* text, double* out) {
    if (!text)
        return 0;
    const char* start = KRN_SkipBlanks(text);
    const char* p = start;
    int minus = 0;
    if (*p == '+' || *p == '-') {
        minus = *p == '-';
        ++p;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        KRN_DIGITS d = KRN_ScanDigits(p + 2, 16);
        if (d.count == 0 || d.over || *KRN_SkipBlanks(d.end) != '\0')
            return 0;
        *out = minus ? -(double)d.value : (double)d.value;
        return 1;
    }
    KRN_DIGITS whole = KRN_ScanDigits(p, 10);
    p = whole.end;
    int digits = whole.count;
    if (*p == '.') {
        KRN_DIGITS frac = KRN_ScanDigits(p + 1, 10);
        digits += frac.count;
        p = frac.end;
    }
    if (digits == 0)
        return 0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-')
            ++q;
        KRN_DIGITS ex = KRN_ScanDigits(q, 10);
        if (ex.count == 0)
            return 0;
        p = ex.end;
    }
    if (*KRN_SkipBlanks(p) != '\0')
        return 0;
    // The text is a decimal number up to p: the C library converts it.
    double v = strtod(start, nullptr);
    if (!std::isfinite(v))
        return 0;
    *out = v;
    return 1;
}

// An on/off value: blanks around it aside, "1", "y", "yes", "t" or "true"
// is on and "0", "n", "no", "f" or "false" off, letters in either case. 1
// with *on set (1 or 0) when the text is one of them, else 0: any other
// text, a number such as "01", "2" or "0x1" included, is no on/off value.
static inline int KRN_ReadOnOff(const char* text, int* on) {
    if (!text)
        return 0;
    static const char* const kWords[] = {"0", "n", "no", "f", "false", "1", "y", "yes", "t", "true"};
    const char* p = KRN_SkipBlanks(text);
    const char* e = p;
    while (*e && !KRN_IsBlank(*e))
        ++e;
    if (*KRN_SkipBlanks(e) != '\0')
        return 0;
    size_t n = (size_t)(e - p);
    for (unsigned w = 0; w < sizeof kWords / sizeof kWords[0]; ++w) {
        const char* k = kWords[w];
        size_t i = 0;
        for (; i < n && k[i]; ++i) {
            char c = p[i] >= 'A' && p[i] <= 'Z' ? (char)(p[i] - 'A' + 'a') : p[i];
            if (c != k[i])
                break;
        }
        if (i == n && k[i] == '\0') {
            *on = w >= 5;
            return 1;
        }
    }
    return 0;
}
