// Cooperative kernel: task blocks, ready and wait queues, the scheduler loop,
// no-switch sections and the stack switch.
//
// The switch is built on ucontext.  qt_block() records a continuation, swaps
// to the target's context and runs the continuation on the target's stack
// before the target resumes; the continuation files the block just left
// (ready, waiting or ended).  Under AddressSanitizer every switch carries the
// fiber annotations.
#include "qpos_kernel.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <ucontext.h>

#include "krn_signal.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qpos_fiber.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define QPOS_FIBER_ASAN 1
#endif

// A slot counts as taken once stackBase is set. It keeps that stack after its task ends, so
// FIB_Create can start a task of the same name and stack size in it again.
QPOS_FCB tcbArray[QPOS_MAX_FCBS];
int tcbsMaxTasks = 0;
QPOS_FCB mainTask;
QPOS_FCB *pReadyQ = nullptr;
QPOS_FCB *pWaitQ = nullptr;
QPOS_FCB *g_pCurrFiber = nullptr;
QPOS_TASK *thisTask = nullptr;
int32_t nForbidCount = 0;
int bStartingUp = 0;
int bShuttingDown = 0;
int bShutdown = 0;
// 0 means no time limit and a positive value is the slice in ms. FIB_Yield sets it to -1 once the
// slice is used up, which makes QPOS_RunKernel leave its loop.
int32_t nRunTimeSlice = 0;
uint32_t dwRunTimeStart = 0;
uint8_t *ptcbStackHeapStart = nullptr;
uint8_t *ptcbStackHeap = nullptr;
uint32_t tcbStackHeapSize = 0;
int bProfileStack = 0;
int32_t QPOS_TIME_addition = 0;
uint8_t *pMainTaskStack = nullptr;
uint8_t *pMainTaskStackEnd = nullptr;
uint32_t wMainTaskStackSize = 0;
QPOS_TASK kavex_task;

// The engine clock held by a task (QPOS_HoldMs) stands at dwClockHeldMs.
static int bClockHeld = 0;
static uint32_t dwClockHeldMs = 0;
static QPOS_TASK *pClockHolder = nullptr;

// The engine thread changes the task blocks only while it holds the task
// lock: inside the kernel calls, let go while it waits for signals, between
// two tasks when another thread asks for the task list, and on return.
namespace {

pthread_mutex_t s_taskLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t s_askLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_askDone = PTHREAD_COND_INITIALIZER;
// Threads that want the task list and have not finished with it. Changed under s_askLock; atomic
// so the engine thread can test it between two tasks without taking that lock.
std::atomic<int> s_asking{0};
// Nesting depth per thread; only the outermost level touches s_taskLock. All tasks run on the
// engine thread and so share one count.
thread_local int t_taskLockDepth = 0;

void task_lock(void)
{
    if (t_taskLockDepth++ == 0)
        pthread_mutex_lock(&s_taskLock);
}

void task_unlock(void)
{
    if (--t_taskLockDepth == 0)
        pthread_mutex_unlock(&s_taskLock);
}

void asked_done(void)
{
    // The count drops under s_askLock, so the engine thread cannot miss the broadcast between
    // testing s_asking and starting to wait.
    pthread_mutex_lock(&s_askLock);
    s_asking--;
    pthread_cond_broadcast(&s_askDone);
    pthread_mutex_unlock(&s_askLock);
}

// Between two tasks: a thread that asks for the task list reads it now.
void task_let_readers_in(void)
{
    // Depth 1 means only QPOS_RunKernel's own lock is held, so one unlock really frees the mutex.
    if (s_asking.load() == 0 || t_taskLockDepth != 1)
        return;
    // The mutex must be free before the wait, or the asking thread could never get it. Waiting for
    // s_asking to reach 0 keeps the engine from taking the mutex back before the asker has woken
    // up.
    pthread_mutex_unlock(&s_taskLock);
    pthread_mutex_lock(&s_askLock);
    while (s_asking.load() > 0)
        pthread_cond_wait(&s_askDone, &s_askLock);
    pthread_mutex_unlock(&s_askLock);
    pthread_mutex_lock(&s_taskLock);
}

// Lets go of the task lock while the engine thread waits.
struct TaskLockFree {
    // Depth at the time of the wait. In a blocking pass it is 2 (QPOS_RunKernel and
    // ProcessSignals); the mutex is freed once, and the destructor locks it once and puts the 2
    // back.
    int depth;
    TaskLockFree() : depth(t_taskLockDepth)
    {
        if (depth)
            pthread_mutex_unlock(&s_taskLock);
        t_taskLockDepth = 0;
    }
    ~TaskLockFree()
    {
        if (depth)
            pthread_mutex_lock(&s_taskLock);
        t_taskLockDepth = depth;
    }
};

struct TaskLock {
    TaskLock() { task_lock(); }
    ~TaskLock() { task_unlock(); }
};

}  // namespace

