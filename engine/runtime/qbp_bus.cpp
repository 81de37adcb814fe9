// The QBP message bus.
#include "qbp_bus.h"

#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qbp_frame.h"
#include "qbp_ring.h"
#include "qpos_fiber.h"

// Passes messages between tasks by pointer. QBP_SendQbpMsg looks up the route mask of the
// message's id, leaves out the sender's port and queues the pointer in a pool slot for each
// receiving message port. QBP_GetQbpMsg frees that slot but notes the buffer in g_taken until the
// receiver comes back for more; both records together tell a sender, through QBP_BufferHeld,
// whether it may write the buffer again. QBP_InitQbpLibrary has to run first, as it clears the
// tables and sets the chip's default routes. Sending, binding and taking run between QPOS_Forbid
// and QPOS_Permit.
uint32_t QBP_route[QBP_NUM_IDS];
uint32_t* QBP_routeTable[QBP_NUM_GROUPS];
QPOS_MSG_PORT* QBP_msgPorts[QBP_NUM_PORTS];
uint32_t QBP_msgPortsAliases[QBP_NUM_PORTS];
QbpPoolSlot QBP_qposMsgPool[QBP_POOL_SLOTS];
uint16_t QBP_qposMsgPoolIdx;
uint32_t QBP_poolDrops;
uint32_t QBP_ringDrops;

