// Raw navigation bits: word parity, polarity, synchronisation on the
// preamble, subframe assembly, tail salvage and joins, and the 0x0203
// message handler.
#include <cstring>

#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_rawdata.h"
#include "sdb_sf.h"

RAWDATA_INTERFACE RAWDATA_interface;
// Shared by all the functions below: two pools of slots and, per PRN, a pointer to the slot it
// owns. Each received bit passes through db_rawdata_shift, db_rawdata_sync and db_rawdata_inject
// in that order, and assembled subframes leave through Inject.
RAW_Store raw;

const uint32_t db_parity_table[6] = {0x00EC7CD2u, 0x00763E69u, 0x00BB1F34u,
                                     0x005D8F9Au, 0x00AEC7CDu, 0x002DEA27u};

namespace {

constexpr uint32_t kData30 = 0x3FFFFFFFu;
// Bits 31 and 30 above each 30-bit word hold D29 and D30 of the word before it, which the GPS
// parity equations need.
constexpr uint32_t kPrevBits = 0xC0000000u;
// Last TOW count of a week: 604800 s / 6 s - 1.
constexpr uint32_t kTowMax = 100799u;
// A record carries 32 bits, 640 ms at 50 bit/s, so consecutive records fall inside this limit and
// a skipped one does not.
constexpr uint32_t kGapMs = 655u;

uint32_t Preamble(uint32_t word) { return (word >> 22) & 0xFFu; }
uint32_t TowCount(uint32_t how) { return (how >> 13) & 0x1FFFFu; }
uint16_t HowId(uint32_t how) { return (uint16_t)((how >> 8) & 7u); }

// Subframe id of the subframe whose HOW carries this TOW count.
uint16_t ImpliedId(uint32_t tow) {
    // Since 6 mod 5 is 1, the id simply cycles with the count: 1 gives 1, 5 gives 5, 6 gives 1.
    // Zero is the week rollover and needs its own case, because 6 * 0 - 6 would wrap as unsigned
    // and yield 1 instead of 5.
    return tow == 0 ? (uint16_t)5 : (uint16_t)(((6u * tow - 6u) % 5u) + 1u);
}

// Each table row masks the data bits that feed one parity bit, and the shifts fold them to a
// single XOR. Row 0 ends up in bit 5 (D25) and row 5 in bit 0 (D30), matching the low six bits of
// a received word.
uint32_t Parity6(uint32_t data) {
    uint32_t p = 0;
    for (int i = 0; i < 6; ++i) {
        uint32_t x = data & db_parity_table[i];
        x ^= x >> 16;
        x ^= x >> 8;
        x ^= x >> 4;
        x ^= x >> 2;
        x ^= x >> 1;
        p = (p << 1) | (x & 1u);
    }
    return p;
}

// Zeroing the slot also clears owner, which returns it to the pool; only kind survives. The signal
// minimum starts at its maximum so the first bit replaces it, and -1 marks the TOW and epochs as
// not yet known.
void ClearSubf(RAW_SubfSlot* s) {
    int32_t kind = s->kind;
    std::memset(s, 0, sizeof *s);
    s->kind = kind;
    s->lowest_signal = 0x7FFF;
    s->last_tow = -1;
    s->last_epoch = 0xFFFFFFFFu;
    s->prev_epoch = -1;
}

void ClearPartial(RAW_PartialSlot* p) {
    int32_t kind = p->kind;
    std::memset(p, 0, sizeof *p);
    p->kind = kind;
    p->lowest_signal = 0x7FFF;
}

void Inject(uint16_t prn, int32_t kind, uint16_t id, uint32_t flags, const uint32_t* words,
            int16_t signal, uint32_t epoch) {
    uint32_t w[10];
    std::memcpy(w, words, sizeof w);
    SDB_SF_input in;
    std::memset(&in, 0, sizeof in);
    // Slots of raw.subf have kind 1 and give control 3; partial slots have kind 0 and give 1.
    in.control = (uint16_t)(kind * 2 + 1);
    in.origin = (uint16_t)((db_getSvConfigValidity(prn) << 10) | (db_getSvConfigCodeModifier(prn) << 8) |
                           (db_getSvConfigCode(prn) << 5));
    in.prn = prn;
    in.sf_id = id;
    in.iod = 0xFFFF;
    in.fit_s = 0xFFFFFFFFu;
    in.age_s = 0xFFFFFFFFu;
    in.attribute = 0;
    in.word_flags = flags;
    // The words are a local copy, valid only during the SDB_Subframe call; changes made to them do
    // not reach the slot.
    in.words = w;
    in.signal = (uint16_t)signal;
    in.epoch = (int32_t)epoch;
    in.record = nullptr;
    (void)SDB_Subframe(&in);
}

void ReleaseBoth(uint16_t prn) {
    (void)db_rawdata_initSubf(prn);
    (void)db_rawdata_initPartial(prn);
}

// Tail salvage at synchronisation: the r words before the TLM as the last
// words of the previous subframe; an injection when they make a whole one.
void Salvage(RAW_SubfSlot* slot, RAW_PartialSlot* partial, uint16_t prn, int r, uint16_t prev_id) {
    uint32_t words[10] = {0};
    int count = 0;
    bool known = false;
    for (int j = 0; j < r; ++j) {
        const int pos = 10 - r + j;  // word pos + 1 of the previous subframe
        const uint32_t w = slot->reg[pos];
        uint32_t v = 0;
        uint16_t st = 7;
        if (known) {
            // The register holds bits as received, so under inverted polarity the previous D29 and
            // D30 must be inverted here; db_parity_and_fix inverts only the low 30 bits.
            int16_t pol = slot->polarity;
            v = pol ? w ^ kPrevBits : w;
            st = db_parity_and_fix(&pol, &v, 0);
        } else {
            // The four values of the previous D29, D30 upright, then the
            // four inverted.
            for (uint32_t t = 0; t < 8 && st != 0; ++t) {
                int16_t pol = t < 4 ? (int16_t)0 : (int16_t)-1;
                v = (w & kData30) | ((t & 3u) << 30);
                st = db_parity_and_fix(&pol, &v, 0);
            }
        }
        // A bad word discards the run collected so far, so count ends as the length of the
        // unbroken run that reaches word 10. The next word is again tried without trusting its
        // predecessor.
        if (st != 0) {
            count = 0;
            known = false;
            continue;
        }
        known = true;
        words[pos] = v;
        ++count;
    }
    // One word or none: the partial slot keeps what it held, so neither an
    // injection nor a join uses words that were not received.
    if (count <= 1)
        return;
    // Checked without flipping, every salvaged word has status 0.
    partial->r = (uint16_t)count;
    partial->flags = 0;
    partial->sf_id = prev_id;
    partial->lowest_signal = slot->lowest_signal;
    // Only the last count words are replaced; the earlier ones keep their old contents until Join
    // or the cases below fill them.
    for (int n = 10 - count; n < 10; ++n)
        partial->words[n] = words[n];
    const uint32_t pre = Preamble(partial->words[0]);
    bool inject = false;
    if (count == 10 && (pre == 0x8Bu || pre == 0x74u)) {
        inject = true;
    } else if (count == 9) {
        inject = true;
    } else if (count == 8) {
        // TLM and HOW are both missing, so a HOW is built with just the id in its field and a TOW
        // count of 0; id 3 gives 0x300.
        partial->words[1] = (uint32_t)prev_id << 8;
        inject = true;
    } else if (count >= 4 && count <= 7 && prev_id == 1) {
        // Words 4 to 6 of subframe 1 are largely reserved, so those not received are zeroed and
        // the tail counts as seven words. With count 5, words 4 and 5 are cleared, and Join can
        // run once the first three words arrive.
        for (int n = 3; n < 10 - count; ++n)
            partial->words[n] = 0;
        partial->r = 7;
    }
    if (inject) {
        Inject(prn, partial->kind, partial->sf_id, partial->flags, partial->words, partial->lowest_signal,
               slot->last_epoch);
        partial->r = 0;
    }
}

// Join of the held last words of a subframe with its first words one frame
// later.
void Join(RAW_SubfSlot* slot, RAW_PartialSlot* partial, uint16_t prn) {
    // Runs when word_count + r is 10, so the n newest register words are exactly the ones the held
    // tail lacks. They are checked from upright polarity with flipping allowed, independently of
    // slot->polarity.
    const int n = slot->word_count;
    int16_t pol = 0;
    uint32_t flags = partial->flags;
    bool ok = true;
    for (int k = 0; k < n; ++k) {
        uint32_t w = slot->reg[RAW_REG_WORDS - n + k];
        if (k == 0)
            w &= kData30;
        else if (pol)
            w ^= kPrevBits;
        const uint16_t st = db_parity_and_fix(&pol, &w, 1);
        if (st == 7) {
            ok = false;
            break;
        }
        partial->words[k] = w;
        // Replaces the three status bits of word k; the summary bit 30 is rebuilt after the loop.
        flags = (flags & ~(0x7u << (3 * k))) | ((uint32_t)st << (3 * k));
    }
    if (ok) {
        flags &= ~(1u << 30);
        if (flags & 0x3FFFFFFFu)
            flags |= 1u << 30;
        partial->flags = flags;
        // 1200 counts are two hours. Broadcast ephemerides normally change on such boundaries, and
        // the two halves are a frame apart, so a join near one could mix two data sets. Remainders
        // 1197 to 1199 and 0 to 3 are refused.
        const uint32_t m = TowCount(partial->words[1]) % 1200u;
        if (m >= 4 && m <= 1196 && Preamble(partial->words[0]) == 0x8Bu) {
            const int16_t sig =
                partial->lowest_signal < slot->lowest_signal ? partial->lowest_signal : slot->lowest_signal;
            Inject(prn, partial->kind, partial->sf_id, partial->flags, partial->words, sig, slot->last_epoch);
        }
    }
    // The tail is used up whether or not the join succeeded, so it is tried only once.
    partial->r = 0;
}

}  // namespace

