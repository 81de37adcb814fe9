// Records that go away while a call uses them, and what the air can make
// the module keep: device and sysctl calls whose user copy or allocation
// sleeps while the VAP is deleted, the nodes of a deleted VAP, a kick whose
// driver work frees the station, and the scan list under forged beacons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakecrv/fakecrv.h"
#include "kshim/kshim.h"
#include "vph_fixture.h"
#include "vph_ioctl.h"
#include "vph_rec.h"


extern "C" {
int init_module(void);
void cleanup_module(void);
int vorn_poll_host_on_assoc_req_rx(struct poll_host_data* data, int phase, const uint8_t* sta_mac,
                                   const uint8_t* receiver, uint32_t x, const uint8_t* ie,
                                   uint8_t** ssid_slot);
int vorn_poll_host_on_beacon_rx(struct poll_host_data* data, int phase, const uint8_t* transmitter,
                                const uint8_t* receiver, uint32_t x, void* ie_or_scan);
void vorn_poll_host_kick_sta(struct poll_host_data* data, struct poll_sta* sta, uint32_t min_age_ms);
}

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kAp[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kX[6] = {0x02, 0xaa, 0, 0, 0, 0x10};
const uint8_t kY[6] = {0x02, 0xbb, 0, 0, 0, 0x20};
constexpr int kEINVAL = 22;

// What runs where the caller sleeps, once.
std::function<void()> g_sleeper;
void run_sleeper(void*)
{
    auto f = std::move(g_sleeper);
    g_sleeper = nullptr;
    kshim_set_might_sleep_hook(nullptr, nullptr);
    if (f)
        f();
}
void sleep_runs(std::function<void()> f)
{
    g_sleeper = std::move(f);
    kshim_set_might_sleep_hook(run_sleeper, nullptr);
}

std::function<void(struct ieee80211vap*, struct ieee80211_node*)> g_kick;
void run_kick(void*, struct ieee80211vap* vap, struct ieee80211_node* ni)
{
    if (g_kick)
        g_kick(vap, ni);
}

// Association-request element of a station for the access point kAp.
Bytes assoc_element(const uint8_t* sta)
{
    poll_ie ie;
    std::memset(&ie, 0, sizeof(ie));
    ie.kind = POLL_IE_ASSOC_REQ;
    std::memcpy(ie.sender, sta, 6);
    ie.word = 0x72;
    Bytes e(256, 0);
    uint8_t* cursor = e.data();
    e.resize(vorn_poll_host_proto_insert_ie(sta, kAp, &ie, &cursor));
    return e;
}

// Beacon element of a polling access point at `sender`.
Bytes beacon_element(const uint8_t* sender, const std::string& host)
{
    poll_ie ie;
    std::memset(&ie, 0, sizeof(ie));
    ie.kind = POLL_IE_BEACON;
    std::memcpy(ie.sender, sender, 6);
    ie.caps = 0x02;
    ie.hostname_len = static_cast<uint8_t>(host.size());
    std::memcpy(ie.hostname, host.data(), host.size());
    Bytes e(256, 0);
    uint8_t* cursor = e.data();
    e.resize(vorn_poll_host_proto_insert_ie(sender, kBcast, &ie, &cursor));
    return e;
}

class Lifetime : public ::testing::Test {
protected:
    void SetUp() override
    {
        vphtest::ResetStandIns();
        ASSERT_EQ(init_module(), 0);
    }
    void TearDown() override
    {
        g_sleeper = nullptr;
        g_kick = nullptr;
        for (auto* f : files_)
            kshim_chrdev_release(f);
        if (kshim_module_state() == 0)
            cleanup_module();
        for (auto* v : vaps_)
            fakecrv_vap_delete(v);
        vphtest::ExpectReleased(vphtest::kWmiBuffers | vphtest::kNodes | vphtest::kTimers |
                                vphtest::kSysctl);
    }
    // Radio "wifi0" (PTP or PTMP) and its device.
    void radio(int ptp)
    {
        std::string line = "wifi0 " + std::to_string(ptp) + " 0 0";
        ASSERT_GT(kshim_sysctl_write("dev/vph/addradio", line.c_str()), 0);
        ic_ = fakecrv_dev_create("wifi0", kAp, ptp);
        fakecrv_ic_set_debug(ic_, 0x20);
        fakecrv_ic_set_limits(ic_, 64, 0);
    }
    struct ieee80211vap* vap(int role)
    {
        int rc = 0;
        struct ieee80211vap* v = fakecrv_vap_create(ic_, role, kAp, &rc);
        EXPECT_EQ(rc, 1);
        vaps_.push_back(v);
        return v;
    }
    void vap_delete(struct ieee80211vap* v)
    {
        fakecrv_vap_delete(v);
        vaps_.erase(std::find(vaps_.begin(), vaps_.end(), v));
    }
    poll_host_data* d() { return static_cast<poll_host_data*>(fakecrv_ic_poll_data(ic_)); }
    // A station admitted by the access point, with its node.
    struct ieee80211_node* admit(struct ieee80211vap* v, const uint8_t* mac)
    {
        struct ieee80211_node* ni = fakecrv_node_add(ic_, v, mac);
        Bytes e = assoc_element(mac);
        vorn_poll_host_on_assoc_req_rx(d(), 0, mac, kAp, 0, nullptr, nullptr);
        vorn_poll_host_on_assoc_req_rx(d(), 1, mac, kAp, 0, e.data(), nullptr);
        EXPECT_EQ(vorn_poll_host_on_assoc_req_rx(d(), 2, mac, kAp, 0, nullptr, nullptr), 0);
        d()->sta_count++;
        return ni;
    }
    poll_sta* find(const uint8_t* mac)
    {
        return reinterpret_cast<poll_sta*>(vorn_poll_host_sta_hash_find(vph_sta_buckets(d()), mac));
    }
    kshim_file* open_dev()
    {
        int err = 0;
        kshim_file* f = kshim_chrdev_open(VPH_CHAR_MAJOR, 0, &err);
        EXPECT_EQ(err, 0);
        if (f)
            files_.push_back(f);
        return f;
    }
    static std::string log() { return kshim_printk_log(); }
    // Command i as the target receives it (words swapped back).
    static Bytes sent(uint32_t i)
    {
        return vphtest::TargetCommand(i);
    }
    struct ieee80211com* ic_ = nullptr;
    std::vector<struct ieee80211vap*> vaps_;
    std::vector<kshim_file*> files_;
};

// Every device call copies from the caller before it looks at the radio's
// record: a VAP deleted while that copy sleeps leaves no record to use.
TEST_F(Lifetime, DeviceCallsUseTheRecordThatExistsAfterTheirCopies)
{
    radio(0);
    struct ieee80211vap* v = vap(ROLE_AP);
    kshim_file* f = open_dev();
    vph_status st{};
    uint8_t list[VPH_STA_LIST_BYTES(3)] = {3};
    vph_sta_info info{};
    vph_spectral_summary q{};
    const struct {
        const char* name;
        uint32_t cmd;
        void* arg;
    } cases[] = {
        {"GET_INFO", KU_COMM_GET_INFO, &st},
        {"GET_STALIST", KU_COMM_GET_STALIST, list},
        {"GET_STAINFO", KU_COMM_GET_STAINFO, &info},
        {"GET_STA_SPEC_DATA", KU_COMM_GET_STA_SPEC_DATA, &q},
        {"SET_STA_SPEC_DATA", KU_COMM_SET_STA_SPEC_DATA, &q},
    };
    for (const auto& c : cases) {
        struct ieee80211_node* x = admit(v, kX);
        std::memcpy(info.mac, kX, 6);
        std::memcpy(q.mac, kX, 6);
        q.width_class = 20;
        q.length = 4;
        list[0] = 3;
        // the VAP goes while the call sleeps in its user copy
        sleep_runs([&] { vap_delete(v); });
        EXPECT_EQ(kshim_chrdev_ioctl(f, c.cmd, (uintptr_t)c.arg), -kEINVAL) << c.name;
        EXPECT_FALSE(g_sleeper) << c.name << ": the call did not sleep";
        v = vap(ROLE_AP);
        fakecrv_node_remove(ic_, x);
    }
    // the VAP replaced by a station meanwhile: the answer is the station's
    sleep_runs([&] {
        vap_delete(v);
        v = vap(ROLE_STA);
    });
    std::memset(&st, 0, sizeof st);
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_INFO, (uintptr_t)&st), 0);
    EXPECT_EQ(st.link_kind, VPH_LINK_PTMP_STA);
    EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
}

