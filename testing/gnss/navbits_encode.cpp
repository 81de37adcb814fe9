// Raw navigation-bit stream and 0x0203 messages for tests.
#include "navbits_encode.h"

#include <algorithm>

namespace vr_gnss {

// Turns each 30-bit word into 30 bytes of 0 or 1, highest bit first, carrying the last transmitted
// bit over as the polarity of the next word's data.
std::vector<uint8_t> NavBitsFromWords(const uint32_t* words, size_t count, unsigned prev_d30) {
    std::vector<uint8_t> out;
    out.reserve(count * 30);
    unsigned d30 = prev_d30 & 1u;
    for (size_t k = 0; k < count; ++k) {
        // Only the 24 data bits get complemented; the parity bits already have their transmitted
        // form. Bit 0 of `tx` is therefore the word's own D30, and it can be carried on directly.
        uint32_t data = (words[k] >> 6) & 0xFFFFFFu;
        if (d30)
            data ^= 0xFFFFFFu;
        const uint32_t tx = (data << 6) | (words[k] & 0x3Fu);
        for (int b = 29; b >= 0; --b)
            out.push_back((uint8_t)((tx >> b) & 1u));
        d30 = tx & 1u;
    }
    return out;
}

std::vector<uint8_t> ApplyNavBitsChannel(const std::vector<uint8_t>& bits, const NavBitsChannel& ch) {
    std::vector<uint8_t> out;
    for (size_t i = ch.start; i < bits.size(); ++i) {
        // Tested on the input index, so a dropped bit doesn't shift where later errors or the slip
        // fall.
        if (std::find(ch.dropped.begin(), ch.dropped.end(), i) != ch.dropped.end())
            continue;
        uint8_t b = bits[i];
        if (ch.inverted)
            b ^= 1u;
        // The inversions are XORs and cancel in pairs: with `inverted` set and `invert_from` 100,
        // bits from 100 on keep their original polarity.
        if (i >= ch.invert_from)
            b ^= 1u;
        if (std::find(ch.errors.begin(), ch.errors.end(), i) != ch.errors.end())
            b ^= 1u;
        out.push_back(b);
    }
    return out;
}

std::vector<RawBitsRecord> RawRecordsFromBits(int prn, int signal, uint32_t epoch0,
                                              const std::vector<uint8_t>& bits) {
    std::vector<RawBitsRecord> out;
    for (size_t at = 0; at + 32 <= bits.size(); at += 32) {
        RawBitsRecord r;
        r.prn = prn;
        r.signal = signal;
        // 32 bits at 20 ms each last 640 ms; `out.size()` is still this record's index, as it is
        // pushed later.
        r.epoch = epoch0 + 640u * (uint32_t)out.size();
        for (int b = 0; b < 32; ++b)
            r.bits |= (uint32_t)(bits[at + b] & 1u) << b;
        out.push_back(r);
    }
    return out;
}

namespace {
void Put32(std::vector<uint16_t>& m, size_t k, uint32_t v) {
    m[k] = (uint16_t)(v >> 16);
    m[k + 1] = (uint16_t)(v & 0xFFFFu);
}
}  // namespace

std::vector<uint16_t> BuildRawBitsMsg(const std::vector<RawBitsRecord>& records) {
    std::vector<uint16_t> m(4 + 8 * records.size(), 0);
    m[0] = 0x0203;
    m[1] = 0;
    // The length leaves out the first three words: two records make 20 words and a length of 17.
    m[2] = (uint16_t)(m.size() - 3);
    m[3] = (uint16_t)records.size();
    for (size_t i = 0; i < records.size(); ++i) {
        const RawBitsRecord& r = records[i];
        const size_t at = 4 + 8 * i;
        m[at] = (uint16_t)r.prn;
        // The mask keeps a large signal value from reaching the reset flag.
        m[at + 1] = (uint16_t)((r.signal & 0xFF) | (r.reset ? 0x4000 : 0));
        Put32(m, at + 2, r.epoch);
        Put32(m, at + 4, r.bits);
    }
    return m;
}

std::vector<uint16_t> BuildRawBitsCountMsg(uint16_t count) {
    std::vector<uint16_t> m(4, 0);
    m[0] = 0x0203;
    m[2] = 1;
    m[3] = count;
    return m;
}

}  // namespace vr_gnss
