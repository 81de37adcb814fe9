// Task signals, semaphores, timers and message ports of the cooperative kernel.
#include <cstring>

#include "krn_signal.h"
#include "qpos_fiber.h"
#include "qpos_kernel.h"

// Blocks and wakes cooperative tasks through 16-bit signal masks held in QPOS_FCB, and builds
// semaphores, timers and message ports on them. A waiting fiber sits in pWaitQ until
// QPOS_SetSignal delivers a bit it waits for and moves it to pReadyQ; semaphore releases, timer
// expiries and arriving messages all go through that call. Semaphore waits and delays share
// QPOS_SIG_KERNEL, so a wake-up on it does not by itself say what happened, and each waiter checks
// its own record. The timer list is initialised here as an empty list.
LIST_HEADER timerList = {reinterpret_cast<LIST_NODE *>(&timerList.tail), nullptr,
                         reinterpret_cast<LIST_NODE *>(&timerList)};
KRN_TIMER kernel_timer = {10, KRN_SIG_TIMER};
// The time up to which the remaining values in timerList have been counted down.
uint32_t dwLastTick = 0;

namespace {

// A task waiting for a semaphore; lives on the waiting task's stack.
struct SEM_WAITER {
    // The links come first and in LIST_NODE order because as_node casts the record. It has no name
    // or priority, so only the plain link operations may be used on it.
    LIST_NODE *succ;
    LIST_NODE *pred;
    QPOS_TASK *task;          // cleared by the releaser when the wait is granted
    int32_t exclusive;
};

LIST_NODE *as_node(void *p)
{
    return static_cast<LIST_NODE *>(p);
}

void wait_granted(QPOS_SEMAPHORE *sem, int32_t exclusive)
{
    SEM_WAITER w;
    w.succ = w.pred = nullptr;
    w.task = thisTask;
    w.exclusive = exclusive;
    LIST_AddTail(&sem->waitList, as_node(&w));
    ++sem->waiters;
    // Another source can set QPOS_SIG_KERNEL, so only the cleared task field ends the wait.
    // Returning earlier would leave waitList pointing into a dead stack frame.
    while (w.task)
        QPOS_WaitSignal(QPOS_SIG_KERNEL);
}

// Expects w to be unlinked already. It wakes the waiter but does not hand over the semaphore; the
// waiter takes it itself.
void grant(QPOS_SEMAPHORE *sem, SEM_WAITER *w)
{
    QPOS_SetSignal(w->task, QPOS_SIG_KERNEL);
    w->task = nullptr;
    --sem->waiters;
}

} // namespace

// ---------------------------------------------------------------- signals

uint16_t QPOS_WaitSignal(uint16_t mask)
{
    ProcessSignals(0);
    QPOS_FCB *cur = g_pCurrFiber;
    if (!cur)
        return 0;
    // Set before yielding, because QPOS_SetSignal compares new bits with sigWait to decide whether
    // to wake the fiber.
    cur->sigWait = mask;
    // Outside a task there is no blocking, so the result can be 0.
    if (!(cur->sigRecvd & mask) && FIB_InTask())
        FIB_Yield(&pWaitQ);
    // Only awaited bits are consumed: with 0x0005 received and mask 0x0004, 0x0004 is returned and
    // 0x0001 stays pending.
    uint16_t taken = (uint16_t)(cur->sigRecvd & cur->sigWait);
    cur->sigRecvd = (uint16_t)(cur->sigRecvd & ~taken);
    cur->sigWait = 0;
    return taken;
}

void QPOS_SetSignal(QPOS_TASK *task, uint16_t bits)
{
    if (!task)
        return;
    QPOS_FCB *cur = g_pCurrFiber;
    if (cur && cur->task == task) {
        cur->sigRecvd |= bits;
        return;
    }
    QPOS_FCB *b = FIB_FindQueue(pWaitQ, task);
    if (b) {
        b->sigRecvd |= bits;
        if (b->sigRecvd & b->sigWait) {
            FIB_GetQueue(&pWaitQ, b);
            b->state = QPOS_FIB_READY;
            FIB_PutQueue(&pReadyQ, b);
            // Only a strictly higher priority takes over at once, and not while nForbidCount is
            // set; otherwise the woken fiber waits its turn in pReadyQ.
            if (FIB_InTask() && nForbidCount == 0 && b->priority > cur->priority) {
                ProcessSignals(0);
                FIB_Yield(&pReadyQ);
            }
        }
        return;
    }
    b = FIB_FindQueue(pReadyQ, task);
    if (b)
        b->sigRecvd |= bits;
}

