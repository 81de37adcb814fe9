// Measurement intake: channel count detection, epoch consistency refusals,
// the channel entry update and its counters, the entry functions' index
// bound, event memory, fine C/N0, the channel queries and the acquisition
// entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "applog.h"
#include "krn_trace.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "mp_td.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "rm_core.h"
#include "sdb_sf.h"
#include "track_build.h"
#include "ud_tm.h"

namespace {

using vr_gnss::TrackEpoch;
typedef std::vector<uint16_t> Msg;

uint16_t* Entry(int k) { return &MP_QT_data[MP_QT_ENTRY(k)]; }
uint32_t Err(int k) { return MP_QT_error((uint16_t)k); }
uint32_t InTrack() { return qbp_get32(MP_QT_data, MP_QT_W_IN_TRACK); }
uint32_t Left() { return qbp_get32(MP_QT_data, MP_QT_W_LEFT); }
// Trace lines while it lives.
class TraceLines {
public:
    TraceLines() {
        lines().clear();
        KRN_TraceSetSink(&TraceLines::sink);
    }
    ~TraceLines() { KRN_TraceSetSink(nullptr); }
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::string dump() const {
        std::string out;
        for (const std::string& l : lines())
            out += l;
        return out;
    }

private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(const char* text) { lines().push_back(text); }
};

std::string LastAssert() {
    std::string s;
    for (size_t i = 8; i < 8 + 64; ++i) {
        const uint8_t b = qbp_get_byte(QPOS_assertMsg, i);
        if (!b)
            break;
        s += (char)b;
    }
    return s;
}

class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        CF_AL_init();
        CF_CL_data = CF_CL_NO_FIX;   // the pseudorange stage has its own tests
        MP_channelCountDetected = 0;
        UD_TM_Init();
        RM_RF_data.hz_per_doppler = 16368000.0 / std::ldexp(1.0, 38);
        RM_RF_data.sub_per_ms = 16368;
        memset(QPOS_assertMsg, 0, sizeof QPOS_assertMsg);
        MP_init();
    }
    // One epoch with the given PRNs (0 empty) on channels 0.., status 0xE4BE
    // or as given.
    Msg Epoch(uint32_t ms, const std::vector<uint16_t>& prns, int channels = 12,
              const std::vector<uint16_t>& status = {}) {
        TrackEpoch e;
        e.channels = channels;
        e.epoch_ms = ms;
        e.ch.resize(prns.size());
        for (size_t k = 0; k < prns.size(); ++k) {
            e.ch[k].prn = prns[k];
            if (k < status.size())
                e.ch[k].status = status[k];
            e.ch[k].code = vr_gnss::EncodeTransmitTime(518400000, 0.0, 2.2e7 + 1e6 * k);
            e.ch[k].doppler = (int32_t)(1000 * (k + 1));
        }
        return vr_gnss::BuildTrackMsg(e);
    }
    void Run(Msg m) { MP_processDataTrack(m.data()); }
};

TEST_F(Intake, InitLaysOutTheTableAsDebugMessage) {
    EXPECT_EQ(MP_QT_data[0], 0x0603);
    EXPECT_EQ(MP_QT_data[1] & 0x1F, 3);
    EXPECT_EQ(MP_QT_data[2], 315);
    EXPECT_EQ(MP_QT_data[3], 1);
    for (int k = 0; k <= 16; ++k) {
        EXPECT_EQ(Entry(k)[0] & 0xFF, 0xFF) << k;
        EXPECT_EQ(Err(k), 0xFFFFFFFFu) << k;
    }
    EXPECT_EQ(InTrack(), 0u);
    EXPECT_EQ(MP_QT_data[MP_QT_W_TRACK_MAX + 1], 0xFFFF);
    EXPECT_EQ(MP_QT_searchChannel(5), 255);
}

