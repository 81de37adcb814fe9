// Extended-ephemeris orders: one satellite at a time, lowest PRN first; a
// satellite is ordered once per fit period (also after a failed answer);
// a new period or the time leaving it starts over; the conversion's toe
// carry into the next week and its refusals; every broadcast value of a
// day's ephemerides through the conversion and the database's decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ee_file.h"
#include "ee_file_gen.h"
#include "ee_orders.h"
#include "krn_trace.h"
#include "rinex_nav.h"
#include "sdb_ephe.h"
#include "vr_test.h"

namespace {

std::vector<std::string> g_traces;
void sink(const char* t) { g_traces.push_back(t); }

// A section 22 answer: status, PRN, set start (week, tow16), fit in units
// of 900 s.
std::vector<uint16_t> reply(uint16_t status, uint16_t prn, uint16_t week, uint16_t tow16, uint16_t fit900) {
    std::vector<uint16_t> m(EEF_REPLY_WORDS, 0);
    m[0] = QBPMSG_DATA_P2P_RESPONSE;
    m[2] = EEF_REPLY_WORDS - 3;
    m[3] = EEF_SECTION_SETS;
    m[4] = status;
    m[5] = prn;
    m[6] = week;
    m[7] = tow16;
    m[8] = (uint16_t)(fit900 << 8);
    if (prn > 16)
        m[11] = (uint16_t)(1u << (prn - 17));
    else if (prn >= 1)
        m[12] = (uint16_t)(1u << (prn - 1));
    return m;
}

std::vector<uint16_t> orders() {
    std::vector<uint16_t> prns;
    uint16_t m[EEOD_ORDER_WORDS];
    while (EEOD_buildEEOrder(m) == 0)
        prns.push_back(m[5]);
    return prns;
}

class EeOrders : public ::testing::Test {
protected:
    void SetUp() override { EEOD_init(); }
};

}  // namespace

TEST_F(EeOrders, OneAtATimeLowestFirst) {
    EXPECT_EQ(EEOD_getFitPeriod(), -1);
    EEOD_updateOrderList(0x5, 1590, 345616);
    uint16_t m[EEOD_ORDER_WORDS];
    ASSERT_EQ(EEOD_buildEEOrder(m), 0);
    const uint16_t want[EEOD_ORDER_WORDS] = {QBPMSG_DATA_CFG, (uint16_t)(QBP_FLAG_FIRST_ONLY | QBP_PORT_NAV), 5,
                                             22, 0x4000, 1, 1590, 345616 / 16};
    EXPECT_EQ(std::vector<uint16_t>(m, m + 8), std::vector<uint16_t>(want, want + 8));
    ASSERT_EQ(EEOD_buildEEOrder(m), 0);
    EXPECT_EQ(m[5], 3);
    EXPECT_EQ(EEOD_buildEEOrder(m), -1);
}

// Answered satellites are not ordered again within the period; pending
// orders survive a period change, answered marks do not.
TEST_F(EeOrders, AnsweredOncePerPeriod) {
    const uint16_t week = 1590;
    const uint16_t start16 = 342000 / 16;   // period 342000 s + 7200 s
    EEOD_updateOrderList(0x7, week, 342000);
    EXPECT_EQ(orders(), (std::vector<uint16_t>{1, 2, 3}));
    auto ok1 = reply(0, 1, week, start16, 8);
    auto fail2 = reply(3, 2, week, 0, 0);
    EEOD_update(ok1.data());
    EEOD_update(fail2.data());
    EXPECT_EQ(EEOD_getFitPeriod(), 7200);
    struct Step {
        uint32_t tow;
        std::vector<uint16_t> want;
    } steps[] = {
        {342016, {3}},          // 1 and 2 answered (2 failed)
        {349199, {3}},          // last second of the period
        {349200, {1, 2, 3}},    // the period's end: everything again
    };
    for (const Step& s : steps) {
        EEOD_updateOrderList(0x7, week, s.tow);
        EXPECT_EQ(orders(), s.want) << s.tow;
    }
    // A reply of another fit interval starts a new period: only its PRN
    // counts as answered.
    auto a = reply(0, 1, week, start16, 8);
    auto b = reply(0, 2, week, start16, 4);
    EEOD_update(a.data());
    EEOD_update(b.data());
    EXPECT_EQ(EEOD_getFitPeriod(), 3600);
    EEOD_updateOrderList(0x3, week, 342016);
    EXPECT_EQ(orders(), (std::vector<uint16_t>{1}));
    // A reply of another section is not looked at.
    auto other = reply(0, 1, week, start16, 8);
    other[3] = 23;
    EEOD_update(other.data());
    EXPECT_EQ(EEOD_getFitPeriod(), 3600);
}

