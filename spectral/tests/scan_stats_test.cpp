// Statistics schedule on a settable clock and a stand-in polling device:
// LT/MT/ST intervals, ring rows, use averages, invalidation around the
// operating channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "scan_fixture.h"
#include "scan_qlr.h"
#include "scan_sample.h"
#include "scan_stats.h"
#include "scan_summary.h"

using namespace spectest;

namespace {

struct Payload {
    uint8_t p[SCAND_PAYLOAD] = {};
    explicit Payload(int mhz) {
        p[0] = 0xDE, p[1] = 0xAD, p[2] = 0xBE, p[3] = 0xEF;
        p[8] = (uint8_t)(mhz >> 8), p[9] = (uint8_t)mhz;
        p[80] = 56;
    }
};

class ScanStats : public ::testing::Test {
protected:
    void SetUp() override {
        install();
        ASSERT_EQ(grid("11NAHT20", wide_5ghz(), 1, 5100, 5900), 159);
        c.st_interval_s = 5, c.mt_interval_s = 5, c.lt_interval_s = 10;
        c.mt_max_s = 60, c.lt_max_s = 3600;
        c.st_ts = c.mt_ts = c.lt_ts = c.chan_check_ts = c.qlr_ts = {0, 0};
        c.qlr_interval_s = 10;
        c.op_chann_freq = 0, c.op_chann_width = 0;
        c.lt_inval_start = c.lt_inval_end = -1;
        c.tx_use_acc = c.rx_use_acc = 0;
        c.usage_count = 0;
        c.offline = 0;
        c.dwell_us = 5000;
        c.qlr_is_ap = 1;
        dev.status.link_kind = 1;
        dev.status.ht_width = 20;
        dev.status.centre_freq_mhz = 5500;
        qlr_free_records();
        qlr_record_created = 0;
        qlr_prepare_summaries(&c);
    }
    void sample_at(long s, int mhz = 5180) {
        set_time(s);
        Payload p(mhz);
        handle_sample(&c, p.p);
    }
    spectral_context& c = scand_ctx;
};

// The first LT step (10 s) creates the LOCAL entry and the quillora poll
// of the same sample restarts the schedule at 10 s; from there LT steps at
// +10, +20, +40 ... +2560 s, then every 3600 s; MT interval 20, 40, 60
// after the first three; ST half the LT interval up to 60.
TEST_F(ScanStats, ScheduleTimeline) {
    std::vector<long> lt_steps;
    std::vector<uint32_t> mt_after, st_after;
    uint32_t lt_iv = c.lt_interval_s;
    long lt_ts = 0;
    int mt_idx_first_move = -1;
    for (long t = 1; t <= 7300; t++) {
        sample_at(t);
        if (c.lt_interval_s != lt_iv || c.lt_ts.tv_sec != lt_ts) {
            lt_steps.push_back(t);
            mt_after.push_back(c.mt_interval_s);
            st_after.push_back(c.st_interval_s);
            lt_iv = c.lt_interval_s;
            lt_ts = c.lt_ts.tv_sec;
        }
        if (mt_idx_first_move < 0 && c.medium_anze_idx != 23)
            mt_idx_first_move = (int)t;
    }
    EXPECT_EQ(lt_steps, (std::vector<long>{10, 10 + 10, 10 + 20, 10 + 40, 10 + 80, 10 + 160,
                                           10 + 320, 10 + 640, 10 + 1280, 10 + 2560, 10 + 3600,
                                           10 + 7200}));
    EXPECT_EQ(std::vector<uint32_t>(mt_after.begin() + 1, mt_after.begin() + 5),
              (std::vector<uint32_t>{20, 40, 60, 60}));
    EXPECT_EQ(std::vector<uint32_t>(st_after.begin() + 1, st_after.begin() + 6),
              (std::vector<uint32_t>{10, 20, 40, 60, 60}));
    // The MT interval reaches 60 at the +40 s LT step; the ring moves at
    // the first MT step 60 s after the restart.
    EXPECT_EQ(mt_idx_first_move, 70);
    // LT ring: advanced at 3600 and 7200 only.
    EXPECT_EQ(c.latest_anze_idx, 1);
    EXPECT_EQ(c.lt_valid_count[0], 3);
}

TEST_F(ScanStats, LtMaximumTenAdvancesEveryStep) {
    c.lt_max_s = 10;
    for (long t = 1; t <= 35; t++)
        sample_at(t);
    EXPECT_EQ(c.lt_interval_s, 10u);
    EXPECT_EQ(c.lt_ts.tv_sec, 30);
    EXPECT_EQ(c.latest_anze_idx, 2);  // 23 -> 0 -> 1 -> 2 at 10, 20, 30
}

// The MT ring moves one row per MT interval once that interval has
// stopped growing, whatever -u and -n say; with -u below -n it stops
// growing when the LT interval reaches -u. (The LOCAL entry made at the
// first LT step restarts the schedule at 10 s.)
TEST_F(ScanStats, MediumTermRingMovesWhateverTheMaxima) {
    struct {
        uint32_t lt_max, mt_max;  // -u, -n
        std::vector<long> moves;
    } cases[] = {
        {3600, 60, {70, 130}},
        {10, 20, {5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130}},
        {10, 10, {5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130}},
        {20, 60, {30, 50, 70, 90, 110, 130}},
        {30, 60, {40, 70, 100, 130}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.lt_max) + " " + std::to_string(k.mt_max));
        SetUp();
        c.lt_max_s = k.lt_max;
        c.mt_max_s = k.mt_max;
        std::vector<long> moves;
        uint8_t idx = c.medium_anze_idx;
        for (long t = 1; t <= 130; t++) {
            sample_at(t);
            if (c.medium_anze_idx != idx)
                moves.push_back(t);
            idx = c.medium_anze_idx;
        }
        EXPECT_EQ(moves, k.moves);
    }
}

