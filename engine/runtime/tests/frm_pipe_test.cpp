// Named-pipe client ports with shell peers (cat, printf), modes checked with stat.
#include <gtest/gtest.h>

#include <string>
#include <fcntl.h>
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
    for (int i = 0; i < 40; i++) FRM_PortWrite(h, chunk.data(), (int32_t)chunk.size());
    EXPECT_EQ(TraceCapture::count("WARNING: FRM_NamedPipeWrite: " + path), 2);
    close(fd);
    // The port's count reaches the trace when it goes.
    uint32_t all = FRM_ClientDropped() - droppedBefore;
    EXPECT_GT(all, (uint32_t)dropped);
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(TraceCapture::count("INFO: FRM_NamedPipeDelete: " + path + ": " + std::to_string(all) +
                                  " writes dropped"), 1) << TraceCapture::dump();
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
