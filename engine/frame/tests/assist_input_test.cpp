// Assistance input frames decoded into 0x0302 messages: golden words for
// navigation models and almanacs (subframes laid out independently at their
// IS-GPS-200 bit numbers), time, reference location, UTC, ionosphere,
// requests, extra configuration and protocol switch.
#include <cmath>

#include "assist_fixture.h"
#include "qposlib.h"

using namespace atest;

namespace {

// Builds a payload field by field, most significant bit first. The bit position b works on this
// object's own buf, so a copied Writer would still write into the first one; use it in place and
// take the result with bytes(). A payload must fit in 256 octets.
struct Writer {
    uint8_t buf[256] = {0};
    AGPS_BITS b;
    Writer() { AGPS_init(&b, buf, sizeof buf); }
    Writer& put(uint32_t v, int n) {
        AGPS_putData(&b, v, n);
        return *this;
    }
    // pos counts bits; a last octet only partly filled is included, its unused low bits being
    // zero.
    Bytes bytes() const { return Bytes(buf, buf + (b.pos + 7) / 8); }
};

// A double takes three message words, which is why neighbouring values below are three words
// apart.
double dbl(const Words& m, size_t w) { return QPOSLIB_DBL_qbp2dbl(m.data() + w); }

// Measurement request payload: type, content flags, then the time and the
// location fields when flagged.
struct Meas {
    // Bit 0 of content adds the time and bit 1 the location. The defaults are chosen for round
    // results: n = 2^22 is 45 degrees, m = -2^22 is -90 degrees, and u = 42949 is the largest
    // value that still fits 32 bits after scaling by 100000.
    uint32_t type = 1, content = 3, week = 1000, tow = 7560000, u = 42949, v = 0x55;
    uint32_t shape = 9, south = 1, n = 4194304, depth = 1, alt = 100;
    int32_t m = -4194304;
    uint32_t k1 = 27, k2 = 8, orient = 30, k3 = 27, conf = 68;
    // The first octet is present in every request, the time adds 56 bits and the location 112, so
    // a full payload has 1 + 7 + 14 = 22 octets. The negative m is sent as the low 24 bits of its
    // two's complement.
    Bytes payload() const {
        Writer w;
        w.put(type, 2).put(content, 3).put(0, 3);
        if (content & 1) w.put(week, 10).put(tow, 23).put(u, 16).put(v, 7);
        if (content & 2)
            w.put(shape, 4).put(0, 4).put(south, 1).put(n, 23).put((uint32_t)m, 24).put(depth, 1)
                .put(alt, 15).put(0, 1).put(k1, 7).put(0, 1).put(k2, 7).put(orient, 8).put(0, 1)
                .put(k3, 7).put(0, 1).put(conf, 7);
        return w.bytes();
    }
};

}  // namespace

// Sixteen satellites (a frame of 14 and one of 2, read back to back before
// the navigation side runs): every one of the 48 subframes arrives intact.
TEST_F(Assist, NavigationModelOfSixteenSatellitesDeliversAllSubframes) {
    for (const char* name : {"navmodel_v1", "navmodel_v2"}) {
        g_agReceived.clear();
        const GoldenCase& g = golden()[name];
        // Asserted rather than expected, since the loop below indexes 48 entries.
        ASSERT_EQ(g.words.size(), 48u);
        // The input holds both frames, hence two results. All 48 messages are queued before the
        // first is read, so a ring with fewer places would overwrite the earliest subframes.
        EXPECT_EQ(feed(g.in), (std::vector<int>{0, 0})) << name;
        ASSERT_EQ(g_agReceived.size(), 48u) << name;
        for (size_t i = 0; i < 48; ++i)
            EXPECT_EQ(g_agReceived[i], g.words[i]) << name << " subframe message " << i;
        int last = 0;
        // Bit 7 of word 25 marks the last message of a frame. With three subframes per satellite,
        // 14 satellites end at index 41 and the other 2 at index 47.
        for (auto& m : g_agReceived) last += (m[25] & 0x80) ? 1 : 0;
        EXPECT_EQ(last, 2);  // one per frame
        EXPECT_TRUE(g_agReceived[41][25] & 0x80);
        EXPECT_TRUE(g_agReceived[47][25] & 0x80);
        EXPECT_TRUE(written().empty());
    }
}

