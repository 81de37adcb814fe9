// Self-prediction file serving (point reads, availability, the latter also
// through the storable application) on the flash file system, and the order
// state (orders, availability marks, control commands, integrity mask).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aiding_entries.h"
#include "esp_file.h"
#include "fsh_fixture.h"
#include "int_util.h"
#include "kavex_main.h"
#include "qbp_ring.h"
#include "sapp.h"
#include "sapp_fixture.h"
#include "vr_bus_recorder.h"

namespace {

const uint16_t kWeek = 2400;

// Prediction file of PRN: point 0 at (tow, week), count points whose x is
// the point number.
void put_prediction(uint16_t prn, uint32_t tow, uint16_t week, uint16_t count) {
    std::vector<uint16_t> f(esp_file_words(ESP_points()), 0);
    qbp_put32(f.data(), ESP_F_TOW, tow);
    f[ESP_F_WEEK] = week;
    f[ESP_F_LEAP] = 18;
    f[ESP_F_CODE] = 0x21;
    f[ESP_F_SEEDWEEK] = week;
    qbp_put32(f.data(), ESP_F_TOC, 7200);
    qbp_put32(f.data(), ESP_F_AF0, (uint32_t)-5);
    for (int k = 0; k < count; ++k) qbp_put32(f.data(), (size_t)(ESP_F_POINTS + 14 * k), (uint32_t)k);
    f[ESP_F_COUNT] = count;
    FSH_FILE_HANDLE* h = nullptr;
    ASSERT_EQ(FSH_Open(0, (int16_t)(1000 + prn), FSH_MODE_W, &h), 0);
    ASSERT_EQ(FSH_Write(0, f.data(), (int16_t)f.size(), h), (int)f.size());
    FSH_Close(0, h);
}

class EspFileTest : public fshtest::FshTest {
protected:
    vrtest::BusRecorder rec;
    void SetUp() override {
        fshtest::FshTest::SetUp();
        start(5);
        QBP_InitQbpLibrary();
        vrtest::bus_record(&rec, 20, {QBPMSG_DATA_P2P_RESPONSE, QBPMSG_DATA_CFG_RESPONSE, QBPMSG_DATA_ESP_CMD});
        memset(&ESP_interface, 0, sizeof ESP_interface);
        _ESP_days = 3;
        ESP_activate();
        ESPFS_init();
        ESPOD_init();
    }
    void TearDown() override {
        memset(&ESP_interface, 0, sizeof ESP_interface);
        QBP_InitQbpLibrary();
        fshtest::FshTest::TearDown();
    }
    void write_file(uint16_t prn, uint32_t tow, uint16_t week, uint16_t count) {
        put_prediction(prn, tow, week, count);
    }
    std::vector<uint16_t> read(uint16_t prn, uint16_t week, uint32_t tow, uint16_t before, uint16_t after) {
        uint16_t q[12];
        QBP_InitQbpMsg(q, 12, QBPMSG_DATA_CFG, 3);
        q[3] = 23;
        q[4] = 0x4000;
        q[5] = prn;
        q[7] = week;
        qbp_put32(q, 8, tow);
        q[10] = before;
        q[11] = after;
        EXPECT_EQ(ESPFS_send((uint16_t)(1000 + prn), q), 0);
        auto got = vrtest::bus_drain(20);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::vector<uint16_t>() : got.back();
    }
};

}  // namespace

