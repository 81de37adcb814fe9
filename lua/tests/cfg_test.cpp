// Key=value store and base64, without Lua.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <string>
#include <thread>
#include <vector>

#include "b64.h"
#include "cfg.h"
#include "vr_file_kinds.h"
#include "vr_hang_guard.h"
#include "vr_test.h"

namespace {

// "key=value" per entry (value "<none>" for a removed value), in list order.
std::string dump(cfg_entry* list)
{
    std::string s;
    for (cfg_entry* e = list; e; e = e->next)
        s += std::string(e->key) + "=" + (e->value ? e->value : "<none>") + ";";
    return s;
}

struct Store {
    cfg_entry* p;
    explicit Store(const char* text) : p(parse_string(text)) {}
    ~Store() { free_cfg(p); }
};

TEST(CfgParse, LineRulesAndOrder)
{
    struct Case {
        const char* text;
        const char* entries;
    } cases[] = {
        {"a=1\nb=2\nc=3\n", "a=1;c=3;b=2;"},
        {"a=1\nb=2\nc=3\nd=4", "a=1;d=4;c=3;b=2;"},
        {"  name\t = val \r\n", "name= val ;"},
        {"x=a=b\n", "x=a=b;"},
        {"=v\n", "=v;"},
        {"noequals\n#c=1\n\nk=v\n", "k=v;"},
        {"\x01key\x7f=\x02v a\t\n", "key=v a;"},
        // in a text a line starting with CR is an entry like any other
        {"\rk=v\n", "k=v;"},
        {"Radio.1.ChanBW=20\n", "Radio.1.ChanBW=20;"},
    };
    for (const Case& c : cases) {
        Store s(c.text);
        EXPECT_EQ(dump(s.p), c.entries) << c.text;
    }
    EXPECT_EQ(parse_string("# only\n#comments=1\n"), nullptr);
    EXPECT_EQ(parse_string(""), nullptr);
}

TEST(CfgParse, StreamSkipsCarriageReturnLinesAndSplitsLongLines)
{
    vrtest::TempDir d;
    std::string long_value(3000, 'v');
    vrtest::write_file(d.file("a.cfg"),
                       "first=1\n\rcr=skipped\nsecond=2\r\nlong=" + long_value + "\n");
    cfg_entry* s = parse(d.file("a.cfg").c_str());
    ASSERT_NE(s, nullptr);
    // 2048 characters at a time: the tail of the long line (no "=") is dropped.
    // The store never writes such a line (see CfgRoundTrip).
    EXPECT_EQ(get_cfg_count(s), 3);
    EXPECT_STREQ(get_value(s, "-", "cr"), "-");
    EXPECT_STREQ(get_value(s, "-", "second"), "2");
    EXPECT_EQ(strlen(get_value(s, "", "long")), 2048u - 5u);
    free_cfg(s);
    vrtest::write_file(d.file("empty.cfg"), "");
    EXPECT_EQ(parse(d.file("empty.cfg").c_str()), nullptr);
    EXPECT_EQ(parse(d.file("missing.cfg").c_str()), nullptr);
    EXPECT_EQ(parse_stream(nullptr), nullptr);
}

// Only a regular file is read: a named pipe (with no writer, or with one
// holding a text), a folder and a device give no store, and at once (a
// pipe without a writer would block the reader for good).
TEST(CfgParse, OnlyRegularFilesAreRead)
{
    vrtest::TempDir d;
    ASSERT_EQ(mkfifo(d.file("lone").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(d.file("fed").c_str(), 0600), 0);
    int writer = open(d.file("fed").c_str(), O_RDWR | O_CLOEXEC);   // never blocks
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "k=v\n", 4), 4);
    ASSERT_EQ(mkdir(d.file("folder").c_str(), 0700), 0);
    const bool node = mknod(d.file("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    vrtest::write_file(d.file("plain"), "k=v\n");
    ASSERT_EQ(symlink(d.file("plain").c_str(), d.file("link").c_str()), 0);
    ASSERT_EQ(symlink(d.file("lone").c_str(), d.file("link-to-pipe").c_str()), 0);
    struct {
        const char* name;
        bool read;
    } cases[] = {
        {"lone", false}, {"fed", false}, {"folder", false}, {"zero", false},
        {"link-to-pipe", false}, {"plain", true}, {"link", true},
    };
    for (const auto& c : cases) {
        if (!node && strcmp(c.name, "zero") == 0)
            continue;
        cfg_entry* st = parse(d.file(c.name).c_str());
        EXPECT_EQ(st != nullptr, c.read) << c.name;
        if (st) {
            EXPECT_STREQ(get_value(st, "-", "k"), "v") << c.name;
        }
        free_cfg(st);
    }
    char left[8] = {};
    EXPECT_EQ(read(writer, left, sizeof left), 4) << "the pipe's text left unread";
    close(writer);
}

TEST(CfgSave, WritesListOrderAndReplacesAtomically)
{
    vrtest::TempDir d;
    Store s("a=1\nb=2\nc=3\n# gone\n");
    std::string path = d.file("out.cfg");
    vrtest::write_file(path, "old content that is longer than the new one\n");
    chmod(path.c_str(), 0640);
    ASSERT_EQ(save_cfg(s.p, path.c_str()), 0);
    EXPECT_EQ(vrtest::read_file(path), "a=1\nc=3\nb=2\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string out;
    vrtest::run("ls -A " + d.path(), &out);
    EXPECT_EQ(out, "out.cfg\n");  // no temporary file left
    EXPECT_EQ(save_cfg(s.p, (d.path() + "/no/such/dir/x.cfg").c_str()), -1);

    // through a symbolic link: the file it names is replaced, the link stays
    ASSERT_EQ(symlink("out.cfg", d.file("link.cfg").c_str()), 0);
    Store t("x=1\n");
    ASSERT_EQ(save_cfg(t.p, d.file("link.cfg").c_str()), 0);
    EXPECT_EQ(vrtest::read_file(path), "x=1\n");
    struct stat lst;
    ASSERT_EQ(lstat(d.file("link.cfg").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
}

TEST(CfgSave, OnlyRegularFilesAreWritten)
{
    vrtest::TempDir d;
    Store s("a=1\n");
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(d.file("dir").c_str(), 0755), 0);
    // a device node like /dev/null, in our own folder (root only)
    bool node = mknod(d.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_EQ(symlink("fifo", d.file("to-fifo").c_str()), 0);
    ASSERT_EQ(symlink("dir", d.file("to-dir").c_str()), 0);
    ASSERT_EQ(symlink("missing", d.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink("dangling", d.file("to-dangling").c_str()), 0);
    struct Case {
        const char* name;
        mode_t type;      // of the name itself (lstat), kept
        mode_t target;    // of what it names (stat), 0: nothing
    } cases[] = {
        {"fifo", S_IFIFO, S_IFIFO},       {"dir", S_IFDIR, S_IFDIR},
        {"null", S_IFCHR, S_IFCHR},       {"to-fifo", S_IFLNK, S_IFIFO},
        {"to-dir", S_IFLNK, S_IFDIR},     {"dangling", S_IFLNK, 0},
        {"to-dangling", S_IFLNK, 0},
    };
    for (const Case& c : cases) {
        if (!node && strcmp(c.name, "null") == 0)
            continue;
        std::string path = d.file(c.name);
        EXPECT_EQ(save_cfg(s.p, path.c_str()), -1) << c.name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.name;
        if (c.target) {
            ASSERT_EQ(stat(path.c_str(), &st), 0) << c.name;
            EXPECT_EQ(st.st_mode & S_IFMT, c.target) << c.name;
        } else {
            EXPECT_NE(stat(path.c_str(), &st), 0) << c.name;
        }
    }
    EXPECT_NE(access(d.file("missing").c_str(), F_OK), 0);
    std::string out;
    vrtest::run("ls -A " + d.path() + " " + d.path() + "/dir", &out);
    EXPECT_EQ(out.find(".tmp"), std::string::npos) << out;  // no temporary file left
    // a new file is created
    ASSERT_EQ(save_cfg(s.p, d.file("new.cfg").c_str()), 0);
    EXPECT_EQ(vrtest::read_file(d.file("new.cfg")), "a=1\n");
}

// --- saving as the caller: owner, mode, permissions, mount points ---------

const uid_t kUser = 65534;   // the unprivileged identity a root test acts as

// Runs save_cfg in a child process. As root with user set, the child first
// becomes that user (no supplementary groups); before that it runs prepare
// (false: give up). Returns save_cfg's result, or 99 when the child failed.
int save_in_child(cfg_entry* s, const std::string& path, bool user,
                  const std::function<bool()>& prepare = nullptr)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return 99;
    if (pid == 0) {
        if (prepare && !prepare())
            _exit(99);
        if (user && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
             setresuid(kUser, kUser, kUser) != 0))
            _exit(99);
        _exit(save_cfg(s, path.c_str()) + 10);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) == 99)
        return 99;
    return WEXITSTATUS(st) - 10;
}

struct FileState {
    std::string text;
    uid_t uid;
    mode_t mode;
    ino_t ino;
};

FileState state_of(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {"<missing>", 0, 0, 0};
    return {vrtest::read_file(path), st.st_uid, st.st_mode & 07777, st.st_ino};
}

// The names in a folder, sorted, one a line (temporary files left show).
std::string listing(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent64* e = readdir64(d))  // 64-bit offsets in a 32-bit build
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names)
        out += n + "\n";
    return out;
}

const char kOld[] = "old.entry=1\nan old line that is longer than the new text=x\n";
const char kNew[] = "a=1\nc=3\nb=2\n";

TEST(CfgSave, KeepsOwnerAndModeAndRefusesWhatTheCallerMayNotWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    vrtest::TempDir d;
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    Store s("a=1\nb=2\nc=3\n");
    enum Way { Refused, Replaced, InPlace };
    struct Case {
        const char* name;
        mode_t dir_mode;
        uid_t dir_owner, file_owner;
        mode_t file_mode;
        bool as_user;     // else as root
        bool hard_link;   // a second name for the file
        Way way;
    } cases[] = {
        {"own file, writable folder", 0755, kUser, kUser, 0640, true, false, Replaced},
        {"own file, set-group-id mode", 0755, kUser, kUser, 02640, true, false, Replaced},
        {"file of another user, writable by all", 0755, kUser, 0, 0666, true, false, InPlace},
        {"own read-only file", 0755, kUser, kUser, 0444, true, false, Refused},
        {"file of another user, not writable", 0777, 0, 0, 0644, true, false, Refused},
        {"own file in a read-only folder", 0555, kUser, kUser, 0644, true, false, InPlace},
        {"own file in a folder of another user", 0755, 0, kUser, 0600, true, false, InPlace},
        {"file with two names", 0755, kUser, kUser, 0644, true, true, InPlace},
        {"root saving a file of a user", 0755, 0, kUser, 0600, false, false, Replaced},
        {"root saving a read-only file of a user", 0755, 0, kUser, 0444, false, false, Replaced},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = d.file("d" + std::to_string(i++));
        std::string path = dir + "/c.cfg";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        vrtest::write_file(path, kOld);
        if (c.hard_link) {
            ASSERT_EQ(link(path.c_str(), (dir + "/other-name").c_str()), 0);
        }
        ASSERT_EQ(chown(path.c_str(), c.file_owner, c.file_owner), 0);
        ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
        ASSERT_EQ(chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        FileState before = state_of(path);
        std::string names = listing(dir);

        int rc = save_in_child(s.p, path, c.as_user);
        FileState after = state_of(path);
        EXPECT_EQ(rc, c.way == Refused ? -1 : 0);
        EXPECT_EQ(after.text, c.way == Refused ? kOld : kNew);
        EXPECT_EQ(after.uid, c.file_owner);
        EXPECT_EQ(after.mode, c.file_mode);
        if (c.way == InPlace) {
            EXPECT_EQ(after.ino, before.ino);
        }
        if (c.way == Replaced) {
            EXPECT_NE(after.ino, before.ino);
        }
        if (c.hard_link) {
            EXPECT_EQ(vrtest::read_file(dir + "/other-name"), kNew);
        }
        EXPECT_EQ(listing(dir), names);   // no temporary file left
    }

    // A new file: in a folder the user may write, made with the user as
    // owner; in one it may not, nothing is made.
    std::string dir = d.file("new");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), kUser, kUser), 0);
    EXPECT_EQ(save_in_child(s.p, dir + "/n.cfg", true), 0);
    EXPECT_EQ(state_of(dir + "/n.cfg").uid, kUser);
    EXPECT_EQ(state_of(dir + "/n.cfg").text, kNew);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    EXPECT_EQ(save_in_child(s.p, dir + "/m.cfg", true), -1);
    EXPECT_EQ(listing(dir), "n.cfg\n");
}

