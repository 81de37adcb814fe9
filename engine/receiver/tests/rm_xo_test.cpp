// Clock offset estimate: the interval merge and its refusals, the fix-based
// estimate, the interval estimator, the initial uncertainty from the TCXO
// accuracy, the acquisition and track updates, and convergence on the real
// receiver clock of station 0759 (free running at +1.395 ppm, about
// -2198 Hz at L1) from the Dopplers of its carrier phases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_state.h"
#include "qbp_bus.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_station.h"
#include "rm_xo.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

using Words = std::vector<uint16_t>;

// Shared by all tests in this program. SetUp attaches it to the chip port for the clock message
// alone, and SentClock reads back what it caught.
vrtest::BusRecorder g_chip;

// Clock messages sent: offset ppb, uncertainty ppb, reason.
struct Tcxo {
    int16_t ppb;
    // Unsigned because the largest uncertainty does not fit a signed word: 65535 Hz / 1.5754 gives
    // 41598 ppb.
    uint16_t uncPpb;
    uint16_t reason;
};

// Returns the clock messages since the previous call and empties the recording. A second call with
// no update between them therefore gives an empty list, which the tests use to prove that nothing
// was sent.
std::vector<Tcxo> SentClock() {
    std::vector<Tcxo> out;
    // A clock message is six words: the identifier is word 0 and the payload is words 3 to 5. The
    // cast of word 3 restores the sign of a negative offset.
    for (const Words& w : vrtest::bus_drain(QBP_PORT_CHIP))
        if (w[0] == QBPMSG_GC_TCXO && w.size() == 6)
            out.push_back({(int16_t)w[3], w[4], w[5]});
    return out;
}

class RmXo : public ::testing::Test {
protected:
    // The engine state is global, so each test starts by rebuilding it. Channels, a fix or an
    // estimate left by an earlier test would otherwise change the results.
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_chip, QBP_PORT_CHIP, {QBPMSG_GC_TCXO});
        RM_RF_init();
        RM_RF_data.tcxo_add_ppb = 0;
        NAV_resetState(&NavState);
        UD_TM_Init();   // no time: satellite predictions are not possible
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        memset(&MP_DR_data, 0, sizeof MP_DR_data);
        RM_GC_Init();
        RM_AQ_stop();
        RM_XO_initGeneric();
        // Discards what the initialisation sent, so that each test counts only its own messages.
        SentClock();
    }
    // Writes the estimate directly, past the merge rules, and sends no message.
    static void Store(int16_t offset, uint16_t unc) {
        xo.offset = offset;
        xo.uncertainty = unc;
    }
    // Tracker channel k on a GPS PRN with status class cls.
    static void Channel(uint16_t k, uint16_t prn, double dopplerHz, uint16_t cls = 0) {
        // Whole words are stored, so the flag bits beside the PRN and the bits beside the class
        // become zero.
        MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = prn;
        MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_STATUS] = cls;
        MP_DR_data.doppler[k] = dopplerHz;
    }
};

TEST_F(RmXo, InitialUncertaintyFromTheTcxoAccuracy) {
    struct {
        uint16_t ppb, addPpb, uncHz;
    } cases[] = {
        {0, 0, 15754},      // not given: 10000 ppb
        {0, 500, 16541},    // 10500 x 1.57542 = 16541.9
        {2000, 0, 3150},    // 3150.84
        {500, 250, 1181},   // 1181.57
        // Beyond 65535 Hz the uncertainty is held at 65535 Hz, not wrapped.
        {41599, 0, 65535},      // 65535.9
        {41600, 0, 65535},      // 65537.5
        {30000, 11600, 65535},  // the sum 41600
        {65535, 0, 65535},      // 103244.1
        {65535, 65535, 65535},  // 206488.3
    };
    for (const auto& c : cases) {
        RM_RF_data.tcxo_ppb = c.ppb;
        RM_RF_data.tcxo_add_ppb = c.addPpb;
        // Stale values in every field that RM_XO_Init must reset; without them the zero checks
        // below could pass by luck.
        Store(77, 5);
        xo.fix_based = 1;
        xo.configured = 1;
        RM_XO_Init();
        EXPECT_EQ(xo.offset, 0);
        EXPECT_EQ(xo.uncertainty, c.uncHz) << c.ppb << " + " << c.addPpb;
        EXPECT_EQ(xo.fix_based, 0);
        EXPECT_EQ(xo.configured, 0);
        EXPECT_EQ(xo_modelAcq.limit, c.uncHz);
        EXPECT_EQ(xo_modelTrack.limit, c.uncHz);
        // A half width of -1 and the full 16-bit range mark a model without a measurement, so the
        // first interval is limited only by the model's own limit.
        EXPECT_EQ(xo_modelTrack.half_width, -1);
        EXPECT_EQ(xo_modelTrack.lower, -32768);
        EXPECT_EQ(xo_modelTrack.upper, 32767);
        std::vector<Tcxo> sent = SentClock();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].reason, 34);
        // The conversion to ppb cuts the fraction, so the configured value need not come back:
        // 2000 ppb becomes 3150 Hz, and 3150 / 1.5754 = 1999.5 is sent as 1999.
        EXPECT_EQ(sent[0].uncPpb, (uint16_t)(c.uncHz / 1.5754));
    }
}

