// The engine with the SBAS feature activated, run with "Kavex:AlgorithmSbas"
// on and off: the key is read from an ini file through the storage's
// factory-default hook, its value reaches the navigation task as the
// algorithm section echo, the receiver manager's start notice starts SBAS,
// and the navigation task's dispatch takes the track epochs of station 0759
// (2005-04-02) and a GEO's messages (PRN mask and fast corrections built
// from the public message format). On, SBAS runs: it commands a GEO search,
// writes the GEO's integrity states and sends its debug message. Off, the
// engine computes the same epochs while SBAS never starts, never decodes,
// never searches and writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agps_interface.h"
#include "aiding_orders.h"
#include "int_util.h"
#include "krn_clock.h"
#include "ksf_cfg.h"
#include "mp_qt.h"
#include "nav_task.h"
#include "qbp_bus.h"
#include "rinex_obs.h"
#include "rm_core.h"
#include "sapp.h"
#include "sbas_data.h"
#include "sbas_iono.h"
#include "sbas_msg.h"
#include "sdb_int.h"
#include "track_build.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "vr_bus_recorder.h"
#include "vr_test.h"

namespace {

using Words = std::vector<uint16_t>;

vrtest::BusRecorder g_chip, g_out;
const uint16_t kOutPort = 20;

// Station 0759 and its first epoch (2005-04-02 00:00:00 GPS).
const double kStation[3] = {-3976220.0, 3382373.0, 3652513.0};
const double kStationLat = 0.6142, kStationLon = 2.4366;   // rad
const uint16_t kWeek = 1316;
const uint32_t kTowMs = 518400000u;
const uint16_t kGeo = 129;
// The GPS PRNs the GEO's mask holds, in mask order.
const std::vector<int> kMaskPrns = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14};

int wall_get(int64_t* sec) {
    *sec = 1112399997;
    return 0;
}
int wall_set(int64_t) { return 0; }
const KRN_SYSCLOCK_OPS kFixedWallClock = {wall_get, wall_set};

Words Msg(uint16_t id, uint16_t words, uint16_t port, uint16_t flags = 0) {
    Words m(words, 0);
    QBP_InitQbpMsg(m.data(), words, id, port);
    m[1] = (uint16_t)(m[1] | flags);
    return m;
}

Words GeoMsg(const vr_gnss::SbasMsg& s, uint32_t stamp) {
    Words m(VR_SBAS_SF_MSG_WORDS, 0);
    vr_gnss::BuildSbasSubframeMsg(m.data(), kGeo, stamp, s);
    return m;
}

struct Outcome {
    int epochs = 0;               // tracker tables posted (0x0603 kind 1)
    int sbas_debug = 0;           // debug messages of kind 5
    int sbas_searches = 0;        // 0x0706 with an SBAS PRN mask
    uint32_t searched = 0;        // their masks
    int sbas_disables = 0;        // 0x0707 with SBAS masks
    bool ran = false;             // SBAS reported running at some epoch
    int monitored = 0;            // GPS PRNs of the mask with SBAS class 1
    uint16_t geo_channel_prn = 0; // the decoder's first channel
};

