// Search planning: the search requests and disable masks the chip receives
// for scripted predictions, channel tables and acquisition results.
#include "rm_nv.h"
#include "rm_plan_stage.h"
#include "ud_up.h"

using namespace stage;

namespace {

// Each test scripts its inputs through the stage helpers, calls a planner entry point and then
// judges the messages that drain() returns, plus the PRN state words in RM_AQ_data. Tests that
// loop over cases call reset() again themselves, since SetUp runs once per test and not once per
// case.
class Plan : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // A test may replace entries of RM_AQ_sv, as the one that installs visWhenWide does. Putting
    // the default table back keeps such a hook from reaching whatever runs next.
    void TearDown() override { RM_AQ_sv = RM_AQ_svDefault; }
};

// All PRNs pending (as after a reset) except those of `mask`.
void idle(uint32_t mask) {
    // PRN n has its state word at index n - 1. 0x0444 lacks bit 0x4000, the pending mark, and has
    // all three step digits at 4.
    for (uint16_t prn = 1; prn <= 32; ++prn)
        if (mask & bit(prn))
            RM_AQ_data.state[prn - 1] = 0x0444;
}

// Both values are in mHz, while a request carries whole Hz cut towards zero: 1234567 becomes 1234,
// -2500999 becomes -2500 and an uncertainty of 20000 becomes 20.
void predicted(uint16_t prn, int32_t dopMhz, int32_t uncMhz) {
    sv().sat[prn].doppler = true;
    sv().sat[prn].dopplerMhz = dopMhz;
    sv().sat[prn].uncMhz = uncMhz;
}
// Elevation in milliradians, which decides the request's priority. Without this call the satellite
// has no direction at all, which is a different case from an elevation of 0.
void elevation(uint16_t prn, int16_t mrad) {
    sv().sat[prn].direction = true;
    sv().sat[prn].elevation = mrad;
}
// The code prediction is passed on unchanged in a predicted-range request. In a full-range request
// it is replaced by code phase 0, window 0xFFFF and edge 0x7FFF.
void code(uint16_t prn, uint16_t cp, uint16_t edge, uint16_t window) {
    sv().sat[prn].code = true;
    sv().sat[prn].codePhase = cp;
    sv().sat[prn].edge = edge;
    sv().sat[prn].window = window;
}

// ---- one search request ----

struct RequestCase {
    const char* name;
    // Runs after reset() and after PRN 12's state word has been set, so a case may overwrite both.
    void (*setup)();
    // Field order: priority, Doppler, Doppler window, code phase, code window, sensitivity, bit
    // edge, a word that is 4 with a valid epoch and 0 without, the epoch, and the PRN mask.
    Search want;
    // Bit 0x4000 means pending, 0x8000 full range, 0x2000 searched again and 0x1000 the
    // re-acquisition table. Digit 0x0F00 is the last sensitivity step, 0x00F0 the step of the
    // predicted range and 0x000F that of the full range. So 0xC141 is a pending full-range search
    // at step 1, with the predicted-range step still at 4.
    uint16_t state;   // PRN 12's state word afterwards
};

// The reference case for PRN 12: warm start, Doppler 1234 Hz within 20 Hz, elevation 785 mrad, a
// code window of 300 and an ephemeris. The table entries change one or a few of these, so a
// differing field can be traced to its cause.
void baseHot() {
    hot();
    predicted(12, 1234567, 20000);
    elevation(12, 785);
    code(12, 30000, 7, 300);
    g_sdb_ephe_Exist = bit(12);
}

const uint32_t P12 = 1u << 11;

