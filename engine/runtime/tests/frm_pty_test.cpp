// Pseudo-terminal client ports with real clients (cat, printf).
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <atomic>
#include <algorithm>

#include "frm_client_events.h"
#include "frm_pty.h"
#include "frm_pty_pair.h"
#include "frm_trace_capture.h"
#include "vr_hang_guard.h"
#include "vr_test.h"

namespace {

std::string LinkTarget(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

class PtyPorts : public ClientPortTest {
protected:
    void SetUp() override
    {
        frm_ptyPollMs = 100;
        ClientPortTest::SetUp();
    }
    void TearDown() override
    {
        ClientPortTest::TearDown();
        frm_ptyPollMs = 1000;
    }
    FRM_PORT_HANDLE *Create(const std::string &path)
    {
        return FRM_PortCreate(path.c_str(), "NMEA", FRM_VPortIoControl, ClientEvents::proc);
    }
};

// Without a client the port waits between its looks at the terminal; the
// port's deletion (the daemon's stop) ends that wait at once, where the wait
// here would last a minute.
TEST_F(PtyPorts, DeleteEndsTheWaitOfAPortWithoutAClient)
{
    std::string link = dir.file("gps0");
    std::string out = vrtest::bounded_outcome([&]() -> std::string {
        frm_ptyPollMs = 60000;
        FRM_PORT_HANDLE *h = Create(link);
        if (h == nullptr) return "not made";
        if (!WaitFor([] { return TraceCapture::count("PtyEventThread: ") >= 1; })) return "no event thread";
        return FRM_PortDelete(h) == 1 ? "deleted" : "not deleted";
    }, 20000);
    EXPECT_EQ(out, "deleted | ");
}

TEST_F(PtyPorts, ClientOpenInputAndClose)
{
    std::string link = dir.file("gps0");
    FRM_PORT_HANDLE *h = Create(link);
    ASSERT_NE(h, nullptr) << TraceCapture::dump();
    EXPECT_EQ(LinkTarget(link).rfind("/dev/pts/", 0), 0u) << LinkTarget(link);
    // Nobody holds the slave side of a pseudo-terminal made here: not open,
    // nothing to write to, and no event while no client comes.
    EXPECT_EQ(FRM_PortIsOpened(h), 0);
    EXPECT_EQ(FRM_PortWrite(h, "$GPGGA\r\n", 8), 0);
    usleep(300000);
    EXPECT_EQ(ClientEvents::text(), "");

    // cat opens the link: one open event, although nobody has read the port.
    Background cat("exec cat " + link + " > " + dir.file("out"), dir.file("cat.pid"));
    ASSERT_GT(cat.pid, 0);
    ASSERT_TRUE(WaitFor([] { return ClientEvents::size() >= 1; })) << ClientEvents::text() << " pid " << cat.pid
        << " alive " << (kill(cat.pid, 0) == 0) << TraceCapture::dump();
    EXPECT_EQ(ClientEvents::text(), "1:1 ");
    EXPECT_EQ(FRM_PortIsOpened(h), 1);
    const std::string sentence = "$GPRMC,120000.00,A,4807.038,N,01131.000,E,0.0,0.0,010324,,,A*6A\r\n";
    EXPECT_EQ(FRM_PortWrite(h, sentence.data(), (int32_t)sentence.size()), (int)sentence.size());
    EXPECT_TRUE(WaitFor([&] { return vrtest::read_file(dir.file("out")) == sentence; }))
        << vrtest::read_file(dir.file("out"));

    // A $PQLM line from a client: one input event, and the line is read.
    const std::string cmd = "$PQLM,STOP*cc\r\n";
    ASSERT_EQ(vrtest::run("printf '%s\\r\\n' '$PQLM,STOP*cc' > " + link), 0);
    ASSERT_TRUE(WaitFor([] { return ClientEvents::size() >= 2; })) << ClientEvents::text();
    EXPECT_EQ(ClientEvents::get()[1], std::make_pair(3, 1));
    EXPECT_EQ(FRM_PortGetInCount(h), 1);
    char buf[256];
    std::string got;
    WaitFor([&] {
        int n = FRM_PortRead(h, buf, sizeof buf);
        if (n > 0) got.append(buf, (size_t)n);
        return got.size() >= cmd.size();
    }, 2000);
    EXPECT_EQ(got, cmd);
    EXPECT_EQ(FRM_PortGetInCount(h), 0);
    usleep(300000);
    EXPECT_EQ(ClientEvents::size(), 2u) << ClientEvents::text();   // no repeat while drained

    // The client goes away: one close event.
    cat.stop();
    ASSERT_TRUE(WaitFor([] { return ClientEvents::size() >= 3; })) << ClientEvents::text();
    usleep(300000);
    EXPECT_EQ(ClientEvents::text(), "1:1 3:1 2:0 ");
    EXPECT_EQ(FRM_PortRead(h, buf, sizeof buf), 0);   // nothing to read without a client

    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(TraceCapture::count("INFO: ShutdownPtyEventThread Pty thread for " + link + " has exited\n"), 1);
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

TEST_F(PtyPorts, ClientThatSpeaksFirstIsOpenBeforeItsInput)
{
    std::string link = dir.file("gps0");
    FRM_PORT_HANDLE *h = Create(link);
    ASSERT_NE(h, nullptr) << TraceCapture::dump();
    usleep(300000);
    EXPECT_EQ(ClientEvents::text(), "");   // no client yet

    // A client that writes as soon as it has opened the line and keeps it
    // open (as a daemon probing a device does): open, then input.
    Background client("exec 3<>" + link + "; printf \"\\$PQLM,VERSION*76\\r\\n\" >&3; exec sleep 30 >/dev/null 2>&1",
                      dir.file("client.pid"));
    ASSERT_GT(client.pid, 0);
    ASSERT_TRUE(WaitFor([] { return ClientEvents::size() >= 2; })) << ClientEvents::text();
    usleep(300000);
    EXPECT_EQ(ClientEvents::text(), "1:1 3:1 ");
    EXPECT_EQ(FRM_PortIsOpened(h), 1);
    char buf[256];
    std::string got;
    WaitFor([&] {
        int n = FRM_PortRead(h, buf, sizeof buf);
        if (n > 0) got.append(buf, (size_t)n);
        return got.size() >= 16;
    }, 2000);
    EXPECT_EQ(got, "$PQLM,VERSION*76\r\n");

    client.stop();
    ASSERT_TRUE(WaitFor([] { return ClientEvents::size() >= 3; })) << ClientEvents::text();
    EXPECT_EQ(ClientEvents::text(), "1:1 3:1 2:0 ");
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

TEST_F(PtyPorts, ThreePortsGiveThreeLinksAndAFourthIsRefused)
{
    FRM_PORT_HANDLE *h[3];
    std::string targets[3];
    for (int i = 0; i < 3; i++) {
        h[i] = Create(dir.file("nmea" + std::to_string(i)));
        ASSERT_NE(h[i], nullptr);
        targets[i] = LinkTarget(dir.file("nmea" + std::to_string(i)));
        EXPECT_EQ(targets[i].rfind("/dev/pts/", 0), 0u);
    }
    EXPECT_NE(targets[0], targets[1]);
    EXPECT_NE(targets[1], targets[2]);
    EXPECT_NE(targets[0], targets[2]);
    EXPECT_EQ(Create(dir.file("nmea3")), nullptr);

    // Each link reaches its own port.
    for (int i = 0; i < 3; i++) {
        int c = open(dir.file("nmea" + std::to_string(i)).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(c, 0);
        // The port takes its client to be there once it has seen it.
        ASSERT_TRUE(WaitFor([&] { return FRM_PortIsOpened(h[i]) == 1; }));
        std::string text = "port" + std::to_string(i) + "\n";
        EXPECT_EQ(FRM_PortWrite(h[i], text.data(), (int32_t)text.size()), (int)text.size());
        char buf[32];
        std::string got;
        WaitFor([&] {
            ssize_t n = read(c, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
            return got.size() >= text.size();
        }, 2000);
        EXPECT_EQ(got, text);
        close(c);
    }
    EXPECT_EQ(FRM_PortDelete(h[1]), 1);
    FRM_PORT_HANDLE *again = Create(dir.file("nmea1"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->kind, (void *)&KAVEX_PTY[1]);   // a new link at the same path
    EXPECT_EQ(LinkTarget(dir.file("nmea1")).rfind("/dev/pts/", 0), 0u);
}

TEST_F(PtyPorts, OnlyASymbolicLinkIsReplaced)
{
    // A regular file: not a terminal, left as it was.
    std::string file = dir.file("notes.txt");
    vrtest::write_file(file, "precious");
    EXPECT_EQ(Create(file), nullptr);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_VPortCreate: " + file + " is not a terminal\n"), 1);
    EXPECT_EQ(vrtest::read_file(file), "precious");
    // A directory: refused with a trace, still there.
    std::string d = dir.file("adir");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    EXPECT_EQ(Create(d), nullptr);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_VPortCreate: " + d + " exists and is not a symbolic link, not replacing it\n"), 1);
    struct stat st;
    EXPECT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A dangling link is replaced.
    std::string link = dir.file("stale");
    ASSERT_EQ(symlink("/nonexistent/pts/99", link.c_str()), 0);
    FRM_PORT_HANDLE *h = Create(link);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LinkTarget(link).rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(Create(""), nullptr);
    for (auto &p : KAVEX_PTY) EXPECT_TRUE(p.fd == 0 || &p == h->kind);
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool SameSetting(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(PtyPorts, LeftoverLinkToAnotherLiveTerminalIsReplacedNotOpened)
{
    // An earlier run's link now names a terminal that another program holds.
    PtyPair other;
    ASSERT_GE(other.master, 0);
    other.setNonBlocking();
    termios before;
    ASSERT_EQ(tcgetattr(other.master, &before), 0);
    std::string link = dir.file("nmea0");
    ASSERT_EQ(symlink(other.slave.c_str(), link.c_str()), 0);

    FRM_PORT_HANDLE *h = Create(link);
    ASSERT_NE(h, nullptr) << TraceCapture::dump();
    EXPECT_EQ(KAVEX_PTY[0].ownMaster, 1);
    std::string target = LinkTarget(link);
    EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;
    EXPECT_NE(target, other.slave);
    EXPECT_EQ(TraceCapture::count("INFO: FRM_VPortCreate: replacing the pty link " + link +
                                  " left from an earlier run\n"), 1) << TraceCapture::dump();
    // The other program's terminal keeps its setting and hears nothing.
    termios after;
    ASSERT_EQ(tcgetattr(other.master, &after), 0);
    EXPECT_TRUE(SameSetting(before, after));
    EXPECT_EQ(FRM_PortIsOpened(h), 0);
    EXPECT_EQ(FRM_PortWrite(h, "$GPGLL\r\n", 8), 0);
    EXPECT_EQ(other.readMaster(1, 200), "");

    // A client of the path reaches this port.
    int c = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(WaitFor([&] { return FRM_PortIsOpened(h) == 1; }));
    EXPECT_EQ(FRM_PortWrite(h, "$GPGLL\r\n", 8), 8);
    std::string got;
    WaitFor([&] {
        char buf[32];
        ssize_t n = read(c, buf, sizeof buf);
        if (n > 0) got.append(buf, (size_t)n);
        return got.size() >= 8;
    }, 2000);
    EXPECT_EQ(got, "$GPGLL\r\n");
    close(c);
    EXPECT_EQ(other.readMaster(1, 200), "");
    EXPECT_EQ(FRM_PortDelete(h), 1);
}

TEST_F(PtyPorts, DeleteRemovesTheLinkItMadeAndNoOther)
{
    std::string link = dir.file("gps0");
    FRM_PORT_HANDLE *h = Create(link);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Exists(link));
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_FALSE(Exists(link));

    // Someone else's link put at the path meanwhile stays.
    h = Create(link);
    ASSERT_NE(h, nullptr);
    vrtest::write_file(dir.file("elsewhere"), "x");
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), link.c_str()), 0);
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(LinkTarget(link), dir.file("elsewhere"));
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);

    // An existing terminal used directly is no link of ours.
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    h = Create(pty.slave);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_TRUE(Exists(pty.slave));
}

// Opens the port's link as a client and waits until the port takes it to
// be connected.
int OpenClient(const std::string &link)
{
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && !WaitFor([] { return ClientEvents::size() >= 1; })) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads from a client's descriptor until want bytes came (or none comes for
// long); what the port held back goes out as room comes.
std::string ReadClient(int fd, size_t want)
{
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        FRM_ClientPending();
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, (size_t)n);
    }
    return got;
}

std::string Sentence(int i)
{
    char s[96];
    snprintf(s, sizeof s, "$GPTXT,01,01,02,sentence %06d of a client that reads late*cc\r\n", i);
    return s;
}

// A client that reads late keeps everything it was sent: the port takes
// writes whole until they no longer fit (then drops each later one whole),
// and the client then reads every one it took, whole and in order.  Its own
// unread command is not thrown away by the writes that would block.
TEST_F(PtyPorts, ClientThatReadsLateGetsEveryTakenWriteWholeAndItsCommandStays)
{
    std::string link = dir.file("gps0");
    FRM_PORT_HANDLE *h = Create(link);
    ASSERT_NE(h, nullptr) << TraceCapture::dump();
    int client = OpenClient(link);
    ASSERT_GE(client, 0) << TraceCapture::dump();
    const std::string cmd = "$PQLM,STOP*cc\r\n";
    ASSERT_EQ(write(client, cmd.data(), cmd.size()), (ssize_t)cmd.size());

    std::string sent;
    int taken = 0, dropped = 0;
    uint32_t droppedBefore = FRM_ClientDropped();
    for (int i = 0; dropped < 5 && i < 100000; i++) {
        std::string s = Sentence(i);
        int w = FRM_PortWrite(h, s.data(), (int32_t)s.size());
        ASSERT_TRUE(w == 0 || w == (int)s.size()) << w;
        if (w) {
            ASSERT_EQ(dropped, 0) << "taken after a drop";
            sent += s;
            taken++;
        } else {
            dropped++;
        }
    }
    ASSERT_EQ(dropped, 5);
    EXPECT_EQ(FRM_ClientDropped() - droppedBefore, 5u);
    EXPECT_GT(FRM_ClientPending(), 0);   // held back for the client
    EXPECT_EQ(TraceCapture::count("WARNING: FRM_VPortWrite: " + link + " does not take its output"), 1);

    // The command the client sent meanwhile is still there.
    char buf[256];
    std::string in;
    ASSERT_TRUE(WaitFor([&] {
        int n = FRM_PortRead(h, buf, sizeof buf);
        if (n > 0) in.append(buf, (size_t)n);
        return in.size() >= cmd.size();
    }));
    EXPECT_EQ(in, cmd);
    EXPECT_EQ(FRM_PortRead(h, buf, sizeof buf), 0);   // would block: no error
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_VPortRead"), 0) << TraceCapture::dump();
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_VPortWrite"), 0) << TraceCapture::dump();

    std::string got = ReadClient(client, sent.size());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "first difference at "
                             << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
    EXPECT_EQ(FRM_ClientPending(), 0);
    // The next write goes out at once.
    std::string s = Sentence(999999);
    EXPECT_EQ(FRM_PortWrite(h, s.data(), (int32_t)s.size()), (int)s.size());
    EXPECT_EQ(ReadClient(client, s.size()), s);

    // Held back for a client that then goes away: nothing waits for it.
    while (FRM_PortWrite(h, s.data(), (int32_t)s.size()) > 0) {
    }
    close(client);
    EXPECT_EQ(FRM_ClientPending(), 0);
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(TraceCapture::count("INFO: FRM_VPortDelete: " + link + ": " +
                                  std::to_string(FRM_ClientDropped() - droppedBefore) + " writes dropped"),
              1) << TraceCapture::dump();
}

// Reads from a client's descriptor until the text ends with tail (or nothing
// comes for long: a safety limit only).
std::string ReadUntil(int fd, const std::string &tail, bool askPending)
{
    std::string got;
    char buf[4096];
    while (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail) != 0) {
        if (askPending) FRM_ClientPending();
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 10000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, (size_t)n);
    }
    return got;
}

