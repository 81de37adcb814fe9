// Ephemeris record: filling it from broadcast subframes, rebuilding the
// subframes from it, and the decoded ephemeris form.
#include "sdb_ephe.h"

#include <cmath>

#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_sf.h"
#include "ud_tm.h"

// Turns GPS broadcast subframes 1 to 3 into the compact 58-word record and back. Encoding copies
// the parts the record still lacks, tracks them as bits in N1 to N3 where a set bit means missing,
// and then hands the record to sdb_ephe_Store. Decoding goes the other way in two steps: the
// record is first rebuilt into navigation words with zero parity, and these are then scaled to
// engineering units. The rebuild refuses while its missing bits are set, so both directions depend
// on the same bit layout. db_getEphe chains query, alert check, rebuild and scaling for callers
// who want a PRN's usable ephemeris.
#define EPHE_PI 3.1415926535898

// Fit intervals of broadcast records (hours by fit flag and issue of
// data), shared by acceptance and the pool.
const uint16_t EphemerisFitHours[10] = {4, 6, 8, 14, 26, 50, 74, 98, 122, 146};

// Once low bytes under 240 have returned 6 hours, just 240-255, 496-511, 752-767 and 1008-1023 are
// left for the range tests. With the flag set, IODC 600 (low byte 88) gives 6, 496 gives 14 and
// 1021 falls through to 4. Each result must also stand in EphemerisFitHours, because
// SetFitInterval looks up its index there.
uint16_t sdb_ephe_GetFitHoursBrdc(uint16_t fit_flag, uint16_t iodc) {
    if (iodc >= 1024 || fit_flag != 1)
        return 4;
    if ((iodc & 0xFFu) < 240)
        return 6;
    if (iodc >= 240 && iodc <= 247)
        return 8;
    if ((iodc >= 248 && iodc <= 255) || iodc == 496)
        return 14;
    if (iodc >= 497 && iodc <= 503)
        return 26;
    if (iodc >= 504 && iodc <= 510)
        return 50;
    if (iodc == 511 || (iodc >= 752 && iodc <= 756))
        return 74;
    if (iodc >= 757 && iodc <= 763)
        return 98;
    if ((iodc >= 764 && iodc <= 767) || (iodc >= 1008 && iodc <= 1010))
        return 122;
    if (iodc >= 1011 && iodc <= 1020)
        return 146;
    return 4;
}

