// Almanac: pages built by the navigation-message encoder from the broadcast
// ephemerides of brdc1820.10n turned into almanac terms, merged through the
// candidates into the stored records, week resolution, the newer-almanac
// choice, verification, usability window, flash queue, 0x0209 rotation and
// the page-25 health table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mp_qt.h"
#include "nav_config.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rinex_nav.h"
#include "sdb_accept.h"
#include "sdb_alm.h"
#include "sdb_core.h"
#include "sdb_sf.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

typedef std::vector<uint16_t> Msg;
const uint16_t kRecPort = 25;
vrtest::BusRecorder g_rec;

// 2010-07-01 00:00 GPS time: week 1590, Thursday.
const uint16_t kWeek = 1590;
const uint32_t kTowS = 345600;
const uint16_t kToa = 78;   // 319488 s

// First ephemeris of each PRN in brdc1820.10n as almanac terms at toa.
std::map<int, vr_gnss::AlmParams> Almanacs() {
    static std::map<int, vr_gnss::AlmParams> out;
    if (!out.empty())
        return out;
    vr_gnss::RinexNavFile nav;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexNav(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n", &nav, &why))
        << why;
    for (const auto& r : nav.eph)
        if (!out.count(r.prn))
            out[r.prn] = vr_gnss::AlmanacFromEph(vr_gnss::ParamsFromRinex(r), kToa * 4096.0);
    return out;
}

// Independent reading after IS-GPS-200 (bits 1 = MSB to 30 of the word).
uint32_t IcdBits(uint32_t word, int first, int n) {
    return (word >> (30 - (first + n - 1))) & ((1u << n) - 1u);
}
int32_t IcdSigned(uint32_t v, int n) { return (v & (1u << (n - 1))) ? (int32_t)(v - (1u << n)) : (int32_t)v; }

// An almanac page (subframe 5 pages 1-24 / subframe 4 pages 2-5, 7-10).
vr_gnss::AlmParams IcdDecodeAlmanac(const uint32_t w[10]) {
    const double pi = vr_gnss::kGpsPi;
    vr_gnss::AlmParams a;
    a.data_id = (int)IcdBits(w[2], 1, 2);
    a.prn = (int)IcdBits(w[2], 3, 6);
    a.e = std::ldexp(IcdBits(w[2], 9, 16), -21);
    a.toa = IcdBits(w[3], 1, 8) * 4096.0;
    a.delta_i = std::ldexp(IcdSigned(IcdBits(w[3], 9, 16), 16), -19) * pi;
    a.omega_dot = std::ldexp(IcdSigned(IcdBits(w[4], 1, 16), 16), -38) * pi;
    a.health = (int)IcdBits(w[4], 17, 8);
    a.sqrt_a = std::ldexp(IcdBits(w[5], 1, 24), -11);
    a.omega0 = std::ldexp(IcdSigned(IcdBits(w[6], 1, 24), 24), -23) * pi;
    a.omega = std::ldexp(IcdSigned(IcdBits(w[7], 1, 24), 24), -23) * pi;
    a.m0 = std::ldexp(IcdSigned(IcdBits(w[8], 1, 24), 24), -23) * pi;
    a.af0 = std::ldexp(IcdSigned((IcdBits(w[9], 1, 8) << 3) | IcdBits(w[9], 20, 3), 11), -20);
    a.af1 = std::ldexp(IcdSigned(IcdBits(w[9], 9, 11), 11), -38);
    return a;
}

void PageWords(const vr_gnss::AlmParams& a, uint32_t w[10]) {
    uint32_t d[10];
    vr_gnss::EncodeAlmanacPageData(a, 5, 1000, d);
    vr_gnss::WordsFromData(d, w);
}

int16_t Feed(const uint32_t w[10], uint32_t flags = 0, uint16_t source = 0, int16_t attribute = 0) {
    SDB_SF_input in;
    memset(&in, 0, sizeof in);
    in.origin = source;
    in.prn = 1;
    in.sf_id = 5;
    in.attribute = attribute;
    in.word_flags = flags;
    in.words = w;
    in.epoch = -1;
    return sdb_alm(&in);
}

// A stored, resolved, complete record of the PRN with the given week, toa
// and confirmation count.
void Stored(uint16_t prn, uint16_t week, uint16_t toa, uint16_t count) {
    vr_gnss::AlmParams a = Almanacs()[prn];
    a.toa = toa * 4096.0;
    uint32_t w[10];
    PageWords(a, w);
    SDB_AlmRecord* r = &Ac[prn - 1];
    sdb_alm_RecordInit(r, 0);
    ASSERT_EQ(sdb_alm_Encode((uint16_t)(0x40 | prn), week, toa, r, w, 0), 0);
    r->w[SDB_AW_STATE] = 0x13;
    r->w[SDB_AW_COUNT_ID] = (uint16_t)((count << 8) | 0x40 | prn);
}

class Almanac : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_SDB_ALMANAC, QBPMSG_DATA_CFG});
        SDB_Init(0);
        CF_AL_data.sdb_flags = 0x0003;
        g_sdb_AlmStoreBufferFree = 1;
        SetTime(kWeek, kTowS);
        memset(g_db_almErase, 0, sizeof g_db_almErase);
        vrtest::bus_drain(kRecPort);
    }
    void TearDown() override { vrtest::bus_drain(kRecPort); }
    static void SetTime(uint16_t week, uint32_t tow_s) {
        UD_TM_data.current.week = week;
        UD_TM_data.current.tow_ms = tow_s == 0xFFFFFFFFu ? UD_TM_TOW_UNKNOWN : tow_s * 1000u;
    }
    static uint8_t Removal(uint16_t prn) {
        return (uint8_t)(g_db_almErase[sdb_prnByteWord(prn)] >> sdb_prnByteShift(prn));
    }
};

