// Test double of the playback user hooks until the user hook layer defines
// them: they move the engine host record's playback-running flag as the
// real hooks do (start sets it, end clears it).
#include "ksf_sys.h"
#include "playback.h"

void USER_pgml_start_playback(void) { g_KSF_SysG.bPlaybackRunning = 1; }

void USER_pgml_stop_playback(void) { g_KSF_SysG.bPlaybackRunning = 0; }
