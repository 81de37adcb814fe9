// Satellite prediction: the visibility list of station 0759 on 2005-04-02
// from the broadcast ephemerides of 07590920.05n (through the satellite
// database and its position cache) against the IS-GPS-200 computation of
// tools/gen_sv_tables.py; the Klobuchar delay against the published value
// and a computation written here from IS-GPS-200; list slots, validity stamp,
// the 0xFFFE answers, code-phase prediction and the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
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
#include "rm_sv_int.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_accept.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "ud_uv.h"

namespace {

const double kC = 299792458.0;
const uint32_t kTow = 525600000u;   // 2005-04-02 02:00 GPS, week 1316

struct OracleRow {
    int prn;
    double az, el, range, doppler, clock;
};

struct Oracle {
    double pos[3];
    double lat, lon;
    double alpha[4], beta[4];
    std::map<int, OracleRow> rows;
};

Oracle ReadOracle() {
    Oracle o;
    std::ifstream f(std::string(VR_SOURCE_DIR) + "/engine/receiver/tests/data/sv_0759.txt");
    EXPECT_TRUE(f.good());
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream is(line);
        std::string w;
        if (line.rfind("# station", 0) == 0) {
            is >> w >> w >> w >> w >> o.pos[0] >> o.pos[1] >> o.pos[2];
        } else if (line.rfind("# geodetic", 0) == 0) {
            is >> w >> w >> w >> w >> w >> o.lat >> o.lon;
        } else if (line.rfind("# iono alpha", 0) == 0) {
            is >> w >> w >> w >> o.alpha[0] >> o.alpha[1] >> o.alpha[2] >> o.alpha[3];
        } else if (line.rfind("# iono beta", 0) == 0) {
            is >> w >> w >> w >> o.beta[0] >> o.beta[1] >> o.beta[2] >> o.beta[3];
        } else if (!line.empty() && line[0] != '#') {
            OracleRow r;
            is >> r.prn >> r.az >> r.el >> r.range >> r.doppler >> r.clock;
            o.rows[r.prn] = r;
        }
    }
    return o;
}

// IS-GPS-200 20.3.3.5.2.5, angles in rad, tow in s; delay in s.
double Klobuchar(const Oracle& o, double az, double el, double tow) {
    const double pi = 3.1415926535898;
    const double e = el / pi;
    const double psi = 0.0137 / (e + 0.11) - 0.022;
    double phi = o.lat / pi + psi * std::cos(az);
    phi = std::max(-0.416, std::min(0.416, phi));
    const double lam = o.lon / pi + psi * std::sin(az) / std::cos(phi * pi);
    const double phm = phi + 0.064 * std::cos((lam - 1.617) * pi);
    const double t = std::fmod(43200.0 * lam + tow + 86400.0, 86400.0);
    double amp = 0, per = 0;
    for (int n = 3; n >= 0; --n) {
        amp = amp * phm + o.alpha[n];
        per = per * phm + o.beta[n];
    }
    amp = std::max(amp, 0.0);
    per = std::max(per, 72000.0);
    const double x = 2 * pi * (t - 50400.0) / per;
    const double f = 1.0 + 16.0 * std::pow(0.53 - e, 3);
    return std::fabs(x) < 1.57 ? f * (5e-9 + amp * (1 - x * x / 2 + x * x * x * x / 24)) : f * 5e-9;
}

class SvPrediction : public ::testing::Test {
protected:
    Oracle o = ReadOracle();

    void SetUp() override {
        QBP_InitQbpLibrary();
        vr_gnss::ResetBroadcastDatabase(0x0F04);
        memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
        memset(&UD_UV_data, 0, sizeof UD_UV_data);
        NavState.mode = NAV_MODE_FIX_VALID;
        RM_RF_data.ms_scale = 1.0;
        RM_RF_data.sub_per_ms = 0;
        xo.offset = 0;
        SetNow(kTow, 100000);
        SetPosition(o.pos[0], o.pos[1], o.pos[2], 10.0);
        SDB_SI_cacheClear();
        RM_SV_init();
        sv_LocalUnitVect();
    }

    static void SetNow(uint32_t tow_ms, uint32_t unc, int32_t epoch = 5000) {
        vr_gnss::SetCurrentTime(1316, tow_ms, unc, epoch);
        UD_TM_data.current.epoch_sub = 0;
        UD_TM_data.current.source = UD_TM_SRC_FIX;
    }
    void SetPosition(double x, double y, double z, double unc) {
        UD_UP_data.x = x;
        UD_UP_data.y = y;
        UD_UP_data.z = z;
        UD_UP_data.lat = o.lat;
        UD_UP_data.lon = o.lon;
        UD_UP_data.uncertainty = unc;
    }