// Real almanacs: every PRN's page is stored on its first reception (week
// from the current time), and the decoded form equals an IS-GPS-200 reading
// of the encoded words and the encoder's input to its resolution; the
// almanac orbit stays within 200 m of the broadcast orbit at toa; the record
// goes to flash (section 6) and is published in 0x0209.
TEST_F(Almanac, RealAlmanacsDecodeToTheEncodedValues) {
    const auto alms = Almanacs();
    ASSERT_GE(alms.size(), 28u);
    vr_gnss::RinexNavFile nav;
    std::string why;
    ASSERT_TRUE(vr_gnss::ReadRinexNav(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n", &nav, &why));
    for (const auto& [prn, in] : alms) {
        uint32_t w[10];
        PageWords(in, w);
        ASSERT_EQ(vr_gnss::ChipWordFlags(w), 0u);
        ASSERT_EQ(Feed(w), prn) << prn;
        const SDB_AlmRecord* r = &Ac[prn - 1];
        EXPECT_EQ(r->w[SDB_AW_STATE], 0x13) << prn;
        EXPECT_EQ(sdb_alm_Week(r), kWeek) << prn;
        EXPECT_EQ(sdb_alm_Count(r), 0) << prn;

        SDB_EpheDecoded d;
        ASSERT_EQ(sdb_GetAlm(&d, (uint16_t)prn, 0), 0) << prn;
        const vr_gnss::AlmParams icd = IcdDecodeAlmanac(w);
        struct Field {
            const char* name;
            double got, icd, in, lsb;
        } f[] = {
            {"e", d.e, icd.e, in.e, std::ldexp(1, -21)},
            {"i0", d.i0, icd.delta_i + 0.3 * vr_gnss::kGpsPi, in.delta_i + 0.3 * vr_gnss::kGpsPi,
             std::ldexp(1, -19) * vr_gnss::kGpsPi},
            {"omega_dot", d.omega_dot, icd.omega_dot, in.omega_dot, std::ldexp(1, -38) * vr_gnss::kGpsPi},
            {"sqrt_a", d.sqrt_a, icd.sqrt_a, in.sqrt_a, std::ldexp(1, -11)},
            {"omega0", d.omega0, icd.omega0, in.omega0, std::ldexp(1, -23) * vr_gnss::kGpsPi},
            {"omega", d.omega, icd.omega, in.omega, std::ldexp(1, -23) * vr_gnss::kGpsPi},
            {"m0", d.m0, icd.m0, in.m0, std::ldexp(1, -23) * vr_gnss::kGpsPi},
            {"af0", d.af0, icd.af0, in.af0, std::ldexp(1, -20)},
            {"af1", d.af1, icd.af1, in.af1, std::ldexp(1, -38)},
            {"toa", d.toe, icd.toa, in.toa, 0},
        };
        for (const auto& x : f) {
            EXPECT_NEAR(x.got, x.icd, 1e-15 * std::fabs(x.icd) + 1e-300) << prn << " " << x.name;
            EXPECT_LE(std::fabs(x.got - x.in), x.lsb / 2 + 1e-12 * std::fabs(x.in)) << prn << " " << x.name;
        }
        EXPECT_EQ(d.health, in.health) << prn;
        EXPECT_EQ(d.week_toe, kWeek);
        EXPECT_EQ(d.config, 31);

        // Orbit of the almanac against the broadcast ephemeris at toa.
        SDB_EpheDecoded eph;
        memset(&eph, 0, sizeof eph);
        for (const auto& e : nav.eph)
            if (e.prn == prn) {
                const vr_gnss::NavEphParams p = vr_gnss::ParamsFromRinex(e);
                eph.prn = (int16_t)prn;
                eph.week_toe = eph.week_toc = kWeek;
                eph.toe = p.toe, eph.toc = p.toc, eph.e = p.e, eph.i0 = p.i0, eph.omega_dot = p.omega_dot;
                eph.sqrt_a = p.sqrt_a, eph.omega0 = p.omega0, eph.omega = p.omega, eph.m0 = p.m0;
                eph.af0 = p.af0, eph.af1 = p.af1, eph.af2 = p.af2, eph.delta_n = p.delta_n;
                eph.crs = p.crs, eph.crc = p.crc, eph.cus = p.cus, eph.cuc = p.cuc, eph.cis = p.cis;
                eph.cic = p.cic, eph.idot = p.idot;
                break;
            }
        double pa[4], pe[4];
        ASSERT_EQ(sdb_ephxyz(&d, kWeek, kToa * 4096u, pa, 0), 0);
        ASSERT_EQ(sdb_ephxyz(&eph, kWeek, kToa * 4096u, pe, 0), 0);
        const double dist = std::sqrt((pa[0] - pe[0]) * (pa[0] - pe[0]) + (pa[1] - pe[1]) * (pa[1] - pe[1]) +
                                      (pa[2] - pe[2]) * (pa[2] - pe[2]));
        EXPECT_LT(dist, 200.0) << prn;
    }

    // The first stored record went to flash at once, the others wait.
    std::vector<Msg> sent = vrtest::bus_drain(kRecPort);
    ASSERT_EQ(sent.size(), 1u);
    const Msg& st = sent[0];
    const uint16_t first = (uint16_t)alms.begin()->first;
    ASSERT_EQ(st.size(), 26u);
    EXPECT_EQ((Msg{st[0], st[1], st[2], st[3], st[4], st[5]}),
              (Msg{QBPMSG_DATA_CFG, QBP_PORT_NAV, 23, 6, 0x1101, first}));
    EXPECT_EQ(memcmp(st.data() + 6, Ac[first - 1].w, 38), 0);
    EXPECT_EQ(g_sdb_AlmStoreBufferFree, 0);

    // 0x0209 every second epoch, the rotation starting at PRN 1.
    EXPECT_EQ(sdb_alm_qbp_SendNext(), 0);
    sdb_alm_qbp_SendNext();
    sent = vrtest::bus_drain(kRecPort);
    ASSERT_EQ(sent.size(), 1u);
    const Msg& m = sent[0];
    ASSERT_EQ(m.size(), 40u);
    SDB_EpheDecoded d;
    ASSERT_EQ(sdb_GetAlm(&d, first, 0), 0);
    EXPECT_EQ((Msg{m[2], m[3], m[4], m[5], m[6], m[7]}), (Msg{37, first, d.health, kWeek, 0, 0x13}));
    EXPECT_EQ(qbp_get32(m.data(), 8), kToa * 4096u);
    const double v[9] = {d.e, d.i0, d.omega_dot, d.sqrt_a, d.omega0, d.omega, d.m0, d.af0, d.af1};
    for (int k = 0; k < 9; k++)
        EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(m.data() + 10 + 3 * k), v[k], std::fabs(v[k]) * 1e-9) << k;
}

// Week resolution of a broadcast page: the page-25 pair of the almanac's SV
// with the same toa gives its 8-bit week moved next to now (state 0x21, the
// pair then consumed); without it the week that puts toa within half a
// week of now (0x13); without any time the week stays unresolved (-2 from
// the store) until another almanac with the same toa lends its week (0x14).
TEST_F(Almanac, WeekResolution) {
    vr_gnss::AlmParams a = Almanacs()[5];
    uint32_t w[10];
    PageWords(a, w);
    g_sdb_AlmanacWeekToa[5] = (uint16_t)(((kWeek - 1) & 0xFF) << 8 | kToa);
    ASSERT_EQ(Feed(w), 5);
    EXPECT_EQ(Ac[4].w[SDB_AW_STATE], 0x21);
    EXPECT_EQ(sdb_alm_Week(&Ac[4]), kWeek - 1);
    EXPECT_EQ(g_sdb_AlmanacWeekToa[5], 0xFFFF);

    // Saturday evening: toa 78 of this week lies 3.2 days back.
    SetTime(kWeek, 6 * 86400 + 80000);
    a = Almanacs()[6];
    PageWords(a, w);
    ASSERT_EQ(Feed(w), 6);
    EXPECT_EQ(sdb_alm_Week(&Ac[5]), kWeek);
    // Sunday 01:00, toa 140 (Saturday 15:17): last week's.
    SetTime(kWeek, 3600);
    a = Almanacs()[7];
    a.toa = 140 * 4096.0;
    PageWords(a, w);
    ASSERT_EQ(Feed(w), 7);
    EXPECT_EQ(Ac[6].w[SDB_AW_STATE], 0x13);
    EXPECT_EQ(sdb_alm_Week(&Ac[6]), kWeek - 1);

    SetTime(UD_TM_WEEK_UNKNOWN, 0xFFFFFFFFu);
    a = Almanacs()[8];
    PageWords(a, w);
    ASSERT_EQ(Feed(w), 8);
    EXPECT_FALSE(sdb_alm_WeekResolved(&Ac[7]));
    EXPECT_EQ(sdb_alm_Store(8, 0), -2);
    EXPECT_EQ(sdb_alm_Query(8, 0), -4);
    SetTime(kWeek, kTowS);
    EXPECT_EQ(sdb_alm_Query(8, 0), 0);
    EXPECT_EQ(Ac[7].w[SDB_AW_STATE], 0x14);
    EXPECT_EQ(sdb_alm_Week(&Ac[7]), kWeek - 1);   // lent by PRN 5 (first in PRN order)
    EXPECT_EQ(g_sdb_AlmStored[7], (uint16_t)(((kWeek - 1) & 0xFF) << 8 | kToa));
}

// The page-25 week walks up to the current week without wrapping, even at
// the top of the 16-bit week range.
TEST_F(Almanac, PageWeekWalkEndsAtTheTopOfTheWeekRange) {
    vr_gnss::AlmParams a = Almanacs()[5];
    uint32_t w[10];
    PageWords(a, w);
    SetTime(0xFFF0, kTowS);
    g_sdb_AlmanacWeekToa[5] = (uint16_t)(0x12 << 8 | kToa);
    ASSERT_EQ(Feed(w), 5);
    EXPECT_EQ(Ac[4].w[SDB_AW_STATE], 0x21);
}

// A page given from outside carries its week: moved next to now, state
// 0x20; the storage switch of such a record is bit 12 (flag bit 0).
TEST_F(Almanac, GivenWeekAndStorageSwitch) {
    vr_gnss::AlmParams a = Almanacs()[9];
    uint32_t w[10];
    PageWords(a, w);
    CF_AL_data.sdb_flags = 0x0001;   // records with bit 12 only
    ASSERT_EQ(Feed(w, 0, 1, (int16_t)((kWeek + 512) & 0xFFFF)), 9);
    EXPECT_EQ(Ac[8].w[SDB_AW_STATE], 0x20);
    EXPECT_EQ(Ac[8].w[SDB_AW_WEEK], kWeek);
    EXPECT_TRUE(vrtest::bus_drain(kRecPort).empty());
    SDB_AlmRecord ext = Ac[8];
    ext.w[SDB_AW_WEEK] |= 0x1000;
    CF_AL_data.sdb_flags = 0x0002;
    EXPECT_EQ(sdb_alm_QueuePut(&ext), 0);
    EXPECT_EQ(sdb_alm_QueueQuery(&ext), -1);
    CF_AL_data.sdb_flags = 0x0001;
    g_sdb_AlmStoreBufferFree = 0;
    EXPECT_EQ(sdb_alm_QueuePut(&ext), 0);
    EXPECT_EQ(sdb_alm_QueueQuery(&ext), 0);
    EXPECT_EQ(sdb_alm_QueuePut(nullptr), -2);
    for (int k = 1; k < SDB_ALM_QUEUE; k++)
        EXPECT_EQ(sdb_alm_QueuePut(&ext), 0);
    EXPECT_EQ(sdb_alm_QueuePut(&ext), -1);
    sdb_alm_qbp_Clear();
    EXPECT_EQ(sdb_alm_QueueGet(), nullptr);
}

// Assembly: a bad word 6 leaves bits 8-9 of mask B pending and nothing is
// stored; the next reception of the page completes it. A bad word 4 is
// refused whole. A health byte received with the first reception stays
// with the record (a created candidate keeps it).
TEST_F(Almanac, AssemblyAndHealth) {
    vr_gnss::AlmParams a = Almanacs()[10];
    a.health = 0x3F;
    uint32_t w[10];
    PageWords(a, w);
    EXPECT_EQ(Feed(w, 7u << 9), -1);
    EXPECT_EQ(Feed(w, 7u << 15), 0);
    const SDB_AlmRecord* c = sdb_alm_CheckCandidate(10, kToa);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->w[SDB_AW_MASK_B], 0x0300);
    EXPECT_NE(sdb_alm_SvId(&Ac[9]), 10);
    EXPECT_EQ(Feed(w), 10);
    EXPECT_EQ(Ac[9].w[SDB_AW_HEALTH_TOA] >> 8, 0x3F);
    SDB_EpheDecoded d;
    ASSERT_EQ(sdb_GetAlm(&d, 10, 0), 0);
    EXPECT_EQ(d.health, 0x3F);
}

