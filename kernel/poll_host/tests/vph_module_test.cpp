// The polling module on the kernel and driver stand-ins: load and unload,
// "addradio", VAP creation and the poll information sent to the target,
// the messages as the target receives them, hooks without a matching
// driver, timers, transmit classification, the event swap and requests.
#include <gtest/gtest.h>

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
void* vorn_poll_host_radio_get(struct poll_host_data* data);
int vorn_poll_host_ht_comm_tx(struct poll_host_data* data, struct ht_msg* msg);
void vorn_poll_host_set_diag(struct poll_host_data* data, uint32_t index, uint32_t value);
uint32_t vorn_poll_host_get_diag(struct poll_host_data* data, uint32_t index);
uint32_t vorn_poll_host_us_to_jiffies(uint32_t us);
typedef int (*os_timer_cb)(void* arg, uint32_t* new_period_us);
struct os_timer* vorn_poll_host_start_os_timer(uint32_t period_us, os_timer_cb cb, void* arg);
void vorn_poll_host_stop_os_timer(struct os_timer* t);
void vorn_poll_host_set_reg(struct poll_host_data* data, uint32_t address, uint32_t bits, uint8_t shift,
                            uint32_t value);
void vorn_poll_host_set_rate_override(struct poll_host_data* data, uint8_t first, uint8_t second,
                                      uint32_t mcs_a, uint32_t streams_a, uint32_t width_a, uint8_t middle,
                                      uint32_t mcs_b, uint32_t streams_b, uint32_t width_b);
void vorn_poll_host_debug_tid(struct poll_host_data* data, uint8_t tid, uint8_t* mac, uint8_t value);
void vorn_poll_host_set_ptp_poll_info(struct poll_host_data* data, uint16_t down, uint16_t up,
                                      uint16_t burst, uint8_t noack_mode);
void vorn_poll_host_hsr_diag(struct poll_host_data* data, const char* text);
void vorn_poll_host_set_remote_host_diag(struct poll_host_data* data, const uint8_t* mac, uint32_t index,
                                         uint32_t value);
}

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kMacA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t kMacB[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};

class Module : public ::testing::Test {
protected:
    void SetUp() override
    {
        vphtest::ResetStandIns();
    }
    void TearDown() override
    {
        if (loaded_)
            cleanup_module();
        for (auto* v : vaps_)
            fakecrv_vap_delete(v);
        vphtest::ExpectReleased(vphtest::kWmiBuffers | vphtest::kNodes | vphtest::kTimers | vphtest::kSysctl);
    }
    void load()
    {
        ASSERT_EQ(init_module(), 0);
        loaded_ = true;
    }
    void unload()
    {
        cleanup_module();
        loaded_ = false;
    }
    struct ieee80211vap* vap(struct ieee80211com* ic, int role, const uint8_t* m, int* rc)
    {
        struct ieee80211vap* v = fakecrv_vap_create(ic, role, m, rc);
        vaps_.push_back(v);
        return v;
    }
    void vap_delete(struct ieee80211vap* v)
    {
        fakecrv_vap_delete(v);
        vaps_.erase(std::find(vaps_.begin(), vaps_.end(), v));
    }
    static poll_host_data* data(struct ieee80211com* ic)
    {
        return static_cast<poll_host_data*>(fakecrv_ic_poll_data(ic));
    }
    // The last command as sent and as the message it carries.
    static Bytes sent(uint32_t i, uint32_t* cmd = nullptr)
    {
        uint32_t len = 0;
        const uint8_t* p = fakecrv_wmi_cmd(i, &len, cmd);
        return p ? Bytes(p, p + len) : Bytes();
    }
    static Bytes unswap(Bytes b)
    {
        for (size_t i = 0; i + 4 <= b.size(); i += 4) {
            std::swap(b[i], b[i + 3]);
            std::swap(b[i + 1], b[i + 2]);
        }
        return b;
    }
    static std::string log() { return kshim_printk_log(); }
    bool loaded_ = false;
    std::vector<struct ieee80211vap*> vaps_;
};

