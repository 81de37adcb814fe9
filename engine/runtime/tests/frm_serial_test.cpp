// Serial lines over pseudo-terminal pairs: comm ports with their helper
// threads, the speed table, and the raw line helpers.
#include <gtest/gtest.h>

#include <cstdint>

#include <atomic>
#include <cstring>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "frm_pty_pair.h"
#include "frm_serial.h"
#include "frm_trace_capture.h"
#include "krn_signal.h"
#include "vr_test.h"

namespace {

// Signal-word bits of engine serial port 1.
const uint32_t kTx1 = 0x40000;
const uint32_t kRx1 = 0x80000;

// Takes the signal word until one of bits shows up; returns what was seen.
uint32_t WaitSignal(uint32_t bits, int ms = 5000)
{
    uint32_t seen = 0;
    WaitFor([&] {
        uint32_t w = 0;
        KRN_GetSignals(&w);
        seen |= w;
        return (seen & bits) != 0;
    }, ms);
    return seen;
}

std::string Stty(const std::string &dev)
{
    std::string out;
    vrtest::run("stty -F " + dev + " -a 2>&1", &out);
    return out;
}

class SerialLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        TraceCapture::clear();
        uint32_t w;
        KRN_GetSignals(&w);
        l_hUART1 = -1;
        l_tszUART1[0] = 0;
        l_tszUART2[0] = 0;
        l_bAsyncWrite = 1;
        l_bEnableFlowCtrl = 0;
        fdsBefore = vrtest::open_fd_count();
    }
    KRN_COMM_PORT port{};   // zeroed, as the engine's port records are
    TraceCapture trace;
    int fdsBefore = 0;
};

// A speed no line runs at (0 or below) is refused, at the open and when set
// on an open line, with one line each; the line keeps its speed.
TEST_F(SerialLine, SpeedsOfZeroOrBelowAreRefusedWithOneLine)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    KRN_SetGmlPortName(pty.slave.c_str());
    const int32_t bad[] = {0, -1, -9600, INT32_MIN};
    auto said = [&](int32_t speed) {
        return TraceCapture::count("ERROR: serial port " + pty.slave + " (port=1): illegal speed " +
                                   std::to_string(speed) + "\n");
    };
    for (int32_t speed : bad) {
        SCOPED_TRACE(speed);
        EXPECT_EQ(KRN_OpenComm(&port, 1, speed), -1);
        EXPECT_EQ(port.fd, 0);
        EXPECT_EQ(said(speed), 1);
    }
    EXPECT_EQ(TraceCapture::count("KRN_OpenComm: opened"), 0);
    ASSERT_EQ(KRN_OpenComm(&port, 1, 9600), 0);
    for (int32_t speed : bad) {
        SCOPED_TRACE(speed);
        EXPECT_EQ(KRN_SetCommSpeed(&port, speed), -1);
        EXPECT_EQ(said(speed), 2);
        EXPECT_NE(Stty(pty.slave).find("speed 9600 baud"), std::string::npos);
    }
    EXPECT_EQ(KRN_CloseComm(&port), 0);
}

TEST(SerialSpeed, RoundsUpToStandardRates)
{
    const struct { int32_t in, out; } cases[] = {
        {-5, 110}, {0, 110}, {100, 110}, {110, 110}, {111, 300}, {4800, 4800}, {4801, 9600},
        {14400, 19200}, {57601, 115200}, {115200, 115200}, {115201, 230400}, {460800, 230400},
        {921600, 230400},
    };
    for (auto &c : cases) EXPECT_EQ(KrnSpeedToLineRate(c.in), c.out) << c.in;
}

TEST(SerialSpeed, ReadTimeouts)
{
    const struct { uint32_t ms; uint8_t vmin, vtime; } cases[] = {
        {0, 1, 0}, {1, 0, 1}, {100, 0, 1}, {101, 0, 2}, {150, 0, 2}, {2500, 0, 25}, {25500, 0, 255},
        {60000, 0, 255},
    };
    for (auto &c : cases) {
        uint8_t vmin = 9, vtime = 9;
        FRM_UartReadTimeouts(c.ms, &vmin, &vtime);
        EXPECT_EQ(vmin, c.vmin) << c.ms;
        EXPECT_EQ(vtime, c.vtime) << c.ms;
    }
}

