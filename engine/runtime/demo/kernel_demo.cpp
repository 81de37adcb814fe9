// Demonstration of the engine's cooperative kernel on its own: a few tasks of
// different priorities exchange task signals, a semaphore, timers and
// messages, a native thread computes beside them, and the kernel stops by
// itself after about two seconds.
//
// The program carries its own small stand-ins for the parts of the daemon the
// kernel calls into (engine entry, serial ports, bus), so it shows the kernel
// alone.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "krn_clock.h"
#include "krn_thread.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qpos_kernel.h"

namespace {

const uint16_t SIG_TICK = 0x0001;
const uint16_t SIG_MSG = 0x0010;
const uint16_t SIG_REPLY = 0x0020;
const uint16_t SIG_CALC = 0x0200;
const uint16_t SIG_STOP = 0x4000;
const int kTicks = 8;

uint32_t g_t0;
bool g_stop;

QPOS_TASK ticker, producer, consumer, workerA, workerB, calc;
QPOS_MSG_PORT consumerPort, replyPort;
QPOS_SEMAPHORE printer;
QPOSLIB_NATIVE_THREAD calcThread;
volatile uint64_t g_calcResult;
volatile uint32_t g_calcRound;

struct DemoMsg {
    QPOS_MSG msg;
    int32_t value;
};
DemoMsg g_msgs[4];   // the producer's ring: each buffer stays untouched until replied

void say(const char *who, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(const char *who, const char *fmt, ...)
{
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("%6" PRIu32 " ms  %-9s %s\n", QPOS_getms() - g_t0, who, text);
    fflush(stdout);
}

// Priority 60: a periodic 200 ms timer; every tick wakes the producer.
void ticker_task(void)
{
    QPOS_TIMER t;
    QPOS_InitTimer(&t, 200, 200, &ticker, SIG_TICK);
    QPOS_AddTimer(&t);
    for (int n = 1; n <= kTicks; ++n) {
        QPOS_WaitSignal(SIG_TICK);
        say("Ticker", "tick %d", n);
        QPOS_SetSignal(&producer, SIG_TICK);
    }
    QPOS_RemoveTimer(&t);
    say("Ticker", "last tick: asking the kernel to stop");
    QPOS_StopKernel();
}

// Priority 50: on each tick, sends a message to the consumer.
void producer_task(void)
{
    QPOS_InitPort(&replyPort, SIG_REPLY, &producer);
    int32_t value = 0;
    for (;;) {
        uint16_t got = QPOS_WaitSignal(SIG_TICK | SIG_REPLY | SIG_STOP);
        while (QPOS_GetMsg(&replyPort))
            ;   // buffers come back
        if (got & SIG_STOP)
            break;
        if (got & SIG_TICK) {
            DemoMsg *m = &g_msgs[value % 4];
            m->msg.replyPort = &replyPort;
            m->value = ++value * 100;
            say("Producer", "sends message %" PRId32, m->value);
            QPOS_PutMsg(&consumerPort, &m->msg);   // the consumer is lower: no switch yet
            say("Producer", "message queued, producer goes on");
        }
    }
    say("Producer", "stops");
}

// Priority 30: receives messages and replies.
void consumer_task(void)
{
    QPOS_InitPort(&consumerPort, SIG_MSG, &consumer);
    for (;;) {
        uint16_t got = QPOS_WaitSignal(SIG_MSG | SIG_STOP);
        DemoMsg *m;
        while ((m = reinterpret_cast<DemoMsg *>(QPOS_GetMsg(&consumerPort))) != nullptr) {
            say("Consumer", "received message %" PRId32, m->value);
            QPOS_ReplyMsg(&m->msg);
        }
        if (got & SIG_STOP)
            break;
    }
    say("Consumer", "stops");
}

// Priority 20: two workers share a semaphore; each holds it across a delay.
void worker(const char *name)
{
    for (int round = 1; !g_stop; ++round) {
        QPOS_ObtainSemaphore(&printer);
        say(name, "holds the semaphore (round %d)", round);
        QPOS_Delay(150);
        say(name, "releases it");
        QPOS_ReleaseSemaphore(&printer);
        QPOS_Delay(50);
    }
    say(name, "stops");
}

void workerA_task(void)
{
    worker("WorkerA");
}

void workerB_task(void)
{
    worker("WorkerB");
}

// The native thread: a computation that must not stop the kernel.
void calc_thread(void)
{
    for (;;) {
        QPOSLIB_THREAD1_Wait(&calcThread);
        if (g_stop)
            return;
        uint64_t sum = 0;
        for (uint32_t i = 1; i <= 3000000u; ++i)
            sum += (uint64_t)i * (g_calcRound + 1u);
        g_calcResult = sum;
        QPOSLIB_THREAD1_SignalTask(&calcThread, SIG_CALC);
    }
}

// Priority 39: owns the native thread.
void calc_task(void)
{
    QPOSLIB_THREAD1_Create(&calcThread, &calc, calc_thread, 10, 64 * 1024, "Calc");
    for (g_calcRound = 0; !g_stop; ++g_calcRound) {
        say("Calc", "activates its native thread (round %" PRIu32 ")", g_calcRound + 1);
        QPOSLIB_THREAD1_Activate(&calcThread);
        uint16_t got = QPOS_WaitSignal(SIG_CALC | SIG_STOP);
        if (got & SIG_CALC)
            say("Calc", "native thread answered: %" PRIu64, (uint64_t)g_calcResult);
        if (got & SIG_STOP)
            break;
        QPOS_Delay(400);
    }
    say("Calc", "stops");
}

const char *state_text(int s)
{
    switch (s) {
    case QPOS_FIB_RUNNING: return "  RUN";
    case QPOS_FIB_READY: return "READY";
    case QPOS_FIB_WAITING: return " WAIT";
    case QPOS_FIB_ENDED: return " EXIT";
    default: return "  ???";
    }
}

} // namespace

// ---------------------------------------------------------------- stand-ins

// Engine entry: the first task builds the demo.
void kavex_main(void)
{
    say("kavex_main", "creating tasks");
    QPOS_InitSemaphore(&printer);
    QPOS_CreateTask(&ticker, "Ticker", ticker_task, 60, 0);
    QPOS_CreateTask(&producer, "Producer", producer_task, 50, 0);
    QPOS_CreateTask(&consumer, "Consumer", consumer_task, 30, 0);
    QPOS_CreateTask(&workerA, "WorkerA", workerA_task, 20, 0);
    QPOS_CreateTask(&workerB, "WorkerB", workerB_task, 20, 0);
    QPOS_CreateTask(&calc, "Calc", calc_task, 39, 0);
    say("kavex_main", "done; tasks start now, highest priority first");
}

// Engine stop: tell every task to end.
void kavex_stop(void)
{
    say("kavex_stop", "stopping the tasks");
    g_stop = true;
    QPOS_Forbid();
    QPOS_SetSignal(&producer, SIG_STOP);
    QPOS_SetSignal(&consumer, SIG_STOP);
    QPOS_SetSignal(&calc, SIG_STOP);
    QPOS_Permit();
    QPOS_Delay(400);   // the workers finish their rounds
    say("kavex_stop", "done");
}

void InitializeSerialPorts(void) {}
void ServiceSerialPorts(uint32_t) {}
int _QPOS_Init(void)
{
    return 0;
}
uint16_t *QBP_InitQbpMsg(uint16_t *w, uint16_t words, uint16_t id, uint16_t sender)
{
    memset(w, 0, (size_t)words * 2u);
    w[0] = id;
    w[1] = (uint16_t)(sender & 0x1F);
    w[2] = (uint16_t)(words - 3);
    return w;
}
void QBP_SendQbpMsg(uint16_t *) {}
void QPOS_dbgQbpData(const uint16_t *) {}
int KRN_SystemTimeDiag(uint32_t, uint32_t, uint32_t, int32_t)
{
    return 0;
}

// ---------------------------------------------------------------- main

int main()
{
    // As the engine thread does: 14 tasks sharing a 0x54000-byte stack heap,
    // and the 0x4000 bytes below the current stack position as the
    // scheduler's stack.
    static uint8_t heap[0x54000] __attribute__((aligned(16)));
    uint8_t *sp = static_cast<uint8_t *>(getApproxSP());

    KRN_TraceInitialize();
    KRN_TraceConfig(0, 0, nullptr);   // kernel traces off; set 1 to see them
    QPOS_Init();
    g_t0 = QPOS_getms();
    printf("kernel demo: 6 tasks, 1 native thread; it stops after %d timer ticks\n", kTicks);
    if (QPOS_StartKernel(14, sp - 0x4000, 0x4000, heap, sizeof heap, 1) != 0)
        return 1;
    int result = QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0);
    say("main", "QPOS_RunKernel returned %d", result);

    printf("task dump:\n");
    for (int i = 0; i <= 14; ++i) {
        QPOS_TASK_INFO info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        info.index = i;
        int state = QPOS_GetTaskInfo(&info);
        if (state < 0)
            continue;
        printf("  pri:%02d stk:%04x used:%04x %s [%s]\n", info.priority, info.stackLength,
               info.stackUsed, state_text(state), info.name);
    }
    QPOS_Release();
    printf("kernel demo finished: %s\n", result == QPOS_STATE_SHUTDOWN ? "shut down" : "error");
    return result == QPOS_STATE_SHUTDOWN ? 0 : 1;
}
