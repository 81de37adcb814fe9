// Protocol log: ".qbp" files from messages sent on the bus, compared with a
// golden file (the same bytes on every host), in both writer modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>
#include <string>
#include <vector>

#include "krn_clock.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "protolog.h"
#include "qbp_bus.h"
#include "qbp_msg.h"
#include "vr_test.h"

using namespace vrtest;

namespace {

int64_t g_wall = 1772600767;   // 2026-03-04 05:06:07 UTC
int get_wall(int64_t *s)
{
    *s = g_wall;
    return 0;
}
int set_wall(int64_t) { return -1; }
const KRN_SYSCLOCK_OPS kWall = {get_wall, set_wall};

// The ".qbp" files of the folder among the names these tests can produce
// (directory listings are not used: 32-bit emulated readdir can fail on
// 64-bit host file systems).
std::vector<std::string> qbp_files(const std::string &folder)
{
    std::vector<std::string> out;
    for (const char *n : {"260304050607.qbp", "260304050706.qbp"})
        if (access((folder + "/" + n).c_str(), F_OK) == 0) out.push_back(n);
    return out;
}

struct ProtoLog : ::testing::Test {
    TempDir dir;
    std::string folder;
    void SetUp() override
    {
        folder = dir.file("LogFolder");
        g_wall = 1772600767;
        KRN_ClockSetSystemOps(&kWall);
        KRN_ClockSetFake(0x00012345);
        KSF_CfgOpen(64);
        KSF_CfgSetString("Kavex:LogQbp", "1");
        KSF_CfgSetString("Kavex:LogFolder", folder.c_str());
        QBP_InitQbpLibrary();
    }
    void TearDown() override
    {
        _KSF_QbpLogStop();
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
        std::vector<std::string> files = qbp_files(folder);
        ASSERT_EQ(files, std::vector<std::string>{"260304050607.qbp"});
        EXPECT_EQ(read_file(folder + "/" + files[0]), golden) << "direct=" << direct;
    }
}

TEST_F(ProtoLog, BurstIsWrittenWholeAtStop)
{
    ASSERT_EQ(_KSF_QbpLogStart(), 1);
    const int n = 3000;   // more than the ring holds at once without the writer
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

}  // namespace
