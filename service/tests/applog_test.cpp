// Application log.
#include <gtest/gtest.h>

#include <cstring>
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

TEST_F(AppLog, LongTextsAreCut)
{
    std::string t300(300, 'x');
    KSF_LogMsgF("%s", t300.c_str());
    std::string prefix = "23/11/14 22:13:20: KavexSvc: ";
    EXPECT_EQ(vrtest::read_file(path), prefix + std::string(254, 'x').substr(0, 274 - prefix.size()));
    vrtest::write_file(path, "");
    KSF_LogMsg(t300.c_str());
    EXPECT_EQ(vrtest::read_file(path).size(), 274u);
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
    vrtest::write_file(path, text);
    std::string hundred = "INFO: " + std::string(64, 'y') + "\n";
    KSF_LogMsg(hundred.c_str());
    std::string newLine = "23/11/14 22:13:20: KavexSvc: " + hundred;
    ASSERT_EQ(newLine.size(), 100u);
    std::string whole = text + newLine;
    std::string out = vrtest::read_file(path);
    // The kept part is what begins at the first line start in the last 32768 bytes.
    size_t cut = whole.size() - 32768;
    size_t start = whole[cut - 1] == '\n' ? cut : whole.find('\n', cut) + 1;
    EXPECT_EQ(out, whole.substr(start));
    EXPECT_LE(out.size(), 32768u);
    EXPECT_EQ(out.compare(0, 5, "line "), 0);
    EXPECT_NE(access((path.substr(0, path.size() - 1) + "_").c_str(), F_OK), 0);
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
