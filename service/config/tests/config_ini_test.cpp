// Ini dictionary, reader and writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "applog.h"
#include "ini_dict.h"
#include "vr_test.h"

namespace {

std::string write_to_string(const INI_DICTIONARY* d)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ini_write(d, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

INI_DICTIONARY* load_text(const vrtest::TempDir& dir, const std::string& text)
{
    std::string path = dir.file("t.ini");
    vrtest::write_file(path, text);
    return ini_load(path.c_str());
}

TEST(ConfigIni, OneAtATimeHashVectors)
{
    // Published vectors over raw bytes, and a byte above 0x7F entering sign-extended.
    EXPECT_EQ(dictionary_hash("a", 1), 0xCA2E9442u);
    EXPECT_EQ(dictionary_hash("The quick brown fox jumps over the lazy dog", 1), 0x519E91F5u);
    EXPECT_EQ(dictionary_hash("\xe9t\xe9", 1), 0x8C711B75u);
    // Flag 0 lower-cases the name first.
    EXPECT_EQ(dictionary_hash("Kavex:AutoStart", 0), 0x29F1B387u);
    EXPECT_EQ(dictionary_hash("A", 0), dictionary_hash("a", 1));
    // Only the first 1024 characters count.
    std::string a(1024, 'x'), b = a + "tail";
    EXPECT_EQ(dictionary_hash(a.c_str(), 0), dictionary_hash(b.c_str(), 0));
}

struct LineCase {
    const char* line;   // key line under [S]
    const char* value;  // expected value of S:k
};

TEST(ConfigIni, ValueRulesTable)
{
    const LineCase cases[] = {
        {"k=value", "value"},
        {"k = spaced value   ", "spaced value"},
        {"k=value ; inline comment", "value"},
        {"k=value # inline comment", "value"},
        {"k=\"a;b#c\"", "a;b#c"},
        {"k='x ; y'", "x ; y"},
        {"k=\" padded \"", "padded"},
        {"k=\"unterminated; still", "unterminated; still"},
        {"k=\"abc\" trailing ; x", "abc"},
        {"k=", ""},
        {"k=   ", ""},
        {"k=\"\"", ""},
        {"k=''", ""},
        {"k=\"\" ; c", ""},
        {"k=\"\"x", "\"\"x"},
        {"k=;comment", ""},
        {"k=#comment", ""},
        {"k=a=b", "a=b"},
        {"k=value\r", "value"},
        {"  k  =  v  ", "v"},
        {"k:sub=colon", nullptr},  // checked below under its own name
    };
    vrtest::TempDir dir;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        INI_DICTIONARY* d = load_text(dir, std::string("[S]\n") + c.line + "\n");
        ASSERT_NE(d, nullptr);
        if (c.value != nullptr) {
            const char* v = dictionary_get(d, "S:k", "ABSENT");
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.value);
        } else {
            EXPECT_STREQ(dictionary_get(d, "S:k:sub", "ABSENT"), "colon");
        }
        ini_free(d);
    }
}

TEST(ConfigIni, SyntaxErrorsFailTheWholeLoadAndAreLogged)
{
    vrtest::TempDir dir;
    KSF_LogMsgInit(dir.file("app.log").c_str(), "KavexSvc");
    const char* bad[] = {"novalue", "=x", "[a:b]", "  = spaced"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        INI_DICTIONARY* d = load_text(dir, std::string("[S]\nok=1\n") + b + "\nlater=2\n");
        EXPECT_EQ(d, nullptr);
    }
    std::string log = vrtest::read_file(dir.file("app.log"));
    EXPECT_NE(log.find("KavexSvc: WARNING: inifile: syntax error in " + dir.file("t.ini") + " (3):\n"),
              std::string::npos);
    EXPECT_NE(log.find("KavexSvc: -> novalue\n"), std::string::npos);
    // Every error line is reported.
    INI_DICTIONARY* d = load_text(dir, "[S]\nbad1\nok=1\nbad2\n");
    EXPECT_EQ(d, nullptr);
    log = vrtest::read_file(dir.file("app.log"));
    EXPECT_NE(log.find("-> bad1\n"), std::string::npos);
    EXPECT_NE(log.find("-> bad2\n"), std::string::npos);
}