// The first case shows that the clock uncertainty picks the step but stays out of the request: 40
// + 60 = 100 Hz gives step 2, yet the Doppler window sent is 40. Priorities run from 50 at 1 mrad
// through 75 at 785 to 100 at 1570, while elevation 0 gets 6, the same as a satellite without a
// prediction.
const RequestCase kRequests[] = {
    {"hot, window 40 Hz + clock 60 Hz", [] { baseHot(); sv().sat[12].uncMhz = 40000; xo.uncertainty = 60; },
     {75, 1234, 40, 30000, 300, 0xB800, 7, 4, 123456, P12}, 0x4224},
    {"hot, ephemeris", baseHot, {75, 1234, 20, 30000, 300, 0xBC00, 7, 4, 123456, P12}, 0x4004},
    {"no ephemeris", [] { baseHot(); g_sdb_ephe_Exist = 0; },
     {75, 1234, 20, 30000, 300, 0xB800, 7, 4, 123456, P12}, 0x4004},
    {"tracked at 16 dB-Hz", [] { baseHot(); channel(3, 12, 16, 9); },
     {75, 1234, 20, 30000, 300, 0xB800, 7, 4, 123456, P12}, 0x4004},
    {"tracked at 20 dB-Hz", [] { baseHot(); channel(3, 12, 20, 9); },
     {75, 1234, 20, 30000, 300, 0xB000, 7, 4, 123456, P12}, 0x4004},
    {"tracked at 45 dB-Hz", [] { baseHot(); channel(3, 12, 45, 9); },
     {75, 1234, 20, 30000, 300, 0xA000, 7, 4, 123456, P12}, 0x4004},
    {"tracked at 51 dB-Hz", [] { baseHot(); channel(3, 12, 51, 9); },
     {75, 1234, 20, 30000, 300, 0xBC00, 7, 4, 123456, P12}, 0x4004},
    {"fix held before: re-acquisition table", [] { baseHot(); NavState.mode = 0; NavState.dr_count = 10; },
     {75, 1234, 20, 30000, 300, 0xB800, 7, 4, 123456, P12}, 0x5004},
    {"duty cycling, confidence 7", [] { baseHot(); CF_AL_data.tracker_dc = 1; NavState.lgf_confidence = 7; },
     {75, 1234, 20, 30000, 300, 0x7800, 7, 4, 123456, P12}, 0x4004},
    {"duty cycling, confidence 6", [] { baseHot(); CF_AL_data.search_dc = 1; NavState.lgf_confidence = 6; },
     {75, 1234, 20, 30000, 300, 0xBC00, 7, 4, 123456, P12}, 0x4004},
    {"nothing predicted", [] { hot(); }, {6, 0, 5000, 0, 0xFFFF, 0xF000, 0x7FFF, 4, 123456, P12}, 0x4334},
    {"cold, full range asked", [] { baseHot(); cold(); sv().sat[12].uncMhz = 60000; RM_AQ_data.state[11] = 0xC444; },
     {75, 1234, 80, 0, 0xFFFF, 0xB800, 0x7FFF, 4, 123456, P12}, 0xC141},
    {"cold, predicted range", [] { baseHot(); cold(); sv().sat[12].uncMhz = 60000; },
     {75, 1234, 60, 30000, 300, 0xB800, 7, 4, 123456, P12}, 0x4114},
    {"dr count 185: cold", [] { baseHot(); NavState.mode = 0; NavState.dr_count = 185; sv().sat[12].uncMhz = 60000; RM_AQ_data.state[11] = 0xC444; },
     {75, 1234, 80, 0, 0xFFFF, 0xB800, 0x7FFF, 4, 123456, P12}, 0xD141},
    {"epoch not valid", [] { baseHot(); UD_TM_data.current.flags = 0; },
     {75, 1234, 20, 30000, 300, 0xBC00, 7, 0, 123456, P12}, 0x4004},
    {"elevation 1 mrad", [] { baseHot(); elevation(12, 1); },
     {50, 1234, 20, 30000, 300, 0xBC00, 7, 4, 123456, P12}, 0x4004},
    {"elevation 1570 mrad", [] { baseHot(); elevation(12, 1570); },
     {100, 1234, 20, 30000, 300, 0xBC00, 7, 4, 123456, P12}, 0x4004},
    {"elevation 0", [] { baseHot(); elevation(12, 0); },
     {6, 1234, 20, 30000, 300, 0xBC00, 7, 4, 123456, P12}, 0x4004},
    {"negative Doppler", [] { baseHot(); sv().sat[12].dopplerMhz = -2500999; },
     {75, -2500, 20, 30000, 300, 0xBC00, 7, 4, 123456, P12}, 0x4004},
};

TEST_F(Plan, SearchRequestFields) {
    for (const auto& c : kRequests) {
        reset();
        // Pending with all steps at 4, so that any digit the request writes shows up. It has to
        // come before setup(), because two cases replace it with 0xC444 to ask for the full range.
        RM_AQ_data.state[11] = 0x4444;
        c.setup();
        RM_AQ_setSearch(12);
        auto got = searches(drain());
        // An ASSERT, because got[0] is read next and must exist.
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], c.want) << c.name;
        EXPECT_EQ(RM_AQ_data.state[11], c.state) << c.name;
    }
}

TEST_F(Plan, RequestsOnlyForGpsPrns) {
    baseHot();
    // The values sit on both sides of the borders of the GPS range 1-32 and of the SBAS range
    // 120-138. PRN 0 matters most, as index prn - 1 would fall before the state array.
    for (uint16_t prn : {0, 33, 119, 120, 138, 139, 0xFFFF})
        RM_AQ_setSearch(prn);
    EXPECT_TRUE(searches(drain()).empty());
    // The parts of a request for a PRN outside 1-32 touch no state word.
    uint16_t before[32];
    // A copy of all 32 words, compared after the calls, shows a stray write to any PRN's state and
    // not just to the ones asked about.
    memcpy(before, RM_AQ_data.state, sizeof before);
    uint16_t req[16] = {};
    for (uint16_t prn : {0, 33, 125, 0xFFFF}) {
        RM_AQ_setSearchCodephaseParameters(req, prn);
        // An invalid PRN gets the answers of an unpredicted satellite: open code window, 5000 Hz
        // and sensitivity 0xF000.
        EXPECT_EQ(req[8], 0xFFFF);
        EXPECT_EQ(RM_AQ_getSearchDopplerUnc(prn), 5000);
        EXPECT_EQ(RM_AQ_getSensitivity(prn, 5000, 0xFFFF), 0xF000);
    }
    EXPECT_EQ(memcmp(before, RM_AQ_data.state, sizeof before), 0);
    // In this mode even PRN 12, which is fully predicted, sends no request.
    CF_AL_data.acq_mode = 1;
    RM_AQ_setSearch(12);
    EXPECT_TRUE(searches(drain()).empty());
}

