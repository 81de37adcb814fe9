// Chip reset, detection and boot against the chip stand-in on a
// pseudo-terminal; modem lines through the recording line control.
#include "boot_fixture.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

#include "frm_serial.h"

namespace {

// Chip id that cfg_block appends to its eight pattern bytes, lowest byte first, so the file holds
// 55 0E 71 C2. The CV2710 images that the tests expect to be sent carry it.
const uint32_t kEs5 = 0xC2710E55u;

struct SimGuard {
    CHIPSIM *sim;
    explicit SimGuard(const CHIPSIM_CONFIG &cfg) : sim(chipsim_start(&cfg)) { boot_sim() = sim; }
    ~SimGuard()
    {
        boot_sim() = nullptr;
        chipsim_stop(sim);
    }
};

// Compares the whole event text, so "cmd US 460800" is not met by an event that merely starts with
// it.
bool has_event(CHIPSIM *sim, const std::string &e)
{
    for (auto &x : chipsim_events(sim))
        if (x == e) return true;
    return false;
}

class ChipBoot : public BootTest {};

// Error lines of the application log (mirrored to the trace after their
// time stamp "dd/mm/yy hh:mm:ss: ").
int logged_errors()
{
    // The boot's traces arrive through Traces::sink, which takes the same mutex before it appends.
    std::lock_guard<std::mutex> l(Traces::mutex());
    int n = 0;
    // The stamp "dd/mm/yy hh:mm:ss" is 17 characters long, so ": ERROR: " must stand at offset 17.
    // The size test keeps compare() inside the string, as it throws for a start past the end, and
    // the leading digit leaves out traces without a stamp.
    for (auto &t : Traces::lines())
        if (t.size() > 19 && isdigit((unsigned char)t[0]) && t.compare(17, 9, ": ERROR: ") == 0) n++;
    return n;
}

// The stream the chip must receive: the file up to the end record's words
// with each block's words changed, then the checksum of what was sent.
std::string expected_stream(const std::string &file, const uint16_t words[4])
{
    // The last two bytes of the file are its own checksum, which no longer fits once words change;
    // it is dropped here and computed anew below.
    std::string out = file.substr(0, file.size() - 2);
    size_t at = 0;
    // Only the eight pattern bytes are searched for; the chip id that follows them in the block
    // stays as it is.
    std::string pat = cfg_block(0).substr(0, 8);
    while ((at = out.find(pat, at)) != std::string::npos) {
        for (int k = 0; k < 4; k++) {
            // Each word goes out low byte first: 0xABBA becomes BA AB, the bytes already there,
            // while 0xDEAC puts AC DE in place of AD DE.
            out[at + 2 * k] = (char)(words[k] & 0xFF);
            out[at + 2 * k + 1] = (char)(words[k] >> 8);
        }
        // Steps over the block just handled. With the words 0xABBA, 0xDEAD, 0xBEEF and 0x0CAB the
        // bytes equal the pattern again, and a search from the same place would never end.
        at += 8;
    }
    // Summed from offset 2, which leaves out the leading "ud", and appended high byte first as
    // image() does.
    uint16_t ck = ref_checksum(out, 2, out.size());
    out += (char)(ck >> 8);
    out += (char)(ck & 0xFF);
    return out;
}

// Full CV2710 boot with settings that change the image: the test follows the line from the command
// exchange through the speed change to the descriptor left open in hGpsPort and l_hUART1 for the
// engine.
TEST_F(ChipBoot, Cv2710BootsAtBootSpeedAndLendsTheLine)
{
    SimGuard g(CHIPSIM_CONFIG{2710, 0, nullptr, 0, 0});
    ASSERT_NE(g.sim, nullptr);
    // The block stands between other bytes of a D record and after a T record, so the boot has to
    // find it inside the data and not at a fixed place.
    std::string img = image(rec('T', "code") + rec('D', "pre" + cfg_block(kEs5) + "post") + end_rec());
    // Bytes after the checksum must not reach the chip: the stream expected below is built from
    // img alone.
    write_file(dir.file("Kavex.img"), img + "junk after the checksum");
    set("Kavex:ReceiverComPortName", chipsim_path(g.sim));
    set("Kavex:ChipID", "2710");
    set("Kavex:ReceiverComPortBootSpeed", "460800");
    set("Kavex:EraseNvRamOnce", "1");
    set("Kavex:KavexMode", "QLIM1");
    FastClock clock;
    ASSERT_EQ(KSF_SysBootGps(), 0) << Traces::all();
    EXPECT_GT(g_KSF_SysG.hGpsPort, 0);
    EXPECT_EQ(l_hUART1, g_KSF_SysG.hGpsPort);
    ASSERT_TRUE(has_event(g.sim, "cmd UV"));
    EXPECT_TRUE(has_event(g.sim, "cmd US 460800"));
    EXPECT_TRUE(has_event(g.sim, "speed 460800"));
    EXPECT_TRUE(chipsim_booted(g.sim));
    // QLIM1 turns the second word from 0xDEAD into 0xDEAC, and erasing the NVRAM once turns the
    // fourth from 0x0CAB into 0x0CAA. The first and third equal the bytes in the file.
    const uint16_t words[4] = {0xABBA, 0xDEAC, 0xBEEF, 0x0CAA};
    EXPECT_EQ(chipsim_image(g.sim), expected_stream(img, words));
    // Asks the terminal itself for its speed, not the daemon's record: the lent line is still at
    // the boot speed when the boot returns.
    std::string out;
    ASSERT_EQ(run(std::string("stty -F ") + chipsim_path(g.sim) + " speed", &out), 0);
    EXPECT_EQ(out, "460800\n");
    EXPECT_EQ(Traces::count("INFO: CV271x found"), 1);
    EXPECT_EQ(Traces::count("INFO: downloading Kavex GML firmware(CV2710)"), 1);
}

// The engine never takes the line lent by a boot (its start failed): the
// next boot closes it, whether that boot lends a new line or is refused.
TEST_F(ChipBoot, UnclaimedLentLineIsClosedByTheNextBoot)
{
    SimGuard g(CHIPSIM_CONFIG{2710, 0, nullptr, 0, 0});
    ASSERT_NE(g.sim, nullptr);
    write_file(dir.file("Kavex.img"), image(rec('D', cfg_block(kEs5)) + end_rec()));
    set("Kavex:ReceiverComPortName", chipsim_path(g.sim));
    set("Kavex:ChipID", "2710");
    FastClock clock;
    int base = open_fd_count();
    ASSERT_EQ(KSF_SysBootGps(), 0) << Traces::all();
    EXPECT_EQ(open_fd_count(), base + 1);
    // The line of the first boot is left open on purpose. Had the second boot not closed it, the
    // count would be base + 2.
    ASSERT_EQ(KSF_SysBootGps(), 0) << Traces::all();
    EXPECT_EQ(open_fd_count(), base + 1);
    EXPECT_EQ(l_hUART1, g_KSF_SysG.hGpsPort);
    // An empty value marks the row that gets a name of 40 characters instead, more than the 31
    // that fit in szGpsPort; a filled one is taken as a file name in the test's directory.
    struct {
        const char *name, *key, *value;
    } refusals[] = {
        {"image missing", "Kavex:GmlImagePath", "missing.img"},
        {"no line name", "Kavex:ReceiverComPortName", ""},
    };
    for (auto &r : refusals) {
        // Each row starts with a boot that succeeds, so there is a lent line for the refused boot
        // to close.
        ASSERT_EQ(KSF_SysBootGps(), 0) << r.name << Traces::all();
        set(r.key, r.value[0] ? dir.file(r.value) : std::string(40, 'x'));
        EXPECT_EQ(KSF_SysBootGps(), -1) << r.name;
        EXPECT_EQ(open_fd_count(), base) << r.name;
        // Both 0 and -1 count as no line here; SetUp itself uses -1.
        EXPECT_LE(l_hUART1, 0) << r.name;
        EXPECT_EQ(g_KSF_SysG.hGpsPort, 0) << r.name;
        set("Kavex:ReceiverComPortName", chipsim_path(g.sim));
        set("Kavex:GmlImagePath", dir.file("Kavex.img"));
    }
}

// Boots once per row and compares the whole stream, so a change to a byte outside the four words
// would show as well as a wrong word.
TEST_F(ChipBoot, Cv2710WordChangesTable)
{
    // The plan sets the second word: 0xDEAC for QLIM1, 0xDEAD for AUTO and GSM26. The fourth
    // follows the three switches: erasing gives 0x0CAA where the same LNA and Fref settings
    // without it give 0x0CAB, and LNA off together with Fref on gives 0x0CAD.
    struct {
        const char *mode, *erase, *lna, *fref;
        uint16_t second, fourth;
    } cases[] = {
        {"AUTO", "1", "1", "0", 0xDEAD, 0x0CAA},
        {"rfm_qlim1", "0", "0", "1", 0xDEAC, 0x0CAD},
        {"GSM26", "0", "1", "0", 0xDEAD, 0x0CAB},
    };
    std::string img = image(rec('D', cfg_block(kEs5)) + end_rec());
    write_file(dir.file("Kavex.img"), img);
    set("Kavex:ChipID", "2710");
    FastClock clock;
    for (auto &c : cases) {
        SimGuard g(CHIPSIM_CONFIG{2710, 0, nullptr, 0, 0});
        set("Kavex:ReceiverComPortName", chipsim_path(g.sim));
        set("Kavex:KavexMode", c.mode);
        set("Kavex:EraseNvRamOnce", c.erase);
        set("Kavex:InternalLNAEnable", c.lna);
        set("Kavex:FrefOutEnable", c.fref);
        ASSERT_EQ(KSF_SysBootGps(), 0) << c.mode << Traces::all();
        const uint16_t words[4] = {0xABBA, c.second, 0xBEEF, c.fourth};
        EXPECT_EQ(chipsim_image(g.sim), expected_stream(img, words)) << c.mode;
        close_lent_line();
    }
}

// The frequency plan as the boot reads it, by both of its readers (the
// detection's plan and the image's configuration word): each word of the
// key in either case gives its plan without a line; any other text is
// refused with one line per boot and the boot goes on in the AUTO plan.
TEST_F(ChipBoot, PlanWordsAndOneLineForAnyOtherText)
{
    struct {
        const char *mode;
        int chip, simGsm26;
        uint16_t second;          // CV2710: the configuration word the plan changes
        const char *detectSpeed;  // CV2700: the speed its loader programs go at
        bool refused;
    } cases[] = {
        {"AUTO", 2710, 0, 0xDEAD, nullptr, false},
        {"auto", 2710, 0, 0xDEAD, nullptr, false},
        {"QLIM1", 2710, 0, 0xDEAC, nullptr, false},
        {"qLim1", 2710, 0, 0xDEAC, nullptr, false},
        {"RFM_QLIM1", 2710, 0, 0xDEAC, nullptr, false},
        {"rfm_qlim1", 2710, 0, 0xDEAC, nullptr, false},
        {"GSM26", 2710, 0, 0xDEAD, nullptr, false},
        {"GSM-26", 2710, 0, 0xDEAD, nullptr, true},
        {"", 2710, 0, 0xDEAD, nullptr, true},
        {"QLIM 1", 2710, 0, 0xDEAD, nullptr, true},
        {"QLIM1x", 2710, 0, 0xDEAD, nullptr, true},
        {"RFM_GSM26", 2710, 0, 0xDEAD, nullptr, true},
        {"gsm26", 2700, 1, 0, "speed 19200", false},
        {"GSM26", 2700, 1, 0, "speed 19200", false},
        {"AUTO", 2700, 0, 0, "speed 9600", false},
        {"GSM-26", 2700, 0, 0, "speed 9600", true},
        {"GSM 26", 2700, 0, 0, "speed 9600", true},
    };
    std::string img = image(rec('D', cfg_block(kEs5)) + end_rec());
    std::string raw(64, '\x11');
    set("Kavex:EraseNvRamOnce", "0");
    set("Kavex:InternalLNAEnable", "1");
    set("Kavex:FrefOutEnable", "0");
    FastClock clock;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " on the CV" + std::to_string(c.chip));
        write_file(dir.file("Kavex.img"), c.chip == 2710 ? img : raw);
        SimGuard g(CHIPSIM_CONFIG{c.chip, c.simGsm26, nullptr, 0, 0});
        set("Kavex:ChipID", std::to_string(c.chip));
        set("Kavex:ReceiverComPortName", chipsim_path(g.sim));
        set("Kavex:KavexMode", c.mode);
        // The counts below are per boot, so the lines of the row before have to go first.
        Traces::lines().clear();
        ASSERT_EQ(KSF_SysBootGps(), 0) << Traces::all();
        std::string line = std::string("WARNING: Kavex:KavexMode=") + c.mode + " refused (AUTO, QLIM1 or GSM26): AUTO used\n";
        // Counts every line that names the key, whatever else it says, so a second warning from
        // the other reader of the plan would make it 2.
        EXPECT_EQ(Traces::count("Kavex:KavexMode"), c.refused ? 1 : 0) << Traces::all();
        if (c.refused) {
            EXPECT_EQ(Traces::count(line), 1) << Traces::all();
        }
        if (c.chip == 2710) {
            // The fourth word is the same in every row, because the erase, LNA and Fref settings
            // are fixed above; only the plan can change the stream.
            const uint16_t words[4] = {0xABBA, c.second, 0xBEEF, 0x0CAB};
            EXPECT_EQ(chipsim_image(g.sim), expected_stream(img, words));
        } else {
            std::string speed;
            // Keeps the last speed seen before the first loader program. Detection may have tried
            // others earlier, but this is the one at which the chip was found.
            for (auto &e : chipsim_events(g.sim)) {
                if (e.compare(0, 4, "lod ") == 0) break;
                if (e.compare(0, 6, "speed ") == 0) speed = e;
            }
            EXPECT_EQ(speed, c.detectSpeed);
            EXPECT_EQ(chipsim_image(g.sim), raw);
        }
        close_lent_line();
    }
}

