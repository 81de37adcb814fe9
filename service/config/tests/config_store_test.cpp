// Configuration store API.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "applog.h"
#include "ksf_cfg.h"
#include "vr_file_kinds.h"
#include "vr_test.h"

namespace {

class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        KSF_CfgClose();
        KSF_LogMsgInit(dir.file("app.log").c_str(), "KavexSvc");
    }
    void TearDown() override { KSF_CfgClose(); }
    vrtest::TempDir dir;
};

// Sets a file's modification time one hour back.
void age(const std::string& path)
{
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= 3600;
    tv[1] = tv[0];
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

time_t mtime(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The descriptor of this process open on the file st tells, or -1 (the
// test's own, mine, aside).
int descriptor_on(const struct stat& st, int mine = -1)
{
    struct stat fst;
    for (int fd = 3; fd < 1024; fd++)
        if (fd != mine && fstat(fd, &fst) == 0 && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino) return fd;
    return -1;
}

// What the log at path got since *mark; *mark moves past it.
std::string new_lines(const std::string& path, size_t* mark)
{
    std::string all = vrtest::read_file(path);
    std::string lines = all.size() > *mark ? all.substr(*mark) : "";
    *mark = all.size();
    return lines;
}

TEST_F(ConfigStore, ClosedStoreAnswersDefaultsAndRefusesChanges)
{
    char buf[16];
    EXPECT_EQ(KSF_CfgGetString("Kavex:A"), nullptr);
    EXPECT_EQ(KSF_CfgGetStringCopy("Kavex:A", buf, sizeof buf), nullptr);
    EXPECT_EQ(KSF_CfgStringIsEmpty("Kavex:A"), 0);
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:A", -3), -3);
    EXPECT_EQ(KSF_CfgGetUnsignedInt32("Kavex:A", 9u), 9u);
    EXPECT_EQ(KSF_CfgGetDouble("Kavex:A", 1.5), 1.5);
    EXPECT_EQ(KSF_CfgGetBoolean("Kavex:A", 1), 1);
    EXPECT_EQ(KSF_CfgFindKey("Kavex:A"), -1);
    EXPECT_EQ(KSF_CfgSetString("Kavex:A", "1"), -1);
    EXPECT_EQ(KSF_CfgSetComment("Kavex:A", "; c"), -1);
    EXPECT_EQ(KSF_CfgSetInt32("Kavex:A", 1), -1);
    EXPECT_EQ(KSF_CfgFindAndAdd("; c", "Kavex:A", "1"), 0);
    EXPECT_EQ(KSF_CfgSaveFile(dir.file("x.ini").c_str(), 0), -1);
    EXPECT_EQ(KSF_CfgClose(), -2);
    EXPECT_EQ(KSF_CfgIsChanged(), 0);
}

TEST_F(ConfigStore, LifecycleResults)
{
    std::string path = dir.file("a.ini");
    vrtest::write_file(path, "[Kavex]\nA=1\n");
    EXPECT_EQ(KSF_CfgLoadFile(dir.file("missing.ini").c_str()), -1);
    EXPECT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
    EXPECT_EQ(KSF_CfgLoadFile(path.c_str()), -2);   // refused while open
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:A", 0), 1);
    KSF_CfgSetString("Kavex:B", "2");
    EXPECT_EQ(KSF_CfgIsChanged(), 1);
    EXPECT_EQ(KSF_CfgOpen(64), 1);                  // starts over, empty
    EXPECT_EQ(KSF_CfgFindKey("Kavex:A"), 0);
    EXPECT_EQ(KSF_CfgIsChanged(), 0);
    EXPECT_EQ(KSF_CfgClose(), 1);
    EXPECT_EQ(KSF_CfgClose(), -2);
}

TEST_F(ConfigStore, GettersAndSetters)
{
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    KSF_CfgSetString("Kavex", nullptr);
    EXPECT_EQ(KSF_CfgSetString("Kavex:Hex", "0xF0000000"), 0);
    EXPECT_EQ(KSF_CfgGetInt32("kavex:hex", 0), 0);          // no signed 32-bit number: refused
    EXPECT_EQ(KSF_CfgGetUnsignedInt32("KAVEX:HEX", 0), 4026531840u);
    KSF_CfgSetString("Kavex:Oct", "010");
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:Oct", 0), 8);
    KSF_CfgSetString("Kavex:Empty", "");
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:Empty", 5), 5);        // no number: the default
    EXPECT_EQ(KSF_CfgStringIsEmpty("Kavex:Empty"), 1);
    EXPECT_EQ(KSF_CfgStringIsEmpty("Kavex:Absent"), 1);
    EXPECT_EQ(KSF_CfgStringIsEmpty("Kavex:Oct"), 0);
    KSF_CfgSetString("Kavex:Bool", "on");
    EXPECT_EQ(KSF_CfgGetBoolean("Kavex:Bool", 1), 1);
    EXPECT_EQ(KSF_CfgGetBoolean("Kavex:Bool", 0), 0);

    const struct {
        int (*set)(const char*);
        const char* text;
    } numbers[] = {
        {[](const char* k) { return KSF_CfgSetInt32(k, -5); }, "-5"},
        {[](const char* k) { return KSF_CfgSetInt32(k, INT32_MIN); }, "-2147483648"},
        {[](const char* k) { return KSF_CfgSetUnsignedInt32(k, 4294967295u); }, "4294967295"},
        {[](const char* k) { return KSF_CfgSetDouble(k, 1.5); }, "1.500000"},
        {[](const char* k) { return KSF_CfgSetDouble(k, -0.25); }, "-0.250000"},
        {[](const char* k) { return KSF_CfgSetDouble(k, 1e300); }, "1.0000000000000001e+300"},
        {[](const char* k) { return KSF_CfgSetBoolean(k, 0x10001); }, "1"},
        {[](const char* k) { return KSF_CfgSetBoolean(k, 0); }, "0"},
    };
    for (const auto& n : numbers) {
        EXPECT_EQ(n.set("Kavex:Num"), 0);
        EXPECT_STREQ(KSF_CfgGetString("Kavex:Num"), n.text);
    }
    EXPECT_EQ(KSF_CfgGetDouble("Kavex:Num", 9.0), 0.0);
}

TEST_F(ConfigStore, CopyGettersRespectTheBufferSize)
{
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    std::string v31(31, 'a'), v32(32, 'b');
    KSF_CfgSetString("Kavex:V31", v31.c_str());
    KSF_CfgSetString("Kavex:V32", v32.c_str());
    char buf[32];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(KSF_CfgGetStringCopy("Kavex:V31", buf, sizeof buf), buf);
    EXPECT_EQ(std::string(buf), v31);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(KSF_CfgGetStringCopy("Kavex:V32", buf, sizeof buf), nullptr);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(KSF_CfgGetStringCopy("Kavex:None", buf, sizeof buf), nullptr);
    KSF_CfgSetComment("Kavex:V31", "; c");
    EXPECT_STREQ(KSF_CfgGetCommentCopy("Kavex:V31", buf, 4), "; c");
    EXPECT_EQ(KSF_CfgGetCommentCopy("Kavex:V31", buf, 3), nullptr);
    EXPECT_STREQ(KSF_CfgGetComment("Kavex:V31"), "; c");
}

TEST_F(ConfigStore, SetCommentOnMissingKeyStillMarksChanged)
{
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    EXPECT_EQ(KSF_CfgIsChanged(), 0);
    EXPECT_EQ(KSF_CfgSetComment("Kavex:Missing", "; c"), -1);
    EXPECT_EQ(KSF_CfgIsChanged(), 1);
}

TEST_F(ConfigStore, FindAndAddNeverChangesAnExistingKey)
{
    std::string path = dir.file("a.ini");
    vrtest::write_file(path, "[Kavex]\n; mine\nautostart=0\n");
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
    EXPECT_EQ(KSF_CfgFindAndAdd("; default", "Kavex:AutoStart", "1"), 0);
    EXPECT_STREQ(KSF_CfgGetString("Kavex:AutoStart"), "0");
    EXPECT_STREQ(KSF_CfgGetComment("Kavex:AutoStart"), "; mine");
    EXPECT_EQ(KSF_CfgIsChanged(), 0);
    EXPECT_EQ(KSF_CfgFindAndAdd("; new\n; two", "Kavex:New", "v"), 1);
    EXPECT_STREQ(KSF_CfgGetComment("Kavex:New"), "; new\n; two");
    EXPECT_EQ(KSF_CfgIsChanged(), 1);
}

TEST_F(ConfigStore, SaveOnlyWhenChangedLeavesTheFileAlone)
{
    std::string path = dir.file("a.ini");
    vrtest::write_file(path, "\n\n[Kavex]\nA=1\n");
    age(path);
    time_t before = mtime(path);
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
    EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 1), 0);
    EXPECT_EQ(mtime(path), before);
    EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), 1);
    EXPECT_NE(mtime(path), before);
    KSF_CfgSetString("Kavex:B", "2");
    EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 1), 1);
    EXPECT_EQ(KSF_CfgIsChanged(), 0);
    EXPECT_EQ(vrtest::read_file(path), "\n\n[Kavex]\nA=1\nB=2\n");
}

