// Compressed extended-ephemeris decoder.
#include "ee_decode.h"

#include <cmath>
#include <cstring>

#include "ee_file.h"

// Turns a compressed ephemeris image into reply words in two stages. EEF_InitDecompression loads
// the body into the shared buffer, parses the model shapes, widths and scales into c_ephe, then
// walks the satellite blocks to record where each one lies. EEF_GetCompressed later reads one
// block from the open file into that same buffer, decodes it over c_ephe and evaluates the models
// at one sample time. It depends on an earlier successful set-up for the same file, because the
// header fields in c_ephe are not read again.
uint16_t eetp_version;
uint16_t ephe_hdr[7];
EED_EPHE c_ephe;
EED_INDEX prn_indexes[32];

namespace {

uint16_t buffer[EED_BUFFER_WORDS];

const double kPi = 3.1415926535897932;
const double kWeekOmega0 = 0.12041525698449362;   // Earth rotation over one week, mod 2 pi
const int64_t kWeek = 604800;

const uint8_t maxOrbitCoefSizes[EED_ORBIT_ELEMENTS][4] = {
    {29, 20, 18, 18}, {33, 21, 20, 20}, {18, 14, 0, 0},   {34, 15, 0, 0},   {35, 25, 20, 19},
    {35, 29, 27, 27}, {39, 39, 27, 27}, {18, 15, 14, 14}, {16, 16, 16, 15}, {17, 16, 16, 15},
    {17, 17, 16, 16}, {16, 17, 16, 16}, {11, 13, 13, 0},  {11, 13, 13, 0},  {15, 15, 15, 14}};
const uint8_t maxOrbitResidSizes[EED_ORBIT_ELEMENTS] = {14, 14, 12, 13, 14, 22, 22, 12,
                                                        12, 11, 11, 12, 11, 11, 12};
const uint8_t maxClkCoefSizes[2][6] = {{25, 21, 21, 0, 0, 0}, {17, 18, 15, 16, 18, 16}};

const double kUraBounds[15] = {2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24, 48,
                               96, 192, 384, 768, 1536, 3072, 6144};

// Bit stream over a word array, most significant bit first; every read is
// bounded by the array.
struct Bits {
    const uint16_t* w;
    uint32_t nbits;
    uint32_t pos;
    bool bad;
};

uint32_t take(Bits& b, uint32_t n) {
    // Failure is sticky: once a read runs past the end or asks for more than 32 bits, it and all
    // later reads return 0, so callers can read a run of fields and test bad once.
    if (b.bad || n > 32 || (uint64_t)b.pos + n > b.nbits) {
        b.bad = true;
        return 0;
    }
    uint32_t v = 0;
    for (uint32_t k = 0; k < n; ++k, ++b.pos)
        v = (v << 1) | ((b.w[b.pos >> 4] >> (15 - (b.pos & 15u))) & 1u);
    return v;
}

// A width above 16 would not fit the result, so it is passed on as 33, which take() refuses and
// marks bad.
uint16_t get_bits(Bits& b, uint32_t n) { return (uint16_t)take(b, n > 16 ? 33 : n); }

int32_t get_sbits(Bits& b, uint32_t n) {
    if (n == 0)
        return 0;
    uint32_t v = take(b, n);
    // Sign extension from the field's top bit: the 4-bit value 0xD becomes 13 - 16 = -3. A 32-bit
    // field already has its sign in place.
    if (n < 32 && (v & (1u << (n - 1))))
        return (int32_t)((int64_t)v - ((int64_t)1 << n));
    return (int32_t)v;
}

double get_nbits(Bits& b, uint32_t n) {
    if (n <= 32)
        return get_sbits(b, n);
    if (n > 39) {
        b.bad = true;
        return 0;
    }
    // Fields of 33 to 39 bits are split: the upper 32 carry the sign and the rest is added
    // unsigned. For n = 33 with all bits set that is -1 * 2 + 1 = -1. A double holds 39 bits
    // exactly.
    double hi = get_sbits(b, 32);
    return std::ldexp(hi, (int)(n - 32)) + take(b, n - 32);
}

float get_bits32(Bits& b) {
    uint32_t v = take(b, 32);
    float f;
    memcpy(&f, &v, sizeof f);
    return f;
}

void align(Bits& b) { b.pos = (b.pos + 7u) & ~7u; }

bool read_descriptor(Bits& b, EED_MODEL& m, uint16_t cap) {
    // The top bit picks the model kind and the low three its order: 0x3 is a polynomial with 4
    // coefficients, 0x9 a harmonic with 3. 0xA needs 6, which fits a clock model but not the orbit
    // cap of 4. The cap is tested before widths are stored because the arrays have fixed lengths.
    uint16_t d = get_bits(b, 4);
    m.harmonic = (uint16_t)((d >> 3) & 1u);
    m.order = (uint16_t)(d & 7u);
    m.ncoef = (uint16_t)(m.harmonic ? 3 * m.order : m.order + 1);
    if (m.ncoef > cap)
        return false;
    for (uint16_t j = 0; j < m.ncoef; ++j) {
        m.width[j] = (uint8_t)get_bits(b, 6);
        if (m.width[j] > 39)
            return false;
    }
    return !b.bad;
}

void read_scales(Bits& b, EED_MODEL& m) {
    uint16_t n = m.harmonic ? m.ncoef : 1;
    for (uint16_t j = 0; j < n; ++j)
        m.scale[j] = get_bits32(b);
}

void read_coefs(Bits& b, EED_MODEL& m) {
    for (uint16_t j = 0; j < m.ncoef; ++j)
        m.coef[j] = get_nbits(b, m.width[j]);
}

// The shared header from word 13; false on a bad header.
bool read_header(Bits& b) {
    EED_EPHE& c = c_ephe;
    c.hours = (uint16_t)((get_bits(b, 16) >> 5) & 7u);
    // All descriptors precede the scales, and read_scales needs them: a polynomial has one scale
    // for the whole model, a harmonic one per coefficient.
    for (auto& m : c.orbit)
        if (!read_descriptor(b, m, EED_ORBIT_COEFS))
            return false;
    for (auto& m : c.clock)
        if (!read_descriptor(b, m, EED_CLOCK_COEFS))
            return false;
    if (eetp_version == 1)
        for (auto& m : c.accuracy)
            if (!read_descriptor(b, m, EED_CLOCK_COEFS))
                return false;
    for (auto& w : c.residWidth) {
        w = (uint8_t)get_bits(b, 6);
        if (w > 32)
            return false;
    }
    align(b);
    for (auto& m : c.orbit)
        read_scales(b, m);
    for (auto& m : c.clock)
        read_scales(b, m);
    if (eetp_version == 1)
        for (auto& m : c.accuracy)
            read_scales(b, m);
    for (auto& s : c.residScale)
        s = get_bits32(b);
    align(b);
    return !b.bad;
}

// One satellite block into c_ephe: 1 decoded, 0 read but unusable (no
// span to evaluate over), -1 cut short or beyond the decoder's storage.
int read_block(Bits& b) {
    EED_EPHE& c = c_ephe;
    (void)take(b, 5);
    c.ws = get_bits(b, 16);
    c.ts = take(b, 20);
    c.we = get_bits(b, 16);
    c.te = take(b, 20);
    if (b.bad || c.hours == 0)
        return -1;
    int64_t span = ((int64_t)c.we - c.ws) * kWeek + (int64_t)c.te - (int64_t)c.ts;
    if (span < 0)
        return -1;
    // Both ends of the span are samples, hence the + 1: 604800 s at 4-hour steps gives 42 + 1 =
    // 43. The limit must hold before the loop below writes resid.
    int64_t k = span / (3600 * (int64_t)c.hours) + 1;
    if (k > EED_RESIDUALS)
        return -1;
    c.samples = (uint16_t)k;
    for (int i = 0; i < EED_ORBIT_ELEMENTS; ++i) {
        read_coefs(b, c.orbit[i]);
        for (uint16_t s = 0; s < c.samples; ++s)
            c.resid[i][s] = get_sbits(b, c.residWidth[i]);
        align(b);
    }
    for (auto& m : c.clock) {
        read_coefs(b, m);
        align(b);
    }
    if (eetp_version == 1)
        for (auto& m : c.accuracy) {
            read_coefs(b, m);
            align(b);
        }
    // The unusable case is decided only after the whole block has been read, because set-up takes
    // the next block's start from where this read ends.
    if (b.bad)
        return -1;
    // Times outside the week or an empty span leave nothing to evaluate.
    if (c.ts >= (uint32_t)kWeek || c.te >= (uint32_t)kWeek || span == 0)
        return 0;
    return 1;
}

double eval_model(const EED_MODEL& m, double tau) {
    double v = 0;
    if (m.harmonic) {
        for (uint16_t k = 0; k < m.order; ++k) {
            const double* c = m.coef + 3 * k;
            const float* s = m.scale + 3 * k;
            // Coefficients come in triples: amplitude, angular rate per unit of tau, and phase.
            v += c[0] * s[0] * std::sin(c[1] * s[1] * tau + c[2] * s[2]);
        }
        return v;
    }
    for (int j = m.ncoef - 1; j >= 0; --j)
        v = v * tau + m.coef[j];
    return v * m.scale[0];
}

double eval_rate(const EED_MODEL& m, double tau) {
    double v = 0;
    if (m.harmonic) {
        for (uint16_t k = 0; k < m.order; ++k) {
            const double* c = m.coef + 3 * k;
            const float* s = m.scale + 3 * k;
            v += c[0] * s[0] * c[1] * s[1] * std::cos(c[1] * s[1] * tau + c[2] * s[2]);
        }
        return v;
    }
    for (int j = m.ncoef - 1; j >= 1; --j)
        v = v * tau + j * m.coef[j];
    return v * m.scale[0];
}

int32_t to_i32(double x) {
    // Casting an out-of-range double is undefined, so the range is tested first; a NaN fails the
    // test too and gives 0x7FFFFFFF.
    if (x >= -2147483648.0 && x < 2147483648.0)
        return (int32_t)x;
    return 0x7FFFFFFF;
}

uint32_t to_u32(double x) {
    if (x > -1.0 && x < 4294967296.0)
        return (uint32_t)x;
    return 0x7FFFFFFFu;
}

double wrap_pi(double x) { return std::fmod(x + kPi, 2 * kPi) - kPi; }

void put16(uint16_t* r, int k, double x, int scale_exp) {
    r[k] = (uint16_t)((uint32_t)to_i32(std::ldexp(x, scale_exp)) & 0xFFFFu);
}
void put32s(uint16_t* r, int k, double x, int scale_exp) {
    qbp_put32(r, (size_t)k, (uint32_t)to_i32(std::ldexp(x, scale_exp)));
}
void put32u(uint16_t* r, int k, double x, int scale_exp) {
    qbp_put32(r, (size_t)k, to_u32(std::ldexp(x, scale_exp)));
}

}  // namespace

