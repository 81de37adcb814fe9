// Host-target message codec and host containers: the byte vectors and
// lengths of the message tables, report layouts checked field by field at
// the offsets the tables give, and refusal of truncated input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakecrv/fakecrv.h"
#include "kshim/kshim.h"
#include "vph_rec.h"

// Checks a wire codec in both directions: records are encoded into bytes and compared with known
// vectors, and hand-built bytes are parsed back into records. The same is done for the smaller
// containers, which have a 3-byte head of their own. Both formats are big-endian, so the tests
// plant a value in the last byte of a field. Parsing can allocate for variable parts, and the
// fixture counts outstanding allocations after a test. A parsed message with such a part therefore
// goes to vorn_poll_ht_comm_release, and container data goes to afree_private, before the record
// is reused or the test ends. Refused input needs no release.
extern "C" void afree_private(int pool, void* p);

namespace {

using Bytes = std::vector<uint8_t>;

// Gives the tests a fresh state of the two fakes and the helpers that build and encode records.
// The checks in TearDown apply to all tests here, so a leak on a refusal path fails a test that
// has no assertion about memory itself.
class Codec : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakecrv_reset();
        kshim_reset();
    }
    void TearDown() override
    {
        // Expects the allocation count to be back at zero, which also shows that a parse returning
        // -1 has left nothing allocated.
        EXPECT_EQ(fakecrv_alloc_outstanding(), 0);
        EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
    }
    // Takes the record by non-const reference because encoding writes to it: the format field is
    // filled in on the way. cap is the limit told to the encoder; the real buffer keeps its full
    // size, so a small cap can be tried without a real overrun.
    static Bytes encode(ht_msg& m, uint32_t cap = HT_MSG_CAPACITY)
    {
        // The 0xee fill makes a byte that the encoder counts but does not write differ from an
        // expected zero.
        Bytes buf(HT_MSG_CAPACITY, 0xee);
        uint32_t n = vorn_poll_ht_comm_setup(nullptr, &m, buf.data(), cap);
        // A result of 0 leaves an empty vector, which is how a refused encoding shows up in the
        // tests.
        buf.resize(n);
        return buf;
    }
    static ht_msg msg(uint16_t type)
    {
        ht_msg m;
        // Zeroing the record gives variable parts a zero count and a null pointer, so a message of
        // any type can be encoded without further setup.
        std::memset(&m, 0, sizeof m);
        m.type = type;
        return m;
    }
};

TEST_F(Codec, SetDiagVector)
{
    ht_msg m = msg(HT_MSG_SET_DIAG);
    m.u.diag.index = 3;
    m.u.diag.value = 261;
    // The 9-byte header is format 1 in four bytes, one reserved byte, type 1 in two bytes and two
    // more reserved bytes. Index 3 and value 261 (0x0105) follow as four bytes each, 17 in total.
    EXPECT_EQ(encode(m), (Bytes{0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 1, 5}));
    // msg() left format at 0, so the 1 seen here was stored by the encoder.
    EXPECT_EQ(m.format, 1u);
}

TEST_F(Codec, EncodedLengthsOfTheMessageTable)
{
    // Zeroed records (variable parts empty): the wire lengths of the table.
    const struct { uint16_t type; uint32_t len; } cases[] = {
        {0, 9}, {1, 17}, {2, 13}, {3, 17}, {4, 9}, {5, 9}, {6, 9}, {7, 37}, {8, 37},
        {9, 9}, {10, 20}, {11, 9}, {12, 22}, {13, 14}, {14, 9}, {15, 9}, {16, 9},
        {17, 9}, {18, 15}, {19, 9}, {20, 10}, {21, 9}, {22, 10}, {23, 20}, {24, 20},
        {25, 10}, {26, 10}, {27, 22}, {28, 22}, {29, 17}, {30, 14}, {31, 11}, {32, 15},
        {33, 112}, {34, 11}, {35, 9}, {36, 19}, {37, 9}, {38, 17}, {39, 9}, {40, 13},
        {41, 17}, {42, 9}, {43, 10}, {44, 9}, {49, 9}, {50, 10}, {51, 9}, {60000, 9},
    };
    for (const auto& c : cases) {
        ht_msg m = msg(c.type);
        Bytes b = encode(m);
        EXPECT_EQ(b.size(), c.len) << "type " << c.type;
        // Stops before the type bytes are read from a result shorter than the header. For type
        // 60000 (0xea60) those bytes are 0xea and 0x60.
        ASSERT_GE(b.size(), 9u);
        EXPECT_EQ((b[5] << 8) | b[6], c.type);
    }
}

