// The version command end to end inside one process: the real engine
// (kernel, host port, storage, NMEA package) on a memory host port, no chip
// line. The storage answers the version read only once the chip's hardware
// data has arrived; then the client gets the echo and both version lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bus_comport_double.h"
#include "engine_kernel.h"
#include "kavex_entry_double.h"
#include "kavex_main.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "nmea.h"
#include "qbp_bus.h"
#include "qpos_kernel.h"
#include "qposlib.h"
#include "sapp.h"
#include "vr_test.h"

namespace {

alignas(16) uint8_t g_heap[14u * 0x20000u];
alignas(16) uint8_t g_mainStack[0x4000];

std::string g_trace;
void trace_sink(const char* t) { g_trace += t; }

void run_for(int slices) {
    for (int i = 0; i < slices; ++i) {
        QPOS_RunKernel(QPOS_RUN_SLICE, 10);
        usleep(200);
    }
}

std::string take_host_output() {
    std::vector<uint8_t> w = bus_com_take_written(0);
    return std::string(w.begin(), w.end());
}

void feed_host(const std::string& s) { bus_com_feed(0, std::vector<uint8_t>(s.begin(), s.end())); }

struct Engine {
    vrtest::TempDir dir;
    explicit Engine(const char* userVersion = nullptr) {
        KSF_CfgOpen(0);
        KSF_CfgSetString("Kavex:KavexFlashPath", dir.file("Kavex.fsh").c_str());
        if (userVersion)
            KSF_CfgSetString("Kavex:UserVersion", userVersion);
        KSF_CfgSetString("Kavex:PgmlPlaybackFile", "");
        bus_com_reset();
        bus_com_fail_open(1, 1);  // no chip line
        g_trace.clear();
        prepare_test_engine(trace_sink);
        kavex_entry_double_uninstall();
        // Flags of an engine started before must not pass for this one's.
        memset(&NMEASubsData, 0, sizeof NMEASubsData);
        EXPECT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0), 0);
        // Up once the host port is ready and NMEA output is configured.
        const uint16_t up = NMEA_F_PORTS_READY | NMEA_F_SUBSCRIBED;
        for (int i = 0; i < 2000 && (NMEASubsData.flags & up) != up; ++i)
            run_for(1);
        EXPECT_EQ(NMEASubsData.flags & up, up) << "the engine did not come up";
    }
    ~Engine() {
        stop_test_engine();
    }
};

// The chip's hardware data (section 15) as the chip link posts it: clock
// 16368000 Hz, TCXO accuracy 2000 ppb, the given RF type (word 51 of the
// version section), 12 channels.
void post_hardware_data(uint16_t rfType) {
    static uint16_t m[26];
    QBP_InitQbpMsg(m, 26, QBPMSG_DATA_CFG, 17);
    m[3] = 15;
    m[4] = 1;
    m[5] = 0;
    qbp_put32(m, 6, 16368000u);
    m[8] = 2000;
    qbp_put32(m, 10, 16368000u);
    m[13] = rfType;
    m[20] = 12;
    m[21] = 16368;
    QBP_SendQbpMsg(m);
}

// Runs the kernel until the host port's output holds text (or the slices
// run out); returns all of it.
std::string run_until_output(const std::string& text, int slices = 2000) {
    std::string out;
    for (int i = 0; i < slices && out.find(text) == std::string::npos; ++i) {
        run_for(1);
        out += take_host_output();
    }
    return out;
}

// Checksums of the expected lines were computed apart from the engine.
const char kVersionCmd[] = "$PQLM,VERSION*76\r\n";
const char kLine1Head[] = "$PQLM,CFG_R,09,2,1,";
const char kLine2[] = "$PQLM,CFG_R,09,2,2,DIFF,0001,0,0,16368000,2000,0*5E\r\n";

