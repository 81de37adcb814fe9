// "MaSend" and "MaRecv" over the real engine serial port object of the chip
// line (line mode, with its reader and writer threads) on a pseudo-terminal
// pair, against the chip stand-in on the other end.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bus_protocol_double.h"
#include "frm_pty_pair.h"
#include "frm_trace_capture.h"
#include "frm_serial.h"
#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "qbp_bus.h"
#include "qbp_chip_peer.h"
#include "qbp_comops.h"
#include "qbp_frame.h"
#include "qbp_ma.h"
#include "qpos_kernel.h"
#include "ksf_sys.h"
#include "serial_ports.h"

using namespace chippeer;

namespace {

alignas(16) uint8_t g_heap[14 * 0x8000];
alignas(16) uint8_t g_mainStack[0x8000];

CHIPSIM *g_chip;
void main_task(void) {
    chip_talk_start(g_chip);
    Init_Subsystem_Ma();
}
void stop_task(void) {
    Stop_Subsystem_Ma();
    chip_talk_stop();
}

// The engine serial port objects themselves, on a fresh configuration with
// no chip line lent or named.
void fresh_lines(void) {
    QBP_SetComOps(nullptr);
    KSF_CfgOpen(0);
    kavex_entry_double_reset();
    KRN_ClockSetReal();
    KRN_GetSignals(nullptr);
    l_hUART1 = -1;
    l_tszUART1[0] = 0;
    l_tszUART2[0] = 0;
}

// After the kernel ran: every object closed, the kernel released.
void lines_done(void) {
    for (auto& p : serialPorts)
        while (p.openCount > 0) QPOS_CloseCom(&p);
    QPOS_Release();
    KRN_GetSignals(nullptr);
    kavex_entry_double_reset();
}

}  // namespace

TEST(ChipLine, FramesOverTheRealSerialPortObject) {
    fresh_lines();
    ChipPeer chip;
    ASSERT_NE(chip.sim, nullptr);
    KSF_CfgSetString("Kavex:ReceiverComPortName", chip.path());
    QPOS_Init();
    g_chip = chip.sim;
    g_kavexMainHook = main_task;
    g_kavexStopHook = stop_task;
    int rc;
    {
        KernelStopper stopper(chip.sim, 3);
        ASSERT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0), 0);
        rc = QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0);
    }
    EXPECT_EQ(rc, QPOS_STATE_SHUTDOWN);
    lines_done();

    std::vector<Bytes> fr = frames_of(chip.received());
    ASSERT_EQ(fr.size(), 3u);
    // Own 0x0105, the answer command and the 0x0609, but for the clock.
    EXPECT_EQ(unclocked(fr[0]), unclocked(gold(golden::kOwn0_BADF00D)));
    EXPECT_EQ(unclocked(fr[1]), unclocked(gold(golden::kAnswer_BADF00D)));
    EXPECT_EQ(unclocked(fr[2]), unclocked(gold(golden::kVersion_BADF00D)));
    // The chip's answer to 0x0105 reaches every port; its start notice and
    // the subframe come in host order, marked as the chip's.
    ASSERT_EQ(g_talkRx.size(), 3u);
    EXPECT_EQ(g_talkRx[0], (std::vector<uint16_t>{0x0105, 0x0200, 1, 1}));
    EXPECT_EQ(g_talkRx[1], (std::vector<uint16_t>{0x0809, 0x0200, 1, 0}));
    ASSERT_EQ(g_talkRx[2].size(), 32u);
    EXPECT_EQ(g_talkRx[2][1], 0x0200);
    EXPECT_EQ(qbp_get32(g_talkRx[2].data(), 6), 0x89ABCDEFu);
    EXPECT_EQ(g_talkRx[2][30], 31 * 0x0101);  // the last 32-bit value, high half first
    EXPECT_EQ(g_talkRx[2][31], 30 * 0x0101);
}

// The chip line ending while the link runs: the application log says so once
// (whether the line ends between frames or inside one, on the line opened by
// name or on a lent descriptor); a link stopped with its line up says nothing.
namespace {

bool wait_until(const std::function<bool()>& cond, int ms) {
    for (int waited = 0; waited < ms; waited += 2) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

}  // namespace

TEST(ChipLine, LineEndingIsSaidOnce) {
    const char kEnded[] = "ERROR: MA_receiver: the GPS chip line ended";
    enum How { STAND_IN_GOES, PEER_CLOSES, PEER_CLOSES_IN_A_FRAME, STOPPED };
    struct {
        const char* name;
        How how;
        int lines;
    } cases[] = {
        {"the chip stand-in goes away (the line hangs up)", STAND_IN_GOES, 1},
        {"the far end of a lent line closes (read error)", PEER_CLOSES, 1},
        {"the far end closes inside a frame", PEER_CLOSES_IN_A_FRAME, 1},
        {"the link stopped with its line up", STOPPED, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        fresh_lines();
        g_KSF_SysG.hGpsPort = 0;
        ChipPeer chip;
        ASSERT_NE(chip.sim, nullptr);
        PtyPair pty;
        int peer = -1;
        if (c.how == PEER_CLOSES || c.how == PEER_CLOSES_IN_A_FRAME) {
            // The engine holds the master, lent as the chip line after a boot.
            ASSERT_GE(pty.master, 0);
            peer = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(peer, 0);
            struct termios t;
            ASSERT_EQ(tcgetattr(peer, &t), 0);
            cfmakeraw(&t);
            tcsetattr(peer, TCSANOW, &t);
            g_KSF_SysG.hGpsPort = pty.master;
            KRN_SetGmlPortHandle(pty.master);
            pty.master = -1;   // the comm port owns it now
            g_chip = nullptr;
        } else {
            KSF_CfgSetString("Kavex:ReceiverComPortName", chip.path());
            g_chip = chip.sim;
        }
        QPOS_Init();
        g_kavexMainHook = main_task;
        g_kavexStopHook = stop_task;
        std::thread act([&] {
            if (peer >= 0) {
                // The link's first frame (its 0x0105) reached the far end.
                std::string got;
                for (int i = 0; i < 2000 && got.size() < 20; ++i) {
                    char b[64];
                    ssize_t n = read(peer, b, sizeof b);
                    if (n > 0) got.append(b, (size_t)n);
                    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                if (c.how == PEER_CLOSES_IN_A_FRAME) {
                    const uint8_t part[] = {0xFC, 0xD2, 0x00, 0x04, 0x12};
                    (void)!write(peer, part, sizeof part);
                    tcdrain(peer);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                close(peer);
            } else {
                wait_until([&] { return chipsim_link_up(chip.sim) != 0; }, 10000);
                if (c.how == STAND_IN_GOES) chipsim_hangup(chip.sim);
            }
            if (c.lines) wait_until([&] { return TraceCapture::count(kEnded) > 0; }, 10000);
            QPOS_StopKernel();
        });
        ASSERT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0), 0);
        EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
        act.join();
        MA_LINK_WATCH w;
        MA_GetLinkWatch(&w);
        lines_done();
        g_KSF_SysG.hGpsPort = 0;
        EXPECT_EQ(TraceCapture::count(kEnded), c.lines) << TraceCapture::dump();
        EXPECT_EQ(w.ended, c.lines);
        EXPECT_EQ(w.running, 0);
    }
}
