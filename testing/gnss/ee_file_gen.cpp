// Extended-ephemeris file writer for tests.
#include "ee_file_gen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "navmsg_encode.h"
#include "qbp_msg.h"

namespace vr_gnss {

namespace {

const double kPi = 3.1415926535897932;
const double kMu = 3.986005e14;
const int64_t kWeek = 604800;

// Width limits of the format: first two coefficient widths and the
// residual width of each orbit element.
const int kCoefWidth[EE_ELEMENTS][2] = {{29, 20}, {33, 21}, {18, 14}, {34, 15}, {35, 25},
                                        {35, 29}, {39, 39}, {18, 15}, {16, 16}, {17, 16},
                                        {17, 17}, {16, 17}, {11, 13}, {11, 13}, {15, 15}};
// The widths include the sign bit: 14 bits leave room for residuals of up to 8191 quanta either
// way.
const int kResidWidth[EE_ELEMENTS] = {14, 14, 12, 13, 14, 22, 22, 12, 12, 11, 11, 12, 11, 11, 12};
// Crs and Crc: harmonic models of order 0 (the residual alone).
bool residual_only(int i) { return i == EE_CRS || i == EE_CRC; }
const int kClockWidth[3] = {25, 21, 21};
const int kAccWidth = 16;

// Packs values into 16-bit words, highest bit first; pos counts the bits written so far. put takes
// the low n bits, so negative numbers come out in two's complement: put(-1, 4) writes 1111. Bit 17
// of the stream lands in word 1 under mask 0x4000.
struct BitWriter {
    std::vector<uint16_t> w;
    uint64_t pos = 0;
    void put(int64_t value, int n) {
        for (int k = n - 1; k >= 0; --k) {
            if (pos / 16 >= w.size())
                w.push_back(0);
            if ((value >> k) & 1)
                w[pos / 16] |= (uint16_t)(0x8000u >> (pos % 16));
            ++pos;
        }
    }
    void put_float(float f) {
        uint32_t v;
        memcpy(&v, &f, sizeof v);
        put(v, 32);
    }
    // Pads with zero bits to the next byte, 13 bits to 16 for instance, and adds nothing when
    // already on a boundary.
    void align() {
        while (pos % 8)
            put(0, 1);
    }
};

// Smallest power of two not below x: 0.3 gives 0.5 and 5 gives 8. Zero gives a tiny scale instead
// of 0, so dividing by it stays defined. Powers of two also survive the cast to float exactly, so
// the scale in the file equals the one used to quantise.
double pow2_at_least(double x) {
    if (!(x > 0))
        return std::ldexp(1.0, -100);
    return std::ldexp(1.0, (int)std::ceil(std::log2(x)));
}

// Seconds on one axis across weeks, so toe 0 of the next week sorts after toe 597600 of this one.
double full_time(const RinexEph& e) { return e.week * (double)kWeek + e.toe; }

// Least squares polynomial of degree `deg` (at most 2) in tau.
std::vector<double> fit(const std::vector<double>& tau, const std::vector<double>& v, int deg) {
    // The degree drops when samples are few: two samples with degree 2 give a line, and the third
    // coefficient stays 0.
    int n = std::min<int>(deg, (int)tau.size() - 1) + 1;
    double a[3][4] = {};
    for (size_t k = 0; k < tau.size(); ++k)
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j)
                a[i][j] += std::pow(tau[k], i + j);
            a[i][n] += std::pow(tau[k], i) * v[k];
        }
    // Solves the normal equations, column n being the right-hand side. There is no row exchange:
    // with distinct tau the matrix is positive definite, so the pivots are positive.
    for (int i = 0; i < n; ++i)
        for (int r = i + 1; r < n; ++r) {
            double f = a[r][i] / a[i][i];
            for (int c = i; c <= n; ++c)
                a[r][c] -= f * a[i][c];
        }
    std::vector<double> c(deg + 1, 0.0);
    for (int i = n - 1; i >= 0; --i) {
        double s = a[i][n];
        for (int j = i + 1; j < n; ++j)
            s -= a[i][j] * c[j];
        c[i] = s / a[i][i];
    }
    return c;
}

}  // namespace

double EeElementOf(const RinexEph& e, int i) {
    switch (i) {
        case EE_E: return e.e;
        case EE_I0: return e.i0;
        case EE_OMEGA_DOT: return e.omega_dot;
        case EE_SQRT_A: return e.sqrt_a;
        case EE_OMEGA0: return e.omega0;
        case EE_OMEGA: return e.omega;
        case EE_M0: return e.m0;
        case EE_DELTA_N: return e.delta_n;
        case EE_CRS: return e.crs;
        case EE_CRC: return e.crc;
        case EE_CUS: return e.cus;
        case EE_CUC: return e.cuc;
        case EE_CIS: return e.cis;
        case EE_CIC: return e.cic;
        default: return e.idot;
    }
}

