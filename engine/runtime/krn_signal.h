// The kernel signal word: the one way in which other threads wake the engine
// thread.  A 32-bit word under a mutex and a CLOCK_MONOTONIC condition.
#pragma once

#include <cstdint>

#define KRN_SIG_STOP     0x80000000u  // create the stop task
#define KRN_SIG_THREADS  0x04000000u  // native engine threads have pending task signals
#define KRN_SIG_TIMER    0x01000000u  // serve the kernel timers
#define KRN_SIG_COM      0x003F0000u  // engine serial ports 0..2
#define KRN_SIG_COM_TX(n) (0x10000u << (2 * (n)))  // port n finished a write request
#define KRN_SIG_COM_RX(n) (0x20000u << (2 * (n)))  // port n finished a read or has input

// The one kernel timer that the blocking wait honours.
typedef struct KRN_TIMER {
    uint32_t timeoutMs;       // time-out of each blocking wait
    uint32_t bits;            // bits set in the word when a wait times out
} KRN_TIMER;

extern uint32_t g_signals;
extern KRN_TIMER *g_ptimer;

int KRN_SetSignal(uint32_t bits);               // any thread
int KRN_GetSignals(uint32_t *out);              // takes and clears the word
int KRN_WaitForSignals(uint32_t *out);          // engine thread: waits, takes, clears
int KRN_StartTimer(KRN_TIMER *timer);           // -1 when one is registered
int KRN_StopTimer(KRN_TIMER *timer);            // -1 when not the registered one
int KRN_ProcessSignals(uint32_t word);
int KRN_Initialize(void);
int KRN_Uninitialize(void);
int KRN_GetOptimalStackSize(const char *taskName, int16_t hint);
