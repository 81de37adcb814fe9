// First-fix and re-acquisition rules: wait epochs of the start and
// re-acquisition tables, the 2-D limits, the stage enables and the
// ephemeris-ready estimate from the database's subframe arrival times.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mp_qt.h"
#include "nav_config.h"
#include "nav_fix.h"
#include "nav_state.h"
#include "nav_task.h"
#include "qbp_msg.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_sf.h"
#include "ud_tm.h"
#include "ud_up.h"

namespace {

const uint16_t k3D = 0x33;
const uint16_t k2D = 0x11;

class FirstFix : public ::testing::Test {
protected:
    void SetUp() override {
        NAV_resetState(&NavState);
        CF_AL_init();
        std::memset(MP_QT_data, 0, sizeof MP_QT_data);
        std::memset(&NAV_DBG_data, 0, sizeof NAV_DBG_data);
        std::memset(g_db_epheEstimates, 0, sizeof g_db_epheEstimates);
        UD_TM_data.current.epoch_ms = 500000;
        UD_UP_data.uncertainty = 1000.0;
        NavState.epoch_count = 1;
        NavState.dop[5] = 1.2;
    }
    // Channel k tracking the PRN, not used, not empty.
    void Track(uint16_t k, uint16_t prn, uint32_t error = 0) {
        MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = prn;
        qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR, error);
    }
    // The PRN's ephemeris expected complete `ms` after the current epoch.
    void Expect(uint16_t prn, int32_t ms) {
        g_db_epheEstimates[prn] = (uint32_t)(UD_TM_data.current.epoch_ms + ms);
    }
};

// Wait epochs of the first fix, read back from `wait_limit` at epoch 1.
TEST_F(FirstFix, StartTableWaitByModeQualityAndSolution) {
    struct Case {
        int mode;             // start mode (bits 2-3)
        int16_t quality;
        uint16_t result;
        uint16_t n_used;
        uint16_t summary;     // `mode` bits 0x1000 / 0x2000
        uint32_t wait;
    } cases[] = {
        {3, 6, k3D, 8, 0, 0},      {3, 2, k3D, 8, 0, 60},    {3, 4, k3D, 8, 0, 30},   {3, 8, k3D, 8, 0, 0},
        {2, 2, k3D, 8, 0, 90},     {2, 4, k3D, 8, 0, 60},    {2, 6, k3D, 8, 0, 2},    {2, 8, k3D, 8, 0, 2},
        {2, 10, k3D, 8, 0, 0},     {1, 2, k3D, 8, 0, 0},     {1, 8, k3D, 8, 0, 0},
        // No visible untracked satellite with ephemeris, all tracked have it,
        // early epoch: entry 2.
        {3, 2, k3D, 5, 0, 60},     {2, 6, k3D, 5, 0, 30},    {1, 2, k3D, 5, 0, 60},
        // Mode 0: no table, +5 with few satellites of mixed sources.
        {0, 2, k3D, 8, 0, 0},      {0, 10, k3D, 8, 0, 0},    {0, 6, k3D, 5, 0x1000, 5},
        {3, 6, k3D, 5, 0x2000, 5}, {3, 6, k3D, 6, 0x2000, 0},
        // Quality 0 waits for ever.
        {3, 0, k3D, 8, 0, 60000},  {0, 0, k3D, 8, 0, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " quality " + std::to_string(c.quality) + " used " +
                     std::to_string(c.n_used));
        SetUp();
        CF_AL_data.user.first_fix_opt = (uint16_t)(c.mode << 2);
        NavState.quality = c.quality;
        NavState.n_used = NavState.n_track = NavState.n_track_ephe = c.n_used;
        NavState.mode |= c.summary;
        const int16_t r = NAV_FirstFixValidation(&NavState, c.result);
        const uint32_t limit = c.wait > 59999 ? 60000 : 1 + c.wait;
        EXPECT_EQ(NavState.wait_limit, limit);
        EXPECT_EQ(r, limit > 1 ? -1 : 0);
        EXPECT_EQ(NavState.status & 0x1000, 0);
    }
}

