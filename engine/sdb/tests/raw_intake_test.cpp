// Raw bits through the whole database: a frame of real broadcast ephemeris
// subframes (2010) sent as 0x0203 messages through the database's message
// entry gives the ephemeris record and the flash store request of the chip's
// own subframe messages of that frame (but for the subframes' attribute,
// the assembly's kind), for either polarity and a stream that starts inside
// a subframe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mp_qt.h"
#include "nav_config.h"
#include "navbits_encode.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "rinex_nav.h"
#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_rawdata.h"
#include "sdb_sf.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

using vr_gnss::NavEphParams;

const uint16_t kRecPort = 21;
vrtest::BusRecorder g_rec;

// The ephemeris writes (section 5) sent to the storage.
std::vector<std::vector<uint16_t>> Stores() {
    std::vector<std::vector<uint16_t>> out;
    for (const auto& m : vrtest::bus_drain(kRecPort))
        if (m[0] == QBPMSG_DATA_CFG && m[3] == 5 && (m[4] & 7) == 1)
            out.push_back(m);
    return out;
}

// Subframes 1 to 3 assembled from raw bits carry the assembly slot's kind 1
// as their attribute.
const uint16_t kRawAttributes = (1u << 9) | (1u << 11) | (1u << 13);

class SdbRawIntake : public ::testing::Test {
  protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_DATA_CFG});
        vr_gnss::ResetIntakeDatabase(0x0F0C);
        std::memset(&RAWDATA_interface, 0, sizeof RAWDATA_interface);
        RAWDATA_activate();
        RAWDATA_interface.rawdata_init();
    }
    void TearDown() override { Stores(); }

    void SetTime(uint16_t week, uint32_t tow_s, int32_t epoch) { vr_gnss::SetKnownTime(week, tow_s * 1000u, epoch); }
    void Track(int prn) {
        MP_QT_data[MP_QT_ENTRY(0)] = (uint16_t)prn;
        MP_QT_data[MP_QT_ENTRY(0) + MP_QT_W_LOSS] = 6u << 8;
    }
    SDB_EpheRecord* Record(int prn, int iode) {
        for (auto& r : Ec)
            if (r.w[SDB_EW_PRN] == prn && (r.w[SDB_EW_IOD] & 0xFF) == iode)
                return &r;
        return nullptr;
    }
};

TEST_F(SdbRawIntake, RawBitsGiveTheChipSubframesEphemeris) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    ASSERT_TRUE(vr_gnss::ReadRinexNav(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n", &nav, &why)) << why;
    std::vector<vr_gnss::RinexEph> ephs;
    for (const auto& e : nav.eph)
        if (e.health == 0 && e.week == 1590 && ephs.size() < 6 && (ephs.empty() || ephs.back().prn != e.prn))
            ephs.push_back(e);
    ASSERT_EQ(ephs.size(), 6u);
    struct Way {
        bool inverted;
        size_t start;  // bits of the frame before the received stream
    } ways[] = {{false, 0}, {true, 0}, {true, 137}};
    for (const auto& e : ephs) {
        const NavEphParams p = vr_gnss::ParamsFromRinex(e);
        const uint32_t t1 = (uint32_t)e.toe + 60;
        const uint32_t frame = t1 / 30 * 30;
        std::vector<uint32_t> words;
        uint32_t w[10];
        for (int k = 0; k < 3; ++k) {
            vr_gnss::EncodeSubframeWords(p, k + 1, vr_gnss::TowCountForStart(frame + 6 * (uint32_t)k), w);
            words.insert(words.end(), w, w + 10);
        }
        // The chip's subframe messages.
        SetUp();
        const int32_t epoch0 = 2000000;
        SetTime(1590, t1, epoch0);
        Track(e.prn);
        for (int k = 0; k < 3; ++k) {
            uint16_t msg[VR_SF_MSG_WORDS];
            vr_gnss::BuildSubframeMsg(msg, e.prn, k + 1, 45, epoch0 + 6000 * k, &words[10 * (size_t)k],
                                      vr_gnss::ChipWordFlags(&words[10 * (size_t)k]));
            SDB_main(msg);
        }
        const SDB_EpheRecord* chip = Record(e.prn, (int)e.iode);
        ASSERT_NE(chip, nullptr) << e.prn;
        SDB_EpheRecord want = *chip;
        EXPECT_EQ(want.w[SDB_EW_CONFIRM] & kRawAttributes, 0);
        want.w[SDB_EW_CONFIRM] |= kRawAttributes;
        auto wantStores = Stores();
        ASSERT_EQ(wantStores.size(), 1u);
        ASSERT_EQ(wantStores[0][5], e.prn);
        wantStores[0][6 + SDB_EW_CONFIRM] |= kRawAttributes;

        for (const Way& way : ways) {
            SCOPED_TRACE("PRN " + std::to_string(e.prn) + (way.inverted ? " inverted" : " upright") + " from bit " +
                         std::to_string(way.start));
            SetUp();
            SetTime(1590, t1, epoch0);
            Track(e.prn);
            // The last subframe of the frame before and the next one after
            // (filler pages) around the frame; the bit groups carry the
            // epochs of the chip's messages' time line.
            auto filler = [&](uint32_t start, uint32_t id, uint32_t out[10]) {
                uint32_t d[10] = {0x8Bu << 16, (vr_gnss::TowCountForStart(start) << 7) | (id << 2)};
                for (int j = 2; j < 10; ++j)
                    d[j] = (0x3A5C96u * (uint32_t)j * id) & 0xFFFFFFu;
                vr_gnss::WordsFromData(d, out);
            };
            uint32_t prev[10], next[10];
            filler(frame - 6, 5, prev);
            filler(frame + 18, 4, next);
            std::vector<uint32_t> stream(prev, prev + 10);
            stream.insert(stream.end(), words.begin(), words.end());
            stream.insert(stream.end(), next, next + 10);
            vr_gnss::NavBitsChannel ch;
            ch.inverted = way.inverted;
            ch.start = 300 - way.start;
            const auto bits = vr_gnss::ApplyNavBitsChannel(
                vr_gnss::NavBitsFromWords(stream.data(), stream.size()), ch);
            const uint32_t first = (uint32_t)(epoch0 - 20 * (299 + (int32_t)way.start));
            for (const auto& r : vr_gnss::RawRecordsFromBits(e.prn, 45, first, bits)) {
                std::vector<uint16_t> m = vr_gnss::BuildRawBitsMsg({r});
                SDB_main(m.data());
            }
            const SDB_EpheRecord* got = Record(e.prn, (int)e.iode);
            ASSERT_NE(got, nullptr);
            for (size_t k = 0; k < sizeof want.w / sizeof want.w[0]; ++k)
                EXPECT_EQ(got->w[k], want.w[k]) << "record word " << k;
            EXPECT_EQ(Stores(), wantStores);
        }
    }
}

}  // namespace
