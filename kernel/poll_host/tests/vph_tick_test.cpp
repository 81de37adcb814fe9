// Polling tick, admission and target messages on one radio: station-timer
// passes, authorization timing, periods, the probe recorder, admission
// refusals, and target reports (link status at an access point, the
// interrupt discipline of station reports, diagnostic indexes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakecrv/fakecrv.h"
#include "kshim/kshim.h"
#include "vph_fixture.h"
#include "vph_rec.h"

extern "C" {
// The kernel calls these two when the module is loaded and unloaded; here the fixture calls them
// around the test body.
int init_module(void);
void cleanup_module(void);
// The tests pass one request through three calls: phase 0 without an element, phase 1 with it,
// phase 2 for the verdict. A verdict of 0 admits the station, a nonzero one refuses it.
int vorn_poll_host_on_assoc_req_rx(struct poll_host_data* data, int phase, const uint8_t* sta_mac,
                                   const uint8_t* receiver, uint32_t x, const uint8_t* ie,
                                   uint8_t** ssid_slot);
int vorn_poll_host_on_auth_rx(struct poll_host_data* data, int phase, const uint8_t* transmitter,
                              const uint8_t* receiver, uint32_t x, const uint8_t* ie);
int vorn_poll_host_on_sta_connect(struct poll_host_data* data, const uint8_t* mac, int flag, uint32_t x);
int vorn_poll_host_on_sta_authorize(struct poll_host_data* data, const uint8_t* mac);
// index picks the history and the four bytes of m go to its four rings, so one probe adds the same
// number of samples to each ring.
void vorn_poll_host_record_probe(struct poll_host_data* data, struct poll_sta* sta, uint8_t seq,
                                 uint8_t index, const uint8_t* m);
// Both periods are in milliseconds.
uint32_t vorn_poll_host_probe_period(struct poll_host_data* data);
uint32_t vorn_poll_host_history_period(struct poll_host_data* data);
void vorn_poll_host_set_diag(struct poll_host_data* data, uint32_t index, uint32_t value);
void vorn_poll_host_send_history(struct poll_host_data* data);
void vorn_poll_host_debug_block_sta(struct poll_host_data* data, const uint8_t* mac);
}

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kAp[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t kDev[6] = {0x02, 0x11, 0x22, 0x33, 0x55, 0x01};

// mac_n(0) ends in 0x10, clear of kAp, which ends in 0x01. The last byte wraps once n passes 239.
Bytes mac_n(int n) { return {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(0x10 + n)}; }

// An element of the kind from transmitter `sta` to kAp naming `sender`.
Bytes element(const uint8_t* sta, const uint8_t* sender, uint8_t kind, uint32_t caps)
{
    // Cleared first, so that the fields not set below go into the element as zero.
    poll_ie ie;
    std::memset(&ie, 0, sizeof(ie));
    ie.kind = kind;
    std::memcpy(ie.sender, sender, 6);
    ie.word = caps;
    ie.tail_word = 0x1234;
    // The element is built in a 256-byte buffer through the cursor, and the returned count then
    // cuts the vector to the element's real length.
    Bytes e(256, 0);
    uint8_t* cursor = e.data();
    uint32_t n = vorn_poll_host_proto_insert_ie(sta, kAp, &ie, &cursor);
    e.resize(n);
    return e;
}

// Association-request element of a station as the station builds it.
Bytes assoc_element(const uint8_t* sta, uint32_t caps)
{
    return element(sta, sta, POLL_IE_ASSOC_REQ, caps);
}

// Fixture for one loaded module with one radio under test. A test calls radio() first; d(),
// admit(), find(), sent() and deliver() all work on the ic_ it creates.
class Radio : public ::testing::Test {
protected:
    void SetUp() override
    {
        vphtest::ResetStandIns();
        ASSERT_EQ(init_module(), 0);
    }
    void TearDown() override
    {
        // The module goes while the VAPs still exist. The release check comes last, since a buffer
        // or timer may be given back as late as the VAP deletion.
        cleanup_module();
        if (vap_)
            fakecrv_vap_delete(vap_);
        if (peer_)
            fakecrv_vap_delete(peer_);
        vphtest::ExpectReleased(vphtest::kWmiBuffers | vphtest::kTimers);
    }
    // One radio "wifi0" with a VAP of the role; the air log records its
    // messages.
    void radio(int role, bool ptp, const char* addradio = nullptr)
    {
        // The fields are the radio's name, the PTP switch, the mode and the option. Without an
        // explicit line, ptp alone decides the second field and the others are 0.
        std::string line = addradio ? addradio : (ptp ? "wifi0 1 0 0" : "wifi0 0 0 0");
        ASSERT_GT(kshim_sysctl_write("dev/vph/addradio", line.c_str()), 0);
        ic_ = fakecrv_dev_create("wifi0", kDev, ptp);
        fakecrv_ic_set_debug(ic_, 0x20);
        // At most 64 stations with none reserved; the kLimit case of AdmissionRefusals depends on
        // this number.
        fakecrv_ic_set_limits(ic_, 64, 0);
        vap_ = fakecrv_vap_create(ic_, role, kAp, nullptr);
        // The far end sits on a device of its own, so sent(), which compares the ic, leaves its
        // messages out.
        peer_ = fakecrv_vap_create(fakecrv_dev_create("wifi9", mac_n(99).data(), ptp), 2,
                                   mac_n(98).data(), nullptr);
        ASSERT_EQ(fakecrv_air_link(vap_, peer_, "net"), 0);
        // Messages sent during set-up are dropped, so that a test counts its own only.
        fakecrv_air_log_clear();
    }
    // The record is looked up again on each call, so it is the current one even after a test has
    // reloaded the module.
    poll_host_data* d() { return static_cast<poll_host_data*>(fakecrv_ic_poll_data(ic_)); }
    // Sends a well-formed association request through the three phases and returns the verdict of
    // the last, 0 when the station was admitted. The results of the first two phases are ignored.
    int admit(const Bytes& mac, uint32_t caps)
    {
        Bytes e = assoc_element(mac.data(), caps);
        vorn_poll_host_on_assoc_req_rx(d(), 0, mac.data(), kAp, 0, nullptr, nullptr);
        vorn_poll_host_on_assoc_req_rx(d(), 1, mac.data(), kAp, 0, e.data(), nullptr);
        return vorn_poll_host_on_assoc_req_rx(d(), 2, mac.data(), kAp, 0, nullptr, nullptr);
    }
    // Returns copies in the order sent, so the result can still be used after the log is cleared.
    std::vector<fakecrv_air_rec> sent(uint16_t type)
    {
        std::vector<fakecrv_air_rec> out;
        for (uint32_t i = 0; i < fakecrv_air_log_count(); i++)
            if (fakecrv_air_log(i)->ic == ic_ && fakecrv_air_log(i)->type == type)
                out.push_back(*fakecrv_air_log(i));
        return out;
    }
    // The list links the head that begins each poll_sta, which is why the cast back is valid.
    // Returns null for a station that has no entry.
    poll_sta* find(const Bytes& mac)
    {
        for (poll_sta_head* e = d()->sta_list; e; e = e->next)
            if (!std::memcmp(e->mac, mac.data(), 6))
                return reinterpret_cast<poll_sta*>(e);
        return nullptr;
    }
    // Messages are written here in byte order and handed over as 32-bit words with their bytes
    // reversed: 1 2 3 4 goes out as 4 3 2 1. The length is first padded with zeros to a multiple
    // of four, so 30 bytes become 32; without that the tail would be left unswapped.
    void deliver(Bytes m)
    {
        m.resize((m.size() + 3) & ~size_t(3));
        for (size_t i = 0; i + 4 <= m.size(); i += 4) {
            std::swap(m[i], m[i + 3]);
            std::swap(m[i + 1], m[i + 2]);
        }
        fakecrv_deliver_event(ic_, 0x901f, m.data(), static_cast<uint32_t>(m.size()));
    }
    // Nine header bytes with the type at offset 6; a message's own fields begin at offset 9.
    static Bytes header(uint8_t type)
    {
        Bytes m(9, 0);
        m[3] = 1;
        m[6] = type;
        return m;
    }
    struct ieee80211com* ic_ = nullptr;
    struct ieee80211vap* vap_ = nullptr;
    struct ieee80211vap* peer_ = nullptr;
};

TEST_F(Radio, TwelveStationsGoOutInBatchesOfFive)
{
    radio(1, false);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(admit(mac_n(i), 0x72), 0) << i;
    kshim_advance_ms(1000);   // the tick starts the pass
    // Three batches 40 ms apart fit well inside 200 ms, and the clock stays short of the second
    // tick at 2000 ms.
    kshim_advance_ms(200);
    auto lists = sent(HT_MSG_POLL_LIST);
    ASSERT_EQ(lists.size(), 3u);
    // Twelve stations in batches of at most five: 5 + 5 + 2.
    const uint8_t counts[3] = {5, 5, 2};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(lists[i].bytes[9], counts[i]);
        if (i) {
            EXPECT_EQ(lists[i].at - lists[i - 1].at, 40u);
        }
    }
    // in list order (newest first), continuing where the last batch ended
    std::vector<uint8_t> last;
    // Byte 9 holds the number of addresses and the six-byte addresses start at byte 10, so the
    // last byte of address k is at 10 + 6k + 5: offset 15 for the first, 21 for the second.
    for (auto& l : lists)
        for (int k = 0; k < l.bytes[9]; k++)
            last.push_back(l.bytes[10 + 6 * k + 5]);
    ASSERT_EQ(last.size(), 12u);
    // Station i ends in 0x10 + i and the newest comes first, so the expected bytes run from 0x1b
    // down to 0x10. A station skipped or repeated between two batches would shift the rest.
    for (int k = 0; k < 12; k++)
        EXPECT_EQ(last[k], 0x10 + 11 - k);
    // A finished pass gives up its timer and clears its state bit.
    EXPECT_EQ(d()->sta_timer, nullptr);
    EXPECT_FALSE(d()->state & (1ul << PHD_STA_PASS));
    EXPECT_EQ(kshim_timers_pending(), 1u);   // the tick only
}