// Estimates are intervals, offset plus or minus uncertainty. A pushed interval inside the stored
// one replaces it, and one that contains or equals it is refused with -1. Otherwise the hull of
// both is stored, even across a gap: [50, 150] and [180, 220] give [50, 220], which is 135 with
// uncertainty 85. The reason also counts: 4 replaces the estimate without a merge but needs a
// valid fix that is not dead reckoned, and 11 and 12 are refused while the estimate is fix-based.
TEST_F(RmXo, MergeRules) {
    const uint16_t kFix = NAV_MODE_FIX_VALID;
    struct {
        const char* what;
        int16_t off;
        uint16_t unc, fixBased, mode;
        int32_t pushOff;
        uint16_t pushUnc, reason;
        // A result of 0 means stored and sent; a negative one names the refusal and leaves offset
        // and uncertainty alone. Refusal -6 still clears fix_based, so that the estimators may
        // update again.
        int16_t result, wantOff;
        uint16_t wantUnc, wantFixBased;
    } cases[] = {
        {"inside", 100, 50, 0, 0, 120, 10, 10, 0, 120, 10, 0},
        {"containing", 100, 50, 0, 0, 100, 80, 10, -1, 100, 50, 0},
        {"disjoint: hull 50 to 220", 100, 50, 0, 0, 200, 20, 10, 0, 135, 85, 0},
        {"touching", 100, 50, 0, 0, 170, 20, 13, 0, 120, 70, 0},
        {"partial overlap below", 100, 50, 0, 0, 60, 50, 11, 0, 80, 70, 0},
        {"equal", 100, 50, 0, 0, 100, 50, 1, -1, 100, 50, 0},
        {"offset 15754 accepted", 0, 15754, 0, 0, 15754, 0, 20, 0, 15754, 0, 0},
        {"offset 15755 refused", 0, 15754, 0, 0, 15755, 0, 20, -3, 0, 15754, 0},
        {"offset -15755 refused", 0, 15754, 0, 0, -15755, 0, 20, -3, 0, 15754, 0},
        {"uncertainty 10000 accepted", 0, 15754, 0, 0, 5, 10000, 20, 0, 5, 10000, 0},
        {"uncertainty 10001 refused", 0, 15754, 0, 0, 5, 10001, 20, -4, 0, 15754, 0},
        {"uncertainty negative as 16 bits", 0, 15754, 0, 0, 5, 0x8000, 20, -4, 0, 15754, 0},
        {"fix: taken as it is", 100, 50, 0, kFix, -2198, 30, 4, 0, -2198, 30, 1},
        {"fix without a valid fix", 100, 50, 1, 0, -2198, 30, 4, -6, 100, 50, 0},
        {"fix while dead reckoning", 100, 50, 1, kFix | NAV_MODE_DEAD_RECKONED, -2198, 30, 4, -6, 100, 50, 0},
        {"estimator while fix-based", 100, 50, 1, kFix, 120, 10, 12, -7, 100, 50, 1},
        {"acquisition mean while fix-based", 100, 50, 1, kFix, 120, 10, 11, -7, 100, 50, 1},
        {"last good fix while fix-based", 100, 50, 1, kFix, 120, 4, 2, 0, 120, 4, 1},
        {"assistance while fix-based", 100, 50, 1, kFix, 300, 20, 20, 0, 185, 135, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store(c.off, c.unc);
        xo.fix_based = c.fixBased;
        NavState.mode = c.mode;
        // Cleared so that the event bit checked below can only come from this push.
        RM_AQ_data.event = 0;
        EXPECT_EQ(RM_XO_push_clk_offs_unc(c.pushOff, c.pushUnc, c.reason), c.result);
        EXPECT_EQ(xo.offset, c.wantOff);
        EXPECT_EQ(xo.uncertainty, c.wantUnc);
        EXPECT_EQ(xo.fix_based, c.wantFixBased);
        std::vector<Tcxo> sent = SentClock();
        if (c.result == 0) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].ppb, (int16_t)(c.wantOff / 1.5754));
            EXPECT_EQ(sent[0].uncPpb, (uint16_t)(c.wantUnc / 1.5754));
            EXPECT_EQ(sent[0].reason, c.reason);
            // Search planning re-checks its windows when the interval widened.
            EXPECT_EQ((RM_AQ_data.event & 0x2000u) != 0, c.wantUnc > c.unc);
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

// A forced update skips the comparison with the stored interval: the second call sends again
// although nothing changed, where an equal push would be refused.
TEST_F(RmXo, ForceUpdateSendsUnchangedEstimate) {
    Store(-2198, 21);
    RM_XO_forceUpdate(31);
    RM_XO_forceUpdate(31);
    std::vector<Tcxo> sent = SentClock();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].ppb, -1395);   // -2198 / 1.5754 = -1395.2
    EXPECT_EQ(sent[1].uncPpb, 13);
    EXPECT_EQ(sent[1].reason, 31);
}

