// Extended ephemeris end to end on the real storable application: with a
// compressed file of the day's broadcast ephemerides (brdc1820.10n) the
// satellite database's order step, the start-up ordering and the storage's
// section 22 answers fill the database with every satellite of the file
// before any subframe has arrived; the records decode to the broadcast
// ephemeris of the nearest sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "aiding_entries.h"
#include "aiding_orders.h"
#include "ee_file.h"
#include "ee_file_gen.h"
#include "nav_config.h"
#include "sapp_fixture.h"
#include "sdb_core.h"
#include "sdb_ephe.h"
#include "sdb_pool.h"
#include "station_setup.h"
#include "vr_test.h"

using namespace sapptest;
using namespace vr_gnss;

namespace {

const double kPi = 3.1415926535897932;

class EeStartup : public SappTest {
protected:
    vrtest::TempDir files;
    void TearDown() override {
        memset(&EEOD_interface, 0, sizeof EEOD_interface);
        SappTest::TearDown();
    }
};

// The satellite database's records of source type 1 (extended ephemeris).
std::map<int, SDB_EpheDecoded> extended_records() {
    std::map<int, SDB_EpheDecoded> out;
    for (auto& r : Ec) {
        const uint16_t prn = r.w[SDB_EW_PRN];
        if (prn < 1 || prn > 32 || SDB_ORIGIN_TYPE(r.w[SDB_EW_ORIGIN]) != SDB_TYPE_EE)
            continue;
        SDB_SfWords sf[3];
        if (sdb_ephe_Decode(sf, &r) != prn)
            continue;
        SDB_EpheDecoded d;
        sdb_ephe_Decode2(&d, sf, &r);
        out[prn] = d;
    }
    return out;
}

}  // namespace

TEST_F(EeStartup, DatabaseTakesTheFilesEphemeridesBeforeAnySubframe) {
    RinexNavFile nav;
    std::string why;
    ASSERT_TRUE(ReadRinexNav(vrtest::shared_dir() + "/data/gnss/brdc1820.10n", &nav, &why)) << why;
    auto runs = EeRuns(nav, 2, 12);
    EeCompressed c = EeCompressedFile(runs, 2, 1, 0x0A0B0C);
    const std::string path = files.file("ephem");
    const std::vector<uint8_t> bytes = EeFileBytes(c.words);
    vrtest::write_file(path, std::string(bytes.begin(), bytes.end()));

    const uint16_t week = 1590;
    const uint32_t now = 345600 + 6 * 7200 + 100;   // 12:01:40 of the day
    std::map<int, RinexEph> want;
    for (const auto& run : runs) {
        if (run.second.size() < 2)
            continue;
        // The sample nearest the order time.
        const RinexEph* best = nullptr;
        for (const RinexEph& e : run.second)
            if (!best || std::fabs(e.toe - now) < std::fabs(best->toe - now))
                best = &e;
        if (std::fabs(best->toe - now) <= 3600)
            want[run.first] = *best;
    }
    ASSERT_GE(want.size(), 20u);

    KSF_CfgSetString("Kavex:EEFileFullName", path.c_str());
    EETP_activate();
    int orders = 0;
    run([&] {
        ResetBroadcastDatabase();
        SetCurrentTime(week, now * 1000u, 1000);
        CF_CO_init();
        ASSERT_NE(EEOD_interface.EEOD_init, nullptr);
        EEOD_interface.EEOD_init();
        EXPECT_TRUE(extended_records().empty());
        // The database's background step orders what it lacks; each answer
        // is handed to the start-up ordering, which orders the next.
        SDB_Background();
        for (int guard = 0; guard < 64 && (CF_CO_data.flags & CF_CO_ITEM_PENDING); ++guard) {
            size_t seen = rx().size();
            pump(20);
            for (size_t i = seen; i < rx().size(); ++i)
                if (rx()[i].words[0] == QBPMSG_DATA_P2P_RESPONSE) {
                    ++orders;
                    std::vector<uint16_t> m = rx()[i].words;
                    CF_CO_p2pMessageHandler(m.data());
                }
        }
    });
    EXPECT_EQ(orders, 32);   // every PRN the database lacked, one at a time
    std::map<int, SDB_EpheDecoded> got = extended_records();
    for (const auto& w : want) {
        SCOPED_TRACE("PRN " + std::to_string(w.first));
        auto it = got.find(w.first);
        ASSERT_NE(it, got.end());
        const SDB_EpheDecoded& d = it->second;
        const RinexEph& e = w.second;
        const double* q = c.residScale;
        EXPECT_EQ(d.toe, e.toe);
        EXPECT_EQ(d.week_toe, week);
        EXPECT_NEAR(d.sqrt_a, e.sqrt_a, q[EE_SQRT_A] / 2 + std::ldexp(1.0, -19));
        EXPECT_NEAR(d.e, e.e, q[EE_E] / 2 + std::ldexp(1.0, -33));
        EXPECT_NEAR(d.i0, e.i0, q[EE_I0] / 2 + kPi * std::ldexp(1.0, -31));
        EXPECT_NEAR(std::remainder(d.m0 - e.m0, 2 * kPi), 0, q[EE_M0] / 2 + kPi * std::ldexp(1.0, -31));
        EXPECT_NEAR(std::remainder(d.omega0 - e.omega0, 2 * kPi), 0, q[EE_OMEGA0] / 2 + kPi * std::ldexp(1.0, -31));
        EXPECT_NEAR(std::remainder(d.omega - e.omega, 2 * kPi), 0, q[EE_OMEGA] / 2 + kPi * std::ldexp(1.0, -31));
        EXPECT_NEAR(d.af0, e.af0, 2e-9);
    }
    EXPECT_EQ(got.size(), want.size());
}

// With the feature active, a store request 0x0304 is answered "not stored"
// and an erase of section 22 leaves the host's file as it was.
TEST_F(EeStartup, StoreAndEraseRequestsLeaveTheFile) {
    const std::string path = files.file("ephem");
    static const char kText[] = "\x5A\xA5\x00\x00 any content of the host";
    const std::string content(kText, sizeof kText - 1);
    vrtest::write_file(path, content);
    KSF_CfgSetString("Kavex:EEFileFullName", path.c_str());
    EETP_activate();
    static uint16_t req[7];
    run([] {
        QBP_InitQbpMsg(req, 7, QBPMSG_PROTO_EETP, kClientPort);
        req[5] = 0x21;
        QBP_SendQbpMsg(req);
        pump();
        send(QBPMSG_DATA_CFG, EEF_SECTION_SETS, 0x0002, 0);
        pump();
    });
    int a = find(QBPMSG_DATA_EETP_STORE_RESPONSE);
    ASSERT_GE(a, 0);
    EXPECT_EQ(rx()[(size_t)a].words[4], 3);
    EXPECT_EQ(vrtest::read_file(path), content);
}