TEST_F(Codec, RatesTableFollowsTheChannelWidth)
{
    // The length is 20 + 3 * n: 16 bytes up to the first triple, n triples, then 4 closing bytes.
    // Width 80 has 13 triples, so 16 + 39 + 4 = 59.
    const struct { uint8_t width; uint32_t n, len; uint8_t first, tail, def; } cases[] = {
        {30, 10, 50, 2, 5, 4}, {20, 10, 50, 2, 5, 4}, {40, 12, 56, 2, 6, 4}, {80, 13, 59, 2, 7, 36},
    };
    for (const auto& c : cases) {
        ht_msg m;
        // The record is not cleared first, so this call has to set whatever the encoder will read,
        // the type included.
        vorn_poll_ht_comm_rates(&m, c.width, 7);
        Bytes b = encode(m);
        ASSERT_EQ(b.size(), c.len);
        EXPECT_EQ(b[12], 9);                 // value 9
        EXPECT_EQ(b[13], c.width);           // echo
        EXPECT_EQ(b[14], 7);
        EXPECT_EQ(b[15], c.n);
        EXPECT_EQ(b[16], c.first);
        EXPECT_EQ(b[16 + 3 * c.n], c.tail);
        // This is the last byte of the message: for n = 10 it is index 16 + 30 + 3 = 49 of 50.
        EXPECT_EQ(b[16 + 3 * c.n + 3], c.def);
    }
    ht_msg m;
    vorn_poll_ht_comm_rates(&m, 80, 0);
    Bytes b = encode(m);
    // the last triple of the 80 MHz table: code 83, minimum 34, threshold 100
    EXPECT_EQ(b[16 + 3 * 12], 83);
    // Triple 12 starts at index 16 + 36 = 52, so its three bytes are 52 to 54 and the closing part
    // starts at 55.
    EXPECT_EQ(b[17 + 3 * 12], 34);
    EXPECT_EQ(b[18 + 3 * 12], 100);
}

TEST_F(Codec, VariablePartsAndCapacity)
{
    const uint8_t addrs[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ht_msg m = msg(HT_MSG_POLL_LIST);
    m.u.poll_list.count = 2;
    m.u.poll_list.addrs = addrs;
    Bytes b = encode(m);
    // 9 header bytes, one count byte and two 6-byte addresses make 22.
    ASSERT_EQ(b.size(), 22u);
    EXPECT_EQ(b[9], 2);
    EXPECT_EQ(Bytes(b.begin() + 10, b.end()), Bytes(addrs, addrs + 12));

    uint8_t hc[3] = {0x0b, 0, 0};
    m = msg(HT_MSG_HOST_CONTAINER_TX);
    m.u.container.length = 3;
    m.u.container.data = hc;
    b = encode(m);
    ASSERT_EQ(b.size(), 22u);
    // The data length is a two-byte field at 17, directly before the data at 19.
    EXPECT_EQ(b[17], 0);
    EXPECT_EQ(b[18], 3);
    EXPECT_EQ(b[19], 0x0b);

    // an encoding past the capacity gives nothing to send
    m = msg(HT_MSG_SET_DIAG);
    // The message needs 17 bytes. One byte less yields nothing rather than a cut message, while an
    // exact fit is accepted.
    EXPECT_EQ(encode(m, 16).size(), 0u);
    EXPECT_EQ(encode(m, 17).size(), 17u);
}

TEST_F(Codec, NetconfNarrowedField)
{
    ht_msg m = msg(HT_MSG_PTMP_NETCONF);
    for (uint32_t i = 0; i < HT_NETCONF_FIELDS; i++)
        m.u.netconf.f[i] = 0;
    // the narrowed field sits at byte 105: the 52nd field
    m.u.netconf.f[51] = 0x1234;
    Bytes b = encode(m);
    ASSERT_EQ(b.size(), 112u);
    // The record holds 32 bits but the wire has one byte for this field, so 0x1234 is cut to 0x34.
    // The zero neighbours show that the high part does not spill over, and the parse below shows
    // that it is lost.
    EXPECT_EQ(b[105], 0x34);
    EXPECT_EQ(b[104], 0);
    EXPECT_EQ(b[106], 0);
    ht_msg back;
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, b.data(), static_cast<uint32_t>(b.size()), &back), 0);
    EXPECT_EQ(back.u.netconf.f[51], 0x0034u);
}

