// Call log shared by the recording doubles of the engine subsystems that are
// not built yet (navigation, satellite database, SBAS, assistance and
// self-prediction, playback, the start and stop user hooks), so a test can
// read the order in which the engine called them.
#pragma once
#include <string>
#include <vector>

extern std::vector<std::string> g_entryCalls;
// Called before each entry is logged (a test may note what happened since).
extern void (*g_entryCallProbe)(void);

void entry_call_log(const std::string& what);
void entry_call_log_reset(void);
