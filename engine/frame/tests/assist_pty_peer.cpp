// A host-side peer (python3) on the host port's pseudo-terminal sends
// assistance frames and reads the answers; the firmware version request is
// answered with a 0x0303 report posted as the assistance subsystem would.
// Native only (needs python3).
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "assist_fixture.h"

using namespace atest;

TEST_F(Assist, PeerOnThePseudoTerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    int keep = open(slave.c_str(), O_RDWR | O_NOCTTY);  // held until the peer ends
    ASSERT_GE(keep, 0);
    termios t;
    tcgetattr(keep, &t);
    cfmakeraw(&t);
    tcsetattr(keep, TCSANOW, &t);
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    bus_com_set_fd(0, master);

    std::atomic<int> status{-1};
    std::thread peer([&] {
        std::string cmd = "python3 " + vrtest::source_dir() + "/engine/frame/tests/assist_peer.py " +
                          slave;
        status = vrtest::run(cmd);
        close(keep);
    });
    uint16_t report[48];
    size_t seen = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        if (assist_host_read_once(&h) == -100)
            break;
        assist_nav_pump();
        for (; seen < g_agReceived.size(); ++seen) {
            const Words& in = g_agReceived[seen];
            if (in[3] != AGPS_IN_FW_VERSION) continue;
            // The assistance side's answer, tagged for the asking port.
            QBP_InitQbpMsg(report, 48, QBPMSG_PROTO_AGPS_OUT, QBP_PORT_NAV);
            report[1] = (uint16_t)(report[1] | (in[1] & 0xE000));
            report[3] = (uint16_t)((in[4] << 8) | AGPS_OUT_FW_VERSION);
            qbp_put_text(report, 4 + 16, 64, "FW-TEST 1.0");
            AGPS_3GPP_OUT_QBP_SendQbpMsg(report);
        }
        assist_host_pump(&h);
    }
    peer.join();
    bus_com_set_fd(0, -1);
    close(master);
    EXPECT_EQ(status.load(), 0);
    EXPECT_EQ(subids(), (std::vector<uint16_t>{0x11, 0x40}));
}
