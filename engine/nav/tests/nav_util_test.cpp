// Per-epoch operations of the fix: dilutions of precision against the
// closed form, variances, weights, jump check, tunnel, figures and the
// debug messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_ephe_ready_double.h"
#include "nav_kalman.h"
#include "nav_task.h"
#include "nav_util.h"
#include "qposlib.h"
#include "rm_sv_events_double.h"
#include "ud_tm.h"

namespace {

// Checks the per-epoch helpers around the fix against values that can be worked out by hand.
// Satellites are placed in the entry array and published through table, where a null pointer
// stands for an empty channel; NavState and the MP_QT_data words carry the other inputs. Results
// come back through output arrays, return values, NavState or the NAV_DBG_data words. SetUp resets
// NavState, the MP_QT block and the table, but does not itself set the configuration and time
// globals, so a test sets the ones it relies on.
const double kA = 6378137.0;

class NavUtil : public ::testing::Test {
protected:
    SDB_SI_entry entry[16];
    const SDB_SI_entry* table[16];
    void SetUp() override {
        NAV_resetState(&NavState);
        MP_QT_init();
        std::memset(entry, 0, sizeof entry);
        for (auto& t : table)
            t = nullptr;
    }
    // Satellite k at distance d from pos along the unit direction u.
    void Sat(int k, const double pos[3], const double u[3], double d = 2.0e7) {
        entry[k].x = pos[0] + d * u[0];
        entry[k].y = pos[1] + d * u[1];
        entry[k].z = pos[2] + d * u[2];
        entry[k].prn = (uint16_t)(k + 1);
        // Only this pointer makes the satellite visible to the helpers; a filled entry without it
        // stays an empty channel.
        table[k] = &entry[k];
    }
    // On the equator at longitude 0: up = +x, east = +y, north = +z.
    void OptimalFour(const double pos[3]) {
        const double zen[3] = {1, 0, 0};
        Sat(0, pos, zen);
        for (int i = 0; i < 3; ++i) {
            const double az = i * 2.0 * M_PI / 3.0;
            // Azimuth counts from north towards east, so the three satellites lie on the horizon
            // at 0, 120 and 240 degrees and their horizontal components sum to zero.
            const double u[3] = {0.0, std::sin(az), std::cos(az)};
            Sat(i + 1, pos, u);
        }
    }
};

TEST_F(NavUtil, DopOfZenithAndThreeHorizonSatellites) {
    const double pos[3] = {kA, 0, 0};
    OptimalFour(pos);
    NavState.used_mask = 0xF;
    double dop[9] = {0};
    ASSERT_EQ(NAV_DOP(pos, table, 0xF, dop), 0);
    // By symmetry the normal matrix has 3/2 for east and for north, and the block [1 1; 1 4] for
    // up and clock. Its inverse gives variances 2/3, 2/3, 4/3 and 1/3. The sum of all four is 3
    // (entry 0), without the clock 8/3 (entry 1), and east plus north 4/3 (entry 2). Entries 5 to
    // 8 repeat horizontal, the two horizontal axes and vertical for the used set, which here is
    // the same four satellites.
    const double expect[9] = {std::sqrt(3.0),       std::sqrt(8.0 / 3.0), std::sqrt(4.0 / 3.0),
                              std::sqrt(4.0 / 3.0), std::sqrt(1.0 / 3.0), std::sqrt(4.0 / 3.0),
                              std::sqrt(2.0 / 3.0), std::sqrt(2.0 / 3.0), std::sqrt(4.0 / 3.0)};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(dop[i], expect[i], 1e-9) << i;
    EXPECT_NEAR(dop[0], 1.7321, 5e-5);
    EXPECT_NEAR(dop[1], 1.6330, 5e-5);
    EXPECT_NEAR(dop[4], 0.5774, 5e-5);
}

TEST_F(NavUtil, UsedSetDropsExclusionsWithoutAddingStaleOnes) {
    const double pos[3] = {kA, 0, 0};
    OptimalFour(pos);
    // A unit vector, since 0.36 + 0.64 = 1, about 37 degrees above the eastern horizon. A fifth
    // satellite here would change the used-set figures if it were wrongly let in.
    const double u[3] = {0.6, 0.8, 0.0};
    Sat(5, pos, u);
    double ref[9] = {0}, dop[9] = {0};
    // Channel 5 is in the mask passed to NAV_DOP (0x2F) but not in the used mask, so entries 5 to
    // 8 must rest on channels 0 to 3 alone.
    NavState.used_mask = 0xF;
    NAV_DOP(pos, table, 0x2F, ref);
    // Channel 5 excluded by RAIM in an earlier pass but not a candidate:
    // the used set stays the four candidates.
    NavState.raim_pos_excl = 1u << 5;
    NAV_DOP(pos, table, 0x2F, dop);
    for (int i = 5; i < 9; ++i)
        EXPECT_NEAR(dop[i], ref[i], 1e-12) << i;
    NAV_GetStatChannels(&NavState);
    EXPECT_EQ(NavState.n_used, 4);
    NavState.used_mask = 0x2F;
    NavState.raim_pos_excl = 1u << 5;
    // Both exclusion masks name the same channel, which must be taken off once: five used channels
    // minus one gives 4, not 3.
    NavState.preraim_pos_excl = 1u << 5;
    NAV_GetStatChannels(&NavState);
    EXPECT_EQ(NavState.n_used, 4);
}

TEST_F(NavUtil, DopWithThreeTwoOrNoSatellites) {
    const double pos[3] = {kA, 0, 0};
    OptimalFour(pos);
    NavState.used_mask = 0x7;
    double dop[9];
    for (double& d : dop)
        d = -1.0;
    NAV_DOP(pos, table, 0x7, dop);
    EXPECT_LT(dop[1], 50.0);
    EXPECT_LT(dop[8], 50.0);
    // Two satellites cannot be solved for, and the first five entries take the value 50.0 instead
    // of a computed figure.
    NAV_DOP(pos, table, 0x3, dop);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(dop[i], 50.0);
    // One bit of each pair is set beforehand, so the zero check at the end proves that the call
    // without a position clears them.
    NavState.mode |= 0x0400 | 0x2000;
    // Kept to show that a call without inputs overwrites only the first five entries; the used-set
    // figure from the call before survives.
    const double used_hdop = dop[5];
    NAV_DOP(nullptr, nullptr, 0x7, dop);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(dop[i], 50.0);
    EXPECT_EQ(dop[5], used_hdop);
    EXPECT_EQ(NavState.mode & 0x3C00, 0);
}

TEST_F(NavUtil, DopSourceSummaryBits) {
    const double pos[3] = {kA, 0, 0};
    OptimalFour(pos);
    NavState.used_mask = 0xF;
    double dop[9];
    NAV_DOP(pos, table, 0xF, dop);
    EXPECT_EQ(NavState.mode & 0x3C00, 0);
    // One channel of four with source type 3 and one with a nonzero attr give the mixed pattern
    // 0x0800 | 0x2000. Once all four channels carry both properties, the pattern changes to 0x0400
    // | 0x1000, so the bits of the mixed case must also be cleared again.
    entry[2].source_type = 3;
    entry[1].attr = 1;
    NAV_DOP(pos, table, 0xF, dop);
    EXPECT_EQ(NavState.mode & 0x3C00, 0x0800 | 0x2000);
    for (auto& e : entry) {
        e.source_type = 3;
        e.attr = 2;
    }
    NAV_DOP(pos, table, 0xF, dop);
    EXPECT_EQ(NavState.mode & 0x3C00, 0x0400 | 0x1000);
}

void SetQuality(uint16_t k, uint16_t code_q, uint16_t carrier_q) {
    // The code index goes in the high byte and the carrier index in the low byte, so each call
    // replaces both. Index 117 for code and 0 for carrier gives 0x7500.
    MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_QIDX] = (uint16_t)(code_q << 8 | carrier_q);
}

