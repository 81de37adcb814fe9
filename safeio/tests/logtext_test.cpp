// The log-line escape: every control character, zero bytes and 0x80-0x9f
// too, as \xHH, a backslash doubled, the rest as it is; a short buffer cut
// at a whole escape.
#include <gtest/gtest.h>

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
