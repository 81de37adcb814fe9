// Protocol log: every message sent on the bus, framed as on the chip line,
// into a ".qbp" file in the log folder and/or a debug output (file or line).
#pragma once

#include <cstdint>
#include <sys/types.h>

int _KSF_QbpLogStart(void);
int _KSF_QbpLogStop(void);
// QPOS_dbgQbpData(const uint16_t *msg) is declared in krn_upcalls.h.

// Test tap: called with every message QPOS_dbgQbpData is given (null: none).
typedef void (*QBP_LOG_TAP)(const uint16_t *msg);
void QPOS_dbgQbpSetTap(QBP_LOG_TAP tap);
// Test seam: the write call used for the ".qbp" file (null: write(2)).
typedef ssize_t (*QBP_LOG_WRITE)(int fd, const void *buf, size_t count);
void KSF_QbpLogSetWrite(QBP_LOG_WRITE fn);
// Name of the open ".qbp" file ("" when none).
const char *KSF_QbpLogFileName(void);
