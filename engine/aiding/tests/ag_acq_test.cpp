// Assisted acquisition: an extra configuration switches the assisted mode
// on; new ephemerides, acquisition failures and successes and phase-2
// rounds give the recorded search requests 0x0706; the 60th track epoch
// gives the search back with chip commands 2 and 3.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ag_data.h"
#include "agps_proto.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "rm_aq.h"
#include "rm_gc.h"
#include "sdb_ephe.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

using Msg = std::vector<uint16_t>;
constexpr uint16_t kRec = 30;
constexpr uint32_t kVisible = (1u << 4) | (1u << 8) | (1u << 16);   // PRNs 5, 9, 17
constexpr int32_t kEpoch = 123456;

// Doppler window that the stub below reports, in mHz. Tests may change it, so SetUp restores
// 750000.
int32_t g_window_mhz = 750000;

uint32_t vis_mask(void) { return kVisible; }
// Stands in for the engine's Doppler source. PRN 5 gets -501999 mHz, which the requests must carry
// as -501 Hz, so the odd 1999 shows that the conversion cuts towards zero. PRN 17 reports no
// value, which leads to the request with Doppler 0 and window 4500.
uint16_t doppler(uint16_t prn, int32_t* out) {
    if (prn == 17)
        return 0xFFFE;
    out[0] = -(int32_t)prn * 100000 - 1999;   // mHz
    out[1] = g_window_mhz;
    return 1;
}
// PRN 9 has no code phase here although it has a Doppler, so a phase-2 round covers a satellite
// with both values (5), one with the Doppler alone (9) and one without a Doppler (17).
uint16_t code_phase(uint16_t prn, RM_AQ_codePhase* q) {
    if (prn == 9)
        return 0xFFFE;
    q->code_phase = (uint16_t)(1000 + prn);
    q->bit_edge_ms = 11;
    q->window = 77;
    return 1;
}

class AgAcq : public ::testing::Test {
protected:
    vrtest::BusRecorder rec;

    void SetUp() override {
        QBP_InitQbpLibrary();
        CF_AL_init();
        UD_TM_Init();
        UD_UP_init();
        RM_GC_Init();
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        RM_AQ_sv = RM_AQ_svDefault;
        g_window_mhz = 750000;
        RM_AQ_sv.vis_sats_mask = vis_mask;
        RM_AQ_sv.doppler = doppler;
        RM_AQ_sv.code_phase = code_phase;
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        // The interface table was just zeroed, so this call has to come before the first use of
        // its function pointers on the next lines.
        AGPS_activate();
        EXT_AG_interface.AG_clearExtraConf();
        EXT_AG_interface.AG_AQ_init(0);
        vr_gnss::SetKnownTime(2400, 300000000, kEpoch);
        const double xyz[3] = {3845616.7, 658405.4, 5026165.9};
        vr_gnss::SetUserPosition(xyz, 1000.0);
        vrtest::bus_record(&rec, kRec, {QBPMSG_GC_SAT_SEARCH, QBPMSG_GC_COMMAND});
        // Extra configuration with the assisted mode.
        Msg m(AGPS_W_EXTRA_CFG, 0);
        QBP_InitQbpMsg(m.data(), AGPS_W_EXTRA_CFG, QBPMSG_PROTO_AGPS_IN, QBP_PORT_HOST);
        m[3] = AGPS_IN_EXTRA_CFG;
        m[5] = 0x0004;
        AG_MSG_STATUS st;
        EXT_AG_interface.AG_receiveMessage(m.data(), &st);
        EXT_AG_interface.AG_processMessage(&st);
        // Drops what the configuration itself sent, so that each test starts with an empty
        // recording port.
        drain();
    }
    void TearDown() override {
        // The stubs are reached through a global table; without this they would stay installed for
        // later tests of the program.
        RM_AQ_sv = RM_AQ_svDefault;
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        QBP_InitQbpLibrary();
    }
    std::vector<Msg> drain() { return vrtest::bus_drain(kRec); }
    static std::vector<Msg> of(const std::vector<Msg>& all, uint16_t id) {
        std::vector<Msg> r;
        for (auto& m : all)
            if (m[0] == id)
                r.push_back(m);
        return r;
    }
    static void new_ephemeris(uint16_t prn) {
        SDB_EpheRecord r;
        memset(&r, 0, sizeof r);
        r.w[SDB_EW_PRN] = prn;
        EXT_AG_interface.AG_newEphemeris(&r, 1);
    }
    static void track(std::vector<uint16_t> prns) {
        // Clears the whole area, including the failure mask that failure() writes, so a test that
        // needs both must call track() first.
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        for (size_t k = 0; k < prns.size(); ++k)
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = prns[k];
    }
    static Msg success(uint16_t prn, uint32_t acqTime) {
        Msg m(17, 0);
        QBP_InitQbpMsg(m.data(), 17, QBPMSG_ACQ_SUCCESS, QBP_PORT_CHIP);
        m[3] = prn;
        // Numbered words make the copy into the handover slot traceable: word 16 holds 0x110 and
        // is found again as w[2]. The acquisition time then replaces words 10 and 11.
        for (int k = 4; k <= 16; ++k)
            m[k] = (uint16_t)(0x100 + k);
        qbp_put32(m.data(), 10, acqTime);
        return m;
    }
    static Msg failure(uint32_t mask) {
        // The failed PRNs travel in the shared measurement area and not in the message, which only
        // announces them. Bit prn - 1 stands for a PRN.
        qbp_put32(MP_QT_data, MP_QT_W_ACQ_FAIL, mask);
        Msg m(6, 0);
        QBP_InitQbpMsg(m.data(), 6, QBPMSG_ACQ_FAILURE, QBP_PORT_CHIP);
        return m;
    }
};