TEST_F(NavUtil, MeasurementVariances) {
    // The values follow 5 + 0.12405 * q * q: for q = 117 that is 5 + 1698.1 = 1703.1, and for q =
    // 118 it is 5 + 1727.3 = 1732.3.
    const struct {
        uint16_t q;
        double var;
    } code[] = {{0, 5.0}, {117, 1703.1}, {118, 1732.3}};
    for (const auto& c : code) {
        SetQuality(3, c.q, 0);
        EXPECT_NEAR(NAV_getCodeMeasVar(3), c.var, 0.05) << c.q;
    }
    SetQuality(3, 0, 0);
    EXPECT_NEAR(NAV_getCarrMeasVar(3), 0.003426345395693, 1e-15);
    // Runs through every value the low byte can hold, so no index may give a variance under 0.001,
    // which keeps the inverse used as a weight bounded.
    for (uint16_t c = 0; c < 256; ++c) {
        SetQuality(3, 0, c);
        EXPECT_GE(NAV_getCarrMeasVar(3), 0.001);
    }
}

TEST_F(NavUtil, SatellitePositionVarianceAndWeights) {
    entry[0].acc_25_30 = 3;
    entry[0].acc_15_24 = 100;
    entry[0].acc_6_14 = 50;
    entry[0].acc_0_5 = 10;
    // This mode bit and source type 3 are both needed for a nonzero variance. The first call fails
    // on the source type, the last one in this group on the mode.
    CF_AL_data.raim_mode = 0x0800;
    EXPECT_EQ(NAV_getSVPosVar(&entry[0], nullptr), 0.0);
    EXPECT_EQ(NavState.control & 0x0400, 0);
    entry[0].source_type = 3;
    // The scaled terms are 14.14, 7.07 and 9.798, whose squares sum to about 345.93. With the 9
    // the variance is 354.93; validity 2 multiplies the squares by 4 but not the 9, giving about
    // 1392.70.
    const double s1 = 100 * 0.1414, s2 = 50 * 0.1414, s3 = 10 * 0.9798;
    EXPECT_NEAR(NAV_getSVPosVar(&entry[0], nullptr), 9 + s1 * s1 + s2 * s2 + s3 * s3, 1e-9);
    EXPECT_TRUE(NavState.control & 0x0400);
    entry[0].validity = 2;
    EXPECT_NEAR(NAV_getSVPosVar(&entry[0], nullptr), 9 + 4 * (s1 * s1 + s2 * s2 + s3 * s3), 1e-9);
    CF_AL_data.raim_mode = 0;
    EXPECT_EQ(NAV_getSVPosVar(&entry[0], nullptr), 0.0);

    // Weights: code variances 5 (q 0) and 5 + 0.124 * 100 (q 10).
    table[0] = &entry[0];
    table[4] = &entry[4];
    SetQuality(0, 0, 0);
    SetQuality(4, 10, 30);
    double w[16], var = 0.0;
    NAV_ComputePosWeight(table, w, 2, nullptr, &var);
    EXPECT_DOUBLE_EQ(w[0], 1.0);
    // Position weights are relative to the smallest variance, which is also returned: 5 / 17.405
    // is about 0.287 for channel 4, while the best channel gets exactly 1.
    EXPECT_NEAR(w[4], 5.0 / (5.0 + 0.124050126964761 * 100), 1e-12);
    EXPECT_EQ(w[1], 0.0);
    EXPECT_DOUBLE_EQ(var, 5.0);
    NAV_ComputeVelWeight(table, w, &var);
    // Velocity weights are plain inverse variances, here about 291.86, so the returned variance is
    // 1 rather than the smallest one.
    EXPECT_DOUBLE_EQ(w[0], 1.0 / 0.003426345395693);
    EXPECT_EQ(var, 1.0);
    // No channel: zero weights, the variance left as it was (no 0/0).
    table[0] = table[4] = nullptr;
    var = 7.0;
    NAV_ComputePosWeight(table, w, 0, nullptr, &var);
    for (double x : w)
        EXPECT_EQ(x, 0.0);
    EXPECT_EQ(var, 7.0);
}