// Returns 1 and stores the word with its data bits upright if parity holds; otherwise leaves it
// untouched. The previous D30 stays in bit 30, so a word already converted with that bit set must
// not be passed again: its data would be complemented a second time.
int db_eval_parity(uint32_t* word) {
    const uint32_t w = *word;
    const uint32_t d29 = (w >> 31) & 1u;
    const uint32_t d30 = (w >> 30) & 1u;
    uint32_t data = (w >> 6) & 0xFFFFFFu;
    if (d30)
        data ^= 0xFFFFFFu;
    uint32_t p = Parity6(data);
    // The previous D29 enters D25, D27 and D30 (41 = 101001 binary); the previous D30 enters D26,
    // D28 and D29 (22 = 010110).
    if (d29)
        p ^= 41u;
    if (d30)
        p ^= 22u;
    if (p != (w & 0x3Fu))
        return 0;
    *word = (w & 0xC000003Fu) | (data << 6);
    return 1;
}

// Returns 0 if the word passes at the current polarity, 1 if it passes only inverted, which also
// toggles *polarity, and 7 if it fails, leaving the word unchanged. Bits 31 and 30 are never
// inverted here; the caller must match them to the polarity.
uint16_t db_parity_and_fix(int16_t* polarity, uint32_t* word, int allow_flip) {
    uint32_t w = *word;
    if (*polarity)
        w ^= kData30;
    uint32_t v = w;
    if (db_eval_parity(&v)) {
        *word = v;
        return 0;
    }
    if (allow_flip) {
        v = w ^ kData30;
        if (db_eval_parity(&v)) {
            *polarity = *polarity ? 0 : -1;
            *word = v;
            return 1;
        }
    }
    return 7;
}

