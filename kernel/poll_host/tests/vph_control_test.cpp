// Control plane of the polling module on the kernel and driver stand-ins:
// the character device and its records, the PTMP network configuration,
// the log buffer and proc views, and the per-radio sysctl entries.
#include <gtest/gtest.h>

#include <algorithm>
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
// The fixture calls the module's entry and exit points directly, in place of a kernel loading and
// unloading it. A return of 0 from init_module means the module loaded.
int init_module(void);
void cleanup_module(void);
// Fills nc for the given bandwidth in MHz. It also writes to data: the tests below see a capped
// CMS bias and a raised fixed-frame duration stored back in the record.
void vorn_poll_host_build_ptmp_netconf(struct poll_host_data* data, struct ptmp_netconf* nc,
                                       uint32_t bandwidth);
// Takes HT_NETCONF_FIELDS words in record order and keeps them, so that a later read of the
// netconf sysctl can print them.
void vorn_poll_host_store_ptmp_netconf(struct poll_host_data* data, const uint32_t* f);
struct vorn_poll_log_buffer;
struct vorn_poll_log_buffer* vorn_poll_log_buffer_create(void);
void vorn_poll_log_buffer_puts(struct vorn_poll_log_buffer* b, const void* bytes, uint32_t length);
uint32_t vorn_poll_log_buffer_get_length(struct vorn_poll_log_buffer* b);
// Copies up to count bytes from the current position, advances it and returns the number copied,
// which is 0 at the end of the data.
uint32_t vorn_poll_log_buffer_read(struct vorn_poll_log_buffer* b, void* dest, uint32_t count);
// Origin 0 is absolute; 1 and 2 both move from the current position. A result below zero becomes
// 0, and the new position is returned.
uint32_t vorn_poll_log_buffer_lseek(struct vorn_poll_log_buffer* b, int32_t offset, int origin);
void vorn_poll_log_buffer_destroy(struct vorn_poll_log_buffer* b);
}

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kMacA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const uint8_t kSta[3][6] = {{0x02, 0xaa, 0, 0, 0, 0x10}, {0x02, 0xaa, 0, 0, 0, 0x20}, {0x02, 0xaa, 0, 0, 0, 0x30}};
// Positive errno values; the device and proc calls return them negated, so the tests compare with
// -kEINVAL and so on.
constexpr int kEFAULT = 14, kEINVAL = 22, kENOTTY = 25, kENOENT = 2, kE2BIG = 7;

class Control : public ::testing::Test {
protected:
    void SetUp() override
    {
        vphtest::ResetStandIns();
        ASSERT_EQ(init_module(), 0);
    }
    // Open device files are closed before the module goes, and the VAPs are deleted after it, so
    // each test also runs the unload with its VAPs still present. The release check comes last,
    // when nothing may be held any more.
    void TearDown() override
    {
        for (auto* f : files_)
            kshim_chrdev_release(f);
        cleanup_module();
        for (auto* v : vaps_)
            fakecrv_vap_delete(v);
        vphtest::ExpectReleased(vphtest::kTimers | vphtest::kSysctl);
    }
    // Radio `name` with a VAP of the role; ptp as "addradio" takes it.
    poll_host_data* attach(const char* name, int ptp, int role)
    {
        // For example, attach("wifi0", 1, ROLE_AP) writes "wifi0 1 0 0". The radio has to be known
        // to the module before the VAP is created, because the VAP's polling record is looked up
        // straight afterwards.
        std::string line = std::string(name) + " " + std::to_string(ptp) + " 0 0";
        EXPECT_GT(kshim_sysctl_write("dev/vph/addradio", line.c_str()), 0);
        struct ieee80211com* ic = fakecrv_dev_create(name, kMacA, ptp);
        int rc = 0;
        vaps_.push_back(fakecrv_vap_create(ic, role, kMacA, &rc));
        auto* d = static_cast<poll_host_data*>(fakecrv_ic_poll_data(ic));
        EXPECT_NE(d, nullptr);
        // Creating the VAP may itself send commands and log lines. Clearing both here lets a test
        // count from zero, so that sent(0) is the first command of its own action.
        fakecrv_wmi_clear();
        kshim_printk_clear();
        return d;
    }
    // Puts a station in the record by hand instead of through an association. An access point
    // keeps stations in hash buckets and a linked list, and the count has to be raised along with
    // them; a station role has a single peer, which sta_hash points to directly.
    poll_sta* add_sta(poll_host_data* d, const uint8_t* mac)
    {
        poll_sta* s = vorn_poll_host_create_sta(d, mac);
        EXPECT_NE(s, nullptr);
        if (d->role == ROLE_AP) {
            vorn_poll_host_sta_add(vph_sta_buckets(d), &d->sta_list, &s->h);
            d->sta_count++;
        } else {
            // In this role sta_hash is the peer itself and not a bucket array, so the hash insert
            // used for an access point must not be applied to it. A second call would replace the
            // first peer.
            d->sta_hash = s;
        }
        return s;
    }
    // Opens the device for a radio by minor number: 0 for wifi0, 1 for wifi1. The file is
    // remembered so that TearDown closes it, and a test must not release it as well.
    kshim_file* open_dev(uint32_t minor)
    {
        int err = 0;
        kshim_file* f = kshim_chrdev_open(VPH_CHAR_MAJOR, minor, &err);
        EXPECT_EQ(err, 0);
        if (f)
            files_.push_back(f);
        return f;
    }
    static std::string log() { return kshim_printk_log(); }
    static Bytes sent(uint32_t i)
    {
        return vphtest::TargetCommand(i);
    }
    // Decodes the i-th command sent to the target with the module's own parser. The message is
    // zeroed first, so fields the parser leaves alone read as 0 and not as stack contents.
    static ht_msg parsed(uint32_t i)
    {
        Bytes b = sent(i);
        ht_msg m;
        std::memset(&m, 0, sizeof m);
        EXPECT_EQ(vorn_poll_ht_comm_parse(nullptr, b.data(), (uint32_t)b.size(), &m), 0);
        return m;
    }
    static std::string sysread(const std::string& path)
    {
        // The buffer starts zeroed and the result is taken as a C string, so it ends at the first
        // NUL. A return of 0 is accepted, as an empty entry is valid.
        std::vector<char> out(8192);
        EXPECT_GE(kshim_sysctl_read(path.c_str(), out.data(), out.size()), 0) << path;
        return out.data();
    }
    static std::string procread(const std::string& path)
    {
        // Larger than the sysctl buffer because the info and NOACK views are whole tables. An
        // empty view passes here and comes back as an empty string.
        std::vector<char> out(16384);
        EXPECT_GE(kshim_proc_read(path.c_str(), out.data(), out.size()), 0) << path;
        return out.data();
    }
    // VAPs the fixture has to delete. A test that deletes them itself must also clear the vector,
    // or TearDown would delete them a second time.
    std::vector<struct ieee80211vap*> vaps_;
    std::vector<kshim_file*> files_;
};

// ---- character device ----------------------------------------------------------------

TEST_F(Control, DeviceRefusals)
{
    // Adds the radio without a VAP, which attach() cannot do. Opening the device already works in
    // this state, but there is no polling record for an ioctl to report on.
    EXPECT_GT(kshim_sysctl_write("dev/vph/addradio", "wifi0 0 0 0"), 0);
    kshim_file* f = open_dev(0);
    ASSERT_NE(f, nullptr);
    vph_status st{};
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_INFO, (uintptr_t)&st), -kEINVAL);   // no VAP yet
    int rc = 0;
    vaps_.push_back(fakecrv_vap_create(fakecrv_dev_create("wifi0", kMacA, 0), ROLE_AP, kMacA, &rc));
    ASSERT_EQ(rc, 1);
    char b[4];
    // The device works through ioctl alone: read and write are refused with -EINVAL even with a
    // VAP present.
    EXPECT_EQ(kshim_chrdev_read(f, b, sizeof b), -kEINVAL);
    EXPECT_EQ(kshim_chrdev_write(f, b, sizeof b), -kEINVAL);
    // An unknown command gives -ENOTTY even though its argument is valid, while a known command
    // with a null argument gives -EINVAL and not a copy fault.
    EXPECT_EQ(kshim_chrdev_ioctl(f, 0x40905509u, (uintptr_t)&st), -kENOTTY);
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_INFO, 0), -kEINVAL);
}

TEST_F(Control, StationListPtmpAccessPoint)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    for (const auto& m : kSta)
        add_sta(d, m);
    kshim_file* f = open_dev(0);
    // The layout is one count byte followed by six bytes per station, so station i starts at 1 + 6
    // * i and the third one fills bytes 13 to 18.
    uint8_t buf[VPH_STA_LIST_BYTES(3)] = {0};
    // The first byte is the caller's capacity going in and the station count coming out. With
    // capacity 0 and three stations the call fails with -E2BIG but still stores 3, which tells the
    // caller how much room to bring on the next call.
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STALIST, (uintptr_t)buf), -kE2BIG);
    EXPECT_EQ(buf[0], 3);
    buf[0] = 3;
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STALIST, (uintptr_t)buf), 0);
    EXPECT_EQ(buf[0], 3);
    int i = 0;
    // The addresses are compared in the order of the driver's own list, which need not be the
    // order in which kSta was added. The final check on i makes sure the list really had three
    // entries.
    for (poll_sta_head* e = d->sta_list; e; e = e->next, i++)
        EXPECT_EQ(0, std::memcmp(buf + 1 + 6 * i, e->mac, 6)) << i;
    EXPECT_EQ(i, 3);
}

