// Polling vendor element: golden bytes computed outside this code (python3
// hmac/hashlib and the cryptography package's AES-ECB from the element
// layout), round trips between two radios, refusal codes of malformed and
// forged elements, and the deauthentication check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vph_rec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The three addresses differ in the last byte alone, so a test that tells two of them apart shows
// that this byte counts.
const uint8_t kA[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
const uint8_t kB[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x02};
const uint8_t kC[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x03};

// Takes two digits at a time, so "dd1a" gives 0xdd, 0x1a. An odd last digit is dropped, and
// std::stoul throws on a pair that does not start with a hex digit.
Bytes hex(const std::string& s)
{
    Bytes v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Returns the element cut to the length the builder reports. A null rx stands for the broadcast
// receiver.
Bytes insert(const uint8_t* tx, const uint8_t* rx, poll_ie& ie)
{
    Bytes buf(200, 0);
    uint8_t* cur = buf.data();
    uint32_t n = vorn_poll_host_proto_insert_ie(tx, rx, &ie, &cur);
    // The builder reports its length twice, as the return value and as the distance it moved the
    // cursor; callers that chain elements need both to agree.
    EXPECT_EQ(cur - buf.data(), static_cast<long>(n));
    buf.resize(n);
    return buf;
}

// Everything not set here is zero, so the golden bytes do not depend on leftover stack contents
// and each test sets only the fields it is about.
poll_ie blank(uint8_t kind, const uint8_t* sender)
{
    poll_ie ie;
    std::memset(&ie, 0, sizeof ie);
    ie.kind = kind;
    std::memcpy(ie.sender, sender, 6);
    return ie;
}

int parse(const uint8_t* tx, const uint8_t* rx, poll_ie& out, const Bytes& e)
{
    // an exact-size copy: a read past the element is seen by the sanitizers
    Bytes copy(e);
    return vorn_poll_host_proto_parse_ie(tx, rx, &out, copy.data(), static_cast<uint32_t>(copy.size()));
}

TEST(PollElement, GoldenBytes)
{
    poll_ie ie = blank(POLL_IE_PROBE_REQ, kA);
    // With a null cursor the call only returns the size: 12 bytes in front plus one 16-byte cipher
    // block, 28.
    EXPECT_EQ(vorn_poll_host_proto_insert_ie(kA, kB, &ie, nullptr), 28u);
    Bytes probe = insert(kA, kB, ie);
    EXPECT_EQ(probe, hex("dd1a025650ffffff02040010efb31375fba0c01b06d55cae03651fcc"));
    // The length byte leaves out itself and the id byte: 28 - 2 = 26, the 0x1a in the golden
    // bytes.
    EXPECT_EQ(probe[1], 26);

    ie = blank(POLL_IE_BEACON, kA);
    const uint8_t radio[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x00};
    std::memcpy(ie.radio_addr, radio, 6);
    ie.caps = 0x41;
    ie.noack = 1;
    ie.hostname_len = 4;
    std::memcpy(ie.hostname, "ap-1", 4);
    ie.ssid_len = 5;
    std::memcpy(ie.ssid, "linkA", 5);
    // The payload is 8 + 6 + 8 fixed bytes, then 2 + 4 for the hostname and 2 + 5 for the SSID, 35
    // in all. Padding makes it 48 (0x0030), and the length byte is 10 + 48 = 58 (0x3a).
    EXPECT_EQ(insert(kA, nullptr, ie),
              hex("dd3a025650ffffff020100305f0c62367f07d734dd4838261d1c02ba1d179f2b5afdcbe673c05b93f0"
                  "4247717309cd1feebf0a1c202e3990de85e6f9"));
}

TEST(PollElement, BuiltByOneRadioReadByAnother)
{
    poll_ie req = blank(POLL_IE_ASSOC_REQ, kA);
    req.dev_a = 7;
    req.dev_b = 9;
    req.word = 0x72;
    req.hostname_len = 3;
    std::memcpy(req.hostname, "sta", 3);
    req.ssid_len = 6;
    std::memcpy(req.ssid, "ptmp-1", 6);
    req.tail_word = 0xcafe0001;
    req.rssi[0] = 40;
    req.rssi[1] = 42;
    Bytes e = insert(kA, kB, req);
    poll_ie got;
    ASSERT_EQ(parse(kA, kB, got, e), 0);
    // The request left version and content at 0, so the 2 and the 8 read here were put in by the
    // builder.
    EXPECT_EQ(got.version, 2);
    EXPECT_EQ(got.content, 8);
    EXPECT_EQ(got.kind, POLL_IE_ASSOC_REQ);
    EXPECT_EQ(0, std::memcmp(got.sender, kA, 6));
    EXPECT_EQ(got.dev_a, 7);
    EXPECT_EQ(got.dev_b, 9);
    EXPECT_EQ(got.word, 0x72u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.hostname), got.hostname_len), "sta");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.ssid), got.ssid_len), "ptmp-1");
    EXPECT_EQ(got.tail_word, 0xcafe0001u);
    EXPECT_EQ(got.rssi[1], 42);

    // a third radio with the same transmitter but another receiver uses
    // another key and reads scrambled fields
    poll_ie other;
    int rc = parse(kA, kC, other, e);
    // A wrong key may give a refusal or a successful parse of garbage. The sender is compared only
    // after a return of 0, because other is not initialized.
    EXPECT_TRUE(rc != 0 || std::memcmp(other.sender, kA, 6) != 0);

    uint8_t k1[20], k2[20];
    vorn_poll_host_proto_create_key(kA, kB, k1);
    vorn_poll_host_proto_create_key(kA, kC, k2);
    // The difference has to show in the first 16 bytes; keys that differ only in the last 4 would
    // fail here.
    EXPECT_NE(0, std::memcmp(k1, k2, 16));
}