TEST_F(SerialLine, RawHelpersOpenAt4800AndChangeOnlyToListedSpeeds)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    int fd = -1;
    ASSERT_EQ(FRM_UartOpen(&fd, pty.slave.c_str(), 150), 0);
    ASSERT_GT(fd, 0);
    std::string s = Stty(pty.slave);
    EXPECT_NE(s.find("speed 4800 baud"), std::string::npos) << s;
    EXPECT_NE(s.find("min = 0; time = 2;"), std::string::npos) << s;
    EXPECT_NE(s.find("-icanon"), std::string::npos) << s;

    for (uint32_t bad : {4800u, 14400u, 0u, 1000000u}) {
        EXPECT_EQ(FRM_UartChangeSpeed(fd, bad), -1);
        EXPECT_EQ(TraceCapture::count("ERROR: FRM_UartChangeSpeed: illegal speed " + std::to_string(bad) + "\n"), 1);
    }
    EXPECT_EQ(FRM_UartChangeSpeed(fd, 921600), 0);
#ifndef __mips__
    // (the big-endian build runs under qemu-user, whose termios translation
    // has no 921600 bit/s)
    EXPECT_NE(Stty(pty.slave).find("speed 921600 baud"), std::string::npos);
#endif
    EXPECT_EQ(FRM_UartChangeSpeed(fd, 230400), 0);
    EXPECT_NE(Stty(pty.slave).find("speed 230400 baud"), std::string::npos);
    EXPECT_EQ(FRM_UartChangeSpeed(fd, 9600), 0);
    EXPECT_NE(Stty(pty.slave).find("speed 9600 baud"), std::string::npos);

    EXPECT_EQ(FRM_UartSend(fd, "$PQLM\r\n", 7), 7);
    EXPECT_EQ(pty.readMaster(7), "$PQLM\r\n");
    ASSERT_EQ(write(pty.master, "ok", 2), 2);
    char buf[8];
    EXPECT_EQ(FRM_UartRecv(fd, buf, sizeof buf), 2);
    EXPECT_EQ(FRM_UartFlush(fd), 0);
    EXPECT_EQ(FRM_UartClose(fd), 0);
    EXPECT_EQ(FRM_UartClose(0), 0);

    int out = 5;
    EXPECT_EQ(FRM_UartOpen(&out, "/nonexistent/tty", 100), -1);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(FRM_UartOpen(nullptr, pty.slave.c_str(), 100), -1);
}

TEST_F(SerialLine, LineThatCannotBeSetUpIsClosedAgain)
{
    // Files that open but are no terminal (a mistyped line name): every
    // failed open gives its descriptor back.
    vrtest::TempDir dir;
    std::string plain = dir.file("not-a-tty");
    vrtest::write_file(plain, "x");
    for (const char *name : {plain.c_str(), "/dev/null"}) {
        SCOPED_TRACE(name);
        int before = vrtest::open_fd_count();
        for (int i = 0; i < 5; i++) {
            int out = 7;
            EXPECT_EQ(FRM_UartOpen(&out, name, 100), -1);
            EXPECT_EQ(out, 0);
        }
        EXPECT_EQ(vrtest::open_fd_count(), before);
    }
}

