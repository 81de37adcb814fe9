// Native engine threads: real threads owned by a kernel task.  The owner wakes
// the thread (QPOSLIB_THREAD1_Activate); the thread answers with task signals
// that reach the owner through the kernel signal word.
#pragma once

#include <cstdint>
#include <pthread.h>
#include "qpos_list.h"
#include "qpos_kernel.h"

typedef void (*QPOSLIB_THREAD_ENTRY)(void);

typedef struct QPOSLIB_NATIVE_THREAD {
    LIST_NODE node;                 // membership in thread_list
    pthread_t handle;
    pthread_mutex_t activateMutex;
    pthread_mutex_t signalMutex;
    pthread_cond_t cond;            // CLOCK_MONOTONIC
    int16_t activate;
    QPOS_TASK *owner;
    uint16_t pending;               // task signals not yet delivered
    QPOSLIB_THREAD_ENTRY entry;
    int16_t nice;                   // 0..19
    char name[8];
} QPOSLIB_NATIVE_THREAD;

extern LIST_HEADER thread_list;

int QPOSLIB_THREAD1_Init(void);
int QPOSLIB_THREAD1_Create(QPOSLIB_NATIVE_THREAD *t, QPOS_TASK *owner,
                           QPOSLIB_THREAD_ENTRY entry, int nice,
                           uint32_t stackSize, const char *name);
int QPOSLIB_THREAD1_Wait(QPOSLIB_NATIVE_THREAD *t);
int QPOSLIB_THREAD1_Activate(QPOSLIB_NATIVE_THREAD *t);
int QPOSLIB_THREAD1_SignalTask(QPOSLIB_NATIVE_THREAD *t, uint16_t signals);
int QPOSLIB_THREAD1_KernelHandler(void);
int QPOSLIB_THREAD1_Deinit(void);
int QPOSLIB_THREAD1_MutexInit(pthread_mutex_t *m);
int QPOSLIB_THREAD1_MutexDeinit(pthread_mutex_t *m);
int QPOSLIB_THREAD1_MutexLock(pthread_mutex_t *m);
int QPOSLIB_THREAD1_MutexUnlock(pthread_mutex_t *m);
void *ThreadStartFunction(void *record);

// Sets the nice value of the calling thread only (kernel thread id).  A value
// the system refuses is traced; the caller goes on.  Returns 0 or -1.
int KRN_SetThreadNice(int nice, const char *who);