TEST(PollElement, BeaconOnlyWithTheBroadcastReceiver)
{
    poll_ie b = blank(POLL_IE_BEACON, kA);
    b.caps = 0x02;
    Bytes e = insert(kA, nullptr, b);
    poll_ie got;
    ASSERT_EQ(parse(kA, nullptr, got, e), 0);
    EXPECT_EQ(got.caps, 0x02u);
    EXPECT_EQ(0, std::memcmp(got.sender, kA, 6));
    const uint8_t bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // A null receiver and ff:ff:ff:ff:ff:ff must lead to the same key, so the same element reads
    // correctly both ways.
    ASSERT_EQ(parse(kA, bc, got, e), 0);
    EXPECT_EQ(0, std::memcmp(got.sender, kA, 6));
    parse(kA, kB, got, e);
    // got still holds kA from the parse before, so this passes only if the parse with the wrong
    // receiver wrote other bytes over the sender.
    EXPECT_NE(0, std::memcmp(got.sender, kA, 6));
}

// Element from a plaintext the test lays out itself.
Bytes craft(uint8_t kind, const Bytes& plain, const uint8_t* tx, const uint8_t* rx)
{
    // Zero padding to whole 16-byte blocks, as the cipher needs; a plaintext that is already a
    // multiple of 16 gets none.
    Bytes pt(plain);
    while (pt.size() % 16)
        pt.push_back(0);
    uint8_t key[20];
    vorn_poll_host_proto_create_key(tx, rx, key);
    // The length byte counts the 10 header bytes after it plus the payload, and the payload length
    // follows the kind, high byte first. A 128-byte payload gives 138 and 0x00 0x80. The kind
    // stays outside the encrypted part.
    Bytes e = {0xdd, static_cast<uint8_t>(10 + pt.size()), 0x02, 0x56, 0x50, 0xff, 0xff, 0xff, 2, kind,
               static_cast<uint8_t>(pt.size() >> 8), static_cast<uint8_t>(pt.size())};
    // The vector must grow before the encryption, which writes straight to the bytes after the
    // 12-byte header.
    e.resize(12 + pt.size());
    vorn_poll_host_proto_encrypt(key, pt.data(), static_cast<uint32_t>(pt.size()), e.data() + 12);
    return e;
}

