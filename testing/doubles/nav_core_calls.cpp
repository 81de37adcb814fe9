/*
 * Collects the names of called entries, with a message id or number where one is given, in one
 * ordered list.
 */
#include "nav_core_calls.h"

#include <cstdio>

std::vector<std::string> g_navCoreCalls;
std::vector<std::vector<uint16_t>> g_navPutEphe;
std::vector<std::vector<uint16_t>> g_navPutAlm;

void nav_core_call(const char* name) { g_navCoreCalls.push_back(name); }

void nav_core_call(const char* name, const QbpMsg* msg) {
    char b[16];
    // A message whose first word is 0x0206 adds " 0x0206" to the name; a null message adds "
    // 0x0000".
    snprintf(b, sizeof b, " 0x%04X", msg ? (unsigned)msg[0] : 0u);
    g_navCoreCalls.push_back(std::string(name) + b);
}

void nav_core_call(const char* name, uint32_t value) {
    g_navCoreCalls.push_back(std::string(name) + " " + std::to_string(value));
}

void nav_core_calls_reset(void) {
    g_navCoreCalls.clear();
    g_navPutEphe.clear();
    g_navPutAlm.clear();
}
