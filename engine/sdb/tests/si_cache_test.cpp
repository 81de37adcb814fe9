// Position cache: positions through the database (broadcast subframes of
// real ephemerides encoded into the pool) against the IS-GPS-200 table, the
// cache's answers within an epoch and its clearing, the scratch entry, the
// failure report, availability and the sub-satellite point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "navmsg_encode.h"
#include "aiding_orders.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qpos_kernel.h"
#include "rinex_nav.h"
#include "rm_sv_events_double.h"
#include "sbas_interface.h"
#include "sdb_accept.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_si.h"
#include "sdb_svconfig.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

using vr_gnss::NavEphParams;
using vr_gnss::RinexEph;
typedef std::vector<uint16_t> Msg;

const uint16_t kRecPort = 21;
vrtest::BusRecorder g_rec;

std::vector<Msg> Drain() { return vrtest::bus_drain(kRecPort); }

// The healthy ephemerides of brdc1820.10n with toe 345600 s (one per PRN).
std::vector<RinexEph> FirstEphemerides() {
    return vr_gnss::HealthyEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n", 345600.0);
}

// Row of the generator's IS-GPS-200 table for the ephemeris of the PRN with
// toe 345600 s at reception tow_ms (transit 0).
bool IsGpsRow(int prn, uint32_t tow_ms, double p[3], double v[3], double* dt) {
    std::ifstream ef(std::string(VR_SOURCE_DIR) + "/engine/sdb/tests/data/orbit_ephemerides.txt");
    std::string line;
    int idx = -1;
    while (std::getline(ef, line)) {
        if (line[0] == '#')
            continue;
        std::istringstream is(line);
        int i, pr, health, week;
        double toe;
        is >> i >> pr >> health >> week >> toe;
        if (pr == prn && week == 1590 && toe == 345600.0 && i < 596) {
            idx = i;
            break;
        }
    }
    std::ifstream tf(std::string(VR_SOURCE_DIR) + "/engine/sdb/tests/data/orbit_isgps.txt");
    while (std::getline(tf, line)) {
        if (line[0] == '#')
            continue;
        std::istringstream is(line);
        int i, week;
        uint32_t ms;
        double sub, transit;
        is >> i >> week >> ms >> sub >> transit;
        if (i == idx && ms == tow_ms && transit == 0.0) {
            is >> p[0] >> p[1] >> p[2] >> v[0] >> v[1] >> v[2] >> *dt;
            return true;
        }
    }
    return false;
}

class SiCache : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_DEBUG_DATA});
        vr_gnss::ResetBroadcastDatabase(0x0F04);   // broadcast data, no flash store
        rm_sv_events_reset();
        memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
        SetNow(345600u * 1000u + 1800500u);
        SDB_SI_cacheClear();
        Drain();
    }
    void TearDown() override { Drain(); }

    void SetNow(uint32_t tow_ms, uint32_t unc = 100000) {
        vr_gnss::SetCurrentTime(1590, tow_ms, unc);
    }

    // The ephemeris's three subframes encoded into a fresh pool record.
    SDB_EpheRecord* Load(const NavEphParams& p, uint16_t signal = 45, int16_t* result = nullptr) {
        return vr_gnss::EncodeEphemeris(p, 345600, signal, result);
    }
    int LoadAll(int n) {
        int k = 0;
        for (const RinexEph& e : FirstEphemerides()) {
            if (k == n)
                break;
            if (Load(vr_gnss::ParamsFromRinex(e)) == nullptr)
                return -1;
            k++;
        }
        return k;
    }
    static SDB_SI_time Now() {
        SDB_SI_time t;
        memset(&t, 0, sizeof t);
        t.time_mode = 0;
        t.epoch = 5000;
        return t;
    }
};