int QPOS_LockTaskInfo(uint32_t waitMs)
{
    // A thread that already holds the lock only nests. Asking again would make it wait for itself.
    if (t_taskLockDepth > 0) {
        t_taskLockDepth++;
        return 1;
    }
    // The ask is announced before the lock attempt, so a busy engine thread sees it between two
    // tasks and lets go.
    pthread_mutex_lock(&s_askLock);
    s_asking++;
    pthread_mutex_unlock(&s_askLock);
    struct timespec until;
    // pthread_mutex_timedlock takes an absolute CLOCK_REALTIME time, not a duration.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += (time_t)(waitMs / 1000u);
    until.tv_nsec += (long)(waitMs % 1000u) * 1000000L;
    // Carry into the seconds, as tv_nsec must stay below 1000000000. With waitMs 1500 at 700000000
    // ns, the sum is 1 s and 1200000000 ns, which becomes 2 s and 200000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    int rc;
    while ((rc = pthread_mutex_timedlock(&s_taskLock, &until)) == EINTR) {
    }
    if (rc != 0) {
        // The ask is withdrawn on a timeout too; otherwise task_let_readers_in would wait for this
        // thread forever.
        asked_done();
        return 0;
    }
    t_taskLockDepth = 1;
    return 1;
}

void QPOS_UnlockTaskInfo(void)
{
    if (t_taskLockDepth <= 0)
        return;
    if (--t_taskLockDepth > 0)
        return;
    // Only the outermost unlock frees the mutex and ends the ask, after which the engine thread
    // may go on.
    pthread_mutex_unlock(&s_taskLock);
    asked_done();
}

