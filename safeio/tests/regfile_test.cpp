// The regular-file opener: what it opens, and what it refuses at once.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "regfile.h"
#include "vr_hang_guard.h"
#include "vr_file_kinds.h"
#include "vr_test.h"

namespace {

// open_regular in a child process, within 5 s: "fd", how it is set and the
// first bytes read (unless write only) when it opened, else the errno's
// name or text; "hung" when it did not return.
std::string opened(const std::string& path, int flags)
{
    vrtest::Bounded b = vrtest::run_bounded([&]() {
        int fd = open_regular(path.c_str(), flags);
        if (fd < 0) {
            printf("%s", errno == EINVAL ? "EINVAL" : strerror(errno));
            return 0;
        }
        char buf[8] = {};
        ssize_t n = (flags & O_ACCMODE) == O_WRONLY ? 0 : read(fd, buf, 4);
        bool cloexec = fcntl(fd, F_GETFD) & FD_CLOEXEC;
        bool blocking = !(fcntl(fd, F_GETFL) & O_NONBLOCK);
        printf("fd%s%s %.*s", cloexec ? "" : " (no close on exec)",
               blocking ? "" : " (non-blocking)", (int)(n > 0 ? n : 0), buf);
        return 0;
    });
    return b.ended ? b.out : "hung";
}

const int access_modes[] = {O_RDONLY, O_WRONLY, O_RDWR};

std::string want_for(vrtest::SpecialKind k, int mode)
{
    if (k != vrtest::RegularFile)
        return "EINVAL";
    return mode == O_WRONLY ? "fd " : "fd text";
}

// Every kind at the path itself and through a symbolic link: only a regular
// file is opened; everything else is EINVAL at once and left as it was.
TEST(OpenRegular, OnlyRegularFilesAreOpened)
{
    for (vrtest::SpecialKind k : vrtest::every_kind) {
        for (bool link : {false, true}) {
            SCOPED_TRACE(vrtest::special_case(k, link));
            vrtest::TempDir d;
            const std::string path = d.file("it");
            vrtest::Special p = vrtest::plant_special_at(path, k, link);
            if (!p.made)
                continue;
            for (int mode : access_modes)
                EXPECT_EQ(opened(path, mode), want_for(k, mode)) << "access mode " << mode;
            if (p.peer >= 0) {
                EXPECT_EQ(vrtest::left_in_pipe(p), "text") << "the pipe's text left unread";
            }
        }
    }
    vrtest::TempDir d;
    EXPECT_EQ(opened(d.file("missing"), O_RDONLY), strerror(ENOENT));
}

// A regular file when checked, another kind when opened: the open never
// waits, and the answer is EINVAL, as for that kind in the first place.
vrtest::SpecialKind swap_to;

TEST(OpenRegular, SwappedInBeforeTheOpenIsRefused)
{
    open_regular_hook = [](const char* path) {
        unlink(path);
        vrtest::plant_special(path, swap_to);
    };
    for (vrtest::SpecialKind k : vrtest::special_kinds) {
        for (int mode : access_modes) {
            SCOPED_TRACE(std::string(vrtest::special_name(k)) + ", access mode " +
                         std::to_string(mode));
            vrtest::TempDir d;
            vrtest::write_file(d.file("it"), "text");
            swap_to = k;
            std::string got = opened(d.file("it"), mode);
            // the child made the swap: what it left is there
            struct stat st;
            if (lstat(d.file("it").c_str(), &st) != 0)
                continue;   // not made (a device node needs root)
            EXPECT_FALSE(S_ISREG(st.st_mode)) << "not swapped";
            EXPECT_EQ(got, "EINVAL");
        }
    }
    open_regular_hook = nullptr;
}

// Where a link to nothing leads, for each way of making one: the place
// named is absolute, its folders that are there resolved, and a file made
// there (the kernel's own following of the link is the judge) is what the
// link reaches. Anything but a link that leads to nothing gives none.
TEST(LinkMissingTarget, NamesTheFileThatTheLinkWouldReach)
{
    struct Case {
        const char* what;
        // Made in the folder: "name>text" a link, "name/" a folder, "name" a file.
        std::vector<std::string> made;
        const char* path;   // given, below the folder ("" for none)
        const char* wanted; // below the folder's real path, or null for none
    };
    const Case cases[] = {
        {"relative link", {"persist/", "link>persist/x"}, "link", "persist/x"},
        {"relative link from a sub-folder", {"persist/", "conf/", "conf/link>../persist/x"}, "conf/link", "persist/x"},
        {"absolute link", {"persist/", "link>@/persist/x"}, "link", "persist/x"},
        {"link to a link", {"persist/", "mid>persist/x", "link>@/mid"}, "link", "persist/x"},
        {"link to a link in another folder", {"persist/", "conf/", "conf/mid>../persist/x", "link>conf/mid"}, "link",
         "persist/x"},
        {"folder not there", {"link>gone/x"}, "link", "gone/x"},
        {"through a folder link", {"persist/", "conf>persist", "link>conf/x"}, "link", "persist/x"},
        {"a regular file", {"x"}, "x", nullptr},
        {"nothing", {}, "x", nullptr},
        {"link to a file", {"x", "link>x"}, "link", nullptr},
        {"link to a folder", {"persist/", "link>persist"}, "link", nullptr},
        {"link to a link to a file", {"x", "mid>x", "link>mid"}, "link", nullptr},
        {"loop", {"a>b", "b>a"}, "a", nullptr},
        {"through a file", {"x", "link>x/y"}, "link", nullptr},
    };
    for (const Case& c : cases) {
        for (bool relative : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (relative ? ", the path relative" : ", the path absolute"));
            vrtest::TempDir d;
            for (const std::string& m : c.made) {
                size_t arrow = m.find('>');
                if (arrow != std::string::npos) {
                    std::string text = m.substr(arrow + 1);
                    if (text[0] == '@')
                        text = d.path() + text.substr(1);
                    ASSERT_EQ(symlink(text.c_str(), d.file(m.substr(0, arrow)).c_str()), 0) << m;
                } else if (m.back() == '/') {
                    ASSERT_EQ(mkdir(d.file(m).c_str(), 0755), 0) << m;
                } else {
                    vrtest::write_file(d.file(m), "");
                }
            }
            char real[PATH_MAX], buf[PATH_MAX], cwd[PATH_MAX];
            ASSERT_NE(realpath(d.path().c_str(), real), nullptr);
            ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
            ASSERT_EQ(chdir(relative ? d.path().c_str() : "/"), 0);
            std::string path = relative ? c.path : d.file(c.path);
            const char* got = link_missing_target(path.c_str(), buf, sizeof buf);
            ASSERT_EQ(chdir(cwd), 0);
            if (!c.wanted) {
                EXPECT_EQ(got, nullptr) << got;
                continue;
            }
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), std::string(real) + "/" + c.wanted);
            // A file made there: the link reaches it.
            std::string made(got);
            vrtest::run("mkdir -p '" + made.substr(0, made.rfind('/')) + "'");
            vrtest::write_file(made, "made");
            struct stat at, there;
            ASSERT_EQ(stat(d.file(c.path).c_str(), &at), 0);
            ASSERT_EQ(stat(made.c_str(), &there), 0);
            EXPECT_EQ(at.st_ino, there.st_ino);
            EXPECT_EQ(at.st_dev, there.st_dev);
        }
    }
}

