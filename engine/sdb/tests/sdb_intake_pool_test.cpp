// Subframe intake with the database's own ephemeris pool and orbit
// computation: the chip's subframe messages of consecutive real broadcast
// ephemerides (2010, two hours apart) are accepted and confirmed against the
// previous ephemeris by predicted positions; an orbit altered by a few
// metres' worth of mean anomaly is judged inconsistent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mp_qt.h"
#include "nav_config.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "qpos_kernel.h"
#include "rinex_nav.h"
#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_pool.h"
#include "sdb_sf.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

using vr_gnss::NavEphParams;
using vr_gnss::RinexEph;

const uint16_t kRecPort = 21;
vrtest::BusRecorder g_rec;

// Ephemeris writes (section 5); other storage requests are not counted.
int drain_stores() {
    int n = 0;
    for (const auto& m : vrtest::bus_drain(kRecPort))
        if (m[0] == QBPMSG_DATA_CFG && m[3] == 5 && (m[4] & 7) == 1)
            ++n;
    return n;
}

class SdbIntakePool : public ::testing::Test {
  protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_DATA_CFG});
        vr_gnss::ResetIntakeDatabase(0x0F0C);
        epoch_ = 2000000;
    }
    void TearDown() override { drain_stores(); }

    void SetTime(uint16_t week, uint32_t tow_s) { vr_gnss::SetKnownTime(week, tow_s * 1000u, epoch_); }

    // The frame's three ephemeris subframes as chip messages.
    void FeedFrame(const NavEphParams& p, uint32_t frame_s) {
        MP_QT_data[4] = (uint16_t)p.prn;
        MP_QT_data[MP_QT_ENTRY(0) + MP_QT_W_LOSS] = 6u << 8;
        for (int k = 0; k < 3; ++k) {
            uint32_t w[10];
            vr_gnss::EncodeSubframeWords(p, k + 1, vr_gnss::TowCountForStart(frame_s + 6 * k), w);
            uint16_t msg[VR_SF_MSG_WORDS];
            vr_gnss::BuildSubframeMsg(msg, p.prn, k + 1, 45, epoch_, w, vr_gnss::ChipWordFlags(w));
            epoch_ += 6000;
            sdb_msgBuffering(&g_sdb_SfPtrs, msg);
            ASSERT_EQ(sdb_subframeBatch(&g_sdb_SfPtrs), 0);
            sdb_resetSubframePtrs(&g_sdb_SfPtrs);
        }
    }

    SDB_EpheRecord* Record(int prn, int iode) {
        for (auto& r : Ec)
            if (r.w[SDB_EW_PRN] == prn && (r.w[SDB_EW_IOD] & 0xFF) == iode)
                return &r;
        return nullptr;
    }

    int32_t epoch_;
};

// Pairs of healthy ephemerides of one satellite with toes 7200 s apart.
std::vector<std::pair<RinexEph, RinexEph>> consecutive_pairs() {
    vr_gnss::RinexNavFile nav;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexNav(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n",
                                      &nav, &why))
        << why;
    std::map<int, std::map<long, RinexEph>> by_prn;
    for (const RinexEph& e : nav.eph)
        if (e.health == 0 && e.week == 1590 && e.toe >= 345600 && e.toe < 345600 + 86400 - 7200)
            by_prn[e.prn].emplace(std::lround(e.toe), e);
    std::vector<std::pair<RinexEph, RinexEph>> out;
    for (auto& kv : by_prn)
        for (auto& te : kv.second) {
            auto next = kv.second.find(te.first + 7200);
            if (next != kv.second.end() && next->second.iodc != te.second.iodc) {
                out.emplace_back(te.second, next->second);
                break;
            }
        }
    return out;
}