namespace {

const uint8_t kStackFill = 0xA5;
const int kMainIdx = QPOS_MAX_FCBS;
const char kMainName[] = "Non-Fiber Host Main Task";

ucontext_t s_ctx[QPOS_MAX_FCBS + 1];   // the last one is the scheduler's
// swapcontext has to save somewhere even when the running task is over. What lands here is never
// resumed.
ucontext_t s_deadCtx;                  // where an ended task's context goes
QPOS_TASK_ENTRY s_entry[QPOS_MAX_FCBS];
// No-switch count of each block while it is not running: a task that waits
// inside a section takes its count along, and gets it back when it resumes,
// so the tasks that run meanwhile switch as usual.
int32_t s_forbid[QPOS_MAX_FCBS + 1];

// A continuation runs after the switch, on the new block's stack. By then the context of the block
// it files is saved and its stack is no longer in use.
typedef void (*QT_CONT)(QPOS_FCB *left, QPOS_FCB **queue);
QT_CONT s_cont = nullptr;
QPOS_FCB *s_contLeft = nullptr;
QPOS_FCB **s_contQueue = nullptr;

#ifdef QPOS_FIBER_ASAN
void *s_fakeStack[QPOS_MAX_FCBS + 1];
const void *s_stackBottom[QPOS_MAX_FCBS + 1];
size_t s_stackSize[QPOS_MAX_FCBS + 1];
#endif

// The block must be mainTask or an element of tcbArray, as the index is a plain pointer
// difference.
int blk_index(const QPOS_FCB *b)
{
    return b == &mainTask ? kMainIdx : (int)(b - tcbArray);
}

// Must be the first thing done on a stack just switched to, whether it is resumed in qt_block or
// entered for the first time in fib_trampoline.
void run_continuation(void)
{
#ifdef QPOS_FIBER_ASAN
    const void *bottom = nullptr;
    size_t size = 0;
    int self = blk_index(g_pCurrFiber);
    // Reports the bounds of the stack just left. They are kept for the switch back; for the
    // scheduler this is the only source, since build_context sets bounds for task stacks only.
    __sanitizer_finish_switch_fiber(s_fakeStack[self], &bottom, &size);
    if (s_contLeft) {
        int left = blk_index(s_contLeft);
        s_stackBottom[left] = bottom;
        s_stackSize[left] = size;
    }
#endif
    QT_CONT cont = s_cont;
    // Cleared before the call so that one switch files its block only once.
    s_cont = nullptr;
    if (cont)
        cont(s_contLeft, s_contQueue);
}

// Saves the running context in `from` (or drops it when `from` has ended),
// switches to `to` and runs `cont` there before `to` resumes.
void qt_block(QT_CONT cont, QPOS_FCB *from, QPOS_FCB **queue, QPOS_FCB *to, bool ended)
{
    s_cont = cont;
    s_contLeft = from;
    s_contQueue = queue;
    int toIdx = blk_index(to);
    // The no-switch count travels with its block: the leaving one stores its count and the target
    // gets its own back. An ended block has nothing to store.
    if (!ended)
        s_forbid[blk_index(from)] = nForbidCount;
    nForbidCount = s_forbid[toIdx];
#ifdef QPOS_FIBER_ASAN
    int fromIdx = blk_index(from);
    // A null save slot tells AddressSanitizer that the fiber is gone and its fake stack can be
    // released.
    __sanitizer_start_switch_fiber(ended ? nullptr : &s_fakeStack[fromIdx],
                                   s_stackBottom[toIdx], s_stackSize[toIdx]);
#endif
    ucontext_t *save = ended ? &s_deadCtx : static_cast<ucontext_t *>(from->context);
    // Returns only when a later switch resumes `from`. The continuation run next is therefore the
    // one of that later switch, not the `cont` passed in here.
    swapcontext(save, &s_ctx[toIdx]);
    run_continuation();
}

// Continuations.
void FIB_BlockMain(QPOS_FCB *left, QPOS_FCB **)
{
    left->state = QPOS_FIB_READY;
    FIB_PutQueue(&pReadyQ, left);
}

void FIB_BlockFiber(QPOS_FCB *left, QPOS_FCB **queue)
{
    // The address of the queue decides the state: &pReadyQ means a yield, another queue means a
    // wait.
    left->state = queue == &pReadyQ ? QPOS_FIB_READY : QPOS_FIB_WAITING;
    FIB_PutQueue(queue, left);
}

// Stacks grow down, so the untouched fill lies at the low end. With a length of 8192 and 6000 fill
// bytes left, the result is 2192.
uint16_t stack_used(const QPOS_FCB *b)
{
    int32_t untouched = 0;
    while (untouched < b->stackLength && b->stackBase[untouched] == kStackFill)
        ++untouched;
    return (uint16_t)(b->stackLength - untouched);
}

// Does not give the stack back: stackBase, stackLength and name stay for reuse by FIB_Create.
// Clearing task keeps searches by task record from finding the ended block.
void FIB_HeapFree(QPOS_FCB *b)
{
    b->state = QPOS_FIB_ENDED;
    b->task = nullptr;
    if (bProfileStack && b->stackBase)
        b->stackUsed = stack_used(b);
}

void FIB_PurgeFiber(QPOS_FCB *left, QPOS_FCB **)
{
    FIB_HeapFree(left);
}

void FIB_Kill(void);

// The entry may simply return. FIB_Kill then switches away for good; the context has no uc_link,
// so running off its end would end the thread.
void FIB_StartFiber(QPOS_FCB *b, QPOS_TASK_ENTRY entry)
{
    KRN_TraceF("FIB_StartFiber start %s\n", b->name ? b->name : "");
    if (entry)
        entry();
    KRN_TraceF("FIB_StartFiber kill %s\n", b->name ? b->name : "");
    FIB_Kill();
}

void fib_trampoline(void)
{
    run_continuation();
    // makecontext passes no argument, so the block finds itself through g_pCurrFiber, which each
    // switch sets beforehand.
    QPOS_FCB *self = g_pCurrFiber;
    FIB_StartFiber(self, s_entry[blk_index(self)]);
}

// Builds the initial context: the first switch to the block enters
// FIB_StartFiber with the block and its entry.
void build_context(QPOS_FCB *b)
{
    int idx = blk_index(b);
    // Rounds the stack start up to a multiple of 16; a base ending in 4 moves up by 12 bytes. The
    // end stays put, so the usable size shrinks by the same amount.
    uintptr_t start = ((uintptr_t)b->stackBase + 15u) & ~(uintptr_t)15u;
    uintptr_t end = (uintptr_t)b->stackBase + (uintptr_t)b->stackLength;
#ifdef QPOS_FIBER_ASAN
    // A reused slot can still carry poison marks from the frames of the task that ended in it.
    ASAN_UNPOISON_MEMORY_REGION(b->stackBase, (size_t)b->stackLength);
    s_fakeStack[idx] = nullptr;
    s_stackBottom[idx] = (const void *)start;
    s_stackSize[idx] = (size_t)(end - start);
#endif
    // makecontext only alters a context that getcontext has filled in, so this call must come
    // first.
    getcontext(&s_ctx[idx]);
    s_ctx[idx].uc_stack.ss_sp = (void *)start;
    s_ctx[idx].uc_stack.ss_size = (size_t)(end - start);
    s_ctx[idx].uc_link = nullptr;
    makecontext(&s_ctx[idx], fib_trampoline, 0);
    b->context = &s_ctx[idx];
    // A reused slot may hold the count its former task saved at its last switch.
    s_forbid[idx] = 0;
}

// Clears the whole scheduler block, stack fields included, so QPOS_Init has to run before
// QPOS_StartKernel sets them.
void FIB_Init(void)
{
    memset(&mainTask, 0, sizeof mainTask);
    mainTask.name = kMainName;
    mainTask.priority = 0;
    mainTask.context = &s_ctx[kMainIdx];
    s_forbid[kMainIdx] = 0;
}

// Forgets every task block and starts the stack heap afresh, so no task may still be in use. The
// count is held to 0..QPOS_MAX_FCBS: 25 becomes 20, -1 becomes 0.
void FIB_HeapInit(int count, uint8_t *heap, uint32_t size)
{
    memset(tcbArray, 0, sizeof tcbArray);
    memset(s_entry, 0, sizeof s_entry);
    tcbsMaxTasks = count < 0 ? 0 : (count > QPOS_MAX_FCBS ? QPOS_MAX_FCBS : count);
    ptcbStackHeapStart = heap;
    ptcbStackHeap = heap;
    tcbStackHeapSize = heap ? size : 0;
}

// A new block with a stack of `size` bytes from the heap, or null.
QPOS_FCB *FIB_HeapAlloc(int32_t size)
{
    QPOS_FCB *b = nullptr;
    for (int i = 0; i < tcbsMaxTasks; ++i) {
        if (!tcbArray[i].stackBase) {
            b = &tcbArray[i];
            break;
        }
    }
    if (!b) {
        KRN_Trace("\nERROR: FIB_HeapAlloc: no free FIBs, task limit exceeded!!!\n\n");
        return nullptr;
    }
    uint32_t used = (uint32_t)(ptcbStackHeap - ptcbStackHeapStart);
    // Comparing with the space left avoids an overflow in a sum. With a heap of 65536 and 61440
    // used, 4096 bytes remain and a request for 8192 is refused.
    if (!ptcbStackHeapStart || size <= 0 || tcbStackHeapSize - used < (uint32_t)size) {
        KRN_Trace("\nERROR: FIB_HeapAlloc: stack heap space exceeded!!!\n\n");
        return nullptr;
    }
    memset(b, 0, sizeof *b);
    b->stackBase = ptcbStackHeap;
    b->stackLength = size;
    // Stacks are cut off the heap one after another and none is returned singly; only FIB_HeapInit
    // starts over.
    ptcbStackHeap += size;
#ifdef QPOS_FIBER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(b->stackBase, (size_t)size);
#endif
    if (bProfileStack)
        memset(b->stackBase, kStackFill, (size_t)size);
    return b;
}

// Prepares a block and files it as ready without switching to it; the task first runs when a later
// switch picks it. Returns -1 when no slot or stack space is left.
int FIB_Create(QPOS_TASK *task, const char *name, QPOS_TASK_ENTRY entry, int16_t priority,
               int16_t hint)
{
    if (tcbsMaxTasks <= 0) {
        KRN_Trace("\nERROR: FIB_HeapAlloc: no free FIBs, task limit exceeded!!!\n\n");
        return -1;
    }
    int32_t size = KRN_GetOptimalStackSize(name, hint);
    // Without a size from KRN_GetOptimalStackSize each task gets an equal share: a heap of 200000
    // bytes for 20 tasks gives 10000. The next step rounds down to a multiple of 4.
    if (size <= 0)
        size = (int32_t)(tcbStackHeapSize / (uint32_t)tcbsMaxTasks);
    size &= ~3;

    QPOS_FCB *b = nullptr;
    // An ended task of the same name and size lends its slot, so restarting a task takes no new
    // heap. The stop task can thus take over the slot of the ended start task, as both are called
    // "kavex_main". The stack is not filled again, so its measured use spans all runs.
    for (int i = 0; i < tcbsMaxTasks; ++i) {
        QPOS_FCB *c = &tcbArray[i];
        if (c->stackBase && c->state == QPOS_FIB_ENDED && c->stackLength == size && c->name &&
            name && strcmp(c->name, name) == 0) {
            b = c;
            break;
        }
    }
    if (!b) {
        b = FIB_HeapAlloc(size);
        if (!b)
            return -1;
        b->name = name;
        b->stackUsed = 0;
    }
    b->priority = priority;
    b->stackSize = (uint16_t)size;
    b->state = QPOS_FIB_READY;
    b->sigWait = 0;
    b->sigRecvd = 0;
    b->next = b->prev = nullptr;
    s_entry[blk_index(b)] = entry;
    build_context(b);
    FIB_PutQueue(&pReadyQ, b);
    b->task = task;
    return 0;
}

// Ends the running task and never returns. It hands over directly to the first ready block, which
// may be another task rather than the scheduler.
void FIB_Kill(void)
{
    QPOS_FCB *cur = g_pCurrFiber;
    QPOS_FCB *next = FIB_GetQueue(&pReadyQ, nullptr);
    if (!next)
        next = &mainTask;   // the scheduler stands in the ready queue whenever a task runs
    next->state = QPOS_FIB_RUNNING;
    g_pCurrFiber = next;
    thisTask = next->task;
    qt_block(FIB_PurgeFiber, cur, nullptr, next, true);
}

// Ends every block of the queue without resuming it: code after its last kernel call does not run,
// nor do destructors on its stack. The scheduler's block is only unlinked.
void FIB_DeleteQueue(QPOS_FCB **queue)
{
    QPOS_FCB *b;
    while ((b = FIB_GetQueue(queue, nullptr)) != nullptr) {
        if (b != &mainTask)
            FIB_HeapFree(b);
    }
}

QPOS_ENGINE_ENTRY s_engineStart = nullptr;
QPOS_ENGINE_ENTRY s_engineStop = nullptr;

void kavex_main_wrapper(void)
{
    bShutdown = 0;
    // Stays 1 until the start function returns, even if that function waits meanwhile. Until then
    // QPOS_RunKernel reports starting and a stop task does nothing.
    bStartingUp = 1;
    if (s_engineStart)
        s_engineStart();
    else
        kavex_main();
    bStartingUp = 0;
}

void kavex_stop_wrapper(void)
{
    if (bShuttingDown || bStartingUp)
        return;
    bShuttingDown = 1;
    if (s_engineStop)
        s_engineStop();
    else
        kavex_stop();
    // Ends the loop of QPOS_RunKernel once the scheduler gets control back; tasks ahead of it in
    // the ready queue still run before that.
    bShutdown = 1;
    bShuttingDown = 0;
}

// Applies to task creation only; QPOS_SetTaskPriority stores its value as given. A value not in
// the list becomes 39, so "kavex_main", created with 80, runs at 39.
int16_t map_priority(int16_t p)
{
    switch (p) {
    case 10: case 20: case 30: case 39: case 50: case 60: case 70:
        return p;
    default:
        return 39;
    }
}

// Bytes of the scheduler's stack in use: from the first byte that no longer
// holds the fill up to the stack's end.
uint16_t main_stack_used(void)
{
    if (!pMainTaskStack || pMainTaskStackEnd <= pMainTaskStack)
        return 0;
    uint8_t *p = pMainTaskStack;
    while (p < pMainTaskStackEnd && *p == kStackFill)
        ++p;
    if (p >= pMainTaskStackEnd)
        return 0;
    return (uint16_t)(pMainTaskStackEnd - (p + 1));
}

__attribute__((noinline)) void fill_main_stack(void)
{
    uint8_t *start = pMainTaskStack;
    uint8_t *end = pMainTaskStackEnd;
    uint8_t *sp = (uint8_t *)getApproxSP();
    // A region that holds the running stack is filled only well below the
    // frames in use (the fill itself runs there too).
    if (sp > start && sp <= end + 0x10000)
        end = sp - 4096 > start ? (sp - 4096 < end ? sp - 4096 : end) : start;
#ifdef QPOS_FIBER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(start, (size_t)(end - start));
#endif
    if (end > start)
        memset(start, kStackFill, (size_t)(end - start));
}

} // namespace

