// Ionospheric grid corrections: pierce point at 350 km, choice of three or
// four surrounding IGPs, bilinear or triangular weights and obliquity; the
// IGP band tables and the IGP-mask queries of the decoder.
#include "sbas_iono.h"

#include <cmath>
#include <cstring>

#include "krn_clamp.h"
#include "rm_sv.h"
#include "sbas_data.h"
#include "sbas_igpwin.h"

namespace {

const double kPi = 3.141592653589793;
const double kRad2Deg = 180.0 / kPi;

// Per band and 5-degree column: southernmost IGP latitude / 5 and the band's
// cumulative IGP count at the end of the column.
const int16_t Band08SearchTable[9][8][2] = {
    {{-15, 28}, {-11, 51}, {-15, 78}, {-11, 101}, {-15, 128}, {-11, 151}, {-15, 178}, {-11, 201}},
    {{-17, 28}, {-11, 51}, {-15, 78}, {-11, 101}, {-15, 128}, {-11, 151}, {-15, 178}, {-11, 201}},
    {{-15, 27}, {-11, 50}, {-15, 78}, {-11, 101}, {-15, 128}, {-11, 151}, {-15, 178}, {-11, 201}},
    {{-15, 27}, {-11, 50}, {-17, 78}, {-11, 101}, {-15, 128}, {-11, 151}, {-15, 178}, {-11, 201}},
    {{-15, 27}, {-11, 50}, {-15, 77}, {-11, 100}, {-15, 128}, {-11, 151}, {-15, 178}, {-11, 201}},
    {{-15, 27}, {-11, 50}, {-15, 77}, {-11, 100}, {-17, 128}, {-11, 151}, {-15, 178}, {-11, 201}},
    {{-15, 27}, {-11, 50}, {-15, 77}, {-11, 100}, {-15, 127}, {-11, 150}, {-15, 178}, {-11, 201}},
    {{-15, 27}, {-11, 50}, {-15, 77}, {-11, 100}, {-15, 127}, {-11, 150}, {-17, 178}, {-11, 201}},
    {{-15, 27}, {-11, 50}, {-15, 77}, {-11, 100}, {-15, 127}, {-11, 150}, {-15, 177}, {-11, 200}},
};

// Cumulative IGP counts of the rows 60, 65, 70, 75, 85 of bands 9 and 10.
const uint16_t Band910SearchTable[6] = {0, 72, 108, 144, 180, 192};
// Step of 5 gives 72 points round the globe, 10 gives 36 and 30 gives 12, which is how the
// cumulative counts 72, 108, 144, 180 and 192 arise. Latitude, step and count tables share the row
// index, so a row must be changed in all three.
const int16_t kPolarRowLat[5] = {60, 65, 70, 75, 85};
const int16_t kPolarRowStep[5] = {5, 10, 10, 10, 30};

// Sigma (m) of GIVEI 0..14.
const double GIVEILookupTable[15] = {
    0.0916515139, 0.1824828759, 0.2736786437, 0.3648287269, 0.4559605246,
    0.5471745608, 0.6383572667, 0.7295203904, 0.8206704576, 0.9118662183,
    1.094257739,  1.367808466,  1.823732437,  4.559276258,  13.67781415};

// Elsewhere than the polar cap the corners are stored as 0 NE, 1 NW, 2 SE, 3 SW, and the weights
// and triangle tests rely on that order.
typedef struct SBAS_IGP_CORNER {
    int16_t lat;       // whole degrees
    int16_t lon;
    uint16_t* cell;    // set when the window holds the IGP
} SBAS_IGP_CORNER;

typedef struct SBAS_IONO_RESULT {
    double delay;      // m
    double sigma;      // m
    // Set when a satellite's mask lists the IGP, whether or not the window holds any data for it.
    uint16_t in_mask;  // bit i: corner i
    // Bits 0 to 3 are a subset of `in_mask`: the cell exists, a channel supplied it and it is
    // monitored. Bit 4 is raised as soon as one such corner says do not use.
    uint16_t usable;   // bit i: corner i; SBAS_IGP_DO_NOT_USE
} SBAS_IONO_RESULT;

// CASE_NONE ends the search without a correction, CASE_DONE ends it with one, and CASE_NEXT lets
// the caller try a larger or shifted cell.
enum { CASE_NONE = 0, CASE_DONE = 1, CASE_NEXT = 2 };

// Rounds towards minus infinity, so -7.5 / 5 gives -2 where integer truncation would give -1.
// Cells south of the equator or west of Greenwich would otherwise be picked one step off.
int floor_div(double v, double d) { return KRN_ClampI32(std::floor(v / d)); }

// Rounding can push a sine slightly past 1, and asin would then return NaN.
double clamp1(double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); }

