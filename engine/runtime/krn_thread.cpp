// Native engine threads owned by kernel tasks.
#include "krn_thread.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "krn_clock.h"
#include "krn_signal.h"
#include "krn_trace.h"

// Runs native threads on behalf of kernel tasks and carries wake-ups in both directions. Create
// prepares a caller-owned record, starts the thread and links the record into this list. A task
// wakes its thread through a flag and condition; the thread answers by storing task signals in its
// record and raising a kernel signal, after which the kernel handler walks the list and delivers
// them to the owners. Deinit wakes and joins each listed thread. The list has no lock of its own,
// so calls that change or walk it must not overlap. The initial value is an empty list.
LIST_HEADER thread_list = {reinterpret_cast<LIST_NODE *>(&thread_list.tail), nullptr,
                           reinterpret_cast<LIST_NODE *>(&thread_list)};

static pid_t current_tid(void)
{
    return (pid_t)syscall(SYS_gettid);
}

// Smallest stack a native thread gets.  Sanitizer builds need more room.
static size_t min_stack_size(void)
{
    // pthread_attr_setstacksize refuses a size below PTHREAD_STACK_MIN, so a smaller request is
    // raised to this value, not rejected.
    size_t min = (size_t)PTHREAD_STACK_MIN;
#if defined(__SANITIZE_ADDRESS__)
    if (min < 256 * 1024)
        min = 256 * 1024;
#endif
    return min;
}

// On Linux the nice value belongs to each thread, so passing the kernel thread id changes the
// caller alone and leaves the rest of the process as it was.
int KRN_SetThreadNice(int nice, const char *who)
{
    pid_t tid = current_tid();
    if (setpriority(PRIO_PROCESS, (id_t)tid, nice) != 0) {
        KRN_TraceP("WARNING: %s: cannot set nice value %d: ", who ? who : "thread", nice);
        return -1;
    }
    return 0;
}

int QPOSLIB_THREAD1_Init(void)
{
    LIST_NewList(&thread_list);
    return 0;
}

// Runs in the new thread, as it must, because KRN_SetThreadNice acts on its caller. The "pid" in
// the trace is the kernel thread id. The thread ends when the entry function returns, or at once
// when there is none.
void *ThreadStartFunction(void *record)
{
    QPOSLIB_NATIVE_THREAD *t = static_cast<QPOSLIB_NATIVE_THREAD *>(record);
    pid_t tid = current_tid();
    KRN_SetThreadNice(t->nice, t->name);
    errno = 0;
    int prio = getpriority(PRIO_PROCESS, (id_t)tid);
    KRN_TraceF("INFO: ThreadStartFunction: native thread %s starting: concurrency=%d, "
               "priority=%d, pid=%d\n",
               t->name, pthread_getconcurrency(), prio, (int)tid);
    if (t->entry)
        t->entry();
    return nullptr;
}