TEST_F(EspFileTest, PointReadsTakeTheNearestPointAndShiftTheWindow) {
    write_file(5, 604000, kWeek, 200);  // point 1 already in the next week
    struct {
        uint16_t week;
        uint32_t tow;
        uint16_t before, after;
        int first, n;  // -1: not found
    } rows[] = {
        {kWeek, 604000, 1, 0, 0, 1},
        {kWeek, 604000 - 448, 1, 0, 0, 1},      // 448 s before point 0
        {kWeek, 604000 - 449, 1, 0, -1, 0},     // one more second: not found
        {kWeek, 604000 + 448, 1, 0, 1, 1},      // exactly halfway: the later point
        {kWeek + 1, 896 * 10 - 800, 1, 0, 10, 1},
        {kWeek, 604000 + 896 * 199 + 447, 1, 0, 199, 1},
        {kWeek, 604000 + 896 * 199 + 448, 1, 0, -1, 0},  // past the last point
        {kWeek, 604000 + 896 * 198, 2, 3, 195, 5},       // window shifted back at the end
        {kWeek, 604000 + 896 * 50, 3, 20, 48, 10},       // at most 10 points
        {kWeek + 24, 604000, 1, 0, -1, 0},               // 24 weeks on
    };
    for (const auto& r : rows) {
        std::vector<uint16_t> m = read(5, r.week, r.tow, r.before, r.after);
        ASSERT_GE(m.size(), 8u);
        EXPECT_EQ(m[0], QBPMSG_DATA_P2P_RESPONSE);
        EXPECT_EQ(m[3], 23);
        EXPECT_EQ(m[5], 5);
        if (r.first < 0) {
            EXPECT_EQ(m[4], 3) << r.tow;
            EXPECT_EQ(m[2], 5) << r.tow;
            continue;
        }
        ASSERT_EQ(m[4], 0) << r.tow;
        ASSERT_EQ(m.size(), 160u);
        EXPECT_EQ(m[11], r.n) << r.tow;
        uint64_t t = 604000ull + 896ull * (uint64_t)r.first;
        EXPECT_EQ(m[7], kWeek + t / 604800) << r.tow;
        EXPECT_EQ(qbp_get32(m.data(), 8), t % 604800) << r.tow;
        EXPECT_EQ(m[6], 0x21);
        EXPECT_EQ(m[10], 18);
        EXPECT_EQ(m[13], kWeek);
        EXPECT_EQ(qbp_get32(m.data(), 14), 7200u);
        EXPECT_EQ(qbp_get_i32(m.data(), 16), -5);
        for (int k = 0; k < r.n; ++k) EXPECT_EQ(qbp_get32(m.data(), (size_t)(20 + 14 * k)), (uint32_t)(r.first + k));
    }
    // A cleared header answers not found; a missing file too.
    write_file(6, 0, 0, 0);
    EXPECT_EQ(read(6, kWeek, 1000, 1, 0)[4], 3);
    EXPECT_EQ(read(7, kWeek, 1000, 1, 0)[4], 3);
}

TEST_F(EspFileTest, AvailabilityGivesHoursLeftPerSatellite) {
    // Request at week 2400, 100000 s; files ending 30 min ago, 59 min ago,
    // 90 min ago, 50 h ahead, and one cleared.
    const uint32_t now = 100000;
    write_file(1, now - 1800 - 896 * 10, kWeek, 10);
    write_file(2, now - 3540 - 896 * 10, kWeek, 10);
    write_file(3, now - 5400 - 896 * 10, kWeek, 10);
    write_file(4, now + 50 * 3600 - 896 * 10, kWeek, 10);
    write_file(9, 0, 0, 0);
    uint16_t q[12];
    QBP_InitQbpMsg(q, 10, QBPMSG_DATA_CFG, 2);
    q[1] |= 5 << 13;
    q[3] = 23;
    q[4] = 0x4000;
    q[5] = 34;
    q[6] = 1;
    q[7] = kWeek;
    qbp_put32(q, 8, now * 1000 + 999);
    ESPFS_send(0, q);
    auto got = vrtest::bus_drain(20);
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint16_t>& m = got[0];
    ASSERT_EQ(m.size(), 42u);
    EXPECT_EQ(m[0], QBPMSG_DATA_CFG_RESPONSE);
    EXPECT_EQ(m[1] >> 13, 5);
    EXPECT_EQ(m[5], 34);
    EXPECT_EQ(m[6], 1);
    EXPECT_EQ(qbp_get32(m.data(), 8), now * 1000 + 999);
    std::vector<uint16_t> hours(m.begin() + 10, m.end()), want(32, 0);
    want[3] = 50;
    EXPECT_EQ(hours, want);  // 0 for PRNs 1 and 2 as for the unknown ones
}

// The availability query as receiver control sends it (sender port 3,
// operation word 0x3100, item 34, words 6-9 time-valid bit, week, time of
// week in ms), through the storable application on the bus.
class EspFileSappTest : public sapptest::SappTest {
protected:
    void SetUp() override {
        sapptest::SappTest::SetUp();
        _ESP_days = 3;
        ESP_activate();
    }
    void TearDown() override {
        memset(&ESP_interface, 0, sizeof ESP_interface);
        sapptest::SappTest::TearDown();
    }
};

