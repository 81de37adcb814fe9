// Quillora channel table from the regulatory output, the radio settings
// from the two key=value files, and "/tmp/qlr_data" byte for byte as the
// pieces of its layout give it, checked by jq.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "scan_fixture.h"
#include "scan_qlr.h"
#include "scan_summary.h"
#include "vr_test.h"

using namespace spectest;

namespace {

std::string qline(int control, int mhz, int width, int power) {
    char b[128];
    snprintf(b, sizeof b, "%d %d 0 N %d %d.0 x\n", control, mhz, width, power);
    return b;
}

class ScanQlr : public ::testing::Test {
protected:
    void SetUp() override {
        install();
        mkdir(root_path("/tmp").c_str(), 0755);
        mkdir(root_path("/etc").c_str(), 0755);
        unlink(root_path("/tmp/qlr_data").c_str());
        unlink(root_path("/tmp/qlr_stas").c_str());
        qlr_free_records();
        qlr_record_created = 0;
    }
    int table(const std::string& text) {
        FILE* f = fmemopen((void*)text.data(), text.size(), "r");
        int ok = qlr_build_table(&c, f, &lt_min, &lt_max);
        fclose(f);
        return ok;
    }
    spectral_context& c = scand_ctx;
    int lt_min = 0, lt_max = 0;
};

TEST_F(ScanQlr, ChannelTableCases) {
    ASSERT_EQ(grid("11NAHT20", wide_5ghz(), 1, 5100, 5900), 159);
    // 5180 at 20 and 40 MHz: one record, classes 2 and 4, two identifiers;
    // The wide grid's points are labelled 5102.5 + 5 k MHz: 5170..5190 MHz
    // holds points 14 (5172.5) to 17 (5187.5), 5160..5200 points 12 to 19.
    ASSERT_EQ(table(qline(36, 5180, 20, 23) + qline(38, 5180, 40, 20) + qline(40, 5180, 20, 23) +
                    qline(1, 5200, 29, 10) + qline(1, 5220, 15, 10) + qline(1, 5000, 20, 10) +
                    "\n"),
              1);
    EXPECT_EQ(c.qlr_chan_count, 1);
    EXPECT_EQ(c.qlr_id_count, 2);
    const qlr_chan& r = qlr_chans[0];
    EXPECT_EQ(r.centre_mhz, 5180);
    EXPECT_EQ(r.class_mask, (1 << 2) | (1 << 4));
    EXPECT_EQ(r.first_lt[2], 14);
    EXPECT_EQ(r.last_lt[2], 17);
    EXPECT_EQ(r.first_lt[4], 12);
    EXPECT_EQ(r.last_lt[4], 19);
    EXPECT_EQ(r.max_power[2], 23);
    EXPECT_EQ(r.max_power[4], 20);
    EXPECT_EQ(r.chan_id[2], 0);
    EXPECT_EQ(r.chan_id[4], 1);
    EXPECT_EQ(r.control[2][0], 36);
    EXPECT_EQ(r.control[2][1], 40);
    EXPECT_EQ(r.control[4][0], 38);
    EXPECT_EQ(lt_min, r.first_lt[4]);
    EXPECT_EQ(lt_max, r.last_lt[4]);
    for (int w : {5, 10, 20, 30, 40, 50, 60, 80})
        EXPECT_GE(qlr_width_class(w), 0) << w;
    for (int w : {29, 59, 15, 160, 0})
        EXPECT_EQ(qlr_width_class(w), -1) << w;
}

// Each regulatory line that is not a channel is said in one whole line:
// its own line end dropped, control characters and zero bytes escaped (the
// last line of the output may have no line end).
TEST_F(ScanQlr, SkippedLinesAreSaidInOneWholeLineEach) {
    ASSERT_EQ(grid("11NAHT20", wide_5ghz(), 1, 5100, 5900), 159);
    const struct {
        std::string in, said;
        int chans = 1;
    } rows[] = {
        {std::string("before\0after\n", 13), "Skipping line: before\\x00after \n"},
        {"carriage\rreturn\r\n", "Skipping line: carriage\\x0dreturn\\x0d \n"},
        {"\x1b[2J\x1b[31mred\n", "Skipping line: \\x1b[2J\\x1b[31mred \n"},
        {"two\nlines\n", "Skipping line: two \nSkipping line: lines \n"},
        {"back\\slash and no line end", "Skipping line: back\\\\slash and no line end \n"},
        // A line longer than the buffer: one line saying so, nothing taken
        // from its rest; the next line is read as it stands.
        {std::string(300, 'x') + "\n",
         "Skipping line of 300 bytes, cut at 255: " + std::string(255, 'x') + " \n"},
        {std::string(255, 'z') + "44 5220 0 N 20 23.0 1 x\n" + qline(40, 5200, 20, 23),
         "Skipping line of 278 bytes, cut at 255: " + std::string(255, 'z') + " \n", 2},
        {std::string(9999, '\x9b') + "\n",
         "Skipping line of 9999 bytes, cut at 255: " + [] {
             std::string t;
             for (int i = 0; i < 255; i++)
                 t += "\\x9b";
             return t;
         }() + " \n"},
        {std::string(256, 'x'), "Skipping line of 256 bytes, cut at 255: " + std::string(255, 'x') + " \n"},
        {std::string(255, 'x') + "\n", "Skipping line: " + std::string(255, 'x') + " \n"},
        {"\n", ""},
    };
    for (const auto& r : rows) {
        const std::string text = qline(36, 5180, 20, 23) + r.in;
        fflush(stdout);
        testing::internal::CaptureStdout();
        const int ok = table(text);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, 1) << r.said;
        EXPECT_EQ(out, r.said);
        EXPECT_EQ(c.qlr_chan_count, r.chans) << r.said;
    }
}