// Every reason for refusal must lead to the same single error line and leave the chip without one
// byte of the image: the file is judged before sending starts.
TEST_F(ChipBoot, Cv2710RefusedImagesSendNothing)
{
    struct {
        const char *name;
        std::string bytes;
        const char *version;
    } cases[] = {
        {"truncated", ("udqLIM" + rec('D', cfg_block(kEs5)) + rec('T', "abcdef")).substr(0, 30), nullptr},
        {"bad checksum", image(rec('D', cfg_block(kEs5)) + end_rec(), 0x1234), nullptr},
        {"version not accepted", image(rec('D', cfg_block(kEs5)) + end_rec()), "0 0a050600 00202041\r"},
        {"no block", image(rec('T', "x") + end_rec()), nullptr},
    };
    set("Kavex:ChipID", "2710");
    FastClock clock;
    for (auto &c : cases) {
        SimGuard g(CHIPSIM_CONFIG{2710, 0, c.version, 0, 0});
        write_file(dir.file("Kavex.img"), c.bytes);
        set("Kavex:ReceiverComPortName", chipsim_path(g.sim));
        Traces::lines().clear();
        EXPECT_EQ(KSF_SysBootGps(), -1) << c.name;
        EXPECT_EQ(g_KSF_SysG.hGpsPort, 0) << c.name;
        // Checked on the chip's side, where a partly sent image would show too.
        EXPECT_EQ(chipsim_image(g.sim), "") << c.name;
        EXPECT_EQ(Traces::count("ERROR: Image file is not correct format for this chip"), 1)
            << c.name;
    }
}