// The 8 bytes that start each crafted payload: content version, high byte first, then the sender.
Bytes head(uint16_t content, const uint8_t* sender)
{
    Bytes p(8);
    p[0] = static_cast<uint8_t>(content >> 8);
    p[1] = static_cast<uint8_t>(content);
    std::memcpy(&p[2], sender, 6);
    return p;
}

TEST(PollElement, TextLengths)
{
    // The hostname's text starts at offset 24. With 70 and 20 the payload is 22 + 2 + 70 + 2 + 20
    // = 116 bytes, padded to 128; with 70 and 40 it would be 136.
    const struct { size_t host, ssid, kept; int rc; } cases[] = {
        {40, 5, 40, 0}, {70, 20, 64, 0}, {70, 40, 0, -4},  // the last runs past the payload
    };
    for (const auto& c : cases) {
        Bytes p = head(8, kA);
        Bytes radio(6, 0), words(8, 0);
        p.insert(p.end(), radio.begin(), radio.end());
        p.insert(p.end(), words.begin(), words.end());
        p.push_back(1);
        p.push_back(static_cast<uint8_t>(c.host));
        for (size_t i = 0; i < c.host; i++) p.push_back(static_cast<uint8_t>('a' + i % 26));
        p.push_back(2);
        p.push_back(static_cast<uint8_t>(c.ssid));
        for (size_t i = 0; i < c.ssid; i++) p.push_back('s');
        if (p.size() > 128) {
            // the stated SSID length runs past the 128-byte payload
            p.resize(128);
        }
        poll_ie got;
        EXPECT_EQ(parse(kA, nullptr, got, craft(POLL_IE_BEACON, p, kA, nullptr)), c.rc) << c.host;
        if (c.rc == 0) {
            EXPECT_EQ(got.hostname_len, c.kept);
            EXPECT_EQ(got.ssid_len, c.ssid);
            // The parser must step over the stated 70 hostname bytes, not the 64 it keeps. A step
            // of 64 would land on the hostname's own letter 'm' and take it for the SSID's number.
            EXPECT_EQ(got.ssid[0], 's');
        }
    }
}

TEST(PollElement, AssociationFieldsByContentVersion)
{
    const struct { uint16_t content; uint32_t word; uint8_t rssi; } cases[] = {
        {2, 0, 0}, {3, 0x01020304, 0}, {4, 0x01020304, 0x33},
    };
    for (const auto& c : cases) {
        Bytes p = head(c.content, kA);
        // All the bytes are there in each case, so the content version alone decides what is read:
        // version 2 stops after the SSID, 3 adds the four-byte tail word, 4 adds the signal bytes
        // too. The parser has to set the fields it skips to 0, since got is not cleared.
        Bytes fixed = {5, 6, 0, 0, 0, 0x41, 0, 0, 0, 0, 1, 1, 'h', 2, 1, 's', 1, 2, 3, 4, 0x33, 0x34};
        p.insert(p.end(), fixed.begin(), fixed.end());
        poll_ie got;
        ASSERT_EQ(parse(kA, kB, got, craft(POLL_IE_ASSOC_REQ, p, kA, kB)), 0);
        EXPECT_EQ(got.word, 0x41u);
        EXPECT_EQ(got.tail_word, c.word) << c.content;
        EXPECT_EQ(got.rssi[0], c.rssi) << c.content;
    }
    // content version 1: one text without its number, at most 32 bytes, no SSID
    Bytes p = head(1, kA);
    // The payload is 8 + 14 + 1 + 40 = 63 bytes, padded to 64, so the stated 40 characters are
    // really present and the 32 comes from the limit on the text, not from a short payload.
    Bytes fixed(14, 0);
    p.insert(p.end(), fixed.begin(), fixed.end());
    p.push_back(40);
    for (int i = 0; i < 40; i++) p.push_back('x');
    poll_ie got;
    ASSERT_EQ(parse(kA, nullptr, got, craft(POLL_IE_BEACON, p, kA, nullptr)), 0);
    EXPECT_EQ(got.hostname_len, 32);
    EXPECT_EQ(got.ssid_len, 0);
}