// A grid with a gap (5180: points 5177.5 and 5182.5; 5300: 5297.5 and
// 5302.5): each channel on the points labelled within it; one with none
// in the gap gets QLR_NO_POINT and leaves the trace's range alone.
TEST_F(ScanQlr, ChannelsOnTheirPointsAcrossGaps) {
    ASSERT_EQ(grid("11NAHT20", rd_line(5180, 1) + rd_line(5300, 1), 1, 5100, 5900), 2);
    ASSERT_EQ(c.lt_count, 4);
    ASSERT_EQ(table(qline(36, 5180, 20, 23) + qline(48, 5240, 20, 23) + qline(60, 5300, 20, 23) +
                    qline(38, 5190, 40, 20) + qline(35, 5170, 5, 10)),
              1);
    const struct {
        int mhz, cls, first, last;
    } want[] = {
        {5180, 2, 0, 1}, {5240, 2, QLR_NO_POINT, QLR_NO_POINT}, {5300, 2, 2, 3},
        {5190, 4, 0, 1}, {5170, 0, QLR_NO_POINT, QLR_NO_POINT},
    };
    for (auto& w : want) {
        const qlr_chan* r = nullptr;
        for (int i = 0; i < c.qlr_chan_count; i++)
            if (qlr_chans[i].centre_mhz == w.mhz)
                r = &qlr_chans[i];
        ASSERT_TRUE(r) << w.mhz;
        EXPECT_EQ(r->first_lt[w.cls], w.first) << w.mhz;
        EXPECT_EQ(r->last_lt[w.cls], w.last) << w.mhz;
    }
    EXPECT_EQ(lt_min, 0);
    EXPECT_EQ(lt_max, 3);
}

TEST_F(ScanQlr, LimitsFailTheTable) {
    ASSERT_EQ(grid("11NAHT20", wide_5ghz(), 1, 5100, 5900), 159);
    std::string many;
    for (int f = 5101; f <= 5101 + 161; f++)
        many += qline(1, f, 20, 20);
    EXPECT_EQ(table(many), 0);  // 162 centre frequencies
    std::string ten;
    for (int i = 0; i < 10; i++)
        ten += qline(i + 1, 5180, 20, 20);
    EXPECT_EQ(table(ten), 0);  // 10 control entries
    EXPECT_EQ(table(ten.substr(0, ten.size() - qline(10, 5180, 20, 20).size())), 1);
    // Frequencies 1600 MHz or more above the band start are skipped.
    c.max_band = 7000;
    EXPECT_EQ(table(qline(1, 5100 + 1600, 20, 20)), 1);
    EXPECT_EQ(c.qlr_chan_count, 0);
    c.max_band = 5900;
}