// The step depends on the sum of both windows: up to 30 Hz gives 0, up to 90 gives 1, up to 250
// gives 2, up to 9000 gives 3 and above that 4. Thus 8999 + 2 = 9001 gives 4. The last case pins
// the 16-bit sum: 0xFFFF + 1 wraps to 0 and gives step 0.
TEST_F(Plan, SensitivityIdFromDopplerAndClockWindow) {
    struct {
        uint16_t dunc, xoUnc, id;
    } cases[] = {{40, 60, 2}, {30, 0, 0}, {31, 0, 1}, {90, 0, 1}, {91, 0, 2}, {250, 0, 2},
                 {251, 0, 3}, {9000, 0, 3}, {9001, 0, 4}, {8999, 2, 4}, {0xFFFF, 1, 0}};
    for (const auto& c : cases) {
        xo.uncertainty = c.xoUnc;
        EXPECT_EQ(RM_AQ_getSensitivityId(c.dunc, 0xFFFF), c.id) << c.dunc << " + " << c.xoUnc;
    }
}

// ---- failures in the cold regime ----

TEST_F(Plan, ColdFailuresAlternateRangeAndStepTheDopplerWindow) {
    // In the cold regime odd failures search the full range and even ones the predicted range. The
    // full-range window climbs 80, 150, 1000, 5000 Hz and then starts over, leaving out windows
    // narrower than the prediction: with 200 Hz predicted it begins at 1000 and returns there
    // after 5000. In the hot regime the predicted 60 Hz is simply repeated.
    struct {
        int32_t uncMhz;
        bool cold;
        std::vector<uint16_t> unc;   // Doppler window of each re-search
    } cases[] = {
        {60000, true, {80, 60, 150, 60, 1000, 60, 5000, 60, 80}},
        {200000, true, {1000, 200, 5000, 200, 1000, 200}},
        {60000, false, {60, 60, 60}},
    };
    for (const auto& c : cases) {
        reset();
        // With bg_control at 0 a failure is answered by the satellite's own request, here of
        // priority 59 for 300 mrad. BackgroundCycleAfterFailures keeps the value from reset() and
        // sees background requests of priority 60 instead.
        RM_AQ_data.bg_control = 0;
        c.cold ? cold() : hot();
        sv().vis = bit(9);
        predicted(9, 500000, c.uncMhz);
        elevation(9, 300);
        code(9, 1000, 3, 250);
        // The failure is set once, and each handler call in the loop reads it again. What changes
        // from one call to the next is the state word, so reset() must not move inside that loop.
        failed(bit(9));
        for (size_t k = 0; k < c.unc.size(); ++k) {
            RM_AQ_acqFailureHandler();
            auto got = searches(drain());
            ASSERT_EQ(got.size(), 1u) << k;
            // k counts from 0, so an even k is an odd failure number and expects the full range.
            bool full = c.cold && k % 2 == 0;
            EXPECT_EQ(got[0].dopplerUnc, c.unc[k]) << "failure " << k + 1;
            EXPECT_EQ(got[0].window, full ? 0xFFFF : 250) << "failure " << k + 1;
            EXPECT_EQ(got[0].codePhase, full ? 0 : 1000) << "failure " << k + 1;
            EXPECT_EQ(got[0].mask, bit(9));
            EXPECT_EQ(got[0].priority, 59);
        }
    }
}

// Neither PRN is visible. PRN 20 was last searched at step 4, which is already the broad search,
// so repeating it would add nothing; PRN 21 stopped at step 3 and gets another request.
TEST_F(Plan, FailureOfANotVisibleBroadlySearchedPrnIsNotRepeated) {
    RM_AQ_data.bg_control = 0;
    cold();
    RM_AQ_data.state[19] = 0x4444;   // last step 4: a broad search
    RM_AQ_data.state[20] = 0x4344;
    failed(bit(20) | bit(21));
    inTrack(bit(21));
    RM_AQ_acqFailureHandler();
    auto got = searches(drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mask, bit(21));
    EXPECT_EQ(RM_AQ_data.state[20] & 0xA000, 0xA000);   // full range, re-search
}

// ---- broad and background searches ----