// The same for the radio's sysctl entries: the value is parsed (and the
// text buffer taken) first, the record is looked up afterwards.
TEST_F(Lifetime, SysctlEntriesUseTheRecordThatExistsAfterTheirCopies)
{
    radio(1);
    struct ieee80211vap* v = vap(ROLE_AP);
    fakecrv_wmi_clear();
    kshim_printk_clear();
    sleep_runs([&] { vap_delete(v); });
    ASSERT_GT(kshim_sysctl_write("dev/vph_wifi0/timing", "100 200 300"), 0);
    EXPECT_FALSE(g_sleeper);
    // no record any more: the timing waits in the radio, nothing is sent
    EXPECT_EQ(log().find("Timings set"), std::string::npos) << log();
    EXPECT_EQ(fakecrv_wmi_count(), 0u) << "sent for a deleted record";
    // the next VAP takes it with the radio's settings
    v = vap(ROLE_AP);
    ASSERT_GE(fakecrv_wmi_count(), 1u);
    Bytes m = sent(0);
    EXPECT_EQ(m[6], HT_MSG_PTP_POLL_INFO);
    EXPECT_EQ(Bytes(m.begin() + 11, m.begin() + 17), (Bytes{0, 100, 0, 200, 1, 44}));
    vap_delete(v);

    // text entries, written and read, on a PTMP radio
    ASSERT_GT(kshim_sysctl_write("dev/vph/addradio", "wifi1 0 0 0"), 0);
    ic_ = fakecrv_dev_create("wifi1", kAp, 0);
    fakecrv_ic_set_debug(ic_, 0x20);
    v = vap(ROLE_AP);
    kshim_printk_clear();
    sleep_runs([&] { vap_delete(v); });
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi1/debug_block_sta", "02:aa:00:00:00:10 1"), 0);
    EXPECT_FALSE(g_sleeper);
    EXPECT_EQ(log().find("debug blocked"), std::string::npos) << log();

    v = vap(ROLE_AP);
    fakecrv_wmi_clear();
    sleep_runs([&] { vap_delete(v); });
    char out[4096];
    EXPECT_GE(kshim_sysctl_read("dev/vph_wifi1/netconf", out, sizeof out), 0);
    EXPECT_FALSE(g_sleeper);
    EXPECT_EQ(fakecrv_wmi_count(), 0u);   // no request for a deleted record
    EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
}