// What is on descriptor fd: "null r" / "null w" (/dev/null read or write
// only, "+cloexec" when it would not reach an exec'd program), "file" (the
// inode given), "closed", or another inode's number.
std::string on_fd(int fd, ino_t file)
{
    struct stat st, null_st;
    if (fstat(fd, &st) != 0)
        return "closed";
    if (st.st_ino == file && S_ISREG(st.st_mode))
        return "file";
    if (stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev) {
        int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
        std::string s = mode == O_RDONLY ? "null r" : mode == O_WRONLY ? "null w" : "null rw";
        return (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? s + "+cloexec" : s;
    }
    return "inode " + std::to_string(st.st_ino);
}

// Each combination of closed standard streams (bit n: descriptor n closed;
// the open ones a regular file): the closed ones become /dev/null, read
// only for 0 and write only for 1 and 2, kept across exec; the open ones
// and a descriptor above them are left as they were; the next open gets 3.
TEST(FillStandardStreams, ClosedStreamsBecomeDevNull)
{
    vrtest::TempDir d;
    vrtest::write_file(d.file("stream"), "");
    for (int closed = 0; closed < 8; closed++) {
        std::string want = "0";
        for (int fd = 0; fd <= 2; fd++)
            want += std::string(" ") + std::to_string(fd) + "=" +
                    (!(closed & 1 << fd) ? "file" : fd == 0 ? "null r" : "null w");
        want += " above=file next=3";
        vrtest::Bounded b = vrtest::run_bounded([&]() {
            // The report goes out above the numbers under test.
            int report = fcntl(1, F_DUPFD_CLOEXEC, 40);
            int file = open(d.file("stream").c_str(), O_RDWR | O_CLOEXEC);
            struct stat st;
            if (report < 0 || file < 0 || fstat(file, &st) != 0)
                return 1;
            for (int fd = 0; fd <= 2; fd++)
                dup2(file, fd);
            int above = fcntl(file, F_DUPFD_CLOEXEC, 30);
            for (int fd = 3; fd < 30; fd++)
                close(fd);
            for (int fd = 0; fd <= 2; fd++)
                if (closed & 1 << fd)
                    close(fd);
            int rc = fill_standard_streams();
            std::string got = std::to_string(rc);
            for (int fd = 0; fd <= 2; fd++)
                got += " " + std::to_string(fd) + "=" + on_fd(fd, st.st_ino);
            got += " above=" + on_fd(above, st.st_ino);
            int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
            got += " next=" + std::to_string(next);
            if (write(report, got.data(), got.size()) != (ssize_t)got.size())
                return 1;
            return 0;
        });
        ASSERT_TRUE(b.ended) << "closed mask " << closed;
        EXPECT_EQ(b.status, 0) << "closed mask " << closed;
        EXPECT_EQ(b.out, want) << "closed mask " << closed;
    }
}

// A closed stream that cannot be filled (no descriptor number left below
// the limit) is said: -1, not 0.
TEST(FillStandardStreams, StreamThatCannotBeFilledIsAFailure)
{
    vrtest::Bounded b = vrtest::run_bounded([]() {
        int report = fcntl(1, F_DUPFD_CLOEXEC, 40);
        close(2);
        struct rlimit rl = {2, 2};
        if (report < 0 || setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 1;
        int rc = fill_standard_streams();
        std::string got = std::to_string(rc) + (fcntl(2, F_GETFD) < 0 ? " 2 closed" : " 2 open");
        return write(report, got.data(), got.size()) == (ssize_t)got.size() ? 0 : 1;
    });
    ASSERT_TRUE(b.ended);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, "-1 2 closed");
}

}  // namespace
