// Fixed run-time paths of the daemon. When the environment variable
// VORN_ROOT is set at start-up, every absolute fixed path is looked up below
// that folder instead (tests use it to stay inside temporary folders).
#pragma once
#include <cstddef>

#define KSF_PID_FILE "/var/run/gvrsvcd.pid"
#define KSF_LOCK_FILE "/var/run/gvrsvcd.lck"
#define KSF_DEFAULT_INI_FILE "/etc/Kavex.ini"
#define KSF_DEFAULT_LOG_FILE "/var/log/Kavex.log"

// Reads VORN_ROOT (once; later calls keep the first answer).
void KSF_PathInit(void);
// The fixed path below the root prefix; "" when it does not fit.
const char* KSF_PathFixed(const char* fixed, char* out, size_t size);