void QPOS_SetEngineEntry(QPOS_ENGINE_ENTRY start, QPOS_ENGINE_ENTRY stop)
{
    // Read when the start or stop task runs, so a harness must set them before that.
    s_engineStart = start;
    s_engineStop = stop;
}

// ---------------------------------------------------------------- queues

QPOS_FCB *FIB_GetQueue(QPOS_FCB **queue, QPOS_FCB *block)
{
    if (!queue || !*queue)
        return nullptr;
    QPOS_FCB *b = *queue;
    if (block) {
        while (b && b != block)
            b = b->next;
        if (!b)
            return nullptr;
    }
    if (b->prev)
        b->prev->next = b->next;
    else
        *queue = b->next;
    if (b->next)
        b->next->prev = b->prev;
    b->next = b->prev = nullptr;
    return b;
}

void FIB_PutQueue(QPOS_FCB **queue, QPOS_FCB *block)
{
    if (!queue || !block)
        return;
    QPOS_FCB *prev = nullptr;
    QPOS_FCB *x = *queue;
    // Keeps the queue sorted by falling priority, with a newcomer behind its equals so that they
    // take turns. Putting 39 into 70, 39, 39, 0 places it just before the 0.
    while (x && x->priority >= block->priority) {
        prev = x;
        x = x->next;
    }
    block->prev = prev;
    block->next = x;
    if (prev)
        prev->next = block;
    else
        *queue = block;
    if (x)
        x->prev = block;
}