TEST_F(SiCache, PositionThroughTheDatabaseEqualsIsGpsComputation) {
    const std::vector<RinexEph> eph = FirstEphemerides();
    ASSERT_GE(eph.size(), 20u);
    ASSERT_EQ(LoadAll(16), 16);
    SDB_SI_time t = Now();
    int checked = 0;
    for (int k = 0; k < 16; k++) {
        const int prn = eph[k].prn;
        SDB_SI_entry* s = SDB_SI_SVPos((uint16_t)prn, 1, &t, 0.0, 6);
        ASSERT_NE(s, nullptr) << "PRN " << prn;
        double p[3], v[3], dt;
        ASSERT_TRUE(IsGpsRow(prn, 345600u * 1000u + 1800500u, p, v, &dt)) << prn;
        EXPECT_NEAR(s->x, p[0], 0.01);
        EXPECT_NEAR(s->y, p[1], 0.01);
        EXPECT_NEAR(s->z, p[2], 0.01);
        EXPECT_NEAR(s->vx, v[0], 0.001);
        EXPECT_NEAR(s->vy, v[1], 0.001);
        EXPECT_NEAR(s->vz, v[2], 0.001);
        EXPECT_NEAR(s->dt, dt, 1e-11);
        EXPECT_EQ(s->step, SDB_SI_STEP_EPHEMERIS);
        EXPECT_EQ(s->kind, 1);
        EXPECT_EQ(s->tag, 6);
        EXPECT_EQ(s->week, 1590);
        EXPECT_EQ(s->tow_ms, 345600u * 1000u + 1800500u);
        EXPECT_EQ(s->uncertainty, 100000);
        checked++;
    }
    EXPECT_EQ(checked, 16);
}

// Within one epoch the first computation of a satellite answers every later
// request at the current time (whatever kind, transit or tag); the next
// epoch's clear makes the cache compute again.
TEST_F(SiCache, AnswersWithinTheEpochAndIsClearedAtTheNext) {
    ASSERT_EQ(LoadAll(1), 1);
    const uint16_t prn = (uint16_t)FirstEphemerides()[0].prn;
    SDB_SI_time t = Now();
    SDB_SI_entry* a = SDB_SI_SVPos(prn, 1, &t, 70.0, 4);
    ASSERT_NE(a, nullptr);
    const double x = a->x;
    EXPECT_EQ(SDB_SI_cacheGet(prn), a);
    SetNow(345600u * 1000u + 1801500u);   // time moves; same epoch
    SDB_SI_entry* b = SDB_SI_SVPos(prn, 0, &t, 75.0, 10);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->tag, 4);
    EXPECT_EQ(b->x, x);
    EXPECT_EQ(SDB_SI_SVPos(prn, 1, &t, 80.0, 7), a);
    // Next epoch.
    SDB_SI_cacheClear();
    EXPECT_EQ(SDB_SI_cacheGet(prn), nullptr);
    SDB_SI_entry* c = SDB_SI_SVPos(prn, 1, &t, 70.0, 5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->tag, 5);
    EXPECT_GT(std::fabs(c->x - x), 1.0);   // a second later
    EXPECT_EQ(SDB_SI_cacheGet(prn), c);
}

TEST_F(SiCache, UncachedResultsUseTheScratchEntry) {
    ASSERT_EQ(LoadAll(17), 17);
    const std::vector<RinexEph> eph = FirstEphemerides();
    SDB_SI_time t = Now();
    // Kind 0 at the current time is not cached: computed again each time.
    SDB_SI_entry* k0 = SDB_SI_SVPos((uint16_t)eph[0].prn, 0, &t, 75.0, 13);
    ASSERT_NE(k0, nullptr);
    EXPECT_EQ(k0->step, SDB_SI_STEP_EPHEMERIS);   // no almanac: the ephemeris step
    EXPECT_EQ(SDB_SI_cacheGet((uint16_t)eph[0].prn), nullptr);
    // A given time is always computed into the scratch entry; the pointer
    // of the previous uncached result shows the new one.
    SDB_SI_time given = t;
    given.time_mode = 1;
    given.week = 1590;
    given.tow_ms = 345600u * 1000u;
    SDB_SI_entry* g = SDB_SI_SVPos((uint16_t)eph[1].prn, 1, &given, 75.0, 7);
    EXPECT_EQ(g, k0);
    EXPECT_EQ(k0->prn, eph[1].prn);
    EXPECT_EQ(SDB_SI_cacheGet((uint16_t)eph[1].prn), nullptr);
    // Sixteen satellites fill the cache; the seventeenth goes to scratch.
    std::vector<SDB_SI_entry*> got;
    for (int k = 0; k < 17; k++)
        got.push_back(SDB_SI_SVPos((uint16_t)eph[k].prn, 1, &t, 75.0, 6));
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(SDB_SI_cacheGet((uint16_t)eph[k].prn), got[k]);
    ASSERT_NE(got[16], nullptr);
    EXPECT_EQ(got[16], k0);
    EXPECT_EQ(SDB_SI_cacheGet((uint16_t)eph[16].prn), nullptr);
    // Bad arguments and satellites without data.
    EXPECT_EQ(SDB_SI_SVPos(0, 1, &t, 75.0, 6), nullptr);
    EXPECT_EQ(SDB_SI_SVPos(33, 1, &t, 75.0, 6), nullptr);
    given.time_mode = 2;
    EXPECT_EQ(SDB_SI_SVPos((uint16_t)eph[0].prn, 1, &given, 75.0, 6), nullptr);
    uint32_t have = 0;
    for (int k = 0; k < 17; k++)
        have |= 1u << (eph[k].prn - 1);
    uint16_t none = 1;
    while (have & (1u << (none - 1)))
        none++;
    EXPECT_EQ(SDB_SI_SVPos(none, 1, &t, 75.0, 6), nullptr);
    SI_Track();
    EXPECT_TRUE(Drain().empty());   // no data is no failure
}

