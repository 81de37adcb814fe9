// The engine's cooperative kernel: tasks as fibers on the engine thread.
//
// A switch from one task to another happens only inside a kernel call (wait,
// yield, a wake-up of a higher task outside a no-switch section, a task end).
// Engine data is shared between tasks without locks; QPOS_Forbid/QPOS_Permit
// make a no-switch section.  The count belongs to the running task: a task
// that waits inside a section keeps its count while the others run and
// switch as usual, and finds it again when it resumes.
//
// Task signals, semaphores, timers and message ports are declared below as
// well; every call here runs on the engine thread, except QPOS_StopKernel.
#pragma once

#include <cstdint>
#include "qpos_list.h"
#include "krn_signal.h"

// ---------------------------------------------------------------- tasks

// Task record: owned by the task's creator; its address is the task's
// identity.  The kernel never reads it.
typedef struct QPOS_TASK {
    int32_t tag;              // free for the owner
} QPOS_TASK;

typedef void (*QPOS_TASK_ENTRY)(void);

// Control block states.
enum {
    QPOS_FIB_NEW = 0,
    QPOS_FIB_RUNNING = 2,
    QPOS_FIB_READY = 3,
    QPOS_FIB_WAITING = 4,
    QPOS_FIB_ENDED = 6
};

typedef struct QPOS_FCB {
    struct QPOS_FCB *next;
    struct QPOS_FCB *prev;
    QPOS_TASK *task;          // null once the task has ended
    const char *name;         // creator's string, not copied
    void *context;            // saved context of a block that is not running
    int16_t priority;         // higher runs first
    int16_t state;            // QPOS_FIB_*
    uint16_t sigWait;
    uint16_t sigRecvd;
    int32_t stackLength;
    uint16_t stackSize;
    uint16_t stackUsed;
    uint8_t *stackBase;       // stays with the slot once set
} QPOS_FCB;

#define QPOS_MAX_FCBS 20

// Kernel state.
extern QPOS_FCB tcbArray[QPOS_MAX_FCBS];
extern int tcbsMaxTasks;
extern QPOS_FCB mainTask;
extern QPOS_FCB *pReadyQ;
extern QPOS_FCB *pWaitQ;
extern QPOS_FCB *g_pCurrFiber;
extern QPOS_TASK *thisTask;
extern int32_t nForbidCount;     // the running task's no-switch count
extern int bStartingUp;
extern int bShuttingDown;
extern int bShutdown;
extern int32_t nRunTimeSlice;
extern uint32_t dwRunTimeStart;
extern uint8_t *ptcbStackHeapStart;
extern uint8_t *ptcbStackHeap;
extern uint32_t tcbStackHeapSize;
extern int bProfileStack;
extern int32_t QPOS_TIME_addition;
extern uint8_t *pMainTaskStack;
extern uint8_t *pMainTaskStackEnd;
extern uint32_t wMainTaskStackSize;

// The engine's first task (start and stop task "kavex_main").
extern QPOS_TASK kavex_task;

// What the start and stop tasks run: kavex_main and kavex_stop unless a
// harness that runs its own tasks on the kernel sets others (null restores
// the engine's own).
typedef void (*QPOS_ENGINE_ENTRY)(void);
void QPOS_SetEngineEntry(QPOS_ENGINE_ENTRY start, QPOS_ENGINE_ENTRY stop);

// Task information record for the task dump; callers pass size >= 288.
#define QPOS_TASK_INFO_SIZE 288
typedef struct QPOS_TASK_INFO {
    int32_t size;             // set by the caller
    int32_t index;            // 0 scheduler block, 1..tcbsMaxTasks control blocks
    char name[32];
    int16_t priority;
    uint16_t sigWait;
    uint16_t sigRecvd;
    uint16_t stackSize;
    uint16_t stackLength;
    uint16_t stackUsed;
    uint8_t reserved[QPOS_TASK_INFO_SIZE - 52];
} QPOS_TASK_INFO;
static_assert(sizeof(QPOS_TASK_INFO) == QPOS_TASK_INFO_SIZE, "task info record size");

// QPOS_RunKernel modes and results.
enum {
    QPOS_RUN_UNTIL_SHUTDOWN = 1,
    QPOS_RUN_UNTIL_IDLE = 2,
    QPOS_RUN_SLICE = 3
};
enum {
    QPOS_STATE_STARTING = 1,
    QPOS_STATE_RUNNING = 5,
    QPOS_STATE_SHUTTING_DOWN = 8,
    QPOS_STATE_SHUTDOWN = 9,
    QPOS_STATE_SLICE_ENDED = 0x10
};

int QPOS_Init(void);
int QPOS_StartKernel(int maxTasks, void *mainStack, uint32_t mainStackSize,
                     void *heap, uint32_t heapSize, int profileStack);
