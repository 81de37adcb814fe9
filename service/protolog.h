// Protocol log: every message sent on the bus, framed as on the chip line,
// into a ".qbp" file in the log folder and/or a debug output (file or line).
#pragma once

#include <cstdint>

int _KSF_QbpLogStart(void);
int _KSF_QbpLogStop(void);
// QPOS_dbgQbpData(const uint16_t *msg) is declared in krn_upcalls.h.

// Test tap: called with every message QPOS_dbgQbpData is given (null: none).
typedef void (*QBP_LOG_TAP)(const uint16_t *msg);
void QPOS_dbgQbpSetTap(QBP_LOG_TAP tap);
// Name of the open ".qbp" file ("" when none).
const char *KSF_QbpLogFileName(void);
