// Test equipment: SBAS data messages after the public 250-bit message format
// (8-bit preamble, 6-bit type, 212 data bits, 24-bit CRC-24Q parity over the
// first 226 bits), builders for the message types the engine reads, and the
// chip's subframe message 0x0202 carrying one SBAS message.
//
// Bit positions count from bit 0 of the message (first transmitted bit).
#pragma once
#include <cstdint>
#include <vector>

namespace vr_gnss {

constexpr int kSbasMsgBits = 250;
constexpr int kSbasParityPos = 226;   // parity occupies bits 226..249

// The three preambles of the 3-message cycle.
extern const uint8_t kSbasPreambles[3];

// 256 addressable bits, bit 0 in the MSB of b[0].
struct SbasMsg {
    uint8_t b[32] = {};
};

// Writes / reads n bits (1..32) at a bit position, most significant first.
void SbasPut(SbasMsg& m, int pos, int n, uint32_t value);
uint32_t SbasGet(const SbasMsg& m, int pos, int n);

// CRC-24Q (generator 0x1864CFB, initial value 0) of the first nbits bits.
uint32_t SbasCrc24q(const SbasMsg& m, int nbits);
// CRC-24Q of a byte string (for check values).
uint32_t Crc24qBytes(const uint8_t* data, int nbytes);

// Zeroed message with the preamble (index 0..2 of the cycle) and the type.
SbasMsg SbasBegin(int type, int preamble_index = 0);
// Writes the parity of bits 0..225 into bits 226..249.
void SbasFinish(SbasMsg& m);
bool SbasParityOk(const SbasMsg& m);

// Type 0 (do not use); its data bits are zero.
SbasMsg SbasType0();
// Type 1: PRN mask (PRNs 1..210, bit 13 + PRN) and 2-bit IODP at bit 224.
SbasMsg SbasType1(const std::vector<int>& prns, int iodp);
// Types 2..5: IODF, IODP, 13 fast corrections (12-bit two's complement, in
// 0.125 m units) and 13 UDREIs.
SbasMsg SbasTypeFast(int type, int iodf, int iodp, const int fc[13], const int udrei[13]);
// Type 6: IODF2..IODF5 and 51 UDREIs.
SbasMsg SbasType6(const int iodf[4], const int udrei[51]);
// Type 24: 6 fast corrections, 6 UDREIs, IODP, block ID, IODF; the
// long-term half (bits 120..225) is zero.
SbasMsg SbasType24(const int fc[6], const int udrei[6], int iodp, int block, int iodf);

// One GEO navigation block of type 17 in engineering units: position in m
// (resolution 2600 m in X/Y, 26000 m in Z), rates in m/s (10 m/s in X/Y,
// 60 m/s in Z). Out-of-range values are written modulo the field width.
struct SbasGeoAlmParams {
    int data_id = 0;       // 2 bits
    int prn = 0;           // 8 bits (0 = empty block)
    int health = 0;        // 8 bits; service provider in bits 7..4
    double x = 0, y = 0, z = 0;
    double vx = 0, vy = 0, vz = 0;
};
// Type 17: up to three GEO almanacs and the 11-bit t0 (64 s units).
SbasMsg SbasType17(const std::vector<SbasGeoAlmParams>& alms, int t0_units);
// Raw field values as written for one type-17 block (for decoders in tests).
struct SbasGeoAlmFields {
    int data_id, prn, health, x, y, z, vx, vy, vz;   // signed where the field is
};
SbasGeoAlmFields SbasType17Fields(const SbasMsg& m, int block);

// Type 18: number of bands, band number, IODI and the IGP mask given as
// 1-based IGP numbers of the band (1..201), bit 23 + n.
SbasMsg SbasType18(int nbands, int band, int iodi, const std::vector<int>& igps);

// Type 26: band, block ID, 15 (GIVD 9 bits in 0.125 m units, GIVEI 4 bits)
// and the IODI at bit 217.
struct SbasIgpDelay {
    int givd = 0;
    int givei = 0;
};
SbasMsg SbasType26(int band, int block, const SbasIgpDelay d[15], int iodi);

// Generic message of any type with arbitrary data bits taken from a seed
// (for types the engine ignores).
SbasMsg SbasTypeFill(int type, uint32_t seed);

// The message as eight 32-bit words, bit 0 in the MSB of word 0.
void SbasToWords(const SbasMsg& m, uint32_t words[8]);

#define VR_SBAS_SF_MSG_WORDS 32
// Subframe message 0x0202 (sender port 0) of a GEO: payload word 0 the PRN,
// payload words 5-6 the 32-bit reception time stamp, payload words 7..22
// the message in eight 32-bit words, high word first.
void BuildSbasSubframeMsg(uint16_t msg[VR_SBAS_SF_MSG_WORDS], int prn, uint32_t stamp,
                          const SbasMsg& m);

}  // namespace vr_gnss
