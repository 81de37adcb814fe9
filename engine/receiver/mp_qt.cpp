// Tracker channel table: entry updates, event memory, fine C/N0 and the
// queries of the later stages.
#include "mp_qt.h"

#include <cmath>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "nav_config.h"

// Keeps the tracker channel table, a message-shaped word array whose entries hold a channel's PRN,
// age, error word and signal history. MP_QT_setPrn drives it: a new PRN restarts the entry, while
// a repeated one folds the previous epoch's results into counters and clears the per-epoch fields.
// A separate bit history in MP_QT_memory is aged by MP_QT_shiftMemory and counted by
// MP_QT_getMemory. Fine C/N0 averages are kept in linear form beside the table and packed into it
// as half-dB bytes. The remaining functions answer questions from this state.
uint16_t MP_QT_data[MP_QT_WORDS];
uint32_t MP_QT_memory[8];
MP_QT_FINE_CN0_STATE MP_QT_fine_cn0_state;
const uint32_t bitcount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
uint16_t MP_channelCountDetected;
uint16_t MP_epochRefused;
uint32_t MP_epochsRefused;

static void Assert(uint16_t line, const char* src) {
    uint16_t n = 0;
    while (src[n])
        ++n;
    // The length passed on includes the terminating zero.
    QPOS_AssertHandler(line, src, (uint16_t)(n + 1));
}

static bool GpsPrn(uint16_t prn) { return prn >= 1 && prn <= 32; }
static bool KnownPrn(uint16_t prn) { return GpsPrn(prn) || (prn >= 120 && prn <= 138); }

// PRN 1 is bit 0 of a 32-bit mask, so callers must test GpsPrn first; PRN 0 or 120 would be an
// invalid shift.
static void SetMaskBit(size_t word, uint16_t prn) {
    qbp_put32(MP_QT_data, word, qbp_get32(MP_QT_data, word) | (1u << (prn - 1)));
}

void MP_QT_init(void) {
    // Filling with 0xFFFF also sets the error words, so channels read as faulty until MP_QT_setPrn
    // gives them an entry.
    for (size_t i = 0; i < MP_QT_WORDS; ++i)
        MP_QT_data[i] = 0xFFFF;
    MP_QT_data[QBP_W_ID] = QBPMSG_DEBUG_DATA;
    MP_QT_data[QBP_W_FLAGS] = QBP_PORT_NAV;
    MP_QT_data[QBP_W_PLEN] = MP_QT_WORDS - QBP_HDR_WORDS;
    MP_QT_data[3] = 1;
    qbp_put32(MP_QT_data, MP_QT_W_IN_TRACK, 0);
    for (uint32_t& w : MP_QT_memory)
        w = 0;
    MP_QT_fine_cn0_state = MP_QT_FINE_CN0_STATE();
}

void MP_QT_clearChannelData(uint16_t index) {
    if (index > 16) {
        Assert(1, "QT_init");
        return;  // nothing outside the table
    }
    uint16_t* e = &MP_QT_data[MP_QT_ENTRY(index)];
    for (int i = 0; i < MP_QT_ENTRY_WORDS; ++i)
        e[i] = 0;
    // No good epochs and the bad count at its ceiling of 249, so a fresh entry does not look
    // proven until its first epoch without errors resets the count.
    e[MP_QT_W_GOOD_BAD] = 0xF900;
}

void MP_QT_initializeChannel(uint16_t index) {
    if (index > 16)
        return;
    uint16_t* e = &MP_QT_data[MP_QT_ENTRY(index)];
    uint16_t prn = e[MP_QT_W_FLAGS] & 0xFF;
    // The PRN must be noted as left before the flags word that holds it is cleared.
    if (GpsPrn(prn))
        SetMaskBit(MP_QT_W_LEFT, prn);
    e[MP_QT_W_FLAGS] = 0;
    e[MP_QT_W_CN0_FILTER] = 0xFFFF;
    // Entry 16 has no event memory.
    if (index < 16)
        MP_QT_clearMemory(index);
}