TEST_F(RmXo, ConfigurationInitialisationRunsOnceAndNotAfterAFix) {
    RM_RF_data.tcxo_ppb = 2000;
    RM_XO_initConfig();
    EXPECT_EQ(xo.uncertainty, 3150);
    EXPECT_EQ(xo.configured, 1);
    Store(-2000, 30);
    RM_XO_initConfig();
    EXPECT_EQ(xo.offset, -2000);
    // With the once-only flag cleared, fix_based alone must now hold the initialisation back.
    xo.configured = 0;
    xo.fix_based = 1;
    RM_XO_initConfig();
    EXPECT_EQ(xo.offset, -2000);
    std::vector<Tcxo> sent = SentClock();
    // Three calls, one message: the two that were held back send nothing either.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reason, 35);
}

// A value within the reach, bounds included, stands for the interval 4500 Hz either side of it.
// The hull of the usable intervals is cut to -E..E, then intersected with the model; if they do
// not meet, the hull replaces the model. For example a = b = -6000 gives [-10500, -1500], and with
// the model [-3000, -1000] leaves [-3000, -1500].
TEST_F(RmXo, IntervalEstimator) {
    // limit 15754 Hz: E = 24819 (15754 x 1.57542), reach E + 4500 = 29319.
    struct {
        const char* what;
        // The result is a bit mask of the values used: 1 for b, 2 for a, 3 for both, and 0 when
        // the model is left as it was.
        int16_t lower, upper, a, b, result, wantLower, wantUpper;
    } cases[] = {
        {"both: hull intersected", -32768, 32767, 1000, 2000, 3, -3500, 6500},
        {"only b", -32768, 32767, 30000, 2000, 1, -2500, 6500},
        {"only a", -32768, 32767, 2000, -29320, 2, -2500, 6500},
        {"a at the reach", -32768, 32767, 29319, -29320, 2, 24819, 24819},
        {"neither", -100, 100, 30000, -30000, 0, -100, 100},
        {"clamped to -E", -32768, 32767, -24000, -24000, 3, -24819, -19500},
        {"hull outside the model replaces it", -3000, -2000, 8000, 8000, 3, 3500, 12500},
        {"hull narrows the model", -3000, -1000, -6000, -6000, 3, -3000, -1500},
        {"single narrows", -3000, -1000, 30000, 3000, 1, -1500, -1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts without a centre or half width, as after initialisation; only the bounds differ
        // by case.
        XO_MODEL m = {0, -1, c.lower, c.upper, 15754};
        EXPECT_EQ(xo_estimator(c.a, c.b, &m), c.result);
        EXPECT_EQ(m.lower, c.wantLower);
        EXPECT_EQ(m.upper, c.wantUpper);
    }
}

// The highest Doppler less c gives a, and the lowest plus c gives b, each Doppler first cut to
// whole Hz. Channel 5 would raise a to 470 and the upper bound to 4970 if it were counted.
TEST_F(RmXo, TrackModelSentWhenNoSatelliteOffsetIsKnown) {
    Channel(0, 3, -4947.9);
    Channel(1, 19, 200.2, 3);
    Channel(2, 20, 9.0);
    MP_QT_orError(2, 0x20);   // not used
    Channel(3, 135, 0.0);     // SBAS: not used
    Channel(4, 7, 500.0, 7);  // class 7: not used
    Channel(5, 8, 500.0);
    MP_QT_orError(5, 0x00010000);
    RM_XO_push_track();
    // c = 15 x 2 (class 3): a = 200 - 30, b = -4947 + 30; hull of
    // [-4330, 4670] and [-9417, -417]; model [-9417, 4670].
    EXPECT_EQ(xo_modelTrack.lower, -9417);
    EXPECT_EQ(xo_modelTrack.upper, 4670);
    // The middle of -9417 and 4670 is -2373.5 and is stored as -2374; the half width 7043.5 is
    // stored as 7043.
    EXPECT_EQ(xo_modelTrack.centre, -2374);
    EXPECT_EQ(xo_modelTrack.half_width, 7043);
    EXPECT_EQ(xo.offset, -2374);
    EXPECT_EQ(xo.uncertainty, 7043);
    std::vector<Tcxo> sent = SentClock();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reason, 12);
    // The same epoch again changes nothing and sends nothing.
    RM_XO_push_track();
    EXPECT_TRUE(SentClock().empty());
    // No usable channel: nothing at all.
    memset(MP_QT_data, 0, sizeof MP_QT_data);
    RM_XO_push_track();
    EXPECT_TRUE(SentClock().empty());
}