TEST_F(ConfigStore, SaveReplacesTheFileWholeAndKeepsLinks)
{
    std::string real = dir.file("real.ini");
    std::string link = dir.file("link.ini");
    vrtest::write_file(real, "[Kavex]\nA=1\n");
    ASSERT_EQ(chmod(real.c_str(), 0666), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(KSF_CfgLoadFile(link.c_str()), 1);
    KSF_CfgSetString("Kavex:A", "2");
    EXPECT_EQ(KSF_CfgSaveFile(link.c_str(), 1), 1);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(vrtest::read_file(real), "\n\n[Kavex]\nA=2\n");
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << "writable by others";
    EXPECT_NE(access((real + ".tmp").c_str(), F_OK), 0);
    // A save into a folder that does not exist fails and keeps the changes.
    KSF_CfgSetString("Kavex:A", "3");
    EXPECT_EQ(KSF_CfgSaveFile(dir.file("no/such.ini").c_str(), 1), -1);
    EXPECT_EQ(KSF_CfgIsChanged(), 1);
}

TEST_F(ConfigStore, BrokenFileIsNeverOverwritten)
{
    const char* broken[] = {
        "[Kavex]\nA=1\nthis line is wrong\n",
        nullptr,  // an over-long line, built below
    };
    std::string longline = "[Kavex]\nA=" + std::string(1100, 'x') + "\n";
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        std::string path = dir.file("broken.ini");
        std::string text = broken[i] != nullptr ? broken[i] : longline;
        vrtest::write_file(path, text);
        age(path);
        time_t before = mtime(path);
        EXPECT_EQ(KSF_CfgLoadFile(path.c_str()), -1);
        EXPECT_EQ(KSF_CfgIsProtected(path.c_str()), 1);
        ASSERT_EQ(KSF_CfgOpen(64), 1);
        KSF_CfgSetDefaults();
        EXPECT_EQ(KSF_CfgGetInt32("Kavex:AutoStart", 0), 1);  // defaults in memory
        EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 1), -1);
        EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), -1);
        KSF_CfgSetString("Kavex:EraseFlashOnce", "0");
        EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 1), -1);
        EXPECT_EQ(vrtest::read_file(path), text);
        EXPECT_EQ(mtime(path), before);
        KSF_CfgClose();
    }
    // Another path is written normally.
    ASSERT_EQ(KSF_CfgOpen(64), 1);
    KSF_CfgSetString("Kavex", nullptr);
    EXPECT_EQ(KSF_CfgSaveFile(dir.file("other.ini").c_str(), 1), 1);
    // A missing file is no broken file.
    EXPECT_EQ(KSF_CfgIsProtected(dir.file("missing.ini").c_str()), 0);
}

