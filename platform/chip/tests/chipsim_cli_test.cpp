// The stand-in program's command line: every bad option, argument or stray
// word ends it at once (one line naming it, status 2, no log written), and
// observation and navigation files of different times are refused (status
// 1) by the rule the replay script applies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chipsim_cli.h"
#include "vr_test.h"

namespace {

std::string gnss(const char* name) { return vrtest::shared_dir() + "/data/gnss/" + name; }

TEST(ChipsimCli, BadCommandLinesEndAtOnce) {
    vrtest::TempDir dir;
    const std::string obs = gnss("07590920.05o"), nav = gnss("07590920.05n"), qbp = dir.file("out.qbp");
    struct {
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {{"-c", "13"}, "-c"}, {{"-c", "16x"}, "-c"}, {{"-c", ""}, "-c"}, {{"-c", "012"}, "-c"},
        {{"-k", "9999"}, "-k"}, {{"-k", "abc"}, "-k"}, {{"-k", "-2710"}, "-k"}, {{"-k", "2710.0"}, "-k"},
        {{"-x", "abc"}, "-x"}, {{"-x", "0"}, "-x"}, {{"-x", "-4"}, "-x"}, {{"-x", "1e3"}, "-x"},
        {{"-x", "4."}, "-x"}, {{"-x", "1001"}, "-x"}, {{"-x", ""}, "-x"},
        {{"-w", "abc"}, "-w"}, {{"-w", "86401"}, "-w"}, {{"-w", "--1"}, "-w"}, {{"-w", "1,5"}, "-w"},
        {{"-z"}, "'-z'"}, {{"-k"}, "-k"}, {{"-x"}, "-x"}, {{"--help"}, "'--help'"},
        {{"stray"}, "'stray'"}, {{"-b", "stray", "-g"}, "'stray'"},
        {{"-o", obs}, "-n"}, {{"-n", nav}, "-o"},
    };
    for (auto& c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), "chipsim");
        // With a replay to a log, so that a run that went on would write it.
        for (const std::string& more : {std::string("-o"), obs, std::string("-n"), nav, std::string("-q"), qbp})
            if (c.args[0] != "-o" && c.args[0] != "-n")
                argv.push_back(more);
        vrtest::ChildRun r = vrtest::run_main(chipsim_main, argv);
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(access(qbp.c_str(), F_OK), 0);
    }
}

// The day's observations with the navigation data of days five years
// later, and the other way round: one line naming both files and their
// times, status 1, no log. The same files of the same day replay.
TEST(ChipsimCli, FilesOfDifferentTimesRefused) {
    vrtest::TempDir dir;
    const std::string obs = gnss("07590920.05o"), qbp = dir.file("out.qbp");
    for (const char* nav : {"brdc1820.10n", "brdc1830.10n"}) {
        vrtest::ChildRun r = vrtest::run_main(chipsim_main, {"chipsim", "-o", obs, "-n", gnss(nav), "-q", qbp});
        EXPECT_EQ(r.status, 1) << nav;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("do not cover the same time"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(obs + " (2005-04-02 "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(gnss(nav) + " (ephemerides 2010-07-0"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
        EXPECT_NE(access(qbp.c_str(), F_OK), 0);
    }
    EXPECT_EQ(chipsim_coverage(obs, gnss("07590920.05n")), "");
    vrtest::ChildRun r =
        vrtest::run_main(chipsim_main, {"chipsim", "-o", obs, "-n", gnss("07590920.05n"), "-q", qbp, "-x", "0.5",
                                        "-w", "-1", "-c", "16", "-k", "2700"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("wrote"), std::string::npos) << r.out;
    EXPECT_EQ(access(qbp.c_str(), F_OK), 0);
}

}  // namespace