TEST_F(ChipBoot, Cv2710ErrorReplyAfterImage)
{
    SimGuard g(CHIPSIM_CONFIG{2710, 0, nullptr, '3', 0});
    write_file(dir.file("Kavex.img"), image(rec('D', cfg_block(kEs5)) + end_rec()));
    set("Kavex:ReceiverComPortName", chipsim_path(g.sim));
    set("Kavex:ChipID", "2710");
    FastClock clock;
    EXPECT_EQ(KSF_SysBootGps(), -1);
    EXPECT_EQ(Traces::count("ERROR: CV271x image file download failed (retval=3)"), 1);
    EXPECT_EQ(g_KSF_SysG.hGpsPort, 0);
}

// Follows the older chip's boot: loader programs as text at the detection speed, a switch to the
// boot speed, the boot loader, then the raw file. The programs are compared with the texts that
// the KSF_SysLod functions return.
TEST_F(ChipBoot, Cv2700LoadersThenRawImage)
{
    // Three programs go out when the NVRAM is to be erased, two otherwise, as the eraser is left
    // out. The row with 57600 expects the switcher words of 115200, because the switcher has no
    // text of its own for that speed.
    struct {
        int gsm26;
        const char *erase;
        uint32_t bootSpeed;
        const char *switcherWords;   // first two words of the 21-word records
        int programs;
    } cases[] = {
        {0, "1", 115200, "01150000", 3},
        {0, "0", 460800, "04600000", 2},
        {1, "1", 57600, "01150026", 3},
    };
    std::string raw(10000, '\0');
    // Since 7 is odd, the bytes repeat only after 256, so a lost or doubled byte shifts the rest
    // and shows in the comparison.
    for (size_t i = 0; i < raw.size(); i++) raw[i] = (char)(i * 7);
    write_file(dir.file("Kavex.img"), raw);
    set("Kavex:ChipID", "2700");
    FastClock clock;
    for (auto &c : cases) {
        SimGuard g(CHIPSIM_CONFIG{2700, c.gsm26, nullptr, 0, 0});
        set("Kavex:ReceiverComPortName", chipsim_path(g.sim));
        set("Kavex:KavexMode", c.gsm26 ? "gsm26" : "AUTO");
        set("Kavex:EraseNvRamOnce", c.erase);
        set("Kavex:ReceiverComPortBootSpeed", std::to_string(c.bootSpeed));
        Traces::lines().clear();
        ASSERT_EQ(KSF_SysBootGps(), 0) << Traces::all();
        std::vector<std::string> lods = chipsim_lods(g.sim);
        // Stops the test on a wrong count, because the index k below goes up to programs - 1
        // without a check.
        ASSERT_EQ((int)lods.size(), c.programs);
        size_t k = 0;
        if (c.programs == 3) {
            EXPECT_EQ(lods[k++], KSF_SysLodEraser());
        }
        EXPECT_EQ(lods[k], KSF_SysLodSpeedSwitcher(c.bootSpeed, c.gsm26));
        // Looks at the start of the 21-word X record at 00008400, whose first two words tell speed
        // and plan: 460800 in the normal plan reads 04600000.
        EXPECT_NE(lods[k++].find(std::string("_D X 00008400\n") + c.switcherWords), std::string::npos);
        EXPECT_EQ(lods[k], KSF_SysLodBootLoader());
        EXPECT_EQ(chipsim_image(g.sim), raw);
        // The programs go at the detection speed, the loader at the boot speed.
        std::vector<std::string> ev = chipsim_events(g.sim);
        // Only speed changes and programs are kept, joined in order, so one search proves the
        // sequence whatever other events lie between them.
        std::string order;
        for (auto &e : ev)
            if (e.compare(0, 6, "speed ") == 0 || e.compare(0, 4, "lod ") == 0) order += e + ";";
        std::string detect = c.gsm26 ? "speed 19200;" : "speed 9600;";
        // A "lod" event carries the start address from the program's last line: 00000400 for
        // eraser and switcher, 00004F20 for the boot loader. Without the eraser at 460800 the text
        // sought is "speed 9600;lod 00000400;speed 460800;lod 00004F20;".
        std::string expect = (c.programs == 3 ? "lod 00000400;" : "") + std::string("lod 00000400;") +
                             "speed " + std::to_string(c.bootSpeed) + ";lod 00004F20;";
        EXPECT_NE(order.find(detect + expect), std::string::npos) << order;
        EXPECT_EQ(Traces::count("INFO: Download complete of speed switcher, 384 bytes"), 1);
        EXPECT_EQ(Traces::count("INFO: Download complete of boot loader, 1834 bytes"), 1);
        // 1 with the eraser among three programs, 0 when there are two.
        EXPECT_EQ(Traces::count("INFO: Download complete of NVRAM eraser, 100 bytes"), c.programs - 2);
        // For 10000 bytes these figures fit progress in steps of 4096: 4096 is 40.96 percent and
        // 8192 is 81.92, both cut to whole numbers. Another file size or step changes them.
        EXPECT_EQ(Traces::count(" 40%"), 1);
        EXPECT_EQ(Traces::count(" 81%"), 1);
        EXPECT_EQ(Traces::count(" 100%\n"), 1);
        EXPECT_EQ(Traces::count("INFO: download completed successfully"), 1);
        close_lent_line();
    }
}

