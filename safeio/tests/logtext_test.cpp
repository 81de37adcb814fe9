// The log-line escape: every control character, zero bytes and 0x80-0x9f
// too, as \xHH, a backslash doubled, the rest as it is; a short buffer cut
// at a whole escape.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logtext.h"

namespace {

TEST(LogText, EscapesEveryControlByteAndTheBackslash)
{
    struct { std::string in, out; } rows[] = {
        {std::string("a\0b", 3), "a\\x00b"},
        {"cr\rlf\nend", "cr\\x0dlf\\x0aend"},
        {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
        {"tab\tdel\x7f", "tab\\x09del\\x7f"},
        {"back\\x41slash", "back\\\\x41slash"},
        {"\xc3\xa9 \xff ~", "\xc3\xa9 \xff ~"},
        // 0x80-0x9f are control codes to an 8-bit terminal (0x9b opens a
        // sequence), so a UTF-8 text with such continuation bytes is escaped.
        {"\x9b" "2J\x80\x9f\xa0", "\\x9b2J\\x80\\x9f\xa0"},
        {"\xc4\x80 \xc2\x9b", "\xc4\\x80 \xc2\\x9b"},
        {"", ""},
    };
    for (const auto& r : rows) {
        char buf[64];
        EXPECT_EQ(log_escape(r.in.data(), r.in.size(), buf, sizeof buf), r.out.size()) << r.out;
        EXPECT_EQ(std::string(buf), r.out);
        char* d = log_escape_dup(r.in.data(), r.in.size());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d), r.out);
        free(d);
    }
}

TEST(LogText, ShortBufferEndsBeforeAnEscapeThatDoesNotFit)
{
    const std::string in("ab\ncd", 5);   // "ab\x0acd": 8 bytes escaped
    for (size_t cap = 0; cap <= 10; cap++) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(log_escape(in.data(), in.size(), buf, cap), 8u) << cap;
        if (cap == 0) {
            EXPECT_EQ(buf[0], '#');
            continue;
        }
        const char* want = cap <= 1 ? "" : cap <= 2 ? "a" : cap <= 6 ? "ab" : cap == 7 ? "ab\\x0a"
                           : cap == 8 ? "ab\\x0ac" : "ab\\x0acd";
        EXPECT_STREQ(buf, want) << cap;
        EXPECT_EQ(buf[cap], '#') << cap;
    }
}

}  // namespace

namespace {

// A text made whole lines: control characters inside it escaped, a
// backslash (an escaped text) as it is, the line feeds at its ends kept and
// none added; a cut text keeps them and ends before a whole escape.
TEST(LogText, WholeLines)
{
    struct { std::string in, out; } rows[] = {
        {"plain\n", "plain\n"},
        {"no line end", "no line end"},
        {"two\nlines\n", "two\\x0alines\n"},
        {"\nblank lines around\n\n", "\nblank lines around\n\n"},
        {"cr\r\n", "cr\\x0d\n"},
        {"\r\nlf\n\r", "\\x0d\\x0alf\\x0a\\x0d"},
        {std::string("zero\0byte\n", 10), "zero\\x00byte\n"},
        {"\x1b[2J\x9b" "1m\n", "\\x1b[2J\\x9b1m\n"},
        {"already \\x0a escaped\n", "already \\x0a escaped\n"},
        {"\n\n", "\n\n"},
        {"", ""},
    };
    for (const auto& r : rows) {
        char buf[64];
        EXPECT_EQ(log_line(r.in.data(), r.in.size(), buf, sizeof buf), r.out.size()) << r.out;
        EXPECT_EQ(std::string(buf), r.out);
    }
    const std::string in("\nab\ncd\n", 7);   // "\nab\x0acd\n": 10 bytes
    for (size_t cap = 0; cap <= 12; cap++) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(log_line(in.data(), in.size(), buf, cap), 10u) << cap;
        if (cap == 0) {
            EXPECT_EQ(buf[0], '#');
            continue;
        }
        const char* want = cap == 1 ? "" : cap == 2 ? "\n" : cap == 3 ? "\n\n" : cap == 4 ? "\na\n"
                           : cap <= 8 ? "\nab\n" : cap == 9 ? "\nab\\x0a\n" : cap == 10 ? "\nab\\x0ac\n"
                           : "\nab\\x0acd\n";
        EXPECT_STREQ(buf, want) << cap;
        EXPECT_EQ(buf[cap], '#') << cap;
    }
}

}  // namespace

namespace {

int format_cut(char* buf, size_t cap, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = log_format_cut(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

// A text cut at a bound says so: a line ends with the marker before its
// line feeds, no escape cut; a formatted text keeps the line end the whole
// text had; a shown argument names its whole length after the quote.
TEST(LogText, CutTextsSaySo)
{
    const struct { std::string in; size_t cap; std::string out; int cut; } lines[] = {
        {"abcdefghijklmnop\n", 18, "abcdefghijklmnop\n", 0},
        {"abcdefghijklmnopq\n", 18, "abcdefg... (cut)\n", 1},
        {"abcdefghijklmnopqr", 18, "abcdefgh... (cut)", 1},
        {"abcde\x1b[2Jefghijklm\n\n", 20, "abcde... (cut)\n\n", 1},
        {std::string("ab\0\r\x9b\ncdefghij\n", 15), 20, "ab\\x00... (cut)\n", 1},
    };
    for (const auto& r : lines) {
        char buf[32];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(log_line_cut(r.in.data(), r.in.size(), buf, r.cap), r.cut) << r.out;
        EXPECT_EQ(std::string(buf), r.out);
        EXPECT_LT(strlen(buf), r.cap);
    }
    char buf[20];
    EXPECT_EQ(format_cut(buf, sizeof buf, "%s-%d\n", "abcdefghij", 12345), 17);
    EXPECT_STREQ(buf, "abcdefghij-12345\n");
    EXPECT_EQ(format_cut(buf, sizeof buf, "%s-%d\n", "abcdefghijk", 12345), 18);
    EXPECT_STREQ(buf, "abcdefghijk-12345\n");
    EXPECT_EQ(format_cut(buf, sizeof buf, "%s-%d\n", "abcdefghijklm", 12345), 20);
    EXPECT_STREQ(buf, "abcdefghi... (cut)\n");
    EXPECT_EQ(format_cut(buf, sizeof buf, "%s", "abcdefghijklmnopqrst\n"), 21);
    EXPECT_STREQ(buf, "abcdefghi... (cut)\n");
    EXPECT_EQ(format_cut(buf, sizeof buf, "%s", "abcdefghijklmnopqrstu"), 21);
    EXPECT_STREQ(buf, "abcdefghij... (cut)");

    const struct { std::string in; char quote; size_t show; std::string out; } shown[] = {
        {"abc", '\'', 3, "'abc'"},
        {"abcd", '\'', 3, "'abc'... (cut, 4 bytes)"},
        {"a\nb", 0, 6, "a\\x0ab"},
        {"a\nb", 0, 5, "a\\x0a... (cut, 3 bytes)"},
        {"a\nb", 0, 4, "a... (cut, 3 bytes)"},
        {std::string("\0\r\x1b[2J\x9b\n", 8), '\'', 40, "'\\x00\\x0d\\x1b[2J\\x9b\\x0a'"},
    };
    for (const auto& r : shown) {
        char out[40 + LOG_SHOWN_EXTRA];
        EXPECT_STREQ(log_shown(r.in.data(), r.in.size(), r.quote, r.show, out), r.out.c_str());
    }
}

}  // namespace
