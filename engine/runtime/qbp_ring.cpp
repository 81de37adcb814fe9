// Rings of message buffers for bus senders.
#include "qbp_ring.h"

#include <cstring>

#include "krn_trace.h"
#include "qbp_bus.h"
#include "qpos_fiber.h"
#include "qpos_kernel.h"

QBP_RING_DEFINE(QBP_epochRing, QBP_EPOCH_RING_BUFFERS, QBP_EPOCH_RING_WORDS, 0);
QBP_RING_DEFINE(QBP_storeRing, QBP_STORE_RING_BUFFERS, QBP_STORE_RING_WORDS, 0);

namespace {

uint16_t* buffer(QBP_MSG_RING* r, uint16_t k) { return r->bufs + (uint32_t)k * r->words; }

// The first buffer from `next` on that no slot holds, or null.
uint16_t* free_buffer(QBP_MSG_RING* r) {
    for (uint16_t n = 0; n < r->count; ++n) {
        uint16_t k = (uint16_t)((r->next + n) % r->count);
        uint16_t* b = buffer(r, k);
        if (QBP_SlotsHolding(b) == 0) {
            r->next = (uint16_t)((k + 1) % r->count);
            return b;
        }
    }
    return nullptr;
}

// Some buffer is held only by receivers other than the running task.
bool others_hold(QBP_MSG_RING* r) {
    for (uint16_t k = 0; k < r->count; ++k) {
        const uint16_t* b = buffer(r, k);
        if (QBP_SlotsHolding(b) > QBP_SlotsHoldingFor(b, thisTask))
            return true;
    }
    return false;
}

// Waits for a receiver to free a buffer, at most QBP_RING_WAIT_MS.
uint16_t* wait_free(QBP_MSG_RING* r) {
    QPOS_TIMER t;
    memset(&t, 0, sizeof t);
    QPOS_InitTimer(&t, (uint16_t)QBP_RING_WAIT_MS, 0, thisTask, QBP_SIG_SLOT);
    QPOS_AddTimer(&t);
    uint16_t* b = nullptr;
    while (!(b = free_buffer(r)) && t.active)
        if (QBP_WaitSlotFreed(QBP_SIG_SLOT) != 0)
            break;
    QPOS_RemoveTimer(&t);
    return b;
}

void report_drop(QBP_MSG_RING* r, uint16_t id) {
    ++r->drops;
    ++QBP_ringDrops;
    uint32_t now = QPOS_getms();
    if (r->traceValid && (uint32_t)(now - r->lastTrace) < 1000u)
        return;
    r->traceValid = 1;
    r->lastTrace = now;
    KRN_TraceF("WARNING: QBP ring: QBPMSG 0x%04x dropped, its %u buffers still unread "
               "(%u dropped, %u since last report)\n",
               (unsigned)id, (unsigned)r->count, (unsigned)r->drops,
               (unsigned)(r->drops - r->dropsTraced));
    r->dropsTraced = r->drops;
}

// A free buffer of the ring, or null (a drop of a message `id`).
uint16_t* next_buffer(QBP_MSG_RING* r, uint16_t id) {
    if (!r || !r->bufs || r->count == 0)
        return nullptr;
    uint16_t* b = free_buffer(r);
    if (!b && !r->gaveUp && FIB_InTask() && thisTask && !bShuttingDown && others_hold(r)) {
        b = wait_free(r);
        r->gaveUp = b ? 0 : 1;
    }
    if (!b) {
        report_drop(r, id);
        return nullptr;
    }
    r->gaveUp = 0;
    return b;
}

}  // namespace

uint16_t* QBP_RingNext(QBP_MSG_RING* r) { return next_buffer(r, r ? r->id : 0); }

int QBP_RingSendWords(QBP_MSG_RING* r, const QbpMsg* msg, uint32_t words) {
    if (!msg)
        return -1;
    uint16_t* b = next_buffer(r, qbp_id(msg));
    if (!b)
        return -1;
    uint32_t n = words < r->words ? words : r->words;
    memcpy(b, msg, n * sizeof(uint16_t));
    if (n < words)
        b[QBP_W_PLEN] = (uint16_t)(n - QBP_HDR_WORDS);
    QBP_SendQbpMsg(b);
    return 0;
}

int QBP_RingSend(QBP_MSG_RING* r, const QbpMsg* msg) {
    return msg ? QBP_RingSendWords(r, msg, qbp_total_words(msg)) : -1;
}
