// Linked into a test build of the daemon, as on a slow machine: every pass
// of the "FlashFlush" thread first sleeps 200 ms.
#include <time.h>

#include "fsh_sys.h"

namespace {

void slow_pass(void)
{
    struct timespec t = {0, 200 * 1000 * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
}

struct Install {
    Install() { fshsys_flushPassHook = slow_pass; }
} g_install;

}  // namespace
