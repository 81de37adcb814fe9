// Process entry of the GPS service daemon gvrsvcd: options, daemonizing,
// single-instance lock, pid file, signals, configuration and service life.
#pragma once
#include <csignal>
#include <cstdint>
#include <cstdio>

extern int g_bDebug;
extern int g_bExitOnKey;
extern volatile sig_atomic_t g_bTerminate;
// The signal that asked for the stop (SIGTERM, SIGINT or SIGHUP); 0 before.
extern volatile sig_atomic_t g_stopSignal;
extern int g_fdlock;
// Why GetLock failed: 0 when another process holds the lock, else the
// system error that kept it from being taken.
extern int g_lockErrno;

// Starts the empty configuration store when the file does not load
// (KSF_CfgOpen; tests replace it).
extern int (*KSF_DaemonCfgOpen)(int32_t capacity);
// Starts the service (KSF_SvcStart; tests replace it).
extern int (*KSF_DaemonSvcStart)(void);

// Seconds the starter of a detached daemon waits for its readiness at most.
#define KSF_DAEMON_READY_LIMIT 60

#define GVRSVCD_VERSION "1.0.0"

// 1 go on; 0 end with status 0 (help, version); 2 end with status 2 (an
// unknown option, a missing or bad option argument, an operand: the usage
// went to standard error).
int ProcessCmdOptions(int argc, char** argv);
// The usage text on standard output.
void ShowHelp(const char* prog);
void ShowUsage(FILE* out, const char* prog);
// Forks and detaches; the parent waits until the child calls daemon_ready
// (status 0) or ends before it (status 1).
void daemonize(void);
// In the detached child: standard streams to /dev/null, readiness to the
// waiting parent. Does nothing in a process that did not fork.
void daemon_ready(void);
int GetLock(void);
int ReleaseLock(void);
void onsig(int sig);

// The whole life of the daemon; returns its exit status.
int KSF_DaemonMain(int argc, char** argv);
