// Two radios on one air (access point and station, each with the polling
// module attached): beacon, probe, association with the polling element,
// admission, deferred indication, authorization by the tick, poll lists,
// probes, EVM histories and spectral summaries crossing through the
// targets, deauthentication and the kick of a station.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fakecrv/fakecrv.h"
#include "kshim/kshim.h"
#include "vph_fixture.h"
#include "vph_rec.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
void vorn_poll_host_set_remote_host_diag(struct poll_host_data* data, const uint8_t* mac, uint32_t index,
                                         uint32_t value);
void vorn_poll_host_set_remote_target_diag(struct poll_host_data* data, const uint8_t* mac, uint32_t index,
                                           uint32_t value);
int vorn_poll_host_on_assoc_req_tx(struct poll_host_data* data, const uint8_t* transmitter,
                                   const uint8_t* receiver, struct ieee80211_node* ni, uint8_t** frm);
int vorn_poll_host_on_assoc_resp_rx(struct poll_host_data* data, int phase, const uint8_t* transmitter,
                                    const uint8_t* receiver, uint32_t x, const uint8_t* ie);
}

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kAp[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t kSta[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
const uint8_t kApDev[6] = {0x02, 0x11, 0x22, 0x33, 0x55, 0x01};
const uint8_t kStaDev[6] = {0x02, 0x11, 0x22, 0x33, 0x55, 0x02};

struct Sent {
    uint32_t at;
    Bytes msg;   // message bytes, high byte first
};

class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        vphtest::ResetStandIns();
        ASSERT_EQ(init_module(), 0);
        ASSERT_GT(kshim_sysctl_write("dev/vph/addradio", "wifi0 0 1 1\n"), 0);
        ASSERT_GT(kshim_sysctl_write("dev/vph/addradio", "wifi1 0 1 1\n"), 0);
        ap_ic_ = fakecrv_dev_create("wifi0", kApDev, 0);
        sta_ic_ = fakecrv_dev_create("wifi1", kStaDev, 0);
        fakecrv_ic_set_debug(ap_ic_, 0x20);
        fakecrv_ic_set_debug(sta_ic_, 0x20);
        fakecrv_ic_set_limits(ap_ic_, 32, 2);
        int rc = 0;
        ap_ = fakecrv_vap_create(ap_ic_, 1, kAp, &rc);
        ASSERT_EQ(rc, 1);
        sta_ = fakecrv_vap_create(sta_ic_, 2, kSta, &rc);
        ASSERT_EQ(rc, 1);
        ASSERT_EQ(fakecrv_air_link(ap_, sta_, "vorn-net"), 0);
        ap()->cfg |= CFG_FIXED_FRAME;
        const uint8_t meas[7] = {10, 20, 30, 40, 0, 0, 0};
        fakecrv_air_set_meas(meas);
    }
    void TearDown() override
    {
        cleanup_module();
        fakecrv_vap_delete(ap_);
        fakecrv_vap_delete(sta_);
        vphtest::ExpectReleased(vphtest::kWmiBuffers | vphtest::kNodes | vphtest::kTimers);
    }
    poll_host_data* ap() { return static_cast<poll_host_data*>(fakecrv_ic_poll_data(ap_ic_)); }
    poll_host_data* sta() { return static_cast<poll_host_data*>(fakecrv_ic_poll_data(sta_ic_)); }
    poll_sta* ap_entry() { return static_cast<poll_sta*>(sta()->sta_hash); }
    poll_sta* station()
    {
        return reinterpret_cast<poll_sta*>(sta_find(ap(), kSta));
    }
    static poll_sta_head* sta_find(poll_host_data* d, const uint8_t* mac)
    {
        for (poll_sta_head* e = d->sta_list; e; e = e->next)
            if (!std::memcmp(e->mac, mac, 6))
                return e;
        return nullptr;
    }
    // Time passes one jiffy at a time; the targets relay containers.
    void run(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; i++) {
            kshim_advance_ms(1);
            fakecrv_air_pump();
        }
    }
    // Messages one radio sent to its target, of one type.
    std::vector<Sent> sent(struct ieee80211com* ic, uint16_t type)
    {
        std::vector<Sent> out;
        for (uint32_t i = 0; i < fakecrv_air_log_count(); i++) {
            const fakecrv_air_rec* r = fakecrv_air_log(i);
            if (r->ic == ic && r->type == type)
                out.push_back({r->at, Bytes(r->bytes, r->bytes + r->len)});
        }
        return out;
    }
    // Host containers a radio sent, by kind (the byte after the header,
    // address, row, stream and length).
    std::vector<Sent> containers(struct ieee80211com* ic, uint8_t kind)
    {
        std::vector<Sent> out;
        for (auto& s : sent(ic, HT_MSG_HOST_CONTAINER_TX))
            if (s.msg.size() > 19 && s.msg[19] == kind)
                out.push_back(s);
        return out;
    }
    uint32_t now() { return static_cast<uint32_t>(kshim_jiffies()); }
    void associate()
    {
        char host[64] = {};
        uint8_t mode = 0;
        ASSERT_GT(fakecrv_air_beacon(ap_, sta_, host, &mode), 0);
        fakecrv_air_assoc a;
        ASSERT_EQ(fakecrv_air_associate(sta_, ap_, &a), 0);
    }
    using fakecrv_air_assoc = ::fakecrv_assoc;

    struct ieee80211com* ap_ic_ = nullptr;
    struct ieee80211com* sta_ic_ = nullptr;
    struct ieee80211vap* ap_ = nullptr;
    struct ieee80211vap* sta_ = nullptr;
};