TEST_F(Control, StationListAndInfoOfUnassociatedStation)
{
    attach("wifi1", 1, ROLE_STA);
    kshim_file* f = open_dev(1);
    // Capacity 5 with filler bytes: with no peer the call succeeds and lowers the count to 0, so
    // "no stations" is not an error for the list. The info record of a station that is not there
    // is one, with -ENOENT.
    uint8_t buf[7] = {5, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STALIST, (uintptr_t)buf), 0);
    EXPECT_EQ(buf[0], 0);
    vph_sta_info info{};
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STAINFO, (uintptr_t)&info), -kENOENT);
    vph_status st;
    // The fill pattern makes bytes the ioctl leaves alone visible: a padding byte that still reads
    // 0xEE was not touched.
    std::memset(&st, 0xEE, sizeof st);
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_INFO, (uintptr_t)&st), 0);
    EXPECT_EQ(st.link_kind, VPH_LINK_PTP_STA);
    EXPECT_EQ(st.peer_count, 0);
    EXPECT_EQ(st.pad0[0], 0xEE);   // not written
}

TEST_F(Control, StatusOfPtmpAccessPoint)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    for (const auto& m : kSta)
        add_sta(d, m);
    // A 30 MHz channel inside an HT40 width. The rates are scaled for this channel width, which is
    // where the factor of three halves in the capacity checks comes from.
    d->chan_bw_mhz = 30;
    d->ht_width = 40;
    d->centre_freq_mhz = 5510;
    d->chan_freq_mhz = 5500;
    // The low half of cfg holds flags and the high half a separate 16-bit word, which the status
    // returns as link_word.
    d->cfg |= CFG_FIXED_FRAME | (0xBEEFu << 16);
    d->tuning = 0x80;   // capacity report flag
    // Duration sits from bit 16 up and the downlink share from bit 9 up. The status returns the
    // duration in thousands, so 5000 is read back as 5, and the share unchanged as 67.
    d->fixed_frame.bits = (5000u << 16) | (67u << 9);
    d->max_rtt = 33;
    d->link_byte = 0x5A;
    ap_report& r = d->aprep;
    r.active_count = 2;
    r.peer_flag = 1;
    r.dl_cap_pct = 60;
    r.ul_cap_pct = 30;
    r.avg_tx_rate = 100000;
    r.avg_rx_rate = 50001;
    // Different values in each element show up a shifted copy: w[4] must come back as 104 and d[6]
    // as 0x01020306.
    for (int i = 0; i < 5; i++)
        r.w[i] = (uint16_t)(100 + i);
    for (int i = 0; i < 7; i++)
        r.d[i] = 0x01020300u + (uint32_t)i;
    r.rx_per = 11;
    r.rx_use = 12;
    r.tx_per = 13;
    r.tx_use = 14;
    r.rx_val = 15;
    r.tx_val = 16;
    r.g[3] = 0x4242;
    r.h[5] = 0x3131;
    kshim_file* f = open_dev(0);
    vph_status st;
    std::memset(&st, 0xEE, sizeof st);
    // The count of interrupt-disabling saves has to grow during the ioctl, which shows that it
    // takes them while it gathers the record.
    uint32_t saves = kshim_irq_saves();
    ASSERT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_INFO, (uintptr_t)&st), 0);
    EXPECT_GT(kshim_irq_saves(), saves);
    EXPECT_EQ(st.link_kind, VPH_LINK_PTMP_AP);
    EXPECT_EQ(st.ptmp_flags, VPH_PTMP_FIXED_FRAME | VPH_PTMP_CAP_REP);
    EXPECT_EQ(st.noack, 0);
    EXPECT_EQ(st.chan_bw_mhz, 30);
    EXPECT_EQ(st.centre_freq_mhz, 5510u);
    EXPECT_EQ(st.peer_count, 3);
    EXPECT_EQ(st.active_count, 2);
    EXPECT_EQ(st.peer_flag, 1);
    // Downlink: 100000 * 60 / 100 = 60000, then times 3 / 2 = 90000. Uplink: 50001 * 30 / 100
    // gives 15000 after truncation, then 22500.
    EXPECT_EQ(st.dl_capacity_kbps, 60000u * 3 / 2);   // 30 MHz: three halves
    EXPECT_EQ(st.ul_capacity_kbps, 15000u * 3 / 2);
    EXPECT_EQ(st.ap_report_w[4], 104);
    EXPECT_EQ(st.rtt, 33u);
    EXPECT_EQ(st.ap_report_d[6], 0x01020306u);
    EXPECT_EQ(st.rx_per, 11);
    EXPECT_EQ(st.tx_use, 14);
    EXPECT_EQ(st.ap_report_tx, 16u);
    EXPECT_EQ(st.link_byte, 0x5A);
    EXPECT_EQ(st.link_word, 0xBEEF);
    EXPECT_EQ(st.ap_report_g[3], 0x4242);
    EXPECT_EQ(st.ap_report_h[5], 0x3131);
    EXPECT_EQ(st.ff_dl_alloc, 67);
    EXPECT_EQ(st.ff_frame_dur, 5);
    EXPECT_EQ(st.pad2[1], 0xEE);
    EXPECT_EQ(st.pad5, 0xEE);
    // the same fields at the interface's byte offsets
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&st);
    // User programs depend on the byte offsets and not on the field names, so a field added or
    // reordered in vph_status has to fail here even if the checks by name still pass. The value is
    // read with memcpy to avoid a cast to another type.
    uint16_t dur;
    std::memcpy(&dur, raw + 142, 2);
    EXPECT_EQ(dur, 5);
    EXPECT_EQ(raw[140], 67);
    EXPECT_EQ(raw[88], 0x5A);
}

TEST_F(Control, StationInfoRecord)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    poll_sta* s = add_sta(d, kSta[1]);
    std::strcpy(s->hostname, "mast-3");
    s->dev_a = 7;
    s->dev_b = 8;
    // This value and the ones around it differ from each other, so that a field copied from the
    // wrong source shows up in the checks below.
    s->peer_caps = 0x11223344;
    s->dl_cap_pct = 50;
    s->ul_cap_pct = 25;
    s->a.rate = 40000;
    s->b.rate = 80000;
    // As a signed byte 0xF0 is -16 and 0x80 is -128. Each block gets one negative chain and one
    // good one, in opposite positions, so clearing must work per chain.
    s->a.rssi[0] = 0xF0;   // negative
    s->a.rssi[1] = 40;
    s->b.rssi[0] = 33;
    s->b.rssi[1] = 0x80;   // negative
    s->rtt = 4;
    s->rep.dpri = 3;
    s->rep.active = 1;
    s->rep.bytes_b[4] = 0x77;
    s->last_poll_ms = 1234;
    // idx is the position of the oldest sample in the 64-entry rings. Filling the ring with its
    // own indexes makes the order of the copy readable.
    s->a.evm[1].idx = 5;
    for (int k = 0; k < 64; k++)
        s->a.evm[1].ring[2][k] = (uint8_t)k;
    kshim_file* f = open_dev(0);
    // The base is 80000 * 50% = 40000 down and 40000 * 25% = 10000 up. Width 10 halves it to 20000
    // and 5000, width 50 gives five quarters, 50000 and 12500, and widths 20 and 0 leave it as it
    // is.
    const struct { uint8_t bw; uint32_t dl, ul; } widths[] = {
        {10, 20000, 5000}, {50, 50000, 12500}, {20, 40000, 10000}, {0, 40000, 10000}};
    for (const auto& w : widths) {
        d->chan_bw_mhz = w.bw;
        d->ht_width = 20;
        vph_sta_info info;
        std::memset(&info, 0, sizeof info);
        // The address is the input of this ioctl: it selects the station, and the rest of the
        // structure is filled in from that station's record.
        std::memcpy(info.mac, kSta[1], 6);
        ASSERT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STAINFO, (uintptr_t)&info), 0);
        EXPECT_EQ(info.dl_capacity_kbps, w.dl) << int(w.bw);   // access point: block B rate
        EXPECT_EQ(info.ul_capacity_kbps, w.ul) << int(w.bw);
        EXPECT_STREQ(info.hostname, "mast-3");
        // The two options are crossed against the record: dev_b (8) appears as peer_opt_a and
        // dev_a (7) as peer_opt_b.
        EXPECT_EQ(info.peer_opt_a, 8);
        EXPECT_EQ(info.peer_opt_b, 7);
        EXPECT_EQ(info.peer_caps, 0x11223344u);
        EXPECT_EQ(info.dpri, 3);
        EXPECT_EQ(info.active, 1);
        EXPECT_EQ(info.sta_bytes_b[4], 0x77);
        EXPECT_EQ(info.last_poll_ms, 1234u);
        EXPECT_EQ(info.now_ms, (uint32_t)kshim_jiffies() * 1000u / 1000u);   // 32-bit product
        // Negative RSSI values are reported as 0, while the other chain of the same block keeps
        // its reading.
        EXPECT_EQ(info.local.rssi0, 0);
        EXPECT_EQ(info.local.rssi1, 40);
        EXPECT_EQ(info.remote.rssi0, 33);
        EXPECT_EQ(info.remote.rssi1, 0);
        EXPECT_EQ(info.local.rate, 40000u);
        // history 1, ring 2: oldest sample (index 5) first
        const uint8_t* ring = info.local.evm + (1 * 4 + 2) * 64;
        // Output position i holds sample (5 + i) % 64: position 58 is sample 63, position 59 wraps
        // to sample 0, and position 63 is sample 4, the newest.
        EXPECT_EQ(ring[0], 5);
        EXPECT_EQ(ring[58], 63);
        EXPECT_EQ(ring[59], 0);
        EXPECT_EQ(ring[63], 4);
    }
    EXPECT_EQ(s->a.rssi[0], 0);   // the record's negative byte is cleared too
    vph_sta_info info{};
    std::memcpy(info.mac, kSta[2], 6);
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STAINFO, (uintptr_t)&info), -kENOENT);
}