namespace {

// Missing-part word and bit.
struct NBit {
    // Doubles as the index into the record's words, which works because SDB_EW_N1 to SDB_EW_N3 are
    // 0 to 2.
    uint8_t n;        // 0 N1, 1 N2, 2 N3
    uint16_t bit;
};

// One move of data bits into the record: data bits first..first+len-1 of
// the word go to record word `dst` at `shift`.
struct Move {
    uint8_t first;
    uint8_t len;
    uint8_t dst;
    uint8_t shift;
};

// One raw part of a subframe.
struct Piece {
    uint8_t word;     // navigation word 1..10
    NBit need;
    // Number of entries of `m` in use; the rest are zero-filled and must not be applied.
    uint8_t moves;
    Move m[3];
};

// Words 3 and 8 are absent because sdb_ephe_Encode unpacks them into fields, and word 2 because
// RebuildHow makes a new one. Three 8-bit halves fill two 24-bit words: word 4 puts its first 8
// bits into the low byte of record word 14, whose high byte came from word 1.
const Piece kSf1Pieces[] = {
    {1, {2, 0x0001}, 2, {{1, 16, 13, 0}, {17, 8, 14, 8}}},
    {4, {2, 0x0004}, 2, {{1, 8, 14, 0}, {9, 16, 15, 0}}},
    {5, {2, 0x0008}, 2, {{1, 16, 16, 0}, {17, 8, 17, 8}}},
    {6, {2, 0x0020}, 2, {{1, 8, 17, 0}, {9, 16, 18, 0}}},
    {7, {2, 0x0040}, 2, {{1, 16, 19, 0}, {17, 8, 20, 8}}},
    {9, {2, 0x0100}, 2, {{1, 8, 20, 0}, {9, 16, 21, 0}}},
    {10, {2, 0x0200}, 2, {{1, 16, 22, 0}, {17, 8, 23, 8}}},
};
// The issue-of-data byte of word 3 is left out, as the rebuild takes it from the IOD word. Word 10
// gives just its last 8 bits here; toe and the fit flag are unpacked by sdb_ephe_Encode.
const Piece kSf2Pieces[] = {
    {1, {2, 0x0800}, 2, {{1, 8, 23, 0}, {9, 16, 24, 0}}},
    {3, {2, 0x1000}, 1, {{9, 16, 25, 0}}},
    {4, {2, 0x2000}, 2, {{1, 16, 26, 0}, {17, 8, 27, 8}}},
    {5, {2, 0x8000}, 2, {{1, 8, 27, 0}, {9, 16, 28, 0}}},
    {6, {1, 0x0001}, 2, {{1, 16, 29, 0}, {17, 8, 30, 8}}},
    {7, {1, 0x0004}, 2, {{1, 8, 30, 0}, {9, 16, 31, 0}}},
    {8, {1, 0x0008}, 2, {{1, 16, 32, 0}, {17, 8, 33, 8}}},
    {9, {1, 0x0020}, 2, {{1, 8, 33, 0}, {9, 16, 34, 0}}},
    {10, {1, 0x0040}, 1, {{17, 8, 35, 8}}},
};
// Word 1 is split into two parts with separate missing bits, since its first byte completes record
// word 35, begun by subframe 2. Word 4 stores its last 16 bits twice, the second time as the
// subframe 3 key. Word 10 skips its first byte, the issue of data, which the rebuild takes from
// the IOD word.
const Piece kSf3Pieces[] = {
    {1, {1, 0x0080}, 1, {{1, 8, 35, 0}}},
    {1, {1, 0x0100}, 1, {{9, 16, 36, 0}}},
    {3, {1, 0x0200}, 2, {{1, 16, 37, 0}, {17, 8, 38, 8}}},
    {4, {1, 0x0800}, 3, {{1, 8, 38, 0}, {9, 16, 39, 0}, {9, 16, SDB_EW_SF3W4, 0}}},
    {5, {1, 0x1000}, 2, {{1, 16, 40, 0}, {17, 8, 41, 8}}},
    {6, {1, 0x4000}, 2, {{1, 8, 41, 0}, {9, 16, 42, 0}}},
    {7, {1, 0x8000}, 2, {{1, 16, 43, 0}, {17, 8, 44, 8}}},
    {8, {0, 0x0002}, 2, {{1, 8, 44, 0}, {9, 16, 45, 0}}},
    {9, {0, 0x0004}, 2, {{1, 16, 46, 0}, {17, 8, 47, 8}}},
    {10, {0, 0x0010}, 2, {{9, 8, 47, 0}, {17, 8, 48, 8}}},
};

// Shared 16-bit words: cleared when both parts are in.
struct Shared {
    // `bit` stands for the whole 16-bit record word, `a` and `b` for the navigation words that
    // supply its high and low byte.
    NBit bit, a, b;
};
// The first entry, for example, covers record word 44, filled by words 7 and 8 of subframe 3. The
// entry with N3 bit 0x0400 spans two subframes: record word 23 takes its high byte from subframe 1
// word 10 and its low byte from subframe 2 word 1.
const Shared kShared[] = {
    {{0, 0x001}, {1, 0x8000}, {0, 0x002}},
    {{0, 0x008}, {0, 0x004}, {0, 0x010}},
    {{1, 0x0002}, {1, 0x0001}, {1, 0x0004}},
    {{1, 0x0010}, {1, 0x0008}, {1, 0x0020}},
    {{1, 0x0400}, {1, 0x0200}, {1, 0x0800}},
    {{1, 0x2000}, {1, 0x1000}, {1, 0x4000}},
    {{2, 0x0002}, {2, 0x0001}, {2, 0x0004}},
    {{2, 0x0010}, {2, 0x0008}, {2, 0x0020}},
    {{2, 0x0080}, {2, 0x0040}, {2, 0x0100}},
    {{2, 0x0400}, {2, 0x0200}, {2, 0x0800}},
    {{2, 0x4000}, {2, 0x2000}, {2, 0x8000}},
};

// A navigation word holds 30 bits with the six parity bits lowest, so the shift leaves the 24 data
// bits.
inline uint32_t Data(uint32_t word) { return (word >> 6) & 0xFFFFFFu; }

// Data bits first..first+len-1 (1 = most significant) of a 24-bit value.
inline uint32_t DataBits(uint32_t d, int first, int len) {
    // For first 13 and len 10 the shift is 2 and the mask 0x3FF. first + len must not exceed 25,
    // or the shift count would go negative.
    return (d >> (25 - first - len)) & ((1u << len) - 1u);
}

inline bool Clean(uint32_t flags, int n) { return (flags & SDB_WF_MASK(n)) == 0; }

inline bool Need(const SDB_EpheRecord* r, NBit b) { return (r->w[b.n] & b.bit) != 0; }

// Needs the fit flag and all ten IODC bits in the record. Flag 1 with IODC 496 gives 14 hours,
// index 3 and 50400 s. The index is ORed in, so a repeat with the same inputs changes nothing, but
// a different index would mix with the old one.
void SetFitInterval(SDB_EpheRecord* r) {
    uint16_t flag = (r->w[SDB_EW_STATUS] & SDB_ST_FIT_FLAG) ? 1 : 0;
    uint16_t iodc = r->w[SDB_EW_IOD] & 0x3FF;
    uint16_t hours = sdb_ephe_GetFitHoursBrdc(flag, iodc);
    uint16_t idx = 0;
    for (uint16_t k = 0; k < 10; ++k) {
        if (EphemerisFitHours[k] == hours) {
            idx = k;
            break;
        }
    }
    r->w[SDB_EW_STATUS] |= (uint16_t)(idx << SDB_ST_FIT_IDX_SHIFT);
    // The seconds need 32 bits: 146 hours are 525600 s.
    sdb_rec_put32(r, SDB_EW_FIT, (uint32_t)hours * 3600u);
}

// Returns how many parts were newly stored. A part already present is skipped, so the first
// accepted copy stays and later repeats of the subframe do not overwrite it.
int CopyPieces(SDB_EpheRecord* r, const Piece* parts, int count, const uint32_t* words,
              uint32_t flags) {
    int stored = 0;
    for (int k = 0; k < count; ++k) {
        const Piece& p = parts[k];
        if (!Need(r, p.need) || !Clean(flags, p.word))
            continue;
        uint32_t d = Data(words[p.word - 1]);
        for (int j = 0; j < p.moves; ++j) {
            const Move& m = p.m[j];
            // Limits the write to the target bits, so the other half of a shared word survives:
            // len 8 at shift 8 gives 0xFF00 and keeps the low byte.
            uint16_t mask = (uint16_t)(((1u << m.len) - 1u) << m.shift);
            uint16_t v = (uint16_t)(DataBits(d, m.first, m.len) << m.shift);
            r->w[m.dst] = (uint16_t)((r->w[m.dst] & ~mask) | v);
        }
        r->w[p.need.n] &= (uint16_t)~p.need.bit;
        ++stored;
    }
    // Runs over the whole table after the copy, since a shared word may have received its other
    // half from an earlier call or another subframe.
    for (const Shared& s : kShared)
        if (Need(r, s.bit) && !Need(r, s.a) && !Need(r, s.b))
            r->w[s.bit.n] &= (uint16_t)~s.bit.bit;
    return stored;
}

// HOW rebuilt from the engine's current TOW.
uint32_t RebuildHow(const SDB_EpheRecord* r, uint16_t sf_id) {
    // When no TOW is available, frame stays 0 and the count is simply the subframe id.
    uint32_t tow = 0;
    uint32_t frame = 0, rem = 0;
    if (sdb_GetGpsTow(&tow) == 0) {
        frame = tow / 30000u;
        rem = tow % 30000u;
    }
    // Last millisecond of each subframe's 6 s slot within the 30 s frame. Past it, that subframe
    // next comes in the following frame.
    static const uint32_t kAfter[4] = {0, 5999, 11999, 17999};
    if (rem > kAfter[sf_id])
        ++frame;
    // A week has 20160 frames, so a step past the last one wraps to frame 0.
    if (frame > 20159)
        frame = 0;
    // The HOW carries the time at which the next subframe starts, in 6 s units. At TOW 12345000 ms
    // the frame is 411 and the remainder 15000. Subframe 2 is over, so it moves to frame 412 and
    // gets 2062; subframe 3 is still under way and gets 2058.
    uint32_t count = 5 * frame + sf_id;
    uint32_t d = (count << 7) | ((r->w[SDB_EW_STATUS] & SDB_ST_ANTI_SPOOF) ? (1u << 5) : 0u) |
                 ((uint32_t)sf_id << 2);
    return d << 6;
}

// These two helpers undo the 16+8 and 8+16 splits of the piece tables: W16_8 takes the high byte
// of `b`, W8_16 the low byte of `a`.
inline uint32_t W16_8(uint16_t a, uint16_t b) { return ((uint32_t)a << 8) | (b >> 8); }
inline uint32_t W8_16(uint16_t a, uint16_t b) { return ((uint32_t)(a & 0xFF) << 16) | b; }

inline int32_t Signed32(uint32_t hi8, uint32_t lo24) { return (int32_t)((hi8 << 24) | lo24); }

}  // namespace