// The protection is the broken file's and its path's: files made after it
// elsewhere (which often get its inode number) are saved; the path is saved
// again once nothing is there.
TEST_F(ConfigStore, ProtectionEndsWithTheBrokenFile)
{
    std::string path = dir.file("Kavex.ini");
    const struct {
        const char* how;
        bool folder;
        void (*end)(const std::string& path, const std::string& good);
        int refused;  // of the saves to the path afterwards
    } cases[] = {
        {"kept", false, [](const std::string&, const std::string&) {}, 1},
        {"edited in place", false,
         [](const std::string& p, const std::string&) {
             FILE* f = fopen(p.c_str(), "ab");
             ASSERT_NE(f, nullptr);
             fputs("more\n", f);
             fclose(f);
         },
         1},
        {"removed", false, [](const std::string& p, const std::string&) { ASSERT_EQ(unlink(p.c_str()), 0); }, 0},
        {"replaced by a rename", false,
         [](const std::string& p, const std::string& good) { ASSERT_EQ(rename(good.c_str(), p.c_str()), 0); }, 1},
        {"folder removed", true, [](const std::string& p, const std::string&) { ASSERT_EQ(rmdir(p.c_str()), 0); },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.folder) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else {
            vrtest::write_file(path, "[Kavex]\nthis line is wrong\n");
        }
        std::string good = dir.file("good.ini");
        vrtest::write_file(good, "[Kavex]\nA=1\n");
        ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), -1);
        ASSERT_EQ(KSF_CfgIsProtected(path.c_str()), 1);
        ASSERT_EQ(KSF_CfgOpen(64), 1);
        KSF_CfgSetDefaults();
        c.end(path, good);
        // Two saves to each of 100 new files beside it (the first makes the
        // file, the second writes over it), then to the path itself.
        int refused = 0, newRefused = 0;
        for (int i = 0; i < 100; i++) {
            std::string other = dir.file("new" + std::to_string(i) + ".ini");
            for (int k = 0; k < 2; k++)
                if (KSF_CfgSaveFile(other.c_str(), 0) != 1) newRefused++;
            ASSERT_EQ(unlink(other.c_str()), 0);
        }
        EXPECT_EQ(newRefused, 0);
        for (int k = 0; k < 2; k++)
            if (KSF_CfgSaveFile(path.c_str(), 0) != 1) refused++;
        EXPECT_EQ(refused, 2 * c.refused);
        EXPECT_EQ(KSF_CfgIsProtected(path.c_str()), c.refused);
        if (!c.refused) {
            ASSERT_EQ(KSF_CfgClose(), 1);
            ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
            EXPECT_EQ(KSF_CfgGetInt32("Kavex:AutoStart", 0), 1);
        }
        ASSERT_EQ(KSF_CfgClose(), 1);
        unlink(path.c_str());
        unlink(good.c_str());
    }
}

TEST_F(ConfigStore, RewriteKeepsEveryValue)
{
    const struct {
        const char* value;
        const char* reads;  // after the file was written and loaded again
    } cases[] = {
        {"/tmp/a;b", "/tmp/a;b"},
        {"a#b", "a#b"},
        {"; only a comment mark", "; only a comment mark"},
        {"#", "#"},
        {"a=b", "a=b"},
        {"say \"hi\"", "say \"hi\""},
        {"\"quoted\"", "\"quoted\""},
        {"'single'", "'single'"},
        {"\"a;b\"", "\"a;b\""},
        {"'a#b'", "'a#b'"},
        {"\"open", "\"open"},
        {"'", "'"},
        {"\"\"x", "\"\"x"},
        {"[v]", "[v]"},
        {"tab\tinside", "tab\tinside"},
        {"", ""},
        // Surrounding white space is not part of a value in this file.
        {" ", ""},
        {"  a;b  ", "a;b"},
    };
    std::string path = dir.file("k.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(KSF_CfgOpen(0), 1);
        KSF_CfgSetDefaults();
        ASSERT_EQ(KSF_CfgSetString("Kavex:LogFolder", c.value), 0);
        ASSERT_EQ(KSF_CfgSaveFile(path.c_str(), 1), 1);
        ASSERT_EQ(KSF_CfgClose(), 1);
        ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1) << vrtest::read_file(path);
        EXPECT_STREQ(KSF_CfgGetString("Kavex:LogFolder"), c.reads) << vrtest::read_file(path);
        // Every other key kept its default too.
        EXPECT_EQ(KSF_CfgGetInt32("Kavex:AutoStart", 7), 1);
        ASSERT_EQ(KSF_CfgClose(), 1);
    }
}