// Words 3-15 of a search request.
void expect_search(const Msg& r, uint16_t prn, uint16_t modeWord, int32_t dopplerHz, uint16_t window) {
    ASSERT_EQ(r[0], QBPMSG_GC_SAT_SEARCH);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[3], 10);
    EXPECT_EQ((int16_t)r[4], dopplerHz) << prn;
    EXPECT_EQ(r[5], window) << prn;
    EXPECT_EQ(r[6], 0);
    EXPECT_EQ(r[9], modeWord) << prn;
    EXPECT_EQ(r[11], 20);
    EXPECT_EQ(qbp_get32(r.data(), 12), (uint32_t)kEpoch);
    EXPECT_EQ(qbp_get32(r.data(), 14), 1u << (prn - 1));
}

}  // namespace

TEST_F(AgAcq, SearchSequenceFromEphemerisFailureAndSuccess) {
    ASSERT_EQ(CF_AL_data.acq_mode, 1);
    track({9});
    EXT_AG_interface.AG_trackHandler();
    EXPECT_EQ(sdb_agps_PrnListGet(g_ag_listTrack), 9);

    // PRN 5 visible: mode-0 search; 12 invisible: dropped; 9 tracked: listed only.
    new_ephemeris(5);
    new_ephemeris(12);
    new_ephemeris(9);
    auto s = of(drain(), QBPMSG_GC_SAT_SEARCH);
    ASSERT_EQ(s.size(), 1u);
    expect_search(s[0], 5, 0xA000, -501, 750);
    EXPECT_EQ(s[0][8], 0xFFFF);
    EXPECT_EQ(s[0][10], 0x7FFF);
    EXPECT_EQ(sdb_agps_PrnListTest(g_ag_listAcq, 12), -1);
    EXPECT_EQ(sdb_agps_PrnListTest(g_ag_listAcq, 9), 0);
    EXPECT_EQ(sdb_agps_PrnListTest(g_ag_listHandoverExpected, 5), 0);
    // The state word keeps two bits per mode from bit 9 upwards: mode 0 in bits 9-10, mode 1 in
    // 11-12, mode 2 in 13-14. Bits 1-3 count the results, still zero here.
    EXPECT_EQ(g_ag_acqPrn[5], AG_ACQ_REQUESTED | (AG_ST_REQUESTED << 9));

    // A success for PRN 40 changes nothing.
    Msg bad = success(40, 777);
    EXPECT_EQ(EXT_AG_interface.AG_acqHandler(bad.data(), 8), -1);
    EXPECT_EQ(sdb_agps_handover_GetPtr(40), nullptr);
    EXPECT_TRUE(drain().empty());

    // Failure of PRNs 32 and 5: 32 first (not assisted), then 5 again in mode 1.
    Msg f = failure(0x80000010u);
    EXPECT_EQ(EXT_AG_interface.AG_acqHandler(f.data(), 10), 0);
    s = of(drain(), QBPMSG_GC_SAT_SEARCH);
    ASSERT_EQ(s.size(), 1u);
    expect_search(s[0], 5, 0x9000, -501, 750);
    EXPECT_EQ(ag_modeState(g_ag_acqPrn[5], 0), AG_ST_FAILED);
    EXPECT_EQ(ag_modeState(g_ag_acqPrn[5], 1), AG_ST_REQUESTED);
    EXPECT_EQ(ag_lastMode(g_ag_acqPrn[5]), 1);
    EXPECT_EQ((g_ag_acqPrn[5] >> 1) & 7, 1);
    EXPECT_EQ((g_ag_acqPrn[32] >> 1) & 7, 1);
    EXPECT_EQ(sdb_agps_PrnListCount(g_ag_listFailed), 0);

    // Success of PRN 5: kept in a handover slot, mode 1 found, nothing sent.
    Msg ok = success(5, 0x12345678);
    EXPECT_EQ(EXT_AG_interface.AG_acqHandler(ok.data(), 8), 0);
    const AG_HANDOVER* h = sdb_agps_handover_GetPtr(5);
    ASSERT_NE(h, nullptr);
    // Words 4 and 5 of the message, 0x104 and 0x105, joined with the first word in the upper half.
    EXPECT_EQ(h->v[0], 0x01040105u);
    EXPECT_EQ(h->v[AG_HO_ACQ_TIME], 0x12345678u);
    EXPECT_EQ(h->w[2], 0x110);
    EXPECT_EQ(ag_modeState(g_ag_acqPrn[5], 1), AG_ST_FOUND);
    EXPECT_EQ(sdb_agps_PrnListTest(g_ag_listFound, 5), 0);
    EXPECT_EQ(sdb_agps_PrnListTest(g_ag_listHandoverExpected, 5), -1);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(ag_getHot(), h);
    EXPECT_EQ(g_ag_maskHot, 1u << 4);
}