// Authorization is requested 1 ms before a tick. That tick must not announce it yet, a later one
// must, and the announcement must not be repeated.
TEST_F(Radio, PtpAuthorizationRequestedJustBeforeATickIsAnnouncedOnce)
{
    radio(1, true);
    Bytes s = mac_n(1);
    ASSERT_EQ(admit(s, 0x41), 0);
    // a PTP access point with its peer drops other stations' authentication
    EXPECT_EQ(vorn_poll_host_on_auth_rx(d(), 0, mac_n(2).data(), kAp, 0, nullptr), 1);
    EXPECT_EQ(vorn_poll_host_on_auth_rx(d(), 0, s.data(), kAp, 0, nullptr), 0);
    EXPECT_NE(admit(mac_n(2), 0x41), 0);
    // The refusal has to come from the rule that a PTP link has one peer, so the log line is
    // checked as well as the result.
    EXPECT_NE(std::string(kshim_printk_log()).find("Disallowing another STA"), std::string::npos);

    vorn_poll_host_on_sta_connect(d(), s.data(), 0, 0);
    kshim_advance_ms(999);   // one jiffy before the tick
    vorn_poll_host_on_sta_authorize(d(), s.data());
    kshim_advance_ms(1);
    EXPECT_EQ(sent(HT_MSG_STA_AUTHORIZED).size(), 0u);
    // Five more ticks make six since the start, the number the POLL_STA check below expects.
    kshim_advance_ms(5000);
    auto a = sent(HT_MSG_STA_AUTHORIZED);
    ASSERT_EQ(a.size(), 1u);
    // The station address fills bytes 9 to 14, so byte 14 is its last byte.
    EXPECT_EQ(a[0].bytes[14], s[5]);
    EXPECT_TRUE(find(s)->h.flags & STA_AUTHORIZED);
    EXPECT_EQ(sent(HT_MSG_POLL_STA).size(), 6u);   // every tick with a connected peer
}