// 101 observations of rx 1000 and tx 300: the averages need more than 16
// bits of sum (101000).
TEST_F(ScanStats, UseAveragesOverManyObservations) {
    dev.status.rx_use = 1000;
    dev.status.tx_use = 300;
    for (int i = 0; i < 100; i++)
        sample_at(5);
    EXPECT_EQ(c.usage_count, 100);
    sample_at(10);
    EXPECT_EQ(c.rx_use_ring[23], 1000 & 0xFF);
    EXPECT_EQ(c.tx_use_ring[23], 300 & 0xFF);
    EXPECT_EQ(c.usage_count, 0);
    EXPECT_EQ(c.rx_use_acc, 0u);
    // No observation in the next LT period (status fails): 0 usage.
    dev.status_ok = 0;
    sample_at(20);
    EXPECT_EQ(c.rx_use_ring[23], 0);
    // The count of observations goes on past 16 bits like the sums.
    dev.status_ok = 1;
    c.usage_count = 65535;
    c.rx_use_acc = 65535u * 1000u;
    c.tx_use_acc = 65535u * 300u;
    sample_at(25);
    EXPECT_EQ(c.usage_count, 65536u);
    EXPECT_EQ(c.lt_ts.tv_sec, 10);
    sample_at(30);
    EXPECT_EQ(c.usage_count, 0u);
    EXPECT_EQ(c.rx_use_ring[23], 1000 & 0xFF);
    EXPECT_EQ(c.tx_use_ring[23], 300 & 0xFF);
}

// A flat signal at power index 59 observed at every sample, as with -u 10
// (the ST interval stays 5 s) at about 470 samples/s: 4701 observations in
// the first LT period, a sum of levels far beyond 16 bits, still the
// average 59 in the LT row and in the summary sent.
TEST_F(ScanStats, NoiseFloorOfASustainedSampleRate) {
    c.lt_max_s = 10;
    for (int j = 0; j < c.st_count; j++) {
        c.total_samps[j] = 1024;
        c.powr_hist[j * 64 + 59] = 1024;
    }
    const int per_period = 4700;
    for (int i = 0; i < per_period; i++)
        sample_at(5 + 5 * i / per_period, 5181);  // off the scan list: histograms kept
    EXPECT_EQ(c.st_amb_nz_floor_samps[0], (uint32_t)per_period);
    sample_at(10, 5181);
    ASSERT_EQ(c.latest_anze_idx, 0);
    ASSERT_FALSE(dev.sent.empty());
    for (int i = 0; i < c.lt_count; i++) {
        EXPECT_EQ(c.latest_anze[0 * c.lt_count + i], 59) << i;
        EXPECT_EQ(dev.sent.back().data[10 + i], 59) << i;
    }
}

