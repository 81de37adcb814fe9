// Clock offset estimate through the receiver manager's satellite predictions:
// the broadcast ephemerides of station 0759 (2005-04-02) encoded into the
// satellite database, the station's position and the GPS time set, and each
// 30 s interval of its carrier phases given as tracked Dopplers. The
// estimate must close in on the station's free-running TCXO (+1.395 ppm,
// about -2198 Hz at L1) and hold it within its stated uncertainty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "rinex_nav.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_station.h"
#include "rm_gc.h"
#include "rm_sv.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_accept.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_si.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "vr_bus_recorder.h"

namespace {

using namespace rmtest;

vrtest::BusRecorder g_chip;

const double kNominalOffsetHz = -1.395e-6 * 1575420000.0;

class RmXoStation : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_chip, QBP_PORT_CHIP, {QBPMSG_GC_TCXO});
        ResetDatabase();
        memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
        NAV_resetState(&NavState);
        RM_RF_init();
        RM_SV_init();
        RM_GC_Init();
        RM_AQ_stop();
        RM_XO_initGeneric();
        SetTime(0.0);
        SetPosition();
    }
    void TearDown() override { vrtest::bus_drain(QBP_PORT_CHIP); }
};

TEST_F(RmXoStation, ConvergesOnTheStationTcxo) {
    const std::map<int, RinexEph> eph = Ephemerides();
    ASSERT_GE(LoadEphemerides(eph), 8);
    std::vector<Interval> intervals = PhaseDopplers(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05o");
    ASSERT_GE(intervals.size(), 100u);
    int meanSends = 0, epochs = 0;
    double worstFd = 0.0, truth = 0.0;
    for (const Interval& iv : intervals) {
        truth = TrueOffset(iv, eph);
        // The oscillator of the station: +1.395 ppm, drifting by some 10 Hz.
        ASSERT_NEAR(truth, kNominalOffsetHz, 15.0);
        SetTime(iv.mid_s);
        SDB_SI_cacheClear();
        RM_SV_Clear_list();
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        memset(&MP_DR_data, 0, sizeof MP_DR_data);
        uint16_t k = 0;
        for (const auto& p : iv.doppler) {
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = (uint16_t)p.first;
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_AGE] = 0x1000;   // strong signal
            MP_DR_data.doppler[k] = p.second;
            ++k;
        }
        // Each tracked satellite's offset from its predicted Doppler.
        for (uint16_t c = 0; c < k; ++c) {
            uint16_t prn = MP_QT_data[MP_QT_ENTRY(c)] & 0xFF;
            int16_t fd = RM_SV_FreqDiff(prn);
            ASSERT_NE(fd, 0x4000) << "PRN " << prn;
            worstFd = std::max(worstFd, std::fabs(fd - truth));
        }
        RM_XO_push_track();
        for (const auto& w : vrtest::bus_drain(QBP_PORT_CHIP))
            meanSends += w[5] == RM_XO_R_TRACK_MEAN;
        ++epochs;
        EXPECT_LE(std::fabs(xo.offset - truth), xo.uncertainty + 0.5) << "interval " << epochs;
    }
    EXPECT_LT(worstFd, 3.0);
    EXPECT_GE(meanSends, 1);
    // Channels of status class 0: ((3 n + n) / n) x L1 / c = 21 Hz.
    EXPECT_EQ(xo.uncertainty, 21);
    EXPECT_NEAR(xo.offset, truth, 3.0);
    printf("satellite offsets within %.1f Hz of the oracle; estimate %d +- %u Hz, oracle %.1f Hz\n",
           worstFd, xo.offset, xo.uncertainty, truth);
}

}  // namespace
