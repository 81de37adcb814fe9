// Scripted chip sessions through the navigation task's dispatch: each step
// hands the task one message (or starts it) and the transcript lists, in
// order, every chip command (0x0701, 0x0703-0x0708, 0x070A), storage request
// (0x020B) and notice acknowledgement (0x0803, 0x080A) that leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agps_interface.h"
#include "aiding_orders.h"
#include "krn_clock.h"
#include "rm_wall_clock.h"
#include "nav_config.h"
#include "nav_state.h"
#include "nav_task.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rinex_nav.h"
#include "rinex_obs.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_nv.h"
#include "rm_station.h"
#include "rm_sv.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "track_build.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "vr_bus_recorder.h"

namespace {

using Words = std::vector<uint16_t>;
using Lines = std::vector<std::string>;

vrtest::BusRecorder g_out;

// ---------------------------------------------------------------- outputs

std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* f, ...) {
    char b[200];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// One line per message, its fields as the message tables name them.
std::string Line(const Words& w) {
    uint16_t tag = (uint16_t)(w[1] >> 13);
    switch (w[0]) {
    case QBPMSG_GC_DELAY:
        return Fmt("delay %d", (int16_t)w[3]);
    case QBPMSG_GC_TCXO:
        return Fmt("clock %d ppb +- %u ppb reason %u", (int16_t)w[3], w[4], w[5]);
    case QBPMSG_GC_COMMAND:
        return Fmt("command %u value %d tag %u", w[3], (int32_t)qbp_get32(w.data(), 4), tag);
    case QBPMSG_GC_SAT_SEARCH:
        return Fmt("search mask %08x priority %u doppler %d +- %u sensitivity %04x window %04x kind %u",
                   qbp_get32(w.data(), 14), w[3], (int16_t)w[4], w[5], w[9], w[8], w[11]);
    case QBPMSG_GC_DISABLE:
        return Fmt("disable %08x %08x %08x %08x", qbp_get32(w.data(), 4), qbp_get32(w.data(), 6),
                   qbp_get32(w.data(), 8), qbp_get32(w.data(), 10));
    case QBPMSG_GC_PPS:
        return Fmt("pps %d.%d period %u.%u", (int32_t)qbp_get32(w.data(), 4), (int16_t)w[3], w[6], w[7]);
    case QBPMSG_GC_RTC_WRITE:
        return Fmt("rtc write flags %02x week %u tow %u", w[3], w[14], qbp_get32(w.data(), 10));
    case QBPMSG_NV_DATA:
        return Fmt("nvram lgf week %u tow %u validity %04x reason %u", w[3], qbp_get32(w.data(), 4), w[13],
                   w[39]);
    case QBPMSG_DATA_CFG:
        return Fmt("storage section %u operation %04x index %u", w[3], w[4], w[5]);
    case QBPMSG_INFO_STOP_ACK:
        return "stop ack";
    case QBPMSG_INFO_START_ACK:
        return "start ack";
    default:
        return Fmt("message %04x", w[0]);
    }
}

Lines Taken(void) {
    Lines out;
    for (const Words& w : vrtest::bus_drain(QBP_PORT_CHIP))
        out.push_back(Line(w));
    return out;
}

// ---------------------------------------------------------------- inputs

Words Msg(uint16_t id, uint16_t words, uint16_t sender, uint16_t flags = 0) {
    Words m(words, 0);
    QBP_InitQbpMsg(m.data(), words, id, sender);
    m[1] |= flags;
    return m;
}

// Version section echo (section 9) with the extended-fields flag.
Words Version(uint16_t flags, uint16_t tcxoPpb, int16_t rtcDrift = 0) {
    Words m = Msg(QBPMSG_CFG_VERSION, 64, QBP_PORT_SAPP);
    m[3] = 9;
    m[42] = flags;
    m[46] = tcxoPpb;
    qbp_put32(m.data(), 48, 16368000u);   // sample clock, Hz
    m[51] = 33300;
    m[55] = (uint16_t)rtcDrift;
    m[58] = 16;                           // channels
    m[59] = 16368;                        // sub-epoch counts per ms
    return m;
}

// Dynamics section echo (section 1): altitude window -500 ... 9000 m.
Words Dynamics(void) {
    Words m = Msg(QBPMSG_CFG_DYNAMICS, 16, QBP_PORT_SAPP);
    m[3] = 1;
    m[12] = 9000;
    m[13] = (uint16_t)-500;
    return m;
}

// Control section echo (section 10).
Words Control(uint16_t code, uint32_t mask, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
              uint16_t tag = 0) {
    Words m = Msg(QBPMSG_CFG_CONTROL, 13, QBP_PORT_SAPP, (uint16_t)(tag << 13));
    m[3] = 10;
    m[6] = code;
    qbp_put32(m.data(), 8, mask);
    m[10] = h;
    m[11] = mi;
    m[12] = s;
    return m;
}

Words Notice(uint16_t id, uint16_t word) {
    Words m = Msg(id, 4, QBP_PORT_CHIP, QBP_FLAG_FROM_CHIP);
    m[3] = word;
    return m;
}

// The station's position, time and clock as the chip's NVRAM keeps them.
const int32_t kStation[3] = {-3976220, 3382373, 3652513};
const uint16_t kWeek = 1316;
const uint32_t kTowMs = 518400000u;   // 2005-04-02 00:00:00 GPS

Words NvData(uint32_t towMs, int32_t clockHz, uint16_t validity) {
    Words m = Msg(QBPMSG_NV_DATA, RM_NV_NVRAM_WORDS, QBP_PORT_CHIP, QBP_FLAG_FROM_CHIP);
    m[RM_NV_NV_W_WEEK] = kWeek;
    qbp_put32(m.data(), RM_NV_NV_W_TOW, towMs);
    for (int k = 0; k < 3; ++k)
        qbp_put32(m.data(), RM_NV_NV_W_X + 2 * k, (uint32_t)kStation[k]);
    m[RM_NV_NVRAM_VALIDITY_WORD] = validity;
    qbp_put32(m.data(), RM_NV_NV_W_CLOCK, (uint32_t)clockHz);
    QPOSLIB_DBL_dbl2qbp(&m[RM_NV_NV_W_ALT_UNC], 50.0);
    m[RM_NV_NV_W_QUALITY] = 7;
    return m;
}

// ---------------------------------------------------------------- sessions

struct Step {
    const char* what;
    std::function<Words(void)> input;   // empty: nothing handed over
    Lines want;
};


class RmTranscript : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        // The wall clock is a fixed stand-in: never the host's own.
        rmtest::UseWallClock(1112399997);   // 2005-04-01 23:59:57 UTC
        vrtest::bus_record(&g_out, QBP_PORT_CHIP,
                           {QBPMSG_NV_DATA, QBPMSG_GC_DELAY, QBPMSG_GC_TCXO, QBPMSG_GC_COMMAND,
                            QBPMSG_GC_SAT_SEARCH, QBPMSG_GC_DISABLE, QBPMSG_GC_PPS, QBPMSG_GC_RTC_WRITE,
                            QBPMSG_DATA_CFG, QBPMSG_INFO_STOP_ACK, QBPMSG_INFO_START_ACK});
        memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        memset(&EEOD_interface, 0, sizeof EEOD_interface);
        memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
        NAV_init();
    }
    void TearDown() override {
        KRN_ClockSetSystemOps(nullptr);
        vrtest::bus_drain(QBP_PORT_CHIP);
    }

    // Runs the steps; each step's messages must be exactly its lines.
    void Run(const std::vector<Step>& steps, bool print = false) {
        for (const Step& s : steps) {
            if (s.input) {
                Words m = s.input();
                (void)NAV_dispatch(m.data());
            }
            Lines got = Taken();
            if (print) {
                printf("  {\"%s\", ..., {", s.what);
                for (const auto& l : got)
                    printf("\"%s\", ", l.c_str());
                printf("}},\n");
            }
            EXPECT_EQ(got, s.want) << s.what;
        }
    }
};

