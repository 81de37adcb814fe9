// Rings of message buffers for bus senders that send the same message kind
// again before every receiver is done with the last one. The bus queues a
// pointer to the buffer, so a buffer is handed out again only once no pool
// slot holds it and no receiver that took it still works on it
// (QBP_BufferHeld). With every buffer of the ring still held, the sender
// waits for the receivers when it runs in a task and another task holds a
// buffer (at most QBP_RING_WAIT_MS, and not again until a buffer came
// free); where it cannot wait, the new message is dropped and counted. A
// message longer than the ring's buffers is refused, counted and traced
// the same way.
//
//   namespace { QBP_RING_DEFINE(fixRing, 8, 136, 0x0206); }
//   QBP_RingSend(&fixRing, builtMsg);        // copy and send, or drop
//   QBP_RingSave(&QBP_storeRing, m, again);  // a save: refused, again() later
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Signal bit a task waits on for bus slots (used by no task for anything
// else).
#define QBP_SIG_SLOT 0x2000u
// Longest wait for a held buffer before the message is dropped.
#define QBP_RING_WAIT_MS 2000u

typedef struct QBP_MSG_RING {
    uint16_t* bufs;       // count buffers of `words` words, one after another
    uint16_t words;
    uint16_t count;
    uint16_t id;          // message id, for the drop report (0: several)
    uint16_t next;        // the buffer tried first next time
    int16_t gaveUp;       // 1 after a wait ran out, until a buffer is free
    uint32_t drops;       // messages dropped since start
    uint32_t dropsTraced;
    uint32_t lastTrace;   // engine ms of the last drop report
    int16_t traceValid;
    uint32_t start;       // the bus start its counts and reports belong to
} QBP_MSG_RING;

// A ring over n buffers of nwords words laid one after another at bufs.
#define QBP_RING_OVER(bufs, nwords, n, msgid) {(bufs), (nwords), (n), (msgid), 0, 0, 0, 0, 0, 0, 0}
// A message of `words` words fits a ring of `ringWords`-word buffers (for
// senders whose largest message is known when they are built).
#define QBP_RING_FITS(words, ringWords) \
    static_assert((words) <= (ringWords), "the message fits a buffer of its ring")
// A ring and its buffers (inside an unnamed namespace for a file's own).
#define QBP_RING_DEFINE(name, n, nwords, msgid)  \
    uint16_t name##_bufs[(n) * (nwords)];        \
    QBP_MSG_RING name = QBP_RING_OVER(name##_bufs, (nwords), (n), (msgid))

// The ring that the engine's tasks send their per-epoch status and debug
// messages from (0x0603, 0x0605, 0x021D; none longer than
// QBP_EPOCH_RING_WORDS).
#define QBP_EPOCH_RING_BUFFERS 24
#define QBP_EPOCH_RING_WORDS 320
extern QBP_MSG_RING QBP_epochRing;

// The ring that the engine's saves of its own state are sent from (the last
// good fix 0x0701 and storage requests 0x020B of the satellite database, the
// integrity tables and the SBAS scorings; none longer than
// QBP_STORE_RING_WORDS, the satellite code table).
#define QBP_STORE_RING_BUFFERS 8
#define QBP_STORE_RING_WORDS 330
extern QBP_MSG_RING QBP_storeRing;

// A buffer of the ring that no pool slot holds, or null when the message
// must be dropped (counted, and traced at most once a second).
uint16_t* QBP_RingNext(QBP_MSG_RING* ring);
// Copies msg (header and payload) into QBP_RingNext's buffer and sends it:
// 0 sent, -1 dropped (also when it is longer than the ring's buffers).
int QBP_RingSend(QBP_MSG_RING* ring, const QbpMsg* msg);
// The same for a message whose first `words` words are all it holds (a
// text message whose length counts characters).
int QBP_RingSendWords(QBP_MSG_RING* ring, const QbpMsg* msg, uint32_t words);

// A save of the engine's own state: sent as QBP_RingSend(Words) does. When
// it is refused, the saver keeps its state pending and `again` is kept, to
// be called by QBP_RingSaveAgain once the ring has a free buffer; `again`
// sends the newest state (through QBP_RingSave again). A save that goes
// forgets an `again` kept for it.
typedef void (*QBP_RING_AGAIN)(void);
#define QBP_RING_SAVES_KEPT 16
int QBP_RingSave(QBP_MSG_RING* ring, const QbpMsg* msg, QBP_RING_AGAIN again);
int QBP_RingSaveWords(QBP_MSG_RING* ring, const QbpMsg* msg, uint32_t words, QBP_RING_AGAIN again);
// Calls, once each, the kept savers whose ring has a free buffer (the
// navigation task at each epoch). 
void QBP_RingSaveAgain(void);
// Saves still kept, and forgetting them all (the bus's initialisation).
int QBP_RingSavesKept(void);
void QBP_RingForgetSaves(void);
// A new start of the bus: every ring's drop counts and reports begin anew
// (at its next use), as the bus's own counts do.
void QBP_RingNewStart(void);
