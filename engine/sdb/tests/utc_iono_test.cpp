// UTC and ionosphere parameters: page 18 built by the navigation-message
// encoder from the 07590920.05n header, merged, decoded, published, stored
// and handed to time keeping; defaults, clearing and the section records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "agps_interface.h"
#include "nav_config.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rinex_nav.h"
#include "rm_sv_int.h"
#include "sdb_core.h"
#include "sdb_utc.h"
#include "tm_conv.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "vr_bus_recorder.h"

namespace {

typedef std::vector<uint16_t> Msg;
const uint16_t kRecPort = 24;
vrtest::BusRecorder g_rec;

// 2005-04-02 00:00 GPS time (station 0759's first epoch).
const uint16_t kWeek = 1316;
const uint32_t kTowS = 518400;

// Independent reading of a page word after IS-GPS-200: bits numbered 1 (MSB)
// to 30 of the word.
uint32_t IcdBits(uint32_t word, int first, int n) {
    return (word >> (30 - (first + n - 1))) & ((1u << n) - 1u);
}
int32_t IcdSigned(uint32_t word, int first, int n) {
    uint32_t v = IcdBits(word, first, n);
    return (v & (1u << (n - 1))) ? (int32_t)(v - (1u << n)) : (int32_t)v;
}

// Page 18 as IS-GPS-200 figure 20-1 (subframe 4, page 18) lays it out.
vr_gnss::UtcIonoParams IcdDecode18(const uint32_t w[10]) {
    vr_gnss::UtcIonoParams u;
    u.alpha[0] = std::ldexp(IcdSigned(w[2], 9, 8), -30);
    u.alpha[1] = std::ldexp(IcdSigned(w[2], 17, 8), -27);
    u.alpha[2] = std::ldexp(IcdSigned(w[3], 1, 8), -24);
    u.alpha[3] = std::ldexp(IcdSigned(w[3], 9, 8), -24);
    u.beta[0] = std::ldexp(IcdSigned(w[3], 17, 8), 11);
    u.beta[1] = std::ldexp(IcdSigned(w[4], 1, 8), 14);
    u.beta[2] = std::ldexp(IcdSigned(w[4], 9, 8), 16);
    u.beta[3] = std::ldexp(IcdSigned(w[4], 17, 8), 16);
    u.a1 = std::ldexp(IcdSigned(w[5], 1, 24), -50);
    const uint32_t a0 = (IcdBits(w[6], 1, 24) << 8) | IcdBits(w[7], 1, 8);
    u.a0 = std::ldexp((double)(int32_t)a0, -30);
    u.tot = IcdBits(w[7], 9, 8) * 4096.0;
    u.wn_t = (int)IcdBits(w[7], 17, 8);
    u.dt_ls = IcdSigned(w[8], 1, 8);
    u.wn_lsf = (int)IcdBits(w[8], 9, 8);
    u.dn = (int)IcdBits(w[8], 17, 8);
    u.dt_lsf = IcdSigned(w[9], 1, 8);
    return u;
}

// Page 18 parameters from the header of 07590920.05n; the leap-second event
// fields are the test's own (the header carries none).
vr_gnss::UtcIonoParams HeaderParams() {
    vr_gnss::RinexNavFile nav;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexNav(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05n", &nav,
                                      &why))
        << why;
    vr_gnss::UtcIonoParams u;
    for (int k = 0; k < 4; k++) {
        u.alpha[k] = nav.ion_alpha[k];
        u.beta[k] = nav.ion_beta[k];
    }
    u.a0 = nav.utc_a0;
    u.a1 = nav.utc_a1;
    u.tot = nav.utc_tot;
    u.wn_t = nav.utc_week & 0xFF;
    u.dt_ls = nav.leap_seconds;
    u.wn_lsf = 0x8C;
    u.dn = 7;
    u.dt_lsf = nav.leap_seconds + 1;
    return u;
}

void PageWords(const vr_gnss::UtcIonoParams& u, uint32_t words[10]) {
    uint32_t d[10];
    vr_gnss::EncodeUtcIonoPageData(u, 1000, d);
    vr_gnss::WordsFromData(d, words);
}