TEST_F(ConfigStore, SettersRefuseTextsTheFileCannotHold)
{
    std::string path = dir.file("k.ini");
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    KSF_CfgSetDefaults();
    ASSERT_EQ(KSF_CfgSetString("Kavex:AutoStart", "0"), 0);
    ASSERT_EQ(KSF_CfgSaveFile(path.c_str(), 1), 1);
    std::string saved = vrtest::read_file(path);
    std::string tooLong(1100, 'x');
    const struct {
        const char* key;
        const char* value;
    } values[] = {
        {"Kavex:LogFolder", "/tmp\nAutoStart=1"},
        {"Kavex:LogFolder", "/tmp\r"},
        {"Kavex:LogFolder", "a\rb"},
        {"Kavex:LogFolder", "\n"},
        {"Kavex:LogFolder", "\"\""},
        {"Kavex:LogFolder", "it's; \"x\""},
        {"Kavex:Log\nFolder", "1"},
        {"Kavex:Log=Folder", "1"},
        {"Kavex:;LogFolder", "1"},
        {"Kavex:", "1"},
        {"Kavex", "1"},            // a section has no value
        {"New]Section", nullptr},
    };
    for (const auto& c : values) {
        SCOPED_TRACE(c.key);
        const char* before = KSF_CfgGetString(c.key);
        std::string keep = before != nullptr ? before : "(absent)";
        EXPECT_EQ(KSF_CfgSetString(c.key, c.value), -1);
        before = KSF_CfgGetString(c.key);
        EXPECT_EQ(before != nullptr ? before : "(absent)", keep);
    }
    // Comment blocks are comment lines only.
    const char* comments[] = {"; a\nAutoStart=1", "; a\r\n; b", "plain words", "; a\n\n[Kavex]"};
    for (const char* c : comments) {
        SCOPED_TRACE(c);
        EXPECT_EQ(KSF_CfgSetComment("Kavex:LogFolder", c), -1);
    }
    // A text over the line limit stays in memory; a save never drops the
    // key and its comment block from the file: it leaves the file as it was
    // until the value fits again.
    std::string qbpComment = KSF_CfgGetComment("Kavex:LogQbp");
    ASSERT_FALSE(qbpComment.empty());
    ASSERT_NE(saved.find(qbpComment + "\nLogQbp=0\n"), std::string::npos);
    EXPECT_EQ(KSF_CfgSetString("Kavex:LogQbp", tooLong.c_str()), 0);
    EXPECT_EQ(KSF_CfgGetString("Kavex:LogQbp"), tooLong);
    EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), -1);
    EXPECT_EQ(vrtest::read_file(path), saved);
    EXPECT_EQ(KSF_CfgIsChanged(), 1);
    EXPECT_EQ(KSF_CfgSetString("Kavex:LogQbp", "0"), 0);
    std::string comment = KSF_CfgGetComment("Kavex:LogFolder");
    EXPECT_EQ(KSF_CfgSetComment("Kavex:LogFolder", "; one\n\n  # two\\n; three"), 0);
    EXPECT_EQ(KSF_CfgSetComment("Kavex:LogFolder", nullptr), 0);
    EXPECT_EQ(KSF_CfgSetComment("Kavex:LogFolder", comment.c_str()), 0);
    EXPECT_EQ(KSF_CfgSetInt32("Kavex:AutoStart", 0), 0);
    // Nothing refused reached the file: it still loads, with the operator's values.
    EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), 1);
    EXPECT_EQ(vrtest::read_file(path), saved);
    ASSERT_EQ(KSF_CfgClose(), 1);
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:AutoStart", 7), 0);
}

TEST_F(ConfigStore, FolderOrUnreadableFileIsALoadFailure)
{
    std::string folder = dir.file("Kavex.ini");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(KSF_CfgLoadFile(folder.c_str()), -1);
    EXPECT_EQ(std::string(KSF_CfgGetLoadError()), "cannot open " + folder + ": a folder is there");
    EXPECT_EQ(KSF_CfgIsProtected(folder.c_str()), 1);
    ASSERT_EQ(KSF_CfgOpen(64), 1);
    KSF_CfgSetDefaults();
    EXPECT_EQ(KSF_CfgSaveFile(folder.c_str(), 1), -1);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    KSF_CfgClose();
    // A file that loads clears the text; a broken one gives its cause.
    std::string good = dir.file("good.ini");
    vrtest::write_file(good, "[Kavex]\nA=1\n");
    ASSERT_EQ(KSF_CfgLoadFile(good.c_str()), 1);
    EXPECT_STREQ(KSF_CfgGetLoadError(), "");
    KSF_CfgClose();
    vrtest::write_file(good, std::string("[Kavex]\nA=\0\n", 12));
    EXPECT_EQ(KSF_CfgLoadFile(good.c_str()), -1);
    EXPECT_EQ(std::string(KSF_CfgGetLoadError()), "NUL byte in " + good + " (2)");
}

TEST_F(ConfigStore, ReturnedTextsStayValidWhileOpen)
{
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    KSF_CfgSetString("Kavex:S", "first");
    KSF_CfgSetComment("Kavex:S", "; first");
    const char* v = KSF_CfgGetString("Kavex:S");
    const char* c = KSF_CfgGetComment("Kavex:S");
    KSF_CfgSetString("Kavex:S", "second");
    KSF_CfgSetComment("Kavex:S", "; second");
    EXPECT_STREQ(v, "first");
    EXPECT_STREQ(c, "; first");
    EXPECT_STREQ(KSF_CfgGetString("Kavex:S"), "second");
}

TEST_F(ConfigStore, ConcurrentReadersAndWriters)
{
    ASSERT_EQ(KSF_CfgOpen(0), 1);
    KSF_CfgSetString("Kavex:S", "0");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        char buf[32];
        while (!stop) {
            const char* p = KSF_CfgGetString("Kavex:S");
            if (p == nullptr || strlen(p) == 0) bad++;
            if (KSF_CfgGetStringCopy("Kavex:S", buf, sizeof buf) == nullptr) bad++;
            (void)KSF_CfgGetInt32("Kavex:S", 0);
        }
    });
    for (int i = 0; i < 2000; i++) KSF_CfgSetInt32("Kavex:S", i);
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(KSF_CfgGetInt32("Kavex:S", 0), 1999);
}

