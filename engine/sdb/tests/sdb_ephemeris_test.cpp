// Subframe intake, the ephemeris record and its acceptance, driven by the
// chip's subframe messages built by the navigation-message encoder from real
// broadcast ephemerides (RINEX 2.10 files of 2005 and 2010): decoded values
// against the file, the store request and the ephemeris messages on a real
// bus, refusals of flagged words, parity errors and inconsistent HOWs, the
// broadcast week resolved against the engine's reference week, and the
// record's words as a golden vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "navmsg_encode.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qpos_kernel.h"
#include "qposlib.h"
#include "rinex_nav.h"
#include "sdb_core.h"
#include "sdb_svconfig.h"
#include "sdb_ephe_standins.h"
#include "sdb_sf.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

using vr_gnss::NavEphParams;
using vr_gnss::RinexEph;
typedef std::vector<uint16_t> Msg;

const uint16_t kRecPort = 20;
vrtest::BusRecorder g_rec;

void record_bus() {
    vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_DATA_CFG, QBPMSG_SDB_EPHEMERIS, QBPMSG_SDB_EPHEMERIS_RAW});
}

std::vector<Msg> drain() { return vrtest::bus_drain(kRecPort); }

// Storage requests count only when they are ephemeris writes (section 5;
// the monitoring record and the read-backs after a time event are others).
std::vector<Msg> only(const std::vector<Msg>& v, uint16_t id) {
    std::vector<Msg> out;
    for (const Msg& m : v)
        if (m[0] == id && (id != QBPMSG_DATA_CFG || (m[3] == 5 && (m[4] & 7) == 1)))
            out.push_back(m);
    return out;
}

// The last removal reason logged for the PRN (0: none since the reset).
uint16_t removal_reason(int prn) {
    return (uint16_t)((g_db_epheErase[sdb_prnByteWord((uint16_t)prn)] >>
                       sdb_prnByteShift((uint16_t)prn)) & 0xFFu);
}

std::string data_path(const char* name) {
    return std::string(VR_SHARED_DIR) + "/data/gnss/" + name;
}

// The engine's time as a device gets it before any satellite: a stamp from
// the chip's real-time clock (week and time of week).
using vr_gnss::SetKnownTime;

class SdbEphemeris : public ::testing::Test {
  protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        record_bus();
        ResetDatabase();
        CF_AL_data.sdb_flags = 0x0F0C;
        g_sdb_EpheIntervalQbpSend = 1;
        g_sdb_UraIndexMax = 14;
        epoch_ = 1000000;
    }
    void TearDown() override { drain(); }

    void ResetDatabase() {
        for (auto& r : Ec) {
            r.w[SDB_EW_PRN] = 0;
            sdb_ephe_RecordInit(&r, 0);
        }
        sdb_accept_Init();
        db_initGeneric();
        std::memset(g_sdb_IcdUraHealthAlert, 0, sizeof g_sdb_IcdUraHealthAlert);
        // Every satellite with configuration code 1, modifier 0, validity 0.
        for (uint16_t prn = 1; prn <= 32; ++prn) {
            db_setSvConfigCode(prn, 1);
            db_setSvConfigCodeModifier(prn, 0);
            db_setSvConfigValidity(prn, 0);
        }
        std::memset(&g_sdb_status, 0xFF, sizeof g_sdb_status);
        g_sdb_ephe_Exist = 0;
        g_sdb_alm_Exist = 0;
        std::memset(MP_QT_data, 0, sizeof MP_QT_data);
    }

    // Puts the PRN on tracker channel 0 with the given tracking state.
    void Track(int prn, uint16_t state = 6) {
        MP_QT_data[4] = (uint16_t)prn;
        MP_QT_data[MP_QT_ENTRY(0) + MP_QT_W_LOSS] = (uint16_t)(state << 8);
    }

    // One subframe message through the database's subframe path; the
    // result of the intake.
    int16_t Feed(int prn, int sf_id, const uint32_t words[10], uint32_t flags, int cn0 = 45) {
        uint16_t msg[VR_SF_MSG_WORDS];
        vr_gnss::BuildSubframeMsg(msg, prn, sf_id, cn0, epoch_, words, flags);
        epoch_ += 6000;
        sdb_msgBuffering(&g_sdb_SfPtrs, msg);
        int16_t r = sdb_subframeBatch(&g_sdb_SfPtrs);
        sdb_resetSubframePtrs(&g_sdb_SfPtrs);
        return r;
    }

    // Subframes 1 to 3 of the frame that starts at tow_s (multiple of 30).
    void Words(const NavEphParams& p, uint32_t frame_s, uint32_t sf[3][10]) {
        for (int k = 0; k < 3; ++k)
            vr_gnss::EncodeSubframeWords(p, k + 1, vr_gnss::TowCountForStart(frame_s + 6 * k),
                                         sf[k]);
    }

    // Feeds a whole frame's ephemeris subframes with the chip's flags.
    void FeedFrame(const NavEphParams& p, uint32_t frame_s, int cn0 = 45) {
        uint32_t sf[3][10];
        Words(p, frame_s, sf);
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(Feed(p.prn, k + 1, sf[k], vr_gnss::ChipWordFlags(sf[k]), cn0), 0);
    }

    SDB_EpheRecord* RecordOf(int prn) {
        for (auto& r : Ec)
            if (r.w[SDB_EW_PRN] == prn)
                return &r;
        return nullptr;
    }

    int32_t epoch_;
};

// Half an LSB of each scale factor (angles in radians).
struct Tol {
    const char* name;
    double eng;
    double rinex;
    double half_lsb;
};

void expect_params(const SDB_EpheDecoded& d, const RinexEph& e, const char* where) {
    const double pi = vr_gnss::kGpsPi;
    const Tol t[] = {
        {"toe", d.toe, e.toe, 8.0},
        {"toc", d.toc, e.toc, 8.0},
        {"e", d.e, e.e, std::ldexp(0.5, -33)},
        {"sqrtA", d.sqrt_a, e.sqrt_a, std::ldexp(0.5, -19)},
        {"i0", d.i0, e.i0, std::ldexp(0.5, -31) * pi},
        {"Omega0", d.omega0, e.omega0, std::ldexp(0.5, -31) * pi},
        {"omega", d.omega, e.omega, std::ldexp(0.5, -31) * pi},
        {"M0", d.m0, e.m0, std::ldexp(0.5, -31) * pi},
        {"OmegaDot", d.omega_dot, e.omega_dot, std::ldexp(0.5, -43) * pi},
        {"deltaN", d.delta_n, e.delta_n, std::ldexp(0.5, -43) * pi},
        {"IDOT", d.idot, e.idot, std::ldexp(0.5, -43) * pi},
        {"af0", d.af0, e.af0, std::ldexp(0.5, -31)},
        {"af1", d.af1, e.af1, std::ldexp(0.5, -43)},
        {"af2", d.af2, e.af2, std::ldexp(0.5, -55)},
        {"TGD", d.tgd, e.tgd, std::ldexp(0.5, -31)},
        {"Crs", d.crs, e.crs, std::ldexp(0.5, -5)},
        {"Crc", d.crc, e.crc, std::ldexp(0.5, -5)},
        {"Cuc", d.cuc, e.cuc, std::ldexp(0.5, -29)},
        {"Cus", d.cus, e.cus, std::ldexp(0.5, -29)},
        {"Cic", d.cic, e.cic, std::ldexp(0.5, -29)},
        {"Cis", d.cis, e.cis, std::ldexp(0.5, -29)},
    };
    for (const Tol& x : t)
        EXPECT_LE(std::fabs(x.eng - x.rinex), x.half_lsb)
            << where << " PRN " << e.prn << " " << x.name << " " << x.eng << " vs " << x.rinex;
    EXPECT_EQ(d.iodc, (uint16_t)std::lround(e.iodc)) << where << " PRN " << e.prn;
    EXPECT_EQ(d.iode & 0xFF, (uint16_t)std::lround(e.iode)) << where << " PRN " << e.prn;
    EXPECT_EQ(d.iode >> 8, (uint16_t)std::lround(e.iode)) << where << " PRN " << e.prn;
    EXPECT_EQ(d.health, (uint16_t)std::lround(e.health)) << where;
    EXPECT_EQ(d.week_toe, (uint16_t)std::lround(e.week)) << where << " PRN " << e.prn;
}

