// The QBP message bus: 32 numbered ports bound to kernel message ports,
// route masks per message id, subscriptions, and a pool of 128 queue slots
// through which messages travel by pointer (senders keep a buffer untouched
// until every receiver is done with it: a receiver works on the message it
// took last until it asks for its next one on that port, QBP_IsMsgAvailable,
// QBP_GetQbpMsg, QBP_GetMsg or QBP_WaitMsg, or its port is cleaned).
//
// A bus task: QPOS_InitPort on its kernel port, QBP_SetSubsQbpPort, send its
// 0x0103 subscription and 0x0101 registration; then wait and drain:
//   while (QBP_IsMsgAvailable(n) == 0)
//       if (QBP_IsQbpMsg(n) == -1) QBP_GetMsg(n);       // private item
//       else handle(QBP_GetQbpMsg(n));
// and on stop send 0x0104 and 0x0102 and QBP_CleanSubsQbpPort.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "qpos_kernel.h"

#define QBP_POOL_SLOTS 128
#define QBP_SLOT_MARKER 0x1111
#define QBP_SLOT_WAITERS 8

typedef struct QbpPoolSlot {
    QPOS_MSG msg;      // kernel message (reply port always null)
    int16_t marker;    // 0x1111 while queued, 0 when free
    QbpMsg* qbpMsg;
} QbpPoolSlot;

extern uint32_t QBP_route[QBP_NUM_IDS];
extern uint32_t* QBP_routeTable[QBP_NUM_GROUPS];
extern QPOS_MSG_PORT* QBP_msgPorts[QBP_NUM_PORTS];
extern uint32_t QBP_msgPortsAliases[QBP_NUM_PORTS];
extern QbpPoolSlot QBP_qposMsgPool[QBP_POOL_SLOTS];
extern uint16_t QBP_qposMsgPoolIdx;
// Messages a port missed because no queue slot was free (since the bus was
// initialised).
extern uint32_t QBP_poolDrops;
// Messages a ring sender dropped because every buffer of its ring was still
// unread (qbp_ring.h; since the bus was initialised).
extern uint32_t QBP_ringDrops;

void QBP_InitQbpLibrary(void);
uint16_t* QBP_InitQbpMsg(uint16_t* buf, uint16_t words, uint16_t id, uint16_t sender);
void QBP_SendQbpMsg(uint16_t* msg);
void QBP_SetSubsQbpPort(uint16_t port, QPOS_MSG_PORT* msgPort);
int QBP_CleanSubsQbpPort(uint16_t port);
void QBP_WaitMsg(uint16_t port);
int QBP_IsMsgAvailable(uint16_t port);   // 0 yes, -1 no
int QBP_IsQbpMsg(uint16_t port);         // 0 yes, -1 no
QbpMsg* QBP_GetQbpMsg(uint16_t port);
QPOS_MSG* QBP_GetMsg(uint16_t port);
void QBP_PostQbpMsg(uint16_t port, QbpMsg* msg);
void QBP_SubscribeHandler(QbpMsg* msg);

// Queue slots free now, and the slots a message would take if sent now (one
// per message port it goes to).
int QBP_FreeSlots(void);
int QBP_SlotsNeeded(const QbpMsg* msg);
// Queue slots that still hold this buffer (receivers that have not taken it).
int QBP_SlotsHolding(const QbpMsg* msg);
// Of these, the slots queued on message ports that `owner` reads (waiting
// in that task cannot free them).
int QBP_SlotsHoldingFor(const QbpMsg* msg, const QPOS_TASK* owner);
// Queue slots that hold this buffer plus the receivers that took it and still
// work on it (a sender reusing the buffer waits until this is 0), and of
// these the ones in `owner`'s message ports.
int QBP_BufferHeld(const QbpMsg* msg);
int QBP_BufferHeldFor(const QbpMsg* msg, const QPOS_TASK* owner);
// The running task waits until a receiver takes a message off the bus (a
// slot is free again) or is done with the one it took or something else sets `signal` on it; the receiver
// sets `signal`. Up to QBP_SLOT_WAITERS tasks wait so at a time. A sender
// that must not drop a message waits so until QBP_FreeSlots() >=
// QBP_SlotsNeeded(msg), one that reuses its buffer until
// QBP_BufferHeld(buffer) is 0 (or takes buffers of a ring, qbp_ring.h).
// 0 after the wait; -1 at once when not called from a task (nothing to
// wait in) or with QBP_SLOT_WAITERS others waiting.
int QBP_WaitSlotFreed(uint16_t signal);