// Writes sentences until one is held for the client (or, with untilRefused,
// until one is refused); answers what was taken.
std::string FillClient(FRM_PORT_HANDLE *h, bool untilRefused)
{
    std::string sent;
    for (int i = 0; i < 100000; i++) {
        std::string s = Sentence(i);
        int w = FRM_PortWrite(h, s.data(), (int32_t)s.size());
        if (w == (int)s.size()) sent += s;
        if (untilRefused ? w == 0 : FRM_ClientPending() > 0) break;
    }
    return sent;
}

// A write is taken whole or not at all, also when it is longer than the
// room left: a refused one leaves nothing of itself on the terminal, and it
// is counted.  (A terminal's room cannot be known before writing, so what
// does not fit beside the backlog is refused.)
TEST_F(PtyPorts, AWriteThatDoesNotFitLeavesNothingOfItselfAndIsCounted)
{
    struct Case {
        const char *name;
        bool held;        // output held for the client before the write
        int32_t length;
    } cases[] = {
        {"nothing held, a write longer than the backlog", false, 40000},
        {"output held, a write longer than the room left", true, FRM_CLIENT_BACKLOG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientEvents::clear();
        std::string link = dir.file(c.held ? "held" : "empty");
        FRM_PORT_HANDLE *h = Create(link);
        ASSERT_NE(h, nullptr) << TraceCapture::dump();
        int client = OpenClient(link);
        ASSERT_GE(client, 0);
        std::string sent = c.held ? FillClient(h, true) : "";
        uint32_t droppedBefore = ((FRM_PTY_PORT *)h->kind)->dropped;
        uint32_t allBefore = FRM_ClientDropped();
        std::string big(c.length, 'B');
        EXPECT_EQ(FRM_PortWrite(h, big.data(), c.length), 0);
        EXPECT_EQ(((FRM_PTY_PORT *)h->kind)->dropped - droppedBefore, 1u);
        EXPECT_EQ(FRM_ClientDropped() - allBefore, 1u);
        EXPECT_GE(TraceCapture::count("WARNING: FRM_VPortWrite: " + link + " does not take its output"), 1);
        // The client then gets what was taken before, and the next write.
        std::string got = sent.empty() ? "" : ReadUntil(client, sent.substr(sent.size() - Sentence(0).size()), true);
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "first difference at "
            << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
        std::string mark = Sentence(999999);
        EXPECT_EQ(FRM_PortWrite(h, mark.data(), (int32_t)mark.size()), (int)mark.size());
        got += ReadUntil(client, mark, true);
        EXPECT_EQ(got.size(), sent.size() + mark.size());
        EXPECT_TRUE(got.compare(sent.size(), std::string::npos, mark) == 0);
        EXPECT_EQ(std::count(got.begin(), got.end(), 'B'), 0) << "bytes of the refused write reached the client";
        close(client);
        EXPECT_EQ(FRM_PortDelete(h), 1);
    }
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

// What the terminal could not take at once goes out as soon as the client
// reads, with no later write and nobody asking for it.
TEST_F(PtyPorts, HeldOutputGoesOutAsTheClientTakesIt)
{
    std::string link = dir.file("gps0");
    FRM_PORT_HANDLE *h = Create(link);
    ASSERT_NE(h, nullptr) << TraceCapture::dump();
    int client = OpenClient(link);
    ASSERT_GE(client, 0);
    std::string sent = FillClient(h, false);
    ASSERT_GT(FRM_ClientPending(), 0);
    std::string got = ReadUntil(client, sent.substr(sent.size() - Sentence(0).size()), false);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(FRM_ClientPending(), 0);
    close(client);
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(TraceCapture::count("INFO: FRM_VPortDelete: " + link + ": 0 writes dropped"), 1) << TraceCapture::dump();
}

// Writes still held when the port goes are lost with it and counted with
// the refused ones.  The terminal's output is suspended, so every write
// taken is held and none has reached the client.
TEST_F(PtyPorts, HeldWritesLostWithThePortAreCounted)
{
    std::string link = dir.file("gps0");
    FRM_PORT_HANDLE *h = Create(link);
    ASSERT_NE(h, nullptr) << TraceCapture::dump();
    int client = OpenClient(link);
    ASSERT_GE(client, 0);
    ASSERT_EQ(tcflow(((FRM_PTY_PORT *)h->kind)->fd, TCOOFF), 0);
    uint32_t droppedBefore = FRM_ClientDropped();
    int taken = 0, refused = 0;
    for (int i = 0; refused < 3 && i < 100000; i++) {
        std::string s = Sentence(i);
        if (FRM_PortWrite(h, s.data(), (int32_t)s.size()) == (int)s.size())
            taken++;
        else
            refused++;
    }
    ASSERT_EQ(refused, 3);
    EXPECT_EQ(taken, FRM_CLIENT_BACKLOG / (int)Sentence(0).size());
    EXPECT_EQ(FRM_ClientDropped() - droppedBefore, 3u);
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(TraceCapture::count("INFO: FRM_VPortDelete: " + link + ": " + std::to_string(taken + refused) +
                                  " writes dropped"), 1) << TraceCapture::dump();
    EXPECT_EQ(FRM_ClientDropped() - droppedBefore, (uint32_t)(taken + refused));
    close(client);
}

// A client that leaves with output unread, and one that opens the path
// after the port has seen it go: the new one starts at a whole sentence and
// gets only whole sentences, whether writes go on meanwhile or not, and
// however soon it comes.
TEST_F(PtyPorts, ClientThatOpensAgainStartsAtAWholeSentence)
{
    struct Case {
        const char *name;
        bool writesGoOn;
        int pauseMs;      // after the port has reported the close
    } cases[] = {
        {"writes stop while nobody is there, opened again at once", false, 0},
        {"writes go on, opened again at once", true, 0},
        {"writes go on, opened again after a pause", true, 300},
    };
    int port = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientEvents::clear();
        std::string link = dir.file("again" + std::to_string(port++));
        FRM_PORT_HANDLE *h = Create(link);
        ASSERT_NE(h, nullptr) << TraceCapture::dump();
        int first = OpenClient(link);
        ASSERT_GE(first, 0);
        std::atomic<bool> stop{false};
        std::atomic<int> next{0};
        auto writeSome = [&](int n) {
            for (int k = 0; k < n; k++) {
                std::string s = Sentence(next++);
                FRM_PortWrite(h, s.data(), (int32_t)s.size());
            }
        };
        std::thread writer;
        if (c.writesGoOn) {
            writer = std::thread([&] {
                while (!stop) {
                    writeSome(1);
                    usleep(1000);
                }
            });
        } else {
            writeSome(40);
        }
        // The first client reads the start of a sentence and leaves.
        struct pollfd pf = {first, POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, 10000), 1);
        char part[10];
        ASSERT_EQ(read(first, part, sizeof part), (ssize_t)sizeof part);
        ASSERT_EQ(part[0], '$');
        close(first);
        ASSERT_TRUE(WaitFor([] { return ClientEvents::text().find("2:0") != std::string::npos; }))
            << ClientEvents::text();
        if (c.pauseMs) usleep(c.pauseMs * 1000);

        int second = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(second, 0);
        ASSERT_TRUE(WaitFor([&] { return FRM_PortIsOpened(h) == 1; }));
        if (!c.writesGoOn) writeSome(40);
        std::string got;
        char buf[4096];
        auto lines = [&] {
            size_t n = 0;
            for (size_t at = got.find("\r\n"); at != std::string::npos; at = got.find("\r\n", at + 2)) n++;
            return n;
        };
        while (lines() < 20) {
            pf = {second, POLLIN, 0};
            if (poll(&pf, 1, 10000) <= 0) break;   // safety limit only
            ssize_t n = read(second, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
        }
        stop = true;
        if (writer.joinable()) writer.join();
        ASSERT_GE(lines(), 20u) << got;
        EXPECT_EQ(got[0], '$') << got.substr(0, 80);
        // Every line is one whole sentence.
        size_t at = 0;
        for (size_t end = got.find("\r\n"); end != std::string::npos; at = end + 2, end = got.find("\r\n", at)) {
            std::string line = got.substr(at, end + 2 - at);
            const std::string head = "$GPTXT,01,01,02,sentence ";
            int i = line.compare(0, head.size(), head) == 0 ? atoi(line.c_str() + head.size()) : -1;
            ASSERT_TRUE(i >= 0 && line == Sentence(i)) << "at " << at << ": " << line;
        }
        close(second);
        EXPECT_EQ(FRM_PortDelete(h), 1);
    }
}

TEST_F(PtyPorts, ExistingTerminalIsUsedDirectly)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    pty.setNonBlocking();
    FRM_PORT_HANDLE *h = Create(pty.slave);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KAVEX_PTY[0].ownMaster, 0);
    EXPECT_EQ(FRM_PortWrite(h, "$GPGLL\r\n", 8), 8);
    EXPECT_EQ(pty.readMaster(8), "$GPGLL\r\n");
    EXPECT_EQ(FRM_PortSetSpeed(h), 1);
    EXPECT_EQ(FRM_PortPurgeQueue(h), 1);
    EXPECT_EQ(FRM_PortDelete(h), 1);
}

}  // namespace