TEST_F(SerialLine, ReadInTwoBurstsWriteAndClose)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    pty.setNonBlocking();
    KRN_SetGmlPortName(pty.slave.c_str());
    ASSERT_EQ(KRN_OpenComm(&port, 1, 115200), 0);
    EXPECT_GT(port.fd, 0);
    EXPECT_EQ(TraceCapture::count("INFO: KRN_OpenComm: opened (for port=1)\n"), 1);

    // Raw 8N1, no flow control, returns at once: checked by stty.
    std::string s = Stty(pty.slave);
    for (const char *want : {"speed 115200 baud", " cs8", "-parenb", "-cstopb", " cread", " clocal", "-crtscts",
                             "-icanon", "-echo ", "-opost", "-isig", "min = 0; time = 0;", " ignpar"})
        EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;

    // A read of 6 bytes with 4 waiting stays pending; 2 more complete it.
    ASSERT_EQ(write(pty.master, "abcd", 4), 4);
    usleep(20000);
    uint8_t buf[8] = {0};
    KRN_COMM_REQUEST rd = {6, buf, kRx1, 0, 0};
    EXPECT_EQ(KRN_ReadComm(&port, &rd), 1);
    EXPECT_EQ(WaitSignal(kRx1, 100) & kRx1, 0u);
    ASSERT_EQ(write(pty.master, "ef", 2), 2);
    EXPECT_EQ(WaitSignal(kRx1), kRx1);
    EXPECT_EQ(rd.status, 0);
    EXPECT_EQ(rd.transferred, 6);
    EXPECT_EQ(rd.remaining, 0);
    EXPECT_EQ(std::string((char *)buf, 6), "abcdef");

    // A write that fits goes out at once.
    const char text[] = "$GPGGA,1*00\r\n";
    KRN_COMM_REQUEST wr = {(int32_t)strlen(text), (uint8_t *)text, kTx1, 0, 0};
    EXPECT_EQ(KRN_WriteComm(&port, &wr), 0);
    EXPECT_EQ(wr.status, 0);
    EXPECT_EQ(wr.transferred, (int32_t)strlen(text));
    EXPECT_EQ(pty.readMaster(strlen(text)), text);

    // A large write is finished by the writer thread while the peer reads.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    KRN_COMM_REQUEST wb = {(int32_t)big.size(), (uint8_t *)big.data(), kTx1, 0, 0};
    EXPECT_EQ(KRN_WriteComm(&port, &wb), 1);
    EXPECT_EQ(pty.readMaster(big.size()), big);
    EXPECT_EQ(WaitSignal(kTx1), kTx1);
    EXPECT_EQ(wb.status, 0);
    EXPECT_EQ(wb.transferred, (int32_t)big.size());

    EXPECT_EQ(KRN_SetCommSpeed(&port, 9600), 0);
    EXPECT_NE(Stty(pty.slave).find("speed 9600 baud"), std::string::npos);

    // Closing while the reader waits in select ends both threads.
    KRN_COMM_REQUEST rw = {4, buf, kRx1, 0, 0};
    EXPECT_EQ(KRN_ReadComm(&port, &rw), 1);
    EXPECT_EQ(KRN_CloseComm(&port), 0);
    EXPECT_EQ(rw.status, -1);
    EXPECT_EQ(TraceCapture::count("INFO: ShutdownHelperThreads: send thread port=1 has exited 0\n"), 1);
    EXPECT_EQ(TraceCapture::count("INFO: ShutdownHelperThreads: read thread port=1 has exited 0\n"), 1);
    EXPECT_EQ(KRN_CloseComm(&port), -1);
    pty.closeMaster();
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

TEST_F(SerialLine, PeerClosingTheLineMakesANullPort)
{
    // The engine holds the master (lent as the chip line); the peer closing
    // the slave gives EIO on the line.
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    int peer = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0);
    const int lent = pty.master;
    pty.master = -1;
    KRN_SetGmlPortHandle(lent);
    ASSERT_EQ(KRN_OpenComm(&port, 1, 115200), 0);
    EXPECT_EQ(port.fd, lent);
    EXPECT_EQ(l_hUART1, -1);

    uint8_t buf[8];
    KRN_COMM_REQUEST rd = {8, buf, kRx1, 0, 0};
    EXPECT_EQ(KRN_ReadComm(&port, &rd), 1);
    usleep(20000);
    close(peer);
    EXPECT_EQ(WaitSignal(kRx1), kRx1);
    EXPECT_EQ(rd.status, -1);
    EXPECT_TRUE(WaitFor([&] { return TraceCapture::count("WARNING: UARTReadThread() port=1, port cannot be reopened") == 1; }));

    // Now a null port: writes are discarded as written, reads never end.
    const char text[] = "lost";
    KRN_COMM_REQUEST wr = {4, (uint8_t *)text, kTx1, 0, -1};
    EXPECT_EQ(KRN_WriteComm(&port, &wr), 0);
    EXPECT_EQ(wr.status, 0);
    EXPECT_EQ(wr.transferred, 4);
    KRN_COMM_REQUEST again = {8, buf, kRx1, 0, 0};
    EXPECT_EQ(KRN_ReadComm(&port, &again), 1);
    EXPECT_EQ(WaitSignal(kRx1, 100) & kRx1, 0u);

    // Close joins both threads, then closes the line and the wake pipe.
    EXPECT_EQ(KRN_CloseComm(&port), 0);
    EXPECT_EQ(fcntl(lent, F_GETFD), -1);
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);   // the lent master is closed too
    EXPECT_EQ(KRN_CloseComm(&port), -1);
}

