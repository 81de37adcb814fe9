// Log playback on the kernel: recordings made by the protocol log writer and
// by an independent generator are replayed into the bus in order, each
// message seen at its recorded engine time; damaged and cut records, a
// missing file, the start and stop controls, and the subsystem stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../runtime/tests/frm_trace_capture.h"
#include "../../runtime/tests/qbp_catalogue.h"
#include "frm_port.h"
#include "frm_pty.h"
#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "ksf_sys.h"
#include "playback.h"
#include "protolog.h"
#include "qbp_bus.h"
#include "qbp_frame.h"
#include "qbp_layout.h"
#include "qpos_kernel.h"
#include "vr_test.h"

using namespace vrtest;

namespace {

typedef std::vector<uint16_t> Words;

struct Got {
    uint32_t ms;
    Words w;
};

alignas(16) uint8_t g_heap[14 * 0x8000];
alignas(16) uint8_t g_mainStack[0x4000];

std::vector<Got> g_got;
QPOS_TASK g_probeTask;
QPOS_MSG_PORT g_probePort;
int g_probeStop;
// While set, the probe leaves its messages queued (a receiver that lags),
// until it is signalled 0x0001.
int g_probeHold;
// Runs in the probe task for every message it takes (the probe outranks
// playback, so it reads each replayed message before the next record).
std::function<void(const Got&)> g_onMsg;
// Runs in the probe task each time it has taken everything queued for it.
std::function<void()> g_onDrained;
std::string g_trace;
void sink(const char* t) { g_trace += t; }

const uint16_t kProbePort = 3;
// The kind the tests themselves send to fill the pool behind a port nobody
// reads (playback never posts it: the replay table test).
const uint16_t kFillerId = QBPMSG_DATA_SATELLITE;

// Subscribes bus port `port` to every kind of the catalogue but `except`,
// so that the probe sees whatever the playback posts, not only the kinds
// it should.
void subscribe_all(uint16_t port, uint16_t except) {
    static uint16_t sub[QBP_HDR_WORDS + QBP_NUM_IDS + 1];
    QBP_InitQbpMsg(sub, (uint16_t)(sizeof sub / 2), QBPMSG_SUBSCRIBE, port);
    uint16_t* at = sub + QBP_W_PAYLOAD;
    qbp_each_catalogue_id([&at, except](uint16_t id) {
        if (id != except)
            *at++ = id;
    });
    QBP_SendQbpMsg(sub);
}

void probe(void) {
    QPOS_InitPort(&g_probePort, 0x0100, &g_probeTask);
    QBP_SetSubsQbpPort(kProbePort, &g_probePort);
    subscribe_all(kProbePort, kFillerId);
    while (!g_probeStop) {
        QPOS_WaitSignal(0x0100);
        while (g_probeHold && !g_probeStop)
            QPOS_WaitSignal(0x0001);
        while (QBP_IsMsgAvailable(kProbePort) == 0) {
            if (QBP_IsQbpMsg(kProbePort) == -1) {
                QBP_GetMsg(kProbePort);
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(kProbePort);
            if (!m)
                continue;
            uint32_t n = qbp_total_words(m);
            if (n > PGML_MSG_WORDS)
                n = PGML_MSG_WORDS;
            g_got.push_back({QPOS_getms(), Words(m, m + n)});
            if (g_onMsg)
                g_onMsg(g_got.back());
        }
        if (g_onDrained)
            g_onDrained();
    }
}

void kmain(void) {
    QPOS_CreateTask(&g_probeTask, "Probe", probe, 39, 1000);
    Init_Subsystem_PGML();
}

void kstop(void) {
    Stop_Subsystem_PGML();
    g_probeStop = 1;
    QPOS_SetSignal(&g_probeTask, 0x0100);
}

Words msg(uint16_t id, uint16_t flags, uint16_t words, uint16_t seed) {
    Words m(words, 0);
    QBP_InitQbpMsg(m.data(), words, id, 0);
    m[1] = flags;
    for (uint16_t k = 3; k < words; ++k)
        m[k] = (uint16_t)(seed * 0x3F1u + k * 0x9E37u);
    return m;
}

// Words of the message that its layout covers (0x0201 as 16 channels).
uint16_t layout_words(uint16_t id, uint16_t sel = 0) {
    uint16_t probeMsg[4] = {id, 0, id == 0x0201 ? (uint16_t)295 : (uint16_t)1, sel};
    const char* l = QBP_GetLayout(probeMsg, 0, nullptr);
    return l ? (uint16_t)(qbp_layout_bytes(l) / 2) : 0;
}

std::string frame(Words m, uint32_t ms, QBP_LINK_STATE* link) {
    std::string out(2 * m.size() + QBP_FRAME_OVERHEAD, '\0');
    int32_t n = qbp_frame_build(link, m.data(), ms, reinterpret_cast<uint8_t*>(&out[0]),
                                (uint32_t)out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

std::vector<uint16_t> ids_of(const std::vector<Got>& got, uint16_t skipFrom = 0x0101,
                             uint16_t skipTo = 0x0105) {
    std::vector<uint16_t> ids;
    for (auto& g : got)
        if (g.w[0] < skipFrom || g.w[0] > skipTo)
            ids.push_back(g.w[0]);
    return ids;
}

std::vector<Got> replayed(const std::vector<Got>& got) {
    std::vector<Got> out;
    for (auto& g : got)
        if (g.w[0] > 0x0105 && g.w[0] != QBPMSG_ASSERT && g.w[0] != QBPMSG_DEBUG_TEXT)
            out.push_back(g);
    return out;
}

std::vector<uint16_t> assert_lines(const std::vector<Got>& got) {
    std::vector<uint16_t> lines;
    for (auto& g : got)
        if (g.w[0] == QBPMSG_ASSERT)
            lines.push_back(g.w[3]);
    return lines;
}

// Playback events as reported to the user hooks, with the engine clock and
// the playback-running flag that the hook left.
struct HookEvent {
    int event;
    uint32_t ms;
};
std::vector<HookEvent> g_hookEvents;
void event_tap(int event) { g_hookEvents.push_back({event, QPOS_getms()}); }

std::vector<int> events() {
    std::vector<int> e;
    for (auto& h : g_hookEvents)
        e.push_back(h.event);
    return e;
}

void hooks_reset() {
    g_hookEvents.clear();
    g_KSF_SysG.bPlaybackRunning = 0;
}

class Playback : public ::testing::Test {
protected:
    TempDir dir;
    uint32_t savedTrace = 0;
    bool running = false;

    void SetUp() override {
        g_got.clear();
        g_onMsg = nullptr;
        g_onDrained = nullptr;
        g_probeStop = 0;
        g_probeHold = 0;
        g_trace.clear();
        KRN_TraceSetSink(sink);
        savedTrace = Trace_LogLevel;
        kavex_entry_double_reset();
        hooks_reset();
        PGML_SetEventTap(event_tap);
        KRN_GetSignals(nullptr);
        KRN_ClockSetFake(100000);
        QPOS_TIME_addition = 0;
        KSF_CfgOpen(64);
    }
    void TearDown() override {
        finish();
        g_KSF_SysBootCancel = nullptr;
        g_onMsg = nullptr;
        g_onDrained = nullptr;
        PGML_SetEventTap(nullptr);
        QPOS_dbgQbpSetTap(nullptr);
        KSF_CfgClose();
        KRN_GetSignals(nullptr);
        KRN_ClockSetReal();
        QPOS_TIME_addition = 0;
        Trace_LogLevel = savedTrace;
        KRN_TraceSetSink(nullptr);
        kavex_entry_double_reset();
    }
    void set_file(const std::string& path) {
        KSF_CfgSetString("Kavex:PgmlPlaybackFile", path.c_str());
    }
    std::string put(const std::string& name, const std::string& bytes) {
        std::string p = dir.file(name);
        write_file(p, bytes);
        return p;
    }
    // Starts the engine with the probe and playback and runs it until no
    // task is ready (the way the service runs it in playback mode).
    void start() {
        g_probeStop = 0;
        QPOS_Init();
        g_kavexMainHook = kmain;
        g_kavexStopHook = kstop;
        ASSERT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0), 0);
        running = true;
        QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    }
    // Runs the engine the way the service's playback loop does: until the
    // playback has ended, sleeping on the kernel's wake-ups while every task
    // waits.
    void play_to_end() {
        QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
        while (__atomic_load_n(&g_KSF_SysG.bPlaybackRunning, __ATOMIC_SEQ_CST) == 1) {
            ProcessSignals(1);
            QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
        }
    }
    void finish() {
        if (!running)
            return;
        running = false;
        QPOS_StopKernel();
        EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
        QPOS_Release();
    }
    // Records what is sent on the bus from now on with the daemon's own log
    // writer (direct mode, as in playback).
    void start_recording() {
        KSF_CfgSetString("Kavex:LogQbp", "1");
        KSF_CfgSetString("Kavex:LogFolder", dir.file("log").c_str());
        set_file("recording");
        QBP_InitQbpLibrary();
        ASSERT_EQ(_KSF_QbpLogStart(), 1);
    }
    // Ends the recording and plays it back.
    void play_recording() {
        std::string path = KSF_QbpLogFileName();
        _KSF_QbpLogStop();
        ASSERT_FALSE(path.empty());
        KSF_CfgSetString("Kavex:LogQbp", "0");
        set_file(path);
        QPOS_TIME_addition = 0;
        start();
    }
    void control(uint16_t id, uint16_t word3) {
        static uint16_t m[4];
        QBP_InitQbpMsg(m, 4, id, kProbePort);
        m[3] = word3;
        QBP_SendQbpMsg(m);
        QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    }
};

// ------------------------------------------------ independent recording

std::vector<Got> read_expect(const std::string& path) {
    std::vector<Got> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        uint32_t ms = 0, w = 0;
        s >> ms;
        Got g{ms, {}};
        while (s >> w)
            g.w.push_back((uint16_t)w);
        out.push_back(g);
    }
    return out;
}

TEST_F(Playback, GeneratedRecordingReplaysGoodRecordsAtTheirTimes) {
    // Made by pgml_make_sample.py from the record format: zeros before the
    // first record, a false sync, a length of 7251, a bad tail, a length
    // word that disagrees with the header, a chip NV message, a message
    // without layout, a time going back, a sequence gap, a restart bit with
    // a non-zero number, and a last record cut inside its message.
    std::string data = source_dir() + "/engine/frame/tests/data/";
    std::vector<Got> want = read_expect(data + "pgml_sample.expect");
    ASSERT_EQ(want.size(), 5u);
    set_file(data + "pgml_sample.qbp");
    int fds = open_fd_count();
    // The start hook raised the playback-running flag; the end hook clears it.
    static int flagWhilePlaying;
    flagWhilePlaying = -1;
    g_onMsg = [](const Got& g) {
        if (g.w[0] == 0x0809)
            flagWhilePlaying = g_KSF_SysG.bPlaybackRunning;
    };
    start();
    EXPECT_EQ(flagWhilePlaying, 1);
    EXPECT_EQ(g_KSF_SysG.bPlaybackRunning, 0);
    std::vector<Got> got = replayed(g_got);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].w, want[i].w) << "message " << i;
        EXPECT_EQ(got[i].ms, want[i].ms) << "message " << i;
    }
    // The gap (7 after 5) and the restart bit with 5 are reported only.
    EXPECT_EQ(assert_lines(g_got), (std::vector<uint16_t>{168, 164}));
    EXPECT_NE(g_trace.find("PGML_playbackControl.c: line 168"), std::string::npos);
    // The cut record moved the clock to its time before the file ended.
    EXPECT_EQ(QPOS_getms(), 0x20000u);
    ASSERT_EQ(events(), (std::vector<int>{10, 11}));
    EXPECT_EQ(g_hookEvents[0].ms, 100000u);
    EXPECT_EQ(g_hookEvents[1].ms, 0x20000u);
    EXPECT_EQ(PGMLSubsData.file, nullptr);
    EXPECT_EQ(open_fd_count(), fds);
    // The task waits for controls now.
    EXPECT_EQ(PGMLSubsData.flags & PGML_F_PLAYING, 0);
}