void MP_QT_setPrn(uint16_t index, uint16_t prn) {
    if (index > 16) {
        Assert(2, "QT_setPrn");
        return;  // nothing outside the table
    }
    uint16_t* e = &MP_QT_data[MP_QT_ENTRY(index)];
    uint16_t old = e[MP_QT_W_FLAGS] & 0xFF;
    // Entry 16 restarts even for the same PRN, and returns before the masks and the PRN check.
    if (prn != old || index == 16) {
        MP_QT_clearChannelData(index);
        e[MP_QT_W_FLAGS] = prn;
        e[MP_QT_W_LOSS] = 0x0100;
        if (index == 16)
            return;
        if (GpsPrn(old))
            SetMaskBit(MP_QT_W_LEFT, old);
    } else if (prn != 0) {
        if (!KnownPrn(prn))
            Assert(3, "QT_setPrn");
        uint16_t age = e[MP_QT_W_AGE] & 0xFF;
        if (age < 249)
            e[MP_QT_W_AGE] = (uint16_t)((e[MP_QT_W_AGE] & 0xFF00) | (age + 1));
        uint16_t good = e[MP_QT_W_GOOD_BAD] & 0xFF, bad = e[MP_QT_W_GOOD_BAD] >> 8;
        // The error word still describes the previous epoch here, so this has to come before it is
        // cleared below. One good epoch resets the bad count and the reverse; both stop at 249.
        if (MP_QT_error(index) == 0) {
            if (good < 249)
                ++good;
            bad = 0;
        } else {
            good = 0;
            if (bad < 0xF9)
                ++bad;
        }
        e[MP_QT_W_GOOD_BAD] = (uint16_t)((bad << 8) | good);
        uint16_t n400 = e[MP_QT_W_LOSS] & 0xFF, since = (e[MP_QT_W_LOSS] >> 8) & 7;
        if (e[MP_QT_W_FLAGS] & MP_QT_FLAG_NO_20) {
            if (n400 < 249)
                ++n400;
        } else {
            n400 = 0;
        }
        // Three bits wide, so it stops at 7 instead of spilling into its neighbours.
        if (since < 7)
            ++since;
        e[MP_QT_W_LOSS] = (uint16_t)((e[MP_QT_W_LOSS] & 0xF800) | (since << 8) | n400);
        // Keeps the last two C/N0 bytes, newest low: history 0x2A2B with C/N0 0x2C becomes 0x2B2C.
        e[MP_QT_W_CN0_HIST] = (uint16_t)((e[MP_QT_W_CN0_HIST] << 8) | (e[MP_QT_W_CN0] & 0xFF));
        e[MP_QT_W_CN0] = 0;
        // Of the flags just the sync bit survives into the new epoch; the others must be set
        // again.
        e[MP_QT_W_FLAGS] = (uint16_t)((e[MP_QT_W_FLAGS] & MP_QT_FLAG_SYNC) | (prn & 0xFF));
        qbp_put32(e, MP_QT_W_ERROR, 0);
        e[MP_QT_W_AGE] &= 0x00FF;
        e[MP_QT_W_STATUS] &= 0xFF00;
    }
    if (prn == 0 || !KnownPrn(prn))
        MP_QT_orError(index, MP_QT_ERR_BAD_PRN);
    if (GpsPrn(prn))
        SetMaskBit(MP_QT_W_IN_TRACK, prn);
}

// Bit position of a channel's slot nibble in the memory words.
static uint32_t MemPos(uint16_t channel, uint16_t slot) { return (uint32_t)(4u * channel + slot) * 4u; }

void MP_QT_clearMemory(uint16_t channel) {
    if (channel > 15)
        return;
    // A channel's four nibbles fill one half of a word: channel 5 starts at bit 80, which is bit
    // 16 of word 2.
    uint32_t pos = MemPos(channel, 0);
    MP_QT_memory[pos / 32] &= ~(0xFFFFu << (pos % 32));
}

void MP_QT_setMemory(uint16_t channel, uint16_t slot) {
    if (channel > 15 || slot > 3)
        return;
    uint32_t pos = MemPos(channel, slot);
    MP_QT_memory[pos / 32] |= 1u << (pos % 32);
}

void MP_QT_shiftMemory(void) {
    // The mask empties bit 0 of each nibble for the new epoch and drops the bit carried over from
    // the nibble below, so an event is forgotten after four shifts.
    for (uint32_t& w : MP_QT_memory)
        w = (w << 1) & 0xEEEEEEEEu;
}