TEST_F(ScanStats, MediumAndLongTermValues) {
    const uint16_t hold[4] = {10, 20, 0, 30}, set[4] = {1, 1, 0, 1};
    for (int k = 0; k < 4; k++) {
        c.max_hold[k] = hold[k];
        c.max_hold_set[k] = set[k];
        c.st_amb_nz_floor[4 + k] = (uint16_t)(100 + k);  // LT point 1
        c.st_amb_nz_floor_samps[4 + k] = 3;
    }
    c.mt_interval_s = 5;  // below the maximum: newest row rewritten
    update_medium_term_stats(&c);
    EXPECT_EQ(c.medium_anze_idx, 23);
    EXPECT_EQ(c.medium_anze[23 * c.lt_count + 0], 20);  // 60 / 3
    EXPECT_EQ(c.medium_anze[23 * c.lt_count + 1], 0);   // nothing set
    EXPECT_EQ(c.max_hold[3], 0);
    EXPECT_EQ(c.max_hold_set[0], 0);
    c.lt_interval_s = c.lt_max_s;
    update_long_term_stats(&c);
    EXPECT_EQ(c.latest_anze_idx, 0);
    EXPECT_EQ(c.latest_anze[0 * c.lt_count + 1], 406 / 12);
    EXPECT_EQ(c.latest_anze[0 * c.lt_count + 0], 0);
    EXPECT_EQ(c.lt_valid_count[1], 2);
    EXPECT_EQ(c.st_amb_nz_floor[5], 0);
    EXPECT_EQ(c.st_amb_nz_floor_samps[5], 0);
}

// 5500 MHz width 20 on points labelled 5102.5 + 5 k MHz: lo 5480, hi 5520;
// the points labelled 5467.5 (73) to 5527.5 (85) are cleared now and
// restarted at the next LT step.
TEST_F(ScanStats, InvalidationAroundOperatingChannel) {
    ASSERT_EQ(c.lt_start, 51025000);
    ASSERT_EQ(c.lt_freqs[73], 54675000u);
    ASSERT_EQ(c.lt_freqs[85], 55275000u);
    for (int j = 0; j < c.st_count; j++) {
        c.total_samps[j] = 7;
        c.powr_hist[j * 64 + 3] = 7;
        c.st_amb_nz_floor[j] = 9;
        c.st_amb_nz_floor_samps[j] = 1;
    }
    for (int i = 0; i < c.lt_count; i++)
        c.lt_valid_count[i] = 5;
    c.op_chann_freq = 5500;
    c.op_chann_width = 20;
    invalidate_st_frequency_stats(&c);
    EXPECT_EQ(c.lt_inval_start, 73);
    EXPECT_EQ(c.lt_inval_end, 86);
    for (int i = 0; i < c.lt_count; i++) {
        int b = c.lt_first_bin[i];
        bool cleared = i >= 73 && i < 86;
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(c.total_samps[b + k], cleared ? 0 : 7) << i;
            EXPECT_EQ(c.powr_hist[(b + k) * 64 + 3], cleared ? 0 : 7) << i;
        }
    }
    // Unknown channel: nothing.
    c.op_chann_freq = 0;
    c.lt_inval_start = -1;
    invalidate_st_frequency_stats(&c);
    EXPECT_EQ(c.lt_inval_start, -1);
    // Range cut at the grid's ends: 5105 width 40 up to 5155 MHz (5152.5,
    // point 10); 5900 up to the last point, which is cleared too.
    c.op_chann_freq = 5105, c.op_chann_width = 40;
    int s, e;
    scan_inval_range(&c, &s, &e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 11);
    c.op_chann_freq = 5900;
    scan_inval_range(&c, &s, &e);
    EXPECT_EQ(e, c.lt_count);
    // A channel far above the grid (device or backup file): no point, even
    // where hi no longer fits 32 bits.
    for (uint32_t mhz : {214748u, 500000u, 0xFFFFFFF0u}) {
        c.op_chann_freq = mhz, c.op_chann_width = 20;
        scan_inval_range(&c, &s, &e);
        EXPECT_EQ(s, c.lt_count) << mhz;
        EXPECT_EQ(e, c.lt_count) << mhz;
    }
}