TEST_F(EspFileSappTest, AvailabilityQueryFromReceiverControlIsAnswered) {
    const uint32_t now = 200000;
    run([&] {
        put_prediction(7, now + 3 * 3600 + 1800 - 896 * 10, kWeek, 10);  // 3.5 h left
        put_prediction(30, now - 600 - 896 * 10, kWeek, 10);              // ended
        put_prediction(12, 604000, kWeek - 1, 300);                       // from the week before
        uint16_t tow[2];
        qbp_put32(tow, 0, now * 1000 + 250);
        sapptest::send(QBPMSG_DATA_CFG, 23, 0x3100, 34, {1, kWeek, tow[0], tow[1]}, QBP_PORT_NAV, 6);
        sapptest::pump(100);
    });
    std::vector<std::vector<uint16_t>> replies;
    for (const sapptest::Rx& r : sapptest::rx())
        if (r.words[0] == QBPMSG_DATA_CFG_RESPONSE) replies.push_back(r.words);
    ASSERT_EQ(replies.size(), 1u);
    const std::vector<uint16_t>& m = replies[0];
    ASSERT_EQ(m.size(), 42u);
    EXPECT_EQ(m[1] & QBP_FLAG_SENDER_MASK, SAPP_PORT);
    EXPECT_EQ(m[1] >> 13, 6);
    EXPECT_EQ(m[3], 23);
    EXPECT_EQ(m[4], 0);
    EXPECT_EQ(m[5], 34);
    EXPECT_EQ(m[6], 1);
    EXPECT_EQ(m[7], kWeek);
    EXPECT_EQ(qbp_get32(m.data(), 8), now * 1000 + 250);
    std::vector<uint16_t> hours(m.begin() + 10, m.end()), want(32, 0);
    want[6] = 3;
    want[11] = 18;  // ends at 268000 s of the request's week
    EXPECT_EQ(hours, want);
}

TEST_F(EspFileTest, InBufferTakesOnlyPredictionWritesAndNeverOverruns) {
    std::vector<uint16_t> m(esp_buffer_words(ESP_points()), 0);
    QBP_InitQbpMsg(m.data(), (uint16_t)m.size(), QBPMSG_DATA_CFG, 19);
    m[3] = 24;
    m[4] = 0x4001;
    m[5] = 3;
    m[100] = 0xABCD;
    EXPECT_EQ(ESPFS_storeInbuff(m.data()), 0);
    uint16_t* in = ESPFS_readInbuff();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in[100], 0xABCD);
    EXPECT_EQ(ESPFS_readInbuff(), nullptr);
    m[4] = 0x4000;  // a read
    EXPECT_EQ(ESPFS_storeInbuff(m.data()), -1);
    m[4] = 0x4001;
    m[3] = 23;
    EXPECT_EQ(ESPFS_storeInbuff(m.data()), -1);
    // Longer than the largest buffer: taken (not queued elsewhere) but not copied.
    std::vector<uint16_t> big(ESP_MAX_BUFFER_WORDS + 10, 0);
    QBP_InitQbpMsg(big.data(), 3, QBPMSG_DATA_CFG, 19);
    big[2] = (uint16_t)(big.size() - 3);
    big[3] = 24;
    big[4] = 0x4001;
    EXPECT_EQ(ESPFS_storeInbuff(big.data()), 0);
    EXPECT_EQ(ESPFS_readInbuff(), nullptr);
}