namespace {
uint32_t g_dropsTraced;     // drops already reported
uint32_t g_lastDropTrace;   // engine ms of the last report
int g_dropTraceValid;
// Tasks in QBP_WaitSlotFreed, woken as slots free up.
struct SlotWaiter {
    QPOS_TASK* task;
    uint16_t signal;
};
SlotWaiter g_slotWaiters[QBP_SLOT_WAITERS];
// The message each bus port's receiver took last and may still work on; held
// until that receiver asks for its next message on the port.
const QbpMsg* g_taken[QBP_NUM_PORTS];

// Signals every registered task and leaves the entries in place. One freed slot wakes them all, so
// each waiter has to check its own condition again.
void wake_slot_waiters(void) {
    for (const SlotWaiter& w : g_slotWaiters)
        if (w.task)
            QPOS_SetSignal(w.task, w.signal);
}

// The receiver on `port` is done with the message it took last (so is every
// bus port bound to the same message port).
void release_taken(uint16_t port) {
    if (port >= QBP_NUM_PORTS)
        return;
    QPOS_MSG_PORT* p = QBP_msgPorts[port];
    bool freed = g_taken[port] != nullptr;
    g_taken[port] = nullptr;
    // Bus ports bound to one message port share a receiver, so asking on one of them also ends its
    // hold on what it took through the others.
    for (int i = 0; p && i < QBP_NUM_PORTS; ++i)
        if (QBP_msgPorts[i] == p && g_taken[i]) {
            g_taken[i] = nullptr;
            freed = true;
        }
    if (freed)
        wake_slot_waiters();
}

// Message ports whose receiver still works on msg (each message port once);
// only those owned by `owner` when it is not null.
int taken_holding(const QbpMsg* msg, const QPOS_TASK* owner) {
    int n = 0;
    for (int i = 0; i < QBP_NUM_PORTS; ++i) {
        if (!msg || g_taken[i] != msg)
            continue;
        QPOS_MSG_PORT* p = QBP_msgPorts[i];
        bool seen = false;
        // Only the lowest bus port of a message port counts, so a receiver bound under several
        // numbers is not counted twice.
        for (int j = 0; j < i && !seen; ++j)
            seen = g_taken[j] == msg && QBP_msgPorts[j] == p;
        if (!seen && (!owner || (p && p->owner == owner)))
            ++n;
    }
    return n;
}

// Ids routed to port 0 from the start. QBP_InitQbpLibrary indexes the route array with them
// unchecked, so an id added here has to be one that qbp_id_index knows.
const uint16_t kDefaultChipRoutes[] = {0x0701, 0x0703, 0x0704, 0x0705, 0x0706, 0x0707, 0x0708,
                                       0x070A, 0x040A, 0x040D, 0x0801, 0x0806, 0x0807};

QPOS_MSG_PORT* bound(uint16_t port) { return port < QBP_NUM_PORTS ? QBP_msgPorts[port] : nullptr; }

QPOS_MSG* first_item(QPOS_MSG_PORT* p) {
    if (!p)
        return nullptr;
    LIST_NODE* n = p->msgList.head;
    if (!n || !n->succ)  // the header's tail sentinel: empty
        return nullptr;
    return reinterpret_cast<QPOS_MSG*>(n);
}

// Tells a bus message from a private item by its address, which has to lie in the pool at a whole
// multiple of the slot size, and by the marker. The cast back to the slot works because msg is the
// first member of QbpPoolSlot.
QbpPoolSlot* as_slot(QPOS_MSG* m) {
    uintptr_t a = reinterpret_cast<uintptr_t>(m);
    uintptr_t lo = reinterpret_cast<uintptr_t>(&QBP_qposMsgPool[0]);
    uintptr_t hi = reinterpret_cast<uintptr_t>(&QBP_qposMsgPool[QBP_POOL_SLOTS]);
    if (a < lo || a >= hi || (a - lo) % sizeof(QbpPoolSlot) != 0)
        return nullptr;
    QbpPoolSlot* s = reinterpret_cast<QbpPoolSlot*>(m);
    return s->marker == QBP_SLOT_MARKER ? s : nullptr;
}

// The message ports a message goes to, in delivery order (highest port
// first, each message port once); visit(port) for each. Returns their count.
template <typename Visit>
int for_each_receiver(const QbpMsg* msg, Visit visit) {
    int idx = qbp_id_index(qbp_id(msg));
    if (idx < 0)
        return 0;
    uint16_t id = qbp_id(msg);
    uint32_t mask = QBP_route[idx];
    // These two ids ignore subscriptions and go to every port but the sender's.
    if (id == QBPMSG_SYNCHRONIZE || id == QBPMSG_INFO_BROADCAST)
        mask = 0xFFFFFFFFu;
    uint16_t flags = qbp_flags(msg);
    uint16_t sender = (flags & QBP_FLAG_FROM_CHIP) ? 0 : (uint16_t)(flags & QBP_FLAG_SENDER_MASK);
    // A sender does not get its own message back. One from the chip counts as sent by port 0, so
    // it is not routed back there.
    mask &= ~(1u << sender);
    int n = 0;
    for (int p = QBP_NUM_PORTS - 1; p >= 0 && mask; --p) {
        uint32_t bit = 1u << p;
        if (!(mask & bit))
            continue;
        if (bound((uint16_t)p))
            ++n;
        visit((uint16_t)p);
        if (flags & QBP_FLAG_FIRST_ONLY)
            break;
        // Clears the other bus ports of the same message port too. With ports 3 and 7 on one
        // message port the alias mask is 0x88: port 7 is visited first and port 3 is then skipped.
        mask &= ~(QBP_msgPortsAliases[p] | bit);
    }
    return n;
}

// Pool exhaustion: the message is lost for that port; counted, and traced
// at most once a second.
void report_drop(uint16_t port, const QbpMsg* msg) {
    ++QBP_poolDrops;
    uint32_t now = QPOS_getms();
    // The unsigned difference stays right when the clock wraps: from 0xFFFFFF00 to 100 gives 356
    // ms. The valid flag lets the first drop through, when there is no earlier report to measure
    // from.
    if (g_dropTraceValid && (uint32_t)(now - g_lastDropTrace) < 1000u)
        return;
    g_dropTraceValid = 1;
    g_lastDropTrace = now;
    KRN_TraceF("WARNING: QBP_PostQbpMsg: queue pool exhausted, QBPMSG 0x%04x for port %u dropped "
               "(%u dropped, %u since last report)\n",
               (unsigned)qbp_id(msg), (unsigned)port, (unsigned)QBP_poolDrops,
               (unsigned)(QBP_poolDrops - g_dropsTraced));
    g_dropsTraced = QBP_poolDrops;
}
}  // namespace