// Keys are matched at the start of their line as the key=value format has
// them; a key written inside another key's value is text of that value.
TEST_F(ScanQlr, RadioSettingsFromKeyValueFiles) {
    struct {
        const char* name;
        std::string running, board;
        const char* expect[4];  // countrycode, devdomain, chanbw, regdomain_flags
    } cases[] = {
        {"both files, later lines win", "radio.1.countrycode=840\nradio.1.chanbw=20\nradio.2.chanbw=40\n",
         "radio.1.chanbw=40\nradio.1.devdomain=3\nradio.1.regdomain_flags=$(reboot); x\n",
         {"840", "3", "40", "$(reboot); x"}},
        {"key inside a later value", "radio.1.countrycode=840\nsystem.location=Rack 4:radio.1.countrycode=36\n",
         "", {"840", "", "", ""}},
        {"key inside an earlier value", "system.location=Rack 4:radio.1.countrycode=36\nradio.1.countrycode=840\n",
         "", {"840", "", "", ""}},
        {"key behind a prefix", "x:radio.1.devdomain=1\nradio.1.chanbw.x=80\n", "", {"", "", "", ""}},
        {"comment line", "#radio.1.chanbw=80\nradio.1.chanbw=20\r\n", "", {"", "", "20", ""}},
        {"key after the buffer's length of a long value",
         "system.location=" + std::string(495, 'x') + "radio.1.countrycode=36\nradio.1.chanbw=20\n", "",
         {"", "", "20", ""}},
        {"zero byte in a value, key on the next line",
         std::string("system.location=a\0b\nradio.1.chanbw=20\n", 38), "", {"", "", "20", ""}},
        {"blanks around the key, = in the value", " radio.1.regdomain_flags\t=a=b:c\n", "",
         {"", "", "", "a=b:c"}},
    };
    vrtest::TempDir d;
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        vrtest::write_file(d.file("running.cfg"), k.running);
        vrtest::write_file(d.file("board.info"), k.board);
        char v[4][64];
        qlr_read_radio_settings(d.file("running.cfg").c_str(), d.file("board.info").c_str(), v);
        for (int i = 0; i < 4; i++)
            EXPECT_STREQ(v[i], k.expect[i]) << i;
    }
    char v[4][64];
    qlr_read_radio_settings(nullptr, d.file("missing").c_str(), v);
    EXPECT_STREQ(v[0], "");
    // A FIFO in place of running.cfg is not opened for reading (that would
    // wait for a writer); board.info is still read.
    vrtest::write_file(d.file("board.info"), "radio.1.devdomain=3\n");
    unlink(d.file("running.cfg").c_str());
    ASSERT_EQ(mkfifo(d.file("running.cfg").c_str(), 0644), 0);
    EXPECT_TRUE(ends_in_child([&] {
        char w[4][64];
        qlr_read_radio_settings(d.file("running.cfg").c_str(), d.file("board.info").c_str(), w);
        return !strcmp(w[1], "3") && !w[0][0] ? 0 : 1;
    }));
}

