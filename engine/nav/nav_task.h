// The navigation task "Nav" on bus port 3: start, message loop and stop, the
// dispatch of every message id to its handlers, the per-epoch pipeline of
// the track message, and the task block with the fix, satellite and timing
// messages.
#pragma once
#include <cstdint>

#include "nav_entries.h"
#include "qbp_msg.h"
#include "qpos_kernel.h"

#define NAV_PORT 3
#define NAV_SIGNAL 0x0100u
#define NAV_PRIORITY 39
#define NAV_STACK 4000

#define NAV_FIX_WORDS 136
#define NAV_SAT_WORDS 358
#define NAV_TIMING_WORDS 28
#define NAV_TIMING_STAMPS 11
#define NAV_SUBSCRIBE_IDS 44
#define NAV_REGISTER_WORDS 36
// Own buffers of the start/stop acknowledgements, used in turn.
#define NAV_ACK_BUFFERS 4
#define NAV_ACK_WORDS 32
// Key of the navigation task's user hooks.
#define NAV_PROTOCOL_KEY 0x0404

typedef struct NAV_MAIN_DATA {
    uint16_t fix_msg[NAV_FIX_WORDS];        // 0x0206
    uint16_t sat_msg[NAV_SAT_WORDS];        // 0x0207
    uint16_t timing_msg[NAV_TIMING_WORDS];  // 0x0605: stamps t0..t10 from word 4
    QPOS_TASK task;
    QPOS_MSG_PORT port;
    int16_t run;                            // 1 from creation until stop
    uint16_t sat_dir_cursor;
} NAV_MAIN_DATA;

extern NAV_MAIN_DATA NAV_main_data;

// Debug messages 0x0603 of the fix, by kind (word 3).
typedef struct NAV_DBG_DATA {
    uint16_t kind6[48];
    uint16_t kind2[86];    // least squares
    uint16_t kind3[110];   // Kalman
    uint16_t kind8[190];
} NAV_DBG_DATA;

extern NAV_DBG_DATA NAV_DBG_data;

// Subscription message 0x0103/0x0104 with the task's 44 ids.
extern const uint16_t NAV_subscribedIds[NAV_SUBSCRIBE_IDS];

void NAV_init(void);
void NAV_init_module(void);
void NAV_DBG_init(void);
void NAV_DBG_lsq_clear(void);
void NAV_task(void);
void NAV_subscribe(uint16_t id);
void NAV_register(uint16_t id);

// Hands one message to its handlers (the table of ids; nothing for an id
// without one, and nothing of the chip's data while the receiver manager is
// stopped). Returns the message the user hook gets: the acknowledgement
// for a stop or start notice, else the message itself.
QbpMsg* NAV_dispatch(QbpMsg* msg);

// One track epoch (the stamps go into the timing message).
void NAV_epoch(QbpMsg* msg);
