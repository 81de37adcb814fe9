// The programs' entries started with standard streams closed: at every file
// they open, 0, 1 and 2 are taken (by /dev/null where they were closed), so
// nothing they open lands on a stream's number; their output is whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fixture_root.h"
#include "hexwords.h"
#include "regfile.h"
#include "rootpath.h"
#include "vr_hang_guard.h"
#include "vr_test.h"
#include "webtools.h"

namespace {

// The streams found closed at each open, "" when none was.
std::string s_closedAtOpen;

void note_closed_streams(const char*)
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            s_closedAtOpen += std::to_string(fd);
}

// run in a child with the streams of mask closed (bit n: descriptor n) and
// standard output, where open, the file out: its status, then "closed at an
// open: ..." when a stream was closed at one of its opens.
std::string run_closed(int mask, const std::string& out, const std::function<int()>& run)
{
    vrtest::Bounded b = vrtest::run_bounded([&]() {
        int report = fcntl(1, F_DUPFD_CLOEXEC, 40);
        int page = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (report < 0 || page < 0 || dup2(page, 1) != 1)
            return 1;
        close(page);
        for (int fd = 0; fd <= 2; fd++)
            if (mask & 1 << fd)
                close(fd);
        open_regular_hook = note_closed_streams;
        int rc = run();
        fflush(stdout);
        std::string got = std::to_string(rc);
        if (!s_closedAtOpen.empty())
            got += " closed at an open: " + s_closedAtOpen;
        return write(report, got.data(), got.size()) == (ssize_t)got.size() ? 0 : 1;
    });
    if (!b.ended)
        return "hung";
    return b.status == 0 ? b.out : "child failed " + std::to_string(b.status);
}

TEST(ClosedStreams, NothingOpenedLandsOnAStreamsNumber)
{
    FixtureRoot root("lumatra_full");
    const std::string golden = vrtest::read_file(vrtest::source_dir() + "/tools/tests/data/lumatra_full.json");
    vrtest::TempDir d;
    vrtest::write_file(d.file("dump"), std::string("\x01\x02\x03\x04\xAA\xBB\xCC\xDD", 8));
    const std::string words = "0x00001000:0x04030201\n0x00001004:0xDDCCBBAA\n";
    for (int mask = 1; mask < 8; mask++) {
        SCOPED_TRACE("closed mask " + std::to_string(mask));
        const bool out_open = !(mask & 2);
        const std::string page = d.file("page");

        EXPECT_EQ(run_closed(mask, page, [&]() {
                      vorn_root_set(root.path().c_str());
                      char name[] = "lumatra.cgi";
                      char* argv[] = {name, nullptr};
                      return webtools_dispatch(1, argv);
                  }),
                  "0");
        EXPECT_EQ(vrtest::read_file(page), out_open ? golden : "") << "lumatra.cgi";

        unlink(d.file("words").c_str());
        EXPECT_EQ(run_closed(mask, page, [&]() {
                      std::string dump = d.file("dump"), txt = d.file("words");
                      char* argv[] = {const_cast<char*>("hexwords"), &dump[0], &txt[0],
                                      const_cast<char*>("0x1000"), nullptr};
                      return hexwords_main(4, argv);
                  }),
                  "0");
        EXPECT_EQ(vrtest::read_file(d.file("words")), words) << "hexwords";
        EXPECT_EQ(vrtest::read_file(page), "") << "hexwords";
    }
}

}  // namespace
