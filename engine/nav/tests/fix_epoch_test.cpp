// Fix control over whole epochs on the real observations of station 0759:
// the first fix held back by the start tables, the Kalman filter taking
// over, dead reckoning through a signal outage, a static receiver pinned
// and released. Truth: the station's header position. The database has no
// ionosphere parameters here, and the satellite prediction's visibility
// mask and position event are doubles in these tests, so its visibility
// list stays empty and the pseudoranges get no troposphere correction
// either (the daemon applies one once a position is known). The fixes,
// like rnx2rtkp's without both models, lie 15-35 m above the station over
// the first hour; fix_epoch_rtklib_test compares them with rnx2rtkp.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "fix_epoch_fixture.h"
#include "nmea.h"

namespace {

using fixtest::EpochOutcome;
using fixtest::FixEpochs;

const double kNear = 40.0;

// The first fix waits for the start table of its quality in the configured
// start mode (3-D, eight satellites used: entry 0 of the table). The
// quality follows the channels' C/N0 (below 20 dB-Hz adds 20000 m^2 to the
// position variance figure, below 24 adds 10000).
TEST_F(FixEpochs, FirstFixHeldAsTheStartTableSays) {
    struct Case {
        uint16_t cn0;
        int mode;             // 1 MinTTFF, 2 MinPe, 3 Std
        int16_t quality;
        int wait;             // entry 0 of StartTblQ<quality><mode>
    } cases[] = {
        {45, 3, 10, 0}, {45, 2, 10, 0},  {45, 1, 10, 0}, {22, 3, 6, 0},  {22, 2, 6, 2},
        {22, 1, 6, 0},  {18, 3, 4, 30},  {18, 2, 4, 60}, {18, 1, 4, 0},  {18, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("C/N0 " + std::to_string(c.cn0) + " mode " + std::to_string(c.mode));
        SetUp();
        cn0_ = c.cn0;
        CF_AL_data.user.first_fix_opt = (uint16_t)(c.mode << 2 | 3);
        vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
        int first = -1;
        for (size_t k = 0; k < 80 && first < 0; ++k) {
            const EpochOutcome o = Run(tb, k);
            ASSERT_EQ(o.result & 0x0033, 0x0033) << "epoch " << k;
            EXPECT_EQ(o.quality, c.quality);
            EXPECT_GE(o.n_used, 7);   // entry 0
            EXPECT_LT(o.error, kNear);
            if (o.result & NAV_RES_MEASURED) {
                first = (int)NavState.epoch_count;
                EXPECT_EQ(o.result, 0x0333);
                EXPECT_LT(o.reported_error, kNear);
                EXPECT_TRUE(o.mode & NAV_MODE_FIX_VALID);
                EXPECT_FALSE(o.mode & NAV_MODE_NO_FIX_YET);
                EXPECT_FALSE(o.control & (NAV_CONTROL_FIRST_FIX_PENDING | NAV_CONTROL_REACQ_PENDING));
                EXPECT_TRUE(o.control & NAV_CONTROL_DR_ALLOWED);
                EXPECT_EQ(NavState.fix_count, 1);
            } else {
                EXPECT_EQ(o.result & 0x0300, 0);
                EXPECT_EQ(o.status & 0x0200, 0x0200);
                EXPECT_FALSE(o.mode & NAV_MODE_FIX_VALID);
                EXPECT_EQ(NavState.fix_count, 0);
                EXPECT_EQ(NavState.reacq_wait, k + 1);
                EXPECT_EQ(UD_UP_data.uncertainty, 1e9);
            }
        }
        // Held while epoch_count < 1 + wait (the limit is set at the first
        // solution, epoch 1).
        EXPECT_EQ(first, 1 + c.wait);
    }
}

// Least squares gives the first fix and corrects the engine's time by its
// clock term; its pseudoranges were formed without a position, so the
// Kalman filter starts from the next least-squares fix (formed against the
// first) and gives every later one.
TEST_F(FixEpochs, KalmanTakesOverAfterTheFirstFix) {
    CF_AL_data.user.first_fix_opt = 0x5;
    vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
    EpochOutcome o = Run(tb, 0);
    ASSERT_EQ(o.result, 0x0333);
    EXPECT_TRUE(o.mode & NAV_MODE_LSQ);
    EXPECT_EQ(NavState.kalman, nullptr);
    EXPECT_NEAR(std::fabs(NAV_fix_work.clock[0]), 377018.0, 1000.0);   // 1.26 ms
    EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_FIX);
    EXPECT_EQ(UD_TM_data.current.uncertainty, 10u);
    o = Run(tb, 1);
    ASSERT_EQ(o.result, 0x0333);
    EXPECT_TRUE(o.mode & NAV_MODE_KALMAN);   // switched at the end of the epoch
    EXPECT_NE(NavState.kalman, nullptr);
    EXPECT_LT(std::fabs(NAV_fix_work.clock[0]), 100.0);
    for (size_t k = 2; k <= 20; ++k) {
        o = Run(tb, k);
        EXPECT_EQ(o.result, 0x0333) << "epoch " << k;
        EXPECT_TRUE(o.mode & NAV_MODE_KALMAN);
        EXPECT_EQ(NavState.status & 0x0003, 0x0003);
        EXPECT_LT(o.error, kNear) << "epoch " << k;
        EXPECT_LT(std::fabs(NAV_fix_work.clock[0]), 100.0) << "epoch " << k;
        EXPECT_EQ(NavState.kf_nofix_count, 0);
    }
    EXPECT_EQ(NavState.fix_count, 21);
    EXPECT_EQ(NavState.outage, 0);
}

// Signals lost after a measured fix: dead-reckoned fixes for `dr_time_high`
// epochs (not slower than `dr_speed_limit`) or `dr_time_low` (slower), then
// none; the signals back give a measured fix again. A dead-reckoned fix is
// published as dead-reckoned (quality 6) with none used and the DOPs reset
// to 50, so its GGA reads quality 6, 00 satellites, HDOP 50.0; after dead
// reckoning stops the GGA has quality 0.
TEST_F(FixEpochs, SignalOutageDeadReckonsThenStops) {
    struct Case {
        double speed_limit;   // dr_speed_limit, m/s
        int want;             // dead-reckoned epochs
    } cases[] = {{0.0, 4}, {5.0, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE("dr_speed_limit " + std::to_string(c.speed_limit));
        SetUp();
        CF_AL_data.user.first_fix_opt = 0x5;   // MinTTFF both
        CF_AL_data.user.dr_speed_limit = c.speed_limit;
        vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
        size_t k = 0;
        for (; k < 6; ++k)
            Run(tb, k);
        ASSERT_TRUE(NavState.mode & NAV_MODE_FIX_VALID);
        const uint16_t fixes = NavState.fix_count;
        int dr = 0, none = 0;
        // Fifteen epochs without signals, one second apart.
        for (uint32_t e = 1; e <= 15; ++e) {
            const EpochOutcome o = Silent(tb, k - 1, 1000 * e);
            EXPECT_EQ(o.result & NAV_RES_MEASURED, 0);
            const uint16_t* fix = NAV_main_data.fix_msg;
            char gga[96];
            NMEA_encode_gga(fix, gga);
            const std::string text(gga);
            std::vector<std::string> field(1);
            for (char ch : text)
                if (ch == ',')
                    field.emplace_back();
                else
                    field.back() += ch;
            ASSERT_GE(field.size(), 9u) << text;
            EXPECT_EQ(fix[84], 0) << "epoch " << e;
            EXPECT_EQ(qbp_get32(fix, 80), 0u) << "epoch " << e;
            if (o.result & NAV_RES_FIX) {
                EXPECT_EQ(fix[86], 0x0206) << "epoch " << e;
                EXPECT_NE(field[2], "") << text;   // the dead-reckoned position
                EXPECT_EQ(field[6] + "," + field[7] + "," + field[8], "6,00,50.0") << text;
                EXPECT_EQ(none, 0) << "dead reckoning after a refusal";
                EXPECT_TRUE(o.mode & NAV_MODE_DEAD_RECKONED);
                EXPECT_TRUE(o.mode & NAV_MODE_FIX_VALID);
                EXPECT_LT(o.reported_error, kNear + 10.0);
                ++dr;
            } else {
                EXPECT_EQ(fix[86], 0) << "epoch " << e;
                EXPECT_EQ(field[6] + "," + field[7], "0,00") << text;
                EXPECT_FALSE(o.mode & (NAV_MODE_FIX_VALID | NAV_MODE_DEAD_RECKONED));
                EXPECT_TRUE(o.control & NAV_CONTROL_REACQ_PENDING);
                EXPECT_FALSE(o.control & NAV_CONTROL_DR_ALLOWED);
                ++none;
            }
        }
        EXPECT_EQ(dr, c.want);
        EXPECT_EQ(NavState.fix_count, fixes + c.want);
        EXPECT_EQ(NavState.outage, 15 - c.want);
        EXPECT_EQ(NavState.dr_count, 15);
        // Signals back: re-acquisition (MinTTFF, 3-D) accepts again.
        int back = -1;
        for (int e = 0; e < 20 && back < 0; ++e, ++k)
            if (Run(tb, k).result & NAV_RES_MEASURED)
                back = e;
        ASSERT_GE(back, 0);
        EXPECT_LT(fixtest::Dist(UD_UP_data), kNear);
        EXPECT_EQ(NavState.outage, 0);
        EXPECT_EQ(NavState.dr_count, 0);
        EXPECT_FALSE(NavState.control & NAV_CONTROL_REACQ_PENDING);
    }
}

// Track epochs refused after a measured fix (the message's epoch counts
// disagree, every channel carries the epoch error), with 12 and 16
// channels: no fix from the first of them on, nothing dead-reckoned through
// epochs that could not be measured, the GGA quality 0; processed again,
// they fix again.
TEST_F(FixEpochs, RefusedEpochsReportNoFix) {
    for (int channels : {12, 16}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        SetUp();
        CF_AL_data.user.first_fix_opt = 0x5;
        CF_AL_data.user.dr_speed_limit = 5.0;   // ten dead-reckoned epochs after a signal loss
        vr_gnss::TrackBuilder tb(obs_, channels, 1000000, fixtest::kFs);
        size_t k = 0;
        for (; k < 6; ++k)
            Run(tb, k);
        ASSERT_TRUE(NavState.mode & NAV_MODE_FIX_VALID);
        for (int e = 0; e < 5; ++e, ++k) {
            std::vector<uint16_t> msg = tb.Epoch(k, nullptr);
            qbp_put32(msg.data(), msg.size() - 2, qbp_get32(msg.data(), 4) + 1);
            const EpochOutcome o = Fix(msg);
            EXPECT_EQ(MP_epochRefused, 1);
            EXPECT_EQ(o.result & (NAV_RES_FIX | NAV_RES_MEASURED), 0) << "epoch " << e;
            EXPECT_FALSE(o.mode & (NAV_MODE_FIX_VALID | NAV_MODE_DEAD_RECKONED)) << "epoch " << e;
            const uint16_t* fix = NAV_main_data.fix_msg;
            EXPECT_EQ(fix[86], 0) << "epoch " << e;
            char gga[96];
            NMEA_encode_gga(fix, gga);
            std::vector<std::string> field(1);
            for (const char* p = gga; *p; ++p)
                if (*p == ',')
                    field.emplace_back();
                else
                    field.back() += *p;
            ASSERT_GE(field.size(), 8u) << gga;
            EXPECT_EQ(field[6], "0") << gga;
        }
        EXPECT_EQ(MP_epochsRefused, 5u);
        int back = -1;
        for (int e = 0; e < 20 && back < 0; ++e, ++k)
            if (Run(tb, k).result & NAV_RES_MEASURED)
                back = e;
        EXPECT_GE(back, 0);
        EXPECT_EQ(MP_epochRefused, 0);
        EXPECT_LT(fixtest::Dist(UD_UP_data), kNear);
    }
}

// A receiver at rest within the pinning thresholds: from the first fix with
// a reported accuracy (the filter's, from the third fix on) the reported
// position is held (the first static fix for nine epochs, then the running
// mean of the fixes from the tenth static epoch) with zero velocity;
// thresholds of 0 release it to the measured fixes.
TEST_F(FixEpochs, StaticReceiverPinnedAndReleased) {
    CF_AL_data.user.first_fix_opt = 0x5;
    CF_PP_data.pos_threshold = 15.0;
    CF_PP_data.vel_threshold = 1.0;
    CF_PP_data.update_timeout = 10;
    vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
    // Two least-squares fixes: no reported accuracy, no static state.
    for (size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(Run(tb, k).result, 0x0333);
        EXPECT_FALSE(NavState.mode & NAV_MODE_STATIC);
        EXPECT_EQ(NavState.accuracy_valid, 0);
    }
    // Measured fixes (the filter's position, to the millimetre of the
    // geodetic round trip) and their sum; the mean starts from the second
    // fix in whole metres.
    const size_t first = 2;
    double sum[3];
    for (int i = 0; i < 3; ++i)
        sum[i] = (double)NavState.pin_ref_xyz[i];
    double held[3] = {0, 0, 0};
    for (size_t k = first; k <= first + 11; ++k) {
        SCOPED_TRACE("epoch " + std::to_string(k));
        const EpochOutcome o = Run(tb, k);
        ASSERT_EQ(o.result, 0x0333);
        ASSERT_NE(NavState.kalman, nullptr);
        const double* m = NavState.kalman->pos;
        for (int i = 0; i < 3; ++i)
            sum[i] += m[i];
        EXPECT_TRUE(o.mode & NAV_MODE_STATIC);
        EXPECT_EQ(UD_UV_data.ground_speed, 0.0);
        EXPECT_EQ(UD_UV_data.vx, 0.0);
        EXPECT_EQ(UD_UV_data.vel_u, 0.0);
        const double rep[3] = {UD_UP_data.x, UD_UP_data.y, UD_UP_data.z};
        const size_t n = k - first + 1;   // static epochs
        if (n == 1)
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(rep[i], m[i], 1e-3);
                held[i] = rep[i];
            }
        if (n < 10) {
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(rep[i], held[i]);
        } else if (n == 10) {
            // The mean of the reference and the ten static fixes.
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(rep[i], sum[i] / 11.0, 1e-3);
            EXPECT_GT(fixtest::Dist(UD_UP_data, held), 0.01);
            for (int i = 0; i < 3; ++i)
                held[i] = rep[i];
        } else {
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(rep[i], held[i]);
        }
        EXPECT_LT(o.reported_error, kNear);
    }
    CF_PP_data.pos_threshold = 0.0;
    CF_PP_data.vel_threshold = 0.0;
    const EpochOutcome o = Run(tb, first + 12);
    ASSERT_EQ(o.result, 0x0333);
    EXPECT_FALSE(o.mode & NAV_MODE_STATIC);
    EXPECT_NEAR(fixtest::Dist(UD_UP_data, NavState.kalman->pos), 0.0, 1e-3);
    EXPECT_GT(fixtest::Dist(UD_UP_data, held), 0.01);
    EXPECT_LT(o.reported_error, kNear);
}

// One channel with a non-finite or absurd pseudorange or satellite position
// is left out of the fix, not the epoch: the least-squares first fix and a
// Kalman fix are solved from the other channels, near the station, with the
// channel marked unused.
TEST_F(FixEpochs, OneAbsurdChannelIsLeftOutNotTheEpoch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    enum Field { kRange, kSatX, kSatZ, kSatVy, kSatClock };
    const struct {
        const char* what;
        Field field;
        double value;
    } cases[] = {
        {"range NaN", kRange, nan},          {"range +inf", kRange, inf},
        {"range -inf", kRange, -inf},        {"range 1e30 m", kRange, 1e30},
        {"range -1e12 m", kRange, -1e12},    {"satellite x NaN", kSatX, nan},
        {"satellite z 1e30 m", kSatZ, 1e30}, {"satellite at the centre", kSatX, 0.0},
        {"satellite vy inf", kSatVy, inf},   {"satellite clock NaN", kSatClock, nan},
    };
    const uint16_t chan = 2;
    for (const size_t epoch : {(size_t)0, (size_t)4}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (epoch ? ", Kalman fix" : ", first fix"));
            SetUp();
            CF_AL_data.user.first_fix_opt = 0x5;
            vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
            for (size_t k = 0; k < epoch; ++k)
                ASSERT_EQ(Run(tb, k).result, 0x0333) << k;
            ASSERT_EQ(epoch == 0, NavState.kalman == nullptr);
            // The epoch's intake, the value spoilt, then the fix.
            std::vector<uint16_t> msg = tb.Epoch(epoch, nullptr);
            MP_processDataTrack(msg.data());
            const uint16_t prn = (uint16_t)(MP_QT_flags(chan) & 0xFFu);
            ASSERT_NE(prn, 0);
            ASSERT_EQ(MP_QT_error(chan), 0u);
            SDB_SI_entry* e = SDB_SI_cacheGet(prn);
            ASSERT_NE(e, nullptr);
            switch (c.field) {
            case kRange: MP_PR_data.pseudorange[chan] = c.value; break;
            case kSatX: e->x = c.value; e->y = c.value; e->z = c.value; break;
            case kSatZ: e->z = c.value; break;
            case kSatVy: e->vy = c.value; break;
            case kSatClock: e->dt = c.value; break;
            }
            NAV_CalcNavSolution();
            EXPECT_EQ(NAV_fix_work.result, 0x0333);
            EXPECT_EQ(NAV_fix_work.channels[chan], nullptr);
            EXPECT_FALSE(NavState.used_mask & (1u << chan));
            EXPECT_FALSE(NavState.reported_mask & (1u << chan));
            EXPECT_TRUE(MP_QT_error(chan) & 0x80000000u);
            EXPECT_GE(NavState.n_used, 6);
            EXPECT_LT(fixtest::Dist(NAV_fix_work.position), kNear);
            EXPECT_LT(fixtest::Dist(UD_UP_data), kNear);
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(std::isfinite(NAV_volatile.pos[i]));
            EXPECT_LT(std::fabs(NAV_volatile.clock), 1e6);
        }
    }
}