void ExpectSameUtc(const SDB_UTC& a, const SDB_UTC& b) {
    EXPECT_EQ(a.rx_tow_s, b.rx_tow_s);
    EXPECT_EQ(a.rx_week, b.rx_week);
    EXPECT_EQ(a.dt_ls, b.dt_ls);
    EXPECT_EQ(a.tot, b.tot);
    EXPECT_EQ(a.wn_t, b.wn_t);
    EXPECT_EQ(a.wn_lsf, b.wn_lsf);
    EXPECT_EQ(a.dn, b.dn);
    EXPECT_EQ(a.dt_lsf, b.dt_lsf);
    EXPECT_EQ(a.a0, b.a0);
    EXPECT_EQ(a.a1, b.a1);
    EXPECT_EQ(a.source, b.source);
}

void ExpectSameIono(const SDB_IONO& a, const SDB_IONO& b) {
    EXPECT_EQ(a.rx_tow_s, b.rx_tow_s);
    EXPECT_EQ(a.rx_week, b.rx_week);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(a.alpha[k], b.alpha[k]) << k;
        EXPECT_EQ(a.beta[k], b.beta[k]) << k;
    }
    EXPECT_EQ(a.source, b.source);
}

int g_agUtc, g_agIono;
int AgUtc(void) { return ++g_agUtc; }
int AgIono(void) { return ++g_agIono; }

class UtcIono : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_SDB_UTC, QBPMSG_SDB_IONO, QBPMSG_DATA_CFG});
        CF_AL_data.sdb_flags = 0x00F0;   // store broadcast and assistance sets
        for (auto& k : g_sdb_UIStored)
            k = 0;
        sdb_ui_Init();
        SDB_DB_init();
        SetTime(true);
        g_agUtc = g_agIono = 0;
        EXT_AG_interface.AG_utcParameters = AgUtc;
        EXT_AG_interface.AG_ionoParameters = AgIono;
        vrtest::bus_drain(kRecPort);
    }
    void TearDown() override {
        EXT_AG_interface.AG_utcParameters = nullptr;
        EXT_AG_interface.AG_ionoParameters = nullptr;
        vrtest::bus_drain(kRecPort);
    }
    static void SetTime(bool known) {
        UD_TM_data.current.week = known ? kWeek : UD_TM_WEEK_UNKNOWN;
        UD_TM_data.current.tow_ms = known ? kTowS * 1000u : UD_TM_TOW_UNKNOWN;
    }
    static std::vector<Msg> Sent(uint16_t id, int section = -1) {
        std::vector<Msg> out;
        for (auto& m : vrtest::bus_drain(kRecPort))
            if (m[0] == id && (section < 0 || m[3] == section))
                out.push_back(m);
        return out;
    }
};