// ------------------------------------------------ protocol log round trip

TEST_F(Playback, RecordingOfTheProtocolLogWriterReplaysInOrderWithItsTiming) {
    ASSERT_NO_FATAL_FAILURE(start_recording());
    struct Rec {
        uint32_t ms;
        Words m;
        int replay;        // 0 dropped, else replayed
        uint16_t asId;
        uint16_t asFlags;
    };
    std::vector<Rec> recs = {
        {1000, msg(0x0809, 0x0200, 4, 1), 1, 0x0809, 0x0211},
        {1000, msg(0x0105, 0x0000, 4, 2), 0, 0, 0},
        {1999, msg(0x0201, 0x0200, layout_words(0x0201), 3), 1, 0x0201, 0x0200},
        {2000, msg(0x0202, 0x0200, layout_words(0x0202), 4), 1, 0x0202, 0x0200},
        {2000, msg(0x0203, 0x0200, layout_words(0x0203), 5), 1, 0x0203, 0x0200},
        {2500, msg(0x0204, 0x2200, layout_words(0x0204), 6), 1, 0x0204, 0x2200},
        {2600, msg(0x0205, 0x0200, layout_words(0x0205), 7), 1, 0x0205, 0x0200},
        {2600, msg(0x0701, 0x0200, layout_words(0x0701), 8), 0, 0, 0},
        {2700, msg(0x0701, 0x0011, layout_words(0x0701), 9), 1, 0x0701, 0x0011},
        {2400, msg(0x070B, 0x0200, layout_words(0x070B), 10), 1, 0x070B, 0x0200},
        {2401, msg(0x0502, 0x0200, layout_words(0x0502), 11), 0, 0, 0},
        {0x12345678, msg(0x0802, 0x0203, 4, 12), 1, 0x0802, 0x0211},
        {0x12345679, msg(0x0201, 0x0200, layout_words(0x0201), 13), 1, 0x0201, 0x0200},
    };
    for (auto& r : recs) {
        QPOS_TIME_addition = (int32_t)(r.ms - 100000u);
        QBP_SendQbpMsg(r.m.data());
    }
    ASSERT_NO_FATAL_FAILURE(play_recording());
    std::vector<Got> got = replayed(g_got);
    std::vector<Rec> want;
    for (auto& r : recs)
        if (r.replay)
            want.push_back(r);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        Words w = want[i].m;
        w[0] = want[i].asId;
        w[1] = want[i].asFlags;
        EXPECT_EQ(got[i].w, w) << "message " << i;
        EXPECT_EQ(got[i].ms, want[i].ms) << "message " << i;
    }
    EXPECT_TRUE(assert_lines(g_got).empty());
    EXPECT_EQ(events(), (std::vector<int>{10, 11}));
    EXPECT_EQ(g_hookEvents[1].ms, 0x12345679u);
}

