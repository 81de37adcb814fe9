// The chip stand-in after its boot: the daemon boots it (reset, detection,
// download), lends the line to the engine's chip link, and "MaSend"/"MaRecv"
// over the real engine serial port object bring the link up: the host's
// 0x0105, the chip's answer and its start notice on the bus, then traffic
// both ways.
#include "boot_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "frm_serial.h"
#include "kavex_entry_double.h"
#include "krn_signal.h"
#include "qbp_bus.h"
#include "qbp_chip_peer.h"
#include "qbp_comops.h"
#include "qbp_ma.h"
#include "qpos_kernel.h"
#include "serial_ports.h"

using namespace chippeer;

namespace {

const uint32_t kEs5 = 0xC2710E55u;

// The host's frames as they must reach the chip, but for the clock bytes 4-7.
std::string masked(std::string f)
{
    if (f.size() >= 8) f.replace(4, 4, 4, '\0');
    return f;
}
template <size_t N>
std::string as_string(const uint8_t (&frame)[N])
{
    return std::string((const char *)frame, N);
}
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b) s += (char)(uint8_t)x;
    return s;
}

// ---- the engine side: chip link plus the task of the chip-link tests -----
alignas(16) uint8_t g_heap[14 * 0x8000];
alignas(16) uint8_t g_mainStack[0x8000];
CHIPSIM *g_chip;

void main_task(void)
{
    chip_talk_start(g_chip);
    Init_Subsystem_Ma();
}
void stop_task(void)
{
    Stop_Subsystem_Ma();
    chip_talk_stop();
}

// Runs the chip link on the booted line until the chip holds three frames of
// the host (at most 20 s); answers the kernel's final state.
int run_link(CHIPSIM *chip)
{
    QBP_SetComOps(nullptr);   // the engine serial port objects themselves
    kavex_entry_double_reset();
    KRN_GetSignals(nullptr);
    QPOS_Init();
    g_chip = chip;
    g_kavexMainHook = main_task;
    g_kavexStopHook = stop_task;
    int rc = -1;
    {
        KernelStopper stopper(chip, 3);
        if (QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0) == 0)
            rc = QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0);
    }
    for (auto &p : serialPorts)
        while (p.openCount > 0) QPOS_CloseCom(&p);
    QPOS_Release();
    KRN_GetSignals(nullptr);
    kavex_entry_double_reset();
    return rc;
}

class ChipSimLink : public BootTest {};

TEST_F(ChipSimLink, LinkComesUpAfterTheBoot)
{
    // A small image for each chip: the CV2710 parses it, the CV2700 takes it raw.
    std::string img = image(rec('D', "code" + cfg_block(kEs5) + "more") + end_rec());
    write_file(dir.file("Kavex.img"), img);
    for (int kind : {2710, 2700}) {
        SCOPED_TRACE(kind);
        CHIPSIM_CONFIG cfg = {kind, 0, nullptr, 0, 0};
        CHIPSIM *sim = chipsim_start(&cfg);
        ASSERT_NE(sim, nullptr);
        boot_sim() = sim;
        set("Kavex:ReceiverComPortName", chipsim_path(sim));
        set("Kavex:ChipID", std::to_string(kind));
        set("Kavex:ReceiverComPortBootSpeed", "460800");
        set("Kavex:EraseNvRamOnce", "0");
        {
            FastClock clock;
            ASSERT_EQ(KSF_SysBootGps(), 0) << Traces::all();
        }
        EXPECT_EQ(chipsim_link_up(sim), 0);   // silent until the host speaks
        EXPECT_EQ(run_link(sim), QPOS_STATE_SHUTDOWN);
        g_KSF_SysG.hGpsPort = 0;   // closed with the chip link

        // The chip saw the host's own 0x0105, word 3 = 0, as the first frame
        // of a new link (sequence 0 with the restart bit).
        std::vector<std::string> fr = chipsim_link_frames(sim);
        ASSERT_FALSE(fr.empty());
        EXPECT_EQ(masked(fr[0]), bytes({0xFC, 0xD2, 0x00, 0x04, 0, 0, 0, 0, 0x01, 0x05, 0x00, 0x00,
                                        0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0x12, 0x34}));
        EXPECT_EQ(chipsim_link_up(sim), 1);
        // Then the engine's command and its 0x0609, as the golden frames.
        EXPECT_EQ(fr.size(), 3u);
        if (fr.size() >= 3) {
            EXPECT_EQ(masked(fr[0]), masked(as_string(golden::kOwn0_BADF00D)));
            EXPECT_EQ(masked(fr[1]), masked(as_string(golden::kAnswer_BADF00D)));
            EXPECT_EQ(masked(fr[2]), masked(as_string(golden::kVersion_BADF00D)));
        }
        // The bus got the chip's answer, its start notice and the subframe
        // sent after it, marked as the chip's.
        ASSERT_EQ(g_talkRx.size(), 3u) << Traces::all();
        EXPECT_EQ(g_talkRx[0], (std::vector<uint16_t>{0x0105, 0x0200, 1, 1}));
        EXPECT_EQ(g_talkRx[1], (std::vector<uint16_t>{0x0809, 0x0200, 1, 0}));
        EXPECT_EQ(g_talkRx[2][0], 0x0202);
        EXPECT_EQ(QBP_globalState, 0);
        if (kind == 2700) {
            EXPECT_EQ(chipsim_image(sim), img);   // the frame is not image
        }
        boot_sim() = nullptr;
        chipsim_stop(sim);
    }
}