// The real header's page decodes to what the encoder was given (to its
// quantisation) and to what an IS-GPS-200 reading of the words gives; both
// records carry the reception time and source 0; both messages go out and
// both sections are stored; the assistance feature hears of both.
TEST_F(UtcIono, HeaderPageDecodesToTheBroadcastValues) {
    const vr_gnss::UtcIonoParams in = HeaderParams();
    uint32_t w[10];
    PageWords(in, w);
    ASSERT_EQ(vr_gnss::ChipWordFlags(w), 0u);
    const vr_gnss::UtcIonoParams icd = IcdDecode18(w);

    ASSERT_EQ(sdb_ui_Encode(w, 0, 0), 0);

    const SDB_IONO* io = SDB_GetIonoPtr();
    const SDB_UTC* u = SDB_GetUtcPtr();
    static const int kAlphaExp[4] = {-30, -27, -24, -24};
    static const int kBetaExp[4] = {11, 14, 16, 16};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(io->alpha[k], icd.alpha[k]) << k;
        EXPECT_EQ(io->beta[k], icd.beta[k]) << k;
        EXPECT_NEAR(io->alpha[k], in.alpha[k], std::ldexp(0.5, kAlphaExp[k])) << k;
        EXPECT_NEAR(io->beta[k], in.beta[k], std::ldexp(0.5, kBetaExp[k])) << k;
    }
    // Header values: 1.1180e-8 s = 12 x 2^-30 s; beta0 88060 s = 43 x 2^11 s.
    EXPECT_EQ(io->alpha[0], 12 * std::ldexp(1.0, -30));
    EXPECT_EQ(io->beta[0], 43 * std::ldexp(1.0, 11));
    EXPECT_EQ(u->a0, icd.a0);
    EXPECT_EQ(u->a1, icd.a1);
    EXPECT_NEAR(u->a0, -2.793967723850e-09, std::ldexp(0.5, -30));
    EXPECT_NEAR(u->a1, -5.329070518200e-15, std::ldexp(0.5, -50));
    EXPECT_EQ(u->tot, 61440u);
    EXPECT_EQ(u->wn_t, 1061 & 0xFF);
    EXPECT_EQ(u->dt_ls, 13);
    EXPECT_EQ(u->wn_lsf, icd.wn_lsf);
    EXPECT_EQ(u->dn, icd.dn);
    EXPECT_EQ(u->dt_lsf, 14);
    for (auto rx : {std::make_pair(u->rx_week, u->rx_tow_s), std::make_pair(io->rx_week, io->rx_tow_s)}) {
        EXPECT_EQ(rx.first, kWeek);
        EXPECT_EQ(rx.second, (int32_t)kTowS);
    }
    EXPECT_EQ(u->source, 0);
    EXPECT_EQ(io->source, 0);
    EXPECT_EQ(g_agUtc, 1);
    EXPECT_EQ(g_agIono, 1);

    std::vector<Msg> all = vrtest::bus_drain(kRecPort);
    std::vector<uint16_t> ids;
    for (auto& m : all)
        ids.push_back(m[0] == QBPMSG_DATA_CFG ? m[3] : m[0]);
    EXPECT_EQ(ids, (std::vector<uint16_t>{20, 21, QBPMSG_SDB_UTC, QBPMSG_SDB_IONO}));
    // 0x020A: week, tow, A0, A1, tot, dtLS, WNt, WNLSF, DN, dtLSF, source.
    const Msg& m = all[2];
    ASSERT_EQ(m.size(), 20u);
    EXPECT_EQ(m[2], 17);
    EXPECT_EQ(m[3], kWeek);
    EXPECT_EQ(qbp_get32(m.data(), 4), kTowS);
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(m.data() + 6), u->a0);
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(m.data() + 9), u->a1);
    EXPECT_EQ(qbp_get32(m.data(), 12), 61440u);
    EXPECT_EQ((Msg{m[14], m[15], m[16], m[17], m[18], m[19]}),
              (Msg{13, 1061 & 0xFF, (uint16_t)icd.wn_lsf, (uint16_t)icd.dn, 14, 0}));
    // 0x0213: week, source, 0, tow, alpha0..beta3.
    const Msg& n = all[3];
    ASSERT_EQ(n.size(), 32u);
    EXPECT_EQ((Msg{n[2], n[3], n[4], n[5]}), (Msg{29, kWeek, 0, 0}));
    EXPECT_EQ(qbp_get32(n.data(), 6), kTowS);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(n.data() + 8 + 3 * k), io->alpha[k]) << k;
        EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(n.data() + 20 + 3 * k), io->beta[k]) << k;
    }
}

// A decoded page reaches time keeping: the GPS - UTC offset is dtLS + A0 +
// A1 (t - tot + 604800 (WN - WNt)) (IS-GPS-200 20.3.3.5.2.4) with the
// reference week 1317 (37 modulo 256) one week after now; the defaults
// leave time keeping on its own 18 s.
TEST_F(UtcIono, PageReachesTimeKeeping) {
    TM_UTCcorr();
    EXPECT_EQ(TM_internal_data.leap_now, TM_DEFAULT_LEAP_NOW);
    EXPECT_EQ(TM_internal_data.utc_offset, (double)TM_DEFAULT_LEAP_NOW);

    const vr_gnss::UtcIonoParams in = HeaderParams();
    uint32_t w[10];
    PageWords(in, w);
    ASSERT_EQ(sdb_ui_Encode(w, 0, 0), 0);
    TM_UTCcorr();
    const SDB_UTC* u = SDB_GetUtcPtr();
    const double want = 13 + u->a0 + u->a1 * ((double)kTowS - 61440.0 + 604800.0 * (1316 - 1317));
    EXPECT_EQ(TM_internal_data.leap_now, 13);
    EXPECT_EQ(TM_internal_data.leap_future, 14);
    EXPECT_EQ(TM_internal_data.leap_week, in.wn_lsf);
    EXPECT_EQ(TM_internal_data.leap_day, 7);
    EXPECT_NEAR(TM_internal_data.utc_offset, want, 1e-12);
}