TEST_F(Assist, AlmanacBecomesSubframesFourAndFive) {
    for (const char* name : {"almanac_v1", "almanac_v2"}) {
        g_agReceived.clear();
        const GoldenCase& g = golden()[name];
        EXPECT_EQ(feed(g.in), std::vector<int>{0}) << name;
        // The counts must agree before the loop indexes both lists.
        ASSERT_EQ(g_agReceived.size(), g.words.size()) << name;
        for (size_t i = 0; i < g.words.size(); ++i)
            EXPECT_EQ(g_agReceived[i], g.words[i]) << name << " " << i;
    }
    // PRN 5: subframe 5 with SV id 5; PRN 27: subframe 4.
    auto& v1 = golden()["almanac_v1"].words;
    // Bits 8 to 10 of word 7 are the subframe number. Almanacs of PRN 1 to 24 belong in subframe
    // 5, those of 25 to 32 in subframe 4.
    EXPECT_EQ((v1[0][7] >> 8) & 7, 5);
    EXPECT_EQ((v1[1][7] >> 8) & 7, 4);
    // Shifting by 6 drops the parity and by 16 more the rest of the data, which leaves the data id
    // and the 6-bit SV id; the mask keeps the latter.
    EXPECT_EQ((qbp_get32(v1[0].data(), 8) >> 6) >> 16 & 0x3F, 5u);
}

TEST_F(Assist, PrnAboveThirtyTwoEndsTheFrameAfterEarlierSatellites) {
    // Two satellites, the second with PRN 40.
    Bytes p = golden()["navmodel_v1"].in;
    // Cuts off the first frame's 9 header octets. What follows the first satellite is left in, as
    // only that satellite is read.
    Bytes payload(p.begin() + 9, p.end() - 3);
    Writer w;
    AGPS_BITS r;
    AGPS_init(&r, payload.data(), (uint32_t)payload.size());
    AGPS_skip(&r, 4);
    // The satellite count is sent less one, so 1 announces two satellites.
    w.put(1, 4);
    const int satBits = 6 + 2 + 544;
    // Copied bit by bit because a satellite's 552 bits are far more than one read can return.
    for (int i = 0; i < satBits; ++i) w.put(AGPS_getData(&r, 1), 1);
    // PRN 40, sent less one like the count.
    w.put(39, 6).put(0, 2);
    for (int i = 0; i < 544; ++i) w.put(0, 1);
    EXPECT_EQ(feed(frame("#!GSMA", 16, w.bytes())), std::vector<int>{AGPS_RX_REFUSED});
    // The first satellite's three subframes have already gone out when the second one is refused.
    ASSERT_EQ(g_agReceived.size(), 3u);
    // Compares the first 24 words only; the last-of-frame mark in word 25 lies outside the
    // comparison.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Words(g_agReceived[i].begin(), g_agReceived[i].begin() + 24),
                  Words(golden()["navmodel_v1"].words[i].begin(),
                        golden()["navmodel_v1"].words[i].begin() + 24));
    EXPECT_EQ(written(), frame("#!GSMA", 0, {16, 7}));
}

TEST_F(Assist, MeasurementRequestSendsTimeLocationAndRequest) {
    Meas q;
    EXPECT_EQ(feed(frame("KAP200", 4, q.payload())), std::vector<int>{0});
    // The order is fixed: time, location, then the request itself.
    ASSERT_EQ(subids(), (std::vector<uint16_t>{0x20, 0x21, 0x50}));
    const Words& t = g_agReceived[0];
    EXPECT_EQ(t.size(), 14u);
    EXPECT_EQ(t[1], 0x2001);
    // The three low bits are all set because the uncertainty fits; prefix version 2 sits at bit 4
    // and the field v = 0x55 at bit 9.
    EXPECT_EQ(t[4], 0x7 | (2 << 4) | (0x55 << 9));
    EXPECT_EQ(t[5], 1000);
    EXPECT_EQ(qbp_get32(t.data(), 6), 42949u * 100000u);
    // The time of week counts in steps of 80 ms: 7560000 x 80 = 604800000 ms.
    EXPECT_EQ(qbp_get32(t.data(), 8), 604800000u);
    const Words& l = g_agReceived[1];
    EXPECT_EQ(l.size(), 32u);
    EXPECT_EQ(l[4], 2 * 8 + 4);
    // South makes it negative: 4194304 x 90 / 2^23 = 45. The longitude is -4194304 x 360 / 2^24 =
    // -90.
    EXPECT_EQ(dbl(l, 18), -45.0);
    EXPECT_EQ(dbl(l, 21), -90.0);
    // The depth flag turns the altitude of 100 negative.
    EXPECT_EQ((int16_t)l[24], -100);
    EXPECT_EQ(l[25], 42);                        // 45 x (1.025^27 - 1)
    EXPECT_EQ(qbp_get32(l.data(), 26), 121u);    // 10 x (1.1^27 - 1)
    EXPECT_EQ(qbp_get32(l.data(), 28), 11u);     // 10 x (1.1^8 - 1)
    // The orientation is sent in steps of two degrees, so 30 becomes 60.
    EXPECT_EQ(l[30], 60);
    EXPECT_EQ(l[31], 68);
    for (int w = 6; w < 15; ++w) EXPECT_EQ(l[w], 0);
    EXPECT_EQ(g_agReceived[2], (Words{0x0302, 0x2001, 2, 0x50, 2}));
}