// A chip that changes its channel count: 16- and 12-channel tracks in both
// orders, recorded by the log writer, replay unchanged and none is left out.
TEST_F(Playback, TracksOfBothChannelCountsRecordAndReplayInEitherOrder) {
    ASSERT_NO_FATAL_FAILURE(start_recording());
    const uint16_t words[] = {298, 226, 226, 298, 298, 226};
    std::vector<Words> sent;
    uint32_t ms = 1000;
    for (uint16_t n : words) {
        sent.push_back(msg(0x0201, 0x0200, n, (uint16_t)(n + sent.size())));
        // The chip's epoch count at the start and, repeated, at the end.
        qbp_put32(sent.back().data(), 4, 0xA0000000u + ms);
        qbp_put32(sent.back().data(), n - 2, 0xA0000000u + ms);
        QPOS_TIME_addition = (int32_t)(ms - 100000u);
        QBP_SendQbpMsg(sent.back().data());
        ms += 1000;
    }
    ASSERT_NO_FATAL_FAILURE(play_recording());
    std::vector<Got> got = replayed(g_got);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[i].w, sent[i]) << "message " << i;
    EXPECT_EQ(PGML_unconverted, 0u);
}

// ------------------------------------------------ receivers that lag

// A recording of n acquisition messages 0x0205, each with its own payload,
// 10 ms apart from 5000 ms on.
std::vector<Words> lagging_recording(const std::string& path, int n) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    std::string bytes;
    std::vector<Words> msgs;
    for (int i = 0; i < n; ++i) {
        msgs.push_back(msg(0x0205, 0x0200, layout_words(0x0205), (uint16_t)(i + 1)));
        bytes += frame(msgs.back(), 5000u + 10u * (uint32_t)i, &link);
    }
    write_file(path, bytes);
    return msgs;
}

// Every message arrived once, in order, unchanged, each read while the
// engine clock stood at its own record's time.
void expect_all_in_order(const std::vector<Words>& sent) {
    std::vector<Got> got = replayed(g_got);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].w, sent[i]) << "message " << i;
        EXPECT_EQ(got[i].ms, 5000u + 10u * (uint32_t)i) << "message " << i;
    }
    EXPECT_EQ(QBP_poolDrops, 0u);
}

// The receiver reads each message in place: while it lags, the playback
// neither reads the next record into its buffer nor moves the clock on.
TEST_F(Playback, AReceiverThatLagsHoldsThePlaybackBack) {
    std::vector<Words> sent = lagging_recording(dir.file("lag.qbp"), 200);
    set_file(dir.file("lag.qbp"));
    g_probeHold = 1;
    start();
    EXPECT_TRUE(replayed(g_got).empty());
    EXPECT_EQ(QBP_SlotsHolding(PGMLSubsData.msg), 1);
    EXPECT_EQ(QBP_poolDrops, 0u);
    EXPECT_EQ(QPOS_getms(), 5000u);
    EXPECT_EQ(PGMLSubsData.msg[QBP_W_PAYLOAD], sent[0][QBP_W_PAYLOAD]);
    g_probeHold = 0;
    QPOS_SetSignal(&g_probeTask, 0x0001);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    expect_all_in_order(sent);
    EXPECT_EQ(events(), (std::vector<int>{10, 11}));
}

// A pool that others have filled: the playback waits for a free slot
// instead of posting into a drop.
// Bus port 20, bound to a port nobody reads and subscribed to the filler
// kind, gets messages until the pool has no free slot; QBP_GetQbpMsg(20)
// frees one.
QPOS_MSG_PORT g_idlePort;
uint16_t g_filler[4] = {kFillerId, 9, 1, 0};

void fill_pool_behind_port20() {
    QPOS_InitPort(&g_idlePort, 0x0001, nullptr);
    QBP_SetSubsQbpPort(20, &g_idlePort);
    QBP_route[qbp_id_index(kFillerId)] |= 1u << 20;
    while (QBP_FreeSlots() > 0)
        QBP_SendQbpMsg(g_filler);
}

TEST_F(Playback, AFullPoolMakesThePlaybackWaitNotDrop) {
    std::vector<Words> sent = lagging_recording(dir.file("full.qbp"), 200);
    set_file(dir.file("full.qbp"));
    // Bus port 20: bound, subscribed to the filler kind, never read (until
    // the test takes one). Once the playback has registered and the probe
    // has taken everything, the probe fills every slot with messages for
    // port 20.
    static bool registered;
    registered = false;
    g_onMsg = [](const Got& g) {
        registered = registered ||
                     (g.w[0] == QBPMSG_REGISTRATION && qbp_sender(g.w.data()) == PGML_BUS_PORT);
    };
    g_onDrained = [] {
        if (!registered || QBP_msgPorts[20])
            return;
        fill_pool_behind_port20();
    };
    start();
    // The first message went out before the pool was full; the second
    // record is read (the clock stands at its time) and waits.
    EXPECT_EQ(replayed(g_got).size(), 1u);
    EXPECT_EQ(QBP_FreeSlots(), 0);
    EXPECT_EQ(QBP_poolDrops, 0u);
    EXPECT_EQ(QPOS_getms(), 5010u);
    // One slot is enough for the rest of the recording.
    ASSERT_EQ(QBP_GetQbpMsg(20), g_filler);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    expect_all_in_order(sent);
    EXPECT_EQ(events(), (std::vector<int>{10, 11}));
    QBP_CleanSubsQbpPort(20);
}


// (time, id) of each record of a protocol log.
std::vector<std::pair<uint32_t, uint16_t>> log_stamps(const std::string& bytes) {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    auto be16 = [&](size_t at) { return (uint32_t)(uint8_t)bytes[at] << 8 | (uint8_t)bytes[at + 1]; };
    for (size_t at = 0; at + 12 <= bytes.size();) {
        if (be16(at) != 0xFCD2) {
            ++at;
            continue;
        }
        size_t n = be16(at + 2);
        out.push_back({be16(at + 6) << 16 | be16(at + 4), (uint16_t)be16(at + 8)});
        at += 12 + 2 * n;
    }
    return out;
}