TEST_F(Control, SpectralSummaries)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    poll_sta* s = add_sta(d, kSta[0]);
    kshim_file* f = open_dev(0);
    vph_spectral_summary q{};
    // The width class selects the slot: 30 goes to slot 2, and class 20 to slot 1 in the age test
    // below. Class 25 has no slot.
    q.width_class = 30;
    q.length = 3;
    q.data[0] = 0xA1;
    // Set beforehand to show that storing a new summary clears the flag.
    d->cfg |= CFG_LOCAL_SUMMARY_SENT;
    ASSERT_EQ(kshim_chrdev_ioctl(f, KU_COMM_SET_STA_SPEC_DATA, (uintptr_t)&q), 0);
    // The driver numbers the summaries itself and returns the number in the caller's structure.
    // The first store gives 1 and the second gives 2.
    EXPECT_EQ(q.seq, 1);
    EXPECT_EQ(d->cfg & CFG_LOCAL_SUMMARY_SENT, 0u);
    ASSERT_EQ(kshim_chrdev_ioctl(f, KU_COMM_SET_STA_SPEC_DATA, (uintptr_t)&q), 0);
    EXPECT_EQ(q.seq, 2);
    EXPECT_EQ(d->local_summary[2].length, 3);
    EXPECT_EQ(d->local_summary[2].data[0], 0xA1);
    // The sequence number is eight bits wide, so the store that follows 255 gives 0.
    d->local_summary[2].seq = 255;
    ASSERT_EQ(kshim_chrdev_ioctl(f, KU_COMM_SET_STA_SPEC_DATA, (uintptr_t)&q), 0);
    EXPECT_EQ(q.seq, 0);
    // A length of 513 is refused with -EINVAL. The length is set back to 3 before the next call,
    // so the -ENOENT there comes from the width class alone.
    q.length = 513;
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_SET_STA_SPEC_DATA, (uintptr_t)&q), -kEINVAL);
    q.width_class = 25;
    q.length = 3;
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_SET_STA_SPEC_DATA, (uintptr_t)&q), -kENOENT);

    // the station's slot 2, read through 29 and 30
    ASSERT_NE(s->summary, nullptr);
    // This is the slot of one station, kept apart from the radio's own local_summary that the
    // calls above wrote. It is filled by hand here, as a report from that station would do it.
    summary_slot& slot = s->summary->slot[2];
    slot.length = 4;
    std::memcpy(slot.data, "\x01\x02\x03\x04", 4);
    slot.seq = 9;
    slot.stamp = (uint32_t)kshim_jiffies() - 2500;
    for (uint8_t wc : {29, 30}) {
        vph_spectral_summary g{};
        std::memcpy(g.mac, kSta[0], 6);
        g.width_class = wc;
        ASSERT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STA_SPEC_DATA, (uintptr_t)&g), 0);
        EXPECT_EQ(g.length, 4);
        EXPECT_EQ(g.data[3], 4);
        EXPECT_EQ(g.seq, 9);
        EXPECT_EQ(g.age_ms, 2500u);
    }
    vph_spectral_summary g{};
    std::memcpy(g.mac, kSta[0], 6);
    g.width_class = 25;
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STA_SPEC_DATA, (uintptr_t)&g), -kENOENT);
    g.width_class = 30;
    // A stored length larger than a summary may have is refused on reading as well, so the copy to
    // the caller does not run past the slot's data.
    slot.length = 600;
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STA_SPEC_DATA, (uintptr_t)&g), -kEINVAL);
    // The slot still holds the bad length, yet the answer is -ENOENT: the station is looked up
    // before any slot is examined.
    std::memcpy(g.mac, kSta[2], 6);
    EXPECT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STA_SPEC_DATA, (uintptr_t)&g), -kENOENT);
}

TEST_F(Control, SummaryAgeOfAnOldSlot)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    poll_sta* s = add_sta(d, kSta[0]);
    kshim_file* f = open_dev(0);
    ASSERT_NE(s->summary, nullptr);
    // Slot 1 is the one that width class 20 reads.
    summary_slot& slot = s->summary->slot[1];
    slot.length = 1;
    slot.seq = 4;
    // ages whose millisecond value times 1000 no longer fits 32 bits
    for (uint32_t age : {4294968u, 5000000u, 86400000u}) {
        slot.stamp = (uint32_t)kshim_jiffies() - age;
        vph_spectral_summary g{};
        std::memcpy(g.mac, kSta[0], 6);
        g.width_class = 20;
        ASSERT_EQ(kshim_chrdev_ioctl(f, KU_COMM_GET_STA_SPEC_DATA, (uintptr_t)&g), 0);
        EXPECT_EQ(g.age_ms, age);
    }
}

TEST_F(Control, FailedUserCopiesReturnFault)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    add_sta(d, kSta[0]);
    kshim_file* f = open_dev(0);
    vph_status st{};
    vph_sta_info info{};
    std::memcpy(info.mac, kSta[0], 6);
    vph_spectral_summary q{};
    q.width_class = 20;
    // Capacity 1 for the one station added, so the list call can succeed once the faults are off.
    uint8_t list[VPH_STA_LIST_BYTES(1)] = {1};
    // Each argument here is valid for its command, so the failing call can be blamed on the user
    // copy alone.
    const struct { uint32_t cmd; void* arg; } cases[] = {
        {KU_COMM_GET_INFO, &st}, {KU_COMM_GET_STALIST, list}, {KU_COMM_GET_STAINFO, &info},
        {KU_COMM_SET_STA_SPEC_DATA, &q}};
    for (const auto& c : cases) {
        // With 0 the very first user copy fails. After the faults are off the same call with the
        // same arguments must succeed, which shows that the failure left the driver usable.
        kshim_user_fault_after(0);
        EXPECT_EQ(kshim_chrdev_ioctl(f, c.cmd, (uintptr_t)c.arg), -kEFAULT) << std::hex << c.cmd;
        kshim_user_faults_off();
        EXPECT_EQ(kshim_chrdev_ioctl(f, c.cmd, (uintptr_t)c.arg), 0) << std::hex << c.cmd;
    }
    // The proc view goes through a user copy too and has to return the same error instead of a
    // short or empty view.
    kshim_user_fault_after(0);
    std::vector<char> out(4096);
    EXPECT_EQ(kshim_proc_read("net/vph_wifi0/info", out.data(), out.size()), -kEFAULT);
    kshim_user_faults_off();
}

// ---- PTMP network configuration ------------------------------------------------------

TEST_F(Control, NetconfSysctlExample)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    const char* p = "dev/vph_wifi0/netconf";
    // The three steps depend on each other: conf-init builds a private copy for the bandwidth, a
    // field name with a value edits that copy, and conf-commit sends it. Nothing goes to the
    // target before the commit.
    EXPECT_GT(kshim_sysctl_write(p, "conf-init 20"), 0);
    EXPECT_GT(kshim_sysctl_write(p, "down_dur 7000"), 0);
    EXPECT_GT(kshim_sysctl_write(p, "conf-commit"), 0);
    EXPECT_EQ(log(),
              "<7>vorn-poll-host: [wifi0] PTMP Network Configuration initialized for bandwidth of 20 MHz\n"
              "<7>vorn-poll-host: [wifi0] Commiting PTMP Network Configuration for bandwidth of 20 MHz\n");
    ASSERT_EQ(fakecrv_wmi_count(), 1u);
    ht_msg m = parsed(0);
    EXPECT_EQ(m.type, HT_MSG_PTMP_NETCONF);
    // record order: flags, down_dur_min, cfp_dur_min, cbp_dur_slot, down_dur, up_dur, cbp_dur, ...
    const uint32_t head[] = {0x8D0, 210, 210, 50, 7000, 8000, 500, 300, 100, 20, 15, 3, 3, 4, 0};
    for (size_t i = 0; i < sizeof head / sizeof head[0]; i++)
        EXPECT_EQ(m.u.netconf.f[i], head[i]) << i;
    EXPECT_EQ(m.u.netconf.f[27], 400u);   // up_dur_gap
    EXPECT_EQ(m.u.netconf.f[34], 20u);    // txop_qual_thresh_nr_nb, CMS bias 0
    EXPECT_EQ(m.u.netconf.f[42], 60u);    // voip_pps_max
    // The write itself still counts as successful. The first commit used up the prepared
    // configuration, so a new conf-init is needed before anything can be sent again.
    EXPECT_GT(kshim_sysctl_write(p, "conf-commit"), 0);
    EXPECT_EQ(fakecrv_wmi_count(), 1u);   // a second commit sends nothing
    (void)d;
}

TEST_F(Control, NetconfCommandsWithoutValuesAreIgnored)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    const char* p = "dev/vph_wifi0/netconf";
    // Missing numbers, numbers with leading or trailing junk and an unknown field name. The return
    // value is left unchecked; what matters is that netconf_state stays 0, so that no
    // half-understood command starts a configuration.
    const char* ignored[] = {"conf-init", "conf-init x20", "conf-init 20MHz", "down_dur", "down_dur 7e3",
                             "no_such_field 5"};
    for (const char* c : ignored) {
        kshim_sysctl_write(p, c);
        EXPECT_EQ(d->netconf_state, 0u) << c;
    }
    // words longer than the 64-byte fields are cut, not overrun
    std::string big(300, 'k');
    kshim_sysctl_write(p, (big + " " + big).c_str());
    EXPECT_EQ(d->netconf_state, 0u);
    EXPECT_GT(kshim_sysctl_write(p, "conf-init 40"), 0);
    // The field is eight bits wide: 300 - 256 = 44 is what is kept.
    EXPECT_GT(kshim_sysctl_write(p, "cms_bias 300"), 0);   // cut to 8 bits
    EXPECT_EQ(d->netconf_custom.cms_bias, 44);
    // This field is signed, so a minus sign has to survive both the parser and the store.
    EXPECT_GT(kshim_sysctl_write(p, "atpc_min_power -3"), 0);
    EXPECT_EQ(d->netconf_custom.atpc_min_power, -3);
    EXPECT_EQ(d->netconf_state, 3u);
}