// The decoded ephemeris message 0x0208 read back.
SDB_EpheDecoded from_0208(const Msg& m) {
    SDB_EpheDecoded d;
    std::memset(&d, 0, sizeof d);
    d.prn = (int16_t)m[3];
    d.health = m[4];
    d.week_toe = m[5];
    d.toe = qbp_get32(m.data(), 6);
    double* a[] = {&d.e, &d.i0, &d.omega_dot, &d.sqrt_a, &d.omega0, &d.omega,
                   &d.m0, &d.af0, &d.af1, &d.af2, &d.tgd, &d.delta_n};
    for (int k = 0; k < 12; ++k)
        *a[k] = QPOSLIB_DBL_qbp2dbl(m.data() + 8 + 3 * k);
    d.iodc = m[44];
    d.week_toc = m[45];
    d.toc = qbp_get32(m.data(), 50);
    double* b[] = {&d.crs, &d.crc, &d.cus, &d.cuc, &d.cis, &d.cic, &d.idot};
    for (int k = 0; k < 7; ++k)
        *b[k] = QPOSLIB_DBL_qbp2dbl(m.data() + 52 + 3 * k);
    return d;
}

struct FileCase {
    const char* file;
    int records;
};

class SdbRinexFile : public SdbEphemeris, public ::testing::WithParamInterface<FileCase> {};

// Every record of the file: its three subframes from the encoder are
// accepted (or refused as unhealthy), the record is queued and sent for
// storage, and the decoded form and both bus messages carry the file's
// values within half an LSB, the week of toe resolved to the file's week.
TEST_P(SdbRinexFile, EveryEphemerisAcceptedAndPublished) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    ASSERT_TRUE(vr_gnss::ReadRinexNav(data_path(GetParam().file), &nav, &why)) << why;
    ASSERT_EQ((int)nav.eph.size(), GetParam().records);
    int accepted = 0, unhealthy = 0;
    for (const RinexEph& e : nav.eph) {
        ResetDatabase();
        drain();
        NavEphParams p = vr_gnss::ParamsFromRinex(e);
        // The receiver reads the frame 60 s after toe (wrapping in the week).
        uint32_t tow_s = ((uint32_t)std::lround(e.toe) + 60u) % 604800u;
        uint32_t frame_s = tow_s / 30u * 30u;
        uint16_t week = (uint16_t)std::lround(e.week);
        if (tow_s < 60u)
            ++week;
        SetKnownTime(week, tow_s * 1000u, epoch_);
        ASSERT_EQ(UD_TM_data.current.week, week);
        Track(e.prn);
        FeedFrame(p, frame_s);
        SDB_EpheRecord* r = RecordOf(e.prn);
        auto bus = drain();
        auto stores = only(bus, QBPMSG_DATA_CFG);
        if (e.health != 0) {
            ++unhealthy;
            EXPECT_EQ(r, nullptr) << "unhealthy PRN " << e.prn << " kept";
            EXPECT_TRUE(stores.empty());
            EXPECT_EQ(removal_reason(e.prn), 25) << "PRN " << e.prn;
            continue;
        }
        ASSERT_NE(r, nullptr) << "PRN " << e.prn;
        ASSERT_EQ(r->w[SDB_EW_N1] & 0x3FF, 0) << "PRN " << e.prn;
        ASSERT_EQ(r->w[SDB_EW_N2] | r->w[SDB_EW_N3], 0);
        ++accepted;
        // Store request: section 5, write with reply, the PRN, the record.
        ASSERT_EQ(stores.size(), 1u) << "PRN " << e.prn;
        const Msg& s = stores[0];
        EXPECT_EQ(s.size(), 64u);
        EXPECT_EQ(s[1] & 0x1F, 3);
        EXPECT_EQ(s[2], 61);
        EXPECT_EQ(s[3], 5);
        EXPECT_EQ(s[4], 0x1101);
        EXPECT_EQ(s[5], e.prn);
        EXPECT_TRUE(r->w[SDB_EW_IOD] & SDB_IOD_QUEUED);
        for (int k = 0; k < SDB_EPHE_WORDS; ++k)
            ASSERT_EQ(s[6 + k], r->w[k]) << "record word " << k;
        EXPECT_EQ(g_sdb_status.iod[e.prn - 1], (uint16_t)std::lround(e.iode));
        EXPECT_EQ(g_sdb_EpheStoreBufferFree, 0);

        SDB_EpheDecoded d;
        ASSERT_EQ(db_getEphe(&d, (uint16_t)e.prn, nullptr, 3, 0), 0);
        expect_params(d, e, "decoded form");
        EXPECT_EQ(d.ura, p.ura);
        if (e.toc == e.toe) {
            EXPECT_EQ(d.week_toc, d.week_toe);
        }
        g_sdb_EphePrnQbpSend = (uint16_t)e.prn;
        g_sdb_EpheIntervalQbpSendCounter = 0;
        sdb_ephe_qbp_SendNext();
        auto pub = drain();
        auto eph = only(pub, QBPMSG_SDB_EPHEMERIS);
        auto raw = only(pub, QBPMSG_SDB_EPHEMERIS_RAW);
        ASSERT_EQ(eph.size(), 1u);
        ASSERT_EQ(raw.size(), 1u);
        EXPECT_EQ(eph[0].size(), 86u);
        EXPECT_EQ(raw[0].size(), 72u);
        EXPECT_EQ(raw[0][3], e.prn);
        EXPECT_EQ(qbp_get32(raw[0].data(), 8), 1u << (e.prn - 1));
        // The rebuilt words carry the broadcast data bits (HOW and parity
        // aside; data bits 23-24 of the last words are 0).
        uint32_t sf[3][10];
        Words(p, frame_s, sf);
        for (int s3 = 0; s3 < 3; ++s3)
            for (int k = 0; k < 10; ++k) {
                if (k == 1)
                    continue;
                uint32_t mask = k == 9 ? 0x3FFFFF00u : 0x3FFFFFC0u;
                if (s3 == 0 && k == 2)
                    mask &= ~(3u << 18);   // L2 code field rebuilt as 01
                EXPECT_EQ(qbp_get32(raw[0].data(), (size_t)(12 + 20 * s3 + 2 * k)) & mask,
                          sf[s3][k] & mask)
                    << "PRN " << e.prn << " subframe " << s3 + 1 << " word " << k + 1;
            }
        // The message carries the decoded form's values, doubles in the
        // bus's 3-word form.
        SDB_EpheDecoded m = from_0208(eph[0]);
        EXPECT_EQ(m.prn, e.prn);
        EXPECT_EQ(m.health, d.health);
        EXPECT_EQ(m.week_toe, d.week_toe);
        EXPECT_EQ(m.week_toc, d.week_toc);
        EXPECT_EQ(m.iodc, d.iodc);
        EXPECT_EQ(m.toe, d.toe);
        EXPECT_EQ(m.toc, d.toc);
        EXPECT_EQ(eph[0][48], SvAccuracyMax[p.ura]);
        EXPECT_EQ(eph[0][46], d.fit_s);
        auto qbp = [](double v) {
            uint16_t w[3];
            QPOSLIB_DBL_dbl2qbp(w, v);
            return QPOSLIB_DBL_qbp2dbl(w);
        };
        const double pairs[][2] = {
            {m.e, d.e},         {m.i0, d.i0},         {m.omega_dot, d.omega_dot},
            {m.sqrt_a, d.sqrt_a}, {m.omega0, d.omega0}, {m.omega, d.omega},
            {m.m0, d.m0},       {m.af0, d.af0},       {m.af1, d.af1},
            {m.af2, d.af2},     {m.tgd, d.tgd},       {m.delta_n, d.delta_n},
            {m.crs, d.crs},     {m.crc, d.crc},       {m.cus, d.cus},
            {m.cuc, d.cuc},     {m.cis, d.cis},       {m.cic, d.cic},
            {m.idot, d.idot}};
        for (const auto& pr : pairs)
            EXPECT_EQ(pr[0], qbp(pr[1])) << "PRN " << e.prn;
    }
    EXPECT_EQ(accepted + unhealthy, GetParam().records);
    EXPECT_GT(accepted, 0);
    std::printf("%s: %d accepted, %d refused as unhealthy\n", GetParam().file, accepted,
                unhealthy);
}