// Finds, per PRN, the longest unbroken run of healthy ephemerides spaced exactly `hours` apart,
// and keeps its first `max` entries. Of two equally long runs the earlier stays, as only a longer
// one replaces it. A satellite without a run gets no map entry, which both file writers rely on to
// mean "absent".
std::map<int, std::vector<RinexEph>> EeRuns(const RinexNavFile& nav, int hours, size_t max) {
    std::map<int, std::vector<RinexEph>> out;
    const double step = 3600.0 * hours;
    for (int prn = 1; prn <= 32; ++prn) {
        std::vector<RinexEph> all;
        // Only a toe on a whole step counts: with 2 hours, 7200 passes and 7184 does not. Of
        // records with the same time the first is kept, since a duplicate would break the spacing
        // test below.
        for (const RinexEph& e : nav.eph)
            if (e.prn == prn && e.health == 0 && std::fmod(e.toe, step) == 0 &&
                std::none_of(all.begin(), all.end(),
                             [&](const RinexEph& o) { return full_time(o) == full_time(e); }))
                all.push_back(e);
        std::sort(all.begin(), all.end(),
                  [](const RinexEph& a, const RinexEph& b) { return full_time(a) < full_time(b); });
        std::vector<RinexEph> best, cur;
        for (const RinexEph& e : all) {
            // A gap starts a new run: with 2-hour steps, 0, 7200, 21600 clears cur at 21600.
            if (!cur.empty() && full_time(e) != full_time(cur.back()) + step)
                cur.clear();
            cur.push_back(e);
            if (cur.size() > best.size())
                best = cur;
        }
        if (best.size() > max)
            best.resize(max);
        if (!best.empty())
            out[prn] = best;
    }
    return out;
}

uint16_t EeUraIndex(double m) { return (uint16_t)UraIndexFromMetres(m); }