// The checksum of one built sentence, checked by hand.
bool checksum_ok(const std::string& line) {
    size_t star = line.find('*');
    if (line.empty() || line[0] != '$' || star == std::string::npos || star + 3 > line.size())
        return false;
    unsigned x = 0;
    for (size_t i = 1; i < star; ++i)
        x ^= (uint8_t)line[i];
    char want[3];
    snprintf(want, sizeof want, "%02X", x);
    return line.compare(star + 1, 2, want) == 0;
}

TEST(NmeaEngine, VersionIsAnsweredOnlyOnceTheChipSentItsHardwareData) {
    Engine e;
    take_host_output();

    // Without hardware data the version section is not valid: the command
    // is decoded and waits for the storage, which neither answers nor echoes.
    feed_host(kVersionCmd);
    std::string out = run_until_output("$", 50);
    EXPECT_EQ(out.find('$'), std::string::npos) << out;
    bool pending = false;
    for (const NMEA_REQUEST& r : NMEA_requests)
        pending = pending || (r.state & NMEA_REQ_PENDING);
    EXPECT_TRUE(pending) << "the command never reached the decoder";
    EXPECT_TRUE(NMEASubsData.flags & NMEA_F_VER_ASKED);

    // The chip's hardware data makes it valid: the version string that is
    // due since start-up goes out at once.
    post_hardware_data(1);
    out = run_until_output(kLine2);
    size_t l1 = out.find(kLine1Head);
    ASSERT_NE(l1, std::string::npos) << out;
    std::string line1 = out.substr(l1, out.find("\r\n", l1) + 2 - l1);
    EXPECT_NE(line1.find(",ffff,QBP_3.0*"), std::string::npos) << line1;
    EXPECT_TRUE(checksum_ok(line1)) << line1;
    EXPECT_EQ(out.substr(l1 + line1.size()), kLine2);

    // Asked again: the echo of the command, then both lines.
    feed_host(kVersionCmd);
    out = run_until_output(kLine2);
    EXPECT_EQ(out, std::string(kVersionCmd) + line1 + kLine2);
}

// "$" + body + "*hh\r\n", the checksum computed here.
std::string sentence(const std::string& body) {
    unsigned x = 0;
    for (char c : body)
        x ^= (uint8_t)c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", x);
    return "$" + body + tail;
}

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find("\r\n", p);
        if (e == std::string::npos) {
            v.push_back(out.substr(p));
            break;
        }
        if (e > p)
            v.push_back(out.substr(p, e + 2 - p));
        p = e + 2;
    }
    return v;
}

// Six commands in one client write: each is echoed and answered on its own,
// in the order written, by the real host port, NMEA package and storage.
TEST(NmeaEngine, SixCommandsInOneWriteEachGetTheirEchoAndAnswerInOrder) {
    Engine e;
    take_host_output();
    const std::string cmd[6] = {
        sentence("PQLM,GETCONFIG,01"), sentence("PQLM,GETCONFIG,03"), sentence("PQLM,SET,03,2,30"),
        sentence("PQLM,GETCONFIG,03"), sentence("PQLM,GETCONFIG,29"), sentence("PQLM,GETCONFIG,10"),
    };
    std::string all;
    for (const std::string& c : cmd)
        all += c;
    feed_host(all);
    std::string out = run_until_output("$PQLM,CFG_R,10,");
    out += run_until_output("\n", 100);
    std::vector<std::string> got = lines_of(out);
    // Echo, then the section's data; the SET has its echo alone.
    const char* const want[] = {nullptr, "$PQLM,CFG_R,01,", nullptr, "$PQLM,CFG_R,03,", nullptr,
                                nullptr, "$PQLM,CFG_R,03,", nullptr, "$PQLM,CFG_R,29,", nullptr,
                                "$PQLM,CFG_R,10,"};
    const int echoOf[] = {0, -1, 1, -1, 2, 3, -1, 4, -1, 5, -1};
    ASSERT_EQ(got.size(), 11u) << out;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(checksum_ok(got[i])) << got[i];
        EXPECT_EQ(got[i].substr(got[i].size() - 2), "\r\n") << got[i];
        if (echoOf[i] >= 0)
            EXPECT_EQ(got[i], cmd[echoOf[i]]) << "line " << i << "\n" << out;
        else
            EXPECT_EQ(got[i].substr(0, strlen(want[i])), want[i]) << "line " << i << "\n" << out;
    }
    // The second read of section 3 shows what the SET wrote, the first not.
    EXPECT_EQ(got[6], sentence("PQLM,CFG_R,03,02,30")) << out;
    EXPECT_NE(got[3], got[6]) << out;
    // Nothing is left waiting.
    for (const NMEA_REQUEST& r : NMEA_requests)
        EXPECT_FALSE(r.state & NMEA_REQ_PENDING);
}