TEST_F(NavUtil, PositionJumpRadius) {
    // With these limits the horizontal radius is 100 m plus the distance covered while
    // accelerating at 10 up to 100 m/s and then holding that speed. From rest, 10 s gives 100 +
    // 0.5 * 10 * 10 * 10 = 600 m.
    CF_DY_data.max_speed = 100;
    CF_DY_data.max_hacc = 10;
    CF_DY_data.max_vspeed = 50;
    UD_position p;
    std::memset(&p, 0, sizeof p);
    p.x = kA;
    p.cos_lat = 1.0;
    p.cos_lon = 1.0;  // up = +x, east = +y, north = +z
    UD_velocity v;
    std::memset(&v, 0, sizeof v);
    NavState.pos_error = 1000.0;  // no residual check
    NavState.last_fix_epoch = 5000;
    const struct {
        int32_t epoch;
        int32_t north, up;
        int16_t flags;
        uint16_t status;
    } cases[] = {
        {15000, 600, 0, 0, 0},          // 10 s: R = 600 m
        {15000, 601, 0, 1, 0x0800},
        {15000, 0, 800, 0, 0},          // 50 * 10 + 300
        {15000, 0, 801, 2, 0x4000},
        {1005000, 100000, 100000, 0, 0},  // 1000 s: no check
        {5000, 100000, 0, 0, 0},        // no time elapsed
    };
    for (const auto& c : cases) {
        // Cleared for each case because the status bits are compared as a whole, and a bit from
        // the case before would spoil the check.
        NavState.status = 0;
        NavState.last_fix_xyz[0] = (int32_t)kA + c.up;
        NavState.last_fix_xyz[1] = 0;
        NavState.last_fix_xyz[2] = c.north;
        UD_TM_data.current.epoch_ms = c.epoch;
        // The limits are inclusive: 600 m and 800 m pass, one metre more is a jump. A horizontal
        // jump returns 1 and a vertical one 2, each with its own status bit.
        EXPECT_EQ(NAV_CheckPosJump(table, &NavState, &p, &v), c.flags) << c.north << " " << c.up;
        EXPECT_EQ(NavState.status, c.status);
    }
    // 30 s at 20 m/s: t_a = 8 s, R = 100 + 320 + 160 + 2200 = 2780 m.
    v.ground_speed = 20.0;
    UD_TM_data.current.epoch_ms = 35000;
    NavState.last_fix_xyz[0] = (int32_t)kA;
    NavState.last_fix_xyz[2] = 2780;
    EXPECT_EQ(NAV_CheckPosJump(table, &NavState, &p, &v), 0);
    NavState.last_fix_xyz[2] = 2781;
    EXPECT_EQ(NAV_CheckPosJump(table, &NavState, &p, &v), 1);
}