// The station's observation file as the chip's track messages (12
// channels, chip epoch 5000 ms at the first epoch).
struct Station {
    vr_gnss::RinexObsFile obs;
    vr_gnss::TrackBuilder* tb = nullptr;
    Station() {
        std::string why;
        EXPECT_TRUE(vr_gnss::ReadRinexObs(std::string(VR_SHARED_DIR) + "/data/gnss/07590920.05o", &obs, &why))
            << why;
        tb = new vr_gnss::TrackBuilder(obs, 12, 5000, 16368000.0);
    }
    ~Station() { delete tb; }
    Words Track(size_t k) { return tb->Epoch(k, nullptr); }
};

Words AcqSuccess(uint16_t prn, int32_t dopplerCounts, int32_t uncCounts, uint32_t epochMs, uint16_t cn0) {
    Words m = Msg(QBPMSG_ACQ_SUCCESS, 18, QBP_PORT_CHIP, QBP_FLAG_FROM_CHIP);
    m[3] = prn;
    qbp_put32(m.data(), 4, (uint32_t)dopplerCounts);
    qbp_put32(m.data(), 6, (uint32_t)uncCounts);
    qbp_put32(m.data(), 10, epochMs);
    m[14] = cn0;
    m[15] = 10;
    return m;
}

Words AcqFailure(uint32_t mask) {
    Words m = Msg(QBPMSG_ACQ_FAILURE, 6, QBP_PORT_CHIP, QBP_FLAG_FROM_CHIP);
    qbp_put32(m.data(), 4, mask);
    return m;
}

