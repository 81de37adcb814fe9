// Raw navigation bits to subframes: streams of encoded subframes (a real
// broadcast ephemeris and filler pages) sent as 0x0203 messages with
// either polarity, bit errors, a polarity slip, a lost bit and any start
// offset; every subframe handed to the intake is compared with the
// encoder's words. The intake, the tracker channel search and the
// satellite configuration are stand-ins defined here.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "navbits_encode.h"
#include "navmsg_encode.h"
#include "rinex_nav.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_rawdata.h"
#include "sdb_sf.h"

namespace {

struct Injected {
    SDB_SF_input in;
    std::array<uint32_t, 10> words;
};
std::vector<Injected> g_injected;
uint32_t g_tracked = 0xFFFFFFFFu;

}  // namespace

// Linked with --wrap: the assembly's calls of these entries land here.
extern "C" {
int16_t __wrap__Z12SDB_SubframeP12SDB_SF_INPUT(SDB_SF_input* in) {
    Injected x;
    x.in = *in;
    for (int k = 0; k < 10; ++k)
        x.words[k] = in->words[k];
    x.in.words = nullptr;
    g_injected.push_back(x);
    return 0;
}
uint16_t __wrap__Z19MP_QT_searchChannelt(uint16_t prn) {
    return (prn >= 1 && prn <= 32 && (g_tracked & (1u << (prn - 1)))) ? (uint16_t)(prn % 16) : (uint16_t)255;
}
uint16_t __wrap__Z18db_getSvConfigCodet(uint16_t) { return 5; }
uint16_t __wrap__Z26db_getSvConfigCodeModifiert(uint16_t) { return 2; }
uint16_t __wrap__Z22db_getSvConfigValidityt(uint16_t) { return 0x2A; }
}

