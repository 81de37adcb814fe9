// The fix and satellite messages of a navigation task that handles several
// epochs before a lower receiver runs: the receiver (formatting GGA as the
// NMEA side does) gets every epoch once and in order; a sender that cannot
// wait for it drops the newest epochs instead of overwriting queued ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../runtime/tests/qpos_test_fixture.h"
#include "nmea.h"
#include "report_fixture.h"

namespace {

const uint16_t kRecvPort = 20;
const int kEpochs = 7;   // more than the report rings hold

QPOS_TASK g_nav, g_receiver;
QPOS_MSG_PORT g_recvPort;
uint16_t g_sub[5];
std::vector<std::string> g_gga;   // GGA of each fix message read, in order
int g_sats;                       // satellite messages read

void bind_receiver(void) {
    QPOS_InitPort(&g_recvPort, 0x0001, &g_receiver);
    QBP_SetSubsQbpPort(kRecvPort, &g_recvPort);
    QBP_InitQbpMsg(g_sub, 5, QBPMSG_SUBSCRIBE, kRecvPort);
    g_sub[3] = QBPMSG_DATA_NAVIGATION;
    g_sub[4] = QBPMSG_DATA_SATELLITE;
    QBP_SendQbpMsg(g_sub);
}

void read_all(void) {
    while (QBP_IsMsgAvailable(kRecvPort) == 0) {
        const QbpMsg* m = QBP_GetQbpMsg(kRecvPort);
        if (m && qbp_id(m) == QBPMSG_DATA_NAVIGATION) {
            char text[128];
            NMEA_encode_gga(m, text);
            g_gga.push_back(text);
        } else if (m) {
            ++g_sats;
        }
    }
}

// Epochs one second apart, each reported as the engine does.
void run_epochs(void) {
    for (int k = 0; k < kEpochs; ++k) {
        rmtest::SetTime(reptest::kSecOfDay + k);
        NAV_sendFix();
        NAV_sendSatData();
    }
}

// The UTC time field of each GGA sentence.
std::vector<std::string> gga_times(void) {
    std::vector<std::string> t;
    for (const std::string& s : g_gga)
        t.push_back(s.substr(7, s.find(',', 7) - 7));
    return t;
}

// Epochs k0..k0+n-1 of run_epochs as GGA times (UTC = GPS - 13 s).
std::vector<std::string> want_times(int n) {
    std::vector<std::string> t;
    for (int k = 0; k < n; ++k) {
        char b[32];
        const int s = 30 * 60 + k - reptest::kLeapSeconds;
        snprintf(b, sizeof b, "00%02d%02d.000", s / 60, s % 60);
        t.push_back(b);
    }
    return t;
}

struct ReportLag : qtest::Kernel {
    void SetUp() override {
        qtest::Kernel::SetUp();
        reptest::SetFixedState();
        g_gga.clear();
        g_sats = 0;
        bind_receiver();
    }
    void TearDown() override {
        QBP_InitQbpLibrary();
        qtest::Kernel::TearDown();
    }
};

TEST_F(ReportLag, NavigationTaskAheadOfItsReceiverSendsEveryEpochOnceInOrder) {
    ASSERT_EQ(start([] {
                  QPOS_CreateTask(&g_receiver, "Receiver", [] {
                      for (;;) {
                          QPOS_WaitSignal(0x0001);
                          read_all();
                      }
                  }, 20, 0);
                  QPOS_CreateTask(&g_nav, "Nav", run_epochs, NAV_PRIORITY, 0);
              }),
              0);
    settle();
    EXPECT_EQ(gga_times(), want_times(kEpochs));
    EXPECT_EQ(g_sats, kEpochs);
    EXPECT_EQ(qtest::trace().find("dropped"), std::string::npos) << qtest::trace();
}

TEST_F(ReportLag, SenderThatCannotWaitDropsNewEpochsAndKeepsQueuedOnes) {
    run_epochs();   // outside a task: nothing to wait in
    read_all();
    EXPECT_EQ(gga_times(), want_times(NAV_REPORT_RING));
    EXPECT_EQ(g_sats, NAV_REPORT_RING);
    EXPECT_NE(qtest::trace().find("QBPMSG 0x0206 dropped"), std::string::npos) << qtest::trace();
    EXPECT_NE(qtest::trace().find("QBPMSG 0x0207 dropped"), std::string::npos) << qtest::trace();
}

}  // namespace
