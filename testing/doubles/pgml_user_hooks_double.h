// Test double of the playback user hooks until the real user hook layer
// defines them: records the events (10 start, 11 end) and the engine clock
// at each.
#pragma once
#include <cstdint>
#include <vector>

struct PgmlHookEvent {
    int event;
    uint32_t ms;
};
extern std::vector<PgmlHookEvent> g_pgmlHookEvents;
void pgml_user_hooks_reset(void);
