/*
 * Builds and reads SBAS messages one bit field at a time. Each type builder starts from SbasBegin,
 * places its fields with SbasPut and ends with SbasFinish; a field written after that leaves the
 * parity stale. SbasGet is the reading side and feeds the CRC, the type 17 decoder and the
 * conversion to words, which BuildSbasSubframeMsg splits into 16-bit halves. Field values are not
 * range checked but cut to their width.
 */
#include "sbas_msg.h"

#include <cmath>

namespace vr_gnss {

const uint8_t kSbasPreambles[3] = {0x53, 0x9A, 0xC6};

// Bits that fall outside 0..255 are dropped, and value bits above n are ignored, so a negative
// number cast to unsigned lands as two's complement: -1 in 12 bits is 0xFFF.
void SbasPut(SbasMsg& m, int pos, int n, uint32_t value) {
    for (int i = 0; i < n; ++i) {
        int p = pos + i;
        if (p < 0 || p >= 256)
            continue;
        uint32_t bit = (value >> (n - 1 - i)) & 1u;
        uint8_t mask = (uint8_t)(0x80u >> (p & 7));
        // Zeros are written as well as ones, so a field or the parity can be overwritten in place.
        if (bit)
            m.b[p >> 3] |= mask;
        else
            m.b[p >> 3] &= (uint8_t)~mask;
    }
}

uint32_t SbasGet(const SbasMsg& m, int pos, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        int p = pos + i;
        // Positions outside the buffer read as 0, mirroring the bits SbasPut drops.
        uint32_t bit = (p >= 0 && p < 256) ? ((m.b[p >> 3] >> (7 - (p & 7))) & 1u) : 0u;
        v = (v << 1) | bit;
    }
    return v;
}

// Shifts one message bit into the 24-bit register. The polynomial is applied when the outgoing top
// bit differs from the input bit; its x^24 term is that outgoing bit, hence the constant without
// the leading 1.
static uint32_t crc_bit(uint32_t crc, uint32_t bit) {
    uint32_t top = ((crc >> 23) & 1u) ^ bit;
    crc = (crc << 1) & 0xFFFFFFu;
    if (top)
        crc ^= 0x864CFBu;
    return crc;
}

// Runs bit by bit because the 226 protected bits are not a whole number of bytes (28 bytes and 2
// bits).
uint32_t SbasCrc24q(const SbasMsg& m, int nbits) {
    uint32_t crc = 0;
    for (int p = 0; p < nbits; ++p)
        crc = crc_bit(crc, SbasGet(m, p, 1));
    return crc;
}

uint32_t Crc24qBytes(const uint8_t* data, int nbytes) {
    uint32_t crc = 0;
    for (int i = 0; i < nbytes; ++i)
        for (int k = 7; k >= 0; --k)
            crc = crc_bit(crc, (data[i] >> k) & 1u);
    return crc;
}

SbasMsg SbasBegin(int type, int preamble_index) {
    SbasMsg m;
    // The double modulo keeps the index in 0..2 for negative arguments too: -1 gives 2.
    SbasPut(m, 0, 8, kSbasPreambles[((preamble_index % 3) + 3) % 3]);
    SbasPut(m, 8, 6, (uint32_t)type);
    return m;
}

void SbasFinish(SbasMsg& m) {
    SbasPut(m, kSbasParityPos, 24, SbasCrc24q(m, kSbasParityPos));
    // Bits 250..255 only fill up the last word and are kept zero.
    SbasPut(m, kSbasMsgBits, 6, 0);
}

bool SbasParityOk(const SbasMsg& m) {
    return SbasGet(m, kSbasParityPos, 24) == SbasCrc24q(m, kSbasParityPos);
}

SbasMsg SbasType0() {
    SbasMsg m = SbasBegin(0);
    SbasFinish(m);
    return m;
}

SbasMsg SbasType1(const std::vector<int>& prns, int iodp) {
    SbasMsg m = SbasBegin(1);
    for (int prn : prns)
        if (prn >= 1 && prn <= 210)
            SbasPut(m, 13 + prn, 1, 1);
    SbasPut(m, 224, 2, (uint32_t)iodp);
    SbasFinish(m);
    return m;
}

SbasMsg SbasTypeFast(int type, int iodf, int iodp, const int fc[13], const int udrei[13]) {
    SbasMsg m = SbasBegin(type);
    SbasPut(m, 14, 2, (uint32_t)iodf);
    SbasPut(m, 16, 2, (uint32_t)iodp);
    // 13 corrections of 12 bits fill bits 18..173; the UDREIs follow in 174..225, right up to the
    // parity.
    for (int i = 0; i < 13; ++i)
        SbasPut(m, 18 + 12 * i, 12, (uint32_t)fc[i]);
    for (int i = 0; i < 13; ++i)
        SbasPut(m, 174 + 4 * i, 4, (uint32_t)udrei[i]);
    SbasFinish(m);
    return m;
}

SbasMsg SbasType6(const int iodf[4], const int udrei[51]) {
    SbasMsg m = SbasBegin(6);
    for (int j = 0; j < 4; ++j)
        SbasPut(m, 14 + 2 * j, 2, (uint32_t)iodf[j]);
    for (int i = 0; i < 51; ++i)
        SbasPut(m, 22 + 4 * i, 4, (uint32_t)udrei[i]);
    SbasFinish(m);
    return m;
}

SbasMsg SbasType24(const int fc[6], const int udrei[6], int iodp, int block, int iodf) {
    SbasMsg m = SbasBegin(24);
    for (int i = 0; i < 6; ++i)
        SbasPut(m, 14 + 12 * i, 12, (uint32_t)fc[i]);
    for (int i = 0; i < 6; ++i)
        SbasPut(m, 86 + 4 * i, 4, (uint32_t)udrei[i]);
    SbasPut(m, 110, 2, (uint32_t)iodp);
    SbasPut(m, 112, 2, (uint32_t)block);
    SbasPut(m, 114, 2, (uint32_t)iodf);
    SbasFinish(m);
    return m;
}