TEST_F(Radio, PeriodsByChannelWidthAndHostWords)
{
    radio(1, false);
    // On a PTMP link a 10 MHz channel doubles both periods: 5000 to 10000 and 3000 to 6000. On a
    // PTP link the width makes no difference. A nonzero host word replaces its period as it
    // stands, so 700 and 900 are not doubled at 10 MHz.
    struct Case {
        bool ptp;
        uint8_t width;
        uint32_t diag0, diag1;
        uint32_t probe, history;
    } cases[] = {
        {false, 20, 0, 0, 5000, 3000},  {false, 10, 0, 0, 10000, 6000},
        {true, 10, 0, 0, 5000, 60000},  {true, 20, 0, 0, 5000, 60000},
        {false, 10, 700, 900, 700, 900},
    };
    // The cases share one record, so each sets the PTP bit, the width and both host words, or it
    // would inherit them from the case before.
    for (const auto& c : cases) {
        if (c.ptp)
            d()->state |= 1ul << PHD_PTP;
        else
            d()->state &= ~(1ul << PHD_PTP);
        d()->ht_width = c.width;
        d()->host_diag[0] = c.diag0;
        d()->host_diag[1] = c.diag1;
        EXPECT_EQ(vorn_poll_host_probe_period(d()), c.probe) << c.ptp << " " << int(c.width);
        EXPECT_EQ(vorn_poll_host_history_period(d()), c.history) << c.ptp << " " << int(c.width);
    }
}