// Commands of every kind in one client write: answered by the storage, at
// once, refused by the decoder, with a bad checksum. Each answer waits for
// those of the commands before it, so the client reads them in the order it
// wrote the commands.
TEST(NmeaEngine, MixedBurstIsAnsweredInTheOrderOfTheCommands) {
    Engine e;
    take_host_output();
    const std::string cmd[8] = {
        sentence("PQLM,GETCONFIG,01"), sentence("PQLM,TDC"),          sentence("PQLM,FOO"),
        sentence("PQLM,GETCONFIG,03"), "$PQLM,GETCONFIG,29*00\r\n",  sentence("PQLM,SET,03,2,30"),
        sentence("PQLM,GETCONFIG,02"), sentence("PQLM,TDC"),
    };
    std::string all;
    for (const std::string& c : cmd)
        all += c;
    feed_host(all);
    // The echo of a command, or the start of an answer line.
    const struct {
        int echoOf;  // -1: an answer
        const char* head;
    } want[] = {
        {0, nullptr},  {-1, "$PQLM,CFG_R,01,"},
        {1, nullptr},
        {-1, "$PQLM,ERR,05,00003,00000*"},
        {3, nullptr},  {-1, "$PQLM,CFG_R,03,"},
        {-1, "$PQLM,ERR,05,00006,00000*"},
        {5, nullptr},
        {-1, "$PQLM,ERR,05,00004,00000*"},
        {7, nullptr},
    };
    const size_t n = sizeof want / sizeof want[0];
    std::string out;
    for (int i = 0; i < 2000 && lines_of(out).size() < n; ++i) {
        run_for(1);
        out += take_host_output();
    }
    out += run_until_output("\n", 100);
    std::vector<std::string> got = lines_of(out);
    ASSERT_EQ(got.size(), n) << out;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(checksum_ok(got[i])) << got[i];
        EXPECT_EQ(got[i].substr(got[i].size() - 2), "\r\n") << got[i];
        if (want[i].echoOf >= 0)
            EXPECT_EQ(got[i], cmd[want[i].echoOf]) << "line " << i << "\n" << out;
        else
            EXPECT_EQ(got[i].substr(0, strlen(want[i].head)), want[i].head) << "line " << i << "\n" << out;
    }
    EXPECT_FALSE(NMEASubsData.flags & NMEA_F_TDC);
    for (const NMEA_REQUEST& r : NMEA_requests)
        EXPECT_EQ(r.state, 0);
}

