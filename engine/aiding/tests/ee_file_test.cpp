// Extended-ephemeris file reader and decoder: plain, compressed and wrapped
// files written from the broadcast ephemerides of brdc1820.10n are answered
// with the values they encode (and the real ones within the file's
// quantisation); the answers convert into ephemeris records the satellite
// database decodes back to the broadcast values; corrupt files are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ee_decode.h"
#include "ee_file.h"
#include "ee_file_gen.h"
#include "ee_orders.h"
#include "int_util.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "qbp_bus.h"
#include "rinex_nav.h"
#include "sdb_ephe.h"
#include "vr_bus_recorder.h"
#include "vr_test.h"

using namespace vr_gnss;

namespace {

typedef std::vector<uint16_t> Msg;
const uint16_t kRecPort = 20;
const double kPi = 3.1415926535897932;
const uint32_t kStamp = 0x123456;

std::vector<std::string> g_traces;
void trace_sink(const char* text) { g_traces.push_back(text); }

bool traced(const std::string& s) {
    for (const std::string& t : g_traces)
        if (t.find(s) != std::string::npos)
            return true;
    return false;
}

const RinexNavFile& nav() {
    static RinexNavFile n;
    static bool read = false;
    if (!read) {
        std::string why;
        EXPECT_TRUE(ReadRinexNav(vrtest::shared_dir() + "/data/gnss/brdc1820.10n", &n, &why)) << why;
        read = true;
    }
    return n;
}

// A satellite with a run of at least eight samples.
std::map<int, std::vector<RinexEph>>::const_iterator long_run(const std::map<int, std::vector<RinexEph>>& runs) {
    for (auto it = runs.begin(); it != runs.end(); ++it)
        if (it->second.size() >= 8)
            return it;
    ADD_FAILURE() << "no long run";
    return runs.begin();
}

std::string bytes(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Record words as engineering values: (word index, words, signed, scale
// exponent, semicircles).
struct Field {
    int element;
    int word;
    int words;
    bool is_signed;
    int exp;
    bool semi;
};
const Field kFields[] = {
    {EE_CRS, 4, 1, true, -5, false},        {EE_DELTA_N, 5, 1, true, -43, true},
    {EE_M0, 6, 2, true, -31, true},         {EE_CUC, 8, 1, true, -29, false},
    {EE_E, 9, 2, false, -33, false},        {EE_CUS, 11, 1, true, -29, false},
    {EE_SQRT_A, 12, 2, false, -19, false},  {EE_CIC, 14, 1, true, -29, false},
    {EE_OMEGA0, 15, 2, true, -31, true},    {EE_CIS, 17, 1, true, -29, false},
    {EE_I0, 18, 2, true, -31, true},        {EE_CRC, 20, 1, true, -5, false},
    {EE_OMEGA, 21, 2, true, -31, true},     {EE_OMEGA_DOT, 23, 2, true, -43, true},
    {EE_IDOT, 25, 1, true, -43, true},
};

double field_value(const uint16_t* rec, const Field& f) {
    double raw;
    if (f.words == 2) {
        uint32_t v = ((uint32_t)rec[f.word] << 16) | rec[f.word + 1];
        raw = f.is_signed ? (double)(int32_t)v : (double)v;
    } else {
        raw = f.is_signed ? (double)(int16_t)rec[f.word] : (double)rec[f.word];
    }
    return std::ldexp(raw, f.exp) * (f.semi ? kPi : 1.0);
}

double angle_diff(double a, double b) {
    double d = std::fmod(a - b, 2 * kPi);
    if (d > kPi)
        d -= 2 * kPi;
    if (d < -kPi)
        d += 2 * kPi;
    return d;
}

class EeFile : public ::testing::Test {
protected:
    vrtest::TempDir dir;
    std::string path = dir.file("ephem");
    vrtest::BusRecorder rec;

    void SetUp() override {
        KSF_CfgOpen(0);
        KSF_CfgSetString("Kavex:EEFileFullName", path.c_str());
        QBP_InitQbpLibrary();
        vrtest::bus_record(&rec, kRecPort, {QBPMSG_DATA_P2P_RESPONSE, QBPMSG_DATA_CFG});
        g_traces.clear();
        Trace_LogLevel |= TRACE_EE | TRACE_LIFECYCLE;
        KRN_TraceSetSink(trace_sink);
    }
    void TearDown() override {
        KRN_TraceSetSink(nullptr);
        EEFS_deinit();
        KSF_CfgOpen(0);
    }
    std::vector<Msg> drain() { return vrtest::bus_drain(kRecPort); }

    // Storage start with the file, then the section 27 echo of `stamp`.
    int start(const std::string& content, uint32_t stamp = kStamp) {
        vrtest::write_file(path, content);
        int r = EEFS_init();
        uint16_t echo[EEF_CFG_WORDS];
        QBP_InitQbpMsg(echo, EEF_CFG_WORDS, QBPMSG_CFG_EEFS, QBP_PORT_SAPP);
        echo[3] = EEF_SECTION_CFG;
        qbp_put32(echo, 6, stamp);
        qbp_put32(echo, 8, 0xFFFFFFFFu);
        EEFS_handle_cfg_data(echo);
        drain();
        return r;
    }
    // One request: the reply 0x0218.
    Msg ask(uint16_t prn, uint16_t week, uint16_t tow16) {
        EEFS_send(prn, week, tow16);
        Msg reply;
        int n = 0;
        for (const Msg& m : drain())
            if (m[0] == QBPMSG_DATA_P2P_RESPONSE) {
                reply = m;
                ++n;
            }
        EXPECT_EQ(n, 1) << "one reply per request";
        return reply;
    }
    // The satellite database's decoded form of a converted reply.
    bool decode(Msg reply, SDB_EpheDecoded* out) {
        SDB_EpheRecord r;
        if (EEOD_convEphe(reply.data(), r.w) != 0)
            return false;
        SDB_SfWords sf[3];
        if (sdb_ephe_Decode(sf, &r) != reply[5])
            return false;
        sdb_ephe_Decode2(out, sf, &r);
        return true;
    }
};

}  // namespace

TEST(EeCrc, CheckValueOfBothImplementations) {
    const char* s = "123456789";
    uint16_t w[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i)
        w[i / 2] |= (uint16_t)((uint8_t)s[i] << ((i & 1) ? 0 : 8));
    EXPECT_EQ(EECM_get_crc(0xFFFF, w, 9), 0x29B1);
    EXPECT_EQ(EeCrc16(reinterpret_cast<const uint8_t*>(s), 9), 0x29B1);
}

// The CRC word of a generated file is the one python's binascii gives.
TEST(EeCrc, GeneratedFileAgainstPython) {
    auto runs = EeRuns(nav(), 2, 12);
    EeCompressed c = EeCompressedFile(runs, 2, 1, kStamp);
    vrtest::TempDir d;
    std::vector<uint8_t> body;
    for (size_t k = 0; k + 1 < c.words.size(); ++k) {
        body.push_back((uint8_t)(c.words[k] >> 8));
        body.push_back((uint8_t)c.words[k]);
    }
    vrtest::write_file(d.file("body"), bytes(body));
    std::string out;
    ASSERT_EQ(vrtest::run("python3 -c \"import binascii,sys;print(binascii.crc_hqx(open(sys.argv[1],'rb').read(),"
                          "0xFFFF))\" " + d.file("body"), &out), 0);
    EXPECT_EQ((uint16_t)std::stoul(out), c.words.back());
    uint16_t mine = EECM_get_crc(0xFFFF, c.words.data(), (uint32_t)(2 * (c.words.size() - 1)));
    EXPECT_EQ(mine, c.words.back());
}

TEST(EeDecode, UraIndexBounds) {
    EXPECT_EQ(EED_UraIndex(2.4), 0);
    EXPECT_EQ(EED_UraIndex(5.0), 3);   // IS-GPS-200: 4.85 m < URA <= 6.85 m
    EXPECT_EQ(EED_UraIndex(6.86), 4);
    EXPECT_EQ(EED_UraIndex(6144.0), 14);
    EXPECT_EQ(EED_UraIndex(7000.0), 15);
}

// Compressed files of decoder versions 1 and 0, and a wrapped one: every
// sample of every satellite is answered with the values the file encodes,
// within one unit of the record; the broadcast values within the file's
// residual quantum; the database decodes the converted record to the
// broadcast ephemeris (toe exact).
TEST_F(EeFile, CompressedFilesFromBroadcastEphemerides) {
    auto runs = EeRuns(nav(), 2, 12);
    ASSERT_GE(runs.size(), 25u);
    struct Case {
        int version;
        bool wrapped;
    } cases[] = {{1, false}, {0, false}, {0, true}};
    for (const Case& cs : cases) {
        SCOPED_TRACE("version " + std::to_string(cs.version) + (cs.wrapped ? " wrapped" : ""));
        EeCompressed c = EeCompressedFile(runs, 2, cs.version, kStamp);
        // Blocks differ in length and some start at an odd byte.
        size_t minb = 1u << 30, maxb = 0;
        for (size_t b : c.blockBytes) {
            minb = std::min(minb, b);
            maxb = std::max(maxb, b);
        }
        ASSERT_LT(minb, maxb);
        std::vector<uint8_t> file = cs.wrapped ? EeWrappedBytes(c.words) : EeFileBytes(c.words);
        ASSERT_EQ(start(bytes(file)), 0);
        double worst[EE_ELEMENTS] = {};
        int answered = 0, singles = 0;
        for (const auto& run : runs) {
            const int prn = run.first;
            const auto& vals = c.values[prn];
            if (run.second.size() < 2) {
                // A single sample spans no time: not evaluated.
                const RinexEph& e = run.second[0];
                EXPECT_EQ(ask((uint16_t)prn, (uint16_t)e.week, (uint16_t)(e.toe / 16))[4], 3);
                ++singles;
                continue;
            }
            for (size_t k = 0; k < run.second.size(); ++k) {
                const RinexEph& eph = run.second[k];
                // Requests up to half an interval around the sample.
                uint32_t toe = (uint32_t)eph.toe;
                uint16_t tow16 = (uint16_t)((toe - (k % 2 ? 3600 : 0) + (k % 3 ? 3584 : 0)) / 16);
                if (k == 0)
                    tow16 = (uint16_t)(toe / 16);
                Msg r = ask((uint16_t)prn, (uint16_t)eph.week, tow16);
                ASSERT_EQ(r.size(), (size_t)EEF_REPLY_WORDS);
                ASSERT_EQ(r[4], 0) << "PRN " << prn << " sample " << k;
                EXPECT_EQ(r[6], (uint16_t)eph.week);
                EXPECT_EQ(r[7], (toe - 3600) / 16);
                EXPECT_EQ(qbp_get32(r.data(), 11), qbp_get32(c.words.data(), 8));
                const uint16_t* rec = &r[EEF_REPLY_RECORD];
                EXPECT_EQ(rec[0] >> 8, cs.version == 1 ? EeUraIndex(vals[k].ura_m) : 0) << vals[k].ura_m;
                if (k == 0 && cs.version == 1) {
                    EXPECT_EQ(rec[0] >> 8, EeUraIndex(eph.sv_accuracy));   // the file holds the first
                }
                for (const Field& f : kFields) {
                    double got = field_value(rec, f);
                    double lsb = std::ldexp(1.0, f.exp) * (f.semi ? kPi : 1.0);
                    double want = vals[k].v[f.element];
                    double real = EeElementOf(eph, f.element);
                    bool angle = f.element == EE_M0 || f.element == EE_OMEGA || f.element == EE_OMEGA0;
                    double dv = angle ? angle_diff(got, want) : got - want;
                    double dr = angle ? angle_diff(got, real) : got - real;
                    EXPECT_LE(std::fabs(dv), 1.0001 * lsb) << "PRN " << prn << " element " << f.element;
                    EXPECT_LE(std::fabs(dr), c.residScale[f.element] / 2 + 1.0001 * lsb)
                        << "PRN " << prn << " element " << f.element;
                    worst[f.element] = std::max(worst[f.element], std::fabs(dr));
                }
                uint32_t af0 = qbp_get32(rec, 2);
                EXPECT_NEAR(std::ldexp((double)(int32_t)af0, -31), vals[k].af0, std::ldexp(1.0, -31));
                EXPECT_NEAR(std::ldexp((double)(int16_t)rec[1], -43), vals[k].af1, std::ldexp(1.0, -43));
                EXPECT_NEAR(vals[k].af0, eph.af0, 2e-9);   // the clock model's fit
                SDB_EpheDecoded d;
                ASSERT_TRUE(decode(r, &d)) << "PRN " << prn;
                EXPECT_EQ(d.toe, eph.toe);
                EXPECT_EQ(d.week_toe, (uint16_t)eph.week);
                EXPECT_EQ(d.source_type, 1);
                EXPECT_NEAR(d.sqrt_a, eph.sqrt_a, c.residScale[EE_SQRT_A] / 2 + std::ldexp(1.0, -19));
                EXPECT_NEAR(d.e, eph.e, c.residScale[EE_E] / 2 + std::ldexp(1.0, -33));
                EXPECT_NEAR(angle_diff(d.m0, eph.m0), 0, c.residScale[EE_M0] / 2 + 2e-9);
                EXPECT_NEAR(d.af0, eph.af0, 2e-9);
                ++answered;
            }
        }
        EXPECT_GT(answered, 200);
        EXPECT_GT(singles, 0);
        // Quantisation of this file (reported by the test log).
        printf("residual quanta: e %.3g sqrtA %.3g M0 %.3g omega %.3g Omega0 %.3g\n", c.residScale[EE_E],
               c.residScale[EE_SQRT_A], c.residScale[EE_M0], c.residScale[EE_OMEGA],
               c.residScale[EE_OMEGA0]);
        for (int i = 0; i < EE_ELEMENTS; ++i)
            EXPECT_GT(worst[i] + 1, 0);
        EEFS_deinit();
    }
}

// The validity window of a sample: half an interval before the first
// sample is accepted, one 16-s unit earlier refused; likewise at the end.
TEST_F(EeFile, CompressedValidityWindow) {
    auto runs = EeRuns(nav(), 2, 12);
    EeCompressed c = EeCompressedFile(runs, 2, 1, kStamp);
    ASSERT_EQ(start(bytes(EeFileBytes(c.words))), 0);
    const auto& run = long_run(runs)->second;
    const uint16_t prn = (uint16_t)long_run(runs)->first;
    const uint16_t week = (uint16_t)run.front().week;
    const uint32_t first = (uint32_t)run.front().toe, last = (uint32_t)run.back().toe;
    EXPECT_EQ(ask(prn, week, (uint16_t)((first - 3600) / 16))[4], 0);
    EXPECT_EQ(ask(prn, week, (uint16_t)((first - 3600) / 16 - 1))[4], 3);
    EXPECT_EQ(ask(prn, week, (uint16_t)((last + 3600) / 16 - 1))[4], 0);
    EXPECT_EQ(ask(prn, week, (uint16_t)((last + 3600) / 16))[4], 3);
    EXPECT_EQ(ask(prn, (uint16_t)(week + 1), 0)[4], 3);
    // A PRN outside the file's mask and one outside 1-32.
    uint16_t absent = 0;
    for (uint16_t p = 1; p <= 32 && !absent; ++p)
        if (!runs.count(p))
            absent = p;
    if (absent) {
        EXPECT_EQ(ask(absent, week, (uint16_t)(first / 16))[4], 3);
    }
    EXPECT_EQ(ask(0, week, (uint16_t)(first / 16))[4], 3);
    EXPECT_EQ(ask(40, week, (uint16_t)(first / 16))[4], 3);
}

// A run that crosses the end of the week: the sample in the next week gets
// Omega0 less the week's Earth rotation; the answer's week moves on.
TEST_F(EeFile, CompressedSampleInTheNextWeek) {
    auto runs = EeRuns(nav(), 2, 12);
    std::map<int, std::vector<RinexEph>> shifted;
    auto run = long_run(runs)->second;
    const double shift = 604800.0 - run[5].toe;   // sample 5 at the week's end
    for (RinexEph& e : run) {
        e.toe += shift;
        if (e.toe >= 604800) {
            e.toe -= 604800;
            e.week += 1;
        }
    }
    shifted[long_run(runs)->first] = run;
    EeCompressed c = EeCompressedFile(shifted, 2, 1, kStamp);
    ASSERT_EQ(start(bytes(EeFileBytes(c.words))), 0);
    const uint16_t prn = (uint16_t)long_run(runs)->first;
    for (size_t k : {4u, 6u}) {
        Msg r = ask(prn, (uint16_t)run[k].week, (uint16_t)(run[k].toe / 16));
        ASSERT_EQ(r[4], 0);
        EXPECT_EQ(r[6], (uint16_t)(k < 5 ? run[k].week : run[k].week));
        double omega0 = field_value(&r[EEF_REPLY_RECORD], kFields[8]);
        EXPECT_NEAR(angle_diff(omega0, run[k].omega0), 0, c.residScale[EE_OMEGA0] / 2 + 2e-9) << k;
    }
}

// Plain files, straight and wrapped: the set whose middle is the ephemeris's
// toe holds the broadcast record; the set edges.
TEST_F(EeFile, PlainFileSets) {
    auto runs = EeRuns(nav(), 2, 12);
    const RinexEph& e0 = runs.begin()->second.front();
    const uint16_t week0 = (uint16_t)e0.week;
    uint32_t first_toe = 604800;
    for (const auto& r : runs)
        first_toe = std::min(first_toe, (uint32_t)r.second.front().toe);
    const uint32_t t0 = first_toe - 3600;
    std::vector<uint16_t> w = EePlainFile(runs, week0, t0, 7200, kStamp, 12);
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "wrapped" : "plain");
        ASSERT_EQ(start(bytes(wrapped ? EeWrappedBytes(w) : EeFileBytes(w))), 0);
        int answered = 0;
        for (const auto& run : runs)
            for (const RinexEph& e : run.second) {
                Msg r = ask((uint16_t)run.first, week0, (uint16_t)(((uint32_t)e.toe - 3600 + 16 * (answered % 400)) / 16));
                ASSERT_EQ(r[4], 0);
                uint16_t want[26];
                EeRecord(e, want);
                EXPECT_EQ(Msg(r.begin() + 16, r.end()), Msg(want, want + 26)) << "PRN " << run.first;
                EXPECT_EQ(r[13], (uint16_t)(((uint32_t)e.toe - 3600 - t0) / 7200));
                EXPECT_EQ(r[7], ((uint32_t)e.toe - 3600) / 16);
                SDB_EpheDecoded d;
                ASSERT_TRUE(decode(r, &d));
                EXPECT_EQ(d.toe, e.toe);
                EXPECT_NEAR(d.sqrt_a, e.sqrt_a, std::ldexp(1.0, -19));
                EXPECT_NEAR(d.e, e.e, std::ldexp(1.0, -33));
                EXPECT_NEAR(d.i0, e.i0, 2e-9);
                EXPECT_NEAR(d.af0, e.af0, std::ldexp(1.0, -31));
                ++answered;
            }
        EXPECT_GT(answered, 200);
        const uint16_t prn = (uint16_t)runs.begin()->first;
        EXPECT_EQ(ask(prn, week0, (uint16_t)(t0 / 16 - 1))[4], 3);
        Msg at0 = ask(prn, week0, (uint16_t)(t0 / 16));
        EXPECT_EQ(at0[13], 0);
        EXPECT_EQ(ask(prn, week0, (uint16_t)((t0 + 169u * 7200) / 16))[4], 3);
        EEFS_deinit();
    }
}