// Places value = offset at each field offset (widths from the next offset),
// decodes, and checks field i holds its offset.
void check_layout(uint16_t type, const std::vector<uint32_t>& offsets, uint32_t end,
                  const uint32_t* (*fields)(const ht_msg&))
{
    // The buffer is exactly as long as the message, so end serves both as the accepted length and
    // as the end of the last field.
    Bytes wire(end, 0);
    wire[3] = 1;
    wire[5] = static_cast<uint8_t>(type >> 8);
    wire[6] = static_cast<uint8_t>(type);
    for (size_t i = 0; i < offsets.size(); i++) {
        // A width is the distance to the next offset, so the list must name the fields in order
        // and without gaps. A skipped field would widen the one before it.
        uint32_t w = (i + 1 < offsets.size() ? offsets[i + 1] : end) - offsets[i];
        // The offset goes into the low byte of the field: offset 9 followed by 13 has width 4 and
        // sets wire[12] = 9. This needs offsets below 256. A parser reading at a wrong place or
        // width then returns another number.
        wire[offsets[i] + w - 1] = static_cast<uint8_t>(offsets[i]);
    }
    ht_msg m;
    // A fatal failure here leaves only this helper, so the calling test goes on to its next
    // layout.
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, wire.data(), end, &m), 0) << type;
    // The pointer leads into m, so the fields must be compared before the short parse below reuses
    // the same record.
    const uint32_t* f = fields(m);
    for (size_t i = 0; i < offsets.size(); i++)
        EXPECT_EQ(f[i], offsets[i]) << "type " << type << " field " << i;
    // one byte short is dropped whole
    EXPECT_EQ(vorn_poll_ht_comm_parse(nullptr, wire.data(), end - 1, &m), -1) << type;
}

// Builds a run of equally wide fields: seq(29, 4, 2) gives 29, 31, 33, 35, four fields of two
// bytes.
std::vector<uint32_t> seq(uint32_t from, uint32_t count, uint32_t step)
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; i++)
        v.push_back(from + i * step);
    return v;
}

// Joins the runs in the order given. That order matters, since the position in the result is the
// index of the field in the record.
std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST_F(Codec, ReportLayoutsAtTheTableOffsets)
{
    // Groups have to meet exactly: seq(22, 7, 1) ends with offset 28 and the next group starts at
    // 29. The final field starts at 132 and takes its width of 2 from the end, 134.
    check_layout(HT_MSG_AP_STATUS,
                 cat({{9, 13, 14, 18}, seq(22, 7, 1), seq(29, 4, 2), seq(37, 6, 4), seq(61, 3, 2),
                      {67, 71, 75, 77, 79, 83, 84, 85}, seq(87, 4, 4), seq(103, 3, 1),
                      seq(106, 4, 1), seq(110, 6, 2), seq(122, 4, 1), seq(126, 4, 2)}),
                 134, [](const ht_msg& m) { return static_cast<const uint32_t*>(m.u.ap_status.f); });
    check_layout(HT_MSG_STA_STATUS,
                 cat({{9, 13, 17}, seq(21, 6, 1), {27, 31, 32, 33, 34, 35, 39, 43, 45, 47, 48, 49, 53,
                                                   57, 59, 61, 63},
                      seq(67, 5, 1), {72, 74, 75, 79, 80, 84, 85, 86}}),
                 88, [](const ht_msg& m) { return static_cast<const uint32_t*>(m.u.sta_status.f); });
    check_layout(HT_MSG_PTMP_NETCONF,
                 cat({{9}, seq(13, 10, 2), seq(33, 4, 1), seq(37, 7, 4), seq(65, 6, 2), seq(77, 8, 1),
                      seq(85, 4, 2), seq(93, 4, 1), {97}, seq(99, 6, 1), {105}, seq(106, 6, 1)}),
                 112, [](const ht_msg& m) { return static_cast<const uint32_t*>(m.u.netconf.f); });
}