void SetFine(uint16_t k, double c2, double c8, uint16_t rounded) {
    // A nonzero flags word marks the channel as present; the tunnel test empties all channels by
    // writing 0 here.
    MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = (uint16_t)(k + 1);
    MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] = rounded;
    // Both levels are stored as signed bytes in half-dB steps, so 10.0 becomes 20 and 30.0 becomes
    // 60. Inputs must stay between -64 and 63.5 to fit.
    const uint32_t b2 = (uint8_t)(int8_t)(c2 * 2), b8 = (uint8_t)(int8_t)(c8 * 2);
    qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_FINE_CN0, b2 << 8 | b8 << 24);
}

TEST_F(NavUtil, CoarseTunnelDetection) {
    for (uint16_t k = 0; k < 16; ++k)
        MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = 0;
    // No channel at all: no signal, a tunnel (defined without a division).
    NavState.mode = 0;
    NAV_CoarseDetectTNL(table);
    EXPECT_TRUE(NavState.mode & NAV_MODE_TUNNEL);
    for (uint16_t k = 0; k < 3; ++k)
        SetFine(k, 10.0, 30.0, 28);
    NavState.mode = 0;
    NAV_CoarseDetectTNL(table);
    EXPECT_TRUE(NavState.mode & NAV_MODE_TUNNEL);
    // Strong recent power: the bit is cleared.
    for (uint16_t k = 0; k < 3; ++k)
        SetFine(k, 40.0, 40.0, 40);
    // The tunnel bit is still set from the call before, so this shows that strong power clears it
    // actively.
    NAV_CoarseDetectTNL(table);
    EXPECT_FALSE(NavState.mode & NAV_MODE_TUNNEL);
    // 9 dB-Hz everywhere: neither set nor cleared.
    for (uint16_t k = 0; k < 3; ++k)
        SetFine(k, 9.0, 9.0, 9);
    // The same 9 dB-Hz input is tried from both starting states, since a middle level must keep
    // whatever the bit was.
    NavState.mode = NAV_MODE_TUNNEL;
    NAV_CoarseDetectTNL(table);
    EXPECT_TRUE(NavState.mode & NAV_MODE_TUNNEL);
    NavState.mode = 0;
    NAV_CoarseDetectTNL(table);
    EXPECT_FALSE(NavState.mode & NAV_MODE_TUNNEL);
}

