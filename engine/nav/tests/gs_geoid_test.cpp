// Geoid undulation: the variable-length code, the bounded reader, the
// model's structure, and the model against the EGM96 grid it was made from
// (egm96_15.gtx of Debian proj-data, read here as the oracle).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gs_geoid.h"

namespace {

struct Egm96 {
    double lat0 = 0, lon0 = 0, dlat = 0, dlon = 0;
    int32_t rows = 0, cols = 0;
    std::vector<float> grid;

    bool load(const char* path) {
        FILE* f = fopen(path, "rb");
        if (!f)
            return false;
        unsigned char h[40];
        bool ok = fread(h, 1, 40, f) == 40;
        auto be64 = [&](int off) {
            uint64_t v = 0;
            for (int k = 0; k < 8; ++k)
                v = (v << 8) | h[off + k];
            double d;
            memcpy(&d, &v, 8);
            return d;
        };
        auto be32 = [&](const unsigned char* p) {
            return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        };
        if (ok) {
            lat0 = be64(0);
            lon0 = be64(8);
            dlat = be64(16);
            dlon = be64(24);
            rows = (int32_t)be32(h + 32);
            cols = (int32_t)be32(h + 36);
            std::vector<unsigned char> raw((size_t)rows * cols * 4);
            ok = fread(raw.data(), 1, raw.size(), f) == raw.size();
            grid.resize((size_t)rows * cols);
            for (size_t i = 0; ok && i < grid.size(); ++i) {
                uint32_t v = be32(&raw[i * 4]);
                memcpy(&grid[i], &v, 4);
            }
        }
        fclose(f);
        return ok;
    }
    double node(int r, int c) const {
        c = ((c % cols) + cols) % cols;
        return grid[(size_t)r * cols + c];
    }
    // Bilinear value at a point.
    double at(double lat, double lon) const {
        double y = (lat - lat0) / dlat;
        double x = std::fmod(lon - lon0 + 720.0, 360.0) / dlon;
        int r = (int)std::floor(y), c = (int)std::floor(x);
        if (r >= rows - 1)
            r = rows - 2;
        double fy = y - r, fx = x - c;
        return (1 - fy) * ((1 - fx) * node(r, c) + fx * node(r, c + 1)) +
               fy * ((1 - fx) * node(r + 1, c) + fx * node(r + 1, c + 1));
    }
};

const Egm96& egm96() {
    static Egm96 g;
    static bool loaded = g.load("/usr/share/proj/egm96_15.gtx");
    EXPECT_TRUE(loaded) << "egm96_15.gtx (proj-data) not readable";
    return g;
}

std::vector<uint16_t> pack(const std::string& bits) {
    std::vector<uint16_t> w((bits.size() + 15) / 16, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            w[i / 16] |= (uint16_t)(0x8000u >> (i % 16));
    return w;
}

TEST(Geoid, CodeFixtures) {
    struct {
        const char* bits;
        int16_t value;
    } codes[] = {{"10", 1},     {"11", 0},     {"0100", 6},   {"0101", 5},   {"0110", 2},
                 {"0111", 4},   {"001000", 3}, {"001001", 7}, {"001010", -1}, {"001011", 8},
                 {"001100", -2}, {"001111", 10}, {"00010000", -4}, {"00010001", 11}};
    std::string all;
    for (auto& c : codes)
        all += c.bits;
    std::vector<uint16_t> w = pack(all);
    GS_READER r = {w.data(), (uint16_t)w.size(), 0, 0, 0};
    for (auto& c : codes)
        EXPECT_EQ(getValue(&r), c.value) << c.bits;
    EXPECT_EQ(getValue(&r), 0);   // only zero bits remain
    EXPECT_EQ(r.ended, 1);

    // The published start of band 0 of the original model.
    const uint16_t band0[4] = {0x1D41, 0xCF41, 0xACA4, 0x1AF4};
    const int16_t want[14] = {17, 6, -10, 0, 0, 6, -9, 0, -1, 6, -9, 0, 0, 6};
    GS_READER b = {band0, 4, 0, 0, 0};
    for (int16_t v : want)
        EXPECT_EQ(getValue(&b), v);
}

TEST(Geoid, ReaderStaysInsideItsStream) {
    // The word after the stream is not part of it.
    const uint16_t words[3] = {0x0000, 0x0000, 0xFFFF};
    GS_READER r = {words, 2, 0, 0, 0};
    EXPECT_EQ(getValue(&r), 0);
    EXPECT_EQ(r.ended, 1);
    // A code that would need bits past the end.
    const uint16_t tail[2] = {0x0001, 0xFFFF};
    GS_READER t = {tail, 1, 0, 0, 0};
    for (int k = 0; k < 4; ++k)
        getValue(&t);
    EXPECT_LE(t.index, 1);
    // A long run of zeros: no shift by 32 or more.
    const uint16_t zeros[4] = {0x0000, 0x0001, 0x0000, 0x0000};
    GS_READER z = {zeros, 4, 0, 0, 0};
    EXPECT_EQ(getValue(&z), 0);
    EXPECT_EQ(z.ended, 1);
    GS_READER e = {nullptr, 0, 0, 0, 0};
    EXPECT_EQ(getValue(&e), 0);
    // Every band decodes its 45 blocks within its words.
    for (int row = 0; row < GS_BANDS; ++row) {
        GS_READER s = {golombCodes[row], golombCodeWords[row], 0, 0, 0};
        for (int col = 0; col < GS_COLUMNS; ++col) {
            getValue(&s);
            int k = 0;
            for (;;) {
                int16_t step = getValue(&s);
                if (step == 0)
                    break;
                k += step;
                ASSERT_GE(k, 1);
                ASSERT_LE(k, 35);
                getValue(&s);
            }
            ASSERT_EQ(s.ended, 0) << row << " " << col;
        }
        EXPECT_GE(s.index, golombCodeWords[row] - 1) << row;
    }
}

TEST(Geoid, Structure) {
    for (double lon : {-180.0, -10.0, 0.0, 77.7, 359.9}) {
        EXPECT_DOUBLE_EQ(gs_GetUndulation(89.0, lon), GS_POLE_NORTH);
        EXPECT_DOUBLE_EQ(gs_GetUndulation(-89.0, lon), GS_POLE_SOUTH);
        EXPECT_DOUBLE_EQ(gs_GetUndulation(-90.0, lon), GS_POLE_SOUTH);
        EXPECT_DOUBLE_EQ(gs_GetUndulation(90.0, lon), GS_POLE_NORTH);
    }
    EXPECT_DOUBLE_EQ(gs_GetUndulation(95.0, 20.0), GS_POLE_SOUTH);   // folded to colatitude 175
    EXPECT_DOUBLE_EQ(gs_GetUndulation(12.3, -45.0), gs_GetUndulation(12.3, 315.0));
    EXPECT_DOUBLE_EQ(gs_GetUndulation(12.3, 10.0), gs_GetUndulation(12.3, 370.0));
    EXPECT_NEAR(gs_GetUndulation(42.0001, 16.0001), gs_GetUndulation(42.0, 16.0), 1e-3);
    EXPECT_NEAR(gs_GetUndulation(-3.9999, 359.9999), gs_GetUndulation(-4.0, 0.0), 1e-3);
    // Next to the north cap the value lies between the cap and the band.
    double cap = GS_POLE_NORTH, band = gs_GetUndulation(85.0, 10.0);
    double mid = gs_GetUndulation(85.5, 10.0);
    EXPECT_GE(mid, std::min(cap, band) - 1e-9);
    EXPECT_LE(mid, std::max(cap, band) + 1e-9);
    EXPECT_DOUBLE_EQ(band, getGSValue(5.0, 10.0));   // a whole-degree point is the block value
    EXPECT_EQ(gs_GetUndulation(NAN, 0.0), 0.0);
    EXPECT_EQ(gs_GetUndulation(0.0, INFINITY), 0.0);
    // The sine table is a quarter wave in Q16.
    EXPECT_EQ(sine10_16[0], 0);
    EXPECT_EQ(sine10_16[1023], 65535);
    EXPECT_EQ(sine10_16[512], (uint16_t)std::floor(65536.0 * std::sin(M_PI / 4)));
}

// Tolerances against EGM96 (the model keeps the first 6 x 6 frequencies of
// each 8-degree block and fixed values over the polar caps), stated and
// checked:
// - at the whole-degree points the blocks are made from (colatitude 5 to 174
//   degrees): RMS 0.65 m, max 6 m (measured 0.63 m and 5.5 m);
// - on a global 0.75-degree grid of points between the whole degrees
//   (bilinear EGM96 there), latitudes within 84 degrees: RMS 0.8 m, max 10 m
//   (measured 0.66 m and 9.1 m, the largest over Hawaii);
// - over the polar caps and the degree next to them (latitude 84 degrees
//   and more; fixed values
//   14.968 m and -26.044 m from 85 degrees on): max 16 m (measured 15.5 m).
TEST(Geoid, AgainstEgm96) {
    const Egm96& g = egm96();
    ASSERT_FALSE(g.grid.empty());
    double sum = 0, worst = 0;
    int n = 0;
    for (int c = 5; c <= 174; ++c)
        for (int b = 0; b < 360; ++b) {
            double lat = 90.0 - c;
            int r = (int)std::lround((lat - g.lat0) / g.dlat);
            int col = (int)std::lround(std::fmod(b - g.lon0 + 360.0, 360.0) / g.dlon);
            double d = gs_GetUndulation(lat, b) - g.node(r, col);
            sum += d * d;
            worst = std::max(worst, std::fabs(d));
            n++;
        }
    double rms = std::sqrt(sum / n);
    printf("whole-degree points: %d, RMS %.3f m, max %.3f m\n", n, rms, worst);
    EXPECT_LT(rms, 0.65);
    EXPECT_LT(worst, 6.0);

    sum = 0;
    worst = 0;
    n = 0;
    double worstCap = 0, wLat = 0, wLon = 0;
    for (double lat = -89.875; lat < 90.0; lat += 0.75)
        for (double lon = -179.625; lon < 180.0; lon += 0.75) {
            double d = gs_GetUndulation(lat, lon) - g.at(lat, lon);
            if (std::fabs(lat) >= 84.0) {
                worstCap = std::max(worstCap, std::fabs(d));
                continue;
            }
            sum += d * d;
            if (std::fabs(d) > worst) {
                worst = std::fabs(d);
                wLat = lat;
                wLon = lon;
            }
            n++;
        }
    rms = std::sqrt(sum / n);
    printf("0.75-degree grid: %d points within 84 degrees, RMS %.3f m, max %.3f m (at %.3f %.3f); "
           "caps max %.3f m\n", n, rms, worst, wLat, wLon, worstCap);
    EXPECT_LT(rms, 0.8);
    EXPECT_LT(worst, 10.0);
    EXPECT_LT(worstCap, 16.0);
}

}  // namespace
