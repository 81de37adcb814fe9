// A reference location from a client against the fixes of the real
// observations of station 0759 (the navigation task's whole epoch): during
// a fix a position the measurements contradict is refused and changes
// nothing; at a cold start a true one speeds the first fix and a false one
// costs at most an epoch.
#include <string>
#include <vector>

#include "location_frame.h"
#include "qposlib.h"

namespace {

using fixtest::EpochOutcome;
using fixtest::FixEpochs;
using namespace loctest;

const double kNear = 80.0;          // m; three-satellite fixes lie about 72 m off

std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return b;
}

class AgLocationFix : public LocationFixture {
protected:
    // Epochs from 0 until the first measured fix (at most `limit`): the
    // epoch of that fix, -1 without one. Every fix lies near the station.
    int FirstFix(vr_gnss::TrackBuilder& tb, int limit) {
        for (int k = 0; k < limit; ++k) {
            const EpochOutcome o = Run(tb, (size_t)k);
            if (o.result & NAV_RES_FIX) {
                EXPECT_TRUE(o.result & NAV_RES_MEASURED) << "epoch " << k;
                EXPECT_LT(o.error, kNear) << "epoch " << k;
                EXPECT_LT(o.reported_error, kNear) << "epoch " << k;
                return k;
            }
        }
        return -1;
    }
};

}  // namespace

// During a fix with eight satellites: the frame of lat 0, lon 0, alt 0 with
// uncertainty code 0 (and with the largest code, about 1800 km) is refused;
// one at the station is taken or not needed. Every later epoch is a fix
// from the measurements near the station.
TEST_F(AgLocationFix, DuringAFixAContradictedLocationChangesNothing) {
    const struct {
        const char* what;
        std::vector<uint8_t> frame;
        int16_t result;
    } rows[] = {
        {"issue frame", unhex("232147534d4104000f5090000000000000000000000000642aed0d"), -1},
        {"lat 0 lon 0 code 0", location_frame(0.0, 0.0, 0), -1},
        {"lat 0 lon 0 code 127", location_frame(0.0, 0.0, 127), -1},
        {"the station code 0", location_frame(kStationLat, kStationLon, 0, kStationAlt), 0},
        {"the station code 127", location_frame(kStationLat, kStationLon, 127, kStationAlt), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        CF_AL_data.user.first_fix_opt = 0x5;
        vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
        for (size_t k = 0; k < 10; ++k)
            ASSERT_TRUE(Run(tb, k).result & NAV_RES_MEASURED) << "epoch " << k;
        EXPECT_EQ(Send(row.frame), row.result);
        EXPECT_LT(fixtest::Dist(UD_UP_data), kNear);
        for (size_t k = 10; k < 40; ++k) {
            const EpochOutcome o = Run(tb, k);
            EXPECT_TRUE(o.result & NAV_RES_MEASURED) << "epoch " << k;
            EXPECT_GE(o.n_used, 7) << "epoch " << k;
            EXPECT_LT(o.error, kNear) << "epoch " << k;
            EXPECT_LT(o.reported_error, kNear) << "epoch " << k;
        }
    }
}

// A cold start: the first fix's epoch without a position, with a true one
// (3 km), one 500 km off (3 km) and the lat 0, lon 0 (code 0).
// Three satellites with 2-D first fixes only once the position is known
// (allow 2) or always (3), and all satellites.
TEST_F(AgLocationFix, ColdStartTrueLocationSpeedsFalseOneCostsAtMostAnEpoch) {
    const struct {
        const char* what;
        int three;            // 0: all satellites, else allow_2d
        int none, truth, off500, zero;
    } rows[] = {
        {"three satellites, 2-D once located", 2, -1, 0, 0, -1},
        {"three satellites, 2-D always", 3, 0, 0, 0, 1},
        {"all satellites", 0, 0, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const struct {
            const char* what;
            int want;
            bool send;
            std::vector<uint8_t> frame;
        } starts[] = {
            {"none", row.none, false, {}},
            {"true", row.truth, true, location_frame(kStationLat, kStationLon, 86)},     // 3.5 km
            {"500 km off", row.off500, true, location_frame(kStationLat, kStationLon - 5.5, 86)},
            {"lat 0 lon 0", row.zero, true, location_frame(0.0, 0.0, 0)},
        };
        for (const auto& s : starts) {
            SCOPED_TRACE(s.what);
            SetUp();
            if (row.three) {
                KeepFirstSatellites(3);
                CF_AL_data.allow_2d = (uint16_t)row.three;
            }
            CF_AL_data.user.first_fix_opt = 0x5;
            if (s.send) {
                EXPECT_EQ(Send(s.frame), 0);
            }
            vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
            EXPECT_EQ(FirstFix(tb, 30), s.want);
        }
    }
}

// The uncertainty codes of a reference location in metres, r = 10 (1.1^k - 1)
// of the frame's format: code 0 (0 m) is taken as the 1 m of code 1.
TEST_F(AgLocationFix, UncertaintyCodesInMetres) {
    const struct {
        uint8_t code;
        double metres;
    } rows[] = {{0, 1.0}, {1, 1.0}, {20, 57.0}, {86, 36278.0}, {127, 1806627.0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.code));
        SetUp();
        EXPECT_EQ(Send(location_frame(kStationLat, kStationLon, row.code, kStationAlt)), 0);
        EXPECT_EQ(UD_UP_data.uncertainty, row.metres);
        EXPECT_LT(fixtest::Dist(UD_UP_data), 10.0);
    }
}