// Candidates: two of one SV with different toa take both slots; a third
// toa is refused; the same page again confirms the stored almanac; its
// fourth confirmation counts 4 and a 256th saturates at 255.
TEST_F(Almanac, CandidatesAndConfirmations) {
    vr_gnss::AlmParams a = Almanacs()[11];
    uint32_t w[10];
    const uint16_t toas[3] = {kToa, kToa + 1, kToa + 2};
    for (int k = 0; k < 3; k++) {
        a.toa = toas[k] * 4096.0;
        PageWords(a, w);
        uint32_t flags = 7u << 15;   // incomplete
        EXPECT_EQ(Feed(w, flags), k < 2 ? 0 : -2) << k;
    }
    sdb_alm_RecordInit(&Ac_candidates[0], 0);
    sdb_alm_RecordInit(&Ac_candidates[1], 0);
    a.toa = kToa * 4096.0;
    PageWords(a, w);
    ASSERT_EQ(Feed(w), 11);
    for (int k = 1; k <= 260; k++)
        ASSERT_EQ(Feed(w), 0) << k;
    EXPECT_EQ(sdb_alm_Count(&Ac[10]), 255);
}

// The newer of two records with resolved weeks is the later 12-bit week
// (modulo 4096): across the 128-week boundaries (2431/2432, 2303/2304), low
// week bytes 200/100 and 130/120 of weeks 156 and 10 apart, the 4095 -> 0
// wrap; equal weeks by toa (ties to the second), a resolved week against an
// unresolved one, two unresolved ones by toa.
TEST_F(Almanac, ChooseNewer) {
    struct Case {
        uint16_t wa, wb;   // 12-bit weeks; 0xFFFF unresolved
        uint16_t ta, tb;
        bool a_newer;
    } cases[] = {
        {2431, 2432, 5, 5, false}, {2432, 2431, 5, 5, true},  {2303, 2304, 5, 5, false},
        {2304, 2303, 5, 5, true},  {1992, 2148, 5, 5, false}, {2434, 2424, 5, 5, true},
        {2400, 2420, 5, 5, false}, {4095, 0, 5, 5, false},    {0, 4095, 5, 5, true},
        {2431, 2432, 200, 1, false},
        {300, 300, 6, 5, true},  {300, 300, 5, 5, false}, {300, 0xFFFF, 1, 9, true},
        {0xFFFF, 300, 9, 1, false}, {0xFFFF, 0xFFFF, 9, 1, true},
    };
    for (const auto& c : cases) {
        SDB_AlmRecord a, b;
        sdb_alm_RecordInit(&a, 0);
        sdb_alm_RecordInit(&b, 0);
        a.w[SDB_AW_WEEK] = c.wa == 0xFFFF ? 0 : c.wa;
        b.w[SDB_AW_WEEK] = c.wb == 0xFFFF ? 0 : c.wb;
        a.w[SDB_AW_STATE] = c.wa == 0xFFFF ? 0 : 0x13;
        b.w[SDB_AW_STATE] = c.wb == 0xFFFF ? 0 : 0x13;
        a.w[SDB_AW_HEALTH_TOA] = c.ta;
        b.w[SDB_AW_HEALTH_TOA] = c.tb;
        EXPECT_EQ(sdb_alm_ChooseNewer(&a, &b) == &a, c.a_newer) << c.wa << " " << c.wb;
    }
}