TEST_F(Radio, HistoryRequestsTakeTurnsAtTheIntervalPerStation)
{
    radio(1, false);
    ASSERT_EQ(admit(mac_n(1), 0x72), 0);
    ASSERT_EQ(admit(mac_n(2), 0x72), 0);
    // The count divides the interval: 40000 ms over two stations gives one request about every
    // 20000 ms.
    d()->sta_count = 2;              // as the target reports it
    // Far longer than the 130000 ms run, which keeps probes from falling due.
    d()->host_diag[0] = 1000000;     // no probes
    d()->host_diag[1] = 40000;       // history period and request interval
    // With gaps of at most 22 s, 130 s leaves room for the five requests asked for below.
    kshim_advance_ms(130000);
    std::vector<fakecrv_air_rec> req;
    // Byte 19 tells the kinds of container apart; other containers are passed over.
    for (auto& c : sent(HT_MSG_HOST_CONTAINER_TX))
        if (c.bytes[19] == HC_HISTORY_REQ)
            req.push_back(c);
    ASSERT_GE(req.size(), 5u);
    for (size_t i = 1; i < req.size(); i++) {
        uint32_t gap = req[i].at - req[i - 1].at;
        // The lower bound is the exact share of the interval. The upper one allows two more
        // one-second ticks, since requests leave on ticks.
        EXPECT_GE(gap, 20000u) << i;
        EXPECT_LE(gap, 22000u) << i;
        EXPECT_NE(req[i].bytes[14], req[i - 1].bytes[14]) << i;   // the stations take turns
    }
}