// The clock runs on (a busy machine) while the playback posts a message and
// while it waits for a free slot: the protocol log still stamps each message
// with its record's time and the receivers that outrank the playback read
// that time too.
TEST_F(Playback, TimePassingAtThePostMovesNeitherTheStampNorTheReceiversClock) {
    std::vector<Words> sent = lagging_recording(dir.file("busy.qbp"), 40);
    set_file(dir.file("busy.qbp"));
    std::string folder = dir.file("log");
    KSF_CfgSetString("Kavex:LogQbp", "1");
    KSF_CfgSetString("Kavex:LogFolder", folder.c_str());
    QBP_InitQbpLibrary();
    ASSERT_EQ(_KSF_QbpLogStart(), 1);
    // Every replayed message costs 3 ms between the clock's move to its
    // record and the log's stamp.
    QPOS_dbgQbpSetTap([](const uint16_t* m) {
        if (qbp_id(m) == 0x0205)
            KRN_ClockAdvance(3);
    });
    // And the pool runs short once (as in the test above): 25 ms pass before
    // a slot is freed.
    static bool filled;
    filled = false;
    g_onMsg = [](const Got& g) {
        if (filled || g.w[0] != 0x0205 || replayed(g_got).size() != 10)
            return;
        filled = true;
        fill_pool_behind_port20();
    };
    start();
    ASSERT_TRUE(filled);
    EXPECT_EQ(QBP_FreeSlots(), 0);
    KRN_ClockAdvance(25);
    ASSERT_EQ(QBP_GetQbpMsg(20), g_filler);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    QPOS_dbgQbpSetTap(nullptr);
    QBP_CleanSubsQbpPort(20);
    expect_all_in_order(sent);
    std::string path = KSF_QbpLogFileName();
    _KSF_QbpLogStop();
    KSF_CfgSetString("Kavex:LogQbp", "0");
    std::vector<uint32_t> stamps;
    for (auto& r : log_stamps(read_file(path)))
        if (r.second == 0x0205)
            stamps.push_back(r.first);
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < sent.size(); ++i)
        want.push_back(5000u + 10u * i);
    EXPECT_EQ(stamps, want);
    EXPECT_EQ(events(), (std::vector<int>{10, 11}));
}

// ------------------------------------------------ subsystem stop

// A receiver's subsystem stops (its bus port unbound) while the playback
// waits for it to take a message: what was queued for it is freed and the
// playback goes on to its end.
TEST_F(Playback, UnbindingAReceiverFreesItsQueueAndThePlaybackGoesOn) {
    std::vector<Words> sent = lagging_recording(dir.file("stop.qbp"), 50);
    set_file(dir.file("stop.qbp"));
    g_probeHold = 1;
    start();
    ASSERT_EQ(QBP_SlotsHolding(PGMLSubsData.msg), 1);
    ASSERT_EQ(events(), (std::vector<int>{10}));
    EXPECT_EQ(QBP_CleanSubsQbpPort(kProbePort), 0);
    EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS);
    QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
    EXPECT_EQ(events(), (std::vector<int>{10, 11}));
    EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS);
    EXPECT_EQ(QBP_poolDrops, 0u);
    g_probeHold = 0;
    QPOS_SetSignal(&g_probeTask, 0x0001);
}

// Two bus numbers on one message port: unbinding one keeps what is queued
// for the other.
TEST_F(Playback, UnbindingOneOfTwoAliasesKeepsTheQueue) {
    QBP_InitQbpLibrary();
    static QPOS_MSG_PORT shared;
    QPOS_InitPort(&shared, 0x0001, nullptr);
    QBP_SetSubsQbpPort(21, &shared);
    QBP_SetSubsQbpPort(22, &shared);
    QBP_route[qbp_id_index(0x0207)] |= 1u << 22;
    static uint16_t m[4] = {0x0207, 9, 1, 0};
    QBP_SendQbpMsg(m);
    EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS - 1);
    QBP_CleanSubsQbpPort(22);
    EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS - 1);
    EXPECT_EQ(QBP_GetQbpMsg(21), m);
    QBP_SendQbpMsg(m);   // no route to 21
    QBP_route[qbp_id_index(0x0207)] |= 1u << 21;
    QBP_SendQbpMsg(m);
    QBP_CleanSubsQbpPort(21);
    EXPECT_EQ(QBP_FreeSlots(), QBP_POOL_SLOTS);
}

// ------------------------------------------------ stop request

// The service asks the engine's run to end: the playback ends at the next
// record, not at the end of the recording.
TEST_F(Playback, StopRequestEndsThePlaybackAtTheNextRecord) {
    std::vector<Words> sent = lagging_recording(dir.file("long.qbp"), 200);
    set_file(dir.file("long.qbp"));
    g_KSF_SysBootCancel = [] { return replayed(g_got).size() >= 3 ? 1 : 0; };
    start();
    EXPECT_EQ(replayed(g_got).size(), 3u);
    EXPECT_EQ(events(), (std::vector<int>{10, 11}));
    EXPECT_EQ(PGMLSubsData.file, nullptr);
}

// ------------------------------------------------ clients of the sentences

std::string client_sentence(int i) {
    char s[96];
    snprintf(s, sizeof s, "$GPTXT,01,01,02,replayed record %06d for the client*cc\r\n", i);
    return s;
}

FRM_PORT_HANDLE* g_clientPort;
std::atomic<int> g_written;
std::atomic<int> g_takenWhole;

// A client of the replay's sentences pauses until output is held back for
// it (its terminal is full); then it reads on, or goes away.  Either way the
// playback reaches its end; a client that reads on gets every sentence.
TEST_F(Playback, AClientThatPausesGetsEverySentenceAndOneThatLeavesHoldsNothing) {
    for (bool readsOn : {true, false}) {
        SCOPED_TRACE(readsOn ? "client reads on" : "client goes away");
        if (!readsOn) {
            TearDown();
            SetUp();
        }
        frm_ptyPollMs = 50;
        std::string link = dir.file(readsOn ? "nmea0" : "nmea1");
        g_clientPort = FRM_PortCreate(link.c_str(), "NMEA", FRM_VPortIoControl, nullptr);
        ASSERT_NE(g_clientPort, nullptr);
        int client = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(WaitFor([] { return FRM_PortIsOpened(g_clientPort) == 1; }));
        const int n = 2500;
        std::vector<Words> sent = lagging_recording(dir.file("many.qbp"), n);
        set_file(dir.file("many.qbp"));
        g_written = 0;
        g_takenWhole = 0;
        g_onMsg = [](const Got& g) {
            if (g.w[0] != 0x0205)
                return;
            std::string s = client_sentence(g_written++);
            if (FRM_PortWrite(g_clientPort, s.data(), (int32_t)s.size()) == (int)s.size())
                g_takenWhole++;
        };
        uint32_t dropsBefore = FRM_ClientDropped();
        std::string want;
        for (int i = 0; i < n; ++i)
            want += client_sentence(i);
        std::string got;
        std::thread reader([&] {
            WaitFor([] { return FRM_ClientPending() > 0; }, 60000);
            if (!readsOn) {
                close(client);
                return;
            }
            char buf[4096];
            while (got.size() < want.size()) {
                struct pollfd pf = {client, POLLIN, 0};
                if (poll(&pf, 1, 20000) <= 0)
                    break;
                ssize_t r = read(client, buf, sizeof buf);
                if (r > 0)
                    got.append(buf, (size_t)r);
            }
        });
        start();
        play_to_end();
        reader.join();
        EXPECT_EQ(events(), (std::vector<int>{10, 11}));
        EXPECT_EQ(g_written, n);
        if (readsOn) {
            expect_all_in_order(sent);
            EXPECT_EQ(g_takenWhole, n);
            EXPECT_EQ(FRM_ClientDropped(), dropsBefore);
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            close(client);
        }
        g_onMsg = nullptr;
        EXPECT_EQ(FRM_PortDelete(g_clientPort), 1);
        frm_ptyPollMs = 1000;
    }
}

// ------------------------------------------------ files that cannot be played