// An RTC read without a host-written time: only the epoch is taken.
Words RtcRead(uint32_t epochMs) {
    Words m = Msg(QBPMSG_RTC_READ, 36, QBP_PORT_CHIP, QBP_FLAG_FROM_CHIP);
    qbp_put32(m.data(), 4, epochMs);
    return m;
}

Words PpsAck(int32_t epochMs) {
    Words m = Msg(QBPMSG_PPS_ACK, 6, QBP_PORT_CHIP, QBP_FLAG_FROM_CHIP);
    qbp_put32(m.data(), 4, (uint32_t)epochMs);
    return m;
}

// Flash copy of the last good fix as the storage echoes section 8.
Words FshData(uint32_t towMs, int16_t clockHz, uint16_t validity) {
    Words m = Msg(QBPMSG_CFG_LGF, RM_NV_FLASH_WORDS, QBP_PORT_SAPP);
    m[RM_NV_FSH_W_SECTION] = 8;
    m[RM_NV_FSH_W_OP] = 0x1001;
    for (int k = 0; k < 3; ++k)
        qbp_put32(m.data(), RM_NV_FSH_W_X + 2 * k, (uint32_t)kStation[k]);
    qbp_put32(m.data(), RM_NV_FSH_W_TOW, towMs);
    m[RM_NV_FSH_W_WEEK] = kWeek;
    m[RM_NV_FSH_W_CLOCK] = (uint16_t)clockHz;
    m[RM_NV_FLASH_VALIDITY_WORD] = validity;
    QPOSLIB_DBL_dbl2qbp(&m[RM_NV_FSH_W_ALT_UNC], 50.0);
    m[RM_NV_FSH_W_QUALITY] = 7;
    return m;
}

// The clock write forced by the navigation stop while no time is known.
const char* const kStopWrite = "rtc write flags 00 week 65535 tow 4294967295";

