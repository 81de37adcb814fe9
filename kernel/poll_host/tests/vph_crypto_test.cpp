// Cipher and keyed hash of the polling module against published vectors
// (FIPS-197 appendices B and C.1, FIPS 180 examples, RFC 2202) and, in the
// native lane, against the openssl program.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vph_rec.h"

namespace {

// Takes two digits per byte, so "0b16" gives 0x0b, 0x16. Writing the bound as i + 1 < s.size()
// drops an odd last digit and keeps an empty string from wrapping the unsigned size.
std::vector<uint8_t> hex(const std::string& s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Emits the high nibble first and in lower case, because the results are compared as text with the
// literals below and with the output of od and openssl.
std::string tohex(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// One-shot digest as 40 hex digits. The status checks are EXPECT rather than ASSERT because
// gtest's ASSERT macros return without a value and cannot stand in a function that returns a
// string.
std::string sha1(const std::string& msg)
{
    SHA1_CTX c;
    uint8_t d[20];
    SHA1Init(&c);
    EXPECT_EQ(SHA1Update(&c, reinterpret_cast<const uint8_t*>(msg.data()),
                         static_cast<uint32_t>(msg.size())), SHA1_OK);
    EXPECT_EQ(SHA1Final(d, &c), SHA1_OK);
    return tohex(d, 20);
}

// hmac_sha1 takes the message before the key, the reverse of this helper's own parameter order;
// swapping the pairs would still compile.
std::string hmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg)
{
    uint8_t d[20];
    hmac_sha1(msg.data(), static_cast<uint32_t>(msg.size()), key.data(),
              static_cast<uint32_t>(key.size()), d);
    return tohex(d, 20);
}

// Copies the characters without a terminating zero, so "Jefe" becomes a 4-byte key.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Aes128, FipsVectorsBothWays)
{
    struct Case { const char *key, *plain, *cipher; };
    const Case cases[] = {
        // FIPS-197 appendix C.1 and appendix B
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b3f4c92420bce57e3989dce43c2c7c5", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    EXPECT_EQ(aes_init(), 0);
    for (const Case& c : cases) {
        aes_encrypt_ctx e;
        aes_decrypt_ctx d;
        uint8_t out[16], back[16];
        // The vector returned by hex() lives until the end of the full expression, so its data()
        // pointer is valid only during this call.
        aes_encrypt_key128(hex(c.key).data(), &e);
        aes_decrypt_key128(hex(c.key).data(), &d);
        aes_encrypt(hex(c.plain).data(), out, &e);
        EXPECT_EQ(tohex(out, 16), c.cipher);
        // Decrypts the block just computed rather than the published one, so this checks that the
        // two key schedules undo each other.
        aes_decrypt(out, back, &d);
        EXPECT_EQ(tohex(back, 16), c.plain);
    }
}

TEST(Aes128, LastRoundKeyOfAppendixA)
{
    // FIPS-197 appendix A.1: w[40..43] of the key schedule.
    aes_encrypt_ctx e;
    aes_encrypt_key128(hex("2b3f4c92420bce57e3989dce43c2c7c5").data(), &e);
    uint8_t last[16];
    // Each schedule word keeps its first byte in the low 8 bits, hence the shift by 8 * b: the
    // bytes d0 14 f9 a8 come from a word 0xa8f914d0. Words 40 to 43 are the round key of round 10.
    for (int c = 0; c < 4; c++)
        for (int b = 0; b < 4; b++)
            last[4 * c + b] = static_cast<uint8_t>(e.ks[40 + c] >> (8 * b));
    EXPECT_EQ(tohex(last, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
}

TEST(Sha1, FipsExamples)
{
    EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes plus the 0x80 marker and the 8-byte length make 65, one more than a block holds, so
    // the padding spills into a second block.
    EXPECT_EQ(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, MillionAInPieces)
{
    SHA1_CTX c;
    uint8_t d[20];
    // 999 is 15 * 64 + 39, so successive updates start at shifting offsets within the 64-byte
    // block and exercise the carry-over of partial blocks.
    std::string chunk(999, 'a');
    SHA1Init(&c);
    uint32_t done = 0;
    while (done < 1000000) {
        // 1001 full pieces reach 999999 bytes, and the last update is cut to a single byte.
        uint32_t n = std::min<uint32_t>(999, 1000000 - done);
        ASSERT_EQ(SHA1Update(&c, reinterpret_cast<const uint8_t*>(chunk.data()), n), SHA1_OK);
        done += n;
    }
    ASSERT_EQ(SHA1Final(d, &c), SHA1_OK);
    EXPECT_EQ(tohex(d, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, NoInputAfterTheResult)
{
    SHA1_CTX c;
    uint8_t d[20], again[20];
    SHA1Init(&c);
    SHA1Update(&c, reinterpret_cast<const uint8_t*>("abc"), 3);
    SHA1Final(d, &c);
    // Once the digest has been taken the context must refuse both more data and a second result,
    // until it is initialised again.
    EXPECT_EQ(SHA1Update(&c, reinterpret_cast<const uint8_t*>("x"), 1), SHA1_STATE_ERROR);
    EXPECT_EQ(SHA1Final(again, &c), SHA1_STATE_ERROR);
}

TEST(Sha1, LengthPastTwoToTheSixtyFourBitsIsFlagged)
{
    SHA1_CTX c;
    SHA1Init(&c);
    // len_hi and len_lo together are a 64-bit count of bits. They are set by hand, after SHA1Init
    // has prepared the rest of the context, since hashing up to this point would take 2^61 bytes.
    // The next byte adds 8 and wraps both halves to zero.
    c.len_hi = 0xffffffffu;
    c.len_lo = 0xfffffff8u;   // one byte short of 2^64 bits
    const uint8_t b[2] = {1, 2};
    EXPECT_EQ(SHA1Update(&c, b, 2), SHA1_TOO_LONG);
}

TEST(HmacSha1, Rfc2202)
{
    // The 80-byte keys exceed the 64-byte block and are hashed to 20 bytes before use; the shorter
    // ones are zero-padded. The truncation case is compared at its full 20 bytes.
    struct Case { std::vector<uint8_t> key, msg; const char* mac; };
    const std::vector<Case> cases = {
        {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), bytes("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hmac(c.key, c.msg), c.mac);
}

#ifdef VPH_OPENSSL
// Returns what the command writes to standard output, or an empty string if the pipe cannot be
// opened. Appending by count keeps zero bytes intact.
std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(CipherAgainstOpenssl, EcbAndHmacOfPseudoRandomInputs)
{
    // A fixed seed makes a failing round repeatable. The byte is taken from bits 16 to 23 because
    // the low bits of such a generator repeat after short periods.
    uint32_t x = 12345;
    auto next = [&]() { x = x * 1103515245u + 12345u; return static_cast<uint8_t>(x >> 16); };
    for (int round = 0; round < 4; round++) {
        // Lengths run 16, 32, 48, 64: whole blocks, which -nopad requires.
        std::vector<uint8_t> key(16), msg(16 * (round + 1));
        for (auto& b : key) b = next();
        for (auto& b : msg) b = next();
        { std::ofstream("in.bin", std::ios::binary).write(reinterpret_cast<char*>(msg.data()), msg.size()); }
        // The temporary stream above is closed at the end of its statement, so in.bin is complete
        // before openssl reads it. In od, -v keeps repeated lines from being folded into an
        // asterisk, and tr joins the digits into one string.
        std::string ref = run(std::string(VPH_OPENSSL) + " enc -aes-128-ecb -nopad -K " +
                              tohex(key.data(), 16) + " -in in.bin | od -An -v -tx1 | tr -d ' \\n'");
        std::vector<uint8_t> out(msg.size());
        vorn_poll_host_proto_encrypt(key.data(), msg.data(), static_cast<uint32_t>(msg.size()), out.data());
        EXPECT_EQ(tohex(out.data(), out.size()), ref);

        std::string mac = run(std::string(VPH_OPENSSL) + " dgst -sha1 -mac HMAC -macopt hexkey:" +
                              tohex(key.data(), 6) + " in.bin");
        // 40 digits and a newline; a shorter output, such as none at all, would make the
        // subtraction below wrap.
        ASSERT_GE(mac.size(), 41u);
        std::vector<uint8_t> k6(key.begin(), key.begin() + 6);
        // Counting back from the end skips whatever label openssl prints before the digest. Only
        // the first 6 key bytes are used, matching the 12 digits given to -macopt.
        EXPECT_EQ(hmac(k6, msg), mac.substr(mac.size() - 41, 40));
    }
}
#endif

}  // namespace