TEST_F(Assist, MeasurementRequestEdges) {
    struct Case { const char* what; Meas q; std::vector<uint16_t> subs; int code; };
    // 42950 x 100000 = 4295000000 no longer fits 32 bits, so the uncertainty must be reported as
    // unknown.
    Meas noSync; noSync.u = 42950; noSync.tow = 7560001;
    // The type is judged last, so the time and location still go out before the refusal with code
    // 6.
    Meas type0; type0.type = 0;
    Meas type3; type3.type = 3; type3.content = 0;
    // The time precedes the location in the payload and is delivered before the shape is found
    // wrong.
    Meas shape3; shape3.shape = 3;
    // Positive signs, no time, and the largest positive 24-bit longitude, just short of 180
    // degrees.
    Meas north; north.south = 0; north.depth = 0; north.content = 2; north.m = 8388607;
    std::vector<Case> cases = {
        {"uncertainty 42950", noSync, {0x20, 0x21, 0x50}, 0},
        {"type 0", type0, {0x20, 0x21}, 6},
        {"type 3 alone", type3, {}, 6},
        {"shape 3", shape3, {0x20}, 5},
        {"location only", north, {0x21, 0x50}, 0},
    };
    for (auto& c : cases) {
        g_agReceived.clear();
        feed(frame("#!GSMA", 4, c.q.payload()));
        EXPECT_EQ(subids(), c.subs) << c.what;
        Bytes ack = written();
        if (c.code)
            EXPECT_EQ(ack, frame("#!GSMA", 0, {4, (uint8_t)c.code})) << c.what;
        else
            EXPECT_TRUE(ack.empty()) << c.what;
    }
    // The first case's time message: all ones, bit 0 and bit 2 clear.
    cases.clear();
    g_agReceived.clear();
    feed(frame("#!GSMA", 4, noSync.payload()));
    EXPECT_EQ(qbp_get32(g_agReceived[0].data(), 6), 0xFFFFFFFFu);
    EXPECT_EQ(g_agReceived[0][4] & 0x7, 0x2);
    // One step more than the default: 7560001 x 80.
    EXPECT_EQ(qbp_get32(g_agReceived[0].data(), 8), 604800080u);
    g_agReceived.clear();
    feed(frame("#!GSMA", 4, north.payload()));
    // Without a time field the location is the first message.
    EXPECT_EQ(dbl(g_agReceived[0], 18), 45.0);
    EXPECT_NEAR(dbl(g_agReceived[0], 21), 180.0 - 360.0 / 16777216.0, 1e-6);
    EXPECT_EQ((int16_t)g_agReceived[0][24], 100);
}