// A settings line longer than the reader's buffer, or a value longer than
// a setting holds, is said in one line (the file's path escaped) and not
// taken; an earlier value of the key stays.
TEST_F(ScanQlr, RadioSettingsTooLongAreSaidAndNotTaken) {
    vrtest::TempDir d;
    const std::string odd = d.file("a\rb\x1b[2Jc\x9b" "1m\nd");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    const std::string file = odd + "/running.cfg";
    const std::string shown = d.file("a\\x0db\\x1b[2Jc\\x9b1m\\x0ad") + "/running.cfg";
    const std::string cc = "radio.1.countrycode=";
    const struct {
        std::string running, said;
        std::string expect[4];
    } rows[] = {
        {cc + std::string(600, '8') + "\nradio.1.chanbw=20\n",
         "Skipping line of 620 bytes in " + shown + ", cut at 511: " + cc + std::string(491, '8') + " \n",
         {"", "", "20", ""}},
        {cc + std::string(491, '8') + "\n", "Skipping radio.1.countrycode of 491 bytes in " + shown + ": at most 63 taken\n",
         {"", "", "", ""}},
        {"radio.1.chanbw=20\nradio.1.chanbw=" + std::string(64, '4') + "\n",
         "Skipping radio.1.chanbw of 64 bytes in " + shown + ": at most 63 taken\n", {"", "", "20", ""}},
        {cc + std::string(63, '8') + "\n", "", {std::string(63, '8'), "", "", ""}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.said);
        vrtest::write_file(file, r.running);
        char v[4][64];
        fflush(stdout);
        testing::internal::CaptureStdout();
        qlr_read_radio_settings(file.c_str(), nullptr, v);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.said);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(v[i], r.expect[i]) << i;
    }
}

// The data file: channel part once, LOCAL entry and stations after it;
// the whole file byte for byte and valid JSON.
TEST_F(ScanQlr, DataFileBytes) {
    ASSERT_EQ(grid("11NAHT20", rd_line(5180, 1), 1, 5100, 5900), 1);
    ASSERT_EQ(table(qline(36, 5180, 20, 23) + qline(38, 5190, 40, 20) + qline(37, 5185, 5, 7)), 1);
    c.qlr_freq_count = c.lt_count;
    c.qlr_freq_index = 0;
    c.qlr_data_offset = -1;
    write_qlr_data_file(&c);
    const std::string chan =
        "{\n\"chan_info\" : { \n\n \"number\" : 3,\n\"center_freq\" : [ 5180,5190,0],\n"
        "\"bw\" : [ 20,40,0],\n\"max_pow\" : [ 23,20,0]},\n\"freq_info\" : { \n\n \"number\" : 2,\n"
        "\"center_freq\" : [ 51775000,51825000]\n} \n";
    std::string path = root_path("/tmp/qlr_data");
    EXPECT_EQ(vrtest::read_file(path), chan + ",\n\"local_spect_data\" : { \n}\n,\n"
                                              "\"sta_spect_data\" : [\n]\n\n}\n");
    EXPECT_EQ(vrtest::run("jq -e . " + path + " >/dev/null"), 0);

    // A LOCAL entry and two stations, one of them aged out.
    set_time(9000);
    sta_record* local = (sta_record*)calloc(1, sizeof(sta_record));
    local->updated_s = 8990;
    local->lt_anze[0] = 12, local->lt_anze[1] = 255;
    qlr_local = local;
    sta_record* a = (sta_record*)calloc(1, sizeof(sta_record));
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe};
    memcpy(a->mac, mac, 6);
    a->updated_s = 8000, a->rx_usage = 7, a->tx_usage = 8, a->rx_rssi = 43, a->tx_rssi = 41;
    a->rx_capa = 150000, a->tx_capa = 90000, a->lt_anze[0] = 1, a->lt_anze[1] = 2;
    sta_record* old = (sta_record*)calloc(1, sizeof(sta_record));
    old->updated_s = 9000 - 7201;
    old->mac[0] = 1;
    a->next = old;
    qlr_stas = a;
    write_qlr_data_file(&c);
    EXPECT_EQ(vrtest::read_file(path),
              chan + ",\n\"local_spect_data\" : { \n\"age\" : 8990,\n\"anze_per_mhz\" : [12,255]\n"
                     "}\n,\n\"sta_spect_data\" : [\n{\"age\" : 8000,\n\"mac_addr\" : "
                     "\"001a2b3c4dfe\",\n\"rx_usage\" : 7, \n\"tx_usage\" : 8, \n\"rx_rssi\" : 43, "
                     "\n\"tx_rssi\" : 41, \n\"rx_capa\" : 150000, \n\"tx_capa\" : 90000, \n"
                     "\"anze_per_mhz\" : [1,2]\n}]\n\n}\n");
    EXPECT_EQ(vrtest::run("jq -e '.sta_spect_data[0].mac_addr == \"001a2b3c4dfe\"' " + path +
                          " >/dev/null"),
              0);
    EXPECT_EQ(a->next, nullptr);  // the aged record was removed
    // Removed meanwhile: the channel part is written again.
    unlink(path.c_str());
    write_qlr_data_file(&c);
    EXPECT_EQ(vrtest::read_file(path).substr(0, chan.size()), chan);
    EXPECT_EQ(vrtest::run("jq -e . " + path + " >/dev/null"), 0);
    qlr_free_records();
}

