// The replay core on station 0759 (one hour of real C1/L1 observations and
// their broadcast ephemerides): frames read back by the engine's own
// converter, subframe words through the engine's parity check, channel
// transmit times against tau - C1/c, and the whole log the same on every
// host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "chip_replay.h"
#include "qbp_layout.h"
#include "rinex_obs.h"
#include "sdb_rawdata.h"
#include "track_build.h"
#include "vr_test.h"

namespace {

const std::string kData = std::string(VR_SHARED_DIR) + "/data/gnss/";
const std::string kObs = kData + "07590920.05o";
const std::string kNav = kData + "07590920.05n";

const chip_replay::Plan& DensePlan() {
    static chip_replay::Plan p;
    static bool built = false;
    if (!built) {
        std::string why;
        EXPECT_TRUE(chip_replay::BuildPlan(kObs, kNav, chip_replay::Options(), &p, &why)) << why;
        built = true;
    }
    return p;
}

uint32_t U32(const std::vector<uint16_t>& w, size_t k) { return qbp_get32(w.data(), k); }

// Frame bytes -> message words as the engine reads them: every pair of the
// line high byte first, then the engine's layout back to host order.
std::vector<uint16_t> EngineRead(const std::string& f) {
    const size_t n = ((uint8_t)f[2] << 8) | (uint8_t)f[3];
    std::vector<uint16_t> link(n);
    for (size_t k = 0; k < n; ++k) {
        // link order is the byte view with each 16-bit field reversed
        const uint8_t hi = (uint8_t)f[8 + 2 * k], lo = (uint8_t)f[9 + 2 * k];
        link[k] = (uint16_t)((lo << 8) | hi);
    }
    std::vector<uint16_t> host(n);
    EXPECT_EQ(QBP_ConvertEndiannessN(host.data(), link.data(), 1, (uint32_t)n), 0);
    return host;
}

TEST(ChipReplay, StreamOfTheHour) {
    const chip_replay::Plan& p = DensePlan();
    EXPECT_EQ(p.real_epochs, 120u);
    EXPECT_EQ(p.tracks, 3571u);   // 00:00:00 .. 00:59:30 at 1 Hz
    EXPECT_EQ(p.week, 1316);
    EXPECT_EQ(p.prns, (std::vector<int>{1, 3, 4, 7, 8, 11, 19, 20, 23, 24, 28}));
    // Non-decreasing record times; subframes never before the track of
    // their epoch.
    uint32_t last = 0, lastTrack = 0;
    std::map<int, int> sf1;
    for (const chip_replay::Msg& m : p.msgs) {
        EXPECT_GE(m.time_ms, last);
        last = m.time_ms;
        if (m.words[0] == 0x0201)
            lastTrack = m.epoch_ms;
        if (m.words[0] == 0x0202) {
            EXPECT_GE(m.epoch_ms, lastTrack);
            if (m.words[4] == 1 && !sf1.count(m.words[3]))
                sf1[m.words[3]] = (int)(m.epoch_ms - 1000000);
        }
    }
    // Every PRN sends subframe 1 within 40 s of its first tracked epoch
    // (the rising PRN 1, 4 and 23 later than the others).
    EXPECT_EQ(sf1.size(), 11u);
    EXPECT_LE(sf1[11], 7000);
}

// C/N0 from the elevation: 34 + 16 sin(el), and on the hour's tracks the
// satellites that stay low (PRN 1, 3, 4 and 23, 5 to 12 deg over the hour)
// the weakest. The code quality index follows the C/N0 as a tracking loop's
// noise does: the code variance it stands for (0.124050126964761 q^2 + 5 m^2)
// grows as 1/(C/N0), 5 m^2 at 50 dB-Hz, within the index's rounding; the
// carrier index stays 4.
TEST(ChipReplay, CarrierToNoiseFollowsElevation) {
    const double deg = std::acos(-1.0) / 180.0;
    const struct {
        double el_deg, cn0;
    } table[] = {{5, 35.3945}, {10, 36.7784}, {30, 42.0}, {90, 50.0}, {-3, 34.0}};
    for (const auto& c : table)
        EXPECT_NEAR(chip_replay::CarrierToNoise(c.el_deg * deg), c.cn0, 1e-4) << c.el_deg;
    const double lo = chip_replay::CarrierToNoise(4.0 * deg), hi = chip_replay::CarrierToNoise(13.0 * deg);
    std::map<int, double> minCn0, maxCn0;
    std::map<int, int> minQ;
    for (const chip_replay::Msg& m : DensePlan().msgs) {
        if (m.words[0] != 0x0201)
            continue;
        for (size_t b = 6; b + 18 <= m.words.size() - 4; b += 18) {
            const int prn = m.words[b];
            if (!prn)
                continue;
            const double cn0 = m.words[b + 3] / 256.0;
            const int q = m.words[b + 6] >> 8;
            EXPECT_EQ(m.words[b + 6] & 0xFF, 4) << prn;
            const double var = 0.124050126964761 * q * q + 5.0;
            EXPECT_NEAR(var * std::pow(10.0, (cn0 - 50.0) / 10.0) / 5.0, 1.0, 0.1) << prn << " q " << q;
            minQ[prn] = minQ.count(prn) ? std::min(minQ[prn], q) : q;
            minCn0[prn] = minCn0.count(prn) ? std::min(minCn0[prn], cn0) : cn0;
            maxCn0[prn] = std::max(maxCn0[prn], cn0);
        }
    }
    ASSERT_EQ(minCn0.size(), 11u);
    // The satellites high in the sky get the index of the best code.
    int best = 99;
    for (const auto& q : minQ)
        best = std::min(best, q.second);
    EXPECT_LE(best, 4);
    for (const auto& mm : minCn0) {
        const bool low = mm.first == 1 || mm.first == 3 || mm.first == 4 || mm.first == 23;
        EXPECT_GE(mm.second, lo) << mm.first;
        EXPECT_LE(maxCn0[mm.first], 50.0) << mm.first;
        if (low) {
            EXPECT_LE(maxCn0[mm.first], hi) << mm.first;
            EXPECT_GE(minQ[mm.first], 20) << mm.first;   // code sigma above 7 m
        } else {
            EXPECT_GT(maxCn0[mm.first], hi) << mm.first;
        }
    }
}

TEST(ChipReplay, FramesReadBackByTheEngineConverter) {
    const chip_replay::Plan& p = DensePlan();
    std::map<uint16_t, int> seen;
    for (const chip_replay::Msg& m : p.msgs) {
        std::string f = chip_replay::Frame(chip_replay::ToLinkWords(m.words), m.time_ms, 0x80);
        ASSERT_EQ(f.size(), 2 * m.words.size() + 12);
        EXPECT_EQ(f.substr(f.size() - 2), std::string("\x12\x34"));
        EXPECT_EQ(EngineRead(f), m.words) << std::hex << m.words[0];
        seen[m.words[0]]++;
    }
    EXPECT_EQ(seen.size(), 6u);   // 0x0201, 0x0202, 0x0409, 0x070B, 0x070D, 0x0809
}

// The chip's pulse of every whole second from the first epoch on is
// acknowledged (0x070D, the pulse's chip epoch) once, before the track
// epoch at or after it.
TEST(ChipReplay, EverySecondsPulseAcknowledgedBeforeItsEpoch) {
    const chip_replay::Plan& p = DensePlan();
    std::vector<uint32_t> pulses;
    uint32_t prevTrack = 0;
    for (size_t k = 0; k < p.msgs.size(); ++k) {
        const chip_replay::Msg& m = p.msgs[k];
        if (m.words[0] == 0x0201)
            prevTrack = m.epoch_ms;
        if (m.words[0] != 0x070D)
            continue;
        ASSERT_EQ(m.words.size(), 6u);
        const uint32_t pulse = qbp_get32(m.words.data(), 4);
        pulses.push_back(pulse);
        EXPECT_EQ(m.epoch_ms, pulse);
        size_t next = k + 1;
        while (next < p.msgs.size() && p.msgs[next].words[0] != 0x0201)
            ++next;
        ASSERT_LT(next, p.msgs.size());
        // The pulse lies on the data's second: at or just before its epoch
        // (time tags a millisecond past the second), after the one before.
        EXPECT_GE(p.msgs[next].epoch_ms, pulse) << k;
        EXPECT_LT(p.msgs[next].epoch_ms, pulse + 1000) << k;
        EXPECT_LT(prevTrack, pulse) << k;
        EXPECT_LE(m.time_ms, p.msgs[next].time_ms);
    }
    ASSERT_EQ(pulses.size(), p.tracks);
    for (size_t k = 1; k < pulses.size(); ++k) {
        EXPECT_GE(pulses[k] - pulses[k - 1], 999u) << k;
        EXPECT_LE(pulses[k] - pulses[k - 1], 1001u) << k;
    }
}

TEST(ChipReplay, SubframesPassTheEngineParityCheck) {
    size_t n = 0;
    for (const chip_replay::Msg& m : DensePlan().msgs) {
        if (m.words[0] != 0x0202)
            continue;
        // The message holds the data upright; on the air a word follows a
        // word ending in D30 = 1 with its data bits complemented, and the
        // check reads the previous D29, D30 from bits 31-30.
        uint32_t w[10];
        for (int k = 0; k < 10; ++k) {
            w[k] = U32(m.words, 10 + 2 * (size_t)k);
            EXPECT_EQ(w[k] >> 30, 0u);
            if (k > 0) {
                if (w[k - 1] & 1u)
                    w[k] ^= 0x3FFFFFC0u;
                w[k] |= (w[k - 1] & 3u) << 30;
            }
        }
        int16_t pol = 0;
        uint32_t flags = 0xFFFFFFFF;
        EXPECT_EQ(db_parity(&pol, w, &flags), 0);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(pol, 0);
        // HOW: subframe id of the message, D29 = D30 = 0.
        EXPECT_EQ((U32(m.words, 12) >> 8) & 7u, m.words[4]);
        EXPECT_EQ(U32(m.words, 12) & 3u, 0u);
        ++n;
    }
    EXPECT_GT(n, 2000u);
}

// T + cp of every channel of every real epoch against tau - C1/c, kept in
// integers and long doubles.
TEST(ChipReplay, ChannelTimesAreTauMinusC1OverC) {
    vr_gnss::RinexObsFile obs;
    std::string why;
    ASSERT_TRUE(vr_gnss::ReadRinexObs(kObs, &obs, &why)) << why;
    const int iC1 = obs.TypeIndex("C1");
    size_t k = 0, checked = 0;
    long double worst = 0;
    for (const chip_replay::Msg& m : DensePlan().msgs) {
        if (m.words[0] != 0x0201 || !m.real)
            continue;
        ASSERT_LT(k, obs.epochs.size());
        const vr_gnss::RinexObsEpoch& e = obs.epochs[k++];
        const int64_t tau100ns = std::llround(e.sow * 1e7);
        for (int c = 0; c < 12; ++c) {
            const size_t b = 6 + 18 * (size_t)c;
            if (m.words[b] == 0)
                continue;
            double c1 = 0;
            for (const auto& s : e.sats)
                if (s.prn == m.words[b])
                    c1 = s.value[iC1];
            ASSERT_GT(c1, 0);
            const int64_t T = (int64_t)U32(m.words, b + 12) + 20 * m.words[b + 10] + m.words[b + 9];
            const long double cp = (m.words[b + 8] + m.words[b + 7] / 65536.0L) / 1023.0L;
            const long double want = (long double)(tau100ns - 10000 * T) / 10000.0L -
                                     (long double)c1 / 299792.458L;
            worst = std::max(worst, std::fabs(cp - want) * 299792.458L);
            ++checked;
        }
    }
    EXPECT_EQ(k, 120u);
    EXPECT_GT(checked, 900u);
    EXPECT_LE((double)worst, 0.00224);   // half of 1/65536 chip
}

// Dense epochs are interpolated; at the real epochs the channels equal
// those of the sparse stream.
TEST(ChipReplay, DenseAgreesWithSparseAtRealEpochs) {
    chip_replay::Options o;
    o.dense = false;
    chip_replay::Plan sparse;
    std::string why;
    ASSERT_TRUE(chip_replay::BuildPlan(kObs, kNav, o, &sparse, &why)) << why;
    std::vector<std::vector<uint16_t>> a, b;
    for (const auto& m : DensePlan().msgs)
        if (m.words[0] == 0x0201 && m.real)
            a.push_back(m.words);
    for (const auto& m : sparse.msgs)
        if (m.words[0] == 0x0201 && m.real)
            b.push_back(m.words);
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k)
        for (int c = 0; c < 12; ++c) {
            const size_t at = 6 + 18 * (size_t)c;
            // PRN, code phase and transmit time; the Dopplers differ
            // (1-s against 30-s differences) and so may a new track flag.
            EXPECT_EQ(a[k][at], b[k][at]);
            for (size_t j = 7; j <= 13; ++j)
                EXPECT_EQ(a[k][at + j], b[k][at + j]) << "epoch " << k << " channel " << c;
        }
}

