#include "pgml_user_hooks_double.h"

#include "playback.h"
#include "qpos_kernel.h"

std::vector<PgmlHookEvent> g_pgmlHookEvents;

void pgml_user_hooks_reset(void) { g_pgmlHookEvents.clear(); }

void USER_pgml_start_playback(void) { g_pgmlHookEvents.push_back({10, QPOS_getms()}); }

void USER_pgml_stop_playback(void) { g_pgmlHookEvents.push_back({11, QPOS_getms()}); }