void QBP_InitQbpLibrary(void) {
    for (auto& r : QBP_route) r = 0;
    for (int i = 0; i < QBP_NUM_PORTS; ++i) {
        QBP_msgPorts[i] = nullptr;
        QBP_msgPortsAliases[i] = 0;
        g_taken[i] = nullptr;
    }
    for (auto& s : QBP_qposMsgPool) {
        s.msg.succ = s.msg.pred = nullptr;
        s.msg.replyPort = nullptr;
        s.marker = 0;
        s.qbpMsg = nullptr;
    }
    QBP_qposMsgPoolIdx = 0;
    QBP_poolDrops = 0;
    QBP_ringDrops = 0;
    QBP_RingNewStart();
    g_dropsTraced = 0;
    g_dropTraceValid = 0;
    for (SlotWaiter& w : g_slotWaiters)
        w = SlotWaiter{nullptr, 0};
    QBP_globalState = 3;
    int base = 0;
    for (int g = 0; g < QBP_NUM_GROUPS; ++g) {
        // Each group's entry points at its part of the flat route array: group 1 starts at
        // QBP_groupSizes[0], group 2 at the sum of the first two sizes.
        QBP_routeTable[g] = &QBP_route[base];
        base += QBP_groupSizes[g];
    }
    for (uint16_t id : kDefaultChipRoutes)
        QBP_route[qbp_id_index(id)] |= 1u;
}

// Sets the sender's bit in the route mask of each listed id, or clears it for an id other than
// QBPMSG_SUBSCRIBE; sender 5 has bit 0x20. The list ends at a 0 word or at the payload length, and
// unknown ids in it are passed over.
void QBP_SubscribeHandler(QbpMsg* msg) {
    if (!msg || (qbp_flags(msg) & QBP_FLAG_FROM_CHIP))
        return;
    uint16_t id = qbp_id(msg);
    uint32_t bit = 1u << qbp_sender(msg);
    for (uint32_t i = 0; i < qbp_plen(msg); ++i) {
        uint16_t sub = msg[QBP_W_PAYLOAD + i];
        if (sub == 0)
            break;
        int idx = qbp_id_index(sub);
        if (idx < 0)
            continue;
        if (id == QBPMSG_SUBSCRIBE)
            QBP_route[idx] |= bit;
        else
            QBP_route[idx] &= ~bit;
    }
}

void QBP_SendQbpMsg(uint16_t* msg) {
    if (!msg)
        return;
    uint16_t id = qbp_id(msg);
    int idx = qbp_id_index(id);
    if (idx < 0)
        return;
    // Held over the whole delivery, so that the bindings and the pool stay the same from the first
    // receiver to the last.
    QPOS_Forbid();
    QPOS_dbgQbpData(msg);
    if (id == QBPMSG_SUBSCRIBE || id == QBPMSG_UNSUBSCRIBE)
        QBP_SubscribeHandler(msg);
    for_each_receiver(msg, [msg](uint16_t p) { QBP_PostQbpMsg(p, msg); });
    QPOS_Permit();
}

int QBP_FreeSlots(void) {
    int n = 0;
    for (const auto& s : QBP_qposMsgPool)
        n += s.marker == 0 ? 1 : 0;
    return n;
}

int QBP_SlotsHolding(const QbpMsg* msg) {
    int n = 0;
    for (const auto& s : QBP_qposMsgPool)
        n += (s.marker != 0 && s.qbpMsg == msg) ? 1 : 0;
    return n;
}