TEST_F(Control, NetconfBuildTables)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    // The columns are the bandwidth, the option bits, then the expected slot length, minimum CFP
    // duration, hybrid threshold and flags. Widths between the standard ones are included: 29
    // shares the slot of 30, and 25 and 45 have the 50 of a 20 MHz channel. The last two rows show
    // that the option selects a different set.
    const struct { uint32_t bw; uint32_t option; uint16_t slot, cfp_min, hyb; uint32_t flags; } cases[] = {
        {25, 0, 50, 210, 0, 0x8D0},   {29, 0, 30, 210, 0, 0x8D0},        {30, 0, 30, 210, 0, 0x8D0},
        {45, 0, 50, 210, 0, 0x8D0},   {10, 0, 100, 210, 0, 0x8D0},       {40, 0, 20, 210, 0, 0x8D0},
        {40, 1, 300, 5000, 2500, 0x2A10}, {10, 1, 600, 15000, 10000, 0x2A10},
    };
    for (const auto& c : cases) {
        // The option bits are replaced and not just set, so a row does not inherit the option of
        // the one before it.
        d->cfg = (d->cfg & ~CFG_OPTION) | c.option;
        ptmp_netconf nc;
        vorn_poll_host_build_ptmp_netconf(d, &nc, c.bw);
        EXPECT_EQ(nc.cbp_dur_slot, c.slot) << c.bw;
        EXPECT_EQ(nc.cfp_dur_min, c.cfp_min) << c.bw;
        EXPECT_EQ(nc.hyb_bal_dl_avg_dur_thresh, c.hyb) << c.bw;
        EXPECT_EQ(nc.flags, c.flags) << c.bw;
    }
    // CMS bias above 9 is sent as 9 and written back
    d->cfg &= ~CFG_OPTION;
    // The CMS bias is held from bit 12 up. 12 is above the limit, so the build uses 9 and stores 9
    // back, and a later reader of the record sees the value that was sent.
    d->tuning = 12u << 12;
    ptmp_netconf nc;
    vorn_poll_host_build_ptmp_netconf(d, &nc, 20);
    EXPECT_EQ(nc.cms_bias, 9);
    // The thresholds follow the capped bias: this one is 20 at bias 0, as in the sysctl example
    // above, and 85 at bias 9.
    EXPECT_EQ(nc.txop_qual_thresh_nr_nb, 85);
    EXPECT_EQ(nc.ul_per_thresh_nr, 55);
    EXPECT_EQ(d->tuning >> 12, 9);
}

TEST_F(Control, NetconfFixedFrame)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    d->cfg |= CFG_FIXED_FRAME;
    // Packs the record's layout: duration from bit 16, downlink share in percent from bit 9, CBP
    // slots from bit 4.
    auto ff = [](uint32_t dur, uint32_t alloc, uint32_t slots) { return (dur << 16) | (alloc << 9) | (slots << 4); };
    d->fixed_frame.bits = ff(2000, 50, 3);
    ptmp_netconf nc;
    vorn_poll_host_build_ptmp_netconf(d, &nc, 20);
    // A frame of 2000 is too short at 20 MHz, so the build raises it to 4000. It changes the
    // record too, so what the driver holds agrees with what it sends.
    EXPECT_EQ(d->fixed_frame.bits >> 16, 4000u);   // raised in the record
    EXPECT_EQ(nc.ff_frame_dur, 4000);
    // Half of 4000 is 2000 for the downlink, of which 1880 is usable. With 180 for the three CBP
    // slots and 1370 for the uplink the parts add up to 3430; the remaining 570 belongs to none of
    // the three.
    EXPECT_EQ(nc.down_dur, 1880);
    EXPECT_EQ(nc.cbp_dur, 180);
    EXPECT_EQ(nc.up_dur, 1370);
    EXPECT_EQ(nc.ff_unit_shift, 4);
    EXPECT_EQ(nc.ff_guard_units, 1);
    EXPECT_EQ(nc.flags, 9u);
    // legal settings whose uplink share is below the gap and the CBP: 0, not a 16-bit wrap
    const struct { uint32_t bw, dur, alloc, slots; } low[] = {{40, 2000, 75, 3}, {20, 4000, 75, 10}};
    for (const auto& c : low) {
        d->fixed_frame.bits = ff(c.dur, c.alloc, c.slots);
        vorn_poll_host_build_ptmp_netconf(d, &nc, c.bw);
        EXPECT_EQ(nc.up_dur, 0) << c.bw;
    }
}

TEST_F(Control, NetconfReadShowsTheReportAndAsksAgain)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    uint32_t f[HT_NETCONF_FIELDS];
    // Field i holds i + 1, so each number in the text below names its source: a printed 28 comes
    // from f[27]. That makes a swapped or skipped field easy to find.
    for (uint32_t i = 0; i < HT_NETCONF_FIELDS; i++)
        f[i] = i + 1;
    // These two fields differ in sign handling, so they get values with the top bit set. 0xFE has
    // to print as -2, while 200 must stay 200 and not become -56.
    f[54] = 0xFE;   // atpc_max_power: -2
    f[57] = 200;    // ff_sta_rx_rssi_th, unsigned
    // Plays the part of the target's report. Reading the sysctl prints this stored copy and does
    // not wait for the target.
    vorn_poll_host_store_ptmp_netconf(d, f);
    EXPECT_EQ(sysread("dev/vph_wifi0/netconf"),
              "\nAP NETWORK CONFIGURATION: \nflags: 1, down_dur_min=2, cfp_dur_min=3, cbp_dur_slot=4\n"
              "down_dur: 5, up_dur=6, cbp_dur=7, cbp_usable_dur=8\n"
              "downlink_active_thresh=9 cbp_duty_cycle_thresh=10, cbp_duty_cycle_hwm=11, duty_cycle_metric_maws=12\n"
              "duty_cycle_metric_sms: 13, activity_aging=16, activity_aging_da=17, activity_aging_hb=18, "
              "usage_report_interval=19, sounding_interval=20\n"
              "eval_report_interval: 21, network_config_interval=22\n"
              "high_contention_sta_count: 14, high_contention_min_down_dur: 23, high_contention_min_up_dur: 24\n"
              "cbp_use_txop_cycle_window: 25, cbp_use_allowed_in_window: 26, cbp_use_sta_count_limit: 15\n"
              "down_dur_gap: 27, up_dur_gap: 28\n"
              "atpc_target_rssi: 44, atpc_max_power: -2 atpc_min_power: 56\n"
              "cms_bias: 36, dl_rate_ratio_thresh_nr: 29, dl_per_thresh_nr: 30\n"
              "ul_rate_ratio_thresh_nb: 31, ul_per_thresh_nb: 32\n"
              "ul_rate_ratio_thresh_nr: 33, ul_per_thresh_nr: 34, txop_qual_thresh_nr_nb: 35\n"
              "hyb_cfp_min_dur_low_use: 37, hyb_bal_dl_avg_dur_thresh: 38, hyb_bal_dl_avg_txuse_thresh: 39 "
              "hyb_cfp_dur_unit: 40\n"
              "voip_bias: 41 voip_pps_min: 42, voip_pps_max: 43\n"
              "ff_frame_dur: 45 ff_dl_alloc: 46, ff_cbp_slots: 47\n"
              "ff_dl_ctrl_rate: 48 ff_ul_ctrl_rate: 49, ff_dl_swr_count: 50 ff_ul_swr_count: 51 ff_dack_arbit_max: 52\n"
              "ff_unit_shift: 53 ff_guard_units: 54 ff_mcast_airtime_limit: 57 ff_sta_rx_rssi_th 200\n\n");
    // The read also sends one request for a fresh report, so a reader sees the last report
    // received and a later read can show a newer one.
    ASSERT_EQ(fakecrv_wmi_count(), 1u);
    EXPECT_EQ(parsed(0).type, HT_MSG_GET_PTMP_NETCONF);
}

// ---- log buffer and proc views -----------------------------------------------------------