// ---- the stand-in's link side on its own -----------------------------------
struct Line {
    int fd = -1;
    // The host's side of the chip line, raw.
    explicit Line(CHIPSIM *sim)
    {
        fd = open(chipsim_path(sim), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~Line()
    {
        if (fd >= 0) close(fd);
    }
    void send(const std::string &b) { ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size()); }
    // Reads until n bytes came or 2 s passed.
    std::string read_bytes(size_t n)
    {
        std::string got;
        for (int i = 0; i < 200 && got.size() < n; i++) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char b[256];
            ssize_t k = read(fd, b, sizeof b);
            if (k > 0) got.append(b, (size_t)k);
        }
        return got;
    }
};

std::string frame(std::initializer_list<int> words, int seq)
{
    std::string f = bytes({0xFC, 0xD2, 0, (int)words.size(), 0x12, 0x34, 0, 0});
    for (int w : words) f += bytes({w >> 8, w & 0xFF});
    return f + bytes({0, seq, 0x12, 0x34});
}

TEST(ChipSimLinkSide, AnswersSyncRequestsAndAnnouncesItsStartOnce)
{
    CHIPSIM_CONFIG cfg = {2710, 0, nullptr, 0, 0};
    CHIPSIM *sim = chipsim_start_linked(&cfg);
    ASSERT_NE(sim, nullptr);
    Line line(sim);
    ASSERT_GE(line.fd, 0);

    // An answer (word 3 = 1) is not answered; noise and a frame with a bad
    // tail are skipped; the request (word 3 = 0) is answered, then the
    // hardware data (section 15, 32-bit fields low half first) and the start.
    std::string bad = frame({0x0105, 0, 1, 0}, 0x80);
    bad[bad.size() - 1] = 0x35;
    line.send(frame({0x0105, 0, 1, 1}, 0x80) + bytes({0x00, 0xFC, 0x13}) + bad +
              frame({0x0105, 0, 1, 0}, 1));
    const std::string hw = frame({0x020B, 0, 23, 15, 1, 0, 0xC180, 0x00F9, 2000, 0, 0xC180, 0x00F9,
                                  0, 1, 0, 0, 0, 0, 0, 0, 12, 16368, 0, 0, 0, 0},
                                 1);
    ASSERT_EQ(hw.size(), 64u);
    std::string got = line.read_bytes(104);
    ASSERT_EQ(got.size(), 104u);
    EXPECT_EQ(masked(got.substr(0, 20)), masked(frame({0x0105, 0, 1, 1}, 0x80)));
    EXPECT_EQ(masked(got.substr(20, 64)), masked(hw));
    EXPECT_EQ(masked(got.substr(84)), masked(frame({0x0809, 0, 1, 0}, 2)));
    EXPECT_EQ(chipsim_link_up(sim), 1);
    EXPECT_EQ(chipsim_link_frames(sim).size(), 2u);

    // A second request is answered without a second start notice; a message
    // sent by the stand-in goes out with the next sequence.
    line.send(frame({0x0105, 0, 1, 0}, 2));
    got = line.read_bytes(20);
    EXPECT_EQ(masked(got), masked(frame({0x0105, 0, 1, 1}, 3)));
    const uint16_t data[6] = {0x0202, 0, 3, 0xCDEF, 0x89AB, 7};
    EXPECT_EQ(chipsim_link_send(sim, data, 6), 0);
    EXPECT_EQ(chipsim_link_send(sim, data, 5), -1);   // plen does not match
    got = line.read_bytes(24);
    EXPECT_EQ(masked(got), masked(frame({0x0202, 0, 3, 0xCDEF, 0x89AB, 7}, 4)));

    std::vector<std::string> ev = chipsim_events(sim);
    std::vector<std::string> link;
    for (auto &e : ev)
        if (e.compare(0, 3, "rx ") == 0 || e.compare(0, 3, "tx ") == 0) link.push_back(e);
    EXPECT_EQ(link, (std::vector<std::string>{"rx 0x0105 1", "rx 0x0105 0", "tx 0x0105 1",
                                              "tx 0x020b 15", "tx 0x0809 0", "rx 0x0105 0", "tx 0x0105 1",
                                              "tx 0x0202 52719"}));
    chipsim_stop(sim);
}