TEST_F(Module, AddRadioAccessPointAndPtpPollInfo)
{
    load();
    EXPECT_TRUE(fakecrv_hooks_registered());
    EXPECT_EQ(kshim_gpio_direction(11), 1);
    ASSERT_GT(kshim_sysctl_write("dev/vph/addradio", "wifi0 1 0 0\n"), 0);
    EXPECT_TRUE(kshim_sysctl_exists("dev/vph_wifi0"));
    EXPECT_TRUE(kshim_proc_exists("net/vph_wifi0/info"));
    EXPECT_TRUE(kshim_proc_exists("net/vph_wifi0/noack_info"));
    EXPECT_NE(log().find("vorn_poll_host wifi0: Char device created succesfully err 0\n"), std::string::npos);

    struct ieee80211com* ic = fakecrv_dev_create("wifi0", kMacA, 1);
    int rc = 0;
    vap(ic, ROLE_AP, kMacA, &rc);
    EXPECT_EQ(rc, 1);
    ASSERT_NE(data(ic), nullptr);
    EXPECT_STREQ(data(ic)->hostname, "tower-7");
    EXPECT_EQ(fakecrv_event_handlers(ic), 1);
    EXPECT_NE(log().find("<7>vorn_poll_host: Initialized in PTP AP mode for device wifi0\n"),
              std::string::npos);

    // PTP poll information with timings 0, 0, 0: 22 bytes, sent as 24, swapped
    ASSERT_EQ(fakecrv_wmi_count(), 1u);
    uint32_t cmd = 0;
    Bytes b = sent(0, &cmd);
    EXPECT_EQ(cmd, 0x9064u);
    EXPECT_EQ(b, (Bytes{1, 0, 0, 0, 0, 0x0c, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(data(ic)->poll_enabled, 1);

    // unload with the VAP still active frees everything (checked in TearDown)
    unload();
    EXPECT_FALSE(fakecrv_hooks_registered());
    EXPECT_EQ(fakecrv_ic_poll_data(ic), nullptr);
    EXPECT_EQ(fakecrv_event_handlers(ic), 0);
    EXPECT_FALSE(kshim_proc_exists("net/vph_wifi0"));
}

TEST_F(Module, PtmpRadioModesAndRepeatedLines)
{
    load();
    kshim_sysctl_write("dev/vph/addradio", "wifi1 0 1 1");
    kshim_sysctl_write("dev/vph/addradio", "wifi1 1 4 0");   // ignored
    kshim_sysctl_write("dev/vph/addradio", "radio9 0 0 0");  // no character device
    EXPECT_TRUE(kshim_sysctl_exists("dev/vph_radio9"));
    EXPECT_EQ(log().find("radio9: Char"), std::string::npos);
    struct ieee80211com* ic = fakecrv_dev_create("wifi1", kMacA, 0);
    int rc = 0;
    vap(ic, ROLE_AP, kMacA, &rc);
    ASSERT_EQ(rc, 1);
    poll_host_data* d = data(ic);
    EXPECT_EQ(d->state & (1ul << PHD_PTP), 0ul);          // the second line did not apply
    EXPECT_NE(d->state & (1ul << PHD_MODE_A), 0ul);       // mode 1: both bits
    EXPECT_NE(d->state & (1ul << PHD_MODE_B), 0ul);
    EXPECT_EQ(d->cfg & CFG_OPTION, CFG_OPTION);
    // PTMP poll information: enable 1, mode 1, ATPC off, power 0, fixed frame 0
    Bytes m = unswap(sent(0));
    ASSERT_EQ(m.size(), 16u);
    EXPECT_EQ(m[6], HT_MSG_PTMP_POLL_INFO);
    EXPECT_EQ(Bytes(m.begin() + 9, m.begin() + 14), (Bytes{1, 1, 1, 0, 0}));
}

TEST_F(Module, RefusedSecondVapLeavesTheFirstAttached)
{
    load();
    kshim_sysctl_write("dev/vph/addradio", "wifi0 0 0 0");
    struct ieee80211com* ic = fakecrv_dev_create("wifi0", kMacA, 0);
    int rc = 0;
    vap(ic, ROLE_AP, kMacA, &rc);
    poll_host_data* first = data(ic);
    ASSERT_NE(first, nullptr);
    struct ieee80211vap* second = vap(ic, ROLE_STA, kMacB, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(log().find("<7>vorn_poll_host: Allow only one VAP(STA) per device wifi0\n"), std::string::npos);
    EXPECT_EQ(data(ic), first);
    EXPECT_NE(vorn_poll_host_radio_get(first), nullptr);
    // deleting the refused VAP keeps the first one's record
    vap_delete(second);
    EXPECT_EQ(data(ic), first);
    EXPECT_NE(vorn_poll_host_radio_get(first), nullptr);

    // a device without radio record
    struct ieee80211com* other = fakecrv_dev_create("wifi2", kMacB, 0);
    vap(other, ROLE_AP, kMacB, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(data(other), nullptr);
    EXPECT_EQ(fakecrv_ic_flags(other) & 0x80u, 0x80u);
    EXPECT_NE(log().find("<7>vorn_poll_host: Can not set data on device wifi2\n"), std::string::npos);
}

TEST_F(Module, VapDeleteDetachesAndDestroys)
{
    load();
    kshim_sysctl_write("dev/vph/addradio", "wifi0 0 0 0");
    struct ieee80211com* ic = fakecrv_dev_create("wifi0", kMacA, 0);
    int rc = 0;
    struct ieee80211vap* v = vap(ic, ROLE_STA, kMacA, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(fakecrv_wmi_count(), 0u);   // poll information goes from an access point only
    EXPECT_EQ(kshim_timers_pending(), 1u);
    vap_delete(v);
    EXPECT_EQ(data(ic), nullptr);
    EXPECT_EQ(fakecrv_event_handlers(ic), 0);
    EXPECT_EQ(kshim_timers_pending(), 0u);
    EXPECT_NE(log().find("<7>vorn_poll_host: Uninitializing on vap_delete for device wifi0\n"),
              std::string::npos);
}

TEST_F(Module, FailedLoadStepIsReportedAndUndone)
{
    // the global sysctl table cannot be registered
    kshim_alloc_fail_after(0);
    int rc = init_module();
    kshim_alloc_faults_off();
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(fakecrv_hooks_registered());
    EXPECT_FALSE(kshim_sysctl_exists("dev/vph/addradio"));
}

TEST_F(Module, DriverOfAnotherBuildLeavesHooksNeutral)
{
    fakecrv_sizes_differ(1);
    load();
    EXPECT_EQ(log().find("Hooks registered"), std::string::npos);
    kshim_sysctl_write("dev/vph/addradio", "wifi0 0 0 0");
    struct ieee80211com* ic = fakecrv_dev_create("wifi0", kMacA, 0);
    int rc = 0;
    struct ieee80211vap* v = vap(ic, ROLE_AP, kMacA, &rc);
    EXPECT_EQ(data(ic), nullptr);
    EXPECT_EQ(fakecrv_call_is_ap_valid(v, kMacB), 1);
    EXPECT_EQ(fakecrv_call_should_add_ssid(v, kMacB), 1);
    uint8_t frame[64] = {};
    uint8_t tid = 5;
    EXPECT_EQ(fakecrv_call_tx_classify(v, frame, sizeof frame, &tid), 0);
    EXPECT_EQ(tid, 5);
    EXPECT_EQ(fakecrv_call_get_poll_flag(ic), 0);
}

class Attached : public Module {
protected:
    void SetUp() override
    {
        Module::SetUp();
        load();
        kshim_sysctl_write("dev/vph/addradio", "wifi0 0 0 0");
        ic_ = fakecrv_dev_create("wifi0", kMacA, 0);
        int rc = 0;
        vap_ = vap(ic_, ROLE_AP, kMacA, &rc);
        ASSERT_NE(data(ic_), nullptr);
        d_ = data(ic_);
        fakecrv_wmi_clear();
    }
    struct ieee80211com* ic_ = nullptr;
    struct ieee80211vap* vap_ = nullptr;
    poll_host_data* d_ = nullptr;
};

TEST_F(Attached, SetDiagAsTheTargetReceivesIt)
{
    vorn_poll_host_set_diag(d_, 3, 261);
    ASSERT_EQ(fakecrv_wmi_count(), 1u);
    EXPECT_EQ(sent(0), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05}));
    vorn_poll_host_set_diag(d_, 5, 9);
    EXPECT_EQ(vorn_poll_host_get_diag(d_, 5), 9u);
    EXPECT_EQ(vorn_poll_host_get_diag(d_, 32), 0u);
    EXPECT_EQ(fakecrv_wmi_count(), 3u);   // the read of index 32 sends nothing
    Bytes g = unswap(sent(2));
    EXPECT_EQ(g[6], HT_MSG_GET_DIAG);
    EXPECT_EQ(g[12], 5);

    // no WMI buffer: the message is dropped with 2
    fakecrv_wmi_alloc_fail_after(0);
    ht_msg m;
    std::memset(&m, 0, sizeof m);
    m.type = HT_MSG_PTP_TICK;
    EXPECT_EQ(vorn_poll_host_ht_comm_tx(d_, &m), 2);
    fakecrv_wmi_alloc_faults_off();
    EXPECT_EQ(fakecrv_wmi_count(), 3u);
}

TEST_F(Attached, EventSwapStaysInsideTheEvent)
{
    const uint8_t ev6[6] = {0, 0, 0, 1, 0, 0};
    EXPECT_EQ(fakecrv_deliver_event(ic_, 0x901f, ev6, 6), 0);
    const uint8_t ev9[9] = {1, 0, 0, 0, 0, 0x1f, 0, 0, 0};
    EXPECT_EQ(fakecrv_deliver_event(ic_, 0x901f, ev9, 9), 0);
    // the scripted target answers a diagnostic read through the handler
    const uint8_t reply[17] = {0, 0, 0, 1, 0, 0, HT_MSG_REG_VALUE, 0, 0, 0, 0, 0, 5, 0, 0, 0, 9};
    ASSERT_EQ(fakecrv_target_reply(ic_, HT_MSG_GET_DIAG, reply, sizeof reply), 0);
    vorn_poll_host_get_diag(d_, 5);
    EXPECT_EQ(fakecrv_wmi_count(), 1u);
}

TEST_F(Attached, TimerPeriods)
{
    EXPECT_EQ(vorn_poll_host_us_to_jiffies(5000000), 5000u);     // not 705
    EXPECT_EQ(vorn_poll_host_us_to_jiffies(4294967295u), 4294967u);
    EXPECT_EQ(vorn_poll_host_us_to_jiffies(500), 0u);

    struct State { int calls = 0; uint32_t at[8] = {}; } st;
    os_timer_cb cb = [](void* arg, uint32_t* period) -> int {
        auto* s = static_cast<State*>(arg);
        s->at[s->calls++] = static_cast<uint32_t>(kshim_jiffies());
        if (s->calls == 1) {
            *period = 500;        // 0 jiffies: again on the next tick
            return 2;
        }
        if (s->calls == 3) {
            *period = 6000000;    // 6 s
            return 2;
        }
        return s->calls == 4 ? -1 : 0;
    };
    uint32_t t0 = static_cast<uint32_t>(kshim_jiffies());
    struct os_timer* t = vorn_poll_host_start_os_timer(10000, cb, &st);
    ASSERT_NE(t, nullptr);
    kshim_advance_ms(10);
    EXPECT_EQ(st.calls, 1);
    EXPECT_EQ(st.at[0] - t0, 10u);
    kshim_advance_ms(2);
    EXPECT_EQ(st.calls, 3);
    EXPECT_EQ(st.at[1] - st.at[0], 1u);
    kshim_advance_ms(5999);
    EXPECT_EQ(st.calls, 3);
    kshim_advance_ms(1);
    EXPECT_EQ(st.calls, 4);            // freed itself
    // the record's tick and the station-timer pass its last tick started
    EXPECT_EQ(kshim_timers_pending(), 2u);
}

// Ethernet frames for the transmit classification.
Bytes frame(bool vlan, bool pppoe, uint8_t proto, uint8_t icmp_type, bool more_fragments)
{
    Bytes f(12, 0x11);
    if (vlan) {
        f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
    }
    if (pppoe) {
        f.insert(f.end(), {0x88, 0x64, 0x11, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x21});
    } else {
        f.insert(f.end(), {0x08, 0x00});
    }
    Bytes ip = {0x45, 0, 0, 28, 0, 1, static_cast<uint8_t>(more_fragments ? 0x20 : 0), 0, 64, proto,
                0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), {icmp_type, 0, 0, 0, 0, 0, 0, 0});
    return f;
}

TEST_F(Attached, TransmitClassification)
{
    const struct { const char* what; Bytes f; uint8_t tid_in, tid_out; int rc; } cases[] = {
        {"udp on tid 5", frame(false, false, 17, 0, false), 5, 4, 0},
        {"udp on tid 2", frame(false, false, 17, 0, false), 2, 2, 0},
        {"echo request", frame(false, false, 1, 8, false), 0, 5, 1},
        {"echo reply in vlan", frame(true, false, 1, 0, false), 0, 5, 1},
        {"echo in pppoe", frame(false, true, 1, 8, false), 3, 5, 1},
        {"echo in vlan and pppoe", frame(true, true, 1, 8, false), 3, 5, 1},
        {"fragmented echo", frame(false, false, 1, 8, true), 5, 4, 0},
        {"icmp unreachable", frame(false, false, 1, 3, false), 5, 4, 0},
    };
    for (const auto& c : cases) {
        Bytes f = c.f;
        uint8_t tid = c.tid_in;
        EXPECT_EQ(fakecrv_call_tx_classify(vap_, f.data(), static_cast<uint32_t>(f.size()), &tid), c.rc)
            << c.what;
        EXPECT_EQ(tid, c.tid_out) << c.what;
    }
    // a frame cut anywhere is never read past its length: the echo bytes
    // that follow the cut do not count
    Bytes echo = frame(true, true, 1, 8, false);
    for (uint32_t len = 0; len + 1 < echo.size() - 7; len++) {
        uint8_t tid = 5;
        EXPECT_EQ(fakecrv_call_tx_classify(vap_, echo.data(), len, &tid), 0) << len;
        EXPECT_EQ(tid, 4) << len;
    }
    // tid_ctl: bit 0 leaves the TID, bit 1 forces 5
    d_->host_diag[4] = 1;
    uint8_t tid = 5;
    EXPECT_EQ(fakecrv_call_tx_classify(vap_, echo.data(), 10, &tid), 0);
    EXPECT_EQ(tid, 5);
    d_->host_diag[4] = 2;
    tid = 0;
    EXPECT_EQ(fakecrv_call_tx_classify(vap_, echo.data(), 10, &tid), 1);
    EXPECT_EQ(tid, 5);
}

TEST_F(Attached, RegisterMasksRateCodesAndTidAddress)
{
    const struct { uint32_t bits, mask; } masks[] = {{32, 0xffffffff}, {8, 0xff}, {0, 0}, {31, 0x7fffffff},
                                                      {33, 0xffffffff}, {200, 0xffffffff}};
    for (const auto& c : masks) {
        fakecrv_wmi_clear();
        vorn_poll_host_set_reg(d_, 0x1234, c.bits, 4, 7);
        Bytes m = unswap(sent(0));
        ht_msg got;
        ASSERT_EQ(vorn_poll_ht_comm_parse(nullptr, m.data(), 22, &got), 0);
        EXPECT_EQ(got.type, HT_MSG_SET_REG);
        EXPECT_EQ(got.u.reg.mask, c.mask) << c.bits;
        EXPECT_EQ(got.u.reg.shift, 4);
        EXPECT_EQ(got.u.reg.value, 7u);
    }
    const struct { uint32_t mcs, streams, width; uint8_t code; } rates[] = {
        {7, 2, 40, 0x2f}, {3, 1, 80, 0x46}, {17, 1, 20, 0x02},
    };
    for (const auto& c : rates) {
        fakecrv_wmi_clear();
        vorn_poll_host_set_rate_override(d_, 1, 2, c.mcs, c.streams, c.width, 3, 0, 0, 0);
        Bytes m = unswap(sent(0));
        EXPECT_EQ(Bytes(m.begin() + 9, m.begin() + 14), (Bytes{1, 2, c.code, 3, 0})) << c.mcs;
    }
    EXPECT_NE(log().find("<7>vorn_poll_host: Rate override set to 0000002F (1, 7, 1)\n"), std::string::npos);

    fakecrv_wmi_clear();
    uint8_t mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    vorn_poll_host_debug_tid(d_, 6, mac, 1);
    EXPECT_EQ(Bytes(mac, mac + 6), Bytes(kMacA, kMacA + 6));   // access point: its own address
    d_->role = ROLE_STA;
    std::memset(mac, 0xff, 6);
    vorn_poll_host_debug_tid(d_, 6, mac, 1);
    EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0, 0, 0, 0, 0, 0xff}));
    Bytes m = unswap(sent(1));
    EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 16), (Bytes{0, 0, 0, 0, 0, 0xff}));
    // point-to-point poll information is for an access point only
    fakecrv_wmi_clear();
    d_->poll_enabled = 7;
    vorn_poll_host_set_ptp_poll_info(d_, 1, 2, 3, 0);
    EXPECT_EQ(fakecrv_wmi_count(), 0u);
    EXPECT_EQ(d_->poll_enabled, 7);
    d_->role = ROLE_AP;
}