TEST_F(Plan, BroadSearchKeepsResearchBitAndResetsTheRest) {
    // 0x2F0F becomes 0x6444: bit 0x2000 stays, the pending bit is added and the steps return to 4.
    // 0x8123 becomes 0x4444, so the full-range bit is lost. Both PRNs share one request, which is
    // why its mask holds two bits.
    RM_AQ_data.state[3] = 0x2F0F;
    RM_AQ_data.state[5] = 0x8123;
    RM_AQ_defaultGpsSearch(bit(4) | bit(6));
    auto got = searches(drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Search{6, 0, 5000, 0, 0xFFFF, 0xE000, 0x7FFF, 4, 123456, bit(4) | bit(6)}));
    EXPECT_EQ(RM_AQ_data.state[3], 0x6444);
    EXPECT_EQ(RM_AQ_data.state[5], 0x4444);
    EXPECT_TRUE(RM_PC_data.tracker_flags & RM_PC_TR_SEARCHING);

    // Search duty cycling at confidence 7 changes the sensitivity word from 0xE000 to 0xC000.
    CF_AL_data.search_dc = 1;
    NavState.lgf_confidence = 7;
    RM_AQ_defaultGpsSearch(bit(1));
    got = searches(drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sensitivity, 0xC000);

    // An empty mask sends no message of any kind, which is why the whole drain is checked and not
    // just the searches.
    RM_AQ_defaultGpsSearch(0);
    EXPECT_TRUE(drain().empty());
}

// The window is 5000 Hz less the clock uncertainty plus the oscillator tolerance at L1, about
// 1.575 Hz per ppb, with a cap of 10000. For 2000 ppb and 100 Hz that is 5000 - 100 + 3150 = 8050.
// A clock uncertainty of 5000 leaves 0, and 6000, which would go below zero, ends at the cap.
TEST_F(Plan, BackgroundSearchWindowIsCapped) {
    struct {
        uint16_t ppb, xoUnc, unc;
    } cases[] = {{0, 0, 5000}, {2000, 100, 8050}, {3174, 0, 10000}, {3175, 0, 10000},
                 {5000, 0, 10000}, {0, 6000, 10000}, {0, 5000, 0}};
    for (const auto& c : cases) {
        reset();
        RM_RF_data.tcxo_ppb = c.ppb;
        xo.uncertainty = c.xoUnc;
        RM_AQ_data.state[6] = 0x5444;
        RM_AQ_setBgSearch(7, 14);
        auto got = searches(drain());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (Search{60, 0, c.unc, 0, 0xFFFF, 0x8000, 0x7FFF, 4, 123456, bit(7)}))
            << c.ppb << " ppb, clock " << c.xoUnc;
        // The second argument, 14, lands in the last-step digit as 0xE, and the re-acquisition bit
        // 0x1000 of the earlier 0x5444 is cleared.
        EXPECT_EQ(RM_AQ_data.state[6], 0x4E44);
    }
    // PRNs outside 1-32 are refused with an assert message, 0x0503, that carries code 111 in its
    // fourth word.
    RM_AQ_setBgSearch(0, 14);
    RM_AQ_setBgSearch(33, 14);
    auto msgs = drain();
    EXPECT_TRUE(searches(msgs).empty());
    auto asserts = only(msgs, 0x0503);
    ASSERT_EQ(asserts.size(), 2u);
    EXPECT_EQ(asserts[0][3], 111);
}

TEST_F(Plan, BackgroundCycleAfterFailures) {
    cold();
    // With all other PRNs idle, PRNs 5 and 7 alone are pending, so nothing else can join the
    // cycle.
    idle(~(bit(5) | bit(7)));
    sv().vis = bit(5);
    // (failure word or acquired PRN, requests as (priority, mask))
    struct Step {
        // A step either reports failures or, when acquired is not 0, an acquisition. The third
        // step gets the ordinary priority 6 because PRN 5 has had its turn in this cycle.
        // Acquiring PRN 7 ends the cycle, so the next failure of PRN 5 opens a new one at priority
        // 60.
        uint32_t failedMask;
        uint16_t acquired;
        std::vector<std::pair<uint16_t, uint32_t>> want;
    } steps[] = {
        {bit(5), 0, {{60, bit(5)}}},
        {bit(7), 0, {{60, bit(7)}}},
        {bit(5), 0, {{6, bit(5)}}},   // in this cycle; another background search runs
        {0, 7, {}},
        {bit(5), 0, {{60, bit(5)}}},   // a new cycle
    };
    int k = 0;
    for (const auto& s : steps) {
        ++k;
        if (s.acquired) {
            // Index 16 is the entry after the tracking channels 0-15; the acquisition handler
            // takes the new satellite from it.
            channel(16, s.acquired, 40, 0);
            RM_AQ_acqSuccessHandler();
        } else {
            failed(s.failedMask);
            RM_AQ_acqFailureHandler();
        }
        std::vector<std::pair<uint16_t, uint32_t>> got;
        for (const auto& r : searches(drain()))
            got.emplace_back(r.priority, r.mask);
        EXPECT_EQ(got, s.want) << "step " << k;
    }
    // Both masks hold PRN 5 alone, which shows that the new cycle kept no trace of PRN 7.
    EXPECT_EQ(RM_AQ_data.bg_mask, bit(5));
    EXPECT_EQ(RM_AQ_data.bg_cycle, bit(5));
}