// Also expects the low byte of the IOD word to be filled in beforehand: it is not written here,
// yet it enters the fit interval and the rebuilt subframes.
int16_t sdb_ephe_Encode(uint16_t sf_id, SDB_EpheRecord* r, SDB_SF_input* in) {
    if (sf_id < 1 || sf_id > 3)
        return -1;
    uint16_t n1 = r->w[SDB_EW_N1], n2 = r->w[SDB_EW_N2], n3 = r->w[SDB_EW_N3];
    uint16_t key;
    if (sf_id == 1) {
        // The N3 mask includes bit 0x800, which belongs to subframe 2 word 1, so a record waiting
        // just for that word passes this test. The later check on `key` and `stored` then ends the
        // call.
        if (!((n1 & 0x560) || (n3 & 0xFFF)))
            return 0;
        // Each of the three key masks contains the weeks bit 0x100. While it is set, a repeated
        // subframe still reaches sdb_ephe_Store even if it adds no new part.
        key = n1 & 0x560;
    } else if (sf_id == 2) {
        if (!((n1 & 0x180) || (n2 & 0x7F) || (n3 & 0xFE00)))
            return 0;
        key = n1 & 0x180;
    } else {
        if (!((n1 & 0x31F) || (n2 & 0xFF80)))
            return 0;
        key = n1 & 0x31F;
    }
    const uint32_t* w = in->words;
    uint32_t flags = in->word_flags;
    int stored = 0;
    if (Clean(flags, 2) && (Data(w[1]) & (1u << 5)))
        r->w[SDB_EW_STATUS] |= SDB_ST_ANTI_SPOOF;

    if (sf_id == 1) {
        uint32_t d3 = Data(w[2]);
        if (Clean(flags, 3) && (r->w[SDB_EW_N1] & 0x020)) {
            // Data bits 13-22 are URA and health, which land in status bits 6-9 and 0-5 as they
            // are. The OR relies on those bits being zero while the part is missing.
            r->w[SDB_EW_STATUS] |= (uint16_t)DataBits(d3, 13, 10);
            r->w[SDB_EW_IOD] = (uint16_t)((r->w[SDB_EW_IOD] & ~SDB_IOD_IODC_HI) |
                                          (DataBits(d3, 23, 2) << 8));
            r->w[SDB_EW_N1] &= (uint16_t)~0x020;
            ++stored;
        }
        // The week number is taken just when control bit 0 is set. Its missing bit does not block
        // sdb_ephe_IsComplete or the rebuild, which look at the weeks bit or neither.
        if (Clean(flags, 3) && (r->w[SDB_EW_N1] & SDB_N1_WEEK_NUMBER) && (in->control & 1)) {
            uint16_t wk = (uint16_t)DataBits(d3, 1, 10);
            r->w[SDB_EW_WEEK_TOE] = wk;
            r->w[SDB_EW_WEEK_TOC] = wk;
            r->w[SDB_EW_N1] &= (uint16_t)~SDB_N1_WEEK_NUMBER;
            ++stored;
        }
        if (Clean(flags, 8) && (r->w[SDB_EW_N1] & 0x040)) {
            r->w[SDB_EW_TOC] = (uint16_t)DataBits(Data(w[7]), 9, 16);
            r->w[SDB_EW_N1] &= (uint16_t)~0x040;
            ++stored;
        }
        // The fit interval needs IODC and toc from subframe 1 (0x060) and the fit flag from
        // subframe 2 (0x080). Both branches test for the others' bits, so the subframe that
        // arrives last sets it, whatever the order.
        if ((r->w[SDB_EW_N1] & 0x0E0) == 0)
            SetFitInterval(r);
        stored += CopyPieces(r, kSf1Pieces, (int)(sizeof kSf1Pieces / sizeof kSf1Pieces[0]), w, flags);
    } else if (sf_id == 2) {
        if (Clean(flags, 10) && (r->w[SDB_EW_N1] & 0x080)) {
            uint32_t d10 = Data(w[9]);
            r->w[SDB_EW_TOE] = (uint16_t)DataBits(d10, 1, 16);
            if (DataBits(d10, 17, 1))
                r->w[SDB_EW_STATUS] |= SDB_ST_FIT_FLAG;
            r->w[SDB_EW_N1] &= (uint16_t)~0x080;
            ++stored;
            if ((r->w[SDB_EW_N1] & 0x060) == 0)
                SetFitInterval(r);
        }
        stored += CopyPieces(r, kSf2Pieces, (int)(sizeof kSf2Pieces / sizeof kSf2Pieces[0]), w, flags);
    } else {
        stored += CopyPieces(r, kSf3Pieces, (int)(sizeof kSf3Pieces / sizeof kSf3Pieces[0]), w, flags);
        // Word 4 has been stored, so the subframe 3 key copied with it is valid and its own
        // missing bit can go.
        if (!(r->w[SDB_EW_N2] & 0x0800))
            r->w[SDB_EW_N1] &= (uint16_t)~0x200;
    }

    if (key == 0 && stored == 0)
        return 0;
    // The field has six bits, hence the limit of 63. It is replaced just by a lower value and so
    // keeps the weakest signal among the contributing subframes.
    uint16_t sig = in->signal > 63 ? 63 : in->signal;
    if (sig < (r->w[SDB_EW_SIGNAL] >> 10))
        r->w[SDB_EW_SIGNAL] = (uint16_t)((r->w[SDB_EW_SIGNAL] & 0x03FF) | (sig << 10));
    // Two attribute bits per subframe, at bits 9, 11 and 13 for subframes 1, 2 and 3. The newest
    // subframe replaces its own pair and leaves the others alone.
    int shift = 9 + 2 * (sf_id - 1);
    r->w[SDB_EW_CONFIRM] = (uint16_t)((r->w[SDB_EW_CONFIRM] & ~(3u << shift)) |
                                      (((in->control >> 1) & 3u) << shift));
    return sdb_ephe_Store(r, sf_id);
}