uint16_t EED_UraIndex(double metres) {
    // The first bound not below the accuracy wins: 3.0 m passes 2.4 and stops at 3.4, index 1.
    // Above 6144 m the result is 15.
    for (uint16_t n = 0; n < 15; ++n)
        if (kUraBounds[n] >= metres)
            return n;
    return 15;
}

uint32_t check_coef_sizes(const EED_EPHE* h) {
    uint32_t bad = 0;
    for (int i = 0; i < EED_ORBIT_ELEMENTS; ++i) {
        const EED_MODEL& m = h->orbit[i];
        for (int j = 0; j < 4 && j < m.ncoef; ++j)
            if (m.width[j] > maxOrbitCoefSizes[i][j])
                bad |= 1u << (2 * i);
        if (h->residWidth[i] > maxOrbitResidSizes[i])
            bad |= 1u << (2 * i + 1);
    }
    for (int c = 0; c < 2; ++c) {
        const EED_MODEL& m = h->clock[c];
        const int n = c == 0 ? 3 : 6;
        for (int j = 0; j < n && j < m.ncoef; ++j)
            if (m.width[j] > maxClkCoefSizes[c][j])
                bad |= 1u << (30 + c);
        // Clock model 0 has no limit given past its third width; its
        // further widths are bounded by the field reader.
    }
    return bad;
}