// One loud channel among quiet ones, on a 5 GHz grid with gaps between
// its channels and on the overlapping 2.4 GHz grid: the LT points that
// carry the loud samples are labelled within the loud channel's 20 MHz,
// the rating table maps the channel onto exactly the points labelled
// there (worked by hand below), and its rating, the mean of the LT values
// on its points, is the loud value while channels away from it rate quiet.
TEST_F(ScanStats, LoudChannelLabelledAndRatedOnItsOwnPoints) {
    struct Case {
        const char* name;
        const char* mode;
        int band_5ghz, min_band, max_band;
        std::vector<int> chans;
        int loud;
        std::vector<uint32_t> loud_labels;  // by hand, 100 Hz units
        int first, last;                    // the loud channel's points
        std::vector<int> quiet;             // channels rated quiet
    } cases[] = {
        // bins 0..7 of 5180 (tones 1200..1228): points 5177.5 and 5182.5
        {"5 GHz", "11NAHT20", 1, 5100, 5900, {5180, 5200, 5220, 5240, 5745}, 5180,
         {51775000, 51825000}, 0, 1, {5200, 5220, 5240, 5745}},
        // 2442's bins 25..32 (tones 442..470) on points 6 (3 of its bins),
        // 7 and 8 (1 bin): 2438.75, 2443.75, 2448.75; 2432..2452 holds 5..8
        {"2.4 GHz", "11NGHT20", 0, 2400, 2485,
         {2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462}, 2442,
         {24387500, 24437500, 24487500}, 5, 8, {2412, 2417, 2422, 2462}},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string rd, q;
        for (int f : tc.chans) {
            rd += rd_line(f, 1);
            char b[64];
            snprintf(b, sizeof b, "1 %d 0 N 20 23.0 x\n", f);
            q += b;
        }
        ASSERT_GT(grid(tc.mode, rd, tc.band_5ghz, tc.min_band, tc.max_band), 0);
        FILE* f = fmemopen((void*)q.data(), q.size(), "r");
        int lt_min, lt_max;
        ASSERT_EQ(qlr_build_table(&c, f, &lt_min, &lt_max), 1);
        fclose(f);
        c.qlr_freq_count = c.lt_count;
        for (int round = 0; round < 20; round++) {
            for (int i = 0; i < c.scan_count; i++) {
                Payload p(c.scan_list[i]);
                const bool loud = c.scan_list[i] == tc.loud;
                const int16_t ref = loud ? -40 : -100;
                p.p[189] = (uint8_t)((uint16_t)ref >> 8), p.p[190] = (uint8_t)ref;
                memset(p.p + 81, loud ? 200 : 5, 56);
                ASSERT_EQ(process_fft_sample(&c, p.p), 1);
            }
            observe_st_noise_floor(&c);
        }
        update_long_term_stats(&c);
        const uint8_t* row = c.latest_anze + (size_t)c.latest_anze_idx * c.lt_count;
        const int quiet = *std::min_element(row, row + c.lt_count);
        std::vector<uint32_t> loud_labels;
        for (int k = 0; k < c.lt_count; k++)
            if (row[k] > quiet)
                loud_labels.push_back(c.lt_freqs[k]);
        EXPECT_EQ(loud_labels, tc.loud_labels);
        auto rating = [&](int mhz) {
            for (int i = 0; i < c.qlr_chan_count; i++)
                if (qlr_chans[i].centre_mhz == mhz) {
                    const qlr_chan& r = qlr_chans[i];
                    double sum = 0;
                    for (int k = r.first_lt[2]; k <= r.last_lt[2]; k++)
                        sum += row[k];
                    return sum / (r.last_lt[2] - r.first_lt[2] + 1);
                }
            return -1.0;
        };
        for (int i = 0; i < c.qlr_chan_count; i++)
            if (qlr_chans[i].centre_mhz == tc.loud) {
                EXPECT_EQ(qlr_chans[i].first_lt[2], tc.first);
                EXPECT_EQ(qlr_chans[i].last_lt[2], tc.last);
            }
        for (int k = tc.first; k <= tc.last; k++)
            EXPECT_LE(std::abs((int64_t)c.lt_freqs[k] - (int64_t)tc.loud * 10000), 100000) << k;
        EXPECT_GT(rating(tc.loud), quiet);
        for (int mhz : tc.quiet)
            EXPECT_EQ(rating(mhz), quiet) << mhz;
        for (int mhz : tc.chans)
            EXPECT_LE(rating(mhz), rating(tc.loud)) << mhz;
    }
}

