// Integrity tables through the storable application and its flash image:
// the store request written, the section read back as the echo 0x0411 (at
// once and after a restart) loads the same tables.
#include "../../storage/tests/sapp_fixture.h"

#include <vector>

#include "sdb_int.h"

using namespace sapptest;

namespace {

std::vector<uint16_t> g_stored;

class SdbIntFlash : public SappTest {};

std::vector<uint16_t> Tables(const uint16_t* msg) { return std::vector<uint16_t>(msg + 6, msg + 123); }

TEST_F(SdbIntFlash, TablesComeBackFromFlash) {
    run([] {
        SDB_INT_init();
        SDB_INT_clear(1);  // loaded at the defaults, stored
        pump();
        SDB_INT_SetHealthStatus(3, 0, 0);
        SDB_INT_SetHealthStatus(124, 2, 4);
        SDB_INT_SetUraStatus(31, 1, 1);
        SDB_INT_SetAlertStatus(2, 0, 3);
        SDB_INT_StoreState();
        g_stored.assign(SDB_INT_data.msg, SDB_INT_data.msg + SDB_INT_MSG_WORDS);
        pump();
        send(QBPMSG_DATA_CFG, 4, 0x0000, 0);  // read section 4
        pump();
    });
    ASSERT_EQ(g_stored.size(), (size_t)SDB_INT_MSG_WORDS);
    int echoes = 0;
    for (const Rx& r : rx()) {
        if (r.words[0] != QBPMSG_SDB_INTEGRITY_CONFIG)
            continue;
        ++echoes;
        EXPECT_EQ(r.words.size(), (size_t)SDB_INT_MSG_WORDS);
        EXPECT_EQ(Tables(r.words.data()), Tables(g_stored.data()));
    }
    EXPECT_GE(echoes, 1);

    // After a restart, as the start-up section list reads it.
    run([] {
        send(QBPMSG_DATA_CFG, 4, 0x0000, 0);
        pump();
    });
    const int at = find(QBPMSG_SDB_INTEGRITY_CONFIG);
    ASSERT_GE(at, 0);
    std::vector<uint16_t> echo = rx()[(size_t)at].words;
    SDB_INT_init();
    SDB_INT_ProcessConfig(echo.data());
    EXPECT_EQ(Tables(SDB_INT_data.msg), Tables(g_stored.data()));
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(3), -1);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(124), 1);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(31), 0);
    EXPECT_EQ(SDB_INT_GetIntegrityStatus(2), 0);
}

}  // namespace
