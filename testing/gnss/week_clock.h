// For tests of the week the engine takes from its clocks: a trace sink that
// gathers the engine's lines, a host clock stand-in that reads g_hostUnix and
// refuses to be set, and the Unix time of a GPS week and second.
#pragma once
#include <cstdint>
#include <string>

#include "krn_clock.h"

namespace week_clock {

inline std::string g_trace;
inline void TraceSink(const char* text) { g_trace += text; }

inline int64_t g_hostUnix;
inline int HostGet(int64_t* sec) {
    *sec = g_hostUnix;
    return 0;
}
inline int HostSet(int64_t) { return -1; }
inline const KRN_SYSCLOCK_OPS kHostOps = {HostGet, HostSet};

// Seconds since 1970 of GPS week `week`, `tow_s`, with the 18 leap seconds
// the engine assumes without a UTC page.
inline int64_t UnixOf(uint16_t week, uint32_t tow_s) { return 315964800 + (int64_t)week * 604800 + tow_s - 18; }

}  // namespace week_clock