// Replaces just the bits in mask and returns the whole old set: with 0x0006 received, bits 0 and
// mask 0x0002 leave 0x0004 and return 0x0006.
uint16_t QPOS_ChangeSignal(uint16_t bits, uint16_t mask)
{
    QPOS_FCB *cur = g_pCurrFiber;
    if (!cur)
        return 0;
    uint16_t old = cur->sigRecvd;
    cur->sigRecvd = (uint16_t)((old & ~mask) | (bits & mask));
    return old;
}

// ---------------------------------------------------------------- semaphores

void QPOS_InitSemaphore(QPOS_SEMAPHORE *sem)
{
    if (!sem)
        return;
    sem->count = 0;
    sem->waiters = 0;
    LIST_NewList(&sem->waitList);
    sem->owner = nullptr;
}

int QPOS_AttemptSemaphore(QPOS_SEMAPHORE *sem)
{
    if (!sem)
        return 0;
    int taken = 0;
    QPOS_Forbid();
    // Any hold makes this fail, even one by the calling task; nesting is left to
    // QPOS_ObtainSemaphore.
    if (sem->count == 0) {
        sem->count = 1;
        sem->owner = thisTask;
        taken = -1;
    }
    QPOS_Permit();
    return taken;
}

int QPOS_AttemptSemaphoreShared(QPOS_SEMAPHORE *sem)
{
    if (!sem)
        return 0;
    int taken = 0;
    QPOS_Forbid();
    // A null owner means free or held by sharers; count tells the two apart.
    if (!sem->owner) {
        ++sem->count;
        taken = -1;
    }
    QPOS_Permit();
    return taken;
}

void QPOS_ObtainSemaphore(QPOS_SEMAPHORE *sem)
{
    if (!sem)
        return;
    QPOS_Forbid();
    if (sem->count > 0 && sem->owner && sem->owner == thisTask) {
        ++sem->count;
        QPOS_Permit();
        return;
    }
    // Checked again after each grant, since another task may have taken the semaphore before this
    // one ran.
    while (sem->count != 0)
        wait_granted(sem, 1);
    ++sem->count;
    sem->owner = thisTask;
    QPOS_Permit();
}

void QPOS_ObtainSemaphoreShared(QPOS_SEMAPHORE *sem)
{
    if (!sem)
        return;
    QPOS_Forbid();
    while (sem->owner)
        wait_granted(sem, 0);
    ++sem->count;
    QPOS_Permit();
}

void QPOS_ReleaseSemaphore(QPOS_SEMAPHORE *sem)
{
    if (!sem)
        return;
    QPOS_Forbid();
    if (sem->count <= 0) {          // a release without a hold changes nothing
        QPOS_Permit();
        return;
    }
    if (--sem->count != 0) {
        QPOS_Permit();
        return;
    }
    sem->owner = nullptr;
    if (sem->waiters != 0) {
        SEM_WAITER *w = reinterpret_cast<SEM_WAITER *>(LIST_RemHead(&sem->waitList));
        if (!w) {
            sem->waiters = 0;
        } else {
            // Read before the grant, because w lies on the waiter's stack and may vanish once that
            // task runs.
            int32_t exclusive = w->exclusive;
            grant(sem, w);
            // Sharers at the front wake together: from shared, shared, exclusive, shared, the
            // first two are granted, and the exclusive one goes back to the head to keep its
            // place.
            while (!exclusive) {
                w = reinterpret_cast<SEM_WAITER *>(LIST_RemHead(&sem->waitList));
                if (!w)
                    break;
                if (w->exclusive) {
                    LIST_AddHead(&sem->waitList, as_node(w));
                    break;
                }
                grant(sem, w);
            }
        }
    }
    QPOS_Permit();
}

// ---------------------------------------------------------------- timers

void QPOS_InitTimer(QPOS_TIMER *timer, uint16_t ms, uint16_t reload, QPOS_TASK *task,
                    uint16_t signal)
{
    if (!timer)
        return;
    timer->remaining = ms;
    timer->reload = reload;
    timer->task = task;
    timer->signal = signal;
    timer->active = 1;
}

void QPOS_AddTimer(QPOS_TIMER *timer)
{
    if (!timer)
        return;
    // The first timer starts the clock, so time spent with an empty list is not charged to it.
    if (!LIST_HeadNode(&timerList)) {
        dwLastTick = QPOS_getms();
        kernel_timer.timeoutMs = 10;
        KRN_StartTimer(&kernel_timer);
    }
    LIST_AddHead(&timerList, as_node(timer));
}

void QPOS_RemoveTimer(QPOS_TIMER *timer)
{
    if (!timer || !timer->succ || !timer->pred)
        return;
    LIST_Remove(as_node(timer));
    // Null links make a second removal a no-op, which LIST_Remove alone would not.
    timer->succ = timer->pred = nullptr;
    if (!LIST_HeadNode(&timerList))
        KRN_StopTimer(&kernel_timer);
}