TEST_F(RmXo, AcquisitionModelNeedsAStrongSignal) {
    // Entry 16 holds the acquisition result, whose Doppler and uncertainty have fields of their
    // own instead of a place in the doppler array.
    const uint16_t e = MP_QT_ENTRY(16);
    MP_QT_data[e + MP_QT_W_FLAGS] = 11;
    MP_DR_data.acq_doppler = -3000.7;
    MP_DR_data.acq_doppler_unc = 250.0;
    RM_XO_push_acquisition();
    EXPECT_TRUE(SentClock().empty());
    // This bit marks the signal as strong. It is the only change since the call above, which sent
    // nothing.
    MP_QT_data[e + MP_QT_W_AGE] = 0x1000;
    RM_XO_push_acquisition();
    // d = -3000, u = 500: hull of [-8000, 1000] and [-7000, 2000].
    EXPECT_EQ(xo_modelAcq.lower, -8000);
    EXPECT_EQ(xo_modelAcq.upper, 2000);
    EXPECT_EQ(xo.offset, -3000);
    EXPECT_EQ(xo.uncertainty, 5000);
    std::vector<Tcxo> sent = SentClock();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reason, 10);
    // A fix-based estimate is kept.
    xo.fix_based = 1;
    // A different Doppler, so that an update which was not refused would show in the offset and as
    // a message.
    MP_DR_data.acq_doppler = -1000.0;
    RM_XO_push_acquisition();
    EXPECT_EQ(xo.offset, -3000);
    EXPECT_TRUE(SentClock().empty());
}

// Station 0759's TCXO: +1.395 ppm, i.e. -1.395e-6 x 1575.42 MHz in the
// engine's Doppler sign.
const double kTrueOffsetHz = -1.395e-6 * 1575420000.0;

// The epochs must run in time order through one model. While the hulls overlap it keeps their
// intersection, so its upper bound is the smallest a + 4500 seen and its lower bound the largest b
// - 4500. Epochs whose Dopplers lie close together narrow it most.
TEST_F(RmXo, TrackModelConvergesOnTheStationClock) {
    auto epochs = rmtest::PhaseDopplers(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05o");
    ASSERT_GE(epochs.size(), 100u);
    const uint16_t start = xo.uncertainty;
    int sent = 0;
    for (const auto& iv : epochs) {
        // Empties the table, so a satellite that has set does not stay in a channel with its old
        // Doppler.
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        uint16_t k = 0;
        for (const auto& p : iv.doppler)
            Channel(k++, (uint16_t)p.first, p.second);
        RM_XO_push_track();
        sent += (int)SentClock().size();
        // The estimate holds the true offset at every epoch.
        EXPECT_LE(std::fabs(xo.offset - kTrueOffsetHz), xo.uncertainty + 0.5);
    }
    // More than one message shows that later epochs went on changing the estimate after the first
    // had set it.
    EXPECT_GT(sent, 1);
    // Without satellite predictions the Dopplers alone narrow the interval
    // to about 7100 Hz in the hour.
    EXPECT_EQ(start, 15754);
    EXPECT_LT(xo.uncertainty, 7200);
}

}  // namespace
