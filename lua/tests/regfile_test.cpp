// The regular-file opener: what it opens, and what it refuses at once.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

}  // namespace