TEST_F(AgAcq, PhaseTwoRoundsUseTheCodePhaseAndEndAfterTwo) {
    track({});
    EXT_AG_interface.AG_trackHandler();
    new_ephemeris(5);
    new_ephemeris(9);
    new_ephemeris(17);
    EXPECT_EQ(of(drain(), QBPMSG_GC_SAT_SEARCH).size(), 3u);
    uint32_t t1 = (uint32_t)kEpoch, t2 = 0;
    // A round asks for all three satellites in mode 2 and returns the number of searches sent. The
    // first two calls give 3; the third sends no search, returns 0 and hands the search back.
    EXPECT_EQ(ag_par(t1, t2, 1), 3);
    auto s = of(drain(), QBPMSG_GC_SAT_SEARCH);
    ASSERT_EQ(s.size(), 3u);
    expect_search(s[0], 5, 0x0200, -501, 750);
    EXPECT_EQ(s[0][7], 1005);
    EXPECT_EQ(s[0][8], 77);
    EXPECT_EQ(s[0][10], 11);
    expect_search(s[1], 9, 0x0200, -901, 750);   // no code phase known
    EXPECT_EQ(s[1][8], 0xFFFF);
    EXPECT_EQ(s[1][10], 0x7FFF);
    expect_search(s[2], 17, 0x0200, 0, 4500);    // no Doppler known
    EXPECT_EQ(ag_modeState(g_ag_acqPrn[5], 0), AG_ST_NONE);
    EXPECT_EQ(ag_getAcqState(2), 3);
    EXPECT_EQ(ag_getAcqState(3), -1);

    EXPECT_EQ(ag_par(t1, t2, 1), 3);
    drain();
    EXPECT_EQ(ag_par(t1, t2, 1), 0);
    auto c = of(drain(), QBPMSG_GC_COMMAND);
    // Commands 2 and 3 must come first, but others may follow them, hence the lower bound.
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0][3], 2);
    EXPECT_EQ(c[1][3], 3);
    EXPECT_EQ(CF_AL_data.acq_mode, 0);
}

