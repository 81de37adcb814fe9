// Self-prediction subsystem: task "ESP" on bus port 19 and its native
// worker thread. The task owns the PRN table, the seeds and the prediction
// buffer; the thread computes on the buffer while its state is 1.
#pragma once
#include <atomic>
#include <cstdint>

#include "esp_file.h"
#include "krn_thread.h"
#include "qpos_kernel.h"

enum {
    ESP_PORT = 19,
    ESP_SIG_PORT = 256,
    ESP_SIG_THREAD = 512,
    // flags
    ESP_FL_REQUEST = 0x01,
    ESP_FL_INIT = 0x02,
    ESP_FL_SEEDS_CHANGED = 0x04,
    ESP_FL_SEEDS_STORING = 0x08,
    ESP_FL_PAUSED = 0x10,
    ESP_FL_OFF = 0x20,
    // PRN flags
    ESP_PF_SEED = 0x01,
    ESP_PF_NEW_SEED = 0x02,
    ESP_PF_COMPLETE = 0x04,
    ESP_PF_RESEED = 0x08,
    ESP_SEEDS_MSG_WORDS = 2054,
    // Longest wait of the engine stop for the worker thread.
    ESP_STOP_WAIT_MS = 10000,
};

typedef struct ESP_PRN_ENTRY {
    uint32_t tow;
    uint16_t week;
    uint16_t count;
    uint16_t flags;
} ESP_PRN_ENTRY;

typedef struct ESP_SUBS_DATA {
    QPOS_TASK task;
    QPOSLIB_NATIVE_THREAD thread;
    QPOS_MSG_PORT port;
    uint16_t flags;
    ESP_PRN_ENTRY prn[32];
    uint32_t curTow;
    uint16_t curWeek;
    uint16_t leap;
    uint16_t infoIndex;
    uint16_t idle;
    uint32_t seedErase;
    uint32_t fileErase;
    int32_t eraseAll;
    uint16_t refWeek;  // week the worker resolves the seed's 10-bit week against
    uint16_t order[8];
    uint16_t clearHeader[20];
    uint16_t pred[ESP_MAX_BUFFER_WORDS];
    uint16_t seeds[ESP_SEEDS_MSG_WORDS];
    uint16_t info[2][6];
    uint16_t debug[10];
    int taskCreated;
    int threadCreated;
} ESP_SUBS_DATA;

// State words shared by the task and the thread.
typedef struct ESP_SHARED {
    std::atomic<int16_t> run;          // 0 running, -1 stopping
    std::atomic<int32_t> work;         // 0 idle, 1 stop computing, 2 compute
    std::atomic<uint32_t> thread;      // 0 idle, 1 computing, 2 finished
    std::atomic<uint16_t> progress;
    std::atomic<uint16_t> activations;
    std::atomic<int> ended;            // the thread has left its body
} ESP_SHARED;

extern ESP_SUBS_DATA ESPSubsData;
extern ESP_SHARED ESPShared;
// Test hook: called by the worker thread when it takes a computation up
// (thread state 1), before computing; null in the engine.
extern void (*ESP_computeHook)(void);

void ESP_task(void);
void ESP_thread(void);
void ESP_registerSub(uint16_t id);
void ESP_subscribeSub(uint16_t id);
void ESP_sendInfoMsg(uint16_t id, uint16_t value);
void ESP_sendDebugMsg(void);