TEST_F(Control, LogBufferChunksReadsAndSeeks)
{
    // Allocations are counted against this base because the loaded module already holds some of
    // its own.
    int32_t base = kshim_alloc_outstanding();
    vorn_poll_log_buffer* b = vorn_poll_log_buffer_create();
    std::string text(768, 'x');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    // 768 bytes fill exactly one chunk. No second chunk may be allocated yet; the single byte
    // added next is what calls for it, bringing the count to three.
    vorn_poll_log_buffer_puts(b, text.data(), 768);
    EXPECT_EQ(kshim_alloc_outstanding() - base, 2);   // buffer and one chunk
    vorn_poll_log_buffer_puts(b, "!", 1);
    EXPECT_EQ(kshim_alloc_outstanding() - base, 3);
    EXPECT_EQ(vorn_poll_log_buffer_get_length(b), 769u);
    char one[200], two[200];
    EXPECT_EQ(vorn_poll_log_buffer_lseek(b, 700, 0), 700u);
    // 769 - 700 = 69 bytes are left: 68 from the first chunk and the "!" from the second. The read
    // returns the short count and stops there.
    EXPECT_EQ(vorn_poll_log_buffer_read(b, one, 200), 69u);   // across the chunk end
    EXPECT_EQ(std::string(one, 69), text.substr(700) + "!");
    EXPECT_EQ(vorn_poll_log_buffer_read(b, one, 10), 0u);     // at the end
    vorn_poll_log_buffer_lseek(b, 0, 0);
    EXPECT_EQ(vorn_poll_log_buffer_read(b, one, 200), 200u);
    vorn_poll_log_buffer_lseek(b, 0, 0);
    // Two reads of 100 bytes must give the same bytes as one read of 200, which shows that the
    // position moves by exactly what was read.
    EXPECT_EQ(vorn_poll_log_buffer_read(b, two, 100), 100u);
    EXPECT_EQ(vorn_poll_log_buffer_read(b, two + 100, 100), 100u);
    EXPECT_EQ(0, std::memcmp(one, two, 200));
    // The position is 200 after the reads, so -50 leads to 150. If origin 2 counted from the end,
    // the result would be 719.
    EXPECT_EQ(vorn_poll_log_buffer_lseek(b, -50, 2), 150u);    // origin 2 is relative too
    // A target below zero is clamped to 0, both for an absolute seek and for a relative one that
    // goes back too far.
    EXPECT_EQ(vorn_poll_log_buffer_lseek(b, -5, 0), 0u);
    EXPECT_EQ(vorn_poll_log_buffer_lseek(b, -500, 1), 0u);
    // Destroying the buffer has to free the chunks along with it; the count returns to the base.
    vorn_poll_log_buffer_destroy(b);
    EXPECT_EQ(kshim_alloc_outstanding(), base);
}

TEST_F(Control, InfoViewOfPtpAccessPoint)
{
    // A radio without a VAP already has its proc file. The view must cope with the absent record
    // and print nothing.
    EXPECT_GT(kshim_sysctl_write("dev/vph/addradio", "wifi0 1 0 0"), 0);
    EXPECT_EQ(procread("net/vph_wifi0/info"), "");   // no polling record yet
    poll_host_data* d = attach("wifi2", 1, ROLE_AP);
    d->chan_freq_mhz = 5500;
    d->centre_freq_mhz = 5510;
    d->chan_bw_mhz = 40;
    d->ht_width = 40;
    // The view shows these flags as DFS BACKOFF:1 and, once there is a station to describe, NOACK:
    // enabled.
    d->cfg |= CFG_POLL_FLAG | CFG_NOACK_ACTIVE;
    // Without a station the STA line is left out, but the tables are still printed with zeros, so
    // the layout does not depend on the association.
    EXPECT_EQ(procread("net/vph_wifi2/info"),
              "Channel Frequency: 5500 MHz, Centre: 5510 MHz, Bandwidth: 40 MHz [HT40] DFS BACKOFF:1\n"
              "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
              "|DCAPKBPS|UCAPKBPS|DCAP|UCAP|TXPER|RXPER|TXUSE|RXUSE|TLUSE|\n"
              "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
              "|00000000|00000000|0000|0000|00000|00000|00000|00000|00000|\n"
              "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
              "   +----+-------+-------+-------+-------+------+------+\n"
              "   |RATE|PRI20  |SEC20  |SEC40  |SEC80  |DUR   |DUR U |\n"
              "+--+----+-------+-------+-------+-------+------+------+\n"
              "|RX|0000|000/000|000/000|000/000|000/000|000000|000000|\n"
              "+--+----+-------+-------+-------+-------+------+------+\n"
              "|TX|0000|000/000|000/000|000/000|000/000|000000|000000|\n"
              "+--+----+-------+-------+-------+-------+------+------+\n\n");
    poll_sta* s = add_sta(d, kSta[0]);
    // The distance comes from the round trip at 150 m per unit: 3 gives 450m.
    s->rtt = 3;
    // Downlink: 130000 * 70% = 91000 from block B. Uplink: 65000 * 30% = 19500 from block A. Block
    // B is the transmit side and block A the receive side.
    s->dl_cap_pct = 70;
    s->ul_cap_pct = 30;
    s->b.rate = 130000;
    s->a.rate = 65000;
    s->a.err_rate = 12;
    // Error rates and use are cut at 10000 to fit their five-digit columns: 20000 prints as 10000,
    // and the total use of 6000 + 5000 = 11000 does too.
    s->b.err_rate = 20000;
    s->a.use = 6000;
    s->b.use = 5000;
    // One pair per column, from PRI20 to SEC80, with eight different numbers so that a swapped
    // chain or segment shows.
    const uint8_t seg[4][2] = {{51, 52}, {41, 42}, {31, 32}, {21, 22}};
    std::memcpy(s->a.seg_rssi, seg, 8);
    s->a.dur = 1200;
    s->a.dur_u = 800;
    s->b.seg_rssi[0][0] = 60;
    uint32_t saves = kshim_irq_saves();
    std::string view = procread("net/vph_wifi2/info");
    EXPECT_GT(kshim_irq_saves(), saves);   // records copied with interrupts disabled
    EXPECT_EQ(view,
              "Channel Frequency: 5500 MHz, Centre: 5510 MHz, Bandwidth: 40 MHz [HT40] DFS BACKOFF:1\n"
              "STA: 02:AA:00:00:00:10 NOACK: enabled DISTANCE: 450m\n"
              "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
              "|DCAPKBPS|UCAPKBPS|DCAP|UCAP|TXPER|RXPER|TXUSE|RXUSE|TLUSE|\n"
              "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
              "|00091000|00019500|0070|0030|10000|00012|05000|06000|10000|\n"
              "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
              "   +----+-------+-------+-------+-------+------+------+\n"
              "   |RATE|PRI20  |SEC20  |SEC40  |SEC80  |DUR   |DUR U |\n"
              "+--+----+-------+-------+-------+-------+------+------+\n"
              "|RX|0065|051/052|041/042|031/032|021/022|001200|000800|\n"
              "+--+----+-------+-------+-------+-------+------+------+\n"
              "|TX|0130|060/000|000/000|000/000|000/000|000000|000000|\n"
              "+--+----+-------+-------+-------+-------+------+------+\n\n");
}

TEST_F(Control, InfoViewsOfPtmpRoles)
{
    poll_host_data* ap = attach("wifi0", 0, ROLE_AP);
    ap->chan_freq_mhz = 5180;
    ap->centre_freq_mhz = 5190;
    ap->chan_bw_mhz = 20;
    ap->ht_width = 20;
    for (const auto& m : kSta)
        add_sta(ap, m);
    ap->aprep.active_count = 2;
    // Too wide for its seven-digit column, which therefore shows 9999999. The capacity is worked
    // out from the uncut rate: 12000000 * 90% = 10800000.
    ap->aprep.avg_tx_rate = 12000000;
    ap->aprep.avg_rx_rate = 54000;
    ap->aprep.dl_cap_pct = 90;
    ap->aprep.ul_cap_pct = 10;
    ap->aprep.tx_per = 5;
    ap->aprep.rx_per = 6;
    ap->aprep.tx_use = 7;
    ap->aprep.rx_use = 8;
    // A PTMP access point shows the station count and averages from its report instead of a single
    // station. TLUSE is the sum of both directions, 7 + 8 = 15.
    EXPECT_EQ(procread("net/vph_wifi0/info"),
              "Channel Frequency: 5180 MHz, Centre: 5190 MHz, Bandwidth: 20 MHz [HT20] DFS BACKOFF:0\n"
              "+----+----+-------+-------+\n|STAs|ACTv|AVGTXRT|AVGRXRT|\n+----+----+-------+-------+\n"
              "|0003|0002|9999999|0054000|\n+----+----+-------+-------+\n"
              "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
              "|DCAPKBPS|UCAPKBPS|DCAP|UCAP|TXPER|RXPER|TXUSE|RXUSE|TLUSE|\n"
              "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
              "|10800000|00005400|0090|0010|00005|00006|00007|00008|00015|\n"
              "+--------+--------+----+----+-----+-----+-----+-----+-----+\n");

    // A second radio in the other role, on the same loaded module, so the two views must each use
    // their own record.
    poll_host_data* st = attach("wifi1", 0, ROLE_STA);
    st->chan_freq_mhz = 5180;
    st->centre_freq_mhz = 5190;
    st->chan_bw_mhz = 20;
    st->ht_width = 20;
    const std::string first =
        "Channel Frequency: 5180 MHz, Centre: 5190 MHz, Bandwidth: 20 MHz [HT20] DFS BACKOFF:0\n";
    // With no access point to describe, a PTMP station prints the channel line and no tables,
    // unlike the PTP view with its rows of zeros.
    EXPECT_EQ(procread("net/vph_wifi1/info"), first);   // no access point yet
    poll_sta* a = add_sta(st, kMacA);
    a->a.rssi[0] = 45;
    // Cut to the two digits the view allows: 120 prints as 099. The round trip of 12000 below is
    // cut to 9999 in the same way.
    a->a.rssi[1] = 120;
    a->b.rssi[0] = 38;
    a->b.rssi[1] = 39;
    // On a station the downlink is what it receives, so the roles of the blocks swap against the
    // access point: 65000 * 40% = 26000 down from block A, and 26000 * 20% = 5200 up from block B.
    a->a.rate = 65000;
    a->b.rate = 26000;
    a->rtt = 12000;
    a->rep.dpri = 2;
    a->rep.apri = 1;
    a->rep.active = 1;
    a->dl_cap_pct = 40;
    a->ul_cap_pct = 20;
    a->a.err_rate = 1;
    a->b.err_rate = 2;
    a->a.use = 3;
    a->b.use = 4;
    EXPECT_EQ(procread("net/vph_wifi1/info"),
              first +
                  "+-----------------+-------+-------+-------+-------+----+----+----+-+\n"
                  "|AP ADDRESS       |RX RSSI|TX RSSI|TX RATE|RX RATE|RTT |DPRI|APRI| |\n"
                  "+-----------------+-------+-------+-------+-------+----+----+----+-+\n"
                  "|02:11:22:33:44:01|045/099|038/039|0026000|0065000|9999|0002|0001|A|\n"
                  "+-----------------+-------+-------+-------+-------+----+----+----+-+\n"
                  "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
                  "|DCAPKBPS|UCAPKBPS|DCAP|UCAP|TXPER|RXPER|TXUSE|RXUSE|TLUSE|\n"
                  "+--------+--------+----+----+-----+-----+-----+-----+-----+\n"
                  "|00026000|00005200|0040|0020|00002|00001|00004|00003|00007|\n"
                  "+--------+--------+----+----+-----+-----+-----+-----+-----+\n");
    EXPECT_EQ(procread("net/vph_wifi1/noack_info"), "");   // PTMP: empty
}

