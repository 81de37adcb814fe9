// Trace output of the daemon (console and trace file), the engine's trace
// mask, debug text messages (trace line + bus message 0x0501) and assertion
// reports (trace line + bus message 0x0503).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#define KRN_TRACE_MAX 254         // longest formatted trace line

// Trace mask and its bits.
extern uint32_t Trace_LogLevel;   // initial 0xF0000001

#define TRACE_NMEA_TEXT   0x00000002u
#define TRACE_EE          0x00000020u
#define TRACE_ESP         0x00000040u
#define TRACE_TIME        0x00000400u
#define TRACE_SAPP        0x00000800u
#define TRACE_RECLAIM     0x00001000u
#define TRACE_NMEA        0x00004000u
#define TRACE_SBAS        0x00008000u
#define TRACE_RM          0x00010000u
#define TRACE_CHIP_LINK   0x00020000u
#define TRACE_NAV         0x00080000u
#define TRACE_AGPS        0x00400000u
#define TRACE_RM_DB       0x00800000u
#define TRACE_LIFECYCLE   0x10000000u
#define TRACE_NMEA_WARN   0x20000000u
#define TRACE_QBP_ERROR   0x40000000u
#define TRACE_POWER       0x80000000u

// Trace state.
extern int l_bInitialized;
extern pthread_mutex_t l_csDebug;
extern int _KRN_console;              // 0 none, 1 stdout, other positive stderr
extern FILE *_KRN_pDebugLogFile;

int KRN_TraceInitialize(void);
int KRN_TraceUninitialize(void);      // returns the trace file's close result
int KRN_TraceConfig(int console, int unused, const char *path);
void KRN_TraceLock(void);
void KRN_TraceUnlock(void);
void KRN_Trace(const char *text);
void KRN_TraceF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// As KRN_TraceF, then "errno=%d - %s\n" with errno saved on entry.
void KRN_TraceP(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Test hook: every finished trace text is also handed to this sink (null: none).
typedef void (*KRN_TRACE_SINK)(const char *text);
void KRN_TraceSetSink(KRN_TRACE_SINK sink);

// Debug texts: a ring of 64 bus messages of 132 words (id 0x0501, port 8).
#define QPOS_DBGMSG_SLOTS 64
#define QPOS_DBGMSG_WORDS 132
#define QPOS_DBGMSG_TEXT_MAX 252      // characters after the "NNNN:" prefix
extern uint16_t g_arrDbgQbpMsg[QPOS_DBGMSG_SLOTS][QPOS_DBGMSG_WORDS];
extern int32_t nDbgMsgIndex;

// QPOS_InitCurrentDbgMsg takes the next slot, writes "NNNN:" and returns where
// the caller writes its text (NUL-terminated, at most 252 characters); then it
// calls QPOS_SendCurrentDbgMsg with the slot.  The text is kept in a byte
// buffer per slot and packed into the message from word 3 on, byte 2k being
// the high byte of word 3 + k, as on the device.
char *QPOS_InitCurrentDbgMsg(int *slot);
void QPOS_SendCurrentDbgMsg(int slot);

// Convenience for engine code: formats a debug text and sends it.
void QPOS_DbgMsgF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with the arguments in a va_list (for the features' trace entries).
void QPOS_DbgMsgV(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Assertion report: one bus message of 36 words (id 0x0503, port 8).
#define QPOS_ASSERTMSG_WORDS 36
extern uint16_t QPOS_assertMsg[QPOS_ASSERTMSG_WORDS];
void QPOS_AssertHandler(uint16_t line, const char *file, uint16_t length);

#define QPOS_ASSERT(cond) \
    ((cond) ? (void)0 : QPOS_AssertHandler((uint16_t)__LINE__, __FILE__, (uint16_t)sizeof(__FILE__)))