// The N3 mask also covers subframe 2 word 1, which shares record word 23, so subframe 1 cannot be
// rebuilt before that word is in. The weeks bit 0x100, tested in all three rebuild functions, must
// be cleared too.
int16_t sdb_ephe_Decode_SF1(uint32_t* words, const SDB_EpheRecord* r) {
    if (r->w[SDB_EW_N1] & 0x160)
        return -1;
    if (r->w[SDB_EW_N3] & 0xFFF)
        return -2;
    const uint16_t* w = r->w;
    uint32_t d[10];
    d[0] = W16_8(w[13], w[14]);
    // The full week is cut back to the ten broadcast bits, so week 2200 becomes 152. Data bits 11
    // and 12 are not kept in the record and come back as 01.
    d[2] = ((uint32_t)(w[SDB_EW_WEEK_TOE] & 0x3FF) << 14) | (1u << 12) |
           ((uint32_t)(w[SDB_EW_STATUS] & 0x3FF) << 2) | ((w[SDB_EW_IOD] >> 8) & 3u);
    d[3] = W8_16(w[14], w[15]);
    d[4] = W16_8(w[16], w[17]);
    d[5] = W8_16(w[17], w[18]);
    d[6] = W16_8(w[19], w[20]);
    d[7] = ((uint32_t)(w[SDB_EW_IOD] & 0xFF) << 16) | w[SDB_EW_TOC];
    d[8] = W8_16(w[20], w[21]);
    // The last two data bits of word 10 exist just to make the parity come out, so they are zeroed
    // like the parity itself.
    d[9] = W16_8(w[22], w[23]) & ~3u;
    for (int k = 0; k < 10; ++k)
        words[k] = d[k] << 6;
    words[1] = RebuildHow(r, 1);
    return 0;
}