TEST_F(Playback, FilesThatCannotBePlayedAreNamedWithTheReason) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    std::string good = std::string(3, '\0') + frame(msg(0x0809, 0x0200, 4, 1), 4242, &link);
    std::string swapped = good.substr(3) + "";
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    std::string fifo = dir.file("fifo.qbp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int result;
        const char* why;
    } cases[] = {
        {put("good.qbp", good), PGML_FILE_OK, ""},
        {dir.file("missing.qbp"), PGML_FILE_MISSING, "No such file"},
        {put("empty.qbp", ""), PGML_FILE_UNPLAYABLE, "empty"},
        {dir.path(), PGML_FILE_UNPLAYABLE, "a directory"},
        {fifo, PGML_FILE_UNPLAYABLE, "a FIFO"},
        {put("text.qbp", "$GPGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"),
         PGML_FILE_UNPLAYABLE, "not a protocol log"},
        {put("swapped.qbp", swapped), PGML_FILE_UNPLAYABLE, "wrong byte order"},
    };
    for (const Case& c : cases) {
        char why[96] = "unset";
        EXPECT_EQ(PGML_CheckFile(c.path.c_str(), why, sizeof why), c.result) << c.path;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.path << ": " << why;
    }
    // The playback task does not wait for a writer of a FIFO either: it
    // names the file and waits for controls.
    set_file(fifo);
    start();
    EXPECT_EQ(events(), (std::vector<int>{10}));
    EXPECT_EQ(PGMLSubsData.flags & PGML_F_PLAYING, 0);
    EXPECT_NE(g_trace.find("ERROR: PGML: playback file " + fifo + " cannot be played: a FIFO"), std::string::npos)
        << g_trace;
}

// ------------------------------------------------ damaged and cut records

TEST_F(Playback, DamagedRecordsAreSkippedCountedAndCutOnesEndThePlayback) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    std::string first = frame(msg(0x0809, 0x0200, 4, 1), 500, &link);
    Words acq = msg(0x0205, 0x0200, layout_words(0x0205), 2);
    std::string good = frame(acq, 700, &link);
    // A record of acq with its length word, header words or tail changed.
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        std::string r = good;
        size_t i = at;
        for (uint8_t b : bytes)
            r[i++] = (char)b;
        return r;
    };
    std::string big = std::string("\xFC\xD2\x1C\x53", 4);      // N = 7251
    std::string max = std::string("\xFC\xD2\x1C\x52", 4);      // N = 7250, nothing follows
    // A notice 0x0803 (no layout): an 0x0802 record with its id changed.
    std::string noLayout;
    {
        QBP_LINK_STATE l2;
        QBP_InitLinkState(&l2);
        noLayout = frame(msg(0x0802, 0x0200, 4, 3), 600, &l2);
        noLayout[9] = 0x03;  // the id goes high byte first
    }
    // Not in the replay table, without a layout: a fix 0x0206.
    std::string fix = noLayout;
    fix[8] = 0x02;
    fix[9] = 0x06;
    // A track of neither 12 nor 16 channels, shorter than the 16-channel
    // layout; a chip's 0x0701 shorter than its layout (the table drops it).
    std::string oddTrack = frame(msg(0x0201, 0x0200, 253, 4), 650, &link);
    std::string shortNv =
        std::string("\xFC\xD2\x00\x04\x00\x00\x00\x00\x07\x01\x02\x00\x00\x01\x00\x07\x00\x01\x12\x34", 20);
    std::string shortAcq =
        std::string("\xFC\xD2\x00\x04\x00\x00\x00\x00\x02\x05\x02\x00\x00\x01\x00\x07\x00\x01\x12\x34", 20);
    struct Case {
        const char* name;
        std::string middle;
        bool tail;                 // the good record follows the middle
        std::vector<uint16_t> ids;
        uint32_t unconverted;      // damaged, no layout, or of the replay table and not converted
        uint32_t skipped = 0;      // bytes between records that hold none
    } cases[] = {
        {"nothing wrong", "", true, {0x0809, 0x0205}, 0},
        {"length above 7250", big, true, {0x0809, 0x0205}, 1},
        {"length below the header", with(2, {0x00, 0x02}), true, {0x0809, 0x0205}, 1},
        {"header longer than the record", with(12, {0x00, 0x04}), true, {0x0809, 0x0205}, 1},
        {"header shorter than the record", with(12, {0x00, 0x02}), true, {0x0809, 0x0205}, 1},
        {"message shorter than its layout", shortAcq, true, {0x0809, 0x0205}, 1},
        {"bad tail", with(good.size() - 1, {0x35}), true, {0x0809, 0x0205}, 1},
        {"id without layout", noLayout, true, {0x0809, 0x0205}, 1},
        {"track of an odd length", oddTrack, true, {0x0809, 0x0205}, 1},
        {"three of them", noLayout + oddTrack + shortAcq, true, {0x0809, 0x0205}, 3},
        {"without layout, not in the table", fix, true, {0x0809, 0x0205}, 1},
        {"chip's NV data shorter than its layout", shortNv, true, {0x0809, 0x0205}, 0},
        {"garbage between records", std::string("\x00\xFC\x00\xD2\xFC\xFC", 6), true, {0x0809, 0x0205}, 0, 6},
        {"cut in the sync", std::string("\xFC", 1), false, {0x0809}, 1},
        {"cut in the length", std::string("\xFC\xD2\x00", 3), false, {0x0809}, 1},
        {"cut in the time", good.substr(0, 6), false, {0x0809}, 1},
        {"cut in the message", good.substr(0, 12), false, {0x0809}, 1},
        {"cut in the sequence", good.substr(0, good.size() - 3), false, {0x0809}, 1},
        {"cut in the tail", good.substr(0, good.size() - 1), false, {0x0809}, 1},
        {"longest length with nothing after it", max, false, {0x0809}, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_got.clear();
        g_trace.clear();
        hooks_reset();
        QPOS_TIME_addition = 0;
        set_file(put("damaged.qbp", first + c.middle + (c.tail ? good : std::string())));
        int fds = open_fd_count();
        start();
        EXPECT_EQ(ids_of(replayed(g_got)), c.ids);
        if (c.tail && !replayed(g_got).empty()) {
            EXPECT_EQ(replayed(g_got).back().w, acq);
        }
        EXPECT_EQ(events(), (std::vector<int>{10, 11}));
        // Each counted; the first one said in one trace line.
        EXPECT_EQ(PGML_unconverted, c.unconverted);
        EXPECT_EQ(vrtest::count_of(g_trace, "not replayed (such records are counted)"), c.unconverted ? 1 : 0);
        EXPECT_EQ(PGML_unconvertedFirst[0] == '\0', c.unconverted == 0) << PGML_unconvertedFirst;
        EXPECT_EQ(PGML_skippedBytes, c.skipped);
        finish();
        EXPECT_EQ(open_fd_count(), fds);
    }
    // The first names the message and why.
    set_file(put("damaged.qbp", first + oddTrack + noLayout + good));
    start();
    EXPECT_STREQ(PGML_unconvertedFirst, "QBPMSG 0x0201 of 253 words at 650 ms: shorter than its byte-order layout");
    EXPECT_EQ(PGML_unconverted, 2u);
}