int QPOSLIB_THREAD1_Create(QPOSLIB_NATIVE_THREAD *t, QPOS_TASK *owner,
                           QPOSLIB_THREAD_ENTRY entry, int nice, uint32_t stackSize,
                           const char *name)
{
    if (!t)
        return -1;
    memset(t, 0, sizeof *t);
    // Copies at most 7 characters; the cleared eighth byte ends the name, so "RECEIVER" becomes
    // "RECEIVE".
    if (name)
        strncpy(t->name, name, sizeof t->name - 1);
    t->activate = 0;
    t->owner = owner;
    t->entry = entry;
    // Held within 0 to 19: -5 becomes 0 and 25 becomes 19, so a native thread cannot ask for more
    // than normal priority.
    t->nice = (int16_t)(nice < 0 ? 0 : (nice > 19 ? 19 : nice));
    // Points into the record itself, so the record must not be moved or copied while it is in the
    // list.
    t->node.name = t->name;

    // Each failed step undoes just the steps that succeeded before it. If the condition fails,
    // signalMutex is destroyed here and activateMutex just after.
    int rc = pthread_mutex_init(&t->activateMutex, nullptr);
    if (rc == 0) {
        rc = pthread_mutex_init(&t->signalMutex, nullptr);
        if (rc == 0) {
            rc = KRN_CondInitMonotonic(&t->cond);
            if (rc != 0)
                pthread_mutex_destroy(&t->signalMutex);
        }
        if (rc != 0)
            pthread_mutex_destroy(&t->activateMutex);
    }
    if (rc == 0) {
        pthread_attr_t attr;
        rc = pthread_attr_init(&attr);
        if (rc == 0) {
            size_t size = stackSize;
            if (size < min_stack_size())
                size = min_stack_size();
            rc = pthread_attr_setstacksize(&attr, size);
            if (rc == 0)
                rc = pthread_create(&t->handle, &attr, ThreadStartFunction, t);
            pthread_attr_destroy(&attr);
        }
        // By now all three objects exist, so a failure in the attributes or in pthread_create has
        // to remove all of them.
        if (rc != 0) {
            pthread_cond_destroy(&t->cond);
            pthread_mutex_destroy(&t->signalMutex);
            pthread_mutex_destroy(&t->activateMutex);
        }
    }
    if (rc != 0) {
        errno = rc;
        KRN_TraceP("ERROR: QPOSLIB_THREAD1_Create: failed to create native thread %s: ", t->name);
        return -1;
    }
    errno = 0;
    KRN_TraceP("INFO: QPOSLIB_THREAD1_Create: creating native thread %s: ", t->name);
    // Only a thread that really started is linked, since Deinit joins every record it finds here.
    // The record must stay valid until then.
    LIST_AddTail(&thread_list, &t->node);
    return 0;
}

// Called by the native thread to sleep until its owner activates it. An activation that came
// earlier is kept in the flag and ends the wait at once; several before one wait count as one.
int QPOSLIB_THREAD1_Wait(QPOSLIB_NATIVE_THREAD *t)
{
    if (!t)
        return -1;
    KRN_TraceF("INFO: QPOSLIB_THREAD1_Wait: entry: %s waiting...\n", t->name);
    pthread_mutex_lock(&t->activateMutex);
    while (!t->activate) {
        struct timespec ts;
        // The one-second limit only makes the thread look at the flag again; a time-out does not
        // end the wait.
        KRN_ClockDeadline(&ts, 1000);
        pthread_cond_timedwait(&t->cond, &t->activateMutex, &ts);
    }
    // Cleared under the mutex, so each wait uses up the activation and the next one blocks again.
    t->activate = 0;
    pthread_mutex_unlock(&t->activateMutex);
    KRN_TraceF("INFO: QPOSLIB_THREAD1_Wait: exit: %s running\n", t->name);
    return 0;
}

int QPOSLIB_THREAD1_Activate(QPOSLIB_NATIVE_THREAD *t)
{
    if (!t)
        return -1;
    KRN_TraceF("INFO: QPOSLIB_THREAD1_Activate: entry: %s activating\n", t->name);
    pthread_mutex_lock(&t->activateMutex);
    t->activate = 1;
    pthread_cond_broadcast(&t->cond);
    pthread_mutex_unlock(&t->activateMutex);
    KRN_TraceF("INFO: QPOSLIB_THREAD1_Activate: exit: %s activated\n", t->name);
    return 0;
}

// Signals gather until the kernel fetches them: 0x0001 followed by 0x0004 leaves 0x0005 pending.
int QPOSLIB_THREAD1_SignalTask(QPOSLIB_NATIVE_THREAD *t, uint16_t signals)
{
    if (!t)
        return -1;
    pthread_mutex_lock(&t->signalMutex);
    t->pending = (uint16_t)(t->pending | signals);
    pthread_mutex_unlock(&t->signalMutex);
    // Raised after the bits are stored; the other way round the kernel could run, find nothing
    // pending and leave them undelivered.
    KRN_SetSignal(KRN_SIG_THREADS);
    return 0;
}