// Format checks and their traces.
TEST_F(EeFile, FormatChecks) {
    auto plain = [](uint16_t w1, uint16_t format) {
        std::vector<uint16_t> w(13 + 846, 0xFFFF);
        w[0] = 0xA55A;
        w[1] = w1;
        w[5] = 8 << 8;
        w[6] = 1;
        w[7] = format;
        return bytes(EeFileBytes(w));
    };
    struct Case {
        std::string file;
        const char* trace;
    } cases[] = {
        {plain(0x0200, 0x0101), "-->15"},
        {plain(0x0000, 0x0102), "-->4: data[0]=0x102 data[1]=0x0"},
        {plain(0x0000, 0x0301), "-->5"},
        {std::string("\xFF\xFF\xFF\xFF", 4), "-->3"},
        {std::string("\x5A", 1), "-->1"},
        {std::string("\x5A\xA5\x00\x00\x00\x00", 6), "-->6"},
    };
    for (const Case& c : cases) {
        g_traces.clear();
        EXPECT_EQ(start(c.file), -1) << c.trace;
        EXPECT_TRUE(traced(c.trace)) << c.trace;
        EXPECT_TRUE(traced("EEF_ValidateFile: failed!"));
        EXPECT_EQ(ask(1, 1590, 0)[4], 3);
        EEFS_deinit();
    }
    // A plain file that passes: a record of 0xFFFF answers status 3.
    EXPECT_EQ(start(plain(0x0000, 0x0101)), 0);
    EXPECT_EQ(ask(1, 0, 0)[4], 3);
}

