// The chip at the far end of the chip-link tests, and the engine task that
// talks with it.  The chip is the chip stand-in (platform/chip) on a
// pseudo-terminal: once booted it answers the host's 0x0105 and sends its
// start notice 0x0809.  The task, on bus port 3, keeps every message it gets;
// on the start notice it has the chip send a subframe 0x0202, and it answers
// the subframe with a command 0x0705 to the chip.  The chip thus receives
// three frames of the host: its own 0x0105, the 0x0705 and the first 0x0609.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "chipsim.h"
#include "qbp_golden_frames.h"
#include "qbp_bus.h"
#include "qbp_frame.h"
#include "qbp_msg.h"
#include "qpos_kernel.h"

namespace chippeer {

typedef std::vector<uint8_t> Bytes;

// A golden frame (qbp_golden_frames.h, made from the frame format by
// qbp_golden.py, not by the daemon's encoder) as bytes.
template <size_t N>
inline Bytes gold(const uint8_t (&frame)[N])
{
    return Bytes(frame, frame + N);
}

// Splits a byte stream into frames (by the length field).
inline std::vector<Bytes> frames_of(const Bytes &s)
{
    std::vector<Bytes> out;
    size_t p = 0;
    while (p + 12 <= s.size()) {
        size_t n = ((size_t)s[p + 2] << 8) | s[p + 3];
        if (p + 2 * n + 12 > s.size()) break;
        out.emplace_back(s.begin() + p, s.begin() + p + 2 * n + 12);
        p += 2 * n + 12;
    }
    return out;
}

// A frame with its clock bytes (4 to 7) zeroed, for lines on the real clock.
inline Bytes unclocked(Bytes f)
{
    for (size_t i = 4; i < 8 && i < f.size(); ++i) f[i] = 0;
    return f;
}

inline uint16_t id_of(const Bytes &f) { return (uint16_t)((f[8] << 8) | f[9]); }
inline uint32_t time_of(const Bytes &f)
{
    return ((uint32_t)((f[6] << 8) | f[7]) << 16) | (uint32_t)((f[4] << 8) | f[5]);
}

// The subframe the chip sends, in link order (a 32-bit value low half first):
// word k is k * 0x0101, but words 6 and 7 hold 0x89ABCDEF.
inline std::vector<uint16_t> subframe_link_order()
{
    std::vector<uint16_t> w(32, 0);
    w[0] = 0x0202;
    w[2] = 29;
    for (int k = 3; k < 32; ++k) w[k] = (uint16_t)(k * 0x0101);
    w[6] = 0xCDEF;
    w[7] = 0x89AB;
    return w;
}

// The command the task answers a subframe with.
inline const uint16_t *answer_command()
{
    static const uint16_t gc[6] = {0x0705, 3, 3, 5, 0, 30};
    return gc;
}

// The chip stand-in, booted already (or booted by the test through the daemon).
struct ChipPeer {
    CHIPSIM *sim = nullptr;
    bool own = false;
    ChipPeer()
    {
        CHIPSIM_CONFIG cfg = {2710, 0, nullptr, 0, 0};
        sim = chipsim_start_linked(&cfg);
        own = true;
    }
    explicit ChipPeer(CHIPSIM *booted) : sim(booted) {}
    ~ChipPeer()
    {
        if (own) chipsim_stop(sim);
    }
    const char *path() const { return chipsim_path(sim); }
    // The host's frames since the boot, as one byte stream.
    Bytes received() const
    {
        Bytes out;
        for (const std::string &f : chipsim_link_frames(sim)) out.insert(out.end(), f.begin(), f.end());
        return out;
    }
};

// ---- the task on bus port 3 ------------------------------------------------
inline std::vector<std::vector<uint16_t>> g_talkRx;   // what the task received
inline CHIPSIM *g_talkChip = nullptr;
inline std::atomic<int> g_talkStop{0};
inline QPOS_TASK g_talkTask;
inline QPOS_MSG_PORT g_talkPort;
inline QPOS_MSG g_talkStopItem;

inline void chip_talk_task(void)
{
    QPOS_InitPort(&g_talkPort, 0x100, &g_talkTask);
    QBP_SetSubsQbpPort(3, &g_talkPort);
    static uint16_t sub[5] = {0x0103, 3, 2, 0x0202, 0x0809};
    QBP_SendQbpMsg(sub);
    while (!g_talkStop) {
        QBP_WaitMsg(3);
        while (QBP_IsMsgAvailable(3) == 0) {
            if (QBP_IsQbpMsg(3) == -1) {
                QBP_GetMsg(3);
                continue;
            }
            QbpMsg *m = QBP_GetQbpMsg(3);
            g_talkRx.emplace_back(m, m + qbp_total_words(m));
            if (m[0] == 0x0809 && g_talkChip) {
                std::vector<uint16_t> sf = subframe_link_order();
                chipsim_link_send(g_talkChip, sf.data(), (uint32_t)sf.size());
            }
            if (m[0] == 0x0202) QBP_SendQbpMsg((QbpMsg *)answer_command());
        }
    }
}

// Creates the task (before the chip link, so that it has subscribed when the
// first frame comes).
inline void chip_talk_start(CHIPSIM *chip)
{
    g_talkRx.clear();
    g_talkChip = chip;
    g_talkStop = 0;
    QPOS_CreateTask(&g_talkTask, "Tester", chip_talk_task, 39, 1000);
}

// Ends the task (from the engine's stop).
inline void chip_talk_stop(void)
{
    g_talkStop = 1;
    QPOS_PutMsg(&g_talkPort, &g_talkStopItem);
}

// Stops the kernel once the chip holds n frames of the host, or after 20 s.
struct KernelStopper {
    std::atomic<int> done{0};
    std::thread t;
    KernelStopper(CHIPSIM *sim, size_t n)
    {
        t = std::thread([this, sim, n] {
            for (int i = 0; i < 2000 && !done && chipsim_link_frames(sim).size() < n; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done) QPOS_StopKernel();
        });
    }
    ~KernelStopper()
    {
        done = 1;
        t.join();
    }
};

}  // namespace chippeer
