// Ini dictionary, reader and writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "applog.h"
#include "ini_dict.h"
#include "vr_test.h"

namespace {

// Tests the ini layer from the dictionary up: hashing, lookups and growth, then the reader's line
// rules, the typed number getters, and the writer's layout and quoting. Most tests turn text into
// a dictionary through a temporary file, query it, and often write it back to compare the result
// with the expected text or with a second load. Entries are named "section:key", and a section is
// an entry without a value. Loads that fail return no dictionary and leave their cause in the log
// and in ini_load_error(). Each test releases the dictionaries it creates with ini_free().
std::string write_to_string(const INI_DICTIONARY* d)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ini_write(d, f);
    // The stream must be closed before buf and len are used, because open_memstream brings them up
    // to date only on a flush or close. The buffer then belongs to the caller, hence the free()
    // below.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Each call overwrites the same t.ini, so messages from several loads in one test name the same
// path. The result is null when the load fails; otherwise the caller frees it with ini_free().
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
    // With flag 0 the capital is lowered before hashing, so it must equal the raw hash of the
    // small letter. Lookups that ignore letter case depend on this.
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
    // A comment mark ends a bare value but is kept inside quotes, and an opening quote without its
    // partner also protects it. Blanks are trimmed even inside quotes, and text after the closing
    // quote is dropped. An empty pair followed by text is the exception: ""x stays as written,
    // quotes included.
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
            // The default text tells a missing key from an empty value: k= must give "", not
            // ABSENT.
            const char* v = dictionary_get(d, "S:k", "ABSENT");
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.value);
        } else {
            // The key name runs up to the equals sign, so a colon within it becomes part of the
            // entry name, S:k:sub.
            EXPECT_STREQ(dictionary_get(d, "S:k:sub", "ABSENT"), "colon");
        }
        ini_free(d);
    }
}