namespace {

using Words = std::array<uint32_t, 10>;
const uint16_t kOrigin = (0x2A << 10) | (2 << 8) | (5 << 5);
const uint32_t kEpoch0 = 5000000;
const int kSignal = 41;

vr_gnss::NavEphParams Ephemeris() {
    static vr_gnss::NavEphParams p;
    static bool have = false;
    if (!have) {
        vr_gnss::RinexNavFile nav;
        std::string why;
        EXPECT_TRUE(vr_gnss::ReadRinexNav(std::string(VR_SHARED_DIR) + "/data/gnss/brdc1820.10n", &nav, &why))
            << why;
        EXPECT_FALSE(nav.eph.empty());
        if (!nav.eph.empty())
            p = vr_gnss::ParamsFromRinex(nav.eph[0]);
        have = true;
    }
    return p;
}

// Consecutive subframes from `t0` (s of week, a frame start); subframes 4
// and 5 are filler pages (reserved page id, pseudo-random data).
std::vector<Words> Subframes(uint32_t t0, int n) {
    const vr_gnss::NavEphParams p = Ephemeris();
    std::vector<Words> out;
    uint32_t lcg = 12345;
    for (int k = 0; k < n; ++k) {
        const uint32_t t = (t0 + 6u * (uint32_t)k) % 604800u;
        const int id = (int)((t / 6u) % 5u) + 1;
        const uint32_t tow = vr_gnss::TowCountForStart(t);
        Words w{};
        if (id <= 3) {
            vr_gnss::EncodeSubframeWords(p, id, tow, w.data());
        } else {
            uint32_t d[10];
            d[0] = 0x8Bu << 16;
            d[1] = (tow << 7) | ((uint32_t)id << 2);
            for (int j = 2; j < 10; ++j) {
                lcg = lcg * 1103515245u + 12345u;
                d[j] = (lcg >> 4) & 0xFFFFFFu;
            }
            d[2] = (1u << 22) | (57u << 16) | (d[2] & 0xFFFFu);
            vr_gnss::WordsFromData(d, w.data());
        }
        out.push_back(w);
    }
    return out;
}

std::vector<uint8_t> Bits(const std::vector<Words>& sfs) {
    std::vector<uint32_t> all;
    for (const Words& w : sfs)
        all.insert(all.end(), w.begin(), w.end());
    return vr_gnss::NavBitsFromWords(all.data(), all.size());
}

void Send(const std::vector<vr_gnss::RawBitsRecord>& recs) {
    std::vector<uint16_t> m = vr_gnss::BuildRawBitsMsg(recs);
    db_rawdata_Handler(m.data());
}

void Feed(const std::vector<uint8_t>& bits, int prn = 7, uint32_t epoch0 = kEpoch0) {
    for (const auto& r : vr_gnss::RawRecordsFromBits(prn, kSignal, epoch0, bits))
        Send({r});
}

class SdbRaw : public ::testing::Test {
  protected:
    void SetUp() override {
        g_injected.clear();
        g_tracked = 0xFFFFFFFFu;
        std::memset(&RAWDATA_interface, 0, sizeof RAWDATA_interface);
        RAWDATA_activate();
        ASSERT_EQ(RAWDATA_interface.rawdata_init(), 1);
    }
};

// How an expected subframe is formed from the encoder's subframe `sf`.
enum Form {
    kWhole,       // all ten words
    kNoWord1,     // nine salvaged words; word 1 as the fresh partial slot holds it (0)
    kNoWord1How,  // eight salvaged words; word 2 a HOW with only the id
    kZero456,     // subframe 1 joined three words in: words 4 to 6 zeroed
};

struct Expect {
    int sf;         // encoder subframe
    uint16_t control;
    Form form;
    int at_sf, at_word;  // the word whose last bit completes it
    uint32_t flags;
};

struct StreamCase {
    const char* name;
    uint32_t t0;
    int subframes;
    vr_gnss::NavBitsChannel channel;
    std::vector<Expect> expect;
    int whole_from;  // and every subframe from here on whole, in order
};

Expect W(int sf, uint32_t flags = 0) { return {sf, 3, kWhole, sf, 10, flags}; }

size_t BitAt(int sf, int word) { return (size_t)sf * 300 + (size_t)word * 30 - 1; }

vr_gnss::NavBitsChannel Ch(size_t start = 0) {
    vr_gnss::NavBitsChannel c;
    c.start = start;
    return c;
}

std::vector<StreamCase> StreamCases() {
    std::vector<StreamCase> v;
    const uint32_t t0 = 345630;  // a frame start; joins far from a two-hour boundary
    v.push_back({"upright from a subframe start", t0, 12, Ch(), {}, 0});
    {
        auto c = Ch();
        c.inverted = true;
        v.push_back({"inverted polarity", t0, 12, c, {}, 0});
    }
    v.push_back({"nine words salvaged and injected", t0, 12, Ch(30), {{0, 1, kNoWord1, 1, 2, 0}}, 1});
    v.push_back({"eight words salvaged and injected", t0, 12, Ch(60), {{0, 1, kNoWord1How, 1, 2, 0}}, 1});
    {
        auto c = Ch(160);
        c.inverted = true;
        // The join finds the inverted first word: status 1.
        v.push_back({"subframe 1 tail joined three words into the next frame", t0, 12, c,
                     {W(1), W(2), W(3), W(4), {5, 1, kZero456, 5, 3, 1u | (1u << 30)}}, 5});
    }
    v.push_back({"subframe 2 tail joined six words into the next frame", t0, 12, Ch(460),
                 {W(2), W(3), W(4), W(5), {6, 1, kWhole, 6, 6, 0}}, 6});
    // The joined subframe's TOW count is 1 more than a multiple of 1200.
    v.push_back({"join across a two-hour boundary refused", t0 - 60, 12, Ch(160), {}, 1});
    {
        auto c = Ch();
        c.errors = {BitAt(3, 4) + 25};  // D25 of word 5 of subframe 4
        v.push_back({"parity error: the subframe is lost, the next salvaged at resynchronisation", t0, 12, c,
                     {W(0), W(1), W(2), {4, 1, kWhole, 5, 2, 0}}, 5});
    }
    {
        auto c = Ch();
        c.invert_from = BitAt(2, 3) + 1;  // from word 4 of subframe 3 on
        v.push_back({"polarity slip: the word passes inverted, status 1", t0, 12, c,
                     {W(0), W(1), W(2, (1u << 9) | (1u << 30))}, 3});
    }
    {
        auto c = Ch(300);
        c.inverted = true;
        c.dropped = {BitAt(2, 6) - 22};  // a bit of word 6 of subframe 3
        // The next subframe breaks the TOW count and is salvaged at the
        // following synchronisation.
        v.push_back({"lost bit: resynchronisation at another bit", t0, 14, c,
                     {W(1), {3, 1, kWhole, 4, 2, 0}}, 4});
    }
    {
        auto c = Ch(30);
        for (int w = 2; w <= 9; ++w)
            c.errors.push_back(BitAt(0, w) - 5);  // D25 of words 2 to 9
        v.push_back({"one salvaged word is neither injected nor kept", t0, 12, c, {}, 1});
    }
    v.push_back({"end of the week: TOW count 100799 then 0", 604740, 12, Ch(), {}, 0});
    v.push_back({"long stream: the bit count passes 2^15 and 2^16", t0, 230, Ch(), {}, 0});
    return v;
}

size_t Received(const vr_gnss::NavBitsChannel& c, size_t bit) {
    size_t n = bit - c.start;
    for (size_t d : c.dropped)
        if (d >= c.start && d < bit)
            --n;
    return n;
}

TEST_F(SdbRaw, StreamsToSubframes) {
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::vector<Words> sfs = Subframes(c.t0, c.subframes);
        const std::vector<uint8_t> bits = vr_gnss::ApplyNavBitsChannel(Bits(sfs), c.channel);
        Feed(bits);
        std::vector<Expect> want = c.expect;
        for (int k = c.whole_from; k < c.subframes; ++k)
            if (Received(c.channel, BitAt(k, 10)) < bits.size() / 32 * 32)
                want.push_back(W(k));
        ASSERT_EQ(g_injected.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            const Expect& e = want[i];
            const Injected& got = g_injected[i];
            Words w = sfs[(size_t)e.sf];
            if (e.form == kNoWord1 || e.form == kNoWord1How)
                w[0] = 0;
            if (e.form == kNoWord1How)
                w[1] = (uint32_t)((sfs[(size_t)e.sf][1] >> 8) & 7u) << 8;
            if (e.form == kZero456)
                w[3] = w[4] = w[5] = 0;
            // Data bits of every word; a salvaged word that starts a run
            // of an inverted stream is taken upright, its parity bits
            // complemented, so the parity bits are compared for assembled
            // and joined subframes.
            const uint32_t mask = e.form == kWhole && e.at_word >= 3 ? 0x3FFFFFFFu : 0x3FFFFFC0u;
            for (int k = 0; k < 10; ++k)
                EXPECT_EQ(got.words[k] & mask, w[k] & mask) << "word " << k + 1;
            EXPECT_EQ(got.in.sf_id, (w[1] >> 8) & 7u);
            EXPECT_EQ(got.in.prn, 7);
            EXPECT_EQ(got.in.control, e.control);
            EXPECT_EQ(got.in.origin, kOrigin);
            EXPECT_EQ(got.in.word_flags, e.flags);
            EXPECT_EQ(got.in.signal, kSignal);
            EXPECT_EQ(got.in.iod, 0xFFFF);
            EXPECT_EQ(got.in.fit_s, 0xFFFFFFFFu);
            EXPECT_EQ(got.in.age_s, 0xFFFFFFFFu);
            EXPECT_EQ(got.in.attribute, 0);
            EXPECT_EQ(got.in.record, nullptr);
            const size_t at = Received(c.channel, BitAt(e.at_sf, e.at_word));
            EXPECT_EQ(got.in.epoch, (int32_t)(kEpoch0 + 640u * (uint32_t)(at / 32)));
        }
    }
}