void QPOS_StartTimer(QPOS_TIMER *timer)
{
    if (timer)
        timer->active = 1;
}

// The timer stays listed with its remaining time frozen, so QPOS_StartTimer resumes it from there.
void QPOS_StopTimer(QPOS_TIMER *timer)
{
    if (timer)
        timer->active = 0;
}

void ServiceTimers(void)
{
    if (!LIST_HeadNode(&timerList))
        return;
    QPOS_Forbid();
    uint32_t now = QPOS_getms();
    // Unsigned subtraction stays right across a 32-bit wrap: from 0xFFFFFFF0 to 0x10 gives 32.
    uint32_t elapsed = now - dwLastTick;
    uint32_t timeout = 999;
    LIST_NODE *n = LIST_HeadNode(&timerList);
    while (n) {
        LIST_NODE *next = LIST_NextNode(n);
        QPOS_TIMER *t = reinterpret_cast<QPOS_TIMER *>(n);
        if (t->active) {
            // With 30 left, 10 elapsed leaves 20, while 40 elapsed gives 0 and a single signal.
            // The overshoot is dropped and a reload starts in full.
            t->remaining = elapsed < t->remaining ? (uint16_t)(t->remaining - elapsed) : 0;
            if (t->remaining == 0) {
                if (t->reload == 0)
                    t->active = 0;
                t->remaining = t->reload;
                QPOS_SetSignal(t->task, t->signal);
            }
            if (t->active && t->remaining < timeout)
                timeout = t->remaining;
        }
        n = next;
    }
    kernel_timer.timeoutMs = timeout;
    dwLastTick = now;
    QPOS_Permit();
}

// Waits at most 65535 ms; 1 when the time ran out, 0 when another kernel
// wake-up ended the wait early.
static int delay_once(uint16_t ms)
{
    // Drops a stale kernel bit, which would otherwise end the wait at once.
    QPOS_ChangeSignal(0, QPOS_SIG_KERNEL);
    QPOS_TIMER t;
    memset(&t, 0, sizeof t);
    QPOS_InitTimer(&t, ms, 0, thisTask, QPOS_SIG_KERNEL);
    QPOS_AddTimer(&t);
    QPOS_WaitSignal(QPOS_SIG_KERNEL);
    // The timer lives on this stack frame and must leave timerList before the return.
    QPOS_RemoveTimer(&t);
    // ServiceTimers clears active when a timer without reload expires, so a set flag means
    // something else woke the task.
    return t.active ? 0 : 1;
}

void QPOS_Delay(uint32_t ms)
{
    // Longer delays run as several timer waits instead of wrapping at 16 bits.
    while (ms > 0) {
        // 70000 ms runs as 65535 and then 4465; an early wake-up ends the whole delay.
        uint16_t chunk = ms > 0xFFFFu ? (uint16_t)0xFFFFu : (uint16_t)ms;
        if (!delay_once(chunk))
            return;
        ms -= chunk;
    }
}

// ---------------------------------------------------------------- message ports

void QPOS_InitPort(QPOS_MSG_PORT *port, uint16_t sigMask, QPOS_TASK *owner)
{
    if (!port)
        return;
    port->sigMask = sigMask;
    port->owner = owner;
    LIST_NewList(&port->msgList);
}

void QPOS_PutMsg(QPOS_MSG_PORT *port, QPOS_MSG *msg)
{
    if (!port || !msg)
        return;
    // Queued before the signal, so the woken owner finds the message.
    LIST_AddTail(&port->msgList, as_node(msg));
    QPOS_SetSignal(port->owner, port->sigMask);
}

QPOS_MSG *QPOS_GetMsg(QPOS_MSG_PORT *port)
{
    if (!port)
        return nullptr;
    return reinterpret_cast<QPOS_MSG *>(LIST_RemHead(&port->msgList));
}

QPOS_MSG *QPOS_WaitPort(QPOS_MSG_PORT *port)
{
    if (!port)
        return nullptr;
    // Several messages can share one signal bit, and a bit can outlast its message, so the list
    // decides. The message found stays queued until QPOS_GetMsg takes it.
    while (!LIST_HeadNode(&port->msgList)) {
        // Outside a task QPOS_WaitSignal does not block, and this loop would spin.
        if (!FIB_InTask())
            return nullptr;
        QPOS_WaitSignal(port->sigMask);
    }
    return reinterpret_cast<QPOS_MSG *>(LIST_HeadNode(&port->msgList));
}

// Reuses the message's own links, so it must have been taken off its port first.
void QPOS_ReplyMsg(QPOS_MSG *msg)
{
    if (!msg || !msg->replyPort)
        return;
    QPOS_PutMsg(msg->replyPort, msg);
}