INSTANTIATE_TEST_SUITE_P(RealData, SdbRinexFile,
                         ::testing::Values(FileCase{"07590920.05n", 162},
                                           FileCase{"brdc1820.10n", 421}));

NavEphParams first_2010(RinexEph* out = nullptr) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexNav(data_path("brdc1820.10n"), &nav, &why)) << why;
    for (const RinexEph& e : nav.eph)
        if (e.health == 0) {
            if (out)
                *out = e;
            return vr_gnss::ParamsFromRinex(e);
        }
    return NavEphParams();
}

// Refusal codes of the intake: each case corrupts or flags words of one
// subframe or changes its reception; corrupted words carry the chip's
// parity-failure flag 7 worked out from the word's own parity.
struct RefuseCase {
    const char* what;
    int sf;               // 1..3
    std::vector<int> corrupt;   // words whose data bit 5 is flipped
    int cn0;
    uint16_t state;
    int16_t expect;
    bool frame_start = false;   // a subframe 1 that reaches the frame start
};

class SdbRefusal : public SdbEphemeris, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(SdbRefusal, RefusedWithItsCode) {
    const RefuseCase& c = GetParam();
    RinexEph e;
    NavEphParams p = first_2010(&e);
    uint32_t tow = (uint32_t)e.toe + 60;
    SetKnownTime((uint16_t)e.week, tow * 1000u, epoch_);
    Track(p.prn, c.state);
    drain();   // the time event's flash read-backs
    uint32_t sf[3][10];
    Words(p, tow / 30 * 30, sf);
    uint32_t* w = sf[c.sf - 1];
    for (int n : c.corrupt)
        w[n - 1] ^= 1u << 25;
    uint32_t flags = vr_gnss::ChipWordFlags(w);
    for (int n : c.corrupt)
        ASSERT_EQ((flags >> (3 * (n - 1))) & 7u, 7u) << "parity must fail in word " << n;
    EXPECT_EQ(Feed(p.prn, c.sf, w, flags, c.cn0), c.expect) << c.what;
    // Nothing on the bus but, at a frame start, the monitoring record's
    // store (section 19, write, 44 words).
    auto bus = drain();
    size_t rtm = 0;
    for (const Msg& m : bus)
        if (m[0] == QBPMSG_DATA_CFG && m.size() == 44u && m[3] == 19 && m[4] == 0x1001)
            ++rtm;
    EXPECT_EQ(rtm, c.frame_start ? 1u : 0u) << c.what;
    EXPECT_EQ(bus.size(), rtm) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SdbRefusal,
    ::testing::Values(
        RefuseCase{"not tracked (state 5)", 1, {}, 45, 5, -3},
        RefuseCase{"signal 4 dB-Hz", 1, {}, 4, 6, -4},
        RefuseCase{"4 flagged at 19 dB-Hz", 2, {4, 5, 6, 7}, 19, 6, -5},
        RefuseCase{"6 flagged at 32 dB-Hz", 2, {4, 5, 6, 7, 8, 9}, 32, 6, -6},
        RefuseCase{"HOW parity", 1, {2}, 45, 6, -7},
        RefuseCase{"SF1 word 3 parity", 1, {3}, 45, 6, -10, true},
        RefuseCase{"SF1 word 8 parity", 1, {8}, 45, 6, -11, true},
        RefuseCase{"SF2 word 3 parity", 2, {3}, 45, 6, -13},
        RefuseCase{"SF2 word 10 parity", 2, {10}, 45, 6, -14},
        RefuseCase{"SF3 word 10 parity", 3, {10}, 45, 6, -16},
        RefuseCase{"SF3 word 4 parity", 3, {4}, 45, 6, -17},
        // Passing cases: the same flags with enough signal.
        RefuseCase{"4 flagged at 20 dB-Hz pass", 2, {4, 5, 6, 7}, 20, 6, 0},
        RefuseCase{"6 flagged at 35 dB-Hz pass", 2, {4, 5, 6, 7, 8, 9}, 35, 6, 0},
        RefuseCase{"tracking state 7 passes", 1, {}, 45, 7, 0, true}));

