// Protocol log: ".qbp" files from messages sent on the bus, compared with a
// golden file (the same bytes on every host), in both writer modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "applog.h"

#include "krn_clock.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "protolog.h"
#include "qbp_bus.h"
#include "qbp_layout.h"
#include "qbp_msg.h"
#include "vr_test.h"

using namespace vrtest;

// The daemon's own SIGXFSZ catcher (service worker).
void _KSF_CatchFileSizeSignal(void);

namespace {

int64_t g_wall = 1772600767;   // 2026-03-04 05:06:07 UTC
int get_wall(int64_t *s)
{
    *s = g_wall;
    return 0;
}
int set_wall(int64_t) { return -1; }
const KRN_SYSCLOCK_OPS kWall = {get_wall, set_wall};

// The ".qbp" files of the folder among the names these tests can produce,
// in the order they were made: a name of the same second gets _1, _2, ...
// (directory listings are not used: 32-bit emulated readdir can fail on
// 64-bit host file systems).
std::vector<std::string> qbp_files(const std::string &folder)
{
    std::vector<std::string> out;
    for (const char *stem : {"260304050607", "260304050706"}) {
        for (int k = 0; k < 1000; k++) {
            std::string n = std::string(stem) + (k ? "_" + std::to_string(k) : "") + ".qbp";
            if (access((folder + "/" + n).c_str(), F_OK) != 0) break;
            out.push_back(n);
        }
    }
    return out;
}

// One record read back from the bytes, written from the frame layout: FC D2,
// N (high byte first), the time as two 16-bit units (low half first), N
// message words (high byte first for the all-16-bit messages used here),
// the sequence word, 12 34.
struct Rec {
    uint32_t time;
    uint16_t seq;
    std::vector<uint16_t> words;
};

// Every byte must belong to a whole record; false with the offset otherwise.
bool decode(const std::string &b, std::vector<Rec> *out, std::string *why)
{
    auto u16 = [&](size_t at) { return (uint16_t)(((uint8_t)b[at] << 8) | (uint8_t)b[at + 1]); };
    size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < 12 || (uint8_t)b[at] != 0xFC || (uint8_t)b[at + 1] != 0xD2) {
            *why = "no whole record at " + std::to_string(at) + " of " + std::to_string(b.size());
            return false;
        }
        uint32_t n = u16(at + 2);
        if (b.size() - at < 12 + 2 * n || u16(at + 10 + 2 * n) != 0x1234) {
            *why = "record at " + std::to_string(at) + " cut short or without its end";
            return false;
        }
        Rec r;
        r.time = u16(at + 4) | ((uint32_t)u16(at + 6) << 16);
        for (uint32_t k = 0; k < n; k++) r.words.push_back(u16(at + 8 + 2 * k));
        r.seq = u16(at + 8 + 2 * n);
        if (n < 3 || r.words[2] + 3u != n) {
            *why = "length word and message disagree at " + std::to_string(at);
            return false;
        }
        out->push_back(r);
        at += 12 + 2 * n;
    }
    return true;
}

// Message i of a numbered run: 0x0105 from port 1 with 1 + i % 5 payload
// words, the first one i (records of 20 to 28 bytes).
void send_numbered(int i)
{
    uint16_t m[16];
    uint16_t plen = (uint16_t)(1 + i % 5);
    QBP_InitQbpMsg(m, (uint16_t)(3 + plen), 0x0105, 1);
    for (int k = 0; k < plen; k++) m[3 + k] = (uint16_t)(k ? 0x5A00 + k : i);
    QBP_SendQbpMsg(m);
}