// Page assembly: a bad word 8 drops the reception; a bad word leaves the
// page incomplete until a later reception of it; a default fill pattern is
// refused and resets the record.
TEST_F(UtcIono, Assembly) {
    const vr_gnss::UtcIonoParams in = HeaderParams();
    uint32_t w[10];
    PageWords(in, w);
    const uint32_t bad8 = 7u << 21, bad6 = 7u << 15;

    EXPECT_EQ(sdb_ui_Encode(w, bad8, 0), 0);
    EXPECT_EQ(UIc.mask_a, 0xFFFF);
    EXPECT_EQ(sdb_ui_Encode(w, bad6, 0), 0);
    EXPECT_EQ(UIc.mask_b, 0x0300);
    EXPECT_EQ(SDB_GetUtcPtr()->source, SDB_UTC_SOURCE_DEFAULTS);
    EXPECT_TRUE(Sent(QBPMSG_SDB_UTC).empty());
    EXPECT_EQ(sdb_ui_Encode(w, 0, 0), 0);
    EXPECT_EQ(UIc.mask_b, 0);
    EXPECT_EQ(SDB_GetUtcPtr()->dt_ls, 13);

    uint32_t fill[10];
    uint32_t d[10];
    vr_gnss::EncodeUtcIonoPageData(in, 1000, d);
    for (int k = 0; k < 10; k++)
        fill[k] = (k >= 2 ? 0xAAAAAAu : d[k]) << 6;
    EXPECT_EQ(sdb_ui_Encode(fill, 0, 0), -2);
    EXPECT_EQ(UIc.mask_a, 0xFFFF);
    EXPECT_EQ(UIc.mask_b, 0xFFFF);
}

// Before the GPS time is known the page is decoded and published but not
// stored; the time-jump handler then stores it once.
TEST_F(UtcIono, PageBeforeTimeIsStoredAfterTheTimeJump) {
    SetTime(false);
    uint32_t w[10];
    PageWords(HeaderParams(), w);
    ASSERT_EQ(sdb_ui_Encode(w, 0, 0), 0);
    EXPECT_EQ(SDB_GetUtcPtr()->dt_ls, 13);
    EXPECT_EQ(Sent(QBPMSG_DATA_CFG).size(), 0u);
    SetTime(true);
    SDB_DB_TimeEventHandler();
    std::vector<Msg> st;
    for (auto& m : Sent(QBPMSG_DATA_CFG))
        if (m[3] == 20 || m[3] == 21)
            st.push_back(m);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0][3], 20);
    EXPECT_EQ(st[1][3], 21);
    EXPECT_EQ(SDB_GetUtcPtr()->rx_week, kWeek);
    EXPECT_EQ(sdb_ui_StoreBrdcRecord(&UIc), -5);
    EXPECT_EQ(Sent(QBPMSG_DATA_CFG).size(), 0u);
}

// A page whose key was stored already is not decoded again even when
// assistance changed `db` meanwhile; a ninth key drops the oldest one.
TEST_F(UtcIono, StoredKeys) {
    vr_gnss::UtcIonoParams in = HeaderParams();
    uint32_t w[10];
    PageWords(in, w);
    ASSERT_EQ(sdb_ui_Encode(w, 0, 0), 0);
    SDB_GetUtcPtr()->dt_ls = 99;
    SDB_GetUtcPtr()->source = SDB_UTC_SOURCE_ASSIST;
    sdb_ui_Init();
    ASSERT_EQ(sdb_ui_Encode(w, 0, 0), 0);
    EXPECT_EQ(sdb_ui_StoreBrdcRecord(&UIc), -5);
    UIc.mask_a |= 0x0008;
    EXPECT_EQ(sdb_ui_StoreBrdcRecord(&UIc), -2);
    EXPECT_EQ(SDB_GetUtcPtr()->dt_ls, 99);

    const uint16_t first = g_sdb_UIStored[0];
    for (int k = 1; k <= 8; k++) {
        in.tot = 4096.0 * k;
        PageWords(in, w);
        ASSERT_EQ(sdb_ui_Encode(w, 0, 0), 0);
    }
    EXPECT_EQ(g_sdb_UIStored[7], (uint16_t)((in.wn_t << 8) | 8));
    for (uint16_t k : g_sdb_UIStored)
        EXPECT_NE(k, first);
}