uint16_t db_parity(int16_t* polarity, uint32_t words[10], uint32_t* flags) {
    uint32_t f = 0;
    uint16_t st = 0;
    // Word 10 of a subframe ends in two zero bits, so the first word's previous bits are known to
    // be 0 at either polarity.
    words[0] &= kData30;
    for (int n = 0; n < 10; ++n) {
        st = db_parity_and_fix(polarity, &words[n], 1);
        // Three status bits per word. A flip at word 3 alone gives 1 << 6, plus bit 30 as the
        // summary; a failure leaves 7 in its field and no summary bit.
        f |= (uint32_t)st << (3 * n);
        if (st == 7)
            break;
        if (n < 9 && *polarity)
            words[n + 1] ^= kPrevBits;
    }
    if (st != 7 && f != 0)
        f |= 1u << 30;
    *flags = f;
    return st;
}

int db_rawdata_Init(void) {
    std::memset(&raw, 0, sizeof raw);
    for (auto& s : raw.subf) {
        // Must precede ClearSubf, which preserves kind. Partial slots keep the 0 from the memset.
        s.kind = 1;
        ClearSubf(&s);
    }
    for (auto& p : raw.partial)
        ClearPartial(&p);
    return 1;
}

int db_rawdata_initSubf(uint16_t prn) {
    if (prn < 1 || prn > 32)
        return 1;
    RAW_SubfSlot* s = raw.subfPtr[prn - 1];
    // Clearing the slot and dropping the pointer belong together: a pointer left behind would
    // refer to a slot another PRN may take.
    if (s)
        ClearSubf(s);
    raw.subfPtr[prn - 1] = nullptr;
    return 1;
}