// `above` is the largest longitude left alone: with 179 a sum of 180 becomes -180, with 180 it
// stays. Either form works for the mask lookup, which folds 180 to -180 itself.
int16_t wrap_east(int v, int above) { return (int16_t)(v > above ? v - 360 : v); }

// Looks at the low four bits only, so SBAS_IGP_DO_NOT_USE never counts as a corner.
int bit_count4(uint16_t v) {
    int n = 0;
    for (int i = 0; i < 4; ++i)
        n += (v >> i) & 1;
    return n;
}

// Total mask bits of a band.
int BandBits(uint16_t band) { return band >= 9 ? 192 : (band == 8 ? 200 : 201); }

// Mask bits run from the most significant bit of word 0: bit 17 is word 1, shift 14. An index
// outside 0 to 200 reads as not set.
int MaskBit(const SBAS_IGP_BAND* rec, int i) {
    if (i < 0 || i >= 201)
        return 0;
    return (rec->w[i / 16] >> (15 - i % 16)) & 1;
}

// Word 12 is shared: mask bits 192 to 200 take its top nine bits, and the valid flag and band
// number are tested in the same word. The first valid record of the band wins.
const SBAS_IGP_BAND* FindBand(const SBAS_IGP_MASK_SET* set, uint16_t band) {
    for (int r = 0; r < 4; ++r) {
        uint16_t w12 = set->band[r].w[12];
        if ((w12 & SBAS_BAND_VALID) && (w12 & SBAS_BAND_NUM_MASK) == band)
            return &set->band[r];
    }
    return nullptr;
}

// Index of the IGP (lat, lon) in band 0..10, or -1 when the band has none.
int IGPIndexInBand(int band, int lat, int lon) {
    if (band >= 0 && band <= 8) {
        // Columns are numbered from 180 W, eight to a band. Longitude -60 gives 120 / 5 = 24,
        // which is band 3, column 0. Longitude 180 would give column 72 and match no band, so
        // callers pass -180.
        int gc = (lon + 180) / 5;
        if (gc / 8 != band)
            return -1;
        int col = gc % 8;
        int start = col == 0 ? 0 : Band08SearchTable[band][col - 1][1];
        int n = Band08SearchTable[band][col][1] - start;
        int l = 5 * Band08SearchTable[band][col][0];
        // Walks the column northwards from its southernmost IGP. In band 3, column 0 the latitudes
        // start -75, -65, -55, so -55 returns index 2. The step is 10 degrees below -55 and from
        // 55 upwards, 5 between; GetIGPPosition must use the same rule.
        for (int row = 0; row < n; ++row) {
            if (l == lat)
                return start + row;
            l += (l < -55 || l >= 55) ? 10 : 5;
        }
        return -1;
    }
    if (band != 9 && band != 10)
        return -1;
    // Bands 9 and 10 share one row table by absolute latitude; the caller has already chosen the
    // band that fits the hemisphere.
    int alat = lat < 0 ? -lat : lat;
    int r = -1;
    for (int i = 0; i < 5; ++i)
        if (kPolarRowLat[i] == alat)
            r = i;
    if (r < 0)
        return -1;
    int idx;
    // The 85-degree row starts at -180 in band 9 but at -170 in band 10, so longitude -140 in band
    // 10 is 30 / 30 = 1, index 181. A full turn gives 192, which is the row's first point again.
    if (kPolarRowStep[r] == 30) {
        idx = 180 + (band == 10 ? (lon + 170) : (lon + 180)) / 30;
        if (idx == 192)
            idx = 180;
    } else {
        idx = (lon + 180) / kPolarRowStep[r] + Band910SearchTable[r];
    }
    return (idx >= 0 && idx < 192) ? idx : -1;
}