// A new issue of data of a satellite against its previous ephemeris (the
// pool's choice): consistent orbits both stay; an orbit 1e-4 rad off in mean
// anomaly disagrees, and the previous record's use decides: not judged
// (never chosen) keeps both, rarely used refuses the new one, used removes
// the previous one unless the new signal is weaker.
TEST_F(SiCache, NewIssueOfDataAgainstThePreviousEphemeris) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    ASSERT_TRUE(vr_gnss::ReadRinexNav(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n", &nav, &why));
    RinexEph a, b;
    bool found = false;
    for (const RinexEph& e : nav.eph)
        if (e.health == 0 && e.toe == 345600.0)
            for (const RinexEph& n : nav.eph)
                if (!found && n.prn == e.prn && n.toe == 352800.0 && n.health == 0 && n.iodc != e.iodc) {
                    a = e;
                    b = n;
                    found = true;
                }
    ASSERT_TRUE(found);
    struct Case {
        bool off;           // new orbit disagrees
        uint16_t first_use; // previous record's first use (0xFFFF never chosen)
        uint16_t uses;      // previous record's use count (600 s since collection)
        uint16_t signal;    // new record's signal level (previous: 45)
        bool accepted;
        uint16_t prev_reason;   // 0: previous kept
    } cases[] = {
        {false, 0xFFFF, 0, 45, true, 0},  {true, 0xFFFF, 0, 45, true, 0},
        {true, 21600, 1, 45, false, 0},   {true, 21600, 100, 45, true, 10},
        {true, 21600, 100, 40, false, 0}, {true, 21600, 100, 50, true, 8},
    };
    for (const auto& c : cases) {
        SetUp();
        SetNow(345600u * 1000u);
        int16_t rc = 0;
        SDB_EpheRecord* prev = Load(vr_gnss::ParamsFromRinex(a), 45, &rc);
        ASSERT_EQ(rc, a.prn);
        SetNow(346200u * 1000u);   // 600 s after the collection
        prev->w[SDB_EW_FIRST_USE] = c.first_use;
        prev->w[SDB_EW_SIGNAL] = (uint16_t)((prev->w[SDB_EW_SIGNAL] & 0xFC00u) | c.uses);
        NavEphParams pb = vr_gnss::ParamsFromRinex(b);
        if (c.off)
            pb.m0 += 1e-4;
        SDB_EpheRecord* next = Load(pb, c.signal, &rc);
        const char* what = c.off ? "off" : "consistent";
        if (c.accepted)
            EXPECT_EQ(rc, a.prn) << what << " uses " << c.uses << " signal " << c.signal;
        else
            EXPECT_LT(rc, 0) << what << " uses " << c.uses << " signal " << c.signal;
        if (c.prev_reason) {
            EXPECT_EQ(prev->w[SDB_EW_PRN], 0);
            EXPECT_EQ((g_db_epheErase[sdb_prnByteWord((uint16_t)a.prn)] >> sdb_prnByteShift((uint16_t)a.prn)) & 0xFFu,
                      c.prev_reason);
        } else {
            EXPECT_EQ(prev->w[SDB_EW_PRN], a.prn) << what << " uses " << c.uses;
        }
        // The pool's choice: the newer orbit when accepted, else the previous.
        SetNow(350000u * 1000u);
        SDB_EpheRecord* chosen = sdb_ephe_Query((uint16_t)a.prn, 3, 0, 3);
        EXPECT_EQ(chosen, c.accepted ? next : prev) << what << " uses " << c.uses << " signal " << c.signal;
    }
}

int g_espType6;
int CountEsp(uint16_t type, int32_t) {
    if (type == 6)
        g_espType6++;
    return 0;
}

// With more than four usable tracked channels each epoch counts a use of
// the chosen ephemeris; the fifth use of a broadcast one runs the satellite
// type check once (here failing: validity 1, no prediction, report reason
// 3). With four usable channels nothing is counted.
TEST_F(SiCache, FifthUseRunsTheSatelliteTypeCheckOnce) {
    ASSERT_EQ(LoadAll(1), 1);
    const uint16_t prn = (uint16_t)FirstEphemerides()[0].prn;
    SDB_EpheRecord* r = nullptr;
    for (auto& e : Ec)
        if (e.w[SDB_EW_PRN] == prn)
            r = &e;
    ASSERT_NE(r, nullptr);
    r->w[SDB_EW_SIGNAL] &= 0xFC00u;
    // Configuration from page 25 (validity 2) and an orbital-plane reference
    // a week older whose node lies 0.5 rad away: the check fails.
    sdb_svcode_Init(0);
    db_updateSvConfig(prn, 1);
    SDB_SfWords sf[3];
    ASSERT_EQ(sdb_ephe_Decode(sf, r), prn);
    SDB_EpheDecoded ref;
    memset(&ref, 0, sizeof ref);
    sdb_ephe_Decode2(&ref, sf, r);
    ref.prn = (int16_t)prn;
    ref.week_toe = (uint16_t)(ref.week_toe - 1);
    ref.omega0 += 0.5 - (ref.omega_dot - 7.2921151467e-5) * 604800.0;
    ASSERT_EQ(db_svtype_check(&ref), 1);
    for (int channels : {4, 5}) {
        memset(MP_QT_data, 0xFF, sizeof MP_QT_data);
        for (int k = 0; k < channels; k++) {
            MP_QT_data[4 + 18 * k] = (uint16_t)(k == 0 ? prn : (prn % 32) + k);
            qbp_put32(MP_QT_data, 14 + 18 * k, 0);
        }
        g_espType6 = 0;
        ESPOD_interface.ESPOD_sendEspCmd = CountEsp;
        for (int epoch = 1; epoch <= 6; epoch++) {
            SDB_Background();
            Drain();
            if (channels == 4)
                continue;
            EXPECT_EQ(r->w[SDB_EW_SIGNAL] & 0x3FFu, (uint16_t)epoch);
            EXPECT_EQ(db_getSvConfigValidity(prn), epoch >= 5 ? 1 : 2) << epoch;
            EXPECT_EQ(g_espType6, epoch >= 5 ? 1 : 0) << epoch;
            if (epoch == 5) {
                EXPECT_EQ(qbp_get32(g_sdb_dbgEspErase, 4), 1u << (prn - 1));
            }
            if (epoch == 6) {
                EXPECT_EQ(qbp_get32(g_sdb_dbgEspErase, 4), 0u);   // sent and rebuilt
            }
        }
        ESPOD_interface.ESPOD_sendEspCmd = nullptr;
        if (channels == 4) {
            EXPECT_EQ(r->w[SDB_EW_SIGNAL] & 0x3FFu, 0);
            EXPECT_EQ(g_espType6, 0);
            EXPECT_EQ(db_getSvConfigValidity(prn), 2);
        }
    }
    sdb_svcode_Init(0);
}

TEST(SiKepler, IterationLimitAndRefusal) {
    struct Case {
        double e, m;
        int16_t rc;
    } cases[] = {{0.0, 1.0, 0},   {0.01, 1.0, 0},      {0.3, 1.0, 0},
                 {0.5, 1.0, 0},   {0.4, 0.5, -1},
                 // Not a number in, not a number out: refused, not solved.
                 {0.01, NAN, -1}, {0.01, INFINITY, -1}, {0.01, -INFINITY, -1},
                 {NAN, 1.0, -1}};
    for (const auto& c : cases) {
        double ea = -99.0;
        EXPECT_EQ(eccentricAnomaly(&ea, c.m, c.e), c.rc) << c.e << " " << c.m;
        if (c.rc == 0)
            EXPECT_NEAR(ea - c.e * sin(ea), c.m, 1e-7) << c.e;
        else
            EXPECT_EQ(ea, -99.0);
    }
    double ea;
    ASSERT_EQ(eccentricAnomaly(&ea, 1.0, 0.0), 0);
    EXPECT_EQ(ea, 1.0);
}

// sqrt(A) 0 gives an infinite mean motion: the orbit computation refuses
// instead of answering NaN coordinates.
TEST(SiKepler, ZeroSemiMajorAxisIsRefused) {
    SDB_EpheDecoded d;
    memset(&d, 0, sizeof d);
    d.prn = 5;
    d.week_toe = d.week_toc = 1590;
    d.toe = d.toc = 345600.0;
    d.e = 0.01;
    d.i0 = 0.96;
    for (double tk : {0.0, 60.0, -3600.0}) {
        SDB_SI_request rq;
        memset(&rq, 0, sizeof rq);
        rq.kind = 1;
        rq.transit_ms = 0.0;
        rq.time_mode = 1;
        rq.week = 1590;
        rq.tow_ms = (uint32_t)(345600.0 + tk) * 1000u;
        EXPECT_EQ(SI_SVposGet(&rq, &d, 0), -1) << tk;
    }
}

// A refused Kepler iteration sets the PRN's failure bit; the track handler
// reports it once (0x0603 sub-id 18, six words) and clears it.
TEST_F(SiCache, FailedOrbitIsReportedOnceAtTheNextTrack) {
    NavEphParams p = vr_gnss::ParamsFromRinex(FirstEphemerides()[0]);
    p.e = 0.4;
    p.m0 = 0.5;
    p.delta_n = 0.0;
    // Accepted when its mean anomaly passes 0, where the iteration settles at
    // once (acceptance refuses an orbit it cannot compute); asked for at toe,
    // where it does not.
    const double n = 19964981.84321 / (p.sqrt_a * p.sqrt_a * p.sqrt_a);
    SetNow((uint32_t)std::lround(345600.0 - p.m0 / n) * 1000u);
    SDB_EpheRecord* r = Load(p);
    ASSERT_NE(r, nullptr);
    SetNow(345600u * 1000u);
    SDB_SI_time t = Now();
    t.time_mode = 1;
    t.week = 1590;
    t.tow_ms = 345600u * 1000u;
    SDB_EpheDecoded d;
    ASSERT_EQ(SDB_GetEphe(&d, (uint16_t)p.prn), 0) << "encoded record not usable";
    EXPECT_EQ(SDB_SI_SVPos((uint16_t)p.prn, 1, &t, 0.0, 7), nullptr);
    Drain();
    SI_Track();
    std::vector<Msg> sent = Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Msg{0x0603, 3, 3, 18, (uint16_t)((1u << (p.prn - 1)) >> 16),
                            (uint16_t)(1u << (p.prn - 1))}));
    SI_Track();
    EXPECT_TRUE(Drain().empty());
    // A cache clear also clears the mask.
    EXPECT_EQ(SDB_SI_SVPos((uint16_t)p.prn, 1, &t, 0.0, 7), nullptr);
    SDB_SI_cacheClear();
    SI_Track();
    EXPECT_TRUE(Drain().empty());
}

