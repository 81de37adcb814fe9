// A reference location from a client before the first fix, through the
// frame package and the whole navigation epoch with the real satellite
// prediction and the daemon's elevation masks (5 and 2 degrees), on the real
// observations of station 0759: a position that puts the tracked
// satellites far below its horizon is forgotten and never keeps the engine
// from fixing; a true one is kept and the masks act as before, also against
// one false channel far below its horizon.
#include <string>
#include <vector>

#include "location_frame.h"
#include "mp_qt.h"
#include "qposlib.h"
#include "rm_core.h"
#include "rm_nv.h"

namespace {

using fixtest::EpochOutcome;
using namespace loctest;
const double kNear = 80.0;          // m; three-satellite 2-D fixes lie about 71 m off

class LocationStart : public LocationFixture {
protected:
    void SetUp() override {
        LocationFixture::SetUp();
        CF_AL_data.min_soft_elev = 5;   // the daemon's defaults
        CF_AL_data.min_hard_elev = 2;
        CF_AL_data.user.first_fix_opt = 0x5;
        memset(&RM_NV_data, 0, sizeof RM_NV_data);
    }
    void TearDown() override {
        memset(&RM_NV_data, 0, sizeof RM_NV_data);
        LocationFixture::TearDown();
    }
    // The station as the stored last good fix (flash copy, position only),
    // taken as the warm start takes it.
    static void StartFromLastGoodFix() {
        RM_NV_data.selected = RM_NV_SEL_FLASH;
        RM_NV_data.flags = RM_NV_F_FSH_VALID;
        uint16_t* f = RM_NV_data.flash;
        f[RM_NV_FLASH_VALIDITY_WORD] = RM_NV_VALID_POS;
        for (int k = 0; k < 3; ++k)
            qbp_put32(f, (uint16_t)(RM_NV_FSH_W_X + 2 * k), (uint32_t)(int32_t)std::lround(fixtest::kStation[k]));
        RM_IM_process_LGFdata();
    }
    // A channel under `prn` carrying PRN 3's observations in every epoch.
    void AddFalseChannel(int prn) {
        for (auto& e : obs_.epochs)
            for (size_t j = 0; j < e.sats.size(); ++j)
                if (e.sats[j].prn == 3) {
                    vr_gnss::RinexObsSat f = e.sats[j];
                    f.prn = prn;
                    e.sats.push_back(f);
                    break;
                }
    }
    // The channel tracking the PRN in the last epoch, -1 without one.
    static int ChannelOf(uint16_t prn) {
        for (int c = 0; c < 16; ++c)
            if ((MP_QT_data[MP_QT_ENTRY(c) + MP_QT_W_FLAGS] & 0xFF) == prn)
                return c;
        return -1;
    }
};

}  // namespace