int IsIGPInMask(int lat, int lon) {
    if (lon >= 180)
        lon -= 360;   // 180 and -180 are the same IGP
    for (int c = 0; c < KAVEX_SBAS_SAT_NUM; ++c) {
        for (int b = 0; b < 2; ++b) {
            // Channels and their two buffers are tried in order, and IODI 255 marks an empty
            // buffer.
            const SBAS_IGP_MASK_SET* set = &SBAS_data.ch[c].igp[b];
            if (set->iodi == 255)
                continue;
            // Beyond 55 degrees the polar band is preferred when this set has stored it; otherwise
            // the 40-degree wide bands 0 to 8 apply, so longitude -60 falls in 120 / 40 = 3.
            int band;
            if ((set->stored_bands & (1u << 9)) && lat > 55)
                band = 9;
            else if ((set->stored_bands & (1u << 10)) && lat < -55)
                band = 10;
            else
                band = (lon + 180) / 40;
            const SBAS_IGP_BAND* rec = FindBand(set, (uint16_t)band);
            if (!rec)
                continue;
            int idx = IGPIndexInBand(band, lat, lon);
            // The first buffer that holds the band decides. A clear bit here is a final no, even
            // if a later channel's mask has the IGP.
            return idx < 0 ? 0 : MaskBit(rec, idx);
        }
    }
    return 0;
}

// Fills both corner masks and the cell pointers. A corner that is in the mask but has no usable
// data keeps its `in_mask` bit, which lets the callers tell missing data from an IGP that is not
// broadcast.
void GetIGPMasks(SBAS_IGP_CORNER* k, SBAS_IONO_RESULT* res) {
    res->in_mask = 0;
    res->usable = 0;
    for (int i = 0; i < 4; ++i) {
        k[i].cell = nullptr;
        if (!IsIGPInMask(k[i].lat, k[i].lon))
            continue;
        res->in_mask |= (uint16_t)(1u << i);
        uint16_t* cell = nullptr;
        if (!SBAS_GetIGPData(k[i].lat, k[i].lon, &cell) || !cell)
            continue;
        k[i].cell = cell;
        // A cell with no channel bit has no current supplier, and its GIVD and GIVEI may be left
        // over, so the values alone prove nothing.
        if (!(*cell & SBAS_CELL_CHAN_MASK) ||
            (*cell & SBAS_CELL_GIVEI_MASK) == SBAS_GIVEI_NOT_MONITORED)
            continue;
        // A corner with GIVD 511 still gets its usable bit here, so callers have to test
        // SBAS_IGP_DO_NOT_USE before they interpolate.
        res->usable |= (uint16_t)(1u << i);
        if (((*cell & SBAS_CELL_GIVD_MASK) >> SBAS_CELL_GIVD_SHIFT) == SBAS_GIVD_DO_NOT_USE)
            res->usable |= SBAS_IGP_DO_NOT_USE;
    }
}

// Corners 0 NE, 1 NW, 2 SE, 3 SW of the cell around (phi, lam), |phi| < 75.
void SelectIGPCorners(int latspan, int lonspan, double phi, double lam, int options,
                      SBAS_IGP_CORNER* k) {
    // Option bit 0 moves the cell 5 degrees south and bit 1 moves it 5 degrees west. For latitude
    // 37 and a span of 10, option 0 gives 35 to 45 and option 1 gives 30 to 40; both contain the
    // point.
    double p = (options & 1) ? phi - 5 : phi;
    int south = 5 * floor_div(p, 5.0);
    int north = south + latspan;
    int u = std::fabs(phi) < 60 ? 5 : 10;
    double l = lam;
    if (options & 2) {
        l = lam - 5;
        // Longitude -178 shifted west is -183, which becomes 177; the cell then runs from 175 to
        // -175.
        if (l < -180)
            l += 360;
    }
    int west = u * floor_div(l, u);
    int16_t east = wrap_east(west + lonspan, 179);
    k[0] = {(int16_t)north, east, nullptr};
    k[1] = {(int16_t)north, (int16_t)west, nullptr};
    k[2] = {(int16_t)south, east, nullptr};
    k[3] = {(int16_t)south, (int16_t)west, nullptr};
}

