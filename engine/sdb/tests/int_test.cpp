// Integrity status: positions of the satellites in the tables, classes,
// setters, store timing, the section 4 store message as a big-endian byte
// image and its way back through the section echo.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aiding_orders.h"
#include "qbp_bus.h"
#include "qbp_msg.h"
#include "sdb_int.h"
#include "vr_bus_recorder.h"

namespace {

const uint16_t kRecPort = 21;
vrtest::BusRecorder g_rec;
std::vector<const QbpMsg*> g_espCalls;

int EspIntegrity(QbpMsg* msg) {
    g_espCalls.push_back(msg);
    return 0;
}

struct Sent {
    int stores = 0;
    std::vector<std::string> asserts;
    std::vector<uint16_t> store;  // the last store message
};

Sent Drain() {
    Sent s;
    for (const auto& m : vrtest::bus_drain(kRecPort)) {
        if (m[0] == QBPMSG_DATA_CFG) {
            ++s.stores;
            s.store = m;
        } else if (m[0] == QBPMSG_ASSERT) {
            char name[16] = {0};
            qbp_get_bytes(m.data(), 8, name, 15);
            s.asserts.push_back(name);
        }
    }
    return s;
}

// Nibble of a PRN in a kind of a table of the store message, read after the
// layout (entries of four bits from the table's first word, entry index
// PRN or PRN - 87).
uint16_t Nibble(const uint16_t* msg, int table_word, int kind, int prn) {
    const int c = prn <= 32 ? prn : prn - 87;
    return (uint16_t)((msg[table_word + 13 * kind + c / 4] >> (4 * (c % 4))) & 0xF);
}

// A section 4 echo holding the given tables (words 6 to 122).
std::vector<uint16_t> Echo(const uint16_t* tables, uint16_t id = QBPMSG_SDB_INTEGRITY_CONFIG) {
    std::vector<uint16_t> m(SDB_INT_MSG_WORDS, 0);
    m[0] = id;
    m[2] = SDB_INT_MSG_WORDS - 3;
    m[3] = 4;
    for (int k = 0; k < 117; ++k)
        m[6 + (size_t)k] = tables[k];
    m[SDB_INT_W_SPARE] = 0x2222;
    return m;
}

std::vector<uint16_t> DefaultTables() { return std::vector<uint16_t>(117, 0x2222); }

class SdbInt : public ::testing::Test {
  protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_DATA_CFG, QBPMSG_ASSERT});
        std::memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
        g_espCalls.clear();
        SDB_INT_init();
    }
    void TearDown() override { Drain(); }
    void Load(const std::vector<uint16_t>& tables) {
        std::vector<uint16_t> e = Echo(tables.data());
        SDB_INT_ProcessConfig(e.data());
    }
};

TEST_F(SdbInt, PositionsOfTheSatellites) {
    struct Case {
        uint16_t prn, kind;
        int word, shift;  // -1: refused
    } cases[] = {
        {1, 0, 0, 4},     {3, 0, 0, 12},   {4, 0, 1, 0},    {32, 0, 8, 0},  {120, 0, 8, 4},
        {138, 0, 12, 12}, {120, 2, 34, 4}, {7, 1, 14, 12},  {32, 2, 34, 0}, {0, 0, -1, 0},
        {33, 0, -1, 0},   {119, 0, -1, 0}, {139, 1, -1, 0}, {5, 3, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.prn) + " kind " + std::to_string(c.kind));
        uint16_t word = 0xEEEE, shift = 0xEEEE;
        const int16_t ok = GetPositionIndices(c.prn, c.kind, &word, &shift);
        const Sent s = Drain();
        if (c.word < 0) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(s.asserts, std::vector<std::string>{"int_main"});
        } else {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(word, c.word);
            EXPECT_EQ(shift, c.shift);
            EXPECT_TRUE(s.asserts.empty());
        }
    }
}

