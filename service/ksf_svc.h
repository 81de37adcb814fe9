// The service record of the daemon and the service operations that the
// daemon entry, the requests and the engine use.
#pragma once
#include <cstdint>
#include <pthread.h>

#include "krn_event.h"

struct FRM_PORT_HANDLE;

// Service states (serviceState).
#define KSF_SVC_UNINIT (-1)
#define KSF_SVC_STOPPED 0
#define KSF_SVC_ON 1
#define KSF_SVC_STARTING 2
#define KSF_SVC_STOPPING 3
#define KSF_SVC_STOPPING_4 4
#define KSF_SVC_OFF 5

// Kavex status values (kavexState) used here.
#define KSF_KAVEX_START_FAILED 14
#define KSF_KAVEX_STOPPED 15

// Worker flags (workerFlags).
#define KSF_WF_RUN 0x1u
#define KSF_WF_RELOAD_PORTS 0x8u
#define KSF_WF_START 0x10u
#define KSF_WF_STOP 0x20u
#define KSF_WF_SLEEP 0x40u
#define KSF_WF_WAKE 0x80u
#define KSF_WF_SLEEP_NO_PTY 0x100u
#define KSF_WF_ENGINE_UP 0x1000u
#define KSF_WF_REQUESTS 0xF8u

// Configuration bits (cfgBits).
#define KSF_CFG_AUTOSTART 0x1u
#define KSF_CFG_AUTOSTARTSERVICE 0x2u
#define KSF_CFG_AUTOSTARTPORT 0x10u
#define KSF_CFG_AUTOSLEEPPORT 0x20u
#define KSF_CFG_AUTOSTOPPORT 0x40u
#define KSF_CFG_ERASEFLASH 0x100u
#define KSF_CFG_ERASENVRAM 0x200u
#define KSF_CFG_LOGNMEA 0x400u

struct KSF_CLIENT_PORT {
    int32_t bCreated;
    FRM_PORT_HANDLE* hPort;
    char szName[64];
};

struct KSF_SVC_CONTROL {
    int32_t serviceState;      // read and written atomically
    uint32_t kavexState;
    pthread_mutex_t svcMutex;  // recursive
    KRN_EVENT svcEvent;        // manual reset, wakes the worker
    uint32_t workerFlags;
    pthread_t hWorker;         // 0 when none
    uint32_t cfgBits;
    uint32_t dwLastActivity;
    uint32_t lastnmea;
    uint32_t dwSleepNmeaStart;
    uint32_t dwLastWake;
    uint32_t dwRestartTimeout;
    uint32_t dwWakeupTimeout;
    uint32_t dwSleepTimeout;
    uint32_t dwNmeaLogSplit;
    char szLogFolder[64];
    KSF_CLIENT_PORT vsPort[3];
    KSF_CLIENT_PORT pipeOut;
    KSF_CLIENT_PORT pipeIn;
    FRM_PORT_HANDLE* hLastRead;  // client port that gave the last input byte; null: none
    int32_t bSysLoaded;
    char szVersion[32];
    char szRfIc[32];
    char szRfMode[32];
    char szRfXcs[32];
    char szTcxoPpb[32];
    char szTcxoFreq[32];
    char szUtcTime[16];
    int8_t bySatellites;
    int16_t wBestSnr;
    uint32_t dwForcedNavDelay;
    uint32_t dwForcedNavLimit;
    uint16_t wTtffFlags;
    uint32_t dwTtffStart;
    char szStartMask[32];
};

extern KSF_SVC_CONTROL g_KSF_Svc;

// Path of the configuration file chosen at start; every save goes there.
extern char g_KavexIniFile[4096];

// Life of the service.
int KSF_SvcInit(void);
int KSF_SvcStart(void);
int KSF_SvcStop(int mode);
int KSF_SvcDeinit(void);

// Service lock and getters.
int KSF_SvcEnterCriticalSection(void);
int KSF_SvcLeaveCriticalSection(void);
int KSF_SvcGetConfigSetting(const char* key, char* buffer, uint32_t size);
int KSF_SvcGetVersion(char* buffer, uint32_t size);
int KSF_SvcGetRfIc(char* buffer, uint32_t size);
int KSF_SvcGetRfMode(char* buffer, uint32_t size);
int KSF_SvcGetRfXcs(char* buffer, uint32_t size);
int KSF_SvcGetTcxoPpb(char* buffer, uint32_t size);
int KSF_SvcGetTCXOFrq(char* buffer, uint32_t size);
int KSF_SvcGetKavexStatus(char* buffer, uint32_t size);
int32_t KSF_SvcGetServiceState(void);
int32_t KSF_SvcSetServiceState(int32_t state);
int KSF_SvcLoadSysLibrary(void);
int KSF_SvcFreeSysLibrary(void);

// Run-time configuration change.
int KSF_SvcSetConfigSetting(const char* key, const char* value);