// Longitude fraction of lam from west to east, across 180 as well.
double LonFraction(double lam, int west, int east) {
    // For west 175, east -175 and lam -178 the span is -350 + 360 = 10 and the offset -353 + 360 =
    // 7, so the fraction is 0.7.
    double span = east - west;
    if (span < 0)
        span += 360;
    double d = lam - west;
    if (d < 0)
        d += 360;
    return span > 0 ? d / span : 0.0;
}

// `mask` names the three corners left: 7 lacks SW, 11 SE, 13 NW and 14 NE. Each test is the
// condition for that triangle's weights in IPPInterpolation to stay non-negative. The point x
// 0.25, y 0.5 is outside mask 7 (sum 0.75) but inside mask 14.
int InsideTriangle(uint16_t mask, double x, double y) {
    switch (mask) {
    case 7: return x + y >= 1;
    case 11: return y >= x;
    case 13: return y <= x;
    case 14: return x + y <= 1;
    default: return 0;
    }
}

// Turns a vertical delay into a slant one for a thin shell at 350 km (6728.137 = 6378.137 + 350).
// The factor is 1 at the zenith and about 3.14 at the horizon.
double Obliquity(double elev) {
    double q = std::cos(elev) * 6378.137 / 6728.137;
    double r = std::sqrt(1.0 - q * q);
    return r == 0.0 ? 1.0 : 1.0 / r;
}

// Weights of the used corners (mask 15 or a triangle), delay and sigma
// from GIVD/GIVEI per corner.
void IPPInterpolation(double x, double y, uint16_t mask, const int* givd, const int* givei,
                      double elev, SBAS_IONO_RESULT* res) {
    double w[4] = {0, 0, 0, 0};
    // In every case the weights add up to 1, so equal corners return their common value. A mask
    // that is not listed leaves all weights zero and would yield a zero delay, hence the callers'
    // checks.
    switch (mask) {
    case 15:
        w[0] = x * y;
        w[1] = (1 - x) * y;
        w[2] = x * (1 - y);
        w[3] = (1 - x) * (1 - y);
        break;
    case 7: w[0] = x + y - 1; w[1] = 1 - x; w[2] = 1 - y; break;
    case 11: w[0] = x; w[1] = y - x; w[3] = 1 - y; break;
    case 13: w[0] = y; w[2] = x - y; w[3] = 1 - x; break;
    case 14: w[1] = y; w[2] = x; w[3] = 1 - x - y; break;
    default: break;
    }
    double vd = 0, vs = 0;
    for (int i = 0; i < 4; ++i) {
        if (!(mask & (1u << i)))
            continue;
        vd += w[i] * givd[i];
        // GIVEI 15 has no sigma in the table and must not index it.
        if (givei[i] >= 0 && givei[i] < 15)
            vs += w[i] * GIVEILookupTable[givei[i]];
    }
    double f = Obliquity(elev);
    // GIVD counts eighths of a metre: 40 at all corners is 5 m vertical before obliquity. The
    // sigma table is already in metres.
    res->delay = vd * f * 0.125;
    res->sigma = vs * f;
}

// A corner without a cell reads as zeros; that does no harm because its bit is missing from the
// mask passed to the interpolation.
void CornerValues(const SBAS_IGP_CORNER* k, int* givd, int* givei) {
    for (int i = 0; i < 4; ++i) {
        uint16_t c = k[i].cell ? *k[i].cell : 0;
        givd[i] = (c & SBAS_CELL_GIVD_MASK) >> SBAS_CELL_GIVD_SHIFT;
        givei[i] = c & SBAS_CELL_GIVEI_MASK;
    }
}

