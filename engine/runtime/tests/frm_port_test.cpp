// Port table: handle life cycle, table limits, invalid handles, name fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frm_port.h"
#include "frm_trace_capture.h"

namespace {

// One port kind as the table sees it. FakeIoControl returns the address of an entry on Create and
// is given it back with each later code, so a test can cast h->kind to read what arrived or to
// choose what Delete returns.
struct FakeKind {
    int alive = 0;
    int deleteResult = 1;
    int lastReadSize = 0;
    std::string written;
};

// Eight entries against the six ports the table holds: a seventh create must fail in the table
// itself, not because no kind is left here.
FakeKind g_kinds[8];
bool g_failCreate = false;
std::vector<std::string> g_createDesc;

// The first argument changes meaning with the code: on Create it is the port handle being filled,
// afterwards the FakeKind address that Create returned. A return of 0 from Create means failure.
intptr_t FakeIoControl(void *kind, uint32_t code, const void *in, int32_t inLen, void *out,
                       int32_t outSize, int32_t *outCount)
{
    if (code == FRM_PORT_IOCTL_Create) {
        FRM_PORT_HANDLE *h = (FRM_PORT_HANDLE *)kind;
        g_createDesc.push_back(FRM_PortGetDesc(h));
        // The handle must already carry its name when the kind is asked; 63 characters is the most
        // the name field holds.
        EXPECT_EQ(std::string((const char *)in).substr(0, 63), FRM_PortGetName(h));
        if (g_failCreate) return 0;
        // The whole entry is reset before use, so text written or a deleteResult of 0 from an
        // earlier port does not carry over. alive is set after the reset, which clears it.
        for (auto &k : g_kinds)
            if (!k.alive) { k = FakeKind(); k.alive = 1; return (intptr_t)&k; }
        return 0;
    }
    FakeKind *k = (FakeKind *)kind;
    switch (code) {
    // The entry is freed even when deleteResult reports failure, so a failed delete does not use
    // up a kind.
    case FRM_PORT_IOCTL_Delete: k->alive = 0; return k->deleteResult;
    case FRM_PORT_IOCTL_IsOpened: return 1;
    case FRM_PORT_IOCTL_GetInCount: return 1;
    case FRM_PORT_IOCTL_PurgeQueue: return 1;
    case FRM_PORT_IOCTL_SetSpeed: return 1;
    case FRM_PORT_IOCTL_Write:
        k->written.append((const char *)in, (size_t)inLen);
        return inLen;
    case FRM_PORT_IOCTL_Read:
        k->lastReadSize = outSize;
        // Three bytes are written whatever outSize says, so a buffer passed down to here needs
        // room for at least three.
        memset(out, 'r', 3);
        if (outCount) *outCount = 3;
        return 3;
    default: return 0;
    }
}

void EventProc(int, int, int) {}

class PortTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table is global and some tests leave their ports open, while the tests expect to
        // start at _port[0]. Free entries have no kind and are skipped. The trace is cleared last,
        // so that lines from these deletes are not counted by the test.
        for (auto &p : _port)
            if (p.kind) FRM_PortDelete(&p);
        g_failCreate = false;
        g_createDesc.clear();
        TraceCapture::clear();
    }
    TraceCapture trace;
};

TEST_F(PortTable, SeventhCreateFailsAndFreedEntryIsReused)
{
    FRM_PORT_HANDLE *h[6];
    for (int i = 0; i < 6; i++) {
        h[i] = FRM_PortCreate(("/tmp/p" + std::to_string(i)).c_str(), "d", FakeIoControl, EventProc);
        ASSERT_EQ(h[i], &_port[i]);
    }
    EXPECT_EQ(FRM_PortCreate("/tmp/p7", nullptr, FakeIoControl, EventProc), nullptr);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_PortCreate: port handles exhausted, failed to create port /tmp/p7\n"), 1);
    // With entry 2 the only free one, the next create has to return exactly &_port[2].
    EXPECT_EQ(FRM_PortDelete(h[2]), 1);
    EXPECT_EQ(FRM_PortCreate("/tmp/again", nullptr, FakeIoControl, EventProc), &_port[2]);
}

TEST_F(PortTable, FailedKindLeavesEntryFree)
{
    g_failCreate = true;
    EXPECT_EQ(FRM_PortCreate("/tmp/x", "desc", FakeIoControl, EventProc), nullptr);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_PortCreate: failed to create port /tmp/x\n"), 1);
    EXPECT_EQ(_port[0].magic, 0u);
    EXPECT_EQ(_port[0].name[0], 0);
    EXPECT_EQ(_port[0].desc[0], 0);
    EXPECT_EQ(FRM_PortCreate("/tmp/x", nullptr, nullptr, EventProc), nullptr);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_PortCreate: invalid control proc pointer, failed to create port /tmp/x\n"), 1);
    g_failCreate = false;
    // Getting entry 0 shows that neither failure above used up a place.
    EXPECT_EQ(FRM_PortCreate("/tmp/y", nullptr, FakeIoControl, EventProc), &_port[0]);
}