// ---- per-epoch planner ----

TEST_F(Plan, HotEpochDropsSearchesOfSetSatellitesAndReleasesTheirChannels) {
    hot();
    // PRN 7 is valid but not visible, so its pending search is dropped; PRN 9 is in the same
    // position but tracked, so its channel is released. PRN 10 is tracked, which makes its search
    // needless. PRN 3 is visible and idle and gets a search, as does PRN 20, which is in neither
    // mask. PRN 17 is visible and already pending and stays as it is.
    sv().vis = bit(3) | bit(10) | bit(17);
    sv().valid = bit(3) | bit(7) | bit(9) | bit(10) | bit(17);
    idle(bit(3) | bit(20));
    RM_AQ_data.state[9] = 0x6444;   // PRN 10 searched again while tracked
    channel(0, 9, 40, 10);
    channel(1, 10, 40, 10);
    inTrack(bit(9) | bit(10));
    RM_AQ_trackHandler();
    auto msgs = drain();
    EXPECT_EQ(searchMasks(msgs), (std::vector<uint32_t>{bit(3), bit(20)}));
    EXPECT_EQ(disables(msgs), (std::vector<Disable>{{bit(7) | bit(10), bit(9)}}));
    EXPECT_EQ(RM_AQ_data.state[6], 0x0444);
    EXPECT_EQ(RM_AQ_data.state[9], 0x0444);
    EXPECT_EQ(RM_AQ_data.state[16] & 0x4000, 0x4000);
    EXPECT_EQ(RM_AQ_data.bg_control, 0);
}

TEST_F(Plan, HotEpochDropsSearchesDutyCyclingBlocked) {
    hot();
    CF_AL_data.search_dc = 1;
    NavState.lgf_confidence = 6;
    sv().vis = sv().valid = bit(13) | bit(14);
    // PRN 13 is visible and would otherwise keep its search, as PRN 14 does; the blocked mask
    // alone makes the difference.
    RM_PC_data.blocked_mask = bit(13);
    RM_AQ_trackHandler();
    EXPECT_EQ(disables(drain()), (std::vector<Disable>{{bit(13), 0}}));
    EXPECT_EQ(RM_AQ_data.state[12] & 0x6000, 0);
    EXPECT_EQ(RM_AQ_data.state[13] & 0x4000, 0x4000);
}

TEST_F(Plan, ColdEpochSearchesVisibleOneByOneAndTheRestBroadly) {
    cold();
    sv().vis = bit(2) | bit(31);
    sv().valid = bit(2) | bit(31) | bit(15);
    idle(bit(2) | bit(31) | bit(15) | bit(22) | bit(26));
    channel(5, 26, 30, 1);
    inTrack(bit(26));
    RM_AQ_trackHandler();
    auto msgs = drain();
    // Visible satellites come first, from the highest PRN down, and the remaining idle ones share
    // one broad request. PRN 15 is included although it is valid and not visible, since a cold
    // start does not rely on that prediction. PRN 26 is tracked and left out.
    EXPECT_EQ(searchMasks(msgs), (std::vector<uint32_t>{bit(31), bit(2), bit(15) | bit(22)}));
    EXPECT_TRUE(disables(msgs).empty());
    EXPECT_EQ(RM_AQ_data.bg_control & 1, 1);
    EXPECT_EQ(RM_AQ_getAcqGpsMask(), ~bit(26));
}