TEST_F(SdbEphemeris, RefusalsOfPrnChannelFillerAndReferences) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    uint32_t tow = (uint32_t)e.toe + 60;
    SetKnownTime((uint16_t)e.week, tow * 1000u, epoch_);
    uint32_t sf[3][10];
    Words(p, tow / 30 * 30, sf);
    // Not on a tracker channel.
    EXPECT_EQ(Feed(p.prn, 1, sf[0], 0), -2);
    Track(p.prn);
    // PRN outside 1..32 through the programming interface.
    SDB_SF_input in;
    std::memset(&in, 0, sizeof in);
    in.prn = 33;
    in.sf_id = 1;
    in.words = sf[0];
    EXPECT_EQ(sdb_Subframe(&in), -1);
    // Filler in words 3 to 10 (any page id in word 3); one word different
    // passes.
    uint32_t fill[10];
    std::memcpy(fill, sf[0], sizeof fill);
    for (int k = 2; k < 10; ++k)
        fill[k] = 0xAAAAAAu << 6;
    fill[2] = (0x3F0000u | 0xAAAAu) << 6;
    EXPECT_EQ(Feed(p.prn, 1, fill, 0), -8);
    fill[5] = 0xAAAAABu << 6;
    EXPECT_NE(Feed(p.prn, 1, fill, 0), -8);
    // toc and toe above 37799.
    NavEphParams q = p;
    q.toc = 37800 * 16.0;
    q.toe = 37800 * 16.0;
    uint32_t bad[3][10];
    Words(q, tow / 30 * 30, bad);
    EXPECT_EQ(Feed(p.prn, 1, bad[0], 0), -12);
    EXPECT_EQ(Feed(p.prn, 2, bad[1], 0), -15);
    // Broadcast ephemeris input disabled: 0, no record, no alert reading.
    CF_AL_data.sdb_flags = (uint16_t)(CF_AL_data.sdb_flags & ~0x800u);
    std::memset(g_sdb_IcdUraHealthAlert, 0, sizeof g_sdb_IcdUraHealthAlert);
    EXPECT_EQ(Feed(p.prn, 1, sf[0], 0), 0);
    EXPECT_EQ(RecordOf(p.prn), nullptr);
    EXPECT_EQ(g_sdb_IcdUraHealthAlert[4 + p.prn] & 0x000F, 0);
    CF_AL_data.sdb_flags |= 0x800;
    EXPECT_EQ(Feed(p.prn, 1, sf[0], 0), 0);
    EXPECT_NE(RecordOf(p.prn), nullptr);
    EXPECT_EQ(g_sdb_IcdUraHealthAlert[4 + p.prn] & 0x000F, 1);
    // Invalid subframe ids: -9 the first time, -18 repeated.
    EXPECT_EQ(Feed(p.prn, 6, sf[0], 0), -9);
    EXPECT_EQ(Feed(p.prn, 6, sf[0], 0), -18);
    EXPECT_EQ(Feed(p.prn, 0, sf[0], 0), -9);
}

// The HOW's TOW count and reported subframe id disagree: the time nibble of
// the satellite's real-time word takes the inconsistent state; TOW count 0
// implies subframe 5; a count of 100800 is inconsistent whatever the id.
TEST_F(SdbEphemeris, InconsistentHowMarksTheTimeNibble) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    SetKnownTime((uint16_t)e.week, ((uint32_t)e.toe + 60) * 1000u, epoch_);
    Track(p.prn);
    struct C {
        uint32_t count;
        int id;
        bool inconsistent;
    } cases[] = {{1, 1, false}, {1, 2, true}, {0, 5, false}, {0, 1, true},
                 {100800, 1, true}, {3, 3, false}};
    for (const C& c : cases) {
        std::memset(g_sdb_IcdUraHealthAlert, 0, sizeof g_sdb_IcdUraHealthAlert);
        uint32_t w[10];
        vr_gnss::EncodeSubframeWords(p, c.id, c.count, w);
        uint32_t d[10];
        for (int k = 0; k < 10; ++k)
            d[k] = (w[k] >> 6) & 0xFFFFFF;
        d[1] = (d[1] & 0x7F) | ((c.count & 0x1FFFF) << 7);
        vr_gnss::WordsFromData(d, w);
        Feed(p.prn, c.id, w, 0);
        uint16_t rt = g_sdb_IcdUraHealthAlert[4 + p.prn];
        EXPECT_EQ((rt >> 12) & 7, 1) << c.count;
        EXPECT_EQ(((rt >> 15) & 1) != 0, c.inconsistent) << "count " << c.count << " id " << c.id;
        uint32_t changed = qbp_get32(g_sdb_IcdUraHealthAlert, 2);
        EXPECT_EQ(changed, 1u << (p.prn - 1));
    }
}

// A subframe 1 with word 7 flagged fills every other part; the record is
// complete (and accepted) only when a clean subframe 1 brings word 7.
TEST_F(SdbEphemeris, FlaggedWordStaysMissingUntilACleanRepeat) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    uint32_t tow = (uint32_t)e.toe + 60;
    SetKnownTime((uint16_t)e.week, tow * 1000u, epoch_);
    Track(p.prn);
    uint32_t sf[3][10];
    Words(p, tow / 30 * 30, sf);
    uint32_t w7[10];
    std::memcpy(w7, sf[0], sizeof w7);
    w7[6] ^= 1u << 20;
    EXPECT_EQ(Feed(p.prn, 1, w7, vr_gnss::ChipWordFlags(w7)), 0);
    EXPECT_EQ(Feed(p.prn, 2, sf[1], 0), 0);
    EXPECT_EQ(Feed(p.prn, 3, sf[2], 0), 0);
    SDB_EpheRecord* r = RecordOf(p.prn);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->w[SDB_EW_N3], 0x0040 | 0x0080);
    EXPECT_TRUE(only(drain(), QBPMSG_DATA_CFG).empty());
    EXPECT_EQ(Feed(p.prn, 1, sf[0], 0), 0);
    EXPECT_EQ(r->w[SDB_EW_N3], 0);
    EXPECT_EQ(only(drain(), QBPMSG_DATA_CFG).size(), 1u);
    // Every part present now: a repeat of subframe 1 changes nothing.
    uint16_t before[SDB_EPHE_WORDS];
    std::memcpy(before, r->w, sizeof before);
    SDB_SF_input in;
    std::memset(&in, 0, sizeof in);
    in.prn = (uint16_t)p.prn;
    in.sf_id = 1;
    in.words = sf[0];
    in.signal = 10;
    in.control = 1;
    EXPECT_EQ(sdb_ephe_Encode(1, r, &in), 0);
    EXPECT_EQ(std::memcmp(before, r->w, sizeof before), 0);
}