// Balanced start with quality 2 holds the fix 60 epochs from the first
// solution; a better quality later shortens the limit, a worse one never
// lengthens it.
TEST_F(FirstFix, WaitLimitOnlyDecreases) {
    CF_AL_data.user.first_fix_opt = 3 << 2;
    NavState.n_used = NavState.n_track = NavState.n_track_ephe = 8;
    NavState.quality = 2;
    int accepted = -1;
    for (uint16_t e = 1; e <= 70 && accepted < 0; ++e) {
        NavState.epoch_count = e;
        if (NAV_FirstFixValidation(&NavState, k3D) == 0)
            accepted = e;
    }
    EXPECT_EQ(accepted, 61);

    SetUp();
    CF_AL_data.user.first_fix_opt = 3 << 2;
    NavState.n_used = NavState.n_track = NavState.n_track_ephe = 8;
    NavState.quality = 2;
    EXPECT_EQ(NAV_FirstFixValidation(&NavState, k3D), -1);   // limit 61
    NavState.epoch_count = 10;
    NavState.quality = 4;
    EXPECT_EQ(NAV_FirstFixValidation(&NavState, k3D), -1);   // limit 40
    EXPECT_EQ(NavState.wait_limit, 40);
    NavState.epoch_count = 20;
    NavState.quality = 2;
    EXPECT_EQ(NAV_FirstFixValidation(&NavState, k3D), -1);   // 80 is not taken
    EXPECT_EQ(NavState.wait_limit, 40);
    NavState.epoch_count = 40;
    EXPECT_EQ(NAV_FirstFixValidation(&NavState, k3D), 0);
}

// A tracked satellite without ephemeris: the wait is the estimate of the
// smallest (-1) or second smallest (-2) positive time until it is ready;
// the estimates go into the kind-6 debug message; used and empty channels
// are not asked.
TEST_F(FirstFix, WaitForAMissingEphemeris) {
    struct Case {
        int mode;
        int16_t quality;
        uint16_t epoch;
        uint32_t wait;
    } cases[] = {
        {3, 4, 2, 12},    // entry 1 of StartTblQ4Std: smallest
        {3, 2, 2, 20},    // entry 1 of StartTblQ2Std: second smallest
        {3, 4, 5, 12},    // entry 4
        {3, 2, 5, 20},
        {2, 2, 2, 90},    // StartTblQ2MinPe: a fixed wait
        {2, 6, 2, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " quality " + std::to_string(c.quality) + " epoch " +
                     std::to_string(c.epoch));
        SetUp();
        CF_AL_data.user.first_fix_opt = (uint16_t)(c.mode << 2);
        NavState.quality = c.quality;
        NavState.epoch_count = c.epoch;
        NavState.n_used = 5;
        NavState.n_track = 7;
        NavState.n_track_ephe = 5;
        NavState.used_mask = 0x001F;
        for (uint16_t k = 0; k < 5; ++k) {
            Track(k, (uint16_t)(k + 1));
            Expect((uint16_t)(k + 1), 1000);   // used: not asked
        }
        Track(5, 9);
        Expect(9, 11500);                      // 12 s
        Track(6, 12);
        Expect(12, 19001);                     // 20 s
        Track(7, 14, 0x20);
        Expect(14, 3000);                      // empty channel: not asked
        EXPECT_EQ(NAV_FirstFixValidation(&NavState, k3D), -1);
        EXPECT_EQ(NavState.wait_limit, c.epoch + c.wait);
        const uint16_t* dbg = NAV_DBG_data.kind6;
        if (c.mode == 3) {
            EXPECT_EQ(dbg[(64 + 2 * 5) / 2], 12);
            EXPECT_EQ(dbg[(64 + 2 * 6) / 2], 20);
            EXPECT_EQ(dbg[(64 + 2 * 7) / 2], 0);
            EXPECT_EQ(dbg[(64 + 2 * 0) / 2], 0);
        }
    }
    // No estimate: entry 7 with fewer used than tracked with ephemeris,
    // else entry 8; the channels without estimate read -1.
    struct NoEst {
        uint16_t n_track_ephe;
        uint32_t wait;
    } none[] = {{6, 15}, {5, 0}};
    for (const NoEst& c : none) {
        SetUp();
        CF_AL_data.user.first_fix_opt = 3 << 2;
        NavState.quality = 4;
        NavState.n_used = 5;
        NavState.n_track = 7;
        NavState.n_track_ephe = c.n_track_ephe;
        NavState.used_mask = 0x001F;
        Track(5, 9);
        const int16_t r = NAV_FirstFixValidation(&NavState, k3D);
        EXPECT_EQ(NavState.wait_limit, 1 + c.wait) << c.n_track_ephe;
        EXPECT_EQ(r, c.wait ? -1 : 0);
        EXPECT_EQ(NAV_DBG_data.kind6[(64 + 2 * 5) / 2], 0xFFFF);
    }
}