QPOS_FCB *FIB_FindQueue(QPOS_FCB *queue, QPOS_TASK *task)
{
    // The scheduler's block and ended blocks have a null task, so null must not match.
    if (!task)
        return nullptr;
    for (QPOS_FCB *b = queue; b; b = b->next) {
        if (b->task == task)
            return b;
    }
    return nullptr;
}

int FIB_IsQueueEmpty(QPOS_FCB *queue)
{
    return queue == nullptr ? 1 : 0;
}

int FIB_InTask(void)
{
    return g_pCurrFiber && g_pCurrFiber != &mainTask ? 1 : 0;
}

// Files the running block in `target` (ready or waiting) and switches to the next ready one. The
// running block is not in the queue during the choice, so a yielding task of priority 70 gives way
// even to a ready one of 20. With an empty ready queue it returns without switching or filing.
void FIB_Yield(QPOS_FCB **target)
{
    QPOS_FCB *next = nullptr;
    if (nRunTimeSlice != 0) {
        if (nRunTimeSlice < 0 ||
            (uint32_t)(QPOS_getms() - dwRunTimeStart) >= (uint32_t)nRunTimeSlice) {
            nRunTimeSlice = -1;
            // Once the slice is over the scheduler is taken out of turn, past tasks of higher
            // priority, so that QPOS_RunKernel can return to its caller.
            next = FIB_GetQueue(&pReadyQ, &mainTask);
        }
    }
    if (!next)
        next = FIB_GetQueue(&pReadyQ, nullptr);
    if (!next)
        return;
    QPOS_FCB *cur = g_pCurrFiber;
    next->state = QPOS_FIB_RUNNING;
    g_pCurrFiber = next;
    thisTask = next->task;
    qt_block(FIB_BlockFiber, cur, target, next, false);
}

