// Self-prediction task and worker thread with the real storable
// application: start-up reads, a seed, the prediction computed and stored,
// a point served and turned back into an ephemeris; stop while computing;
// the feature switched off.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sched.h>

#include "aiding_entries.h"
#include "esp_file.h"
#include "esp_orbit.h"
#include "esp_seed.h"
#include "esp_task.h"
#include "esp_util.h"
#include "kavex_main.h"
#include "sapp_fixture.h"
#include "vr_bus_recorder.h"

using namespace sapptest;
using namespace esptest;

namespace {

// A seed of week `week` (orbit of a real ephemeris of PRN 13).
vr_gnss::NavEphParams seed_params(int week) {
    vr_gnss::NavEphParams p = vr_gnss::ParamsFromRinex(rinex_eph(13, 345600 + 7200));
    p.week10 = week & 1023;
    return p;
}

void send_seed(const vr_gnss::NavEphParams& p) {
    std::vector<uint16_t> d(69, 0);
    uint32_t w[30];
    seed_words(p, w);
    // words 3..: PRN, source type, 0, configuration, validity, ...
    d[0] = (uint16_t)p.prn;
    d[3] = 1;  // configuration code 1
    d[4] = 1;
    std::vector<uint16_t> msg(72, 0);
    for (int k = 0; k < 30; ++k) qbp_put32(msg.data(), (size_t)(12 + 2 * k), w[k]);
    for (int i = 0; i < 9; ++i) msg[3 + i] = d[i];
    std::vector<uint16_t> data(msg.begin() + 6, msg.end());
    send(QBPMSG_SDB_EPHEMERIS_RAW, msg[3], msg[4], msg[5], data);
}

void send_time(uint16_t week, uint32_t tow_s) {
    std::vector<uint16_t> data(84, 0);
    data[0] = 0;
    qbp_put32(data.data(), 0, tow_s * 1000u);  // words 6, 7
    data[86 - 6] = 3;                          // fix type
    send(QBPMSG_DATA_NAVIGATION, week, 0, 0, data);
}

void subscribe_extra() {
    static uint16_t sub[7];
    QBP_InitQbpMsg(sub, 7, QBPMSG_SUBSCRIBE, kClientPort);
    sub[3] = QBPMSG_INFO_ESP_UPDATE;
    sub[4] = QBPMSG_INFO_ESP_IDLE;
    sub[5] = QBPMSG_DEBUG_ESP;
    sub[6] = QBPMSG_DATA_ESP_CMD;
    QBP_SendQbpMsg(sub);
}

bool has_task_thread(const char* name) {
    for (LIST_NODE* n = LIST_HeadNode(&thread_list); n; n = LIST_NextNode(n))
        if (strcmp(reinterpret_cast<QPOSLIB_NATIVE_THREAD*>(n)->name, name) == 0) return true;
    return false;
}

class EspTaskTest : public SappTest {
protected:
    void SetUp() override {
        SappTest::SetUp();
        _ESP_days = 3;
        ESP_activate();
    }
    void TearDown() override {
        ESP_computeHook = nullptr;
        memset(&ESP_interface, 0, sizeof ESP_interface);
        SappTest::TearDown();
    }
    // Storage, the prediction task and the client; the script runs in the
    // client task and the subsystems are stopped after it.
    void run_esp(std::function<void()> body) {
        rx().clear();
        done() = false;
        script() = [body] {
            subscribe_extra();
            pump(50);
            body();
            Stop_Subsystem_ESP();
            Stop_Subsystem_SAPP();
            pump(20);
        };
        stktest::kernel_start([] {
            Init_Subsystem_SAPP();
            Init_Subsystem_ESP();
            QPOS_CreateTask(&tClient, "Client", client_body, 20, 0);
        });
        ASSERT_TRUE(stktest::kernel_run_until([] { return done(); }));
        stktest::kernel_stop();
    }
};

// Pumps until a message with this id (and word 3) arrives. The worker
// thread runs in real time while engine time runs ahead, so no step count
// bounds the wait; the kernel's run limit ends a run that hangs.
bool wait_for(uint16_t id, int w3 = -1) {
    for (;;) {
        for (const Rx& r : rx())
            if (r.words[0] == id && (w3 < 0 || r.words[3] == w3)) return true;
        pump(10);
    }
}

// Holds the worker in its computation until the engine stop.
std::atomic<int> g_held{0};
void hold_until_stop() {
    g_held.store(1);
    while (ESPShared.run.load() == 0) sched_yield();
}

}  // namespace