TEST_F(Plan, BadChannelsAreReleasedOrSearchedAgain) {
    struct {
        const char* name;
        uint32_t err;
        // For flag 0x400 the epoch count decides: 30 releases the channel, 29 searches the
        // satellite again and 19 does nothing. The age word also carries bit 0x1000 for a strong
        // signal, which prevents the new search just as an age of 2 does.
        uint16_t flags, flagEpochs, age, state;
        bool visible, release, research;
    } cases[] = {
        {"error 0x200", 0x200, 0, 0, 10, 0x0444, true, true, false},
        {"cross-correlation, not visible", 0x18100, 0, 0, 10, 0x0444, false, true, false},
        {"cross-correlation, visible", 0x18100, 0, 0, 10, 0x0444, true, false, true},
        {"weak", 0x18040, 0, 0, 10, 0x0444, true, false, true},
        {"weak, age 2", 0x18040, 0, 0, 2, 0x0444, true, false, false},
        {"weak, strong signal", 0x18040, 0, 0, 0x1000 | 10, 0x0444, true, false, false},
        {"no pseudorange, 30 epochs of flag 0x400", 0x200000, 0x400, 30, 10, 0x0444, true, true, false},
        {"no pseudorange, 29 epochs of flag 0x400", 0x200000, 0x400, 29, 10, 0x0444, true, false, true},
        {"no pseudorange, 19 epochs of flag 0x400", 0x200000, 0x400, 19, 10, 0x0444, true, false, false},
        {"empty channel", 0x18020, 0, 0, 10, 0x0444, true, false, false},
        {"already searched again", 0x18040, 0, 0, 10, 0x6444, true, false, false},
    };
    for (const auto& c : cases) {
        reset();
        cold();
        sv().vis = c.visible ? bit(6) : 0;
        RM_AQ_data.state[5] = c.state;
        channel(4, 6, 30, c.age, c.err, c.flags, c.flagEpochs);
        inTrack(bit(6));
        RM_AQ_trackHandler();
        auto msgs = drain();
        std::vector<Disable> wantDis;
        if (c.release)
            wantDis.push_back({0, bit(6)});
        EXPECT_EQ(disables(msgs), wantDis) << c.name;
        std::vector<uint32_t> wantSearch;
        if (c.research)
            wantSearch.push_back(bit(6));
        EXPECT_EQ(searchMasks(msgs), wantSearch) << c.name;
        // The new search must leave both the pending and the searched-again bit set. The last
        // case, which starts at 0x6444, shows that these bits hold back a second request.
        if (c.research) {
            EXPECT_EQ(RM_AQ_data.state[5] & 0x6000, 0x6000) << c.name;
        }
        if (c.release) {
            EXPECT_EQ(RM_AQ_data.state[5] & 0x6000, 0) << c.name;
        }
    }
}

// A strong tracked satellite predicted below -5 degrees while cold: the
// position is taken as more uncertain and the visibility asked again, so a
// cross-correlated channel of a satellite now visible is searched again
// instead of released.
uint32_t visWhenWide(void) { return UD_UP_data.uncertainty > 1e5 ? bit(8) : 0; }

TEST_F(Plan, SatelliteFarBelowTheHorizonWidensThePosition) {
    struct {
        const char* name;
        bool peek;
        int16_t elevation;
        // The limit of -5 degrees is about -87.3 mrad, so -87 is still above it and -100 is below.
        bool research;
    } cases[] = {{"-100 mrad", true, -100, true}, {"-87 mrad", true, -87, false}, {"no direction", false, 0, false}};
    double unc = UD_UP_data.uncertainty;
    for (const auto& c : cases) {
        reset();
        cold();
        // Far below the 1e5 that visWhenWide asks for, so PRN 8 counts as visible only if the
        // handler itself raises the uncertainty.
        UD_UP_data.uncertainty = 1000.0;
        RM_NV_data.selected = RM_NV_SEL_NVRAM;
        RM_NV_data.nvram[RM_NV_NV_W_WEEK] = 2449;
        qbp_put32(RM_NV_data.nvram, RM_NV_NV_W_TOW, 300000000u);
        UD_TM_data.current.week = 2449;
        UD_TM_data.current.tow_ms = 301000000u;   // 1000 s after the last good fix
        RM_AQ_sv.vis_sats_mask = visWhenWide;
        sv().valid = bit(8);
        sv().sat[8].peek = c.peek;
        sv().sat[8].peekElevation = c.elevation;
        channel(0, 8, 40, 10, 0x18100);
        inTrack(bit(8));
        bestQuality(0);
        RM_AQ_trackHandler();
        auto msgs = drain();
        std::vector<uint32_t> wantSearch;
        std::vector<Disable> wantDis;
        if (c.research)
            wantSearch.push_back(bit(8));
        else
            wantDis.push_back({0, bit(8)});
        EXPECT_EQ(searchMasks(msgs), wantSearch) << c.name;
        EXPECT_EQ(disables(msgs), wantDis) << c.name;
        auto asserts = only(msgs, 0x0503);
        // A satellite without a direction is reported by assert 137 and its channel is released,
        // the same outcome as for -87 mrad.
        ASSERT_EQ(asserts.size(), c.peek ? 0u : 1u) << c.name;
        if (!c.peek) {
            EXPECT_EQ(asserts[0][3], 137);
        }
    }
    // The uncertainty and the NVRAM selection are put back by hand so that this test's values do
    // not carry over into later ones.
    RM_NV_data.selected = RM_NV_SEL_NONE;
    UD_UP_data.uncertainty = unc;
}