bool is_link(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The operator mends a file that failed to load while the store runs on
// the defaults, two such files at once. A file the store has not loaded is
// never written over: edited in place, renamed over (as editors and sed -i
// do, through a link or over it) or put back after a removal, each refused
// save says so in the application log, until a load of it succeeds. Where
// nothing is left, a save makes the file anew.
TEST_F(ConfigStore, FileTheStoreHasNotLoadedIsKept)
{
    const struct {
        const char* how;
        bool link;       // the path is a symbolic link to <path>.real
        bool onTarget;   // the operator works on the file the link names
        void (*act)(const std::string& at, const std::string& fixed);
        const char* why;  // the log's reason; "" refused without a line; null: saved
    } cases[] = {
        {"kept as it is", false, false, [](const std::string&, const std::string&) {}, ""},
        {"fixed in place", false, false,
         [](const std::string& at, const std::string& fixed) {
             int fd = open(at.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, fixed.data(), fixed.size()), ssize_t(fixed.size()));
             close(fd);
         },
         "it was changed after it failed to load"},
        {"fixed by a rename", false, false,
         [](const std::string& at, const std::string& fixed) {
             vrtest::write_file(at + ".sedX1", fixed);
             ASSERT_EQ(rename((at + ".sedX1").c_str(), at.c_str()), 0);
         },
         "it was replaced after it failed to load"},
        {"removed, then put back", false, false,
         [](const std::string& at, const std::string& fixed) {
             ASSERT_EQ(unlink(at.c_str()), 0);
             vrtest::write_file(at, fixed);
         },
         "it was replaced after it failed to load"},
        {"fixed by a rename of the file a link names", true, true,
         [](const std::string& at, const std::string& fixed) {
             vrtest::write_file(at + ".sedX1", fixed);
             ASSERT_EQ(rename((at + ".sedX1").c_str(), at.c_str()), 0);
         },
         "it was replaced after it failed to load"},
        {"link replaced by a fixed file", true, false,
         [](const std::string& at, const std::string& fixed) {
             vrtest::write_file(at + ".sedX1", fixed);
             ASSERT_EQ(rename((at + ".sedX1").c_str(), at.c_str()), 0);
         },
         "it was replaced after it failed to load"},
        {"removed", false, false, [](const std::string& at, const std::string&) { ASSERT_EQ(unlink(at.c_str()), 0); },
         nullptr},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::string folder = dir.file("case" + std::to_string(row++));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string paths[2] = {folder + "/Kavex.ini", folder + "/second.ini"};
        std::string broken[2], fixed[2], at[2];
        for (int i = 0; i < 2; i++) {
            broken[i] = "[Kavex]\nAutoStart=0\nbroken line " + std::to_string(i) + "\n";
            fixed[i] = "[Kavex]\n; mine\nAutoStart=0\nMark=" + std::to_string(i) + "\n";
            at[i] = c.onTarget ? paths[i] + ".real" : paths[i];
            if (c.link) {
                vrtest::write_file(paths[i] + ".real", broken[i]);
                ASSERT_EQ(symlink((paths[i] + ".real").c_str(), paths[i].c_str()), 0);
            } else {
                vrtest::write_file(paths[i], broken[i]);
            }
        }
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(KSF_CfgLoadFile(paths[i].c_str()), -1);
            ASSERT_EQ(KSF_CfgIsProtected(paths[i].c_str()), 1);
        }
        // The start: the defaults, and the save that finds both broken.
        ASSERT_EQ(KSF_CfgOpen(64), 1);
        KSF_CfgSetDefaults();
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(KSF_CfgSaveFile(paths[i].c_str(), 1), -1);
            EXPECT_EQ(vrtest::read_file(paths[i]), broken[i]);
        }
        for (int i = 0; i < 2; i++) c.act(at[i], fixed[i]);
        // The saves of the running daemon and at its stop.
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(paths[i]);
            KSF_CfgSetString("Kavex:LogFolder", "LogFolder");  // a change to save
            std::string before = vrtest::read_file(dir.file("app.log"));
            int a = KSF_CfgSaveFile(paths[i].c_str(), 1);
            int b = KSF_CfgSaveFile(paths[i].c_str(), 0);
            std::string lines = vrtest::read_file(dir.file("app.log")).substr(before.size());
            if (c.why == nullptr) {
                EXPECT_EQ(a, 1);
                EXPECT_EQ(b, 1);
                EXPECT_NE(vrtest::read_file(paths[i]).find("\nAutoStart=1\n"), std::string::npos);
                EXPECT_EQ(KSF_CfgIsProtected(paths[i].c_str()), 0);
                EXPECT_EQ(lines, "");
                continue;
            }
            EXPECT_EQ(a, -1);
            EXPECT_EQ(b, -1);
            EXPECT_EQ(KSF_CfgIsProtected(paths[i].c_str()), 1);
            EXPECT_EQ(vrtest::read_file(paths[i]), c.why[0] == '\0' ? broken[i] : fixed[i]);
            EXPECT_EQ(vrtest::count_of(lines, "\n"), c.why[0] == '\0' ? 0 : 2) << lines;
            if (c.why[0] != '\0') {
                EXPECT_EQ(vrtest::count_of(lines, " " + paths[i] + " left unchanged: " + c.why +
                                              " and has not been loaded since\n"), 2) << lines;
            }
        }
        EXPECT_EQ(KSF_CfgIsChanged(), c.why == nullptr ? 0 : 1);
        ASSERT_EQ(KSF_CfgClose(), 1);
        if (c.why == nullptr || c.why[0] == '\0') continue;
        // A load of the mended file ends its protection; the next save is made.
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(paths[i]);
            ASSERT_EQ(KSF_CfgLoadFile(paths[i].c_str()), 1);
            EXPECT_EQ(KSF_CfgIsProtected(paths[i].c_str()), 0);
            EXPECT_EQ(KSF_CfgGetInt32("Kavex:AutoStart", 1), 0);
            KSF_CfgSetString("Kavex:Mark", "saved");
            EXPECT_EQ(KSF_CfgSaveFile(paths[i].c_str(), 1), 1);
            EXPECT_EQ(vrtest::read_file(paths[i]), "\n\n[Kavex]\n\n; mine\nAutoStart=0\nMark=saved\n");
            EXPECT_EQ(is_link(paths[i]), c.onTarget);
            ASSERT_EQ(KSF_CfgClose(), 1);
        }
    }
}

