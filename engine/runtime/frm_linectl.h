// The line-control table used by the serial-line modem helpers and the GPIO
// request methods (see platform/chip/linectl.h).
#pragma once

#include "../../platform/chip/linectl.h"

// Installs another implementation; null restores the real system calls.
void FRM_SetLineControl(const LINECTL_OPS *ops);
const LINECTL_OPS *FRM_GetLineControl(void);