// Eight epochs without a usable channel, then a strong one without a fix:
// every GPS search is dropped and started again; the channel released in
// that epoch leaves in the next disable message.
TEST_F(Plan, TunnelExitRestartsEverySearch) {
    struct {
        int emptyEpochs;
        bool fix;
        bool restart;
    } cases[] = {{8, false, true}, {7, false, false}, {12, true, false}};
    for (const auto& c : cases) {
        reset();
        c.fix ? hot() : cold();
        sv().vis = sv().valid = bit(4) | bit(9);
        bestQuality(0);
        for (int k = 0; k < c.emptyEpochs; ++k)
            RM_AQ_trackHandler();
        EXPECT_TRUE(drain().empty());
        bestQuality(30);
        // Error 0x200 has the channel released in the epoch that ends the tunnel, which produces
        // the second disable message.
        channel(2, 12, 30, 10, 0x200);
        inTrack(bit(12));
        RM_AQ_trackHandler();
        auto msgs = drain();
        // Searches and disables are listed together because their order matters: the disable that
        // drops everything has to go out before the new searches, or it would cancel them.
        std::vector<std::string> order;
        for (const auto& m : msgs)
            if (m[0] == 0x0706 || m[0] == 0x0707)
                order.push_back(m[0] == 0x0706 ? "search" : "disable");
        if (c.restart) {
            EXPECT_EQ(order, (std::vector<std::string>{"disable", "search", "search", "search", "disable"}));
            EXPECT_EQ(disables(msgs), (std::vector<Disable>{{0xFFFFFFFF, 0}, {0, bit(12)}}));
            EXPECT_EQ(searchMasks(msgs), (std::vector<uint32_t>{bit(9), bit(4), ~(bit(4) | bit(9))}));
            EXPECT_EQ(sv().clearRelative, 1);
        } else {
            EXPECT_EQ(disables(msgs), (std::vector<Disable>{{0, bit(12)}})) << c.emptyEpochs;
            EXPECT_EQ(sv().clearRelative, 0);
        }
        // One usable epoch clears the history even after seven empty epochs, so a tunnel has to
        // build up again from the start.
        if (!c.fix) {
            EXPECT_EQ(RM_AQ_data.tunnel, 0);
        }
    }
}

// The prediction of 1000 Hz plus the clock offset of 50 gives 1050, and acquisitions from 850 to
// 1250 Hz, limits included, are plausible. Without a prediction, 28 dB-Hz or a word30 of 6 is
// enough. The tunnel word needs eight bits set: 0xFF00 qualifies and 0x7F00 does not.
TEST_F(Plan, AcquisitionEndsTheTunnelOnlyWhenPlausible) {
    struct {
        const char* name;
        bool predicted;
        double acqHz;
        uint16_t word30, cn0, tunnel;
        bool restart;
    } cases[] = {
        {"200 Hz below the prediction", true, 1250.0, 0, 40, 0xFF00, true},
        {"201 Hz below", true, 1251.0, 0, 40, 0xFF00, false},
        {"200 Hz above", true, 850.0, 0, 40, 0xFF00, true},
        {"201 Hz above", true, 849.0, 0, 40, 0xFF00, false},
        {"no prediction, weak", false, 0.0, 5, 27, 0xFF00, false},
        {"no prediction, 28 dB-Hz", false, 0.0, 5, 28, 0xFF00, true},
        {"no prediction, word 6", false, 0.0, 6, 10, 0xFF00, true},
        {"seven empty epochs", true, 1050.0, 0, 40, 0x7F00, false},
    };
    for (const auto& c : cases) {
        reset();
        cold();
        if (c.predicted)
            predicted(5, 1000000, 15000);
        xo.offset = 50;
        MP_DR_data.acq_doppler = c.acqHz;
        channel(16, 5, c.cn0, 0);
        MP_QT_data[4 + 18 * 16 + 16] = c.word30;
        RM_AQ_data.tunnel = c.tunnel;
        RM_AQ_data.event = RM_AQ_EV_XO;
        RM_AQ_data.state[4] = 0x4444;
        RM_AQ_acqSuccessHandler();
        auto dis = disables(drain());
        // A restart is recognised by a first disable message that drops all 32 PRNs.
        bool restarted = !dis.empty() && dis[0].drop == 0xFFFFFFFF;
        EXPECT_EQ(restarted, c.restart) << c.name;
        EXPECT_EQ(sv().clearRelative, c.restart ? 1 : 0) << c.name;
        EXPECT_EQ(RM_AQ_data.event & RM_AQ_EV_XO, 0) << c.name;
        // The tunnel history and the clock event are cleared whether or not the searches were
        // restarted.
        EXPECT_EQ(RM_AQ_data.tunnel, 0) << c.name;
    }
}

TEST_F(Plan, SuccessClearsPendingAndEndsSearchState) {
    hot();
    // PRN 8 is the last pending satellite, so acquiring it empties the mask, and that ends the
    // searching state.
    idle(~bit(8));
    channel(16, 8, 40, 0);
    RM_PC_setSearchState(1);
    RM_AQ_acqSuccessHandler();
    EXPECT_EQ(RM_AQ_getAcqGpsMask(), 0u);
    EXPECT_FALSE(RM_PC_data.tracker_flags & RM_PC_TR_SEARCHING);
}