TEST_F(Assist, UtcAndIonosphereShareTheirRing) {
    // Twelve octets, one short: dtLSF is missing, so this first round is refused.
    Bytes utc = {0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x00, 0x10, 0x90, 0x2C, 0xEE, 0x8C, 0xFF};
    Bytes iono = {0x0B, 0xF8, 0x01, 0xFF, 0x7F, 0x80, 0x02, 0xFE};
    Bytes in = frame("#!GSMA", 11, utc);
    Bytes b = frame("KAP200", 17, iono);
    in.insert(in.end(), b.begin(), b.end());
    EXPECT_EQ(feed(in), (std::vector<int>{AGPS_RX_REFUSED, 0}));  // UTC payload one byte short
    g_agReceived.clear();
    // Discards the acknowledge of the refused frame so that it cannot be mistaken for a later one.
    written();
    utc.push_back(0xEC);  // dtLSF -20
    in = frame("#!GSMA", 11, utc);
    in.insert(in.end(), b.begin(), b.end());
    EXPECT_EQ(feed(in), (std::vector<int>{0, 0}));
    ASSERT_EQ(g_agReceived.size(), 2u);
    const Words& u = g_agReceived[0];
    EXPECT_EQ(u.size(), 44u);
    EXPECT_EQ(u[3], 0x11);
    EXPECT_EQ(u[4], 1 * 8 + 2);
    EXPECT_EQ(u[8], 144);
    // 0xEE is read as a signed octet, as are the day number 0xFF = -1 and dtLSF 0xEC = -20 below.
    EXPECT_EQ((int16_t)u[9], -18);
    EXPECT_EQ(u[10], 44);
    EXPECT_EQ(u[11], 140);
    EXPECT_EQ((int16_t)u[12], -1);
    EXPECT_EQ((int16_t)u[13], -20);
    // A0 is scaled by 2^-30 and A1 by 2^-50, with raw values 16 and -16.
    EXPECT_EQ(dbl(u, 14), std::ldexp(16.0, -30));
    EXPECT_EQ(dbl(u, 17), std::ldexp(-16.0, -50));
    // The ionosphere half must be zero here, and the UTC half in the other message, even though
    // both come from the same reused ring.
    for (int w = 20; w < 44; ++w) EXPECT_EQ(u[w], 0) << w;
    const Words& io = g_agReceived[1];
    EXPECT_EQ(io[4], 2 * 8 + 4);
    for (int w = 5; w < 20; ++w) EXPECT_EQ(io[w], 0) << w;
    // Each signed octet times its own scale, for example 0xF8 = -8 times 2^-27 and 0x80 = -128
    // times 2^14.
    const double want[8] = {std::ldexp(11.0, -30), std::ldexp(-8.0, -27), std::ldexp(1.0, -24),
                            std::ldexp(-1.0, -24), 127.0 * 2048, -128.0 * 16384, 2.0 * 65536,
                            -2.0 * 65536};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dbl(io, 20 + 3 * (size_t)i), want[i]) << i;
    // The refused UTC frame took no place: one ionosphere message in the first round and two
    // messages in the second make three, and 3 modulo 2 is 1.
    EXPECT_EQ(ctx()->utcIdx, 1);  // three messages in a ring of two
}

TEST_F(Assist, RequestsExtraConfigurationAndProtocolSwitch) {
    Bytes in = frame("#!GSMA", 13, {});
    for (const Bytes& f : {frame("KAP200", 10, {}),
                           frame("KAP200", 12, {0xDC, 0x9B, 0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF})})
        in.insert(in.end(), f.begin(), f.end());
    EXPECT_EQ(feed(in), (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(g_agReceived.size(), 3u);
    EXPECT_EQ(g_agReceived[0], (Words{0x0302, 0x2001, 9, 0x40, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g_agReceived[1], (Words{0x0302, 0x2001, 9, 0x41, 2, 0, 0, 0, 0, 0, 0, 0}));
    Words x(25, 0);
    // The low 13 bits of 0xDC9B are 0x1C9B = 7323. The next three payload words follow unchanged,
    // then the prefix version 2; the remaining words stay zero up to the length of 22.
    Words head = {0x0302, 0x2001, 22, 0x43, 7323, 5, 0x1234, 0xABCD, 0xFFFF, 2};
    std::copy(head.begin(), head.end(), x.begin());
    EXPECT_EQ(g_agReceived[2], x);

    struct { const char* prefix; uint8_t s; bool ok; } sw[] = {
        {"#!GSMA", 0x52, true}, {"#!GSMA", 0x25, false}, {"#!GSMA", 0xA2, true},
        {"#!GSMA", 0xB0, false}, {"KAP200", 0x44, true}, {"KAP200", 0x14, false},
        {"KAP200", 0x00, true}, {"KAP200", 0x41, false}};
    for (auto& c : sw) {
        g_agReceived.clear();
        feed(frame(c.prefix, 20, {c.s}));
        Bytes ack = written();
        if (c.ok) {
            ASSERT_EQ(g_agReceived.size(), 1u) << (int)c.s;
            // The version comes from the prefix; the switch octet itself is passed on unchanged in
            // word 4.
            uint16_t v = c.prefix[0] == 'K' ? 2 : 1;
            EXPECT_EQ(g_agReceived[0], (Words{0x0302, 0x2001, 9, 0x42, c.s, 4, v, 0, 0, 0, 0, 0}));
            EXPECT_TRUE(ack.empty());
        } else {
            EXPECT_TRUE(g_agReceived.empty()) << (int)c.s;
            EXPECT_EQ(ack, frame(c.prefix[0] == 'K' ? "#!GSMA" : "#!GSMA", 0, {20, 8}));
        }
    }
}