// Tries one cell around the pierce point. x runs from west to east and y from south to north, both
// measured from the SW corner, index 3.
int HandleInterpolationCase(SBAS_IGP_CORNER* k, double phi, double lam, double elev,
                            SBAS_IONO_RESULT* res) {
    GetIGPMasks(k, res);
    double x = LonFraction(lam, k[3].lon, k[2].lon);
    double y = (phi - k[3].lat) / (double)(k[1].lat - k[3].lat);
    int givd[4], givei[4];
    CornerValues(k, givd, givei);
    uint16_t usable = res->usable & 0xF;
    // With all four IGPs in the mask this cell is the right one, so a lack of data ends in
    // CASE_NONE and never in a larger cell. One do-not-use corner rejects it, even when the other
    // three would enclose the point.
    if (res->in_mask == 0xF) {
        if (res->usable & SBAS_IGP_DO_NOT_USE)
            return CASE_NONE;
        if (usable == 0xF) {
            IPPInterpolation(x, y, 0xF, givd, givei, elev, res);
            return CASE_DONE;
        }
        if (bit_count4(usable) == 3 && InsideTriangle(usable, x, y)) {
            IPPInterpolation(x, y, usable, givd, givei, elev, res);
            return CASE_DONE;
        }
        return CASE_NONE;
    }
    // Three broadcast IGPs are enough if their triangle holds the point, but then all three need
    // usable data. A point outside the triangle, or fewer IGPs, moves on to the next cell.
    if (bit_count4(res->in_mask) == 3 && InsideTriangle(res->in_mask, x, y)) {
        if ((res->usable & SBAS_IGP_DO_NOT_USE) || usable != res->in_mask)
            return CASE_NONE;
        IPPInterpolation(x, y, usable, givd, givei, elev, res);
        return CASE_DONE;
    }
    return CASE_NEXT;
}

// Starts with the smallest cell, 5 degrees high and `s` wide, and goes on to 10 by 10 cells only
// while the mask lacks the IGPs.
int HandleCentralAreaIPP(double phi, double lam, double elev, int s, SBAS_IONO_RESULT* res) {
    SBAS_IGP_CORNER k[4];
    SelectIGPCorners(5, s, phi, lam, 0, k);
    int r = HandleInterpolationCase(k, phi, lam, elev, res);
    // The 5-degree west shift is for 5-degree columns only. From 60 degrees on columns snap to
    // tens, and longitude 12 shifted to 7 would give the cell 0 to 10, which misses the point.
    int last = s == 10 ? 1 : 3;
    for (int opt = 0; r == CASE_NEXT && opt <= last; ++opt) {
        SelectIGPCorners(10, 10, phi, lam, opt, k);
        r = HandleInterpolationCase(k, phi, lam, elev, res);
    }
    return r == CASE_DONE;
}

// Value at fraction r from a to b, truncated.
int Lerp(int a, int b, double r) { return (int)(a + r * (b - a)); }