TEST_F(Control, NoackInfoView)
{
    poll_host_data* d = attach("wifi0", 1, ROLE_STA);
    // A PTP radio without a peer has an empty view too, as there are no block ack records to show.
    EXPECT_EQ(procread("net/vph_wifi0/noack_info"), "");
    poll_sta* s = add_sta(d, kMacA);
    for (int t = 0; t < 4; t++) {
        ba_record& rx = s->ba_rx[t];
        ba_record& tx = s->ba_tx[t];
        rx.start_seq = (uint16_t)(100 + t);
        rx.end_seq = (uint16_t)(163 + t);
        rx.start_bit = (uint16_t)t;
        // The register columns show the value modulo 1000: 4095 prints as 0095, 1001 as 0001 and
        // 123456 as 0456.
        rx.seq_reg = 4095;
        rx.reg[0] = 1001;
        rx.reg[1] = 2;
        rx.reg[2] = 123456;
        tx.start_seq = 7;
        tx.end_seq = 8;
        tx.start_bit = 9;
        for (int k = 0; k < 8; k++) {
            // Each bitmap word differs by its index, and the transmit words also by TID, so a row
            // printed from the wrong word or TID fails the comparison.
            rx.bitmap[k] = 0x11111111u * (uint32_t)k;
            tx.bitmap[k] = 0xF0000000u | (uint32_t)(t * 8 + k);
        }
    }
    s->rc.rix = 5;
    s->rc.probe_rix = 6;
    s->rc.ncpc = 2;
    s->rc.overall_per = 17;
    s->rc.last_check = 1000;
    s->rc.last_change = 900;
    s->rc.last_probe = 800;
    s->rc.next_probe = 1500;
    // The number of rate lines follows this count: 2 gives RATE-0 and RATE-1 and nothing beyond.
    s->rc.count = 2;
    s->rc.rate[0] = 6500;
    s->rc.rate[1] = 13000;
    std::string want =
        "\nNOACK mode BLOCK ACK DATA\n"
        "+---+----+----+----+----+----+----+----+-----------------+\n"
        "|TID|SQST|SQEN|SBIT|SEQR|REGA|REGB|REGC|RXBITMAP/TXBITMAP|\n"
        "+---+----+----+----+----+----+----+----+-----------------+\n";
    char line[128];
    // Each TID takes eight rows, one per bitmap word. The first also carries the receive fields
    // and the second the transmit fields, whose registers were left at zero; the other six hold
    // bitmaps alone.
    for (int t = 0; t < 4; t++) {
        std::snprintf(line, sizeof line, "|%03d|%04d|%04d|%04d|0095|0001|0002|0456|00000000/%08X|\n", t, 100 + t,
                      163 + t, t, 0xF0000000u | (uint32_t)(t * 8));
        want += line;
        std::snprintf(line, sizeof line, "|   |0007|0008|0009|0000|0000|0000|0000|11111111/%08X|\n",
                      0xF0000000u | (uint32_t)(t * 8 + 1));
        want += line;
        for (int k = 2; k < 8; k++) {
            std::snprintf(line, sizeof line, "|   |    |    |    |    |    |    |    |%08X/%08X|\n",
                          0x11111111u * (uint32_t)k, 0xF0000000u | (uint32_t)(t * 8 + k));
            want += line;
        }
        want += "+---+----+----+----+----+----+----+----+-----------------+\n";
    }
    want += "\nNOACK mode RATE CTRL DATA\nRIX: 5 PROBE-RIX: 6 NCPC: 2 OVERALL-PER: 17\n"
            "LAST-CHECK: 1000 LAST-CHANGE: 900 LAST-PROBE: 800 NEXT-PROBE: 1500\n"
            "RATE-0: 6500\nRATE-1: 13000\n";
    EXPECT_EQ(procread("net/vph_wifi0/noack_info"), want);
}

// ---- sysctl entries ------------------------------------------------------------------------

TEST_F(Control, GlobalEntries)
{
    // The write drives GPIO 11 and is not remembered: the entry reads back as 0 although the pin
    // is high.
    EXPECT_GT(kshim_sysctl_write("dev/vph/gpsreset", "1"), 0);
    EXPECT_EQ(kshim_gpio_value(11), 1);
    EXPECT_EQ(sysread("dev/vph/gpsreset"), "0\n");
    EXPECT_GT(kshim_sysctl_write("dev/vph/gps_info", "fix 3d"), 0);
    EXPECT_EQ(sysread("dev/vph/gps_info"), "fix 3d\n");
    // a name alone, or a name longer than the radio's field, adds nothing
    kshim_sysctl_write("dev/vph/addradio", "wifi3");
    EXPECT_FALSE(kshim_sysctl_exists("dev/vph_wifi3"));
    // The shortened form is looked up as well, so a name cut to 31 characters and then registered
    // would be caught.
    std::string longname(40, 'r');
    kshim_sysctl_write("dev/vph/addradio", (longname + " 1 0 0").c_str());
    EXPECT_FALSE(kshim_sysctl_exists(("dev/vph_" + longname.substr(0, 31)).c_str()));
    // A name and one number are enough; the other two numbers may be left out.
    EXPECT_GT(kshim_sysctl_write("dev/vph/addradio", "wifi3 1"), 0);
    EXPECT_TRUE(kshim_sysctl_exists("dev/vph_wifi3"));
    EXPECT_EQ(sysread("dev/vph/addradio"), "\n");
}

TEST_F(Control, RadioEntriesBeforeAndAfterTheVap)
{
    // This radio stays without a VAP for the whole test, while wifi0 has one, so the two states
    // can be compared side by side.
    EXPECT_GT(kshim_sysctl_write("dev/vph/addradio", "wifi1 0 0 0"), 0);
    // buffers are the radio's own: a write on another radio does not show here
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/timing", "1 2 3"), 0);
    // Entries that take lists of numbers share one buffer per radio: what was written to timing
    // also reads back through set_diag, padded with zeros to 16 values.
    EXPECT_EQ(sysread("dev/vph_wifi0/set_diag"), "1\t2\t3\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n");
    EXPECT_EQ(sysread("dev/vph_wifi1/set_diag"), "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n");
    EXPECT_EQ(sysread("dev/vph_wifi0/timing"), "1\t2\t3\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n");
    // non-numeric values are refused and run nothing
    EXPECT_LT(kshim_sysctl_write("dev/vph_wifi1/timing", "fast"), 0);
    EXPECT_EQ(sysread("dev/vph_wifi1/timing"), "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n");
    // The incomplete write is accepted by the sysctl layer but changes nothing, as the read that
    // follows shows. Only the full pair is stored.
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi1/sta_priority", "5"), 0);   // second value missing
    EXPECT_EQ(sysread("dev/vph_wifi1/sta_priority"), "0 0 0\n\n");
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi1/sta_priority", "5 1"), 0);
    EXPECT_EQ(sysread("dev/vph_wifi1/sta_priority"), "1 5 1\n\n");
    // enable and noack_mode wait for the VAP; with it they refuse
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi1/enable", "1"), 0);
    EXPECT_EQ(sysread("dev/vph_wifi1/enable"), "1\n");
    kshim_printk_clear();
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/enable", "0"), 0);
    EXPECT_EQ(log(), "<7>vorn_poll_host: Polling cannot be enabled/disabled right now for radio wifi0\n");
    // negative register indexes are invalid
    kshim_printk_clear();
    fakecrv_wmi_clear();
    // Index 31 is the last register. The writes and reads with -1 and 32 must neither touch the
    // array nor reach the target, hence the empty log and the zero command count; then 31 itself
    // is read to show that the limit is not one too low.
    d->host_diag[31] = 0xAB;
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/set_host_diag", "-1 77"), 0);
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/get_host_diag", "-1"), 0);
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/get_host_diag", "32"), 0);
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/set_diag", "-3 5"), 0);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(fakecrv_wmi_count(), 0u);
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/get_host_diag", "31"), 0);
    EXPECT_EQ(log(), "<7>Host Diag register 31 has value 000000AB\n");
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/status", "1"), 0);
    // Writing does not set the status; the read follows the record's poll_enabled.
    EXPECT_EQ(sysread("dev/vph_wifi0/status"), std::to_string(d->poll_enabled) + "\n");
}