// A save replaces only a regular file, or makes one where nothing is: with
// anything else there (or a link to it), it leaves that alone, its
// temporary file removed, and says what was there.
TEST_F(ConfigStore, SaveReplacesOnlyARegularFile)
{
    const struct {
        vrtest::SpecialKind kind;
        const char* word;
    } kinds[] = {
        {vrtest::LonePipe, "a named pipe"},      {vrtest::FedPipe, "a named pipe"},
        {vrtest::Folder, "a folder"},            {vrtest::NullDevice, "a character device"},
        {vrtest::ZeroDevice, "a character device"}, {vrtest::Socket, "a socket"},
    };
    ASSERT_EQ(KSF_CfgOpen(64), 1);
    KSF_CfgSetDefaults();
    int row = 0;
    for (const auto& k : kinds) {
        for (bool through_link : {false, true}) {
            SCOPED_TRACE(vrtest::special_case(k.kind, through_link));
            std::string folder = dir.file("kind" + std::to_string(row++));
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            std::string path = folder + "/Kavex.ini";
            vrtest::Planted s = vrtest::plant_kept(path, k.kind, through_link);
            if (!s.special.made) continue;
            const std::string& thing = s.real;
            std::string before = vrtest::read_file(dir.file("app.log"));
            EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), -1);
            std::string lines = vrtest::read_file(dir.file("app.log")).substr(before.size());
            EXPECT_EQ(vrtest::count_of(lines, "\n"), 1) << lines;
            EXPECT_EQ(vrtest::count_of(lines, " " + path + " left as it was: it is " + k.word + ", not a regular file\n"), 1)
                << lines;
            EXPECT_EQ(vrtest::changed_since(s), "");
            EXPECT_EQ(is_link(path), through_link);
            EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
            EXPECT_NE(access((thing + ".tmp").c_str(), F_OK), 0);
        }
    }
    // A link to nothing stays (and nothing is made where it points).
    std::string path = dir.file("dangling.ini");
    ASSERT_EQ(symlink(dir.file("nowhere.ini").c_str(), path.c_str()), 0);
    std::string before = vrtest::read_file(dir.file("app.log"));
    EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), -1);
    std::string lines = vrtest::read_file(dir.file("app.log")).substr(before.size());
    EXPECT_EQ(vrtest::count_of(lines, "\n"), 1) << lines;
    EXPECT_EQ(vrtest::count_of(lines, " " + path + " left as it was: it is a symbolic link, not a regular file\n"), 1)
        << lines;
    EXPECT_TRUE(is_link(path));
    EXPECT_NE(access(dir.file("nowhere.ini").c_str(), F_OK), 0);
    // The store is still as it was: a regular path is saved.
    EXPECT_EQ(KSF_CfgIsChanged(), 1);
    EXPECT_EQ(KSF_CfgSaveFile(dir.file("plain.ini").c_str(), 1), 1);
}

// The number of the descriptor holding the broken file is closed and used
// again by another file (as a closed standard stream's is): the broken file
// stays protected by its device and inode, and the store never closes the
// descriptor that is no longer its own.
TEST_F(ConfigStore, HeldDescriptorTakenOverKeepsTheProtection)
{
    std::string path = dir.file("Kavex.ini");
    std::string broken = "[Kavex]\nthis line is wrong\n";
    vrtest::write_file(path, broken);
    // Two more names of the broken file: a hard link and a symbolic link,
    // each in a folder of its own.
    ASSERT_EQ(mkdir(dir.file("hard").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("soft").c_str(), 0755), 0);
    const std::string names[] = {path, dir.file("hard/Kavex.ini"), dir.file("soft/Kavex.ini")};
    ASSERT_EQ(link(path.c_str(), names[1].c_str()), 0);
    ASSERT_EQ(symlink(path.c_str(), names[2].c_str()), 0);
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), -1);
    struct stat bst, st;
    ASSERT_EQ(stat(path.c_str(), &bst), 0);
    int held = descriptor_on(bst);
    ASSERT_GE(held, 0) << "the broken file is not held";
    std::string other = dir.file("other");
    vrtest::write_file(other, "other\n");
    int ofd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ofd, 0);
    ASSERT_EQ(dup2(ofd, held), held);
    close(ofd);
    ASSERT_EQ(KSF_CfgOpen(64), 1);
    KSF_CfgSetDefaults();
    // The file is still the one that failed, under each of its names: the
    // saves are refused as at the start, with no line (the load said it).
    size_t mark = vrtest::read_file(dir.file("app.log")).size();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(KSF_CfgIsProtected(name.c_str()), 1);
        EXPECT_EQ(KSF_CfgSaveFile(name.c_str(), 0), -1);
        EXPECT_EQ(vrtest::read_file(name), broken);
        EXPECT_EQ(new_lines(dir.file("app.log"), &mark), "");
    }
    ASSERT_EQ(KSF_CfgClose(), 1);
    // Mended in place and loaded: saved again; the other file stays open.
    vrtest::write_file(path, "[Kavex]\nAutoStart=0\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_ino, bst.st_ino);
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), 1);
    EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), 1);
    struct stat ost, hst;
    ASSERT_EQ(stat(other.c_str(), &ost), 0);
    ASSERT_EQ(fstat(held, &hst), 0) << "the store closed a descriptor not its own";
    EXPECT_EQ(hst.st_ino, ost.st_ino);
    close(held);
}

// The configured path leads through a folder link that the operator
// switches while the store runs on the defaults of a broken file: the
// path names another file the store never loaded, which is kept (said);
// switched back, the broken file is kept; switched to a folder without
// the file, the save makes it there.
TEST_F(ConfigStore, FolderLinkSwitchedKeepsEveryFileNotLoaded)
{
    const std::string folders[] = {dir.file("confA"), dir.file("confB"), dir.file("confC")};
    for (const auto& f : folders) ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
    std::string broken = "[Kavex]\nAutoStart=0\nthis line is wrong\n";
    std::string good = "[Kavex]\n; mine\nAutoStart=0\n";
    vrtest::write_file(folders[0] + "/Kavex.ini", broken);
    vrtest::write_file(folders[1] + "/Kavex.ini", good);
    std::string conf = dir.file("conf");
    std::string path = conf + "/Kavex.ini";
    auto point = [&](const std::string& to) {
        std::string tmp = conf + ".new";
        ASSERT_EQ(symlink(to.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(rename(tmp.c_str(), conf.c_str()), 0);  // as ln -sfn does
    };
    point("confA");
    ASSERT_EQ(KSF_CfgLoadFile(path.c_str()), -1);
    ASSERT_EQ(KSF_CfgOpen(64), 1);
    KSF_CfgSetDefaults();
    const struct {
        const char* to;
        int saved;
        const char* line;  // the log's line for each save, "" none
    } steps[] = {
        {"confB", -1, "it was replaced after it failed to load and has not been loaded since\n"},
        {"confA", -1, ""},
        {"confB", -1, "it was replaced after it failed to load and has not been loaded since\n"},
        {"confC", 1, ""},
        {"confA", -1, ""},
    };
    size_t mark = vrtest::read_file(dir.file("app.log")).size();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.to);
        point(step.to);
        ASSERT_EQ(KSF_CfgSetString("Kavex:LogFolder", step.to), 0);  // a change to save
        EXPECT_EQ(KSF_CfgIsProtected(path.c_str()), step.saved < 0 ? 1 : 0);
        EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), step.saved);
        EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 1), step.saved < 0 ? -1 : 0);
        std::string lines = new_lines(dir.file("app.log"), &mark);
        if (step.line[0] == '\0') {
            EXPECT_EQ(lines, "");
        } else {
            EXPECT_EQ(vrtest::count_of(lines, "\n"), 2) << lines;
            EXPECT_EQ(vrtest::count_of(lines, " " + path + " left unchanged: " + step.line), 2) << lines;
        }
        EXPECT_EQ(vrtest::read_file(folders[0] + "/Kavex.ini"), broken);
        EXPECT_EQ(vrtest::read_file(folders[1] + "/Kavex.ini"), good);
        EXPECT_TRUE(is_link(conf));
    }
    EXPECT_NE(vrtest::read_file(folders[2] + "/Kavex.ini").find("\nAutoStart=1\n"), std::string::npos);
}

