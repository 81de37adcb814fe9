// Application log: one text file with a UTC time stamp and the application
// name on every line, capped at 65536 bytes by keeping its newest half;
// every line is mirrored to the trace. The time stamp comes from the
// daemon's wall clock seam (KRN_ClockGetSystem), which tests can replace.
#pragma once
#include <cstdarg>
#include <cstdint>

#define KSF_LOG_MAX_SIZE 65536
#define KSF_LOG_KEEP_SIZE 32768
#define KSF_LOG_LINE_MAX 274

void KSF_LogMsgInit(const char* path, const char* appName);
void KSF_LogMsgDeinit(void);
void KSF_LogMsg(const char* text);
void KSF_LogMsgF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void KSF_LogMsgV(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