TEST_F(EeOrders, ConversionCarriesToeIntoTheNextWeek) {
    // Set start 1800 s before the week's end, fit 7200 s: toe at the next
    // week's 1800 s.
    auto m = reply(0, 7, 1590, (604800 - 1800) / 16, 8);
    uint16_t* rec = &m[EEF_REPLY_RECORD];
    rec[0] = 0x0300;
    uint16_t out[58];
    ASSERT_EQ(EEOD_convEphe(m.data(), out), 0);
    EXPECT_EQ(out[9], 1800 / 16);
    EXPECT_EQ(out[10], 1800 / 16);
    EXPECT_EQ(out[54], 1591);
    EXPECT_EQ(out[55], 1591);
    EXPECT_EQ(out[8], 7);
    EXPECT_EQ(out[7], 0x3u << 6);
    EXPECT_EQ(out[6], 229);
    EXPECT_EQ(qbp_get32(out, 50), 7200u);
}

TEST_F(EeOrders, ConversionRefusals) {
    Trace_LogLevel |= TRACE_LIFECYCLE;
    KRN_TraceSetSink(sink);
    g_traces.clear();
    uint16_t out[58];
    auto empty = reply(0, 7, 1590, 100, 8);
    empty[EEF_REPLY_RECORD + 12] = empty[EEF_REPLY_RECORD + 13] = 0xFFFF;
    EXPECT_EQ(EEOD_convEphe(empty.data(), out), -1);
    auto nobit = reply(0, 7, 1590, 100, 8);
    nobit[12] = 0;
    EXPECT_EQ(EEOD_convEphe(nobit.data(), out), -1);
    auto badprn = reply(0, 40, 1590, 100, 8);
    EXPECT_EQ(EEOD_convEphe(badprn.data(), out), -1);
    KRN_TraceSetSink(nullptr);
    ASSERT_GE(g_traces.size(), 2u);
    EXPECT_NE(g_traces[0].find("EEOD_convEphe FAILED 1 !!!"), std::string::npos);
    EXPECT_NE(g_traces[1].find("EEOD_convEphe FAILED 2 !!! validity=0x0, prn=7"), std::string::npos);
}