// Real-time counters: two unhealthy subframes 1 confirm the satellite
// unhealthy (integrity class 1, then 0 with the almanac removed), its
// subframes 4 and 5 are then refused; two alert flags confirm the alert and
// the decoded ephemeris is refused with -2.
TEST_F(SdbEphemeris, RealTimeHealthAndAlert) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    uint32_t tow = (uint32_t)e.toe + 60;
    SetKnownTime((uint16_t)e.week, tow * 1000u, epoch_);
    Track(p.prn);
    FeedFrame(p, tow / 30 * 30);
    SDB_EpheDecoded d;
    ASSERT_EQ(db_getEphe(&d, (uint16_t)p.prn, nullptr, 3, 0), 0);
    EXPECT_EQ(sdb_GetHealthRealtime((uint16_t)p.prn), 1);   // one healthy reading
    uint32_t w[10];
    vr_gnss::EncodeSubframeWords(p, 1, vr_gnss::TowCountForStart(tow / 30 * 30 + 30), w);
    Feed(p.prn, 1, w, 0);
    EXPECT_EQ(sdb_GetHealthRealtime((uint16_t)p.prn), 0);
    EXPECT_EQ(standin_health_status[p.prn], 4);
    NavEphParams u = p;
    u.health = 0x3F;
    Ac[p.prn - 1].w[0] = 0;
    for (int k = 0; k < 2; ++k) {
        vr_gnss::EncodeSubframeWords(u, 1, vr_gnss::TowCountForStart(tow / 30 * 30 + 60 + 30 * k), w);
        Feed(p.prn, 1, w, 0);
        EXPECT_EQ(standin_health_status[p.prn], k == 0 ? 1 : 0);
        EXPECT_EQ(Ac[p.prn - 1].w[0], k == 0 ? 0 : 0xFFFF);
    }
    EXPECT_EQ(sdb_GetHealthRealtime((uint16_t)p.prn), -1);
    uint32_t d4[10];
    d4[0] = 0x8B0000;
    d4[1] = (4u << 7) | (4u << 2);
    d4[2] = (1u << 22) | (57u << 16) | 0x1234u;
    for (int k = 3; k < 10; ++k)
        d4[k] = 0x200000u + (uint32_t)k;
    vr_gnss::WordsFromData(d4, w);
    EXPECT_EQ(Feed(p.prn, 4, w, 0), -20);

    NavEphParams a = p;
    a.alert = true;
    EXPECT_EQ(sdb_GetAlertRealtime((uint16_t)p.prn), 0);
    for (int k = 0; k < 2; ++k) {
        vr_gnss::EncodeSubframeWords(a, 2, vr_gnss::TowCountForStart(tow / 30 * 30 + 156 + 30 * k), w);
        Feed(p.prn, 2, w, 0);
    }
    EXPECT_EQ(sdb_GetAlertRealtime((uint16_t)p.prn), -1);
    EXPECT_EQ(db_getEphe(&d, (uint16_t)p.prn, nullptr, 3, 0), -2);
    g_sdb_UraIndexMax = 14;
}

// The legacy-format flag drops for good with the first message carrying the
// new-format marker; the filler patterns are numbered 1 to 4.
TEST_F(SdbEphemeris, LegacyFlagAndFillerPatterns) {
    uint32_t w[10] = {0};
    uint16_t msg[VR_SF_MSG_WORDS];
    EXPECT_EQ(g_sdb_LegacySubframeMessages, 1);
    vr_gnss::BuildSubframeMsg(msg, 1, 1, 40, 0, w, 0, false);
    sdb_msgBuffering(&g_sdb_SfPtrs, msg);
    EXPECT_EQ(g_sdb_LegacySubframeMessages, 1);
    EXPECT_EQ(g_sdb_SfPtrs.count, 1);
    vr_gnss::BuildSubframeMsg(msg, 1, 1, 40, 0, w, 0, true);
    sdb_msgBuffering(&g_sdb_SfPtrs, msg);
    EXPECT_EQ(g_sdb_LegacySubframeMessages, 0);
    vr_gnss::BuildSubframeMsg(msg, 1, 1, 40, 0, w, 0, false);
    sdb_msgBuffering(&g_sdb_SfPtrs, msg);
    EXPECT_EQ(g_sdb_LegacySubframeMessages, 0);
    for (int k = 0; k < 20; ++k)
        sdb_msgBuffering(&g_sdb_SfPtrs, msg);
    EXPECT_EQ(g_sdb_SfPtrs.count, 16);
    sdb_resetSubframePtrs(&g_sdb_SfPtrs);
    EXPECT_EQ(g_sdb_SfPtrs.count, 0);
    EXPECT_EQ(sdb_subframeBatch(&g_sdb_SfPtrs), -1);
    const uint32_t pats[4] = {0xAAAAAA, 0x555555, 0xFFFFFF, 0x000000};
    for (int p = 0; p < 4; ++p) {
        for (int k = 2; k < 10; ++k)
            w[k] = pats[p] << 6;
        w[2] = (((pats[p] & 0xFFFF) | 0x7F0000u)) << 6;   // data and page ids differ
        EXPECT_EQ(sdb_CheckDefaultNavMsg(w), p + 1);
    }
    w[9] ^= 1u << 6;
    EXPECT_EQ(sdb_CheckDefaultNavMsg(w), 0);
}

// Page 25 of subframe 5 (SV id 51): the transmitter's almanac reference
// (WNa, toa) is kept, and its own almanac record with the same toa and an
// unknown week gets the week within 128 of the current week.
TEST_F(SdbEphemeris, AlmanacReferenceWeekCompletion) {
    struct C {
        uint16_t week;       // current
        uint16_t toa_rec;    // toa of the stored record
        uint16_t state;      // week state of the stored record
        uint16_t expect_week;
        uint16_t expect_state;
    } cases[] = {{1590, 0x90, 0x0000, 1590, 0x22},   // WNa 54 -> 1590
                 {1650, 0x90, 0x0000, 1590, 0x22},   // 1590 within 128 of 1650
                 {1720, 0x90, 0x0000, 1846, 0x22},   // 1590 is 130 away: 1846
                 {1590, 0x91, 0x0000, 0, 0},        // other toa: untouched
                 {1590, 0x90, 0x0020, 0, 0x20}};    // week known: untouched
    for (const C& c : cases) {
        ResetDatabase();
        SetKnownTime(c.week, 100000000u, epoch_);
        const int prn = 7;
        Track(prn);
        std::memset(&Ac[prn - 1], 0, sizeof Ac[prn - 1]);
        Ac[prn - 1].w[3] = c.toa_rec;
        Ac[prn - 1].w[5] = c.state;
        uint32_t d[10];
        d[0] = 0x8B0000;
        d[1] = (5u << 7) | (5u << 2);                    // TOW count 5: subframe 5
        d[2] = (1u << 22) | (51u << 16) | (0x90u << 8) | (1590u & 0xFF);
        for (int k = 3; k < 10; ++k)
            d[k] = 0x123456u + (uint32_t)k;
        uint32_t w[10];
        vr_gnss::WordsFromData(d, w);
        EXPECT_EQ(Feed(prn, 5, w, 0), 0);
        // A record completed from the pair is stored, which uses the pair up.
        EXPECT_EQ(g_sdb_AlmanacWeekToa[prn], c.expect_state == 0x22 ? 0xFFFFu : (54u << 8) | 0x90u);
        EXPECT_EQ(Ac[prn - 1].w[2] & 0x0FFF, c.expect_week) << c.week;
        EXPECT_EQ(Ac[prn - 1].w[5] & 0x3F, c.expect_state) << c.week;
    }
}