TEST_F(Radio, StaleHistoryIsResetAfterHoursToo)
{
    radio(1, true);
    Bytes s = mac_n(1);
    ASSERT_EQ(admit(s, 0x41), 0);
    poll_sta* st = find(s);
    const uint8_t m[4] = {1, 2, 3, 4};
    // The limit lies between 299 s and 301 s. The 72-minute age guards the arithmetic: 4,320,000
    // ms times 1000 wraps in 32 bits to 25,032,704, which divided by 1000 reads as 25 s and would
    // pass for fresh.
    struct Case {
        uint32_t age_ms;
        bool reset;
    } cases[] = {{299000, false}, {301000, true}, {72u * 60000u, true}, {200u * 60000u, true}};
    for (const auto& c : cases) {
        // With evm_seen cleared, the probe recorded next fills the rings, and with evm_idx at 0
        // the following send looks at history 0. Without this a case would start from what the
        // last one left.
        st->evm_seen = 0;
        st->evm_idx = 0;
        vorn_poll_host_record_probe(d(), st, 1, 0, m);   // history 0 ring 0 = m2 = 3
        kshim_set_jiffies(kshim_jiffies() + c.age_ms);
        vorn_poll_host_send_history(d());
        // 0xff marks a reset entry; a history young enough keeps the 3 that was recorded. The
        // index moves on to the next history in both cases.
        EXPECT_EQ(st->a.evm[0].ring[0][0], c.reset ? 0xff : 3) << c.age_ms;
        EXPECT_EQ(st->evm_idx, 1);
    }
}

TEST_F(Radio, AccessPointWithoutStationsSendsNoProbesOrSummaries)
{
    radio(1, false);
    // A local summary with a sequence number is put in place, so there is something that could be
    // sent.
    d()->local_summary[0].seq = 3;
    kshim_advance_ms(20000);
    EXPECT_EQ(sent(HT_MSG_HOST_CONTAINER_TX).size(), 0u);
    EXPECT_FALSE(d()->cfg & CFG_LOCAL_SUMMARY_SENT);
    // The 20 ticks in 20 s show that the timer did run, so the missing containers are a decision
    // and not a stopped clock.
    EXPECT_EQ(sent(HT_MSG_PTMP_TICK).size(), 20u);
}

TEST_F(Radio, ProbeSequenceGapsAppendOrRefill)
{
    radio(1, true);
    Bytes s = mac_n(1);
    ASSERT_EQ(admit(s, 0x41), 0);
    poll_sta* st = find(s);
    const uint8_t first[4] = {1, 2, 3, 4}, next[4] = {5, 6, 7, 8};
    // Sequence numbers are one byte and start at 250, so 250 + 100 arrives as 94 and the gap has
    // to be taken modulo 256. A repeated number adds nothing. On PTP a gap of 2 adds one sample
    // and a gap of 3 adds three, while large gaps refill the ring.
    struct Case {
        bool ptp;
        uint8_t jump;
        uint32_t appended;   // 64: the whole ring
    } cases[] = {{true, 0, 0}, {true, 1, 1}, {true, 2, 1}, {true, 3, 3},
                 {true, 100, 64}, {false, 1, 1}, {false, 64, 64}, {false, 200, 64}};
    for (const auto& c : cases) {
        if (c.ptp)
            d()->state |= 1ul << PHD_PTP;
        else
            d()->state &= ~(1ul << PHD_PTP);
        st->evm_seen = 0;
        vorn_poll_host_record_probe(d(), st, 250, 1, first);   // fills the rings
        evm_history& h = st->a.evm[1];
        // Kept from before the second probe: this is where its first sample lands.
        uint8_t idx = h.idx;
        for (int k = 0; k < 64; k++)
            ASSERT_EQ(h.ring[1][k], 1);
        vorn_poll_host_record_probe(d(), st, static_cast<uint8_t>(250 + c.jump), 1, next);
        // Ring 1 takes m[0], which is 1 in the first probe and 5 in the second, so counting fives
        // counts the new samples.
        uint32_t fives = 0;
        for (int k = 0; k < 64; k++)
            fives += h.ring[1][k] == 5;
        EXPECT_EQ(fives, c.appended) << c.ptp << " " << int(c.jump);
        // The index wraps at 64, so a whole refill leaves it where it was.
        EXPECT_EQ(h.idx, (idx + c.appended) % 64) << int(c.jump);
        EXPECT_EQ(h.last_seq, static_cast<uint8_t>(250 + c.jump));
        // ring 0 m2, ring 1 m0, ring 2 m3, ring 3 m1
        if (c.appended) {
            EXPECT_EQ((Bytes{h.ring[0][idx], h.ring[1][idx], h.ring[2][idx], h.ring[3][idx]}),
                      (Bytes{7, 5, 8, 6}));
        }
    }
}