// Every ephemeris of 2010-07-01 as the 26-word record (the broadcast values
// rounded to the record's units), answered, converted and decoded by the
// satellite database: each value the record carries comes back as broadcast
// within half its unit; the ones it does not carry are 0.
TEST_F(EeOrders, ConvertedRecordHoldsEveryBroadcastValue) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    ASSERT_TRUE(vr_gnss::ReadRinexNav(vrtest::shared_dir() + "/data/gnss/brdc1820.10n", &nav, &why)) << why;
    const double pi = 3.1415926535897932;
    typedef double SDB_EpheDecoded::*Got;
    typedef double vr_gnss::RinexEph::*Want;
    struct Row {
        const char* name;
        Got got;
        Want want;
        int exp;      // unit 2^exp (semicircles when `semi`)
        bool semi;
    };
    const Row rows[] = {
        {"af0", &SDB_EpheDecoded::af0, &vr_gnss::RinexEph::af0, -31, false},
        {"af1", &SDB_EpheDecoded::af1, &vr_gnss::RinexEph::af1, -43, false},
        {"Crs", &SDB_EpheDecoded::crs, &vr_gnss::RinexEph::crs, -5, false},
        {"delta n", &SDB_EpheDecoded::delta_n, &vr_gnss::RinexEph::delta_n, -43, true},
        {"M0", &SDB_EpheDecoded::m0, &vr_gnss::RinexEph::m0, -31, true},
        {"Cuc", &SDB_EpheDecoded::cuc, &vr_gnss::RinexEph::cuc, -29, false},
        {"e", &SDB_EpheDecoded::e, &vr_gnss::RinexEph::e, -33, false},
        {"Cus", &SDB_EpheDecoded::cus, &vr_gnss::RinexEph::cus, -29, false},
        {"sqrt A", &SDB_EpheDecoded::sqrt_a, &vr_gnss::RinexEph::sqrt_a, -19, false},
        {"toe", &SDB_EpheDecoded::toe, &vr_gnss::RinexEph::toe, 4, false},
        {"Cic", &SDB_EpheDecoded::cic, &vr_gnss::RinexEph::cic, -29, false},
        {"Omega0", &SDB_EpheDecoded::omega0, &vr_gnss::RinexEph::omega0, -31, true},
        {"Cis", &SDB_EpheDecoded::cis, &vr_gnss::RinexEph::cis, -29, false},
        {"i0", &SDB_EpheDecoded::i0, &vr_gnss::RinexEph::i0, -31, true},
        {"Crc", &SDB_EpheDecoded::crc, &vr_gnss::RinexEph::crc, -5, false},
        {"omega", &SDB_EpheDecoded::omega, &vr_gnss::RinexEph::omega, -31, true},
        {"Omega dot", &SDB_EpheDecoded::omega_dot, &vr_gnss::RinexEph::omega_dot, -43, true},
        {"IDOT", &SDB_EpheDecoded::idot, &vr_gnss::RinexEph::idot, -43, true},
    };
    int converted = 0, idot_checked = 0;
    std::vector<int> bad(sizeof rows / sizeof rows[0], 0);
    for (const vr_gnss::RinexEph& e : nav.eph) {
        if (e.prn < 1 || e.prn > 32)
            continue;
        // A 4-hour set whose middle is toe (the set starts in the week
        // before for a toe in the first two hours of the week).
        uint16_t week = (uint16_t)e.week;
        int32_t start = (int32_t)e.toe - 7200;
        if (start < 0) {
            start += 604800;
            --week;
        }
        auto m = reply(0, (uint16_t)e.prn, week, (uint16_t)(start / 16), 16);
        vr_gnss::EeRecord(e, &m[EEF_REPLY_RECORD]);
        SDB_EpheRecord r;
        ASSERT_EQ(EEOD_convEphe(m.data(), r.w), 0) << "PRN " << e.prn;
        SDB_SfWords sf[3];
        ASSERT_EQ(sdb_ephe_Decode(sf, &r), e.prn);
        SDB_EpheDecoded d;
        sdb_ephe_Decode2(&d, sf, &r);
        for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
            const Row& row = rows[k];
            const double want = e.*(row.want), got = d.*(row.got);
            const double unit = std::ldexp(1.0, row.exp) * (row.semi ? pi : 1.0);
            const bool ok = std::fabs(got - want) <= 0.5001 * unit + 1e-12 * std::fabs(want);
            if (!ok && bad[k]++ < 3)
                ADD_FAILURE() << row.name << " of PRN " << e.prn << " toe " << e.toe << ": " << got
                              << " instead of " << want << " (" << (got - want) / unit << " units)";
        }
        if (e.idot != 0)
            ++idot_checked;
        EXPECT_EQ(d.toc, e.toe);   // the record's clock reference is its toe
        EXPECT_EQ(d.week_toe, (uint16_t)e.week);
        EXPECT_EQ(d.week_toc, (uint16_t)e.week);
        EXPECT_EQ(d.ura, vr_gnss::EeUraIndex(e.sv_accuracy));
        EXPECT_EQ(d.health, 0);
        EXPECT_EQ(d.source_type, 1);
        EXPECT_EQ(d.fit_s, 14400);
        // Not carried by the record: af2, TGD and the issues of data.
        EXPECT_EQ(d.af2, 0.0);
        EXPECT_EQ(d.tgd, 0.0);
        ++converted;
    }
    for (size_t k = 0; k < bad.size(); ++k)
        EXPECT_EQ(bad[k], 0) << rows[k].name << ": ephemerides off";
    EXPECT_GT(converted, 300);
    EXPECT_GT(idot_checked, 300);
}
