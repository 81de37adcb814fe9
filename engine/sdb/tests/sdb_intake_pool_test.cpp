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

#include "agps_interface.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "qpos_kernel.h"
#include "rinex_nav.h"
#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_core.h"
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
        ASSERT_EQ(vr_gnss::FeedChipFrame(p, frame_s, &epoch_), 0);
    }

    SDB_EpheRecord* Record(int prn, int iode) {
        for (auto& r : Ec)
            if (r.w[SDB_EW_PRN] == prn && (r.w[SDB_EW_IOD] & 0xFF) == iode)
                return &r;
        return nullptr;
    }

    int32_t epoch_;
};

// Per satellite, the first pair of healthy ephemerides of the day's file
// that `keep` takes, with toes `apart` s apart and different IODCs.
std::vector<std::pair<RinexEph, RinexEph>> pairs_apart(long apart, bool (*keep)(const RinexEph&)) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexNav(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n",
                                      &nav, &why))
        << why;
    std::map<int, std::map<long, RinexEph>> by_prn;
    for (const RinexEph& e : nav.eph)
        if (e.health == 0 && e.week == 1590 && keep(e))
            by_prn[e.prn].emplace(std::lround(e.toe), e);
    std::vector<std::pair<RinexEph, RinexEph>> out;
    for (auto& kv : by_prn)
        for (auto& te : kv.second) {
            auto later = kv.second.find(te.first + apart);
            if (later != kv.second.end() && later->second.iodc != te.second.iodc) {
                out.emplace_back(te.second, later->second);
                break;
            }
        }
    return out;
}

// Pairs of healthy ephemerides of one satellite with toes 7200 s apart.
std::vector<std::pair<RinexEph, RinexEph>> consecutive_pairs() {
    return pairs_apart(7200, [](const RinexEph& e) {
        return e.toe >= 345600 && e.toe < 345600 + 86400 - 7200;
    });
}

// Records handed to the assistance hook for new ephemerides: PRN and IOD
// word at the call.
std::vector<std::pair<uint16_t, uint16_t>> g_new_ephemerides;
int RecordNewEphemeris(const void* record, int16_t) {
    const SDB_EpheRecord* r = static_cast<const SDB_EpheRecord*>(record);
    g_new_ephemerides.emplace_back(r->w[SDB_EW_PRN], r->w[SDB_EW_IOD]);
    return 0;
}

uint8_t EpheRemoval(uint16_t prn) {
    return (uint8_t)(g_db_epheErase[sdb_prnByteWord(prn)] >> sdb_prnByteShift(prn));
}