// The per-radio entries one by one, each on a fresh module: the value
// written, then what it did: the message the target receives (bytes of the
// message, high byte first), the record, the log, the value read back.
TEST_F(Control, RadioEntriesWrittenThroughSysctl)
{
    using Check = std::function<void(poll_host_data*, const Bytes&)>;
    // One row is one write. The earlier writes in `before` are carried out only when role is not
    // 0, since rows with role 0 write before the VAP exists.
    struct Case {
        const char* entry;
        const char* text;
        int ptp, role;    // role 0: written before the VAP (an AP) exists
        std::vector<std::pair<const char*, const char*>> before;   // earlier writes
        int type;         // message the write makes the target receive, -1 none
        Check check;      // the record and that message
        const char* read; // what reading the entry shows, or nullptr
    };
    // Reads a field of the given width with the high byte first. at() throws when the message is
    // too short, so a truncated message fails the test and is not read past its end.
    auto at = [](const Bytes& m, size_t off, int width) {
        uint32_t v = 0;
        for (int i = 0; i < width; i++)
            v = (v << 8) | m.at(off + i);
        return v;
    };
    auto logged = [](const std::string& line) {
        EXPECT_NE(log().find(line), std::string::npos) << log();
    };
    // Decodes the message for checks by field number, which is easier to follow than byte offsets
    // for the long network configuration.
    auto netconf = [](const Bytes& m) {
        ht_msg p;
        std::memset(&p, 0, sizeof p);
        EXPECT_EQ(vorn_poll_ht_comm_parse(nullptr, m.data(), (uint32_t)m.size(), &p), 0);
        return p;
    };
    // A setting that leaves fixed frame switched on. Some entries send the configuration again
    // only in that state, so their rows write this first.
    const char* ff_on = "5000 50 3 12 12 0 0 0 0 0";
    const Case cases[] = {
        {"atpc", "1 10 20 30 40", 0, ROLE_AP, {}, HT_MSG_PTMP_NETCONF,
         [&](poll_host_data* d, const Bytes&) {
             EXPECT_TRUE(d->cfg & CFG_ATPC);
             EXPECT_EQ(Bytes(d->atpc, d->atpc + 4), (Bytes{10, 20, 30, 40}));
             logged("<7>vorn_poll_host: ATPC enabled (10/20/30/40) for radio wifi0\n");
         }, nullptr},
        {"atpc", "0 1 2 3 44", 1, ROLE_STA, {}, HT_MSG_PTP_POLL_INFO,
         [&](poll_host_data* d, const Bytes& m) {
             // In the PTP message the two bytes at 9 are flags; with ATPC switched off, 0x10 is
             // set. The last of the four values travels at byte 20.
             EXPECT_EQ(at(m, 9, 2), 0x10u);
             EXPECT_EQ(m.at(20), 44);
             EXPECT_EQ(d->atpc[3], 44);
         }, nullptr},
        {"atpc", "1 1 2 3 45", 0, ROLE_STA, {}, HT_MSG_PTMP_POLL_INFO,
         [&](poll_host_data* d, const Bytes& m) {
             EXPECT_EQ(m.at(11), 0);   // ATPC not off
             EXPECT_EQ(m.at(12), 45);
             EXPECT_TRUE(d->cfg & CFG_ATPC);
         }, nullptr},
        {"noack_mode", "1", 1, 0, {}, HT_MSG_PTP_POLL_INFO,
         [&](poll_host_data* d, const Bytes& m) {
             // Compared with the 0x21 of the daprot row below, the lowest bit is common to both,
             // 0x02 comes from noack_mode and 0x20 from daprot.
             EXPECT_EQ(at(m, 9, 2), 0x03u);
             EXPECT_TRUE(d->cfg & CFG_NOACK);
             logged("<7>vorn_poll_host: noack_mode set to 1 for radio wifi0\n");
         }, "1\n"},
        {"noack_mode", "1", 1, ROLE_AP, {}, -1,
         [&](poll_host_data* d, const Bytes&) {
             // With the VAP present the write succeeds as a sysctl, but the flag stays clear and
             // the refusal is logged.
             EXPECT_FALSE(d->cfg & CFG_NOACK);
             logged("<7>vorn_poll_host: noack_mode cannot be set right now for radio wifi0\n");
         }, nullptr},
        {"daprot", "1", 1, 0, {}, HT_MSG_PTP_POLL_INFO,
         [&](poll_host_data* d, const Bytes& m) {
             EXPECT_EQ(at(m, 9, 2), 0x21u);
             EXPECT_TRUE(d->tuning & TUNING_DAPROT);
             logged("<7>vorn_poll_host: DAPROT set to 1 for radio wifi0\n");
         }, nullptr},
        {"daprot", "1", 0, ROLE_AP, {}, -1,
         [&](poll_host_data* d, const Bytes&) {
             EXPECT_FALSE(d->tuning & TUNING_DAPROT);
             logged("<7>vorn_poll_host: DAPROT cannot be set right now for radio wifi0\n");
         }, nullptr},
        {"ptp_xmit", "7", 1, ROLE_AP, {}, HT_MSG_PTP_POLL_INFO,
         [&](poll_host_data* d, const Bytes& m) {
             EXPECT_EQ(m.at(21), 7);
             EXPECT_EQ(d->ptp_xmit, 7);
         }, "7\n"},
        {"ff_cap_rep", "1", 0, ROLE_AP, {{"fixed_frame", ff_on}}, HT_MSG_PTMP_NETCONF,
         [&](poll_host_data* d, const Bytes&) { EXPECT_TRUE(d->tuning & 0x80); }, nullptr},
        {"ff_cap_rep", "1", 0, ROLE_AP, {}, -1,   // fixed frame off: nothing to resend
         [&](poll_host_data* d, const Bytes&) { EXPECT_TRUE(d->tuning & 0x80); }, nullptr},
        {"ff_mcast_airtime_limit", "9", 0, ROLE_AP, {{"fixed_frame", ff_on}}, HT_MSG_PTMP_NETCONF,
         [&](poll_host_data* d, const Bytes& m) {
             EXPECT_EQ(d->ff_mcast_airtime_limit, 9);
             EXPECT_EQ(netconf(m).u.netconf.f[56], 9u);
         }, nullptr},
        {"voip_bias", "5", 0, ROLE_AP, {}, HT_MSG_PTMP_NETCONF,
         [&](poll_host_data* d, const Bytes& m) {
             // The VoIP bias has four bits of tuning, from bit 8 up, just below the CMS bias.
             EXPECT_EQ((d->tuning >> 8) & 0xf, 5);
             EXPECT_EQ(netconf(m).u.netconf.f[40], 5u);
         }, nullptr},
        {"sta_rx_rssi_th", "200", 0, ROLE_AP, {{"fixed_frame", ff_on}}, HT_MSG_PTMP_NETCONF,
         [&](poll_host_data* d, const Bytes& m) {
             EXPECT_EQ(d->fixed_frame.word >> 8, 200);
             EXPECT_EQ(netconf(m).u.netconf.f[57], 200u);
         }, nullptr},
        {"evm_meas_config", "300 4 5", 0, ROLE_AP, {}, HT_MSG_EVM_MEAS_CONFIG,
         [&](poll_host_data*, const Bytes& m) {
             // 300 does not fit one byte, so this shows that the first value is sent as 16 bits.
             EXPECT_EQ(at(m, 9, 2), 300u);
             EXPECT_EQ(m.at(11), 4);
             EXPECT_EQ(m.at(12), 5);
         }, nullptr},
        {"gqparam", "2", 0, ROLE_AP, {}, HT_MSG_GET_TXQ_PARAM,
         [&](poll_host_data*, const Bytes& m) { EXPECT_EQ(m.at(9), 2); }, "2\n"},
        {"sqparam", "1 2 3 4 5", 0, ROLE_AP, {}, HT_MSG_SET_TXQ_PARAM,
         [&](poll_host_data*, const Bytes& m) {
             // The first value is sent as one byte, the next three as 16 bits each and the last as
             // 32 bits.
             EXPECT_EQ(m.at(9), 1);
             EXPECT_EQ(at(m, 10, 2), 2u);
             EXPECT_EQ(at(m, 12, 2), 3u);
             EXPECT_EQ(at(m, 14, 2), 4u);
             EXPECT_EQ(at(m, 16, 4), 5u);
         }, nullptr},
        {"swr_limit", "1 33", 0, ROLE_AP, {}, HT_MSG_SWR_LIMIT,
         [&](poll_host_data*, const Bytes& m) {
             EXPECT_EQ(m.at(9), 1);
             EXPECT_EQ(m.at(10), 33);
             logged("<7>vorn_poll_host: SWR Limit enabled at set to 33\n");
         }, nullptr},
        {"get_reg", "4096 8 2", 0, ROLE_AP, {}, HT_MSG_GET_REG,
         [&](poll_host_data*, const Bytes& m) {
             // The second number is a width in bits and travels as a mask: 8 becomes 0xff. A read
             // has no value to send, so that field is 0.
             EXPECT_EQ(at(m, 9, 4), 4096u);
             EXPECT_EQ(at(m, 13, 4), 0xffu);
             EXPECT_EQ(at(m, 17, 4), 0u);
             EXPECT_EQ(m.at(21), 2);
         }, nullptr},
        {"set_reg", "4096 32 1 77", 0, ROLE_AP, {}, HT_MSG_SET_REG,
         [&](poll_host_data*, const Bytes& m) {
             // Width 32 has to give a full mask. It is the edge case of making masks by shifting,
             // because shifting a 32-bit value by 32 is undefined in C.
             EXPECT_EQ(at(m, 13, 4), 0xffffffffu);
             EXPECT_EQ(at(m, 17, 4), 77u);
             EXPECT_EQ(m.at(21), 1);
         }, nullptr},
        {"ro", "1 2 7 2 40 6 3 1 80", 0, ROLE_AP, {}, HT_MSG_RATE_OVERRIDE,
         [&](poll_host_data*, const Bytes& m) {
             // Each rate is packed from three numbers. 7 2 40 gives 7 << 1 | (2 - 1) | 1 << 5 =
             // 0x2f, and 3 1 80 gives 3 << 1 | (1 - 1) | 2 << 5 = 0x46.
             EXPECT_EQ(Bytes(m.begin() + 9, m.begin() + 14), (Bytes{1, 2, 0x2f, 6, 0x46}));
         }, "1\t2\t7\t2\t40\t6\t3\t1\t80\t0\t0\t0\t0\t0\t0\t0\n"},
        {"hsr_diag", "status", 0, ROLE_AP, {}, HT_MSG_HSR_DIAG,
         [&](poll_host_data*, const Bytes& m) {
             // The text is sent as a length byte followed by its characters, and the entry does
             // not keep it: reading gives an empty line.
             EXPECT_EQ(m.at(9), 6);
             EXPECT_EQ(std::string(m.begin() + 10, m.begin() + 16), "status");
         }, "\n"},
        {"set_remote_host_diag", "02:aa:00:00:00:10 3 1f", 0, ROLE_AP, {}, HT_MSG_HOST_CONTAINER_TX,
         [&](poll_host_data*, const Bytes& m) {
             EXPECT_EQ(Bytes(m.begin() + 9, m.begin() + 15), Bytes(kSta[0], kSta[0] + 6));
             // The container's outer length 8 covers the type byte, the two-byte inner length and
             // its 5 bytes: the register index and a 32-bit value, high byte first. The value is
             // read as hexadecimal, so "1f" is 0x1f.
             EXPECT_EQ(Bytes(m.begin() + 17, m.begin() + 27),
                       (Bytes{0, 8, HC_HOST_DIAG, 0, 5, 3, 0, 0, 0, 0x1f}));
         }, nullptr},
        {"set_remote_target_diag", "02:aa:00:00:00:10 4 100", 0, ROLE_AP, {}, HT_MSG_HOST_CONTAINER_TX,
         [&](poll_host_data*, const Bytes& m) {
             // Same layout with the other type. "100" is taken as hexadecimal, which gives the
             // bytes 0, 0, 1, 0.
             EXPECT_EQ(Bytes(m.begin() + 17, m.begin() + 27),
                       (Bytes{0, 8, HC_TARGET_DIAG, 0, 5, 4, 0, 0, 1, 0}));
         }, nullptr},
        {"debug_block_sta", "02:aa:00:00:00:10 1", 0, ROLE_AP, {}, -1,
         [&](poll_host_data* d, const Bytes&) {
             // Blocking is done in the host's own record, so no message is expected for it. The
             // station need not be known beforehand: none was added here.
             EXPECT_NE(vorn_poll_host_sta_hash_find(d->blocked_hash, kSta[0]), nullptr);
             logged("<7>vorn_poll_host: STA 02:AA:00:00:00:10 is now debug blocked\n");
         }, nullptr},
        {"debug_block_sta", "02:aa:00:00:00:10 0", 0, ROLE_AP,
         {{"debug_block_sta", "02:aa:00:00:00:10 1"}}, -1,
         [&](poll_host_data* d, const Bytes&) {
             EXPECT_EQ(d->blocked_list, nullptr);
             logged("<7>vorn_poll_host: STA 02:AA:00:00:00:10 is now unblocked\n");
         }, nullptr},
        {"debug_tid", "3 9 ff:ff:ff:ff:ff:ff", 0, ROLE_STA, {}, HT_MSG_DEBUG_TID,
         [&](poll_host_data*, const Bytes& m) {
             EXPECT_EQ(m.at(9), 3);
             // The all-ones address is not sent as it is written: the target receives five zero
             // bytes and 0xff.
             EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 16), (Bytes{0, 0, 0, 0, 0, 0xff}));
             EXPECT_EQ(m.at(16), 9);
         }, nullptr},
        {"get_diag", "5", 0, ROLE_AP, {{"set_diag", "5 9"}}, HT_MSG_GET_DIAG,
         [&](poll_host_data* d, const Bytes& m) {
             // The message carries the register index. The 9 in the record comes from the earlier
             // set_diag write, whose own message was cleared before this one was counted.
             EXPECT_EQ(at(m, 9, 4), 5u);
             EXPECT_EQ(d->target_diag[5], 9u);
         }, "5\n"},
    };
    // Each row gets a module loaded from scratch, because values left by one entry would change
    // what the next one sends. The steps follow the order of TearDown.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.text);
        for (auto* f : files_)
            kshim_chrdev_release(f);
        // Emptied so that neither the next row nor TearDown releases these files again; the same
        // goes for vaps_ below.
        files_.clear();
        cleanup_module();
        for (auto* v : vaps_)
            fakecrv_vap_delete(v);
        vaps_.clear();
        fakecrv_reset();
        kshim_reset();
        ASSERT_EQ(init_module(), 0);
        std::string path = std::string("dev/vph_wifi0/") + c.entry;
        poll_host_data* d = nullptr;
        if (c.role) {
            d = attach("wifi0", c.ptp, c.role);
            for (const auto& b : c.before)
                ASSERT_GT(kshim_sysctl_write((std::string("dev/vph_wifi0/") + b.first).c_str(),
                                             b.second), 0);
            // Drops what the earlier writes sent and logged, so the count of one below refers to
            // the write under test.
            fakecrv_wmi_clear();
            kshim_printk_clear();
            ASSERT_GT(kshim_sysctl_write(path.c_str(), c.text), 0);
        } else {
            std::string line = "wifi0 " + std::to_string(c.ptp) + " 0 0";
            ASSERT_GT(kshim_sysctl_write("dev/vph/addradio", line.c_str()), 0);
            kshim_printk_clear();
            ASSERT_GT(kshim_sysctl_write(path.c_str(), c.text), 0);
            // Nothing may be sent while there is no VAP. The message is expected when the VAP is
            // created, and the commands are deliberately not cleared after that.
            EXPECT_EQ(fakecrv_wmi_count(), 0u);
            // the value waits in the radio; the VAP's record takes it
            int rc = 0;
            struct ieee80211com* ic = fakecrv_dev_create("wifi0", kMacA, c.ptp);
            vaps_.push_back(fakecrv_vap_create(ic, ROLE_AP, kMacA, &rc));
            d = static_cast<poll_host_data*>(fakecrv_ic_poll_data(ic));
            ASSERT_NE(d, nullptr);
        }
        Bytes m;
        // For these rows m stays empty, so their checks look at the record and the log and must
        // not index the message.
        if (c.type < 0) {
            EXPECT_EQ(fakecrv_wmi_count(), 0u);
        } else {
            ASSERT_EQ(fakecrv_wmi_count(), 1u);
            m = sent(0);
            // The message type is the 16-bit field at byte 5; the fields the rows check start at
            // byte 9.
            EXPECT_EQ(at(m, 5, 2), static_cast<uint32_t>(c.type));
        }
        c.check(d, m);
        if (c.read) {
            EXPECT_EQ(sysread(path), c.read);
        }
    }
}