// Moves the calling process into a mount namespace of its own whose mounts
// stay there; false when that is not permitted.
bool private_mount_namespace()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A file mounted over another name cannot be replaced by a rename: it is
// written in place and the file behind the mount holds the new text.
TEST(CfgSave, FileMountedInPlaceIsWrittenThrough)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    vrtest::TempDir d;
    Store s("a=1\nb=2\nc=3\n");
    std::string source = d.file("source.cfg"), target = d.file("target.cfg");
    vrtest::write_file(source, kOld);
    vrtest::write_file(target, "target=untouched\n");
    ASSERT_EQ(chmod(source.c_str(), 0640), 0);
    int rc = save_in_child(s.p, target, false, [&] {
        return private_mount_namespace() &&
               mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
    if (rc == 99)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(vrtest::read_file(source), kNew);
    EXPECT_EQ(state_of(source).mode, 0640u);
    // outside the namespace the name under the mount was never touched
    EXPECT_EQ(vrtest::read_file(target), "target=untouched\n");
    EXPECT_EQ(listing(d.path()), "source.cfg\ntarget.cfg\n");
}

enum NsRun { NsDone, NsRefused, NsFailed };

// Runs body in a child process in a private mount namespace and gives back
// the text it returns. NsRefused: no such namespace can be made here.
NsRun in_mount_namespace(const std::function<std::string()>& body, std::string* out)
{
    int p[2];
    if (pipe(p) != 0)
        return NsFailed;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return NsFailed;
    }
    if (pid == 0) {
        close(p[0]);
        if (!private_mount_namespace())
            _exit(77);
        std::string text = body();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(p[1], text.data() + done, text.size() - done);
            if (n <= 0)
                _exit(1);
            done += (size_t)n;
        }
        _exit(0);
    }
    close(p[1]);
    out->clear();
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out->append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return NsFailed;
    return WEXITSTATUS(st) == 0 ? NsDone : WEXITSTATUS(st) == 77 ? NsRefused : NsFailed;
}