// Something other than a regular file at the path (a named pipe with or
// without a peer, a terminal) is never opened by a load or a save, nor
// held: it cannot make either wait or become a controlling terminal. It is
// protected as it is, with no line at the saves; a good file put in its
// place is not written over either, and that is said.
TEST_F(ConfigStore, OtherKindAtThePathIsNeverOpened)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string terminal = ptsname(master);
    const struct {
        vrtest::SpecialKind kind;
        bool terminal;
        bool through_link;
    } cases[] = {
        {vrtest::LonePipe, false, false}, {vrtest::LonePipe, false, true}, {vrtest::FedPipe, false, false},
        {vrtest::FedPipe, false, true},   {vrtest::RegularFile, true, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        std::string what = c.terminal ? "a terminal through a link" : vrtest::special_case(c.kind, c.through_link);
        SCOPED_TRACE(what);
        std::string folder = dir.file("kind" + std::to_string(row++));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::string path = folder + "/Kavex.ini";
        vrtest::Planted s;
        std::string thing = terminal;
        if (c.terminal) {
            ASSERT_EQ(symlink(terminal.c_str(), path.c_str()), 0);
        } else {
            s = vrtest::plant_kept(path, c.kind, c.through_link);
            ASSERT_TRUE(s.special.made);
            thing = s.real;
        }
        struct stat tst;
        ASSERT_EQ(stat(thing.c_str(), &tst), 0);
        int watch = vrtest::watch_opens(thing);
        ASSERT_GE(watch, 0) << thing;
        EXPECT_EQ(KSF_CfgLoadFile(path.c_str()), -1);
        EXPECT_EQ(KSF_CfgIsProtected(path.c_str()), 1);
        ASSERT_EQ(KSF_CfgOpen(64), 1);
        KSF_CfgSetDefaults();
        size_t mark = vrtest::read_file(dir.file("app.log")).size();
        EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), -1);
        EXPECT_EQ(new_lines(dir.file("app.log"), &mark), "");
        EXPECT_EQ(vrtest::opens_seen(watch), 0) << thing << " was opened";
        EXPECT_EQ(descriptor_on(tst, c.terminal ? master : s.special.peer), -1) << thing << " is held";
        close(watch);
        if (!c.terminal) {
            EXPECT_EQ(vrtest::changed_since(s), "");
        }
        // A good file in its place (the link's target replaced).
        std::string real = c.through_link || c.terminal ? path + ".good" : path;
        if (c.terminal || c.through_link) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        if (!c.terminal) vrtest::remove_planted(s);
        vrtest::write_file(real, "[Kavex]\nAutoStart=0\n");
        if (real != path) {
            ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
        }
        EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), -1);
        std::string lines = new_lines(dir.file("app.log"), &mark);
        EXPECT_EQ(vrtest::count_of(lines, " " + path + " left unchanged: it was replaced after it failed to load"),
                  1) << lines;
        EXPECT_EQ(vrtest::read_file(real), "[Kavex]\nAutoStart=0\n");
        ASSERT_EQ(KSF_CfgClose(), 1);
    }
    close(master);
}

// Whatever is at the temporary file beside the file that is not a regular
// file (or a link to one) is left alone, said once however often the save
// is asked, and the save refused with the file as it was; once it is gone
// the save is made and that is said. A regular file left there is made
// anew, even one that is another name of the file.
TEST_F(ConfigStore, TemporaryFileOfAnotherKindIsLeftAlone)
{
    const struct {
        vrtest::SpecialKind kind;
        const char* word;
    } kinds[] = {
        {vrtest::LonePipe, "a named pipe"},      {vrtest::FedPipe, "a named pipe"},
        {vrtest::Folder, "a folder"},            {vrtest::NullDevice, "a character device"},
        {vrtest::Socket, "a socket"},
    };
    ASSERT_EQ(KSF_CfgOpen(64), 1);
    KSF_CfgSetDefaults();
    int row = 0;
    for (const auto& k : kinds) {
        for (bool through_link : {false, true}) {
            SCOPED_TRACE(vrtest::special_case(k.kind, through_link));
            std::string folder = dir.file("tmp" + std::to_string(row++));
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            std::string path = folder + "/Kavex.ini";
            vrtest::write_file(path, "[Kavex]\nAutoStart=0\n");
            vrtest::Planted s = vrtest::plant_kept(path + ".tmp", k.kind, through_link);
            if (!s.special.made) continue;
            size_t mark = vrtest::read_file(dir.file("app.log")).size();
            for (int i = 0; i < 3; i++) EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), -1);
            std::string lines = new_lines(dir.file("app.log"), &mark);
            std::string kind = std::string(through_link ? "a symbolic link to " : "") + k.word;
            EXPECT_EQ(vrtest::count_of(lines, "\n"), 1) << lines;
            EXPECT_EQ(vrtest::count_of(lines, " " + path + " left as it was: " + path + ".tmp is " + kind +
                                              ", not a regular file\n"), 1) << lines;
            EXPECT_EQ(vrtest::changed_since(s), "");
            EXPECT_EQ(is_link(path + ".tmp"), through_link);
            EXPECT_EQ(vrtest::read_file(path), "[Kavex]\nAutoStart=0\n");
            vrtest::remove_planted(s);
            EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), 1);
            lines = new_lines(dir.file("app.log"), &mark);
            EXPECT_EQ(vrtest::count_of(lines, ": INFO: KSF_CfgSaveFile: " + path + " saved again\n"), 1) << lines;
            EXPECT_EQ(vrtest::count_of(lines, "\n"), 1) << lines;
            EXPECT_NE(vrtest::read_file(path).find("\nAutoStart=1\n"), std::string::npos);
        }
    }
    // A regular file there, another name of the file itself: made anew,
    // the file saved whole.
    std::string path = dir.file("Kavex.ini");
    vrtest::write_file(path, "[Kavex]\nAutoStart=0\n");
    ASSERT_EQ(link(path.c_str(), (path + ".tmp").c_str()), 0);
    size_t mark = vrtest::read_file(dir.file("app.log")).size();
    EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), 1);
    EXPECT_EQ(new_lines(dir.file("app.log"), &mark), "");
    EXPECT_NE(vrtest::read_file(path).find("\nAutoStart=1\n"), std::string::npos);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