// Storage switches by source, then clearing: sections 20 and 21 are
// written only when their bit for the source is set (any other source
// always); a clear sends the defaults with source 2, whose leap seconds are
// those in force since 2017-01-01 (18 s, event week 1929 = 137 modulo 256,
// day 7), the values time keeping itself assumes.
TEST_F(UtcIono, SwitchesAndClear) {
    struct Case {
        uint16_t flags, source;
        bool utc, iono;
    } cases[] = {
        {0x0020, 0, true, false}, {0x0080, 0, false, true}, {0x0010, 1, true, false},
        {0x0040, 1, false, true}, {0x0030, 2, true, true},  {0x0000, 3, true, true},
    };
    for (const auto& c : cases) {
        CF_AL_data.sdb_flags = c.flags;
        SDB_GetUtcPtr()->source = c.source;
        SDB_GetIonoPtr()->source = c.source;
        db_utc_Store();
        EXPECT_EQ(Sent(QBPMSG_DATA_CFG, 20).size(), c.utc ? 1u : 0u) << c.flags;
        db_iono_Store();
        EXPECT_EQ(Sent(QBPMSG_DATA_CFG, 21).size(), c.iono ? 1u : 0u) << c.flags;
    }
    uint32_t w[10];
    PageWords(HeaderParams(), w);
    ASSERT_EQ(sdb_ui_Encode(w, 0, 0), 0);
    vrtest::bus_drain(kRecPort);
    SDB_DB_Clear(0x08);
    std::vector<Msg> m = Sent(QBPMSG_SDB_UTC);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0][3], 0xFFFF);
    EXPECT_EQ(qbp_get32(m[0].data(), 4), 0xFFFFFFFFu);
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(m[0].data() + 6), 3 * std::ldexp(1.0, -30));
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(m[0].data() + 9), -std::ldexp(1.0, -47));
    EXPECT_EQ((Msg{m[0][12], m[0][13], m[0][14], m[0][15], m[0][16], m[0][17], m[0][18], m[0][19]}),
              (Msg{9, 0, 18, 34, 137, 7, 18, 2}));
    EXPECT_EQ(SDB_GetIonoPtr()->source, 0);   // the ionosphere set stays
}

// The flash records read back through db_utc_Put and db_iono_Put give the
// stored parameters again (the persistence round trip of sections 20, 21).
TEST_F(UtcIono, SectionRecordsReadBack) {
    uint32_t w[10];
    PageWords(HeaderParams(), w);
    ASSERT_EQ(sdb_ui_Encode(w, 0, 0), 0);
    const SDB_UTC u = *SDB_GetUtcPtr();
    const SDB_IONO io = *SDB_GetIonoPtr();
    std::vector<Msg> st = Sent(QBPMSG_DATA_CFG);
    ASSERT_EQ(st.size(), 2u);
    ASSERT_EQ(st[0].size(), 24u);
    ASSERT_EQ(st[1].size(), 34u);
    EXPECT_EQ((Msg{st[0][3], st[0][4], st[0][5], st[0][6]}), (Msg{20, 0x1001, 0, 0}));
    EXPECT_EQ((Msg{st[1][3], st[1][4], st[1][5], st[1][6], st[1][7]}), (Msg{21, 0x1001, 0, kWeek, 0}));
    SDB_DB_init();
    st[0][0] = QBPMSG_SDB_UTC_DATA;
    st[1][0] = QBPMSG_SDB_IONO_DATA;
    db_utc_Put(st[0].data());
    db_iono_Put(st[1].data());
    ExpectSameUtc(*SDB_GetUtcPtr(), u);
    ExpectSameIono(*SDB_GetIonoPtr(), io);
    // A short read-back changes nothing.
    SDB_DB_init();
    st[0][2] = 10;
    db_utc_Put(st[0].data());
    EXPECT_EQ(SDB_GetUtcPtr()->source, SDB_UTC_SOURCE_DEFAULTS);
}