// Across the 128-week boundary of 2026-08-16: with the time in week 2432 a
// page whose toa falls in week 2432 replaces a stored almanac of week 2431
// (count 5, so without verification), and a page whose toa falls in week
// 2431 only confirms a stored almanac of week 2432.
TEST_F(Almanac, NewerAcrossThe128WeekBoundary) {
    struct Case {
        uint32_t tow_s;
        uint16_t stored_week, stored_toa;
        uint16_t page_toa;
        int16_t result;   // the PRN, or 0 for a confirmation
        uint16_t week, toa, count;   // the stored record afterwards
    } cases[] = {
        {259200, 2431, 60, 63, 7, 2432, 63, 0},
        {1000, 2432, 0, 140, 0, 2432, 0, 6},
    };
    for (const auto& c : cases) {
        SetUp();
        SetTime(2432, c.tow_s);
        Stored(7, c.stored_week, c.stored_toa, 5);
        vr_gnss::AlmParams a = Almanacs()[7];
        a.toa = c.page_toa * 4096.0;
        uint32_t w[10];
        PageWords(a, w);
        EXPECT_EQ(Feed(w), c.result) << c.stored_week;
        const SDB_AlmRecord* r = &Ac[6];
        EXPECT_EQ(sdb_alm_Week(r), c.week) << c.stored_week;
        EXPECT_EQ(sdb_alm_Toa(r), c.toa) << c.stored_week;
        EXPECT_EQ(sdb_alm_Count(r), c.count) << c.stored_week;
    }
}