// The numbered messages in the records, with the sequence each must carry
// (every message sent uses a number, logged or not).
::testing::AssertionResult numbered_in_order(const std::vector<Rec> &recs, std::vector<int> *ids)
{
    int prev = -1;
    for (auto &r : recs) {
        int i = r.words[3];
        if (i <= prev) return ::testing::AssertionFailure() << "message " << i << " after " << prev;
        uint16_t seq = i == 0 ? 0x80 : (uint16_t)(i % 128);
        if (r.seq != seq)
            return ::testing::AssertionFailure() << "message " << i << " has sequence " << r.seq;
        prev = i;
        ids->push_back(i);
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> g_traces;
std::mutex g_traceMutex;
void trace_sink(const char *t)
{
    std::lock_guard<std::mutex> l(g_traceMutex);
    g_traces.push_back(t);
}
int trace_count(const std::string &text)
{
    std::lock_guard<std::mutex> l(g_traceMutex);
    int n = 0;
    for (auto &s : g_traces)
        if (s.find(text) != std::string::npos) n++;
    return n;
}

struct ProtoLog : ::testing::Test {
    TempDir dir;
    std::string folder;
    std::string applog;
    void SetUp() override
    {
        folder = dir.file("LogFolder");
        g_wall = 1772600767;
        KRN_ClockSetSystemOps(&kWall);
        KRN_ClockSetFake(0x00012345);
        KSF_CfgOpen(64);
        {
            std::lock_guard<std::mutex> l(g_traceMutex);
            g_traces.clear();
        }
        KRN_TraceSetSink(trace_sink);
        applog = dir.file("app.log");
        KSF_LogMsgInit(applog.c_str(), "gvrsvcd");
        KSF_CfgSetString("Kavex:LogQbp", "1");
        KSF_CfgSetString("Kavex:LogFolder", folder.c_str());
        QBP_InitQbpLibrary();
    }
    void TearDown() override
    {
        _KSF_QbpLogStop();
        KSF_QbpLogSetWrite(nullptr);
        KRN_TraceSetSink(nullptr);
        KSF_LogMsgDeinit();
        KSF_CfgClose();
        KRN_ClockSetReal();
        KRN_ClockSetSystemOps(nullptr);
    }
    // The three messages of the golden file.
    void send_three()
    {
        uint16_t a[5], b[5], c[4];
        QBP_InitQbpMsg(a, 5, 0x0103, 2);
        a[3] = 0x0202;
        a[4] = 0;
        QBP_SendQbpMsg(a);
        KRN_ClockAdvance(0x10000);
        QBP_InitQbpMsg(b, 5, 0x0104, 2);
        b[3] = 0x0202;
        b[4] = 0;
        QBP_SendQbpMsg(b);
        QBP_InitQbpMsg(c, 4, 0x0105, 7);
        c[3] = 0xA55A;
        QBP_SendQbpMsg(c);
    }
};

TEST_F(ProtoLog, GoldenFileInBothModes)
{
    std::string golden = read_file(source_dir() + "/service/tests/data/protolog_three.qbp");
    ASSERT_FALSE(golden.empty());
    for (int direct = 0; direct < 2; direct++) {
        KSF_CfgSetString("Kavex:PgmlPlaybackFile", direct ? "some.qbp" : "");
        KRN_ClockSetFake(0x00012345);
        ASSERT_EQ(_KSF_QbpLogStart(), 1);
        send_three();
        _KSF_QbpLogStop();   // the writer's ring is emptied before the stop
        // The second start of the same second makes a file of its own.
        std::vector<std::string> files = qbp_files(folder);
        std::vector<std::string> names = {"260304050607.qbp", "260304050607_1.qbp"};
        names.resize(direct + 1);
        ASSERT_EQ(files, names);
        for (auto &f : files) EXPECT_EQ(read_file(folder + "/" + f), golden) << f;
    }
}

// Messages without a byte-order layout (10, 20 and 32 words) among logged
// ones, in both modes: they are not logged and use no sequence number;
// no error line, the first is traced with the reason once, the stop gives
// their count; the logged ones come out whole and in order.
TEST_F(ProtoLog, MessagesWithoutLayoutAreCountedNotErrors)
{
    for (int direct = 0; direct < 2; direct++) {
        SCOPED_TRACE(direct ? "direct" : "writer thread");
        {
            std::lock_guard<std::mutex> l(g_traceMutex);
            g_traces.clear();
        }
        KSF_CfgSetString("Kavex:PgmlPlaybackFile", direct ? "some.qbp" : "");
        ASSERT_EQ(_KSF_QbpLogStart(), 1);
        const uint16_t sizes[] = {10, 20, 32};
        int unlaid = 0;
        for (int i = 0; i < 12; i++) {
            send_numbered(i);
            if (i % 4 == 1) {
                uint16_t m[32] = {0};
                const uint16_t words = sizes[unlaid++ % 3];
                QBP_InitQbpMsg(m, words, 0x0603, 3);
                m[3] = 9;   // a navigation debug kind
                ASSERT_EQ(QBP_GetLayout(m, 0, nullptr), nullptr);
                QBP_SendQbpMsg(m);
            }
        }
        _KSF_QbpLogStop();
        std::vector<std::string> files = qbp_files(folder);
        ASSERT_EQ(files.size(), (size_t)direct + 1);
        std::vector<Rec> recs;
        std::string why;
        EXPECT_TRUE(decode(read_file(folder + "/" + files.back()), &recs, &why)) << why;
        std::vector<int> ids;
        EXPECT_TRUE(numbered_in_order(recs, &ids));
        EXPECT_EQ(ids.size(), 12u);
        EXPECT_EQ(trace_count("ERROR"), 0);
        EXPECT_EQ(trace_count("buffer full"), 0);
        EXPECT_EQ(trace_count("INFO: QPOS_dbgQbpData: message 0x0603 of 10 words not logged: it has no "
                              "byte-order layout"), 1);
        EXPECT_EQ(trace_count("no byte-order layout"), 2);
        EXPECT_EQ(trace_count("INFO: _KSF_QbpLogStop: 3 messages not logged (no byte-order layout)"), 1);
    }
}

TEST_F(ProtoLog, BurstIsWrittenWholeAtStop)
{
    ASSERT_EQ(_KSF_QbpLogStart(), 1);
    const int n = 3000;   // 60000 bytes: the ring holds them all, none is dropped
    int sent = 0;
    for (int i = 0; i < n; i++) {
        uint16_t m[4];
        QBP_InitQbpMsg(m, 4, 0x0105, 1);
        m[3] = (uint16_t)i;
        QBP_SendQbpMsg(m);
        sent++;
    }
    _KSF_QbpLogStop();
    std::vector<std::string> files = qbp_files(folder);
    ASSERT_EQ(files.size(), 1u);
    std::string bytes = read_file(folder + "/" + files[0]);
    // Each record: FC D2, N, time (4), 2N message bytes, sequence, 12 34.
    size_t at = 0;
    int records = 0;
    while (at + 4 <= bytes.size()) {
        ASSERT_EQ((uint8_t)bytes[at], 0xFC);
        ASSERT_EQ((uint8_t)bytes[at + 1], 0xD2);
        uint32_t words = ((uint8_t)bytes[at + 2] << 8) | (uint8_t)bytes[at + 3];
        at += 4 + 4 + 2 * words + 4;
        records++;
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(records, n);
}

TEST_F(ProtoLog, OffOrNoFolderDropsWithSequenceGap)
{
    KSF_CfgSetString("Kavex:LogQbp", "0");
    EXPECT_EQ(_KSF_QbpLogStart(), 0);
    uint16_t m[4];
    QBP_InitQbpMsg(m, 4, 0x0105, 1);
    QBP_SendQbpMsg(m);
    EXPECT_TRUE(qbp_files(folder).empty());
    KSF_CfgSetString("Kavex:LogQbp", "1");
    KSF_CfgSetString("Kavex:LogFolder", "");
    KSF_CfgSetString("Kavex:PgmlPlaybackFile", "x");
    EXPECT_EQ(_KSF_QbpLogStart(), 1);
    QBP_SendQbpMsg(m);   // no file: dropped, sequence 0 used
    KSF_CfgSetString("Kavex:LogFolder", folder.c_str());
    _KSF_QbpLogStart();
    QBP_SendQbpMsg(m);
    _KSF_QbpLogStop();
    std::vector<std::string> files = qbp_files(folder);
    ASSERT_EQ(files.size(), 1u);
    std::string bytes = read_file(folder + "/" + files[0]);
    ASSERT_GE(bytes.size(), 4u);
    // Sequence word: the second record number (1), no restart bit.
    EXPECT_EQ((uint8_t)bytes[bytes.size() - 4], 0x00);
    EXPECT_EQ((uint8_t)bytes[bytes.size() - 3], 0x01);
}

TEST_F(ProtoLog, DebugOutputOnlyAndSplit)
{
    std::string dbg = dir.file("debug.bin");
    KSF_CfgSetString("Kavex:LogQbp", "0");
    KSF_CfgSetString("Kavex:DebugQbpFile", dbg.c_str());
    KSF_CfgSetString("Kavex:PgmlPlaybackFile", "x");
    ASSERT_EQ(_KSF_QbpLogStart(), 1);
    send_three();
    _KSF_QbpLogStop();
    EXPECT_TRUE(qbp_files(folder).empty());
    EXPECT_EQ(read_file(dbg), read_file(source_dir() + "/service/tests/data/protolog_three.qbp"));

    // Split every 1.5 minutes: taken as 1; the first write 59 s on starts a new file.
    KSF_CfgSetString("Kavex:DebugQbpFile", "");
    KSF_CfgSetString("Kavex:LogQbp", "1");
    KSF_CfgSetString("Kavex:LogQbpSplit", "1.5");
    ASSERT_EQ(_KSF_QbpLogStart(), 1);
    uint16_t m[4];
    QBP_InitQbpMsg(m, 4, 0x0105, 1);
    QBP_SendQbpMsg(m);
    KRN_ClockAdvance(58000);
    g_wall += 58;
    QBP_SendQbpMsg(m);
    EXPECT_EQ(qbp_files(folder).size(), 1u);
    KRN_ClockAdvance(1000);
    g_wall += 1;
    QBP_SendQbpMsg(m);
    _KSF_QbpLogStop();
    EXPECT_EQ(qbp_files(folder),
              (std::vector<std::string>{"260304050607.qbp", "260304050706.qbp"}));
}

// A file size limit of 30000 bytes with every file made in the same second:
// each new file gets a name of its own, every record lies whole in one file,
// and every message is there.
TEST_F(ProtoLog, FileSizeLimitKeepsEveryMessageWhole)
{
    _KSF_CatchFileSizeSignal();   // as the daemon: EFBIG instead of the signal
    const int n = 6000;            // records of 20 and 22 bytes: 126000 bytes, less than the ring
    for (int direct = 0; direct < 2; direct++) {
        SCOPED_TRACE(direct ? "direct" : "writer thread");
        std::string sub = dir.file(direct ? "direct" : "writer");
        KSF_CfgSetString("Kavex:LogFolder", sub.c_str());
        KSF_CfgSetString("Kavex:PgmlPlaybackFile", direct ? "some.qbp" : "");
        int warnings = trace_count("QBP log file reached maximum file size");
        struct rlimit old, lim;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        lim = old;
        lim.rlim_cur = 30000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        int started = _KSF_QbpLogStart();
        for (int i = 0; i < n; i++) {
            uint16_t m[5];
            uint16_t plen = (uint16_t)(1 + i % 2);
            QBP_InitQbpMsg(m, (uint16_t)(3 + plen), 0x0105, 1);
            m[3] = (uint16_t)i;
            m[4] = 0x5A5A;
            QBP_SendQbpMsg(m);
        }
        _KSF_QbpLogStop();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        ASSERT_EQ(started, 1);
        std::vector<std::string> files = qbp_files(sub);
        ASSERT_GE(files.size(), 5u);   // 126000 bytes in files of at most 30000
        std::vector<Rec> recs;
        for (auto &f : files) {
            std::string b = read_file(sub + "/" + f);
            EXPECT_LE(b.size(), 30000u) << f;
            std::string why;
            EXPECT_TRUE(decode(b, &recs, &why)) << f << ": " << why;
        }
        std::vector<int> ids;
        EXPECT_TRUE(numbered_in_order(recs, &ids));
        EXPECT_EQ(ids.size(), (size_t)n);
        EXPECT_EQ(trace_count("QBP log file reached maximum file size") - warnings,
                  (int)files.size() - 1);
    }
}

// The writer is held up by its debug output (a terminal nobody reads yet),
// so the 128 KB ring fills behind it: every message that does not fit is
// dropped whole with a trace, uses its sequence number, and all others come
// out whole and in order.
TEST_F(ProtoLog, FullRingDropsWholeMessagesAndCountsThem)
{
    int rfd, sfd;
    ASSERT_EQ(openpty(&rfd, &sfd, nullptr, nullptr, nullptr), 0);
    const std::string tty = ttyname(sfd);
    // What a pseudo-terminal holds at most: its buffer and its line
    // discipline's.
    const size_t held = 65536 + 4096;
    KSF_CfgSetString("Kavex:LogQbp", "0");
    KSF_CfgSetString("Kavex:DebugQbpFile", tty.c_str());
    ASSERT_EQ(_KSF_QbpLogStart(), 1);
    const int n = 12000;   // 20-byte records: 240000 bytes, more than ring and terminal hold
    for (int i = 0; i < n; i++) {
        uint16_t m[4];
        QBP_InitQbpMsg(m, 4, 0x0105, 1);
        m[3] = (uint16_t)i;
        QBP_SendQbpMsg(m);
    }
    int dropped = trace_count("ERROR: QPOS_dbgQbpData: QBP debug log buffer full, dropping QBP message");
    std::string got;
    ASSERT_EQ(fcntl(rfd, F_SETFL, 0), 0);
    std::thread reader([&] {
        static char buf[65536];
        for (;;) {
            ssize_t r = read(rfd, buf, sizeof buf);
            if (r > 0)
                got.append(buf, (size_t)r);
            else if (r == 0 || errno != EINTR)
                break;
        }
    });
    _KSF_QbpLogStop();   // the writer empties the ring into the terminal first
    close(sfd);          // the terminal's end: the reader ends with it
    reader.join();
    close(rfd);
    std::vector<Rec> recs;
    std::string why;
    ASSERT_TRUE(decode(got, &recs, &why)) << why;
    std::vector<int> ids;
    EXPECT_TRUE(numbered_in_order(recs, &ids));
    // At most ring + terminal + one chunk got through.
    EXPECT_GE(dropped, n - (int)((0x20000 + held + 4096) / 20));
    EXPECT_EQ((int)ids.size() + dropped, n);
}

// A disk that fills up: the write call takes what room is left, then fails
// with ENOSPC.
std::atomic<long> g_room{-1};
ssize_t full_disk_write(int fd, const void *b, size_t n)
{
    long room = g_room.load();
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (room > 0 && n > (size_t)room) n = (size_t)room;
    ssize_t w = write(fd, b, n);
    if (w > 0 && room > 0) g_room -= w;
    return w;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &what)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find(what) != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// A full disk: the record that no longer fits is taken back, the file ends on
// a record boundary, the failure reaches the application log at most once a
// second (with the number of messages dropped), and once there is room again
// writing goes on with whole records in the same file.
TEST_F(ProtoLog, FullDiskNeverLeavesATornRecord)
{
    const char *kLine = "ERROR: QPOS_dbgQbpData: cannot write QBP log file";
    for (int direct = 0; direct < 2; direct++) {
        SCOPED_TRACE(direct ? "direct" : "writer thread");
        std::string sub = dir.file(direct ? "direct" : "writer");
        KSF_CfgSetString("Kavex:LogFolder", sub.c_str());
        KSF_CfgSetString("Kavex:PgmlPlaybackFile", direct ? "some.qbp" : "");
        unlink(applog.c_str());
        g_room = 1000;
        KSF_QbpLogSetWrite(full_disk_write);
        ASSERT_EQ(_KSF_QbpLogStart(), 1);
        for (int i = 0; i < 200; i++) send_numbered(i);
        int more = 0;
        if (direct) {
            // The clock moves on 999 ms, then 1 ms: one more line, with every
            // message dropped since the first.
            KRN_ClockAdvance(999);
            send_numbered(200);
            EXPECT_EQ(lines_with(read_file(applog), kLine).size(), 1u);
            KRN_ClockAdvance(1);
            send_numbered(201);
            std::vector<std::string> l = lines_with(read_file(applog), kLine);
            ASSERT_EQ(l.size(), 2u);
            EXPECT_NE(l[0].find("No space left on device; 1 QBP messages dropped"), std::string::npos)
                << l[0];
            g_room = -1;   // room again
            for (int i = 202; i < 250; i++) send_numbered(i);
            more = 48;
        }
        _KSF_QbpLogStop();
        KSF_QbpLogSetWrite(nullptr);
        std::vector<std::string> files = qbp_files(sub);
        ASSERT_EQ(files.size(), 1u);
        std::string b = read_file(sub + "/" + files[0]);
        std::vector<Rec> recs;
        std::string why;
        ASSERT_TRUE(decode(b, &recs, &why)) << why;
        std::vector<int> ids;
        EXPECT_TRUE(numbered_in_order(recs, &ids));
        // The records that fitted in 1000 bytes, then (direct) the ones sent
        // after the room came back.
        size_t kept = ids.size() - more;
        size_t bytes = 0;
        for (size_t k = 0; k < kept; k++) bytes += 2 * recs[k].words.size() + 12;
        EXPECT_LE(bytes, 1000u);
        EXPECT_GT(bytes, 1000u - 28);
        for (size_t k = 0; k < kept; k++) EXPECT_EQ(ids[k], (int)k);
        for (int k = 0; k < more; k++) EXPECT_EQ(ids[kept + k], 202 + k);
        std::vector<std::string> l = lines_with(read_file(applog), kLine);
        ASSERT_EQ(l.size(), direct ? 2u : 1u);
        if (direct) {
            std::string count = std::to_string(202 - kept - 1) + " QBP messages dropped";
            EXPECT_NE(l[1].find(count), std::string::npos) << l[1] << " kept " << kept;
        }
    }
}

// The split interval is taken as an unsigned 32-bit number of minutes;
// values outside that range saturate (2^32 + 1 minutes never splits after a
// minute), so each of these runs stays in one file.
TEST_F(ProtoLog, SplitIntervalOutOfRangeSaturates)
{
    KSF_CfgSetString("Kavex:PgmlPlaybackFile", "x");
    for (const char *split : {"4294967297", "8589934593.5", "1e300", "-1", "-1e300"}) {
        std::string sub = dir.file(std::string("split") + split);
        KSF_CfgSetString("Kavex:LogFolder", sub.c_str());
        KSF_CfgSetString("Kavex:LogQbpSplit", split);
        g_wall = 1772600767;
        ASSERT_EQ(_KSF_QbpLogStart(), 1);
        send_numbered(0);
        KRN_ClockAdvance(59000);
        g_wall += 59;
        send_numbered(1);
        KRN_ClockAdvance(120000);
        g_wall += 120;
        send_numbered(2);
        _KSF_QbpLogStop();
        EXPECT_EQ(qbp_files(sub), std::vector<std::string>{"260304050607.qbp"}) << split;
    }
}

// A debug output file that stops taking bytes (here at a file size limit) is
// closed after 51 failed writes in a row, and keeps only whole records.
TEST_F(ProtoLog, FailingDebugFileKeepsWholeRecords)
{
    _KSF_CatchFileSizeSignal();
    std::string dbg = dir.file("debug.bin");
    KSF_CfgSetString("Kavex:LogQbp", "0");
    KSF_CfgSetString("Kavex:DebugQbpFile", dbg.c_str());
    KSF_CfgSetString("Kavex:PgmlPlaybackFile", "x");
    // The 20 ms waits between the attempts run on the fake clock.
    std::atomic<bool> pump{true};
    std::thread pumper([&] {
        while (pump) {
            KRN_ClockAdvance(20);
            usleep(200);
        }
    });
    struct rlimit old, lim;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    lim = old;
    lim.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    int started = _KSF_QbpLogStart();
    for (int i = 0; i < 100; i++) send_numbered(i);
    _KSF_QbpLogStop();
    setrlimit(RLIMIT_FSIZE, &old);
    pump = false;
    pumper.join();
    ASSERT_EQ(started, 1);
    EXPECT_EQ(trace_count("ERROR: QPOS_dbgQbpData: cannot write to QBP debug device/file"), 1);
    std::string b = read_file(dbg);
    std::vector<Rec> recs;
    std::string why;
    EXPECT_TRUE(decode(b, &recs, &why)) << why;
    EXPECT_GT(b.size(), 1000u - 28);
    std::vector<int> ids;
    EXPECT_TRUE(numbered_in_order(recs, &ids));
    for (size_t k = 0; k < ids.size(); k++) EXPECT_EQ(ids[k], (int)k);
}

}  // namespace