// Handles latitudes from 75 up to the pole. Unlike the central area it has one cell and no
// triangle fallback.
int HandlePoleAreaIPP(double phi, double lam, double elev, SBAS_IONO_RESULT* res) {
    SBAS_IGP_CORNER k[4];
    int north = phi >= 0;
    double aphi = std::fabs(phi);
    if (aphi < 85) {
        int c10 = 10 * floor_div(lam, 10.0);
        int16_t e10 = wrap_east(c10 + 10, 180);
        if (north) {
            // With band 9 the 85 N row has a point every 30 degrees; in bands 0 to 8 it has only
            // -180, -90, 0 and 90.
            int d = (SBAS_data.flags & SBAS_FLAG_BAND9) ? 30 : 90;
            int w85 = d * floor_div(lam, d);
            k[0] = {85, wrap_east(w85 + d, 180), nullptr};
            k[1] = {85, (int16_t)w85, nullptr};
            k[2] = {75, e10, nullptr};
            k[3] = {75, (int16_t)c10, nullptr};
        } else {
            int band10 = (SBAS_data.flags & SBAS_FLAG_BAND10) != 0;
            // The southern 85-degree points are offset: multiples of 30 plus 10 with band 10,
            // otherwise -140, -50, 40 and 130. For lam -175 without band 10, 40 + 90 * -3 = -230
            // becomes 130 and the east corner is -140.
            int d = band10 ? 30 : 90, t = band10 ? 10 : 40;
            int w85 = t + d * floor_div(lam - t, d);
            if (w85 < -180)
                w85 += 360;
            k[0] = {-75, e10, nullptr};
            k[1] = {-75, (int16_t)c10, nullptr};
            k[2] = {-85, wrap_east(w85 + d, 180), nullptr};
            k[3] = {-85, (int16_t)w85, nullptr};
        }
    } else {
        // Beyond 85 degrees the corners are four points of the 85-degree row, 90 degrees apart.
        // These longitudes exist at both row spacings, so the band flags do not matter here.
        int t = north ? 0 : 40;
        int16_t lat = north ? 85 : -85;
        int c3 = t + 90 * floor_div(lam - t, 90.0);
        if (c3 < -180)
            c3 += 360;
        // The ring runs eastwards as corners 3, 2, 0, 1, with corner 3 the nearest at or west of
        // the point.
        int16_t c2 = wrap_east(c3 + 90, 180);
        int16_t c0 = wrap_east(c2 + 90, 180);
        int16_t c1 = wrap_east(c0 + 90, 180);
        k[0] = {lat, c0, nullptr};
        k[1] = {lat, c1, nullptr};
        k[2] = {lat, c2, nullptr};
        k[3] = {lat, (int16_t)c3, nullptr};
    }
    GetIGPMasks(k, res);
    if (res->in_mask != 0xF || (res->usable & 0xF) != 0xF || (res->usable & SBAS_IGP_DO_NOT_USE))
        return 0;
    int givd[4], givei[4];
    CornerValues(k, givd, givei);
    double x, y;
    if (aphi < 85) {
        // The two 85-degree corners (west wa, east ea) become virtual corners
        // at the longitudes of the 75-degree corners (west wb, east eb).
        int wa = north ? 1 : 3, ea = north ? 0 : 2;
        int wb = north ? 3 : 1, eb = north ? 2 : 0;
        double d = k[ea].lon - k[wa].lon;
        if (d <= 0)
            d += 360;
        int vd[2], vi[2];
        int tgt[2] = {wb, eb};
        for (int j = 0; j < 2; ++j) {
            double off = k[tgt[j]].lon - k[wa].lon;
            if (off < 0)
                off += 360;
            // With 85-degree corners at 0 and 90 and 75-degree corners at 20 and 30, the fractions
            // are 20/90 and 30/90. GIVD 40 and 50 become 42 and 43 after truncation.
            double r = off / d;
            vd[j] = Lerp(givd[wa], givd[ea], r);
            vi[j] = Lerp(givei[wa], givei[ea], r);
        }
        // Written back only now, because both virtual corners are computed from the two original
        // values.
        givd[wa] = vd[0];
        givei[wa] = vi[0];
        givd[ea] = vd[1];
        givei[ea] = vi[1];
        x = LonFraction(lam, k[wb].lon, k[eb].lon);
        // In the south the lower row is -85, so latitude -78 gives y = 0.7, closer to the -75 row.
        y = (phi - (north ? 75 : -85)) / 10.0;
    } else {
        y = (aphi - 85) / 10.0;
        double dl = lam - k[3].lon;
        if (dl < 0)
            dl += 360;
        // At 85 degrees y is 0 and x is the plain longitude fraction, so only corners 3 and 2
        // count. At the pole x and y are both 0.5 and each corner weighs a quarter, whatever the
        // longitude.
        x = dl / 90.0 * (1 - 2 * y) + y;
    }
    IPPInterpolation(x, y, 0xF, givd, givei, elev, res);
    return 1;
}

// Clears the result first, since the caller stores the corner masks even on failure. The limits
// are half open: exactly 60 takes the 10-degree wide cells and exactly 75 the pole handling.
int SelectIGPsAndInterpolate(double phi, double lam, double elev, SBAS_IONO_RESULT* res) {
    res->delay = res->sigma = 0;
    res->in_mask = res->usable = 0;
    if (phi >= -60 && phi < 60)
        return HandleCentralAreaIPP(phi, lam, elev, 5, res);
    if (phi >= -75 && phi < 75)
        return HandleCentralAreaIPP(phi, lam, elev, 10, res);
    return HandlePoleAreaIPP(phi, lam, elev, res);
}