// A new almanac replacing a stored one with confirmation count 5 is taken
// without checks; with count 4 or 16 it is verified first: a record asking
// for the consistency check (week word bit 15) whose orbit is another
// satellite's is refused (-9, removal reason 3) and the stored one stays.
TEST_F(Almanac, VerificationByConfirmationCount) {
    vr_gnss::AlmParams a = Almanacs()[22];
    a.prn = 21;
    a.toa = (kToa + 1) * 4096.0;
    uint32_t w[10];
    PageWords(a, w);
    struct Case {
        uint16_t count;
        int16_t result;
    } cases[] = {{5, 21}, {4, -9}, {16, -9}, {0, 21}};
    for (const auto& c : cases) {
        SetUp();
        Stored(21, kWeek, kToa, c.count);
        ASSERT_EQ(sdb_alm_Query(21, 0), 0);
        ASSERT_EQ(Feed(w, 7u << 15), 0);
        SDB_AlmRecord* cand = sdb_alm_CheckCandidate(21, kToa + 1);
        ASSERT_NE(cand, nullptr);
        cand->w[SDB_AW_WEEK] |= 0x8000;
        EXPECT_EQ(Feed(w), c.result) << c.count;
        EXPECT_EQ(sdb_alm_Toa(&Ac[20]), c.result == 21 ? kToa + 1 : kToa) << c.count;
        EXPECT_EQ(Removal(21), c.result == -9 ? 3 : 0) << c.count;
    }
}

