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

struct KeptSave {
    QBP_MSG_RING* ring;
    QBP_RING_AGAIN again;
};
KeptSave g_kept[QBP_RING_SAVES_KEPT];

uint16_t* buffer(QBP_MSG_RING* r, uint16_t k) { return r->bufs + (uint32_t)k * r->words; }

// The first buffer from `next` on that no slot holds, or null.
uint16_t* free_buffer(QBP_MSG_RING* r) {
    for (uint16_t n = 0; n < r->count; ++n) {
        uint16_t k = (uint16_t)((r->next + n) % r->count);
        uint16_t* b = buffer(r, k);
        if (QBP_BufferHeld(b) == 0) {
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
        if (QBP_BufferHeld(b) > QBP_BufferHeldFor(b, thisTask))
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

bool has_free(const QBP_MSG_RING* r) {
    for (uint16_t k = 0; r->bufs && k < r->count; ++k)
        if (QBP_BufferHeld(r->bufs + (uint32_t)k * r->words) == 0)
            return true;
    return false;
}

// Bus starts since the program began; a ring's state of an earlier start
// is dropped at its first use after a new one.
uint32_t g_start = 1;

void follow_start(QBP_MSG_RING* r) {
    if (r->start == g_start)
        return;
    r->start = g_start;
    r->gaveUp = 0;
    r->drops = r->dropsTraced = 0;
    r->lastTrace = 0;
    r->traceValid = 0;
}

// A message `id` not sent: counted, and traced at most once a second per
// ring (`words`: its length when it is longer than the buffers, else 0).
void report_drop(QBP_MSG_RING* r, uint16_t id, uint32_t words) {
    follow_start(r);
    ++r->drops;
    ++QBP_ringDrops;
    uint32_t now = QPOS_getms();
    if (r->traceValid && (uint32_t)(now - r->lastTrace) < 1000u)
        return;
    r->traceValid = 1;
    r->lastTrace = now;
    if (words)
        KRN_TraceF("WARNING: QBP ring: QBPMSG 0x%04x of %u words refused, longer than its ring's "
                   "%u-word buffers (%u dropped, %u since last report)\n",
                   (unsigned)id, (unsigned)words, (unsigned)r->words, (unsigned)r->drops,
                   (unsigned)(r->drops - r->dropsTraced));
    else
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
    follow_start(r);
    uint16_t* b = free_buffer(r);
    if (!b && !r->gaveUp && FIB_InTask() && thisTask && !bShuttingDown && others_hold(r)) {
        b = wait_free(r);
        r->gaveUp = b ? 0 : 1;
    }
    if (!b) {
        report_drop(r, id, 0);
        return nullptr;
    }
    r->gaveUp = 0;
    return b;
}

}  // namespace

uint16_t* QBP_RingNext(QBP_MSG_RING* r) { return next_buffer(r, r ? r->id : 0); }

int QBP_RingSendWords(QBP_MSG_RING* r, const QbpMsg* msg, uint32_t words) {
    if (!msg || !r)
        return -1;
    if (words > r->words) {
        report_drop(r, qbp_id(msg), words);
        return -1;
    }
    uint16_t* b = next_buffer(r, qbp_id(msg));
    if (!b)
        return -1;
    memcpy(b, msg, words * sizeof(uint16_t));
    QBP_SendQbpMsg(b);
    return 0;
}

int QBP_RingSend(QBP_MSG_RING* r, const QbpMsg* msg) {
    return msg ? QBP_RingSendWords(r, msg, qbp_total_words(msg)) : -1;
}

int QBP_RingSaveWords(QBP_MSG_RING* r, const QbpMsg* msg, uint32_t words, QBP_RING_AGAIN again) {
    int rc = QBP_RingSendWords(r, msg, words);
    KeptSave* slot = nullptr;
    for (KeptSave& k : g_kept) {
        if (k.again == again && k.ring == r) {
            if (rc == 0)
                k = KeptSave{nullptr, nullptr};
            return rc;
        }
        if (!slot && !k.again)
            slot = &k;
    }
    if (rc != 0 && again && r && words <= r->words) {
        if (slot)
            *slot = KeptSave{r, again};
        else
            KRN_TraceF("WARNING: QBP ring: QBPMSG 0x%04x refused and not kept (%u saves kept)\n",
                       (unsigned)(msg ? qbp_id(msg) : 0), (unsigned)QBP_RING_SAVES_KEPT);
    }
    return rc;
}

int QBP_RingSave(QBP_MSG_RING* r, const QbpMsg* msg, QBP_RING_AGAIN again) {
    return msg ? QBP_RingSaveWords(r, msg, qbp_total_words(msg), again) : -1;
}

void QBP_RingSaveAgain(void) {
    for (KeptSave& k : g_kept) {
        if (!k.again || !has_free(k.ring))
            continue;
        QBP_RING_AGAIN again = k.again;
        k = KeptSave{nullptr, nullptr};
        again();
    }
}

int QBP_RingSavesKept(void) {
    int n = 0;
    for (const KeptSave& k : g_kept)
        n += k.again ? 1 : 0;
    return n;
}

void QBP_RingNewStart(void) {
    ++g_start;
    QBP_RingForgetSaves();
}

void QBP_RingForgetSaves(void) {
    for (KeptSave& k : g_kept)
        k = KeptSave{nullptr, nullptr};
}
