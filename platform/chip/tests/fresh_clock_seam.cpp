// Linked into test builds of the daemon, as on a machine that has just
// booted: the engine clock starts at 0 when the process starts. A playback
// of a log recorded later then sees the flash flush run every 30 s of the
// recording, as a freshly booted machine does, instead of never.
#include "krn_clock.h"
#include "qpos_kernel.h"

namespace {

struct Install {
    Install() { QPOS_TIME_addition = (int32_t)(0u - KRN_ClockMs()); }
} g_install;

}  // namespace
