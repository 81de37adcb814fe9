// SBAS state record and the feature's debug texts.
#include "sbas_data.h"

#include <cstdarg>
#include <cstdio>

SBAS_DATA SBAS_data;

void SBAS_trace(const char* fmt, ...) {
    if (!(Trace_LogLevel & TRACE_SBAS))
        return;
    va_list ap;
    va_start(ap, fmt);
    QPOS_DbgMsgV(fmt, ap);
    va_end(ap);
}