TEST(ConfigIni, SyntaxErrorsFailTheWholeLoadAndAreLogged)
{
    vrtest::TempDir dir;
    KSF_LogMsgInit(dir.file("app.log").c_str(), "KavexSvc");
    // These are a line without an equals sign, two with no key name before it, and a section name
    // containing a colon, which would clash with the separator in entry names.
    const char* bad[] = {"novalue", "=x", "[a:b]", "  = spaced"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        // The bad line is the third of the file, which is the number the log must show. The valid
        // lines around it must not yield a partial dictionary.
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
    // The second D line has no comment above it, so the block belonging to the first D is replaced
    // by an empty one.
    EXPECT_STREQ(dictionary_get_comment(d, "Kavex:D", nullptr), "");
    // Five entries are the section itself and A, B, C and D; the repeated D takes no second slot.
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
    // [KAVEX] names a section that exists already, so no second one is made and the first spelling
    // stays.
    EXPECT_EQ(ini_section_count(d), 1);
    EXPECT_STREQ(ini_section_name(d, 0), "kavex");
    EXPECT_EQ(ini_section_name(d, 1), nullptr);
    EXPECT_EQ(ini_section_name(d, -1), nullptr);
    // A key added later in another case lands under the same header.
    EXPECT_EQ(dictionary_set(d, "Kavex:NewKey", "x"), 0);
    // Setting through another spelling changes the value only; the written file still says
    // autostart.
    EXPECT_EQ(dictionary_set(d, "KAVEX:AUTOSTART", "1"), 0);
    EXPECT_EQ(write_to_string(d), "\n\n[kavex]\nautostart=1\nOther=1\nNewKey=x\n");
    ini_free(d);
}

TEST(ConfigIni, KeysAboveTheFirstHeader)
{
    vrtest::TempDir dir;
    INI_DICTIONARY* d = load_text(dir, "loose=1\n[S]\nk=2\n");
    ASSERT_NE(d, nullptr);
    // A key read before any header is stored under an empty section name, hence the leading colon.
    EXPECT_STREQ(dictionary_get(d, ":loose", nullptr), "1");
    // The std::string on the right makes this compare the texts and not the two addresses.
    EXPECT_EQ(dictionary_get(d, "loose", "ABSENT"), std::string("ABSENT"));
    // No section entry owns the loose key, so the writer, which goes section by section, leaves it
    // out.
    EXPECT_EQ(write_to_string(d), "\n\n[S]\nk=2\n");
    ini_free(d);
}

TEST(ConfigIni, WriterLayoutAndEscapedLineBreaks)
{
    INI_DICTIONARY* d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    // An entry with a null value and no colon in its name is a section. The writer needs it to
    // print the header for the keys below.
    ASSERT_EQ(dictionary_set(d, "S", nullptr), 0);
    ASSERT_EQ(dictionary_set(d, "S:a", "1"), 0);
    // The comment holds a backslash followed by the letter n, not a line feed. The writer must
    // turn the pair into a real line break.
    ASSERT_EQ(dictionary_set_comment(d, "S:a", "; one\\n; two"), 0);
    ASSERT_EQ(dictionary_set(d, "T", nullptr), 0);
    ASSERT_EQ(dictionary_set(d, "T:x", "y z"), 0);
    // Added after section T, yet it must be written under S: keys are grouped by section, in the
    // order of insertion within it. Its null value is written as "b=".
    ASSERT_EQ(dictionary_set(d, "S:b", nullptr), 0);
    // There is no entry for this section, so the key must not appear in the output.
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

TEST(ConfigIni, WriterCountsWhatItLeavesOut)
{
    INI_DICTIONARY* d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dictionary_set(d, "S", nullptr), 0);
    ASSERT_EQ(dictionary_set(d, "S:a", "1"), 0);
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // The result of ini_write is the number of entries left out, so 0 means that all were written.
    EXPECT_EQ(ini_write(d, f), 0);
    fclose(f);
    free(buf);
    // A value over the reader's line limit cannot be written back.
    std::string tooLong(INI_MAX_LINE, 'x');
    // The dictionary takes a value of this length; the limit applies only when a line has to be
    // written.
    ASSERT_EQ(dictionary_set(d, "S:b", tooLong.c_str()), 0);
    ASSERT_EQ(ini_write_check("S:b", tooLong.c_str()), INI_WRITE_TOO_LONG);
    f = open_memstream(&buf, &len);
    EXPECT_EQ(ini_write(d, f), 1);
    fclose(f);
    EXPECT_EQ(std::string(buf, len), "\n\n[S]\na=1\n");
    free(buf);
    ini_free(d);
}

TEST(ConfigIni, RoundTripKeepsNamesValuesCommentsAndOrder)
{
    vrtest::TempDir dir;
    // This text already has the writer's layout, with two line feeds before a header and one blank
    // line before a comment block. A load and a write must therefore give it back unchanged.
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
        // Comparing slot by slot also proves the order of insertion. Two null pointers count as
        // equal here, so free slots must match as well.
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
    // A request for 16 slots is raised to 128.
    EXPECT_EQ(d->capacity, 128);
    char name[32];
    for (int i = 0; i < 129; i++) {
        snprintf(name, sizeof name, "S:k%d", i);
        ASSERT_EQ(dictionary_set(d, name, name), 0);
    }
    // The first 128 entries fill the table, and the 129th doubles it to 256.
    EXPECT_EQ(d->capacity, 256);
    EXPECT_EQ(d->count, 129);
    for (int i = 0; i < 129; i++) {
        // Lookups use the other letter case to show that the stored hashes and names still match
        // after the table has grown.
        snprintf(name, sizeof name, "s:K%d", i);
        ASSERT_NE(dictionary_get(d, name, nullptr), nullptr) << name;
    }
    for (int i = 129; i < INI_MAX_ENTRIES; i++) {
        snprintf(name, sizeof name, "S:k%d", i);
        ASSERT_EQ(dictionary_set(d, name, "v"), 0);
    }
    EXPECT_EQ(d->count, INI_MAX_ENTRIES);
    // A full dictionary refuses a new name with -1 instead of growing further.
    EXPECT_EQ(dictionary_set(d, "S:one-too-many", "v"), -1);
    // Updating an existing entry still works when full.
    EXPECT_EQ(dictionary_set(d, "S:k0", "w"), 0);
    // A removed entry frees its slot for the next insertion.
    dictionary_unset(d, "S:k5");
    EXPECT_EQ(d->count, INI_MAX_ENTRIES - 1);
    EXPECT_EQ(dictionary_set(d, "S:again", "v"), 0);
    // S:k5 was the sixth entry added and sat in slot 5. With all the other slots taken, the new
    // entry has to land there. Insertion order is slot order, so a reused slot also decides where
    // a key is written.
    EXPECT_STREQ(d->keys[5], "S:again");
    ini_free(d);
}

TEST(ConfigIni, SetCommentNeedsAnEntry)
{
    INI_DICTIONARY* d = dictionary_new(0);
    EXPECT_EQ(dictionary_set_comment(d, "S:a", "; c"), -1);  // empty dictionary
    // A missing dictionary or a missing name is refused with -1.
    EXPECT_EQ(dictionary_set(nullptr, "S:a", "1"), -1);
    EXPECT_EQ(dictionary_set(d, nullptr, "1"), -1);
    ASSERT_EQ(dictionary_set(d, "S:a", "1"), 0);
    EXPECT_EQ(dictionary_set_comment(d, "S:b", "; c"), -1);
    // The comment is attached although the letter case differs, because it finds its entry by the
    // same lookup as a value.
    EXPECT_EQ(dictionary_set_comment(d, "s:A", "; c"), 0);
    EXPECT_STREQ(dictionary_get_comment(d, "S:a", nullptr), "; c");
    // Setting the value again keeps name and comment.
    ASSERT_EQ(dictionary_set(d, "S:A", "2"), 0);
    // The name keeps the spelling of the first insertion, even though the update used S:A.
    EXPECT_STREQ(d->keys[0], "S:a");
    EXPECT_STREQ(dictionary_get_comment(d, "S:a", nullptr), "; c");
    EXPECT_EQ(ini_find_entry(d, "S:A"), 1);
    EXPECT_EQ(ini_find_entry(d, "S:Z"), 0);
    ini_free(d);
}

// A number is taken only when its whole text, blanks around it aside, is
// one in its spelling; anything else is refused (the reader answers 0 and
// leaves the value alone).
struct IntCase {
    const char* text;
    bool signedTaken;
    // Means something only when signedTaken is true; a refused text must leave the caller's
    // variable as it was.
    int32_t asInt32;
    bool unsignedTaken;
    // A negative text wraps modulo 2^32: -0x10 gives 4294967296 - 16 = 4294967280.
    uint32_t asUint32;
};

TEST(ConfigIni, IntegersAreTakenOnlyWhenTheWholeTextIsOne)
{
    // A leading 0 means octal, so 017 is 15 and 08 is refused, and 0x means hexadecimal. The
    // unsigned reader applies the minus sign after checking the magnitude: -2147483649 becomes
    // 4294967296 - 2147483649 = 2147483647, while -99999999999 is refused because its magnitude
    // exceeds 32 bits.
    const IntCase cases[] = {
        {"0", true, 0, true, 0u},
        {"42", true, 42, true, 42u},
        {" 42 ", true, 42, true, 42u},
        {"\t7\t", true, 7, true, 7u},
        {"+7", true, 7, true, 7u},
        {"-0", true, 0, true, 0u},
        {"010", true, 8, true, 8u},
        {"017", true, 15, true, 15u},
        {"00", true, 0, true, 0u},
        {"0X1f", true, 31, true, 31u},
        {"0x0", true, 0, true, 0u},
        {"-0x10", true, -16, true, 4294967280u},
        {"-1", true, -1, true, 4294967295u},
        {"-2147483648", true, INT32_MIN, true, 2147483648u},
        {"2147483647", true, INT32_MAX, true, 2147483647u},
        {"0x7FFFFFFF", true, INT32_MAX, true, 2147483647u},
        // The signed kind cannot hold these; the unsigned one can.
        {"2147483648", false, 0, true, 2147483648u},
        {"0xF0000000", false, 0, true, 4026531840u},
        {"0xFFFFFFFF", false, 0, true, 4294967295u},
        {"4294967295", false, 0, true, 4294967295u},
        {"-2147483649", false, 0, true, 2147483647u},
        // Neither kind: past 32 bits, or no number as written.
        {"4294967296", false, 0, false, 0u},
        {"0x100000000", false, 0, false, 0u},
        {"99999999999999999999999", false, 0, false, 0u},
        {"-99999999999", false, 0, false, 0u},
        {"", false, 0, false, 0u},
        {"   ", false, 0, false, 0u},
        {"abc", false, 0, false, 0u},
        {"12abc", false, 0, false, 0u},
        {"08", false, 0, false, 0u},
        {"019", false, 0, false, 0u},
        {"0x", false, 0, false, 0u},
        {"0x1G", false, 0, false, 0u},
        {"- 5", false, 0, false, 0u},
        {"+-1", false, 0, false, 0u},
        {"1 2", false, 0, false, 0u},
        {"1.5", false, 0, false, 0u},
        {"1e3", false, 0, false, 0u},
        {"0b101", false, 0, false, 0u},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // Start values that differ from the expected results show whether a refused text left the
        // output untouched.
        int32_t i = 123;
        uint32_t u = 456u;
        EXPECT_EQ(ini_read_int32(c.text, &i), c.signedTaken ? 1 : 0);
        EXPECT_EQ(i, c.signedTaken ? c.asInt32 : 123);
        EXPECT_EQ(ini_read_uint32(c.text, &u), c.unsignedTaken ? 1 : 0);
        EXPECT_EQ(u, c.unsignedTaken ? c.asUint32 : 456u);
        // On a 32-bit target the C library is the oracle: taken exactly when
        // strtol / strtoul convert the whole text without a range error.
        if (sizeof(long) == 4) {
            char* end = nullptr;
            // strtol sets errno on a range error but does not reset it on success, so an old value
            // would look like a new error.
            errno = 0;
            long l = strtol(c.text, &end, 0);
            // The text counts as whole when at least one digit was converted and only blanks or
            // tabs follow.
            bool whole = end != c.text && strspn(end, " \t") == strlen(end);
            EXPECT_EQ(c.signedTaken, whole && errno != ERANGE);
            if (c.signedTaken) {
                EXPECT_EQ(i, int32_t(l));
            }
            errno = 0;
            unsigned long ul = strtoul(c.text, &end, 0);
            whole = end != c.text && strspn(end, " \t") == strlen(end);
            EXPECT_EQ(c.unsignedTaken, whole && errno != ERANGE);
            if (c.unsignedTaken) {
                EXPECT_EQ(u, uint32_t(ul));
            }
        }
    }
    int32_t i = 5;
    // A null text is treated as no number.
    EXPECT_EQ(ini_read_int32(nullptr, &i), 0);
    EXPECT_EQ(i, 5);
}

TEST(ConfigIni, DecimalsAreTakenOnlyWhenTheWholeTextIsOne)
{
    // Hexadecimal is accepted for whole numbers only: 0X1C200 is 65536 + 49152 + 512 = 115200.
    // Forms that strtod would take but a setting may not use, such as inf, nan and 0x1.8p1, are
    // refused. A value too small for a double becomes 0, but one too large is refused.
    const struct {
        const char* text;
        bool taken;
        double value;
    } cases[] = {
        {"50.0", true, 50.0},
        {"0.95", true, 0.95},
        {" -0.25 ", true, -0.25},
        {"+1", true, 1.0},
        {".5", true, 0.5},
        {"5.", true, 5.0},
        {"08", true, 8.0},                 // a decimal fraction: no octal
        {"2.5e1", true, 25.0},
        {"1E-3", true, 0.001},
        {"1e-400", true, 0.0},             // below the smallest double: 0
        {"0x10", true, 16.0},
        {"0X1C200", true, 115200.0},
        {"-0x8", true, -8.0},
        {"", false, 0},
        {"  ", false, 0},
        {"abc", false, 0},
        {"12abc", false, 0},
        {"1.5.", false, 0},
        {".", false, 0},
        {"-", false, 0},
        {"-.", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {"e5", false, 0},
        {"1,5", false, 0},
        {"1 .5", false, 0},
        {"inf", false, 0},
        {"-infinity", false, 0},
        {"nan", false, 0},
        {"1e999", false, 0},               // past the largest double
        {"0x", false, 0},
        {"0x1.8p1", false, 0},
        {"0x1G", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // 7.5 is not the value of any case, so finding it afterwards proves that a refusal wrote
        // nothing.
        double d = 7.5;
        EXPECT_EQ(ini_read_double(c.text, &d), c.taken ? 1 : 0);
        EXPECT_EQ(d, c.taken ? c.value : 7.5);
        if (c.taken) {
            // The C library reads every taken text to the same value.
            char* end = nullptr;
            // The comparison is exact on purpose: the reader must not lose a last bit compared
            // with strtod.
            EXPECT_EQ(strtod(c.text, &end), d);
            EXPECT_EQ(strspn(end, " "), strlen(end));
        }
    }
}

TEST(ConfigIni, TypedGetters)
{
    vrtest::TempDir dir;
    INI_DICTIONARY* d = load_text(dir,
        "[S]\nhex=0xF0000000\nempty=\nsmall=70000\nd=2.5e1\nword=yes\nt=True\nn=No\nz=0\no=on\n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ini_get_long(d, "S:hex", 5), 5);        // no signed 32-bit number: the default
    EXPECT_EQ(ini_get_ulong(d, "S:hex", 5), 4026531840u);
    EXPECT_EQ(ini_get_long(d, "S:empty", 5), 5);      // an empty value is no number
    EXPECT_EQ(ini_get_ulong(d, "S:word", 5), 5u);
    EXPECT_EQ(ini_get_long(d, "S:absent", 5), 5);
    EXPECT_EQ(ini_get_long(d, "S", 5), 5);            // a section has no value
    // The getter narrows to 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(ini_get_int(d, "S:small", 0), int16_t(70000));
    EXPECT_EQ(ini_get_double(d, "S:d", 0.0), 25.0);
    EXPECT_EQ(ini_get_double(d, "S:empty", 3.0), 3.0);
    EXPECT_EQ(ini_get_double(d, "S:word", 3.0), 3.0);
    EXPECT_EQ(ini_get_double(d, "S:absent", 3.0), 3.0);
    EXPECT_EQ(ini_get_boolean(d, "S:word", 7), 1);
    EXPECT_EQ(ini_get_boolean(d, "S:t", 7), 1);
    EXPECT_EQ(ini_get_boolean(d, "S:n", 7), 0);
    EXPECT_EQ(ini_get_boolean(d, "S:z", 7), 0);
    // "on" is not among the accepted words, so the default comes back.
    EXPECT_EQ(ini_get_boolean(d, "S:o", 7), 7);
    EXPECT_EQ(ini_get_boolean(d, "S:empty", 7), 7);
    // The default is narrowed too: 0x10007 loses its upper bit and returns as 7.
    EXPECT_EQ(ini_get_boolean(d, "S:absent", 0x10007), 7);
    // A null dictionary behaves like one without the key, so callers get their default.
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

// Writes d to a file, loads that file and checks that every written key
// reads back with the value it had.
void expect_rewrite_keeps(const vrtest::TempDir& dir, const INI_DICTIONARY* d)
{
    std::string path = dir.file("rewrite.ini");
    // Binary mode keeps the line feeds exactly as the writer put them.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The number of entries left out is not checked here; an entry that was dropped shows up below
    // as a missing key.
    ini_write(d, f);
    ASSERT_EQ(fclose(f), 0);
    INI_DICTIONARY* back = ini_load(path.c_str());
    // A fatal assertion ends this helper only, and the calling test carries on. The file text is
    // added to the message to show which line the reader refused.
    ASSERT_NE(back, nullptr) << vrtest::read_file(path);
    for (int i = 0; i < d->capacity; i++) {
        // Skips free slots and section entries; the latter have no colon and no value to compare.
        if (d->keys[i] == nullptr || strchr(d->keys[i], ':') == nullptr) continue;
        SCOPED_TRACE(d->keys[i]);
        const char* v = dictionary_get(back, d->keys[i], nullptr);
        ASSERT_NE(v, nullptr) << vrtest::read_file(path);
        EXPECT_STREQ(v, d->values[i]) << vrtest::read_file(path);
    }
    ini_free(back);
}

// Values that only quoting keeps, and values that must stay unquoted.
const char* const k_quotable[] = {
    "/tmp/a;b", "a#b", ";", "#", ";lead", "tail#", "a=b", "==", "say \"hi\"", "\"quoted\"",
    "'single'", "\"a;b\"", "'a#b'", "\"\"x", "\"", "'", "x\"y'z", "[v]", "a\tb",
    "\xc3\xa9t\xc3\xa9;", "\"open", "'open", "'don't'", "#\"x\"",
};

TEST(ConfigIni, RewriteKeepsQuotedValues)
{
    vrtest::TempDir dir;
    INI_DICTIONARY* d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dictionary_set(d, "S", nullptr), 0);
    char name[32];
    int n = 0;
    for (const char* v : k_quotable) {
        snprintf(name, sizeof name, "S:k%d", n++);
        ASSERT_EQ(dictionary_set(d, name, v), 0);
    }
    // A key whose line looks like a section header when unquoted.
    ASSERT_EQ(dictionary_set(d, "S:[k", "v]"), 0);
    // The same trap with both kinds of quote in the value, which must still read back character
    // for character.
    ASSERT_EQ(dictionary_set(d, "S:[j", "v\"']"), 0);
    expect_rewrite_keeps(dir, d);
    ini_free(d);

    // Read, write, read: a file using every quoting form.
    d = load_text(dir,
        "[S]\n"
        "a = \"/tmp/a;b\" ; path\n"
        "b = 'say \"x;y\"'\n"
        "c = \"#hash\n"
        "d = '\"q\"'\n"
        "e = a=b ; rest\n"
        "f = \"[v]\"\n"
        "[k=\"v]\"\n");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(dictionary_get(d, "S:a", nullptr), "/tmp/a;b");
    EXPECT_STREQ(dictionary_get(d, "S:b", nullptr), "say \"x;y\"");
    // The quote is never closed, yet it still keeps # from starting a comment, and it is not part
    // of the value.
    EXPECT_STREQ(dictionary_get(d, "S:c", nullptr), "#hash");
    EXPECT_STREQ(dictionary_get(d, "S:d", nullptr), "\"q\"");
    EXPECT_STREQ(dictionary_get(d, "S:[k", nullptr), "v]");
    expect_rewrite_keeps(dir, d);
    ini_free(d);
}

TEST(ConfigIni, LongQuotedValuesStayWithinTheLineLimit)
{
    vrtest::TempDir dir;
    // "k=" and a quoted value of 1019 characters: only an open quote fits
    // the 1022 characters of a line.
    for (size_t len : {1017u, 1018u, 1019u}) {
        SCOPED_TRACE(len);
        INI_DICTIONARY* d = dictionary_new(0);
        ASSERT_EQ(dictionary_set(d, "S", nullptr), 0);
        // The leading semicolon forces quoting. With 1018 characters the line is 2 + 1 + 1018 + 1
        // = 1022 and just fits; with 1019 the closing quote would make it 1023, so it has to be
        // omitted.
        std::string v = ";" + std::string(len - 1, 'x');
        ASSERT_EQ(dictionary_set(d, "S:k", v.c_str()), 0);
        EXPECT_EQ(ini_can_write("S:k", v.c_str()), 1);
        expect_rewrite_keeps(dir, d);
        ini_free(d);
    }
    INI_DICTIONARY* d = dictionary_new(0);
    // Here the value has 1020 characters, and even a single open quote gives 2 + 1 + 1020 = 1023,
    // one too many. The unquoted value of the same length on the next line fits, at 1022.
    EXPECT_EQ(ini_can_write("S:k", (";" + std::string(1019, 'x')).c_str()), 0);
    EXPECT_EQ(ini_can_write("S:k", std::string(1020, 'x').c_str()), 1);
    EXPECT_EQ(ini_can_write("S:k", std::string(1021, 'x').c_str()), 0);
    ini_free(d);
}

TEST(ConfigIni, TextsTheFileCannotHoldAreNotWritable)
{
    INI_DICTIONARY* d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    // A text is writable when the reader would get the same entry back. A name fails if it
    // contains an equals sign or line feed, starts with a comment mark, or has blanks at its
    // edges, which the reader trims. A section name fails on a closing bracket. A value with a
    // comment mark and both kinds of quote fails because no form of quoting keeps it whole.
    const struct {
        const char* name;
        const char* value;
        int writable;
    } cases[] = {
        {"S:k", "plain", 1},
        {"S:k", "a\nb", 0},
        {"S:k", "a\rb", 1},                  // as a file may hold it; the store refuses it
        {"S:k", "\"\"", 0},                  // reads back empty
        {"S:k", "''", 0},
        {"S:k", "it's; \"so\"", 0},          // both quotes and a comment mark
        {"S:k", "\"'", 0},
        {"S:k", "'\"", 0},
        {"S:k", "", 1},
        {"S:k", " ", 1},                     // white space only: the empty value
        {"S:k", nullptr, 1},
        {"S:k=x", "1", 0},
        {"S:;k", "1", 0},
        {"S:#k", "1", 0},
        {"S: k", "1", 0},
        {"S:k ", "1", 0},
        {"S:", "1", 0},
        {"S:a\nb", "1", 0},
        {"S:a:b", "1", 1},
        {"S:[k", "x]", 1},
        {"S:[k", "x\"']", 1},
        {"Section", nullptr, 1},
        {"", nullptr, 1},
        {"Sec]tion", nullptr, 0},
        {" Section", nullptr, 0},
        {"Sec\ntion", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value != nullptr ? c.value : "(none)"));
        EXPECT_EQ(ini_can_write(c.name, c.value), c.writable);
    }
    // A name longer than the reader takes.
    std::string longname = "S:" + std::string(1023, 'k');
    EXPECT_EQ(ini_can_write(longname.c_str(), ""), 0);
    EXPECT_EQ(ini_can_write(longname.substr(0, 1024).c_str(), ""), 0);  // no room for "=" in a line
    ini_free(d);
}

TEST(ConfigIni, WriterNeverWritesAValueItCannotKeep)
{
    INI_DICTIONARY* d = dictionary_new(0);
    ASSERT_EQ(dictionary_set(d, "S", nullptr), 0);
    ASSERT_EQ(dictionary_set(d, "S:a", "1"), 0);
    // Written as it stands, the part after the line feed would become a separate setting,
    // AutoStart=0. The writer must drop the whole entry.
    ASSERT_EQ(dictionary_set(d, "S:b", "x\nAutoStart=0"), 0);
    ASSERT_EQ(dictionary_set_comment(d, "S:b", "; b"), 0);
    ASSERT_EQ(dictionary_set(d, "S:c", "3"), 0);
    // The comment of the dropped key must go with it; otherwise it would attach itself to c at the
    // next load.
    EXPECT_EQ(write_to_string(d), "\n\n[S]\na=1\nc=3\n");
    ini_free(d);
}

// One way for a load to fail, with the texts it must produce. The contents are a std::string
// because some cases hold a NUL byte, at which a plain C string would end.
struct LoadFailure {
    const char* what;
    std::string text;        // file contents; empty for the cases built below
    std::string logged;      // application log line
    std::string error;       // ini_load_error() text, with @ for the path
};

// Puts the path in place of the first @. The path is known only at run time, since each test has
// its own temporary folder.
std::string with_path(std::string s, const std::string& path)
{
    size_t at = s.find('@');
    if (at != std::string::npos) s.replace(at, 1, path);
    return s;
}

TEST(ConfigIni, LoadFailuresNameThePathAndTheCause)
{
    using namespace std::string_literals;
    vrtest::TempDir dir;
    KSF_LogMsgInit(dir.file("app.log").c_str(), "KavexSvc");
    const LoadFailure cases[] = {
        {"NUL byte", "[S]\na=1\nb=x\0y\nc=2\n"s,
         "WARNING: inifile: NUL byte in @ (3)\n", "NUL byte in @ (3)"},
        {"NUL at the end", "[S]\na=1\0"s,
         "WARNING: inifile: NUL byte in @ (2)\n", "NUL byte in @ (2)"},
        {"long line", "[S]\n" + std::string(1100, 'x') + "=1\n",
         "WARNING: inifile: input line too long in @ (2)\n", "input line too long in @ (2)"},
        {"syntax", "[S]\nbad\nok=1\nworse\n",
         "WARNING: inifile: syntax error in @ (2):\n", "syntax error in @ (2) and 1 more line"},
    };
    for (const LoadFailure& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("t.ini");
        EXPECT_EQ(load_text(dir, c.text), nullptr);
        EXPECT_EQ(std::string(ini_load_error()), with_path(c.error, path));
        std::string log = vrtest::read_file(dir.file("app.log"));
        // The log is not emptied between cases, so the test searches it for the expected line
        // instead of comparing the whole file.
        EXPECT_NE(log.find(with_path(c.logged, path)), std::string::npos) << log;
        EXPECT_EQ(log.find("too long in " + path + " (3)"), std::string::npos) << log;
    }
    // A folder given as the file.
    std::string folder = dir.file("folder.ini");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(ini_load(folder.c_str()), nullptr);
    // The path exists, so the message must name the folder as the cause instead of giving a system
    // error text.
    EXPECT_EQ(std::string(ini_load_error()), "cannot open " + folder + ": a folder is there");
    // A missing file.
    EXPECT_EQ(ini_load(dir.file("missing.ini").c_str()), nullptr);
    EXPECT_EQ(std::string(ini_load_error()), "cannot open " + dir.file("missing.ini") + ": " + strerror(ENOENT));
    // Success clears the text.
    INI_DICTIONARY* d = load_text(dir, "[S]\na=1\n");
    ASSERT_NE(d, nullptr);
    // The text describes the latest load only, so the missing-file error above must not remain
    // after a successful one.
    EXPECT_STREQ(ini_load_error(), "");
    ini_free(d);
}

// A stream that delivers some lines and then fails to read.
struct FailingStream {
    std::string data;
    size_t pos;
};

// Hands out the data in pieces of at most the requested size, then reports an error. Returning 0
// at the end would mean a normal end of file, and the load would succeed with a=1 and b=2.
ssize_t failing_read(void* cookie, char* buf, size_t size)
{
    FailingStream* s = static_cast<FailingStream*>(cookie);
    if (s->pos >= s->data.size()) {
        // The reader's message ends with the system text for this code, so errno has to be set
        // before the return.
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, s->data.size() - s->pos);
    memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return ssize_t(n);
}

// The stream owns its cookie, so closing it is the one place where the object is deleted.
int failing_close(void* cookie)
{
    delete static_cast<FailingStream*>(cookie);
    return 0;
}

// Has the signature of g_ini_open so that it can replace it; the path is ignored. The null entries
// mean that the stream offers no write or seek function.
FILE* open_failing(const char*)
{
    cookie_io_functions_t io = {failing_read, nullptr, nullptr, failing_close};
    return fopencookie(new FailingStream{"[S]\na=1\nb=2\n", 0}, "r", io);
}

TEST(ConfigIni, ReadErrorInTheMiddleIsALoadFailure)
{
    vrtest::TempDir dir;
    KSF_LogMsgInit(dir.file("app.log").c_str(), "KavexSvc");
    // g_ini_open is global, so it is put back right after the load and before the checks.
    // Otherwise later loads in this process would get the failing stream too.
    FILE* (*saved)(const char*) = g_ini_open;
    g_ini_open = open_failing;
    // This path need not exist, as the replaced opener never uses it; it serves to check the name
    // in the message.
    INI_DICTIONARY* d = ini_load("/cfg/Kavex.ini");
    g_ini_open = saved;
    EXPECT_EQ(d, nullptr);
    ini_free(d);
    std::string want = std::string("read error in /cfg/Kavex.ini (4): ") + strerror(EIO);
    EXPECT_EQ(std::string(ini_load_error()), want);
    EXPECT_NE(vrtest::read_file(dir.file("app.log")).find("WARNING: inifile: " + want + "\n"), std::string::npos);
}

}  // namespace