TEST(ConfigIni, LineLengthLimit)
{
    vrtest::TempDir dir;
    KSF_LogMsgInit(dir.file("app.log").c_str(), "KavexSvc");
    std::string v1020(1020, 'v');
    // "k=" + 1020 characters = 1022 characters before the line feed.
    INI_DICTIONARY* d = load_text(dir, "[S]\nk=" + v1020 + "\n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(strlen(dictionary_get(d, "S:k", "")), 1020u);
    ini_free(d);
    // The same as a last line without line feed.
    d = load_text(dir, "[S]\nk=" + v1020);
    ASSERT_NE(d, nullptr);
    ini_free(d);
    // One more character is refused, naming the line.
    d = load_text(dir, "[S]\n; c\nk=" + v1020 + "v\nj=1\n");
    EXPECT_EQ(d, nullptr);
    std::string log = vrtest::read_file(dir.file("app.log"));
    EXPECT_NE(log.find("WARNING: inifile: input line too long in " + dir.file("t.ini") + " (3)\n"),
              std::string::npos);
}

TEST(ConfigIni, CommentsFollowTheirKeys)
{
    vrtest::TempDir dir;
    INI_DICTIONARY* d = load_text(dir,
        "; above the header\n"
        "[Kavex]\n"
        "\n"
        "  ; first\n"
        "# second   \n"
        "\n"
        "A=1\n"
        "B=2\n"
        "; for C\n"
        "C=3 ; inline\n"
        "; twice, first\n"
        "D=old\n"
        "D=new\n"
        "; trailing comment\n");
    ASSERT_NE(d, nullptr);
    // Comments above the header and separated by blanks go to the next key.
    EXPECT_STREQ(dictionary_get_comment(d, "Kavex:A", nullptr), "; above the header\n  ; first\n# second");
    EXPECT_STREQ(dictionary_get_comment(d, "Kavex:B", nullptr), "");
    EXPECT_STREQ(dictionary_get_comment(d, "Kavex:C", nullptr), "; for C");
    // A key given twice keeps the last value and the block above the last one.
    EXPECT_STREQ(dictionary_get(d, "Kavex:D", nullptr), "new");
    EXPECT_STREQ(dictionary_get_comment(d, "Kavex:D", nullptr), "");
    EXPECT_EQ(d->count, 5);
    // The trailing comment is lost on rewrite.
    EXPECT_EQ(write_to_string(d),
              "\n\n[Kavex]\n"
              "\n; above the header\n  ; first\n# second\nA=1\n"
              "B=2\n"
              "\n; for C\nC=3\n"
              "D=new\n");
    ini_free(d);
}

TEST(ConfigIni, LetterCaseKeptButIgnoredInLookups)
{
    vrtest::TempDir dir;
    INI_DICTIONARY* d = load_text(dir, "[kavex]\nautostart=0\n[KAVEX]\nOther=1\n");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(ini_get_string(d, "Kavex:AutoStart", nullptr), "0");
    EXPECT_EQ(ini_section_count(d), 1);
    EXPECT_STREQ(ini_section_name(d, 0), "kavex");
    EXPECT_EQ(ini_section_name(d, 1), nullptr);
    EXPECT_EQ(ini_section_name(d, -1), nullptr);
    // A key added later in another case lands under the same header.
    EXPECT_EQ(dictionary_set(d, "Kavex:NewKey", "x"), 0);
    EXPECT_EQ(dictionary_set(d, "KAVEX:AUTOSTART", "1"), 0);
    EXPECT_EQ(write_to_string(d), "\n\n[kavex]\nautostart=1\nOther=1\nNewKey=x\n");
    ini_free(d);
}

TEST(ConfigIni, KeysAboveTheFirstHeader)
{
    vrtest::TempDir dir;
    INI_DICTIONARY* d = load_text(dir, "loose=1\n[S]\nk=2\n");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(dictionary_get(d, ":loose", nullptr), "1");
    EXPECT_EQ(dictionary_get(d, "loose", "ABSENT"), std::string("ABSENT"));
    EXPECT_EQ(write_to_string(d), "\n\n[S]\nk=2\n");
    ini_free(d);
}

TEST(ConfigIni, WriterLayoutAndEscapedLineBreaks)
{
    INI_DICTIONARY* d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dictionary_set(d, "S", nullptr), 0);
    ASSERT_EQ(dictionary_set(d, "S:a", "1"), 0);
    ASSERT_EQ(dictionary_set_comment(d, "S:a", "; one\\n; two"), 0);
    ASSERT_EQ(dictionary_set(d, "T", nullptr), 0);
    ASSERT_EQ(dictionary_set(d, "T:x", "y z"), 0);
    ASSERT_EQ(dictionary_set(d, "S:b", nullptr), 0);
    ASSERT_EQ(dictionary_set(d, "Nosection:c", "1"), 0);
    EXPECT_EQ(write_to_string(d),
              "\n\n[S]\n\n; one\n; two\na=1\nb=\n"
              "\n\n[T]\nx=y z\n");
    ini_free(d);
    // An empty dictionary writes nothing.
    vrtest::TempDir dir;
    d = load_text(dir, "");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count, 0);
    EXPECT_EQ(write_to_string(d), "");
    ini_free(d);
}