TEST_F(SdbIntakePool, ConsecutiveBroadcastEphemeridesConfirmEachOther) {
    auto pairs = consecutive_pairs();
    ASSERT_GE(pairs.size(), 20u);
    std::printf("%zu satellites with consecutive ephemerides\n", pairs.size());
    int confirmed = 0;
    for (auto& pr : pairs) {
        SetUp();
        const RinexEph& a = pr.first;
        const RinexEph& b = pr.second;
        uint32_t t1 = (uint32_t)a.toe + 60;
        SetTime(1590, t1);
        FeedFrame(vr_gnss::ParamsFromRinex(a), t1 / 30 * 30);
        SDB_EpheRecord* ra = Record(a.prn, (int)a.iode);
        ASSERT_NE(ra, nullptr) << "PRN " << a.prn;
        EXPECT_EQ(ra->w[SDB_EW_N1] & 0x3FF, 0);
        EXPECT_EQ(drain_stores(), 1);
        // The next ephemeris read while the first is still the nearer one.
        uint32_t t2 = (uint32_t)a.toe + 3000;
        SetTime(1590, t2);
        FeedFrame(vr_gnss::ParamsFromRinex(b), t2 / 30 * 30);
        SDB_EpheRecord* rb = Record(b.prn, (int)b.iode);
        ASSERT_NE(rb, nullptr) << "PRN " << b.prn;
        EXPECT_EQ(rb->w[SDB_EW_N1] & 0x3FF, 0) << "PRN " << b.prn;
        EXPECT_TRUE(rb->w[SDB_EW_IOD] & SDB_IOD_PREV_OK) << "PRN " << b.prn;
        confirmed += (rb->w[SDB_EW_IOD] & SDB_IOD_PREV_OK) ? 1 : 0;
        // Queued behind the first store, sent when the storage has answered.
        EXPECT_TRUE(rb->w[SDB_EW_IOD] & SDB_IOD_QUEUED);
        EXPECT_EQ(drain_stores(), 0);
        EXPECT_EQ(SDB_isEphStoreQueueEmpty(), 0);
        g_sdb_EpheStoreBufferFree = 1;
        EXPECT_EQ(sdb_ephe_qbp_QueueStore(), 0);
        EXPECT_EQ(drain_stores(), 1);
        EXPECT_EQ(SDB_isEphStoreQueueEmpty(), 1);
        EXPECT_EQ(sdb_ephe_qbp_QueueStore(), -1);
    }
    EXPECT_EQ(confirmed, (int)pairs.size());
}

// The second ephemeris with its mean anomaly moved by 2^-21 semicircles
// (about 40 m along the orbit) is inconsistent with the first. The first's
// usage report then decides: used often (use count 1000 over ~49 minutes)
// it is 0 and, the signal levels being equal, the first record goes; used
// rarely (count 100) it is 1 and the new record is refused.
TEST_F(SdbIntakePool, AlteredOrbitIsInconsistent) {
    auto pairs = consecutive_pairs();
    ASSERT_FALSE(pairs.empty());
    const RinexEph& a = pairs[0].first;
    const RinexEph& b = pairs[0].second;
    struct C {
        uint16_t use_count;
        bool first_kept;
        bool second_kept;
    } cases[] = {{1000, false, true}, {100, true, false}};
    for (const C& c : cases) {
        SetUp();
        uint32_t t1 = (uint32_t)a.toe + 60;
        SetTime(1590, t1);
        FeedFrame(vr_gnss::ParamsFromRinex(a), t1 / 30 * 30);
        SDB_EpheRecord* ra = Record(a.prn, (int)a.iode);
        ASSERT_NE(ra, nullptr);
        ra->w[SDB_EW_SIGNAL] = (uint16_t)((ra->w[SDB_EW_SIGNAL] & 0xFC00) | c.use_count);
        ra->w[SDB_EW_FIRST_USE] = (uint16_t)(t1 / 16);
        uint32_t t2 = (uint32_t)a.toe + 3000;
        SetTime(1590, t2);
        NavEphParams q = vr_gnss::ParamsFromRinex(b);
        q.m0 += std::ldexp(1.0, -21) * vr_gnss::kGpsPi;
        FeedFrame(q, t2 / 30 * 30);
        EXPECT_EQ(Record(a.prn, (int)a.iode) != nullptr, c.first_kept) << c.use_count;
        SDB_EpheRecord* rb = Record(b.prn, (int)b.iode);
        EXPECT_EQ(rb != nullptr, c.second_kept) << c.use_count;
        if (rb) {
            EXPECT_FALSE(rb->w[SDB_EW_IOD] & SDB_IOD_PREV_OK);
        }
    }
}

}  // namespace
