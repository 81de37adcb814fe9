// A reference location from a client before the first fix, through the
// frame package and the whole navigation epoch with the real satellite
// prediction and the daemon's elevation masks (5 and 2 degrees), on the real
// observations of station 0759: a position that puts the tracked
// satellites far below its horizon is forgotten and never keeps the engine
// from fixing; a true one is kept and the masks act as before.
#include <string>
#include <vector>

#include "location_frame.h"
#include "mp_qt.h"
#include "qposlib.h"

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
    };
    const struct {
        const char* what;
        int three;            // 0: all satellites, else allow_2d
        double first_near;    // m, the first fix from the station
        double near;          // m, every fix from the station
        int want[6];          // first fix's epoch by start, -1 none in 20
    } rows[] = {
        {"all satellites", 0, 5.0, 20.0, {0, 0, 0, 0, 0, 0}},
        {"three satellites, 2-D once located", 2, kNear, kNear, {-1, 0, -1, -1, -1, -1}},
        {"three satellites, 2-D always", 3, kNear, kNear, {0, 0, 0, 0, 0, 0}},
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