// Checks the texts without a chip: a small parser splits each into records, and the record
// addresses, word counts and total lengths are then compared.
TEST(LoaderTexts, FormOfThePrograms)
{
    struct Rec {
        char kind;
        std::string addr;
        size_t words;
    };
    // Splits a text into "_D X" or "_D Y" records, each an address line followed by hex words, up
    // to the "_E" line with the start address. Records are appended, so the caller clears the
    // vector before the next text.
    auto parse = [](const std::string &t, std::vector<Rec> &out, std::string &start) {
        size_t at = 0;
        while (at < t.size()) {
            if (t.compare(at, 5, "_D X ") == 0 || t.compare(at, 5, "_D Y ") == 0) {
                char k = t[at + 3];
                // X addresses have eight digits and Y addresses four, which also decides where the
                // line break is expected.
                size_t len = k == 'X' ? 8 : 4;
                std::string addr = t.substr(at + 5, len);
                EXPECT_EQ(t[at + 5 + len], '\n');
                at += 6 + len;
                size_t d = at;
                while (at < t.size() && isxdigit((unsigned char)t[at])) {
                    EXPECT_FALSE(islower((unsigned char)t[at]));
                    at++;
                }
                // Four hex digits make one word.
                EXPECT_EQ((at - d) % 4, 0u);
                out.push_back({k, addr, (at - d) / 4});
                // The line break after the data is optional. The eraser has none: 14 + 32 + 10 +
                // 32 + 12 gives its 100 characters. The switcher has one after each of its 12
                // records, which brings 372 to 384.
                if (at < t.size() && t[at] == '\n') at++;
            } else if (t.compare(at, 3, "_E ") == 0) {
                start = t.substr(at + 3, 8);
                // "_E ", eight digits and a line break are 12 characters, and nothing may follow
                // them.
                EXPECT_EQ(at + 12, t.size());
                EXPECT_EQ(t.back(), '\n');
                return;
            } else {
                // Returns after the failure, since the position would not move on and the loop
                // would never end.
                ADD_FAILURE() << "bad text at " << at;
                return;
            }
        }
    };
    std::vector<Rec> r;
    std::string start;
    parse(KSF_SysLodEraser(), r, start);
    EXPECT_EQ(strlen(KSF_SysLodEraser()), 100u);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kind, 'X'); EXPECT_EQ(r[0].addr, "00008400"); EXPECT_EQ(r[0].words, 8u);
    EXPECT_EQ(r[1].kind, 'Y'); EXPECT_EQ(r[1].addr, "8400"); EXPECT_EQ(r[1].words, 8u);
    EXPECT_EQ(start, "00000400");
    const uint32_t speeds[4] = {115200, 230400, 460800, 921600};
    // Holds copies of the texts, so the 8 expected from four speeds in two plans differ in content
    // and not just in address.
    std::set<std::string> distinct;
    for (int plan = 0; plan < 2; plan++)
        for (uint32_t s : speeds) {
            const char *t = KSF_SysLodSpeedSwitcher(s, plan);
            distinct.insert(t);
            EXPECT_EQ(strlen(t), 384u);
            r.clear();
            parse(t, r, start);
            // Seven one-word X records, three Y records and the two of 21 words at 8400.
            ASSERT_EQ(r.size(), 12u);
            const char *xs[7] = {"00000000", "00002000", "00004000", "00006000", "00008000", "00009000", "0000A000"};
            const char *ys[3] = {"0000", "2000", "3000"};
            for (int i = 0; i < 7; i++) { EXPECT_EQ(r[i].addr, xs[i]); EXPECT_EQ(r[i].words, 1u); }
            for (int i = 0; i < 3; i++) { EXPECT_EQ(r[7 + i].addr, ys[i]); EXPECT_EQ(r[7 + i].kind, 'Y'); }
            EXPECT_EQ(r[10].addr, "00008400"); EXPECT_EQ(r[10].words, 21u);
            EXPECT_EQ(r[11].addr, "8400"); EXPECT_EQ(r[11].words, 21u);
            EXPECT_EQ(start, "00000400");
        }
    EXPECT_EQ(distinct.size(), 8u);
    // A speed outside the four gets the text for 115200.
    EXPECT_STREQ(KSF_SysLodSpeedSwitcher(57600, 0), KSF_SysLodSpeedSwitcher(115200, 0));
    r.clear();
    parse(KSF_SysLodBootLoader(), r, start);
    EXPECT_EQ(strlen(KSF_SysLodBootLoader()), 1834u);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].addr, "00005F20"); EXPECT_EQ(r[0].words, 224u);
    EXPECT_EQ(r[1].addr, "00007F20"); EXPECT_EQ(r[1].words, 224u);
    EXPECT_EQ(start, "00004F20");
}