TEST_F(Link, BeaconProbeAssociationAndDeferredIndication)
{
    char host[64] = {};
    uint8_t mode = 0;
    ASSERT_GT(fakecrv_air_beacon(ap_, sta_, host, &mode), 0);
    EXPECT_STREQ(host, "tower-7");
    EXPECT_EQ(mode, 2);   // PTMP access point
    EXPECT_EQ(fakecrv_call_is_ap_valid(sta_, kAp), 1);
    EXPECT_EQ(fakecrv_call_is_ap_valid(sta_, kStaDev), 0);
    // caps announced: PTMP, modes A and B, H, FF
    poll_sta* heard = reinterpret_cast<poll_sta*>(sta_find(sta(), kAp));
    ASSERT_NE(heard, nullptr);
    EXPECT_EQ(heard->peer_caps, 0x3eu);
    EXPECT_NE(heard->token, 0u);

    EXPECT_EQ(fakecrv_air_probe(sta_, ap_, 1), 1);
    EXPECT_EQ(fakecrv_air_probe(sta_, ap_, 0), 0);   // no element: no answer

    fakecrv_assoc a;
    ASSERT_EQ(fakecrv_air_associate(sta_, ap_, &a), 0);
    EXPECT_EQ(a.ssid_added, 0);   // the SSID travels inside the element
    EXPECT_GT(a.req_element, 0);
    EXPECT_GT(a.resp_element, 0);
    EXPECT_EQ(a.ap_deferred, 1);
    EXPECT_EQ(a.ssid_ie[0], 0);
    ASSERT_EQ(a.ssid_ie[1], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.ssid_ie + 2), 8), "vorn-net");
    uint32_t t_connect = now();

    poll_sta* s = station();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->h.flags & (STA_ADMITTED | STA_CONNECTED), STA_ADMITTED | STA_CONNECTED);
    ASSERT_NE(ap_entry(), nullptr);
    EXPECT_EQ(sta()->sta_list, nullptr);   // the other entries are freed
    // tokens agree on both sides
    EXPECT_EQ(ap_entry()->token, s->token);
    EXPECT_EQ(ap_entry()->token_ap, s->token_ap);
    EXPECT_NE(s->token_ap, 0u);
    // both targets were told of the connection with the same tokens
    auto ca = sent(ap_ic_, HT_MSG_STA_CONNECT);
    auto cs = sent(sta_ic_, HT_MSG_STA_CONNECT);
    ASSERT_EQ(ca.size(), 1u);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_TRUE(std::equal(ca[0].msg.begin() + 9, ca[0].msg.begin() + 15, kSta));
    EXPECT_TRUE(std::equal(cs[0].msg.begin() + 9, cs[0].msg.begin() + 15, kAp));
    // capabilities of the peer each side knows, then the same two tokens
    EXPECT_EQ(ca[0].msg[20], 0x72);
    EXPECT_EQ(cs[0].msg[20], 0x3e);
    EXPECT_TRUE(std::equal(ca[0].msg.begin() + 25, ca[0].msg.begin() + 33, cs[0].msg.begin() + 25));
    EXPECT_NE(std::string(kshim_printk_log()).find("added to deferred list"), std::string::npos);

    // the indication waits 20 s and comes from a 300-ms timer
    run(20000 - 1);
    EXPECT_EQ(fakecrv_calls()->indicate_assoc, 0u);
    run(1300);
    EXPECT_EQ(fakecrv_calls()->indicate_assoc, 1u);
    EXPECT_TRUE(std::equal(kSta, kSta + 6, fakecrv_calls()->last_mac));
    EXPECT_EQ(fakecrv_calls()->last_flag, 1);
    EXPECT_EQ(ap()->deferred_list, nullptr);
    EXPECT_FALSE(ap()->state & (1ul << PHD_ASSOC_IND));
    (void)t_connect;
}