TEST_F(SiCache, AvailabilityOfAnEphemerisPosition) {
    ASSERT_EQ(LoadAll(1), 1);
    const uint16_t prn = (uint16_t)FirstEphemerides()[0].prn;
    struct Case {
        uint16_t prn;
        uint32_t unc;
        int16_t want;
    } cases[] = {{prn, 10000000u, 0},  {prn, 10000001u, -2}, {prn, 0xFFFFFFFFu, -2},
                 {0, 100, -1},         {33, 100, -1},         {(uint16_t)(prn == 32 ? 31 : prn + 1), 100, -3}};
    for (const auto& c : cases) {
        SetNow(345600u * 1000u + 1800500u, c.unc);
        EXPECT_EQ(SDB_SI_SVPosAvailable(c.prn), c.want) << c.prn << " " << c.unc;
    }
}

SBAS_GEO_ALMANAC g_geo;
int g_geoCalls;
int GeoAlmanac(uint16_t prn, SBAS_GEO_ALMANAC* a) {
    g_geoCalls++;
    if (prn != 124)
        return 0;
    *a = g_geo;
    return 1;
}

TEST_F(SiCache, SubSatellitePoint) {
    ASSERT_EQ(LoadAll(1), 1);
    const uint16_t prn = (uint16_t)FirstEphemerides()[0].prn;
    UD_position pos;
    ASSERT_EQ(SDB_SI_SV_latLon(prn, &pos), 0);
    SDB_SI_entry* s = SDB_SI_cacheGet(prn);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tag, 9);
    EXPECT_EQ(pos.x, s->x);
    EXPECT_NEAR(pos.alt, std::sqrt(s->x * s->x + s->y * s->y + s->z * s->z) - 6.37e6, 30e3);
    EXPECT_NEAR(atan2(s->y, s->x), pos.lon, 1e-9);
    // SBAS: through the feature's almanac entry only.
    EXPECT_EQ(SDB_SI_SV_latLon(124, &pos), -1);
    g_geo.x = 42164000.0 * cos(0.3);
    g_geo.y = 42164000.0 * sin(0.3);
    g_geo.z = 0.0;
    EXT_SBAS_interface.SBAS_get_almanac = GeoAlmanac;
    ASSERT_EQ(SDB_SI_SV_latLon(124, &pos), 0);
    EXPECT_NEAR(pos.lon, 0.3, 1e-12);
    EXPECT_NEAR(pos.lat, 0.0, 1e-12);
    EXPECT_NEAR(pos.alt, 42164000.0 - 6378137.0, 1e-3);
    g_geoCalls = 0;
    EXPECT_EQ(SDB_SI_SV_latLon(139, &pos), -1);
    EXPECT_EQ(SDB_SI_SV_latLon(119, &pos), -1);
    EXPECT_EQ(SDB_SI_SV_latLon(125, &pos), -1);
    EXPECT_EQ(g_geoCalls, 1);
    EXPECT_EQ(pos.x, 0.0);
}

