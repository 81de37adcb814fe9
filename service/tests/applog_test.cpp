// Application log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "applog.h"
#include "krn_clock.h"
#include "krn_trace.h"
#include "vr_test.h"

namespace {

std::vector<std::string> g_traced;
void sink(const char* text) { g_traced.push_back(text); }

int get_fixed(int64_t* sec)
{
    *sec = 1700000000;  // 2023-11-14 22:13:20 UTC
    return 0;
}
const KRN_SYSCLOCK_OPS k_fixed = {get_fixed, nullptr};

class AppLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        KRN_ClockSetSystemOps(&k_fixed);
        KRN_TraceSetSink(sink);
        g_traced.clear();
        path = dir.file("Kavex.log");
        KSF_LogMsgInit(path.c_str(), "KavexSvc");
    }
    void TearDown() override
    {
        KRN_TraceSetSink(nullptr);
        KRN_ClockSetSystemOps(nullptr);
    }
    vrtest::TempDir dir;
    std::string path;
};

TEST_F(AppLog, LineFormatAndTraceMirror)
{
    KSF_LogMsg("INFO: hello\n");
    KSF_LogMsgF("ERROR: %s=%d\n", "x", 42);
    const std::string expect =
        "23/11/14 22:13:20: KavexSvc: INFO: hello\n"
        "23/11/14 22:13:20: KavexSvc: ERROR: x=42\n";
    EXPECT_EQ(vrtest::read_file(path), expect);
    ASSERT_GE(g_traced.size(), 2u);
    EXPECT_EQ(g_traced[g_traced.size() - 2], "23/11/14 22:13:20: KavexSvc: INFO: hello\n");
    // The name stays when a later init gives none; an empty name drops it.
    KSF_LogMsgInit(nullptr, nullptr);
    KSF_LogMsg("a\n");
    KSF_LogMsgInit(nullptr, "");
    KSF_LogMsg("b\n");
    EXPECT_EQ(vrtest::read_file(path), expect + "23/11/14 22:13:20: KavexSvc: a\n" + "23/11/14 22:13:20: b\n");
}

// Control characters inside a text (CR, an escape sequence, 0x9b, a line
// feed), through either writer: one whole line in the file and on the
// trace, the line feeds at the text's ends as they are; a cut line says so,
// keeps its line end and cuts no escape.
TEST_F(AppLog, EveryTextIsOneWholeLine)
{
    const std::string prefix = "23/11/14 22:13:20: KavexSvc: ";
    const struct {
        std::string text, line;
    } rows[] = {
        {"WARNING: key x=a\rb\n", "WARNING: key x=a\\x0db\n"},
        {"ERROR: cannot load /etc/a\nb.ini\n", "ERROR: cannot load /etc/a\\x0ab.ini\n"},
        {"value \x1b[2J\x1b]0;t\x07 \x9b" "31m\n", "value \\x1b[2J\\x1b]0;t\\x07 \\x9b31m\n"},
        {"-> \ttab and \\ kept\n", "-> \\x09tab and \\ kept\n"},
        {"two\n\nlines\n", "two\\x0a\\x0alines\n"},
        // Cut at the line's bound: said, no escape cut.
        {std::string(230, 'y') + "\n" + std::string(40, 'z') + "\n",
         std::string(230, 'y') + "\\x0a" + std::string(274 - prefix.size() - 244, 'z') + "... (cut)\n"},
        {std::string(232, 'y') + "\x1b[2J" + std::string(10, 'z') + "\n", std::string(232, 'y') + "... (cut)\n"},
        {std::string(244, 'y') + "\n", std::string(244, 'y') + "\n"},
    };
    for (const auto& r : rows) {
        for (bool formatted : {false, true}) {
            SCOPED_TRACE(r.line + (formatted ? " formatted" : ""));
            vrtest::write_file(path, "");
            g_traced.clear();
            if (formatted)
                KSF_LogMsgF("%s", r.text.c_str());
            else
                KSF_LogMsg(r.text.c_str());
            EXPECT_EQ(vrtest::read_file(path), prefix + r.line);
            ASSERT_EQ(g_traced.size(), 1u);
            EXPECT_EQ(g_traced[0], prefix + r.line);
        }
    }
}

TEST_F(AppLog, LongTextsAreCut)
{
    std::string t300(300, 'x');
    KSF_LogMsgF("%s", t300.c_str());
    std::string prefix = "23/11/14 22:13:20: KavexSvc: ";
    EXPECT_EQ(vrtest::read_file(path), prefix + std::string(274 - prefix.size() - 9, 'x') + "... (cut)");
    vrtest::write_file(path, "");
    KSF_LogMsg(t300.c_str());
    EXPECT_EQ(vrtest::read_file(path).size(), 274u);
}