TEST(EspActivate, DaysAreClampedAndEveryEntryIsFilled) {
    struct {
        uint16_t cfg;
        uint16_t days, points;
    } rows[] = {{3, 5, 290}, {1, 3, 98}, {5, 7, 482}, {9, 7, 482}, {0xFFFF, 3, 98}};
    for (const auto& r : rows) {
        memset(&ESP_interface, 0, sizeof ESP_interface);
        _ESP_days = r.cfg;
        ESP_activate();
        EXPECT_EQ(ESP_interface.days, r.days) << r.cfg;
        EXPECT_EQ(ESP_interface.points, r.points) << r.cfg;
        EXPECT_EQ(ESPFS_getMaxSize(24), r.points * 14 + 530);
    }
    const void* slots[] = {(void*)ESP_interface.ESPFS_init,         (void*)ESP_interface.ESPFS_storeInbuff,
                           (void*)ESP_interface.ESPFS_readInbuff,   (void*)ESP_interface.ESPFS_mallocReplybuff,
                           (void*)ESP_interface.ESPFS_send,         (void*)ESP_interface.ESPFS_getMaxSize,
                           (void*)ESP_interface.ESPOD_init,         (void*)ESP_interface.ESPOD_clear,
                           (void*)ESP_interface.ESPOD_updateOrderList, (void*)ESP_interface.ESPOD_update,
                           (void*)ESP_interface.ESPOD_setNotAvailable, (void*)ESP_interface.ESPOD_buildEspOrder,
                           (void*)ESP_interface.ESPOD_convEphe,     (void*)ESP_interface.ESPOD_sendEspCmd,
                           (void*)ESP_interface.ESPOD_sendIntegrityData};
    for (const void* s : slots) EXPECT_NE(s, nullptr);
    memset(&ESP_interface, 0, sizeof ESP_interface);
}

TEST_F(EspTaskTest, SeedOfTheCurrentEraIsPredictedStoredServedAndConverted) {
    // Week 2400: a fixed +1024 would date the seed 1024 weeks back and drop it.
    const uint16_t week = 2400;
    vr_gnss::NavEphParams p = seed_params(week);
    std::vector<uint16_t> reply;
    run_esp([&] {
        send_time(week, (uint32_t)p.toe + 600);
        send_seed(p);
        ASSERT_TRUE(wait_for(QBPMSG_INFO_ESP_UPDATE, 13));
        // The nearest point to toe + 7200 (the fit epoch, point 16).
        uint16_t tow[2];
        qbp_put32(tow, 0, (uint32_t)p.toe + 7200);
        send(QBPMSG_DATA_CFG, 23, 0x4000, 13, {0, week, tow[0], tow[1], 1, 0}, 3);
        ASSERT_TRUE(wait_for(QBPMSG_DATA_P2P_RESPONSE));
        for (const Rx& r : rx())
            if (r.words[0] == QBPMSG_DATA_P2P_RESPONSE) reply = r.words;
    });
    ASSERT_GE(reply.size(), 34u);
    EXPECT_EQ(reply[3], 23);
    ASSERT_EQ(reply[4], 0);
    EXPECT_EQ(reply[5], 13);
    EXPECT_EQ(reply[7], week);
    EXPECT_EQ(qbp_get32(reply.data(), 8), (uint32_t)p.toe + 7200);
    EXPECT_EQ(reply[10], 15);  // leap seconds
    EXPECT_EQ(reply[11], 1);
    EXPECT_EQ(reply[13], week);  // seed week (week rule)
    EXPECT_EQ(qbp_get32(reply.data(), 14), (uint32_t)p.toc);

    // The served point as an ephemeris record: the Keplerian orbit at toe
    // reproduces the predicted position.
    uint16_t rec[58];
    // A point 460 s in the future is taken.
    ASSERT_EQ(ESPOD_convEphe(reply.data(), rec, week, (uint32_t)p.toe + 7200 - 460), 0);
    const double pi = vr_gnss::kGpsPi;
    double par[30] = {0};
    par[ESP_PAR_PRN] = 13;
    par[ESP_PAR_TOE] = par[ESP_PAR_TOE2] = rec[9] * 16.0;
    par[ESP_PAR_SQRTA] = qbp_get32(rec, 33) * std::ldexp(1.0, -19);
    par[ESP_PAR_E] = qbp_get32(rec, 30) * std::ldexp(1.0, -33);
    par[ESP_PAR_M0] = qbp_get_i32(rec, 27) * std::ldexp(pi, -31);
    par[ESP_PAR_OMEGA0] = qbp_get_i32(rec, 38) * std::ldexp(pi, -31);
    par[ESP_PAR_I0] = qbp_get_i32(rec, 41) * std::ldexp(pi, -31);
    par[ESP_PAR_W] = qbp_get_i32(rec, 44) * std::ldexp(pi, -31);
    par[ESP_PAR_WEEK] = rec[54];
    EXPECT_EQ(rec[54], week);
    EXPECT_EQ(rec[8], 13);
    EXPECT_EQ(rec[6], (uint16_t)((0x21 << 5) | 0x0C));
    double ef[3], ev[3], R[9], th, jd, in[3];
    m_svpe(par, par[ESP_PAR_TOE], week, 1, ef, ev);
    for (int i = 0; i < 3; ++i) in[i] = qbp_get_i32(reply.data(), (size_t)(20 + 2 * i)) / 32768.0;
    m_gps_to_sidereal(week, par[ESP_PAR_TOE], 15, R, &th, &jd);
    for (int j = 0; j < 3; ++j) {
        double want = (R[3 * j] * in[0] + R[3 * j + 1] * in[1] + R[3 * j + 2] * in[2]) * 1000.0;
        EXPECT_NEAR(ef[j], want, 1.0) << j;
    }
    // Refused: a point 465 s in the future or 450 s in the past.
    EXPECT_EQ(ESPOD_convEphe(reply.data(), rec, week, (uint32_t)p.toe + 7200 - 465), -1);
    EXPECT_EQ(ESPOD_convEphe(reply.data(), rec, week, (uint32_t)p.toe + 7200 + 450), -1);
    EXPECT_EQ(ESPOD_convEphe(reply.data(), rec, week, (uint32_t)p.toe + 7200 + 448), 0);
}