TEST(PollElement, MalformedElementsAreRefused)
{
    poll_ie ie = blank(POLL_IE_PROBE_REQ, kA);
    const Bytes good = insert(kA, kB, ie);
    struct Case { const char* what; Bytes e; int rc; };
    std::vector<Case> cases;
    Bytes e = good; e[0] = 0xde; cases.push_back({"not vendor", e, -1});
    // Five bytes agree with a length byte of 3, so the refusal is for an element too short for its
    // header, not for missing bytes.
    e = good; e[1] = 3; e.resize(5); cases.push_back({"length 3", e, -4});
    e = good; e[2] = 0x00; cases.push_back({"other OUI", e, -2});
    e = good; e[5] = e[6] = e[7] = 0; cases.push_back({"marker", e, -3});
    e = good; e[10] = 0; e[11] = 20; cases.push_back({"L 20", e, -4});
    // 32 is a valid block length and all 50 bytes are present; what is wrong is that 48 is not 10
    // + 32.
    e = good; e[11] = 32; e[1] = 48; e.resize(50, 0); cases.push_back({"L 32 length 48", e, -4});
    // 144 is nine whole blocks, and the length byte and buffer size both match it, which leaves
    // the 128-byte limit as the reason for the refusal.
    e = good; e[1] = 10 + 144; e[11] = 144; e.resize(156, 0); cases.push_back({"L above 128", e, -4});
    // the stated length is more than the bytes received
    e = good; e.resize(12); cases.push_back({"truncated payload", e, -4});
    // Nine bytes end before the payload length at offsets 10 and 11, so the parser must check the
    // size before it reads them.
    e = good; e.resize(9); cases.push_back({"truncated head", e, -4});
    e = good; e.resize(1); cases.push_back({"id only", e, -4});
    for (const Case& c : cases) {
        poll_ie got;
        EXPECT_EQ(parse(kA, kB, got, c.e), c.rc) << c.what;
    }
    EXPECT_EQ(vorn_poll_host_proto_check_ie(good.data(), 28), 0);
    // The indexes follow the order of the push_back calls above: 0 is "not vendor" and 2 is "other
    // OUI". A case inserted before them shifts both.
    EXPECT_EQ(vorn_poll_host_proto_check_ie(cases[0].e.data(), 28), -1);
    EXPECT_EQ(vorn_poll_host_proto_check_ie(cases[2].e.data(), 28), -2);
}

// Fills and inserts with the same two addresses, so the outer key and the names in the inner block
// agree. Tests that need them to differ call the two steps themselves.
Bytes deauth(const uint8_t* tx, const uint8_t* rx, const uint8_t* link_key, uint32_t stamp)
{
    poll_ie ie;
    std::memset(&ie, 0, sizeof ie);
    vorn_poll_host_proto_fill_deauth(&ie, tx, rx, link_key, stamp);
    return insert(tx, rx, ie);
}

