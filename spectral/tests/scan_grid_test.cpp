// Scan grid from regdomain text: channel tones, scan channels, ST bins and
// LT points against values worked by hand from the 312.5 kHz raster.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "scan_fixture.h"
#include "vr_test.h"

using namespace spectest;

namespace {

struct GridCase {
    const char* name;
    std::string mode;
    std::string lines;
    int band_5ghz, min_band, max_band;
    int records;
    std::vector<uint16_t> scan_list, scan_tones, scan_first_bin;
    int st_count;
    uint32_t first_label;  // label of ST bin 0
    uint32_t label_step;   // between ST bins 0 and 1
    int lt_count;
    uint32_t lt_label;     // label of LT point 0: middle of its first and last ST bin
};

TEST(ScanGrid, TableOfGrids) {
    const GridCase cases[] = {
        // 5180: centre (51800000-48000000)/3125 = 1216, valid 1200..1232 =
        // 33 tones, 8 bins (the 33rd tone forms none), 2 LT points.
        {"5180 HT20", "11NAHT20", rd_line(5180, 1), 1, 5100, 5900, 1, {5180}, {33}, {0}, 8,
         (1200 + 2) * 3125u + 48000000u, 12500, 2, 51775000},
        // 2412/2417: centres 358 and 374; runs 342..374 and 375..390 (16);
        // 49 tones give 12 bins; bin 8 starts at 374 (channel 0), bin 9 at 378.
        {"2.4 GHz overlap", "11NGHT20", rd_line(2412, 1) + rd_line(2417, 1), 0, 2400, 2485, 2,
         {2412, 2417}, {33, 16}, {0, 9}, 12, 342 * 3125u + 23000000u, 12500, 3,
         (342 + 354) / 2 * 3125u + 23000000u},
        // 2412/2417/2422 (centres 16 tones apart): after 342..374 the record
        // of tone 375 is the last with its valid low at or below it, 2422
        // (374..406), so the run is 375..406 and 2417 gets no run.
        {"2.4 GHz three", "11NGHT20", rd_line(2412, 1) + rd_line(2417, 1) + rd_line(2422, 1),
         0, 2400, 2485, 3, {2412, 2422}, {33, 32}, {0, 9}, 16, 342 * 3125u + 23000000u, 12500, 4,
         (342 + 354) / 2 * 3125u + 23000000u},
        // HT40: t = (51900000-48000000)/3125 = 1248, valid 1168..1264 (97).
        // A flag-1 line in HT40 mode is a 20 MHz record (5300: 1600 +-16).
        {"HT40 and 20", "11NAHT40PLUS", rd_line(5190, 2) + rd_line(5300, 1), 1, 5100, 5900, 2,
         {5190, 5300}, {97, 33}, {0, 24}, 32, (1168 + 2) * 3125u + 48000000u, 12500, 8,
         (1168 + 1180 + 4) / 2 * 3125u + 48000000u},
        // Outside the band limits, no flag, unparsable: nothing.
        {"nothing usable", "11NAHT20",
         rd_line(5000, 1) + rd_line(5950, 1) + rd_line(5200, 4) + "36 5180 20 N 20 23.5 1 x\n"
             "garbage\n",
         1, 5100, 5900, 0, {}, {}, {}, 0, 0, 0, 0, 0},
        // HT40 record in the 2.4 GHz band uses the 4800 MHz base: dropped.
        {"HT40 in 2.4 GHz", "11NAHT40PLUS", rd_line(2422, 2), 0, 2400, 2485, 0, {}, {}, {}, 0,
         0, 0, 0, 0},
        {"unknown mode", "11A", rd_line(5180, 1), 1, 5100, 5900, 0, {}, {}, {}, 0, 0, 0, 0, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        int n = grid(tc.mode, tc.lines, tc.band_5ghz, tc.min_band, tc.max_band);
        ASSERT_EQ(n, tc.records);
        if (n == 0)
            continue;
        const spectral_context& c = scand_ctx;
        ASSERT_EQ(c.scan_count, tc.scan_list.size());
        for (size_t i = 0; i < tc.scan_list.size(); i++) {
            EXPECT_EQ(c.scan_list[i], tc.scan_list[i]) << i;
            EXPECT_EQ(c.scan_tones[i], tc.scan_tones[i]) << i;
            EXPECT_EQ(c.scan_first_bin[i], tc.scan_first_bin[i]) << i;
            EXPECT_EQ(c.scan_frame[i], 0);
        }
        ASSERT_EQ(c.st_count, tc.st_count);
        EXPECT_EQ(c.st_freqs[0], tc.first_label);
        EXPECT_EQ(c.st_freqs[1] - c.st_freqs[0], tc.label_step);
        ASSERT_EQ(c.lt_count, tc.lt_count);
        // Adjacent points 5 MHz apart from the first one's label.
        EXPECT_EQ(c.lt_start, (int32_t)tc.lt_label);
        for (int k = 0; k < tc.lt_count; k++) {
            if (c.st_freqs[4 * k] - c.st_freqs[0] == 4 * 12500u * (uint32_t)k) {
                EXPECT_EQ(c.lt_freqs[k], tc.lt_label + 50000u * (uint32_t)k) << k;
            }
            EXPECT_EQ(c.lt_first_bin[k], 4 * k);
        }
        EXPECT_EQ(c.fft_bins, tc.mode == "11NAHT40PLUS" ? 128u : 56u);
        EXPECT_EQ(c.medium_anze_idx, 23);
        EXPECT_EQ(c.latest_anze_idx, 23);
        EXPECT_EQ(c.lt_valid_count[0], 1);
    }
}

// Separated HT40 and HT20 runs: 97 + 33 tones give 24 + 8 bins; the LT
// point made of bins 20..23 and 24..27 spans the gap only when adjacent.
TEST(ScanGrid, LtPointsNeedAdjacentBins) {
    ASSERT_EQ(grid("11NAHT40PLUS", rd_line(5190, 2) + rd_line(5300, 1), 1, 5100, 5900), 2);
    const spectral_context& c = scand_ctx;
    // bins 0..23 tones 1168.., bins 24..31 tones 1584..; LT points 0..5 and 6..7.
    EXPECT_EQ(c.lt_first_bin[5], 20);
    EXPECT_EQ(c.lt_first_bin[6], 24);
    EXPECT_EQ(c.st_freqs[24], (1584 + 2) * 3125u + 48000000u);
    // 5190 HT40 (5170..5210) on points 5167.5..5192.5, 5300 on 5297.5 and
    // 5302.5: each point labelled where its bins are, across the gap.
    EXPECT_EQ(c.lt_freqs[5], 51925000u);
    EXPECT_EQ(c.lt_freqs[6], 52975000u);
    EXPECT_EQ(c.lt_freqs[7], 53025000u);
}

TEST(ScanGrid, WideBandLimitsLtPoints) {
    // 5105..5895 every 5 MHz: tones 960..3520 continuous, 640 bins, 160
    // points; runs go 5105, 5115, ... 5895 (80 channels, 32 tones after the first).
    ASSERT_EQ(grid("11NAHT20", wide_5ghz(), 1, 5100, 5900), 159);
    EXPECT_EQ(scand_ctx.st_count, 640);
    EXPECT_EQ(scand_ctx.lt_count, 160);
    ASSERT_EQ(scand_ctx.scan_count, 80);
    EXPECT_EQ(scand_ctx.scan_list[1], 5115);
    EXPECT_EQ(scand_ctx.scan_tones[1], 32);
    EXPECT_EQ(scand_ctx.scan_first_bin[1], 9);
    // 1 MHz apart, lines far beyond 161 LT points' worth of band.
    std::string dense;
    for (int f = 5101; f <= 5899; f++)
        dense += rd_line(f, 1);
    ASSERT_EQ(grid("11NAHT20", dense, 1, 5100, 5900), 799 > 1000 ? 1000 : 799);
    for (int i = 1; i < scand_ctx.scan_count; i++)
        ASSERT_GT(scand_ctx.scan_first_bin[i], scand_ctx.scan_first_bin[i - 1]) << i;
    EXPECT_EQ(scand_ctx.lt_count, 161);
}

TEST(ScanGrid, ModeWordAndInterfaceNames) {
    char w[32];
    const struct {
        const char* text;
        const char* word;
    } modes[] = {
        {"lumatra1  get_mode:11NAHT20  \n", "11NAHT20"},
        {"noise\nlumatra1  get_mode:11NAHT40PLUS\n", "11NAHT40PLUS"},
        {"lumatra1  mode:11NAHT20\n", ""},
        {"", ""},
    };
    for (auto& m : modes) {
        sng_mode_word(m.text, w, sizeof w);
        EXPECT_STREQ(w, m.word) << m.text;
    }
    EXPECT_TRUE(sng_ifname_ok("lumatra1"));
    EXPECT_TRUE(sng_ifname_ok("ath0.1_a-b"));
    for (const char* bad : {"", "a;reboot", "a b", "$(x)", "0123456789abcdef"})
        EXPECT_FALSE(sng_ifname_ok(bad)) << bad;
}

// build_scan_grid runs iwpriv and regdomain found first on PATH with an
// argument vector: a vap name with shell characters never reaches them.
TEST(ScanGrid, RunsCommandsWithoutShell) {
    vrtest::TempDir d;
    vrtest::write_file(d.file("iwpriv"),
                       "#!/bin/sh\necho \"$@\" > \"$(dirname $0)/iwpriv.args\"\n"
                       "echo \"$1       get_mode:11NAHT20\"\n");
    vrtest::write_file(d.file("regdomain"),
                       "#!/bin/sh\necho \"$@\" > \"$(dirname $0)/regdomain.args\"\n"
                       "echo '36 5180 20 N 20 23.0 1 x'\necho '40 5200 20 N 20 23.0 1 x'\n");
    ASSERT_EQ(vrtest::run("chmod +x " + d.file("iwpriv") + " " + d.file("regdomain")), 0);
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (d.path() + ":" + old).c_str(), 1);
    free_scan_grid(&scand_ctx);
    scand_ctx.band_5ghz = 1;
    scand_ctx.min_band = 5100;
    scand_ctx.max_band = 5900;
    snprintf(scand_ctx.vap_name, sizeof scand_ctx.vap_name, "lumatra1");
    EXPECT_EQ(build_scan_grid(), 2);
    EXPECT_EQ(scand_ctx.scan_count, 2);
    EXPECT_EQ(vrtest::read_file(d.file("iwpriv.args")), "lumatra1 get_mode\n");
    EXPECT_EQ(vrtest::read_file(d.file("regdomain.args")), "511 -D 5000 -b 20 -f \n");
    snprintf(scand_ctx.vap_name, sizeof scand_ctx.vap_name, "x;touch pwned");
    EXPECT_EQ(build_scan_grid(), 0);
    setenv("PATH", old.c_str(), 1);
}

// No grid: one line on standard error naming why, every time.
TEST(ScanGrid, NoGridSaysWhyInOneLine) {
    vrtest::TempDir d;
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (d.path() + ":" + old).c_str(), 1);
    const struct {
        const char* mode;
        int band_5ghz, min_band, max_band;
        const char* said;
        const char* vap = "lumatra1";
    } cases[] = {
        {"11NAHT20", 1, 5101, 5101, "Scan grid empty: no 5 GHz channel of the regulatory domain from 5101 to 5101 MHz."},
        {"11NAHT20", 1, 5250, 5170, "Scan grid empty: no 5 GHz channel of the regulatory domain from 5250 to 5170 MHz."},
        {"11NGHT20", 0, 2400, 2485, "Scan grid empty: no 2.4 GHz channel of the regulatory domain from 2400 to 2485 MHz."},
        {"11B", 1, 5100, 5900, "Scan grid: mode '11B' of lumatra1 not known."},
        // Texts from outside escaped: still one whole line.
        {"11\x1b[2J\x1b[31m\\B\x7f", 1, 5100, 5900,
         "Scan grid: mode '11\\x1b[2J\\x1b[31m\\\\B\\x7f' of lumatra1 not known."},
        {"11NAHT20", 1, 5100, 5900, "Scan grid: interface name 'lu\\x1b[2Jma\\x0d' refused.",
         "lu\x1b[2Jma\r"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.said);
        vrtest::write_file(d.file("iwpriv"),
                           std::string("#!/bin/sh\nprintf '%s\\n' \"$1   get_mode:") + k.mode + "\"\n");
        vrtest::write_file(d.file("regdomain"),
                           "#!/bin/sh\necho '36 5180 20 N 20 23.0 1 x'\necho '40 5200 20 N 20 23.0 1 x'\n");
        ASSERT_EQ(vrtest::run("chmod +x " + d.file("iwpriv") + " " + d.file("regdomain")), 0);
        free_scan_grid(&scand_ctx);
        scand_ctx.band_5ghz = k.band_5ghz;
        scand_ctx.min_band = k.min_band;
        scand_ctx.max_band = k.max_band;
        snprintf(scand_ctx.vap_name, sizeof scand_ctx.vap_name, "%s", k.vap);
        testing::internal::CaptureStderr();
        EXPECT_EQ(build_scan_grid(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(k.said) + "\n");
        EXPECT_EQ(scand_ctx.scan_count, 0);
    }
    setenv("PATH", old.c_str(), 1);
}

}  // namespace