TEST_F(Control, FixedFrameNormalisation)
{
    poll_host_data* d = attach("wifi0", 0, ROLE_AP);
    // Values out of range are adjusted, not refused. Duration 4500 becomes 4000 and share 40
    // becomes 33; 12000, 80 and 12 slots are brought down to 10000, 75 and 10. A duration of 1999
    // is too short and switches fixed frame off, while 0 with a last value of 1 gives 10000. The
    // unsupported downlink rate 40 becomes 12.
    const struct { const char* text; uint32_t dur, alloc, slots; uint8_t dl_rate; bool on; } cases[] = {
        {"4500 40 5 12 12 0 0 0 0 0", 4000, 33, 5, 12, true},
        {"0 50 3 12 12 0 0 0 0 1", 10000, 50, 3, 12, true},
        {"5000 50 3 40 18 0 0 0 0 0", 5000, 50, 3, 12, true},
        {"1999 10 1 13 12 50 0 0 0 0", 0, 50, 3, 18, false},
        {"12000 80 12 36 12 0 0 0 0 0", 10000, 75, 10, 36, true},
    };
    for (const auto& c : cases) {
        EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/fixed_frame", c.text), 0);
        EXPECT_EQ(d->fixed_frame.bits >> 16, c.dur) << c.text;
        // The share takes seven bits and the slot count below it four, so the masks are needed to
        // keep neighbouring fields out of the comparison.
        EXPECT_EQ((d->fixed_frame.bits >> 9) & 0x7f, c.alloc) << c.text;
        EXPECT_EQ((d->fixed_frame.bits >> 4) & 0xf, c.slots) << c.text;
        EXPECT_EQ(d->fixed_frame.b[0], c.dl_rate) << c.text;
        EXPECT_EQ((d->cfg & CFG_FIXED_FRAME) != 0, c.on) << c.text;
    }
    EXPECT_EQ(d->fixed_frame.b[2], 0);
    // with fixed frame configured and on, a bias change resends the configuration
    fakecrv_wmi_clear();
    // The last case above left fixed frame on, which this step depends on: the new bias has to
    // reach the target at once, in exactly one message.
    EXPECT_GT(kshim_sysctl_write("dev/vph_wifi0/cms_bias", "4"), 0);
    ASSERT_EQ(fakecrv_wmi_count(), 1u);
    ht_msg m = parsed(0);
    EXPECT_EQ(m.type, HT_MSG_PTMP_NETCONF);
    EXPECT_EQ(m.u.netconf.f[35], 4u);   // cms_bias
    // Bit 0 of the flags marks a fixed-frame configuration; it is also set in the flags value 9 of
    // the build test.
    EXPECT_EQ(m.u.netconf.f[0] & 1, 1u);
}

}  // namespace