TEST_F(NavUtil, FigureOfMeritAndConfidence) {
    // An error of 4000 in least-squares mode rates the same 8 as 40 in Kalman mode, so the two
    // modes scale pos_error differently. In dead reckoning the figure derives from the previous
    // one: 7 becomes 4 and 2 becomes 1, although an error of 5 would rate 9 in Kalman mode.
    const struct {
        uint16_t mode;
        double pos_error;
        int16_t fom_before, fom;
    } foms[] = {
        {NAV_MODE_FIX_VALID | NAV_MODE_KALMAN, 40, 0, 8},  {NAV_MODE_FIX_VALID | NAV_MODE_LSQ, 4000, 0, 8},
        {NAV_MODE_FIX_VALID | NAV_MODE_KALMAN, 5, 0, 9},   {NAV_MODE_FIX_VALID | NAV_MODE_KALMAN, 7000, 0, 1},
        {NAV_MODE_KALMAN, 5, 7, 0},                        {NAV_MODE_FIX_VALID | NAV_MODE_DEAD_RECKONED, 5, 7, 4},
        {NAV_MODE_FIX_VALID | NAV_MODE_DEAD_RECKONED, 5, 2, 1},
    };
    for (const auto& f : foms) {
        NavState.mode = f.mode;
        NavState.pos_error = f.pos_error;
        NavState.fom = f.fom_before;
        NAV_CalcFOM();
        EXPECT_EQ(NavState.fom, f.fom) << f.pos_error;
    }
    // The excl column is a channel mask, so 2 means one excluded channel, not two. One exclusion
    // lowers the five-satellite case from 6 to 5. Eight satellites still drop to 4 when the
    // variance is 12, and to 2 when HDOP is 6.
    const struct {
        uint16_t n_used, excl;
        double var, hdop;
        uint16_t conf;
    } confs[] = {{5, 0, 8, 1, 6}, {5, 1, 8, 1, 5}, {7, 0, 1, 1, 10}, {6, 2, 1, 1, 7},
                 {4, 0, 1, 1, 4}, {8, 0, 12, 1, 4}, {3, 0, 1, 1, 3},  {8, 0, 1, 6, 2}};
    for (const auto& c : confs) {
        NavState.mode = NAV_MODE_FIX_VALID;
        NavState.n_used = c.n_used;
        NavState.raim_pos_excl = c.excl;
        NavState.aiding.ver_cov[0] = c.var;
        NavState.dop[5] = c.hdop;
        NavState.dop[8] = 1.0;
        EXPECT_EQ(NAV_LGF_FixConfidence(&NavState), c.conf) << c.n_used << " " << c.var;
    }
    NavState.mode = NAV_MODE_FIX_VALID | NAV_MODE_DEAD_RECKONED;
    // Dead reckoning works from the stored confidence: 10 comes down to 7, despite the HDOP of 6
    // left by the last case.
    NavState.lgf_confidence = 10;
    EXPECT_EQ(NAV_LGF_FixConfidence(&NavState), 7);
}

TEST_F(NavUtil, AltitudeWindowAndEnvelope) {
    CF_DY_data.max_alt = 5000;
    CF_DY_data.min_alt = -100;
    NavState.alt_max = 2000;
    NavState.alt_min = -60;
    NAV_SetMaxAltitude();
    NAV_SetMinAltitude();
    // The upper bound widens from 2000 to 4000 in one call and then stops at the configured 5000;
    // the lower bound reaches its limit of -100 at once and stays there.
    EXPECT_EQ(NavState.alt_max, 4000);
    EXPECT_EQ(NavState.alt_min, -100);
    NAV_SetMaxAltitude();
    NAV_SetMinAltitude();
    EXPECT_EQ(NavState.alt_max, 5000);
    EXPECT_EQ(NavState.alt_min, -100);

    UD_position p;
    std::memset(&p, 0, sizeof p);
    NavState.mode = NAV_MODE_FIX_VALID;
    NavState.fix_count = 1;
    p.alt = 100.0;
    NAV_LGF_AltUncertainty(&NavState, &p);
    NavState.fix_count = 2;
    p.alt = 300.0;
    NAV_LGF_AltUncertainty(&NavState, &p);
    EXPECT_EQ(NavState.alt_env_high, 300.0);
    // The envelope is lopsided: a higher altitude raises the upper edge to 300 at once, while the
    // lower edge moves only 0.5 percent of the way, from 100 to 101.
    EXPECT_DOUBLE_EQ(NavState.alt_env_low, 0.995 * 100.0 + 0.005 * 300.0);
}

