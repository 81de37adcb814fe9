// The hang guard: a check that fails in the child is not lost with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "vr_hang_guard.h"

namespace {

TEST(HangGuard, ChildStatusAndOutput) {
    // Status 121 stands for a failed check only when the function itself returned 0; in the last
    // row the 3 wins although a check failed there as well.
    struct {
        const char* what;
        int (*fn)();
        int status;
    } cases[] = {
        {"returns 0", [] { return 0; }, 0},
        {"returns 3", [] { return 3; }, 3},
        {"a check fails", [] { EXPECT_EQ(1, 2) << "in the child"; return 0; }, 121},
        {"a check fails, returns 3", [] { EXPECT_TRUE(false); return 3; }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vrtest::Bounded b = vrtest::run_bounded([&] {
            printf("out");
            return c.fn();
        });
        EXPECT_TRUE(b.ended);
        EXPECT_EQ(b.status, c.status);
        // Just the first three characters are compared, since the report of a failed check follows
        // them in the same output.
        EXPECT_EQ(b.out.compare(0, 3, "out"), 0) << b.out;
    }
}

TEST(HangGuard, OutcomeOfAChildWhoseCheckFailed) {
    EXPECT_EQ(vrtest::bounded_outcome([] { return std::string("value"); }), "value | ");
    const std::string got = vrtest::bounded_outcome([] {
        EXPECT_EQ(1, 2);
        return std::string("value");
    });
    EXPECT_EQ(got.compare(0, 22, "failed in the child | "), 0) << got;
    // Nothing here wakes pause(), so the 100 ms run out and the child is killed.
    EXPECT_EQ(vrtest::bounded_outcome([] {
        pause();
        return std::string("value");
    }, 100), "hung");
}

}  // namespace