// An unload while a radio's sysctl write sleeps in its user copy: the
// unload waits in unregister_sysctl_table, as a kernel's does, until the
// handler has used the radio's record and returned; then it ends.
TEST_F(Lifetime, UnloadWaitsForASleepingSysctlWrite)
{
    radio(1);
    int unload = -1, state = -1, entry = -1, global = -1;
    sleep_runs([&] {
        unload = kshim_delete_module(cleanup_module);
        state = kshim_module_state();
        entry = kshim_sysctl_exists("dev/vph_wifi0/timing");
        global = kshim_sysctl_exists("dev/vph/addradio");
    });
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/timing", "100 200 300"), 0);
    EXPECT_FALSE(g_sleeper) << "the write did not sleep";
    EXPECT_EQ(unload, 1) << "the unload did not wait for the handler";
    EXPECT_EQ(state, 1);
    EXPECT_EQ(entry, 0) << "an entry being unregistered is still found";
    EXPECT_EQ(global, 0);
    EXPECT_EQ(kshim_module_state(), 2) << "the unload did not end after the handler";
    EXPECT_EQ(kshim_sysctl_tables(), 0u);
    EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
    EXPECT_EQ(kshim_alloc_outstanding(), 0);
}

// An open device file holds a reference to the module: the unload is
// refused while it is open and the file keeps working; after its release
// the unload goes through.
TEST_F(Lifetime, UnloadRefusedWhileADeviceFileIsOpen)
{
    radio(0);
    struct ieee80211vap* v = vap(ROLE_AP);
    int err = 0;
    kshim_file* f = kshim_chrdev_open(VPH_CHAR_MAJOR, 0, &err);
    ASSERT_TRUE(f);
    EXPECT_EQ(kshim_module_refs(), 1u);
    EXPECT_EQ(kshim_delete_module(cleanup_module), -EWOULDBLOCK);
    EXPECT_EQ(kshim_module_state(), 0);
    vph_status st{};
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_INFO, (uintptr_t)&st), 0);
    EXPECT_EQ(st.link_kind, VPH_LINK_PTMP_AP);
    EXPECT_EQ(kshim_chrdev_release(f), 0);
    EXPECT_EQ(kshim_module_refs(), 0u);
    vap_delete(v);
    EXPECT_EQ(kshim_delete_module(cleanup_module), 0);
    EXPECT_EQ(kshim_module_state(), 2);
    // no new file of an unloaded module
    EXPECT_FALSE(kshim_chrdev_open(VPH_CHAR_MAJOR, 0, &err));
    EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
}

// Deleting a VAP unlinks its stations from the driver's nodes, so a node
// that outlives the VAP hands no freed station to a later VAP's record.
TEST_F(Lifetime, DeletedVapLeavesNoStationOnTheNodes)
{
    radio(0);
    struct ieee80211vap* v = vap(ROLE_AP);
    struct ieee80211_node* x = admit(v, kX);
    ASSERT_NE(fakecrv_node_poll_sta(x), nullptr);
    vap_delete(v);
    EXPECT_EQ(fakecrv_node_poll_sta(x), nullptr);

    v = vap(ROLE_AP);
    struct ieee80211_node* y = admit(v, kY);
    kshim_printk_clear();
    fakecrv_node_destroy(ic_, x);   // the old VAP's node goes now
    EXPECT_EQ(log().find("destroyed"), std::string::npos) << log();
    EXPECT_NE(find(kY), nullptr);
    EXPECT_EQ(fakecrv_node_poll_sta(y), find(kY));
    fakecrv_node_remove(ic_, y);
}

