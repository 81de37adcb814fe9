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

// One message of every byte-order layout (selectors included), written with
// our record builder, and records of ids without a layout written by hand:
// the decoder gives back every message's words, and shows the others as
// records without a layout or of an unknown id, with their link words.
TEST(QbpOracle, PythonDecoderReadsEveryLayoutAndShowsTheRest) {
    std::string version;
    if (vrtest::run("python3 --version 2>&1", &version) != 0 ||
        version.find("Python 3") == std::string::npos)
        GTEST_SKIP() << "python3 cannot be run here";
    struct Kind { uint16_t id, words, sub; };
    const Kind kinds[] = {
        {0x0201, 226, 0}, {0x0202, 32, 0}, {0x0203, 260, 0}, {0x0204, 18, 0}, {0x0205, 6, 0},
        {0x020B, 26, 15}, {0x020B, 14, 18}, {0x020F, 8, 0}, {0x0409, 64, 0}, {0x040A, 22, 0}, {0x040D, 14, 0},
        {0x0502, 6, 0}, {0x0503, 36, 0}, {0x0602, 20, 1}, {0x0602, 22, 2}, {0x0602, 26, 3},
        {0x0604, 6, 0}, {0x0606, 6, 0}, {0x0609, 6, 0}, {0x0701, 40, 0}, {0x0703, 4, 0},
        {0x0704, 6, 0}, {0x0705, 6, 0}, {0x0706, 16, 0}, {0x0707, 12, 0}, {0x0708, 8, 0},
        {0x070A, 18, 0}, {0x070B, 36, 0}, {0x070D, 6, 0}, {0x0801, 4, 0}, {0x0802, 4, 0},
        {0x0806, 4, 0}, {0x0807, 4, 0}, {0x0809, 4, 0}, {0x080C, 4, 0}, {0x080E, 4, 0},
        {0x0813, 4, 0}, {0x0814, 4, 0}, {0x0105, 4, 0}, {0x0103, 18, 0},
    };
    vrtest::TempDir dir;
    std::string path = dir.file("261217040000.qbp");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    std::string expect;
    uint32_t t = 0x00012345u;
    for (const Kind& k : kinds) {
        std::vector<uint16_t> msg(k.words, 0);
        QBP_InitQbpMsg(msg.data(), k.words, k.id, 0);
        for (uint16_t w = 3; w < k.words; ++w) msg[w] = (uint16_t)(k.id * 7u + w * 0x0101u);
        if (k.sub) msg[3] = k.sub;
        KRN_ClockSetFake(t);
        uint32_t now = QPOS_getms();
        uint16_t seq = link.txSeq;
        std::vector<uint16_t> rec(msg.size() + 6);
        ASSERT_EQ(QPOSLIB_encapTransferMsg(&link, rec.data(), msg.data(), (uint32_t)rec.size()),
                  (int32_t)rec.size()) << std::hex << k.id;
        std::vector<uint8_t> bytes(rec.size() * 2);
        qbp_record_to_bytes(rec.data(), (uint32_t)rec.size(), bytes.data());
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        expect += line_of(msg, seq, now);
        t += 1000;
    }
    KRN_ClockSetReal();
    // Records the builder refuses: in the catalogue without a layout (an
    // unregistration, a fix, a section the configuration message has no
    // layout for) and outside it. Frame bytes: words big-endian.
    struct Raw { uint16_t id, words, sub; const char* what; };
    const Raw raws[] = {{0x0102, 36, 0, "no layout"}, {0x0206, 40, 0, "no layout"},
                        {0x020B, 20, 5, "no layout"}, {0x0B01, 5, 0, "unknown id"}};
    uint16_t seq = 0x41;
    for (const Raw& r : raws) {
        std::vector<uint16_t> msg(r.words, 0);
        QBP_InitQbpMsg(msg.data(), r.words, r.id, 0);
        for (uint16_t w = 3; w < r.words; ++w) msg[w] = (uint16_t)(0xA000u + w);
        if (r.sub) msg[3] = r.sub;
        std::vector<uint16_t> frame = {0xFCD2, r.words, (uint16_t)(t & 0xFFFFu), (uint16_t)(t >> 16)};
        frame.insert(frame.end(), msg.begin(), msg.end());
        frame.push_back(seq);
        frame.push_back(0x1234);
        for (uint16_t w : frame) {
            fputc(w >> 8, f);
            fputc(w & 0xFF, f);
        }
        std::string line = line_of(msg, seq, t);
        line.replace(line.find(" words="), 7, std::string(" ") + r.what + ", link words=");
        expect += line;
        ++seq;
        t += 1000;
    }
    fclose(f);
    std::string out;
    ASSERT_EQ(vrtest::run("python3 " + vrtest::source_dir() +
                              "/engine/runtime/tests/qbp_decode.py " + path, &out), 0);
    EXPECT_EQ(out, expect);
}