// Usability window: 2160 h = 1898 units of 4096 s on either side of the
// reference; one unit beyond resets the record (7 ahead, 8 behind); with
// only the week known the start of the almanac's week counts.
TEST_F(Almanac, UsabilityWindow) {
    const uint32_t ref = (uint32_t)kWeek * 147 + kToa;   // units of 4096 s
    struct Case {
        int32_t units_from_ref;   // now - ref
        int16_t result;
        uint8_t reason;
    } cases[] = {{-1898, 0, 0}, {-1899, -7, 7}, {1898, 0, 0}, {1899, -6, 8}, {0, 0, 0}};
    for (const auto& c : cases) {
        Stored(3, kWeek, kToa, 0);
        memset(g_db_almErase, 0, sizeof g_db_almErase);
        const uint32_t now = (uint32_t)((int32_t)ref + c.units_from_ref);
        SetTime((uint16_t)(now / 147), (now % 147) * 4096u);
        g_sdb_alm_Exist = 0;
        EXPECT_EQ(sdb_alm_Query(3, 0), c.result) << c.units_from_ref;
        EXPECT_EQ(Removal(3), c.reason) << c.units_from_ref;
        EXPECT_EQ(g_sdb_alm_Exist, c.result == 0 ? 0x4u : 0u) << c.units_from_ref;
    }
    // Only the week known: now = start of week 1590 + 13, reference = start
    // of the almanac's week 1577 + 0: 13 weeks = 1911 units, too old.
    Stored(3, kWeek - 13, kToa, 0);
    SetTime(kWeek, 0xFFFFFFFFu);
    EXPECT_EQ(sdb_alm_Query(3, 0), -6);
    Stored(3, kWeek - 12, kToa, 0);
    EXPECT_EQ(sdb_alm_Query(3, 0), 0);
    EXPECT_EQ(sdb_alm_Query(33, 0), -1);
}