// What an access point does with an association request, one table: the
// capability refusals, a blocked station, deauthentication protection,
// elements that do not parse or are of another kind or sender, a full
// pool, the target's station limit and a PTP link that has its peer.
TEST_F(Radio, AdmissionRefusals)
{
    // Setup changes the radio before the request arrives, Elem spoils the element itself. A case
    // that names neither runs with a plain radio and a valid element.
    enum Setup { kPlain, kBlocked, kDaprot, kPoolFull, kLimit, kPeer };
    enum Elem { kValid, kBadMarker, kBadLength, kWrongKind, kOtherSender };
    struct Case {
        const char* addradio;
        bool ff, mode_a, mode_b;
        uint32_t caps;
        int result;
        const char* line;
        Setup setup = kPlain;
        Elem elem = kValid;
    } cases[] = {
        {"wifi0 0 0 0", true, false, false, 0x52, 1, "invalid mode (!PTMP FF=1)"},
        {"wifi0 0 0 0", true, false, false, 0x72, 0, "has associated H=(0,1)"},
        {"wifi0 0 0 0", false, false, false, 0x76, 1, "invalid mode (!11N-PTMP-DQ)"},
        {"wifi0 0 0 0", false, true, false, 0x72, 0, "has associated"},
        {"wifi0 0 0 0", false, true, false, 0x7a, 1, "invalid mode (!11N-PTMP-DZ)"},
        {"wifi0 0 0 0", false, false, false, 0x41, 1, "invalid mode (!PTMP)"},
        {"wifi0 0 0 1", false, false, false, 0x62, 1, "invalid mode (!PTMP H=1)"},
        {"wifi0 1 0 0", false, false, false, 0x72, 1, "invalid mode (!PTP)"},
        {"wifi0 0 0 0", false, false, false, 0x72, 1, "from associating as its blocked", kBlocked},
        {"wifi0 0 0 0", false, false, false, 0x32, 1, "invalid mode (!DP=1)", kDaprot},
        {"wifi0 1 0 0", false, false, false, 0x01, 1, "invalid mode (!DP=1)", kDaprot},
        {"wifi0 0 0 0", false, false, false, 0x72, 0, "has associated", kDaprot},
        {"wifi0 0 0 0", false, false, false, 0x72, 1, "unable parse IE: -3.", kPlain, kBadMarker},
        {"wifi0 0 0 0", false, false, false, 0x72, 1, "unable parse IE: -4.", kPlain, kBadLength},
        {"wifi0 0 0 0", false, false, false, 0x72, 1, "from associating: invalid IE.", kPlain,
         kWrongKind},
        {"wifi0 0 0 0", false, false, false, 0x72, 1, "from associating: invalid IE.", kPlain,
         kOtherSender},
        {"wifi0 0 0 0", false, false, false, 0x72, 1, "from associating: too many clients.", kPoolFull},
        {"wifi0 0 0 0", false, false, false, 0x72, 2, "from associating...", kLimit},
        {"wifi0 1 0 0", false, false, false, 0x41, 1, "Disallowing another STA", kPeer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " setup " + std::to_string(c.setup) + " element " +
                     std::to_string(c.elem));
        // SetUp has already loaded the module and the previous case has left its radio, so each
        // case first takes everything down in the order TearDown uses and loads the module anew.
        cleanup_module();
        if (vap_)
            fakecrv_vap_delete(vap_);
        if (peer_)
            fakecrv_vap_delete(peer_);
        // Cleared at once, so that TearDown does not delete the same VAPs again if the reload
        // below fails.
        vap_ = peer_ = nullptr;
        fakecrv_reset();
        kshim_reset();
        ASSERT_EQ(init_module(), 0);
        // Character 6 of "wifi0 1 0 0" is the PTP digit, which keeps the device in step with the
        // addradio line.
        radio(1, c.addradio[6] == '1', c.addradio);
        // These switches live in the radio's record, so they can be set only after radio() has
        // created it.
        if (c.ff)
            d()->cfg |= CFG_FIXED_FRAME;
        if (c.mode_a)
            d()->state |= 1ul << PHD_MODE_A;
        if (c.mode_b)
            d()->state |= 1ul << PHD_MODE_B;
        Bytes sta = mac_n(1);
        switch (c.setup) {
        case kBlocked:
            vorn_poll_host_debug_block_sta(d(), sta.data());
            break;
        case kDaprot:
            d()->tuning |= TUNING_DAPROT;
            break;
        // Every pool object is taken by stations from mac_n(10) up, none of which is mac_n(1), the
        // station under test.
        case kPoolFull:
            for (int i = 0; i < VPH_POOL_OBJECTS; i++)
                ASSERT_EQ(admit(mac_n(10 + i), 0x72), 0) << i;
            break;
        case kLimit:
            d()->sta_count = 64;   // the driver's limit, none reserved
            break;
        // A first station takes the single place of the PTP link, so the request under test is the
        // second.
        case kPeer:
            ASSERT_EQ(admit(mac_n(2), 0x41), 0);
            break;
        default:
            break;
        }
        Bytes e = assoc_element(sta.data(), c.caps);
        switch (c.elem) {
        case kBadMarker:
            e[5] = 0;   // not FF FF FF after the maker's number
            break;
        case kBadLength:
            e[1] = static_cast<uint8_t>(e[1] - 16);   // L no longer the element's length - 10
            break;
        case kWrongKind:
            // Well formed and from the right sender, so it parses and is refused for its kind
            // alone.
            e = element(sta.data(), sta.data(), POLL_IE_PROBE_REQ, c.caps);
            break;
        case kOtherSender:
            // The station transmits, but the element names mac_n(3) as its sender.
            e = element(sta.data(), mac_n(3).data(), POLL_IE_ASSOC_REQ, c.caps);
            break;
        default:
            break;
        }
        // Stations admitted during set-up have logged lines of their own, so the log is emptied to
        // make the match below belong to this request.
        kshim_printk_clear();
        // The phases are written out because admit() would build a fresh, valid element.
        vorn_poll_host_on_assoc_req_rx(d(), 0, sta.data(), kAp, 0, nullptr, nullptr);
        vorn_poll_host_on_assoc_req_rx(d(), 1, sta.data(), kAp, 0, e.data(), nullptr);
        EXPECT_EQ(vorn_poll_host_on_assoc_req_rx(d(), 2, sta.data(), kAp, 0, nullptr, nullptr),
                  c.result);
        EXPECT_NE(std::string(kshim_printk_log()).find(c.line), std::string::npos) << kshim_printk_log();
        // A refused station must leave no entry behind, and an admitted one must have one.
        EXPECT_EQ(find(sta) != nullptr, c.result == 0);
    }
}