// Pierce point (radians) at 350 km of the direction (az, el) from the user.
void CalculatePiercePoint(double az, double el, double* phipp, double* lampp) {
    double phu = SBAS_data.lat / kRad2Deg, lau = SBAS_data.lon / kRad2Deg;
    // Angle at the earth's centre between user and pierce point, with the same radius ratio as
    // Obliquity. For a satellite overhead it is 0 and the pierce point lies above the user.
    double psi = kPi / 2 - el - std::asin(clamp1(0.9479796561811984 * std::cos(el)));
    double ph = std::asin(clamp1(std::sin(phu) * std::cos(psi) +
                                 std::cos(phu) * std::sin(psi) * std::cos(az)));
    double la;
    // Within about 0.06 degrees of a pole cos(ph) is nearly zero and the division below would be
    // useless, so the user's longitude stands in.
    if (std::fabs(ph) > 1.5697054960124002) {
        la = lau;
    } else {
        double s = clamp1(std::sin(psi) * std::sin(az) / std::cos(ph));
        double lim = std::tan(kPi / 2 - std::fabs(phu));
        double tc = std::tan(psi) * std::cos(az);
        // True when the line of sight crosses over the pole. The pierce point is then on the far
        // side, and asin alone would give the near-side longitude.
        if ((phu > 70 / kRad2Deg && tc > lim) || (phu < -70 / kRad2Deg && -tc > lim))
            la = lau + kPi - std::asin(s);
        else
            la = lau + std::asin(s);
    }
    if (la > kPi)
        la -= 2 * kPi;
    else if (la < -kPi)
        la += 2 * kPi;
    *phipp = ph;
    *lampp = la;
}

}  // namespace

// Runs one satellite from direction through pierce point and corners to the cached values. The
// entry must come in zeroed, because its flags are only ever added to.
int SBAS_CalculateCorrection(uint16_t prn, SBAS_IONO_ENTRY* entry) {
    if (!entry)
        return 0;
    RM_SV_direction dir;
    std::memset(&dir, 0, sizeof dir);
    // Returns before the PRN is written, so the cache slot stays free and the next request tries
    // again.
    if (RM_SV_get_SatelliteDirection(prn, &dir) >= RM_SV_BAD_PRN)
        return 0;
    // The direction comes in milliradians.
    double az = dir.azimuth / 1000.0, el = dir.elevation / 1000.0;
    double ph, la;
    CalculatePiercePoint(az, el, &ph, &la);
    // Set before the outcome is known, so a failed interpolation occupies the slot as well and is
    // not repeated until the cache is cleared.
    entry->prn = prn;
    SBAS_IONO_RESULT res;
    int ok = SelectIGPsAndInterpolate(ph * kRad2Deg, la * kRad2Deg, el, &res);
    if (ok) {
        // The 16-bit fields limit the delay to just under 256 m and sigma to just under 64 m; 5.5
        // m is stored as 1408.
        entry->delay = KRN_ClampU16(res.delay * 256.0);
        entry->sigma = KRN_ClampU16(res.sigma * 1024.0);
        entry->flags |= SBAS_IONO_COMPUTED;
        for (int c = 0; c < KAVEX_SBAS_SAT_NUM; ++c)
            if (SBAS_data.ch[c].prn != 0)
                SBAS_data.ch[c].flags |= SBAS_CH_IONO_USED;
    }
    // Kept for failures too. Four good corners and a result give 0x8F0F; a do-not-use corner adds
    // 0x1000.
    entry->flags |= (uint16_t)(((res.usable & 0x1Fu) << 8) | (res.in_mask & 0xFu));
    return ok;
}