int db_rawdata_initPartial(uint16_t prn) {
    if (prn < 1 || prn > 32)
        return 1;
    RAW_PartialSlot* p = raw.partialPtr[prn - 1];
    if (p)
        ClearPartial(p);
    raw.partialPtr[prn - 1] = nullptr;
    return 1;
}

RAW_SubfSlot* db_rawdata_allocateSubf(uint16_t set, uint16_t prn) {
    if (set != 0 || prn < 1 || prn > 32)
        return nullptr;
    // First free slot wins; with none free the result is null and the PRN is skipped until one is
    // released.
    for (auto& s : raw.subf) {
        if (s.owner == 0) {
            s.owner = prn;
            raw.subfPtr[prn - 1] = &s;
            return &s;
        }
    }
    return nullptr;
}

RAW_PartialSlot* db_rawdata_allocatePartial(uint16_t set, uint16_t prn) {
    if (set != 0 || prn < 1 || prn > 32)
        return nullptr;
    for (auto& p : raw.partial) {
        if (p.owner == 0) {
            p.owner = prn;
            raw.partialPtr[prn - 1] = &p;
            return &p;
        }
    }
    return nullptr;
}

RAW_SubfSlot* db_rawdata_getSubfPtr(uint16_t set, uint16_t prn) {
    if (set != 0 || prn < 1 || prn > 32)
        return nullptr;
    RAW_SubfSlot* s = raw.subfPtr[prn - 1];
    return s ? s : db_rawdata_allocateSubf(set, prn);
}

RAW_PartialSlot* db_rawdata_getPartialPtr(uint16_t set, uint16_t prn) {
    if (set != 0 || prn < 1 || prn > 32)
        return nullptr;
    RAW_PartialSlot* p = raw.partialPtr[prn - 1];
    return p ? p : db_rawdata_allocatePartial(set, prn);
}

int db_rawdata_getSync(uint16_t prn) {
    if (prn < 1 || prn > 32)
        return -1;
    const RAW_SubfSlot* s = raw.subfPtr[prn - 1];
    if (!s)
        return 0;
    // State 1 is set at synchronisation and each delivered subframe adds one, so 2 is reported
    // after two good subframes following it. Unlike db_rawdata_getSubfPtr, this allocates nothing.
    if (s->sync_state >= 3)
        return 2;
    return s->sync_state == 1 ? 1 : 0;
}

void db_rawdata_shift(RAW_SubfSlot* slot, uint32_t bit, int16_t signal) {
    uint32_t* r = slot->reg;
    // Ascending order matters: each word takes the top bit of the next one before that word is
    // shifted. The oldest bits fall out of reg[0].
    for (int i = 0; i < RAW_REG_WORDS - 1; ++i)
        r[i] = ((r[i] << 1) & kData30) | ((r[i + 1] >> 29) & 1u);
    r[RAW_REG_WORDS - 1] = ((r[RAW_REG_WORDS - 1] << 1) & kData30) | (bit & 1u);
    // Refreshes the copies of the previous D29 and D30 after every shift, as the mask above
    // removed them.
    for (int i = 1; i < RAW_REG_WORDS; ++i)
        r[i] |= (r[i - 1] & 3u) << 30;
    slot->bit_count++;
    if (signal < slot->lowest_signal)
        slot->lowest_signal = signal;
}

