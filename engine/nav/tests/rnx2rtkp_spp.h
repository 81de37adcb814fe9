// rnx2rtkp as the oracle of single-point fixes: GPS only, broadcast
// orbits, ionosphere and troposphere off, positions as ECEF x/y/z.
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vr_test.h"

namespace spptest {

// One solution line: the line, its date and time texts and the position (m).
struct Solution {
    std::string line, date, time;
    double xyz[3];
};

inline bool HaveRnx2rtkp() {
    return vrtest::run("command -v rnx2rtkp >/dev/null") == 0;
}

// Runs rnx2rtkp in `dir` with elevation mask `elmask_deg`, further lines
// `conf` of its options file, the command options `opts` (time window,
// output) and the observation and navigation files `inputs`; its solutions
// in order. Fatal failures when it fails or prints a solution line that
// cannot be read: call through ASSERT_NO_FATAL_FAILURE.
inline void RunSinglePoint(const vrtest::TempDir& dir, int elmask_deg, const std::string& conf,
                           const std::string& opts, const std::string& inputs, std::vector<Solution>* sols) {
    vrtest::write_file(dir.file("spp.conf"),
                       "pos1-posmode=single\npos1-navsys=1\npos1-elmask=" + std::to_string(elmask_deg) +
                           "\npos1-ionoopt=off\npos1-tropopt=off\n"
                           "pos1-sateph=brdc\nout-solformat=xyz\nout-outhead=off\n" +
                           conf);
    std::string out;
    const std::string cmd =
        "rnx2rtkp -k " + dir.file("spp.conf") + " " + opts + " -o " + dir.file("fix.pos") + " " + inputs + " 2>&1";
    ASSERT_EQ(vrtest::run(cmd, &out), 0) << out;
    std::istringstream in(vrtest::read_file(dir.file("fix.pos")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '%')
            continue;
        std::istringstream f(line);
        Solution s;
        s.line = line;
        f >> s.date >> s.time >> s.xyz[0] >> s.xyz[1] >> s.xyz[2];
        ASSERT_TRUE(f) << line;
        sols->push_back(s);
    }
}

}  // namespace spptest