// Called through KRN_ProcessSignals. One kernel bit serves all native threads, so the whole list
// is searched for pending signals.
int QPOSLIB_THREAD1_KernelHandler(void)
{
    for (LIST_NODE *n = LIST_HeadNode(&thread_list); n; n = LIST_NextNode(n)) {
        // The cast holds because node is the first member of the record; it must stay first.
        QPOSLIB_NATIVE_THREAD *t = reinterpret_cast<QPOSLIB_NATIVE_THREAD *>(n);
        pthread_mutex_lock(&t->signalMutex);
        if (t->owner && t->pending) {
            QPOS_SetSignal(t->owner, t->pending);
            // Delivery and clearing share one lock, so bits added meanwhile by the thread stay
            // pending for the next pass.
            t->pending = 0;
        }
        pthread_mutex_unlock(&t->signalMutex);
    }
    return 0;
}

// Stops the threads one after another in list order. Errors in the priority calls are traced and
// do not hold up the shutdown.
int QPOSLIB_THREAD1_Deinit(void)
{
    KRN_Trace("INFO: QPOSLIB_THREAD1_Deinit: entry\n");
    LIST_NODE *n = LIST_HeadNode(&thread_list);
    while (n) {
        LIST_NODE *next = LIST_NextNode(n);
        QPOSLIB_NATIVE_THREAD *t = reinterpret_cast<QPOSLIB_NATIVE_THREAD *>(n);
        KRN_TraceF("INFO: QPOSLIB_THREAD1_Deinit: signaling native thread %p %s to exit\n",
                   (void *)t, t->name);
        int policy = 0;
        struct sched_param param;
        memset(&param, 0, sizeof param);
        int rc = pthread_getschedparam(t->handle, &policy, &param);
        if (rc != 0) {
            errno = rc;
            KRN_TraceP("ERROR: QPOSLIB_THREAD1_Deinit: QPOSLIB thread %s failed to get priority: ",
                       t->name);
        } else {
            int old = param.sched_priority;
            param.sched_priority = 0;
            rc = pthread_setschedparam(t->handle, policy, &param);
            if (rc != 0) {
                errno = rc;
                KRN_TraceP("ERROR: QPOSLIB_THREAD1_Deinit: QPOSLIB thread %s failed to set "
                           "priority: ",
                           t->name);
            } else {
                KRN_TraceF("INFO: QPOSLIB_THREAD1_Deinit: changed priority for thread %s from "
                           "%d to %d\n",
                           t->name, old, 0);
            }
        }
        QPOSLIB_THREAD1_Activate(t);
        // Waits without limit, so an entry function has to return once it is woken for shutdown.
        // The mutexes and condition may be destroyed only after this, as the thread uses them
        // until it ends.
        pthread_join(t->handle, nullptr);
        KRN_TraceF("INFO: QPOSLIB_THREAD1_Deinit: QPOSLIB thread %s has exited\n", t->name);
        pthread_cond_destroy(&t->cond);
        pthread_mutex_destroy(&t->signalMutex);
        pthread_mutex_destroy(&t->activateMutex);
        n = next;
    }
    // Forgets the records without freeing them, as their memory belongs to the callers of Create.
    // A second Deinit then finds an empty list.
    LIST_NewList(&thread_list);
    return 0;
}

// These wrappers reduce each pthread result to 0 or -1; a null pointer gives -1 without reaching
// the library.
int QPOSLIB_THREAD1_MutexInit(pthread_mutex_t *m)
{
    return m && pthread_mutex_init(m, nullptr) == 0 ? 0 : -1;
}

int QPOSLIB_THREAD1_MutexDeinit(pthread_mutex_t *m)
{
    return m && pthread_mutex_destroy(m) == 0 ? 0 : -1;
}

int QPOSLIB_THREAD1_MutexLock(pthread_mutex_t *m)
{
    return m && pthread_mutex_lock(m) == 0 ? 0 : -1;
}

int QPOSLIB_THREAD1_MutexUnlock(pthread_mutex_t *m)
{
    return m && pthread_mutex_unlock(m) == 0 ? 0 : -1;
}