// Synchronisation state: 1 right after synchronisation, 0 after the first
// injected subframe, 2 from the second on; -1 outside PRN 1 to 32.
TEST_F(SdbRaw, SyncStateCountsInjections) {
    const std::vector<uint8_t> bits = Bits(Subframes(345630, 3));
    const auto recs = vr_gnss::RawRecordsFromBits(9, kSignal, kEpoch0, bits);
    std::vector<int> seen;
    for (const auto& r : recs) {
        Send({r});
        const int s = RAWDATA_interface.get_sync(9);
        if (seen.empty() || seen.back() != s)
            seen.push_back(s);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 0, 2}));
    EXPECT_EQ(g_injected.size(), 2u);
    EXPECT_EQ(db_rawdata_getSync(0), -1);
    EXPECT_EQ(db_rawdata_getSync(33), -1);
    EXPECT_EQ(db_rawdata_getSync(8), 0);
}

// What releases a satellite's assembly, and messages that are ignored.
TEST_F(SdbRaw, HandlerReleasesAndIgnores) {
    const std::vector<uint8_t> bits = Bits(Subframes(345630, 2));
    const auto recs = vr_gnss::RawRecordsFromBits(4, kSignal, kEpoch0, bits);
    struct Case {
        const char* name;
        std::vector<uint16_t> msg;
        uint32_t tracked;
        bool released;
    };
    auto after = [&](uint32_t ms, bool reset) {
        auto r = recs[3];
        r.epoch = recs[2].epoch + ms;
        r.reset = reset;
        return vr_gnss::BuildRawBitsMsg({r});
    };
    vr_gnss::RawBitsRecord other = recs[3];
    other.prn = 5;
    std::vector<uint16_t> shortMsg = vr_gnss::BuildRawBitsMsg({recs[3]});
    shortMsg[3] = 2;  // claims a second record it does not hold
    const Case cases[] = {
        {"next group 640 ms later", after(640, false), 0xFFFFFFFFu, false},
        {"next group 654 ms later", after(654, false), 0xFFFFFFFFu, false},
        {"next group 655 ms later", after(655, false), 0xFFFFFFFFu, true},
        {"next group 700 ms later", after(700, false), 0xFFFFFFFFu, true},
        {"reset bit", after(640, true), 0xFFFFFFFFu, true},
        {"satellite left the tracker", after(640, false), ~(1u << 3), true},
        {"absent from the message and from the tracker", vr_gnss::BuildRawBitsMsg({other}), ~(1u << 3), true},
        {"absent from the message, still tracked", vr_gnss::BuildRawBitsMsg({other}), 0xFFFFFFFFu, false},
        {"record count 0", vr_gnss::BuildRawBitsCountMsg(0), 0xFFFFFFFFu, true},
        {"record count 32: ignored", vr_gnss::BuildRawBitsCountMsg(32), 0u, false},
        {"count beyond the message", shortMsg, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (int k = 0; k < 3; ++k)
            Send({recs[(size_t)k]});
        const RAW_SubfSlot* slot = raw.subfPtr[3];
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(slot->bit_count, 96);
        g_tracked = c.tracked;
        std::vector<uint16_t> m = c.msg;
        db_rawdata_Handler(m.data());
        if (c.released) {
            EXPECT_EQ(raw.subfPtr[3], nullptr);
            EXPECT_EQ(raw.partialPtr[3], nullptr);
            EXPECT_EQ(slot->owner, 0);
            EXPECT_EQ(slot->kind, 1);
            EXPECT_EQ(slot->last_epoch, 0xFFFFFFFFu);
        } else {
            ASSERT_EQ(raw.subfPtr[3], slot);
            EXPECT_EQ(slot->owner, 4);
        }
    }
}

// Sixteen satellites hold every slot; a seventeenth gets none until one is
// released. Two satellites in the same messages are assembled apart.
TEST_F(SdbRaw, SlotsAndSeveralSatellitesPerMessage) {
    const std::vector<uint8_t> bits = Bits(Subframes(345630, 3));
    std::vector<vr_gnss::RawBitsRecord> first;
    for (int prn = 1; prn <= 17; ++prn)
        first.push_back(vr_gnss::RawRecordsFromBits(prn, kSignal, kEpoch0, bits)[0]);
    Send(std::vector<vr_gnss::RawBitsRecord>(first.begin(), first.begin() + 17));
    for (int prn = 1; prn <= 16; ++prn)
        EXPECT_NE(raw.subfPtr[prn - 1], nullptr) << prn;
    EXPECT_EQ(raw.subfPtr[16], nullptr);
    g_tracked = ~1u;
    Send({first[16]});  // skipped, then PRN 1 released
    EXPECT_EQ(raw.subfPtr[0], nullptr);
    EXPECT_EQ(raw.subfPtr[16], nullptr);
    Send({first[16]});
    ASSERT_NE(raw.subfPtr[16], nullptr);
    EXPECT_EQ(raw.subfPtr[16]->bit_count, 32);

    SetUp();
    vr_gnss::NavBitsChannel inv;
    inv.inverted = true;
    const auto a = vr_gnss::RawRecordsFromBits(3, kSignal, kEpoch0, bits);
    const auto b = vr_gnss::RawRecordsFromBits(30, kSignal, kEpoch0, vr_gnss::ApplyNavBitsChannel(bits, inv));
    for (size_t k = 0; k < a.size(); ++k)
        Send({a[k], b[k]});
    ASSERT_EQ(g_injected.size(), 4u);
    const std::vector<Words> sfs = Subframes(345630, 3);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_injected[i].in.prn, i % 2 ? 30 : 3);
        for (int k = 0; k < 10; ++k)
            EXPECT_EQ(g_injected[i].words[k] & 0x3FFFFFFFu, sfs[i / 2][k]);
    }
}

