/*
 * Turns orbit, clock, almanac and health values into GPS navigation subframes in two stages. The
 * data encoders scale each value to an integer and pack it into ten 24-bit words; WordsFromData
 * then adds the parity, which chains each word to the last two bits of the one before.
 * EncodeSubframeWords runs both stages for subframes 1 to 3, while the page encoders stop at the
 * data and leave the second stage to their caller. ParamsFromRinex and AlmanacFromEph prepare the
 * inputs. ChipWordFlags checks finished words along the same parity chain, and BuildSubframeMsg
 * packs words and flags into the 16-bit message.
 */
#include "navmsg_encode.h"

#include <cmath>

namespace vr_gnss {
namespace {

// Bit masks over d1..d24 (d1 = bit 23 of the 24-bit value) per parity bit.
const int kParityTaps[6][16] = {
    {1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23, 0},
    {2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24, 0},
    {1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22, 0},
    {2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23, 0},
    {1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24, 0},
    {3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24, 0},
};
// D25, D27, D30 take D29*; D26, D28, D29 take D30*.
const int kUsesD29[6] = {1, 0, 1, 0, 0, 1};

// Rounds to the nearest step of `scale`, halves away from zero: 403200 s in steps of 16 s gives
// 25200.
int64_t Raw(double value, double scale) { return (int64_t)std::llround(value / scale); }

// Keeps the low `bits` bits in two's complement, so -1 in 8 bits becomes 0xFF. The 64-bit mask is
// what makes a width of 32 valid. A value too large for its field wraps instead of saturating.
uint32_t Field(int64_t raw, int bits) { return (uint32_t)((uint64_t)raw & ((1ull << bits) - 1)); }

double P2(int n) { return std::ldexp(1.0, n); }

}  // namespace

// Each limit belongs to its own index: 2.4 m gives 0 and 2.5 m gives 1. Anything above 6144 m
// gives 15.
int UraIndexFromMetres(double m) {
    static const double lim[15] = {2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24, 48, 96, 192,
                                   384, 768, 1536, 3072, 6144};
    for (int k = 0; k < 15; ++k)
        if (m <= lim[k])
            return k;
    return 15;
}

// Integer items arrive as doubles, so they are rounded before being masked to their field widths.
// `aodo`, `tlm_message`, `alert` and `anti_spoof` are not set here and keep their defaults.
NavEphParams ParamsFromRinex(const RinexEph& r) {
    NavEphParams p;
    p.prn = r.prn;
    // A full week loses its multiples of 1024: 2200 becomes 152.
    p.week10 = ((int)std::lround(r.week)) & 1023;
    p.l2_codes = (int)std::lround(r.l2_codes) & 3;
    p.ura = UraIndexFromMetres(r.sv_accuracy);
    p.health = (int)std::lround(r.health) & 63;
    p.iodc = (int)std::lround(r.iodc) & 1023;
    p.iode = (int)std::lround(r.iode) & 255;
    p.l2p_flag = (int)std::lround(r.l2p_flag) & 1;
    p.fit_flag = r.fit_hours > 4.0 ? 1 : 0;
    p.tgd = r.tgd;
    p.toc = r.toc;
    p.af0 = r.af0;
    p.af1 = r.af1;
    p.af2 = r.af2;
    p.crs = r.crs;
    p.delta_n = r.delta_n;
    p.m0 = r.m0;
    p.cuc = r.cuc;
    p.e = r.e;
    p.cus = r.cus;
    p.sqrt_a = r.sqrt_a;
    p.toe = r.toe;
    p.cic = r.cic;
    p.omega0 = r.omega0;
    p.cis = r.cis;
    p.i0 = r.i0;
    p.crc = r.crc;
    p.omega = r.omega;
    p.omega_dot = r.omega_dot;
    p.idot = r.idot;
    return p;
}

uint32_t NavParity(uint32_t d, unsigned d29s, unsigned d30s) {
    uint32_t par = 0;
    // Each pass starts from one parity bit of the previous word and XORs in the data bits of its
    // tap row, up to the terminating 0. Tap 1 is bit 23 and tap 24 is bit 0, hence the shift by 24
    // minus the tap. D25 is computed first and ends up in bit 5, D30 in bit 0.
    for (int k = 0; k < 6; ++k) {
        unsigned b = kUsesD29[k] ? (d29s & 1) : (d30s & 1);
        for (int j = 0; kParityTaps[k][j]; ++j)
            b ^= (d >> (24 - kParityTaps[k][j])) & 1u;
        par = (par << 1) | b;
    }
    return par;
}

bool NavParityOk(uint32_t word, unsigned d29s, unsigned d30s) {
    return NavParity((word >> 6) & 0xFFFFFFu, d29s, d30s) == (word & 0x3Fu);
}

void WordsFromData(const uint32_t data[10], uint32_t words[10]) {
    // The chain starts from zeros, which fits because the last word of a subframe is itself forced
    // to end in D29 = D30 = 0.
    unsigned d29 = 0, d30 = 0;
    for (int k = 0; k < 10; ++k) {
        uint32_t d = data[k] & 0xFFFFFFu;
        if (k == 1 || k == 9) {
            // Solve bits 23-24 for D29 = D30 = 0.
            for (uint32_t t = 0; t < 4; ++t) {
                // The two low data bits are overwritten, whatever the caller put there. Bit 24
                // feeds both D29 and D30 while bit 23 feeds only D30, so exactly one of the four
                // trials matches.
                uint32_t c = (d & ~3u) | t;
                if ((NavParity(c, d29, d30) & 3u) == 0) {
                    d = c;
                    break;
                }
            }
        }
        uint32_t par = NavParity(d, d29, d30);
        words[k] = (d << 6) | par;
        d29 = (par >> 1) & 1;
        d30 = par & 1;
    }
}

uint32_t ChipWordFlags(const uint32_t words[10]) {
    uint32_t flags = 0;
    unsigned d29 = 0, d30 = 0;
    for (int k = 0; k < 10; ++k) {
        if (!NavParityOk(words[k], d29, d30))
            flags |= 7u << (3 * k);
        // The carried bits come from the word as given, even if it failed. A flipped D29 or D30
        // therefore also fails an otherwise good next word. A failure in word 3 alone gives 7 << 6
        // plus bit 30, 0x400001C0.
        d29 = (words[k] >> 1) & 1;
        d30 = words[k] & 1;
    }
    if (flags)
        flags |= 1u << 30;
    return flags;
}

void EncodeSubframeData(const NavEphParams& p, int sf_id, uint32_t tow_count, uint32_t d[10]) {
    // Clearing first leaves words that a subframe doesn't fill, such as words 5 and 6 of subframe
    // 1, at zero. With an id other than 1 to 3 only the first two words are filled.
    for (int k = 0; k < 10; ++k)
        d[k] = 0;
    d[0] = (0x8Bu << 16) | ((uint32_t)(p.tlm_message & 0x3FFF) << 2);
    // The count wraps at 100800, the number of 6 s subframes in a week, and takes bits 23..7. Bits
    // 1..0 stay free for the parity solving in WordsFromData.
    d[1] = ((tow_count % 100800u) << 7) | ((p.alert ? 1u : 0u) << 6) |
           ((p.anti_spoof ? 1u : 0u) << 5) | ((uint32_t)(sf_id & 7) << 2);
    // Angles are divided by this to get semicircles before scaling. An angle of exactly +pi gives
    // 2^31 at scale 2^-31, the same 32-bit pattern as -pi.
    const double sc = kGpsPi;
    if (sf_id == 1) {
        // IODC is split: its top two bits end this word and the low eight start word 8, so 0x2A5
        // is sent as 2 and 0xA5.
        d[2] = ((uint32_t)(p.week10 & 1023) << 14) | ((uint32_t)(p.l2_codes & 3) << 12) |
               ((uint32_t)(p.ura & 15) << 8) | ((uint32_t)(p.health & 63) << 2) |
               ((uint32_t)(p.iodc >> 8) & 3u);
        d[3] = (uint32_t)(p.l2p_flag & 1) << 23;
        d[6] = Field(Raw(p.tgd, P2(-31)), 8);
        d[7] = ((uint32_t)(p.iodc & 0xFF) << 16) | Field(Raw(p.toc, 16.0), 16);
        d[8] = (Field(Raw(p.af2, P2(-55)), 8) << 16) | Field(Raw(p.af1, P2(-43)), 16);
        d[9] = Field(Raw(p.af0, P2(-31)), 22) << 2;
    } else if (sf_id == 2) {
        // 32-bit values don't fit a 24-bit word. Each puts its high 8 bits at the end of one word,
        // after a 16-bit term, and its low 24 bits in the next.
        uint32_t m0 = Field(Raw(p.m0 / sc, P2(-31)), 32);
        uint32_t e = Field(Raw(p.e, P2(-33)), 32);
        uint32_t a = Field(Raw(p.sqrt_a, P2(-19)), 32);
        d[2] = ((uint32_t)(p.iode & 0xFF) << 16) | Field(Raw(p.crs, P2(-5)), 16);
        d[3] = (Field(Raw(p.delta_n / sc, P2(-43)), 16) << 8) | (m0 >> 24);
        d[4] = m0 & 0xFFFFFFu;
        d[5] = (Field(Raw(p.cuc, P2(-29)), 16) << 8) | (e >> 24);
        d[6] = e & 0xFFFFFFu;
        d[7] = (Field(Raw(p.cus, P2(-29)), 16) << 8) | (a >> 24);
        d[8] = a & 0xFFFFFFu;
        d[9] = (Field(Raw(p.toe, 16.0), 16) << 8) | ((uint32_t)(p.fit_flag & 1) << 7) |
               ((uint32_t)(p.aodo & 31) << 2);
    } else if (sf_id == 3) {
        uint32_t o0 = Field(Raw(p.omega0 / sc, P2(-31)), 32);
        uint32_t i0 = Field(Raw(p.i0 / sc, P2(-31)), 32);
        uint32_t w = Field(Raw(p.omega / sc, P2(-31)), 32);
        d[2] = (Field(Raw(p.cic, P2(-29)), 16) << 8) | (o0 >> 24);
        d[3] = o0 & 0xFFFFFFu;
        d[4] = (Field(Raw(p.cis, P2(-29)), 16) << 8) | (i0 >> 24);
        d[5] = i0 & 0xFFFFFFu;
        d[6] = (Field(Raw(p.crc, P2(-5)), 16) << 8) | (w >> 24);
        d[7] = w & 0xFFFFFFu;
        d[8] = Field(Raw(p.omega_dot / sc, P2(-43)), 24);
        // IODE is sent here as well as in subframe 2, which lets a receiver check that both belong
        // to one ephemeris.
        d[9] = ((uint32_t)(p.iode & 0xFF) << 16) | (Field(Raw(p.idot / sc, P2(-43)), 14) << 2);
    }
}

void EncodeSubframeWords(const NavEphParams& p, int sf_id, uint32_t tow_count,
                         uint32_t words[10]) {
    uint32_t d[10];
    EncodeSubframeData(p, sf_id, tow_count, d);
    WordsFromData(d, words);
}

namespace {

constexpr double kMu = 3.986005e14;

double WrapPi(double x) {
    // Gives a result from -pi up to but not including pi. fmod keeps the sign of its argument, so
    // a negative remainder needs one more turn. For 3.5 the remainder is 0.3584 and the result
    // -2.7832.
    x = std::fmod(x + kGpsPi, 2 * kGpsPi);
    if (x < 0)
        x += 2 * kGpsPi;
    return x - kGpsPi;
}

// Words 1 and 2 and the data ID / SV ID byte of word 3.
void PageHeader(int sf_id, uint32_t tow_count, int data_id, int sv_id, uint32_t d[10]) {
    // Clears all ten words, so a page encoder must call this before it ORs its own fields into
    // `d`.
    for (int k = 0; k < 10; ++k)
        d[k] = 0;
    d[0] = 0x8Bu << 16;
    d[1] = ((tow_count % 100800u) << 7) | ((uint32_t)(sf_id & 7) << 2);
    d[2] = (((uint32_t)data_id & 3u) << 22) | (((uint32_t)sv_id & 63u) << 16);
}

}  // namespace

AlmParams AlmanacFromEph(const NavEphParams& p, double toa) {
    AlmParams a;
    a.prn = p.prn;
    a.health = p.health;
    a.toa = toa;
    a.e = p.e;
    a.sqrt_a = p.sqrt_a;
    a.delta_i = p.i0 - 0.3 * kGpsPi;
    a.omega_dot = p.omega_dot;
    a.omega = p.omega;
    const double A = p.sqrt_a * p.sqrt_a;
    // Mean motion from the semi-major axis plus the broadcast correction, in radians per second.
    const double n = std::sqrt(kMu / (A * A * A)) + p.delta_n;
    // The time differences are used as they are, with no week rollover, so `toa` must count from
    // the same week as toe and toc. With toe 7200 and toa 61440, node and anomaly move on by 54240
    // s.
    a.omega0 = WrapPi(p.omega0 + p.omega_dot * (toa - p.toe));
    a.m0 = WrapPi(p.m0 + n * (toa - p.toe));
    // The clock is carried linearly; the almanac has no term for `af2`.
    a.af0 = p.af0 + p.af1 * (toa - p.toc);
    a.af1 = p.af1;
    return a;
}

void EncodeAlmanacPageData(const AlmParams& a, int sf_id, uint32_t tow_count, uint32_t d[10]) {
    const double sc = kGpsPi;
    PageHeader(sf_id, tow_count, a.data_id, a.prn, d);
    d[2] |= Field(Raw(a.e, P2(-21)), 16);
    d[3] = (Field(Raw(a.toa, 4096.0), 8) << 16) | Field(Raw(a.delta_i / sc, P2(-19)), 16);
    d[4] = (Field(Raw(a.omega_dot / sc, P2(-38)), 16) << 8) | ((uint32_t)a.health & 0xFFu);
    d[5] = Field(Raw(a.sqrt_a, P2(-11)), 24);
    d[6] = Field(Raw(a.omega0 / sc, P2(-23)), 24);
    d[7] = Field(Raw(a.omega / sc, P2(-23)), 24);
    d[8] = Field(Raw(a.m0 / sc, P2(-23)), 24);
    // The 11-bit af0 straddles af1 in word 10: its high 8 bits go to bits 23..16 and its low 3 to
    // bits 4..2, with af1 in bits 15..5 between them.
    const uint32_t af0 = Field(Raw(a.af0, P2(-20)), 11);
    const uint32_t af1 = Field(Raw(a.af1, P2(-38)), 11);
    d[9] = ((af0 >> 3) << 16) | (af1 << 5) | ((af0 & 7u) << 2);
}

void EncodeUtcIonoPageData(const UtcIonoParams& u, uint32_t tow_count, uint32_t d[10]) {
    // Exponents of the power-of-two scale for each coefficient: a beta[0] of 90112 is divided by
    // 2^11 and sent as 44.
    static const int kAlpha[4] = {-30, -27, -24, -24};
    static const int kBeta[4] = {11, 14, 16, 16};
    uint32_t al[4], be[4];
    for (int k = 0; k < 4; ++k) {
        al[k] = Field(Raw(u.alpha[k], P2(kAlpha[k])), 8);
        be[k] = Field(Raw(u.beta[k], P2(kBeta[k])), 8);
    }
    PageHeader(4, tow_count, 1, 56, d);
    d[2] |= (al[0] << 8) | al[1];
    d[3] = (al[2] << 16) | (al[3] << 8) | be[0];
    d[4] = (be[1] << 16) | (be[2] << 8) | be[3];
    // a0 follows a1 and spans two words, 24 high bits in word 7 and 8 low bits at the top of word
    // 8.
    const uint32_t a0 = Field(Raw(u.a0, P2(-30)), 32);
    d[5] = Field(Raw(u.a1, P2(-50)), 24);
    d[6] = a0 >> 8;
    d[7] = ((a0 & 0xFFu) << 16) | (Field(Raw(u.tot, 4096.0), 8) << 8) | ((uint32_t)u.wn_t & 0xFFu);
    // The leap second counts are signed and go through Field, so -1 is sent as 0xFF.
    d[8] = (Field(u.dt_ls, 8) << 16) | (((uint32_t)u.wn_lsf & 0xFFu) << 8) | ((uint32_t)u.dn & 0xFFu);
    d[9] = Field(u.dt_lsf, 8) << 16;
}

void EncodeHealthPage51Data(const HealthPages& h, uint32_t tow_count, uint32_t d[10]) {
    PageHeader(5, tow_count, 1, 51, d);
    d[2] |= (((uint32_t)h.toa_units & 0xFFu) << 8) | ((uint32_t)h.wn_a & 0xFFu);
    // PRN 1 to 24, four to a word from word 4. PRN 6 has index 5, so it lands in d[4] at shift 12.
    for (int w = 0; w < 6; ++w)
        for (int j = 0; j < 4; ++j)
            d[3 + w] |= ((uint32_t)h.health[4 * w + j] & 63u) << (18 - 6 * j);
}

void EncodeHealthPage63Data(const HealthPages& h, uint32_t tow_count, uint32_t d[10]) {
    PageHeader(4, tow_count, 1, 63, d);
    for (int j = 0; j < 4; ++j)
        d[2] |= ((uint32_t)h.config[j] & 15u) << (12 - 4 * j);
    // Word 3 has room for only four configurations beside the page header, so PRN 5 to 28 follow
    // here, six to a word. PRN 12 has index 11 and lands in d[4] at shift 16.
    for (int w = 0; w < 4; ++w)
        for (int j = 0; j < 6; ++j)
            d[3 + w] |= ((uint32_t)h.config[4 + 6 * w + j] & 15u) << (20 - 4 * j);
    for (int j = 0; j < 4; ++j)
        d[7] |= ((uint32_t)h.config[28 + j] & 15u) << (20 - 4 * j);
    // The health of PRN 25 shares word 8 with the last four configurations; PRN 26 to 32 follow in
    // words 9 and 10.
    d[7] |= (uint32_t)h.health[24] & 63u;
    for (int j = 0; j < 4; ++j)
        d[8] |= ((uint32_t)h.health[25 + j] & 63u) << (18 - 6 * j);
    for (int j = 0; j < 3; ++j)
        d[9] |= ((uint32_t)h.health[29 + j] & 63u) << (18 - 6 * j);
}

void BuildSubframeMsg(uint16_t m[VR_SF_MSG_WORDS], int prn, int sf_id, int cn0,
                      int32_t epoch_ms, const uint32_t words[10], uint32_t word_flags,
                      bool new_format) {
    auto put32 = [&](int k, uint32_t v) {
        m[k] = (uint16_t)(v >> 16);
        m[k + 1] = (uint16_t)v;
    };
    for (int k = 0; k < VR_SF_MSG_WORDS; ++k)
        m[k] = 0;
    m[0] = 0x0202;
    m[1] = 0;                 // from the chip link, sender port 0
    // Counts the words after the first three, 29 here.
    m[2] = VR_SF_MSG_WORDS - 3;
    m[3] = (uint16_t)(prn & 0xFF);
    m[4] = (uint16_t)sf_id;
    m[5] = (uint16_t)cn0;
    put32(6, new_format ? 0x80000000u : 0u);
    put32(8, (uint32_t)epoch_ms);
    // The ten words fill message words 10 to 29, which leaves 30 and 31 for the flags.
    for (int k = 0; k < 10; ++k)
        put32(10 + 2 * k, words[k]);
    put32(30, word_flags);
}

}  // namespace vr_gnss