void db_rawdata_sync(RAW_SubfSlot* slot, RAW_PartialSlot* partial, uint16_t prn) {
    if (slot->sync_state != 0)
        return;
    // A candidate is a TLM followed by a HOW as the two newest words. The preamble 0x8B, or its
    // complement 0x74 on an inverted signal, also turns up in data, hence the parity, TOW range,
    // trailing zero and id checks that follow.
    const uint32_t tlm = slot->reg[RAW_REG_WORDS - 2];
    const uint32_t pre = Preamble(tlm);
    int16_t pol;
    if (pre == 0x8Bu)
        pol = 0;
    else if (pre == 0x74u)
        pol = -1;
    else
        return;
    slot->polarity = pol;
    uint32_t t = tlm & kData30;
    if (db_parity_and_fix(&slot->polarity, &t, 0) != 0)
        return;
    uint32_t how = slot->reg[RAW_REG_WORDS - 1];
    if (pol)
        how ^= kPrevBits;
    if (db_parity_and_fix(&slot->polarity, &how, 0) != 0)
        return;
    const uint32_t tow = TowCount(how);
    const uint16_t id = HowId(how);
    if (tow > kTowMax || (how & 3u) != 0 || id < 1 || id > 5 || id != ImpliedId(tow))
        return;
    const uint16_t prev_id = id == 1 ? (uint16_t)5 : (uint16_t)(id - 1);
    // The register spans twelve words, 360 bits, so a larger count says nothing more about what is
    // available. Minus the TLM and HOW this leaves at most ten older words; 250 bits give (250 -
    // 60) / 30 = 6.
    if (slot->bit_count > 360)
        slot->bit_count = 360;
    const int r = ((int)slot->bit_count - 60) / 30;
    if (r >= 0 && r <= 10)
        Salvage(slot, partial, prn, r, prev_id);
    slot->word_count = 2;
    slot->expected_id = id;
    // The TLM and HOW are already counted, so the next word completes 30 bits from now.
    slot->next_boundary = (int16_t)(slot->bit_count + 30);
    slot->sync_state = 1;
}

void db_rawdata_inject(RAW_SubfSlot* slot, RAW_PartialSlot* partial, uint16_t prn) {
    // Compared modulo 2^16: the bit count wraps after about 22 minutes.
    if ((uint16_t)slot->next_boundary != slot->bit_count)
        return;
    slot->word_count++;
    if (slot->word_count == 10) {
        uint32_t w[10];
        // Works on a copy because db_parity rewrites the words, while the register must keep the
        // received bits for later shifts.
        std::memcpy(w, &slot->reg[RAW_REG_WORDS - 10], sizeof w);
        uint32_t flags = 0;
        if (db_parity(&slot->polarity, w, &flags) == 7) {
            slot->sync_state = 0;
            slot->word_count = 0;
        } else {
            const uint32_t tow = TowCount(w[1]);
            int judgement = 0;
            if (Preamble(w[0]) != 0x8Bu)
                judgement = -3;
            else if (slot->expected_id != ImpliedId(tow))
                judgement = -4;
            else if (slot->last_tow == -1)
                judgement = 0;
            else if (slot->last_tow == (int32_t)kTowMax)
                judgement = tow == 0 ? 0 : -1;
            else if (tow != (uint32_t)slot->last_tow + 1u)
                judgement = -2;
            if (judgement < 0) {
                slot->sync_state = 0;
                slot->word_count = 0;
                slot->last_tow = -1;
                slot->last_epoch = 0xFFFFFFFFu;
                slot->prev_epoch = -1;
            } else {
                slot->last_tow = (int32_t)tow;
                Inject(prn, slot->kind, slot->expected_id, flags, w, slot->lowest_signal, slot->last_epoch);
                slot->lowest_signal = 0x7FFF;
                // Saturates, since wrapping to 0 would restart the preamble search.
                if (slot->sync_state < 0xFFFF)
                    slot->sync_state++;
            }
        }
        // Advances after a failure too. The word grid does not depend on sync_state, so the next
        // ten words are still tried at the old boundaries while db_rawdata_sync searches at every
        // bit.
        slot->expected_id = slot->expected_id >= 5 ? (uint16_t)1 : (uint16_t)(slot->expected_id + 1);
        // Only subframes 1 to 3, which carry the ephemeris, are joined. A tail of six words waits
        // until four words of the same subframe id have arrived in the next frame.
        slot->word_count = 0;
    } else if (slot->word_count < 10 && partial->r > 0 && partial->sf_id == slot->expected_id &&
               slot->word_count + partial->r == 10 && partial->sf_id >= 1 && partial->sf_id <= 3) {
        Join(slot, partial, prn);
    }
    slot->next_boundary = (int16_t)(uint16_t)(slot->next_boundary + 30);
    if (slot->word_count > 10) {
        slot->sync_state = 0;
        slot->word_count = 0;
    }
}