int16_t sdb_ephe_Decode_SF2(uint32_t* words, const SDB_EpheRecord* r) {
    if (r->w[SDB_EW_N1] & 0x180)
        return -1;
    if (r->w[SDB_EW_N2] & 0x7F)
        return -2;
    if (r->w[SDB_EW_N3] & 0xFE00)
        return -3;
    const uint16_t* w = r->w;
    uint32_t d[10];
    d[0] = W8_16(w[23], w[24]);
    // The issue of data is put back from the IOD word, here and in word 10 of subframe 3, so the
    // two rebuilt copies agree.
    d[2] = ((uint32_t)(w[SDB_EW_IOD] & 0xFF) << 16) | w[25];
    d[3] = W16_8(w[26], w[27]);
    d[4] = W8_16(w[27], w[28]);
    d[5] = W16_8(w[29], w[30]);
    d[6] = W8_16(w[30], w[31]);
    d[7] = W16_8(w[32], w[33]);
    d[8] = W8_16(w[33], w[34]);
    d[9] = W16_8(w[SDB_EW_TOE], w[35]) & ~3u;
    for (int k = 0; k < 10; ++k)
        words[k] = d[k] << 6;
    words[1] = RebuildHow(r, 2);
    return 0;
}

int16_t sdb_ephe_Decode_SF3(uint32_t* words, const SDB_EpheRecord* r) {
    if (r->w[SDB_EW_N1] & 0x31F)
        return -1;
    if (r->w[SDB_EW_N2] & 0xFF80)
        return -2;
    const uint16_t* w = r->w;
    uint32_t d[10];
    d[0] = W8_16(w[35], w[36]);
    d[2] = W16_8(w[37], w[38]);
    d[3] = W8_16(w[38], w[39]);
    d[4] = W16_8(w[40], w[41]);
    d[5] = W8_16(w[41], w[42]);
    d[6] = W16_8(w[43], w[44]);
    d[7] = W8_16(w[44], w[45]);
    d[8] = W16_8(w[46], w[47]);
    d[9] = (((uint32_t)(w[SDB_EW_IOD] & 0xFF) << 16) | ((uint32_t)(w[47] & 0xFF) << 8) |
            (w[48] >> 8)) & ~3u;
    for (int k = 0; k < 10; ++k)
        words[k] = d[k] << 6;
    words[1] = RebuildHow(r, 3);
    return 0;
}