int QBP_SlotsHoldingFor(const QbpMsg* msg, const QPOS_TASK* owner) {
    int n = 0;
    for (int i = 0; i < QBP_NUM_PORTS; ++i) {
        QPOS_MSG_PORT* p = QBP_msgPorts[i];
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j)
            seen = QBP_msgPorts[j] == p;
        if (!p || seen || p->owner != owner)
            continue;
        // Walks the queues and not the pool, because a slot does not record the message port it is
        // queued on.
        for (LIST_NODE* node = p->msgList.head; node && node->succ; node = node->succ) {
            QbpPoolSlot* s = as_slot(reinterpret_cast<QPOS_MSG*>(node));
            n += (s && s->qbpMsg == msg) ? 1 : 0;
        }
    }
    return n;
}

int QBP_BufferHeld(const QbpMsg* msg) { return QBP_SlotsHolding(msg) + taken_holding(msg, nullptr); }

int QBP_BufferHeldFor(const QbpMsg* msg, const QPOS_TASK* owner) {
    // A null owner has to be caught here, since taken_holding would read it as any owner.
    return owner ? QBP_SlotsHoldingFor(msg, owner) + taken_holding(msg, owner) : 0;
}

int QBP_SlotsNeeded(const QbpMsg* msg) {
    // Uses the same walk as sending, with a visitor that does nothing, so the count follows the
    // same routing rules. Unbound ports take no slot and are not counted.
    return msg ? for_each_receiver(msg, [](uint16_t) {}) : 0;
}

int QBP_WaitSlotFreed(uint16_t signal) {
    if (!signal || !FIB_InTask() || !thisTask)
        return -1;
    SlotWaiter* mine = nullptr;
    for (SlotWaiter& w : g_slotWaiters)
        if (!mine && (!w.task || w.task == thisTask))
            mine = &w;
    if (!mine)
        return -1;
    *mine = SlotWaiter{thisTask, signal};
    QPOS_WaitSignal(signal);
    // The entry is cleared only if it is still this task's, as the table may have been reset
    // during the wait.
    if (mine->task == thisTask)
        *mine = SlotWaiter{nullptr, 0};
    return 0;
}

// Searches for a free slot from the one after the last used, round the whole pool: after slot 127
// comes slot 0. Takes no lock itself; QBP_SendQbpMsg calls it inside QPOS_Forbid.
void QBP_PostQbpMsg(uint16_t port, QbpMsg* msg) {
    QPOS_MSG_PORT* p = bound(port);
    if (!p || !msg)
        return;
    uint16_t idx = QBP_qposMsgPoolIdx;
    for (int n = 0; n < QBP_POOL_SLOTS; ++n) {
        idx = (uint16_t)((idx + 1) % QBP_POOL_SLOTS);
        QbpPoolSlot* s = &QBP_qposMsgPool[idx];
        if (s->marker != 0)
            continue;
        QBP_qposMsgPoolIdx = idx;
        s->msg.succ = s->msg.pred = nullptr;
        s->msg.replyPort = nullptr;
        // Marker and pointer are set before the slot is queued, because the receiver recognises a
        // bus message by the marker.
        s->marker = QBP_SLOT_MARKER;
        s->qbpMsg = msg;
        QPOS_PutMsg(p, &s->msg);
        return;
    }
    report_drop(port, msg);
}

void QBP_SetSubsQbpPort(uint16_t port, QPOS_MSG_PORT* msgPort) {
    if (port >= QBP_NUM_PORTS)
        return;
    QPOS_Forbid();
    QBP_msgPorts[port] = msgPort;
    if (msgPort)
        for (int i = 0; i < QBP_NUM_PORTS; ++i)
            if (i != port && QBP_msgPorts[i] == msgPort) {
                // Each port learns of the other, so the delivery walk reaches their shared message
                // port once, whichever number it meets first.
                uint32_t both = (1u << i) | (1u << port);
                QBP_msgPortsAliases[i] |= both;
                QBP_msgPortsAliases[port] |= both;
            }
    QPOS_Permit();
}