// A damaged record among whole ones: whatever is damaged, it is counted
// once, the first said in one trace line, and the reader finds the whole
// record after it, also where the damaged record's length reaches into it.
TEST_F(Playback, EachDamagedRecordIsCountedOnceAndTheNextWholeOneIsReplayed) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    std::string head = frame(msg(0x0809, 0x0200, 4, 1), 500, &link);
    std::string track = frame(msg(0x0201, 0x0200, layout_words(0x0201), 2), 600, &link);
    const size_t at = head.size();  // where the damaged record begins
    // 40 whole records after it, each of its own payload.
    std::vector<Words> after;
    std::string tail;
    for (uint16_t i = 0; i < 40; ++i) {
        after.push_back(msg(0x0205, 0x0200, layout_words(0x0205), (uint16_t)(100 + i)));
        tail += frame(after.back(), 1000u + i, &link);
    }
    std::string notice = frame(msg(0x0809, 0x0200, 4, 3), 700, &link);
    auto length = [&](uint16_t n, const std::string& rec = std::string()) {
        std::string r = rec.empty() ? track : rec;
        r[2] = (char)(n >> 8);
        r[3] = (char)n;
        return r;
    };
    std::string half = track.substr(0, track.size() / 2);
    // Cut so that its tail would be the 12th record's after it.
    ASSERT_EQ(tail.size(), 40u * 24u);
    std::string over = track.substr(0, track.size() - 12 * 24);
    // Bytes that only look like a sync inside the half that is left (the
    // id behind them is none the bus knows): no record of their own.
    std::string falseSync = half;
    falseSync.replace(40, 2, "\xFC\xD2", 2);
    falseSync.replace(48, 2, "\xFF\xFF", 2);
    const std::string at_ = "record at byte " + std::to_string(at);
    struct Case {
        const char* name;
        std::string middle;
        bool wholeAfter;        // the 40 whole records follow
        uint32_t lost;
        std::string first;      // how the first is described
    } cases[] = {
        {"length word 0", length(0), true, 1, at_ + ": its length word 0 is out of range"},
        {"length word 100", length(100), true, 1, at_ + " of 100 words: no tail where its length puts it"},
        {"length word 0x7FFF", length(0x7FFF), true, 1, at_ + ": its length word 32767 is out of range"},
        {"length word 100 of a 4-word record, reaching over the next ones", length(100, notice), true, 1,
         at_ + " of 100 words: its message's length word says 4"},
        {"cut in half", half, true, 1, at_ + " of 298 words: no tail where its length puts it"},
        {"cut where its length ends it with the 12th record after it", over, true, 1,
         at_ + " of 298 words: it reaches over the record at byte " + std::to_string(at + over.size() + 11 * 24)},
        {"cut in half, a false sync in what is left", falseSync, true, 1,
         at_ + " of 298 words: no tail where its length puts it"},
        {"two damaged in a row", length(0x7FFF) + half, true, 2, at_ + ": its length word 32767 is out of range"},
        {"four damaged, whole ones between", length(0) + tail.substr(0, 24) + length(100) + tail.substr(24, 48) +
                                                 length(0x7FFF) + half,
         true, 4, at_ + ": its length word 0 is out of range"},
        {"cut in half at the end", half, false, 1, at_ + ": cut short by the end of the file"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_got.clear();
        g_trace.clear();
        hooks_reset();
        QPOS_TIME_addition = 0;
        set_file(put("damaged.qbp", head + c.middle + (c.wholeAfter ? tail : std::string())));
        start();
        std::vector<Got> got = replayed(g_got);
        // The head, the whole records of the middle, then the 40.
        std::vector<Words> want;
        if (std::string(c.name).rfind("four", 0) == 0)
            want.assign(after.begin(), after.begin() + 3);
        if (c.wholeAfter)
            want.insert(want.end(), after.begin(), after.end());
        EXPECT_EQ(got.size(), 1 + want.size());
        if (got.size() == 1 + want.size()) {
            EXPECT_EQ(got[0].w[0], 0x0809);
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_EQ(got[1 + i].w, want[i]) << "message " << i;
        }
        EXPECT_EQ(events(), (std::vector<int>{10, 11}));
        EXPECT_EQ(PGML_unconverted, c.lost);
        EXPECT_EQ(PGML_unconvertedFirst, c.first);
        EXPECT_EQ(vrtest::count_of(g_trace, "not replayed (such records are counted)"), 1) << g_trace;
        EXPECT_EQ(vrtest::count_of(g_trace, "WARNING: PGML_playback: " + c.first + "; not replayed (such records are "
                                    "counted)\n"),
                  1);
        finish();
    }
}

// The records of a recording, each whole (sync, length, tail).
std::vector<std::string> records_of(const std::string& bytes) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 12 <= bytes.size()) {
        size_t n = (uint8_t)bytes[at + 2] << 8 | (uint8_t)bytes[at + 3];
        out.push_back(bytes.substr(at, 12 + 2 * n));
        at += 12 + 2 * n;
    }
    return out;
}

// Whether every message of `part` comes in `whole`, in the same order.
bool in_order_within(const std::vector<Got>& part, const std::vector<Got>& whole) {
    size_t k = 0;
    for (const Got& g : whole)
        if (k < part.size() && part[k].w == g.w && part[k].ms == g.ms)
            ++k;
    return k == part.size();
}