// Rounds to the nearest unit and wraps negatives to two's complement: -5200 m at 2600 m is -2, of
// which a 15-bit field keeps 0x7FFE.
static uint32_t scaled(double v, double unit) {
    return (uint32_t)(int64_t)std::lround(v / unit);
}

SbasMsg SbasType17(const std::vector<SbasGeoAlmParams>& alms, int t0_units) {
    SbasMsg m = SbasBegin(17);
    for (size_t k = 0; k < alms.size() && k < 3; ++k) {
        const SbasGeoAlmParams& a = alms[k];
        // Blocks of 67 bits start at 14, 81 and 148, so the third ends at bit 214, just before t0.
        // Further almanacs are ignored.
        int p = 14 + 67 * (int)k;
        SbasPut(m, p, 2, (uint32_t)a.data_id);
        SbasPut(m, p + 2, 8, (uint32_t)a.prn);
        SbasPut(m, p + 10, 8, (uint32_t)a.health);
        SbasPut(m, p + 18, 15, scaled(a.x, 2600.0));
        SbasPut(m, p + 33, 15, scaled(a.y, 2600.0));
        SbasPut(m, p + 48, 9, scaled(a.z, 26000.0));
        SbasPut(m, p + 57, 3, scaled(a.vx, 10.0));
        SbasPut(m, p + 60, 3, scaled(a.vy, 10.0));
        SbasPut(m, p + 63, 4, scaled(a.vz, 60.0));
    }
    SbasPut(m, 215, 11, (uint32_t)t0_units);
    SbasFinish(m);
    return m;
}

// Sign extension of an n-bit value whose higher bits are zero. For n = 3, 7 becomes 3 - 4 = -1,
// while 3 becomes 7 - 4 = 3.
static int sext(uint32_t v, int n) {
    uint32_t sign = 1u << (n - 1);
    return (int)(v ^ sign) - (int)sign;
}

// Returns raw counts, not metres; `block` is 0..2 and is not checked.
SbasGeoAlmFields SbasType17Fields(const SbasMsg& m, int block) {
    int p = 14 + 67 * block;
    SbasGeoAlmFields f;
    f.data_id = (int)SbasGet(m, p, 2);
    f.prn = (int)SbasGet(m, p + 2, 8);
    f.health = (int)SbasGet(m, p + 10, 8);
    f.x = sext(SbasGet(m, p + 18, 15), 15);
    f.y = sext(SbasGet(m, p + 33, 15), 15);
    f.z = sext(SbasGet(m, p + 48, 9), 9);
    f.vx = sext(SbasGet(m, p + 57, 3), 3);
    f.vy = sext(SbasGet(m, p + 60, 3), 3);
    f.vz = sext(SbasGet(m, p + 63, 4), 4);
    return f;
}

SbasMsg SbasType18(int nbands, int band, int iodi, const std::vector<int>& igps) {
    SbasMsg m = SbasBegin(18);
    SbasPut(m, 14, 4, (uint32_t)nbands);
    SbasPut(m, 18, 4, (uint32_t)band);
    SbasPut(m, 22, 2, (uint32_t)iodi);
    for (int n : igps)
        if (n >= 1 && n <= 201)
            SbasPut(m, 23 + n, 1, 1);
    SbasFinish(m);
    return m;
}

SbasMsg SbasType26(int band, int block, const SbasIgpDelay d[15], int iodi) {
    SbasMsg m = SbasBegin(26);
    SbasPut(m, 14, 4, (uint32_t)band);
    SbasPut(m, 18, 4, (uint32_t)block);
    for (int i = 0; i < 15; ++i) {
        SbasPut(m, 22 + 13 * i, 9, (uint32_t)d[i].givd);
        SbasPut(m, 31 + 13 * i, 4, (uint32_t)d[i].givei);
    }
    SbasPut(m, 217, 2, (uint32_t)iodi);
    SbasFinish(m);
    return m;
}

SbasMsg SbasTypeFill(int type, uint32_t seed) {
    SbasMsg m = SbasBegin(type);
    // A zero state would stay zero through every shift and xor, so seed 0 is replaced and gives
    // the same message as seed 1.
    uint32_t x = seed ? seed : 1u;
    for (int p = 14; p < kSbasParityPos; ++p) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        SbasPut(m, p, 1, x & 1u);
    }
    SbasFinish(m);
    return m;
}

void SbasToWords(const SbasMsg& m, uint32_t words[8]) {
    for (int k = 0; k < 8; ++k)
        words[k] = SbasGet(m, 32 * k, 32);
}

void BuildSbasSubframeMsg(uint16_t msg[VR_SBAS_SF_MSG_WORDS], int prn, uint32_t stamp,
                          const SbasMsg& m) {
    for (int k = 0; k < VR_SBAS_SF_MSG_WORDS; ++k)
        msg[k] = 0;
    msg[0] = 0x0202;
    msg[1] = 0;
    // Payload length: the words after the three header words, so payload word i is msg[3 + i].
    msg[2] = VR_SBAS_SF_MSG_WORDS - 3;
    msg[3] = (uint16_t)prn;
    msg[8] = (uint16_t)(stamp >> 16);
    msg[9] = (uint16_t)stamp;
    uint32_t w[8];
    SbasToWords(m, w);
    for (int k = 0; k < 8; ++k) {
        msg[10 + 2 * k] = (uint16_t)(w[k] >> 16);
        msg[11 + 2 * k] = (uint16_t)w[k];
    }
}

}  // namespace vr_gnss
