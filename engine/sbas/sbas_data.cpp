// SBAS state record and the feature's debug texts.
#include "sbas_data.h"

#include <cstdarg>
#include <cstdio>

SBAS_DATA SBAS_data;

void SBAS_trace(const char* fmt, ...) {
    if (!(Trace_LogLevel & TRACE_SBAS))
        return;
    int slot = 0;
    char* text = QPOS_InitCurrentDbgMsg(&slot);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, QPOS_DBGMSG_TEXT_MAX + 1, fmt, ap);
    va_end(ap);
    QPOS_SendCurrentDbgMsg(slot);
}