// The broadcast 10-bit week is resolved to the 1024-week cycle nearest the
// engine's reference week; without any reference, weeks 2048-3071.
TEST_F(SdbEphemeris, BroadcastWeekNearestTheReferenceWeek) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    Track(p.prn);
    struct C {
        int reference;      // -1: no time at all
        int week;           // full week broadcast (10 bits sent)
        int expect;
    } cases[] = {{1316, 1316, 1316}, {1590, 1590, 1590}, {1590, 1589, 1589},
                 {-1, 2400, 2400},   {-1, 2100, 2100},   {2450, 2400, 2400},
                 {2100, 2047, 2047}};
    for (const C& c : cases) {
        ResetDatabase();
        Track(p.prn);
        if (c.reference >= 0)
            SetKnownTime((uint16_t)c.reference, 100000000u, epoch_);
        else
            UD_TM_Init();
        NavEphParams q = p;
        q.week10 = c.week & 1023;
        uint32_t w[10];
        vr_gnss::EncodeSubframeWords(q, 1, 1, w);
        Feed(p.prn, 1, w, 0);
        EXPECT_EQ(g_sdb_WeekCandidate, c.expect) << "reference " << c.reference;
    }
}

// With no time at all, the first readings of a week reach time keeping at
// once; the fifth equal reading sets it with time quality 4.
TEST_F(SdbEphemeris, WeekOfferedToTimeKeeping) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    UD_TM_Init();
    Track(p.prn);
    p.week10 = 2400 & 1023;
    for (int k = 0; k < 2; ++k) {
        uint32_t w[10];
        vr_gnss::EncodeSubframeWords(p, 1, 1 + 5 * k, w);
        Feed(p.prn, 1, w, 0);
        Feed(p.prn, 4, w, 0);
    }
    EXPECT_EQ(UD_TM_data.current.week, 2400);
}

// TOW confirmation: two HOWs of one satellite consistent with the time
// between them confirm the TOW (paired with the held week); a gap of 600 s
// restarts the tracker, 594 s still confirms.
TEST_F(SdbEphemeris, TowConfirmedByConsistentHows) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    auto how = [&](uint32_t count, int id) {
        uint32_t w[10];
        vr_gnss::EncodeSubframeWords(p, id, count, w);
        return std::vector<uint32_t>(w, w + 10);
    };
    const int32_t e0 = 500000;
    UD_TM_data.current.epoch_ms = e0;
    db_setWeekBrdc(1590, e0, 1, 1);
    uint16_t wk = 0;
    uint32_t tow = 0;
    EXPECT_EQ(db_getWeekTowBrdc(&wk, &tow), -1);   // no TOW yet
    auto h1 = how(60001, 1);
    auto h2 = how(60002, 2);
    EXPECT_EQ(sdb_TowConfirm(3, 0, h1.data(), e0), 0);
    EXPECT_EQ(sdb_TowConfirm(3, 0, h2.data(), e0 + 6000), 0);
    ASSERT_EQ(db_getWeekTowBrdc(&wk, &tow), 0);
    EXPECT_EQ(wk, 1590);
    EXPECT_EQ(tow, 60002u * 6000u);
    // 600 s later (m = 100): restarted, nothing confirmed.
    sdb_TimeForget();
    db_setWeekBrdc(1590, e0, 1, 1);
    auto h3 = how(60102, 2);
    EXPECT_EQ(sdb_TowConfirm(3, 0, h3.data(), e0 + 606000), -2);
    EXPECT_EQ(db_getWeekTowBrdc(&wk, &tow), -1);
    // 594 s later with consistent data: confirmed.
    auto h4 = how(60201, 1);
    EXPECT_EQ(sdb_TowConfirm(3, 0, h4.data(), e0 + 606000 + 594000), 0);
    UD_TM_data.current.epoch_ms = e0 + 606000 + 594000;
    ASSERT_EQ(db_getWeekTowBrdc(&wk, &tow), 0);
    EXPECT_EQ(tow, 60201u * 6000u);
    // Not positive elapsed time: restarted.
    EXPECT_EQ(sdb_TowConfirm(3, 0, h4.data(), e0), -2);
    EXPECT_EQ(sdb_TowConfirm(0, 0, h4.data(), e0), -1);
}

// A TOW early in the week after a held TOW late in the week (at least 12 s
// larger) raises the held week before the pair is formed.
TEST_F(SdbEphemeris, WeekRolloverOfTheHeldTow) {
    const int32_t e0 = 800000;
    UD_TM_data.current.epoch_ms = e0;
    db_setWeekBrdc(1590, e0, 1, 1);
    db_setTowBrdc(604794000u, e0, 1);
    uint16_t wk = 0;
    uint32_t tow = 0;
    ASSERT_EQ(db_getWeekTowBrdc(&wk, &tow), 0);
    EXPECT_EQ(wk, 1590);
    db_setTowBrdc(0u, e0 + 6000, 1);
    ASSERT_EQ(db_getWeekTowBrdc(&wk, &tow), 0);
    EXPECT_EQ(wk, 1591);
    EXPECT_EQ(tow, 0u);
    // More than 60 s from the pair's epoch: forgotten.
    UD_TM_data.current.epoch_ms = e0 + 6000 + 60001;
    EXPECT_EQ(db_getWeekTowBrdc(&wk, &tow), -1);
}

// Week of toe at the week's ends (fit 4 hours: h = 7200 s). A toe that the
// week puts outside the fit interval leaves no usable ephemeris: the record
// is removed as outside its fit with nothing usable (23).
TEST_F(SdbEphemeris, WeekOfToeAtTheWeekEnds) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    p.fit_flag = 0;
    struct C {
        uint32_t tow_s;
        double toe;
        int dweek;
        bool usable;
    } cases[] = {{10, 37799 * 16.0, -1, true},     {302400, 37799 * 16.0, 0, false},
                 {604700, 0.0, +1, true},          {302400, 0.0, 0, false},
                 {7300, 37799 * 16.0, 0, false},   {302400, 302400.0, 0, true},
                 {7100, 0.0, 0, true}};
    for (const C& c : cases) {
        ResetDatabase();
        SetKnownTime(1590, c.tow_s * 1000u, epoch_);
        Track(p.prn);
        NavEphParams q = p;
        q.toe = c.toe;
        q.toc = c.toe;
        FeedFrame(q, c.tow_s / 30 * 30);
        SDB_EpheRecord* r = RecordOf(p.prn);
        if (!c.usable) {
            EXPECT_EQ(r, nullptr) << c.tow_s << " " << c.toe;
            EXPECT_EQ(removal_reason(p.prn), 23) << c.tow_s << " " << c.toe;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.tow_s << " " << c.toe;
        EXPECT_EQ(r->w[SDB_EW_WEEK_TOE], 1590 + c.dweek) << c.tow_s << " " << c.toe;
        EXPECT_EQ(r->w[SDB_EW_WEEK_TOC], 1590 + c.dweek);
        EXPECT_EQ(sdb_rec_get32(r, SDB_EW_FIT), 4u * 3600u);
    }
}