// 2-D first fixes: allowed by the uncertainty-dependent bit after the start
// timeout, then limited by HDOP per mode, then by entry 9.
TEST_F(FirstFix, TwoDimensionalFirstFix) {
    struct Case {
        uint16_t allow;
        double uncertainty;
        uint16_t timeout;
        int mode;
        double hdop;
        int16_t want;
        uint16_t status;
        uint32_t limit;
    } cases[] = {
        {0, 5e6, 0, 3, 1.0, -1, 0x1000, 60000},
        {1, 1e3, 0, 3, 1.0, -1, 0x1000, 60000},   // bit 1 is for a known position
        {2, 5e6, 0, 3, 1.0, -1, 0x1000, 60000},
        {1, 5e6, 1, 3, 1.0, -1, 0x1000, 60000},   // timeout not passed
        {1, 5e6, 0, 3, 11.0, -1, 0x3000, 60000},
        {1, 5e6, 0, 2, 5.5, -1, 0x3000, 60000},
        {1, 5e6, 0, 1, 39.0, -1, 0x1000, 1 + 60},  // passes DOP; Q2MinTTFF entry 9 60
        {2, 1e3, 0, 3, 9.0, -1, 0x1000, 1 + 18},   // Q6Std entry 9
        {2, 1e3, 0, 1, 9.0, 0, 0, 1},              // Q6MinTTFF entry 9: 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("allow " + std::to_string(c.allow) + " mode " + std::to_string(c.mode) + " hdop " +
                     std::to_string(c.hdop));
        SetUp();
        CF_AL_data.allow_2d = c.allow;
        CF_AL_data.timeout_2d_start = c.timeout;
        CF_AL_data.user.first_fix_opt = (uint16_t)(c.mode << 2);
        UD_UP_data.uncertainty = c.uncertainty;
        NavState.dop[5] = c.hdop;
        NavState.quality = c.mode == 1 && c.hdop > 30 ? 2 : 6;
        NavState.n_used = NavState.n_track = NavState.n_track_ephe = 8;
        EXPECT_EQ(NAV_FirstFixValidation(&NavState, k2D), c.want);
        EXPECT_EQ(NavState.status, c.status);
        EXPECT_EQ(NavState.wait_limit, c.limit);
    }
}

// Assistance on: at least 18 epochs unless six or more satellites are used.
TEST_F(FirstFix, AssistedStartWaitsForSatellites) {
    CF_AL_data.aiding_flags = 1;
    CF_AL_data.user.first_fix_opt = 1 << 2;
    NavState.quality = 8;
    NavState.n_track = NavState.n_track_ephe = 5;
    NavState.n_used = 5;
    NavState.epoch_count = 17;
    EXPECT_EQ(NAV_FirstFixValidation(&NavState, k3D), -1);
    NavState.epoch_count = 18;
    EXPECT_EQ(NAV_FirstFixValidation(&NavState, k3D), 0);
    NavState.epoch_count = 2;
    NavState.n_used = NavState.n_track = NavState.n_track_ephe = 6;
    EXPECT_EQ(NAV_FirstFixValidation(&NavState, k3D), 0);
}