// Word parity against the encoder's parity for every value of the previous
// D29, D30: a received word passes with its data bits upright, and fails
// with any one bit changed.
TEST_F(SdbRaw, WordParityAgreesWithTheEncoder) {
    uint32_t lcg = 99;
    for (int n = 0; n < 400; ++n) {
        lcg = lcg * 1103515245u + 12345u;
        const uint32_t data = (lcg >> 5) & 0xFFFFFFu;
        const unsigned d29 = (unsigned)n & 1u, d30 = ((unsigned)n >> 1) & 1u;
        const uint32_t parity = vr_gnss::NavParity(data, d29, d30);
        const uint32_t tx = ((d30 ? data ^ 0xFFFFFFu : data) << 6) | parity;
        uint32_t w = ((uint32_t)d29 << 31) | ((uint32_t)d30 << 30) | tx;
        ASSERT_EQ(db_eval_parity(&w), 1) << n;
        EXPECT_EQ(w & 0x3FFFFFFFu, (data << 6) | parity);
        for (int b = 0; b < 30; ++b) {
            uint32_t bad = (((uint32_t)d29 << 31) | ((uint32_t)d30 << 30) | tx) ^ (1u << b);
            EXPECT_EQ(db_eval_parity(&bad), 0) << n << " bit " << b;
        }
        int16_t pol = 0;
        uint32_t inv = (((uint32_t)d29 << 31) | ((uint32_t)d30 << 30) | tx) ^ 0x3FFFFFFFu;
        EXPECT_EQ(db_parity_and_fix(&pol, &inv, 0), 7);
        EXPECT_EQ(db_parity_and_fix(&pol, &inv, 1), 1);
        EXPECT_EQ(pol, -1);
        EXPECT_EQ(inv & 0x3FFFFFFFu, (data << 6) | parity);
    }
}

}  // namespace