TEST_F(Codec, SysInfoAndLinkStatus)
{
    // Checked by hand rather than with check_layout, because the queue counters sit in an array of
    // their own between f[7] and f[10] and the record is not one flat run of fields.
    Bytes w(94, 0);
    w[3] = 1;
    w[6] = HT_MSG_SYS_INFO;
    w[12] = 0x11;          // free RAM default arena (9:4)
    w[37] = 0x22;          // state id
    w[45] = 0x33;          // queue 0 pending (44:2)
    // Queue 15 starts at 44 + 2 * 15 = 74, so its low byte is 75.
    w[75] = 0x44;          // queue 15 pending
    w[77] = 0x55;          // transmit aborts (76:2)
    w[93] = 0x66;          // state decision time stamp (90:4)
    ht_msg m;
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, w.data(), 94, &m), 0);
    EXPECT_EQ(m.u.sys_info.f[0], 0x11u);
    EXPECT_EQ(m.u.sys_info.f[7], 0x22u);
    EXPECT_EQ(m.u.sys_info.txq[0], 0x33u);
    EXPECT_EQ(m.u.sys_info.txq[15], 0x44u);
    EXPECT_EQ(m.u.sys_info.f[10], 0x55u);
    EXPECT_EQ(m.u.sys_info.f[14], 0x66u);

    Bytes l(30, 0);
    l[3] = 1;
    l[6] = HT_MSG_LINK_STATUS;
    l[11] = 0x16; l[12] = 0x3c;     // 5692 MHz
    // The bytes next to the checked ones are non-zero and different, so a read shifted by one byte
    // gives 2 or 1 instead of 40, and 1 instead of 0x77.
    l[17] = 2; l[18] = 40; l[19] = 1; l[28] = 1; l[29] = 0x77;
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, l.data(), 30, &m), 0);
    EXPECT_EQ(m.u.link_status.chan_freq, 5692u);
    EXPECT_EQ(m.u.link_status.chan_bw, 40);
    EXPECT_EQ(m.u.link_status.link_byte, 0x77);
}

TEST_F(Codec, VariableReceivedPartsAndTheirLimits)
{
    // HSR response with count 0: an empty text
    Bytes h = {0, 0, 0, 1, 0, 0, HT_MSG_HSR_RESPONSE, 0, 0, 0};
    ht_msg m;
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, h.data(), 10, &m), 0);
    EXPECT_EQ(m.u.hsr.length, 0);
    // An empty text must still be a real terminated string, so that users of the record can read
    // it without a null check.
    ASSERT_NE(m.u.hsr.text, nullptr);
    EXPECT_STREQ(m.u.hsr.text, "");
    vorn_poll_ht_comm_release(&m);

    // target log text terminated
    Bytes t = {0, 0, 0, 1, 0, 0, HT_MSG_TARGET_LOG, 0, 0, 0, 3, 'a', 'b', 'c'};
    // The wire carries the length 3 and three letters without a terminator, so the parser has to
    // add one. The message needs 9 + 2 + 3 = 14 bytes, and 13 cuts off the last letter.
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, t.data(), 14, &m), 0);
    EXPECT_STREQ(m.u.log.text, "abc");
    vorn_poll_ht_comm_release(&m);
    // a length past the event: dropped
    EXPECT_EQ(vorn_poll_ht_comm_parse(nullptr, t.data(), 13, &m), -1);

    // station report: one 80-byte entry; a count claiming two is dropped
    Bytes r(10 + 80, 0);
    r[3] = 1;
    r[6] = HT_MSG_STA_REPORT;
    r[9] = 1;
    for (int i = 0; i < 6; i++) r[10 + i] = static_cast<uint8_t>(0xa0 + i);
    r[10 + 79] = 0x5a;    // last 1-byte field
    // The entry starts at wire byte 10. Its field at 70 is four bytes wide, so the low byte is at
    // 10 + 70 + 3 = 83.
    r[10 + 70 + 3] = 0x99;  // 70:4
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, r.data(), 90, &m), 0);
    ASSERT_EQ(m.u.sta_report.count, 1);
    EXPECT_EQ(m.u.sta_report.entries[0].addr[5], 0xa5);
    EXPECT_EQ(m.u.sta_report.entries[0].f[HT_STA_ENTRY_FIELDS - 1], 0x5au);
    EXPECT_EQ(m.u.sta_report.entries[0].f[HT_STA_ENTRY_FIELDS - 4], 0x99u);
    vorn_poll_ht_comm_release(&m);
    // Two entries would need 10 + 160 = 170 bytes, but 90 are given. The count must be checked
    // against the length before entries are read.
    r[9] = 2;
    EXPECT_EQ(vorn_poll_ht_comm_parse(nullptr, r.data(), 90, &m), -1);

    // no-ACK report with two values
    Bytes n(530 + 8, 0);
    n[3] = 1;
    n[6] = HT_MSG_NOACK_REPORT;
    // The low byte of the count is at 528, the values take 529 to 532 and 533 to 536, and one
    // closing byte follows at 537. The length is thus 530 + 4 * count, or 538 here.
    n[528] = 2;
    n[532] = 7;
    n[536] = 8;
    n[537] = 0x3c;
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, n.data(), 538, &m), 0);
    ASSERT_EQ(m.u.noack.count, 2);
    EXPECT_EQ(m.u.noack.values[0], 7u);
    EXPECT_EQ(m.u.noack.values[1], 8u);
    EXPECT_EQ(m.u.noack.last, 0x3c);
    vorn_poll_ht_comm_release(&m);
    EXPECT_EQ(vorn_poll_ht_comm_parse(nullptr, n.data(), 537, &m), -1);

    // a container whose length runs past the event
    Bytes c = {0, 0, 0, 1, 0, 0, HT_MSG_HOST_CONTAINER_RX, 0, 0,
               1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0x0b, 0, 0};
    // The length at byte 23 claims 4 data bytes from 24 on, which needs 28 bytes, but the event
    // has 27. With length 3 it fits exactly.
    EXPECT_EQ(vorn_poll_ht_comm_parse(nullptr, c.data(), static_cast<uint32_t>(c.size()), &m), -1);
    c[23] = 3;
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, c.data(), static_cast<uint32_t>(c.size()), &m), 0);
    EXPECT_EQ(m.u.container.length, 3);
    EXPECT_EQ(m.u.container.data[0], 0x0b);
    vorn_poll_ht_comm_release(&m);

    // type 43 and above: the header alone; a short header is refused
    Bytes big = {0, 0, 0, 1, 9, 0, 43, 0x12, 0x34, 0xff, 0xff};
    // The two 0xff bytes after the header are ignored, so extra bytes do not make the message
    // invalid.
    ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, big.data(), 11, &m), 0);
    EXPECT_EQ(m.type, 43);
    EXPECT_EQ(m.reserved1, 9);
    EXPECT_EQ(m.reserved2, 0x1234);
    EXPECT_EQ(vorn_poll_ht_comm_parse(nullptr, big.data(), 8, &m), -1);
}