TEST_F(Attached, TextAndContainerRequests)
{
    std::string long_text(300, 'q');
    vorn_poll_host_hsr_diag(d_, long_text.c_str());
    Bytes m = unswap(sent(0));
    EXPECT_EQ(m[9], 255);
    EXPECT_EQ(m.size(), 268u);   // 10 + 255, raised to a multiple of 4
    vorn_poll_host_set_remote_host_diag(d_, kMacB, 3, 258);
    m = unswap(sent(1));
    EXPECT_EQ(Bytes(m.begin() + 9, m.begin() + 15), Bytes(kMacB, kMacB + 6));
    EXPECT_EQ(Bytes(m.begin() + 15, m.begin() + 27),
              (Bytes{0, 0, 0, 8, 7, 0, 5, 3, 0, 0, 1, 2}));
    vorn_poll_host_set_remote_host_diag(d_, kMacB, 32, 1);
    EXPECT_EQ(fakecrv_wmi_count(), 2u);
}

}  // namespace

extern "C" {
int vorn_poll_host_check_sta(struct poll_host_data* data, struct poll_sta* sta);
void vorn_poll_host_kick_sta(struct poll_host_data* data, struct poll_sta* sta, uint32_t min_age_ms);
void vorn_poll_host_set_node_rtt(struct poll_host_data* data, struct poll_sta* sta, uint32_t rtt);
void vorn_poll_host_set_node_amsdu_intolerant(struct poll_host_data* data, struct poll_sta* sta);
}