TEST_F(AgAcq, SixtiethTrackEpochGivesTheSearchBackOnce) {
    track({});
    // Runs epochs 1 to 59 with no satellite tracked; the next call outside the loop is the 60th.
    for (int k = 1; k < 60; ++k)
        EXT_AG_interface.AG_trackHandler();
    EXPECT_TRUE(of(drain(), QBPMSG_GC_COMMAND).empty());
    EXPECT_EQ(g_ag_count_track, 59);
    EXT_AG_interface.AG_trackHandler();
    auto c = of(drain(), QBPMSG_GC_COMMAND);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0][3], 2);
    EXPECT_EQ(c[1][3], 3);
    EXPECT_EQ(CF_AL_data.acq_mode, 0);
    CF_AL_data.acq_mode = 1;   // switched on again: the count stays at 60
    EXT_AG_interface.AG_trackHandler();
    EXPECT_TRUE(of(drain(), QBPMSG_GC_COMMAND).empty());
    EXPECT_EQ(g_ag_count_track, 60);
}

TEST_F(AgAcq, ResultCountStopsAtSevenAndStatesStillMove) {
    // PRN 7 is not on the acquisition list, so no retry follows.
    for (uint16_t count : {6, 7}) {
        // Starts with mode 0 failed, mode 2 requested and a count of 6 or 7. The count has three
        // bits, so a further step from 7 would carry into bit 4; it must stay at 7 while mode 2
        // still moves to failed.
        g_ag_acqPrn[7] = (uint16_t)((count << 1) | (AG_ST_FAILED << 9) | (AG_ST_REQUESTED << 13));
        Msg f = failure(1u << 6);
        EXPECT_EQ(EXT_AG_interface.AG_acqHandler(f.data(), 10), 0);
        EXPECT_EQ((g_ag_acqPrn[7] >> 1) & 7, 7) << count;
        EXPECT_EQ(ag_modeState(g_ag_acqPrn[7], 0), AG_ST_FAILED);
        EXPECT_EQ(ag_modeState(g_ag_acqPrn[7], 2), AG_ST_FAILED) << count;
    }
    EXPECT_TRUE(drain().empty());
    // The refused values are a PRN above 32, a mode of 3 and PRN 0; none of them may send a
    // message.
    EXPECT_EQ(sdb_agps_SendPrnEnable(33, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(sdb_agps_SendPrnEnable(5, 0, 0, 0, 3, 0), -1);
    EXPECT_EQ(ag_sendPrnToAcq(0, 0, 0, 0, 0), -1);
    EXPECT_TRUE(drain().empty());
}

TEST_F(AgAcq, DopplerWindowBeyondSixteenBitsIsHeldAtItsEnd) {
    // Windows of a position uncertainty of tens of thousands of kilometres.
    const int32_t windows[] = {65535000, 70000000, 100000000};
    const uint16_t expect[] = {65535, 0xFFFF, 0xFFFF};
    for (int k = 0; k < 3; ++k) {
        g_window_mhz = windows[k];
        EXPECT_EQ(sdb_agps_SendPrnEnable(5, (uint32_t)kEpoch, 0, 0, 0, 1), 0);
        auto s = of(drain(), QBPMSG_GC_SAT_SEARCH);
        ASSERT_EQ(s.size(), 1u);
        expect_search(s[0], 5, 0xA000, -501, expect[k]);
    }
}
