// Names that do not fit the port layer's buffers are refused, never cut: the
// client port kinds (pseudo-terminal link, named pipe), the port table and
// the comm ports' device names.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "frm_client_events.h"
#include "frm_pipe.h"
#include "frm_pty.h"
#include "frm_pty_pair.h"
#include "frm_serial.h"
#include "vr_test.h"

namespace {

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A path of exactly len characters inside dir.
std::string PathOfLength(const std::string &dir, size_t len, char fill = 'n')
{
    std::string p = dir + "/";
    if (p.size() < len) p += std::string(len - p.size(), fill);
    return p;
}

enum Via { PTY_TABLE, PIPE_OUT_TABLE, PIPE_IN_TABLE, PTY_KIND, PIPE_KIND };

class LongNames : public ClientPortTest {
protected:
    void SetUp() override
    {
        frm_ptyPollMs = 100;
        ClientPortTest::SetUp();
    }
    void TearDown() override
    {
        ClientPortTest::TearDown();
        for (auto &p : KAVEX_PTY)
            if (p.fd > 0) FRM_VPortIoControl(&p, FRM_PORT_IOCTL_Delete, nullptr, 0, nullptr, 0, nullptr);
        for (auto &p : KAVEX_NAMED_PIPE)
            if (p.fd > 0) FRM_NPortIoControl(&p, FRM_PORT_IOCTL_Delete, nullptr, 0, nullptr, 0, nullptr);
        frm_ptyPollMs = 1000;
    }
    // Creates a port the way named; true when something was created.
    bool Create(Via via, const std::string &path)
    {
        switch (via) {
        case PTY_TABLE: return FRM_PortCreate(path.c_str(), "NMEA", FRM_VPortIoControl, ClientEvents::proc);
        case PIPE_OUT_TABLE: return FRM_PortCreate(path.c_str(), "OUT", FRM_NPortIoControl, ClientEvents::proc);
        case PIPE_IN_TABLE: return FRM_PortCreate(path.c_str(), "IN", FRM_NPortIoControl, ClientEvents::proc);
        case PTY_KIND: return FRM_VPortCreate(path.c_str(), "NMEA", ClientEvents::proc);
        case PIPE_KIND: return FRM_NamedPipeCreate(path.c_str(), "OUT", ClientEvents::proc);
        }
        return false;
    }
};

TEST_F(LongNames, ClientPortPathsThatDoNotFitAreRefused)
{
    ASSERT_LT(dir.path().size() + 2, 63u);
    const struct { const char *what; Via via; size_t len; } cases[] = {
        {"pseudo-terminal link, 64", PTY_TABLE, 64},
        {"pseudo-terminal link, 75", PTY_TABLE, 75},
        {"pseudo-terminal link, 300", PTY_TABLE, 300},
        {"outbound pipe, 64", PIPE_OUT_TABLE, 64},
        {"outbound pipe, 75", PIPE_OUT_TABLE, 75},
        {"inbound pipe, 75", PIPE_IN_TABLE, 75},
        {"pseudo-terminal kind alone, 75", PTY_KIND, 75},
        {"named-pipe kind alone, 75", PIPE_KIND, 75},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture::clear();
        std::string path = PathOfLength(dir.path(), c.len);
        EXPECT_FALSE(Create(c.via, path));
        EXPECT_FALSE(Exists(path));
        EXPECT_FALSE(Exists(path.substr(0, 63)));   // not made at a cut path either
        EXPECT_EQ(TraceCapture::count("longer than 63 characters"), 1) << TraceCapture::dump();
    }
    for (auto &p : _port) EXPECT_EQ(p.magic, 0u);
    for (auto &p : KAVEX_PTY) EXPECT_EQ(p.fd, 0);
    for (auto &p : KAVEX_NAMED_PIPE) EXPECT_EQ(p.fd, 0);
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

TEST_F(LongNames, PathsOf63CharactersFit)
{
    const struct { const char *what; Via via; char tail; } cases[] = {
        {"pseudo-terminal link", PTY_TABLE, 't'},
        {"outbound pipe", PIPE_OUT_TABLE, 'o'},
        {"inbound pipe", PIPE_IN_TABLE, 'i'},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = PathOfLength(dir.path(), 63, c.tail);
        ASSERT_EQ(path.size(), 63u);
        EXPECT_TRUE(Create(c.via, path)) << TraceCapture::dump();
        EXPECT_TRUE(Exists(path));
    }
}

// The comm ports' device names: a name one character longer than the
// setting holds, whose first 4095 characters name an existing file, opens
// nothing.
TEST(LongDeviceNames, ComPortNamesThatDoNotFitOpenNothing)
{
    vrtest::TempDir dir;
    TraceCapture trace;
    std::string path = dir.path();
    while (path.size() + 201 < KRN_COMM_NAME_SIZE - 1) {
        path += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    path += "/" + std::string(KRN_COMM_NAME_SIZE - 2 - path.size(), 'f');
    ASSERT_EQ(path.size(), (size_t)KRN_COMM_NAME_SIZE - 1);
    // The longest name is a link to a line (a serial line is a terminal).
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_EQ(symlink(pty.slave.c_str(), path.c_str()), 0);
    ASSERT_TRUE(Exists(path));
    const std::string tooLong = path + "x";

    const struct { const char *what; int32_t id; void (*set)(const char *); char *setting; } roles[] = {
        {"chip role", 1, KRN_SetGmlPortName, l_tszUART1},
        {"host role", 0, KRN_SetNmeaPortName, l_tszUART2},
    };
    for (auto &r : roles) {
        SCOPED_TRACE(r.what);
        TraceCapture::clear();
        l_hUART1 = -1;
        r.set(path.c_str());   // the longest name that fits is taken
        EXPECT_EQ(std::string(r.setting), path);
        r.set(tooLong.c_str());
        EXPECT_STREQ(r.setting, "");
        EXPECT_EQ(TraceCapture::count("device name longer than 4095 characters refused"), 1);
        KRN_COMM_PORT port{};
        EXPECT_EQ(KRN_OpenComm(&port, r.id, 115200), -1);
        EXPECT_EQ(port.fd, 0);
        EXPECT_EQ(TraceCapture::count("opened"), 0) << TraceCapture::dump();
        r.set(path.c_str());
        ASSERT_EQ(KRN_OpenComm(&port, r.id, 115200), 0);   // the line itself opens
        EXPECT_EQ(KRN_CloseComm(&port), 0);
        r.setting[0] = 0;
    }
}

}  // namespace
