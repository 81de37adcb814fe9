// "MaSend" and "MaRecv" over the real engine serial port object of the chip
// line (line mode, with its reader and writer threads) on a pseudo-terminal
// pair, against the chip stand-in on the other end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_protocol_double.h"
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

}  // namespace

TEST(ChipLine, FramesOverTheRealSerialPortObject) {
    QBP_SetComOps(nullptr);  // the engine serial port objects themselves
    KSF_CfgOpen(0);
    kavex_entry_double_reset();
    KRN_ClockSetReal();
    KRN_GetSignals(nullptr);
    l_hUART1 = -1;
    l_tszUART1[0] = 0;
    l_tszUART2[0] = 0;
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
    for (auto& p : serialPorts)
        while (p.openCount > 0) QPOS_CloseCom(&p);
    QPOS_Release();
    KRN_GetSignals(nullptr);
    kavex_entry_double_reset();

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
