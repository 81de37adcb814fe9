// Geoid undulation from the compressed block model.
#include "gs_geoid.h"

#include <cmath>

// Computes geoid undulation for a latitude and longitude by decoding a block-compressed model on
// demand. gs_GetUndulation turns the position into degrees from the north pole (c) and longitude
// from 0 up to 360 (b). Inside an 8-degree block, getGSValue decodes that block with getValue and
// sums its cosine terms; near block or cap edges, GetReferences samples three whole-degree corners
// and GetInterpolatedVal blends them. Each lookup starts its own reader at the band's first bit,
// so no decoding state survives a call.
const int16_t golombList[8] = {1, 0, 6, 5, 2, 4, 3, 7};
const uint16_t quantisizeMatrix[6][6] = {
    {10, 3, 2, 1, 1, 1}, {4, 2, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1},  {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1},
};

static uint32_t gs_word(const GS_READER* r, uint32_t i) {
    return i < r->count ? r->words[i] : 0u;
}

// Reads one code of z zeros followed by z + 2 bits and advances the reader. Once ended is set it
// returns 0 for good, which is also the block terminator, so callers' loops stop. Example: bits
// 0111 give z = 1, n = 7 - 2 = 5, value 4.
int16_t getValue(GS_READER* r) {
    if (!r || r->ended)
        return 0;
    uint32_t w = ((gs_word(r, r->index) << 16) | gs_word(r, (uint32_t)r->index + 1u)) << r->bit;
    if (w == 0) {
        // No code starts in the rest of the stream (or a longer code than
        // the window): the block ends here.
        r->ended = 1;
        return 0;
    }
    uint32_t z = 0;
    while (!(w & 0x80000000u)) {
        w <<= 1;
        z++;
    }
    if (2 * z + 2 > 32) {
        r->ended = 1;
        return 0;
    }
    // The z + 2 bits from the first 1.
    uint32_t n = (w >> (30 - z)) - 2u;
    uint32_t p = (uint32_t)r->bit + 2 * z + 2;
    uint32_t idx = (uint32_t)r->index + p / 16;
    // Landing exactly on count is accepted, so a code that finishes the stream still yields its
    // value.
    if (idx > r->count) {
        r->ended = 1;
        return 0;
    }
    r->index = (uint16_t)idx;
    r->bit = (uint16_t)(p % 16);
    if (n < 8)
        return golombList[n];
    if (n & 1u)
        return (int16_t)((n + 8) / 2);
    // From n = 8 up, odd and even split by sign: 9 gives 8, 8 gives -1, 10 gives -2.
    return (int16_t)(3 - (int32_t)(n / 2));
}

// Cosine with 4096 steps per turn, mirrored from a quarter-wave sine table.
static double gs_cosq(uint32_t t) {
    t &= 4095u;
    if (t < 1024)
        return sine10_16[1023 - t];
    if (t < 2048)
        return -(double)sine10_16[t - 1024];
    if (t < 3072)
        return -(double)sine10_16[3071 - t];
    return sine10_16[t - 3072];
}

double getGSValue(double c, double b) {
    if (!(c == c) || !(b == b))
        return 0.0;
    if (c >= 175.0)
        return GS_POLE_SOUTH;
    if (c < 5.0)
        return GS_POLE_NORTH;
    int row = (int)std::floor(c / 8.0);
    int col = (int)std::floor(b / 8.0);
    if (row < 0 || row >= GS_BANDS || col < 0 || col >= GS_COLUMNS)
        return 0.0;
    const double cp = c - 8.0 * row, bp = b - 8.0 * col;
    GS_READER r = {golombCodes[row], golombCodeWords[row], 0, 0, 0};
    int32_t dc = 0;
    // Each block's first value is a difference from its western neighbour's, so all earlier
    // columns must be decoded to reach this one.
    for (int k = 0; k < col; ++k) {
        dc += getValue(&r);
        while (getValue(&r) != 0)
            getValue(&r);
        if (r.ended)
            break;
    }
    dc += getValue(&r);
    // 10 is the step quantisizeMatrix[0][0]; 1/8 is 0.353553 squared.
    double und = (double)dc * 10.0 / 8.0;
    int32_t k = 0;
    for (;;) {
        int16_t s = getValue(&r);
        if (s == 0)
            break;
        // s is the distance to the next nonzero coefficient: a first s of 8 gives u = 1, v = 2.
        k += s;
        if (k < 1 || k > 35)
            break;   // not a coefficient of the 6 x 6 block: the block ends
        int32_t u = k / 6, v = k % 6;
        int16_t q = getValue(&r);
        // 8 degrees span 2048 steps, half a turn; 128 is the half-sample offset.
        double cu = gs_cosq((uint32_t)(int32_t)(u * (256.0 * cp + 128.0))) / 65536.0;
        double cv = gs_cosq((uint32_t)(int32_t)(v * (256.0 * bp + 128.0))) / 65536.0;
        double au = u == 0 ? 0.353553 : 0.5, av = v == 0 ? 0.353553 : 0.5;
        und += (double)q * quantisizeMatrix[u][v] * cu * cv * au * av;
    }
    return und;
}