namespace {

TEST_F(Attached, NodeOperations)
{
    struct ieee80211_node* ni = fakecrv_node_add(ic_, vap_, kMacB);
    poll_sta* sta = vorn_poll_host_create_sta(d_, kMacB);
    ASSERT_NE(sta, nullptr);
    uint32_t now = static_cast<uint32_t>(kshim_jiffies());

    // authorization: id test, then 120 s of grace once it was authorized
    const struct { int authorized; uint16_t aid; uint32_t age; uint32_t was; int ok; } checks[] = {
        {0, 5, 0, 0, 1}, {0, 0, 0, 0, 0}, {1, 0x4000, 0, 0, 0}, {1, 7, 0, 0, 1},
        {0, 7, 119999, STA_WAS_AUTHORIZED, 1}, {0, 7, 120000, STA_WAS_AUTHORIZED, 0},
    };
    for (const auto& c : checks) {
        sta->h.flags = c.was;
        fakecrv_node_set(ni, c.authorized, c.aid, now - c.age, now);
        EXPECT_EQ(vorn_poll_host_check_sta(d_, sta), c.ok) << c.aid << " " << c.age;
        if (c.authorized) {
            EXPECT_TRUE(sta->h.flags & STA_WAS_AUTHORIZED);
        }
    }
    fakecrv_ic_set_debug(ic_, 0x20);
    kshim_printk_clear();
    fakecrv_node_set(ni, 0, 0, now - 2500, now);
    sta->h.flags = 0;
    EXPECT_EQ(vorn_poll_host_check_sta(d_, sta), 0);
    EXPECT_EQ(log(), "<7>vorn_poll_host: STA 02:11:22:33:44:02 NOT AUTHORIZED AID 0 status 0 since 2500\n");

    // RTT: 65535 changes nothing; else distance 150 m per unit, ACK timeout + 21
    vorn_poll_host_set_node_rtt(d_, sta, 65535);
    EXPECT_EQ(fakecrv_node_distance(ni), 0u);
    vorn_poll_host_set_node_rtt(d_, sta, 10);
    EXPECT_EQ(fakecrv_node_distance(ni), 1500u);
    EXPECT_EQ(fakecrv_node_ack_timeout(ni), 31u);
    int active = 0;
    EXPECT_EQ(fakecrv_ic_ff_rtt(ic_, &active), 0u);   // an access point with a station
    vorn_poll_host_set_node_rtt(d_, nullptr, 4);
    EXPECT_EQ(fakecrv_ic_ff_rtt(ic_, &active), 600u);
    EXPECT_EQ(active, 1);

    vorn_poll_host_set_node_amsdu_intolerant(d_, sta);
    EXPECT_EQ(fakecrv_node_amsdu_intolerant(ni), 1);

    // kick: a node younger than the minimum age stays
    fakecrv_node_set(ni, 1, 1, now, now - 400);
    vorn_poll_host_kick_sta(d_, sta, 500);
    EXPECT_EQ(fakecrv_calls()->kick_node, 0u);
    vorn_poll_host_kick_sta(d_, sta, 300);
    EXPECT_EQ(fakecrv_calls()->kick_node, 1u);
    EXPECT_EQ(fakecrv_calls()->kickout_notify, 1u);
    EXPECT_EQ(fakecrv_calls()->last_reason, 27);
    EXPECT_EQ(fakecrv_nodes_held(), 0);
    vorn_poll_host_destroy_sta(d_, sta);
    fakecrv_node_remove(ic_, ni);
}

}  // namespace

