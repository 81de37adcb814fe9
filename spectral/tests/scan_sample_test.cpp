// Sample processing on the 5180 MHz HT20 grid (33 tones, window of FFT
// bins 11..42, its 8 ST bins; the partial ninth group is dropped): power indices,
// histograms and the noise-floor level, against the formulas worked here
// from 20 log10 and the sum of squares.
#include <gtest/gtest.h>
#include <math.h>

#include "scan_fixture.h"
#include "scan_sample.h"

using namespace spectest;

namespace {

struct Sample {
    uint8_t p[SCAND_PAYLOAD] = {};
    Sample(int mhz, int16_t ref_base, int8_t ref_adjust, int bins = 56) {
        p[0] = 0xDE, p[1] = 0xAD, p[2] = 0xBE, p[3] = 0xEF;
        p[8] = (uint8_t)(mhz >> 8), p[9] = (uint8_t)mhz;
        p[28] = (uint8_t)ref_adjust;
        p[79] = (uint8_t)(bins >> 8), p[80] = (uint8_t)bins;
        p[189] = (uint8_t)((uint16_t)ref_base >> 8), p[190] = (uint8_t)ref_base;
    }
    uint8_t& bin(int i) { return p[81 + i]; }
};

int db_oracle(int v) { return v == 0 ? 0 : (int)floor(20.0 * log10((double)v) + 0.5); }

int exp_oracle(Sample& s) {
    double sum = 0;
    for (int i = 0; i < 56; i++)
        sum += s.bin(i) ? (double)s.bin(i) * s.bin(i) : 1.0;
    int e = sum < 10 ? 0 : 10 * (int)floor(log10(sum) + 1e-12);
    return e > 90 ? 90 : e;
}

int idx_oracle(int r, int mag) {
    int v = (int)trunc((r + db_oracle(mag) + 125) / 2.0);
    return v < 0 ? 0 : v > 63 ? 63 : v;
}

class ScanSample : public ::testing::Test {
protected:
    void SetUp() override {
        install();
        ASSERT_EQ(grid("11NAHT20", rd_line(5180, 1) + rd_line(5300, 1), 1, 5100, 5900), 2);
        scand_ctx.power_offset = 5;
    }
    spectral_context& c = scand_ctx;
};

TEST_F(ScanSample, DbTableIsRoundedTwentyLog) {
    for (int v = 0; v < 256; v++)
        ASSERT_EQ(scan_db_table[v], db_oracle(v)) << v;
    EXPECT_EQ(scan_db_table[2], 6);
    EXPECT_EQ(scan_db_table[3], 10);
    EXPECT_EQ(scan_db_table[255], 48);
    EXPECT_EQ(scan_sq(0), 1u);
    EXPECT_EQ(scan_sq(255), 65025u);
}

// Table of samples: exponent from the sum of squares, reference and the
// per-bin average against the oracle.
TEST_F(ScanSample, PowerIndicesTable) {
    struct Case {
        const char* name;
        int16_t ref_base;
        int8_t ref_adjust;
        int fill;         // every FFT bin
        int window;       // bins 11..14 (first ST bin)
        int expect_first; // by hand, -1: oracle only
    } cases[] = {
        {"all zero, E 10", -96, 0, 0, 0, (-96 - 10 + 5 + 0 + 125) / 2},
        {"worked example 100 -> 17", -96, 0, 0, 100, 17},
        {"low clamps to 0", -128, -100, 0, 1, 0},
        {"high clamps to 63", 100, 27, 0, 255, 63},
        {"mixed", -90, 3, 7, 30, -1},
        {"E 90 region", -60, 0, 255, 255, -1},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        Sample s(5180, tc.ref_base, tc.ref_adjust);
        for (int i = 0; i < 56; i++)
            s.bin(i) = (uint8_t)tc.fill;
        for (int i = 11; i < 15; i++)
            s.bin(i) = (uint8_t)tc.window;
        ASSERT_EQ(process_fft_sample(&c, s.p), 1);
        int r = tc.ref_base + tc.ref_adjust - exp_oracle(s) + 5;
        int p0 = idx_oracle(r, tc.window);
        if (tc.expect_first >= 0) {
            EXPECT_EQ(p0, tc.expect_first);
        }
        EXPECT_EQ(c.latest_power[0], p0);
        EXPECT_EQ(c.total_samps[0], 1);
        EXPECT_EQ(c.powr_hist[0 * 64 + p0], 1);
        EXPECT_EQ(c.max_hold[0], p0);
        EXPECT_EQ(c.max_hold_set[0], p0 > 0 ? 1 : 0);
        // Bins 1..7 from the fill value; the partial ninth group (FFT bins
        // 43..46) is not the next channel's first ST bin.
        for (int j = 1; j < 8; j++)
            EXPECT_EQ(c.latest_power[j], idx_oracle(r, tc.fill)) << j;
        EXPECT_EQ(c.total_samps[8], 0);
        EXPECT_EQ(c.latest_power[8], 0);
        // first sample fills frame half 1: rows 4..7
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(c.instant_power[(4 + k) * c.st_count + 0], p0);
    }
}

TEST_F(ScanSample, AverageOfRawMagnitudesConvertedOnce) {
    Sample s(5180, -96, 0);
    s.bin(11) = 1, s.bin(12) = 2, s.bin(13) = 3, s.bin(14) = 200;  // mean 51
    process_fft_sample(&c, s.p);
    int r = -96 - exp_oracle(s) + 5;
    EXPECT_EQ(c.latest_power[0], idx_oracle(r, 51));
    EXPECT_EQ(c.instant_power[4 * c.st_count], idx_oracle(r, 1));
    EXPECT_EQ(c.instant_power[7 * c.st_count], idx_oracle(r, 200));
}

TEST_F(ScanSample, ChannelLookupAndFrameHalves) {
    const struct {
        int mhz;
        int used;
    } freqs[] = {{5180, 1}, {5300, 1}, {5181, 0}, {5179, 0}, {5240, 0}, {0, 0}, {65535, 0}};
    for (auto& f : freqs) {
        Sample s(f.mhz, -96, 0);
        uint8_t before[2] = {c.scan_frame[0], c.scan_frame[1]};
        EXPECT_EQ(process_fft_sample(&c, s.p), f.used) << f.mhz;
        if (!f.used) {
            EXPECT_EQ(c.scan_frame[0], before[0]);
            EXPECT_EQ(c.scan_frame[1], before[1]);
        }
    }
    EXPECT_EQ(process_fft_sample(&c, nullptr), 0);
    EXPECT_EQ(process_fft_sample(nullptr, Sample(5180, 0, 0).p), 0);
    // 5180 was seen once (half 1); the next sample fills rows 0..3.
    Sample s(5180, -96, 0);
    s.bin(11) = 255;
    process_fft_sample(&c, s.p);
    EXPECT_EQ(c.scan_frame[0], 0);
    EXPECT_EQ(c.instant_power[0], idx_oracle(-96 - exp_oracle(s) + 5, 255));
}

TEST_F(ScanSample, HistogramHalvesAfter1024) {
    Sample a(5180, -96, 0), b(5180, -96, 0);
    for (int i = 11; i < 15; i++)
        b.bin(i) = 200;
    int r_a = -96 - exp_oracle(a) + 5, r_b = -96 - exp_oracle(b) + 5;
    int pa = idx_oracle(r_a, 0), pb = idx_oracle(r_b, 200);
    ASSERT_NE(pa, pb);
    for (int i = 0; i < 1024; i++)
        process_fft_sample(&c, (i % 3 ? a : b).p);
    int na = c.powr_hist[pa], nb = c.powr_hist[pb];
    EXPECT_EQ(na + nb, 1024);
    EXPECT_EQ(c.total_samps[0], 1024);
    process_fft_sample(&c, a.p);
    EXPECT_EQ(c.powr_hist[pa], (na + 1) / 2);
    EXPECT_EQ(c.powr_hist[pb], nb / 2);
    EXPECT_EQ(c.total_samps[0], (na + 1) / 2 + nb / 2);
    EXPECT_LE(c.total_samps[0], 512);
}

// The first level from the top whose running sum passes 20 % of the samples.
TEST_F(ScanSample, NoiseFloorLevelTable) {
    struct Case {
        std::vector<std::pair<int, int>> hist;  // level, count
        int expect;
    } cases[] = {
        {{{10, 100}}, 10},
        {{{10, 80}, {40, 20}}, 10},  // q = 20: 20 at 40 is not above it
        {{{10, 79}, {40, 21}}, 40},
        {{{0, 50}}, 0},              // level 0 is never added
        {{}, 0},
        {{{63, 1}}, 63},
    };
    for (auto& tc : cases) {
        SetUp();
        int total = 0;
        for (auto& h : tc.hist) {
            c.powr_hist[h.first] = (uint16_t)h.second;
            total += h.second;
        }
        c.total_samps[0] = (uint16_t)total;
        observe_st_noise_floor(&c);
        observe_st_noise_floor(&c);
        EXPECT_EQ(c.st_amb_nz_floor[0], 2 * tc.expect);
        EXPECT_EQ(c.st_amb_nz_floor_samps[0], 2);
        EXPECT_EQ(c.st_amb_nz_floor_samps[5], 2);
    }
    // The count and the sum of levels go on past 16 bits.
    SetUp();
    c.powr_hist[63] = 1;
    c.total_samps[0] = 1;
    c.st_amb_nz_floor_samps[0] = 65535;
    c.st_amb_nz_floor[0] = 65535;
    observe_st_noise_floor(&c);
    EXPECT_EQ(c.st_amb_nz_floor_samps[0], 65536u);
    EXPECT_EQ(c.st_amb_nz_floor[0], 65535u + 63);
}

// HT40: 97 tones from FFT bin 15; 24 whole groups (bins 15..110) and
// nothing beyond the payload.
TEST_F(ScanSample, Ht40WindowStaysInPayload) {
    ASSERT_EQ(grid("11NAHT40PLUS", rd_line(5190, 2) + rd_line(5300, 1), 1, 5100, 5900), 2);
    Sample s(5190, -96, 0, 128);
    s.bin(111) = 255;
    s.bin(114) = 255;
    ASSERT_EQ(process_fft_sample(&c, s.p), 1);
    EXPECT_EQ(c.st_count, 32);
    int r = -96 + 0 + 5;  // bin_count 128: E = 0
    // bins 108 and 109 are the bytes of ref_base (0xFF 0xA0)
    EXPECT_EQ(c.latest_power[23], idx_oracle(r, (0xFF + 0xA0) / 4));
    // the partial 25th group (bins 111..114) is dropped: bin 24 is 5300's
    EXPECT_EQ(c.total_samps[23], 1);
    EXPECT_EQ(c.total_samps[24], 0);
    EXPECT_EQ(c.latest_power[24], 0);
    EXPECT_EQ(c.instant_power[4 * c.st_count + 24], 0);
}

// One sample per channel on a fresh grid raises exactly that channel's ST
// bins (the run of bins whose first tone lies in its scan run), worked by
// hand per grid; every other bin keeps no count, power or instant value.
TEST_F(ScanSample, OneSamplePerChannelRaisesItsOwnBins) {
    struct Case {
        const char* name;
        std::string mode, lines;
        int band_5ghz, min_band, max_band;
        std::vector<std::pair<int, int>> own;  // per scan channel: first bin, end
    } cases[] = {
        // runs 1200..1232 and 1584..1616, 8 bins each
        {"5180 and 5300", "11NAHT20", rd_line(5180, 1) + rd_line(5300, 1), 1, 5100, 5900,
         {{0, 8}, {8, 16}}},
        // runs 1200..1232 and 1264..1296: 5200 is the very next channel
        {"5180 and 5200", "11NAHT20", rd_line(5180, 1) + rd_line(5200, 1), 1, 5100, 5900,
         {{0, 8}, {8, 16}}},
        // 97 tones (24 bins) then 33 (8 bins)
        {"HT40 5190 and 5300", "11NAHT40PLUS", rd_line(5190, 2) + rd_line(5300, 1), 1, 5100,
         5900, {{0, 24}, {24, 32}}},
        // contiguous tones: bin 8 (tones 992..995) starts in 5105's run;
        // 5115's run 993..1024 gives bins 996..1020
        {"5105 and 5115", "11NAHT20", rd_line(5105, 1) + rd_line(5115, 1), 1, 5100, 5900,
         {{0, 9}, {9, 16}}},
        // 2412 342..374 (bins 0..8, bin 8 at 374), 2417 375..390 (378, 382, 386)
        {"2412 and 2417", "11NGHT20", rd_line(2412, 1) + rd_line(2417, 1), 0, 2400, 2485,
         {{0, 9}, {9, 12}}},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        for (size_t ch = 0; ch < tc.own.size(); ch++) {
            SCOPED_TRACE(ch);
            ASSERT_GT(grid(tc.mode, tc.lines, tc.band_5ghz, tc.min_band, tc.max_band), 0);
            ASSERT_EQ(c.scan_count, tc.own.size());
            const int bins = tc.mode == "11NAHT40PLUS" ? 128 : 56;
            Sample s(c.scan_list[ch], -60, 0, bins);
            for (int i = 0; i < bins && i < 108; i++)
                s.bin(i) = 200;
            ASSERT_EQ(process_fft_sample(&c, s.p), 1);
            for (int j = 0; j < c.st_count; j++) {
                const bool own = j >= tc.own[ch].first && j < tc.own[ch].second;
                EXPECT_EQ(c.total_samps[j], own ? 1 : 0) << j;
                EXPECT_EQ(c.latest_power[j] != 0, own) << j;
                EXPECT_EQ(c.max_hold_set[j], own ? 1 : 0) << j;
                for (int k = 0; k < 4; k++)
                    EXPECT_EQ(c.instant_power[(4 + k) * c.st_count + j] != 0, own) << j;
            }
        }
    }
}

// Each bin takes the FFT bins of its own tones, the window's first FFT bin
// being the channel's first tone: where groups run on across a channel
// border (2.4 GHz, contiguous 5 GHz) the channel's first bin starts 3
// tones into its run. Four loud FFT bins on one bin's tones raise that bin
// above the channel's others.
TEST_F(ScanSample, EachBinTakesTheFftBinsOfItsTones) {
    struct Case {
        const char* name;
        std::string lines;
        int band_5ghz, min_band, max_band;
        int ch, first_bin, bins;
        int run_tone, bin_tone;  // the run's first tone, its first bin's
        uint32_t centre_label;   // label of the bin holding the centre tone
    } cases[] = {
        // 2422: run 375..406 (window from FFT bin 12), bins 9..15 from 378
        {"2.4 GHz", rd_line(2412, 1) + rd_line(2417, 1) + rd_line(2422, 1), 0, 2400, 2485, 1, 9,
         7, 375, 378, 390 * 3125u + 23000000u},
        // 5115: run 993..1024, bins 9..15 from 996
        {"contiguous 5 GHz", rd_line(5105, 1) + rd_line(5115, 1), 1, 5100, 5900, 1, 9, 7, 993, 996,
         (1008 + 2) * 3125u + 48000000u},
        // 5180: run 1200..1232 (window from FFT bin 11), bins 0..7 from 1200
        {"separate 5 GHz", rd_line(5180, 1) + rd_line(5300, 1), 1, 5100, 5900, 0, 0, 8, 1200,
         1200, (1216 + 2) * 3125u + 48000000u},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        for (int j = tc.first_bin; j < tc.first_bin + tc.bins; j++) {
            SCOPED_TRACE(j);
            ASSERT_GT(grid("11NAHT20", tc.lines, tc.band_5ghz, tc.min_band, tc.max_band), 0);
            const int t0 = (56 - c.scan_tones[tc.ch]) / 2;
            const int tone = tc.bin_tone + 4 * (j - tc.first_bin);
            Sample s(c.scan_list[tc.ch], -60, 0);
            for (int k = 0; k < 4; k++)
                s.bin(t0 + tone - tc.run_tone + k) = 255;
            ASSERT_EQ(process_fft_sample(&c, s.p), 1);
            for (int o = tc.first_bin; o < tc.first_bin + tc.bins; o++)
                if (o != j) {
                    EXPECT_GT(c.latest_power[j], c.latest_power[o]) << o;
                }
        }
        // the channel's centre tone (FFT bin 28) lands in the bin labelled there
        ASSERT_GT(grid("11NAHT20", tc.lines, tc.band_5ghz, tc.min_band, tc.max_band), 0);
        Sample s(c.scan_list[tc.ch], -60, 0);
        for (int k = 0; k < 4; k++)
            s.bin(28 + k) = 255;
        ASSERT_EQ(process_fft_sample(&c, s.p), 1);
        int best = tc.first_bin;
        for (int o = tc.first_bin; o < tc.first_bin + tc.bins; o++)
            if (c.latest_power[o] > c.latest_power[best])
                best = o;
        EXPECT_EQ(c.st_freqs[best], tc.centre_label);
    }
}

}  // namespace
