// Measurement monitors and quality checks: the track monitor's C/N0, weak
// signal, status flag, integrity and cross-correlation marks, the
// acquisition monitor, and the quality checks (pseudorange window, elevation
// mask, pairwise consistency, C/N0 consistency), as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "agps_interface.h"
#include "mp_mm.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "qbp_bus.h"
#include "rm_sv_int.h"
#include "sdb_int.h"
#include "sdb_pool.h"
#include "sdb_rawdata.h"
#include "ud_tm.h"
#include "ud_up.h"

namespace {

// Drives the monitors and quality checks through tables of cases: a row prepares channel entries,
// feeds in a hand-built message or calls a check, and compares the error words, flags and marks
// left behind. The functions under test work on globals such as MP_QT_data and CF_AL_data, so many
// loops call SetUp again to start a row from empty channels, and Use then makes the chosen ones
// usable. Settings and hooks that SetUp resets have to be put in after it. Many rows sit just on
// either side of a limit, so a changed comparison or rounding shows up.
const uint32_t kGoodStatus = 0x0002 | 0x0004 | 0x0008 | 0x0020 | 0x0400;

uint16_t& Qt(uint16_t k, uint16_t w) { return MP_QT_data[MP_QT_ENTRY(k) + w]; }
void SetError(uint16_t k, uint32_t v) { qbp_put32(MP_QT_data, MP_QT_ENTRY(k) + MP_QT_W_ERROR, v); }

// A 16-channel track message; channel fields by their byte offset in the
// channel record.
struct Track {
    // 298 words are 3 of header, which the length in w[2] leaves out, and 295 of payload. The 16
    // records of 18 words fill words 6 to 293.
    std::vector<uint16_t> w = std::vector<uint16_t>(298, 0);
    Track() {
        w[0] = QBPMSG_TRACK;
        w[2] = 295;
    }
    // Takes an even byte offset below 36: F(4, 16) is word 6 + 72 + 8 = 86.
    uint16_t& F(int k, int off) { return w[6 + 18 * k + off / 2]; }
    void Channel(int k, uint16_t prn, int16_t cn0_256, uint16_t status = kGoodStatus) {
        F(k, 0) = prn;
        F(k, 2) = status;
        F(k, 6) = (uint16_t)cn0_256;
        F(k, 16) = 500;
    }
};

class Monitors : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        // Entries 0 to 15 are the track channels and entry 16 is the latest acquisition, hence 17.
        for (uint16_t k = 0; k < 17; k++)
            SetError(k, 0x18020);   // empty
        memset(&MP_QT_fine_cn0_state, 0, sizeof MP_QT_fine_cn0_state);
        memset(MP_QT_memory, 0, sizeof MP_QT_memory);
        memset(&MP_DR_data, 0, sizeof MP_DR_data);
        memset(&MP_PR_data, 0, sizeof MP_PR_data);
        memset(&RAWDATA_interface, 0, sizeof RAWDATA_interface);
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        SDB_INT_init();
        CF_AL_data.channels = 16;
        CF_AL_data.raim_mode = 0;
        CF_AL_data.min_soft_elev = 5;
        CF_AL_data.min_hard_elev = 0;
        CF_DY_data.min_cn0 = 31;
        NavState.mode = NAV_MODE_FIX_VALID;
        NavState.control = 0;
        for (auto& r : Ec)
            sdb_ephe_RecordInit(&r, 0);
        RM_SV_init();
        UD_TM_data.current.week = 1316;
        UD_TM_data.current.tow_ms = 525600000u;
        UD_TM_data.current.uncertainty = 100000;
        UD_TM_data.current.source = UD_TM_SRC_FIX;
        UD_UP_data.uncertainty = 10.0;
    }
    // Channel k holds the PRN, usable, of the given age.
    static void Use(uint16_t k, uint16_t prn, uint16_t age = 1) {
        Qt(k, MP_QT_W_FLAGS) = prn;
        Qt(k, MP_QT_W_AGE) = age;
        // The loss word starts nonzero, so a test can tell a monitor that clears it from one that
        // leaves it.
        Qt(k, MP_QT_W_LOSS) = 0x0300;
        SetError(k, 0);
    }
};

