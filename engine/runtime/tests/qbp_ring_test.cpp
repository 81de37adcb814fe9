// Rings of message buffers: a buffer a queue slot still holds, or that a
// receiver took and still works on, is never handed out again; a sender in
// a task waits for its receivers (and goes on when one reads, or when its
// port is unbound, or after the longest wait), a sender that cannot wait
// drops the message and counts it; a message longer than the buffers is
// refused and counted.
#include "qpos_test_fixture.h"

#include <cstring>

#include "qbp_bus.h"
#include "qbp_ring.h"

using namespace qtest;

namespace {

const uint16_t kId = 0x0206;
const uint16_t kSenderPort = 3;
const uint16_t kRecvPort = 20;
const int kSends = 5;

QBP_RING_DEFINE(g_ring, 2, 8, kId);
QPOS_TASK g_sender, g_receiver;
QPOS_MSG_PORT g_recvPort;
uint16_t g_sub[4];

void reset_ring(void) {
    memset(g_ring_bufs, 0, sizeof g_ring_bufs);
    g_ring = QBP_MSG_RING QBP_RING_OVER(g_ring_bufs, 8, 2, kId);
}

// Port kRecvPort on `owner`'s message port, subscribed to kId.
void bind_receiver(QPOS_TASK* owner) {
    QPOS_InitPort(&g_recvPort, 0x0001, owner);
    QBP_SetSubsQbpPort(kRecvPort, &g_recvPort);
    QBP_InitQbpMsg(g_sub, 4, QBPMSG_SUBSCRIBE, kRecvPort);
    g_sub[3] = kId;
    QBP_SendQbpMsg(g_sub);
}

// Sends epochs 1..kSends from one reused build buffer, as the engine does.
void send_epochs(void) {
    static uint16_t build[8];
    for (int k = 1; k <= kSends; ++k) {
        QBP_InitQbpMsg(build, 8, kId, kSenderPort);
        build[3] = (uint16_t)k;
        log((QBP_RingSend(&g_ring, build) == 0 ? "sent " : "dropped ") + std::to_string(k));
    }
}

// Takes every queued message, logging its epoch.
void read_all(void) {
    while (QBP_IsMsgAvailable(kRecvPort) == 0) {
        const QbpMsg* m = QBP_GetQbpMsg(kRecvPort);
        if (m)
            log("got " + std::to_string(m[3]));
    }
}

enum Receiver { READS, UNBINDS, NEVER_READS, SAME_TASK };
Receiver g_mode;

void receiver_task(void) {
    for (;;) {
        QPOS_WaitSignal(0x0001);
        if (g_mode == READS)
            read_all();
        else if (g_mode == UNBINDS)
            QBP_CleanSubsQbpPort(kRecvPort);
    }
}

void sender_task(void) {
    uint32_t t0 = QPOS_getms();
    if (g_mode == SAME_TASK)
        bind_receiver(&g_sender);
    send_epochs();
    log(QPOS_getms() - t0 >= QBP_RING_WAIT_MS ? "waited out" : "no time-out");
    if (g_mode == SAME_TASK)
        read_all();
}

struct RingCase {
    Receiver mode;
    std::vector<std::string> events;
    uint32_t drops;
};

struct Ring : Kernel {
    void SetUp() override {
        Kernel::SetUp();
        QBP_InitQbpLibrary();
        reset_ring();
    }
    void TearDown() override {
        QBP_InitQbpLibrary();
        Kernel::TearDown();
    }
};

TEST_F(Ring, SenderInATaskWaitsForItsReceiversAndNeverOverwrites) {
    const RingCase cases[] = {
        // The receiver reads when the sender waits: every epoch once, in order.
        {READS,
         {"sent 1", "sent 2", "got 1", "got 2", "sent 3", "sent 4", "got 3", "got 4", "sent 5", "no time-out",
          "got 5"},
         0},
        // Unbinding frees the receiver's slots: the sender goes on.
        {UNBINDS, {"sent 1", "sent 2", "sent 3", "sent 4", "sent 5", "no time-out"}, 0},
        // A receiver that never reads: one wait of QBP_RING_WAIT_MS, then
        // drops without waiting again; the queued epochs stay intact.
        {NEVER_READS,
         {"sent 1", "sent 2", "dropped 3", "dropped 4", "dropped 5", "waited out"},
         3},
        // Held only by the sender's own port: waiting cannot help, no wait.
        {SAME_TASK,
         {"sent 1", "sent 2", "dropped 3", "dropped 4", "dropped 5", "no time-out", "got 1", "got 2"},
         3},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE((int)c.mode);
        TearDown();
        SetUp();
        g_mode = c.mode;
        ASSERT_EQ(start([] {
                      if (g_mode != SAME_TASK)
                          bind_receiver(&g_receiver);
                      QPOS_CreateTask(&g_receiver, "Receiver", receiver_task, 20, 0);
                      QPOS_CreateTask(&g_sender, "Sender", sender_task, 39, 0);
                  }),
                  0);
        settle();
        EXPECT_EQ(events(), c.events);
        EXPECT_EQ(g_ring.drops, c.drops);
        EXPECT_EQ(trace().find("WARNING: QBP ring: QBPMSG 0x0206 dropped") != std::string::npos, c.drops > 0)
            << trace();
    }
}

// Outside any task nothing can wait: the message is dropped and counted,
// the queued buffers keep what was sent; once read, buffers are given again.
TEST_F(Ring, SenderOutsideATaskDropsAndCounts) {
    bind_receiver(&g_receiver);
    send_epochs();
    read_all();
    EXPECT_EQ(events(), (std::vector<std::string>{"sent 1", "sent 2", "dropped 3", "dropped 4", "dropped 5",
                                                  "got 1", "got 2"}));
    EXPECT_EQ(g_ring.drops, 3u);
    EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS);
    events().clear();
    send_epochs();
    EXPECT_EQ(g_ring.drops, 6u);
    read_all();
    EXPECT_EQ(events(), (std::vector<std::string>{"sent 1", "sent 2", "dropped 3", "dropped 4", "dropped 5",
                                                  "got 1", "got 2"}));
    // One report for the drops of one second.
    size_t first = trace().find("QBPMSG 0x0206 dropped");
    ASSERT_NE(first, std::string::npos) << trace();
    EXPECT_EQ(trace().find("QBPMSG 0x0206 dropped", first + 1), std::string::npos) << trace();
}