// Frees every bus slot still queued on a message port that no bus port is
// bound to any more (its messages will never be taken); private items stay.
static void free_queued(QPOS_MSG_PORT* p) {
    bool freed = false;
    LIST_NODE* n = p->msgList.head;
    while (n && n->succ) {
        // Read before the removal, since the links of the removed node are cleared below.
        LIST_NODE* next = n->succ;
        if (QbpPoolSlot* s = as_slot(reinterpret_cast<QPOS_MSG*>(n))) {
            LIST_Remove(n);
            s->msg.succ = s->msg.pred = nullptr;
            s->marker = 0;
            freed = true;
        }
        n = next;
    }
    if (freed)
        wake_slot_waiters();
}

int QBP_CleanSubsQbpPort(uint16_t port) {
    if (port >= QBP_NUM_PORTS)
        return -1;
    QPOS_Forbid();
    // Has to come before the binding is cleared, because release_taken finds the port's aliases
    // through it.
    release_taken(port);
    QPOS_MSG_PORT* p = QBP_msgPorts[port];
    QBP_msgPorts[port] = nullptr;
    QBP_msgPortsAliases[port] = 0;
    bool stillBound = false;
    for (int i = 0; i < QBP_NUM_PORTS; ++i)
        stillBound = stillBound || (p && QBP_msgPorts[i] == p);
    // While another bus port still leads to this message port, its receiver can take the queued
    // messages, so they stay.
    if (p && !stillBound)
        free_queued(p);
    QPOS_Permit();
    return 0;
}

void QBP_WaitMsg(uint16_t port) {
    QPOS_MSG_PORT* p = bound(port);
    if (!p)
        return;
    QPOS_Forbid();
    // Let go before sleeping; otherwise a sender waiting for this buffer and this receiver waiting
    // for that sender could block each other.
    release_taken(port);
    QPOS_Permit();
    QPOS_WaitPort(p);
}

int QBP_IsMsgAvailable(uint16_t port) {
    QPOS_MSG_PORT* p = bound(port);
    if (!p)
        return -1;
    QPOS_Forbid();
    // Even this question ends the hold on the last message, so a pointer from QBP_GetQbpMsg must
    // not be used after it.
    release_taken(port);
    QPOS_Permit();
    return first_item(p) ? 0 : -1;
}

// Only looks at the head of the queue and releases nothing. An empty queue also gives -1, so ask
// QBP_IsMsgAvailable first to know that -1 means a private item.
int QBP_IsQbpMsg(uint16_t port) {
    QPOS_MSG* m = first_item(bound(port));
    return (m && as_slot(m)) ? 0 : -1;
}

QbpMsg* QBP_GetQbpMsg(uint16_t port) {
    QPOS_MSG_PORT* p = bound(port);
    if (!p)
        return nullptr;
    QPOS_Forbid();
    release_taken(port);
    QbpMsg* result = nullptr;
    QPOS_MSG* m = QPOS_GetMsg(p);
    if (QbpPoolSlot* s = m ? as_slot(m) : nullptr) {
        // The hold passes from the slot to g_taken inside one QPOS_Forbid section, and the waiters
        // are woken after both are set. A private item at the head is removed as well and yields
        // null, so check with QBP_IsQbpMsg first.
        s->marker = 0;
        result = s->qbpMsg;
        g_taken[port] = result;
        wake_slot_waiters();
    }
    QPOS_Permit();
    return result;
}

// For private items only: it does not clear a slot's marker, so a bus message fetched here would
// keep its slot in use.
QPOS_MSG* QBP_GetMsg(uint16_t port) {
    QPOS_MSG_PORT* p = bound(port);
    if (!p)
        return nullptr;
    QPOS_Forbid();
    release_taken(port);
    QPOS_MSG* m = QPOS_GetMsg(p);
    QPOS_Permit();
    return m;
}