// A cut entry says so and keeps its line end, so the next one starts a line
// of its own, whether the text is cut by the formatting buffer or by the line length.
TEST_F(AppLog, CutEntriesKeepTheirLineEnd)
{
    const std::string prefix = "23/11/14 22:13:20: KavexSvc: ";
    const std::string x300(300, 'x'), x250(250, 'x');
    const struct {
        const char* name;
        void (*write)(const std::string& text);
        std::string text;
    } rows[] = {
        {"format ends the line", [](const std::string& t) { KSF_LogMsgF("%s\n", t.c_str()); }, x300},
        {"value ends the line", [](const std::string& t) { KSF_LogMsgF("%s", t.c_str()); }, x300 + "\n"},
        {"fits the buffer, not the line", [](const std::string& t) { KSF_LogMsgF("%s\n", t.c_str()); }, x250},
        {"text written whole", [](const std::string& t) { KSF_LogMsg(t.c_str()); }, x300 + "\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vrtest::write_file(path, "");
        r.write(r.text);
        KSF_LogMsg("INFO: next\n");
        const std::string cut = prefix + std::string(274 - prefix.size() - 10, 'x') + "... (cut)\n";
        EXPECT_EQ(vrtest::read_file(path), cut + prefix + "INFO: next\n");
    }
}

// Names of the entries of a folder, sorted (by ls: the big-endian lane's
// emulator cannot list a host folder for its 32-bit programs).
std::vector<std::string> entries(const std::string& folder)
{
    std::string out;
    std::vector<std::string> names;
    if (vrtest::run("LC_ALL=C ls -A '" + folder + "'", &out) != 0) return names;
    size_t at = 0, nl;
    while ((nl = out.find('\n', at)) != std::string::npos) {
        names.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(AppLog, CapKeepsWholeNewestLines)
{
    // 65500 bytes of numbered lines, then a line of 100 characters.
    std::string text;
    for (int i = 0; text.size() < 65500; i++) {
        char line[64];
        snprintf(line, sizeof line, "line %06d of the filler text\n", i);
        text += line;
    }
    text.resize(65500);
    text.back() = '\n';
    std::string hundred = "INFO: " + std::string(64, 'y') + "\n";
    std::string newLine = "23/11/14 22:13:20: KavexSvc: " + hundred;
    ASSERT_EQ(newLine.size(), 100u);
    std::string whole = text + newLine;
    // The kept part is what begins at the first line start in the last 32768 bytes.
    size_t cut = whole.size() - 32768;
    size_t start = whole[cut - 1] == '\n' ? cut : whole.find('\n', cut) + 1;
    const std::string kept = whole.substr(start);
    ASSERT_LE(kept.size(), 32768u);
    ASSERT_EQ(kept.compare(0, 5, "line "), 0);

    const struct {
        const char* name;    // the log path, in the test's folder
        const char* target;  // for a symbolic link: where it points (relative)
    } rows[] = {
        {"Kavex.log", nullptr},
        {"app_", nullptr},  // its last character already "_"
        {"Kavex.lo_", nullptr},
        {"link.log", "logs/real.log"},
        {"link_", "logs/real_"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vrtest::TempDir folder;
        std::string log = folder.file(r.name);
        std::string file = log;
        if (r.target != nullptr) {
            ASSERT_EQ(mkdir(folder.file("logs").c_str(), 0755), 0);
            ASSERT_EQ(symlink(r.target, log.c_str()), 0);
            file = folder.file(r.target);
        }
        vrtest::write_file(file, text);
        KSF_LogMsgInit(log.c_str(), nullptr);
        KSF_LogMsgInit(nullptr, "KavexSvc");
        KSF_LogMsg(hundred.c_str());
        EXPECT_EQ(vrtest::read_file(file), kept);
        // Nothing else is left in the folders: no temporary file.
        if (r.target != nullptr) {
            struct stat st;
            ASSERT_EQ(lstat(log.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            char to[256] = {0};
            ASSERT_GT(readlink(log.c_str(), to, sizeof to - 1), 0);
            EXPECT_STREQ(to, r.target);
            EXPECT_EQ(entries(folder.file("logs")), std::vector<std::string>{strrchr(r.target, '/') + 1});
            std::vector<std::string> top = {r.name, "logs"};
            std::sort(top.begin(), top.end());
            EXPECT_EQ(entries(folder.path()), top);
        } else {
            EXPECT_EQ(entries(folder.path()), std::vector<std::string>{r.name});
        }
    }
    KSF_LogMsgInit(path.c_str(), nullptr);
}

TEST_F(AppLog, CapWhenALineBeginsExactlyAtTheCut)
{
    // Older lines, then exactly 32768 bytes of lines ending with the new one:
    // the line that begins right at the cut is kept.
    std::string older;
    for (int i = 0; i < 513; i++) older += std::string(63, 'a') + "\n";
    std::string recent;
    for (int i = 0; i < 8167; i++) recent += "abc\n";
    std::string newLine = "23/11/14 22:13:20: KavexSvc: " + std::string(70, 'z') + "\n";
    ASSERT_EQ(recent.size() + newLine.size(), 32768u);
    vrtest::write_file(path, older + recent);
    KSF_LogMsg((std::string(70, 'z') + "\n").c_str());
    EXPECT_EQ(vrtest::read_file(path), recent + newLine);
}

TEST_F(AppLog, MissingFolderReachesOnlyTheTrace)
{
    KSF_LogMsgInit(dir.file("no/such/dir/Kavex.log").c_str(), "KavexSvc");
    KSF_LogMsg("INFO: only traced\n");
    ASSERT_FALSE(g_traced.empty());
    EXPECT_EQ(g_traced.back(), "23/11/14 22:13:20: KavexSvc: INFO: only traced\n");
    EXPECT_NE(access(dir.file("no").c_str(), F_OK), 0);
}

}  // namespace
