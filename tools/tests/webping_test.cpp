/*
 * Checks webping without sending a packet. The checksum, request, filter and reply-line tests pass
 * byte arrays straight to the functions, and reply_to builds each reply out of the request itself,
 * so a case can change one property at a time. The usage tests run webping_main with its output
 * captured, using arguments that end in the usage text before a socket is opened. They therefore
 * need no right to open a raw socket and never start the timer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <algorithm>

#include "capture.h"
#include "webping.h"

TEST(WebPing, ChecksumRfc1071Example) {
    // RFC 1071 section 3: the sum of these bytes is ddf2, the checksum 220d.
    const uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words 0001, f203, f4f5 and f6f7 add up to 2ddf0; adding the carry 2 back in gives ddf2.
    EXPECT_EQ(webping_checksum(bytes, sizeof bytes), 0x220d);
    // An odd last byte is the high byte of a word.
    const uint8_t odd[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x01};
    // ddf2 + 0100 is def2, so 210d is expected. The cast is needed because ~ works on int and
    // would leave the upper bits set.
    EXPECT_EQ(webping_checksum(odd, sizeof odd), (uint16_t)~(0xddf2 + 0x0100));
    // With no bytes the sum stays 0, and its complement is ffff.
    EXPECT_EQ(webping_checksum(odd, 0), 0xffff);
}

TEST(WebPing, RequestLayout) {
    // 28 is the smallest size webping_main accepts and 56 the default; 57 and 1001 make the
    // checksum take an odd last byte.
    for (size_t size : {28u, 56u, 57u, 1001u}) {
        std::vector<uint8_t> req(size);
        webping_fill_request(req.data(), size, 12345);
        EXPECT_EQ(req[0], 8);
        EXPECT_EQ(req[1], 0);
        // 12ff is chosen so that adding 1 carries into the high byte.
        req[6] = 0x12;
        req[7] = 0xff;
        webping_stamp_request(req.data(), size, 0x01020304, 0x000a0b0c);
        EXPECT_EQ(req[6], 0x13);   // big-endian sequence number plus 1
        EXPECT_EQ(req[7], 0x00);
        uint32_t sec, usec;
        // Copied in machine order, as webping_stamp_request stores them.
        memcpy(&sec, &req[8], 4);
        memcpy(&usec, &req[12], 4);
        EXPECT_EQ(sec, 0x01020304u);
        EXPECT_EQ(usec, 0x000a0b0cu);
        // A message with its checksum in place sums to zero.
        EXPECT_EQ(webping_checksum(req.data(), size), 0) << size;
    }
    // The sequence number wraps from ffff to 0.
    std::vector<uint8_t> req(56, 0);
    req[6] = req[7] = 0xff;
    webping_stamp_request(req.data(), req.size(), 0, 0);
    EXPECT_EQ(req[6], 0);
    EXPECT_EQ(req[7], 0);
}

// An echo reply to req from 10.1.2.3 with TTL 64 and an IPv4 header of
// ihl words.
static std::vector<uint8_t> reply_to(const std::vector<uint8_t>& req, int ihl = 5) {
    std::vector<uint8_t> pkt(ihl * 4, 0);
    // Version 4 in the high half, header length in 32-bit words in the low half: 45 hex for ihl 5,
    // a 20-byte header.
    pkt[0] = (uint8_t)(0x40 | ihl);
    pkt[8] = 64;
    pkt[12] = 10; pkt[13] = 1; pkt[14] = 2; pkt[15] = 3;
    pkt.insert(pkt.end(), req.begin(), req.end());
    // Type 8 becomes 0, an echo reply. The checksum stays that of the request, since
    // webping_match_reply does not compare it.
    pkt[ihl * 4] = 0;
    return pkt;
}

TEST(WebPing, ReplyFilter) {
    std::vector<uint8_t> req(56);
    webping_fill_request(req.data(), req.size(), 7);
    webping_stamp_request(req.data(), req.size(), 1, 2);

    auto ok = reply_to(req);
    EXPECT_EQ(webping_match_reply(ok.data(), (int32_t)ok.size(), req.data(), req.size()), 1);
    // Six words put the ICMP part at byte 24 and make 80 bytes in all; a filter with a fixed
    // offset of 20 would fail here.
    auto opts = reply_to(req, 6);
    EXPECT_EQ(webping_match_reply(opts.data(), (int32_t)opts.size(), req.data(), req.size()), 1);

    struct { const char* what; int byte; } bad[] = {
        {"identifier", 20 + 4}, {"identifier low", 20 + 5},
        {"sequence", 20 + 6}, {"sequence low", 20 + 7},
    };
    for (const auto& b : bad) {
        auto pkt = reply_to(req);
        // Flipping a bit makes the byte differ from the request's, whatever the random fill put
        // there.
        pkt[b.byte] ^= 0x01;
        EXPECT_EQ(webping_match_reply(pkt.data(), (int32_t)pkt.size(), req.data(), req.size()), 0)
            << b.what;
    }
    auto req_echo = reply_to(req);
    req_echo[20] = 8;   // our own request seen on loopback
    EXPECT_EQ(webping_match_reply(req_echo.data(), (int32_t)req_echo.size(), req.data(),
                                  req.size()), 0);
    // 77 bytes where header and request make 76. The length must be exact, so 75 is refused below
    // as well.
    auto longer = reply_to(req);
    longer.push_back(0);
    EXPECT_EQ(webping_match_reply(longer.data(), (int32_t)longer.size(), req.data(), req.size()),
              0);
    EXPECT_EQ(webping_match_reply(ok.data(), (int32_t)ok.size() - 1, req.data(), req.size()), 0);
    // One byte short of the smallest IPv4 header; 0 and -1 are what recv returns for no data and
    // for an error.
    EXPECT_EQ(webping_match_reply(ok.data(), 19, req.data(), req.size()), 0);
    EXPECT_EQ(webping_match_reply(ok.data(), 0, req.data(), req.size()), 0);
    EXPECT_EQ(webping_match_reply(ok.data(), -1, req.data(), req.size()), 0);
}

TEST(WebPing, ReplyLine) {
    // Hundredths are cut, not rounded: 2345 us is 2 ms and 345 us, shown as .34, and 99 us is
    // shown as 0.09.
    struct { uint32_t s0, u0, s1, u1; const char* line; } cases[] = {
        {100, 500000, 101, 502345, "10.1.2.3|1002.34|64\n"},   // 1 s 2345 us
        {100, 999000, 101, 1000, "10.1.2.3|2.00|64\n"},        // borrow a second
        {7, 0, 7, 99, "10.1.2.3|0.09|64\n"},
        {7, 0, 7, 0, "10.1.2.3|0.00|64\n"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> req(56, 0);
        webping_stamp_request(req.data(), req.size(), c.s0, c.u0);
        auto pkt = reply_to(req);
        char line[96];
        int n = webping_format_reply(line, sizeof line, pkt.data(), req.data(), c.s1, c.u1);
        // Built from the returned length, so a wrong count fails as well as a wrong text.
        EXPECT_EQ(std::string(line, (size_t)n), c.line);
    }
    std::vector<uint8_t> req(56, 0);
    auto pkt = reply_to(req);
    // The largest byte values: printed as signed they would show as -1.
    pkt[8] = 255;
    pkt[12] = 255; pkt[13] = 255; pkt[14] = 255; pkt[15] = 255;
    char line[96];
    webping_format_reply(line, sizeof line, pkt.data(), req.data(), 0, 0);
    EXPECT_STREQ(line, "255.255.255.255|0.00|255\n");
}

static const char* usage_tail =
    "Usage: webping [options] <ip_address>\n\t-s <bytes>\t\tnumber of data bytes to be sent;"
    " default: 56\n\t-h\t\t\tdisplay this help and exit.\n";

// The program name as the usage shows it: CR, an escape sequence, 0x9b and
// a line feed escaped, so the usage keeps its lines.
TEST(WebPing, ProgramNameInTheUsageIsEscaped) {
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
    // including the 1.
    const std::string name = "/tmp/w\rb\x1b[2J\x9b" "1m\nping";
    captured r = capture_main(webping_main, {name, "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: /tmp/w\\x0db\\x1b[2J\\x9b1m\\x0aping [options] <ip_address>\n"),
              std::string::npos)
        << r.out;
    // Two introductory lines, the usage line and two option lines; the line feed in the name must
    // not add a sixth.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
}

TEST(WebPing, UsageErrors) {
    const std::string size_msg = "Invalid packet size. Allowed values [28-65507].\n";
    // The -1 returned by webping_usage is expected as exit status 255. The output starts with the
    // error message or, for -h, with the version line.
    struct { std::vector<std::string> args; int status; std::string starts; } cases[] = {
        {{"webping", "-s", "27", "127.0.0.1"}, 255, size_msg},
        {{"webping", "-s", "65508", "127.0.0.1"}, 255, size_msg},
        {{"webping", "-s", "abc", "127.0.0.1"}, 255, size_msg},
        {{"webping", "-s", "-56", "127.0.0.1"}, 255, size_msg},
        {{"webping", "-s", "99999999999", "127.0.0.1"}, 255, size_msg},
        // Accepted sizes reach the address check.
        {{"webping", "-s", "28"}, 255, "No IP address specified.\n"},
        {{"webping", "-s", "65507"}, 255, "No IP address specified.\n"},
        {{"webping"}, 255, "No IP address specified.\n"},
        {{"webping", "-s"}, 255, "Option 's' requires an argument.\n"},
        {{"webping", "-x", "127.0.0.1"}, 255, "Unknown option: x\n"},
        {{"webping", "300.1.2.3"}, 255, "Invalid IP address specified.\n"},
        {{"webping", "10.1.2"}, 255, "Invalid IP address specified.\n"},
        {{"webping", "localhost"}, 255, "Invalid IP address specified.\n"},
        {{"webping", "-h"}, 0, "Web ping utility v0.1\n"},
        {{"webping", "-h", "127.0.0.1"}, 0, "Web ping utility v0.1\n"},
        // An option's byte shown escaped: one whole line.
        {{"webping", "-\n", "127.0.0.1"}, 255, "Unknown option: \\x0a\n"},
        {{"webping", "-\r", "127.0.0.1"}, 255, "Unknown option: \\x0d\n"},
        {{"webping", "-\x1b", "127.0.0.1"}, 255, "Unknown option: \\x1b\n"},
        {{"webping", "-\x9b", "127.0.0.1"}, 255, "Unknown option: \\x9b\n"},
        {{"webping", "-\\"}, 255, "Unknown option: \\\\\n"},
    };
    for (const auto& c : cases) {
        captured r = capture_run([&]() {
            // webping_main takes writable strings and getopt may reorder argv, so each row runs on
            // a copy.
            std::vector<std::string> copy = c.args;
            std::vector<char*> argv;
            for (auto& a : copy)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            return webping_main((int)copy.size(), argv.data());
        });
        std::string joined;
        for (auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined;
        EXPECT_EQ(r.out.substr(0, c.starts.size()), c.starts) << joined;
        // ASSERT rather than EXPECT: with shorter output the subtraction below would wrap and
        // substr would throw.
        ASSERT_GE(r.out.size(), strlen(usage_tail)) << joined;
        EXPECT_EQ(r.out.substr(r.out.size() - strlen(usage_tail)), usage_tail) << joined;
        EXPECT_NE(r.out.find("Web ping utility v0.1\n"), std::string::npos) << joined;
    }
}