TEST(ConfigIni, RoundTripKeepsNamesValuesCommentsAndOrder)
{
    vrtest::TempDir dir;
    std::string text =
        "\n\n[Kavex]\n\n; c1\n;   indented\nB=2\nA=\n\n# hash\nC=some text\n"
        "\n\n[other]\nz=0x10\n";
    INI_DICTIONARY* d = load_text(dir, text);
    ASSERT_NE(d, nullptr);
    std::string out = write_to_string(d);
    EXPECT_EQ(out, text);
    INI_DICTIONARY* d2 = load_text(dir, out);
    ASSERT_NE(d2, nullptr);
    ASSERT_EQ(d->count, d2->count);
    for (int i = 0; i < d->capacity; i++) {
        ASSERT_STREQ(d->keys[i], d2->keys[i]);
        if (d->keys[i] == nullptr) continue;
        EXPECT_STREQ(d->values[i], d2->values[i]);
        EXPECT_STREQ(d->comments[i], d2->comments[i]);
    }
    ini_free(d);
    ini_free(d2);
}

TEST(ConfigIni, GrowthKeepsEntriesAndStopsAtTheLimit)
{
    INI_DICTIONARY* d = dictionary_new(16);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->capacity, 128);
    char name[32];
    for (int i = 0; i < 129; i++) {
        snprintf(name, sizeof name, "S:k%d", i);
        ASSERT_EQ(dictionary_set(d, name, name), 0);
    }
    EXPECT_EQ(d->capacity, 256);
    EXPECT_EQ(d->count, 129);
    for (int i = 0; i < 129; i++) {
        snprintf(name, sizeof name, "s:K%d", i);
        ASSERT_NE(dictionary_get(d, name, nullptr), nullptr) << name;
    }
    for (int i = 129; i < INI_MAX_ENTRIES; i++) {
        snprintf(name, sizeof name, "S:k%d", i);
        ASSERT_EQ(dictionary_set(d, name, "v"), 0);
    }
    EXPECT_EQ(d->count, INI_MAX_ENTRIES);
    EXPECT_EQ(dictionary_set(d, "S:one-too-many", "v"), -1);
    // Updating an existing entry still works when full.
    EXPECT_EQ(dictionary_set(d, "S:k0", "w"), 0);
    // A removed entry frees its slot for the next insertion.
    dictionary_unset(d, "S:k5");
    EXPECT_EQ(d->count, INI_MAX_ENTRIES - 1);
    EXPECT_EQ(dictionary_set(d, "S:again", "v"), 0);
    EXPECT_STREQ(d->keys[5], "S:again");
    ini_free(d);
}

TEST(ConfigIni, SetCommentNeedsAnEntry)
{
    INI_DICTIONARY* d = dictionary_new(0);
    EXPECT_EQ(dictionary_set_comment(d, "S:a", "; c"), -1);  // empty dictionary
    EXPECT_EQ(dictionary_set(nullptr, "S:a", "1"), -1);
    EXPECT_EQ(dictionary_set(d, nullptr, "1"), -1);
    ASSERT_EQ(dictionary_set(d, "S:a", "1"), 0);
    EXPECT_EQ(dictionary_set_comment(d, "S:b", "; c"), -1);
    EXPECT_EQ(dictionary_set_comment(d, "s:A", "; c"), 0);
    EXPECT_STREQ(dictionary_get_comment(d, "S:a", nullptr), "; c");
    // Setting the value again keeps name and comment.
    ASSERT_EQ(dictionary_set(d, "S:A", "2"), 0);
    EXPECT_STREQ(d->keys[0], "S:a");
    EXPECT_STREQ(dictionary_get_comment(d, "S:a", nullptr), "; c");
    EXPECT_EQ(ini_find_entry(d, "S:A"), 1);
    EXPECT_EQ(ini_find_entry(d, "S:Z"), 0);
    ini_free(d);
}