int EEF_InitDecompression(void) {
    uint16_t h[3];
    memset(prn_indexes, 0, sizeof prn_indexes);
    if (EEF_FileRead(0, h, 3) != 0)
        return -1;
    // The length word counts bytes from word 3 on: a value of 100 gives 50 + 3 = 53 words.
    const uint32_t words = (uint32_t)h[2] / 2u + 3u;
    // The body must fit the load buffer and hold the header words.
    if (words > EED_BUFFER_WORDS || words < 14)
        return -1;
    if (EEF_FileRead(0, buffer, words) != 0)
        return -1;
    eetp_version = (uint16_t)(buffer[1] >> 8);
    if (eetp_version > 1)
        return -1;
    memset(&c_ephe, 0, sizeof c_ephe);
    memcpy(ephe_hdr, buffer + 3, sizeof ephe_hdr);
    Bits b{buffer, words * 16u, 13u * 16u, false};
    if (!read_header(b) || check_coef_sizes(&c_ephe) != 0)
        return -1;
    uint32_t byte = b.pos / 8u;
    // The mask tells which satellites have a block. Blocks lie in ascending PRN order without a
    // directory, so each start follows from the end of the one before.
    const uint32_t mask = qbp_get32(ephe_hdr, 5);
    for (int p = 0; p < 32; ++p) {
        if (!(mask & (1u << p)))
            continue;
        // Each block is measured on its own: blocks differ in length with
        // their satellite's span.
        b.pos = byte * 8u;
        int r = read_block(b);
        if (r < 0)
            return -1;
        align(b);
        uint32_t end = b.pos / 8u;
        // An unusable block keeps length 0, which makes EEF_GetCompressed refuse that PRN, yet its
        // bytes are still stepped over.
        if (r > 0) {
            prn_indexes[p].byte = byte;
            prn_indexes[p].bytes = end - byte;
        }
        byte = end;
    }
    return 0;
}