uint16_t MP_QT_getMemory(uint16_t channel, uint16_t slot, uint16_t n) {
    if (channel > 15 || slot > 3)
        return 0;
    if (n > 4)
        n = 4;
    uint32_t pos = MemPos(channel, slot);
    uint32_t nib = (MP_QT_memory[pos / 32] >> (pos % 32)) & 0xFu;
    // Bit 0 is the newest, so the mask keeps the last n epochs: nibble 1101 with n = 3 leaves 101
    // and returns 2.
    return (uint16_t)bitcount[nib & ((1u << n) - 1u)];
}

uint16_t MP_QT_isBadChannel(uint16_t index) {
    if (index > 16)
        return 1;
    const uint16_t* e = &MP_QT_data[MP_QT_ENTRY(index)];
    // The strong mark overrides the error and loss tests below.
    if (e[MP_QT_W_AGE] & 0x1000)
        return 0;
    if (MP_QT_error(index) & 0x340u)
        return 1;
    if ((e[MP_QT_W_FLAGS] & MP_QT_FLAG_NO_20) && (e[MP_QT_W_LOSS] & 0xFF) >= 20)
        return 1;
    return 0;
}

uint16_t MP_QT_isTrackerFull(void) {
    uint16_t n = CF_AL_data.channels > 16 ? 16 : CF_AL_data.channels;
    for (uint16_t k = 0; k < n; ++k)
        if (MP_QT_error(k) & 0x20u)
            return 0;
    return 1;
}

static uint8_t HalfDb(double linear) {
    // 20 * log10 is the level in half dB, rounded: 10^4.5 gives 90, which is 45 dB.
    return (uint8_t)(KRN_ClampI32(std::trunc(20.0 * std::log10(linear) + 0.5)) & 0xFF);
}

void MP_QT_setFineCn0(uint16_t channel, int16_t cn0) {
    if (channel > 15)
        return;
    uint16_t* e = &MP_QT_data[MP_QT_ENTRY(channel)];
    double* v = MP_QT_fine_cn0_state.value[channel];
    uint16_t& n = MP_QT_fine_cn0_state.count[channel];
    // cn0 is in 1/256 dB, so 11520 is 45 dB. Averages are formed on linear values, not on dB.
    double p = std::pow(10.0, cn0 / 2560.0);
    uint32_t b0 = (uint32_t)(uint8_t)(cn0 >> 7);
    uint32_t fine = qbp_get32(e, MP_QT_W_FINE_CN0);
    // A young channel restarts all four averages from this value, so nothing of the previous
    // satellite is mixed in.
    if ((e[MP_QT_W_AGE] & 0xFF) < 2) {
        fine = b0 * 0x01010101u;
        n = 0;
        v[0] = v[1] = v[2] = v[3] = p;
    } else {
        ++n;
    }
    double q = v[0];
    v[0] = p;
    fine = (fine & 0xFFFFFF00u) | b0;
    // Averages cover separate blocks: pairs finish at odd n, fours when n ends in 3 or 7 (mod 8),
    // eights at 7. The counter wraps at 65536, a multiple of 8, so the blocks stay aligned.
    if (n & 1u) {
        double prev2 = v[1];
        v[1] = (p + q) / 2.0;
        fine = (fine & 0xFFFF00FFu) | ((uint32_t)HalfDb(v[1]) << 8);
        if ((n & 3u) == 3u) {
            double prev4 = v[2];
            v[2] = (v[1] + prev2) / 2.0;
            fine = (fine & 0xFF00FFFFu) | ((uint32_t)HalfDb(v[2]) << 16);
            if ((n & 7u) == 7u) {
                v[3] = (v[2] + prev4) / 2.0;
                fine = (fine & 0x00FFFFFFu) | ((uint32_t)HalfDb(v[3]) << 24);
            }
        }
    }
    qbp_put32(e, MP_QT_W_FINE_CN0, fine);
}

double MP_QT_getFineCn0(uint16_t channel, uint16_t k) {
    if (channel > 16)
        return 0.0;
    uint32_t fine = qbp_get32(MP_QT_data, MP_QT_ENTRY(channel) + MP_QT_W_FINE_CN0);
    // Byte k holds the average over 1, 2, 4 or 8 epochs as signed half dB: 90 reads as 45.0.
    return (int8_t)(uint8_t)(fine >> (8 * (k % 4))) * 0.5;
}

uint16_t MP_QT_searchChannel(uint16_t prn) {
    for (uint16_t k = 0; k < 16; ++k)
        if ((MP_QT_data[MP_QT_ENTRY(k)] & 0xFF) == prn)
            return k;
    return 255;
}