int QPOS_RunKernel(int mode, int sliceMs);
int QPOS_StopKernel(void);
int QPOS_Release(void);
int QPOS_CreateTask(QPOS_TASK *task, const char *name, QPOS_TASK_ENTRY entry,
                    int16_t priority, int16_t stackHint);
QPOS_TASK *QPOS_FindTask(const char *name);
int QPOS_SetTaskPriority(QPOS_TASK *task, int16_t priority);
void QPOS_Forbid(void);
int QPOS_Permit(void);
int QPOS_IsForbid(void);
void QPOS_Yield(void);
int QPOS_GetTaskInfo(QPOS_TASK_INFO *info);
// Another thread reads the task blocks between the two: the lock is given
// between two tasks or while the engine waits. Returns 0 when the engine
// did not let go within waitMs.
int QPOS_LockTaskInfo(uint32_t waitMs);
void QPOS_UnlockTaskInfo(void);
uint32_t QPOS_getms(void);
void QPOS_addms(int32_t ms);
// Holds the engine clock at ms: QPOS_getms() returns ms until the release
// (or until another task yields), from which on the clock runs on from ms.
void QPOS_HoldMs(uint32_t ms);
void QPOS_ReleaseMs(void);
void *getApproxSP(void);
void QPOS_AddTask(void);
void QPOS_Restart(void);
void QPOS_IntDisable(void);
void QPOS_IntEnable(void);

// Kernel pass: turns the kernel signal word into task wake-ups.
void ProcessSignals(int blocking);

// ---------------------------------------------------------------- signals

#define QPOS_SIG_KERNEL 0x8000   // kernel's own wake-ups (delay, semaphores, serial ports)

uint16_t QPOS_WaitSignal(uint16_t mask);
void QPOS_SetSignal(QPOS_TASK *task, uint16_t bits);
uint16_t QPOS_ChangeSignal(uint16_t bits, uint16_t mask);

// ---------------------------------------------------------------- semaphores

typedef struct QPOS_SEMAPHORE {
    int16_t count;            // exclusive nesting depth or number of shared holders
    int16_t waiters;
    LIST_HEADER waitList;     // waiter records, first come first
    QPOS_TASK *owner;         // exclusive owner or null
} QPOS_SEMAPHORE;

void QPOS_InitSemaphore(QPOS_SEMAPHORE *sem);
int QPOS_AttemptSemaphore(QPOS_SEMAPHORE *sem);         // -1 taken, 0 not
int QPOS_AttemptSemaphoreShared(QPOS_SEMAPHORE *sem);   // -1 taken, 0 not
void QPOS_ObtainSemaphore(QPOS_SEMAPHORE *sem);
void QPOS_ObtainSemaphoreShared(QPOS_SEMAPHORE *sem);
void QPOS_ReleaseSemaphore(QPOS_SEMAPHORE *sem);

// ---------------------------------------------------------------- timers

typedef struct QPOS_TIMER {
    LIST_NODE *succ;          // links in timerList
    LIST_NODE *pred;
    int16_t active;
    uint16_t remaining;       // ms left
    uint16_t reload;          // 0 one-shot, else the period in ms
    QPOS_TASK *task;
    uint16_t signal;
} QPOS_TIMER;

extern LIST_HEADER timerList;
extern KRN_TIMER kernel_timer;
extern uint32_t dwLastTick;

void QPOS_InitTimer(QPOS_TIMER *timer, uint16_t ms, uint16_t reload,
                    QPOS_TASK *task, uint16_t signal);
void QPOS_AddTimer(QPOS_TIMER *timer);
void QPOS_RemoveTimer(QPOS_TIMER *timer);
void QPOS_StartTimer(QPOS_TIMER *timer);
void QPOS_StopTimer(QPOS_TIMER *timer);
void QPOS_Delay(uint32_t ms);
void ServiceTimers(void);

// ---------------------------------------------------------------- message ports

struct QPOS_MSG_PORT;

// A message: the two list links, the reply port, then the sender's data.
typedef struct QPOS_MSG {
    LIST_NODE *succ;
    LIST_NODE *pred;
    struct QPOS_MSG_PORT *replyPort;
} QPOS_MSG;

typedef struct QPOS_MSG_PORT {
    uint16_t sigMask;         // set on the owner when a message arrives
    QPOS_TASK *owner;
    LIST_HEADER msgList;
} QPOS_MSG_PORT;

void QPOS_InitPort(QPOS_MSG_PORT *port, uint16_t sigMask, QPOS_TASK *owner);
void QPOS_PutMsg(QPOS_MSG_PORT *port, QPOS_MSG *msg);
QPOS_MSG *QPOS_GetMsg(QPOS_MSG_PORT *port);
QPOS_MSG *QPOS_WaitPort(QPOS_MSG_PORT *port);
void QPOS_ReplyMsg(QPOS_MSG *msg);