int EEF_GetCompressed(uint16_t* reply, uint16_t prn, uint16_t week, uint16_t tow16) {
    if (prn < 1 || prn > 32 || tow16 > 37799)
        return -1;
    const EED_INDEX& ix = prn_indexes[prn - 1];
    if (ix.bytes == 0)
        return -1;
    // Blocks start on bytes but the file is read in words. Byte 101 with length 50 covers words 50
    // to 75, and decoding then starts at bit 8 of the first.
    const uint32_t first = ix.byte / 2u, last = (ix.byte + ix.bytes - 1u) / 2u;
    const uint32_t count = last - first + 1u;
    if (count > EED_BUFFER_WORDS || EEF_FileRead(first, buffer, count) != 0)
        return -1;
    Bits b{buffer, count * 16u, (ix.byte & 1u) * 8u, false};
    if (read_block(b) != 1)
        return -1;
    EED_EPHE& c = c_ephe;
    const int64_t step = 3600 * (int64_t)c.hours;
    const int64_t half = 1800 * (int64_t)c.hours;
    const int64_t end = ((int64_t)c.we - c.ws) * kWeek + c.te;
    const int64_t t = ((int64_t)week - c.ws) * kWeek + 16 * (int64_t)tow16;
    if (t < (int64_t)c.ts - half || t >= end + half)
        return -1;
    // Rounds to the nearest sample: with ts 0 and 4-hour steps, t = 20000 gives floor(1.39 + 0.5)
    // = 1, so tk becomes 14400. The upper clamp matters when the span is not a whole number of
    // steps.
    int64_t k = (int64_t)std::floor((double)(t - (int64_t)c.ts) / (double)step + 0.5);
    if (k < 0)
        k = 0;
    if (k > c.samples - 1)
        k = c.samples - 1;
    const int64_t tk = c.ts + step * k;
    const int64_t tm = ((int64_t)c.ts + end) / 2;
    const double span = (double)(end - (int64_t)c.ts);
    // tau runs from about -1 at the span's start to about +1 at its end. read_block does not
    // return 1 for an empty span, so the divisor is not zero.
    const double tau = 2.0 * (double)(tk - tm) / span;

    double v[EED_ORBIT_ELEMENTS];
    for (int i = 0; i < EED_ORBIT_ELEMENTS; ++i)
        v[i] = eval_model(c.orbit[i], tau) + (double)c.resid[i][k] * c.residScale[i];
    const double af0 = eval_model(c.clock[0], tau) + eval_model(c.clock[1], tau);
    // The models are differentiated by tau, which changes by 2 / span per second.
    const double af1 = 2.0 / span * (eval_rate(c.clock[0], tau) + eval_rate(c.clock[1], tau));
    uint16_t ura = 0;
    if (eetp_version == 1)
        ura = EED_UraIndex(eval_model(c.accuracy[0], tau) + eval_model(c.accuracy[1], tau));
    double omega0 = v[4];
    // tk counts from the start of week ws. Once it falls in a later week, omega0 is moved back by
    // one week of Earth rotation.
    if (tk > kWeek - 1) {
        omega0 -= kWeekOmega0;
        if (omega0 < -kPi)
            omega0 += 2 * kPi;
    }

    uint16_t* r = reply + EEF_REPLY_RECORD;
    memset(r, 0, EEF_RECORD_WORDS * sizeof(uint16_t));
    r[0] = (uint16_t)(ura << 8);
    put16(r, 1, af1, 43);
    put32s(r, 2, af0, 31);
    put16(r, 4, v[8], 5);
    put16(r, 5, v[7] / kPi, 43);
    put32s(r, 6, wrap_pi(v[6]) / kPi, 31);
    put16(r, 8, v[11], 29);
    put32u(r, 9, v[0], 33);
    put16(r, 11, v[10], 29);
    put32u(r, 12, v[3], 19);
    put16(r, 14, v[13], 29);
    put32s(r, 15, wrap_pi(omega0) / kPi, 31);
    put16(r, 17, v[12], 29);
    put32s(r, 18, v[1] / kPi, 31);
    put16(r, 20, v[9], 5);
    put32s(r, 21, wrap_pi(v[5]) / kPi, 31);
    put32s(r, 23, v[2] / kPi, 43);
    put16(r, 25, v[14] / kPi, 43);

    // The reply names the start of the interval centred on the sample. For tk = 0 and 4-hour steps
    // s is -7200, which becomes 597600 s of the week before, or 37350 units of 16 s.
    int64_t s = tk - half;
    int64_t wk = c.ws;
    while (s < 0) {
        s += kWeek;
        --wk;
    }
    while (s >= kWeek) {
        s -= kWeek;
        ++wk;
    }
    reply[6] = (uint16_t)wk;
    reply[7] = (uint16_t)(s / 16);
    // ephe_hdr begins at file word 3, so these are file words 5 to 9; reply words 11 and 12
    // thereby receive the satellite mask.
    for (int j = 0; j < 5; ++j)
        reply[8 + j] = ephe_hdr[2 + j];
    reply[13] = reply[14] = reply[15] = 0;
    return 0;
}