// A record with PRN 0, a free slot, also yields 0 and therefore reads as a failure.
uint16_t sdb_ephe_Decode(SDB_SfWords sf[3], const SDB_EpheRecord* r) {
    if (sdb_ephe_Decode_SF1(sf[0], r) != 0 || sdb_ephe_Decode_SF2(sf[1], r) != 0 ||
        sdb_ephe_Decode_SF3(sf[2], r) != 0)
        return 0;
    return r->w[SDB_EW_PRN];
}

// Bit positions count from the lowest bit of the 30-bit word, so data starts at 6. The record must
// be the one the subframes were rebuilt from, as weeks, origin, age and accuracy are read from it
// directly.
void sdb_ephe_Decode2(SDB_EpheDecoded* o, SDB_SfWords sf[3], const SDB_EpheRecord* r) {
    const uint32_t* s1 = sf[0];
    const uint32_t* s2 = sf[1];
    const uint32_t* s3 = sf[2];
    o->health = (uint16_t)sdb_bits(s1[2], 8, 6);
    o->ura = (uint16_t)sdb_bits(s1[2], 14, 4);
    o->iodc = (uint16_t)((sdb_bits(s1[2], 6, 2) << 8) | sdb_bits(s1[7], 22, 8));
    o->sf1w4 = (uint16_t)sdb_bits(s1[3], 21, 8);
    o->tgd = sdb_sbits(s1[6], 6, 8) * std::ldexp(1.0, -31);
    o->toc = sdb_bits(s1[7], 6, 16) * 16.0;
    o->af2 = sdb_sbits(s1[8], 22, 8) * std::ldexp(1.0, -55);
    o->af1 = sdb_sbits(s1[8], 6, 16) * std::ldexp(1.0, -43);
    o->af0 = sdb_sbits(s1[9], 8, 22) * std::ldexp(1.0, -31);

    uint16_t iode2 = (uint16_t)sdb_bits(s2[2], 22, 8);
    o->crs = sdb_sbits(s2[2], 6, 16) * std::ldexp(1.0, -5);
    // Angles are broadcast in semicircles. EPHE_PI is the rounded value the GPS interface
    // specification prescribes, so a more precise pi would depart from it.
    o->delta_n = sdb_sbits(s2[3], 14, 16) * std::ldexp(1.0, -43) * EPHE_PI;
    // 32-bit values are split 8+24 over two words. M0 and the other angles are joined as signed
    // numbers, while e and sqrt_a are unsigned and must not go through Signed32.
    o->m0 = Signed32(sdb_bits(s2[3], 6, 8), sdb_bits(s2[4], 6, 24)) * std::ldexp(1.0, -31) *
            EPHE_PI;
    o->cuc = sdb_sbits(s2[5], 14, 16) * std::ldexp(1.0, -29);
    o->e = (double)((sdb_bits(s2[5], 6, 8) << 24) | sdb_bits(s2[6], 6, 24)) *
           std::ldexp(1.0, -33);
    o->cus = sdb_sbits(s2[7], 14, 16) * std::ldexp(1.0, -29);
    o->sqrt_a = (double)((sdb_bits(s2[7], 6, 8) << 24) | sdb_bits(s2[8], 6, 24)) *
                std::ldexp(1.0, -19);
    o->toe = sdb_bits(s2[9], 14, 16) * 16.0;

    o->cic = sdb_sbits(s3[2], 14, 16) * std::ldexp(1.0, -29);
    o->omega0 = Signed32(sdb_bits(s3[2], 6, 8), sdb_bits(s3[3], 6, 24)) * std::ldexp(1.0, -31) *
                EPHE_PI;
    o->cis = sdb_sbits(s3[4], 14, 16) * std::ldexp(1.0, -29);
    o->i0 = Signed32(sdb_bits(s3[4], 6, 8), sdb_bits(s3[5], 6, 24)) * std::ldexp(1.0, -31) *
            EPHE_PI;
    o->crc = sdb_sbits(s3[6], 14, 16) * std::ldexp(1.0, -5);
    o->omega = Signed32(sdb_bits(s3[6], 6, 8), sdb_bits(s3[7], 6, 24)) * std::ldexp(1.0, -31) *
               EPHE_PI;
    o->omega_dot = sdb_sbits(s3[8], 6, 24) * std::ldexp(1.0, -43) * EPHE_PI;
    uint16_t iode3 = (uint16_t)sdb_bits(s3[9], 22, 8);
    o->idot = sdb_sbits(s3[9], 8, 14) * std::ldexp(1.0, -43) * EPHE_PI;
    // Both bytes come from the same IOD byte when the subframes were rebuilt from a record: 0x2A
    // gives 0x2A2A.
    o->iode = (uint16_t)(iode2 | (iode3 << 8));

    o->week_toe = r->w[SDB_EW_WEEK_TOE];
    o->week_toc = r->w[SDB_EW_WEEK_TOC];
    uint32_t fit = 0;
    if (sdb_ephe_GetFitSeconds(r, &fit) != 0)
        fit = 0;
    // Fit intervals from 26 hours (93600 s) upwards do not fit 16 bits and read as 65535; 14 hours
    // (50400 s) still fits.
    o->fit_s = (uint16_t)(fit > 65535u ? 65535u : fit);
    uint16_t origin = r->w[SDB_EW_ORIGIN];
    o->source_type = SDB_ORIGIN_TYPE(origin);
    o->source = SDB_ORIGIN_SOURCE(origin);
    o->age_s = sdb_ephe_GetAgeSeconds(r);
    o->config = SDB_ORIGIN_CONFIG(origin);
    uint32_t acc = sdb_rec_get32(r, SDB_EW_ACCURACY);
    o->acc_flag = (uint16_t)(acc >> 31);
    o->acc_25_30 = (uint16_t)((acc >> 25) & 0x3F);
    o->acc_15_24 = (uint16_t)((acc >> 15) & 0x3FF);
    o->acc_6_14 = (uint16_t)((acc >> 6) & 0x1FF);
    o->acc_0_5 = (uint16_t)(acc & 0x3F);
    o->attr = (uint16_t)((r->w[SDB_EW_CONFIRM] >> 9) & 0x3F);
    o->validity = db_getSvConfigValidity(r->w[SDB_EW_PRN]);
}