// ---------------------------------------------------------------- kernel

int QPOS_Init(void)
{
    TaskLock lock;
    // A clock still held from before is released first, so it runs on from the held time.
    QPOS_ReleaseMs();
    pReadyQ = nullptr;
    pWaitQ = nullptr;
    g_pCurrFiber = nullptr;
    thisTask = nullptr;
    nForbidCount = 0;
    bStartingUp = 1;
    bShuttingDown = 0;
    bShutdown = 0;
    nRunTimeSlice = 0;
    _QPOS_Init();
    KRN_Initialize();
    FIB_Init();
    KRN_StopTimer(&kernel_timer);
    LIST_NewList(&timerList);
    InitializeSerialPorts();
    return 0;
}

int QPOS_StartKernel(int maxTasks, void *mainStack, uint32_t mainStackSize, void *heap,
                     uint32_t heapSize, int profileStack)
{
    TaskLock lock;
    bProfileStack = profileStack;
    pMainTaskStack = static_cast<uint8_t *>(mainStack);
    wMainTaskStackSize = mainStackSize;
    pMainTaskStackEnd = pMainTaskStack ? pMainTaskStack + mainStackSize : nullptr;
    mainTask.stackBase = pMainTaskStack;
    mainTask.stackLength = (int32_t)mainStackSize;
    mainTask.stackSize = (uint16_t)mainStackSize;
    if (bProfileStack && pMainTaskStack)
        fill_main_stack();
    KRN_TraceF("INFO: QPOS_StartKernel(, %p, %u, %p, %lu) statckEnd=%p\n", mainStack,
               (unsigned)mainStackSize, heap, (unsigned long)heapSize,
               (void *)pMainTaskStackEnd);
    if (maxTasks > 0 && heap && heapSize) {
        FIB_HeapInit(maxTasks, static_cast<uint8_t *>(heap), heapSize);
        // Only queues the start task; it runs once QPOS_RunKernel is called.
        QPOS_CreateTask(&kavex_task, "kavex_main", kavex_main_wrapper, 80, 0);
        return 0;
    }
    KRN_Trace("\nERROR: Invalid QPOS_StartKernel() parameters\n");
    return -1;
}