double SBAS_get_iono(uint16_t prn, double) {
    // The cache is emptied here, on the next request, rather than where it went stale; this has to
    // precede the lookup.
    if (SBAS_data.flags & SBAS_FLAG_CACHE_STALE) {
        std::memset(SBAS_data.iono, 0, sizeof SBAS_data.iono);
        SBAS_data.flags &= (uint16_t)~SBAS_FLAG_CACHE_STALE;
    }
    if (prn == 0 || prn > 32 || !SBAS_data.pos_valid)
        return -1.0;
    // Slots fill from the front, so the first free one proves that the PRN is not cached. When all
    // slots are taken by other PRNs the answer is -1.0.
    for (int i = 0; i < SBAS_IONO_CACHE_SIZE; ++i) {
        SBAS_IONO_ENTRY* e = &SBAS_data.iono[i];
        if (e->prn == 0) {
            if (SBAS_CalculateCorrection(prn, e))
                return e->delay / 256.0;
            return -1.0;
        }
        if (e->prn == prn)
            return (e->flags & SBAS_IONO_COMPUTED) ? e->delay / 256.0 : -1.0;
    }
    return -1.0;
}

SBAS_IGP_MASK_SET* GetIGPMaskSet(uint16_t channel, uint16_t iodi) {
    if (channel >= KAVEX_SBAS_SAT_NUM)
        return nullptr;
    for (int b = 0; b < 2; ++b)
        if (SBAS_data.ch[channel].igp[b].iodi == iodi)
            return &SBAS_data.ch[channel].igp[b];
    return nullptr;
}

int IsIGPMaskReceived(uint16_t channel, uint16_t iodi, uint16_t band) {
    const SBAS_IGP_MASK_SET* set = GetIGPMaskSet(channel, iodi);
    return (set && band <= 10 && FindBand(set, band)) ? 1 : 0;
}

// Message data counts only the IGPs set in the mask, and this maps that count to a bit number for
// GetIGPPosition. With bits 3, 7 and 9 set, n = 1 gives 7. `bit` may be null for a mere test.
int SearchIGPMaskBit(uint16_t channel, uint16_t iodi, uint16_t band, uint16_t n, uint16_t* bit) {
    const SBAS_IGP_MASK_SET* set = GetIGPMaskSet(channel, iodi);
    if (!set || set->stored_bands == 0 || band > 10)
        return 0;
    const SBAS_IGP_BAND* rec = FindBand(set, band);
    if (!rec)
        return 0;
    int seen = 0;
    int total = BandBits(band);
    for (int i = 0; i < total; ++i) {
        if (!MaskBit(rec, i))
            continue;
        if (seen == n) {
            if (bit)
                *bit = (uint16_t)i;
            return 1;
        }
        ++seen;
    }
    return 0;
}

// Inverse of IGPIndexInBand. Band 3, index 30 lies in column 1, which starts at index 27 and
// latitude -55; three steps of 5 give -40, and the longitude is 5 * 25 - 180 = -55.
int GetIGPPosition(int16_t* latitude, int16_t* longitude, uint16_t band, uint16_t index) {
    if (band <= 8) {
        for (int col = 0; col < 8; ++col) {
            if (index >= Band08SearchTable[band][col][1])
                continue;
            int start = col == 0 ? 0 : Band08SearchTable[band][col - 1][1];
            int l = 5 * Band08SearchTable[band][col][0];
            for (int s = start; s < index; ++s)
                l += (l < -55 || l >= 55) ? 10 : 5;
            if (latitude)
                *latitude = (int16_t)l;
            if (longitude)
                *longitude = (int16_t)(5 * (8 * band + col) - 180);
            return 1;
        }
        return 0;
    }
    if (band > 10)
        return 0;
    for (int r = 0; r < 5; ++r) {
        if (index >= Band910SearchTable[r + 1])
            continue;
        // Band 10, index 181 is the second point of the 85-degree row: 30 - 180 + 10 = -140, at
        // latitude -85.
        int lon = kPolarRowStep[r] * (index - Band910SearchTable[r]) - 180;
        if (band == 10 && r == 4)
            lon += 10;
        if (latitude)
            *latitude = (int16_t)(band == 10 ? -kPolarRowLat[r] : kPolarRowLat[r]);
        if (longitude)
            *longitude = (int16_t)lon;
        return 1;
    }
    return 0;
}