// The chip stand-in's own recording of the station hour's first seconds,
// damaged: every record that cannot be replayed is counted, and nothing
// else; bytes between records that hold none are counted apart, a record
// repeated is replayed once and counted apart; every other record is
// replayed in order.
TEST_F(Playback, EveryRecordOfARealRecordingThatCannotBeReplayedIsCounted) {
    const std::string seeds = source_dir() + "/engine/frame/tests/data/playback_fuzz_seeds/";
    const std::string bytes = read_file(seeds + "standin_12ch_head.qbp");
    const std::vector<std::string> recs = records_of(bytes);
    ASSERT_EQ(recs.size(), 35u);
    ASSERT_EQ(recs[5].substr(8, 2), std::string("\x02\x01", 2));  // tracks at 5 to 7
    ASSERT_EQ(recs[7].substr(8, 2), std::string("\x02\x01", 2));
    // As recorded: every record replayed.
    set_file(put("clean.qbp", bytes));
    start();
    const std::vector<Got> clean = replayed(g_got);
    ASSERT_EQ(clean.size(), recs.size());
    EXPECT_EQ(PGML_unconverted + PGML_skippedBytes + PGML_repeated, 0u);
    finish();

    typedef std::vector<std::string> Recs;
    auto set = [](std::string& r, size_t at, std::initializer_list<uint8_t> b) {
        for (uint8_t x : b)
            r[at++] = (char)x;
    };
    auto join = [](const Recs& r) {
        std::string out;
        for (const std::string& x : r)
            out += x;
        return out;
    };
    const std::string garbage("\x00\x11\xFC\x22\x33", 5);
    struct Case {
        const char* name;
        std::function<std::string(Recs)> make;
        uint32_t lost, skipped, repeated;
    } cases[] = {
        {"as recorded", [&](Recs r) { return join(r); }, 0, 0, 0},
        {"a track's id 0x0299", [&](Recs r) { set(r[5], 8, {0x02, 0x99}); return join(r); }, 1, 0, 0},
        {"a track's id 0x0206", [&](Recs r) { set(r[5], 8, {0x02, 0x06}); return join(r); }, 1, 0, 0},
        {"the first record's sync", [&](Recs r) { set(r[0], 0, {0x00}); return join(r); }, 1, 0, 0},
        {"the first record's second sync byte", [&](Recs r) { set(r[0], 1, {0xFC}); return join(r); }, 1, 0, 0},
        {"a track's sync", [&](Recs r) { set(r[5], 1, {0xD3}); return join(r); }, 1, 0, 0},
        {"a track's length one more", [&](Recs r) { set(r[5], 3, {0xE3}); return join(r); }, 1, 0, 0},
        {"a track's length 7251", [&](Recs r) { set(r[5], 2, {0x1C, 0x53}); return join(r); }, 1, 0, 0},
        {"a track's tail", [&](Recs r) { r[5].back() = 0x35; return join(r); }, 1, 0, 0},
        {"the last record cut", [&](Recs r) { r.back().resize(r.back().size() / 2); return join(r); }, 1, 0, 0},
        {"5 bytes between two records", [&](Recs r) { r[5] += garbage; return join(r); }, 0, 5, 0},
        {"3 zeros before the first record", [&](Recs r) { return std::string(3, '\0') + join(r); }, 0, 3, 0},
        {"5 bytes at the end", [&](Recs r) { return join(r) + garbage; }, 0, 5, 0},
        {"a track repeated", [&](Recs r) { r[5] += r[5]; return join(r); }, 0, 0, 1},
        {"a damaged length, then a damaged sync",
         [&](Recs r) {
             set(r[5], 2, {0x1C, 0x53});
             set(r[6], 0, {0x00});
             return join(r);
         },
         2, 0, 0},
        {"two damaged lengths in a row",
         [&](Recs r) {
             set(r[5], 2, {0x7F, 0xFF});
             set(r[6], 3, {0x00});
             return join(r);
         },
         2, 0, 0},
        {"three in a row, the middle one's sync",
         [&](Recs r) {
             set(r[5], 2, {0x00, 0x00});
             set(r[6], 0, {0x00});
             r[7].back() = 0x35;
             return join(r);
         },
         3, 0, 0},
        {"the first record's sync and the second's length",
         [&](Recs r) {
             set(r[0], 0, {0x00});
             set(r[1], 2, {0x00, 0x00});
             return join(r);
         },
         2, 0, 0},
        {"5 bytes before a damaged tail",
         [&](Recs r) {
             r[4] += garbage;
             r[5].back() = 0x35;
             return join(r);
         },
         1, 0, 0},
        {"an id, a length and a repeat apart",
         [&](Recs r) {
             set(r[3], 8, {0x02, 0x99});
             set(r[10], 2, {0x1C, 0x53});
             r[20] += r[20];
             return join(r);
         },
         2, 0, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_got.clear();
        g_trace.clear();
        hooks_reset();
        QPOS_TIME_addition = 0;
        set_file(put("damaged.qbp", c.make(recs)));
        start();
        std::vector<Got> got = replayed(g_got);
        EXPECT_EQ(got.size(), clean.size() - c.lost);
        EXPECT_TRUE(in_order_within(got, clean));
        EXPECT_EQ(events(), (std::vector<int>{10, 11}));
        EXPECT_EQ(PGML_unconverted, c.lost) << PGML_unconvertedFirst;
        EXPECT_EQ(PGML_skippedBytes, c.skipped);
        EXPECT_EQ(PGML_repeated, c.repeated);
        // Each kind said once in the trace when there is any.
        EXPECT_EQ(vrtest::count_of(g_trace, "not replayed (such records are counted)"), c.lost ? 1 : 0) << g_trace;
        EXPECT_EQ(vrtest::count_of(g_trace, "hold no record; skipped (such bytes are counted)"), c.skipped ? 1 : 0);
        EXPECT_EQ(vrtest::count_of(g_trace, "replayed once (such records are counted)"), c.repeated ? 1 : 0);
        finish();
    }
}

TEST_F(Playback, EmptyFileEndsAtOnce) {
    set_file(put("empty.qbp", ""));
    start();
    EXPECT_TRUE(replayed(g_got).empty());
    EXPECT_EQ(events(), (std::vector<int>{10, 11}));
}

// ------------------------------------------------ missing file and controls

TEST_F(Playback, MissingFileWaitsForAStartControl) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    std::string rec = frame(msg(0x0809, 0x0200, 4, 1), 4242, &link);
    struct Case {
        const char* name;
        bool keySet;
        std::string value;
    } cases[] = {
        {"key missing", false, ""},
        {"key empty", true, ""},
        {"file missing", true, dir.file("nowhere.qbp")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        KSF_CfgClose();
        KSF_CfgOpen(64);
        if (c.keySet)
            set_file(c.value);
        g_got.clear();
        hooks_reset();
        start();
        // The start is reported although nothing plays; the task waits.
        EXPECT_EQ(events(), (std::vector<int>{10}));
        EXPECT_EQ(g_KSF_SysG.bPlaybackRunning, 1);
        EXPECT_EQ(PGMLSubsData.flags & PGML_F_PLAYING, 0);
        EXPECT_TRUE(replayed(g_got).empty());
        // A stop control while not playing does nothing; a start control
        // once the file is there plays it.
        control(QBPMSG_GW_PGML_CONTROL, 0);
        EXPECT_EQ(events(), (std::vector<int>{10}));
        set_file(put("later.qbp", rec));
        control(QBPMSG_GW_PGML_CONTROL, 1);
        EXPECT_EQ(events(), (std::vector<int>{10, 10, 11}));
        ASSERT_EQ(replayed(g_got).size(), 1u);
        EXPECT_EQ(replayed(g_got)[0].ms, 4242u);
        finish();
    }
}

TEST_F(Playback, StopAndStartControlsWhilePlaying) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    std::string bytes;
    for (uint16_t i = 0; i < 6; ++i)
        bytes += frame(msg(0x0205, 0x0200, layout_words(0x0205), i), 1000u + i, &link);
    set_file(put("six.qbp", bytes));
    // After the second replayed message, the probe asks playback to stop.
    g_onMsg = [](const Got& g) {
        static uint16_t ctl[4];
        if (g.w[0] == 0x0205 && g.ms == 1001u) {
            QBP_InitQbpMsg(ctl, 4, QBPMSG_GW_PGML_CONTROL, kProbePort);
            ctl[3] = 0;
            QBP_SendQbpMsg(ctl);
        }
    };
    start();
    EXPECT_EQ(events(), (std::vector<int>{10, 11}));
    EXPECT_EQ(replayed(g_got).size(), 2u);
    EXPECT_EQ(PGMLSubsData.file, nullptr);
    // Other control values do nothing; a start plays the file from its
    // beginning.
    g_onMsg = nullptr;
    control(QBPMSG_GW_PGML_CONTROL, 2);
    EXPECT_EQ(events(), (std::vector<int>{10, 11}));
    control(QBPMSG_GW_PGML_CONTROL, 1);
    EXPECT_EQ(events(), (std::vector<int>{10, 11, 10, 11}));
    std::vector<Got> got = replayed(g_got);
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(got[2 + i].ms, 1000u + i);
    // A restarted file begins with the restart bit: no sequence report.
    EXPECT_TRUE(assert_lines(g_got).empty());
}