// Rebuilt HOW at the last millisecond of the week: frame count wraps.
TEST_F(SdbEphemeris, RebuiltHowWrapsAtTheWeekEnd) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    uint32_t tow = (uint32_t)e.toe + 60;
    SetKnownTime((uint16_t)e.week, tow * 1000u, epoch_);
    Track(p.prn);
    FeedFrame(p, tow / 30 * 30);
    SDB_EpheRecord* r = RecordOf(p.prn);
    ASSERT_NE(r, nullptr);
    UD_TM_data.current.tow_ms = 604799999u;
    uint32_t w[10];
    ASSERT_EQ(sdb_ephe_Decode_SF1(w, r), 0);
    EXPECT_EQ(sdb_bits(w[1], 13, 17), 1u);
    EXPECT_EQ(sdb_bits(w[1], 8, 3), 1u);
    UD_TM_data.current.tow_ms = 12000u;   // remainder 12000 > 11999 for subframe 2
    ASSERT_EQ(sdb_ephe_Decode_SF2(w, r), 0);
    EXPECT_EQ(sdb_bits(w[1], 13, 17), 7u);
}

// A record whose weeks are not derived yet does not decode.
TEST_F(SdbEphemeris, UnderivedWeeksDoNotDecode) {
    SDB_EpheRecord r;
    sdb_ephe_RecordInit(&r, 0);
    r.w[SDB_EW_N1] = SDB_N1_WEEKS;
    r.w[SDB_EW_N2] = 0;
    r.w[SDB_EW_N3] = 0;
    uint32_t w[10];
    EXPECT_EQ(sdb_ephe_Decode_SF1(w, &r), -1);
    EXPECT_EQ(sdb_ephe_Decode_SF2(w, &r), -1);
    EXPECT_EQ(sdb_ephe_Decode_SF3(w, &r), -1);
}

// Position comparison thresholds of previous against new ephemeris (type
// 0): 20 m now, 40 m within two hours, 150 m beyond; clocks 2e-8 s.
TEST_F(SdbEphemeris, PreviousAgainstNewThresholds) {
    SetKnownTime(1590, 345600000u, epoch_);
    standin_t0_s = 345600;
    SDB_EpheDecoded a, b;
    std::memset(&a, 0, sizeof a);
    std::memset(&b, 0, sizeof b);
    a.prn = b.prn = 3;
    // Difference: 15 m now, +10 m per hour -> 35 m at 2 h, 55 m at 4 h.
    b.crs = 15.0;
    b.crc = 10.0;
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 0, 0), 0);
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 7200, 0), 0);
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 14400, 0), 0);
    b.crc = 26.25;   // 120 m at 4 h
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 14400, 0), 0);
    b.crs = 25.0;
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 0, 0), -1);
    b.crs = 15.0;
    b.crc = 15.0;   // 45 m at 2 h
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 7200, 0), -1);
    b.crc = 0.0;
    b.af0 = 3e-8;
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 0, 0), -1);
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 0, 1), 0);
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 0, 9), -3);
    b.e = -1.0;   // orbit fails
    EXPECT_EQ(sdb_AERangeCheck(&a, &b, 0, 0), -2);
    // Failures -2 and -3 OR to -1: an inconsistency.
    EXPECT_EQ((int16_t)((uint16_t)-2 | (uint16_t)-3), -1);
}

// Publication: with the send interval 0 no 0x0208 goes out, but the empty
// 0x0217 does while no satellite has an ephemeris.
TEST_F(SdbEphemeris, EmptyRawMessageWithoutEphemeris) {
    g_sdb_EpheIntervalQbpSend = 0;
    g_sdb_alm_Exist = 0x5;
    sdb_ephe_qbp_SendNext();
    auto bus = drain();
    ASSERT_EQ(bus.size(), 1u);
    EXPECT_EQ(bus[0][0], QBPMSG_SDB_EPHEMERIS_RAW);
    EXPECT_EQ(bus[0][3], 0);
    EXPECT_EQ(qbp_get32(bus[0].data(), 8), 0u);
    EXPECT_EQ(qbp_get32(bus[0].data(), 10), 0x5u);
    g_sdb_ephe_Exist = 1;
    sdb_ephe_qbp_SendNext();
    EXPECT_TRUE(drain().empty());
}

// Flash storage of broadcast ephemerides disabled: accepted, not queued,
// offered again by the re-acceptance.
TEST_F(SdbEphemeris, NoFlashStoreWhenDisabled) {
    CF_AL_data.sdb_flags = 0x0F04;
    RinexEph e;
    NavEphParams p = first_2010(&e);
    uint32_t tow = (uint32_t)e.toe + 60;
    SetKnownTime((uint16_t)e.week, tow * 1000u, epoch_);
    Track(p.prn);
    FeedFrame(p, tow / 30 * 30);
    SDB_EpheRecord* r = RecordOf(p.prn);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->w[SDB_EW_IOD] & SDB_IOD_QUEUED);
    EXPECT_TRUE(only(drain(), QBPMSG_DATA_CFG).empty());
    EXPECT_EQ(SDB_isEphStoreQueueEmpty(), 1);
    g_sdb_ephe_Exist = 0;
    EXPECT_EQ(sdb_ephe_StoreAll(0), 1);
    EXPECT_NE(g_sdb_ephe_Exist & (1u << (p.prn - 1)), 0u);
    CF_AL_data.sdb_flags = 0x0F0C;
    EXPECT_EQ(sdb_ephe_StoreAll(0), 1);
    EXPECT_TRUE(r->w[SDB_EW_IOD] & SDB_IOD_QUEUED);
    EXPECT_EQ(only(drain(), QBPMSG_DATA_CFG).size(), 1u);
    EXPECT_EQ(sdb_ephe_StoreAll(0), 0);
}

// URA above the limit and the same orbit under another PRN are refused.
TEST_F(SdbEphemeris, UraAndDuplicateOrbitRefused) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    uint32_t tow = (uint32_t)e.toe + 60;
    SetKnownTime((uint16_t)e.week, tow * 1000u, epoch_);
    Track(p.prn);
    NavEphParams u = p;
    u.ura = 15;
    FeedFrame(u, tow / 30 * 30);
    EXPECT_EQ(RecordOf(p.prn), nullptr);
    EXPECT_EQ(removal_reason(p.prn), 24);
    // The same orbit under another PRN, two minutes later: refused (13); the
    // first PRN's record goes too (12) only when it is in use (usage report
    // 0: use count n with d / n below 10 s, d = 120 s since collection).
    NavEphParams d = p;
    d.prn = p.prn == 31 ? 30 : 31;
    struct C {
        uint16_t uses;
        bool other_removed;
    } cases[] = {{50, true}, {1, false}, {0, false}};
    for (const C& c : cases) {
        ResetDatabase();
        SetKnownTime((uint16_t)e.week, tow * 1000u, epoch_);
        Track(p.prn);
        FeedFrame(p, tow / 30 * 30);
        SDB_EpheRecord* r = RecordOf(p.prn);
        ASSERT_NE(r, nullptr);
        r->w[SDB_EW_SIGNAL] = (uint16_t)((r->w[SDB_EW_SIGNAL] & 0xFC00u) | c.uses);
        SetKnownTime((uint16_t)e.week, (tow + 120) * 1000u, epoch_);
        Track(d.prn);
        std::memset(g_db_epheErase, 0, sizeof g_db_epheErase);
        FeedFrame(d, (tow + 120) / 30 * 30);
        EXPECT_EQ(RecordOf(d.prn), nullptr) << c.uses;
        EXPECT_EQ(removal_reason(d.prn), 13) << c.uses;
        EXPECT_EQ(RecordOf(p.prn) == nullptr, c.other_removed) << c.uses;
        EXPECT_EQ(removal_reason(p.prn), c.other_removed ? 12 : 0) << c.uses;
    }
}