// ---- re-checks after events ----

TEST_F(Plan, ClockUncertaintyGrowthReplansSearchesThatNoLongerFit) {
    // Kept as a lambda because the second half needs the same scene again after reset(). PRN 14
    // was searched at step 3 but its 20 Hz now calls for step 0, so it is planned anew; PRN 21
    // still fits step 3; PRN 11 is visible but not pending; PRN 25 is tracked.
    auto setup = [] {
        hot();
        sv().vis = bit(11) | bit(14) | bit(21) | bit(25);
        RM_AQ_data.state[10] = 0x0444;   // not pending
        RM_AQ_data.state[13] = 0xC334;   // pending, step 3
        RM_AQ_data.state[20] = 0x4334;
        predicted(14, 0, 20000);      // id 0 now
        code(14, 100, 1, 200);
        predicted(21, 0, 300000);     // id 3: fits
        inTrack(bit(25));
    };
    setup();
    // An update of 0 is no growth and must lead to no requests.
    RM_AQ_updateXo(0);
    RM_AQ_processEvents();
    EXPECT_TRUE(drain().empty());

    RM_AQ_updateXo(5);
    RM_AQ_processEvents();
    EXPECT_EQ(searchMasks(drain()), (std::vector<uint32_t>{bit(14), bit(11)}));
    EXPECT_EQ(RM_AQ_data.state[13] & 0x8000, 0);
    EXPECT_EQ(RM_AQ_data.event, 0);

    // A full tracker: nothing, and the request stays.
    reset();
    setup();
    for (uint16_t k = 0; k < 16; ++k)
        channel(k, (uint16_t)(k + 1), 40, 10);
    RM_AQ_updateXo(5);
    RM_AQ_processEvents();
    EXPECT_TRUE(drain().empty());
    // The event stays set so that the check can still be made once a channel is free.
    EXPECT_EQ(RM_AQ_data.event, RM_AQ_EV_XO);
}

TEST_F(Plan, DatabaseEventReplansOnce) {
    hot();
    sv().vis = bit(30);
    idle(bit(30));
    RM_AQ_checkAndUpdate(30);
    RM_AQ_processEvents();
    EXPECT_EQ(searchMasks(drain()), (std::vector<uint32_t>{bit(30)}));
    // The second call finds the event used up. Without that, the same searches would be planned on
    // each pass.
    RM_AQ_processEvents();
    EXPECT_TRUE(drain().empty());
    CF_AL_data.acq_mode = 1;
    RM_AQ_checkAndUpdate(30);
    EXPECT_EQ(RM_AQ_data.event, 0);
    EXPECT_EQ(RM_AQ_checkAndUpdateAll(), 1);
}

// ---- start-up and assisted acquisition ----

TEST_F(Plan, StartupSearchesVisibleFromTheHighestPrn) {
    sv().vis = bit(5) | bit(12) | bit(30);
    RM_AQ_startup();
    EXPECT_EQ(searchMasks(drain()), (std::vector<uint32_t>{bit(30), bit(12), bit(5)}));
    // All 32 PRNs are marked pending although requests went out for just the three visible ones.
    EXPECT_EQ(RM_AQ_getAcqGpsMask(), 0xFFFFFFFFu);

    UD_TM_data.current.flags |= UD_TM_FLAG_PROPAGATE;
    RM_AQ_startup();
    EXPECT_TRUE(drain().empty());

    // Duty cycling that grants nothing yet.
    UD_TM_data.current.flags = UD_TM_FLAG_EPOCH_VALID;
    CF_AL_data.tracker_dc = 1;
    NavState.lgf_confidence = 6;
    RM_AQ_startup();
    EXPECT_TRUE(drain().empty());
    // The satellites held back are remembered in the blocked mask instead of being requested.
    EXPECT_EQ(RM_PC_data.blocked_mask, bit(5) | bit(12) | bit(30));
}

TEST_F(Plan, AssistedAcquisitionModeSendsNothing) {
    cold();
    sv().vis = sv().valid = bit(3) | bit(4);
    idle(0xFFFFFFFF);
    channel(0, 3, 30, 10, 0x200);
    channel(16, 4, 40, 0);
    failed(bit(3) | bit(4));
    // Everything that makes the planner send elsewhere in these tests is armed at once: a channel
    // to release, an acquisition, failures, a full tunnel history and both events. Silence can
    // then come only from acq_mode.
    RM_AQ_data.tunnel = 0xFFFF;
    RM_AQ_data.event = RM_AQ_EV_XO | RM_AQ_EV_DB;
    CF_AL_data.acq_mode = 1;
    RM_AQ_startup();
    RM_AQ_trackHandler();
    RM_AQ_acqFailureHandler();
    RM_AQ_acqSuccessHandler();
    RM_AQ_processEvents();
    EXPECT_TRUE(drain().empty());
}

}  // namespace