// A cold start with the frame sent before the first epoch: the first fix's
// epoch with all satellites and with three (2-D fixes only once a position
// is known, or always) against the run without a frame. Every fix is one
// of the measurements with satellites in use, near the station.
TEST_F(LocationStart, ClientPositionNeverKeepsTheFirstFixAway) {
    const double offLon = kStationLon - 19.7;   // 1786 km west of the station
    const double nearLat = kStationLat + 2.7;   // 300 km north
    const struct {
        const char* what;
        bool send;
        std::vector<uint8_t> frame;
    } starts[] = {
        {"no frame", false, {}},
        {"the station, code 0", true, location_frame(kStationLat, kStationLon, 0, kStationAlt)},
        {"lat 0 lon 0 alt 0, code 0", true, location_frame(0.0, 0.0, 0)},
        {"lat 0 lon 0 alt 0, code 127", true, location_frame(0.0, 0.0, 127)},
        {"1800 km off, code 127", true, location_frame(kStationLat, offLon, 127)},
        {"1800 km off, code 20", true, location_frame(kStationLat, offLon, 20)},
        {"the antipode, code 0", true, location_frame(-kStationLat, kStationLon - 180.0, 0)},
        {"300 km off, code 0", true, location_frame(nearLat, kStationLon, 0)},
    };
    const struct {
        const char* what;
        int three;            // 0: all satellites, else allow_2d
        double first_near;    // m, the first fix from the station
        double near;          // m, every fix from the station
        int want[8];          // first fix's epoch by start, -1 none in 20
    } rows[] = {
        {"all satellites", 0, 5.0, 20.0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"three satellites, 2-D once located", 2, kNear, kNear, {-1, 0, -1, -1, -1, -1, -1, 0}},
        {"three satellites, 2-D always", 3, kNear, kNear, {0, 0, 0, 0, 0, 0, 1, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (size_t i = 0; i < sizeof starts / sizeof starts[0]; ++i) {
            const auto& s = starts[i];
            SCOPED_TRACE(s.what);
            SetUp();
            if (row.three) {
                KeepFirstSatellites(3);
                CF_AL_data.allow_2d = (uint16_t)row.three;
            }
            if (s.send) {
                EXPECT_EQ(Send(s.frame), 0);
            }
            vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
            int first = -1;
            for (int k = 0; k < 20; ++k) {
                const EpochOutcome o = Run(tb, (size_t)k);
                if (!(o.result & NAV_RES_FIX))
                    continue;
                EXPECT_TRUE(o.result & NAV_RES_MEASURED) << "epoch " << k;
                EXPECT_GE(o.n_used, row.three ? 3 : 4) << "epoch " << k;
                EXPECT_LT(o.error, first < 0 ? row.first_near : row.near) << "epoch " << k;
                EXPECT_LT(o.reported_error, row.near) << "epoch " << k;
                if (first < 0)
                    first = k;
            }
            EXPECT_EQ(first, row.want[i]);
        }
    }
}

// The masks still act on a position that is kept: at 12 degrees, PRN 3
// (about 10 degrees up at the station) is masked from a true client
// position at once, and after a forgotten one once the measurements solved.
TEST_F(LocationStart, MasksActOnAKeptPosition) {
    const struct {
        const char* what;
        std::vector<uint8_t> frame;
        int masked_from;      // first epoch PRN 3 is masked
    } rows[] = {
        {"the station, code 0", location_frame(kStationLat, kStationLon, 0, kStationAlt), 0},
        {"lat 0 lon 0 alt 0, code 0", location_frame(0.0, 0.0, 0), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        CF_AL_data.min_soft_elev = 12;
        EXPECT_EQ(Send(row.frame), 0);
        vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
        for (int k = 0; k < 3; ++k) {
            const EpochOutcome o = Run(tb, (size_t)k);
            const int c = ChannelOf(3);
            ASSERT_GE(c, 0);
            const bool masked = (MP_QT_error((uint16_t)c) & MP_QT_ERR_ELEV) == MP_QT_ERR_ELEV;
            EXPECT_EQ(masked, k >= row.masked_from) << "epoch " << k;
            EXPECT_TRUE(o.result & NAV_RES_MEASURED) << "epoch " << k;
            EXPECT_EQ(o.n_used, masked ? 7 : 8) << "epoch " << k;
            EXPECT_LT(o.error, 20.0) << "epoch " << k;
        }
    }
}

// Three real satellites (PRN 3, 7, 8) and a false channel under a PRN far
// below the station's horizon carrying PRN 3's observations, 2-D allowed as
// the daemon allows it: a right position, sent or stored, is kept against
// the one channel, which the mask sets aside; the first epoch fixes on the
// three real satellites.
TEST_F(LocationStart, OneFalseChannelDoesNotOutweighARightPosition) {
    const struct {
        int prn;
        double elevation;     // degrees at the station in the first epoch
        const char* what;
    } falses[] = {{15, -30.0, "PRN 15"}, {16, -25.0, "PRN 16"}, {22, -10.0, "PRN 22"}};
    for (const auto& f : falses) {
        SCOPED_TRACE(f.what);
        for (int lgf = 0; lgf < 2; ++lgf) {
            SCOPED_TRACE(lgf ? "the stored last good fix" : "the station, code 0");
            SetUp();
            KeepFirstSatellites(3);
            AddFalseChannel(f.prn);
            CF_AL_data.allow_2d = 0x7;
            if (lgf)
                StartFromLastGoodFix();
            else
                EXPECT_EQ(Send(location_frame(kStationLat, kStationLon, 0, kStationAlt)), 0);
            vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
            int first = -1;
            for (int k = 0; k < 5; ++k) {
                const EpochOutcome o = Run(tb, (size_t)k);
                const int c = ChannelOf((uint16_t)f.prn);
                ASSERT_GE(c, 0);
                if (k == 0) {
                    RM_SV_direction d;
                    ASSERT_NE(RM_SV_peek_SatelliteDirection((uint16_t)f.prn, &d), RM_SV_NONE);
                    EXPECT_NEAR(d.elevation * 57.29577951308232 / 1000.0, f.elevation, 2.5);
                }
                if (!(o.result & NAV_RES_FIX))
                    continue;
                // Set aside: by the mask at the first fix, unused after.
                const uint32_t err = MP_QT_error((uint16_t)c);
                EXPECT_NE(err, 0u) << "epoch " << k;
                if (first < 0) {
                    EXPECT_EQ(err & MP_QT_ERR_ELEV, MP_QT_ERR_ELEV);
                }
                EXPECT_EQ(o.n_used, 3) << "epoch " << k;
                EXPECT_LT(o.error, kNear) << "epoch " << k;
                if (first < 0)
                    first = k;
            }
            EXPECT_EQ(first, 0);
        }
    }
}