int GetReferences(double c, double b, GS_POINT* refs) {
    if (!refs)
        return 0;
    const double ci = std::floor(c), bi = std::floor(b);
    if ((c == ci && b == bi) || c <= 4.0 || c >= 175.0)
        return 0;
    // True in a block's last degree: c = 47.5 lies between samples 47 and 48, which belong to
    // different blocks.
    const bool edgeC = std::fabs(8.0 * std::floor(ci / 8.0) + 8.0 - c) < 1.0;
    const bool edgeB = std::fabs(8.0 * std::floor(bi / 8.0) + 8.0 - b) < 1.0;
    const bool caps = (c > 4.0 && c < 5.0) || (c > 174.0 && c < 175.0);
    if (!edgeC && !edgeB && !caps)
        return 0;
    const double fa = c - ci, fb = b - bi;
    const auto wrap = [](double lon) { return lon >= 360.0 ? lon - 360.0 : lon; };
    // refs[0] is the right-angle corner of whichever half of the degree cell holds the point.
    if (fa + fb < 1.0) {
        refs[0].c = ci;
        refs[0].b = bi;
    } else {
        refs[0].c = ci + 1.0;
        refs[0].b = wrap(bi + 1.0);
    }
    refs[1].c = ci + 1.0;
    refs[1].b = wrap(bi);
    refs[2].c = ci;
    refs[2].b = wrap(bi + 1.0);
    for (int k = 0; k < 3; ++k)
        refs[k].n = getGSValue(refs[k].c, refs[k].b);
    return 3;
}

static double gs_lonDist(double p, double q) {
    double d = std::fabs(p - q);
    // Points are at most a degree apart, so a larger gap means crossing 0/360: 359 to 0 is 1.
    return d > 1.0 ? 360.0 - d : d;
}

double GetInterpolatedVal(double c, double b, const GS_POINT* r) {
    if (!r)
        return 0.0;
    double t1 = 0.0, t2 = 0.0;
    if (r[0].c == r[1].c && r[2].c != r[0].c)
        t2 = (c - r[0].c) / (r[2].c - r[0].c);
    else if (r[0].c == r[2].c && r[1].c != r[0].c)
        t1 = (c - r[0].c) / (r[1].c - r[0].c);
    if (r[0].b == r[1].b && gs_lonDist(r[2].b, r[0].b) != 0.0)
        t2 = gs_lonDist(b, r[0].b) / gs_lonDist(r[2].b, r[0].b);
    else if (r[0].b == r[2].b && gs_lonDist(r[1].b, r[0].b) != 0.0)
        t1 = gs_lonDist(b, r[0].b) / gs_lonDist(r[1].b, r[0].b);
    return r[0].n + std::fabs(t1) * (r[1].n - r[0].n) + std::fabs(t2) * (r[2].n - r[0].n);
}

double gs_GetUndulation(double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon))
        return 0.0;
    double c = 90.0 - lat;
    c = std::fmod(c, 180.0);   // same as subtracting or adding 180 repeatedly
    if (c < 0.0)
        c += 180.0;
    // Latitude -90 gives 180, which fmod folds to 0; restoring 180 keeps the south pole from
    // reading as the north.
    if (c == 0.0 && 90.0 - lat > 0.0)
        c = 180.0;
    double b = std::fmod(lon + 360.0, 360.0);
    if (b < 0.0)
        b += 360.0;
    GS_POINT refs[3];
    if (GetReferences(c, b, refs) == 3)
        return GetInterpolatedVal(c, b, refs);
    return getGSValue(c, b);
}