// Three satellites: with the position unknown or over 10 km uncertain the
// altitude-held three-satellite solution, else the least-squares fix with
// altitude aiding; either is a 2-D first fix, taken once allowed.
TEST_F(FixEpochs, ThreeSatellitesByPositionUncertainty) {
    struct Case {
        double uncertainty;   // m; 0: unknown position
        bool two_d;           // the three-satellite solution
        uint16_t allow;
        bool accepted;
    } cases[] = {{0.0, true, 1, true}, {20000.0, true, 2, true}, {5000.0, false, 2, true}, {5000.0, false, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("uncertainty " + std::to_string(c.uncertainty) + " allow " + std::to_string(c.allow));
        SetUp();
        KeepFirstSatellites(3);
        if (c.uncertainty > 0.0)
            vr_gnss::SetUserPosition(fixtest::kStation, c.uncertainty);
        CF_AL_data.allow_2d = c.allow;
        CF_AL_data.user.first_fix_opt = 0x5;
        vr_gnss::TrackBuilder tb(obs_, 12, 1000000, fixtest::kFs);
        const EpochOutcome o = Run(tb, 0);
        EXPECT_EQ(o.n_used, 3);
        EXPECT_EQ((NAV_volatile.flags & LSQ_F_2D) != 0, c.two_d);
        EXPECT_TRUE(NAV_volatile.flags & LSQ_F_POS_OK);
        EXPECT_EQ(o.result & 0x0033, 0x0011);
        EXPECT_EQ((o.result & NAV_RES_MEASURED) != 0, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(o.status & 0x1200, 0x1200);
        }
    }
}

}  // namespace