// Bursts longer than the port's input buffers and request records, in one
// client write or in two writes a kernel slice apart, of commands answered
// by the storage and at once. Every line that comes out is whole and
// belongs to its command, in command order; no command is lost.
TEST(NmeaEngine, LongBurstsAreAnsweredWholeAndInOrder) {
    const struct {
        int count;
        int writes;
    } rows[] = {{9, 1}, {12, 1}, {20, 1}, {9, 2}, {12, 2}, {20, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE("burst of " + std::to_string(row.count) + " in " + std::to_string(row.writes) + " writes");
        Engine e;
        take_host_output();
        // A command and what answers it: its echo (when echoed) and the
        // start of its answer line (when any). Texts repeat no closer than
        // the ring sizes, so a reused buffer shows as a wrong line.
        struct Cmd {
            std::string text;
            bool echo;
            std::string head;
        };
        std::vector<Cmd> cmd;
        static const char* const sections[] = {"01", "03", "10"};
        for (int i = 0; i < row.count; ++i) {
            char buf[40];
            switch (i % 5) {
            case 0:
                snprintf(buf, sizeof buf, "PQLM,GETCONFIG,%s", sections[(i / 5) % 3]);
                cmd.push_back({sentence(buf), true, std::string("$PQLM,CFG_R,") + sections[(i / 5) % 3] + ","});
                break;
            case 1:
                snprintf(buf, sizeof buf, "PQLM,SET,03,%d,30", 1 + i / 5);
                cmd.push_back({sentence(buf), true, ""});
                break;
            case 2:
                cmd.push_back({sentence("PQLM,TDC"), true, ""});
                break;
            case 3:
                snprintf(buf, sizeof buf, "PQLM,FOO%02d", i);
                cmd.push_back({sentence(buf), false, "$PQLM,ERR,05,00003,00000*"});
                break;
            default:
                cmd.push_back({"$PQLM,GETCONFIG,29*00\r\n", false, "$PQLM,ERR,05,00006,00000*"});
                break;
            }
        }
        size_t lines = 0;
        for (const Cmd& c : cmd)
            lines += (c.echo ? 1 : 0) + (c.head.empty() ? 0 : 1);
        std::string write[2];
        for (int i = 0; i < row.count; ++i)
            write[row.writes == 2 && i >= row.count / 2] += cmd[i].text;
        feed_host(write[0]);
        if (row.writes == 2) {
            run_for(1);
            feed_host(write[1]);
        }
        std::string out;
        for (int i = 0; i < 3000 && lines_of(out).size() < lines; ++i) {
            run_for(1);
            out += take_host_output();
        }
        out += run_until_output("\n", 100);
        std::vector<std::string> got = lines_of(out);
        // Each command's lines, in command order, and nothing else.
        size_t at = 0;
        for (int i = 0; i < row.count; ++i) {
            const Cmd& c = cmd[i];
            if (c.echo) {
                ASSERT_LT(at, got.size()) << "command " << i << "\n" << out;
                EXPECT_EQ(got[at], c.text) << "command " << i << "\n" << out;
                ++at;
            }
            if (!c.head.empty()) {
                ASSERT_LT(at, got.size()) << "command " << i << "\n" << out;
                EXPECT_EQ(got[at].substr(0, c.head.size()), c.head) << "command " << i << "\n" << out;
                ++at;
            }
        }
        EXPECT_EQ(at, got.size()) << out;
        for (const std::string& l : got) {
            EXPECT_TRUE(checksum_ok(l)) << l;
            EXPECT_EQ(l.substr(l.size() - 2), "\r\n") << l;
        }
        for (const NMEA_REQUEST& r : NMEA_requests)
            EXPECT_EQ(r.state, 0);
        if (HasFailure())
            return;
    }
}

// A user version text holding characters of the sentence syntax (written
// into the version section with the factory defaults) cannot break the
// version line: they are shown as "_".
TEST(NmeaEngine, UserVersionTextCannotBreakTheVersionLine) {
    Engine e("U*1,$\x07");
    post_hardware_data(1);
    run_until_output(kLine2);  // the version string due since start-up
    feed_host(kVersionCmd);
    std::string out = run_until_output(kLine2);
    std::vector<std::string> got = lines_of(out);
    ASSERT_EQ(got.size(), 3u) << out;
    EXPECT_EQ(got[0], kVersionCmd);
    for (const std::string& l : got)
        EXPECT_TRUE(checksum_ok(l)) << l;
    EXPECT_EQ(got[2], kLine2);
    EXPECT_EQ(got[1].substr(0, strlen(kLine1Head)), kLine1Head) << got[1];
    EXPECT_NE(got[1].find("U_1___,ffff,QBP_3.0*"), std::string::npos) << got[1];
    EXPECT_EQ(std::count(got[1].begin(), got[1].end(), ','), 7) << got[1];
}

}  // namespace