// The whole log, byte for byte: the same digest natively and on the
// big-endian target.
TEST(ChipReplay, LogIsTheSameOnEveryHost) {
    vrtest::TempDir dir;
    const std::string path = dir.path() + "/hour.qbp";
    std::string why;
    ASSERT_TRUE(chip_replay::WriteQbp(path, DensePlan(), &why)) << why;
    const std::string bytes = vrtest::read_file(path);
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    EXPECT_EQ(bytes.size(), 1961812u);
    EXPECT_EQ(h, 9670509934962107026ull) << h;
    // First record: the start notice, restart sequence.
    EXPECT_EQ(bytes.substr(0, 20),
              std::string("\xFC\xD2\x00\x04\x2B\x34\x00\x0F\x08\x09\x02\x00\x00\x01\x00\x00\x00\x80\x12\x34", 20));
}

TEST(ChipReplay, BadInputGivesAReason) {
    vrtest::TempDir dir;
    const std::string empty = dir.path() + "/empty.05o";
    {
        FILE* f = fopen(empty.c_str(), "w");
        ASSERT_TRUE(f);
        fputs("     2.10           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE\n"
              "     2    C1    L1                                          # / TYPES OF OBSERV\n"
              "                                                            END OF HEADER\n",
              f);
        fclose(f);
    }
    struct {
        std::string obs, nav, says;
    } cases[] = {
        {dir.path() + "/missing.05o", kNav, "missing.05o"},
        {kNav, kNav, "not a readable RINEX observation file"},
        {kObs, kObs, "navigation"},
        {empty, kNav, "no usable epoch"},
    };
    for (const auto& c : cases) {
        chip_replay::Plan p;
        std::string why;
        EXPECT_FALSE(chip_replay::BuildPlan(c.obs, c.nav, chip_replay::Options(), &p, &why)) << c.obs;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
    }
}

}  // namespace