TEST_F(EspTaskTest, StopWhileComputingWaitsForTheThread) {
    vr_gnss::NavEphParams p = seed_params(1590);
    uint32_t stateAtStop = 0;
    g_held.store(0);
    ESP_computeHook = hold_until_stop;
    run_esp([&] {
        send_seed(p);
        // The task hands the buffer to the thread (work state 2); the worker
        // is held in its computation, so the state stays until the stop.
        while (ESPShared.work.load() != 2) pump(10);
        // The worker picks the activation up on its own.
        while (g_held.load() == 0) sched_yield();
        stateAtStop = ESPShared.thread.load();
    });
    ESP_computeHook = nullptr;
    EXPECT_EQ(stateAtStop, 1u);
    EXPECT_EQ(ESPShared.ended.load(), 1);
    EXPECT_FALSE(has_task_thread("ESP"));
    // A second start runs on a clean record.
    run_esp([&] { pump(50); });
    EXPECT_EQ(ESPShared.ended.load(), 1);
    EXPECT_FALSE(has_task_thread("ESP"));
}

TEST_F(EspTaskTest, FeatureOffCreatesNothing) {
    KSF_CfgSetString("Kavex:Esp", "0");
    USER_default_features(nullptr);
    memset(&ESP_interface, 0, sizeof ESP_interface);
    bool task = true, thread = true;
    stktest::kernel_start([] {});
    vrtest::BusRecorder rec;
    ASSERT_TRUE(stktest::kernel_run_until([&] {
        vrtest::bus_record(&rec, 21, {QBPMSG_UNSUBSCRIBE, QBPMSG_UNREGISTRATION});
        create_subsystem_ESP();
        task = QPOS_FindTask("ESP") != nullptr;
        thread = has_task_thread("ESP");
        // The engine stop calls the subsystem's stop all the same.
        Stop_Subsystem_ESP();
        EXPECT_TRUE(vrtest::bus_drain(21).empty());
        return true;
    }));
    stktest::kernel_stop();
    EXPECT_FALSE(task);
    EXPECT_FALSE(thread);
    EXPECT_EQ(ESP_interface.days, 0);
}