// Health pages: subframe 5 page 25 (PRN 1-24) and subframe 4 page 25 (PRN
// 25-32) from the encoder fill the health table; the same value again
// counts up to 7, a change restarts at 1, a flagged word is skipped.
TEST_F(Almanac, HealthPages) {
    vr_gnss::HealthPages h;
    for (int k = 0; k < 32; k++)
        h.health[k] = (k * 7 + 3) & 63;
    uint32_t d[10], w51[10], w63[10];
    vr_gnss::EncodeHealthPage51Data(h, 1000, d);
    vr_gnss::WordsFromData(d, w51);
    vr_gnss::EncodeHealthPage63Data(h, 1000, d);
    vr_gnss::WordsFromData(d, w63);
    // IS-GPS-200 page 25 layouts: subframe 5 words 4-9 hold PRN 1-24, four
    // 6-bit fields each; subframe 4 word 8 bits 19-24 PRN 25, word 9 PRN
    // 26-29, word 10 bits 1-18 PRN 30-32.
    for (int prn = 1; prn <= 32; prn++) {
        uint32_t v;
        if (prn <= 24)
            v = IcdBits(w51[3 + (prn - 1) / 4], 1 + 6 * ((prn - 1) % 4), 6);
        else if (prn == 25)
            v = IcdBits(w63[7], 19, 6);
        else if (prn <= 29)
            v = IcdBits(w63[8], 1 + 6 * (prn - 26), 6);
        else
            v = IcdBits(w63[9], 1 + 6 * (prn - 30), 6);
        ASSERT_EQ((int)v, h.health[prn - 1]) << prn;
    }
    EXPECT_EQ(IcdBits(w51[2], 3, 6), 51u);
    EXPECT_EQ(IcdBits(w63[2], 3, 6), 63u);
    for (int prn = 1; prn <= 32; prn++)
        g_sdb_AlmanacSvconfigHealth[prn] = 0x01FF;
    sdb_alm_Health(w51, 0, 51);
    sdb_alm_Health(w63, 0, 63);
    for (int prn = 1; prn <= 32; prn++)
        EXPECT_EQ(g_sdb_AlmanacSvconfigHealth[prn] & 0x1FF, (1 << 6) | h.health[prn - 1]) << prn;
    for (int k = 0; k < 8; k++)
        sdb_alm_Health(w51, 7u << 9, 51);   // word 4 (PRN 1-4) flagged
    EXPECT_EQ(g_sdb_AlmanacSvconfigHealth[1] >> 6 & 7, 1);
    EXPECT_EQ(g_sdb_AlmanacSvconfigHealth[5] >> 6 & 7, 7);
    h.health[4] ^= 1;
    vr_gnss::EncodeHealthPage51Data(h, 1000, d);
    vr_gnss::WordsFromData(d, w51);
    sdb_alm_Health(w51, 0, 51);
    EXPECT_EQ(g_sdb_AlmanacSvconfigHealth[5] & 0x1FF, (1 << 6) | h.health[4]);
}

