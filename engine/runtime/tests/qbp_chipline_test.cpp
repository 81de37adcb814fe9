// "MaSend" and "MaRecv" over the real engine serial port object of the chip
// line (line mode, with its reader and writer threads) on a pseudo-terminal
// pair, against a scripted chip on the other end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "bus_protocol_double.h"
#include "frm_serial.h"
#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "ports_service_double.h"
#include "qbp_bus.h"
#include "qbp_comops.h"
#include "qbp_frame.h"
#include "qbp_ma.h"
#include "qpos_kernel.h"
#include "serial_ports.h"

namespace {

typedef std::vector<uint8_t> Bytes;

alignas(16) uint8_t g_heap[14 * 0x8000];
alignas(16) uint8_t g_mainStack[0x8000];

Bytes frame(uint16_t seq, uint32_t ms, const uint16_t* m) {
    QBP_LINK_STATE l = {0, seq, 0};
    Bytes b(2 * 400 + 12);
    int32_t n = qbp_frame_build(&l, m, ms, b.data(), (uint32_t)b.size());
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
}

std::vector<Bytes> frames_of(const Bytes& s) {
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

uint32_t time_of(const Bytes& f) {
    return ((uint32_t)((f[6] << 8) | f[7]) << 16) | (uint32_t)((f[4] << 8) | f[5]);
}

QPOS_TASK g_task;
QPOS_MSG_PORT g_port;
std::atomic<int> g_stop{0};
std::vector<std::vector<uint16_t>> g_rx;

void tester(void) {
    QPOS_InitPort(&g_port, 0x100, &g_task);
    QBP_SetSubsQbpPort(3, &g_port);
    static uint16_t sub[5] = {0x0103, 3, 2, 0x0202, 0x0809};
    QBP_SendQbpMsg(sub);
    while (!g_stop) {
        QBP_WaitMsg(3);
        while (QBP_IsMsgAvailable(3) == 0) {
            if (QBP_IsQbpMsg(3) == -1) {
                QBP_GetMsg(3);
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(3);
            g_rx.emplace_back(m, m + qbp_total_words(m));
            if (m[0] == 0x0202) {
                static uint16_t gc[6] = {0x0705, 3, 3, 5, 0, 30};
                QBP_SendQbpMsg(gc);
            }
        }
    }
}

QPOS_MSG g_stopItem;
void main_task(void) {
    QPOS_CreateTask(&g_task, "Tester", tester, 39, 1000);
    Init_Subsystem_Ma();
}
void stop_task(void) {
    Stop_Subsystem_Ma();
    g_stop = 1;
    QPOS_PutMsg(&g_port, &g_stopItem);
}

}  // namespace

TEST(ChipLine, FramesOverTheRealSerialPortObject) {
    QBP_SetComOps(nullptr);  // the engine serial port objects themselves
    ports_service_double_reset();
    KSF_CfgOpen(0);
    kavex_entry_double_reset();
    KRN_ClockSetReal();
    KRN_GetSignals(nullptr);
    l_hUART1 = -1;
    l_tszUART1[0] = 0;
    l_tszUART2[0] = 0;
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    KSF_CfgSetString("Kavex:ReceiverComPortName", name);
    QPOS_Init();
    g_rx.clear();
    g_stop = 0;

    Bytes got;
    std::atomic<int> done{0};
    std::thread peer([&] {
        QBP_LINK_STATE chip;
        QBP_InitLinkState(&chip);
        bool answered = false;
        for (int loops = 0; loops < 2500 && frames_of(got).size() < 3; ++loops) {
            struct pollfd pfd = {master, POLLIN, 0};
            if (poll(&pfd, 1, 4) > 0 && (pfd.revents & POLLIN)) {
                uint8_t b[512];
                ssize_t n = read(master, b, sizeof b);
                if (n > 0) got.insert(got.end(), b, b + n);
            }
            std::vector<Bytes> fr = frames_of(got);
            if (!answered && !fr.empty()) {
                answered = true;
                uint16_t start[4] = {0x0809, 0, 1, 0};
                uint16_t sub[32];
                QBP_InitQbpMsg(sub, 32, 0x0202, 0);
                qbp_put32(sub, 6, 0x89ABCDEFu);
                sub[31] = 0x1F1F;
                Bytes out = frame(chip.txSeq, 77, start);
                Bytes f2 = frame(1, 78, sub);
                out.insert(out.end(), f2.begin(), f2.end());
                if (write(master, out.data(), out.size()) != (ssize_t)out.size()) break;
            }
        }
        done = 1;
        QPOS_StopKernel();
    });
    g_kavexMainHook = main_task;
    g_kavexStopHook = stop_task;
    ASSERT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0), 0);
    int rc = QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0);
    peer.join();
    EXPECT_EQ(rc, QPOS_STATE_SHUTDOWN);
    for (auto& p : serialPorts)
        while (p.openCount > 0) QPOS_CloseCom(&p);
    QPOS_Release();
    KRN_GetSignals(nullptr);
    kavex_entry_double_reset();
    close(master);
    close(slave);

    std::vector<Bytes> fr = frames_of(got);
    ASSERT_EQ(fr.size(), 3u);
    uint16_t own[4] = {0x0105, 0, 1, 0};
    uint16_t gc[6] = {0x0705, 3, 3, 5, 0, 30};
    uint16_t ver[6] = {0x0609, 0, 3, 0, 0, 1};
    EXPECT_EQ(fr[0], frame(0x80, time_of(fr[0]), own));
    EXPECT_EQ(fr[1], frame(1, time_of(fr[1]), gc));
    EXPECT_EQ(fr[2], frame(2, time_of(fr[2]), ver));
    ASSERT_EQ(g_rx.size(), 2u);
    EXPECT_EQ(g_rx[0], (std::vector<uint16_t>{0x0809, 0x0200, 1, 0}));
    EXPECT_EQ(g_rx[1][1], 0x0200);
    EXPECT_EQ(qbp_get32(g_rx[1].data(), 6), 0x89ABCDEFu);
    EXPECT_EQ(g_rx[1][31], 0x1F1F);
}
