// Quillora summaries and station records: the 332 summary bytes from the
// rings, records kept per sender, the polling of stations through the
// stand-in device, and the 13276-byte record image of "/tmp/qlr_stas".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "scan_fixture.h"
#include "scan_summary.h"
#include "vr_test.h"

using namespace spectest;

namespace {

const int kWeights[24] = {100, 78, 65, 56, 49, 44, 39, 35, 31, 28, 25, 22,
                          19,  17, 15, 13, 11, 9,  7,  6,  4,  3,  1,  0};

class ScanSummary : public ::testing::Test {
protected:
    void SetUp() override {
        install();
        mkdir(root_path("/tmp").c_str(), 0755);
        unlink(root_path("/tmp/qlr_stas").c_str());
        qlr_free_records();
        qlr_record_created = 0;
        ASSERT_EQ(grid("11NAHT20", rd_line(5180, 1) + rd_line(5200, 1), 1, 5100, 5900), 2);
        c.qlr_freq_count = c.lt_count;
        c.qlr_interval_s = 10;
        c.qlr_ts = {0, 0};
        qlr_prepare_summaries(&c);
    }
    void TearDown() override { qlr_free_records(); }
    static vph_spectral_summary summary(const uint8_t* mac, uint8_t seq, uint16_t length,
                                        uint8_t fill) {
        vph_spectral_summary s{};
        memcpy(s.mac, mac, 6);
        s.seq = seq;
        s.length = length;
        s.width_class = 10;
        memset(s.data, fill, sizeof s.data);
        s.data[6] = 0x12, s.data[7] = 0x34, s.data[8] = 0x56, s.data[9] = 0x78;
        return s;
    }
    spectral_context& c = scand_ctx;
};

// The summary bytes, all 332, from the rings by the weight formula.
TEST_F(ScanSummary, LocalSummaryBytes) {
    const int L = c.lt_count;
    ASSERT_GE(L, 3);
    c.latest_anze_idx = 1;
    c.medium_anze_idx = 0;
    // point 0: valid 1, newest 10, older 200 -> 10
    // point 1: valid 3, rows 1, 0, 23 = 10, 200, 90 -> max(1000, 15600, 5850)/100
    // point 2: valid 24, the oldest row 255 has weight 0
    c.lt_valid_count[0] = 1, c.lt_valid_count[1] = 3, c.lt_valid_count[2] = 24;
    for (int i = 0; i < 3; i++) {
        c.latest_anze[1 * L + i] = 10;
        c.latest_anze[0 * L + i] = 200;
        c.latest_anze[23 * L + i] = 90;
        c.latest_anze[2 * L + i] = 255;  // oldest of 24 when newest is 1
    }
    c.medium_anze[0 * L + 0] = 200;
    c.medium_anze[5 * L + 1] = 250;  // age 19 rows: weight 6
    for (int k = 0; k < 24; k++)
        c.rx_use_ring[k] = 3000, c.tx_use_ring[k] = (uint16_t)k;
    uint8_t data[512];
    memset(data, 0xEE, sizeof data);
    memcpy(data, c.local_summary.data, sizeof data);
    qlr_fill_local_summary(&c, data);

    uint8_t want[332];
    memset(want, 0xFF, sizeof want);
    want[0] = 1;
    uint32_t ls = (uint32_t)c.lt_start;
    want[1] = ls >> 24, want[2] = ls >> 16, want[3] = ls >> 8, want[4] = ls;
    want[5] = 0;
    uint16_t rx = (uint16_t)(24 * 3000), tx = 276;
    want[6] = rx >> 8, want[7] = rx & 0xFF, want[8] = tx >> 8, want[9] = tx & 0xFF;
    for (int i = 0; i < L; i++) {
        int best = 0, row = c.latest_anze_idx;
        for (int k = 0; k < c.lt_valid_count[i]; k++) {
            best = std::max(best, c.latest_anze[row * L + i] * kWeights[k]);
            row = (row + 23) % 24;
        }
        want[10 + i] = (uint8_t)(best / 100);
        best = 0, row = c.medium_anze_idx;
        for (int k = 0; k < 24; k++) {
            best = std::max(best, c.medium_anze[row * L + i] * kWeights[k]);
            row = (row + 23) % 24;
        }
        want[171 + i] = (uint8_t)(best / 100);
    }
    EXPECT_EQ(want[10], 10);
    EXPECT_EQ(want[11], 156);
    EXPECT_EQ(want[171], 200);
    EXPECT_EQ(want[172], 15);
    EXPECT_EQ(0, memcmp(data, want, 332));
}

TEST_F(ScanSummary, SendLocalCreatesLocalEntry) {
    set_time(50);
    c.local_summary.seq = 6;
    send_local_qlr_stats(&c);
    ASSERT_EQ(dev.sent.size(), 1u);
    const vph_spectral_summary& s = dev.sent[0];
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(s.mac[i], 0xFF);
    EXPECT_EQ(s.length, 332);
    EXPECT_EQ(s.width_class, 10);
    ASSERT_NE(qlr_local, nullptr);
    EXPECT_EQ(qlr_local->seq, 7);
    EXPECT_EQ(qlr_local->updated_s, 50u);
    EXPECT_EQ(qlr_record_created, 1);
    EXPECT_EQ(qlr_stas, nullptr);
    // qlr_data written below the root
    EXPECT_EQ(vrtest::run("jq -e '.local_spect_data.age == 50' " + root_path("/tmp/qlr_data") +
                          " >/dev/null"),
              0);
}

TEST_F(ScanSummary, UpdateRecordCases) {
    const uint8_t mac[6] = {2, 4, 6, 8, 10, 12};
    struct Step {
        const char* name;
        long t;
        uint8_t seq;
        uint16_t length;
        uint8_t fill;
        bool accepted;
        uint32_t updated;
        uint8_t lt0, lt89, lt90, mt0;
    } steps[] = {
        {"first, full", 10, 1, 332, 0x11, true, 10, 0x11, 0x11, 0x11, 0x11},
        {"same seq", 20, 1, 332, 0x22, false, 10, 0x11, 0x11, 0x11, 0x11},
        {"length 100", 30, 2, 100, 0x33, true, 30, 0x33, 0x33, 0x11, 0x11},
        {"length 9", 40, 3, 9, 0x44, false, 30, 0x33, 0x33, 0x11, 0x11},
        {"length 333", 40, 3, 333, 0x44, false, 30, 0x33, 0x33, 0x11, 0x11},
        {"length 171", 50, 4, 171, 0x55, true, 50, 0x55, 0x55, 0x55, 0x11},
        {"length 172", 60, 5, 172, 0x66, true, 60, 0x66, 0x66, 0x66, 0x66},
    };
    for (auto& st : steps) {
        SCOPED_TRACE(st.name);
        set_time(st.t);
        vph_spectral_summary s = summary(mac, st.seq, st.length, st.fill);
        sta_record* r = update_sta_record(&s, &qlr_stas);
        EXPECT_EQ(r != nullptr, st.accepted);
        ASSERT_NE(qlr_stas, nullptr);
        EXPECT_EQ(qlr_stas->next, nullptr);
        EXPECT_EQ(qlr_stas->updated_s, st.updated);
        EXPECT_EQ(qlr_stas->lt_anze[0], st.lt0);
        EXPECT_EQ(qlr_stas->lt_anze[89], st.lt89);
        EXPECT_EQ(qlr_stas->lt_anze[90], st.lt90);
        EXPECT_EQ(qlr_stas->mt_anze[0], st.mt0);
        if (st.accepted) {
            EXPECT_EQ(qlr_stas->rx_usage, 0x1234);
            EXPECT_EQ(qlr_stas->tx_usage, 0x5678);
        }
    }
    // A new sender with a bad length: created, stays empty.
    const uint8_t other[6] = {9, 9, 9, 9, 9, 9};
    vph_spectral_summary s = summary(other, 1, 5, 0x77);
    EXPECT_EQ(update_sta_record(&s, &qlr_stas), nullptr);
    EXPECT_EQ(0, memcmp(qlr_stas->mac, other, 6));
    EXPECT_EQ(qlr_stas->lt_anze[0], 0xFF);
    EXPECT_EQ(qlr_stas->seq, 0);
}

TEST_F(ScanSummary, PollStations) {
    const uint8_t m1[6] = {0, 1, 2, 3, 4, 5}, m2[6] = {0, 1, 2, 3, 4, 6};
    dev.stations = {std::vector<uint8_t>(m1, m1 + 6), std::vector<uint8_t>(m2, m2 + 6)};
    dev.summaries.push_back(summary(m1, 3, 332, 0x20));
    vph_sta_info info{};
    memcpy(info.mac, m1, 6);
    info.local.rssi0 = 40, info.local.rssi1 = 38;
    info.remote.rssi0 = 50, info.remote.rssi1 = 30;
    info.dl_capacity_kbps = 111, info.ul_capacity_kbps = 222;
    dev.infos.push_back(info);
    c.lt_interval_s = 640;  // grown schedule
    set_time(100);
    EXPECT_EQ(poll_qlr_stations(&c), 1);
    ASSERT_NE(qlr_stas, nullptr);
    EXPECT_EQ(qlr_stas->next, nullptr);  // m2 had no data
    EXPECT_EQ(qlr_stas->rx_rssi, 42);
    EXPECT_EQ(qlr_stas->tx_rssi, 50);
    EXPECT_EQ(qlr_stas->tx_capa, 111u);
    EXPECT_EQ(qlr_stas->rx_capa, 222u);
    EXPECT_EQ(c.lt_interval_s, 10u);  // a record was created: schedule restarted
    EXPECT_EQ(qlr_record_created, 0);
    EXPECT_EQ(c.qlr_ts.tv_sec, 0);  // the restart zeroes the poll stamp
    // Not due: nothing asked.
    c.qlr_ts.tv_sec = 100;
    dev.stations.clear();
    set_time(105);
    EXPECT_EQ(poll_qlr_stations(&c), 1);
    EXPECT_NE(qlr_stas, nullptr);
    // Same seq again at the next poll: kept as it was, no restart.
    dev.stations = {std::vector<uint8_t>(m1, m1 + 6)};
    c.lt_interval_s = 640;
    set_time(120);
    EXPECT_EQ(poll_qlr_stations(&c), 1);
    EXPECT_EQ(qlr_stas->updated_s, 100u);
    EXPECT_EQ(c.lt_interval_s, 640u);
}

// The record image field by field, and the file: exactly 13276 bytes per
// record, LOCAL first; the restore reverses the stations and clears seq.
TEST_F(ScanSummary, RecordImageAndFile) {
    sta_record r{};
    const uint8_t mac[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
    memcpy(r.mac, mac, 6);
    r.seq = 9;
    r.updated_s = 0x01020304, r.updated_ns = 0x05060708;
    r.lt_anze[0] = 0x31, r.lt_anze[160] = 0x32, r.mt_anze[0] = 0x41, r.mt_anze[160] = 0x42;
    r.rx_usage = 0x1122, r.tx_usage = 0x3344, r.rx_capa = 0x55667788, r.tx_capa = 0x99aabbcc;
    r.rx_rssi = 0xdd, r.tx_rssi = 0xee;
    r.next = &r;
    std::vector<uint8_t> img(STA_RECORD_BYTES + 1, 0x5A);
    sta_record_encode(&r, img.data());
    const struct {
        int off;
        uint8_t v;
    } bytes[] = {{0, 0},       {32, 0},      {33, 0xa0},   {38, 0xf5},   {39, 9},
                 {40, 1},      {43, 4},      {44, 5},      {47, 8},      {48, 0x31},
                 {208, 0x32},  {209, 0x41},  {369, 0x42},  {370, 0},     {2945, 0},
                 {2946, 0x11}, {2947, 0x22}, {2948, 0x33}, {2949, 0x44}, {2950, 0},
                 {2952, 0x55}, {2955, 0x88}, {2956, 0x99}, {2959, 0xcc}, {2960, 0xdd},
                 {2961, 0xee}, {2962, 0},    {13271, 0},   {13272, 0},   {13275, 0},
                 {13276, 0x5A}};
    for (auto& b : bytes)
        EXPECT_EQ(img[b.off], b.v) << b.off;
    sta_record back;
    sta_record_decode(img.data(), &back);
    EXPECT_EQ(back.next, nullptr);
    EXPECT_EQ(back.tx_capa, r.tx_capa);
    EXPECT_EQ(back.updated_ns, r.updated_ns);
    EXPECT_EQ(0, memcmp(back.mt_anze, r.mt_anze, sizeof r.mt_anze));

    // LOCAL entry and two stations saved, then restored.
    const uint8_t s1[6] = {1, 1, 1, 1, 1, 1}, s2[6] = {2, 2, 2, 2, 2, 2}, zero[6] = {};
    for (const uint8_t* m : {zero, s1, s2}) {
        vph_spectral_summary s = summary(m, 5, 332, m[0]);
        update_sta_record(&s, m == zero ? &qlr_local : &qlr_stas);
    }
    ASSERT_EQ(qlr_stas->mac[0], 2);  // newest first
    save_qlr_stas(&c);
    EXPECT_EQ(qlr_local, nullptr);
    EXPECT_EQ(qlr_stas, nullptr);
    std::string file = vrtest::read_file(root_path("/tmp/qlr_stas"));
    ASSERT_EQ(file.size(), 3u * STA_RECORD_BYTES);
    EXPECT_EQ((uint8_t)file[33], 0);                         // LOCAL first
    EXPECT_EQ((uint8_t)file[STA_RECORD_BYTES + 33], 2);      // then list order
    EXPECT_EQ((uint8_t)file[2 * STA_RECORD_BYTES + 33], 1);
    EXPECT_EQ((uint8_t)file[STA_RECORD_BYTES + 39], 5);
    qlr_restore_stas();
    ASSERT_NE(qlr_local, nullptr);
    ASSERT_NE(qlr_stas, nullptr);
    EXPECT_EQ(qlr_stas->mac[0], 1);  // reversed
    EXPECT_EQ(qlr_stas->next->mac[0], 2);
    EXPECT_EQ(qlr_stas->seq, 0);
    EXPECT_EQ(qlr_stas->lt_anze[0], 1);
    // The next summary of a restored sender is accepted with its old seq.
    vph_spectral_summary s = summary(s1, 5, 332, 0x70);
    EXPECT_NE(update_sta_record(&s, &qlr_stas), nullptr);
    // A trailing partial record is ignored.
    qlr_free_records();
    vrtest::write_file(root_path("/tmp/qlr_stas"), file.substr(0, STA_RECORD_BYTES + 100));
    qlr_restore_stas();
    EXPECT_NE(qlr_local, nullptr);
    EXPECT_EQ(qlr_stas, nullptr);
}

// Whatever is planted at "/tmp/qlr_stas" is replaced at the save, never
// written through: a hard link to another file, a link, a FIFO (whose open
// for writing would wait for a reader). A FIFO is not read at the restore
// either (its open would wait for a writer).
TEST_F(ScanSummary, StationFileReplacedNeverWrittenThrough) {
    const std::string path = root_path("/tmp/qlr_stas"), victim = root_path("/victim_stas");
    const uint8_t zero[6] = {};
    for (auto& k : planted_files(path, victim)) {
        SCOPED_TRACE(k.name);
        vrtest::write_file(victim, "root-owned text");
        unlink(path.c_str());
        ASSERT_EQ(k.plant(), 0);
        EXPECT_TRUE(ends_in_child([] {
            qlr_restore_stas();
            return qlr_local == nullptr && qlr_stas == nullptr ? 0 : 1;
        }));
        vph_spectral_summary s = summary(zero, 5, 332, 0x21);
        update_sta_record(&s, &qlr_local);
        EXPECT_TRUE(ends_in_child([&] {
            save_qlr_stas(&c);
            return 0;
        }));
        qlr_free_records();
        EXPECT_EQ(vrtest::read_file(victim).substr(0, 20), "root-owned text");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(st.st_size, STA_RECORD_BYTES);
        EXPECT_EQ(st.st_nlink, 1u);
        // No temporary left beside it.
        std::string out;
        ASSERT_EQ(vrtest::run("ls -A " + root_path("/tmp") + " | grep -c qlr_stas", &out), 0);
        EXPECT_EQ(out, "1\n");
    }
}

}  // namespace