// Through the subframe intake: subframe 5 page 25 of the transmitting
// satellite gives the almanac week (WNa 8 bits, toa) and the health of PRN
// 1 to 24; the almanac page of PRN 14 that follows is stored with that
// week (state 0x21) when broadcast almanacs are enabled.
TEST_F(Almanac, PagesThroughTheSubframeIntake) {
    CF_AL_data.sdb_flags = 0x0203;
    memset(MP_QT_data, 0, sizeof MP_QT_data);
    MP_QT_data[4] = 14;   // channel 0 tracks PRN 14, bit-synchronised
    MP_QT_data[MP_QT_ENTRY(0) + MP_QT_W_LOSS] = 6 << 8;
    vr_gnss::HealthPages h;
    h.toa_units = kToa;
    h.wn_a = (kWeek - 1) & 0xFF;
    h.health[13] = 0x21;
    uint32_t d[10], w25[10], w[10];
    vr_gnss::EncodeHealthPage51Data(h, 1000, d);
    vr_gnss::WordsFromData(d, w25);
    vr_gnss::AlmParams a = Almanacs()[14];
    PageWords(a, w);
    for (const uint32_t* page : {(const uint32_t*)w25, (const uint32_t*)w}) {
        SDB_SF_input in;
        memset(&in, 0, sizeof in);
        in.prn = 14;
        in.sf_id = 5;
        in.iod = 0xFFFF;
        in.fit_s = in.age_s = 0xFFFFFFFFu;
        in.word_flags = vr_gnss::ChipWordFlags(page);
        in.words = page;
        in.signal = 45;
        in.epoch = -1;
        EXPECT_EQ(sdb_Subframe(&in), 0);
    }
    EXPECT_EQ(g_sdb_AlmanacSvconfigHealth[14] & 0x1FF, (1 << 6) | 0x21);
    EXPECT_EQ(sdb_alm_SvId(&Ac[13]), 14);
    EXPECT_EQ(Ac[13].w[SDB_AW_STATE], 0x21);
    EXPECT_EQ(sdb_alm_Week(&Ac[13]), kWeek - 1);
    EXPECT_EQ(g_sdb_AlmanacWeekToa[14], 0xFFFF);
}

// The send rotation with no usable almanac probes 6 PRNs per sending epoch
// and sends nothing.
TEST_F(Almanac, SendRotationWithoutAlmanacs) {
    g_sdb_AlmPrnQbpSend = 0;
    for (int k = 0; k < 2; k++)
        sdb_alm_qbp_SendNext();
    EXPECT_EQ(g_sdb_AlmPrnQbpSend, 6);
    EXPECT_TRUE(vrtest::bus_drain(kRecPort).empty());
}

}  // namespace