TEST_F(Codec, FailedAllocationDropsTheMessage)
{
    Bytes r(10 + 80, 0);
    r[3] = 1;
    r[6] = HT_MSG_STA_REPORT;
    r[9] = 1;
    ht_msg m;
    // The same report is accepted in the test above, so the refusal comes from the failing
    // allocation alone.
    fakecrv_alloc_fail_after(0);
    EXPECT_EQ(vorn_poll_ht_comm_parse(nullptr, r.data(), 90, &m), -1);
    // m was not initialised, so the parser itself must have stored this null. A stale pointer left
    // here could be taken for an owned entry list.
    EXPECT_EQ(m.u.sta_report.entries, nullptr);
    fakecrv_alloc_faults_off();
}

TEST_F(Codec, WordSwapStaysWithinTheLength)
{
    uint8_t b[12] = {1, 2, 3, 4, 5, 6, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};
    // The second word is 5, 6 and two assumed zeros, which swaps to 0, 0, 6, 5. Only its first two
    // bytes lie within the length, so 5 and 6 are lost and the 0xa5 bytes stay untouched.
    vorn_poll_host_wmi_dword_swap(b, 6);
    // the partial word is swapped as if padded with zeros
    EXPECT_EQ(Bytes(b, b + 12), (Bytes{4, 3, 2, 1, 0, 0, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5}));
}

// ---- host containers ------------------------------------------------------------

Bytes setup(const host_container& hc)
{
    // 1024 bytes hold the largest container built here, 781 bytes.
    Bytes buf(1024, 0);
    uint8_t* cur = buf.data();
    // The cursor is passed by address and moves past the written container. The check below ties
    // that advance to the returned length.
    uint32_t n = vorn_poll_host_setup_packet(&hc, &cur);
    EXPECT_EQ(cur - buf.data(), static_cast<long>(n));
    buf.resize(n);
    return buf;
}

