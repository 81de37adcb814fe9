// The main of every test program: it runs only in a device root of its own
// (VORN_ROOT, as ctest and testing/pathguard/run_test.sh give it), so that
// a test run by hand never reads or writes the host's fixed paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// An absolute folder other than "/" itself.
bool own_root(const char* root)
{
    if (root == nullptr || root[0] != '/') return false;
    if (root[strspn(root, "/")] == '\0') return false;
    struct stat st;
    return stat(root, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!own_root(getenv("VORN_ROOT"))) {
        fprintf(stderr,
                "%s: not started: VORN_ROOT is not a device root of the test's own "
                "(run it through ctest or testing/pathguard/run_test.sh)\n",
                argc > 0 ? argv[0] : "test");
        return 2;
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