// The record holds the named broadcast fields at their words (raw values
// from the file's parameters and the scale factors): Crs at byte 50, delta n
// at 52, Cuc at 58, Cus at 64, Cic at 74, Cis at 80, Crc at 86, TGD and af2
// at 40, af1 at 42, toe and toc at 18 and 20, the IODC high bits at 24.
TEST_F(SdbEphemeris, RecordHoldsTheNamedFieldsAtTheirWords) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    ASSERT_TRUE(vr_gnss::ReadRinexNav(data_path("07590920.05n"), &nav, &why)) << why;
    auto raw16 = [](double v, int exp2) {
        return (uint16_t)(int16_t)std::llround(v / std::ldexp(1.0, exp2));
    };
    const double pi = vr_gnss::kGpsPi;
    int checked = 0;
    for (const RinexEph& e : nav.eph) {
        ResetDatabase();
        uint32_t tow_s = ((uint32_t)std::lround(e.toe) + 60u) % 604800u;
        SetKnownTime((uint16_t)(e.week + (tow_s < 60 ? 1 : 0)), tow_s * 1000u, epoch_);
        Track(e.prn);
        FeedFrame(vr_gnss::ParamsFromRinex(e), tow_s / 30 * 30);
        SDB_EpheRecord* r = RecordOf(e.prn);
        ASSERT_NE(r, nullptr);
        const uint16_t* w = r->w;
        EXPECT_EQ(w[25], raw16(e.crs, -5)) << e.prn;
        EXPECT_EQ(w[26], raw16(e.delta_n / pi, -43)) << e.prn;
        EXPECT_EQ(w[29], raw16(e.cuc, -29)) << e.prn;
        EXPECT_EQ(w[32], raw16(e.cus, -29)) << e.prn;
        EXPECT_EQ(w[37], raw16(e.cic, -29)) << e.prn;
        EXPECT_EQ(w[40], raw16(e.cis, -29)) << e.prn;
        EXPECT_EQ(w[43], raw16(e.crc, -5)) << e.prn;
        EXPECT_EQ(w[20] >> 8, raw16(e.tgd, -31) & 0xFF) << e.prn;
        EXPECT_EQ(w[20] & 0xFF, raw16(e.af2, -55) & 0xFF) << e.prn;
        EXPECT_EQ(w[21], raw16(e.af1, -43)) << e.prn;
        EXPECT_EQ(w[SDB_EW_TOE], (uint16_t)std::lround(e.toe / 16)) << e.prn;
        EXPECT_EQ(w[SDB_EW_TOC], (uint16_t)std::lround(e.toc / 16)) << e.prn;
        EXPECT_EQ(w[SDB_EW_IOD] & 0x3FF, (uint16_t)std::lround(e.iodc)) << e.prn;
        EXPECT_EQ(w[SDB_EW_PRN], e.prn);
        // Omega0 whole at bytes 76-79 (the duplicate-orbit key).
        EXPECT_EQ((int32_t)sdb_rec_get32(r, 38),
                  (int32_t)std::llround(e.omega0 / pi / std::ldexp(1.0, -31)))
            << e.prn;
        ++checked;
    }
    EXPECT_EQ(checked, 162);
}

// The encoder's word parity against the parity masks of the 32-bit word
// (D29* and D30* of the previous word in bits 31 and 30, d1..d24 in bits
// 29..6) as commonly published for the LNAV (32,26) code; a flipped bit is
// reported by the chip flags.
TEST(NavMsgEncoder, ParityMatchesPublishedMasks) {
    static const uint32_t kMask[6] = {0xBB1F3480u, 0x5D8F9A40u, 0xAEC7CD00u,
                                      0x5763E680u, 0x6BB1F340u, 0x8B7A89C0u};
    uint32_t x = 0x12345678u;
    for (int n = 0; n < 4000; ++n) {
        x = x * 1664525u + 1013904223u;
        uint32_t d = (x >> 4) & 0xFFFFFFu;
        unsigned d29 = (x >> 1) & 1, d30 = x & 1;
        uint32_t word = (d29 << 31) | (d30 << 30) | (d << 6);
        uint32_t par = 0;
        for (int k = 0; k < 6; ++k)
            par = (par << 1) | (uint32_t)(__builtin_popcount(word & kMask[k]) & 1);
        ASSERT_EQ(vr_gnss::NavParity(d, d29, d30), par) << std::hex << d;
    }
    NavEphParams p;
    uint32_t w[10];
    vr_gnss::EncodeSubframeWords(p, 1, 1, w);
    EXPECT_EQ(vr_gnss::ChipWordFlags(w), 0u);
    EXPECT_EQ(w[1] & 3u, 0u);
    EXPECT_EQ(w[9] & 3u, 0u);
    for (int k = 0; k < 10; ++k)
        for (int b = 0; b < 30; ++b) {
            uint32_t c[10];
            std::memcpy(c, w, sizeof c);
            c[k] ^= 1u << b;
            EXPECT_NE(vr_gnss::ChipWordFlags(c) & (7u << (3 * k)), 0u) << k << " " << b;
        }
}

// The accepted record's words: a golden vector, the same on every host.
TEST_F(SdbEphemeris, RecordWordsGolden) {
    RinexEph e;
    NavEphParams p = first_2010(&e);
    uint32_t tow = (uint32_t)e.toe + 60;
    SetKnownTime((uint16_t)e.week, tow * 1000u, epoch_);
    Track(p.prn);
    FeedFrame(p, tow / 30 * 30, 41);
    SDB_EpheRecord* r = RecordOf(p.prn);
    ASSERT_NE(r, nullptr);
    static const uint16_t kGolden[SDB_EPHE_WORDS] = {
#include "sdb_ephe_golden.inc"
    };
    std::string got;
    for (int k = 0; k < SDB_EPHE_WORDS; ++k) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%04X,%s", r->w[k], (k % 8 == 7) ? "\n" : " ");
        got += b;
    }
    for (int k = 0; k < SDB_EPHE_WORDS; ++k)
        EXPECT_EQ(r->w[k], kGolden[k]) << "word " << k << "\n" << got;
    auto stores = only(drain(), QBPMSG_DATA_CFG);
    ASSERT_EQ(stores.size(), 1u);
    for (int k = 0; k < SDB_EPHE_WORDS; ++k)
        EXPECT_EQ(stores[0][6 + k], kGolden[k]);
}

}  // namespace