TEST_F(Radio, LinkStatusAtAccessPointTouchesNoStation)
{
    radio(1, false);
    // a station whose address equals the report's two frequency fields
    Bytes s = {0x00, 0x00, 0x13, 0x88, 0x00, 0x00};
    ASSERT_EQ(admit(s, 0x72), 0);
    Bytes m = header(HT_MSG_LINK_STATUS);
    // The fields in order: 0x1388 = 5000 MHz, 0x1392 = 5010 MHz, width 40, bandwidth 20, a flag,
    // the words 10000 and 20000, a flag and the link byte 9. The first six bytes equal the
    // station's address, so a lookup by address would find it.
    Bytes p = {0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x13, 0x92, 40, 20, 1,
               0, 0, 0x27, 0x10, 0, 0, 0x4e, 0x20, 1, 9};
    m.insert(m.end(), p.begin(), p.end());
    deliver(m);
    EXPECT_EQ(d()->chan_freq_mhz, 5000u);
    EXPECT_EQ(d()->centre_freq_mhz, 5010u);
    EXPECT_EQ(d()->ht_width, 40);
    EXPECT_EQ(d()->chan_bw_mhz, 20);
    EXPECT_TRUE(d()->cfg & CFG_NOACK_ACTIVE);
    EXPECT_TRUE(d()->cfg & CFG_POLL_FLAG);
    EXPECT_EQ(d()->link_byte, 9);
    // The report carries 10000 and 20000, yet the durations of the matching station stay 0.
    EXPECT_EQ(find(s)->b.dur, 0u);
    EXPECT_EQ(find(s)->b.dur_u, 0u);
}