// ---- reset and detection ------------------------------------------------------

TEST_F(ChipBoot, ResetPulsesAndPowerCycles)
{
    const int D = LINECTL_DTR, R = LINECTL_RTS;
    // A word holds the DTR and RTS bits of one write. With the defaults the first 0 clears RTS,
    // the second pulls DTR low for the reset and D releases it. When RTS has the reset role the
    // clearing write is absent. Power active low reads the other way round: D is off, the last 0
    // is on. With no role given, the result is 1 and nothing is written.
    struct {
        const char *name;
        int dtrRole, dtrPol, rtsRole, rtsPol;
        int result;
        std::vector<uint32_t> words;   // modem words written, in order
    } cases[] = {
        {"defaults: RTS cleared, DTR low pulse", 1, 0, 0, 1, 0, {0, 0, (uint32_t)D}},
        {"DTR active high", 1, 1, 0, 1, 0, {0, (uint32_t)D, 0}},
        {"DTR and RTS both reset: only DTR moves", 1, 0, 1, 1, 0, {0, (uint32_t)D}},
        {"RTS reset active high", 0, 0, 1, 1, 0, {(uint32_t)R, 0}},
        {"DTR power active low: off, then on", 2, 0, 0, 1, 0, {0, (uint32_t)D, 0}},
        {"no control line", 0, 0, 0, 1, 1, {}},
    };
    // An open descriptor is all the control needs here: the modem calls go to the recording line
    // control, so a pipe can stand for the serial line.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (auto &c : cases) {
        linectl_recording_reset();
        KSF_SysInitControl();
        g_KSF_SysG.hGpsPort = fds[0];
        g_KSF_SysG.sDtrRole = (int16_t)c.dtrRole;
        g_KSF_SysG.sDtrPolarity = (int16_t)c.dtrPol;
        g_KSF_SysG.sRtsRole = (int16_t)c.rtsRole;
        g_KSF_SysG.sRtsPolarity = (int16_t)c.rtsPol;
        uint32_t t0;
        {
            FastClock clock;
            // Read after FastClock has started, since its constructor sets the clock to 1000 and
            // an earlier reading would belong to another time base.
            t0 = KRN_ClockMs();
            EXPECT_EQ(_ksfsys_generateReset(), c.result) << c.name;
            uint32_t spent = KRN_ClockMs() - t0;
            if (c.result == 0) {
                // Lower bounds only: the clock moves in steps of 50 ms and runs on between
                // readings, so the time spent can be longer. A power cycle takes at least 850 ms,
                // a reset pulse 200.
                EXPECT_GE(spent, c.dtrRole == 2 ? 850u : 200u) << c.name;
            }
        }
        EXPECT_EQ(modem_words(), c.words) << c.name;
    }
    // After a failed boot no descriptor is held: no modem line moves.
    linectl_recording_reset();
    KSF_SysInitControl();
    EXPECT_EQ(_KSF_SysGpsControl(KSF_ROLE_RESET, 1), -1);
    EXPECT_TRUE(modem_words().empty());
    close(fds[0]);
    close(fds[1]);
    // TearDown closes any line that is not 0 in hGpsPort; the pipe is closed already, and its
    // number must not be closed twice.
    g_KSF_SysG.hGpsPort = 0;
}

// An ordinary file takes the place of the GPIO device, so the level written can be read back. It
// is "1" when the active flag equals the polarity and "0" when they differ.
TEST_F(ChipBoot, GpioLevelsFollowPolarity)
{
    std::string dev = dir.file("gpio");
    write_file(dev, "");
    KSF_SysInitControl();
    snprintf(g_KSF_SysG.szGpio1Dev, sizeof g_KSF_SysG.szGpio1Dev, "%s", dev.c_str());
    g_KSF_SysG.sGpio1Role = KSF_ROLE_RESET;
    struct { int pol, active; const char *level; } cases[] = {
        {1, 1, "1"}, {1, 0, "0"}, {0, 1, "0"}, {0, 0, "1"},
    };
    for (auto &c : cases) {
        g_KSF_SysG.sGpio1Polarity = (int16_t)c.pol;
        EXPECT_NE(_KSF_SysGpsControl(KSF_ROLE_RESET, c.active), -1);
        // Only the first character is the level; what may follow it is not judged.
        EXPECT_EQ(read_file(dev).substr(0, 1), c.level) << c.pol << c.active;
    }
}

// The port never exists, so every attempt fails. The count runs down from 5 to 1, each value
// logged once, and the waits add up to at least 1000 ms on the daemon clock.
TEST_F(ChipBoot, OpenRetriesFiveTimes)
{
    set("Kavex:ReceiverComPortName", dir.file("nothing-here"));
    FastClock clock;
    uint32_t t0 = KRN_ClockMs();
    EXPECT_EQ(KSF_SysBootGps(), -1);
    EXPECT_GE(KRN_ClockMs() - t0, 1000u);
    for (int left = 5; left >= 1; left--)
        EXPECT_EQ(Traces::count("retry count = " + std::to_string(left) + "\n"), 1) << left;
    EXPECT_EQ(Traces::count("ERROR: Failed to open port"), 5);
    EXPECT_EQ(g_KSF_SysG.hGpsPort, 0);
}