TEST(PollElement, DeauthenticationCheck)
{
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t other_key[16] = {9};
    const uint8_t zero[16] = {0};
    // Four different bytes, so a mask applied in the wrong byte order shows up in the checks
    // below.
    const uint32_t stamp = 0x89abcdef;
    Bytes e = deauth(kA, kB, key, stamp);
    // Stops the test here on another size, because short_e below takes the first 43 bytes by
    // iterator.
    ASSERT_EQ(e.size(), 44u);

    // masked sender: byte i XOR time stamp byte i mod 4 (least significant first)
    poll_ie got;
    ASSERT_EQ(parse(kA, kB, got, e), 0);
    EXPECT_EQ(got.stamp, stamp);
    // Worked out: 0x02 ^ 0xef = 0xed; byte 3 gives 0xcc ^ 0x89 = 0x45; byte 4 starts the stamp
    // again, 0xdd ^ 0xef = 0x32.
    EXPECT_EQ(got.sender[0], kA[0] ^ 0xef);
    EXPECT_EQ(got.sender[3], kA[3] ^ 0x89);
    EXPECT_EQ(got.sender[4], kA[4] ^ 0xef);

    Bytes short_e(e.begin(), e.begin() + 43);
    poll_ie beacon = blank(POLL_IE_BEACON, kA);
    beacon.hostname_len = 3;
    std::memcpy(beacon.hostname, "ap1", 3);
    Bytes not_deauth = insert(kA, kB, beacon);
    // The same 44 bytes as a deauthentication element, so the length check lets it through and the
    // kind is what gets it refused.
    ASSERT_EQ(not_deauth.size(), 44u);
    Bytes bad = e; bad[2] = 0;
    Bytes wrong_stamp_inner = deauth(kA, kB, key, stamp);
    // the outer time stamp from another element: inner block mismatches
    poll_ie forged;
    std::memset(&forged, 0, sizeof forged);
    vorn_poll_host_proto_fill_deauth(&forged, kA, kB, key, stamp);
    forged.stamp = stamp + 1;
    // The sender is masked again with the new stamp, whose lowest byte is now 0xf0. Otherwise it
    // would not unmask to kA, and the check would end at the transmitter (-5) before it compared
    // the stamps (-8).
    for (int i = 0; i < 6; i++)
        forged.sender[i] = kA[i] ^ static_cast<uint8_t>((stamp + 1) >> (8 * (i % 4)));
    Bytes stamp_forged = insert(kA, kB, forged);
    // an element whose inner block is empty
    poll_ie hollow;
    std::memset(&hollow, 0, sizeof hollow);
    vorn_poll_host_proto_fill_deauth(&hollow, kA, kB, key, stamp);
    std::memset(hollow.inner, 0, 16);
    Bytes no_inner = insert(kA, kB, hollow);

    const struct { const char* what; const Bytes* e; const uint8_t* tx; const uint8_t* rx;
                   const uint8_t* key; int rc; } cases[] = {
        {"genuine", &e, kA, kB, key, 0},
        {"43 bytes", &short_e, kA, kB, key, -1},
        {"not parsable", &bad, kA, kB, key, -2},
        {"other kind", &not_deauth, kA, kB, key, -3},
        {"other transmitter", &e, kC, kB, key, -5},
        {"other link key", &e, kA, kB, other_key, -6},
        {"time stamp", &stamp_forged, kA, kB, key, -8},
        {"no link key", &no_inner, kA, kB, zero, 0},
        // with a link key the inner block is always checked
        {"inner block missing", &no_inner, kA, kB, key, -6},
    };
    for (const auto& c : cases) {
        // Several cases share one element, so each call gets its own copy of exactly the element's
        // size.
        Bytes copy(*c.e);
        EXPECT_EQ(vorn_poll_host_proto_check_deauth(c.tx, c.rx, copy.data(),
                                                    static_cast<uint32_t>(copy.size()), c.key),
                  c.rc) << c.what;
    }
    (void)wrong_stamp_inner;
}

TEST(PollElement, DeauthenticationReceiverMismatch)
{
    const uint8_t key[16] = {7};
    // built for receiver C but its outer key is for B: inner names C
    poll_ie ie;
    std::memset(&ie, 0, sizeof ie);
    // The inner block names kC, while the insert below encrypts for kB. Size, kind, transmitter,
    // link key and stamp are all right, so the receiver named inside is the one mismatch left to
    // give -7.
    vorn_poll_host_proto_fill_deauth(&ie, kA, kC, key, 1000);
    Bytes e = insert(kA, kB, ie);
    EXPECT_EQ(vorn_poll_host_proto_check_deauth(kA, kB, e.data(), 44, key), -7);
}

}  // namespace