TEST_F(Codec, ContainerVectorsAndLengths)
{
    host_container hc{};
    hc.kind = HC_HISTORY_REQ;
    EXPECT_EQ(setup(hc), (Bytes{0x0b, 0, 0}));
    hc = host_container{};
    hc.kind = HC_HOST_DIAG;
    hc.b0 = 3;
    hc.value = 258;
    // After the kind come a two-byte payload length of 5, then b0 in one byte and 258 (0x0102) in
    // four.
    EXPECT_EQ(setup(hc), (Bytes{7, 0, 5, 3, 0, 0, 1, 2}));

    // Three histories are the most a case below uses: 3 head bytes, one count byte and 3 * 259
    // make 781. The 512 bytes of the summary case fit in the same source.
    Bytes hist(3 * HC_EVM_HISTORY_BYTES, 0x42);
    const struct { uint8_t kind; uint8_t b0; uint16_t dlen; size_t len; } cases[] = {
        {HC_EVM_HISTORY, 1, 0, 263}, {HC_EVM_HISTORY, 3, 0, 781}, {HC_SUMMARY, 2, 512, 519},
        {HC_PROBE, 1, 0, 6}, {HC_SUMMARY_REQ, 4, 0, 5}, {4, 0, 0, 3}, {12, 0, 0, 3},
    };
    for (const auto& c : cases) {
        hc = host_container{};
        hc.kind = c.kind;
        hc.b0 = c.b0;
        hc.data_length = c.dlen;
        hc.data = hist.data();
        Bytes b = setup(hc);
        EXPECT_EQ(b.size(), c.len) << int(c.kind);
        // The length in the head counts the payload without the 3 head bytes.
        EXPECT_EQ(((b[1] << 8) | b[2]) + 3u, c.len);
        // Kinds 4 and 12 encode to a bare head but are refused when parsed, so they are left out
        // of the round trip.
        if (b.size() == c.len && c.kind != 4 && c.kind != 12) {
            host_container back;
            ASSERT_EQ(vorn_poll_host_parse_packet(b.data(), static_cast<uint32_t>(b.size()), &back), 0);
            EXPECT_EQ(back.kind, c.kind);
            EXPECT_EQ(back.b0, c.b0);
            if (back.data) {
                EXPECT_EQ(back.data[0], 0x42);
                // The data is a buffer allocated by the parser and owned by the caller, not a
                // pointer into b.
                afree_private(0, back.data);
            }
        }
    }
}

TEST_F(Codec, ContainerRefusals)
{
    host_container hc;
    const Bytes refused[] = {
        {4, 0, 0},                         // kind below 5
        {12, 0, 0},                        // kind above 11
        {7, 0, 5, 3, 0, 0, 1},             // payload past the bytes received
        {6, 0, 2, 2, 0},                   // history count against payload length
        {9, 0, 4, 1, 1, 0, 1},             // summary length against payload length
        {9, 2, 5, 1, 1, 2, 1},             // summary longer than 512 (payload 517)
        {5, 0},                            // shorter than a head
    };
    for (const Bytes& b : refused)
        EXPECT_EQ(vorn_poll_host_parse_packet(b.data(), static_cast<uint32_t>(b.size()), &hc), -1)
            << int(b[0]);
    const Bytes ok = {0x0b, 0, 0};
    EXPECT_EQ(vorn_poll_host_parse_packet(ok.data(), 3, &hc), 0);
    EXPECT_EQ(hc.kind, HC_HISTORY_REQ);

    const Bytes diag = {10, 0, 5, 9, 0xde, 0xad, 0xbe, 0xef};
    ASSERT_EQ(vorn_poll_host_parse_packet(diag.data(), 8, &hc), 0);
    EXPECT_EQ(hc.b0, 9);
    EXPECT_EQ(hc.value, 0xdeadbeefu);

    // The payload length 0x0204 = 516 covers 4 fixed bytes and 512 data bytes, so with the head
    // the container ends at 519.
    Bytes sum(519 + 4, 0);   // 4 trailing bytes beyond the container are fine
    sum[0] = 9; sum[1] = 0x02; sum[2] = 0x04; sum[5] = 0x02; sum[6] = 0x00;
    fakecrv_alloc_fail_after(0);
    EXPECT_EQ(vorn_poll_host_parse_packet(sum.data(), static_cast<uint32_t>(sum.size()), &hc), -1);
    fakecrv_alloc_faults_off();
    // The same bytes now pass, which shows that the refusal above was due to the allocation and
    // that 512 is still an allowed data length.
    ASSERT_EQ(vorn_poll_host_parse_packet(sum.data(), static_cast<uint32_t>(sum.size()), &hc), 0);
    EXPECT_EQ(hc.data_length, 512);
    afree_private(0, hc.data);
}

}  // namespace