// Klobuchar model after IS-GPS-200 20.3.3.5.2.5: delay (s) for a user at
// lat/lon (semicircles), elevation and azimuth (rad), GPS time (s).
double IcdKlobuchar(const double al[4], const double be[4], double lat, double lon, double el_rad,
                    double az_rad, double gps_s) {
    const double pi = 3.1415926535898;
    const double e = el_rad / pi;
    const double psi = 0.0137 / (e + 0.11) - 0.022;
    double phi_i = lat + psi * std::cos(az_rad);
    phi_i = std::max(-0.416, std::min(0.416, phi_i));
    const double lam_i = lon + psi * std::sin(az_rad) / std::cos(phi_i * pi);
    const double phi_m = phi_i + 0.064 * std::cos((lam_i - 1.617) * pi);
    double t = std::fmod(4.32e4 * lam_i + gps_s, 86400.0);
    if (t < 0)
        t += 86400.0;
    double amp = 0, per = 0;
    for (int n = 3; n >= 0; n--) {
        amp = amp * phi_m + al[n];
        per = per * phi_m + be[n];
    }
    amp = std::max(amp, 0.0);
    per = std::max(per, 72000.0);
    const double x = 2 * pi * (t - 50400.0) / per;
    const double f = 1.0 + 16.0 * std::pow(0.53 - e, 3);
    return std::fabs(x) < 1.57 ? f * (5e-9 + amp * (1 - x * x / 2 + x * x * x * x / 24)) : f * 5e-9;
}

// Geodetic latitude and longitude (rad) of an ECEF point on WGS84.
void Geodetic(double x, double y, double z, double* lat, double* lon) {
    const double a = 6378137.0, e2 = 0.0066943799901378;
    const double p = std::hypot(x, y);
    double phi = std::atan2(z, p * (1 - e2));
    for (int k = 0; k < 10; k++) {
        const double n = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
        const double h = p / std::cos(phi) - n;
        phi = std::atan2(z, p * (1 - e2 * n / (n + h)));
    }
    *lat = phi;
    *lon = std::atan2(y, x);
}

// The delay model of the satellite prediction on the decoded page-18
// coefficients: station 0759 (07590920.05o header position), 2005-04-02
// 00:00 GPS time, elevation 45 deg, azimuth 0 gives the published 3.5920 m;
// over a table of times, elevations and azimuths the engine's delay equals
// the IS-GPS-200 computation within 1 mm.
TEST_F(UtcIono, KlobucharDelayFromTheDecodedPage) {
    const double c = 299792458.0, pi = 3.1415926535898;
    uint32_t w[10];
    PageWords(HeaderParams(), w);
    ASSERT_EQ(sdb_ui_Encode(w, 0, 0), 0);
    const SDB_IONO* io = SDB_GetIonoPtr();
    double lat, lon;
    Geodetic(-3976219.5082, 3382372.5671, 3652512.9849, &lat, &lon);
    EXPECT_NEAR(IcdKlobuchar(io->alpha, io->beta, lat / pi, lon / pi, pi / 4, 0, 0) * c, 3.5920, 0.001);

    UD_UP_data.lat = lat;
    UD_UP_data.lon = lon;
    const uint32_t times[] = {kTowS, kTowS + 21600, kTowS + 43200, kTowS + 64800};
    const int16_t elevations[] = {785, 100, 400, 1500};   // mrad
    const int16_t azimuths[] = {0, 1571, 3142, 4712, 6000};
    for (uint32_t t : times)
        for (int16_t el : elevations)
            for (int16_t az : azimuths) {
                sv_data.stamp.tow_ms = t * 1000u;
                sv_data.list[2].elevation = el;
                sv_data.list[2].azimuth = az;
                const double want = IcdKlobuchar(io->alpha, io->beta, lat / pi, lon / pi, el / 1000.0,
                                                 az / 1000.0, t % 86400u);
                EXPECT_NEAR(SV_SatIono(2, io) * c, want * c, 0.001) << t << " " << el << " " << az;
            }
}

// Every fifth epoch sends both messages.
TEST_F(UtcIono, SendRotation) {
    int utc = 0;
    for (int k = 0; k < 10; k++) {
        sdb_ui_qbp_SendNext();
        utc += (int)Sent(QBPMSG_SDB_UTC).size();
    }
    EXPECT_EQ(utc, 2);
}

}  // namespace
