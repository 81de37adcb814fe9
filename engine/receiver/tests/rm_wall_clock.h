// Wall clock stand-in for the receiver tests: the system-clock seam reads a
// fixed second and records every setting, so no test touches the host clock.
#pragma once
#include <cstdint>
#include <vector>

#include "krn_clock.h"

namespace rmtest {

inline int64_t g_wallNow;
inline std::vector<int64_t> g_wallSets;

inline int wall_get(int64_t* sec) {
    *sec = g_wallNow;
    return 0;
}
inline int wall_set(int64_t sec) {
    g_wallSets.push_back(sec);
    return 0;
}
inline const KRN_SYSCLOCK_OPS kWallClock = {wall_get, wall_set};

// Installs the stand-in reading `now` (seconds since 1970) with no settings yet.
inline void UseWallClock(int64_t now) {
    g_wallNow = now;
    g_wallSets.clear();
    KRN_ClockSetSystemOps(&kWallClock);
}

}  // namespace rmtest