// Class of a satellite: kind 2 of the health table, kind 0 when kind 2 gives
// no information; kind 1 never read. Values above 4 (only from a damaged
// stored table) read as no information.
TEST_F(SdbInt, ClassFromTheHealthTable) {
    struct Case {
        uint16_t kind2, kind0, kind1;
        int16_t want;
    } cases[] = {
        {3, 0, 2, 1},  {2, 1, 2, -1}, {2, 2, 0, 0},  {0, 3, 2, -1}, {1, 4, 2, -1}, {4, 0, 2, 1},
        {2, 3, 0, 1},  {2, 4, 2, 1},  {2, 0, 2, -1}, {9, 1, 2, -1}, {15, 3, 2, 1}, {5, 2, 2, 0},
        {2, 7, 0, 0},  {2, 12, 2, 0}, {6, 15, 2, 0},
    };
    for (uint16_t prn : {1, 2, 3, 4, 17, 32, 120, 133, 138}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(prn) + ": " + std::to_string(c.kind2) + "/" + std::to_string(c.kind0));
            SDB_INT_init();
            std::vector<uint16_t> t = DefaultTables();
            const int cidx = prn <= 32 ? prn : prn - 87;
            const int shift = 4 * (cidx % 4);
            auto put = [&](int kind, uint16_t v) {
                uint16_t& w = t[(size_t)(13 * kind + cidx / 4)];
                w = (uint16_t)((w & ~(0xF << shift)) | (v << shift));
            };
            put(2, c.kind2);
            put(0, c.kind0);
            put(1, c.kind1);
            Load(t);
            EXPECT_EQ(SDB_INT_GetIntegrityStatus(prn), c.want);
        }
    }
    EXPECT_TRUE(Drain().asserts.empty());
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(0), 0);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(40), 0);
    EXPECT_EQ(Drain().asserts, (std::vector<std::string>{"INT_util", "INT_util"}));
}

// Setters change only their table and nibble; before loading every class
// reads 0, and loading replaces what was set.
TEST_F(SdbInt, SettersAndLoading) {
    SDB_INT_SetHealthStatus(9, 0, 0);
    SDB_INT_SetHealthStatus(121, 2, 4);
    SDB_INT_SetUraStatus(9, 1, 3);
    SDB_INT_SetAlertStatus(9, 2, 1);
    EXPECT_EQ(SDB_INT_data.flags, SDB_INT_F_CHANGED);
    for (uint16_t prn : {1, 9, 32, 121})
        EXPECT_EQ(SDB_INT_GetIntegrityStatus(prn), 0) << prn;
    const uint16_t* m = SDB_INT_data.msg;
    EXPECT_EQ(Nibble(m, SDB_INT_W_HEALTH, 0, 9), 0);
    EXPECT_EQ(Nibble(m, SDB_INT_W_HEALTH, 2, 121), 4);
    EXPECT_EQ(Nibble(m, SDB_INT_W_URA, 1, 9), 3);
    EXPECT_EQ(Nibble(m, SDB_INT_W_ALERT, 2, 9), 1);
    int changed = 0;
    for (int k = SDB_INT_W_HEALTH; k < SDB_INT_MSG_WORDS; ++k)
        changed += m[k] != 0x2222;
    EXPECT_EQ(changed, 4);

    // Refused: value, PRN, kind; the table is unchanged.
    SDB_INT_data.flags = 0;
    SDB_INT_SetHealthStatus(9, 0, 5);
    SDB_INT_SetUraStatus(33, 0, 1);
    SDB_INT_SetAlertStatus(9, 3, 1);
    EXPECT_EQ(Drain().asserts.size(), 3u);
    EXPECT_EQ(SDB_INT_data.flags, 0);
    EXPECT_EQ(Nibble(m, SDB_INT_W_HEALTH, 0, 9), 0);

    Load(DefaultTables());
    EXPECT_EQ(SDB_INT_data.flags, SDB_INT_F_LOADED);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(9), 0);
    SDB_INT_SetHealthStatus(9, 0, 0);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(9), -1);
    // Loaded again; an echo of another id, or too short for the tables,
    // changes nothing.
    std::vector<uint16_t> t = DefaultTables();
    t[2] = 0x2232;  // PRN 9 kind 0 = 3
    std::vector<uint16_t> other = Echo(t.data(), QBPMSG_CFG_USER);
    SDB_INT_ProcessConfig(other.data());
    std::vector<uint16_t> shortEcho = Echo(t.data());
    shortEcho.resize(SDB_INT_W_ALERT + 38);
    shortEcho[2] = (uint16_t)(shortEcho.size() - 3);
    SDB_INT_ProcessConfig(shortEcho.data());
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(9), -1);
    Load(t);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(9), 1);
    EXPECT_TRUE(Drain().asserts.empty());
}

// Store timing: a change is stored at the fourth epoch after the previous
// store at the earliest; a value written again stores nothing; a change
// with the counter run out is stored by the next epoch work.
TEST_F(SdbInt, StoreTiming) {
    Load(DefaultTables());
    SDB_INT_SetHealthStatus(5, 0, 3);
    std::vector<int> storedAt;
    for (int epoch = 1; epoch <= 14; ++epoch) {
        if (epoch == 5)
            SDB_INT_SetHealthStatus(6, 0, 1);   // right after the store of epoch 4
        if (epoch == 6)
            SDB_INT_SetHealthStatus(7, 0, 4);   // and the next epoch: stored together
        if (epoch == 9)
            SDB_INT_SetHealthStatus(7, 0, 4);   // unchanged
        if (epoch == 13)
            SDB_INT_SetHealthStatus(7, 0, 1);   // counter run out: this epoch
        SDB_INT_Track();
        const Sent s = Drain();
        EXPECT_TRUE(s.asserts.empty()) << epoch;
        if (s.stores)
            storedAt.push_back(epoch);
        EXPECT_LE(s.stores, 1);
    }
    EXPECT_EQ(storedAt, (std::vector<int>{4, 8, 13}));
}