Outcome RunEngine(int sbas_key) {
    Outcome out;
    QBP_InitQbpLibrary();
    KRN_ClockSetSystemOps(&kFixedWallClock);
    vrtest::bus_record(&g_chip, QBP_PORT_CHIP, {QBPMSG_GC_SAT_SEARCH, QBPMSG_GC_DISABLE});
    vrtest::bus_record(&g_out, kOutPort, {QBPMSG_DEBUG_DATA});

    // The key in the configuration file, read by the factory-default hook.
    vrtest::TempDir dir;
    const std::string ini = dir.path() + "/Kavex.ini";
    std::ofstream(ini) << "[Kavex]\nAlgorithmSbas=" << sbas_key << "\n";
    EXPECT_EQ(KSF_CfgLoadFile(ini.c_str()), 1);
    SAPP_FACTORY_DEFAULTS d = far_init_values;
    USER_SDK_SA_init(&d);
    EXPECT_EQ(d.sbas, sbas_key);
    KSF_CfgClose();

    memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
    memset(&EEOD_interface, 0, sizeof EEOD_interface);
    memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
    memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
    EXT_SBAS_activate();
    NAV_init();

    // Algorithm section echo (SBAS use at byte 36) and the datum echo.
    Words al = Msg(QBPMSG_CFG_ALGORITHM, 60, QBP_PORT_SAPP);
    al[18] = (uint16_t)d.sbas;
    (void)NAV_dispatch(al.data());
    Words da = Msg(QBPMSG_CFG_DATUM, 40, QBP_PORT_SAPP);
    (void)NAV_dispatch(da.data());
    Words start = Msg(QBPMSG_INFO_START, 4, QBP_PORT_SAPP);
    (void)NAV_dispatch(start.data());

    vr_gnss::RinexObsFile obs;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexObs(vrtest::shared_dir() + "/data/gnss/07590920.05o", &obs, &why)) << why;
    vr_gnss::TrackBuilder tb(obs, 12, 5000, 16368000.0);

    const int udrei[13] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    const int fc[13] = {};
    for (size_t k = 0; k < 12 && k < obs.epochs.size(); ++k) {
        UD_TM_data.current.week = kWeek;
        UD_TM_data.current.tow_ms = kTowMs + (uint32_t)(30000 * k);
        UD_UP_data.x = kStation[0];
        UD_UP_data.y = kStation[1];
        UD_UP_data.z = kStation[2];
        UD_UP_data.lat = kStationLat;
        UD_UP_data.lon = kStationLon;
        Words t = tb.Epoch(k, nullptr);
        (void)NAV_dispatch(t.data());
        Words m1 = GeoMsg(vr_gnss::SbasType1(kMaskPrns, 1), (uint32_t)(100 + 6 * k));
        (void)NAV_dispatch(m1.data());
        Words m2 = GeoMsg(vr_gnss::SbasTypeFast(2, 0, 1, fc, udrei), (uint32_t)(101 + 6 * k));
        (void)NAV_dispatch(m2.data());
        if (EXT_SBAS_interface.SBAS_is_running && EXT_SBAS_interface.SBAS_is_running())
            out.ran = true;
        // Read every epoch, as a receiver task would: the engine's debug
        // buffers are not given again while a receiver still holds them.
        for (const Words& w : vrtest::bus_drain(kOutPort)) {
            if (w[0] == QBPMSG_DEBUG_DATA && w[3] == 1)
                ++out.epochs;
            else if (w[0] == QBPMSG_DEBUG_DATA && w[3] == SBAS_DEBUG_KIND)
                ++out.sbas_debug;
        }
    }
    for (const Words& w : vrtest::bus_drain(QBP_PORT_CHIP)) {
        if (w[0] == QBPMSG_GC_SAT_SEARCH) {
            // An SBAS search: Doppler 0 +- 200 Hz, open code-phase window;
            // payload words 11-12 the PRN mask (bit PRN-120).
            const uint32_t mask = qbp_get32(w.data(), 3 + 11);
            if (w[3 + 1] == 0 && w[3 + 2] == 200 && w[3 + 5] == 0xFFFF && w[3 + 7] == 0x7FFF) {
                ++out.sbas_searches;
                out.searched |= mask;
            }
        } else if (w[0] == QBPMSG_GC_DISABLE) {
            if (qbp_get32(w.data(), 3 + 5) != 0 || qbp_get32(w.data(), 3 + 7) != 0)
                ++out.sbas_disables;
        }
    }
    for (int prn : kMaskPrns)
        if (INT_get_integrity_status(SDB_INT_data.msg, 2, (uint16_t)prn) == 1)
            ++out.monitored;
    out.geo_channel_prn = SBAS_data.ch[0].prn;
    KRN_ClockSetSystemOps(nullptr);
    return out;
}

TEST(SbasOnOff, KeyOnRunsSbasInTheEngine) {
    const Outcome on = RunEngine(1);
    EXPECT_EQ(on.epochs, 12);
    EXPECT_TRUE(on.ran);
    EXPECT_EQ(on.geo_channel_prn, kGeo);
    EXPECT_EQ(on.monitored, (int)kMaskPrns.size());
    EXPECT_GE(on.sbas_searches, 1);
    EXPECT_GT(on.sbas_debug, 0);
}

TEST(SbasOnOff, KeyOffLeavesSbasUntouchedAndTheEngineRuns) {
    const Outcome off = RunEngine(0);
    EXPECT_EQ(off.epochs, 12);
    EXPECT_FALSE(off.ran);
    EXPECT_EQ(off.geo_channel_prn, 0);
    EXPECT_EQ(off.monitored, 0);
    EXPECT_EQ(off.sbas_searches, 0);
    EXPECT_EQ(off.sbas_disables, 0);
    EXPECT_EQ(off.sbas_debug, 0);
}

}  // namespace

namespace {

TEST(SbasActivation, FillsTheTwelveSlotsInOrder) {
    memset(&EXT_SBAS_interface, 0xA5, sizeof EXT_SBAS_interface);
    EXT_SBAS_activate();
    const EXT_SBAS_INTERFACE& t = EXT_SBAS_interface;
    EXPECT_EQ(t.SBAS_initialize, &SBAS_initialize);
    EXPECT_EQ(t.SBAS_get_iono, &SBAS_get_iono);
    EXPECT_EQ(t.SBAS_main, &SBAS_main);
    EXPECT_EQ(t.SBAS_handle_track, &SBAS_handle_track);
    EXPECT_EQ(t.SBAS_config, &SBAS_config);
    EXPECT_EQ(t.SBAS_config_complete, &SBAS_config_complete);
    EXPECT_EQ(t.SBAS_stop, &SBAS_stop);
    EXPECT_EQ(t.SBAS_start, &SBAS_start);
    EXPECT_EQ(t.SBAS_is_running, &SBAS_is_running);
    EXPECT_EQ(t.SBAS_get_almanac, &SBAS_get_almanac);
    EXPECT_EQ(t.SBAS_get_usage, &SBAS_get_usage);
    EXPECT_EQ(t.SBAS_clear, &SBAS_clear);
    static_assert(sizeof(EXT_SBAS_INTERFACE) == 12 * sizeof(void (*)(void)), "twelve slots");
    memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
}

}  // namespace