TEST_F(EspFileTest, OrdersSkipUnavailableSatellitesUntilAnUpdate) {
    uint16_t msg[12];
    EXPECT_EQ(ESPOD_buildEspOrder(msg), -1);
    ESPOD_updateOrderList((1u << 4) | (1u << 9) | (1u << 20), kWeek, 123456);
    ESPOD_setNotAvailable(10);
    // The not-found reply of a point read marks PRN 21.
    uint16_t nf[8] = {QBPMSG_DATA_P2P_RESPONSE, 7, 5, 23, 3, 21, 0, 0};
    ESPOD_update(nf);
    ASSERT_EQ(ESPOD_buildEspOrder(msg), 0);
    EXPECT_EQ(msg[0], QBPMSG_DATA_CFG);
    EXPECT_EQ(msg[1], QBP_FLAG_FIRST_ONLY | 3);
    EXPECT_EQ(msg[2], 9);
    const uint16_t want[9] = {23, 0x4000, 5, 0, kWeek, 0x0001, 0xE240, 1, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(msg[3 + i], want[i]) << i;
    // 10 and 21 are not available and drop out of the order mask.
    EXPECT_EQ(ESPOD_buildEspOrder(msg), -1);
    uint16_t upd[6];
    QBP_InitQbpMsg(upd, 6, QBPMSG_INFO_ESP_UPDATE, 19);
    upd[3] = 10;
    ESPOD_update(upd);
    ESPOD_updateOrderList(1u << 9, kWeek, 1);
    ASSERT_EQ(ESPOD_buildEspOrder(msg), 0);
    EXPECT_EQ(msg[5], 10);
    // Out-of-range PRNs in messages change nothing.
    nf[5] = 77;
    ESPOD_update(nf);
    EXPECT_EQ(ESP_OD_data.notAvailable, 1u << 20);
    ESPOD_clear();
    EXPECT_EQ(ESP_OD_data.notAvailable, 0u);
    EXPECT_EQ(ESP_OD_data.orders, 0u);
}

// Commands sent faster than the receiver reads never reuse a buffer it
// still holds: the five buffers go out in order, the rest are dropped and
// counted, and the next command after the read goes again.
TEST_F(EspFileTest, CommandsNeverOverwriteAnUnreadBuffer) {
    const uint32_t dropsBefore = QBP_ringDrops;
    for (int i = 0; i < 7; ++i) ESPOD_sendEspCmd(6, (uint32_t)i);
    std::vector<uint32_t> values;
    for (const auto& m : vrtest::bus_drain(20)) values.push_back(qbp_get32(m.data(), 4));
    EXPECT_EQ(values, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(QBP_ringDrops - dropsBefore, 2u);
    EXPECT_EQ(ESPOD_sendEspCmd(6, 7u), 0);
    auto got = vrtest::bus_drain(20);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(qbp_get32(got[0].data(), 4), 7u);
}

TEST_F(EspFileTest, CommandsRotateBuffersAndIntegritySendsOnChange) {
    // Five buffers in turn: a sixth command reuses the first.
    for (int i = 0; i < 6; ++i) {
        ESPOD_sendEspCmd((uint16_t)i, 0x12345678u + (uint32_t)i);
        auto got = vrtest::bus_drain(20);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], QBPMSG_DATA_ESP_CMD);
        EXPECT_EQ(got[0][1] & QBP_FLAG_SENDER_MASK, 3);
        EXPECT_EQ(got[0][3], i);
        EXPECT_EQ(qbp_get32(got[0].data(), 4), 0x12345678u + (uint32_t)i);
    }
    EXPECT_EQ(ESP_OD_data.cmdIndex, 1);
    EXPECT_EQ(ESP_OD_data.cmd[0][3], 5);
    // Integrity tables: PRN 4 class -1 in kind 2, PRN 7 in kind 1.
    std::vector<uint16_t> t(INT_MSG_MIN_WORDS, 0);
    QBP_InitQbpMsg(t.data(), (uint16_t)t.size(), QBPMSG_DATA_CFG, 5);
    for (int k = 0; k < 3; ++k)
        for (int w = 0; w < INT_KIND_WORDS; ++w) t[INT_TABLE_W_FIRST + 13 * k + w] = 0x2222;
    t[INT_TABLE_W_FIRST + 13 * 2 + 1] = 0x2221;  // kind 2, PRN 4 -> value 1
    t[INT_TABLE_W_FIRST + 13 * 1 + 1] = 0x1222;  // kind 1, PRN 7 -> value 1
    ESPOD_sendIntegrityData(t.data());
    ESPOD_sendIntegrityData(t.data());  // unchanged: nothing sent
    auto got = vrtest::bus_drain(20);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][3], 6);
    EXPECT_EQ(qbp_get32(got[0].data(), 4), (1u << 3) | (1u << 6));
}