    // The ephemerides with toe 525600 s, encoded into the pool.
    int LoadAll() {
        int n = 0;
        for (const vr_gnss::RinexEph& e :
             vr_gnss::HealthyEphemerides(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05n", 525600.0)) {
            if (vr_gnss::EncodeEphemeris(vr_gnss::ParamsFromRinex(e), 525600 - 30) == nullptr)
                return -1;
            n++;
        }
        return n;
    }

    uint32_t OracleVisible() const {
        uint32_t m = 0;
        for (const auto& kv : o.rows)
            if (kv.second.el >= 0.0)
                m |= 1u << (kv.first - 1);
        return m;
    }
};

TEST_F(SvPrediction, VisibilityListAgreesWithIsGpsComputation) {
    ASSERT_EQ(LoadAll(), (int)o.rows.size());
    ASSERT_GE(o.rows.size(), 10u);
    const uint32_t vis = RM_SV_get_vis_sats_mask();
    EXPECT_EQ(vis, OracleVisible());
    uint32_t orbits = 0;
    for (const auto& kv : o.rows)
        orbits |= 1u << (kv.first - 1);
    EXPECT_EQ(RM_SV_get_vis_validity_mask(), orbits);
    EXPECT_EQ(sv_data.list_valid, 0xFFFF);
    int listed = 0;
    for (const auto& kv : o.rows) {
        const OracleRow& r = kv.second;
        const uint16_t prn = (uint16_t)r.prn;
        RM_SV_direction d;
        int32_t dop[2];
        if (r.el < 0.0) {
            EXPECT_EQ(sv_VisListIndex(prn), 0xFFFE) << prn;
            EXPECT_EQ(RM_SV_get_SatelliteDirection(prn, &d), 0xFFFE) << prn;
            EXPECT_EQ(RM_SV_get_doppler(prn, dop), 0xFFFE) << prn;
            EXPECT_EQ(dop[0], 0);
            EXPECT_EQ(dop[1], 0);
            continue;
        }
        listed++;
        const uint16_t k = RM_SV_get_SatelliteDirection(prn, &d);
        ASSERT_LT(k, 16) << prn;
        // Truncated milliradians; the oracle's values are exact.
        EXPECT_NEAR(d.azimuth, std::trunc(r.az), 1.0) << prn;
        EXPECT_NEAR(d.elevation, std::trunc(r.el), 1.0) << prn;
        EXPECT_NEAR(d.range, r.range, 3.0) << prn;
        ASSERT_EQ(RM_SV_get_doppler(prn, dop), k);
        EXPECT_NEAR(dop[0], r.doppler, 5.0) << prn;   // mHz
        EXPECT_GE((uint32_t)dop[1], 15000u);
        // The direction the search planner peeks at is the list's.
        RM_SV_direction p;
        EXPECT_EQ(RM_SV_peek_SatelliteDirection(prn, &p), 1);
        EXPECT_EQ(p.azimuth, d.azimuth);
        EXPECT_EQ(p.elevation, d.elevation);
        // Tropospheric delay of the list elevation.
        EXPECT_NEAR(RM_SV_get_tropo(prn), 2.47 / (std::sin(d.elevation / 1000.0) + 0.0121), 1e-9);
    }
    EXPECT_EQ(listed, __builtin_popcount(OracleVisible()));
    // Satellites without data.
    RM_SV_direction d;
    for (uint16_t prn : {2, 5, 32})
        if (!o.rows.count(prn)) {
            EXPECT_EQ(RM_SV_get_SatelliteDirection(prn, &d), 0xFFFE) << prn;
        }
    EXPECT_EQ(RM_SV_get_SatelliteDirection(0, &d), 0xFFFE);
    EXPECT_EQ(RM_SV_get_SatelliteDirection(33, &d), 0xFFFE);
}

TEST_F(SvPrediction, ScheduledDopplerAtTheOracleTime) {
    ASSERT_GT(LoadAll(), 0);
    for (const auto& kv : o.rows) {
        const int32_t d = RM_SV_get_scheduled_doppler((uint16_t)kv.first, 1316, kTow);
        if (kv.second.el < 0.0) {
            EXPECT_EQ(d, RM_SV_NO_DOPPLER) << kv.first;
        } else {
            EXPECT_NEAR(d, kv.second.doppler, 5.0) << kv.first;
        }
    }
    EXPECT_EQ(RM_SV_get_scheduled_doppler(1, 0xFFFF, kTow), RM_SV_NO_DOPPLER);
    EXPECT_EQ(RM_SV_get_scheduled_doppler(33, 1316, kTow), RM_SV_NO_DOPPLER);
}

TEST_F(SvPrediction, KlobucharDelayAgreesWithIsGps200) {
    // The computation here reproduces the published delay of station 0759 at
    // 2005-04-02 00:00 GPS, elevation 45 deg, azimuth 0.
    const double pi = 3.14159265358979323846;
    EXPECT_NEAR(Klobuchar(o, 0.0, pi / 4, 518400.0) * kC, 3.5920, 0.001);

    SDB_IONO* iono = SDB_GetIonoPtr();
    ASSERT_NE(iono, nullptr);
    for (int n = 0; n < 4; n++) {
        iono->alpha[n] = o.alpha[n];
        iono->beta[n] = o.beta[n];
    }
    // A list entry at 45 deg (785 mrad), azimuth 0, stamp at 00:00.
    SetNow(518400000u, 100000);
    sv_data.list_valid = 0xFFFF;
    sv_SetCurrentStamp(&sv_data.stamp);
    sv_data.list[3].prn = 9;
    sv_data.list[3].elevation = 785;
    sv_data.list[3].azimuth = 0;
    EXPECT_NEAR(RM_SV_get_iono(9), Klobuchar(o, 0.0, 0.785, 518400.0) * kC, 0.001);
    EXPECT_NEAR(RM_SV_get_iono(9), 3.5920, 0.003);
    // At night (local time 01:00 at the pierce point) only the constant
    // term is left: about 1.5 m at zenith.
    const uint32_t night = 518400000u + 56492000u;
    SetNow(night, 100000);
    sv_SetCurrentStamp(&sv_data.stamp);
    sv_data.list[3].elevation = 1570;
    const double f = 1.0 + 16.0 * std::pow(0.53 - 1570 * 0.00031830988618379, 3);
    EXPECT_NEAR(Klobuchar(o, 0.0, 1.570, night / 1000) * kC, f * 5e-9 * kC, 1e-6);
    EXPECT_NEAR(RM_SV_get_iono(9), f * 5e-9 * kC, 1e-6);
    EXPECT_EQ(RM_SV_get_iono(10), 0.0);   // not in the list
    EXPECT_EQ(RM_SV_get_iono(0), 0.0);

    // Every visible satellite of the real list at 02:00.
    RM_SV_init();
    sv_LocalUnitVect();
    SetNow(kTow, 100000);
    ASSERT_GT(LoadAll(), 0);
    int n = 0;
    for (const auto& kv : o.rows) {
        if (kv.second.el < 0.0)
            continue;
        const double m = RM_SV_get_iono((uint16_t)kv.first);   // builds the list
        const uint16_t k = sv_VisListIndex((uint16_t)kv.first);
        ASSERT_LT(k, 16);
        const SV_list_entry& e = sv_data.list[k];
        EXPECT_NEAR(m, Klobuchar(o, e.azimuth / 1000.0, e.elevation / 1000.0, kTow / 1000) * kC, 0.001)
            << kv.first;
        EXPECT_GT(m, 1.0);
        n++;
    }
    EXPECT_GE(n, 8);
}

TEST_F(SvPrediction, NoPredictionWithoutTimeOrWithTooUncertainPosition) {
    ASSERT_GT(LoadAll(), 0);
    struct Case {
        double pos_unc;
        uint16_t week;
        uint32_t tow;
        bool possible;
    } cases[] = {
        {4500000.0, 1316, kTow, true},
        {4500001.0, 1316, kTow, false},
        {10.0, 0xFFFF, kTow, false},
        {10.0, 1316, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        RM_SV_init();
        sv_LocalUnitVect();
        SDB_SI_cacheClear();
        UD_UP_data.uncertainty = c.pos_unc;
        UD_TM_data.current.week = c.week;
        UD_TM_data.current.tow_ms = c.tow;
        UD_TM_data.current.uncertainty = 0;
        const uint32_t vis = RM_SV_get_vis_sats_mask();
        RM_SV_direction d;
        int32_t dop[2];
        RM_AQ_codePhase cp = {5000, 0, 0, 0, 0};
        if (c.possible) {
            EXPECT_EQ(vis, OracleVisible());
            EXPECT_LT(RM_SV_get_SatelliteDirection(4, &d), 16);
            EXPECT_LT(RM_SV_get_doppler(4, dop), 16);
            EXPECT_EQ(RM_SV_get_code_phase(4, &cp), 1);
        } else {
            EXPECT_EQ(vis, 0u) << c.pos_unc;
            EXPECT_EQ(sv_data.orbit_mask, 0u);
            EXPECT_EQ(RM_SV_get_SatelliteDirection(4, &d), 0xFFFE);
            EXPECT_EQ(RM_SV_get_doppler(4, dop), 0xFFFE);
            EXPECT_EQ(RM_SV_get_code_phase(4, &cp), 0xFFFE);
            EXPECT_EQ(cp.bit_edge_ms, 0x7FFF);
            EXPECT_EQ(cp.window, 0xFFFF);
            EXPECT_EQ(RM_SV_pos_unc(0.0, 4), 65534.0);
            EXPECT_EQ(sv_update_prn(4), RM_SV_NO_ORBIT);
        }
    }
}

TEST_F(SvPrediction, SatelliteBelowTheHorizonLeavesTheListKeepingItsOrbit) {
    ASSERT_GT(LoadAll(), 0);
    RM_SV_get_vis_sats_mask();
    const uint16_t prn = 24;   // 1.11 rad above station 0759
    ASSERT_LT(sv_VisListIndex(prn), 16);
    // Seen from the antipode it is far below the horizon.
    SetPosition(-o.pos[0], -o.pos[1], -o.pos[2], 10.0);
    sv_LocalUnitVect();
    EXPECT_EQ(sv_update_prn(prn), RM_SV_BELOW_HORIZON);
    EXPECT_EQ(sv_VisListIndex(prn), 0xFFFE);
    EXPECT_FALSE(sv_data.visible_mask & (1u << (prn - 1)));
    EXPECT_TRUE(sv_data.orbit_mask & (1u << (prn - 1)));
    // A satellite without data leaves both masks.
    sv_data.orbit_mask |= 1u << 1;
    sv_data.visible_mask |= 1u << 1;
    EXPECT_EQ(sv_update_prn(2), RM_SV_NO_ORBIT);
    EXPECT_FALSE(sv_data.orbit_mask & 2u);
    EXPECT_FALSE(sv_data.visible_mask & 2u);
    EXPECT_EQ(sv_update_prn(0), RM_SV_BAD_PRN);
    EXPECT_EQ(sv_update_prn(33), RM_SV_BAD_PRN);
}

// A full list takes a newcomer only in place of its lowest entry, and only
// when that entry is below 100 mrad and lower than the newcomer.
TEST(SvList, SeventeenthSatelliteReplacesOnlyALowerEntryBelow100Mrad) {
    struct Case {
        int16_t lowest;       // elevation of list entry 5 (the others 500)
        int16_t second;       // elevation of list entry 9
        int16_t newcomer;
        uint16_t expected;    // index or 0xFFFF
    } cases[] = {
        {50, 500, 60, 5},
        {50, 500, 50, 0xFFFF},     // not lower than the newcomer
        {50, 500, 40, 0xFFFF},
        {100, 500, 900, 0xFFFF},   // not below 100 mrad
        {99, 500, 900, 5},
        {70, 70, 900, 5},          // the first of equal lowest entries
        {80, 20, 30, 9},
    };
    for (const Case& c : cases) {
        memset(&sv_data, 0, sizeof sv_data);
        for (uint16_t k = 0; k < 16; k++) {
            SV_list_entry e = {};
            e.prn = (uint16_t)(k + 1);
            e.elevation = 500;
            ASSERT_EQ(sv_ListUpdate(&e), k);
        }
        sv_data.list[5].elevation = c.lowest;
        sv_data.list[9].elevation = c.second;
        SV_list_entry n = {};
        n.prn = 20;
        n.elevation = c.newcomer;
        EXPECT_EQ(sv_ListUpdate(&n), c.expected) << c.lowest << " " << c.newcomer;
        if (c.expected != 0xFFFF) {
            EXPECT_EQ(sv_data.list[c.expected].prn, 20);
        } else {
            EXPECT_EQ(sv_VisListIndex(20), 0xFFFE);
        }
        // A listed PRN overwrites its own slot; a negative elevation is refused.
        SV_list_entry same = {};
        same.prn = 3;
        same.elevation = 7;
        EXPECT_EQ(sv_ListUpdate(&same), 2);
        same.elevation = -1;
        EXPECT_EQ(sv_ListUpdate(&same), RM_SV_BELOW_HORIZON);
    }
}

TEST_F(SvPrediction, StampExpiriesRecomputeOneSatelliteAtATime) {
    ASSERT_GT(LoadAll(), 0);
    RM_SV_get_vis_sats_mask();
    ASSERT_EQ(sv_data.list_valid, 0xFFFF);
    uint32_t refreshed = 0;
    for (int s = 1; s <= 32; s++) {
        SetNow(kTow + 1000u * (uint32_t)s, 100000);
        RM_SV_TimeEventHandler();
        ASSERT_EQ(__builtin_popcount(sv_data.refresh_mask), 1) << s;
        refreshed |= sv_data.refresh_mask;
        RM_SV_get_vis_sats_mask();
        EXPECT_EQ(sv_data.refresh_mask, 0u);
        EXPECT_EQ(sv_data.list_valid, 0xFFFF);
    }
    EXPECT_EQ(refreshed, 0xFFFFFFFFu);
    EXPECT_EQ(sv_data.refresh_counter, 0);
    // Less than a second: nothing to do.
    SetNow(kTow + 32500u, 100000);
    RM_SV_TimeEventHandler();
    EXPECT_EQ(sv_data.refresh_mask, 0u);
    // The refreshed Doppler follows the satellite.
    const uint16_t k = sv_VisListIndex(24);
    ASSERT_LT(k, 16);
    const int32_t before = sv_data.list[k].doppler;
    SetNow(kTow + 20000u, 100000);   // 12.5 s back: a new stamp, PRN 24's bit
    sv_data.refresh_counter = 22;
    RM_SV_TimeEventHandler();
    EXPECT_EQ(sv_data.refresh_mask, 1u << 23);
    SDB_SI_cacheClear();
    RM_SV_get_vis_sats_mask();
    EXPECT_NE(sv_data.list[k].doppler, before);

    struct Move {
        uint32_t dt_ms;
        double dx_m;
        double dunc_m;
        bool cleared;
    } moves[] = {
        {29999, 0.0, 0.0, false},
        {30000, 0.0, 0.0, true},
        {0, 29999.0, 0.0, false},
        {0, 30001.0, 0.0, true},
        {0, 0.0, 29999.0, false},
        {0, 0.0, 30000.0, true},
    };
    for (const Move& m : moves) {
        RM_SV_init();
        sv_LocalUnitVect();
        SetNow(kTow, 100000);
        SetPosition(o.pos[0], o.pos[1], o.pos[2], 10.0);
        SDB_SI_cacheClear();
        RM_SV_get_vis_sats_mask();
        SetNow(kTow + m.dt_ms, 100000);
        SetPosition(o.pos[0] + m.dx_m, o.pos[1], o.pos[2], 10.0 + m.dunc_m);
        RM_SV_PositionEventHandler();
        EXPECT_EQ(sv_data.list_valid, m.cleared ? 0 : 0xFFFF) << m.dt_ms << " " << m.dx_m << " " << m.dunc_m;
        EXPECT_EQ(sv_VisListIndex(24) == 0xFFFE, m.cleared);
        if (m.cleared) {
            // The next request rebuilds the list at once.
            SDB_SI_cacheClear();
            EXPECT_NE(RM_SV_get_vis_sats_mask(), 0u);
            EXPECT_LT(sv_VisListIndex(24), 16);
        }
    }
    // Stop empties the list, keeps the flag and the masks; the zeroed stamp
    // is found invalid at the next time event.
    const uint32_t vis = sv_data.visible_mask;
    RM_SV_Stop();
    EXPECT_EQ(sv_VisListIndex(24), 0xFFFE);
    EXPECT_EQ(sv_data.visible_mask, vis);
    EXPECT_EQ(sv_data.list_valid, 0xFFFF);
    RM_SV_TimeEventHandler();
    EXPECT_EQ(sv_data.list_valid, 0);
}

TEST_F(SvPrediction, DataEventsMarkSatellitesForRecomputation) {
    ASSERT_GT(LoadAll(), 0);
    RM_SV_EphemerisEventHandler(2);   // list not valid yet
    EXPECT_EQ(sv_data.refresh_mask, 0u);
    RM_SV_get_vis_sats_mask();
    RM_SV_EphemerisEventHandler(24);   // has an orbit: nothing
    RM_SV_EphemerisEventHandler(2);    // new orbit
    RM_SV_LostEphemerisEventHandler(5);    // had none: nothing
    RM_SV_LostEphemerisEventHandler(28);   // lost one
    RM_SV_EphemerisEventHandler(0);
    RM_SV_EphemerisEventHandler(200);
    RM_SV_LostEphemerisEventHandler(33);
    EXPECT_EQ(sv_data.refresh_mask, (1u << 1) | (1u << 27));
    EXPECT_EQ(RM_SV_AlmanacEventHandler(77), 77);
}

// Direction of constructed positions: straight overhead, and azimuths just
// west of north.
TEST_F(SvPrediction, DirectionEdgeCases) {
    SDB_SI_entry s;
    memset(&s, 0, sizeof s);
    const double r = std::sqrt(o.pos[0] * o.pos[0] + o.pos[1] * o.pos[1] + o.pos[2] * o.pos[2]);
    for (int k = 0; k < 3; k++)
        (&s.x)[k] = o.pos[k] * (26560000.0 / r);
    s.r = 26560000.0;
    RM_SV_direction d;
    EXPECT_NEAR(SatAzEl(&s, nullptr, &d), 26560000.0 - r, 1e-3);
    EXPECT_EQ(d.elevation, 1570);
    struct Case {
        double az_rad;
        int16_t expected;
    } cases[] = {{-0.0020004, 6281}, {-0.0005, 0}, {0.0002, 0}, {1.0004, 1000}, {3.1004, 3100}};
    for (const Case& c : cases) {
        // 20,000 km away at 0.5004 rad elevation in the given direction.
        double dir[3];
        for (int k = 0; k < 3; k++)
            dir[k] = std::cos(0.5004) * (std::cos(c.az_rad) * RM_SV_data.north[k] +
                                         std::sin(c.az_rad) * RM_SV_data.east[k]) +
                     std::sin(0.5004) * RM_SV_data.up[k];
        for (int k = 0; k < 3; k++)
            (&s.x)[k] = o.pos[k] + 2e7 * dir[k];
        SatAzEl(&s, nullptr, &d);
        EXPECT_EQ(d.azimuth, c.expected) << c.az_rad;
        EXPECT_EQ(d.elevation, 500);
    }
    // An SBAS satellite comes from the SBAS almanac.
    struct Sbas {
        static int Almanac(uint16_t prn, SBAS_GEO_ALMANAC* a) {
            if (prn != 129)
                return 0;
            a->x = -3976219.5082 * 6.6;
            a->y = 3382372.5671 * 6.6;
            a->z = 3652512.9849 * 6.6;
            return 1;
        }
    };
    EXPECT_EQ(RM_SV_get_SatelliteDirection(129, &d), 0xFFFE);   // no SBAS feature
    EXPECT_EQ(d.elevation, 0);
    EXPECT_EQ(d.range, 0.0);
    EXPECT_EQ(d.azimuth, 0);
    EXT_SBAS_interface.SBAS_get_almanac = &Sbas::Almanac;
    EXPECT_EQ(RM_SV_get_SatelliteDirection(129, &d), 0);
    EXPECT_EQ(d.elevation, 1570);
    EXPECT_EQ(RM_SV_get_SatelliteDirection(130, &d), 0xFFFE);
    EXPECT_EQ(RM_SV_get_SatelliteDirection(139, &d), 0xFFFE);
}

// On the polar axis the local frame is undefined: the previous frame is
// kept and every prediction stays finite.
TEST_F(SvPrediction, PositionOnThePolarAxisKeepsTheFrame) {
    ASSERT_GT(LoadAll(), 0);
    const RM_SV_DATA before = RM_SV_data;
    for (double z : {6356752.0, 0.0}) {
        SetPosition(0.0, 0.0, z, 10.0);
        RM_SV_PositionEventHandler();
        EXPECT_EQ(memcmp(&before, &RM_SV_data, sizeof before), 0) << z;
        SDB_SI_cacheClear();
        RM_SV_get_vis_sats_mask();
        for (uint16_t k = 0; k < 16; k++) {
            const SV_list_entry& e = sv_data.list[k];
            if (e.prn == 0)
                continue;
            EXPECT_TRUE(std::isfinite(e.range)) << e.prn;
            EXPECT_GE(e.elevation, 0);
            EXPECT_GE(e.doppler_unc, 15000u);
        }
    }
}

TEST(SvTables, UncertaintyTableIndex) {
    struct Case {
        int32_t x;
        uint16_t k;
    } cases[] = {{1000, 1}, {971, 1}, {970, 2}, {0, 9}, {30, 9}, {31, 8}, {1, 9}};
    for (const Case& c : cases)
        EXPECT_EQ(sv_find_unc_table_index(c.x), c.k) << c.x;
}

// The Doppler uncertainty worked out here from the tables as published
// (1000 cos^2 of 10-degree steps, position and time factors by row and
// column) and the geometry of the orbit normal: the position factor and the
// uncertainty in mHz for the given uncertainties and fix state.
struct DuncExpect {
    int16_t pos_factor;
    uint32_t unc;
    int cell;   // 10 row + column
};
DuncExpect ExpectedDopplerUnc(const SDB_SI_entry* s, const double user[3], double pos_unc,
                              uint32_t time_unc, bool fix_valid) {
    static const int kCos2[10] = {1000, 970, 883, 750, 587, 413, 250, 117, 30, 0};
    static const int kPos[10][10] = {
        {168, 50, 850, 236, 400, 571, 735, 874, 968, 1002},
        {210, 145, 168, 279, 426, 586, 741, 874, 964, 996},
        {299, 272, 296, 375, 491, 624, 757, 872, 950, 978},
        {398, 392, 419, 479, 568, 672, 777, 867, 929, 951},
        {493, 499, 526, 574, 640, 716, 792, 857, 900, 917},
        {578, 589, 613, 650, 696, 748, 798, 841, 870, 880},
        {647, 659, 678, 704, 733, 765, 795, 820, 837, 842},
        {698, 708, 721, 736, 752, 768, 783, 795, 803, 806},
        {730, 735, 741, 747, 754, 759, 764, 768, 771, 772},
        {741, 741, 741, 741, 741, 741, 741, 741, 741, 741},
    };
    static const int kTime[10][10] = {
        {155, 46, 78, 218, 370, 527, 678, 807, 894, 926},
        {153, 45, 77, 215, 364, 518, 666, 791, 876, 906},
        {146, 43, 75, 206, 347, 491, 628, 744, 821, 849},
        {134, 38, 70, 191, 319, 448, 569, 670, 737, 760},
        {119, 33, 64, 170, 280, 391, 492, 575, 630, 649},
        {100, 26, 55, 143, 234, 322, 402, 466, 508, 523},
        {78, 19, 44, 112, 180, 246, 304, 349, 379, 389},
        {53, 12, 31, 77, 122, 164, 201, 230, 248, 255},
        {27, 6, 16, 39, 61, 82, 99, 112, 121, 124},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    auto cross = [](const double a[3], const double b[3], double o[3]) {
        o[0] = a[1] * b[2] - a[2] * b[1];
        o[1] = a[2] * b[0] - a[0] * b[2];
        o[2] = a[0] * b[1] - a[1] * b[0];
    };
    auto cos2 = [](const double a[3], const double b[3]) {
        const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        return ab * ab / ((a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) * (b[0] * b[0] + b[1] * b[1] + b[2] * b[2]));
    };
    auto index = [](double c) {
        const int x = (int)std::trunc(c * 1000.0 + 0.5);
        for (int k = 1; k <= 9; ++k)
            if (kCos2[k] < x)
                return k;
        return 9;
    };
    const double sp[3] = {s->x, s->y, s->z}, sv[3] = {s->vx, s->vy, s->vz};
    double n[3], m[3];
    cross(sp, sv, n);
    cross(n, user, m);
    const int col = index(cos2(m, sp));
    const int row = 9 - index(cos2(n, user));
    const double u = kPos[row][col] * 0.001 * pos_unc + kTime[row][col] * 0.001 * (time_unc * 1e-8 + 30.0) +
                     (fix_valid ? 21.02014187428291 : 525.5035468570727);
    const uint32_t unc = (uint32_t)std::trunc(u);
    return {(int16_t)kPos[row][col], unc < 15000u ? 15000u : unc, 10 * row + col};
}

// Every satellite of the day's first ephemerides, for position and time
// uncertainties from 0 to 4500 km and 0 to 40 s, with and without a valid
// fix: factor and uncertainty as worked out from the tables.
TEST_F(SvPrediction, DopplerUncertaintyFromTheTables) {
    ASSERT_GT(LoadAll(), 0);
    struct Case {
        double pos_unc;
        uint32_t time_unc;
        bool fix_valid;
    } cases[] = {
        {0.0, 0, true},          {10.0, 100000, true},      {50000.0, 0, true},
        {200000.0, 4000000000u, false}, {4500000.0, 0, false}, {1234567.0, 2000000000u, true},
    };
    const double user[3] = {o.pos[0], o.pos[1], o.pos[2]};
    std::map<int, int> cells;
    int checked = 0;
    for (const auto& kv : o.rows) {
        SDB_SI_time t = {};
        t.epoch = 5000;
        const SDB_SI_entry* s = SDB_SI_SVPos((uint16_t)kv.first, 1, &t, 75.0, 1);
        ASSERT_NE(s, nullptr) << kv.first;
        for (const Case& c : cases) {
            UD_UP_data.uncertainty = c.pos_unc;
            UD_TM_data.current.uncertainty = c.time_unc;
            NavState.mode = c.fix_valid ? NAV_MODE_FIX_VALID : 0;
            SV_list_entry e = {};
            sv_DopplerUncertaintyCalc(s, &e);
            const DuncExpect want = ExpectedDopplerUnc(s, user, c.pos_unc, c.time_unc, c.fix_valid);
            EXPECT_EQ(e.pos_factor, want.pos_factor) << kv.first << " cell " << want.cell;
            EXPECT_EQ(e.doppler_unc, want.unc) << kv.first << " " << c.pos_unc << " " << c.time_unc;
            cells[want.cell]++;
            checked++;
        }
    }
    EXPECT_GE(checked, 60);
    EXPECT_GE(cells.size(), 4u) << "the satellites should reach several table cells";
}

TEST_F(SvPrediction, DopplerUncertaintyHasAFloor) {
    ASSERT_GT(LoadAll(), 0);
    SDB_SI_time t = {};
    t.epoch = 5000;
    const SDB_SI_entry* s = SDB_SI_SVPos(24, 1, &t, 75.0, 1);
    ASSERT_NE(s, nullptr);
    SV_list_entry e = {};
    UD_UP_data.uncertainty = 0.0;
    UD_TM_data.current.uncertainty = 0;
    sv_DopplerUncertaintyCalc(s, &e);
    EXPECT_EQ(e.doppler_unc, 15000u);
    EXPECT_GT(e.pos_factor, 0);
    // 4,500 km and no fix: the position factor times the uncertainty.
    UD_UP_data.uncertainty = 4500000.0;
    NavState.mode = 0;
    sv_DopplerUncertaintyCalc(s, &e);
    const double user[3] = {UD_UP_data.x, UD_UP_data.y, UD_UP_data.z};
    const DuncExpect want = ExpectedDopplerUnc(s, user, 4500000.0, 0, false);
    EXPECT_EQ(e.pos_factor, want.pos_factor);
    EXPECT_EQ(e.doppler_unc, want.unc);
    EXPECT_GT(e.doppler_unc, 15000u);
}

// Absolute code phase against the oracle's range and clock correction.
TEST_F(SvPrediction, AbsoluteCodePhaseAndBitEdge) {
    ASSERT_GT(LoadAll(), 0);
    RM_SV_get_vis_sats_mask();
    SetNow(kTow, 0);
    int n = 0;
    for (const auto& kv : o.rows) {
        if (kv.second.el < 0.0)
            continue;
        RM_AQ_codePhase cp = {5000, 0, 0, 0, 0};
        ASSERT_EQ(RM_SV_get_code_phase((uint16_t)kv.first, &cp), 1) << kv.first;
        // Transmission at tow + g ms, g negative (the transit).
        const double g = (kv.second.clock - kv.second.range / kC) * 1000.0;
        const double f = g - std::floor(g);
        const double code = (1023.0 - std::trunc(f * 1023.0)) * 64.0;
        EXPECT_NEAR(cp.code_phase, code, 2.0 * 64.0 / 1023.0 + 64.0) << kv.first;
        const double m = std::floor(g) + (double)kTow;
        const int edge = (int)std::trunc(std::fmod(20.0 - std::fmod(m, 20.0) - f, 20.0));
        EXPECT_EQ(cp.bit_edge_ms, edge) << kv.first;
        EXPECT_EQ(cp.window, 1000);
        n++;
    }
    EXPECT_GE(n, 8);
    struct Window {
        uint32_t time_unc;
        double pos_unc;
        uint16_t window;
    } windows[] = {{0, 0.0, 1000}, {40000, 0.0, 26188}, {0, 200000.0, 32736}, {49999, 0.0, 32735}, {0, 4000.0, 1000}, {0, 5000.0, 1091}};
    for (const Window& w : windows) {
        SetNow(kTow, w.time_unc);
        UD_UP_data.uncertainty = w.pos_unc;
        RM_AQ_codePhase cp = {5000, 0, 0, 0, 0};
        ASSERT_EQ(RM_SV_get_code_phase(24, &cp), 1);
        EXPECT_EQ(cp.window, w.window) << w.time_unc << " " << w.pos_unc;
    }
}

// With an uncertain time the code phase comes from a reference measured on
// another satellite: at the reference's own epoch the reference satellite
// gets its measured code phase back, and the other satellite the measured
// one moved by the difference of the predictions.
TEST_F(SvPrediction, RelativeCodePhaseFromTheReference) {
    ASSERT_GT(LoadAll(), 0);
    RM_SV_get_vis_sats_mask();
    RM_RF_data.sub_per_ms = 16;
    // Absolute predictions of PRN 24 and PRN 4 at epoch 5000.
    SetNow(kTow, 0, 50000);
    RM_AQ_codePhase a24 = {50000, 0, 0, 0, 0}, a4 = {50000, 0, 0, 0, 0};
    ASSERT_EQ(RM_SV_get_code_phase(24, &a24), 1);
    ASSERT_EQ(RM_SV_get_code_phase(4, &a4), 1);
    // A reference on PRN 24 from tracker channel 2 that is 1000/64 chip
    // (1000 units) off the prediction, with its time of week.
    const uint16_t measured = (uint16_t)((a24.code_phase + SV_CODE_MODULUS - 1000) % SV_CODE_MODULUS);
    memset(MP_QT_data, 0, sizeof MP_QT_data);
    const uint16_t e2 = MP_QT_ENTRY(2);
    MP_QT_data[e2 + MP_QT_W_FLAGS] = 24;
    MP_QT_data[e2 + MP_QT_W_CN0] = 35;
    MP_QT_data[e2 + MP_QT_W_CODE] = measured;
    MP_QT_data[e2 + MP_QT_W_BIT] = (uint16_t)(19 - a24.bit_edge_ms);
    RM_SV_trackHandler();
    ASSERT_EQ(RM_SV_get_status(), RM_SV_REF_HELD | RM_SV_REF_EDGE_KNOWN);
    EXPECT_EQ(sv_data.ref.prn, 24);
    EXPECT_EQ(sv_data.ref.code, measured);
    EXPECT_EQ(sv_data.ref.ms_edge, a24.bit_edge_ms);
    EXPECT_EQ(sv_data.ref.epoch_ms, 50000u);

    SetNow(kTow, 1000000, 50000);   // 10 ms: the reference is used
    RM_AQ_codePhase r24 = {50000, 0, 0, 0, 0}, r4 = {50000, 0, 0, 0, 0};
    ASSERT_EQ(RM_SV_get_code_phase(24, &r24), 1);
    EXPECT_EQ(r24.code_phase, measured);
    EXPECT_EQ(r24.bit_edge_ms, a24.bit_edge_ms);
    ASSERT_EQ(RM_SV_get_code_phase(4, &r4), 1);
    EXPECT_EQ(r4.code_phase, (uint16_t)((a4.code_phase + SV_CODE_MODULUS - 1000) % SV_CODE_MODULUS));
    EXPECT_GE(r4.window, 200);

    // A request earlier than the reference across the code epoch gives the
    // same answer however often it is asked (the reference stays as
    // measured).
    sv_data.ref.code = 65000;
    RM_AQ_codePhase p1 = {50000 - 6, 8, 0, 0, 0}, p2 = {50000 - 6, 8, 0, 0, 0};
    ASSERT_EQ(RM_SV_get_code_phase(4, &p1), 1);
    ASSERT_EQ(RM_SV_get_code_phase(4, &p2), 1);
    EXPECT_EQ(p1.code_phase, p2.code_phase);
    EXPECT_EQ(p1.bit_edge_ms, p2.bit_edge_ms);
    EXPECT_EQ(sv_data.ref.ms_edge, a24.bit_edge_ms);
    sv_data.ref.code = measured;

    // Later requests are answered up to 29,999 ms after the reference;
    // 30,000 ms clears it.
    struct Req {
        uint32_t epoch;
        uint16_t result;
    } reqs[] = {{50000 + 29999, 1}, {50000 - 29999, 1}, {50000 + 30000, 0xFFFE}, {50000 + 10, 0xFFFE}};
    for (const Req& q : reqs) {
        RM_AQ_codePhase c = {q.epoch, 0, 0, 0, 0};
        EXPECT_EQ(RM_SV_get_code_phase(4, &c), q.result) << q.epoch;
        if (q.result == 1) {
            EXPECT_LT(c.bit_edge_ms, 20);
        }
    }
    EXPECT_EQ(RM_SV_get_status(), 0);

    // A reference without time of week (flag 0x1000) leaves the edge unknown.
    MP_QT_data[e2 + MP_QT_W_FLAGS] = 24 | MP_QT_FLAG_NO_08;
    RM_SV_trackHandler();
    EXPECT_EQ(RM_SV_get_status(), RM_SV_REF_HELD);
    RM_AQ_codePhase u = {50000 + 5000, 0, 0, 0, 0};
    ASSERT_EQ(RM_SV_get_code_phase(4, &u), 1);
    EXPECT_EQ(u.bit_edge_ms, 0x7FFF);
    // Too uncertain a time, or the reference cleared.
    SetNow(kTow, 300000000, 50000);
    EXPECT_EQ(RM_SV_get_code_phase(4, &u), 0xFFFE);
    SetNow(kTow, 1000000, 50000);
    RM_SV_trackHandler();
    RM_SV_clear_relative_pred();
    EXPECT_EQ(RM_SV_get_code_phase(4, &u), 0xFFFE);
}

TEST_F(SvPrediction, ReferenceCandidatesAndAcquisition) {
    memset(MP_QT_data, 0, sizeof MP_QT_data);
    struct Ch {
        uint16_t ch, prn, flags, cn0, code, bit;
    } chans[] = {
        {0, 5, MP_QT_FLAG_NO_04, 45, 100, 3},   // no 0x04 status: not a candidate
        {1, 130, 0, 45, 200, 3},                // SBAS
        {2, 7, MP_QT_FLAG_NO_08, 30, 300, 3},   // no time of week: taken, search goes on
        {3, 8, MP_QT_FLAG_NO_08, 28, 400, 3},   // weaker: not taken
        {4, 9, 0, 24, 500, 3},                  // 24 dB-Hz: not a candidate
        {5, 10, 0, 25, 1023, 6},                // taken, ends the search
        {6, 11, 0, 40, 700, 3},
    };
    for (const Ch& c : chans) {
        const uint16_t b = MP_QT_ENTRY(c.ch);
        MP_QT_data[b + MP_QT_W_FLAGS] = (uint16_t)(c.prn | c.flags);
        MP_QT_data[b + MP_QT_W_CN0] = c.cn0;
        MP_QT_data[b + MP_QT_W_CODE] = c.code;
        MP_QT_data[b + MP_QT_W_BIT] = c.bit;
    }
    RM_SV_trackHandler();
    EXPECT_EQ(sv_data.ref.prn, 10);
    EXPECT_EQ(sv_data.ref.code, 0);
    EXPECT_EQ(sv_data.ref.ms_edge, 14);
    MP_QT_data[MP_QT_ENTRY(5) + MP_QT_W_CODE] = 600;
    RM_SV_trackHandler();
    EXPECT_EQ(sv_data.ref.code, 600);
    EXPECT_EQ(sv_data.ref.ms_edge, 13);

    // An acquisition replaces only a reference without a known edge that is
    // 30 ms or more away.
    std::vector<uint16_t> acq(21, 0);
    acq[0] = QBPMSG_ACQ_SUCCESS;
    acq[2] = 15;
    const uint16_t b16 = MP_QT_ENTRY(16);
    MP_QT_data[b16 + MP_QT_W_FLAGS] = 12;
    MP_QT_data[b16 + MP_QT_W_CODE] = 4242;
    struct Acq {
        uint32_t epoch;
        uint16_t status_before;
        bool taken;
    } acqs[] = {
        {5000 + 30, RM_SV_REF_HELD, true},
        {5000 - 30, RM_SV_REF_HELD, true},
        {5000 + 29, RM_SV_REF_HELD, false},
        {5000 + 100, RM_SV_REF_HELD | RM_SV_REF_EDGE_KNOWN, false},
    };
    for (const Acq& a : acqs) {
        sv_data.ref.prn = 10;
        sv_data.ref.epoch_ms = 5000;
        sv_data.ref.status = a.status_before;
        qbp_put32(acq.data(), 10, a.epoch);
        RM_SV_acqHandler(acq.data());
        EXPECT_EQ(sv_data.ref.prn, a.taken ? 12 : 10) << a.epoch;
        if (a.taken) {
            EXPECT_EQ(sv_data.ref.code, 4242);
            EXPECT_EQ(sv_data.ref.ms_edge, 0xFFFF);
            EXPECT_EQ(sv_data.ref.epoch_ms, a.epoch);
            EXPECT_EQ(RM_SV_get_status(), RM_SV_REF_HELD);
        }
    }
}

TEST_F(SvPrediction, FrequencyDifferenceOfTrackedAndAcquiredSatellites) {
    ASSERT_GT(LoadAll(), 0);
    RM_SV_get_vis_sats_mask();
    int32_t d24[2], d4[2];
    ASSERT_LT(RM_SV_get_doppler(24, d24), 16);
    ASSERT_LT(RM_SV_get_doppler(4, d4), 16);
    memset(MP_QT_data, 0, sizeof MP_QT_data);
    memset(&MP_DR_data, 0, sizeof MP_DR_data);
    MP_QT_data[MP_QT_ENTRY(3) + MP_QT_W_FLAGS] = 24;
    MP_DR_data.doppler[3] = d24[0] / 1000 + 150.7;
    MP_QT_data[MP_QT_ENTRY(16) + MP_QT_W_FLAGS] = 4;
    MP_DR_data.acq_doppler = d4[0] / 1000 - 99.9;
    EXPECT_EQ(RM_SV_FreqDiff(24), 150);
    EXPECT_EQ(RM_SV_FreqDiff(4), -99);
    EXPECT_EQ(RM_SV_FreqDiff(7), 0x4000);    // neither tracked nor acquired
    MP_QT_data[MP_QT_ENTRY(5) + MP_QT_W_FLAGS] = 19;
    EXPECT_EQ(RM_SV_FreqDiff(19), 0x4000);   // tracked, below the horizon
    // Position-uncertainty form of a Doppler offset.
    const uint16_t k = sv_VisListIndex(24);
    EXPECT_DOUBLE_EQ(RM_SV_pos_unc(d24[0] + 5000.0, 24), 5000.0 / (sv_data.list[k].pos_factor / 1000.0));
}

TEST(SvRange, DifferenceAndLength) {
    const double a[3] = {4.0, 6.0, 3.0}, b[3] = {1.0, 2.0, 3.0};
    double out[3];
    EXPECT_DOUBLE_EQ(RM_SV_RangeCalc(out, a, b), 5.0);
    EXPECT_DOUBLE_EQ(out[0], 3.0);
    EXPECT_DOUBLE_EQ(out[1], 4.0);
    EXPECT_DOUBLE_EQ(out[2], 0.0);
}

}  // namespace
