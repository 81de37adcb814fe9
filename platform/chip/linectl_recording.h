// Recording implementation of the line-control table (frm_linectl.h) for tests:
// keeps a modem-line word per descriptor, records every call in order, and
// can be told to refuse calls to exercise failure paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frm_linectl.h"

enum LINECTL_CALL_KIND {
    LINECTL_CALL_MODEM_GET,
    LINECTL_CALL_MODEM_SET,
    LINECTL_CALL_MODEM_BIC,
    LINECTL_CALL_MODEM_BIS,
    LINECTL_CALL_GPIO_REQUEST,
};

typedef struct LINECTL_CALL {
    LINECTL_CALL_KIND kind;
    int fd;
    uint32_t value;     // bits or request number
} LINECTL_CALL;

// Bit i of a fail mask refuses calls of kind i (errno ENOTTY).
void linectl_recording_reset(void);
void linectl_recording_fail(uint32_t kindMask);
const LINECTL_OPS *linectl_recording_ops(void);
std::vector<LINECTL_CALL> linectl_recording_calls(void);
// The modem-line word recorded for a descriptor (0 when never written).
int linectl_recording_modem(int fd);
// Called after every recorded call (for example to forward a reset pulse to a
// chip stand-in); null: none.
void linectl_recording_observe(void (*observer)(const LINECTL_CALL *call));
