// Test equipment: a GPS LNAV navigation-message encoder after IS-GPS-200
// (subframes 1 to 3, the almanac, UTC/ionosphere and health pages of
// subframes 4 and 5: bit maps, scale factors and the (32,26) parity of each
// word), and the chip's subframe message 0x0202 built from its words. One
// piece of code for the tests and the chip stand-in alike.
//
// Navigation word form: the 24 data bits d1..d24 (source polarity) in bits
// 29..6, the six parity bits D25..D30 in bits 5..0.
#pragma once
#include <cstdint>

#include "rinex_nav.h"

namespace vr_gnss {

// LNAV semicircle constant.
constexpr double kGpsPi = 3.1415926535898;

// Broadcast ephemeris and clock parameters in engineering units (angles in
// radians, times in seconds, harmonic terms in radians or metres).
struct NavEphParams {
    int prn = 1;
    int week10 = 0;          // broadcast 10-bit week
    int l2_codes = 1;
    int ura = 0;             // URA index 0..15
    int health = 0;          // 6 bits
    int iodc = 0;            // 10 bits
    int iode = 0;            // 8 bits
    int l2p_flag = 0;
    int fit_flag = 0;
    int aodo = 0;
    double tgd = 0, toc = 0, af0 = 0, af1 = 0, af2 = 0;
    double crs = 0, delta_n = 0, m0 = 0, cuc = 0, e = 0, cus = 0, sqrt_a = 0, toe = 0;
    double cic = 0, omega0 = 0, cis = 0, i0 = 0, crc = 0, omega = 0, omega_dot = 0, idot = 0;
    int tlm_message = 0;     // 14 bits
    bool alert = false;
    bool anti_spoof = false;
};

// Parameters from a RINEX record (URA index from the accuracy in metres,
// fit flag set for fit intervals above 4 hours).
NavEphParams ParamsFromRinex(const RinexEph& r);
int UraIndexFromMetres(double metres);

// Six parity bits of a word from its data bits and the previous word's D29,
// D30 (transmitted).
uint32_t NavParity(uint32_t data24, unsigned d29s, unsigned d30s);
// True when the word's parity bits match its data bits.
bool NavParityOk(uint32_t word, unsigned d29s, unsigned d30s);

// Data bits of subframe 1, 2 or 3 with the given HOW TOW count; words 2 and
// 10 get their bits 23-24 solved so that D29 = D30 = 0.
void EncodeSubframeData(const NavEphParams& p, int sf_id, uint32_t tow_count,
                        uint32_t data[10]);
// Navigation words (data and parity) of a subframe whose first word follows
// a word ending in D29 = D30 = 0.
void EncodeSubframeWords(const NavEphParams& p, int sf_id, uint32_t tow_count,
                         uint32_t words[10]);
// Completes words from data bits (bits 23-24 of words 2 and 10 solved).
void WordsFromData(const uint32_t data[10], uint32_t words[10]);
// The chip's word error flags: 7 for a word whose parity fails (checked
// against the previous word's D29/D30; word 1 against 0, 0), else 0; bit 30
// when any word failed.
uint32_t ChipWordFlags(const uint32_t words[10]);

// HOW TOW count of a subframe that starts at `start_s` seconds of the week.
inline uint32_t TowCountForStart(uint32_t start_s) {
    return ((start_s / 6u) + 1u) % 100800u;
}

// Almanac of one satellite in engineering units (angles in radians, times in
// seconds); delta_i is the inclination minus 0.3 semicircles.
struct AlmParams {
    int prn = 1;             // SV ID 1..32
    int data_id = 1;
    int health = 0;          // 8 bits
    double toa = 0;          // s, multiple of 4096
    double e = 0, delta_i = 0, omega_dot = 0, sqrt_a = 0;
    double omega0 = 0, omega = 0, m0 = 0, af0 = 0, af1 = 0;
};

// Almanac terms of a broadcast ephemeris at reference time toa (s of the
// ephemeris week): node, mean anomaly and clock carried from toe/toc.
AlmParams AlmanacFromEph(const NavEphParams& p, double toa);

// UTC and ionosphere parameters of subframe 4 page 18 (IS-GPS-200 units).
struct UtcIonoParams {
    double alpha[4] = {0, 0, 0, 0};
    double beta[4] = {0, 0, 0, 0};
    double a0 = 0, a1 = 0;
    double tot = 0;          // s, multiple of 4096
    int wn_t = 0, dt_ls = 0, wn_lsf = 0, dn = 0, dt_lsf = 0;
};

// Page 25 contents: 6-bit health of PRN 1..32 (index PRN - 1), 4-bit
// configuration of PRN 1..32, and the almanac reference of subframe 5.
struct HealthPages {
    int health[32] = {};
    int config[32] = {};
    int toa_units = 0;       // toa / 4096
    int wn_a = 0;            // 8 bits
};

// Data bits of a subframe 4/5 page: an almanac page (SV ID = prn) in
// subframe sf_id, page 18 (SV ID 56) of subframe 4, subframe 5 page 25 (SV
// ID 51) and subframe 4 page 25 (SV ID 63).
void EncodeAlmanacPageData(const AlmParams& a, int sf_id, uint32_t tow_count, uint32_t data[10]);
void EncodeUtcIonoPageData(const UtcIonoParams& u, uint32_t tow_count, uint32_t data[10]);
void EncodeHealthPage51Data(const HealthPages& h, uint32_t tow_count, uint32_t data[10]);
void EncodeHealthPage63Data(const HealthPages& h, uint32_t tow_count, uint32_t data[10]);

#define VR_SF_MSG_WORDS 32
// Subframe message 0x0202 (sender port 0): PRN, reported id, C/N0, chip
// epoch, the ten words and the word error flags; new_format sets bit 31 of
// the u32 at byte 12. 32-bit fields high word first.
void BuildSubframeMsg(uint16_t msg[VR_SF_MSG_WORDS], int prn, int sf_id, int cn0,
                      int32_t epoch_ms, const uint32_t words[10], uint32_t word_flags,
                      bool new_format = true);

}  // namespace vr_gnss