// Re-acquisition: the cell of the table by mode, quality, outage and 3-D;
// held while fewer epochs than the wait have been refused.
TEST_F(FirstFix, ReacquisitionTable) {
    struct Case {
        int mode;             // bits 0-1
        int16_t quality;
        uint16_t outage;
        uint16_t result;
        uint16_t wait;
    } cases[] = {
        {3, 8, 15, k3D, 1},  {3, 10, 15, k3D, 0}, {3, 6, 3, k3D, 1},   {3, 6, 9, k3D, 1},  {3, 6, 10, k3D, 2},
        {3, 6, 29, k3D, 2},  {3, 6, 30, k3D, 1},  {3, 2, 0, k3D, 30},  {3, 8, 0, k2D, 4},  {2, 10, 30, k3D, 1},
        {2, 6, 40, k3D, 6},  {2, 8, 5, k2D, 8},   {1, 4, 5, k2D, 10},  {1, 4, 5, k3D, 5},  {1, 8, 12, k3D, 1},
        {3, 0, 5, k3D, 60000}, {0, 2, 5, k3D, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " quality " + std::to_string(c.quality) + " outage " +
                     std::to_string(c.outage) + " result " + std::to_string(c.result));
        SetUp();
        CF_AL_data.user.first_fix_opt = (uint16_t)c.mode;
        CF_AL_data.allow_2d = 0x0004;
        CF_AL_data.timeout_2d_reacq = 0;
        NavState.quality = c.quality;
        NavState.outage = c.outage;
        int held = 0;
        for (NavState.reacq_wait = 0; NavState.reacq_wait <= c.wait && held < 70000; ++NavState.reacq_wait) {
            if (NAV_ReacqCheck(&NavState, c.result) == 0)
                break;
            ++held;
        }
        EXPECT_EQ(NavState.wait_limit, c.wait);
        EXPECT_EQ(held, c.wait);
    }
}