TEST_F(SerialLine, DeviceHangingUpMakesANullPort)
{
    // The engine holds a serial device (the slave); the far end going away
    // hangs the line up.
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    KRN_SetNmeaPortName(pty.slave.c_str());
    ASSERT_EQ(KRN_OpenComm(&port, 0, 4800), 0);
    uint8_t buf[8];
    KRN_COMM_REQUEST rd = {8, buf, 0x20000, 0, 0};
    EXPECT_EQ(KRN_ReadComm(&port, &rd), 1);
    usleep(20000);
    pty.closeMaster();
    EXPECT_EQ(WaitSignal(0x20000), 0x20000u);
    EXPECT_EQ(rd.status, -1);
    EXPECT_EQ(KRN_CloseComm(&port), 0);
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

TEST_F(SerialLine, ReopenAfterLossLeaksNothing)
{
    for (int round = 0; round < 3; round++) {
        PtyPair pty;
        ASSERT_GE(pty.master, 0);
        KRN_SetNmeaPortName(pty.slave.c_str());
        ASSERT_EQ(KRN_OpenComm(&port, 2, 115200), 0);
        uint8_t buf[4];
        KRN_COMM_REQUEST rd = {4, buf, 0x200000, 0, 0};
        EXPECT_EQ(KRN_ReadComm(&port, &rd), 1);
        pty.closeMaster();
        EXPECT_EQ(WaitSignal(0x200000), 0x200000u) << round << TraceCapture::dump();
        EXPECT_EQ(KRN_CloseComm(&port), 0);
    }
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

TEST_F(SerialLine, NullNames)
{
    for (const char *name : {"NULL", "null", "NuLl", "OFF", "off", "NUL"}) {
        KRN_SetNmeaPortName(name);
        ASSERT_EQ(KRN_OpenComm(&port, 0, 115200), 0) << name;
        EXPECT_EQ(port.fd, 0);
        EXPECT_EQ(port.nullPort.load(), 1);
        const char text[] = "sentence";
        KRN_COMM_REQUEST wr = {8, (uint8_t *)text, 0x10000, 0, -1};
        EXPECT_EQ(KRN_WriteComm(&port, &wr), 0);
        EXPECT_EQ(wr.transferred, 8);
        EXPECT_EQ(wr.remaining, 0);
        EXPECT_EQ(wr.status, 0);
        uint8_t buf[4];
        KRN_COMM_REQUEST rd = {4, buf, 0x20000, 0, 0};
        EXPECT_EQ(KRN_ReadComm(&port, &rd), 1);
        EXPECT_EQ(KRN_SetCommSpeed(&port, 9600), 0);
        EXPECT_EQ(KRN_CloseComm(&port), 0);
    }
    EXPECT_EQ(TraceCapture::count("INFO: KRN_OpenComm() opened NULL port NuLl: (for id 0)\n"), 1);
}

TEST_F(SerialLine, OpenRefusals)
{
    EXPECT_EQ(KRN_OpenComm(&port, 3, 115200), -1);
    EXPECT_EQ(KRN_OpenComm(&port, -1, 115200), -1);
    EXPECT_EQ(KRN_OpenComm(&port, 0, 115200), -1);   // no name
    KRN_SetNmeaPortName("/nonexistent/ttyX");
    EXPECT_EQ(KRN_OpenComm(&port, 0, 115200), -1);
    EXPECT_EQ(port.fd, 0);
    EXPECT_EQ(TraceCapture::count("ERROR: KRN_OpenComm() failed to open comm port /nonexistent/ttyX for port=0"), 1);
    KRN_SetNmeaPortName("");   // ignored
    EXPECT_STREQ(l_tszUART2, "/nonexistent/ttyX");
    EXPECT_EQ(KRN_WriteComm(&port, nullptr), -1);
    uint8_t b[1];
    KRN_COMM_REQUEST rd = {1, b, 0, 0, 0};
    EXPECT_EQ(KRN_ReadComm(&port, &rd), -1);
    EXPECT_EQ(KRN_SetCommSpeed(&port, 9600), -1);

    // An open port is not opened twice.
    PtyPair pty;
    KRN_SetNmeaPortName(pty.slave.c_str());
    ASSERT_EQ(KRN_OpenComm(&port, 0, 115200), 0);
    int fd = port.fd;
    EXPECT_EQ(KRN_OpenComm(&port, 0, 115200), -1);
    EXPECT_EQ(port.fd, fd);
    EXPECT_EQ(KRN_CloseComm(&port), 0);
}

TEST_F(SerialLine, WriterGivesUpAfterTenRetriesWithAFailure)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    pty.setNonBlocking();
    KRN_SetNmeaPortName(pty.slave.c_str());
    ASSERT_EQ(KRN_OpenComm(&port, 0, 115200), 0);
    // Nobody reads the master: the line takes what fits, then refuses.
    std::string big(1 << 20, 'q');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 23);
    std::string counted;
    for (int round = 0; round < 2; round++) {
        TraceCapture::clear();
        KRN_COMM_REQUEST wr = {(int32_t)big.size(), (uint8_t *)big.data(), 0x10000, 0, 0};
        EXPECT_EQ(KRN_WriteComm(&port, &wr), 1);
        EXPECT_EQ(WaitSignal(0x10000), 0x10000u);
        EXPECT_EQ(wr.status, -1);
        EXPECT_LT(wr.transferred, (int32_t)big.size());
        EXPECT_EQ(TraceCapture::count("WARNING: UARTWriteThread: failed to write to port=0, wrote=0, giving up the rest: "), 1);
        counted += big.substr(0, (size_t)wr.transferred);
    }
    // Everything counted as transferred still reaches the peer, in order.
    ASSERT_GT(counted.size(), 0u);
    std::string got = pty.readMaster(counted.size(), 2000);
    EXPECT_EQ(got.size(), counted.size());
    EXPECT_TRUE(got == counted);
    EXPECT_EQ(pty.readMaster(1, 100), "");
    EXPECT_EQ(KRN_CloseComm(&port), 0);
}