TEST_F(NavUtil, ChannelMarking) {
    table[1] = &entry[1];
    table[2] = &entry[2];
    NAV_MarkExcludedChannelsUnused(table, 1u << 2, 1u << 1);
    EXPECT_EQ(MP_QT_error(0), 0xFFFFFFFFu);  // MP_QT_init leaves all ones
    // Marking only adds bits, which cannot be seen in words that are already all ones, so the
    // words are cleared before the second call.
    for (uint16_t k = 0; k < 16; ++k)
        qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR, 0);
    NAV_MarkExcludedChannelsUnused(table, 1u << 2, 1u << 1);
    // Channel 0 has no table entry and gets both marks. Channel 1 is only in the last mask and
    // gets 0x10; channel 2 is only in the first mask and gets the top bit.
    EXPECT_EQ(MP_QT_error(0), 0x80000010u);
    EXPECT_EQ(MP_QT_error(1), 0x00000010u);
    EXPECT_EQ(MP_QT_error(2), 0x80000000u);
    for (uint16_t k = 0; k < 16; ++k)
        qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR, 0);
    NAV_MarkAllChannelsUnused(table);
    // Unlike the call for excluded channels, this one leaves a channel without a table entry
    // untouched.
    EXPECT_EQ(MP_QT_error(0), 0u);
    EXPECT_EQ(MP_QT_error(1), 0x80000000u);
}

TEST_F(NavUtil, SatelliteCounts) {
    // Bit n of the tracking mask stands for PRN n + 1, whereas nav_ephe_ready_seconds is indexed
    // by the PRN itself, so bits 2, 6 and 30 pair with indices 3, 7 and 31.
    qbp_put32(MP_QT_data, MP_QT_W_IN_TRACK, (1u << 2) | (1u << 6) | (1u << 30));
    nav_ephe_ready_seconds[3] = 0;
    nav_ephe_ready_seconds[7] = 12;
    nav_ephe_ready_seconds[31] = 0;
    NavState.used_mask = 0x7;
    NAV_GetStatChannels(&NavState);
    nav_ephe_ready_seconds[3] = nav_ephe_ready_seconds[7] = nav_ephe_ready_seconds[31] = -1;
    EXPECT_EQ(NavState.n_used, 3);
    EXPECT_EQ(NavState.n_track, 3);
    // Only 0 seconds counts as ready, so PRN 7 with 12 seconds left is tracked but not counted
    // here.
    EXPECT_EQ(NavState.n_track_ephe, 2);
}

TEST_F(NavUtil, VisibleUntrackedCountLeavesOutTrackedSatellites) {
    // Tracked: PRNs 3, 7 and 31; visible: PRNs 3 and 5; ephemeris ready:
    // PRNs 3, 5 and 31. PRN 31 is tracked but not predicted visible: it is
    // no visible untracked satellite (visible AND NOT tracked).
    qbp_put32(MP_QT_data, MP_QT_W_IN_TRACK, (1u << 2) | (1u << 6) | (1u << 30));
    g_rmVisSatsMask = (1u << 2) | (1u << 4);
    nav_ephe_ready_seconds[3] = nav_ephe_ready_seconds[5] = nav_ephe_ready_seconds[31] = 0;
    NAV_GetStatChannels(&NavState);
    nav_ephe_ready_seconds[3] = nav_ephe_ready_seconds[5] = nav_ephe_ready_seconds[31] = -1;
    g_rmVisSatsMask = 0;
    EXPECT_EQ(NavState.n_vis, 2);
    EXPECT_EQ(NavState.n_track_ephe, 2);
    // Only PRN 5 qualifies. Subtracting counts would give 0, because two visible and two tracked
    // satellites have ephemeris; the masks must be combined first.
    EXPECT_EQ(NavState.n_vis_untracked_ephe, 1);
}

// Takes a byte offset, while direct indexing of the message counts 16-bit words: byte 40 is word
// 20.
int16_t I16(const uint16_t* m, unsigned byte) { return (int16_t)m[byte / 2]; }