// A file system that takes no more (here: the file size limit of the
// process, which fails a write as a full one does): the save fails with
// the file whole and nothing left beside it, said once in the application
// log with the path and the reason however often it is tried; the next
// save that works says so once. Also where nothing was there yet.
// A refused save's line shows the paths escaped, one whole line, and says
// where a long path was cut.
TEST_F(ConfigStore, RefusedSaveLineShowsPathsEscapedAndSaysWhenCut)
{
    ASSERT_EQ(KSF_CfgOpen(64), 1);
    KSF_CfgSetDefaults();
    const struct {
        std::string name;
        const char* shown;
    } rows[] = {
        {"a\rb\x1b[2Jc\x9b\nd", "a\\x0db\\x1b[2Jc\\x9b\\x0ad"},
        {std::string(120, 'z'), nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shown ? r.shown : "long");
        std::string folder = dir.file(r.name);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::string path = folder + "/Kavex.ini";
        vrtest::write_file(path, "[Kavex]\nAutoStart=0\n");
        ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
        size_t mark = vrtest::read_file(dir.file("app.log")).size();
        EXPECT_EQ(KSF_CfgSaveFile(path.c_str(), 0), -1);
        std::string lines = new_lines(dir.file("app.log"), &mark);
        EXPECT_EQ(vrtest::count_of(lines, "\n"), 1) << lines;
        EXPECT_EQ(lines.find_first_of("\r\x1b\x9b"), std::string::npos) << lines;
        if (r.shown) {
            EXPECT_NE(lines.find(r.shown), std::string::npos) << lines;
        } else {
            EXPECT_EQ(vrtest::count_of(lines, "... (cut, "), 2) << lines;
        }
        EXPECT_EQ(vrtest::read_file(path), "[Kavex]\nAutoStart=0\n");
    }
}

TEST_F(ConfigStore, SaveThatCannotBeWrittenIsSaidOnceAndKeepsTheFile)
{
    const struct {
        const char* how;
        const char* name;
        bool made;
        bool link;   // the path a link to the file, in a folder of its own
    } cases[] = {{"no file yet", "new.ini", false, false},
                 {"a file there", "full.ini", true, false},
                 {"through a link", "link.ini", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        bool made = c.made;
        std::string path = dir.file(c.name);
        std::string real = c.link ? dir.file("real/Kavex.ini") : path;
        std::string before;
        if (made) {
            if (c.link) {
                ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
                vrtest::write_file(real, "[Kavex]\n");
                ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
            }
            ASSERT_EQ(KSF_CfgOpen(64), 1);
            KSF_CfgSetDefaults();
            ASSERT_EQ(KSF_CfgSaveFile(path.c_str(), 0), 1);
            ASSERT_EQ(KSF_CfgClose(), 1);
            before = vrtest::read_file(real);
            ASSERT_GT(before.size(), 8192u);
        }
        size_t mark = vrtest::read_file(dir.file("app.log")).size();
        ASSERT_LT(mark, 4096u);
        vrtest::ChildRun r = vrtest::run_in_child([&]() {
            if (made ? KSF_CfgLoadFile(path.c_str()) != 1 : KSF_CfgOpen(64) != 1) return 10;
            KSF_CfgSetDefaults();
            KSF_CfgSetString("Kavex:LogFolder", "elsewhere");
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit old, lim;
            getrlimit(RLIMIT_FSIZE, &old);
            lim = old;
            lim.rlim_cur = 8192;
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 11;
            for (int i = 0; i < 3; i++)
                if (KSF_CfgSaveFile(path.c_str(), 1) != -1) return 12;
            if (KSF_CfgIsChanged() != 1) return 13;
            if (access((real + ".tmp").c_str(), F_OK) == 0) return 14;
            if (made && vrtest::read_file(real) != before) return 15;
            if (!made && access(path.c_str(), F_OK) == 0) return 16;
            setrlimit(RLIMIT_FSIZE, &old);
            if (KSF_CfgSaveFile(path.c_str(), 1) != 1 || KSF_CfgSaveFile(path.c_str(), 0) != 1) return 17;
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string lines = new_lines(dir.file("app.log"), &mark);
        EXPECT_EQ(vrtest::count_of(lines, "\n"), 2) << lines;
        EXPECT_EQ(vrtest::count_of(lines, ": ERROR: KSF_CfgSaveFile: cannot save " + path + ": " + strerror(EFBIG) +
                                          "\n"), 1) << lines;
        EXPECT_EQ(vrtest::count_of(lines, ": INFO: KSF_CfgSaveFile: " + path + " saved again\n"), 1) << lines;
        EXPECT_NE(vrtest::read_file(real).find("\nLogFolder=elsewhere\n"), std::string::npos);
        EXPECT_EQ(is_link(path), c.link);
    }
}

}  // namespace
