// Test helper: writer of extended-ephemeris files (plain, compressed and
// wrapped) from broadcast ephemerides, with the values each file encodes.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rinex_nav.h"

namespace vr_gnss {

// Orbit elements in the order of the compressed format.
enum EeElement {
    EE_E, EE_I0, EE_OMEGA_DOT, EE_SQRT_A, EE_OMEGA0, EE_OMEGA, EE_M0, EE_DELTA_N,
    EE_CRS, EE_CRC, EE_CUS, EE_CUC, EE_CIS, EE_CIC, EE_IDOT, EE_ELEMENTS
};

// The element's value of a broadcast ephemeris (radians, seconds, metres).
double EeElementOf(const RinexEph& e, int element);

// Healthy ephemerides of each PRN (1-32) whose toe lies on a multiple of
// `hours` hours, the longest run of consecutive samples, at most `max` each.
std::map<int, std::vector<RinexEph>> EeRuns(const RinexNavFile& nav, int hours, size_t max);

// URA index of a broadcast accuracy in metres.
uint16_t EeUraIndex(double metres);

// 26-word extended-ephemeris record of a broadcast ephemeris (values rounded
// to the record's units).
void EeRecord(const RinexEph& e, uint16_t rec[26]);

// CRC-16/CCITT (0x1021, initial 0xFFFF), bit by bit.
uint16_t EeCrc16(const uint8_t* bytes, size_t n);

// A plain file: sets every `interval_s` seconds from (week0, tow0_s); set g
// holds for each PRN the ephemeris whose toe is the set's middle.
std::vector<uint16_t> EePlainFile(const std::map<int, std::vector<RinexEph>>& runs, uint16_t week0,
                                  uint32_t tow0_s, uint32_t interval_s, uint32_t stamp, int sets);

// Values one sample of a compressed file encodes, as the decoder evaluates
// them (orbit elements, af0, af1 and the accuracy in metres).
struct EeSampleValues {
    double v[EE_ELEMENTS];
    double af0, af1, ura_m;
};

struct EeCompressed {
    std::vector<uint16_t> words;                       // with the CRC word
    std::map<int, std::vector<EeSampleValues>> values; // per PRN, per sample
    std::map<int, std::vector<double>> toe;            // sample times (s of week)
    std::map<int, uint16_t> week;                      // week of the first sample
    double residScale[EE_ELEMENTS];                    // residual quantum
    std::vector<size_t> blockBytes;                    // block lengths in PRN order
};

// A compressed file from runs of samples `hours` apart (one block per PRN,
// each of its own length); decoder version 0 or 1.
EeCompressed EeCompressedFile(const std::map<int, std::vector<RinexEph>>& runs, int hours, int version,
                              uint32_t stamp);

// File bytes, words low byte first; the wrapped form puts a text preamble
// in front so the header starts at byte 10281.
std::vector<uint8_t> EeFileBytes(const std::vector<uint16_t>& words);
std::vector<uint8_t> EeWrappedBytes(const std::vector<uint16_t>& words);

}  // namespace vr_gnss