// Configuration commands the engine cannot carry out: a port that is not
// hosted (one port here) and a datum that is no earth ellipsoid. Each gets
// exactly one ERR line, nothing is stored, and the command after it is
// answered as usual. The good rows show the same commands taken.
TEST(NmeaEngine, ConfigurationOfMissingPortsOrImpossibleDatumsGetsOneError) {
    const struct {
        const char* body;
        const char* answer;  // the one line answering it (nullptr: its echo)
        const char* readBack;  // GETCONFIG that shows what is stored (or nullptr)
    } rows[] = {
        {"PQLM,GETCONFIG,00,99", "$PQLM,ERR,05,00005,00000*", nullptr},
        {"PQLM,GETCONFIG,00,01", "$PQLM,ERR,05,00005,00000*", nullptr},
        {"PQLM,SET,00,0000,200,0,115200,1D", "$PQLM,ERR,05,00005,00000*", "PQLM,GETCONFIG,00"},
        {"PQLM,SET,00,0000,1,1000,115200,1D", "$PQLM,ERR,05,00005,00000*", "PQLM,GETCONFIG,00"},
        {"PQLM,SET,13,0,0,0,0,0,USER,0", "$PQLM,ERR,", "PQLM,GETCONFIG,13"},
        {"PQLM,SET,13,0,0,0,6378137,0.0033528107,USER,0", nullptr, "PQLM,GETCONFIG,13"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        Engine e;
        take_host_output();
        std::string before;
        if (row.readBack) {
            feed_host(sentence(row.readBack));
            before = run_until_output("$PQLM,CFG_R,");
            before += run_until_output("\n", 100);
            ASSERT_EQ(lines_of(before).size(), 2u) << before;
        }
        const std::string cmd = sentence(row.body), next = sentence("PQLM,GETCONFIG,03");
        feed_host(cmd + next);
        std::string out = run_until_output("$PQLM,CFG_R,03,");
        out += run_until_output("\n", 100);
        std::vector<std::string> got = lines_of(out);
        ASSERT_EQ(got.size(), 3u) << out;
        if (row.answer)
            EXPECT_EQ(got[0].substr(0, strlen(row.answer)), row.answer) << out;
        else
            EXPECT_EQ(got[0], cmd) << out;
        EXPECT_EQ(got[1], next) << out;
        EXPECT_EQ(got[2].substr(0, 15), "$PQLM,CFG_R,03,") << out;
        for (const NMEA_REQUEST& r : NMEA_requests)
            EXPECT_EQ(r.state, 0);
        if (!row.readBack)
            continue;
        feed_host(sentence(row.readBack));
        std::string after = run_until_output("$PQLM,CFG_R,");
        after += run_until_output("\n", 100);
        if (row.answer) {  // refused: the section reads as before
            EXPECT_EQ(after, before);
        } else {
            EXPECT_NE(after, before);
        }
    }
}

// A client sends the start of an assistance frame and then nothing more:
// after the inter-byte gap the frame is dropped with its error answer and
// the host port reads commands again. Clients share the host port's input
// stream, so this covers another client's command too.
TEST(NmeaEngine, StalledAssistanceFrameDoesNotHoldLaterCommands) {
    Engine e;
    post_hardware_data(1);
    take_host_output();
    const char header[] = "\x23\x21\x47\x53\x4d\x41\x0d\x00\x64\x2a\x07\x0d";
    feed_host(std::string(header, sizeof header - 1));
    // The waits are bounded guards; the frame is dropped after a second.
    // The short frame's answer: the generic acknowledge of frame id 13,
    // code 2, as the NMEA package words it.
    const char answer[] = "$PQLM,ERR,04,00013,00002*41\r\n";
    std::string out = run_until_output(answer, 20000);
    ASSERT_NE(out.find(answer), std::string::npos) << "the stalled frame was never answered: " << out;
    feed_host(kVersionCmd);
    out = run_until_output(kLine2, 20000);
    EXPECT_EQ(out.substr(0, sizeof kVersionCmd - 1), kVersionCmd) << out;
    EXPECT_NE(out.find(kLine2), std::string::npos) << out;
}