TEST_F(FirstFix, ReacquisitionTwoDimensionalLimits) {
    struct Case {
        uint16_t allow;
        uint16_t timeout;
        uint16_t reacq_wait;
        int mode;
        double hdop;
        int16_t want;
        uint16_t status;
    } cases[] = {
        {0x0003, 0, 50, 3, 1.0, -1, 0x1000}, {0x0004, 5, 4, 3, 1.0, -1, 0x1000}, {0x0004, 5, 5, 3, 1.0, 0, 0},
        {0x0004, 0, 50, 3, 10.5, -1, 0x3000}, {0x0004, 0, 50, 2, 5.5, -1, 0x3000}, {0x0004, 0, 50, 1, 40.5, -1, 0x3000},
        {0x0004, 0, 50, 1, 39.5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("allow " + std::to_string(c.allow) + " mode " + std::to_string(c.mode));
        SetUp();
        CF_AL_data.allow_2d = c.allow;
        CF_AL_data.timeout_2d_reacq = c.timeout;
        CF_AL_data.user.first_fix_opt = (uint16_t)c.mode;
        NavState.reacq_wait = c.reacq_wait;
        NavState.dop[5] = c.hdop;
        NavState.quality = 10;
        EXPECT_EQ(NAV_ReacqCheck(&NavState, k2D), c.want);
        EXPECT_EQ(NavState.status, c.status);
    }
}

// Stage enables by re-acquisition mode and outage.
TEST_F(FirstFix, EnableMasks) {
    struct Case {
        int mode;
        uint16_t outage;
        uint16_t kept;        // of 0x0007
    } cases[] = {
        {2, 0, 0}, {2, 7, 0}, {2, 50, 0},
        {3, 0, 0x4}, {3, 4, 0x4}, {3, 5, 0}, {3, 10, 0},
        {0, 3, 0x4},
        {1, 4, 0x6}, {1, 5, 0x4}, {1, 9, 0x4}, {1, 10, 0x4},
    };
    for (const Case& c : cases) {
        SetUp();
        CF_AL_data.user.first_fix_opt = (uint16_t)c.mode;
        NavState.outage = c.outage;
        NavState.control = 0x0327;
        NAV_checkEnableMasks(&NavState);
        EXPECT_EQ(NavState.control, 0x0320 | c.kept) << "mode " << c.mode << " outage " << c.outage;
    }
}

TEST(FirstFixBits, CountBits) {
    EXPECT_EQ(Nav_countBits(0), 0);
    EXPECT_EQ(Nav_countBits(0x80000001u), 2);
    EXPECT_EQ(Nav_countBits(0xFFFFFFFFu), 32);
    EXPECT_EQ(Nav_countBits(0x00F0F00Fu), 12);
}

// The ephemeris-ready estimate from the time a subframe arrived: the
// database expects the missing subframes one frame (30 s) after a lone
// subframe 1, six seconds per subframe after that, plus 250 ms.
TEST(EpheReady, SecondsFromSubframeArrival) {
    struct Case {
        uint32_t arrival;     // chip epoch of the subframe, ms
        uint16_t n1, n2, n3;  // missing-part words of the record
        uint16_t sf;
        int32_t now;          // current chip epoch, ms
        int32_t want;
    } cases[] = {
        {100000, 0xFFFF, 0xFFFF, 0xFFFF, 1, 100000, 31},    // ready at 130250
        {100000, 0xFFFF, 0xFFFF, 0xFFFF, 1, 129250, 1},
        {100000, 0xFFFF, 0xFFFF, 0xFFFF, 1, 129249, 2},
        {100000, 0xFFFF, 0xFFFF, 0xFFFF, 1, 130249, 1},
        {100000, 0xFFFF, 0xFFFF, 0xFFFF, 1, 130250, 0},
        {100000, 0xFFFF, 0xFFFF, 0xFFFF, 1, 200000, 0},
        {100000, 0x0080, 0x007F, 0xF800, 1, 100000, 7},     // 1 and 3 complete: 6250 ms
        {100000, 0x0060, 0x0000, 0x03FF, 3, 110000, 9},     // 2 and 3: 18250 ms
        // Chip epochs wrap: arrival 12288 ms before the wrap.
        {0xFFFFD000u, 0xFFFF, 0xFFFF, 0xFFFF, 1, (int32_t)0xFFFFD000u, 31},
        {0xFFFFD000u, 0xFFFF, 0xFFFF, 0xFFFF, 1, 17962, 0},
        {0xFFFFD000u, 0xFFFF, 0xFFFF, 0xFFFF, 1, 16962, 1},
        // The largest ahead: rounding up must not overflow.
        {100000, 0xFFFF, 0xFFFF, 0xFFFF, 1, 130250 - 2147483647, 2147484},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("arrival " + std::to_string(c.arrival) + " now " + std::to_string(c.now));
        std::memset(g_db_epheEstimates, 0, sizeof g_db_epheEstimates);
        SDB_EpheRecord rec;
        sdb_ephe_RecordInit(&rec, 0);
        rec.w[SDB_EW_N1] = c.n1;
        rec.w[SDB_EW_N2] = c.n2;
        rec.w[SDB_EW_N3] = c.n3;
        SDB_SF_input in;
        std::memset(&in, 0, sizeof in);
        in.prn = 7;
        in.epoch = (int32_t)c.arrival;
        in.sf_id = c.sf;
        in.record = &rec;
        ASSERT_EQ(db_epheEstimate_123(&in), 0);
        UD_TM_data.current.epoch_ms = c.now;
        EXPECT_EQ(Nav_getEstTimeForEpheReady(7), c.want);
        EXPECT_EQ(Nav_getEstTimeForEpheReady(8), -1);   // no estimate
    }
    EXPECT_EQ(Nav_getEstTimeForEpheReady(0), -1);
    EXPECT_EQ(Nav_getEstTimeForEpheReady(33), -1);
    EXPECT_EQ(Nav_getEstTimeForEpheReady(0xFFFF), -1);
}

}  // namespace