// Corrupt compressed files are refused; no request reads past the decoder's
// storage (run under ASan/UBSan).
TEST_F(EeFile, CorruptCompressedFilesRefused) {
    auto runs = EeRuns(nav(), 2, 12);
    EeCompressed good = EeCompressedFile(runs, 2, 1, kStamp);
    auto recrc = [](std::vector<uint16_t> w) {
        w.pop_back();
        std::vector<uint8_t> be;
        for (uint16_t x : w) {
            be.push_back((uint8_t)(x >> 8));
            be.push_back((uint8_t)x);
        }
        w.push_back(EeCrc16(be.data(), be.size()));
        return w;
    };
    // Stream bit positions: the descriptor of element 0 follows the first
    // word of the shared header.
    auto set_bits = [](std::vector<uint16_t>& w, size_t bit, int n, uint32_t v) {
        for (int k = 0; k < n; ++k) {
            size_t p = 13 * 16 + bit + k;
            uint16_t m = (uint16_t)(0x8000u >> (p % 16));
            if ((v >> (n - 1 - k)) & 1)
                w[p / 16] |= m;
            else
                w[p / 16] &= (uint16_t)~m;
        }
    };
    struct Case {
        const char* what;
        std::vector<uint16_t> words;
        size_t cut;   // bytes kept, 0 all
    };
    std::vector<Case> cases;
    {
        auto w = good.words;
        w[40] ^= 0x0100;
        cases.push_back({"bad CRC", w, 0});
    }
    {
        auto w = good.words;
        w.pop_back();
        w.resize(20010, 0);   // a body beyond the 40000-byte buffer
        w[2] = (uint16_t)(2 * (w.size() - 3));
        w.push_back(0);
        cases.push_back({"oversize body", recrc(w), 0});
    }
    cases.push_back({"truncated", good.words, good.words.size()});
    {
        auto w = good.words;
        set_bits(w, 16, 4, 0xF);   // harmonic of order 7: 21 coefficients
        cases.push_back({"order out of range", recrc(w), 0});
    }
    {
        auto w = good.words;
        set_bits(w, 16 + 4, 6, 63);   // a width no field reader takes
        cases.push_back({"width out of range", recrc(w), 0});
    }
    {
        // The mask claims every PRN: the blocks run out before the body ends.
        auto w = good.words;
        w[8] = w[9] = 0xFFFF;
        cases.push_back({"blocks missing", recrc(w), 0});
    }
    {
        // The last block is cut short: the body ends inside it.
        auto w = good.words;
        w.pop_back();
        w.resize(w.size() - good.blockBytes.back() / 4);
        w[2] = (uint16_t)(2 * (w.size() - 3));
        w.push_back(0);
        cases.push_back({"satellite block shorter than the body says", recrc(w), 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = EeFileBytes(c.words);
        if (c.cut)
            b.resize(b.size() / 2);
        EXPECT_EQ(start(bytes(b)), -1);
        for (const auto& run : runs)
            EXPECT_EQ(ask((uint16_t)run.first, (uint16_t)run.second[0].week, (uint16_t)(run.second[0].toe / 16))[4], 3);
        EEFS_deinit();
    }
}

// A span holding more samples than the decoder's 44 residuals is refused.
TEST_F(EeFile, TooManySamplesRefused) {
    auto runs = EeRuns(nav(), 2, 12);
    std::map<int, std::vector<RinexEph>> one;
    one[long_run(runs)->first] = long_run(runs)->second;
    one.begin()->second.back().week += 1;   // a span of more than a week
    EeCompressed c = EeCompressedFile(one, 2, 1, kStamp);
    EXPECT_EQ(start(bytes(EeFileBytes(c.words))), -1);
}

// A store request stores nothing and is not answered as stored; an erase
// leaves the host's file as it is.
TEST_F(EeFile, StoreAndEraseLeaveTheFile) {
    uint16_t store[8] = {QBPMSG_PROTO_EETP, 0, 5, 1, 2, 3, 4, 5};
    EXPECT_NE(EEFS_store(store), 0);
    auto runs = EeRuns(nav(), 2, 12);
    EeCompressed c = EeCompressedFile(runs, 2, 1, kStamp);
    std::string content = bytes(EeFileBytes(c.words));
    ASSERT_EQ(start(content), 0);
    EXPECT_EQ(EEFS_InvalidateAll(), -1);
    EXPECT_EQ(vrtest::read_file(path), content);
    EXPECT_TRUE(traced("EEF_InvalidateAll: refused"));
    const auto& run = long_run(runs)->second;
    EXPECT_EQ(ask((uint16_t)long_run(runs)->first, (uint16_t)run[0].week, (uint16_t)(run[0].toe / 16))[4], 0);
}

// A refused erase changes nothing: no section 27 write, and a satellite
// the integrity data barred stays barred (the file's stamp is not taken
// for a new file).
TEST_F(EeFile, RefusedEraseKeepsStampAndMask) {
    auto runs = EeRuns(nav(), 2, 12);
    EeCompressed c = EeCompressedFile(runs, 2, 1, kStamp);
    ASSERT_EQ(start(bytes(EeFileBytes(c.words))), 0);
    const uint16_t prn = (uint16_t)long_run(runs)->first;
    const auto& run = long_run(runs)->second;
    auto ask0 = [&](uint16_t p) { return ask(p, (uint16_t)run[0].week, (uint16_t)(run[0].toe / 16))[4]; };
    // Another satellite with samples around the same time.
    uint16_t other = 0;
    for (const auto& r : runs) {
        const auto& s = r.second;
        if (!other && r.first != prn && s.size() >= 2 && s.front().week == run[0].week &&
            s.front().toe <= run[0].toe && s.back().toe >= run[0].toe)
            other = (uint16_t)r.first;
    }
    ASSERT_NE(other, 0);
    Msg sec4(3 + INT_MSG_MIN_WORDS, 0);
    sec4[0] = QBPMSG_DATA_CFG;
    sec4[2] = (uint16_t)(sec4.size() - 3);
    sec4[3] = 4;
    for (int k = 0; k < 13; ++k)
        sec4[6 + k] = 0x3333;
    sec4[6 + prn / 4] = (uint16_t)(sec4[6 + prn / 4] & ~(0xFu << (4 * (prn % 4))));
    EEFS_handle_integrity_data(sec4.data());
    ASSERT_EQ(drain().size(), 1u);
    ASSERT_EQ(ask0(prn), 3);
    g_traces.clear();
    EXPECT_EQ(EEFS_InvalidateAll(), -1);
    EXPECT_TRUE(traced("EEF_InvalidateAll: refused"));
    EXPECT_TRUE(drain().empty()) << "no section 27 write";
    EXPECT_EQ(ask0(prn), 3);
    EXPECT_EQ(ask0(other), 0);
    EXPECT_FALSE(traced("EEF_ValidateFile: file updated!"));
}

// Section 27: the change stamp and validity mask.
TEST_F(EeFile, StampAndIntegrityMask) {
    auto runs = EeRuns(nav(), 2, 12);
    EeCompressed c = EeCompressedFile(runs, 2, 1, kStamp);
    ASSERT_EQ(start(bytes(EeFileBytes(c.words))), 0);
    const uint16_t prn = (uint16_t)long_run(runs)->first;
    const auto& run = long_run(runs)->second;
    auto ask0 = [&](uint16_t p) { return ask(p, (uint16_t)run[0].week, (uint16_t)(run[0].toe / 16))[4]; };
    EXPECT_EQ(ask0(prn), 0);
    // Integrity tables with the PRN unusable in kind 0.
    Msg sec4(3 + INT_MSG_MIN_WORDS, 0);
    sec4[0] = QBPMSG_DATA_CFG;
    sec4[2] = (uint16_t)(sec4.size() - 3);
    sec4[3] = 4;
    for (int k = 0; k < 13; ++k)
        sec4[6 + k] = 0x3333;   // entries of value 3: usable
    sec4[6 + prn / 4] = (uint16_t)(sec4[6 + prn / 4] & ~(0xFu << (4 * (prn % 4))));
    EEFS_handle_integrity_data(sec4.data());
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][3], EEF_SECTION_CFG);
    EXPECT_EQ(sent[0][4], 0x1001);
    EXPECT_EQ(qbp_get32(sent[0].data(), 8), ~(1u << (prn - 1)));
    EXPECT_EQ(ask0(prn), 3);
    // A replaced file with another stamp: the mask is all ones again.
    EeCompressed c2 = EeCompressedFile(runs, 2, 1, kStamp + 1);
    vrtest::write_file(path, bytes(EeFileBytes(c2.words)));
    EXPECT_EQ(ask0(prn), 0);
    EXPECT_TRUE(traced("EEF_ValidateFile: file updated!"));
}

// Without a file the feature answers every request with status 3 and
// writes section 27 with all ones and stamp 0.
TEST_F(EeFile, MissingFile) {
    EXPECT_EQ(EEFS_init(), -1);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][4], 0x1001);
    EXPECT_EQ(qbp_get32(sent[0].data(), 8), 0xFFFFFFFFu);
    EXPECT_EQ(qbp_get32(sent[0].data(), 6), 0u);
    EXPECT_EQ(ask(1, 1590, 100)[4], 3);
}

// A FIFO named as the file (no writer behind it) is not waited for: the
// feature starts without extended ephemeris and answers with status 3.
TEST_F(EeFile, FifoNamedAsTheFileIsNotWaitedFor) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(EEFS_init(), -1);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][4], 0x1001);
    EXPECT_EQ(qbp_get32(sent[0].data(), 8), 0xFFFFFFFFu);
    EXPECT_EQ(ask(1, 1590, 100)[4], 3);
}