namespace {

TEST_F(Module, RecordWithoutItsTickIsNotMade)
{
    // each kernel allocation of the VAP's record failing in turn, up to
    // the first run in which none fails: a record that exists has its tick
    bool whole = false;
    for (uint32_t n = 0; n < 1000 && !whole; n++) {
        load();
        kshim_sysctl_write("dev/vph/addradio", "wifi0 0 0 0");
        struct ieee80211com* ic = fakecrv_dev_create("wifi0", kMacA, 0);
        kshim_alloc_fail_after(n);
        int rc = 0;
        struct ieee80211vap* v = fakecrv_vap_create(ic, ROLE_AP, kMacA, &rc);
        kshim_alloc_faults_off();
        if (v && data(ic)) {
            EXPECT_EQ(kshim_timers_pending(), 1u) << n;
            whole = kshim_timers_pending() == 1u;
        }
        unload();
        if (v)
            fakecrv_vap_delete(v);
        fakecrv_wmi_clear();
        EXPECT_EQ(kshim_timers_pending(), 0u) << n;
        EXPECT_EQ(fakecrv_alloc_outstanding(), 0) << n;
        fakecrv_reset();
        EXPECT_EQ(kshim_alloc_outstanding(), 0) << n;
        kshim_reset();
        kshim_set_nodename("tower-7");
    }
    EXPECT_TRUE(whole);
}

TEST_F(Module, AllocationFailuresAreUndone)
{
    // every allocation of addradio and of the first part of the VAP's
    // record failing in turn, then none
    uint32_t outcomes[3] = {0, 0, 0};   // no radio, VAP refused, record attached
    std::vector<uint32_t> failing;
    for (uint32_t n = 0; n < 40; n++)
        failing.push_back(n);
    failing.push_back(1000000);
    for (uint32_t n : failing) {
        load();
        kshim_alloc_fail_after(n);
        kshim_sysctl_write("dev/vph/addradio", "wifi0 0 0 0");
        kshim_alloc_faults_off();
        bool radio = kshim_sysctl_exists("dev/vph_wifi0");
        struct ieee80211com* ic = fakecrv_dev_create("wifi0", kMacA, 0);
        kshim_alloc_fail_after(n);
        int rc = 0;
        struct ieee80211vap* v = fakecrv_vap_create(ic, ROLE_AP, kMacA, &rc);
        kshim_alloc_faults_off();
        if (v) {
            // no radio: accepted without polling; a refused VAP leaves no
            // record; an accepted one has its record, attached to the radio
            // (the status entry reads its polling state: 1 as PTMP polls)
            char status[16] = "";
            if (radio)
                kshim_sysctl_read("dev/vph_wifi0/status", status, sizeof status);
            if (!radio) {
                EXPECT_EQ(rc, 1) << n;
                EXPECT_EQ(data(ic), nullptr) << n;
                outcomes[0]++;
            } else if (rc == 1) {
                EXPECT_NE(data(ic), nullptr) << n;
                EXPECT_STREQ(status, "1\n") << n;
                outcomes[2]++;
            } else {
                EXPECT_EQ(rc, 0) << n;
                EXPECT_EQ(data(ic), nullptr) << n;
                EXPECT_STREQ(status, "0\n") << n;
                outcomes[1]++;
            }
            unload();
            fakecrv_vap_delete(v);
        } else {
            unload();
        }
        fakecrv_wmi_clear();
        EXPECT_EQ(fakecrv_alloc_outstanding(), 0) << n;
        EXPECT_EQ(kshim_timers_pending(), 0u) << n;
        EXPECT_EQ(kshim_sysctl_tables(), 0u) << n;
        EXPECT_EQ(kshim_bug_count(), 0u) << n << " " << kshim_last_bug();
        fakecrv_reset();
        EXPECT_EQ(kshim_alloc_outstanding(), 0) << n;
        kshim_reset();
    }
    EXPECT_GT(outcomes[0], 0u);
    EXPECT_GT(outcomes[1], 0u);
    EXPECT_GT(outcomes[2], 0u);
}

}  // namespace