// A receiver that took a message works on it across a wait while the
// sender, in a task, sends more than the ring holds: after the wait the
// message still reads as sent, and the messages the ring could not hold are
// dropped, not written into the buffer the receiver works on.
void taking_receiver(void) {
    QPOS_WaitSignal(0x0001);
    const QbpMsg* m = QBP_GetQbpMsg(kRecvPort);
    if (!m)
        return;
    log("took " + std::to_string(m[3]));
    QPOS_WaitSignal(0x0002);
    log("after the wait " + std::to_string(m[3]));
    read_all();
}

void sending_past_the_ring(void) {
    send_epochs();
    QPOS_SetSignal(&g_receiver, 0x0002);
}

TEST_F(Ring, ReceiverWorkingAcrossAWaitReadsWhatWasSent) {
    ASSERT_EQ(start([] {
                  bind_receiver(&g_receiver);
                  QPOS_CreateTask(&g_receiver, "Receiver", taking_receiver, 20, 0);
                  QPOS_CreateTask(&g_sender, "Sender", sending_past_the_ring, 39, 0);
              }),
              0);
    settle();
    EXPECT_EQ(events(), (std::vector<std::string>{"sent 1", "sent 2", "took 1", "dropped 3", "dropped 4",
                                                  "dropped 5", "after the wait 1", "got 2"}));
    EXPECT_EQ(g_ring.drops, 3u);
}

// The same outside a task, for each way a receiver says it is done with
// the message it took: the buffer stays held until then, and is given
// again after.
TEST_F(Ring, BufferTakenStaysHeldUntilItsReceiverIsDone) {
    struct DoneCase {
        const char* how;
        void (*done)(void);
        int next;   // what the receiver's next message reads (0: none)
    };
    const DoneCase cases[] = {
        {"asks for its next message", [] {}, 1},
        {"asks whether one is there", [] { (void)QBP_IsMsgAvailable(kRecvPort); }, 0},
        {"its port is cleaned", [] { (void)QBP_CleanSubsQbpPort(kRecvPort); }, 0},
    };
    for (const DoneCase& c : cases) {
        SCOPED_TRACE(c.how);
        TearDown();
        SetUp();
        bind_receiver(&g_receiver);
        static uint16_t build[8];
        QBP_InitQbpMsg(build, 8, kId, kSenderPort);
        build[3] = 1;
        ASSERT_EQ(QBP_RingSend(&g_ring, build), 0);
        const QbpMsg* m = QBP_GetQbpMsg(kRecvPort);
        ASSERT_NE(m, nullptr);
        send_epochs();   // 1 fits, the taken buffer is held: 2 to 5 dropped
        EXPECT_EQ(m[3], 1);
        EXPECT_EQ(QBP_BufferHeld(m), 1);
        EXPECT_EQ(g_ring.drops, 4u);
        if (c.next) {
            const QbpMsg* n = QBP_GetQbpMsg(kRecvPort);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n[3], c.next);
        } else {
            c.done();
        }
        EXPECT_EQ(QBP_BufferHeld(m), 0);
        build[3] = 9;
        EXPECT_EQ(QBP_RingSend(&g_ring, build), 0);
        EXPECT_EQ(g_ring.drops, 4u);
    }
}

// A message longer than the ring's buffers is refused, counted and traced,
// never sent cut; one that fits exactly goes.
TEST_F(Ring, MessageLongerThanTheBuffersIsRefusedAndCounted) {
    bind_receiver(&g_receiver);
    struct LongCase {
        uint16_t words;
        int sent;
    };
    const LongCase cases[] = {{9, -1}, {8, 0}, {200, -1}};
    uint16_t msg[200] = {};
    uint32_t refused = 0;
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.words);
        QBP_InitQbpMsg(msg, c.words, kId, kSenderPort);
        msg[3] = c.words;
        EXPECT_EQ(QBP_RingSend(&g_ring, msg), c.sent);
        refused += c.sent ? 1 : 0;
        EXPECT_EQ(g_ring.drops, refused);
        EXPECT_EQ(QBP_ringDrops, refused);
        read_all();
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"got 8"}));
    EXPECT_NE(trace().find("WARNING: QBP ring: QBPMSG 0x0206 of 9 words refused, longer than its ring's "
                           "8-word buffers (1 dropped"),
              std::string::npos)
        << trace();
    // Through the length a sender gives, too.
    QBP_InitQbpMsg(msg, 8, kId, kSenderPort);
    EXPECT_EQ(QBP_RingSendWords(&g_ring, msg, 9), -1);
    EXPECT_EQ(g_ring.drops, refused + 1);
}

}  // namespace