TEST_F(PortTable, DescriptionDefaultsToNameAndLongNamesAreRefused)
{
    FRM_PORT_HANDLE *h = FRM_PortCreate("/dev/gps0", nullptr, FakeIoControl, EventProc);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(FRM_PortGetDesc(h), "/dev/gps0");
    ASSERT_EQ(g_createDesc.size(), 1u);
    EXPECT_EQ(g_createDesc[0], "/dev/gps0");
    EXPECT_EQ(FRM_PortGetEventProc(h), &EventProc);
    EXPECT_EQ(FRM_PortGetIoControl(h), &FakeIoControl);

    // A name or description that does not fit its field is refused before
    // the kind is asked; 63 characters fit.
    const struct { size_t name, desc; bool made; } cases[] = {
        {64, 3, false}, {100, 3, false}, {10, 64, false}, {10, 70, false}, {63, 63, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.name) + "/" + std::to_string(c.desc));
        // Emptied for each case, so its size tells whether this create got as far as the kind.
        g_createDesc.clear();
        std::string name(c.name, 'n'), desc(c.desc, 'd');
        FRM_PORT_HANDLE *l = FRM_PortCreate(name.c_str(), desc.c_str(), FakeIoControl, EventProc);
        EXPECT_EQ(l != nullptr, c.made);
        EXPECT_EQ(g_createDesc.size(), c.made ? 1u : 0u);
        if (l) {
            EXPECT_EQ(std::string(FRM_PortGetName(l)), name);
            EXPECT_EQ(std::string(FRM_PortGetDesc(l)), desc);
            EXPECT_EQ(FRM_PortDelete(l), 1);
        }
    }
    // Four of the five cases are refused: names of 64 and 100, descriptions of 64 and 70. The
    // count is taken before the extra create below, which could add a line.
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_PortCreate: name or description longer than 63 characters"), 4);
    // A null description with a name that does not fit is refused too.
    EXPECT_EQ(FRM_PortCreate(std::string(64, 'n').c_str(), nullptr, FakeIoControl, EventProc), nullptr);
}

TEST_F(PortTable, OperationsReachTheKind)
{
    FRM_PORT_HANDLE *h = FRM_PortCreate("/tmp/op", "d", FakeIoControl, EventProc);
    ASSERT_NE(h, nullptr);
    FakeKind *k = (FakeKind *)h->kind;
    EXPECT_EQ(FRM_PortWrite(h, "abcd", 4), 4);
    EXPECT_EQ(k->written, "abcd");
    char buf[16];
    EXPECT_EQ(FRM_PortRead(h, buf, sizeof buf), 3);
    EXPECT_EQ(k->lastReadSize, 16);
    EXPECT_EQ(FRM_PortIsOpened(h), 1);
    EXPECT_EQ(FRM_PortGetInCount(h), 1);
    EXPECT_EQ(FRM_PortPurgeQueue(h), 1);
    EXPECT_EQ(FRM_PortSetSpeed(h), 1);
}

TEST_F(PortTable, DeletedHandleIsRefusedEverywhere)
{
    FRM_PORT_HANDLE *h = FRM_PortCreate("/tmp/gone", "d", FakeIoControl, EventProc);
    ASSERT_NE(h, nullptr);
    ((FakeKind *)h->kind)->deleteResult = 0;
    // The kind reports failure, yet the delete returns 1 with a warning and the handle is invalid
    // from here on. h points into the static table, so it can still be passed to the calls below.
    EXPECT_EQ(FRM_PortDelete(h), 1);
    EXPECT_EQ(TraceCapture::count("WARNING: FRM_PortDelete: FRM_PORT_IOCTL_Delete failed to delete port\n"), 1);

    char buf[4];
    struct Case { const char *op; int result; };
    // The calls run while this array is built, before the loop checks them. Pointer results are
    // turned into 0 or 1 so that one comparison with 0 serves all.
    const Case cases[] = {
        {"FRM_PortIsOpened", FRM_PortIsOpened(h)},
        {"FRM_PortWrite", FRM_PortWrite(h, "x", 1)},
        {"FRM_PortRead", FRM_PortRead(h, buf, 4)},
        {"FRM_PortPurgeQueue", FRM_PortPurgeQueue(h)},
        {"FRM_PortGetInCount", FRM_PortGetInCount(h)},
        {"FRM_PortSetSpeed", FRM_PortSetSpeed(h)},
        {"FRM_PortGetIoControl", FRM_PortGetIoControl(h) != nullptr},
        {"FRM_PortGetEventProc", FRM_PortGetEventProc(h) != nullptr},
        {"FRM_PortGetName", FRM_PortGetName(h) != nullptr},
        {"FRM_PortGetDesc", FRM_PortGetDesc(h) != nullptr},
    };
    char addr[32];
    snprintf(addr, sizeof addr, "%p", (void *)h);
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, 0) << c.op;
        std::string msg = std::string("ERROR: ") + c.op + ": invalid port handle " + addr + "\n";
        EXPECT_EQ(TraceCapture::count(msg), 1) << msg;
    }
    EXPECT_EQ(FRM_PortDelete(h), 0);
    EXPECT_EQ(TraceCapture::count(std::string("ERROR: FRM_PortDelete: failed to delete port, invalid port handle ") +
                                  addr + "\n"), 1);
    EXPECT_EQ(FRM_PortIsOpened(nullptr), 0);
}

}  // namespace