// The chip's flow control is read once per boot, as an on/off value: the
// reset (which clears RTS only without flow control) and the line follow the
// same value; a value that is no on/off value is refused, flow control off.
TEST_F(ChipBoot, FlowControlReadOnceForResetAndLine)
{
    // A refused text counts as 0, so "01" turns flow control off though it looks like 1. The last
    // row is accepted but still gives 0, because a line that drives the reset cannot also carry
    // flow control.
    const struct {
        const char *text;
        const char *rtsRole;
        int flow;      // the line's flow control, and RTS kept at reset
        bool refused;
    } cases[] = {
        {"1", "0", 1, false},   {"yes", "0", 1, false}, {"TRUE", "0", 1, false},
        {"0", "0", 0, false},   {"no", "0", 0, false},
        {"01", "0", 0, true},   {"2", "0", 0, true},    {"0x1", "0", 0, true},
        // RTS drives the reset: no flow control on it.
        {"1", "1", 0, false},
    };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " with RTS role " + c.rtsRole);
        set("Kavex:ReceiverComPortName", dir.file("nothing-here"));
        set("Kavex:ReceiverComPortFlowCtrl", c.text);
        set("Kavex:ReceiverComPortRts", c.rtsRole);
        // The traces are not cleared between rows, so the warnings are counted as a difference.
        int refusedBefore = Traces::count("WARNING: Kavex:ReceiverComPortFlowCtrl=");
        {
            FastClock clock;
            // The port does not exist and the boot fails, but the settings have been read by then
            // and stay in the globals for the reset below.
            EXPECT_EQ(KSF_SysBootGps(), -1);
        }
        EXPECT_EQ(l_bEnableFlowCtrl, c.flow);
        EXPECT_EQ(Traces::count("WARNING: Kavex:ReceiverComPortFlowCtrl=") - refusedBefore, c.refused ? 1 : 0);
        if (c.refused) {
            EXPECT_EQ(Traces::count(std::string("WARNING: Kavex:ReceiverComPortFlowCtrl=") + c.text +
                                    " refused (0 or 1 (no or yes, false or true)): 0 used"),
                      1);
        }
        // With the reset role on RTS that line moves as well, and neither of the two word lists
        // below applies.
        if (c.rtsRole[0] != '0') continue;
        // The reset of that boot's line: DTR pulses; RTS is cleared first
        // only without flow control.
        linectl_recording_reset();
        // The failed boot left 0 here; the pipe gives the reset a descriptor to write to, with the
        // roles and flow control that boot has read.
        g_KSF_SysG.hGpsPort = fds[0];
        {
            FastClock clock;
            EXPECT_EQ(_ksfsys_generateReset(), 0);
        }
        // Taken back before the next row: a boot closes a line it finds here as one left over, and
        // that would close the pipe.
        g_KSF_SysG.hGpsPort = 0;
        const uint32_t D = LINECTL_DTR;
        const std::vector<uint32_t> kept = {0, D}, cleared = {0, 0, D};
        EXPECT_EQ(modem_words(), c.flow ? kept : cleared);
    }
    close(fds[0]);
    close(fds[1]);
}