// Cold start: nothing kept. The chip's searches run on its own until the
// first failures; the sleep request stops navigation and sends the chip to
// sleep for 1 h 2 min 3 s; the stop notice re-initialises the time.
TEST_F(RmTranscript, ColdStartSession) {
    Station st;
    Run({
        {"engine start", nullptr, {"clock 0 ppb +- 10000 ppb reason 34"}},
        {"version, extended fields", [] { return Version(1, 0); },
         {"command 10 value 0 tag 0", "clock 0 ppb +- 10000 ppb reason 35"}},
        {"dynamics, no last good fix", [] { return Dynamics(); }, {"clock 0 ppb +- 10000 ppb reason 31"}},
        {"start notice", [] { return Notice(QBPMSG_INFO_START, 0); }, {"start ack"}},
        {"track epoch 0: time of week decoded", [&] { return st.Track(0); },
         {"rtc write flags 00 week 65535 tow 518399999"}},
        {"track epoch 1", [&] { return st.Track(1); }, {}},
        // 100000 counts = 5.95 Hz, 45 dB-Hz: the model 5 +- 4500 Hz.
        {"acquisition PRN 3", [] { return AcqSuccess(3, 100000, 1000, 70000, 45); },
         {"clock 3 ppb +- 2856 ppb reason 10"}},
        // Background searches, highest PRN first: 5000 Hz less the clock's 4500.
        {"acquisition failure PRN 2, 3", [] { return AcqFailure(0x00000006); },
         {"search mask 00000004 priority 60 doppler 0 +- 500 sensitivity 8000 window ffff kind 4",
          "search mask 00000002 priority 60 doppler 0 +- 500 sensitivity 8000 window ffff kind 4"}},
        {"track epoch 2", [&] { return st.Track(2); }, {}},
        // The navigation stop forces a clock write with the time of week
        // (the week is still unknown).
        {"control: sleep 1 h 2 min 3 s", [] { return Control(3, 0, 1, 2, 3); },
         {"rtc write flags 00 week 65535 tow 518459999", "command 5 value 3723 tag 0"}},
        {"track epoch while stopped", [&] { return st.Track(3); }, {}},
        {"stop notice", [] { return Notice(QBPMSG_INFO_STOP, 1); }, {"stop ack"}},
        {"track epoch after the stop notice", [&] { return st.Track(4); },
         {"rtc write flags 00 week 65535 tow 518519999"}},
        {"rtc read", [] { return RtcRead(90000); }, {}},
        {"pps acknowledgement", [] { return PpsAck(91000); }, {}},
    });
    EXPECT_EQ(RM_EV_data, 0);
}

// Warm starts: the last good fix's clock offset from the NVRAM copy (reason
// 2) or the flash copy (reason 1), then the re-send with reason 31.
TEST_F(RmTranscript, WarmStartFromNvram) {
    Run({
        {"engine start", nullptr, {"clock 0 ppb +- 10000 ppb reason 34"}},
        {"version, extended fields", [] { return Version(1, 0); },
         {"command 10 value 0 tag 0", "clock 0 ppb +- 10000 ppb reason 35"}},
        {"dynamics", [] { return Dynamics(); }, {"clock 0 ppb +- 10000 ppb reason 31"}},
        // -2198 Hz +- 4 Hz.
        {"nvram copy", [] { return NvData(kTowMs, -2198, 0x0007); },
         {"clock -1395 ppb +- 2 ppb reason 2", "clock -1395 ppb +- 2 ppb reason 31"}},
        {"start notice", [] { return Notice(QBPMSG_INFO_START, 0); }, {"start ack"}},
    });
    EXPECT_EQ(RM_EV_data, 2);
    EXPECT_EQ(xo.offset, -2198);
    EXPECT_EQ(xo.uncertainty, 4);
}

TEST_F(RmTranscript, WarmStartFromFlash) {
    Run({
        {"engine start", nullptr, {"clock 0 ppb +- 10000 ppb reason 34"}},
        {"version, no extended fields, TCXO 2000 ppb", [] { return Version(0, 2000); }, {}},
        {"flash copy before the dynamics", [] { return FshData(kTowMs, 1500, 0x0007); },
         {"clock 0 ppb +- 10000 ppb reason 31"}},
        {"dynamics", [] { return Dynamics(); },
         {"clock 952 ppb +- 2 ppb reason 1", "clock 952 ppb +- 2 ppb reason 31"}},
        {"start notice", [] { return Notice(QBPMSG_INFO_START, 0); }, {"start ack"}},
    });
}

