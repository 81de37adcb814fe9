// Named-pipe client ports with shell peers (cat, printf), modes checked with stat.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frm_client_events.h"
#include "frm_pipe.h"
#include "frm_trace_capture.h"
#include "vr_test.h"

namespace {

std::string StatMode(const std::string &path)
{
    std::string out;
    vrtest::run("stat -c '%a %F' " + path, &out);
    return out;
}

class NamedPipes : public ClientPortTest {
protected:
    FRM_PORT_HANDLE *Create(const std::string &path, const char *desc)
    {
        return FRM_PortCreate(path.c_str(), desc, FRM_NPortIoControl, ClientEvents::proc);
    }
};

TEST_F(NamedPipes, OutboundPipeFeedsAReader)
{
    std::string path = dir.file("nmea.out");
    FRM_PORT_HANDLE *h = Create(path, "OUT");
    ASSERT_NE(h, nullptr) << TraceCapture::dump();
    EXPECT_EQ(StatMode(path), "644 fifo\n");
    EXPECT_EQ(FRM_PortIsOpened(h), 1);
    Background cat("exec cat " + path + " > " + dir.file("got"), dir.file("cat.pid"));
    ASSERT_GT(cat.pid, 0);
    const std::string text = "$GPGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
    EXPECT_EQ(FRM_PortWrite(h, text.data(), (int32_t)text.size()), (int)text.size());
    EXPECT_TRUE(WaitFor([&] { return vrtest::read_file(dir.file("got")) == text; }));
    char buf[16];
    EXPECT_EQ(FRM_PortRead(h, buf, sizeof buf), 0);   // outbound reads nothing
    cat.stop();
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(StatMode(path), "644 fifo\n");   // the FIFO stays
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

TEST_F(NamedPipes, FullPipeDropsWholeWritesWithOneWarning)
{
    std::string path = dir.file("full");
    FRM_PORT_HANDLE *h = Create(path, "OUT");
    ASSERT_NE(h, nullptr);
    // Nobody empties the pipe: writes are taken whole (into the pipe, then
    // held back) until they no longer fit; then each is dropped whole.
    std::string sent;
    int accepted = 0, dropped = 0;
    uint32_t droppedBefore = FRM_ClientDropped();
    for (int i = 0; i < 40; i++) {
        std::string chunk(4000, (char)('A' + i % 26));
        int w = FRM_PortWrite(h, chunk.data(), (int32_t)chunk.size());
        ASSERT_TRUE(w == 0 || w == 4000) << w;
        if (w) {
            ASSERT_EQ(dropped, 0) << "a write taken after one was dropped";
            sent += chunk;
            accepted++;
        } else {
            dropped++;
        }
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(FRM_ClientDropped() - droppedBefore, (uint32_t)dropped);
    // A full pipe is no error; the drops are reported once.
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_NamedPipeWrite"), 0) << TraceCapture::dump();
    EXPECT_EQ(TraceCapture::count("WARNING: FRM_NamedPipeWrite: " + path + " does not take its output"), 1);
    // Someone empties the pipe: everything taken arrives whole and in order,
    // before the next write; the next refusal is reported again.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[4096];
    for (bool more = true; more;) {
        // What is held back goes into the pipe as room comes.
        more = FRM_ClientPending() > 0;
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(FRM_PortWrite(h, "x", 1), 1);
    ASSERT_EQ(read(fd, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'x');
    std::string chunk(4000, 'g');
    uint32_t taken = 0;
    for (int i = 0; i < 40; i++) taken += FRM_PortWrite(h, chunk.data(), (int32_t)chunk.size()) > 0;
    EXPECT_EQ(TraceCapture::count("WARNING: FRM_NamedPipeWrite: " + path), 2);
    uint32_t refused = FRM_ClientDropped() - droppedBefore;
    EXPECT_GT(refused, (uint32_t)dropped);
    // The port's count reaches the trace when it goes: the writes refused,
    // and those taken that did not reach the pipe whole (held, lost with the
    // port).  The pipe keeps what reached it for the reader still open.
    EXPECT_EQ(FRM_PortDelete(h), 1);
    std::string rest;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) rest.append(buf, (size_t)n);
    close(fd);
    uint32_t lost = taken - (uint32_t)(rest.size() / chunk.size());
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(TraceCapture::count("INFO: FRM_NamedPipeDelete: " + path + ": " + std::to_string(refused + lost) +
                                  " writes dropped"), 1) << TraceCapture::dump();
    EXPECT_EQ(FRM_ClientDropped() - droppedBefore, refused + lost);
}

// Reads what the pipe holds now.
std::string Drain(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    return got;
}

// A write is taken only when it surely goes whole: one longer than the
// backlog goes when the pipe has the room for it, and one that fits neither
// the pipe's sure room nor the backlog is refused before anything of it is
// written.  The reader then gets exactly the writes taken.
TEST_F(NamedPipes, AWriteIsTakenOnlyWhenItSurelyGoesWhole)
{
    struct Case {
        const char *name;
        int32_t before;   // taken first, nobody reading
        int32_t length;
        bool taken;
    } cases[] = {
        {"empty pipe, a write longer than the backlog", 0, 40000, true},
        {"pipe holding 40000 bytes, a write that fits neither it nor the backlog", 40000, 60000, false},
        {"pipe holding 40000 bytes, a write that fits the backlog", 40000, 16000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("big");
        unlink(path.c_str());
        FRM_PORT_HANDLE *h = Create(path, "OUT");
        ASSERT_NE(h, nullptr);
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::string first(c.before, 'a');
        if (c.before) {
            ASSERT_EQ(FRM_PortWrite(h, first.data(), c.before), c.before);
        }
        uint32_t droppedBefore = FRM_ClientDropped();
        std::string big(c.length, 'B');
        EXPECT_EQ(FRM_PortWrite(h, big.data(), c.length), c.taken ? c.length : 0);
        EXPECT_EQ(FRM_ClientDropped() - droppedBefore, c.taken ? 0u : 1u);
        std::string want = first + (c.taken ? big : "");
        std::string got;
        ASSERT_TRUE(WaitFor([&] {
            FRM_ClientPending();
            got += Drain(fd);
            return got.size() >= want.size();
        }, 20000)) << got.size();
        const std::string mark = "$GPGLL*cc\r\n";
        EXPECT_EQ(FRM_PortWrite(h, mark.data(), (int32_t)mark.size()), (int)mark.size());
        ASSERT_TRUE(WaitFor([&] {
            got += Drain(fd);
            return got.size() >= want.size() + mark.size();
        }, 20000)) << got.size();
        EXPECT_EQ(got.size(), want.size() + mark.size());
        EXPECT_TRUE(got == want + mark) << "first difference at "
            << std::mismatch(got.begin(), got.end(), (want + mark).begin()).first - got.begin();
        close(fd);
        EXPECT_EQ(FRM_PortDelete(h), 1);
        EXPECT_EQ(TraceCapture::count("INFO: FRM_NamedPipeDelete: " + path + ": " + (c.taken ? "0" : "1") +
                                      " writes dropped"), 1) << TraceCapture::dump();
        TraceCapture::clear();
    }
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

// What the pipe could not take at once goes in as soon as the reader makes
// room, with no later write and nobody asking for it.
TEST_F(NamedPipes, HeldOutputGoesOutAsTheReaderTakesIt)
{
    std::string path = dir.file("late");
    FRM_PORT_HANDLE *h = Create(path, "OUT");
    ASSERT_NE(h, nullptr);
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string sent;
    for (int i = 0; i < 100 && FRM_ClientPending() == 0; i++) {
        std::string chunk(4000, (char)('A' + i % 26));
        ASSERT_EQ(FRM_PortWrite(h, chunk.data(), (int32_t)chunk.size()), 4000);
        sent += chunk;
    }
    ASSERT_GT(FRM_ClientPending(), 0);
    std::string got;
    char buf[4096];
    while (got.size() < sent.size()) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 10000) <= 0) break;   // safety limit only
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    close(fd);
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(TraceCapture::count("INFO: FRM_NamedPipeDelete: " + path + ": 0 writes dropped"), 1);
}

TEST_F(NamedPipes, InboundPipeReportsInputOnce)
{
    std::string path = dir.file("nmea.in");
    FRM_PORT_HANDLE *h = Create(path, "IN");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(StatMode(path), "620 fifo\n");
    EXPECT_EQ(FRM_PortWrite(h, "x", 1), 0);   // inbound writes nothing

    // The first read arms the event thread.
    char buf[256];
    EXPECT_EQ(FRM_PortRead(h, buf, sizeof buf), 0);
    ASSERT_EQ(vrtest::run("printf '%s\\r\\n' '$PQLM,SLEEP*cc' > " + path), 0);
    ASSERT_TRUE(WaitFor([] { return ClientEvents::size() >= 1; }));
    usleep(200000);
    EXPECT_EQ(ClientEvents::text(), "3:1 ");
    EXPECT_EQ(FRM_PortGetInCount(h), 1);
    EXPECT_EQ(FRM_PortRead(h, buf, sizeof buf), 16);
    EXPECT_EQ(std::string(buf, 16), "$PQLM,SLEEP*cc\r\n");
    EXPECT_EQ(FRM_PortGetInCount(h), 0);

    // Drained: the next line is reported again.
    ASSERT_EQ(vrtest::run("printf 'A\\r\\n' > " + path), 0);
    ASSERT_TRUE(WaitFor([] { return ClientEvents::size() >= 2; }));
    EXPECT_EQ(ClientEvents::text(), "3:1 3:1 ");
    EXPECT_EQ(FRM_PortRead(h, buf, sizeof buf), 3);
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(TraceCapture::count("INFO: Named Pipe thread for " + path + " has exited\n"), 1);
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

TEST_F(NamedPipes, ExistingFifoIsReusedAndDescriptionsPickTheDirection)
{
    std::string path = dir.file("old");
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    FRM_PORT_HANDLE *h = Create(path, "");   // not "OUT": inbound
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(TraceCapture::count("WARNING: FRM_NamedPipeCreate() mkfifo() failed: errno="), 1);
    EXPECT_EQ(StatMode(path), "620 fifo\n");   // no longer writable by everyone
    EXPECT_EQ(((FRM_NAMED_PIPE_PORT *)h->kind)->inbound, 1);
    FRM_PORT_HANDLE *o = Create(dir.file("o"), "out");   // case matters: inbound too
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(((FRM_NAMED_PIPE_PORT *)o->kind)->inbound, 1);
    EXPECT_EQ(Create(dir.file("third"), "OUT"), nullptr);
    EXPECT_EQ(FRM_PortDelete(o), 1);
    FRM_PORT_HANDLE *t = Create(dir.file("third"), "OUT");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, (void *)&KAVEX_NAMED_PIPE[1]);
}

TEST_F(NamedPipes, NonFifoIsRefusedAndLeftAlone)
{
    std::string file = dir.file("data.txt");
    vrtest::write_file(file, "keep this text");
    chmod(file.c_str(), 0600);
    EXPECT_EQ(Create(file, "OUT"), nullptr);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_NamedPipeCreate: " + file + " is not a named pipe, not using it\n"), 1);
    EXPECT_EQ(vrtest::read_file(file), "keep this text");
    EXPECT_EQ(StatMode(file), "600 regular file\n");

    // A link to a FIFO is not followed.
    std::string fifo = dir.file("real");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    EXPECT_EQ(Create(link, "IN"), nullptr);
    EXPECT_EQ(StatMode(fifo), "600 fifo\n");
    EXPECT_EQ(Create("", "IN"), nullptr);
    for (auto &p : KAVEX_NAMED_PIPE) EXPECT_EQ(p.fd, 0);
}

}  // namespace