int QPOS_RunKernel(int mode, int sliceMs)
{
    // After a shutdown nothing runs any more until QPOS_Init clears the flag.
    if (bShutdown)
        return QPOS_STATE_SHUTDOWN;
    TaskLock lock;
    if (mode == QPOS_RUN_SLICE) {
        nRunTimeSlice = sliceMs;
        dwRunTimeStart = QPOS_getms();
    } else {
        nRunTimeSlice = 0;
    }
    // While the scheduler is the current block FIB_InTask() is 0, so QPOS_Yield and priority
    // changes made from this loop do not switch.
    g_pCurrFiber = &mainTask;
    mainTask.state = QPOS_FIB_RUNNING;
    thisTask = nullptr;

    while (!bShutdown) {
        task_let_readers_in();
        // Timers and signals are handled before each choice, so tasks they wake compete in it. If
        // nothing is ready, only QPOS_RUN_UNTIL_SHUTDOWN sleeps for a signal; the other modes
        // return to the caller.
        ProcessSignals(0);
        if (FIB_IsQueueEmpty(pReadyQ)) {
            if (mode == QPOS_RUN_UNTIL_SHUTDOWN)
                ProcessSignals(1);
            else
                break;
        }
        QPOS_FCB *next = FIB_GetQueue(&pReadyQ, nullptr);
        if (next) {
            mainTask.state = QPOS_FIB_READY;
            next->state = QPOS_FIB_RUNNING;
            g_pCurrFiber = next;
            thisTask = next->task;
            // Comes back when some task's yield, wait or end picks the scheduler's block; several
            // tasks may have run in between.
            qt_block(FIB_BlockMain, &mainTask, nullptr, next, false);
        }
        if (nRunTimeSlice < 0)
            break;
    }

    if (bShutdown) {
        if (pWaitQ) {
            KRN_Trace("\nWARNING: some fibers still waiting after shutdown:\n");
            for (QPOS_FCB *b = pWaitQ; b; b = b->next)
                KRN_TraceF("  sigWait:%04x sigRecvd:%04x  [%s]\n", (unsigned)b->sigWait,
                           (unsigned)b->sigRecvd, b->name ? b->name : "");
            KRN_Trace("\n");
        }
        // The waiting tasks are listed above before the queues are emptied, as the queue links are
        // lost here.
        FIB_DeleteQueue(&pReadyQ);
        FIB_DeleteQueue(&pWaitQ);
        if (bProfileStack)
            mainTask.stackUsed = main_stack_used();
        mainTask.state = QPOS_FIB_ENDED;
        pReadyQ = nullptr;
        pWaitQ = nullptr;
        bShuttingDown = 0;
    } else {
        mainTask.state = QPOS_FIB_READY;
    }
    thisTask = mainTask.task;
    g_pCurrFiber = nullptr;

    int result;
    if (bShutdown)
        result = QPOS_STATE_SHUTDOWN;
    else if (bShuttingDown)
        result = QPOS_STATE_SHUTTING_DOWN;
    else if (bStartingUp)
        result = QPOS_STATE_STARTING;
    else
        result = QPOS_STATE_RUNNING;
    if (nRunTimeSlice < 0)
        result += QPOS_STATE_SLICE_ENDED;
    return result;
}

int QPOS_StopKernel(void)
{
    // Only raises a signal, which is why other threads may call it. The stop task is created
    // later, when ProcessSignals sees the bit on the engine thread.
    KRN_SetSignal(KRN_SIG_STOP);
    return 0;
}

int QPOS_Release(void)
{
    TaskLock lock;
    KRN_Uninitialize();
    // Clears the task blocks and forgets the stack heap; the memory itself stays with whoever
    // passed it to QPOS_StartKernel.
    FIB_HeapInit(0, nullptr, 0);
    return 0;
}

int QPOS_CreateTask(QPOS_TASK *task, const char *name, QPOS_TASK_ENTRY entry,
                    int16_t priority, int16_t stackHint)
{
    return FIB_Create(task, name, entry, map_priority(priority), stackHint);
}

QPOS_TASK *QPOS_FindTask(const char *name)
{
    if (!name)
        return g_pCurrFiber ? g_pCurrFiber->task : nullptr;
    for (int i = 0; i < tcbsMaxTasks; ++i) {
        QPOS_FCB *b = &tcbArray[i];
        // States 1 to 5 leave out unused slots (0) and ended tasks (6), whose names are still in
        // place.
        if (b->state >= 1 && b->state <= 5 && b->name && strcmp(b->name, name) == 0)
            return b->task;
    }
    return nullptr;
}

// Returns the former priority, or -1 for a null or unknown task. It may switch tasks before
// returning, unless called in a no-switch section or outside a task.
int QPOS_SetTaskPriority(QPOS_TASK *task, int16_t priority)
{
    if (!task)
        return -1;
    QPOS_FCB *cur = g_pCurrFiber;
    if (cur && cur->task == task) {
        int16_t old = cur->priority;
        cur->priority = priority;
        if (priority < old && nForbidCount == 0 && FIB_InTask()) {
            ProcessSignals(0);
            FIB_Yield(&pReadyQ);
        }
        return old;
    }
    QPOS_FCB *b = FIB_FindQueue(pReadyQ, task);
    if (b) {
        int16_t old = b->priority;
        b->priority = priority;
        // The queue is sorted on insertion only, so the block is taken out and put back to find
        // its new place.
        FIB_GetQueue(&pReadyQ, b);
        FIB_PutQueue(&pReadyQ, b);
        if (cur && priority > cur->priority && nForbidCount == 0 && FIB_InTask()) {
            ProcessSignals(0);
            FIB_Yield(&pReadyQ);
        }
        return old;
    }
    b = FIB_FindQueue(pWaitQ, task);
    if (b) {
        int16_t old = b->priority;
        // The block keeps its place in the wait queue; the new value counts when it is next put
        // into a queue.
        b->priority = priority;
        return old;
    }
    return -1;
}

void QPOS_Forbid(void)
{
    ++nForbidCount;
}

// Never goes below 0, so a surplus call does nothing. It does not switch either: a higher task
// that became ready during the section runs at a later kernel call.
int QPOS_Permit(void)
{
    if (nForbidCount > 0)
        --nForbidCount;
    return nForbidCount;
}

int QPOS_IsForbid(void)
{
    return nForbidCount > 0 ? 1 : 0;
}

