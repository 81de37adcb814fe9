// Trace output, the 254-character cap, the trace file, debug texts and
// assertion reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/resource.h>

#include "krn_trace.h"
#include "vr_test.h"

#if __has_include("qbp_bus_double.h")
#include "qbp_bus_double.h"
#define HAVE_BUS_DOUBLE 1
#endif

namespace {

std::string g_out;
void sink(const char *t)
{
    g_out += t;
}

struct Trace : ::testing::Test {
    void SetUp() override
    {
        g_out.clear();
        KRN_TraceInitialize();
        KRN_TraceConfig(0, 0, nullptr);
        KRN_TraceSetSink(sink);
    }
    void TearDown() override
    {
        KRN_TraceSetSink(nullptr);
        KRN_TraceConfig(0, 0, nullptr);
    }
};

TEST_F(Trace, TraceWritesTextUnchanged)
{
    KRN_Trace("abc\n");
    KRN_Trace("no newline");
    EXPECT_EQ(g_out, "abc\nno newline");
}

// Control characters inside a text (CR, an escape sequence, 0x9b, a line
// feed), through each writer, on the console, in the
// file and to the sink: whole lines, the line feeds at the text's ends as
// they are; a failed call's errno on a line of its own when the text ended
// its line. A text longer than the line buffer is escaped whole.
TEST_F(Trace, EveryTextIsWholeLines)
{
    vrtest::TempDir dir;
    const std::string file = dir.file("trace.txt");
    const std::string big(2000, '\x1b');
    std::string bigEsc;
    for (size_t i = 0; i < big.size(); i++)
        bigEsc += "\\x1b";
    const struct {
        std::function<void()> write;
        std::string out;
    } rows[] = {
        {[] { KRN_Trace("path /tmp/a\nb opened\n"); }, "path /tmp/a\\x0ab opened\n"},
        {[] { KRN_TraceF("line %s\n", "-> x\r\x1b[2J\x9b" "1m"); }, "line -> x\\x0d\\x1b[2J\\x9b1m\n"},
        {[] { KRN_TraceF("\nERROR: %s\n\n", "a\nb"); }, "\nERROR: a\\x0ab\n\n"},
        {[] { errno = ENOENT; KRN_TraceP("ERROR: open %s: ", "a\nb"); },
         "ERROR: open a\\x0ab: errno=2 - " + std::string(strerror(ENOENT)) + "\n"},
        {[] { errno = ENOENT; KRN_TraceP("ERROR: open %s:\n", "a\x1b"); },
         "ERROR: open a\\x1b:\nerrno=2 - " + std::string(strerror(ENOENT)) + "\n"},
        {[&] { KRN_Trace((big + "\n").c_str()); }, bigEsc + "\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.out.substr(0, 60));
        ASSERT_EQ(KRN_TraceConfig(1, 0, file.c_str()), 0);
        g_out.clear();
        ::testing::internal::CaptureStdout();
        r.write();
        fflush(stdout);
        const std::string console = ::testing::internal::GetCapturedStdout();
        KRN_TraceConfig(0, 0, nullptr);
        EXPECT_EQ(g_out, r.out);
        EXPECT_EQ(console, r.out);
        EXPECT_EQ(vrtest::read_file(file), r.out);
    }
}

TEST_F(Trace, TraceFCapsAt254Characters)
{
    // A longer text is cut and says so, its line end kept; the errno text
    // of a cut one follows it.
    const std::string x300(300, 'x'), x254(254, 'x'), e = std::string("errno=2 - ") + strerror(ENOENT) + "\n";
    const struct { void (*write)(const std::string&); std::string text, out; } rows[] = {
        {[](const std::string& t) { KRN_TraceF("%s", t.c_str()); }, x300, std::string(245, 'x') + "... (cut)"},
        {[](const std::string& t) { KRN_TraceF("%s\n", t.c_str()); }, x300, std::string(244, 'x') + "... (cut)\n"},
        {[](const std::string& t) { KRN_TraceF("%s", t.c_str()); }, x300 + "\n", std::string(244, 'x') + "... (cut)\n"},
        {[](const std::string& t) { KRN_TraceF("%s", t.c_str()); }, x254, x254},
        {[](const std::string& t) { errno = ENOENT; KRN_TraceP("%s", t.c_str()); }, x300,
         std::string(245, 'x') + "... (cut)" + e},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.out.substr(240));
        g_out.clear();
        r.write(r.text);
        EXPECT_EQ(g_out, r.out);
    }
    g_out.clear();
    KRN_TraceF("%s", "");   // empty result: nothing
    EXPECT_EQ(g_out, "");
    KRN_TraceF("v=%d %s\n", -7, "ok");
    EXPECT_EQ(g_out, "v=-7 ok\n");
}

TEST_F(Trace, TracePAppendsErrnoSavedOnEntry)
{
    errno = ENOENT;
    KRN_TraceP("ERROR: open(%s): ", "/nope");
    EXPECT_EQ(g_out, std::string("ERROR: open(/nope): errno=2 - ") + strerror(ENOENT) + "\n");
    EXPECT_EQ(errno, ENOENT);
    g_out.clear();
    errno = EACCES;
    KRN_TraceP("%s", std::string(250, 'y').c_str());
    EXPECT_EQ(g_out.size(), 254u);
    EXPECT_EQ(g_out.substr(250), "errn");
}

TEST_F(Trace, TraceFileIsTruncatedOnEachConfigAndBadPathsAreReported)
{
    vrtest::TempDir dir;
    std::string path = dir.file("trace.log");
    vrtest::write_file(path, "old contents\n");
    ASSERT_EQ(KRN_TraceConfig(0, 1, path.c_str()), 0);
    KRN_Trace("line 1\n");
    KRN_TraceF("line %d\n", 2);
    EXPECT_EQ(vrtest::read_file(path), "line 1\nline 2\n");
    ASSERT_EQ(KRN_TraceConfig(0, 0, path.c_str()), 0);
    EXPECT_EQ(vrtest::read_file(path), "");
    KRN_Trace("again\n");
    KRN_TraceConfig(0, 0, "");   // no file: the old one is closed
    KRN_Trace("not in file\n");
    EXPECT_EQ(vrtest::read_file(path), "again\n");

    g_out.clear();
    std::string bad = dir.file("missing/dir/trace.log");
    EXPECT_EQ(KRN_TraceConfig(0, 0, bad.c_str()), -1);
    EXPECT_EQ(g_out, "ERROR: cannot open logfile '" + bad + "': errno=2 - " + strerror(ENOENT) +
                         "\n");
    EXPECT_EQ(_KRN_pDebugLogFile, nullptr);
}

TEST_F(Trace, FileThatHitsTheSizeLimitIsClosedConsoleGoesOn)
{
    vrtest::TempDir dir;
    std::string path = dir.file("big.log");
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(KRN_TraceConfig(0, 0, path.c_str()), 0);
    struct rlimit lim = old;
    lim.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::string line(60, 'z');
    line += "\n";
    for (int i = 0; i < 4; ++i)
        KRN_Trace(line.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(_KRN_pDebugLogFile, nullptr);
    EXPECT_EQ(g_out.size(), 4 * line.size());   // the other outputs go on
    EXPECT_LE(vrtest::read_file(path).size(), 100u);
}

TEST_F(Trace, UninitializeStopsConsoleAndClosesFile)
{
    vrtest::TempDir dir;
    std::string path = dir.file("t.log");
    ASSERT_EQ(KRN_TraceConfig(2, 0, path.c_str()), 0);
    EXPECT_EQ(_KRN_console, 2);
    EXPECT_EQ(KRN_TraceUninitialize(), 0);
    EXPECT_EQ(_KRN_console, 0);
    EXPECT_EQ(_KRN_pDebugLogFile, nullptr);
    KRN_TraceInitialize();
    KRN_TraceLock();
    KRN_TraceUnlock();
}

TEST(TraceMask, InitialValueAndBits)
{
    EXPECT_EQ(Trace_LogLevel, 0xF0000001u);
    const uint32_t bits[] = {TRACE_NMEA_TEXT, TRACE_EE,        TRACE_ESP,       TRACE_TIME,
                             TRACE_SAPP,      TRACE_RECLAIM,   TRACE_NMEA,      TRACE_SBAS,
                             TRACE_RM,        TRACE_CHIP_LINK, TRACE_NAV,       TRACE_AGPS,
                             TRACE_RM_DB,     TRACE_LIFECYCLE, TRACE_NMEA_WARN, TRACE_QBP_ERROR,
                             TRACE_POWER};
    const uint32_t want[] = {0x2,     0x20,     0x40,       0x400,      0x800,      0x1000,
                             0x4000,  0x8000,   0x10000,    0x20000,    0x80000,    0x400000,
                             0x800000, 0x10000000, 0x20000000, 0x40000000, 0x80000000};
    for (size_t i = 0; i < sizeof bits / sizeof bits[0]; ++i)
        EXPECT_EQ(bits[i], want[i]);
}

// ---------------------------------------------------------------- debug texts

// Text of a debug message, read back from its words (high byte first).
std::string words_text(const uint16_t *msg)
{
    std::string s;
    for (int k = 0; k < 258; ++k) {
        uint16_t w = msg[3 + k / 2];
        char c = (char)(k % 2 == 0 ? (w >> 8) : (w & 0xFF));
        if (!c)
            break;
        s += c;
    }
    return s;
}

int counter_of(const char *text)
{
    return atoi(std::string(text - 5, 4).c_str());
}

// The first text of the process, taken before any test runs (in every
// order, on the first of repeated runs): its slot and its "NNNN:" prefix.
int g_firstSlot = -1;
std::string g_firstPrefix;
struct FirstText : ::testing::Environment {
    void SetUp() override
    {
        if (g_firstSlot >= 0)
            return;   // a repeated run
        char *text = QPOS_InitCurrentDbgMsg(&g_firstSlot);
        g_firstPrefix.assign(text - 5, 5);
    }
};
const auto *g_firstText = ::testing::AddGlobalTestEnvironment(new FirstText);

TEST_F(Trace, DebugTextSlotsCounterAndMessage)
{
    // The first text after start: slot 1, counter 0000.
    EXPECT_EQ(g_firstSlot, 1);
    EXPECT_EQ(g_firstPrefix, "0000:");
    // Any later text: the slot after the last one, the counter as it stands
    // (other tests have taken texts before).
    nDbgMsgIndex = 0;
    int slot = -1;
    char *text = QPOS_InitCurrentDbgMsg(&slot);
    EXPECT_EQ(slot, 1);
    const std::string prefix(text - 5, 5);
    char want[8];
    snprintf(want, sizeof want, "%04d:", counter_of(text));
    EXPECT_EQ(prefix, want);
    strcpy(text, "UART: Com port 1 was opened for SubsID = 0");
#ifdef HAVE_BUS_DOUBLE
    qbp_bus_double_reset();
#endif
    QPOS_SendCurrentDbgMsg(slot);
    EXPECT_EQ(g_out, prefix + "UART: Com port 1 was opened for SubsID = 0\n");
    const uint16_t *m = g_arrDbgQbpMsg[1];
    EXPECT_EQ(m[0], 0x0501);
    EXPECT_EQ(m[1], 8);
    EXPECT_EQ(m[2], 129);
    EXPECT_EQ(m[3], (uint16_t)(prefix[0] << 8 | prefix[1]));   // two digits
    EXPECT_EQ(m[4], (uint16_t)(prefix[2] << 8 | prefix[3]));   // two digits
    EXPECT_EQ(m[5], 0x3A55);                                    // ":U"
    EXPECT_EQ(words_text(m), prefix + "UART: Com port 1 was opened for SubsID = 0");
    EXPECT_EQ(m[131], 0);
#ifdef HAVE_BUS_DOUBLE
    ASSERT_EQ(g_qbpSentMsgs.size(), 1u);
    EXPECT_EQ(g_qbpSentMsgs[0], std::vector<uint16_t>(m, m + 132));
#endif
}

TEST_F(Trace, DebugTextRingOf64SlotsAndCounterModulo10000)
{
    int slot = -1;
    char *text = QPOS_InitCurrentDbgMsg(&slot);
    int firstSlot = slot;
    int firstCount = counter_of(text);
    QPOS_SendCurrentDbgMsg(slot);
    int seen = 1;
    // The 65th text after this one reuses its slot.
    for (; seen < 65; ++seen) {
        text = QPOS_InitCurrentDbgMsg(&slot);
        EXPECT_EQ(slot, (firstSlot + seen) % 64);
        EXPECT_EQ(counter_of(text), (firstCount + seen) % 10000);
        QPOS_SendCurrentDbgMsg(slot);
    }
    EXPECT_EQ(slot, firstSlot);
    // Run the counter round: text number 10000 after the first wraps to 0000.
    for (; seen < 10000; ++seen) {
        text = QPOS_InitCurrentDbgMsg(&slot);
        QPOS_SendCurrentDbgMsg(slot);
    }
    text = QPOS_InitCurrentDbgMsg(&slot);
    EXPECT_EQ(counter_of(text), firstCount);
    sprintf(text, "%d", 42);
    g_out.clear();
    QPOS_SendCurrentDbgMsg(slot);
    EXPECT_EQ(g_out, std::string(text - 5, 5) + "42\n");
}

TEST_F(Trace, DebugTextOfFullLengthAndBadSlots)
{
    int slot;
    char *text = QPOS_InitCurrentDbgMsg(&slot);
    memset(text, 'q', QPOS_DBGMSG_TEXT_MAX);
    text[QPOS_DBGMSG_TEXT_MAX] = '\0';
    g_out.clear();
    QPOS_SendCurrentDbgMsg(slot);
    EXPECT_EQ(words_text(g_arrDbgQbpMsg[slot]).size(), 5u + QPOS_DBGMSG_TEXT_MAX);
    EXPECT_EQ(g_out.size(), 254u);   // the trace line is capped
    g_out.clear();
    QPOS_SendCurrentDbgMsg(-1);
    QPOS_SendCurrentDbgMsg(64);
    EXPECT_EQ(g_out, "");
    QPOS_DbgMsgF("NMEA exp 0x%X recv 0x%X(%c)", 0x24, 0x41, 'A');
    EXPECT_EQ(g_out.substr(5), "NMEA exp 0x24 recv 0x41(A)\n");
}

// ---------------------------------------------------------------- assertions

TEST_F(Trace, AssertionReportsAndExecutionGoesOn)
{
#ifdef HAVE_BUS_DOUBLE
    qbp_bus_double_reset();
#endif
    static const char file[] = "nav_fix.c";
    QPOS_AssertHandler(123, file, sizeof file);
    EXPECT_EQ(g_out, "\n*** ASSERTION FAILED: nav_fix.c: line 123 ***\n\n");
    const uint16_t *m = QPOS_assertMsg;
    EXPECT_EQ(m[0], 0x0503);
    EXPECT_EQ(m[1], 8);
    EXPECT_EQ(m[2], 33);
    EXPECT_EQ(m[3], 123);
    const uint16_t name[] = {0x6E61, 0x765F, 0x6669, 0x782E, 0x6300};   // "nav_fix.c\0"
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(m[4 + i], name[i]) << i;
    EXPECT_EQ(m[9], 0);
#ifdef HAVE_BUS_DOUBLE
    ASSERT_EQ(g_qbpSentMsgs.size(), 1u);
    EXPECT_EQ(g_qbpSentMsgs[0].size(), 36u);
#endif
}

TEST_F(Trace, AssertionFileNameIsCutAt64Bytes)
{
    std::string longName(100, 'a');
    longName[63] = 'Z';
    longName[64] = 'Y';
    QPOS_AssertHandler(7, longName.c_str(), (uint16_t)(longName.size() + 1));
    EXPECT_EQ(QPOS_assertMsg[35], 0x615A);   // bytes 62 and 63: "aZ"
    // A length larger than the name never reads past its terminator.
    QPOS_AssertHandler(8, "x.c", 60);
    EXPECT_EQ(QPOS_assertMsg[4], 0x782E);
    EXPECT_EQ(QPOS_assertMsg[5], 0x6300);
    EXPECT_EQ(QPOS_assertMsg[6], 0);
    QPOS_ASSERT(1 == 2);
    EXPECT_NE(g_out.find("*** ASSERTION FAILED: "), std::string::npos);
}

} // namespace