// Channel checks every 10 s: the first channel is only stored; a change
// invalidates around the old channel and restarts the schedule; failed
// reads and stations without a peer change nothing.
TEST_F(ScanStats, ChannelCheck) {
    struct Step {
        long t;
        int ok, ap, peers;
        uint32_t mhz;
        uint8_t width;
        uint32_t expect_mhz;
        int expect_reset;
    } steps[] = {
        {10, 1, 1, 0, 5500, 20, 5500, 0},  // first seen
        {15, 1, 1, 0, 5600, 20, 5500, 0},  // not due yet
        {20, 0, 1, 0, 5600, 20, 5500, 0},  // status fails
        {30, 1, 0, 0, 5600, 20, 5500, 0},  // station without peer
        {40, 1, 0, 1, 5600, 20, 5600, 1},  // switch
        {50, 1, 1, 0, 5600, 40, 5600, 1},  // width change
    };
    for (auto& st : steps) {
        SCOPED_TRACE(st.t);
        dev.status_ok = st.ok;
        c.qlr_is_ap = (uint16_t)st.ap;
        dev.status.peer_count = (uint8_t)st.peers;
        dev.status.centre_freq_mhz = st.mhz;
        dev.status.ht_width = st.width;
        c.lt_interval_s = 640;  // grown; a reset brings it back to 10
        c.lt_ts.tv_sec = st.t;
        c.lt_inval_start = -1;
        sample_at(st.t);
        EXPECT_EQ(c.op_chann_freq, st.expect_mhz);
        EXPECT_EQ(c.lt_interval_s, st.expect_reset ? 10u : 640u);
        if (st.expect_reset) {
            EXPECT_EQ(c.st_interval_s, 5u);
            EXPECT_EQ(c.mt_interval_s, 10u);
            EXPECT_EQ(c.qlr_interval_s, 10);
            EXPECT_GE(c.lt_inval_start, 0);
        }
    }
}

// A pending range is applied at the next LT step: count 1, row 0.
TEST_F(ScanStats, PendingInvalidationAtLtStep) {
    for (int i = 0; i < c.lt_count; i++) {
        c.lt_valid_count[i] = 7;
        c.latest_anze[23 * c.lt_count + i] = 50;
    }
    c.lt_inval_start = 74;
    c.lt_inval_end = 87;
    c.st_amb_nz_floor[4 * 90] = 8;  // point 90 keeps a value
    c.st_amb_nz_floor_samps[4 * 90] = 1;
    dev.status_ok = 0;
    sample_at(10);
    EXPECT_EQ(c.lt_inval_start, -1);
    EXPECT_EQ(c.lt_valid_count[74], 1);
    EXPECT_EQ(c.lt_valid_count[86], 1);
    EXPECT_EQ(c.lt_valid_count[87], 7);
    EXPECT_EQ(c.latest_anze[23 * c.lt_count + 90], 8);
    EXPECT_EQ(c.latest_anze[23 * c.lt_count + 80], 0);
}

}  // namespace