TEST_F(Radio, StationReportLooksStationsUpWithInterruptsDisabled)
{
    radio(1, false);
    Bytes s = mac_n(1);
    ASSERT_EQ(admit(s, 0x72), 0);
    Bytes m = header(HT_MSG_STA_REPORT);
    // One station record follows, 80 bytes long with the address at its start.
    m.push_back(1);
    Bytes e(80, 0);
    std::memcpy(e.data(), s.data(), 6);
    e[13] = 9;    // rtt
    e[62] = 200;
    e[63] = 50;
    m.insert(m.end(), e.begin(), e.end());
    // the station's fields and the record's largest RTT change only with
    // interrupts disabled
    poll_sta* st = find(s);
    // Three fields are folded into one number, 9 * 1000 + 25 + 9 = 9034 at the end, so a write to
    // one of them shows as a change of the value.
    vphtest::IrqProbe probe([&]() -> long { return st->rtt * 1000 + st->rep.half_a + d()->max_rtt; });
    deliver(m);
    probe.finish();
    // Both checks are needed: a report that was dropped would also show no change outside.
    EXPECT_TRUE(probe.changed_inside());
    EXPECT_FALSE(probe.changed_outside());
    EXPECT_EQ(find(s)->rtt, 9u);
    EXPECT_EQ(find(s)->rep.half_a, 25);
    EXPECT_EQ(d()->max_rtt, 9);
    // The handler must leave interrupts enabled again, as it found them.
    EXPECT_FALSE(kshim_irqs_off());
}

TEST_F(Radio, DiagnosticIndexes)
{
    radio(1, false);
    // Indexes 0 and 31 send the set-diag message, 32 and 33 have messages of their own, and 40
    // sends nothing.
    struct Case {
        uint32_t index;
        int type;   // message sent, -1 none
    } cases[] = {{0, HT_MSG_SET_DIAG}, {31, HT_MSG_SET_DIAG}, {32, HT_MSG_GET_SYS_INFO},
                 {33, HT_MSG_DFS_BACKOFF}, {40, -1}};
    for (const auto& c : cases) {
        // Cleared for each case, so that record 0 is the message of this call.
        fakecrv_air_log_clear();
        vorn_poll_host_set_diag(d(), c.index, 7);
        if (c.type < 0) {
            EXPECT_EQ(fakecrv_air_log_count(), 0u) << c.index;
            continue;
        }
        ASSERT_EQ(fakecrv_air_log_count(), 1u) << c.index;
        EXPECT_EQ(fakecrv_air_log(0)->type, c.type) << c.index;
    }
}

}  // namespace