TEST_F(Monitors, StatusBitsBecomeChannelFlags) {
    struct Case {
        uint32_t status;
        uint16_t flag;
        bool loss_cleared;
    } cases[] = {
        {kGoodStatus, 0, false},
        {kGoodStatus & ~0x0400u, MP_QT_FLAG_NO_400, true},
        {kGoodStatus | 0x0010u, MP_QT_FLAG_SYNC, false},
        {kGoodStatus & ~0x0004u, MP_QT_FLAG_NO_04, true},
        {kGoodStatus & ~0x0002u, MP_QT_FLAG_NO_02, true},
        {kGoodStatus | 0x1000u, MP_QT_FLAG_1000, true},
        {kGoodStatus & ~0x0020u, MP_QT_FLAG_NO_20, false},
        {kGoodStatus & ~0x0008u, MP_QT_FLAG_NO_08, false},
    };
    for (const Case& c : cases) {
        SetUp();
        Use(4, 17);
        Qt(4, MP_QT_W_STATUS) = 0x0100;   // cross-correlation mark of the last epoch
        Track t;
        // 0xA000 puts 5 in the top three bits of the status word, clear of the bits the table
        // varies, and 0x6000 below does the same with 3 at offset 4. The entry is then expected to
        // hold 5 | (3 << 3) = 29.
        t.Channel(4, 17, 40 * 256, (uint16_t)(c.status | 0xA000));
        t.F(4, 4) = 0x6000;
        t.F(4, 10) = 0x1234;
        t.F(4, 12) = 0xBEEF;
        t.F(4, 14) = 32768;
        t.F(4, 16) = 100;
        t.F(4, 18) = 7;
        MP_MM_receiveTrack(t.w.data());
        EXPECT_EQ(Qt(4, MP_QT_W_FLAGS), 17 | c.flag) << std::hex << c.status;
        EXPECT_EQ(Qt(4, MP_QT_W_LOSS), c.loss_cleared ? 0 : 0x0300) << std::hex << c.status;
        EXPECT_EQ(MP_QT_error(4), 0u);
        EXPECT_EQ(Qt(4, MP_QT_W_STATUS), 5 | (3 << 3));   // the old mark is cleared
        EXPECT_EQ(Qt(4, MP_QT_W_QIDX), 0xBEEF);
        EXPECT_EQ(Qt(4, MP_QT_W_BIT), 0x3407);
        // 922.5 is 1023 - 100.5, with 100 from offset 16 and the half from 32768 / 65536 at offset
        // 14. In steps of 1/64 that is 59040, which still fits 16 bits.
        EXPECT_EQ(Qt(4, MP_QT_W_CODE), (uint16_t)(922.5 * 64));
    }
    // The raw-bit feature's synchronisation answer 2 marks the data bits
    // synchronised as well.
    struct Raw {
        // Answers 2 for PRN 17 and 1 for PRN 18, so the second channel shows that an answer of 1
        // does not set the flag.
        static int Sync(uint16_t prn) { return prn == 17 ? 2 : 1; }
    };
    SetUp();
    RAWDATA_interface.get_sync = &Raw::Sync;
    Use(4, 17);
    Use(5, 18);
    Track t;
    t.Channel(4, 17, 40 * 256);
    t.Channel(5, 18, 40 * 256);
    MP_MM_receiveTrack(t.w.data());
    EXPECT_EQ(Qt(4, MP_QT_W_FLAGS), 17 | MP_QT_FLAG_SYNC);
    EXPECT_EQ(Qt(5, MP_QT_W_FLAGS), 18);
}