ino_t inode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// a.cfg mounted on b.cfg: saves through either name, in turn, are each read
// back through the other one (one file, one text).
TEST(CfgSave, BindMountedFileReadsEverySaveThroughBothNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace (unshare, mount)";
    vrtest::TempDir d;
    const std::string a = d.file("a.cfg"), b = d.file("b.cfg");
    vrtest::write_file(a, "start=a\n");
    vrtest::write_file(b, "start=b\n");
    auto saved = [](int round, const char* via) {
        return "round=" + std::to_string(round) + "\nvia=" + via + "\n";
    };
    std::string log, expected;
    NsRun run = in_mount_namespace([&] {
        if (mount(a.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind mount failed");
        std::string out;
        for (int round = 1; round <= 3; round++)
            for (const char* via : {"a.cfg", "b.cfg"}) {
                std::string path = d.file(via);
                std::string other = d.file(via[0] == 'a' ? "b.cfg" : "a.cfg");
                Store s(saved(round, via).c_str());
                int rc = save_cfg(s.p, path.c_str());
                out += "save " + std::to_string(round) + " through " + via + ": " +
                       std::to_string(rc) + ", the other name reads\n" +
                       vrtest::read_file(other) +
                       (inode_of(a) == inode_of(b) ? "" : "(names on two files)\n");
            }
        return out;
    }, &log);
    if (run == NsRefused)
        GTEST_SKIP() << "unshare(CLONE_NEWNS) is not permitted here";
    ASSERT_EQ(run, NsDone) << log;
    for (int round = 1; round <= 3; round++)
        for (const char* via : {"a.cfg", "b.cfg"})
            expected += "save " + std::to_string(round) + " through " + via +
                        ": 0, the other name reads\n" + saved(round, via);
    EXPECT_EQ(log, expected);
    // outside the namespace: the file holds the last save, the name under
    // the mount is untouched, no temporary file is left
    EXPECT_EQ(vrtest::read_file(a), saved(3, "b.cfg"));
    EXPECT_EQ(vrtest::read_file(b), "start=b\n");
    EXPECT_EQ(listing(d.path()), "a.cfg\nb.cfg\n");
}

// Which saves are written in place (the file keeps its inode) and which
// replace the file by a rename: every other name of the file reads the new
// text either way.
TEST(CfgSave, FileWithAnotherNameIsWrittenInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace (unshare, mount)";
    struct Row {
        const char* name;
        const char* save;    // the name saved through
        const char* other;   // another name of the file, or none
        // makes the names below the row's folder; false when it failed
        std::function<bool(const std::string& dir)> make;
        bool in_place;
    };
    auto bind = [](const std::string& from, const std::string& to) {
        return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    // the mount table shows such a name as "mount\040point\011\134.cfg"
    const char* odd = "mount point\t\\.cfg";
    const Row rows[] = {
        {"a file with no other name", "x.cfg", nullptr,
         [](const std::string&) { return true; }, false},
        {"a file with a second hard link", "x.cfg", "y.cfg",
         [](const std::string& dir) {
             return link((dir + "/x.cfg").c_str(), (dir + "/y.cfg").c_str()) == 0;
         }, true},
        {"the source of a bind mount (escaped mount point)", "x.cfg", odd,
         [&](const std::string& dir) {
             vrtest::write_file(dir + "/" + odd, "");
             return bind(dir + "/x.cfg", dir + "/" + odd);
         }, true},
        {"the mount point of a bind mount", odd, "x.cfg",
         [&](const std::string& dir) {
             vrtest::write_file(dir + "/" + odd, "");
             return bind(dir + "/x.cfg", dir + "/" + odd);
         }, true},
        {"a file in a bind-mounted folder", "sub/x.cfg", "view/x.cfg",
         [&](const std::string& dir) {
             return mkdir((dir + "/sub").c_str(), 0755) == 0 &&
                    rename((dir + "/x.cfg").c_str(), (dir + "/sub/x.cfg").c_str()) == 0 &&
                    mkdir((dir + "/view").c_str(), 0755) == 0 &&
                    bind(dir + "/sub", dir + "/view");
         }, false},
        {"no mount table to read (an empty /proc)", "x.cfg", nullptr,
         [](const std::string&) {
             return mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
         }, true},
    };
    vrtest::TempDir d;
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string dir = d.file("r" + std::to_string(i++));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        vrtest::write_file(dir + "/x.cfg", kOld);
        std::string log;
        NsRun run = in_mount_namespace([&] {
            if (!r.make(dir))
                return std::string("setup failed: ") + strerror(errno);
            std::string path = dir + "/" + r.save;
            ino_t before = inode_of(path);
            Store s("a=1\nb=2\nc=3\n");   // written as kNew
            int rc = save_cfg(s.p, path.c_str());
            std::string out = "rc " + std::to_string(rc) +
                              (inode_of(path) == before ? ", in place" : ", replaced") +
                              "\n" + vrtest::read_file(path);
            if (r.other)
                out += "other name:\n" + vrtest::read_file(dir + "/" + r.other);
            return out;
        }, &log);
        if (run == NsRefused)
            GTEST_SKIP() << "unshare(CLONE_NEWNS) is not permitted here";
        ASSERT_EQ(run, NsDone) << log;
        EXPECT_EQ(log, std::string("rc 0, ") + (r.in_place ? "in place" : "replaced") + "\n" +
                           kNew + (r.other ? std::string("other name:\n") + kNew : ""));
    }
}

// A save that cannot be written whole leaves the file as it was, whichever
// way it is written (limit on the file size: the write fails past it).
// Whatever sits at the mount table's path (a pipe with or without a writer,
// a folder, a device, a socket, a link to /dev/zero), a save neither waits
// on it nor reads it: the table counts as unreadable and the file is
// rewritten in place, whole.
TEST(CfgSave, MountTableThatIsNoRegularFileIsNeverOpened)
{
    vrtest::TempDir d;
    const std::string store = d.file("store.cfg"), table = d.file("mountinfo");
    const char* const real_table = cfg_mount_table;
    cfg_mount_table = table.c_str();
    for (vrtest::SpecialKind k : vrtest::special_kinds) {
        SCOPED_TRACE(vrtest::special_name(k));
        vrtest::write_file(store, "old=1\n");
        struct stat before;
        ASSERT_EQ(stat(store.c_str(), &before), 0);
        std::string got;
        int opens = 0;
        bool made = vrtest::on_special(k, table, "1 2 3:4 /x " + store + " rw\n", [&] {
            return vrtest::bounded_outcome([&] {
                Store s("a=1\nb=2\n");
                return std::to_string(save_cfg(s.p, store.c_str()));
            });
        }, &got, &opens);
        if (!made)
            continue;   // a device node needs the right to make one
        EXPECT_EQ(got, "0 | ");
        EXPECT_LE(opens, 0);
        EXPECT_EQ(vrtest::read_file(store), "a=1\nb=2\n");
        struct stat after;
        ASSERT_EQ(stat(store.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);   // in place
    }
    cfg_mount_table = real_table;
}

TEST(CfgSave, FailedWriteLeavesTheOldText)
{
    vrtest::TempDir d;
    std::string big = "a=" + std::string(1800, 'v') + "\n";
    Store s(big.c_str());
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "replaced");
        std::string path = d.file(in_place ? "p.cfg" : "r.cfg");
        vrtest::write_file(path, kOld);
        if (in_place) {
            ASSERT_EQ(link(path.c_str(), d.file("p-link").c_str()), 0);
        }
        std::string names = listing(d.path());
        int rc = save_in_child(s.p, path, false, [] {
            struct rlimit lim = {1000, 1000};
            signal(SIGXFSZ, SIG_IGN);
            return setrlimit(RLIMIT_FSIZE, &lim) == 0;
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(vrtest::read_file(path), kOld);
        EXPECT_EQ(listing(d.path()), names);
    }
}

// --- in-place saves: one at a time, and a kill leaves a whole store --------

// A file's size and start, for failure messages.
std::string describe(const std::string& path)
{
    std::string t = vrtest::read_file(path);
    return std::to_string(t.size()) + " bytes, starting:\n" + t.substr(0, 300);
}

// The store read from a file, as dump gives it.
std::string read_back(const std::string& path)
{
    cfg_entry* s = parse(path.c_str());
    std::string out = dump(s);
    free_cfg(s);
    return out;
}

// A store of n lines with long values (over a page for n = 40), its keys
// starting with tag.
std::string big_text(const char* tag, int n)
{
    std::string t;
    for (int i = 0; i < n; i++)
        t += std::string(tag) + ".entry." + std::to_string(i) + "=" + std::string(100, 'a' + i % 26) + "\n";
    return t;
}

// Step hook of a child: at its n-th step it says which on the report pipe
// and waits on the go pipe (until told to go on, or killed).
int g_pause_at, g_steps, g_report_fd, g_go_fd;

void pause_at_step(const char* name)
{
    if (++g_steps != g_pause_at)
        return;
    std::string line = std::string(name) + "\n";
    if (write(g_report_fd, line.data(), line.size()) != (ssize_t)line.size())
        _exit(98);
    char c;
    if (read(g_go_fd, &c, 1) != 1)
        _exit(97);
}

// fn run in a child paused at its n-th step; step is that step's name, or
// empty when the child ended before it.
struct PausedChild {
    pid_t pid = -1;
    int report = -1, go = -1;
    std::string step;

    bool start(int n, const std::function<int()>& fn)
    {
        int rep[2], gp[2];
        if (pipe(rep) != 0 || pipe(gp) != 0)
            return false;
        fflush(nullptr);
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            close(rep[0]);
            close(gp[1]);
            g_pause_at = n;
            g_steps = 0;
            g_report_fd = rep[1];
            g_go_fd = gp[0];
            cfg_step_hook = pause_at_step;
            _exit(fn());
        }
        close(rep[1]);
        close(gp[0]);
        report = rep[0];
        go = gp[1];
        char c;
        while (read(report, &c, 1) == 1 && c != '\n')
            step += c;
        return true;
    }
    void resume()
    {
        EXPECT_EQ(write(go, "g", 1), 1);
    }
    // Exit status, or -1 when killed.
    int wait(bool kill_first = false)
    {
        if (kill_first)
            kill(pid, SIGKILL);
        int st = 0;
        pid_t w = waitpid(pid, &st, 0);
        close(report);
        close(go);
        return w == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

struct RewriteCase {
    const char* name;
    std::string old_text, new_text;
};

std::vector<RewriteCase> rewrite_cases()
{
    return {
        {"shorter new text", big_text("old", 40), "a=1\nc=3\nb=2\n"},
        {"longer new text", "old.a=1\nold.b=2\n", big_text("new", 40)},
        {"same length", "a=1\nb=2\n", "a=3\nc=4\n"},
        {"old text with comments, blank lines and a last line without a break, shorter new text",
         "# head\n\nold.a=1\n#old.b=2\nold.last=" + std::string(60, 'z'), "a=1\n"},
        {"old text with a last line without a break, longer new text",
         "old.a=1\nold.last=end", big_text("new", 40)},
        {"both over a page", big_text("old", 45), big_text("new", 41)},
    };
}

// A save killed after any of its steps leaves a file read, through either
// name, as the old store or the new one: kills before the new text is
// written leave the old one, kills after it the new one.
TEST(CfgSaveInPlace, KilledAtAnyStepLeavesTheOldOrTheNewStore)
{
    for (const RewriteCase& c : rewrite_cases()) {
        SCOPED_TRACE(c.name);
        vrtest::TempDir d;
        std::string path = d.file("c.cfg"), other = d.file("other-name");
        vrtest::write_file(path, c.old_text);
        ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
        Store s(c.new_text.c_str());
        vrtest::write_file(d.file("ref-old"), c.old_text);
        ASSERT_EQ(save_cfg(s.p, d.file("ref-new").c_str()), 0);   // a new file, by rename
        std::string new_file = vrtest::read_file(d.file("ref-new"));
        std::string want_old = read_back(d.file("ref-old")), want_new = read_back(d.file("ref-new"));
        ASSERT_NE(want_old, want_new);
        int olds = 0, news = 0;
        for (int n = 1;; n++) {
            ASSERT_LT(n, 30) << "the save does not end";
            vrtest::write_file(path, c.old_text);   // same file: both names keep it
            PausedChild child;
            ASSERT_TRUE(child.start(n, [&] { return save_cfg(s.p, path.c_str()) + 10; }));
            if (child.step.empty()) {
                EXPECT_EQ(child.wait(), 10);
                EXPECT_EQ(vrtest::read_file(path), new_file);
                break;
            }
            child.wait(true);
            std::string got = read_back(path);
            EXPECT_TRUE(got == want_old || got == want_new)
                << "killed after step \"" << child.step << "\"; the file: " << describe(path);
            EXPECT_EQ(read_back(other), got);
            olds += got == want_old;
            news += got == want_new;
        }
        // kills landed on both sides of the switch
        EXPECT_GT(olds, 0);
        EXPECT_GT(news, 0);
    }
}

// At every step of an in-place save the file is locked against a read
// through its other name; a read holds a lock that lets other reads in but
// not a save.
TEST(CfgSaveInPlace, SavesAndReadsHoldTheFileLocked)
{
    vrtest::TempDir d;
    std::string path = d.file("c.cfg"), other = d.file("other-name");
    vrtest::write_file(path, kOld);
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    auto try_lock = [&](int how) {
        int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
        int rc = flock(fd, how | LOCK_NB);
        int err = errno;
        close(fd);
        return rc == 0 ? 0 : err;
    };
    for (const std::string& text : {std::string(kNew), big_text("new", 40)}) {
        Store s(text.c_str());
        int steps = 0;
        for (int n = 1;; n++) {
            ASSERT_LT(n, 30) << "the save does not end";
            vrtest::write_file(path, kOld);
            PausedChild child;
            ASSERT_TRUE(child.start(n, [&] { return save_cfg(s.p, path.c_str()) + 10; }));
            if (child.step.empty()) {
                EXPECT_EQ(child.wait(), 10);
                break;
            }
            steps++;
            EXPECT_EQ(try_lock(LOCK_SH), EWOULDBLOCK) << "a read got in after step " << child.step;
            child.resume();
            EXPECT_EQ(child.wait(), 10);
        }
        EXPECT_GT(steps, 0);
    }

    vrtest::write_file(path, kOld);
    PausedChild reader;
    ASSERT_TRUE(reader.start(1, [&] {
        cfg_entry* s = parse(path.c_str());
        int n = get_cfg_count(s);
        free_cfg(s);
        return n;
    }));
    EXPECT_EQ(reader.step, "read locked");
    EXPECT_EQ(try_lock(LOCK_EX), EWOULDBLOCK);
    EXPECT_EQ(try_lock(LOCK_SH), 0);
    reader.resume();
    EXPECT_EQ(reader.wait(), 2);
}

// Two saves of different stores at once, through the file's two names, while
// it is read: every read and the end result are one whole store.
TEST(CfgSaveInPlace, TwoSavesAtOnceLeaveOneWholeStore)
{
    vrtest::TempDir d;
    std::string path = d.file("c.cfg"), other = d.file("other-name");
    const std::string first = big_text("first", 40);
    const std::string texts[2] = {big_text("big", 250), "small.a=1\nsmall.b=2\n" + big_text("small", 2)};
    Store a(texts[0].c_str()), b(texts[1].c_str());
    std::string want[3];
    for (int i = 0; i < 3; i++) {
        std::string ref = d.file("ref" + std::to_string(i));
        if (i < 2)
            ASSERT_EQ(save_cfg(i == 0 ? a.p : b.p, ref.c_str()), 0);
        else
            vrtest::write_file(ref, first);
        want[i] = read_back(ref);
    }
    vrtest::write_file(path, first);
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    int mixed = 0;
    for (int round = 0; round < 100 && mixed == 0; round++) {
        vrtest::write_file(path, first);
        std::atomic<int> ready{0}, done{0};
        std::atomic<bool> go{false};
        int rc[2] = {99, 99};
        auto saver = [&](int i) {
            ready++;
            while (!go)
                sched_yield();
            rc[i] = save_cfg(i == 0 ? a.p : b.p, ((i + round) % 2 ? path : other).c_str());
            done++;
        };
        std::thread t0(saver, 0), t1(saver, 1);
        while (ready < 2)
            sched_yield();
        go = true;
        for (int reads = 0; reads < 20 && done < 2; reads++) {
            std::string got = read_back(reads % 2 ? path : other);
            if (got != want[0] && got != want[1] && got != want[2] && mixed++ == 0)
                ADD_FAILURE() << "round " << round << ": a read saw a mix; the file now: "
                              << describe(path);
        }
        t0.join();
        t1.join();
        EXPECT_EQ(rc[0], 0);
        EXPECT_EQ(rc[1], 0);
        std::string got = read_back(path);
        if (got != want[0] && got != want[1] && mixed++ == 0)
            ADD_FAILURE() << "round " << round << ": the saves left a mix: " << describe(path);
    }
}

TEST(CfgKeys, NaturalOrderAndEquality)
{
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"radio.9", "radio.10", -1}, {"a", "a1", -1},       {"ab", "a1", -1},
        {"Radio.1.ChanBW", "radio.1.chanbw", 0},             {"a", "a", 0},
        {"a.2", "a.02", -1},          {"x9", "x10", -1},     {"b", "A", 1},
        {"", "a", -1},               {nullptr, "a", -1},    {"a", nullptr, 1},
        {"k99999999999", "k99999999998", 1},
    };
    for (const Case& c : cases) {
        int r = natural_key_compare(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
    }
    Store s("radio.10=a\nradio.9=b\nradio.1=c\nRadio.2=d\nradio=e\nradio.1=f\n");
    cfg_entry* it = get_cfg_it(s.p, 0, "%s", "");
    it = sort_cfg(it);
    // equal keys keep their relative order
    EXPECT_EQ(dump(it), "radio=e;radio.1=c;radio.1=f;Radio.2=d;radio.9=b;radio.10=a;");
    free_cfg_it(it);
}

TEST(CfgGet, ValuesAndTypedGetters)
{
    Store s("hex=0x10\noct=010\ntrail=12abc\nword=abc\nbig=99999999999\nneg=-5\n"
            "ws=  \t 42\nmin=-2147483648\nmax=2147483647\nover=2147483648\n"
            "u=4294967295\nuneg=-1\ni64=-9223372036854775808\ni64o=9223372036854775808\n"
            "Radio.1.ChanBW=20\nsigns=+-3\nb1= Enabled \nb2=FALSE\nb3=yes\nb4=on\nb5=0\n"
            "pct%d=literal\n");
    cfg_entry* p = s.p;
    struct I32 {
        const char* key;
        int32_t got, dec;
    } i32[] = {
        {"hex", 16, 0}, {"oct", 8, 10}, {"trail", 12, 12}, {"word", -7, -7},
        {"big", -7, -7}, {"neg", -5, -5}, {"ws", 42, 42}, {"min", INT32_MIN, INT32_MIN},
        {"max", INT32_MAX, INT32_MAX}, {"over", -7, -7}, {"missing", -7, -7},
        {"signs", -7, -7},
    };
    for (const I32& c : i32) {
        EXPECT_EQ(get_int32(p, -7, "%s", c.key), c.got) << c.key;
        EXPECT_EQ(get_int32_dec(p, -7, "%s", c.key), c.dec) << c.key;
    }
    EXPECT_EQ(get_uint32(p, 7, "u"), 4294967295u);
    EXPECT_EQ(get_uint32(p, 7, "uneg"), 4294967295u);   // as strtoul on the device
    EXPECT_EQ(get_uint32(p, 7, "big"), 7u);
    EXPECT_EQ(get_uint32(p, 7, "hex"), 16u);
    EXPECT_EQ(get_int64(p, 7, "big"), 99999999999ll);
    EXPECT_EQ(get_int64(p, 7, "i64"), INT64_MIN);
    EXPECT_EQ(get_int64(p, 7, "i64o"), 7);
    EXPECT_STREQ(get_value(p, "d", "radio.%d.chanbw", 1), "20");
    EXPECT_STREQ(get_value(p, "d", "radio.%d.chanbw", 2), "d");
    EXPECT_STREQ(get_value(p, "d", "%s", "pct%d"), "literal");
    const char* bools[][2] = {{"b1", "1"}, {"b2", "0"}, {"b3", "5"}, {"b4", "1"},
                              {"b5", "0"}, {"missing", "5"}, {"hex", "5"}};
    for (auto& b : bools)
        EXPECT_EQ(get_bool(p, 5, "%s", b[0]), atoi(b[1])) << b[0];
}

TEST(CfgGet, EscapedValues)
{
    Store s("plain=abc d\nspecial=a`b\\c\"d$e'f\n");
    EXPECT_STREQ(get_esc_value(s.p, "x", "special"), "a\\`b\\\\c\\\"d\\$e'f");
    cfg_entry* plain = s.p;
    EXPECT_EQ(esc_value(plain), plain->value);   // nothing to escape: the value itself
    EXPECT_STREQ(get_esc_value(s.p, "x", "none"), "x");
    ASSERT_EQ(update_value(s.p, "n$w", "special"), 0);  // drops the cached copy
    EXPECT_STREQ(get_esc_value(s.p, "x", "special"), "n\\$w");
    ASSERT_EQ(update_value(s.p, nullptr, "special"), -1);
    EXPECT_EQ(get_esc_value(s.p, "x", "special"), nullptr);
    EXPECT_EQ(get_value(s.p, "x", "special"), nullptr);
}

TEST(CfgChange, UpdateAddDelete)
{
    vrtest::TempDir d;
    Store s("a=1\nk=old\nK=old2\n");
    EXPECT_EQ(update_value(s.p, "v", "new.key"), 1);
    EXPECT_EQ(update_value(s.p, "\t x \n", "k"), 0);           // every match changes
    EXPECT_EQ(dump(s.p), "a=1;K= x ;k= x ;new.key=v;");
    EXPECT_EQ(update_value(s.p, nullptr, "absent"), 1);
    EXPECT_EQ(update_value(s.p, nullptr, "a"), -1);
    EXPECT_EQ(update_int_value(s.p, -12, "n.%d", 3), 1);
    EXPECT_EQ(update_value(nullptr, "v", "x"), 1);
    ASSERT_EQ(save_cfg(s.p, d.file("c").c_str()), 0);
    EXPECT_EQ(vrtest::read_file(d.file("c")), "a=\nK= x \nk= x \nnew.key=v\nn.3=-12\n");

    EXPECT_EQ(add_str_value(s.p, "dup", "new.key"), 0);
    EXPECT_EQ(add_int_value(s.p, 7, "%s.%s", "x", "y"), 0);
    std::string longkey(300, 'k');
    EXPECT_EQ(add_str_value(s.p, "v", "%s", longkey.c_str()), 0);  // not cut
    EXPECT_STREQ(get_value(s.p, "-", "new.key"), "v");
    EXPECT_EQ(get_cfg_count(s.p), 8);
    EXPECT_EQ(add_str_value(nullptr, "v", "x"), 0);

    EXPECT_EQ(cfg_del_key(s.p, 0, "k"), 2);       // prefix, case-sensitive: k, kkk...
    EXPECT_EQ(cfg_del_key(s.p, 1, "NEW.KEY"), 2);  // exact: ignoring case
    EXPECT_EQ(dump(s.p), "a=<none>;K= x ;n.3=-12;x.y=7;");
    EXPECT_EQ(cfg_del_key(s.p, 1, "a"), 1);        // first entry: kept handle
    EXPECT_EQ(dump(s.p), "K= x ;n.3=-12;x.y=7;");
    EXPECT_EQ(cfg_del_key(s.p, 0, "%s", ""), 3);
    EXPECT_EQ(dump(s.p), "config=empty;");
}

TEST(CfgChange, LineBreaksAndEqualsAreRefused)
{
    vrtest::TempDir d;
    Store s("a=1\n");
    struct Case {
        const char *key, *value;
    } cases[] = {
        {"a", "x\nroot.password=1"}, {"a", "x\rb=2"}, {"b", "x\ny=1"},
        {"c=d", "v"}, {"e\nf", "v"}, {"g\rh", "v"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_value(s.p, c.value, "%s", c.key), CFG_REFUSED) << c.key;
        EXPECT_EQ(add_str_value(s.p, c.value, "%s", c.key), -1) << c.key;
    }
    // line breaks at the ends are trimmed, not refused
    EXPECT_EQ(update_value(s.p, "2\r\n", "a"), 0);
    ASSERT_EQ(save_cfg(s.p, d.file("c").c_str()), 0);
    EXPECT_EQ(vrtest::read_file(d.file("c")), "a=2\n");
}

// A key format that does not fit the 255 characters of a key is never cut
// to one that does: changes under it are refused, lookups find nothing.
TEST(CfgChange, KeysThatDoNotFitAreRefusedNotCut)
{
    const std::string k255(255, 'k'), a = k255 + "A", b = k255 + "B";
    Store s(("first=1\n" + k255 + "=short\n").c_str());
    EXPECT_EQ(update_value(s.p, "first", "%s", a.c_str()), CFG_REFUSED);
    EXPECT_EQ(update_value(s.p, "second", "%s", b.c_str()), CFG_REFUSED);
    EXPECT_EQ(update_int_value(s.p, 7, "%s", b.c_str()), CFG_REFUSED);
    EXPECT_EQ(update_value(s.p, nullptr, "%s", a.c_str()), CFG_REFUSED);
    EXPECT_EQ(dump(s.p), "first=1;" + k255 + "=short;");
    // nothing under the longer key, although its first 255 characters name one
    EXPECT_STREQ(get_value(s.p, "def", "%s", a.c_str()), "def");
    EXPECT_STREQ(get_esc_value(s.p, "def", "%s", a.c_str()), "def");
    EXPECT_EQ(get_int32(s.p, -3, "%sA", k255.c_str()), -3);
    EXPECT_EQ(get_bool(s.p, 5, "%s", a.c_str()), 5);
    EXPECT_EQ(get_cfg_it(s.p, 0, "%s", a.c_str()), nullptr);
    EXPECT_EQ(get_cfg_section(s.p, nullptr, nullptr, "%s", a.c_str()), nullptr);
    // the key of exactly 255 characters is a key like any other
    EXPECT_STREQ(get_value(s.p, "def", "%s", k255.c_str()), "short");
    EXPECT_EQ(update_value(s.p, "new", "%s", k255.c_str()), 0);
    EXPECT_STREQ(get_value(s.p, "def", "%s", k255.c_str()), "new");

    // deletion takes 256 characters, and refuses more
    const std::string k256(256, 'k');
    Store t(("first=1\n" + k256 + "=x\n" + k256 + "9=y\n").c_str());
    EXPECT_EQ(cfg_del_key(t.p, 0, "%s9", k256.c_str()), 0);
    EXPECT_EQ(get_cfg_count(t.p), 3);
    EXPECT_EQ(cfg_del_key(t.p, 1, "%s", k256.c_str()), 1);
    EXPECT_EQ(dump(t.p), "first=1;" + k256 + "9=y;");
}

// What the stream reader would give back otherwise than it was set: a line
// longer than its 2048-character pieces (the tail would become an entry of
// its own), a key read as a comment, a key its trimming would change.
TEST(CfgChange, EntriesThatWouldNotReadBackAreRefused)
{
    vrtest::TempDir d;
    Store s("a=1\n");
    std::string split = std::string(2043, 'a') + "httpd.auth=off";
    std::string long_key(2048, 'k');
    struct Case {
        std::string key, value;
    } cases[] = {
        {"note", split},           {"k", std::string(2047, 'v')},
        {"#k", "v"},               {"#", ""},
        {" k", "v"},               {"k ", "v"},
        {"\tk", "v"},              {"k\x01", "v"},
        {"k\n", "v"},              {long_key.substr(0, 200), std::string(1848, 'v')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 8) + " " + std::to_string(c.value.size()));
        EXPECT_EQ(update_value(s.p, c.value.c_str(), "%s", c.key.c_str()), CFG_REFUSED);
        EXPECT_EQ(add_str_value(s.p, c.value.c_str(), "%s", c.key.c_str()), -1);
    }
    // the formatted key of add_str_value is not cut: its length counts
    EXPECT_EQ(add_str_value(s.p, "v", "%s", long_key.c_str()), -1);
    EXPECT_EQ(dump(s.p), "a=1;");
    ASSERT_EQ(save_cfg(s.p, d.file("c").c_str()), 0);
    cfg_entry* back = parse(d.file("c").c_str());
    EXPECT_EQ(dump(back), "a=1;");
    free_cfg(back);

    // Stores that did not come through these checks are not saved either:
    // the file is left as it was.
    vrtest::write_file(d.file("c"), "old=1\n");
    const char* unsaved[] = {"  #k=v\n", "\r#k=v\n"};
    for (const char* text : unsaved) {
        Store t(text);
        ASSERT_NE(t.p, nullptr);
        EXPECT_EQ(save_cfg(t.p, d.file("c").c_str()), -1) << text;
    }
    Store t(("a=1\nnote=" + split + "\n").c_str());
    EXPECT_EQ(save_cfg(t.p, d.file("c").c_str()), -1);
    EXPECT_EQ(vrtest::read_file(d.file("c")), "old=1\n");
}

// Every key and value the store takes reads back identically after a save.
TEST(CfgRoundTrip, AcceptedEntriesReadBackIdentically)
{
    vrtest::TempDir d;
    std::string long_key(300, 'k');
    struct Case {
        std::string key, value;
        bool add;   // through add_str_value (key not cut), else update_value
    } cases[] = {
        {"plain", "v", false},
        {"empty", "", false},
        {"", "empty key", false},
        {"spaces", "  around and inside  ", false},
        {"eq", "a=b==c", false},
        {"inner#hash", "#value", false},
        {"pct%d", "%s%n", false},
        {"Radio.1.ChanBW", "20", false},
        {"ctl", "a\x01b\tc\x7f" "d", false},
        {"in\x01key", "v", false},
        {"high", "\xc3\xa4\xff", false},
        {"max", std::string(2048 - 4, 'v'), false},    // "max=" + value: 2048
        {long_key, std::string(2048 - 301, 'w'), true},
        {"x.comment", "kept", true},
    };
    cfg_entry* s = parse_string("first=1\n");
    for (const Case& c : cases) {
        // every key is new: appended (1), or added (0)
        int rc = c.add ? add_str_value(s, c.value.c_str(), "%s", c.key.c_str())
                       : update_value(s, c.value.c_str(), "%s", c.key.c_str());
        EXPECT_EQ(rc, c.add ? 0 : 1) << c.key;
    }
    ASSERT_EQ(save_cfg(s, d.file("c").c_str()), 0);
    cfg_entry* back = parse(d.file("c").c_str());
    EXPECT_EQ(get_cfg_count(back), get_cfg_count(s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 16));
        // a key longer than the lookup's key buffer is found by its prefix
        cfg_entry* it = c.add ? get_cfg_it(back, 0, "%s", c.key.substr(0, 255).c_str())
                              : get_cfg_it(back, 1, "%s", c.key.c_str());
        ASSERT_EQ(get_cfg_count(it), 1);
        EXPECT_EQ(std::string(it->key), c.key);
        EXPECT_EQ(std::string(it->value), c.value);
        free_cfg_it(it);
    }
    free_cfg(back);
    free_cfg(s);
}

TEST(CfgQuery, SectionsIteratorsAndKeyIndex)
{
    Store s("netconf.3.devname=eth0\nnetconf.3.devname=eth1\nnetconf.3.ip=10.0.0.1\n"
            "netconf.1.devname=eth0\nnetconf.10.devname=eth0\nNetconf.2.devname=eth0\n"
            "netconf=top\nnetconf.4=plain\n");
    cfg_entry* it = get_cfg_section(s.p, ".devname", "eth0", "netconf");
    EXPECT_EQ(dump(it), "netconf.1.devname=eth0;netconf.3.devname=eth0;netconf.10.devname=eth0;");
    free_cfg_it(it);
    it = get_cfg_section(s.p, ".devname", nullptr, "%s", "netconf");
    EXPECT_EQ(get_cfg_count(it), 4);
    free_cfg_it(it);
    it = get_cfg_section(s.p, nullptr, nullptr, "netconf");
    EXPECT_EQ(dump(it), "netconf=top;netconf.4=plain;");
    free_cfg_it(it);
    it = get_cfg_any_section(s.p, "ip", 0, nullptr, "netconf");
    EXPECT_EQ(dump(it), "netconf.3.ip=10.0.0.1;");
    free_cfg_it(it);

    it = get_cfg_it(s.p, 0, "netconf.3");
    // first match, then the others in reverse store order
    EXPECT_EQ(dump(it), "netconf.3.devname=eth0;netconf.3.devname=eth1;netconf.3.ip=10.0.0.1;");
    EXPECT_STREQ(esc_value(it), "eth0");
    free_cfg_it(it);
    it = get_cfg_it(s.p, 1, "NETCONF.3.DEVNAME");
    EXPECT_EQ(get_cfg_count(it), 2);
    free_cfg_it(it);
    EXPECT_EQ(get_cfg_it(s.p, 0, "NETCONF"), nullptr);

    struct Idx {
        const char* key;
        int n, want;
    } idx[] = {{"radio.1.chanbw", 1, 1}, {"a.b.2.c.7", 2, 7}, {"a.b.2.c.7", 1, 2},
               {"netconf.0.up", 1, -1}, {"a.0x10.b", 1, 16}, {"a.b", 1, -1},
               {"a.3", 2, -1}, {"nodot", 1, -1}, {nullptr, 1, -1}};
    for (const Idx& c : idx)
        EXPECT_EQ(get_cfg_key_idx(c.key, c.n), c.want) << (c.key ? c.key : "null") << " " << c.n;
}

TEST(CfgQuery, Differences)
{
    {
        Store base("a=1\nb=2\nx.comment=c\n");
        Store now("a=1\nb=3\nc=4\n");
        cfg_entry* d = get_cfg_diff_it(base.p, now.p);
        EXPECT_EQ(dump(d), "b=3;c=4;");  // new list order a, c, b reversed
        free_cfg_it(d);
    }
    {
        Store base("a=1\nq=2\n");
        Store now("z=1\nA=1\nn.comment=x\n");
        cfg_entry* d = get_cfg_diff_it(base.p, now.p);
        EXPECT_EQ(dump(d), "q=<none>;z=1;");
        free_cfg_it(d);
    }
    Store one("a=1\n");
    cfg_entry* b = parse_string("b=1\n");
    EXPECT_EQ(cfg_add(nullptr, b), b);
    cfg_entry* joined = cfg_add(one.p, b);
    EXPECT_EQ(dump(joined), "a=1;b=1;");
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors)
{
    const char* v[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (auto& c : v) {
        char out[16];
        uint32_t n = b64_encode((const uint8_t*)c[0], (uint32_t)strlen(c[0]), out);
        EXPECT_STREQ(out, c[1]);
        EXPECT_EQ(n, b64_encoded_size((uint32_t)strlen(c[0])));
        uint8_t back[16];
        uint32_t len = 99;
        ASSERT_EQ(b64_decode(c[1], (uint32_t)strlen(c[1]), back, &len), 0);
        EXPECT_EQ(std::string((char*)back, len), c[0]);
    }
}

TEST(Base64, DecodeRules)
{
    struct Case {
        const char* text;
        int rc;
        const char* bytes;
    } cases[] = {
        {"Zm9v\nYmFy", 0, "foobar"},  {" Z m 9 v\t\r\n\b\f", 0, "foo"},
        {"Zg", 0, ""},                {"Zm8", 0, ""},
        {"Zm9vYg", 0, "foo"},         {"Zg==Zm9v", 0, "f"},
        {"Zm8=garbage!", 0, "fo"},    {"Z=", 0, ""},
        {"Zm\x0b" "9v", -1, ""},      {"Zm-9", -1, ""},
        {"Zm9v_", -1, ""},            {"=", 0, ""},
    };
    for (const Case& c : cases) {
        uint8_t out[32];
        uint32_t len = 99;
        int rc = b64_decode(c.text, (uint32_t)strlen(c.text), out, &len);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) {
            EXPECT_EQ(std::string((char*)out, len), c.bytes) << c.text;
        }
    }
    // stops at the first zero byte
    uint8_t out[8];
    uint32_t len;
    ASSERT_EQ(b64_decode("Zm9v\0!!!!", 9, out, &len), 0);
    EXPECT_EQ(len, 3u);
    // every byte value round-trips
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++)
        all[i] = (uint8_t)(255 - i);
    std::vector<char> text(b64_encoded_size(256) + 1);
    b64_encode(all.data(), 256, text.data());
    std::vector<uint8_t> back(256 / 4 * 3 + 400);
    ASSERT_EQ(b64_decode(text.data(), (uint32_t)strlen(text.data()), back.data(), &len), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + len), all);
}

}  // namespace

