// A ".qbp" log written with our record builder, read back by an independent
// Python decoder (struct-based): both must agree on every record. Needs the
// host's python3: skipped where it cannot be run (the big-endian lane runs
// the test binary under an emulator).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "krn_clock.h"
#include "qbp_frame.h"
#include "qbp_msg.h"
#include "qposlib.h"
#include "vr_test.h"

namespace {
std::string line_of(const std::vector<uint16_t>& m, uint16_t seq, uint32_t time) {
    char head[80];
    snprintf(head, sizeof head, "id=%04x n=%u seq=%04x time=%08x words=", m[0],
             (unsigned)m.size(), seq, time);
    std::string s = head;
    for (size_t i = 0; i < m.size(); ++i) {
        char w[8];
        snprintf(w, sizeof w, i ? " %04x" : "%04x", m[i]);
        s += w;
    }
    return s + "\n";
}
}  // namespace

TEST(QbpOracle, PythonDecoderAgreesOnAGeneratedLog) {
    std::string version;
    if (vrtest::run("python3 --version 2>&1", &version) != 0 ||
        version.find("Python 3") == std::string::npos)
        GTEST_SKIP() << "python3 cannot be run here";
    std::vector<std::vector<uint16_t>> msgs;
    auto add = [&](uint16_t words, uint16_t id, uint16_t sender) {
        msgs.emplace_back(words, 0);
        QBP_InitQbpMsg(msgs.back().data(), words, id, sender);
        return msgs.back().data();
    };
    uint16_t* m = add(4, 0x0105, 0);
    m = add(40, 0x0701, 17);
    for (int k = 3; k < 40; ++k) m[k] = (uint16_t)(0x1111 * (k % 15) + k);
    QPOSLIB_DBL_dbl2qbp(&m[32], -6378137.5);
    m = add(132, 0x0501, 8);
    qbp_put_text(m, 3, 258, "0007:INFO: TX: QBPMSG 0x0705 odd");
    m = add(36, 0x0503, 8);
    m[3] = 142;
    qbp_put_text(m, 4, 64, "QBP_ReceiveUart");
    m = add(6, 0x0705, 3);
    m[3] = 13;
    qbp_put32(m, 4, 0x80000001u);
    m = add(32, 0x0202, 0);
    for (int k = 3; k < 32; ++k) m[k] = (uint16_t)(k * 0x0F0F);
    m = add(36, 0x0101, 3);
    qbp_put_text(m, 3, 66, "Navigation");
    m = add(7, 0x0103, 5);  // shorter than its layout
    m[3] = 0x0201; m[4] = 0x0206; m[5] = 0x0207;
    m = add(23, 0x0104, 5);  // longer than its layout
    for (int k = 3; k < 23; ++k) m[k] = (uint16_t)(0x0200 + k);
    m = add(6, 0x0609, 0);
    qbp_put32(m, 4, 0x00000001u);

    vrtest::TempDir dir;
    std::string path = dir.file("261217030000.qbp");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    std::string expect;
    uint32_t t = 0x7FFFFF00u;
    for (int round = 0; round < 15; ++round)
        for (auto& msg : msgs) {
            KRN_ClockSetFake(t);
            uint32_t now = QPOS_getms();
            uint16_t seq = link.txSeq;
            std::vector<uint16_t> rec(msg.size() + 6);
            ASSERT_EQ(QPOSLIB_encapTransferMsg(&link, rec.data(), msg.data(), (uint32_t)rec.size()),
                      (int32_t)rec.size());
            std::vector<uint8_t> bytes(rec.size() * 2);
            qbp_record_to_bytes(rec.data(), (uint32_t)rec.size(), bytes.data());
            ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            expect += line_of(msg, seq, now);
            t += 977;
        }
    KRN_ClockSetReal();
    // Junk between records is skipped by a reader.
    fputs("\x01\xFC", f);
    fclose(f);
    std::string out;
    ASSERT_EQ(vrtest::run("python3 " + vrtest::source_dir() +
                              "/engine/runtime/tests/qbp_decode.py " + path, &out), 0);
    EXPECT_EQ(out, expect);
}