struct IntCase {
    const char* text;
    int32_t asInt32;
    uint32_t asUint32;
};

TEST(ConfigIni, IntegerConversionsSaturateOnEveryHost)
{
    const IntCase cases[] = {
        {"0xF0000000", INT32_MAX, 4026531840u},
        {"010", 8, 8u},
        {"08", 0, 0u},
        {"0x", 0, 0u},
        {"0X1f", 31, 31u},
        {"12abc", 12, 12u},
        {"", 0, 0u},
        {"abc", 0, 0u},
        {" 42", 42, 42u},
        {"+7", 7, 7u},
        {"-1", -1, 4294967295u},
        {"-2147483648", INT32_MIN, 2147483648u},
        {"2147483648", INT32_MAX, 2147483648u},
        {"4294967295", INT32_MAX, 4294967295u},
        {"4294967296", INT32_MAX, 4294967295u},
        {"99999999999999999999999", INT32_MAX, 4294967295u},
        {"-99999999999", INT32_MIN, 4294967295u},
        {"- 5", 0, 0u},
        {"0xFFFFFFFF", INT32_MAX, 4294967295u},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ini_parse_int32(c.text), c.asInt32);
        EXPECT_EQ(ini_parse_uint32(c.text), c.asUint32);
        // On a 32-bit target the C library's own conversions are the oracle.
        if (sizeof(long) == 4) {
            EXPECT_EQ(ini_parse_int32(c.text), int32_t(strtol(c.text, nullptr, 0)));
            EXPECT_EQ(ini_parse_uint32(c.text), uint32_t(strtoul(c.text, nullptr, 0)));
        }
    }
}

TEST(ConfigIni, TypedGetters)
{
    vrtest::TempDir dir;
    INI_DICTIONARY* d = load_text(dir,
        "[S]\nhex=0xF0000000\nempty=\nsmall=70000\nd=2.5e1\nword=yes\nt=True\nn=No\nz=0\no=on\n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ini_get_long(d, "S:hex", 5), INT32_MAX);
    EXPECT_EQ(ini_get_ulong(d, "S:hex", 5), 4026531840u);
    EXPECT_EQ(ini_get_long(d, "S:empty", 5), 0);      // empty value: 0, not the default
    EXPECT_EQ(ini_get_long(d, "S:absent", 5), 5);
    EXPECT_EQ(ini_get_long(d, "S", 5), 5);            // a section has no value
    EXPECT_EQ(ini_get_int(d, "S:small", 0), int16_t(70000));
    EXPECT_EQ(ini_get_double(d, "S:d", 0.0), 25.0);
    EXPECT_EQ(ini_get_double(d, "S:empty", 3.0), 0.0);
    EXPECT_EQ(ini_get_double(d, "S:absent", 3.0), 3.0);
    EXPECT_EQ(ini_get_boolean(d, "S:word", 7), 1);
    EXPECT_EQ(ini_get_boolean(d, "S:t", 7), 1);
    EXPECT_EQ(ini_get_boolean(d, "S:n", 7), 0);
    EXPECT_EQ(ini_get_boolean(d, "S:z", 7), 0);
    EXPECT_EQ(ini_get_boolean(d, "S:o", 7), 7);
    EXPECT_EQ(ini_get_boolean(d, "S:empty", 7), 7);
    EXPECT_EQ(ini_get_boolean(d, "S:absent", 0x10007), 7);
    EXPECT_EQ(ini_get_long(nullptr, "S:hex", 9), 9);
    EXPECT_STREQ(ini_get_string(nullptr, "S:hex", "def"), "def");
    EXPECT_EQ(ini_section_count(nullptr), -1);
    ini_free(d);
}

TEST(ConfigIni, UnreadableFileGivesNoDictionary)
{
    vrtest::TempDir dir;
    EXPECT_EQ(ini_load(dir.file("missing.ini").c_str()), nullptr);
}

}  // namespace