void QPOS_Yield(void)
{
    if (nForbidCount > 0 || !FIB_InTask())
        return;
    // A task that yields while another holds the clock waits for time to
    // pass: the clock runs again, or the holder, behind it, would never run.
    if (bClockHeld && thisTask != pClockHolder)
        QPOS_ReleaseMs();
    // Tasks whose signals or timers are due enter the ready queue first and can be chosen by this
    // very yield.
    ProcessSignals(0);
    FIB_Yield(&pReadyQ);
}

// Returns the state of the block, -1 for an index with no stack behind it, or -2 for a record that
// is too small. Index 0 is the scheduler and index n is tcbArray[n - 1].
int QPOS_GetTaskInfo(QPOS_TASK_INFO *info)
{
    if (!info || info->size < QPOS_TASK_INFO_SIZE)
        return -2;
    if (info->size > QPOS_TASK_INFO_SIZE)
        info->size = QPOS_TASK_INFO_SIZE;
    int32_t idx = info->index;
    if (idx < 0 || idx > tcbsMaxTasks || !ptcbStackHeapStart)
        return -1;
    QPOS_FCB *b = idx == 0 ? &mainTask : &tcbArray[idx - 1];
    if (!b->stackBase)
        return -1;
    memset(info->name, 0, sizeof info->name);
    if (!b->name)
        KRN_Trace("\nERROR: Invalid FCB name found.  Fiber stack has likely overflowed.\n\n");
    else
        strncpy(info->name, b->name, sizeof info->name - 1);
    info->priority = b->priority;
    info->sigWait = b->sigWait;
    info->sigRecvd = b->sigRecvd;
    info->stackSize = b->stackSize;
    info->stackLength = (uint16_t)b->stackLength;
    uint16_t used = b->stackUsed;
    // stackUsed is filled in when a block ends; for a live one the fill is measured now, if
    // profiling is on.
    if (used == 0 && bProfileStack) {
        if (b == &mainTask) {
            used = main_stack_used();
        } else {
            used = stack_used(b);
            if (b->stackLength - used < 16)
                KRN_Trace("\nERROR: Fiber stack is either very close to overflowing or may "
                          "have already overflowed.\n\n");
        }
    }
    info->stackUsed = used;
    return b->state;
}


uint32_t QPOS_getms(void)
{
    if (bClockHeld)
        return dwClockHeldMs;
    return (uint32_t)(KRN_GetTime() + (uint32_t)QPOS_TIME_addition);
}

void QPOS_addms(int32_t ms)
{
    // Unsigned arithmetic lets the sum wrap. A held clock ignores the addition, so the held value
    // is moved as well.
    QPOS_TIME_addition = (int32_t)((uint32_t)QPOS_TIME_addition + (uint32_t)ms);
    if (bClockHeld)
        dwClockHeldMs += (uint32_t)ms;
}

void QPOS_HoldMs(uint32_t ms)
{
    dwClockHeldMs = ms;
    bClockHeld = 1;
    // Null when no task is running; the first task that yields then releases the clock.
    pClockHolder = thisTask;
}

void QPOS_ReleaseMs(void)
{
    if (!bClockHeld)
        return;
    bClockHeld = 0;
    // Chooses the addition so the clock goes on from the held value: held at 5000 with
    // KRN_GetTime() at 4200 gives 800, and the next reading starts at 5000.
    QPOS_TIME_addition = (int32_t)(dwClockHeldMs - KRN_GetTime());
}

// Must not be inlined: the address is that of its own frame, just below the caller's.
__attribute__((noinline)) void *getApproxSP(void)
{
    return __builtin_frame_address(0);
}

void QPOS_AddTask(void) {}
void QPOS_Restart(void) {}
void QPOS_IntDisable(void) {}
void QPOS_IntEnable(void) {}

void ProcessSignals(int blocking)
{
    TaskLock lock;
    // The services below may wake tasks. The section keeps such a wake-up from switching away in
    // the middle of the pass.
    QPOS_Forbid();
    uint32_t word = 0;
    if (blocking) {
        // The braces limit the release to the wait: the lock is held again before the signal word
        // is acted on.
        TaskLockFree waiting;
        KRN_WaitForSignals(&word);
    } else {
        KRN_GetSignals(&word);
        // A pass that does not block services the timers each time, signalled or not.
        word |= KRN_SIG_TIMER;
    }
    if (word) {
        if (word & KRN_SIG_TIMER)
            ServiceTimers();
        if (word & KRN_SIG_COM)
            ServiceSerialPorts(word & KRN_SIG_COM);
        KRN_ProcessSignals(word);
        // Stopping runs as a task of its own, so the stop function may wait like other tasks.
        if (word & KRN_SIG_STOP)
            QPOS_CreateTask(&kavex_task, "kavex_main", kavex_stop_wrapper, 80, 0);
    }
    QPOS_Permit();
}