TEST(SiGeometry, DirectionAndDoppler) {
    // User on the equator at longitude 0, satellite straight up and moving
    // away at 100 m/s: elevation 90 degrees, Doppler -100 m/s at L1.
    double f[3][3];
    SI_localUnitVect(f, 6378137.0, 0.0, 0.0);
    SDB_SI_los s;
    memset(&s, 0, sizeof s);
    s.x = 26000000.0;
    s.vx = 100.0;
    const double dop = SI_satDoppler(&s, 6378137.0, 0.0, 0.0);
    EXPECT_DOUBLE_EQ(s.range, 26000000.0 - 6378137.0);
    EXPECT_NEAR(dop, -100.0 * 1575420000.0 / 299792458.0, 1e-9);
    EXPECT_NEAR(SI_satAzEl(f, 6378137.0, 0.0, 0.0, &s), M_PI / 2, 1e-12);
    // Satellite due east on the horizon plane: azimuth 90 degrees; due west
    // 270 degrees.
    s.x = 6378137.0;
    s.y = 1000000.0;
    s.range = 1000000.0;
    SI_satAzEl(f, 6378137.0, 0.0, 0.0, &s);
    EXPECT_NEAR(s.azimuth, M_PI / 2, 1e-12);
    EXPECT_NEAR(s.elevation, 0.0, 1e-12);
    s.y = -1000000.0;
    SI_satAzEl(f, 6378137.0, 0.0, 0.0, &s);
    EXPECT_NEAR(s.azimuth, 3 * M_PI / 2, 1e-12);
}

}  // namespace