// Packs an ephemeris as scaled integers, angles in units of pi. q multiplies by 2^exp and rounds;
// the masks keep negatives in two's complement, so a crs of 10.5 is stored as 336 and -10.5 as
// 0xFEB0.
void EeRecord(const RinexEph& e, uint16_t rec[26]) {
    auto q = [](double x, int exp) { return (int64_t)std::llround(std::ldexp(x, exp)); };
    auto p16 = [&](int k, double x, int exp) { rec[k] = (uint16_t)(q(x, exp) & 0xFFFF); };
    auto p32 = [&](int k, double x, int exp) { qbp_put32(rec, (size_t)k, (uint32_t)(q(x, exp) & 0xFFFFFFFF)); };
    memset(rec, 0, 26 * sizeof(uint16_t));
    rec[0] = (uint16_t)(EeUraIndex(e.sv_accuracy) << 8);
    p16(1, e.af1, 43);
    p32(2, e.af0, 31);
    p16(4, e.crs, 5);
    p16(5, e.delta_n / kPi, 43);
    p32(6, e.m0 / kPi, 31);
    p16(8, e.cuc, 29);
    p32(9, e.e, 33);
    p16(11, e.cus, 29);
    // Needs q's 64-bit result: a GPS value near 5153.6 scales to about 2.7e9, above the signed
    // 32-bit range.
    p32(12, e.sqrt_a, 19);
    p16(14, e.cic, 29);
    p32(15, e.omega0 / kPi, 31);
    p16(17, e.cis, 29);
    p32(18, e.i0 / kPi, 31);
    p16(20, e.crc, 5);
    p32(21, e.omega / kPi, 31);
    p32(23, e.omega_dot / kPi, 43);
    p16(25, e.idot / kPi, 43);
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF, highest bit first and no final inversion. The
// usual check text "123456789" gives 0x29B1; empty input gives 0xFFFF.
uint16_t EeCrc16(const uint8_t* bytes, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= (uint16_t)(bytes[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

namespace {

// Feeds each word high byte first, the reverse of EeFileBytes' order, and appends the result. Call
// it last: a later change to any word, the length included, would no longer match.
void put_crc(std::vector<uint16_t>& w) {
    std::vector<uint8_t> be;
    for (uint16_t x : w) {
        be.push_back((uint8_t)(x >> 8));
        be.push_back((uint8_t)x);
    }
    w.push_back(EeCrc16(be.data(), be.size()));
}

}  // namespace

std::vector<uint16_t> EePlainFile(const std::map<int, std::vector<RinexEph>>& runs, uint16_t week0,
                                  uint32_t tow0_s, uint32_t interval_s, uint32_t stamp, int sets) {
    // 13 header words, then 846 per set: 32 records of 26 words make 832, and the 14 left over
    // stay zero.
    std::vector<uint16_t> w(13 + 846 * (size_t)sets, 0);
    w[0] = 0xA55A;
    w[1] = 0;
    // Bytes after the first three words: one set gives 2 * 856 = 1712. From 39 sets on the count
    // no longer fits and is held at 0xFFFF.
    w[2] = (uint16_t)std::min<size_t>(0xFFFF, 2 * (w.size() - 3));
    w[3] = week0;
    w[4] = (uint16_t)(tow0_s / 16);
    // The interval goes in the high byte in units of 900 s, so 14400 becomes 16; bits 16 to 23 of
    // the stamp share the word.
    w[5] = (uint16_t)(((interval_s / 900) << 8) | ((stamp >> 16) & 0xFF));
    w[6] = (uint16_t)stamp;
    w[7] = 0x0101;
    for (int g = 0; g < sets; ++g)
        for (int prn = 1; prn <= 32; ++prn) {
            uint16_t* rec = &w[13 + 846 * (size_t)g + 26 * (size_t)(prn - 1)];
            std::fill(rec, rec + 26, 0xFFFF);
            auto it = runs.find(prn);
            if (it == runs.end())
                continue;
            // A set is filled from the ephemeris whose toe is the middle of its interval. With
            // tow0_s 0 and 14400 s intervals, set 1 looks for 21600. The match is exact; without
            // one the record stays all 0xFFFF.
            double mid = week0 * (double)kWeek + tow0_s + (double)g * interval_s + interval_s / 2.0;
            for (const RinexEph& e : it->second)
                if (full_time(e) == mid)
                    EeRecord(e, rec);
        }
    return w;
}

// Fits each run with low-order polynomials, picks scales shared by all satellites, quantises, then
// writes header, scales and one block per satellite. The values a decoder gets back are returned
// beside the words. Residuals are taken against the quantised model, so rounding of the
// coefficients is absorbed there; keep that order. Each run must be non-empty and spaced by
// `hours`, because sample times are computed from the first toe.
EeCompressed EeCompressedFile(const std::map<int, std::vector<RinexEph>>& runs, int hours, int version,
                              uint32_t stamp) {
    EeCompressed out;
    const int64_t step = 3600 * (int64_t)hours;
    struct Sat {
        int prn;
        uint16_t ws, we;
        int64_t ts, te, span;
        std::vector<double> tau;
        std::vector<std::vector<double>> v;   // [element][sample]
        std::vector<double> af0;
        double acc;
        std::vector<double> a[EE_ELEMENTS];
        std::vector<double> clk;
    };
    std::vector<Sat> sats;
    uint32_t mask = 0;
    for (const auto& run : runs) {
        const std::vector<RinexEph>& s = run.second;
        Sat t;
        t.prn = run.first;
        mask |= 1u << (run.first - 1);
        t.ws = (uint16_t)s.front().week;
        t.ts = (int64_t)s.front().toe;
        t.we = (uint16_t)s.back().week;
        t.te = (int64_t)s.back().toe;
        // Puts the end on the start week's axis: 597600 in week 100 to 0 in week 101 gives end
        // 604800 and span 7200.
        int64_t end = ((int64_t)t.we - t.ws) * kWeek + t.te;
        t.span = end - t.ts;
        const int64_t tm = (t.ts + end) / 2;
        t.v.assign(EE_ELEMENTS, {});
        for (size_t k = 0; k < s.size(); ++k) {
            int64_t tk = t.ts + step * (int64_t)k;
            // Maps the run onto -1 to 1, which keeps the coefficients of similar size: 0, 7200,
            // 14400 become -1, 0, 1. A single sample sits at 0.
            t.tau.push_back(t.span > 0 ? 2.0 * (double)(tk - tm) / (double)t.span : 0.0);
            for (int i = 0; i < EE_ELEMENTS; ++i) {
                double x = EeElementOf(s[k], i);
                if (i == EE_OMEGA0 && tk > kWeek - 1)
                    x += 0.12041525698449362;   // the decoder takes a week's rotation off
                if ((i == EE_M0 || i == EE_OMEGA || i == EE_OMEGA0) && k > 0) {
                    // Continuous angle: the turn nearest the predicted value.
                    double prev = t.v[i][k - 1];
                    double pred = prev;
                    // Mean motion times the step. M0 moves on by a large part of a turn between
                    // samples, so the previous value alone could pick the wrong turn.
                    if (i == EE_M0)
                        pred += (std::sqrt(kMu) / std::pow(s[k].sqrt_a, 3) + s[k].delta_n) * (double)step;
                    // Adds whole turns: predicted 6.5 and x 0.2 give one turn, 6.483. Without this
                    // a wrap would look like a jump and ruin the linear fit.
                    x += 2 * kPi * std::round((pred - x) / (2 * kPi));
                }
                t.v[i].push_back(x);
            }
            t.af0.push_back(s[k].af0);
        }
        t.acc = s.front().sv_accuracy;
        for (int i = 0; i < EE_ELEMENTS; ++i)
            t.a[i] = residual_only(i) ? std::vector<double>{} : fit(t.tau, t.v[i], 1);
        t.clk = fit(t.tau, t.af0, 2);
        sats.push_back(t);
    }
    // Scales shared by all satellites.
    double s0[EE_ELEMENTS], clkScale = 0, accScale;
    double accMax = 0;
    for (const Sat& t : sats)
        accMax = std::max(accMax, std::fabs(t.acc));
    // The largest magnitude must fit a signed 16-bit code: 2.0 / 32767 lies just above 2^-14, so
    // the scale is 2^-13 and the code 16384.
    accScale = pow2_at_least(accMax / ((1 << (kAccWidth - 1)) - 1));
    for (int i = 0; i < EE_ELEMENTS; ++i) {
        double need = 0;
        // One scale serves both coefficients of an element for all satellites, so the most
        // demanding value relative to its own width decides.
        for (const Sat& t : sats)
            for (size_t j = 0; j < t.a[i].size(); ++j)
                need = std::max(need, std::fabs(t.a[i][j]) / (std::ldexp(1.0, kCoefWidth[i][j] - 1) - 1));
        s0[i] = pow2_at_least(need);
    }
    {
        double need = 0;
        for (const Sat& t : sats)
            for (int j = 0; j < 3; ++j)
                need = std::max(need, std::fabs(t.clk[j]) / (std::ldexp(1.0, kClockWidth[j] - 1) - 1));
        clkScale = pow2_at_least(need);
    }
    // Quantised coefficients, then residual quanta.
    std::map<int, std::vector<std::vector<int64_t>>> coefs;   // [element][j]
    std::map<int, std::vector<int64_t>> clkCoefs;
    std::map<int, int64_t> accCoef;
    for (const Sat& t : sats) {
        auto& c = coefs[t.prn];
        c.assign(EE_ELEMENTS, {});
        for (int i = 0; i < EE_ELEMENTS; ++i)
            for (double a : t.a[i])
                c[i].push_back(std::llround(a / s0[i]));
        for (double a : t.clk)
            clkCoefs[t.prn].push_back(std::llround(a / clkScale));
        accCoef[t.prn] = std::llround(t.acc / accScale);
    }
    // Evaluates the quantised polynomial with the scale as the float stored in the file, the way a
    // reader of the file has to.
    auto model = [&](int prn, int i, double tau) {
        const std::vector<int64_t>& c = coefs[prn][i];
        if (c.empty())
            return 0.0;
        double v = 0;
        for (int j = (int)c.size() - 1; j >= 0; --j)
            v = v * tau + (double)c[j];
        return v * (double)(float)s0[i];
    };
    for (int i = 0; i < EE_ELEMENTS; ++i) {
        double worst = 0;
        for (const Sat& t : sats)
            for (size_t k = 0; k < t.tau.size(); ++k)
                worst = std::max(worst, std::fabs(t.v[i][k] - model(t.prn, i, t.tau[k])));
        out.residScale[i] = pow2_at_least(worst / ((1 << (kResidWidth[i] - 1)) - 1));
    }

    BitWriter b;
    b.put((int64_t)hours << 5, 16);
    for (int i = 0; i < EE_ELEMENTS; ++i) {
        if (residual_only(i)) {
            b.put(8, 4);   // harmonic, order 0
            continue;
        }
        b.put(1, 4);       // polynomial of order 1
        b.put(kCoefWidth[i][0], 6);
        b.put(kCoefWidth[i][1], 6);
    }
    b.put(2, 4);
    for (int w : kClockWidth)
        b.put(w, 6);
    b.put(8, 4);
    if (version == 1) {
        b.put(0, 4);
        b.put(kAccWidth, 6);
        b.put(8, 4);
    }
    for (int w : kResidWidth)
        b.put(w, 6);
    b.align();
    for (int i = 0; i < EE_ELEMENTS; ++i)
        if (!residual_only(i))
            b.put_float((float)s0[i]);
    b.put_float((float)clkScale);
    if (version == 1)
        b.put_float((float)accScale);
    for (double q : out.residScale)
        b.put_float((float)q);
    b.align();

    for (const Sat& t : sats) {
        // Blocks begin and end on a byte boundary, which makes the byte count taken from start
        // exact.
        uint64_t start = b.pos;
        b.put(0, 5);
        b.put(t.ws, 16);
        b.put(t.ts, 20);
        b.put(t.we, 16);
        b.put(t.te, 20);
        std::vector<EeSampleValues> vals(t.tau.size());
        for (int i = 0; i < EE_ELEMENTS; ++i) {
            for (size_t j = 0; j < coefs[t.prn][i].size(); ++j)
                b.put(coefs[t.prn][i][j], kCoefWidth[i][j]);
            for (size_t k = 0; k < t.tau.size(); ++k) {
                double m = model(t.prn, i, t.tau[k]);
                int64_t r = std::llround((t.v[i][k] - m) / out.residScale[i]);
                b.put(r, kResidWidth[i]);
                // Rebuilt from what was written, not from the input, so it differs from the sample
                // by at most half a residual quantum.
                vals[k].v[i] = m + (double)r * (double)(float)out.residScale[i];
            }
            b.align();
        }
        const std::vector<int64_t>& cc = clkCoefs[t.prn];
        for (int j = 0; j < 3; ++j)
            b.put(cc[j], kClockWidth[j]);
        b.align();
        b.align();   // clock model 1: no coefficients
        if (version == 1) {
            b.put(accCoef[t.prn], kAccWidth);
            b.align();
            b.align();
        }
        const double cs = (double)(float)clkScale;
        for (size_t k = 0; k < t.tau.size(); ++k) {
            double tau = t.tau[k];
            vals[k].af0 = (((double)cc[2] * tau + (double)cc[1]) * tau + (double)cc[0]) * cs;
            // Derivative of the clock polynomial by time: tau changes by 2 over span seconds,
            // hence the factor 2 / span.
            vals[k].af1 = 2.0 / (double)t.span * ((2.0 * (double)cc[2] * tau + (double)cc[1]) * cs);
            vals[k].ura_m = version == 1 ? (double)accCoef[t.prn] * (double)(float)accScale : 0.0;
        }
        out.values[t.prn] = vals;
        // Stays on the start week's axis, so samples past the week's end exceed 604800 instead of
        // wrapping.
        for (size_t k = 0; k < t.tau.size(); ++k)
            out.toe[t.prn].push_back((double)(t.ts + step * (int64_t)k));
        out.week[t.prn] = t.ws;
        out.blockBytes.push_back((size_t)((b.pos - start) / 8));
    }

    std::vector<uint16_t>& w = out.words;
    w.assign(13, 0);
    w[0] = 0xA55A;
    w[1] = (uint16_t)(version << 8);
    w[3] = sats.empty() ? 0 : sats.front().ws;
    w[4] = sats.empty() ? 0 : (uint16_t)(sats.front().ts / 16);
    w[5] = (uint16_t)(((uint32_t)(hours * 4) << 8) | ((stamp >> 16) & 0xFF));
    w[6] = (uint16_t)stamp;
    w[7] = 0x0201;
    qbp_put32(w.data(), 8, mask);
    w.insert(w.end(), b.w.begin(), b.w.end());
    // Set once the stream is in and before the checksum, which covers this word but is not counted
    // in it.
    w[2] = (uint16_t)(2 * (w.size() - 3));
    put_crc(w);
    return out;
}

// Low byte first: 0xA55A becomes 5A, A5.
std::vector<uint8_t> EeFileBytes(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> out;
    for (uint16_t x : words) {
        out.push_back((uint8_t)x);
        out.push_back((uint8_t)(x >> 8));
    }
    return out;
}

std::vector<uint8_t> EeWrappedBytes(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> out = {0x0A, 0x0D, 0x50, 0x24};
    const std::string line = "extended ephemeris test file\r\n";
    // Fills up to 10281 bytes in total, so the file proper starts at an odd offset and its words
    // are not aligned in the buffer.
    while (out.size() < 10281)
        out.push_back((uint8_t)line[out.size() % line.size()]);
    std::vector<uint8_t> body = EeFileBytes(words);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace vr_gnss