// A peer that reads slowly but steadily: every write moves a little after a
// few refusals, so the writer never gives up and every byte arrives in order.
TEST_F(SerialLine, SlowButLivePeerGetsEveryByte)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    pty.setNonBlocking();
    KRN_SetNmeaPortName(pty.slave.c_str());
    ASSERT_EQ(KRN_OpenComm(&port, 0, 115200), 0);
    std::string big(64 * 1024, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + i / 251);
    std::string got;
    std::atomic<int> quit{0};
    // About 25 KB/s: at most 1 KB every 40 ms.
    std::thread reader([&] {
        for (int i = 0; i < 2000 && !quit && got.size() < big.size(); i++) {
            char buf[1024];
            ssize_t n = read(pty.master, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
            usleep(40000);
        }
    });
    KRN_COMM_REQUEST wr = {(int32_t)big.size(), (uint8_t *)big.data(), 0x10000, 0, 0};
    EXPECT_EQ(KRN_WriteComm(&port, &wr), 1);
    EXPECT_EQ(WaitSignal(0x10000, 60000), 0x10000u);
    EXPECT_EQ(wr.status, 0);
    EXPECT_EQ(wr.transferred, (int32_t)big.size());
    EXPECT_EQ(wr.remaining, 0);
    if (wr.transferred != (int32_t)big.size()) quit = 1;
    reader.join();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_EQ(TraceCapture::count("giving up the rest"), 0);
    EXPECT_EQ(KRN_CloseComm(&port), 0);
}

TEST_F(SerialLine, SynchronousWritesFinishOnTheCallersThread)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    pty.setNonBlocking();
    KRN_SetNmeaPortName(pty.slave.c_str());
    ASSERT_EQ(KRN_OpenComm(&port, 0, 115200), 0);
    KRN_SetWriteMode(0);
    const char text[] = "$PQLM,PLAYBACK*cc\r\n";
    KRN_COMM_REQUEST wr = {(int32_t)strlen(text), (uint8_t *)text, 0x10000, 0, 0};
    EXPECT_EQ(KRN_WriteComm(&port, &wr), 0);
    EXPECT_EQ(wr.status, 0);
    EXPECT_EQ(pty.readMaster(strlen(text)), text);
    KRN_SetWriteMode(1);
    EXPECT_EQ(KRN_CloseComm(&port), 0);
}

}  // namespace