// Apart from toe, which is scaled to seconds, the fields stay raw integers, so two keys can be
// compared exactly without floating-point rounding.
void sdb_ephe_GetKeplerianRaw(SDB_KeplerRaw* key, SDB_SfWords sf[3]) {
    const uint32_t* s2 = sf[1];
    const uint32_t* s3 = sf[2];
    key->v[0] = sdb_bits(s2[9], 14, 16) * 16u;
    key->v[1] = (sdb_bits(s2[3], 6, 8) << 24) | sdb_bits(s2[4], 6, 24);
    key->v[2] = (sdb_bits(s2[5], 6, 8) << 24) | sdb_bits(s2[6], 6, 24);
    key->v[3] = (sdb_bits(s2[7], 6, 8) << 24) | sdb_bits(s2[8], 6, 24);
    key->v[4] = (sdb_bits(s3[2], 6, 8) << 24) | sdb_bits(s3[3], 6, 24);
    key->v[5] = (sdb_bits(s3[6], 6, 8) << 24) | sdb_bits(s3[7], 6, 24);
}

int16_t db_getEphe(SDB_EpheDecoded* out, uint16_t prn, SDB_EpheRecord** found, uint16_t kind,
                   uint16_t usage) {
    SDB_EpheRecord* r = sdb_ephe_Query(prn, kind, usage, 9);
    // Set before the checks, so the caller gets the record, or null, whatever the return code.
    if (found)
        *found = r;
    if (!r)
        return -1;
    // Tested before the rebuild, so `out` is left untouched on -1, -2 and -3.
    if (sdb_GetAlertRealtime(prn) == -1)
        return -2;
    SDB_SfWords sf[3];
    if (sdb_ephe_Decode(sf, r) == 0)
        return -3;
    sdb_ephe_Decode2(out, sf, r);
    out->prn = (int16_t)prn;
    // The estimates table has 33 entries, so a larger PRN must not be written to it.
    if (prn <= 32)
        g_db_epheEstimates[prn] = (uint32_t)UD_TM_data.current.epoch_ms;
    // Comes last on purpose of the contract: with -4 the form is already filled and the PRN's
    // estimate updated.
    if (out->ura > g_sdb_UraIndexMax)
        return -4;
    return 0;
}
