// Network listings: address pool, checksum, ARP table, bridge JSON.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netlist.h"
#include "rootpath.h"
#include "vr_hang_guard.h"
#include "vr_file_kinds.h"
#include "vr_test.h"

namespace {

// Checks the network listing code from the address pool up to the printed text. Addresses go into
// a pool in network byte order, and the tests compare its listing, count and capacity; packet,
// bridge record and JSON checks work on buffers built in memory. Two ARP tests plant a table below
// a temporary root chosen with vorn_root_set. That root outlives a single test, so both end by
// passing nullptr, before later code could look below a deleted folder.
uint32_t ip(const char* text)
{
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// Captures what a writer prints.
template <typename F>
std::string capture(F f)
{
    char* data = nullptr;
    size_t size = 0;
    FILE* m = open_memstream(&data, &size);
    f(m);
    // Closing comes before the copy: data and size are only sure to be current after a flush or
    // close. The buffer then belongs to the caller, hence the free.
    fclose(m);
    std::string s(data, size);
    free(data);
    return s;
}

std::string listing(const ip_pool& pool)
{
    return capture([&](FILE* f) { html_output_to(f, &pool); });
}

TEST(IpPool, SortedByNumericValueAndOwnMarkWins)
{
    struct Case {
        std::vector<std::pair<const char*, int>> adds;
        const char* printed;
        uint32_t count;
    } cases[] = {
        {{{"192.168.1.20", 0}, {"192.168.1.3", 0}, {"10.1.1.1", 0}},
         "10.1.1.1\n192.168.1.3\n192.168.1.20\n", 3},
        {{{"10.0.0.5", 0}, {"10.0.0.1", 1}, {"10.0.0.5", 1}}, "", 2},
        // a discovered entry never clears an own mark
        {{{"10.0.0.5", 1}, {"10.0.0.5", 0}}, "", 1},
        {{{"10.0.0.9", 0}, {"10.0.0.9", 0}, {"9.255.255.255", 0}},
         "9.255.255.255\n10.0.0.9\n", 2},
        // byte order: 1.0.0.2 is above 2.0.0.1 only when compared bytewise
        {{{"2.0.0.1", 0}, {"1.0.0.2", 0}, {"255.0.0.0", 0}, {"0.0.0.255", 0}},
         "0.0.0.255\n1.0.0.2\n2.0.0.1\n255.0.0.0\n", 4},
    };
    for (const Case& c : cases) {
        ip_pool pool = {nullptr, 0, 0};
        for (auto& a : c.adds)
            ASSERT_EQ(add_ip(&pool, ip(a.first), a.second), 0);
        EXPECT_EQ(listing(pool), c.printed);
        EXPECT_EQ(pool.count, c.count);
        ip_pool_free(&pool);
        // A pool that kept its old pointer or capacity after the free could lead a later add into
        // released memory.
        EXPECT_EQ(pool.entries, nullptr);
        EXPECT_EQ(pool.capacity, 0u);
    }
}

TEST(IpPool, GrowsFrom64To128)
{
    ip_pool pool = {nullptr, 0, 0};
    for (uint32_t i = 0; i < 64; i++)
        ASSERT_EQ(add_ip(&pool, htonl(0x0a000000u + 200 - i), 0), 0);
    EXPECT_EQ(pool.capacity, 64u);
    // The 65th address finds the pool full and is also the smallest, so growing and inserting at
    // the front happen in the same call.
    ASSERT_EQ(add_ip(&pool, htonl(0x0a000001u), 0), 0);
    EXPECT_EQ(pool.capacity, 128u);
    EXPECT_EQ(pool.count, 65u);
    // Strictly less also rules out duplicates. The entries are in network order, so ntohl is
    // needed before comparing.
    for (uint32_t i = 1; i < pool.count; i++)
        EXPECT_LT(ntohl(pool.entries[i - 1].addr), ntohl(pool.entries[i].addr));
    ip_pool_free(&pool);
}

TEST(Sweep, ChecksumAndEchoRequest)
{
    // RFC 1071 section 3 example.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The four words add up to 0x2ddf0; folding the carry 2 back in gives 0xddf2, and the
    // complement is 0x220d. The cast is needed because ~ works on an int.
    EXPECT_EQ(netlist_inet_checksum(rfc, sizeof rfc), (uint16_t)~0xddf2);
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    // An odd last byte counts as the high half of a word padded with zero: 0x0102 + 0x0300 =
    // 0x0402, complement 0xfbfd.
    EXPECT_EQ(netlist_inet_checksum(odd, 3), (uint16_t)~(0x0102 + 0x0300));

    uint8_t req[64];
    netlist_echo_request(req);
    std::vector<uint8_t> expect(64, 0);
    // Type 8 is the only nonzero content besides the checksum, so the sum is 0x0800 and its
    // complement 0xf7ff fills bytes 2 and 3.
    expect[0] = 8;
    expect[2] = 0xf7;
    expect[3] = 0xff;
    EXPECT_EQ(std::vector<uint8_t>(req, req + 64), expect);
    EXPECT_EQ(netlist_inet_checksum(req, 64), 0);  // a valid packet sums to zero
}

TEST(Sweep, WhichPacketsAreAnswers)
{
    // An answer needs type 0 and exactly 64 ICMP bytes after the IP header. Six header words mean
    // 24 bytes, so the type must be found through the header length and not at a fixed offset of
    // 20.
    struct Case {
        uint32_t header_words, icmp_len;
        uint8_t type;
        int answer;
    } cases[] = {
        {5, 64, 0, 1}, {6, 64, 0, 1}, {5, 64, 8, 0}, {5, 63, 0, 0},
        {5, 65, 0, 0}, {5, 64, 3, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> pkt(c.header_words * 4 + c.icmp_len, 0);
        // The high half of the byte is IP version 4, the low half the header length in words: 5
        // gives 0x45.
        pkt[0] = (uint8_t)(0x40 | c.header_words);
        pkt[c.header_words * 4] = c.type;
        EXPECT_EQ(netlist_is_echo_answer(pkt.data(), (uint32_t)pkt.size()), c.answer)
            << c.header_words << " " << c.icmp_len << " " << (int)c.type;
    }
    // The first byte claims a 20-byte header but only 19 bytes exist, so the length has to be
    // checked before the ICMP type is read.
    uint8_t tiny[19] = {0x45};
    EXPECT_EQ(netlist_is_echo_answer(tiny, sizeof tiny), 0);
}

TEST(Arp, TakesCompleteEntriesOnly)
{
    std::string fixture = vrtest::source_dir() + "/lua/tests/data/proc_net_arp";
    ip_pool pool = {nullptr, 0, 0};
    ASSERT_EQ(get_arps_from(&pool, fixture.c_str()), 0);
    EXPECT_EQ(listing(pool), "10.9.0.7\n192.168.7.20\n");
    ip_pool_free(&pool);
    EXPECT_EQ(get_arps_from(&pool, "/nonexistent/arp"), -1);
}

// A folder of exactly len characters below base (made, components of at most
// 200 characters).
std::string root_of(const std::string& base, size_t len)
{
    std::string root = base;
    while (root.size() < len) {
        size_t rem = len - root.size();
        // One character of rem goes to the slash. A full 200 must not leave a single character,
        // which would be a slash without a name: with rem 202 the part is 199, leaving 2 for a
        // slash and one letter.
        size_t part = rem - 1 > 200 ? (rem - 1 - 200 == 1 ? 199 : 200) : rem - 1;
        root += "/" + std::string(part, 'r');
        // Roots of neighbouring lengths share their leading folders, so an existing one is
        // expected from the second pass on.
        EXPECT_TRUE(mkdir(root.c_str(), 0700) == 0 || errno == EEXIST) << root.size();
    }
    EXPECT_EQ(root.size(), len);
    return root;
}

// Roots up to the longest taken (511 characters) read the ARP table below
// them, whatever room the path needs past the root; a longer root is
// refused, and the sweep is not even started.
TEST(Arp, FixedPathFollowsEveryRootTaken)
{
    vrtest::TempDir base;
    const std::string table =
        vrtest::read_file(vrtest::source_dir() + "/lua/tests/data/proc_net_arp");
    // The table's path adds 13 characters to the root, so these lengths take the full path from
    // 503 to 525, across 512, as well as the root itself past its limit of 511.
    for (size_t len = 490; len <= 512; len++) {
        SCOPED_TRACE(len);
        std::string root = root_of(base.path(), len);
        vrtest::run("mkdir -p '" + root + "/proc/net'");
        vrtest::write_file(root + "/proc/net/arp", table);
        ASSERT_EQ(vorn_root_set(root.c_str()), len <= 511 ? 0 : -1);
        ip_pool pool = {nullptr, 0, 0};
        EXPECT_EQ(get_arps(&pool), len <= 511 ? 0 : -1);
        EXPECT_EQ(listing(pool), len <= 511 ? "10.9.0.7\n192.168.7.20\n" : "");
        ip_pool_free(&pool);
        if (len > 511) {
            EXPECT_EQ(netlist_ipscan(&pool), -1);
            EXPECT_EQ(pool.count, 0u);
            EXPECT_EQ(capture([](FILE* f) { EXPECT_EQ(netlist_send_ipscan(f), -1); }), "");
        }
        vrtest::run("rm -rf '" + root + "/proc'");
    }
    vorn_root_set(nullptr);
}

// Anything but a regular file at the ARP table's path: get_arps answers -1
// within 5 s (a named pipe would hold it for good) and adds nothing, also
// through a link; a pipe's text is left unread.
TEST(Arp, OnlyARegularTableIsRead)
{
    vrtest::TempDir root;
    vrtest::run("mkdir -p '" + root.path() + "/proc/net'");
    const std::string table =
        vrtest::read_file(vrtest::source_dir() + "/lua/tests/data/proc_net_arp");
    const std::string arp = root.file("proc/net/arp");
    ASSERT_EQ(vorn_root_set(root.path().c_str()), 0);
    for (vrtest::SpecialKind k : vrtest::every_kind) {
        for (bool link : {false, true}) {
            SCOPED_TRACE(vrtest::special_case(k, link));
            vrtest::Special p = vrtest::plant_special_at(arp, k, link, table);
            if (!p.made)
                continue;
            // The result comes back as an exit status, which holds 8 bits, so -1 arrives as 255.
            // The pool is printed even after a failure, so that entries added before it would show
            // up.
            vrtest::Bounded b = vrtest::run_bounded([]() {
                ip_pool pool = {nullptr, 0, 0};
                int rc = get_arps(&pool);
                fputs(listing(pool).c_str(), stdout);
                return rc & 0xff;
            });
            EXPECT_TRUE(b.ended) << "hung";
            // The regular file is the control case: read directly and through a link, it shows
            // that the refusals come from the kind of file and not from the path or the link.
            if (k == vrtest::RegularFile) {
                EXPECT_EQ(b.status, 0);
                EXPECT_EQ(b.out, "10.9.0.7\n192.168.7.20\n");
            } else {
                EXPECT_EQ(b.status, 255);
                EXPECT_EQ(b.out, "");
            }
            if (p.peer >= 0) {
                EXPECT_EQ(vrtest::left_in_pipe(p), table) << "the pipe's text left unread";
            }
            // The next pass plants at the same path, so whatever this one left there has to go
            // first.
            vrtest::run("rm -rf '" + arp + "' '" + arp + "~'");
        }
    }
    vorn_root_set(nullptr);
}

// A kernel forwarding record in native order.
std::vector<uint8_t> fdb_record(uint8_t last_mac, uint32_t port, int local, uint32_t ageing)
{
    std::vector<uint8_t> r(16, 0);
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0xab, 0xcd, last_mac};
    memcpy(r.data(), mac, 6);
    // The port number is split, low byte at offset 6 and high byte at offset 12: 258 is stored as
    // 2 and 1, 1023 as 0xff and 3.
    r[6] = (uint8_t)port;
    r[7] = (uint8_t)local;
    memcpy(r.data() + 8, &ageing, 4);
    r[12] = (uint8_t)(port >> 8);
    return r;
}

TEST(Bridge, ConvertSkipsLocalAndUnnamedPorts)
{
    // Slots not filled below stay zeroed and count as unnamed, which is why ports 3 and 25 are
    // left out.
    static char names[NETLIST_MAX_PORTS][16] = {};
    strcpy(names[1], "eth0");
    strcpy(names[2], "wlan0");
    // port numbers as high as the kernel gives (up to 1023)
    strcpy(names[20], "p20");
    strcpy(names[258], "p258");
    strcpy(names[1023], "p1023");
    // Port 258 would turn into wlan0 if only the low byte were read, and 1026 would do the same if
    // the number were cut to 10 bits instead of refused. The largest ageing value checks that the
    // field is treated as unsigned.
    struct {
        uint8_t mac;
        uint32_t port;
        int local;
        uint32_t ageing;     // hundredths of a second
        const char* port_name;   // nullptr: left out
        float seconds;
    } rows[] = {
        {1, 1, 0, 1500, "eth0", 15.0f},
        {2, 2, 1, 0, nullptr, 0},          // local
        {3, 25, 0, 10, nullptr, 0},        // unnamed port
        {4, 3, 0, 10, nullptr, 0},
        {5, 2 + 256, 0, 10, "p258", 0.1f},
        {6, 2, 0, 250, "wlan0", 2.5f},
        {7, 20, 0, 626, "p20", 6.26f},
        {8, 1023, 0, 0, "p1023", 0.0f},
        {9, 1024, 0, 1, nullptr, 0},       // past the kernel's port numbers
        {10, 2 + 1024, 0, 1, nullptr, 0},
        {11, 1, 0, 0xFFFFFFFFu, "eth0", 42949672.95f},
    };
    std::vector<uint8_t> recs;
    for (const auto& r : rows) {
        std::vector<uint8_t> one = fdb_record(r.mac, r.port, r.local, r.ageing);
        recs.insert(recs.end(), one.begin(), one.end());
    }
    const uint32_t n_rows = sizeof rows / sizeof rows[0];
    bridge_fdb_entry out[n_rows];
    uint32_t n = bridge_fdb_convert(recs.data(), n_rows, names, out);
    // Counts the rows expected to survive; they must come out in input order. The assertion on k
    // stops the test before it reads an entry that was not written.
    uint32_t k = 0;
    for (const auto& r : rows) {
        if (!r.port_name)
            continue;
        SCOPED_TRACE(r.mac);
        ASSERT_LT(k, n);
        EXPECT_STREQ(out[k].port, r.port_name);
        EXPECT_EQ(out[k].mac[5], r.mac);
        EXPECT_FLOAT_EQ(out[k].ageing, r.seconds);
        k++;
    }
    // Catches surplus entries after the last expected one, which the loop would not see.
    EXPECT_EQ(n, k);
}

TEST(Bridge, JsonListing)
{
    // Every bridge object is followed by a comma, so the closing null keeps the array valid JSON,
    // even with no bridges at all.
    EXPECT_EQ(capture([](FILE* f) { brmacs_write(f, nullptr); }), "{\"brmacs\":[null]}");

    bridge_fdb_entry e1[2] = {}, e2[2] = {};
    strcpy(e1[0].port, "eth0");
    const uint8_t m1[6] = {0x00, 0x1b, 0x0a, 0xff, 0x10, 0x01};
    memcpy(e1[0].mac, m1, 6);
    e1[0].ageing = 1.5f;
    // A quote and a backslash in a port name must each be escaped, or the string would end early.
    strcpy(e2[0].port, "p\"q\\");
    const uint8_t m2[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};
    memcpy(e2[0].mac, m2, 6);
    // brmacs_write is given no length, so the zeroed records after br1 must add nothing to the
    // output.
    bridge_record recs[NETLIST_MAX_BRIDGES + 1] = {};
    strcpy(recs[0].name, "br0");
    recs[0].entries = e1;
    recs[0].count = 1;
    strcpy(recs[1].name, "br1");
    recs[1].entries = e2;
    recs[1].count = 1;
    EXPECT_EQ(capture([&](FILE* f) { brmacs_write(f, recs); }),
              "{\"brmacs\":["
              "{\"bridge\":\"br0\",\"port\":\"eth0\",\"hwaddr\":\"00:1b:0a:ff:10:01\",\"ageing\":\"1.500000\"},"
              "{\"bridge\":\"br1\",\"port\":\"p\\\"q\\\\\",\"hwaddr\":\"aa:bb:cc:dd:ee:0f\",\"ageing\":\"0.000000\"},"
              "null]}");
}

}  // namespace