// Waits until the stand-in has taken n frames of the host (at most 2 s).
bool frames_taken(CHIPSIM *sim, size_t n)
{
    for (int i = 0; i < 200 && chipsim_link_frames(sim).size() < n; i++) usleep(10000);
    return chipsim_link_frames(sim).size() >= n;
}

// The host's PPS command 0x0708: every pulse up to the epoch asked for is
// acknowledged once with 0x070D (its chip epoch millisecond, low half first);
// a command whose edge has passed moves on to the next pulse not yet made;
// a stop ends the pulses.
TEST(ChipSimLinkSide, AcknowledgesEveryPulseOfThePpsCommand)
{
    CHIPSIM_CONFIG cfg = {2710, 0, nullptr, 0, 0};
    CHIPSIM *sim = chipsim_start_linked(&cfg);
    ASSERT_NE(sim, nullptr);
    Line line(sim);
    ASSERT_GE(line.fd, 0);
    line.send(frame({0x0105, 0, 1, 0}, 0x80));
    ASSERT_EQ(line.read_bytes(104).size(), 104u);
    EXPECT_EQ(chipsim_link_pps(sim, 2000000), 0);   // no command: no pulse

    // Edge 1000999 ms + half a millisecond, period 999 ms + 16000 counts.
    line.send(frame({0x0708, 0, 5, 8184, 0x4627, 0x000F, 999, 16000}, 1));
    ASSERT_TRUE(frames_taken(sim, 2));
    EXPECT_EQ(chipsim_link_pps(sim, 1000999), 0);
    EXPECT_EQ(chipsim_link_pps(sim, 1002000), 2);
    std::string got = line.read_bytes(48);
    ASSERT_EQ(got.size(), 48u);
    EXPECT_EQ(masked(got.substr(0, 24)), masked(frame({0x070D, 0, 3, 0, 0x4627, 0x000F}, 3)));
    EXPECT_EQ(masked(got.substr(24)), masked(frame({0x070D, 0, 3, 0, 0x4A0F, 0x000F}, 4)));

    // The same command again: its edge has passed, the next pulse is the third.
    line.send(frame({0x0708, 0, 5, 8184, 0x4627, 0x000F, 999, 16000}, 2));
    ASSERT_TRUE(frames_taken(sim, 3));
    EXPECT_EQ(chipsim_link_pps(sim, 1003000), 1);
    got = line.read_bytes(24);
    EXPECT_EQ(masked(got), masked(frame({0x070D, 0, 3, 0, 0x4DF7, 0x000F}, 5)));

    line.send(frame({0x0705, 0, 3, 1, 0, 0}, 3));   // stop
    ASSERT_TRUE(frames_taken(sim, 4));
    EXPECT_EQ(line.read_bytes(20).size(), 20u);
    EXPECT_EQ(chipsim_link_pps(sim, 1010000), 0);
    chipsim_stop(sim);
}

}  // namespace