TEST_F(Playback, RegistersSubscribesAndAnswersBusEvents) {
    set_file("");
    start();
    // Registration "Pgml" from port 12 and the subscription to 0x0709.
    bool registered = false, subscribed = false;
    for (auto& g : g_got) {
        if (g.w[0] == QBPMSG_REGISTRATION && qbp_sender(g.w.data()) == PGML_BUS_PORT) {
            char name[70];
            qbp_copy_text(name, sizeof name, g.w.data(), 3, 66);
            EXPECT_STREQ(name, "Pgml");
            EXPECT_EQ(g.w[2], 33);
            registered = true;
        }
        if (g.w[0] == QBPMSG_SUBSCRIBE && qbp_sender(g.w.data()) == PGML_BUS_PORT) {
            EXPECT_EQ(g.w[2], 4);
            EXPECT_EQ(g.w[3], QBPMSG_GW_PGML_CONTROL);
            subscribed = true;
        }
    }
    EXPECT_TRUE(registered);
    EXPECT_TRUE(subscribed);
    EXPECT_NE(QBP_route[qbp_id_index(QBPMSG_GW_PGML_CONTROL)] & (1u << PGML_BUS_PORT), 0u);
    // 0x0105 makes it subscribe again; an unexpected broadcast is an
    // assertion report of the task.
    g_got.clear();
    control(QBPMSG_SYNCHRONIZE, 0);
    size_t resub = 0;
    for (auto& g : g_got)
        resub += g.w[0] == QBPMSG_SUBSCRIBE && qbp_sender(g.w.data()) == PGML_BUS_PORT;
    EXPECT_EQ(resub, 1u);
    g_got.clear();
    control(QBPMSG_INFO_BROADCAST, 0);
    EXPECT_EQ(assert_lines(g_got), (std::vector<uint16_t>{79}));
    EXPECT_NE(g_trace.find("PGML_task.c: line 79"), std::string::npos);
    EXPECT_EQ(events(), (std::vector<int>{10}));
}

// ------------------------------------------------ subsystem stop

TEST_F(Playback, StopDuringPlaybackClosesTheFileWithoutReportingTheEnd) {
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    std::string bytes;
    for (uint16_t i = 0; i < 5; ++i)
        bytes += frame(msg(0x0809, 0x0200, 4, i), 10u * i, &link);
    set_file(put("five.qbp", bytes));
    Trace_LogLevel |= TRACE_SAPP;
    int fds = open_fd_count();
    // The engine is taken down after the third message (the stop task
    // would call the same).
    g_onMsg = [](const Got& g) {
        if (g.w[0] == 0x0809 && g.ms == 20u)
            Stop_Subsystem_PGML();
    };
    start();
    EXPECT_EQ(replayed(g_got).size(), 3u);
    EXPECT_EQ(events(), (std::vector<int>{10}));
    EXPECT_EQ(g_KSF_SysG.bPlaybackRunning, 1);
    EXPECT_EQ(PGMLSubsData.file, nullptr);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_NE(PGMLSubsData.flags & PGML_F_STOP, 0);
    EXPECT_EQ(QBP_msgPorts[PGML_BUS_PORT], nullptr);
    EXPECT_EQ(QBP_route[qbp_id_index(QBPMSG_GW_PGML_CONTROL)] & (1u << PGML_BUS_PORT), 0u);
    std::vector<uint16_t> bye;
    for (auto& g : g_got)
        if (qbp_sender(g.w.data()) == PGML_BUS_PORT)
            bye.push_back(g.w[0]);
    ASSERT_GE(bye.size(), 2u);
    EXPECT_EQ(std::vector<uint16_t>(bye.end() - 2, bye.end()),
              (std::vector<uint16_t>{QBPMSG_UNSUBSCRIBE, QBPMSG_UNREGISTRATION}));
    EXPECT_NE(g_trace.find("Stop_Subsystem_PGML has been called"), std::string::npos);
    // A second stop (the engine's stop task) only traces.
    g_got.clear();
    g_onMsg = nullptr;
    finish();
    EXPECT_EQ(events(), (std::vector<int>{10}));
}

// ------------------------------------------------ replay table

TEST_F(Playback, ReplayTableKeepsRenumbersOrDrops) {
    QBP_InitQbpLibrary();
    QPOS_MSG_PORT port;
    QPOS_InitPort(&port, 0x0100, nullptr);
    // Bus ports 3 and 30 on one message port, both subscribed to every
    // kind: whatever the sender, what the table posts arrives once.
    const uint16_t kOtherPort = 30;
    QBP_SetSubsQbpPort(kProbePort, &port);
    QBP_SetSubsQbpPort(kOtherPort, &port);
    auto take = [] {
        std::vector<Words> got;
        while (QBP_IsMsgAvailable(kProbePort) == 0) {
            QbpMsg* q = QBP_GetQbpMsg(kProbePort);
            if (q)
                got.push_back(Words(q, q + qbp_total_words(q)));
        }
        return got;
    };
    subscribe_all(kProbePort, 0);
    subscribe_all(kOtherPort, 0);
    take();
    // What PGML_sendMessage posts for a message of that id and flags.
    auto replay = [&take](uint16_t id, uint16_t flags) {
        uint16_t m[8];
        QBP_InitQbpMsg(m, 8, id, 0);
        m[1] = flags;
        m[3] = 0xBEEF;
        PGML_sendMessage(m);
        return take();
    };
    struct Case {
        uint16_t id, flags;
        int sent;
        uint16_t asId, asFlags;
    } cases[] = {
        {0x0201, 0x0200, 1, 0x0201, 0x0200}, {0x0202, 0x0200, 1, 0x0202, 0x0200},
        {0x0203, 0x0200, 1, 0x0203, 0x0200}, {0x0204, 0x0200, 1, 0x0204, 0x0200},
        {0x0205, 0x4200, 1, 0x0205, 0x4200}, {0x0302, 0x2001, 1, 0x0302, 0x2001},
        {0x0408, 0x0007, 1, 0x0408, 0x0007}, {0x0409, 0x0007, 1, 0x0409, 0x0007},
        {0x070B, 0x0200, 1, 0x070B, 0x0200}, {0x070D, 0x0200, 1, 0x070D, 0x0200},
        {0x070D, 0x0011, 1, 0x070D, 0x0011}, {0x0701, 0x0011, 1, 0x0701, 0x0011},
        {0x0701, 0x0200, 0, 0, 0},           {0x0701, 0x0003, 0, 0, 0},
        {0x0802, 0x0200, 1, 0x0802, 0x0211}, {0x0803, 0x2203, 1, 0x0802, 0x2211},
        {0x0804, 0x0005, 1, 0x0802, 0x0011}, {0x0809, 0x0200, 1, 0x0809, 0x0211},
        {0x080A, 0x0003, 1, 0x0809, 0x0011}, {0x0206, 0x0003, 0, 0, 0},
        {0x0105, 0x0200, 0, 0, 0},           {0x0501, 0x0008, 0, 0, 0},
        {0x0806, 0x0200, 0, 0, 0},           {0x0503, 0x0008, 0, 0, 0},
    };
    std::vector<uint16_t> named;
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        named.push_back(c.id);
        std::vector<Words> got = replay(c.id, c.flags);
        if (!c.sent) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], c.asId);
        EXPECT_EQ(got[0][1], c.asFlags);
        EXPECT_EQ(got[0][3], 0xBEEF);
    }
    // Every other kind of the catalogue is dropped, from the chip or from
    // any port.
    qbp_each_catalogue_id([&](uint16_t id) {
        if (std::find(named.begin(), named.end(), id) != named.end())
            return;
        for (uint16_t flags : {0x0200, 0x0000, 0x0003, 0x0011, 0x201E})
            EXPECT_TRUE(replay(id, flags).empty()) << std::hex << id << " flags " << flags;
    });
    QBP_CleanSubsQbpPort(kProbePort);
    QBP_CleanSubsQbpPort(kOtherPort);
}

}  // namespace