void db_rawdata_input_bit(RAW_SubfSlot* slot, RAW_PartialSlot* partial, uint32_t bit, uint16_t prn,
                          int16_t signal) {
    db_rawdata_shift(slot, bit, signal);
    db_rawdata_sync(slot, partial, prn);
    db_rawdata_inject(slot, partial, prn);
}

int db_rawdata_Handler(QbpMsg* msg) {
    if (!msg)
        return 0;
    const uint32_t total = qbp_total_words(msg);
    if (total <= RAW_W_COUNT)
        return 0;
    const uint16_t count = msg[RAW_W_COUNT];
    // An empty message resets all satellites.
    if (count == 0) {
        (void)db_rawdata_Init();
        return 0;
    }
    if (count > RAW_MAX_RECORDS)
        return 0;
    uint32_t present = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = RAW_W_RECORDS + RAW_REC_WORDS * i;
        // A truncated record ends the loop; its PRN and later ones count as absent below.
        if (at + RAW_REC_WORDS > total)
            break;
        const uint16_t prn = msg[at];
        if (prn < 1 || prn > 32)
            continue;
        // Marked before the reset test, so the final loop concerns only PRNs without a record.
        present |= 1u << (prn - 1);
        const uint16_t word1 = msg[at + 1];
        if ((word1 & RAW_F_RESET) || MP_QT_searchChannel(prn) == 255) {
            ReleaseBoth(prn);
            continue;
        }
        RAW_SubfSlot* slot = db_rawdata_getSubfPtr(0, prn);
        RAW_PartialSlot* partial = db_rawdata_getPartialPtr(0, prn);
        if (!slot || !partial)
            continue;
        const uint32_t epoch = qbp_get32(msg, at + 2);
        slot->prev_epoch = (int32_t)slot->last_epoch;
        const uint32_t prev = (uint32_t)slot->prev_epoch;
        // Unsigned differences in both directions accept a small step either way, even across the
        // wrap. From 1000, an epoch of 1640 passes; 1655 releases both slots and drops this
        // record's bits.
        if (slot->prev_epoch == -1 || epoch - prev < kGapMs || prev - epoch < kGapMs) {
            slot->last_epoch = epoch;
            const uint32_t bits = qbp_get32(msg, at + 4);
            const int16_t signal = (int16_t)(word1 & 0xFFu);
            // Bit 0 is the earliest received.
            for (int b = 0; b < 32; ++b)
                db_rawdata_input_bit(slot, partial, (bits >> b) & 1u, prn, signal);
        } else {
            ReleaseBoth(prn);
        }
    }
    // An absent PRN loses its slots only when it has no channel either; one still tracked keeps
    // its partial subframe.
    for (uint16_t prn = 1; prn <= 32; ++prn)
        if (!(present & (1u << (prn - 1))) && MP_QT_searchChannel(prn) == 255)
            ReleaseBoth(prn);
    return 0;
}