// Healthy ephemerides of one satellite with toes 14400 s apart: the second
// is read two hours before its 4-hour fit interval opens.
std::vector<std::pair<RinexEph, RinexEph>> ahead_pairs() {
    return pairs_apart(14400, [](const RinexEph& e) { return e.fit_hours <= 4.0; });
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

// An ephemeris read before its fit interval opens, while the previous one of
// the satellite is usable, is removed by the acceptance's own query of the
// satellite (reason 21). Acceptance then ends there: the slot stays free
// and clean, the satellite keeps the previous issue of data, nothing is
// queued for flash and the assistance hook sees only the first record.
TEST_F(SdbIntakePool, EphemerisRemovedDuringItsAcceptanceIsNotAccepted) {
    auto pairs = ahead_pairs();
    ASSERT_GE(pairs.size(), 10u);
    EXT_AG_INTERFACE saved = EXT_AG_interface;
    EXT_AG_interface.AG_newEphemeris = &RecordNewEphemeris;
    for (auto& pr : pairs) {
        SetUp();
        g_new_ephemerides.clear();
        const RinexEph& a = pr.first;
        const RinexEph& b = pr.second;
        uint32_t t1 = (uint32_t)a.toe + 60;
        SetTime(1590, t1);
        FeedFrame(vr_gnss::ParamsFromRinex(a), t1 / 30 * 30);
        ASSERT_NE(Record(a.prn, (int)a.iode), nullptr) << "PRN " << a.prn;
        EXPECT_EQ(drain_stores(), 1);
        g_sdb_EpheStoreBufferFree = 1;
        memset(g_db_epheErase, 0, sizeof g_db_epheErase);

        uint32_t t2 = (uint32_t)a.toe + 3000;
        SetTime(1590, t2);
        FeedFrame(vr_gnss::ParamsFromRinex(b), t2 / 30 * 30);
        EXPECT_EQ(Record(b.prn, (int)b.iode), nullptr) << "PRN " << b.prn;
        EXPECT_EQ(EpheRemoval((uint16_t)b.prn), SDB_RM_OUTSIDE_FIT) << "PRN " << b.prn;
        EXPECT_NE(Record(a.prn, (int)a.iode), nullptr) << "PRN " << a.prn;
        EXPECT_EQ(g_sdb_status.iod[a.prn - 1], (uint16_t)a.iode) << "PRN " << a.prn;
        for (const auto& r : Ec) {
            if (r.w[SDB_EW_PRN] == 0) {
                EXPECT_EQ(r.w[SDB_EW_IOD], 0) << "PRN " << b.prn << ": a free slot with flags";
            }
        }
        EXPECT_EQ(SDB_isEphStoreQueueEmpty(), 1) << "PRN " << b.prn;
        EXPECT_EQ(drain_stores(), 0) << "PRN " << b.prn;
        ASSERT_EQ(g_new_ephemerides.size(), 1u) << "PRN " << b.prn;
        EXPECT_EQ(g_new_ephemerides[0].first, (uint16_t)a.prn);
    }
    EXT_AG_interface = saved;
}

// The same from a producer of source 2, which skips the previous-ephemeris
// check: the acceptance's last query removes the new record (reason 21) and
// returns the first one; the result is -11, not the PRN.
TEST_F(SdbIntakePool, OtherSourceRemovedByTheLastQueryIsNotAccepted) {
    auto pairs = ahead_pairs();
    ASSERT_FALSE(pairs.empty());
    const RinexEph& a = pairs[0].first;
    const RinexEph& b = pairs[0].second;
    uint32_t t1 = (uint32_t)a.toe + 60;
    SetTime(1590, t1);
    FeedFrame(vr_gnss::ParamsFromRinex(a), t1 / 30 * 30);
    ASSERT_NE(Record(a.prn, (int)a.iode), nullptr);
    EXPECT_EQ(drain_stores(), 1);
    g_sdb_EpheStoreBufferFree = 1;
    memset(g_db_epheErase, 0, sizeof g_db_epheErase);

    uint32_t t2 = (uint32_t)a.toe + 3000;
    SetTime(1590, t2);
    const NavEphParams q = vr_gnss::ParamsFromRinex(b);
    SDB_SF_input in;
    memset(&in, 0, sizeof in);
    in.origin = 2;
    in.control = 1;
    in.prn = (uint16_t)q.prn;
    in.iod = (uint16_t)q.iode;
    in.fit_s = 0xFFFFFFFFu;
    in.age_s = 0xFFFFFFFFu;
    in.signal = 45;
    in.epoch = epoch_;
    in.sf_id = 2;
    in.reference = (uint16_t)(q.toe / 16);
    SDB_EpheRecord* r = sdb_ephe_RecordAllocateBrdc(&in);
    ASSERT_NE(r, nullptr);
    int16_t rc = 0;
    for (int sf = 1; sf <= 3; sf++) {
        uint32_t w[10];
        vr_gnss::EncodeSubframeWords(q, sf, vr_gnss::TowCountForStart(t2 / 30 * 30 + 6 * (sf - 1)), w);
        in.sf_id = (uint16_t)sf;
        in.words = w;
        in.record = r;
        rc = sdb_ephe_Encode((uint16_t)sf, r, &in);
    }
    EXPECT_EQ(rc, -11);
    EXPECT_EQ(r->w[SDB_EW_PRN], 0);
    EXPECT_EQ(r->w[SDB_EW_IOD], 0);
    EXPECT_EQ(EpheRemoval((uint16_t)b.prn), SDB_RM_OUTSIDE_FIT);
    EXPECT_EQ(g_sdb_status.iod[a.prn - 1], (uint16_t)a.iode);
    EXPECT_NE(Record(a.prn, (int)a.iode), nullptr);
    EXPECT_EQ(SDB_isEphStoreQueueEmpty(), 1);
    EXPECT_EQ(drain_stores(), 0);
}

// Orbits that cannot be computed are refused at acceptance and removed
// (reason 39): sqrt(A) 0 (the orbit computation would give NaN), a perigee
// A (1 - e) below the Earth's equatorial radius 6378137 m, and an
// eccentricity of 0.4 whose Kepler iteration does not settle now. A
// perigee just above the radius and the broadcast values are accepted.
TEST_F(SdbIntakePool, OrbitsThatCannotBeComputedAreRefused) {
    auto pairs = consecutive_pairs();
    ASSERT_FALSE(pairs.empty());
    const RinexEph& a = pairs[0].first;
    struct C {
        double sqrt_a, e, m0;   // NAN: the broadcast value
        bool accepted;
    } cases[] = {
        {NAN, NAN, NAN, true},
        {0.0, NAN, NAN, false},
        {2530.0, 0.01, NAN, false},   // perigee 6336891 m
        {2540.0, 0.01, NAN, true},    // perigee 6387084 m
        {2540.0, 0.02, NAN, false},   // perigee 6322568 m
        {NAN, 0.4, 0.5, false},
    };
    for (const C& c : cases) {
        SetUp();
        memset(g_db_epheErase, 0, sizeof g_db_epheErase);
        NavEphParams p = vr_gnss::ParamsFromRinex(a);
        if (!std::isnan(c.sqrt_a))
            p.sqrt_a = c.sqrt_a;
        if (!std::isnan(c.e))
            p.e = c.e;
        if (!std::isnan(c.m0)) {
            p.m0 = c.m0;
            p.delta_n = 0.0;
        }
        const uint32_t t = (uint32_t)a.toe + 60;
        SetTime(1590, t);
        int16_t rc = 0;
        SDB_EpheRecord* r = vr_gnss::EncodeEphemeris(p, t / 30 * 30, 45, &rc);
        ASSERT_NE(r, nullptr);
        const std::string what = std::to_string(c.sqrt_a) + " " + std::to_string(c.e);
        if (c.accepted) {
            EXPECT_EQ(rc, a.prn) << what;
            EXPECT_EQ(r->w[SDB_EW_PRN], a.prn) << what;
            EXPECT_EQ(drain_stores(), 1) << what;
        } else {
            EXPECT_EQ(rc, -11) << what;
            EXPECT_EQ(r->w[SDB_EW_PRN], 0) << what;
            EXPECT_EQ(EpheRemoval((uint16_t)a.prn), SDB_RM_NO_ORBIT) << what;
            EXPECT_EQ(drain_stores(), 0) << what;
            EXPECT_EQ(sdb_ephe_Query((uint16_t)a.prn, 3, 0, 3), nullptr) << what;
        }
    }
}

// The range check of two datasets answers -2 (could not compute) when an
// orbit comes out non-finite, never 0: sqrt(A) 0, a NaN inclination, a NaN
// clock term; two broadcast datasets of the same orbit are consistent.
TEST_F(SdbIntakePool, RangeCheckOfANonFiniteOrbitCannotCompute) {
    auto pairs = consecutive_pairs();
    ASSERT_FALSE(pairs.empty());
    const NavEphParams p = vr_gnss::ParamsFromRinex(pairs[0].first);
    SDB_EpheDecoded good;
    memset(&good, 0, sizeof good);
    good.prn = (int16_t)p.prn;
    good.week_toe = good.week_toc = 1590;
    good.toe = p.toe, good.toc = p.toc, good.e = p.e, good.i0 = p.i0, good.omega_dot = p.omega_dot;
    good.sqrt_a = p.sqrt_a, good.omega0 = p.omega0, good.omega = p.omega, good.m0 = p.m0;
    good.af0 = p.af0, good.af1 = p.af1, good.af2 = p.af2, good.delta_n = p.delta_n;
    good.crs = p.crs, good.crc = p.crc, good.cus = p.cus, good.cuc = p.cuc, good.cis = p.cis;
    good.cic = p.cic, good.idot = p.idot;
    SetTime(1590, (uint32_t)p.toe + 60);
    struct C {
        const char* what;
        double SDB_EpheDecoded::*field;
        double value;
        int16_t rc;
    } cases[] = {
        {"same", &SDB_EpheDecoded::e, p.e, 0},
        {"sqrt_a 0", &SDB_EpheDecoded::sqrt_a, 0.0, -2},
        {"i0 NaN", &SDB_EpheDecoded::i0, NAN, -2},
        {"af0 NaN", &SDB_EpheDecoded::af0, NAN, -2},
    };
    for (const C& c : cases) {
        SDB_EpheDecoded bad = good;
        bad.*c.field = c.value;
        for (uint16_t type = 0; type <= 3; ++type) {
            EXPECT_EQ(sdb_AERangeCheck(&good, &bad, 0, type), c.rc) << c.what << " type " << type;
            EXPECT_EQ(sdb_AERangeCheck(&bad, &good, 0, type), c.rc) << c.what << " type " << type;
        }
        double out[4];
        EXPECT_EQ(sdb_ephxyz(&bad, 1590, (uint32_t)p.toe + 60, out, 1), c.rc == 0 ? 0 : -1) << c.what;
    }
}

}  // namespace
