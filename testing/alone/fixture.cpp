// A test program for the self-test of testing/run_cases_alone.sh: one case
// that passes only after another, a case that touches a fixed device path
// (refused by the guard, though the case itself passes), one that needs the
// environment its CTest entry gives, and cases with
// "/" in their names, which pass however they are run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int set_up_by_first = 0;

TEST(Order, SetsUp) {
    set_up_by_first = 1;
}

TEST(Order, UsesWhatSetUpLeft) {
    EXPECT_EQ(set_up_by_first, 1);
}

TEST(Guard, TouchesADevicePath) {
    int fd = open("/etc/board.info", O_RDONLY);
    if (fd >= 0)
        close(fd);
}

// The environment CTest gives the program.
TEST(Env, FromCTest) {
    const char* v = getenv("VR_FIXTURE_ENV");
    EXPECT_TRUE(v && strcmp(v, "1") == 0);
}

class Param : public testing::TestWithParam<int> {};

TEST_P(Param, Holds) {
    EXPECT_GT(GetParam(), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, Param, testing::Values(1, 2));

template <typename T>
class Typed : public testing::Test {};

using Types = testing::Types<int, char>;
TYPED_TEST_SUITE(Typed, Types);

TYPED_TEST(Typed, Holds) {
    EXPECT_EQ(TypeParam(1), 1);
}

}  // namespace
