// Test equipment: the chip's raw navigation-bit message 0x0203 built from
// navigation words (the form of navmsg_encode.h: source-polarity data bits
// in bits 29..6, parity in bits 5..0). The words become the transmitted
// 50 bit/s stream (data bits complemented after a word ending in D30 = 1),
// optionally inverted, with bit errors, dropped bits and any start offset,
// cut into records of 32 bits, the oldest bit in bit 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vr_gnss {

// Transmitted bits of consecutive words, oldest first; `prev_d30` is the
// transmitted D30 of the word before the first one.
std::vector<uint8_t> NavBitsFromWords(const uint32_t* words, size_t count, unsigned prev_d30 = 0);

// What happens to the stream on its way (indices count bits of the stream
// before anything is dropped or cut).
struct NavBitsChannel {
    bool inverted = false;            // every bit inverted
    // A polarity slip: the bits from here on inverted.
    size_t invert_from = std::numeric_limits<size_t>::max();
    std::vector<size_t> errors;       // bits received inverted
    std::vector<size_t> dropped;      // bits lost
    size_t start = 0;                 // first bit received
};
std::vector<uint8_t> ApplyNavBitsChannel(const std::vector<uint8_t>& bits, const NavBitsChannel& ch);

// One record of a 0x0203 message.
struct RawBitsRecord {
    int prn = 0;
    int signal = 0;          // dB-Hz, bits 0-7
    bool reset = false;      // bit 14
    uint32_t epoch = 0;      // chip epoch of the group, ms
    uint32_t bits = 0;       // oldest bit in bit 0
};

// Records of 32 consecutive bits each, epochs `epoch0` + 640 ms * k; a
// trailing group of fewer than 32 bits is left out.
std::vector<RawBitsRecord> RawRecordsFromBits(int prn, int signal, uint32_t epoch0,
                                              const std::vector<uint8_t>& bits);

// The message words (sender port 0): word 3 the record count, records of 8
// words from word 4 (PRN, flags, epoch and bits as 32-bit values high word
// first, an unused 32-bit value).
std::vector<uint16_t> BuildRawBitsMsg(const std::vector<RawBitsRecord>& records);
// A message with the given count word and no records (0: reset all).
std::vector<uint16_t> BuildRawBitsCountMsg(uint16_t count);

}  // namespace vr_gnss