// Each message's own length gives the count; other lengths give 12 and an
// assertion, once in an engine run.
TEST_F(Intake, ChannelCountFromEachMessage) {
    struct Case {
        int first, later;
    } cases[] = {{16, 12}, {12, 16}, {16, 16}, {12, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.later));
        MP_channelCountDetected = 0;
        MP_init();
        Run(Epoch(1000, {3}, c.first));
        EXPECT_EQ(CF_AL_data.channels, c.first);
        Run(Epoch(2000, {3}, c.later));
        EXPECT_EQ(CF_AL_data.channels, c.later);
        EXPECT_EQ(MP_channelCountDetected, c.later);
        EXPECT_NE(Err(0) & 0x1C000u, 0x1C000u);
        EXPECT_EQ(MP_epochsRefused, 0u);
    }
    EXPECT_EQ(LastAssert(), "");
    Run(Epoch(3000, {3}, 16));
    TraceLines traces;
    for (uint32_t ms : {4000u, 5000u}) {
        Msg odd = Epoch(ms, {3});
        odd[2] = 200;   // payload length of neither form
        odd.resize(203);
        Run(odd);
        EXPECT_EQ(CF_AL_data.channels, 12);
        EXPECT_EQ(MP_channelCountDetected, 16);   // no count shown
    }
    EXPECT_EQ(LastAssert(), "MP_main");
    EXPECT_EQ(traces.count("ASSERTION FAILED: MP_main: line 1"), 1);
}

