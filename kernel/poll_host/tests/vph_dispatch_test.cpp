// Target-to-host messages: printed answers, the rate-table answer, and the
// access-point, station and no-ACK reports stored at the offsets the
// target uses (messages built here byte by byte, high byte first).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakecrv/fakecrv.h"
#include "kshim/kshim.h"
#include "vph_fixture.h"
#include "vph_rec.h"

extern "C" {
// The module's load and unload entry points, called directly by the fixture in place of a kernel
// loader.
int init_module(void);
void cleanup_module(void);
int vorn_poll_host_on_assoc_req_rx(struct poll_host_data* data, int phase, const uint8_t* sta_mac,
                                   const uint8_t* receiver, uint32_t x, const uint8_t* ie,
                                   uint8_t** ssid_slot);
}

namespace {

using Bytes = std::vector<uint8_t>;

// The addresses differ only in the last byte. kSta is used both to admit a station and inside the
// reports, which is how a report finds its entry.
const uint8_t kAp[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t kSta[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};

// Writes the low width bytes of v, high byte first, growing the message with zeros if needed:
// put(m, 9, 0x1234abcd, 4) stores 12 34 ab cd at offsets 9 to 12. width must be 1 to 4, as a wider
// shift would exceed the 32-bit value.
void put(Bytes& m, size_t off, uint32_t v, int width)
{
    if (m.size() < off + width)
        m.resize(off + width, 0);
    for (int i = 0; i < width; i++)
        m[off + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// Zero-filled message with its type at offset 6; size must be at least 7.
Bytes message(uint8_t type, size_t size)
{
    Bytes m(size, 0);
    m[3] = 1;
    m[6] = type;
    return m;
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        vphtest::ResetStandIns();
        ASSERT_EQ(init_module(), 0);
    }
    // The module is unloaded while the interface still exists, then the interface is deleted, and
    // only then are the buffers checked for release. vap_ is null if radio() did not get as far as
    // creating it.
    void TearDown() override
    {
        cleanup_module();
        if (vap_)
            fakecrv_vap_delete(vap_);
        vphtest::ExpectReleased(vphtest::kWmiBuffers);
    }
    // Role 1 is an access point, role 2 a station. The radio's name is configured before the
    // device of that name is created. The command list and log are cleared last, so a test sees
    // only what its own messages cause.
    void radio(int role)
    {
        ASSERT_GT(kshim_sysctl_write("dev/vph/addradio", "wifi0 0 0 0"), 0);
        ic_ = fakecrv_dev_create("wifi0", kAp, 0);
        fakecrv_ic_set_debug(ic_, 0x20);
        fakecrv_ic_set_limits(ic_, 64, 0);
        vap_ = fakecrv_vap_create(ic_, role, kAp, nullptr);
        fakecrv_wmi_clear();
        kshim_printk_clear();
    }
    // Asks the radio for the pointer on each call instead of caching it, so it stays right after a
    // test reloads the module.
    poll_host_data* d() { return static_cast<poll_host_data*>(fakecrv_ic_poll_data(ic_)); }
    // Admits kSta the way a real one arrives: an association-request element is encoded, then
    // handed to the receive handler. Needs radio(1) first. The pointer in sta_list is taken as the
    // entry without adjustment, so callers check it for null and admit just one station.
    poll_sta* admit_station()
    {
        poll_ie ie;
        std::memset(&ie, 0, sizeof(ie));
        ie.kind = POLL_IE_ASSOC_REQ;
        std::memcpy(ie.sender, kSta, 6);
        ie.word = 0x72;
        Bytes e(256, 0);
        // The encoder gets the address of this separate cursor, while e.data() still marks the
        // start of the element for the handler.
        uint8_t* cursor = e.data();
        vorn_poll_host_proto_insert_ie(kSta, kAp, &ie, &cursor);
        vorn_poll_host_on_assoc_req_rx(d(), 1, kSta, kAp, 0, e.data(), nullptr);
        return reinterpret_cast<poll_sta*>(d()->sta_list);
    }
    // Pads to a multiple of four, then reverses the bytes of each 32-bit word, so tests can write
    // plain offsets with the high byte first. A 17-byte message becomes 20 bytes, and the byte at
    // offset 9 travels at offset 10. Taking m by value leaves the caller's copy unswapped and fit
    // to be delivered again.
    void deliver(Bytes m)
    {
        m.resize((m.size() + 3) & ~size_t(3));
        for (size_t i = 0; i + 4 <= m.size(); i += 4) {
            std::swap(m[i], m[i + 3]);
            std::swap(m[i + 1], m[i + 2]);
        }
        fakecrv_deliver_event(ic_, 0x901f, m.data(), static_cast<uint32_t>(m.size()));
    }
    // The last command as the target reads it.
    Bytes last_sent()
    {
        // Needs at least one command since radio() cleared the list; with none, the index would
        // wrap.
        return vphtest::TargetCommand(fakecrv_wmi_count() - 1);
    }
    static std::string log() { return kshim_printk_log(); }
    struct ieee80211com* ic_ = nullptr;
    struct ieee80211vap* vap_ = nullptr;
};

TEST_F(Dispatch, RegisterValuesPrintAlike)
{
    radio(1);
    for (uint8_t type : {HT_MSG_REG_VALUE, HT_MSG_REG_VALUE_ALT}) {
        // Cleared on each pass because the comparison below is on the whole log, and both message
        // types must give the same single line.
        kshim_printk_clear();
        Bytes m = message(type, 17);
        put(m, 9, 0x1234abcd, 4);
        put(m, 13, 0x5, 4);
        deliver(m);
        EXPECT_EQ(log(), "<7>vorn_poll_host: Target reg 1234ABCD has value 00000005\n") << int(type);
    }
}

TEST_F(Dispatch, SystemDumpPrintsTenQueues)
{
    radio(1);
    // The sum is 96 bytes. The queue table starts at 9 + 28 + 1 + 4 + 2 = 44 and has room for 16
    // two-byte values.
    Bytes m = message(HT_MSG_SYS_INFO, 9 + 4 * 7 + 1 + 4 + 2 + 32 + 16 + 4);
    // All 16 slots are filled with 100 + q, so the missing QNUM10 shows that the printing stops at
    // ten and not that the data ran out.
    for (int q = 0; q < 16; q++)
        put(m, 9 + 4 * 7 + 1 + 4 + 2 + 2 * q, 100 + q, 2);
    deliver(m);
    std::string l = log();
    EXPECT_NE(l.find("QNUM0: 100\n"), std::string::npos);
    EXPECT_NE(l.find("QNUM9: 109\n"), std::string::npos);
    EXPECT_EQ(l.find("QNUM10"), std::string::npos);
    EXPECT_NE(l.find("Target SYSTEM INFO"), std::string::npos);
}

TEST_F(Dispatch, RateRequestsAreAnswered)
{
    radio(1);
    struct Case {
        uint8_t width;
        uint8_t count, tail, def_code;
    } cases[] = {{80, 13, 7, 36}, {5, 10, 0, 0}};
    Bytes twenty;
    for (const auto& c : cases) {
        Bytes m = message(HT_MSG_GET_RATES, 11);
        m[9] = c.width;
        m[10] = 3;
        deliver(m);
        Bytes a = last_sent();
        ASSERT_GE(a.size(), 20u);
        EXPECT_EQ(a[6], HT_MSG_RATES);
        EXPECT_EQ(a[13], c.width);   // after the value 9, the two bytes echoed
        EXPECT_EQ(a[14], 3);
        EXPECT_EQ(a[15], c.count);
        // Rate entries take three bytes each from offset 16, so 13 of them put the tail at 55 and
        // the default code at 58. The tail and default code are compared only for this width.
        if (c.width == 80) {
            EXPECT_EQ(a[16 + 3 * 13], c.tail);
            EXPECT_EQ(a[16 + 3 * 13 + 3], c.def_code);
        }
    }
    EXPECT_NE(log().find("Received get_rates request for chan_bw: 80"), std::string::npos);
}

TEST_F(Dispatch, NetworkConfigurationRequestIsAnswered)
{
    radio(1);
    size_t before = fakecrv_wmi_count();
    Bytes m = message(HT_MSG_GET_PTMP_NETCONF, 11);
    m[9] = 20;
    m[10] = 10;
    deliver(m);
    // Exactly one new command: the request must not go unanswered or be answered twice.
    ASSERT_EQ(fakecrv_wmi_count(), before + 1);
    EXPECT_EQ(last_sent()[6], HT_MSG_PTMP_NETCONF);
    EXPECT_NE(log().find("Received get_ptmp_netconf request for chan_bw: 20 chan_custom_bw: 10"),
              std::string::npos);
}

TEST_F(Dispatch, AccessPointStatusOnlyAtAnAccessPoint)
{
    for (int role : {2, 1}) {
        SCOPED_TRACE(role);
        if (vap_) {
            cleanup_module();
            fakecrv_vap_delete(vap_);
            vap_ = nullptr;
            fakecrv_reset();
            kshim_reset();
            ASSERT_EQ(init_module(), 0);
        }
        radio(role);
        // Taken before delivery so that the station pass can show the whole word unchanged.
        uint32_t cfg = d()->cfg;
        Bytes m = message(HT_MSG_AP_STATUS, 134);
        put(m, 9, 0x1e, 4);      // flags bits 1 to 4
        put(m, 13, 0x13, 1);     // rotation length 3
        put(m, 14, 5180, 4);
        put(m, 18, 5190, 4);
        put(m, 26, 4, 1);        // sta_count
        put(m, 57, 65000, 4);    // avg_rx_rate
        put(m, 83, 1, 1);
        put(m, 85, 0xbeef, 2);
        put(m, 126, 7, 2);
        put(m, 128, 8, 2);
        put(m, 132, 0xffff, 2);
        deliver(m);
        if (role == 2) {
            EXPECT_EQ(d()->cfg, cfg);
            EXPECT_EQ(d()->chan_freq_mhz, 0u);
            EXPECT_EQ(d()->aprep.avg_rx_rate, 0u);
            continue;
        }
        // Flag bits 1 to 4 of the message arrive as cfg bits 9 to 12: 0x1e becomes 0x1e00.
        EXPECT_EQ(d()->cfg & 0x1e00u, 0x1e00u);
        // The rotation length sits in cfg bits 5 to 8 and comes from the low four bits of the byte
        // sent: 0x13 gives 3.
        EXPECT_EQ((d()->cfg >> 5) & 0xf, 3u);
        EXPECT_TRUE(d()->cfg & CFG_POLL_FLAG);
        EXPECT_EQ(d()->cfg >> 16, 0xbeefu);
        EXPECT_EQ(d()->chan_freq_mhz, 5180u);
        EXPECT_EQ(d()->centre_freq_mhz, 5190u);
        EXPECT_EQ(d()->sta_count, 4u);
        EXPECT_EQ(d()->aprep.avg_rx_rate, 65000u);
        // The stored values are half of those sent, rounded down and treated as unsigned: 7 gives
        // 3, 8 gives 4, 0xffff gives 0x7fff.
        EXPECT_EQ(d()->aprep.g[0], 3);
        EXPECT_EQ(d()->aprep.g[1], 4);
        EXPECT_EQ(d()->aprep.g[3], 0x7fff);
    }
}

TEST_F(Dispatch, StationReportPercentages)
{
    radio(1);
    poll_sta* s = admit_station();
    ASSERT_NE(s, nullptr);
    // The expected value is 100 * num / den, truncated: 100 * 50 / 200 = 25, and 200 / 3 = 66. A
    // zero den must give 0 rather than a division by zero.
    struct Case {
        uint8_t den, num;
        uint16_t half_a;
    } cases[] = {{0, 50, 0}, {200, 50, 25}, {3, 2, 66}};
    for (const auto& c : cases) {
        Bytes m = message(HT_MSG_STA_REPORT, 10);
        m[9] = 1;
        // One 80-byte station entry follows the 10-byte head. It opens with the station's address,
        // so entry offset 18 is message offset 28.
        Bytes e(80, 0);
        std::memcpy(e.data(), kSta, 6);
        put(e, 18, 300000, 4);   // block-A rate
        put(e, 50, 777, 4);      // sta_word_b
        e[62] = c.den;
        e[63] = c.num;
        m.insert(m.end(), e.begin(), e.end());
        deliver(m);
        EXPECT_EQ(s->rep.half_a, c.half_a) << int(c.den);
    }
    EXPECT_EQ(s->a.rate, 300000u);
    EXPECT_EQ(s->rep.word_b, 777u);
}

TEST_F(Dispatch, NoAckBitmapBitOrder)
{
    radio(1);
    poll_sta* s = admit_station();
    ASSERT_NE(s, nullptr);
    Bytes m = message(HT_MSG_NOACK_REPORT, 9);
    // Brings the message to 538 bytes: the count at 528, two 4-byte rates from 529 and the final
    // byte at 537.
    std::vector<uint8_t> body(528 - 9 + 1 + 4 * 2 + 1, 0);
    m.insert(m.end(), body.begin(), body.end());
    std::memcpy(m.data() + 9, kSta, 6);
    put(m, 17, 42, 4);          // rtt
    put(m, 25, 0x01020304, 4);  // block-A chain 0
    put(m, 29, 0x05060708, 4);  // block-A chain 1
    // first rx entry: bitmap from 53 + 6
    m[53 + 6] = 0x01;
    // second rx entry
    m[53 + 54 + 6] = 0x80;
    // first tx entry, bit 255
    m[269 + 6 + 31] = 0x80;
    put(m, 524, 9, 4);          // rc_overall_per
    m[528] = 2;                 // two rates
    put(m, 529, 111, 4);
    put(m, 533, 222, 4);
    m[537] = 0x5a;              // final byte
    deliver(m);
    EXPECT_EQ(s->rtt, 42u);
    // Bit n of the report, counted from the lowest bit of the first byte, is stored in word n / 32
    // at bit 31 - n % 32. So bit 0 becomes 0x80000000, bit 7 becomes 0x01000000, and bit 255 is
    // the lowest bit of word 7.
    EXPECT_EQ(s->ba_rx[0].bitmap[0], 0x80000000u);
    EXPECT_EQ(s->ba_rx[1].bitmap[0], 0x01000000u);
    EXPECT_EQ(s->ba_tx[0].bitmap[7], 0x00000001u);
    // The first index is the byte's place in the 4-byte group, high byte first, and the second is
    // the chain: 0x01020304 on chain 0 puts 4 in [3][0].
    EXPECT_EQ(s->a.seg_rssi[0][0], 1);
    EXPECT_EQ(s->a.seg_rssi[3][0], 4);
    EXPECT_EQ(s->a.seg_rssi[0][1], 5);
    EXPECT_EQ(s->rc.overall_per, 9u);
    EXPECT_EQ(s->rc.count, 2);
    EXPECT_EQ(s->rc.rate[1], 222u);
    EXPECT_EQ(s->rep.byte_c, 0x5a);
}

// The count of rate-control entries is one byte: every entry a report
// carries is kept, up to 255.
TEST_F(Dispatch, NoAckReportKeepsEveryRateEntry)
{
    radio(1);
    poll_sta* s = admit_station();
    ASSERT_NE(s, nullptr);
    // The list runs from an empty table to the largest count a byte can express.
    for (uint32_t n : {0u, 16u, 17u, 200u, 255u}) {
        Bytes m = message(HT_MSG_NOACK_REPORT, 529);
        std::memcpy(m.data() + 9, kSta, 6);
        m[528] = static_cast<uint8_t>(n);
        for (uint32_t i = 0; i < n; i++)
            put(m, 529 + 4 * i, 6500 + i, 4);
        // The final byte has no fixed offset: it follows the last rate, at 529 for no entries and
        // at 1549 for 255. Reading it correctly therefore depends on stepping over the entire
        // table.
        put(m, 529 + 4 * n, 0xc3, 1);   // the final byte
        deliver(m);
        EXPECT_EQ(s->rc.count, n);
        for (uint32_t i = 0; i < n; i++)
            ASSERT_EQ(s->rc.rate[i], 6500 + i) << n << " " << i;
        EXPECT_EQ(s->rep.byte_c, 0xc3) << n;
    }
}

// A station whose target rotates the probe rows (cfg bit 11) records only
// the probes of the row its station status gives the access-point entry
// (byte 70); the access point keeps the same byte of each station's report
// (entry byte 61).
TEST_F(Dispatch, ProbesOfTheStationsOwnRowAreRecorded)
{
    radio(2);
    poll_sta* e = vorn_poll_host_create_sta(d(), kSta);
    ASSERT_NE(e, nullptr);
    // Installed by hand as the access-point entry, without an association, so that status messages
    // and probes have somewhere to be stored.
    d()->sta_hash = e;
    auto status = [&](uint32_t flags, uint8_t row) {
        Bytes m = message(HT_MSG_STA_STATUS, 88);
        put(m, 9, flags, 4);
        put(m, 70, row, 1);
        deliver(m);
    };
    // The 6 written at offset 22 is the size of the container appended at 24. Its last two bytes
    // are the stream, which selects the bit in evm_seen, and the row the probe was sent for.
    auto probe = [&](uint8_t stream, uint8_t row) {
        Bytes m = message(HT_MSG_HOST_CONTAINER_RX, 24);
        std::memcpy(m.data() + 9, kSta, 6);
        m[15] = 40;   // measurement bytes
        m[16] = 41;
        put(m, 22, 6, 2);
        const uint8_t hc[6] = {HC_PROBE, 0, 3, 9, stream, row};
        m.insert(m.end(), hc, hc + 6);
        deliver(m);
    };
    // With rotation on, a probe counts only if its row equals the station's own; with it off, rows
    // 0 and 2 are both recorded despite the mismatch.
    struct Case {
        uint32_t flags;   // bit 2: rotation (cfg bit 11)
        uint8_t own_row, probe_row;
        bool recorded;
    } cases[] = {
        {0x4, 2, 2, true}, {0x4, 2, 0, false}, {0x4, 0, 1, false},
        {0x4, 1, 1, true}, {0x0, 2, 0, true},  {0x0, 0, 2, true},
    };
    for (const auto& c : cases) {
        status(c.flags, c.own_row);
        EXPECT_EQ(e->rep.byte_e, c.own_row);
        // Flag bit 2 must have reached cfg bit 11 before the probe is sent, since that bit decides
        // whether rows are compared.
        EXPECT_EQ((d()->cfg >> 11) & 1, (c.flags >> 2) & 1);
        // Cleared each round, or a bit left by an earlier recorded probe would hide that this one
        // was dropped.
        e->evm_seen = 0;
        probe(1, c.probe_row);
        EXPECT_EQ((e->evm_seen >> 1) & 1, c.recorded ? 1 : 0)
            << c.flags << " " << int(c.own_row) << " " << int(c.probe_row);
    }
    // Unhooked before the entry is destroyed, so that the unload in TearDown does not reach it
    // through a stale pointer.
    d()->sta_hash = nullptr;
    vorn_poll_host_destroy_sta(d(), e);
}

TEST_F(Dispatch, StationReportKeepsTheProbeRow)
{
    radio(1);
    poll_sta* s = admit_station();
    ASSERT_NE(s, nullptr);
    Bytes m = message(HT_MSG_STA_REPORT, 10);
    m[9] = 1;
    Bytes e(80, 0);
    std::memcpy(e.data(), kSta, 6);
    e[60] = 1;   // active
    // Distinct values in active, the row and sta_byte_c make a field read from a neighbouring
    // offset show up as a mismatch.
    e[61] = 3;   // the station's probe row
    e[64] = 7;   // sta_byte_c
    m.insert(m.end(), e.begin(), e.end());
    deliver(m);
    EXPECT_EQ(s->rep.active, 1);
    EXPECT_EQ(s->rep.byte_e, 3);
    EXPECT_EQ(s->rep.byte_c, 7);
}

TEST_F(Dispatch, StationStatusAtAStationFillsTheAccessPointEntry)
{
    radio(2);
    Bytes m = message(HT_MSG_STA_STATUS, 88);
    put(m, 9, 0x8083, 4);      // fixed frame, cfg 12, fixed-frame flag, the AP's flag
    put(m, 13, 5500, 4);
    put(m, 21, 40, 1);
    put(m, 27, 12, 4);         // rtt
    put(m, 33, 61, 1);         // block-A signal bytes
    put(m, 34, 62, 1);
    put(m, 35, 130000, 4);     // block-A rate
    put(m, 63, 9999, 4);       // sta_word_b
    put(m, 72, 0x1234, 2);     // link word
    put(m, 75, 0x01020304, 4); // sta_bytes_a
    put(m, 79, 5, 1);
    put(m, 85, 17, 1);         // ff_dl_alloc
    put(m, 86, 2500, 2);       // ff_frame_dur
    deliver(m);   // without an access-point entry: the record part only
    // Created only after the first delivery, which had to cope with no entry to fill. The same
    // message is then sent again so that the entry part is stored too.
    poll_sta* e = vorn_poll_host_create_sta(d(), kSta);
    ASSERT_NE(e, nullptr);
    d()->sta_hash = e;
    deliver(m);
    EXPECT_EQ(e->rtt, 12u);
    EXPECT_EQ(e->a.rssi[0], 61);
    EXPECT_EQ(e->a.rssi[1], 62);
    EXPECT_EQ(e->a.rate, 130000u);
    EXPECT_EQ(e->rep.word_b, 9999u);
    // The 4-byte value at 75 and the single byte at 79 are read as one run of five bytes, in
    // message order.
    EXPECT_EQ(Bytes(e->rep.bytes_a, e->rep.bytes_a + 5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(e->rep.ff_dl_alloc, 17);
    EXPECT_EQ(e->rep.ff_frame_dur, 2500);
    EXPECT_EQ(e->rep.cap_rep, 1);
    EXPECT_EQ(d()->chan_freq_mhz, 5500u);
    EXPECT_EQ(d()->ht_width, 40);
    EXPECT_TRUE(d()->cfg & CFG_FIXED_FRAME);
    EXPECT_TRUE(d()->cfg & (1u << 12));
    EXPECT_EQ(d()->cfg >> 16, 0x1234u);
    EXPECT_TRUE(d()->fixed_frame.word & FF_WORD_NEXT);
    // an access point at a station ignores the access-point report
    Bytes ap = message(HT_MSG_AP_STATUS, 134);
    // Offset 14 is where an access-point report carries the channel frequency, so acting on this
    // message would replace 5500 with 1.
    put(ap, 14, 1, 4);
    deliver(ap);
    EXPECT_EQ(d()->chan_freq_mhz, 5500u);
}

}  // namespace