// Before loading a store is refused with an assertion report, every epoch
// while a change is pending; a clear loads the defaults and stores them at
// once; the consistency check reports a URA table whose first word is not
// 0x2222.
TEST_F(SdbInt, StoreBeforeLoadingClearAndConsistency) {
    SDB_INT_SetHealthStatus(5, 0, 3);
    for (int epoch = 1; epoch <= 5; ++epoch) {
        SDB_INT_Track();
        const Sent s = Drain();
        EXPECT_EQ(s.stores, 0);
        EXPECT_EQ(s.asserts.size(), epoch >= 4 ? 1u : 0u) << epoch;
    }
    EXPECT_EQ(SDB_INT_data.flags, SDB_INT_F_CHANGED);

    SDB_INT_clear(2);
    EXPECT_EQ(Drain().stores, 0);
    ESPOD_interface.ESPOD_sendIntegrityData = EspIntegrity;
    SDB_INT_clear(1);
    Sent s = Drain();
    ASSERT_EQ(s.stores, 1);
    EXPECT_EQ(s.store, std::vector<uint16_t>(SDB_INT_data.msg, SDB_INT_data.msg + SDB_INT_MSG_WORDS));
    for (int k = SDB_INT_W_HEALTH; k < SDB_INT_MSG_WORDS; ++k)
        EXPECT_EQ(s.store[(size_t)k], 0x2222) << k;
    EXPECT_EQ(SDB_INT_data.flags, SDB_INT_F_LOADED);
    EXPECT_EQ(g_espCalls, std::vector<const QbpMsg*>{SDB_INT_data.msg});

    SDB_INT_SetUraStatus(1, 0, 3);
    for (int epoch = 1; epoch <= 4; ++epoch)
        SDB_INT_Track();
    s = Drain();
    EXPECT_EQ(s.stores, 1);
    EXPECT_EQ(s.asserts.size(), 4u);
}

// The section 4 request as the storage keeps it: the big-endian bytes of the
// device, the same on every host; the bytes read back as the section echo
// give the same tables and classes.
TEST_F(SdbInt, StoreImageAndEchoRoundTrip) {
    static const char* const kGolden =
        "020b000300790004100100002202222222222222222222222222222222222222"
        "2222222222222222222222222222222222222222222222222222222222222222"
        "2222222222222222222222222222222222322222222222222222222222222222"
        "2222222222222222222222222222222222222222222222422222222222222222"
        "2222222222222222222222222222222222222222222222222222222222222222"
        "2222222222222222222222222222222222222222222222222222222222222222"
        "1222222222222222222222222222222222222222222222222222222222222222"
        "222222222222222222222222222222222222222222222222";
    Load(DefaultTables());
    SDB_INT_SetHealthStatus(1, 0, 0);
    SDB_INT_SetHealthStatus(120, 2, 3);
    SDB_INT_SetUraStatus(5, 1, 4);
    SDB_INT_SetAlertStatus(138, 0, 1);
    SDB_INT_StoreState();
    const Sent s = Drain();
    ASSERT_EQ(s.stores, 1);
    ASSERT_EQ(s.store.size(), (size_t)SDB_INT_MSG_WORDS);
    uint8_t bytes[2 * SDB_INT_MSG_WORDS];
    qbp_words_to_bytes(s.store.data(), s.store.size(), bytes);
    std::string hex;
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        hex += b;
    }
    EXPECT_EQ(hex, kGolden);

    // Back as the echo 0x0411 (bytes 12-245 the tables).
    uint16_t echo[SDB_INT_MSG_WORDS];
    qbp_bytes_to_words(bytes, sizeof bytes, echo);
    echo[0] = QBPMSG_SDB_INTEGRITY_CONFIG;
    SDB_INT_init();
    SDB_INT_ProcessConfig(echo);
    EXPECT_EQ(std::vector<uint16_t>(SDB_INT_data.msg + 6, SDB_INT_data.msg + 123),
              std::vector<uint16_t>(s.store.begin() + 6, s.store.begin() + 123));
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(1), -1);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(120), 1);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(138), 0);  // alert table not read
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(5), 0);
}

}  // namespace