// Version sections (the storage's, the chip's replayed one) and track
// messages in every order: the count of each track message is used and
// every epoch is processed; a version section that names another count is
// traced once per engine run. Events: V<n> a version section naming n
// channels, T<n> an n-channel track epoch, R an engine restart.
TEST_F(Intake, VersionSectionsNeverOverrideTheTrackCount) {
    struct Case {
        const char* events;
        int traced;   // disagreements traced
    } cases[] = {
        {"V12 V16 T16 T16", 0},
        {"V16 V12 T16 T16", 1},
        {"T16 V12 V16 T16", 1},
        {"T16 V16 V12 T16 T16", 1},
        {"T16 V12 V12 V12 T16 V12 T16", 1},
        {"V12 V16 T12 T12", 1},
        {"V16 V12 T12 T12", 0},
        {"T12 V12 V16 T12", 1},
        {"T12 V16 V12 T12 T12", 1},
        {"T16 R V12 T16 T16", 1},
        {"T16 R V16 T16 R V12 T16", 1},
        {"T16 V12 T16 R V12 T16", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        MP_channelCountDetected = 0;
        CF_AL_init();
        MP_init();
        TraceLines traces;
        uint32_t ms = 1000;
        int seen = 0;   // the count of the last track message
        std::string ev = c.events;
        for (size_t at = 0; at < ev.size();) {
            size_t end = ev.find(' ', at);
            if (end == std::string::npos)
                end = ev.size();
            const std::string e = ev.substr(at, end - at);
            at = end + 1;
            if (e == "R") {
                CF_AL_init();
                MP_init();
                continue;
            }
            const int n = std::stoi(e.substr(1));
            if (e[0] == 'V') {
                Msg v(64, 0);   // as the chip's and the storage's section 9 echo
                v[0] = QBPMSG_CFG_VERSION;
                v[1] = 7;
                v[2] = 61;
                v[3] = 9;
                v[58] = (uint16_t)n;
                CF_AL_processConfigMessage(v.data());
                if (seen) {
                    EXPECT_EQ(CF_AL_data.channels, seen) << e;
                }
                continue;
            }
            seen = n;
            Run(Epoch(ms += 1000, {7, 9}, n));
            EXPECT_EQ(CF_AL_data.channels, n) << e;
            for (int k = 0; k < 16; ++k)
                EXPECT_NE(Err(k) & 0x1C000u, 0x1C000u) << e << " channel " << k;
            EXPECT_NE(MP_DR_data.doppler[0], 0.0) << e;
        }
        EXPECT_EQ(MP_epochsRefused, 0u);
        EXPECT_EQ(traces.count("ASSERTION FAILED"), 0);
        EXPECT_EQ(traces.count("WARNING: CF_AL_processConfigMessage: the version section names"), c.traced)
            << traces.dump();
    }
}

// Refusals of an epoch: all 16 entries carry 0x1C000 and no measurement
// stage runs; the bookkeeping is done.
TEST_F(Intake, InconsistentEpochsAreRefused) {
    struct Case {
        const char* what;
        int latched;        // channel count detected before
        int form;           // form of the message
        int32_t trail_delta;
        bool refused;
    } cases[] = {
        {"counts agree", 12, 12, 0, false},
        {"trailing count differs", 12, 12, 1, true},
        {"16-channel form agrees", 16, 16, 0, false},
        {"16-channel trailing count differs", 16, 16, -1, true},
        {"12-channel message after 16-channel ones", 16, 12, 0, false},
        {"16-channel message after 12-channel ones", 12, 16, 0, false},
        {"12-channel message after 16-channel ones, trailing count differs", 16, 12, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MP_channelCountDetected = 0;
        Run(Epoch(500, {}, c.latched));
        MP_init();
        Msg m = Epoch(1000, {7, 9}, c.form);
        const size_t trail = m.size() - 2;
        qbp_put32(m.data(), trail, 1000u + (uint32_t)c.trail_delta);
        Run(m);
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ((Err(k) & 0x1C000u) == 0x1C000u, c.refused) << k;
        // Doppler and time-of-week decoding run only for a consistent epoch.
        EXPECT_EQ(MP_DR_data.doppler[0] != 0.0, !c.refused);
        EXPECT_EQ(time_revert.epoch_ms == 1000, !c.refused);
        EXPECT_EQ(Entry(0)[0] & 0xFF, 7);   // bookkeeping done either way
        EXPECT_EQ(InTrack(), (1u << 6) | (1u << 8));
        if (c.refused) {
            EXPECT_EQ(LastAssert(), "MP_main");
        }
    }
}

// Epochs refused one after another (the counts at the start and at the end
// of the message disagree): the stall is said once at its start, in the
// application log and the trace, and once at its end with its count; a
// later stall of the same engine run is only counted, a new run says it
// again.
TEST_F(Intake, StalledEpochsAreSaidOnceAndCounted) {
    KSF_LogMsgInit("intake.log", "gvrsvcd");
    TraceLines traces;
    uint32_t ms = 1000;
    auto good = [&] { Run(Epoch(ms += 1000, {7, 9}, 16)); };
    auto refused = [&] {
        Msg m = Epoch(ms += 1000, {7, 9}, 16);
        qbp_put32(m.data(), m.size() - 2, ms + 1);
        Run(m);
    };
    const std::string stall = "WARNING: MP_main: track epochs not processed from chip epoch ";
    const std::string again = "INFO: MP_main: track epochs processed again after ";
    good();
    EXPECT_EQ(MP_epochRefused, 0);
    for (int k = 0; k < 5; ++k) {
        refused();
        EXPECT_EQ(MP_epochRefused, 1);
        EXPECT_EQ(traces.count(stall), 1) << "epoch " << k;
    }
    EXPECT_EQ(traces.count(stall + "3000 ms: the track message's epoch counts disagree (3001 ms at its end)"), 1)
        << traces.dump();
    EXPECT_EQ(traces.count(again), 0);
    good();
    EXPECT_EQ(MP_epochRefused, 0);
    EXPECT_EQ(traces.count(again + "5 not processed"), 1) << traces.dump();
    for (int k = 0; k < 3; ++k)
        refused();
    good();
    good();
    EXPECT_EQ(MP_epochsRefused, 8u);
    EXPECT_EQ(traces.count(stall), 1);
    EXPECT_EQ(traces.count(again), 1);
    EXPECT_EQ(traces.count("ASSERTION FAILED: MP_main: line 2"), 1);
    std::ifstream f("intake.log");
    const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(stall + "3000 ms"), std::string::npos) << log;
    EXPECT_NE(log.find(again + "5 not processed"), std::string::npos) << log;
    MP_init();
    refused();
    EXPECT_EQ(traces.count(stall), 2);
    EXPECT_EQ(MP_epochsRefused, 1u);
    KSF_LogMsgDeinit();
}

// The pseudorange stage runs unless fixes are switched off.
TEST_F(Intake, PseudorangeStageOnlyWithFixes) {
    for (uint16_t cl : {0, 1}) {
        CF_CL_data = cl;
        MP_init();
        Run(Epoch(1000, {7}));
        EXPECT_EQ(MP_PR_data.comb_unc != 1e10, cl == 0);
    }
}

// A time uncertainty of 50 ms or more flags every channel and leaves the
// pseudoranges untouched; just below it the stage runs.
TEST_F(Intake, TimeUncertaintyLimitOfPseudoranges) {
    Run(Epoch(1000, {7}));
    for (uint32_t unc : {5000000u, 4999999u}) {
        for (int k = 0; k < 16; ++k)
            qbp_put32(Entry(k), MP_QT_W_ERROR, 0);
        MP_PR_data.pseudorange[0] = 123.0;
        UD_TM_data.current.uncertainty = unc;
        Msg m = Epoch(2000, {7});
        MP_PR_calculatePseudorange(m.data());
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ((Err(k) & 0x200000u) != 0, unc == 5000000u) << k;
        if (unc == 5000000u) {
            EXPECT_EQ(MP_PR_data.pseudorange[0], 123.0);
        }
    }
}

TEST_F(Intake, EntryLifecycle) {
    Run(Epoch(1000, {7, 130, 40}));
    // New channel: counters start, SBAS PRN gets no in-track bit, PRN 40 and
    // the empty channels are invalid.
    EXPECT_EQ(Entry(0)[MP_QT_W_GOOD_BAD], 0xF900);
    EXPECT_EQ(Entry(0)[MP_QT_W_LOSS], 0x0100);
    EXPECT_EQ(Err(0), 0u);
    EXPECT_EQ(Err(1), 0u);
    EXPECT_EQ(Err(2), 0x18020u);
    EXPECT_EQ(Err(3), 0x18020u);
    EXPECT_EQ(Err(15), 0x18020u);
    EXPECT_EQ(InTrack(), 1u << 6);
    EXPECT_EQ(Left(), 0u);
    // Continuing epochs: age, good count, loss bits saturate at 7; the C/N0
    // history moves back.
    for (int n = 1; n <= 10; ++n) {
        Entry(0)[MP_QT_W_CN0] = (uint16_t)(0x4000 | (30 + n));
        Run(Epoch(1000 + 1000 * n, {7, 130, 40}));
    }
    EXPECT_EQ(Entry(0)[MP_QT_W_AGE] & 0xFF, 10);
    EXPECT_EQ(Entry(0)[MP_QT_W_GOOD_BAD], 10);
    EXPECT_EQ(Entry(0)[MP_QT_W_LOSS], 0x0700);
    EXPECT_EQ(Entry(0)[MP_QT_W_CN0_HIST], (39 << 8) | 40);
    EXPECT_EQ(Entry(2)[MP_QT_W_GOOD_BAD], 0xF900 + 0x0000);   // errors every epoch: not counted as good
    // Errors of the previous epoch count as bad epochs.
    MP_QT_orError(0, 0x00400000u);
    Run(Epoch(20000, {7, 130, 40}));
    EXPECT_EQ(Entry(0)[MP_QT_W_GOOD_BAD], 0x0100);
    EXPECT_EQ(Err(0), 0u);
    // Another PRN on channel 0: the entry restarts and PRN 7 has left.
    Run(Epoch(21000, {8, 130, 40}));
    EXPECT_EQ(Entry(0)[0] & 0xFF, 8);
    EXPECT_EQ(Entry(0)[MP_QT_W_GOOD_BAD], 0xF900);
    EXPECT_EQ(Entry(0)[MP_QT_W_LOSS], 0x0100);
    EXPECT_EQ(Entry(0)[MP_QT_W_AGE] & 0xFF, 0);
    EXPECT_EQ(Left(), 1u << 6);
    EXPECT_EQ(InTrack(), 1u << 7);
    // Same PRN reported as a new track: re-initialised, left mask set,
    // filter value restarted.
    Run(Epoch(22000, {8, 130, 40}));
    EXPECT_EQ(Entry(0)[MP_QT_W_AGE] & 0xFF, 1);
    Run(Epoch(23000, {8, 130, 40}, 12, {0xE43E}));
    EXPECT_EQ(Entry(0)[MP_QT_W_AGE] & 0xFF, 0);
    EXPECT_EQ(Entry(0)[MP_QT_W_CN0_FILTER], 0);
    EXPECT_EQ(Left(), 1u << 7);
    EXPECT_EQ(InTrack(), 1u << 7);
}

TEST_F(Intake, AgeSaturatesAt249) {
    Run(Epoch(1000, {7}));
    Entry(0)[MP_QT_W_AGE] = 248;
    Entry(0)[MP_QT_W_GOOD_BAD] = 248;
    Run(Epoch(2000, {7}));
    Run(Epoch(3000, {7}));
    EXPECT_EQ(Entry(0)[MP_QT_W_AGE] & 0xFF, 249);
    EXPECT_EQ(Entry(0)[MP_QT_W_GOOD_BAD] & 0xFF, 249);
}

// Entry functions with an index above 16 report and write nothing.
TEST_F(Intake, IndexAbove16WritesNothing) {
    std::vector<uint16_t> before(MP_QT_data, MP_QT_data + MP_QT_WORDS);
    MP_QT_setPrn(17, 5);
    EXPECT_EQ(LastAssert(), "QT_setPrn");
    MP_QT_clearChannelData(17);
    EXPECT_EQ(LastAssert(), "QT_init");
    MP_QT_clearChannelData(200);
    MP_QT_initializeChannel(17);
    std::vector<uint16_t> after(MP_QT_data, MP_QT_data + MP_QT_WORDS);
    EXPECT_EQ(before, after);
}

TEST_F(Intake, EventMemory) {
    MP_QT_setMemory(15, 3);
    MP_QT_setMemory(0, 1);
    EXPECT_EQ(MP_QT_memory[7], 1u << 28);
    EXPECT_EQ(MP_QT_memory[0], 1u << 4);
    MP_QT_shiftMemory();
    MP_QT_setMemory(0, 1);
    MP_QT_shiftMemory();
    MP_QT_shiftMemory();
    MP_QT_setMemory(0, 1);
    // Slot 1 of channel 0: epochs 0 and 2 and 3 back.
    struct {
        uint16_t n, want;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {9, 3}};
    for (auto c : cases)
        EXPECT_EQ(MP_QT_getMemory(0, 1, c.n), c.want) << c.n;
    EXPECT_EQ(MP_QT_getMemory(15, 3, 4), 1);
    MP_QT_shiftMemory();   // the oldest bit of channel 15's slot 3 drops
    EXPECT_EQ(MP_QT_getMemory(15, 3, 4), 0);
    EXPECT_EQ(MP_QT_getMemory(0, 1, 4), 2);
    MP_QT_clearMemory(0);
    EXPECT_EQ(MP_QT_memory[0], 0u);
}

// Fine C/N0 against averages of the linear values formed in the test.
TEST_F(Intake, FineCn0Averages) {
    Run(Epoch(1000, {7}));
    const int16_t N[] = {40 * 256, 30 * 256, 31 * 256 + 100, 44 * 256, 30 * 256, 29 * 256, 38 * 256, 32 * 256,
                         36 * 256, 37 * 256};
    MP_QT_setFineCn0(0, N[0]);   // age 0
    for (int k = 0; k < 4; ++k)
        EXPECT_DOUBLE_EQ(MP_QT_getFineCn0(0, (uint16_t)k), (N[0] >> 7) * 0.5);
    Entry(0)[MP_QT_W_AGE] = 2;
    auto lin = [](int n) { return std::pow(10.0, n / 2560.0); };
    auto half = [](double v) { return (int8_t)(uint8_t)(int)std::trunc(20 * std::log10(v) + 0.5) * 0.5; };
    double a2 = lin(N[0]), a4 = lin(N[0]), a8 = lin(N[0]), prev = lin(N[0]);
    double b1 = (N[0] >> 7) * 0.5, b2 = b1, b3 = b1;
    for (int n = 1; n <= 9; ++n) {
        MP_QT_setFineCn0(0, N[n]);
        const double p = lin(N[n]);
        if (n & 1) {
            const double old2 = a2;
            a2 = (p + prev) / 2;
            b1 = half(a2);
            if ((n & 3) == 3) {
                const double old4 = a4;
                a4 = (a2 + old2) / 2;
                b2 = half(a4);
                if ((n & 7) == 7) {
                    a8 = (a4 + old4) / 2;
                    b3 = half(a8);
                }
            }
        }
        prev = p;
        SCOPED_TRACE(n);
        EXPECT_DOUBLE_EQ(MP_QT_getFineCn0(0, 0), (N[n] >> 7) * 0.5);
        EXPECT_DOUBLE_EQ(MP_QT_getFineCn0(0, 1), b1);
        EXPECT_DOUBLE_EQ(MP_QT_getFineCn0(0, 2), b2);
        EXPECT_DOUBLE_EQ(MP_QT_getFineCn0(0, 6), b2);   // k modulo 4
        EXPECT_DOUBLE_EQ(MP_QT_getFineCn0(0, 3), b3);
        if (n == 2) {
            EXPECT_DOUBLE_EQ(b2, (N[0] >> 7) * 0.5);   // not yet recomputed
        }
    }
    EXPECT_NE(b3, (N[0] >> 7) * 0.5);
}

TEST_F(Intake, BadChannelAndTrackerFull) {
    Run(Epoch(1000, {7, 9, 11}));
    struct Case {
        uint16_t age, flags, n400;
        uint32_t err;
        uint16_t want;
    } cases[] = {
        {0, 0, 0, 0, 0},          {0, 0, 0, 0x40, 1},        {0x1000, 0, 0, 0x40, 0},
        {0, 0, 0, 0x100, 1},      {0, 0, 0, 0x200, 1},       {0, 0x400, 19, 0, 0},
        {0, 0x400, 20, 0, 1},     {0x1000, 0x400, 30, 0, 0}, {0, 0, 30, 0, 0},
    };
    for (const Case& c : cases) {
        Entry(1)[MP_QT_W_AGE] = c.age;
        Entry(1)[0] = (uint16_t)(9 | c.flags);
        Entry(1)[MP_QT_W_LOSS] = c.n400;
        qbp_put32(Entry(1), MP_QT_W_ERROR, c.err);
        EXPECT_EQ(MP_QT_isBadChannel(1), c.want) << c.age << " " << c.flags << " " << c.n400 << " " << c.err;
    }
    EXPECT_EQ(MP_QT_isTrackerFull(), 0);   // 12 channels, 9 empty
    Run(Epoch(2000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(MP_QT_isTrackerFull(), 1);
    EXPECT_EQ(MP_QT_searchChannel(12), 11);
    EXPECT_EQ(MP_QT_searchChannel(13), 255);
}

// Acquisition success: entry 16 restarts with the PRN, the Doppler words are
// scaled, and a GPS PRN re-stamps the time at the acquisition's epoch.
TEST_F(Intake, AcquisitionSuccess) {
    UD_TM_data.current.source = UD_TM_SRC_FIX;
    UD_TM_data.current.week = 1316;
    UD_TM_data.current.tow_ms = 518400000;
    UD_TM_data.current.uncertainty = 100;
    struct Case {
        uint16_t prn;
        int16_t td;
    } cases[] = {{12, 0}, {130, -1}, {0, -1}};
    for (const Case& c : cases) {
        Msg m(18, 0);
        m[0] = 0x0204;
        m[2] = 15;
        m[3] = c.prn;
        qbp_put32(m.data(), 4, (uint32_t)-16794);    // about -1 Hz
        qbp_put32(m.data(), 6, 167936);
        qbp_put32(m.data(), 8, 0x00123456);
        qbp_put32(m.data(), 10, 777000);
        qbp_put32(m.data(), 12, 1234);
        Entry(16)[MP_QT_W_AGE] = 5;
        MP_processDataAcqSuccess(m.data());
        EXPECT_EQ(Entry(16)[0], c.prn);
        EXPECT_EQ(Entry(16)[MP_QT_W_AGE], 0);
        EXPECT_EQ(Entry(16)[MP_QT_W_LOSS], 0x0100);
        if (c.prn != 0) {
            EXPECT_NEAR(MP_DR_data.acq_doppler, -16794 * RM_RF_data.hz_per_doppler, 1e-12);
            EXPECT_NEAR(MP_DR_data.acq_speed, MP_DR_data.acq_doppler * 299792458.0 / 1575420000.0, 1e-12);
            EXPECT_NEAR(MP_DR_data.acq_doppler_unc, 167936 * RM_RF_data.hz_per_doppler, 1e-12);
        }
        EXPECT_EQ(MP_TD_receiveAcqSuccess(m.data()), c.td) << c.prn;
    }
}

// The Doppler of a channel is rewritten only while its error word has no
// high-half bit.
TEST_F(Intake, DopplerKeptForChannelsWithHighErrorBits) {
    Run(Epoch(1000, {7, 9}));
    EXPECT_NEAR(MP_DR_data.doppler[0], 1000 * RM_RF_data.hz_per_doppler, 1e-12);
    EXPECT_NEAR(MP_DR_data.doppler[1], 2000 * RM_RF_data.hz_per_doppler, 1e-12);
    Msg m = Epoch(2000, {7, 9});
    qbp_put32(m.data(), 6 + 18 + 14, 5000);
    qbp_put32(m.data(), 6 + 14, 7000);
    MP_preProcessDataTrack(m.data());
    MP_QT_orError(1, 0x00200000u);
    MP_DR_calculateDoppler(m.data());
    EXPECT_NEAR(MP_DR_data.doppler[0], 7000 * RM_RF_data.hz_per_doppler, 1e-12);
    EXPECT_NEAR(MP_DR_data.doppler[1], 2000 * RM_RF_data.hz_per_doppler, 1e-12);
    EXPECT_NEAR(MP_DR_data.speed[0], MP_DR_data.doppler[0] * 299792458.0 / 1575420000.0, 1e-12);
}

// The subframe intake takes a broadcast subframe only from a PRN whose own
// channel entry counts 6 or more epochs since its last loss indication.
TEST_F(Intake, SubframeIntakeReadsTheChannelsOwnTrackingState) {
    const uint32_t words[10] = {0};
    auto Feed = [&](uint16_t prn) {
        SDB_SF_input in;
        memset(&in, 0, sizeof in);
        in.prn = prn;
        in.sf_id = 1;
        in.words = words;
        in.word_flags = 7u << 3;   // word 2 flagged: refused with -7 after the tracking checks
        in.signal = 45;
        in.epoch = -1;
        return sdb_Subframe(&in);
    };
    struct Case {
        int epochs;      // epochs PRN 7 has been tracked on channel 3
        int16_t want;
    } cases[] = {{1, -3}, {5, -3}, {6, -7}, {7, -7}, {12, -7}};
    for (const Case& c : cases) {
        MP_init();
        for (int n = 0; n < c.epochs; ++n) {
            // Channel 0 restarts its track every epoch.
            Run(Epoch(1000u * (n + 1), {20, 21, 22, 7}, 12, {0xE43E}));
        }
        EXPECT_EQ((Entry(3)[MP_QT_W_LOSS] >> 8) & 7, c.epochs > 7 ? 7 : c.epochs);
        EXPECT_EQ((Entry(0)[MP_QT_W_LOSS] >> 8) & 7, 1);
        EXPECT_EQ(Feed(7), c.want) << c.epochs;
    }
    EXPECT_EQ(Feed(9), -2);   // not on a tracker channel
}

}  // namespace
