// Extended-ephemeris orders: one satellite at a time, lowest PRN first; a
// satellite is ordered once per fit period (also after a failed answer);
// a new period or the time leaving it starts over; the conversion's toe
// carry into the next week and its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ee_file.h"
#include "ee_orders.h"
#include "krn_trace.h"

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