// A kick lets the node leave (the station record is freed) and other
// frames in (a new station takes the freed record) before it returns: the
// kicked station's address is reported, taken before the kick.
TEST_F(Lifetime, KickReportsTheKickedStation)
{
    radio(0);
    struct ieee80211vap* v = vap(ROLE_AP);
    d()->cfg |= CFG_FIXED_FRAME;
    struct ieee80211_node* x = admit(v, kX);
    struct ieee80211_node* y = nullptr;
    g_kick = [&](struct ieee80211vap* kv, struct ieee80211_node* ni) {
        fakecrv_node_leave(kv, ni);
        y = admit(v, kY);
    };
    fakecrv_set_kick_hook(run_kick, nullptr);

    // through the station report: the node is not associated, so it is kicked
    Bytes m(9 + 1 + 80, 0);
    m[3] = 1;
    m[6] = HT_MSG_STA_REPORT;
    m[9] = 1;
    std::memcpy(m.data() + 10, kX, 6);
    m.resize((m.size() + 3) & ~size_t(3));
    for (size_t i = 0; i + 4 <= m.size(); i += 4) {
        std::swap(m[i], m[i + 3]);
        std::swap(m[i + 1], m[i + 2]);
    }
    fakecrv_deliver_event(ic_, 0x901f, m.data(), static_cast<uint32_t>(m.size()));
    EXPECT_EQ(fakecrv_calls()->kick_node, 1u);
    ASSERT_EQ(fakecrv_calls()->kickout_notify, 1u);
    EXPECT_EQ(Bytes(fakecrv_calls()->last_mac, fakecrv_calls()->last_mac + 6), Bytes(kX, kX + 6));
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(find(kX), nullptr);
    EXPECT_NE(find(kY), nullptr);

    // and called directly
    g_kick = [&](struct ieee80211vap* kv, struct ieee80211_node* ni) {
        fakecrv_node_leave(kv, ni);
        x = admit(v, kX);
    };
    fakecrv_node_remove(ic_, x);
    x = nullptr;
    vorn_poll_host_kick_sta(d(), find(kY), 0);
    ASSERT_EQ(fakecrv_calls()->kickout_notify, 2u);
    EXPECT_EQ(Bytes(fakecrv_calls()->last_mac, fakecrv_calls()->last_mac + 6), Bytes(kY, kY + 6));
    fakecrv_set_kick_hook(nullptr, nullptr);
    fakecrv_node_remove(ic_, y);
    if (x)
        fakecrv_node_remove(ic_, x);
}

// Forged beacons from ever new senders: the scan list keeps at most
// VPH_SCAN_MAX entries, dropping the one heard longest ago.
TEST_F(Lifetime, ScanListIsCapped)
{
    radio(0);
    vap(ROLE_AP);
    int32_t base = fakecrv_alloc_outstanding();
    auto sender = [](uint32_t i) {
        return Bytes{0x06, 0x77, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                     static_cast<uint8_t>(i), 0x01};
    };
    auto hear = [&](uint32_t i) {
        Bytes s = sender(i);
        Bytes e = beacon_element(s.data(), "ap-" + std::to_string(i));
        vorn_poll_host_on_beacon_rx(d(), 1, s.data(), kBcast, 0, e.data());
    };
    auto listed = [&]() {
        uint32_t n = 0;
        for (poll_scan* e = d()->scan_list; e; e = e->next)
            n++;
        return n;
    };
    auto known = [&](uint32_t i) {
        Bytes s = sender(i);
        return vorn_poll_host_scan_list_find(d()->scan_list, s.data()) != nullptr;
    };
    const uint32_t n = 16 * VPH_SCAN_MAX;
    for (uint32_t i = 0; i < n; i++) {
        hear(i);
        if (i % 8 == 0)
            hear(0);   // one real access point keeps beaconing
        ASSERT_LE(listed(), static_cast<uint32_t>(VPH_SCAN_MAX)) << i;
        ASSERT_LE(fakecrv_alloc_outstanding(), base + VPH_SCAN_MAX) << i;
    }
    EXPECT_EQ(listed(), static_cast<uint32_t>(VPH_SCAN_MAX));
    EXPECT_TRUE(known(0));
    EXPECT_TRUE(known(n - 1));
    EXPECT_TRUE(known(n - (VPH_SCAN_MAX - 1)));
    EXPECT_FALSE(known(n - VPH_SCAN_MAX));
    EXPECT_FALSE(known(1));
    // the newest one still fills the driver's scan entry
    poll_scan* e = d()->scan_list;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->hostname), "ap-" + std::to_string(n - 1));
}

}  // namespace
