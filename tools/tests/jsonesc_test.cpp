/*
 * Checks the exact bytes json_escape writes, json_plain's verdict on text that does or does not
 * need escaping, and what remains when the output buffer is too small. The tests mostly go through
 * esc, which escapes into a buffer of a chosen size.
 */
#include <gtest/gtest.h>

#include <string>

#include "jsonesc.h"

static std::string esc(const std::string& in, size_t size = 512) {
    std::string out(size, '\0');
    json_escape(in.c_str(), &out[0], size);
    // Going through c_str() drops the padding after the terminator, so comparisons see the text
    // alone.
    return out.c_str();
}

TEST(JsonEscape, Table) {
    struct { std::string in, out; } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"\n\t\r\b\f", "\\n\\t\\r\\b\\f"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},                     // valid UTF-8 kept
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xff", "\\u00ff"},                                // invalid bytes
        {"\xc3", "\\u00c3"},                                // cut sequence
        {"\xc0\xaf", "\\u00c0\\u00af"},                     // overlong
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},          // surrogate
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},  // above U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(esc(c.in), c.out) << c.in;
}

TEST(JsonEscape, PlainDetectsEveryEscape) {
    EXPECT_TRUE(json_plain("abc"));
    EXPECT_TRUE(json_plain("caf\xc3\xa9"));
    EXPECT_FALSE(json_plain("a\"b"));
    EXPECT_FALSE(json_plain("a\\b"));
    EXPECT_FALSE(json_plain("a\tb"));
    EXPECT_FALSE(json_plain("a\xff"));
}

TEST(JsonEscape, CutNeverSplitsAnEscape) {
    // Room for "ab" and the terminator only: the \u0001 escape is left out.
    EXPECT_EQ(esc("ab\x01", 3), "ab");
    // The full result is 2 + 6 = 8 characters and needs 9 bytes with its terminator, so 8 is one
    // short.
    EXPECT_EQ(esc("ab\x01", 8), "ab");
    EXPECT_EQ(esc("ab\x01", 9), "ab\\u0001");
    char out[4];
    // The return value is the uncut length, 3 quotes of 2 characters each, though only one pair
    // fits.
    EXPECT_EQ(json_escape("\"\"\"", out, sizeof out), 6u);
    EXPECT_STREQ(out, "\\\"");
}