// The station's side of an association, one table: an access point it
// never heard (a normal one), and a polling access point it heard whose
// response carries no element, one of another kind or sender, or a valid
// one.
TEST_F(Link, StationAssociationOutcomes)
{
    enum Resp { kNone, kWrongKind, kOtherSender, kValid };
    struct Case {
        bool heard;
        Resp resp;
        int result;
        const char* tx_line;
        const char* rx_line;
    } cases[] = {
        {false, kValid, 0, "Associating with normal AP 02:11:22:33:44:01",
         "Associated with Normal AP 02:11:22:33:44:01"},
        {true, kNone, 1, "Associating with PTMP Polling AP 02:11:22:33:44:01",
         "Disallowing (2) association with 02:11:22:33:44:01"},
        {true, kWrongKind, 1, "Associating with PTMP Polling AP", "Disallowing (2) association with"},
        {true, kOtherSender, 1, "Associating with PTMP Polling AP", "Disallowing (2) association with"},
        {true, kValid, 0, "Associating with PTMP Polling AP", "Associated with Polling AP 02:11:22:33:44:01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rx_line) + " response " + std::to_string(c.resp));
        if (c.heard && !sta_find(sta(), kAp)) {
            ASSERT_GT(fakecrv_air_beacon(ap_, sta_, nullptr, nullptr), 0);
        }
        ASSERT_EQ(sta_find(sta(), kAp) != nullptr, c.heard);
        fakecrv_air_log_clear();
        kshim_printk_clear();
        uint8_t req[256] = {}, *cursor = req;
        int n = vorn_poll_host_on_assoc_req_tx(sta(), kSta, kAp, nullptr, &cursor);
        EXPECT_EQ(n > 0, c.heard);
        EXPECT_EQ(fakecrv_call_should_add_ssid(sta_, kAp), c.heard ? 0 : 1);
        if (!c.heard) {
            // polling off toward a normal access point
            auto info = sent(sta_ic_, HT_MSG_PTMP_POLL_INFO);
            ASSERT_EQ(info.size(), 1u);
            EXPECT_EQ(info[0].msg[9], 0);
        }
        poll_ie ie;
        std::memset(&ie, 0, sizeof ie);
        ie.kind = c.resp == kWrongKind ? POLL_IE_BEACON : POLL_IE_ASSOC_RESP;
        std::memcpy(ie.sender, c.resp == kOtherSender ? kApDev : kAp, 6);
        ie.word = 0x5151;
        uint8_t resp[256] = {}, *rc = resp;
        vorn_poll_host_proto_insert_ie(kAp, kSta, &ie, &rc);
        const uint8_t* elem = c.resp == kNone ? nullptr : resp;
        vorn_poll_host_on_assoc_resp_rx(sta(), 0, kAp, kSta, 0, nullptr);
        vorn_poll_host_on_assoc_resp_rx(sta(), 1, kAp, kSta, 0, elem);
        EXPECT_EQ(vorn_poll_host_on_assoc_resp_rx(sta(), 2, kAp, kSta, 0, nullptr), c.result);
        EXPECT_EQ(sta()->poll_enabled, c.heard && c.result == 0 ? 1 : 0);
        EXPECT_NE(std::string(kshim_printk_log()).find(c.tx_line), std::string::npos)
            << kshim_printk_log();
        EXPECT_NE(std::string(kshim_printk_log()).find(c.rx_line), std::string::npos)
            << kshim_printk_log();
        if (c.heard && c.result == 0) {
            EXPECT_EQ(reinterpret_cast<poll_sta*>(sta_find(sta(), kAp))->token_ap, 0x5151u);
        }
    }
}

TEST_F(Link, TickAuthorizesPollsAndExchangesMeasurements)
{
    associate();
    // summaries to exchange
    ap()->local_slot = 2;
    sta()->local_slot = 2;
    ap()->local_summary[2].seq = 5;
    ap()->local_summary[2].length = 4;
    std::memcpy(ap()->local_summary[2].data, "abcd", 4);
    sta()->local_summary[3].seq = 9;
    sta()->local_summary[3].length = 3;
    std::memcpy(sta()->local_summary[3].data, "xyz", 3);

    ASSERT_EQ(fakecrv_air_authorize(ap_, kSta), 0);
    ASSERT_EQ(fakecrv_air_authorize(sta_, kAp), 0);
    uint32_t t_auth = now();
    EXPECT_TRUE(ap_entry()->h.flags & STA_AUTH_PENDING);
    fakecrv_air_log_clear();

    // fixed-frame access point: the station announces it after 5 s
    run(5000);
    EXPECT_FALSE(ap_entry()->h.flags & STA_AUTHORIZED);
    EXPECT_EQ(sent(sta_ic_, HT_MSG_PTMP_POLL_INFO).size(), 0u);
    run(1000);
    ASSERT_TRUE(ap_entry()->h.flags & STA_AUTHORIZED);
    auto info = sent(sta_ic_, HT_MSG_PTMP_POLL_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_GT(info[0].at - t_auth, 5000u);
    // poll mode 1, 0, ATPC off, default power 0, fixed frame
    EXPECT_EQ(Bytes(info[0].msg.begin() + 9, info[0].msg.begin() + 14), (Bytes{1, 0, 1, 0, 1}));
    EXPECT_EQ(fakecrv_ic_tid5_war(sta_ic_, 1), 1);
    EXPECT_EQ(fakecrv_calls()->bmiss, 0u);

    run(30000);
    // poll lists: one per second, 40 ms after the tick, naming the station
    auto ticks = sent(ap_ic_, HT_MSG_PTMP_TICK);
    auto lists = sent(ap_ic_, HT_MSG_POLL_LIST);
    ASSERT_GE(ticks.size(), 30u);
    ASSERT_GE(lists.size() + 1, ticks.size());   // the last pass may be pending
    for (size_t i = 0; i < lists.size(); i++) {
        EXPECT_EQ(lists[i].at - ticks[i].at, 40u);
        ASSERT_GE(lists[i].msg.size(), 16u);
        EXPECT_EQ(lists[i].msg[9], 1);
        EXPECT_TRUE(std::equal(kSta, kSta + 6, lists[i].msg.begin() + 10));
    }
    EXPECT_EQ(station()->last_poll_ms, lists.back().at);

    // probes: the access point every 5 s to everyone, the station a hello
    auto probes = containers(ap_ic_, HC_PROBE);
    ASSERT_GE(probes.size(), 6u);
    // on the first 1-s tick after more than 5000 ms
    for (size_t i = 1; i < probes.size(); i++)
        EXPECT_EQ(probes[i].at - probes[i - 1].at, 6000u);
    EXPECT_EQ(Bytes(probes[0].msg.begin() + 9, probes[0].msg.begin() + 15), Bytes(6, 0xff));
    EXPECT_EQ(containers(sta_ic_, HC_PROBE).size(), 1u);

    // the measurements the targets reported fill the receivers' rings:
    // ring 0 m2, ring 1 m0, ring 2 m3 (history 0: m2), ring 3 m1
    const uint8_t want[3][4] = {{30, 10, 30, 20}, {30, 10, 40, 20}, {30, 10, 40, 20}};
    poll_sta* e = ap_entry();
    EXPECT_EQ(e->evm_seen, 7);
    for (int h = 0; h < 3; h++)
        for (int r = 0; r < 4; r++)
            EXPECT_EQ(e->a.evm[h].ring[r][63], want[h][r]) << h << " " << r;
    EXPECT_EQ(station()->evm_seen, 1);   // the hello probe, stream 0
    EXPECT_EQ(station()->a.evm[0].ring[0][0], 30);

    // EVM histories cross: what the access point measured of the station
    // is the station's link block B
    ASSERT_FALSE(containers(ap_ic_, HC_EVM_HISTORY).empty());
    EXPECT_EQ(std::memcmp(e->b.evm[0].ring, station()->a.evm[0].ring, sizeof(e->b.evm[0].ring)), 0);

    // spectral summaries cross both ways
    ASSERT_NE(e->summary, nullptr);
    EXPECT_EQ(e->summary->slot[2].seq, 5);
    EXPECT_EQ(e->summary->slot[2].length, 4);
    EXPECT_EQ(std::memcmp(e->summary->slot[2].data, "abcd", 4), 0);
    EXPECT_EQ(station()->summary->slot[3].seq, 9);
    EXPECT_EQ(std::memcmp(station()->summary->slot[3].data, "xyz", 3), 0);
    EXPECT_TRUE(ap()->cfg & CFG_LOCAL_SUMMARY_SENT);
    EXPECT_TRUE(sta()->cfg & CFG_LOCAL_SUMMARY_SENT);

    // a newer slot is sent on the next summary request only
    size_t before = containers(ap_ic_, HC_SUMMARY).size();
    run(6000);
    EXPECT_EQ(containers(ap_ic_, HC_SUMMARY).size(), before);   // same sequence held
    ap()->local_summary[2].seq = 6;
    std::memcpy(ap()->local_summary[2].data, "efgh", 4);
    run(6000);
    EXPECT_EQ(containers(ap_ic_, HC_SUMMARY).size(), before + 1);
    EXPECT_EQ(e->summary->slot[2].seq, 6);
    EXPECT_EQ(std::memcmp(e->summary->slot[2].data, "efgh", 4), 0);
}

TEST_F(Link, DeauthenticationBothWaysAndProtection)
{
    associate();
    EXPECT_EQ(fakecrv_air_deauth(ap_, sta_), 0);
    EXPECT_EQ(ap()->sta_list, nullptr);
    EXPECT_EQ(sta()->sta_hash, nullptr);
    EXPECT_EQ(sent(ap_ic_, HT_MSG_STA_DISCONNECT).size(), 1u);
    EXPECT_EQ(sent(sta_ic_, HT_MSG_STA_DISCONNECT).size(), 1u);

    // with protection on at the station, forged frames are refused
    associate();
    sta()->tuning |= TUNING_DAPROT;
    EXPECT_EQ(fakecrv_air_deauth_rx(sta_, kAp, nullptr, 0), -2);
    Bytes short_elem(43, 0xdd);
    EXPECT_EQ(fakecrv_air_deauth_rx(sta_, kAp, short_elem.data(), 43), -1);
    EXPECT_NE(sta()->sta_hash, nullptr);
    EXPECT_EQ(fakecrv_air_deauth(sta_, ap_), 0);   // genuine from the station
    EXPECT_EQ(ap()->sta_list, nullptr);
}

// Peers may still write each other's host words and target diagnostics.
TEST_F(Link, RemoteDiagnosticWritesFromThePeer)
{
    associate();
    vorn_poll_host_set_remote_host_diag(ap(), kSta, 2, 7);
    vorn_poll_host_set_remote_target_diag(ap(), kSta, 5, 99);
    fakecrv_air_pump();
    EXPECT_EQ(sta()->host_diag[2], 7u);
    auto set = sent(sta_ic_, HT_MSG_SET_DIAG);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(sta()->target_diag[5], 99u);
    // a sender that is not the station's access point is not heard
    fakecrv_air_deauth(ap_, sta_);
    vorn_poll_host_set_remote_host_diag(ap(), kSta, 2, 8);
    fakecrv_air_pump();
    EXPECT_EQ(sta()->host_diag[2], 7u);
}

// HT_MSG_STA_REPORT with one entry, laid out by the entry's byte offsets.
Bytes sta_report(const uint8_t* mac, uint32_t rtt, uint32_t word_b)
{
    Bytes m(9 + 1 + 80, 0);
    m[3] = 1;
    m[6] = HT_MSG_STA_REPORT;
    m[9] = 1;
    uint8_t* e = m.data() + 10;
    std::memcpy(e, mac, 6);
    e[6] = 55;   // dl_cap_pct
    e[7] = 45;   // ul_cap_pct
    for (int i = 0; i < 4; i++) {
        e[10 + i] = static_cast<uint8_t>(rtt >> (24 - 8 * i));
        e[50 + i] = static_cast<uint8_t>(word_b >> (24 - 8 * i));
    }
    m.resize((m.size() + 3) & ~size_t(3));
    for (size_t i = 0; i + 4 <= m.size(); i += 4) {   // as the target sends it
        std::swap(m[i], m[i + 3]);
        std::swap(m[i + 1], m[i + 2]);
    }
    return m;
}

TEST_F(Link, StationReportKicksAnOldStationOverTheLimit)
{
    associate();
    run(130000);   // the association is older than 120 s
    struct Case {
        uint32_t word_b;
        uint32_t kicks;
    } cases[] = {{120000000u, 0}, {120000001u, 1}};
    for (const auto& c : cases) {
        uint32_t before = fakecrv_calls()->kick_node;
        Bytes m = sta_report(kSta, 7, c.word_b);
        fakecrv_deliver_event(ap_ic_, 0x901f, m.data(), static_cast<uint32_t>(m.size()));
        EXPECT_EQ(fakecrv_calls()->kick_node - before, c.kicks) << c.word_b;
    }
    EXPECT_EQ(fakecrv_calls()->last_reason, 27);
    EXPECT_EQ(station()->rtt, 7u);
    EXPECT_EQ(station()->dl_cap_pct, 55);
    EXPECT_EQ(ap()->max_rtt, 7);
    // the driver takes the kicked station away
    fakecrv_air_disconnect(ap_, kSta);
    EXPECT_EQ(ap()->sta_list, nullptr);
}

}  // namespace