// A millisecond tag step between two real epochs (codes and phases smooth
// in tag time) goes at the first 1 Hz epoch where the clock bias, linear
// between the ends, passes half a millisecond; without a bias at both
// ends, at the next real epoch.
TEST(ChipReplay, TagStepAtTheBiasCrossing) {
    const double lambda = vr_gnss::kTrackC / vr_gnss::kTrackL1;
    vr_gnss::RinexObsFile f;
    f.types = {"L1", "C1"};
    const double tag[2] = {518400.0, 518430.001};
    for (double t : tag) {
        vr_gnss::RinexObsEpoch e;
        e.week = 1316;
        e.sow = t;
        e.second = t - 518400.0;
        for (int prn = 1; prn <= 4; ++prn) {
            vr_gnss::RinexObsSat s;
            s.prn = prn;
            const double C = 2.0e7 + 1.0e6 * prn + (400.0 + 100.0 * prn) * (t - 518400.0);
            s.value = {(C - 3.0 * prn) / lambda, C};
            s.has = {true, true};
            s.lli = {0, 0};
            e.sats.push_back(s);
        }
        f.epochs.push_back(e);
    }
    const double nan = std::nan("");
    struct Row {
        double b0, b1;   // bias at the ends, s
        int first;       // first epoch of the right side (30: none)
    } rows[] = {
        {0.48e-3, 0.48e-3 + 30.001 * 1.39e-6, 15},   // crosses between 14 and 15
        {0.501e-3, 0.54e-3, 1},                      // past it from the start
        {0.40e-3, 0.45e-3, 30},                      // short of it throughout
        {nan, 0.52e-3, 30},
    };
    for (const Row& r : rows) {
        std::vector<bool> real;
        const vr_gnss::RinexObsFile d = chip_replay::Densify(f, {r.b0, r.b1}, &real);
        ASSERT_EQ(d.epochs.size(), 31u);
        EXPECT_TRUE(real[0] && real[30]);
        EXPECT_EQ(d.epochs[30].sow, tag[1]);
        for (int j = 1; j < 30; ++j) {
            const vr_gnss::RinexObsEpoch& m = d.epochs[j];
            const double want = tag[0] + j + (j >= r.first ? 0.001 : 0.0);
            EXPECT_NEAR(m.sow, want, 1e-9) << "b0 " << r.b0 << " epoch " << j;
            EXPECT_NEAR(m.second, want - 518400.0, 1e-9);
            ASSERT_EQ(m.sats.size(), 4u);
            for (const auto& s : m.sats) {
                // on the line at its own tag (the slopes carry 1e-7 s of the
                // week seconds)
                const double C = 2.0e7 + 1.0e6 * s.prn + (400.0 + 100.0 * s.prn) * (m.sow - 518400.0);
                EXPECT_NEAR(s.value[0], C, 1e-3) << "prn " << s.prn << " epoch " << j;
                EXPECT_NEAR(s.value[1] * lambda, C - 3.0 * s.prn, 1e-3);
            }
        }
    }
}
