// A device root for the tools' tests: a fixture folder of tests/data copied
// into a temporary folder, with its "sysctl_enable" value placed at the
// spectral service's sysctl path below it. (The sysctl path is laid out at
// run time so that the tree holds no copy of the device's /proc.)
#pragma once
#include <string>

#include "vr_test.h"

struct FixtureRoot {
    vrtest::TempDir dir;
    explicit FixtureRoot(const std::string& name)
    {
        const std::string src = vrtest::source_dir() + "/tools/tests/data/" + name;
        vrtest::run("cp -R '" + src + "/.' '" + dir.path() + "' && mkdir -p '" + dir.path() +
                    "/proc/sys/dev/vorn_spectral'");
        vrtest::write_file(dir.file("proc/sys/dev/vorn_spectral/enable"),
                           vrtest::read_file(src + "/sysctl_enable"));
    }
    std::string path() const { return dir.path(); }
};