// Rounding is to the nearest dB with halves going up: 40 * 256 + 127 reads 40 and 40 * 256 + 128
// reads 41, while a negative C/N0 or quality reads 0. The rows also bracket the limits: 41 is
// strong and 40 is not, and 15 gets the weak flag while 16 does not.
TEST_F(Monitors, CarrierToNoiseRoundingStrengthAndMaxima) {
    struct Case {
        int16_t cn0_256;
        int8_t quality;
        uint16_t c;
        uint16_t q;
        bool strong, below16, zero;
    } cases[] = {
        {0, 5, 0, 5, false, true, true},
        {-300, -3, 0, 0, false, true, true},
        {40 * 256 + 127, 20, 40, 20, false, false, false},
        {40 * 256 + 128, 20, 41, 20, true, false, false},
        {15 * 256 + 127, 0, 15, 0, false, true, false},
        {16 * 256 - 128, 0, 16, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SetUp();
        Use(2, 9);
        Use(3, 10);
        Track t;
        t.Channel(2, 9, c.cn0_256);
        t.F(2, 8) = (uint16_t)((uint8_t)c.quality << 8);
        t.Channel(3, 10, 20 * 256);   // a second channel below the maxima
        MP_MM_receiveTrack(t.w.data());
        EXPECT_EQ(Qt(2, MP_QT_W_CN0), (uint16_t)(c.q << 8 | c.c)) << c.cn0_256;
        EXPECT_EQ((Qt(2, MP_QT_W_AGE) & 0x1000) != 0, c.strong) << c.cn0_256;
        EXPECT_EQ((Qt(2, MP_QT_W_FLAGS) & MP_QT_FLAG_WEAK) != 0, c.below16) << c.cn0_256;
        EXPECT_EQ(MP_QT_getMemory(2, MP_QT_MEM_CN0_ZERO, 1), c.zero ? 1 : 0) << c.cn0_256;
        const uint16_t cmax = c.c > 20 ? c.c : 20;
        // The maxima word has C/N0 in the high byte and quality in the low one, the reverse of the
        // channel word. The second channel holds the C/N0 maximum at 20 or more and, with its
        // quality of 0, leaves the other maximum to channel 2.
        EXPECT_EQ(MP_QT_data[MP_QT_W_TRACK_MAX], (uint16_t)(cmax << 8 | c.q)) << c.cn0_256;
    }
    // Channels with errors and channels beyond the count are left alone.
    SetUp();
    // Channel 13 is usable but beyond the count, and channel 1 is within it but has an error; both
    // are offered 45 dB-Hz, so processing either one would show.
    CF_AL_data.channels = 12;
    Use(1, 3);
    SetError(1, 0x400000);
    Use(13, 4);
    Track t;
    t.Channel(1, 3, 45 * 256);
    t.Channel(13, 4, 45 * 256);
    MP_MM_receiveTrack(t.w.data());
    EXPECT_EQ(Qt(1, MP_QT_W_CN0), 0);
    EXPECT_EQ(Qt(13, MP_QT_W_CN0), 0);
    EXPECT_EQ(MP_QT_data[MP_QT_W_TRACK_MAX], 0);
}

// C/N0 floor 31 dB-Hz: young channels by their rounded C/N0, older ones by
// the 4-epoch and 8-epoch fine averages.
TEST_F(Monitors, WeakSignals) {
    // The limit depends on age: at 3 epochs 31.0 passes and 30.0 fails, at 5 epochs 28.0 passes
    // and 27.5 fails. At age 8 a steady signal has equal averages and is weak only if both tests
    // fail: 32.5 is below 33 but not below 31, so it passes.
    struct Case {
        uint16_t age;
        double db;
        bool weak;
    } cases[] = {
        {3, 30.0, true},  {3, 31.0, false}, {0, 30.4, true},   // rounded 30
        {5, 27.5, true},  {5, 28.0, false}, {7, 27.0, true},
        {8, 30.0, true},                                      // 8-epoch 30 < 31, 4-epoch 30 < 33
        {8, 32.5, false}, {8, 27.5, true},
    };
    for (const Case& c : cases) {
        SetUp();
        const int16_t n = (int16_t)(c.db * 256);
        Use(6, 12, 0);
        Track t;
        t.Channel(6, 12, n);
        MP_MM_receiveTrack(t.w.data());   // age 0: the averages start at this C/N0
        Qt(6, MP_QT_W_AGE) = c.age;
        Qt(6, MP_QT_W_FLAGS) = 12;
        // The first pass may have set the weak error itself, and a channel with an error is left
        // alone; clearing it lets the second pass decide.
        SetError(6, 0);
        MP_MM_receiveTrack(t.w.data());
        EXPECT_EQ(MP_QT_error(6), c.weak ? MP_QT_ERR_WEAK : 0u) << c.age << " " << c.db;
    }
}

TEST_F(Monitors, BadIntegrityOfGpsSatellites) {
    int16_t bad = -1;
    // Searches for a health code that maps to -1 instead of writing its value here, so the test
    // follows the lookup table.
    for (int v = 0; v < 5; v++)
        if (SDB_INT_lookup[v] == -1)
            bad = (int16_t)v;
    ASSERT_GE(bad, 0);
    // Repeats the code in the four nibbles, so a code of 3 would give 0x3333. With the health
    // words filled this way the result does not depend on where PRN 7 sits.
    const uint16_t word = (uint16_t)(bad * 0x1111);
    for (int k = 0; k < SDB_INT_TABLE_WORDS; k++)
        SDB_INT_data.msg[SDB_INT_W_HEALTH + k] = word;
    SDB_INT_data.flags |= SDB_INT_F_LOADED;
    ASSERT_EQ(SDB_INT_GetIntegrityStatus(7), -1);
    Use(0, 7);
    Use(1, 125);   // SBAS: not tested
    Track t;
    t.Channel(0, 7, 40 * 256);
    t.Channel(1, 125, 40 * 256);
    MP_MM_receiveTrack(t.w.data());
    EXPECT_EQ(MP_QT_error(0), MP_QT_ERR_INTEGRITY);
    EXPECT_EQ(MP_QT_error(1), 0u);
}

// A weak young channel whose Doppler is a whole number of kHz from a channel
// 21 dB stronger is a cross-correlation.
TEST_F(Monitors, CrossCorrelation) {
    // The strong channel has 59 dB-Hz, so 38 is exactly 21 below. What counts is the distance to
    // the nearest whole kHz: 2000.5 leaves 0.5 Hz and -3000.2 leaves 0.2 Hz, while 1500 leaves
    // 500. After a mark the limit of 25 Hz is itself excluded, as the 2025.0 row shows; that row
    // must also end with the old mark cleared.
    struct Case {
        double weak_db;
        double offset_hz;
        uint16_t good_epochs;
        bool marked_before;
        bool flagged;
    } cases[] = {
        {38.0, 2000.5, 0, false, true},
        {38.5, 2000.5, 0, false, false},   // rounds to 39: less than 21 dB below
        {38.0, 2000.5, 5, false, false},   // settled channel
        {38.0, 2000.5, 4, false, true},
        {38.0, -3000.2, 0, false, true},
        {38.0, 2010.0, 0, false, false},   // 10 Hz: above 8 Hz
        {38.0, 2010.0, 0, true, true},     // 25 Hz after a mark
        {38.0, 2025.0, 0, true, false},
        {38.0, 1500.0, 0, false, false},
    };
    for (const Case& c : cases) {
        SetUp();
        Use(0, 5);
        Use(1, 6);
        Qt(0, MP_QT_W_GOOD_BAD) = c.good_epochs;
        if (c.marked_before)
            Qt(0, MP_QT_W_STATUS) = 0x0100;
        MP_DR_data.doppler[0] = 1234.0 + c.offset_hz;
        MP_DR_data.doppler[1] = 1234.0;
        Track t;
        t.Channel(0, 5, (int16_t)(c.weak_db * 256));
        t.Channel(1, 6, 59 * 256);
        MP_MM_receiveTrack(t.w.data());
        const std::string what = std::to_string(c.weak_db) + " " + std::to_string(c.offset_hz);
        EXPECT_EQ(MP_QT_error(0), c.flagged ? MP_QT_ERR_XCORR : 0u) << what;
        EXPECT_EQ(Qt(0, MP_QT_W_STATUS) & 0x0100, c.flagged ? 0x0100 : 0) << what;
        EXPECT_EQ(Qt(0, MP_QT_W_LOSS), c.flagged ? 0 : 0x0300) << what;
        EXPECT_EQ(MP_QT_getMemory(0, MP_QT_MEM_XCORR, 1), c.flagged ? 1 : 0) << what;
        EXPECT_EQ(MP_QT_error(1), 0u) << what;
    }
}

TEST_F(Monitors, AcquisitionSuccessAndFailure) {
    // C/N0 comes in whole dB-Hz here, not in 1/256: 24 is weak and 25 is not, and 40 is already
    // strong, where a track message needs 41.
    struct Case {
        uint16_t cn0;
        bool weak, strong;
    } cases[] = {{24, true, false}, {25, false, false}, {39, false, false}, {40, false, true}};
    for (const Case& c : cases) {
        SetUp();
        Qt(16, MP_QT_W_FLAGS) = 11;
        SetError(16, 0);
        std::vector<uint16_t> m(18, 0);
        m[0] = QBPMSG_ACQ_SUCCESS;
        m[2] = 15;
        m[3] = 11;
        qbp_put32(m.data(), 8, 0x0003ABCDu);
        m[14] = c.cn0;
        m[15] = 0x5A5A;
        MP_MM_receiveAcqSuccess(m.data());
        EXPECT_EQ(Qt(16, MP_QT_W_CN0) & 0xFF, c.cn0);
        EXPECT_EQ(MP_QT_error(16), c.weak ? MP_QT_ERR_WEAK : 0u) << c.cn0;
        EXPECT_EQ((Qt(16, MP_QT_W_AGE) & 0x1000) != 0, c.strong) << c.cn0;
        EXPECT_EQ(Qt(16, MP_QT_W_CODE), 0xABCD);
        EXPECT_EQ(Qt(16, MP_QT_W_ACQ), 0x5A5A);
    }
    struct Fail {
        uint16_t id, kind, words;
        uint32_t expected;
    } fails[] = {
        {QBPMSG_ACQ_FAILURE, 0, 6, 0x80000401u},
        {QBPMSG_ACQ_FAILURE, 1, 6, 0},
        {QBPMSG_ACQ_FAILURE, 0, 4, 0},            // too short for the mask
        {QBPMSG_ACQ_SUCCESS, 0, 6, 0x80000401u},  // reported, then taken
    };
    for (const Fail& f : fails) {
        // No row expects this value, so an expected 0 proves that the word was cleared and not
        // merely left alone.
        qbp_put32(MP_QT_data, MP_QT_W_ACQ_FAIL, 0x12345678u);
        // The buffer holds the whole mask even in the short row; only the length in word 2 says 4
        // words, so the function has to go by that.
        std::vector<uint16_t> m(6, 0);
        m[0] = f.id;
        m[2] = (uint16_t)(f.words - 3);
        m[3] = f.kind;
        qbp_put32(m.data(), 4, 0x80000401u);
        MP_MM_receiveAcqFailure(m.data());
        EXPECT_EQ(qbp_get32(MP_QT_data, MP_QT_W_ACQ_FAIL), f.expected) << f.kind << " " << f.words;
    }
}

TEST_F(Monitors, PseudorangeWindow) {
    // The limits themselves are rejected: 15000000.0 fails and 15000001.0 passes. NaN must fail
    // too, so the check has to ask whether the range lies inside; asking whether it lies below or
    // above would let NaN through, because those comparisons are false.
    struct Case {
        double pr;
        uint16_t narrow;
        bool flagged;
    } cases[] = {
        {15000000.0, 0, true},  {15000001.0, 0, false}, {39999999.0, 0, false}, {40000000.0, 0, true},
        {17000000.0, 1, true},  {17000001.0, 1, false}, {29999999.0, 1, false}, {30000000.0, 1, true},
        {NAN, 0, true},
    };
    for (const Case& c : cases) {
        SetUp();
        Use(9, 3);
        MP_PR_data.pseudorange[9] = c.pr;
        MP_QM_PR_InRange(c.narrow);
        EXPECT_EQ(MP_QT_error(9), c.flagged ? MP_QT_ERR_PR_RANGE : 0u) << c.pr << " " << c.narrow;
    }
    // The narrow window applies when the time uncertainty is 0.
    for (uint32_t unc : {0u, 1u}) {
        SetUp();
        Use(9, 3);
        // 16,000 km is inside the wide window but below the narrow one's 17,000 km, so the result
        // tells which window was used.
        MP_PR_data.pseudorange[9] = 16000000.0;
        UD_TM_data.current.uncertainty = unc;
        MP_QM_QualityChecks();
        EXPECT_EQ((MP_QT_error(9) & MP_QT_ERR_PR_RANGE) != 0, unc == 0) << unc;
    }
}

// Masks 5 and 0 degrees; list elevations in mrad.
TEST_F(Monitors, ElevationMask) {
    // 52 mrad is about 3 degrees and 523 about 30. The first two rows differ by one high channel:
    // with three above the mask the low ones stay, with four they are flagged. A channel without a
    // direction is flagged when others have one, but not when none has.
    struct Case {
        std::vector<int16_t> elevations;   // -1: no direction known
        std::vector<bool> flagged;
    } cases[] = {
        {{52, 52, 52, 523, 523, 523}, {false, false, false, false, false, false}},
        {{52, 52, 52, 523, 523, 523, 523}, {true, true, true, false, false, false, false}},
        {{87, 88, 523, 523, 523, 523}, {true, false, false, false, false, false}},   // 4.98 and 5.04 deg
        {{-1, 523, 523}, {true, false, false}},
        {{-1, -1}, {false, false}},
        {{0, 523, 523, 523, 523}, {true, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SetUp();
        for (uint16_t k = 0; k < c.elevations.size(); k++) {
            const uint16_t prn = (uint16_t)(k + 1);
            Use(k, prn);
            if (c.elevations[k] >= 0) {
                sv_data.list[k].prn = prn;
                sv_data.list[k].elevation = c.elevations[k];
            }
        }
        MP_QM_ELE_Check(5, 0);
        for (uint16_t k = 0; k < c.elevations.size(); k++)
            EXPECT_EQ(MP_QT_error(k), c.flagged[k] ? MP_QT_ERR_ELEV : 0u) << k << " " << c.elevations[k];
    }
}

TEST_F(Monitors, PairwiseConsistency) {
    // In the second row 20000 conflicts with 28500 and 29000, and 20500 with 29000; the first and
    // last channels have two conflicts and are flagged, the middle two have one and stay. The pair
    // 28500 and 20500 is exactly 8,000 km apart and does not count. In the sixth row channels with
    // two conflicts are flagged along with those that have three.
    struct Case {
        std::vector<double> pr_km;
        std::vector<bool> flagged;
    } cases[] = {
        {{20000, 20100, 20200, 20300, 29500}, {false, false, false, false, true}},   // one far: H 4, L 1
        {{20000, 28500, 20500, 29000}, {true, false, false, true}},   // 3 conflicts, H 2, L 1
        {{20000, 28500}, {true, true}},                                // one conflict
        {{20000, 27500, 24000, 24500}, {false, false, false, false}},
        {{20000, 28000}, {false, false}},                              // exactly 8,000 km
        {{20000, 28100, 28200, 36300}, {true, true, true, true}},      // 5 conflicts, counts 3 2 2 3
        {{20000, 28200, 20100}, {false, true, false}},                 // two sharing channel 1
    };
    for (const Case& c : cases) {
        SetUp();
        for (uint16_t k = 0; k < c.pr_km.size(); k++) {
            Use(k, (uint16_t)(k + 1));
            MP_PR_data.pseudorange[k] = c.pr_km[k] * 1000.0;
        }
        MP_QM_CheckDiff(0, 8000000.0);
        MP_QM_CheckDiff(1, 10000.0);   // compares nothing
        for (uint16_t k = 0; k < c.pr_km.size(); k++)
            EXPECT_EQ(MP_QT_error(k), c.flagged[k] ? MP_QT_ERR_PR_DIFF : 0u) << k;
    }
    // Channels with a high-half error bit still take part; low-half ones not.
    SetUp();
    Use(0, 1);
    Use(1, 2);
    Use(2, 3);
    MP_PR_data.pseudorange[0] = 20e6;
    MP_PR_data.pseudorange[1] = 29e6;
    MP_PR_data.pseudorange[2] = 29e6;
    SetError(1, 0x200000);
    // 0x18040 has bits in the low half, so channel 2 sits out although its range equals channel
    // 1's, and its error word must stay as it is.
    SetError(2, 0x18040);
    MP_QM_CheckDiff(0, 8000000.0);
    EXPECT_EQ(MP_QT_error(0), MP_QT_ERR_PR_DIFF);
    EXPECT_EQ(MP_QT_error(1), 0x200000u | MP_QT_ERR_PR_DIFF);
    EXPECT_EQ(MP_QT_error(2), 0x18040u);
}

TEST_F(Monitors, CarrierToNoiseConsistency) {
    // Two rules are covered. Bit 0x0400 of raim_mode enables the first, and the second row repeats
    // the first row's readings without it. The other rule works without the bit, as 45, 44, 43, 20
    // shows: the 20 is flagged before the first fix or with a reacquisition pending, but not with
    // a valid fix alone.
    struct Case {
        std::vector<uint16_t> cn0;       // quality 20 unless listed below
        std::vector<uint16_t> quality;   // empty: all 20
        bool enabled;
        uint16_t mode, control;
        std::vector<bool> flagged;
    } cases[] = {
        {{35, 35, 36, 36, 38, 41, 42, 45, 33}, {}, true, NAV_MODE_FIX_VALID, 0,
         {false, false, false, false, false, false, false, false, true}},
        {{35, 35, 36, 36, 38, 41, 42, 45, 33}, {}, false, NAV_MODE_FIX_VALID, 0,
         {false, false, false, false, false, false, false, false, false}},
        {{40, 40, 40, 40, 40, 40, 40, 39}, {}, true, NAV_MODE_FIX_VALID, 0,
         {false, false, false, false, false, false, false, true}},
        {{45, 44, 43, 20}, {}, false, NAV_MODE_NO_FIX_YET, 0, {false, false, false, true}},
        {{45, 44, 43, 20}, {}, false, NAV_MODE_FIX_VALID, 0, {false, false, false, false}},
        {{45, 44, 43, 20}, {}, false, NAV_MODE_FIX_VALID, NAV_CONTROL_REACQ_PENDING, {false, false, false, true}},
        {{45, 44, 43, 25, 22}, {20, 20, 20, 10, 20}, false, NAV_MODE_NO_FIX_YET, 0,
         {false, false, false, true, true}},   // two weak (25 with low quality): below 26
        {{45, 44, 43, 25}, {20, 20, 20, 16}, false, NAV_MODE_NO_FIX_YET, 0, {false, false, false, false}},
        {{35, 34, 20}, {}, false, NAV_MODE_NO_FIX_YET, 0, {false, false, false}},   // spread 15
    };
    for (const Case& c : cases) {
        SetUp();
        CF_AL_data.raim_mode = c.enabled ? 0x0400 : 0;
        NavState.mode = c.mode;
        NavState.control = c.control;
        for (uint16_t k = 0; k < c.cn0.size(); k++) {
            Use(k, (uint16_t)(k + 1));
            const uint16_t q = c.quality.empty() ? 20 : c.quality[k];
            Qt(k, MP_QT_W_CN0) = (uint16_t)(q << 8 | c.cn0[k]);
        }
        MP_QM_PowerRaim();
        for (uint16_t k = 0; k < c.cn0.size(); k++)
            EXPECT_EQ(MP_QT_error(k), c.flagged[k] ? MP_QT_ERR_CN0_LOW : 0u) << k << " " << c.cn0[k];
    }
}

int g_agCalls;
void CountAgMod(void) { g_agCalls++; }

TEST_F(Monitors, QualityChecksEndWithTheAssistanceHook) {
    Use(0, 1);
    MP_PR_data.pseudorange[0] = 22e6;
    Qt(0, MP_QT_W_CN0) = 40;
    g_agCalls = 0;
    MP_QM_QualityChecks();   // no hook
    EXPECT_EQ(g_agCalls, 0);
    // The call above ran with the null pointer that SetUp leaves, so it also shows that an absent
    // hook is skipped.
    EXT_AG_interface.AG_mod = &CountAgMod;
    MP_QM_QualityChecks();
    EXPECT_EQ(g_agCalls, 1);
    // No direction known for the one channel: nothing known, nothing flagged.
    EXPECT_EQ(MP_QT_error(0), 0u);
}

}  // namespace
