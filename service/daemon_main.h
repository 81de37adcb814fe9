// Process entry of the GPS service daemon gvrsvcd: options, daemonizing,
// single-instance lock, pid file, signals, configuration and service life.
#pragma once
#include <csignal>

extern int g_bDebug;
extern int g_bExitOnKey;
extern volatile sig_atomic_t g_bTerminate;
extern int g_fdlock;

#define GVRSVCD_VERSION "1.0.0"

// 1 go on, 0 end with status 0.
int ProcessCmdOptions(int argc, char** argv);
void ShowHelp(const char* prog);
void daemonize(void);
int GetLock(void);
int ReleaseLock(void);
void onsig(int sig);

// The whole life of the daemon; returns its exit status.
int KSF_DaemonMain(int argc, char** argv);
