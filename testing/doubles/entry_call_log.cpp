/*
 * Appends each call name to one shared list, running the probe first so that it sees the log
 * without the new entry.
 */
#include "entry_call_log.h"

std::vector<std::string> g_entryCalls;
void (*g_entryCallProbe)(void) = nullptr;

void entry_call_log(const std::string& what) {
    if (g_entryCallProbe)
        g_entryCallProbe();
    g_entryCalls.push_back(what);
}

void entry_call_log_reset(void) {
    g_entryCalls.clear();
    g_entryCallProbe = nullptr;
}