// qlr_init with regdomain first on PATH: its arguments are the values of
// the files, one argument each, never shell text.
TEST_F(ScanQlr, InitRunsRegdomainWithArguments) {
    ASSERT_EQ(grid("11NAHT20", wide_5ghz(), 1, 5100, 5900), 159);
    vrtest::TempDir d;
    vrtest::write_file(d.file("regdomain"),
                       "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$(dirname $0)/args\"\n"
                       "echo '36 5180 0 N 20 23.0 x'\necho 'bad line'\necho\n");
    ASSERT_EQ(vrtest::run("chmod +x " + d.file("regdomain")), 0);
    vrtest::write_file(root_path("/tmp/running.cfg"),
                       "radio.1.countrycode=840\nradio.1.regdomain_flags=a b;touch x\n");
    vrtest::write_file(root_path("/etc/board.info"), "radio.1.devdomain=3\nradio.1.chanbw=20\n");
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (d.path() + ":" + old).c_str(), 1);
    dev.status.link_kind = 3;
    c.lt_interval_s = 10;
    EXPECT_EQ(qlr_init(&c), 1);
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(vrtest::read_file(d.file("args")), "[840]\n[-D]\n[3]\n[-b]\n[20]\n[-f]\n[a b;touch x]\n");
    EXPECT_EQ(c.qlr_chan_count, 1);
    EXPECT_EQ(c.qlr_is_ap, 1);
    EXPECT_EQ(c.qlr_interval_s, 10);
    EXPECT_EQ(c.qlr_data_offset, -1);
    EXPECT_EQ(c.qlr_freq_count, c.lt_count);
    EXPECT_EQ(c.local_summary.length, 332);
    EXPECT_EQ(c.local_summary.width_class, 10);
    EXPECT_EQ(c.recv_summary.width_class, 10);
    // A failing status read fails the initialisation.
    dev.status_ok = 0;
    setenv("PATH", (d.path() + ":" + old).c_str(), 1);
    EXPECT_EQ(qlr_init(&c), 0);
    setenv("PATH", old.c_str(), 1);
}

// Whatever is planted at "/tmp/qlr_data" is replaced, never written
// through: a hard link to "running.cfg", a link to it, a FIFO.
TEST_F(ScanQlr, DataFileReplacedNeverWrittenThrough) {
    ASSERT_EQ(grid("11NAHT20", rd_line(5180, 1), 1, 5100, 5900), 1);
    ASSERT_EQ(table(qline(36, 5180, 20, 23)), 1);
    c.qlr_freq_count = c.lt_count;
    c.qlr_freq_index = 0;
    const std::string path = root_path("/tmp/qlr_data"), victim = root_path("/tmp/running.cfg");
    for (auto& k : planted_files(path, victim)) {
        SCOPED_TRACE(k.name);
        vrtest::write_file(victim, "radio.1.countrycode=840\n");
        unlink(path.c_str());
        ASSERT_EQ(k.plant(), 0);
        for (long offset : {-1L, 10L}) {  // first write of the run, and a later one
            c.qlr_data_offset = offset;
            EXPECT_TRUE(ends_in_child([&] {
                write_qlr_data_file(&c);
                return 0;
            }));
        }
        EXPECT_EQ(vrtest::read_file(victim).substr(0, 40), "radio.1.countrycode=840\n");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));  // jq would wait on a FIFO
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(vrtest::run("jq -e '.chan_info.number == 1' " + path + " >/dev/null"), 0);
        std::string out;
        ASSERT_EQ(vrtest::run("ls -A " + root_path("/tmp") + " | grep -c qlr_data", &out), 0);
        EXPECT_EQ(out, "1\n");
    }
}

}  // namespace