TEST_F(NavUtil, LeastSquaresDebugMessage) {
    NAV_VOLATILE v;
    std::memset(&v, 0, sizeof v);
    v.pos[0] = -3976219.5;
    v.clock = -29979.25;
    v.vel[0] = 1.239;
    v.vel[1] = -400.0;  // -40000 cm/s keeps its low 16 bits
    v.drift = -45.678;
    v.excl_pos = 0x0010;
    v.excl_vel = 0x0030;
    v.cov_pos[0] = 1e6;
    v.cov_pos[1] = -1e9;
    v.cov_pos[2] = std::nan("");
    v.cov_vel[0] = 70000.5;
    v.res_pos[0] = -12.9;
    v.res_pos[11] = 40000.0;
    v.res_vel[0] = -0.257;
    v.res_vel[15] = 9.0;  // beyond channel 11: not written
    // Cleared first so that words the fill functions do not write can be recognised as zero at the
    // end.
    std::memset(NAV_DBG_data.kind2, 0, sizeof NAV_DBG_data.kind2);
    NAV_FillLsqPosDebug(&v);
    NAV_FillLsqVelDebug(&v);
    const uint16_t* m = NAV_DBG_data.kind2;
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(m + 8), -3976219.5, 1e-3);
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(m + 17), -29979.25, 1e-5);
    // Velocities are sent in cm/s and cut towards zero, so 123.9 becomes 123; the drift below
    // likewise goes from -4567.8 to -4567.
    EXPECT_EQ(I16(m, 40), 123);
    EXPECT_EQ(m[21], (uint16_t)(-40000 & 0xFFFF));
    EXPECT_EQ((int32_t)qbp_get32(m, 24), -4567);
    EXPECT_EQ(m[28], 0x0010);
    EXPECT_EQ(m[31], 0x0030);
    // Position covariances saturate at the 16-bit limits and NaN becomes 0. The velocity
    // covariance further down wraps instead, so 70000 is sent as 4464.
    EXPECT_EQ(I16(m, 64), 32767);
    EXPECT_EQ(I16(m, 66), -32768);
    EXPECT_EQ(I16(m, 68), 0);
    EXPECT_EQ(m[42], (uint16_t)(70000 & 0xFFFF));
    // Each channel takes four bytes from byte 108 on, position residual first and velocity
    // residual second. Channel 11 therefore starts at 152, and bytes 156 to 171 would belong to
    // channels 12 to 15.
    EXPECT_EQ(I16(m, 108), -12);
    EXPECT_EQ(I16(m, 108 + 44), 32767);
    EXPECT_EQ(I16(m, 110), -25);
    for (unsigned b = 156; b < 172; b += 2)
        EXPECT_EQ(m[b / 2], 0u) << b;
}

TEST_F(NavUtil, CommonAndKalmanDebugMessages) {
    // The two halves differ, so a swapped word order in the 32-bit field would show.
    UD_TM_data.current.epoch_ms = 0x12345678;
    UD_TM_data.current.tow_ms = 345600000u;
    NavState.mode = 0x0014;
    NavState.n_used = 7;
    NavState.dop[5] = 1.234;
    NavState.pos_error = 3.0e9;  // above 2^31: the top bit kept
    NavState.aiding.alt_aid = -12.345;
    NavState.aiding.climb_aid = -0.5;
    NavState.tcxo_ppb = 500;
    NAV_FillCommonDebug(&NavState);
    const uint16_t* m = NAV_DBG_data.kind6;
    EXPECT_EQ(m[3], 6);
    EXPECT_EQ(qbp_get32(m, 4), 0x12345678u);
    EXPECT_EQ(m[8], 0x0014);
    EXPECT_EQ(m[14], 123);
    EXPECT_EQ(m[16], 7);
    // The value fits only an unsigned 32-bit field; a signed conversion would lose it.
    EXPECT_EQ(qbp_get32(m, 22), 3000000000u);
    EXPECT_EQ((int32_t)qbp_get32(m, 24), -1234);
    EXPECT_EQ(I16(m, 52), -50);

    KfState kf;
    std::memset(&kf, 0, sizeof kf);
    kf.pos[2] = 3652512.98;
    kf.clock = 12.5;
    kf.vel[0] = -0.994;
    kf.drift = 45.5;
    kf.skip_count = 3;
    NAV_FillKalmanDebug(&kf);
    const uint16_t* k = NAV_DBG_data.kind3;
    EXPECT_EQ(qbp_get32(k, 4), 0x12345678u);
    EXPECT_EQ(qbp_get32(k, 6), 345600000u);
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(k + 14), 3652512.98, 2e-3);  // 2^-9 m resolution
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(k + 17), 12.5, 1e-6);
    EXPECT_EQ(I16(k, 40), -99);
    // This value comes from NavState, set before the common message, and not from the filter
    // passed in.
    EXPECT_EQ(k[23], 500);
    EXPECT_EQ((int32_t)qbp_get32(k, 24), 4550);
    EXPECT_EQ(k[41], 3);
}

}  // namespace
