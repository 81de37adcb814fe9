// Internal calls between the service worker, the client ports, the requests,
// the NMEA status parser and the engine host.
#pragma once
#include <cstdint>

#include "ksf_svc.h"

// Kavex status values (kavexState).
#define KSF_KAVEX_NOFIX 1
#define KSF_KAVEX_FIX2D 2
#define KSF_KAVEX_FIX3D 3
#define KSF_KAVEX_RUNNING 4
#define KSF_KAVEX_STALE 5
#define KSF_KAVEX_WAKING 6
#define KSF_KAVEX_GOING_TO_SLEEP 7
#define KSF_KAVEX_SLEEPING 8
#define KSF_KAVEX_PAUSED 10
#define KSF_KAVEX_BOOTING 11
#define KSF_KAVEX_START_REQUESTED 12
#define KSF_KAVEX_STOPPING 13

// I/O control codes.
#define KSF_IOCTL_SER_PURGE 0x1B001Cu
#define KSF_IOCTL_SER_READ 0x1B001Eu
#define KSF_IOCTL_SER_WRITE 0x1B0025u
#define KSF_IOCTL_SER_SPEED 0x1B0028u
#define KSF_IOCTL_GET_CONFIG 0x80E80001u
#define KSF_IOCTL_SET_CONFIG 0x80E80002u
#define KSF_IOCTL_KAVEX_STATE 0x80E80003u
#define KSF_IOCTL_LOG 0x80E80004u
#define KSF_IOCTL_START 0x80E80005u
#define KSF_IOCTL_STOP 0x80E80006u
#define KSF_IOCTL_VERSION 0x80E80007u
#define KSF_IOCTL_RFIC 0x80E80008u
#define KSF_IOCTL_RFMODE 0x80E80009u
#define KSF_IOCTL_RFXCS 0x80E8000Au
#define KSF_IOCTL_TCXOPPB 0x80E8000Bu
#define KSF_IOCTL_TCXOFRQ 0x80E8000Cu
#define KSF_IOCTL_SEND_NMEA 0x80E8000Du
#define KSF_IOCTL_SLEEP 0x80E8000Eu
#define KSF_IOCTL_WAKE 0x80E8000Fu
#define KSF_IOCTL_STATUS_TEXT 0x80E80010u
#define KSF_IOCTL_EVENT 0x80E80011u
#define KSF_IOCTL_SVC_STATE 0x80E80012u
#define KSF_IOCTL_TRACE 0x80E80013u

// Worker (svc_worker.cpp).
void _KSF_SvcLoadSvcCfg(void);
// A count of the service record (seconds, minutes) from a number as the
// service reads it: the whole part, 0 for none or less, at most 2^32 - 1.
uint32_t _KSF_SvcCountOf(double value);
void _KSF_CatchFileSizeSignal(void);
void _KSF_SvcResetWatchDogTimes(void);
void _KSF_SvcUpdateSystemState(void);
void *_KSF_SvcWorkThread(void *arg);
// Worker countdowns, seconds.
extern uint32_t dwForcedNavTimeLeft;
extern uint32_t dwTimeToNextForcedNav;

// Client ports (svc_ports.cpp).
void _KSF_UpdateVirtualPorts(void);
void _KSF_CloseAllVirtualPorts(void);
int _KSF_VSPortOpenCount(void);
void _KSF_VSPortEventHandler(int fd, int event, int value);
void _KSF_OnOpenCloseVSPort(int opening);

// Requests and client I/O (svc_requests.cpp).
int KSF_SvcIoControl(uint32_t code, const void *in, uint32_t inLen, void *out, uint32_t outSize,
                     uint32_t *outCount);
int KSF_SvcSerWrite(const void *data, int32_t length, int32_t *count);
int KSF_SvcSerRead(void *buffer, int32_t size, int32_t *count, int hold);
int KSF_SvcSerPurgeQueue(void);
int KSF_SvcSerSetSpeed(uint32_t speed);
int KSF_SvcSendNmea(const char *text);
int KSF_SvcStartUpKavex(void);
int KSF_SvcShutDownKavex(void);
int KSF_SvcSleepKavex(void);
int KSF_SvcWakeKavex(void);
int KSF_SvcKavexEvent(int32_t event);

// NMEA status parser and NMEA log (nmea_status.cpp).
int KSF_SvcUpdateKavexStatus(const char *data, int length);
int breakMessage(char *line, char **fields, int max);
void KSF_SvcResetKavexStatus(void);
void _KSF_NmeaLogStart(void);
void _KSF_NmeaLogStop(void);
int _NmeaOpenLog(const char *path, const char *mode);
int _NmeaCloseLog(void);
extern int32_t gsv_n, gsv_cnt, gsv_svs, gsv_SNR_hi, gsv_SNR_lo, gsv_SNR_total;
extern char szNmeaLogFileName[4096];

// Engine host (engine_thread.cpp, engine_diag.cpp) and chip boot.
int KSF_SysStartup(void);
int ksfsys_kavexThreadRoutine(void *arg);
int KSF_SysShutdown(void);
int KSF_SysSleep(void);
int KSF_SysWake(void);
int KSF_SysStop(void);
int KSF_SysAutoStart(void);
int KSF_SysGetState(void);
void _KSF_SysSetState(int state);
void _KSF_SysDumpTasks(int debugForm);
// Test tap: sees every system-time report (null: none).
extern void (*g_KRN_SystemTimeDiagTap)(uint32_t getCount, uint32_t setCount, uint32_t msSinceSet,
                                       int32_t diffMs);
extern int _bPlayBack;
// Time between the shutdown's polls of the engine state, ms (300).
extern uint32_t g_KSF_SysShutdownPollMs;

int KSF_SysBootGps(void);
int _KSF_SysGpsControl(int role, int level);
void _KSF_QbpLogStart(void);
void _KSF_QbpLogStop(void);
// Test seams: the chip boot the worker calls and the chip control the
// shutdown drives (KSF_SysBootGps and _KSF_SysGpsControl unless a test
// replaces them).
extern int (*g_KSF_SvcBootGps)(void);
extern int (*g_KSF_SysGpsControlFn)(int role, int level);