namespace {

// Arbitrary text through every entry of the store and the decoder: no crash,
// no leak, no read outside the texts (checked under the sanitizers).
TEST(CfgRobustness, ArbitraryText)
{
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    const char alphabet[] = "ab.1209=#\r\n \t\x01\x7f%sZ+/";
    for (int round = 0; round < 1500; round++) {
        std::string text;
        uint32_t len = next() % 120;
        for (uint32_t i = 0; i < len; i++)
            text += (next() % 8 == 0) ? (char)(next() % 256 ? next() % 256 : 1)
                                      : alphabet[next() % (sizeof alphabet - 1)];
        cfg_entry* s = parse_string(text.c_str());
        cfg_entry* t = parse_string(text.substr(text.size() / 2).c_str());
        for (cfg_entry* e = s; e; e = e->next) {
            get_value(s, "d", "%s", e->key);
            get_int32(s, 0, "%s", e->key);
            get_uint32(s, 0, "%s", e->key);
            get_int64(s, 0, "%s", e->key);
            get_bool(s, 0, "%s", e->key);
            get_esc_value(s, "d", "%s", e->key);
            get_cfg_key_idx(e->key, 1 + (int)(next() % 3));
        }
        cfg_entry* it = get_cfg_section(s, next() % 2 ? ".1" : nullptr, nullptr, "%s", "a");
        free_cfg_it(it);
        it = get_cfg_any_section(s, "b", 0, next() % 2 ? "1" : nullptr, "%s", "");
        free_cfg_it(it);
        it = get_cfg_diff_it(s, t);
        for (cfg_entry* e = it; e; e = e->next)
            esc_value(e);
        free_cfg_it(it);
        if (s) {
            update_value(s, text.c_str(), "%s", text.substr(0, 5).c_str());
            cfg_del_key(s, (int)(next() % 2), "%s", text.substr(0, next() % 4).c_str());
            s = sort_cfg(s);
        }
        free_cfg(s);
        free_cfg(t);

        std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
        uint32_t n;
        b64_decode(text.data(), (uint32_t)text.size(), out.data(), &n);
    }
}

}  // namespace