// Control requests on a running engine: restarts (code 4) with the erase
// masks of a hot, warm and cold start, the factory initialisation with its
// owed start, the other storage and chip clear bits, stop, start and sleep.
// The cases run in this order (the owed start carries over).
TEST_F(RmTranscript, ControlRequestsAndEraseMasks) {
    struct Case {
        const char* what;
        uint16_t code;
        uint32_t mask;
        Lines want;
        uint16_t tag;
    };
    // Every stop forces a clock write.
    const Lines kRestart = {kStopWrite, "command 1 value 0 tag 0", "command 4 value 0 tag 0"};
    const std::vector<Case> cases = {
        {"hot: nothing erased", 4, 0, kRestart, 0},
        {"warm: ephemerides", 4, 0x200,
         {"storage section 5 operation 4002 index 32", kStopWrite, "command 1 value 0 tag 0",
          "command 4 value 0 tag 0"},
         0},
        // Position, time, stored time, clock, UTC, ionosphere, almanacs and
        // ephemerides: the time bits write the clock with the accurate time
        // erased (08) and then reads disabled (09); the stop then forces no
        // write.
        {"cold", 4, 0x27F,
         {"rtc write flags 08 week 65535 tow 4294967295", "rtc write flags 09 week 65535 tow 4294967295",
          "clock 0 ppb +- 10000 ppb reason 30", "storage section 20 operation 0002 index 0",
          "storage section 21 operation 0002 index 0", "storage section 6 operation 4002 index 32",
          "storage section 19 operation 0002 index 0", "storage section 26 operation 0002 index 0",
          "nvram lgf week 0 tow 0 validity 0020 reason 32", "storage section 8 operation 1001 index 0",
          "command 1 value 0 tag 0", "command 4 value 0 tag 0"},
         0},
        {"clock only", 4, 0x8,
         {"clock 0 ppb +- 10000 ppb reason 30", "nvram lgf week 1316 tow 518400000 validity 0023 reason 32",
          "storage section 8 operation 1001 index 0", kStopWrite, "command 1 value 0 tag 0",
          "command 4 value 0 tag 0"},
         0},
        {"host-time marker", 4, 0x20000, kRestart, 0},
        {"factory: only the stop", 4, 0x100,
         {"storage section 1024 operation 0004 index 127", kStopWrite, "command 1 value 0 tag 0"}, 0},
        {"continue: the owed start", 0, 0, {"command 4 value 0 tag 0"}, 0},
        {"continue again: nothing owed", 0, 0, {}, 0},
        {"extended ephemerides erased", 10, 0x800, {"storage section 22 operation 0002 index 127"}, 0},
        {"chip clear 0x80 and 0x10000", 11, 0x10080, {"command 11 value 3 tag 0"}, 0},
        {"chip clear 0x80", 11, 0x80, {"command 11 value 2 tag 0"}, 0},
        {"stop, tag 6", 1, 0, {kStopWrite, "command 1 value 0 tag 6"}, 6},
        {"start, tag 6", 2, 0, {"command 4 value 0 tag 6"}, 6},
        {"sleep 30 s, tag 2", 3, 0, {kStopWrite, "command 5 value 30 tag 2"}, 2},
        {"other code: the mask alone", 7, 0x800, {"storage section 22 operation 0002 index 127"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NAV_init();
        for (Words m : {Version(1, 0), Dynamics(), NvData(kTowMs, -2198, 0x0007), Notice(QBPMSG_INFO_START, 0)})
            NAV_dispatch(m.data());
        Taken();
        Words m = Control(c.code, c.mask, 0, 0, c.code == 3 ? 30 : 0, c.tag);
        NAV_dispatch(m.data());
        EXPECT_EQ(Taken(), c.want);
        EXPECT_EQ(RM_EV_data, c.code == 1 || c.code == 3 || c.code == 4 ? 1 : 2);
    }
}

// Hot start: the ephemerides, the time with its chip epoch and the position
// a previous session left; the start notice searches every satellite
// visible from the station, highest PRN first, each centred on its predicted
// Doppler and ranked by its elevation. An IS-GPS-200 computation from the
// broadcast ephemerides is the oracle of the visible set, the elevations and
// the Dopplers; the station's own receiver tracked eight of them.
TEST_F(RmTranscript, HotStartSearchesTheVisibleSatellites) {
    Run({
        {"engine start", nullptr, {"clock 0 ppb +- 10000 ppb reason 34"}},
        {"version, extended fields", [] { return Version(1, 0); },
         {"command 10 value 0 tag 0", "clock 0 ppb +- 10000 ppb reason 35"}},
        {"dynamics", [] { return Dynamics(); }, {"clock 0 ppb +- 10000 ppb reason 31"}},
        {"nvram copy", [] { return NvData(kTowMs, -2198, 0x0007); },
         {"clock -1395 ppb +- 2 ppb reason 2", "clock -1395 ppb +- 2 ppb reason 31"}},
    });
    const std::map<int, vr_gnss::RinexEph> eph = rmtest::Ephemerides();
    // The database records the ephemerides against the current time.
    rmtest::SetTime(0.0);
    rmtest::SetPosition();
    rmtest::ResetDatabase();
    ASSERT_GE(rmtest::LoadEphemerides(eph), 20);
    // As the database raises it for each arriving ephemeris.
    for (const auto& e : eph)
        RM_SV_EphemerisEventHandler((uint16_t)e.first);
    Words start = Notice(QBPMSG_INFO_START, 0);
    NAV_dispatch(start.data());
    std::vector<Words> sent = vrtest::bus_drain(QBP_PORT_CHIP);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()[0], QBPMSG_INFO_START_ACK);

    // The oracle: elevation above the station's horizon and Doppler.
    const double lat = UD_UP_data.lat, lon = UD_UP_data.lon;
    const double up[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    const double t = rmtest::kDayStart;
    std::vector<int> visible;
    std::map<int, double> elevation, doppler;
    for (int prn = 32; prn >= 1; --prn) {
        auto e = eph.find(prn);
        if (e == eph.end())
            continue;
        double p[3];
        rmtest::SatPos(e->second, t - 0.075, p);
        double d[3] = {p[0] - rmtest::kStation[0], p[1] - rmtest::kStation[1], p[2] - rmtest::kStation[2]};
        double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        double el = std::asin((d[0] * up[0] + d[1] * up[1] + d[2] * up[2]) / r);
        if (el <= 0.0)
            continue;
        visible.push_back(prn);
        elevation[prn] = el * 1000.0;
        doppler[prn] = -(rmtest::Range(e->second, t + 0.5) - rmtest::Range(e->second, t - 0.5)) /
                       (299792458.0 / 1575420000.0);
    }
    std::vector<int> searched;
    for (const Words& w : sent) {
        if (w[0] != QBPMSG_GC_SAT_SEARCH)
            continue;
        uint32_t mask = qbp_get32(w.data(), RM_GC_SAT_W_MASK);
        ASSERT_EQ(mask & (mask - 1), 0u);
        int prn = 1;
        while (prn <= 32 && mask != (1u << (prn - 1)))
            ++prn;
        searched.push_back(prn);
        SCOPED_TRACE(prn);
        EXPECT_NEAR((int16_t)w[RM_GC_SAT_W_DOPPLER], doppler[prn], 2.0);
        EXPECT_NEAR(w[RM_GC_SAT_W_PRIORITY], elevation[prn] * 50 / 1570 + 50, 1.0);
        EXPECT_EQ(w[RM_GC_SAT_W_KIND], 4);
        EXPECT_EQ((int32_t)qbp_get32(w.data(), RM_GC_SAT_W_EPOCH), 5000);
    }
    EXPECT_EQ(searched, visible);
    for (int prn : {3, 7, 8, 11, 19, 20, 24, 28})
        EXPECT_NE(std::find(searched.begin(), searched.end(), prn), searched.end()) << prn;
}

}  // namespace