// Walks the settings in the order the boot needs them. SetUp stores only the image path, so the
// first boot stops at the port name.
TEST_F(ChipBoot, MissingSettings)
{
    EXPECT_EQ(KSF_SysBootGps(), -1);
    EXPECT_EQ(Traces::count("ERROR: failed to obtain COM port name configuration"), 1);
    KSF_CfgSetString("Kavex:GmlImagePath", nullptr);
    // The reopened store no longer has the image path from SetUp. With a port name set, the boot
    // now gets as far as the image path and stops there.
    KSF_CfgClose();
    KSF_CfgOpen(64);
    set("Kavex:ReceiverComPortName", "/dev/null");
    EXPECT_EQ(KSF_SysBootGps(), -1);
    EXPECT_EQ(Traces::count("ERROR: failed to obtain GML image pathname"), 1);
    // A value too long for its field is said as such, with its limit, not
    // as a missing setting; the boot stops there.
    const struct {
        const char *key;
        size_t length;
        const char *line;
    } rows[] = {
        {"Kavex:ReceiverComPortName", 32, "ERROR: COM port name configuration too long: 32 characters, at most 31\n"},
        {"Kavex:ReceiverComPortName", 40, "ERROR: COM port name configuration too long: 40 characters, at most 31\n"},
        {"Kavex:GmlImagePath", 4096, "ERROR: GML image pathname configuration too long: 4096 characters, at most 4095\n"},
        {"Kavex:GmlImagePath", 5000, "ERROR: GML image pathname configuration too long: 5000 characters, at most 4095\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.key) + " " + std::to_string(r.length));
        set("Kavex:ReceiverComPortName", "/dev/null");
        set("Kavex:GmlImagePath", "/no/image");
        set(r.key, "/" + std::string(r.length - 1, 'x'));
        EXPECT_EQ(KSF_SysBootGps(), -1);
        EXPECT_EQ(Traces::count(r.line), 1);
    }
    // Still 1 from the two boots at the top: a value too long is never reported as a missing one.
    EXPECT_EQ(Traces::count("ERROR: failed to obtain COM port name configuration"), 1);
    EXPECT_EQ(Traces::count("ERROR: failed to obtain GML image pathname"), 1);
}

// Line speeds are read as numbers and kept as unsigned 32-bit values; those
// outside that range saturate (the boot then stops at the missing image).
// The speed in operation takes only 115200, 230400, 460800 or 921600.
TEST_F(ChipBoot, LineSpeedsOutOfRangeSaturate)
{
    // The same text goes to both speeds. As boot speed "460800.9" loses its fraction and is taken;
    // as run speed it is refused, while "230400.0" passes. 4294967297 is 2^32 + 1 and must become
    // 4294967295, not wrap to 1. 0x70800 is 458752 + 2048 = 460800.
    struct {
        const char *text;
        uint32_t speed;
        bool listed;   // a speed in operation
    } cases[] = {
        {"460800", 460800, true},          {"460800.9", 460800, false},     {"4294967295", 4294967295u, false},
        {"4294967297", 4294967295u, false}, {"1e12", 4294967295u, false},    {"1e300", 4294967295u, false},
        {"-5", 0, false},                  {"-1e300", 0, false},
        // No number as written: refused, the default 115200 (one line each).
        {"460800 baud", 115200, false},    {"", 115200, false},             {"inf", 115200, false},
        {"0x70800", 460800, true},         {"921600", 921600, true},        {"230400.0", 230400, true},
    };
    KSF_CfgClose();
    // Opened anew so that no image path is set and each boot ends right after the speeds are read.
    KSF_CfgOpen(64);
    const std::string runSpeeds = "115200, 230400, 460800 or 921600";
    for (auto &c : cases) {
        set("Kavex:ReceiverComPortName", "/dev/null");
        set("Kavex:ReceiverComPortSpeed", c.text);
        set("Kavex:ReceiverComPortBootSpeed", c.text);
        EXPECT_EQ(KSF_SysBootGps(), -1);
        bool listed = c.listed;
        EXPECT_EQ(g_KSF_SysG.dwRunSpeed, listed ? c.speed : 115200u) << c.text;
        EXPECT_EQ(g_KSF_SysG.dwBootSpeed, c.speed) << c.text;
        // Works because no row gives 115200 as a valid number: that value can only come from the
        // default. A row with the text "115200" would need a flag of its own.
        bool refused = c.speed == 115200;
        EXPECT_EQ(Traces::count(std::string("WARNING: Kavex:ReceiverComPortBootSpeed=") + c.text +
                                " refused (a decimal number): 115200 used"),
                  refused ? 1 : 0)
            << c.text;
        // The speed in operation names its list for any value it does not take.
        EXPECT_EQ(Traces::count(std::string("WARNING: Kavex:ReceiverComPortSpeed=") + c.text + " refused (" +
                                runSpeeds + "): 115200 used"),
                  listed ? 0 : 1)
            << c.text;
        // Searches for the start of the warning only, so a second line with another reason after
        // the bracket would be counted too.
        EXPECT_EQ(Traces::count(std::string("WARNING: Kavex:ReceiverComPortSpeed=") + c.text + " refused ("), listed ? 0 : 1)
            << "one line: " << c.text;
    }
    // One per row: every boot got past the speeds, whatever their text.
    EXPECT_EQ(Traces::count("ERROR: failed to obtain GML image pathname"), int(sizeof cases / sizeof cases[0]));
}

// Calls _ksfsys_waitReset directly on an opened line, with the chip id, plan and reset role set by
// hand, so the detection is tested apart from the rest of the boot.
TEST_F(ChipBoot, DetectionTable)
{
    struct {
        const char *name;
        int simKind, simGsm26;
        const char *chipId;
        const char *mode;
        int dtrRole;
        int expect;
        const char *firstSpeed;   // first line speed the chip saw after the start
        int autoPasses;           // retry traces of the automatic detection
    } cases[] = {
        {"CV2700 normal", 2700, 0, "2700", "AUTO", 1, KSF_DETECT_CV2700, "speed 9600", 0},
        {"CV2700 GSM26", 2700, 1, "2700", "GSM26", 1, KSF_DETECT_CV2700_GSM26, "speed 19200", 0},
        {"CV2700 GSM26 found by the automatic detection", 2700, 1, "2700", "AUTO", 1,
         KSF_DETECT_CV2700_GSM26, "speed 9600", 2},
        {"CV2700 without reset line: no wait", 0, 0, "2700", "AUTO", 0, KSF_DETECT_CV2700, "", 0},
        {"other chip id: automatic, 9600 first", 2700, 0, "2600", "AUTO", 1, KSF_DETECT_CV2700, "", 0},
    };
    FastClock clock;
    for (auto &c : cases) {
        SimGuard g(CHIPSIM_CONFIG{c.simKind, c.simGsm26, nullptr, 0, 0});
        KSF_SysInitControl();
        Traces::lines().clear();
        int fd = 0;
        ASSERT_EQ(FRM_UartOpen(&fd, chipsim_path(g.sim), 100), 0);
        g_KSF_SysG.hGpsPort = fd;
        g_KSF_SysG.nChipId = atoi(c.chipId);
        g_KSF_SysG.sDtrRole = (int16_t)c.dtrRole;
        g_KSF_SysG.sRtsRole = 0;
        int gsm26 = strcmp(c.mode, "GSM26") == 0;
        EXPECT_EQ(_ksfsys_waitReset(gsm26), c.expect) << c.name << Traces::all();

        EXPECT_EQ(Traces::count("Reset retrying (Auto detecting baud and baseband)"), c.autoPasses)
            << c.name;
        if (c.expect == -1) {
            EXPECT_EQ(Traces::count("ERROR: Kavex boot auto detection failed"), 1);
        }
        // With neither DTR nor RTS in a role, the detection must leave the modem lines alone.
        if (c.dtrRole == 0) {
            EXPECT_TRUE(modem_words().empty()) << c.name;
        }
        FRM_UartClose(fd);
        // The line is closed just above; TearDown would otherwise close the same number again.
        g_KSF_SysG.hGpsPort = 0;
        linectl_recording_reset();
        linectl_recording_observe(boot_observer);
    }
}

TEST_F(ChipBoot, AutomaticDetectionSpeedOrder)
{
    SimGuard g(CHIPSIM_CONFIG{0, 0, nullptr, 0, 0});
    int fd = 0;
    ASSERT_EQ(FRM_UartOpen(&fd, chipsim_path(g.sim), 100), 0);
    g_KSF_SysG.hGpsPort = fd;
    // Neither 2700 nor 2710, which leads to the automatic detection.
    g_KSF_SysG.nChipId = 1234;
    g_KSF_SysG.sDtrRole = KSF_ROLE_RESET;
    {
        FastClock clock;
        EXPECT_EQ(_ksfsys_waitReset(0), -1);
    }
    // Each pass resets the chip: the speed the stand-in saw at each reset.
    std::vector<std::string> ev = chipsim_events(g.sim);
    // Filled with the latest speed at each reset, which leaves out speed changes that no reset
    // followed.
    std::vector<std::string> atReset;
    std::string speed;
    for (auto &e : ev) {
        if (e.compare(0, 6, "speed ") == 0) speed = e.substr(6);
        if (e == "reset") atReset.push_back(speed);
    }
    std::vector<std::string> want;
    // Four rounds of three speeds make 12 passes. The retry line comes between passes, hence 11 of
    // them below.
    for (int i = 0; i < 4; i++) {
        want.push_back("9600");
        want.push_back("115200");
        want.push_back("19200");
    }
    EXPECT_EQ(atReset, want);
    EXPECT_EQ(Traces::count("Reset retrying (Auto detecting baud and baseband)"), 11);
    EXPECT_EQ(Traces::count("ERROR: Kavex boot auto detection failed"), 1);
    EXPECT_EQ(Traces::count("hung up"), 0);   // a silent chip's line is up: every pass runs
    std::string got = chipsim_received(g.sim);
    size_t us = 0, at = 0;
    // Moves one character past each match so the same command is not found again. It is expected
    // once per round, four times in all.
    while ((at = got.find("US 115200\n", at)) != std::string::npos) { us++; at++; }
    EXPECT_EQ(us, 4u);
    EXPECT_EQ(Traces::count("ERROR: Auto Detect: CV271x command (\"US 115200\") failed"), 4);
    FRM_UartClose(fd);
    g_KSF_SysG.hGpsPort = 0;
}

// The chip's end of the line goes away during the boot (the stand-in hangs
// up after the n-th event of its own that starts with the given text): the
// boot ends at once with one line naming the line, and none of the failures
// of the steps after it ("not in command mode", the automatic detection, a
// wrong image).
TEST_F(ChipBoot, LineHangingUpEndsTheBootWithOneLine)
{
    // nth picks the occurrence of the event: the second "cmd UV" is the one sent before the image.
    // Events are compared by their start, so "raw 0" and "lod 00000400" also match when more text
    // follows.
    struct {
        const char *name;
        int kind;
        const char *bootSpeed;
        const char *event;
        int nth;
    } cases[] = {
        {"CV2710 in its first UV", 2710, "460800", "cmd UV", 1},
        {"CV2710 in the speed command", 2710, "460800", "cmd US 460800", 1},
        {"CV2710 in the UV before the image", 2710, "115200", "cmd UV", 2},
        {"CV2700 in the speed switcher", 2700, "115200", "lod 00000400", 1},
        {"CV2700 in the raw image", 2700, "115200", "raw 0", 1},
    };
    std::string raw(10000, '\x5A');
    FastClock clock;
    for (auto &c : cases) {
        if (c.kind == 2710)
            write_file(dir.file("Kavex.img"), image(rec('D', cfg_block(kEs5)) + end_rec()));
        else
            write_file(dir.file("Kavex.img"), raw);
        int base = open_fd_count();   // the stand-in's line closes with its hang-up
        SimGuard g(CHIPSIM_CONFIG{c.kind, 0, nullptr, 0, 0});
        set("Kavex:ReceiverComPortName", chipsim_path(g.sim));
        set("Kavex:ChipID", std::to_string(c.kind));
        set("Kavex:KavexMode", "AUTO");
        set("Kavex:EraseNvRamOnce", "0");
        set("Kavex:ReceiverComPortBootSpeed", c.bootSpeed);
        std::atomic<int> done{0};
        // Watches the events from a second thread, because the boot blocks this one. It ends after
        // the hang-up, or through done when the boot returns without reaching the event; otherwise
        // the join would wait for ever.
        std::thread killer([&] {
            while (!done) {
                int seen = 0;
                for (auto &e : chipsim_events(g.sim))
                    if (e.compare(0, strlen(c.event), c.event) == 0) seen++;
                if (seen >= c.nth) {
                    chipsim_hangup(g.sim);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        Traces::lines().clear();
        // An EXPECT on purpose of order: leaving the test here, before the join, would destroy a
        // running std::thread and end the whole process.
        EXPECT_EQ(KSF_SysBootGps(), -1) << c.name << Traces::all();
        done = 1;
        killer.join();
        // The rows mean something only if the hang-up took place; a boot that failed earlier for
        // another reason stops the test here.
        ASSERT_TRUE(has_event(g.sim, "hangup")) << c.name << Traces::all();
        EXPECT_EQ(Traces::count(std::string("ERROR: the GPS chip line ") + chipsim_path(g.sim) +
                                " hung up during the boot\n"), 1) << c.name << Traces::all();
        // Counts all error lines, not just the known one, so any message from a later step makes
        // it more than 1.
        EXPECT_EQ(logged_errors(), 1) << c.name << Traces::all();
        EXPECT_EQ(Traces::count("Reset retrying"), 0) << c.name;
        EXPECT_EQ(Traces::count("Auto baseband"), 0) << c.name;
        EXPECT_EQ(Traces::count("boot abandoned"), 0) << c.name;
        EXPECT_EQ(g_KSF_SysG.hGpsPort, 0) << c.name;
        EXPECT_LE(l_hUART1, 0) << c.name;
        EXPECT_EQ(open_fd_count(), base) << c.name;
    }
}

// One end of a socket pair plays the chip and writes the reply, the other is the line being read.
// The cases cover a full reply, one that fills the limit without its end, and silence.
TEST_F(ChipBoot, ReadResponse)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A reply that ends in a carriage return within the limit gives 0. "abcdef" with a limit of 3
    // gives -1 and leaves "abc" in the buffer; silence gives -1 and an empty text.
    struct { std::string input; uint32_t max; int result; std::string buf; } cases[] = {
        {"0\r", 2, 0, "0\r"},
        {"0 0a050600 00202050\r", 20, 0, "0 0a050600 00202050\r"},
        {"abcdef", 3, -1, "abc"},
        {"", 2, -1, ""},
    };
    FastClock clock;
    for (auto &c : cases) {
        ASSERT_EQ(write(sv[1], c.input.data(), c.input.size()), (ssize_t)c.input.size());
        g_KSF_SysG.hGpsPort = sv[0];
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        char buf[64];
        Traces::lines().clear();
        EXPECT_EQ(_ksfsys_read_response_CV2700(buf, c.max), c.result) << c.input;
        // Reads the buffer as a C string, so it must be closed with a zero after a failure as
        // well.
        EXPECT_EQ(std::string(buf), c.buf);
        if (c.input.size() > c.max) {
            EXPECT_EQ(Traces::count("WARNING: Incomplete read of response"), 1);
        }
        char drain[64];
        // Takes out what the call left unread, so it does not become the start of the next reply.
        // The socket is non-blocking, so read() returns -1 once it is empty and the loop ends.
        while (read(sv[0], drain, sizeof drain) > 0) {}
    }
    // Set to 0 because the sockets are closed here and TearDown closes whatever line it finds.
    g_KSF_SysG.hGpsPort = 0;
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
