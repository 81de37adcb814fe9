// Assistance inputs 0x0302 and time commands 0x0214 on the real bus: the
// acknowledgements 0x0303 / 0x021A, the storage requests, the time,
// position, UTC and ionosphere they set, and the refusal of bad dates,
// times and indexes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ag_data.h"
#include "agps_proto.h"
#include "navmsg_encode.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rm_gc.h"
#include "sdb_core.h"
#include "sdb_utc.h"
#include "station_setup.h"
#include "tm_conv.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "vr_bus_recorder.h"
#include "vr_test.h"

namespace {

using Msg = std::vector<uint16_t>;
constexpr uint16_t kRec = 30;      // recording bus port
constexpr uint16_t kHost = 1;      // host port number of port index 0

// GPS week and time of week (ms) of a UTC calendar time, from python3's
// datetime and the leap-second count of the system's leap-seconds.list.
void oracle_gps(int y, int mo, int d, int h, int mi, int ms, uint16_t* week, uint32_t* tow) {
    // The ms argument counts from the start of the minute, so 12345 becomes 12 s and 345000
    // microseconds. TAI runs 19 s ahead of GPS time, so the list's TAI offset of 37 s gives 18
    // leap seconds. For 2019-04-07 00:00:00 the result is week 2048 and 18000 ms.
    std::ostringstream py;
    py << "python3 -c \"\n"
          "import datetime\n"
          "t=datetime.datetime("
       << y << "," << mo << "," << d << "," << h << "," << mi << "," << ms / 1000 << "," << (ms % 1000) * 1000
       << ")\n"
          "ntp0=datetime.datetime(1900,1,1)\n"
          "tai=0\n"
          "for l in open('/usr/share/zoneinfo/leap-seconds.list'):\n"
          "  if l.startswith('#') or not l.strip(): continue\n"
          "  s,n=l.split()[:2]\n"
          "  if ntp0+datetime.timedelta(seconds=int(s))<=t: tai=int(n)\n"
          "g=t-datetime.datetime(1980,1,6)+datetime.timedelta(seconds=tai-19)\n"
          "ms=(g.days*86400+g.seconds)*1000+g.microseconds//1000\n"
          "print(ms//604800000, ms%604800000)\n\"";
    std::string out;
    // An ASSERT only leaves this function, so after a failure here the caller continues with the
    // week and time it passed in.
    ASSERT_EQ(vrtest::run(py.str(), &out), 0) << out;
    unsigned w = 0, t = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%u %u", &w, &t), 2) << out;
    *week = (uint16_t)w;
    *tow = t;
}

class AgAssist : public ::testing::Test {
protected:
    vrtest::BusRecorder rec;
    // A member, so that a test can change single words after configure() and send the same message
    // again.
    uint16_t cfgOut[14] = {};
    std::vector<Msg> msgs;

    void SetUp() override {
        QBP_InitQbpLibrary();
        CF_AL_init();
        UD_TM_Init();
        UD_UP_init();
        RM_GC_Init();
        vr_gnss::ResetBroadcastDatabase();
        SDB_DB_init();
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        // Fills the interface table zeroed on the line before; the calls through its pointers
        // below depend on it.
        AGPS_activate();
        EXT_AG_interface.AG_clearExtraConf();
        EXT_AG_interface.AG_AQ_init(0);
        // Both directions start disabled, so a test that expects native answers has to call
        // configure(0x0404) first and drain the initialisation message that this produces.
        g_agps_in_enabled = g_agps_out_enabled = 0;
        vrtest::bus_record(&rec, kRec,
                           {QBPMSG_PROTO_AGPS_OUT, QBPMSG_DATA_CMD_RESPONSE, QBPMSG_DATA_CFG,
                            QBPMSG_GC_SAT_SEARCH, QBPMSG_GC_COMMAND, QBPMSG_SDB_UTC});
    }
    void TearDown() override {
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        QBP_InitQbpLibrary();
    }
    // Port configuration 0x0401 of port index 0.
    void configure(uint16_t protocol) {
        QBP_InitQbpMsg(cfgOut, 14, QBPMSG_CFG_OUTPUT, QBP_PORT_SAPP);
        // The two bytes hold the protocol of the two directions, 4 being assistance. 0x0404
        // therefore switches both on, while 0x0400 covers one direction and sends nothing.
        cfgOut[6] = protocol;
        cfgOut[7] = 0;
        cfgOut[8] = 1;
        qbp_put32(cfgOut, 10, 115200);
        qbp_put32(cfgOut, 12, 0x3F);
        EXT_AG_interface.AG_configOutput(cfgOut);
    }
    static Msg input(uint16_t sub, uint16_t words) {
        Msg m(words, 0);
        QBP_InitQbpMsg(m.data(), words, QBPMSG_PROTO_AGPS_IN, QBP_PORT_HOST);
        // The upper bits of the flags word carry the host port number. The answers must bring the
        // same number back, which expect_native_ack checks.
        m[QBP_W_FLAGS] = (uint16_t)(m[QBP_W_FLAGS] | (kHost << QBP_FLAG_TAG_SHIFT));
        m[3] = sub;
        return m;
    }
    // One 0x0302 through the navigation task's two entries; the result.
    int16_t deliver(Msg m) {
        AG_MSG_STATUS st;
        EXT_AG_interface.AG_receiveMessage(m.data(), &st);
        EXT_AG_interface.AG_processMessage(&st);
        return st.result;
    }
    std::vector<Msg> drain() { return vrtest::bus_drain(kRec); }
    static std::vector<Msg> of(const std::vector<Msg>& all, uint16_t id) {
        std::vector<Msg> r;
        for (auto& m : all)
            if (m[0] == id)
                r.push_back(m);
        return r;
    }
    static Msg time_msg(uint16_t flags, uint16_t week, uint32_t towMs, uint32_t uncNs = 0) {
        Msg m = input(AGPS_IN_TIME, AGPS_W_TIME);
        // In these tests bit 1 marks a valid time of week and bit 2 a valid week. The week may be
        // a full one or, below 1024, a 10-bit one.
        m[4] = flags;
        m[5] = week;
        qbp_put32(m.data(), 6, uncNs);
        qbp_put32(m.data(), 8, towMs);
        return m;
    }
    // Word 3 selects the form. Form 1 is followed by hour, minute, milliseconds of the minute,
    // day, month and year; form 0 by the time of week, high word first, and the week.
    static Msg assist_time_cmd(std::vector<uint16_t> w) {
        Msg m(10, 0);
        QBP_InitQbpMsg(m.data(), 10, QBPMSG_DATA_TIME_ASSIST, QBP_PORT_NMEA);
        for (size_t i = 0; i < w.size(); ++i)
            m[3 + i] = w[i];
        return m;
    }
};

// Acknowledgement 0x0303 kind 208 words 4-6.
void expect_native_ack(const Msg& m, uint16_t frame, uint16_t status) {
    ASSERT_EQ(m[0], QBPMSG_PROTO_AGPS_OUT);
    EXPECT_EQ(m[1] >> QBP_FLAG_TAG_SHIFT, kHost);
    EXPECT_EQ(m[1] & 0x1F, QBP_PORT_AGPS_ACK);
    EXPECT_EQ(m[3], AGPS_OUT_ACK);
    EXPECT_EQ(m[4], 4);
    EXPECT_EQ(m[5], frame);
    EXPECT_EQ(m[6], status);
}

}  // namespace

TEST_F(AgAssist, PortConfigurationSendsGpsInitialisedOnceBothDirectionsAreAssistance) {
    configure(0x0400);
    // One direction alone is not enough for the initialisation message.
    EXPECT_TRUE(drain().empty());
    configure(0x0404);
    auto all = drain();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0][0], QBPMSG_PROTO_AGPS_OUT);
    EXPECT_EQ(all[0].size(), 64u);
    EXPECT_EQ(all[0][3], AGPS_OUT_GPS_INIT);
    configure(0x0000);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(g_agps_in_enabled | g_agps_out_enabled, 0);
    // A port index beyond the hosted ports changes nothing.
    cfgOut[7] = 3;
    cfgOut[6] = 0x0505;
    EXT_AG_interface.AG_configOutput(cfgOut);
    EXPECT_EQ(AGPS_com_output[0].protocol, 0x0000);
    EXPECT_TRUE(drain().empty());
}

// Time of week and a 10-bit week against the calendar: the full week of
// the current era, not 1024 weeks back.
TEST_F(AgAssist, TimeMessageSetsTheWeekAndTimeOfWeekOfTheCalendarDate) {
    struct Case {
        int y, mo, d, h, mi, ms;
    };
    // The second date is the start of the 10-bit week cycle: its week 2048 is sent as 0 and must
    // come back as 2048, not as 0 or 1024.
    const Case cases[] = {{2026, 12, 17, 15, 30, 12345}, {2019, 4, 7, 0, 0, 0}, {2021, 2, 28, 23, 59, 59999}};
    configure(0x0404);
    drain();
    for (const Case& c : cases) {
        // Forgets the previous case, so that the week found afterwards can only come from this
        // message.
        UD_TM_Init();
        uint16_t week = 0;
        uint32_t tow = 0;
        oracle_gps(c.y, c.mo, c.d, c.h, c.mi, c.ms, &week, &tow);
        EXPECT_EQ(deliver(time_msg(0x0007, (uint16_t)(week & 0x3FF), tow, 5000000)), 0);
        EXPECT_EQ(UD_TM_data.current.week, week) << c.y;
        EXPECT_EQ(UD_TM_data.current.tow_ms, tow) << c.y;
        // 5000000 ns are kept in units of 10 ns.
        EXPECT_EQ(UD_TM_data.current.uncertainty, 500000u);
        EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_ASSIST);
        EXPECT_EQ(ag.towMs, tow);
        EXPECT_TRUE(ag.flags & AG_FLAG_TIME);
        EXPECT_EQ(g_ag_assistanceReceived & (AG_RX_TOW | AG_RX_WEEK), AG_RX_TOW | AG_RX_WEEK);
        auto all = drain();  // an accepted time is not acknowledged
        EXPECT_TRUE(of(all, QBPMSG_PROTO_AGPS_OUT).empty());
        EXPECT_TRUE(of(all, QBPMSG_DATA_CMD_RESPONSE).empty());
    }
}

TEST_F(AgAssist, AssistedAcquisitionAddsTwoSecondsAcrossTheWeekEnd) {
    CF_AL_data.acq_mode = 1;
    // 604799000 + 2000 = 604801000 ms exceeds the week of 604800000 ms by 1000, so the week has to
    // step to 2401 together with the wrapped time. Adding without the carry would put the receiver
    // a week back.
    EXPECT_EQ(deliver(time_msg(0x0006, 2400, 604799000)), 0);
    EXPECT_EQ(UD_TM_data.current.week, 2401);
    EXPECT_EQ(UD_TM_data.current.tow_ms, 1000u);
    UD_TM_Init();
    EXPECT_EQ(deliver(time_msg(0x0006, 2400, 1000)), 0);
    EXPECT_EQ(UD_TM_data.current.tow_ms, 3000u);
}

TEST_F(AgAssist, TimeCommandByDateTakesLeapSecondsAndDefaultUncertainty) {
    struct Case {
        int y, mo, d, h, mi, ms;
    };
    // Dates under the leap-second count the engine assumes without a UTC page.
    const Case cases[] = {{2017, 1, 1, 0, 0, 30}, {2024, 2, 29, 23, 59, 59999}, {2026, 12, 17, 8, 5, 30250}};
    for (const Case& c : cases) {
        UD_TM_Init();
        uint16_t week = 0;
        uint32_t tow = 0;
        oracle_gps(c.y, c.mo, c.d, c.h, c.mi, c.ms, &week, &tow);
        // The date is UTC, while the expected time is GPS time; the engine has to add the 18 leap
        // seconds itself. The first case, 30 ms after midnight, gives 18030 ms into the GPS day.
        Msg m = assist_time_cmd({1, (uint16_t)c.h, (uint16_t)c.mi, (uint16_t)c.ms, (uint16_t)c.d, (uint16_t)c.mo,
                                 (uint16_t)c.y});
        EXT_AG_interface.AG_processAssistTime(m.data());
        EXPECT_EQ(UD_TM_data.current.week, week) << c.y;
        EXPECT_EQ(UD_TM_data.current.tow_ms, tow) << c.y;
        EXPECT_EQ(UD_TM_data.current.uncertainty, 20000000u);  // 0.2 s in 10 ns
    }
    UD_TM_Init();
    // The two words join to 0x000493E0 = 300000 ms. This form already is GPS time, so no leap
    // seconds are added to it.
    Msg m = assist_time_cmd({0, 0x0004, 0x93E0, 2300});
    EXT_AG_interface.AG_processAssistTime(m.data());
    EXPECT_EQ(UD_TM_data.current.week, 2300);
    EXPECT_EQ(UD_TM_data.current.tow_ms, 0x493E0u);
}

TEST_F(AgAssist, BadDatesAndTimesAreRefusedAndSetNothing) {
    // hour, minute, ms, day, month, year of a time command by date.
    const std::vector<std::vector<uint16_t>> dates = {
        {12, 0, 0, 15, 0, 2024},  {12, 0, 0, 15, 13, 2024},   {12, 0, 0, 0, 6, 2024},
        {12, 0, 0, 32, 1, 2024},  {12, 0, 0, 31, 4, 2024},    {12, 0, 0, 29, 2, 2025},
        {12, 0, 0, 30, 2, 2024},  {24, 0, 0, 15, 6, 2024},    {12, 60, 0, 15, 6, 2024},
        {12, 0, 60000, 15, 6, 2024}, {12, 0, 0, 5, 1, 1980},   {12, 0, 0, 1, 1, 1979},
        {12, 0, 0, 15, 6, 2080},  {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
        // Dates of weeks outside 1024 to 4095: 292, 1023, 4388.
        {12, 0, 0, 15, 8, 1985},  {12, 0, 0, 20, 8, 1999},    {12, 0, 0, 15, 2, 2064},
    };
    for (const auto& d : dates) {
        // Starts from an unknown time, so a value that is still unknown afterwards proves that
        // nothing was set.
        UD_TM_Init();
        std::vector<uint16_t> w = {1};
        w.insert(w.end(), d.begin(), d.end());
        Msg m = assist_time_cmd(w);
        EXT_AG_interface.AG_processAssistTime(m.data());
        EXPECT_EQ(UD_TM_data.current.tow_ms, UD_TM_TOW_UNKNOWN) << d[3] << "." << d[4] << "." << d[5];
        EXPECT_EQ(UD_TM_data.current.week, UD_TM_WEEK_UNKNOWN);
    }
    // Time of week and week of the other form, an unknown form, a short message.
    const std::vector<std::vector<uint16_t>> others = {
        {0, 0x240C, 0x8400, 2300}, {0, 0xFFFF, 0xFFFF, 2300}, {0, 0, 1000, 0xFFFF}, {2, 0, 1000, 2300},
        {0, 0, 1000, 4096},        {0, 0, 1000, 4388},        {0, 0, 1000, 0x7FFF}, {0, 0, 1000, 0xFFFE}};
    for (const auto& w : others) {
        UD_TM_Init();
        Msg m = assist_time_cmd(w);
        EXT_AG_interface.AG_processAssistTime(m.data());
        EXPECT_EQ(UD_TM_data.current.tow_ms, UD_TM_TOW_UNKNOWN) << w[1] << " " << w[2];
    }
    UD_TM_Init();
    Msg shortCmd = assist_time_cmd({1, 12, 0, 0});
    // Seven words end after the milliseconds, and word 2 gives the 4 words behind the three-word
    // header. The date is missing, so the command must be refused by its length before the day,
    // month and year are read.
    shortCmd.resize(7);
    shortCmd[2] = 4;
    EXT_AG_interface.AG_processAssistTime(shortCmd.data());
    EXPECT_EQ(UD_TM_data.current.tow_ms, UD_TM_TOW_UNKNOWN);

    // Assistance time messages: negative acknowledgement, frame id 4.
    configure(0x0404);
    drain();
    struct Bad {
        uint16_t flags, week;
        uint32_t tow;
    };
    // Full weeks outside 1024 to 4095 too (below 1024 a week is read as 10-bit).
    const Bad bad[] = {{0x0006, 2300, 604800000}, {0x0006, 2300, 0xFFFFFFFF}, {0x0006, 0xFFFF, 1000},
                       {0x0000, 2300, 1000},      {0x0006, 4096, 1000},       {0x0006, 4388, 1000},
                       {0x0006, 0x7FFF, 1000},    {0x0006, 0xFFFE, 1000},     {0x0002, 4096, 1000}};
    for (const Bad& b : bad) {
        UD_TM_Init();
        EXPECT_EQ(deliver(time_msg(b.flags, b.week, b.tow)), -1);
        EXPECT_EQ(UD_TM_data.current.tow_ms, UD_TM_TOW_UNKNOWN);
        EXPECT_EQ(UD_TM_data.current.week, UD_TM_WEEK_UNKNOWN);
        auto all = drain();
        ASSERT_EQ(all.size(), 1u);
        expect_native_ack(all[0], 4, 0xFFFF);
    }
    // Checked after the whole loop: no refused message may have marked a time or a week as
    // received.
    EXPECT_EQ(g_ag_assistanceReceived, 0);
}

TEST_F(AgAssist, PositionFromGeodeticRecomputesEcefAsCartConvert) {
    configure(0x0404);
    drain();
    const double lat = 52.3796, lon = 9.7232;
    const int16_t alt = 120;
    Msg m = input(AGPS_IN_LOCATION, AGPS_W_LOCATION);
    // Both forms are flagged, ECEF by bit 1 and geodetic by bit 2. The geodetic one wins, so the
    // ECEF values 1, 2 and 3 must not appear in the result.
    m[4] = 0x0006;
    QPOSLIB_DBL_dbl2qbp(m.data() + 6, 1.0);  // replaced by the geodetic form
    QPOSLIB_DBL_dbl2qbp(m.data() + 9, 2.0);
    QPOSLIB_DBL_dbl2qbp(m.data() + 12, 3.0);
    QPOSLIB_DBL_dbl2qbp(m.data() + 18, lat);
    QPOSLIB_DBL_dbl2qbp(m.data() + 21, lon);
    m[24] = (uint16_t)alt;
    qbp_put32(m.data(), 26, 3000);
    qbp_put32(m.data(), 28, 4500);
    EXPECT_EQ(deliver(m), 0);
    std::string out;
    std::ostringstream cmd;
    cmd.precision(10);
    // An independent tool turns latitude, longitude and height into the expected ECEF metres.
    cmd << "echo " << lat << " " << lon << " " << alt << " | CartConvert -p 4";
    ASSERT_EQ(vrtest::run(cmd.str(), &out), 0);
    double x, y, z;
    ASSERT_EQ(sscanf(out.c_str(), "%lf %lf %lf", &x, &y, &z), 3) << out;
    // Latitude and longitude pass through three-word doubles (31-bit mantissa).
    EXPECT_NEAR(UD_UP_data.x, x, 0.01);
    EXPECT_NEAR(UD_UP_data.y, y, 0.01);
    EXPECT_NEAR(UD_UP_data.z, z, 0.01);
    EXPECT_NEAR(UD_UP_data.lat, lat * M_PI / 180.0, 1e-9);
    EXPECT_NEAR(UD_UP_data.uncertainty, 4500.0, 1e-9);
    EXPECT_TRUE(g_ag_assistanceReceived & AG_RX_POS);
    EXPECT_TRUE(drain().empty());

    // ECEF only: the geodetic form follows the new position, not the old one.
    ASSERT_EQ(vrtest::run("echo -33.5 151.25 40 | CartConvert -p 4", &out), 0);
    ASSERT_EQ(sscanf(out.c_str(), "%lf %lf %lf", &x, &y, &z), 3) << out;
    // The copy still holds the first position in its geodetic words. With flag bit 1 alone they
    // must be ignored, and latitude, longitude, altitude and the stored sine are derived from the
    // new ECEF values.
    Msg ecef = m;
    ecef[4] = 0x0002;
    QPOSLIB_DBL_dbl2qbp(ecef.data() + 6, x);
    QPOSLIB_DBL_dbl2qbp(ecef.data() + 9, y);
    QPOSLIB_DBL_dbl2qbp(ecef.data() + 12, z);
    UD_UP_data.uncertainty = 1e9;
    EXPECT_EQ(deliver(ecef), 0);
    EXPECT_NEAR(UD_UP_data.lat, -33.5 * M_PI / 180.0, 1e-8);
    EXPECT_NEAR(UD_UP_data.lon, 151.25 * M_PI / 180.0, 1e-8);
    EXPECT_NEAR(UD_UP_data.alt, 40.0, 0.05);
    EXPECT_NEAR(UD_UP_data.sin_lat, std::sin(-33.5 * M_PI / 180.0), 1e-8);
    drain();

    // Refused: no content, latitude beyond the pole, longitude beyond a turn.
    const double before = UD_UP_data.x;
    Msg none = m;
    // 0x0009 sets neither of the two position bits, so the valid coordinates in the message do not
    // count.
    none[4] = 0x0009;
    Msg pole = m;
    QPOSLIB_DBL_dbl2qbp(pole.data() + 18, 91.0);
    Msg turn = m;
    QPOSLIB_DBL_dbl2qbp(turn.data() + 21, -400.0);
    for (Msg* b : {&none, &pole, &turn}) {
        EXPECT_EQ(deliver(*b), -1);
        EXPECT_EQ(UD_UP_data.x, before);
        auto all = drain();
        ASSERT_EQ(all.size(), 1u);
        expect_native_ack(all[0], 4, 0xFFFF);
    }
}

// An ECEF position is taken exactly when its geodetic form is one the
// geodetic branch takes: any latitude and longitude, an altitude of a signed
// 16-bit number of metres. CartConvert gives the points and decides.
TEST_F(AgAssist, EcefPositionTakenExactlyWhenItsGeodeticFormWouldBe) {
    configure(0x0404);
    drain();
    // Runs the conversion tool on one line of input; the argument -r reverses it from ECEF to
    // geodetic. A failed ASSERT leaves the lambda only, and the loop goes on.
    auto cart = [](const std::string& args, const std::string& in, double v[3]) {
        std::string out;
        ASSERT_EQ(vrtest::run("echo " + in + " | CartConvert " + args + " -p 4", &out), 0) << in;
        ASSERT_EQ(sscanf(out.c_str(), "%lf %lf %lf", &v[0], &v[1], &v[2]), 3) << in << ": " << out;
    };
    struct Case {
        const char* what;
        const char* geodetic;   // lat lon h, or null for the raw point
        double raw[3];
    } cases[] = {
        {"32766.5 m up", "52.3796 9.7232 32766.5", {}},
        {"32767.5 m up", "52.3796 9.7232 32767.5", {}},
        {"32767.5 m down", "-33.5 151.25 -32767.5", {}},
        {"32768.5 m down", "-33.5 151.25 -32768.5", {}},
        {"the north pole", "90 0 1200", {}},
        {"the south pole, too high", "-90 0 40000", {}},
        {"on the ellipsoid", "0.5 -120 0", {}},
        {"far out", nullptr, {1e12, 0, 0}},
        {"near the centre", nullptr, {1, 1, 1}},
        {"the centre", nullptr, {0, 0, 1e-3}},
        {"huge", nullptr, {1e300, -1e300, 1e300}},
    };
    int taken = 0, refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double x[3] = {c.raw[0], c.raw[1], c.raw[2]};
        if (c.geodetic)
            cart("", c.geodetic, x);
        Msg m = input(AGPS_IN_LOCATION, AGPS_W_LOCATION);
        m[4] = 0x0002;
        for (int i = 0; i < 3; ++i) {
            QPOSLIB_DBL_dbl2qbp(m.data() + 6 + 3 * i, x[i]);
            // The message format rounds the coordinates, so the decision has to be made for the
            // rounded point that the engine sees, not for the one the tool printed. Otherwise a
            // point close to a limit could be judged differently by the two.
            x[i] = QPOSLIB_DBL_qbp2dbl(m.data() + 6 + 3 * i);   // what the engine reads
        }
        char in[128];
        // 17 significant digits carry a double through text without loss.
        snprintf(in, sizeof in, "%.17g %.17g %.17g", x[0], x[1], x[2]);
        double g[3];
        cart("-r", in, g);
        // The finite check comes first for the huge point, whose squares leave the range of a
        // double.
        const bool take = std::isfinite(g[2]) && g[2] >= -32768.0 && g[2] <= 32767.0;
        UD_UP_init();
        // Cleared for each case, because a bit left by an earlier accepted position would hide a
        // missing one here and spoil the check of a refused one.
        g_ag_assistanceReceived = 0;
        const UD_UP_DATA before = UD_UP_data;
        const int16_t r = deliver(m);
        auto all = drain();
        if (take) {
            ++taken;
            EXPECT_EQ(r, 0);
            EXPECT_EQ(UD_UP_data.x, x[0]);
            EXPECT_EQ(UD_UP_data.y, x[1]);
            EXPECT_EQ(UD_UP_data.z, x[2]);
            EXPECT_NEAR(UD_UP_data.lat * 180.0 / M_PI, g[0], 1e-9);
            EXPECT_NEAR(UD_UP_data.alt, g[2], 1e-3);
            EXPECT_TRUE(g_ag_assistanceReceived & AG_RX_POS);
            EXPECT_TRUE(all.empty());
        } else {
            ++refused;
            EXPECT_EQ(r, -1);
            EXPECT_EQ(memcmp(&UD_UP_data, &before, sizeof before), 0) << "the position changed";
            EXPECT_FALSE(g_ag_assistanceReceived & AG_RX_POS);
            ASSERT_EQ(all.size(), 1u);
            expect_native_ack(all[0], 4, 0xFFFF);
        }
    }
    // Guards the table itself: if the tool refused or took everything, the loop could pass without
    // testing one of the two paths. Taken are 32766.5 m, -32767.5 m, the north pole and the point
    // on the ellipsoid.
    EXPECT_EQ(taken, 4);
    EXPECT_EQ(refused, 7);
}

TEST_F(AgAssist, UtcAndIonosphereAreStoredPublishedAndAcknowledged) {
    configure(0x0404);
    drain();
    Msg m = input(AGPS_IN_UTC_IONO, AGPS_W_UTC_IONO);
    // Bits 0 to 2 announce the reference time, the UTC model and the ionosphere. The value 5 above
    // them shows up in the acknowledged frame, 0x910B here against plain 11 when these bits are
    // zero.
    m[4] = 0x0007 | (5 << 3);
    m[5] = 2350;
    qbp_put32(m.data(), 6, 345600);
    // Counted in units of 4096 s, so 147 means 602112 s and the stored value must be the product.
    m[8] = 147;
    m[9] = 18;
    // The broadcast fields hold weeks modulo 256: 2350 becomes 46 and 1929 becomes 137. The
    // database keeps the short form of the event week.
    m[10] = 2350 & 0xFF;
    m[11] = 1929 & 0xFF;
    m[12] = 7;
    m[13] = 18;
    QPOSLIB_DBL_dbl2qbp(m.data() + 14, -2.7939677238e-9);
    QPOSLIB_DBL_dbl2qbp(m.data() + 17, -7.105427358e-15);
    const double alpha[4] = {1.1176e-08, 7.4506e-09, -5.9605e-08, -5.9605e-08};
    const double beta[4] = {90112.0, 0.0, -196610.0, -65536.0};
    for (int k = 0; k < 4; ++k) {
        QPOSLIB_DBL_dbl2qbp(m.data() + 20 + 3 * k, alpha[k]);
        QPOSLIB_DBL_dbl2qbp(m.data() + 32 + 3 * k, beta[k]);
    }
    EXPECT_EQ(deliver(m), 0);
    const SDB_UTC* u = SDB_GetUtcPtr();
    const SDB_IONO* io = SDB_GetIonoPtr();
    EXPECT_EQ(u->rx_week, 2350);
    EXPECT_EQ(u->rx_tow_s, 345600);
    EXPECT_EQ(u->source, SDB_UTC_SOURCE_ASSIST);
    EXPECT_EQ(u->dt_ls, 18);
    EXPECT_EQ(u->tot, 147u * 4096u);
    EXPECT_EQ(u->wn_lsf, 1929 & 0xFF);
    // A mantissa of 31 bits gives a relative error below 2^-30, about 9.3e-10, so a relative
    // tolerance of 1e-9 just admits the rounding. For the zero beta value the tolerance is zero
    // and the match must be exact.
    EXPECT_NEAR(u->a0, -2.7939677238e-9, 2.8e-9 * 1e-9);
    EXPECT_NEAR(u->a1, -7.105427358e-15, 7.2e-15 * 1e-9);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(io->alpha[k], alpha[k], std::fabs(alpha[k]) * 1e-9);
        EXPECT_NEAR(io->beta[k], beta[k], std::fabs(beta[k]) * 1e-9);
    }
    auto all = drain();
    auto acks = of(all, QBPMSG_PROTO_AGPS_OUT);
    ASSERT_EQ(acks.size(), 1u);
    expect_native_ack(acks[0], 0x910B, 0);
    EXPECT_EQ(of(all, QBPMSG_SDB_UTC).size(), 1u);

    // Reference time only: nothing stored, frame id 126; no content: refused.
    Msg ref = m;
    ref[4] = 0x0001;
    // Differs from the stored 18, so a UTC model taken without its flag bit would be noticed.
    ref[13] = 19;
    EXPECT_EQ(deliver(ref), 0);
    EXPECT_EQ(SDB_GetUtcPtr()->dt_lsf, 18);
    all = drain();
    ASSERT_EQ(of(all, QBPMSG_PROTO_AGPS_OUT).size(), 1u);
    expect_native_ack(of(all, QBPMSG_PROTO_AGPS_OUT)[0], 126, 0);
    EXPECT_TRUE(of(all, QBPMSG_SDB_UTC).empty());
    // Bit 3 lies above the three content bits, so this message announces nothing.
    ref[4] = 0x0008;
    EXPECT_EQ(deliver(ref), -1);
    all = drain();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0][6], 0xFFFF);
}

TEST_F(AgAssist, ExtraConfigurationAcknowledgedNativeOrGeneric) {
    struct Case {
        uint16_t protocol;
        Msg expect;  // words 3 onwards
    };
    // With the native protocol the answer is a 0x0303; without it the same input is answered by a
    // generic command response, whose words have another order.
    const Case cases[] = {{0x0404, {AGPS_OUT_ACK, 4, 12, 0}}, {0x0000, {1, 12, 4, 0, 0}}};
    for (const Case& c : cases) {
        configure(c.protocol);
        // The first configuration sends the initialisation message, which must not be counted
        // among the answers.
        drain();
        Msg m = input(AGPS_IN_EXTRA_CFG, AGPS_W_EXTRA_CFG);
        m[8] = 6000;  // uncertainty out of range: the clock model is forced
        EXPECT_EQ(deliver(m), 0);
        auto all = drain();
        ASSERT_EQ(all.size(), 1u) << c.protocol;
        EXPECT_EQ(all[0][0], c.protocol ? QBPMSG_PROTO_AGPS_OUT : QBPMSG_DATA_CMD_RESPONSE);
        EXPECT_EQ(Msg(all[0].begin() + 3, all[0].begin() + 3 + (long)c.expect.size()), c.expect);
        EXPECT_EQ(g_ag_extraConfReceived, 1);
    }
    // Forget-time with assisted mode: stop, then start in assisted mode.
    configure(0x0404);
    drain();
    Msg m = input(AGPS_IN_EXTRA_CFG, AGPS_W_EXTRA_CFG);
    m[4] = 0x0100;
    m[5] = 0x0004;
    EXPECT_EQ(deliver(m), 0);
    auto cmds = of(drain(), QBPMSG_GC_COMMAND);
    // Other commands may come before, so the last two are checked: 1 and then 12. The order
    // matters, since a stop sent after the start would end the assisted search.
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2][3], 1);
    EXPECT_EQ(cmds.back()[3], 12);
    EXPECT_EQ(CF_AL_data.acq_mode, 1);
    EXPECT_EQ(CF_AL_data.aiding_flags, 1);
}

TEST_F(AgAssist, ProtocolSwitchWaitsForTheStorageAnswer) {
    configure(0x0404);
    drain();
    Msg sw = input(AGPS_IN_SWITCH, AGPS_W_REQUEST);
    // The low digit is the mode and the high digit the speed code. Word 6 holds a variant and word
    // 7 the port index.
    sw[4] = 0x01;  // mode 1 (NMEA), speed code 0
    sw[6] = 1;
    sw[7] = 0;
    // The result 0 means that the request was accepted. At this point the storage request is the
    // sole message; the acknowledgement has to wait until the storage has answered.
    EXPECT_EQ(deliver(sw), 0);
    auto all = drain();
    ASSERT_EQ(all.size(), 1u);
    const Msg& w = all[0];
    EXPECT_EQ(w[0], QBPMSG_DATA_CFG);
    EXPECT_EQ(w.size(), 42u);
    EXPECT_EQ(w[3], 0);
    EXPECT_EQ(w[4], 0x3301);
    EXPECT_EQ(w[5], 1);
    EXPECT_EQ(w[6], 0x0000);
    EXPECT_EQ(qbp_get32(w.data(), 10), 115200u);
    EXPECT_EQ(w[1] >> QBP_FLAG_TAG_SHIFT, kHost);

    // Storage acknowledgement: positive acknowledgement and the switch completion.
    uint16_t resp[6];
    QBP_InitQbpMsg(resp, 6, QBPMSG_DATA_CFG_RESPONSE, QBP_PORT_SAPP);
    // The host port number in the answer links it to the pending request.
    resp[1] = (uint16_t)(resp[1] | (kHost << QBP_FLAG_TAG_SHIFT));
    EXT_AG_interface.AG_process_app_data(resp);
    all = drain();
    auto acks = of(all, QBPMSG_PROTO_AGPS_OUT);
    ASSERT_EQ(acks.size(), 1u);
    expect_native_ack(acks[0], 20, 0);
    auto cfg = of(all, QBPMSG_DATA_CFG);
    ASSERT_EQ(cfg.size(), 1u);
    // The acknowledgement goes out together with a second configuration message, which completes
    // the switch. Both depend on the pending request, so repeating the storage answer below must
    // send nothing.
    EXPECT_EQ(cfg[0][4], 0x8000);
    EXPECT_EQ(cfg[0][5], 1);
    EXT_AG_interface.AG_process_app_data(resp);  // nothing pending any more
    EXPECT_TRUE(drain().empty());

    // A storage error answers negatively with its sender port.
    EXPECT_EQ(deliver(sw), 0);
    drain();
    uint16_t err[6];
    QBP_InitQbpMsg(err, 6, QBPMSG_ERROR, QBP_PORT_SAPP);
    err[1] = (uint16_t)(err[1] | (kHost << QBP_FLAG_TAG_SHIFT));
    err[3] = 0x33;
    err[4] = 5;
    EXT_AG_interface.AG_responseError(err);
    all = drain();
    ASSERT_EQ(all.size(), 1u);
    // The error path reports the sender port, the failed section (0x33) and the error code from
    // the error message instead of the native frame and status.
    EXPECT_EQ(all[0][4], QBP_PORT_SAPP);
    EXPECT_EQ(all[0][5], 0x33);
    EXPECT_EQ(all[0][6], 5);

    // Refused follow-ups store nothing and are never acknowledged: speed
    // codes beyond the table, an unknown mode, a port beyond the hosted ones;
    // mode 0 on a port already in the assistance protocol only reports.
    struct Refused {
        uint16_t setting, variant, port;
        bool init;
    };
    // 0xC1 and 0xB1 ask for the speed codes 12 and 11 and 0x07 for mode 7. The fourth row has a
    // valid setting but port index 5.
    const Refused refused[] = {{0xC1, 1, 0, false}, {0xB1, 1, 0, false}, {0x07, 1, 0, false},
                               {0x01, 1, 5, false}, {0x44, 2, 0, true}, {0x34, 2, 0, false}};
    for (const Refused& r : refused) {
        Msg s = sw;
        s[4] = r.setting;
        s[6] = r.variant;
        s[7] = r.port;
        // These messages are well formed, so the result is 0 although nothing is stored; the
        // refusal shows in the silence on the bus and in the missing pending request.
        EXPECT_EQ(deliver(s), 0);
        all = drain();
        if (r.init) {
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0][3], AGPS_OUT_GPS_INIT);
        } else {
            EXPECT_TRUE(all.empty()) << std::hex << r.setting;
        }
        EXPECT_EQ(AG_get_request(kHost), nullptr);
    }
}

TEST_F(AgAssist, SubframesOfARealEphemerisReachTheDatabaseAndAreAcknowledged) {
    configure(0x0404);
    drain();
    auto ephs = vr_gnss::HealthyEphemerides(vrtest::shared_dir() + "/data/gnss/brdc1820.10n", 345600.0);
    ASSERT_FALSE(ephs.empty());
    vr_gnss::NavEphParams p = vr_gnss::ParamsFromRinex(ephs[0]);
    // The subframes carry ten bits of the week. A known time in the same era lets the database
    // find the full week, here 30 s after the first subframe began.
    vr_gnss::SetKnownTime((uint16_t)(p.week10 + 1024), 345630000, 5000);  // July 2010
    for (int sf = 1; sf <= 3; ++sf) {
        uint32_t w[10];
        // Subframes follow each other at 6 s, so the three start at 345600, 345606 and 345612 s,
        // and the time count in each must fit its place.
        vr_gnss::EncodeSubframeWords(p, sf, vr_gnss::TowCountForStart(345600 + 6 * (sf - 1)), w);
        Msg m = input(AGPS_IN_SUBFRAME, AGPS_W_SUBFRAME);
        for (int k = 0; k < 10; ++k)
            qbp_put32(m.data(), 4 + 2 * (size_t)k, w[k]);
        m[24] = (uint16_t)(p.prn | 0x40);  // source: assistance
        // Bit 7 asks for an acknowledgement and is set with the third subframe alone, so exactly
        // one answer, for frame 9, is expected for the three messages.
        m[25] = (uint16_t)((sf == 3 ? 0x80 : 0) | 9);
        EXPECT_EQ(deliver(m), 0) << sf;
    }
    EXPECT_EQ(SDB_QueryEphe((uint16_t)p.prn), 0);
    auto acks = of(drain(), QBPMSG_PROTO_AGPS_OUT);
    ASSERT_EQ(acks.size(), 1u);
    expect_native_ack(acks[0], 9, 0);

    // A PRN outside 1-32 in bits 0-5 is refused without a database call.
    Msg bad = input(AGPS_IN_SUBFRAME, AGPS_W_SUBFRAME);
    // 40 still fits into the six bits of the PRN field, so the field width does not catch it and a
    // range check has to.
    bad[24] = 40;
    bad[25] = 0x80 | 3;
    EXPECT_EQ(deliver(bad), -1);
    acks = of(drain(), QBPMSG_PROTO_AGPS_OUT);
    ASSERT_EQ(acks.size(), 1u);
    expect_native_ack(acks[0], 3, 0xFFFF);
}

TEST_F(AgAssist, ShortMessagesAndUnknownSubIdsAreRefused) {
    configure(0x0404);
    drain();
    const uint16_t subs[] = {AGPS_IN_SUBFRAME, AGPS_IN_UTC_IONO, AGPS_IN_TIME, AGPS_IN_LOCATION,
                             AGPS_IN_FW_VERSION, AGPS_IN_SWITCH, AGPS_IN_EXTRA_CFG, 0x77};
    for (uint16_t s : subs) {
        Msg m = input(s, 5);
        // Announces every content bit, so the refusal must come from the length of five words and
        // not from a lack of content.
        m[4] = 0xFFFF;
        EXPECT_EQ(deliver(m), -1) << s;
    }
    drain();
    // An acknowledgement for a host port beyond the hosted ones is dropped.
    Msg m = input(AGPS_IN_LOC_REQUEST, AGPS_W_LOC_REQUEST);
    // Keeps the bus port bits and replaces the host port number by 6. The input itself is
    // accepted; only its answer has no port to go to.
    m[1] = (uint16_t)((m[1] & 0x1F) | (6 << QBP_FLAG_TAG_SHIFT));
    EXPECT_EQ(deliver(m), 0);
    EXPECT_TRUE(drain().empty());
}

TEST_F(AgAssist, VersionRequestIsAnsweredFromTheVersionSection) {
    Msg req = input(AGPS_IN_FW_VERSION, AGPS_W_REQUEST);
    req[4] = 0x23;
    // Output disabled: the read asks for the section echo (0x1100) and the
    // request stays pending.
    EXPECT_EQ(deliver(req), 0);
    auto rd = of(drain(), QBPMSG_DATA_CFG);
    ASSERT_EQ(rd.size(), 1u);
    EXPECT_EQ(rd[0].size(), 8u);
    EXPECT_EQ(rd[0][3], 9);
    EXPECT_EQ(rd[0][4], 0x1100);
    Msg ver(64, 0);
    QBP_InitQbpMsg(ver.data(), 64, QBPMSG_CFG_VERSION, QBP_PORT_SAPP);
    for (int k = 3; k < 64; ++k)
        ver[k] = (uint16_t)(0x100 * k + 1);
    // The output is still disabled, so the version must not be sent, and the request has to
    // survive until the port is configured.
    EXT_AG_interface.AG_responseVersion(ver.data());
    EXPECT_TRUE(drain().empty());
    configure(0x0404);
    drain();
    EXT_AG_interface.AG_responseVersion(ver.data());
    auto all = drain();
    ASSERT_EQ(all.size(), 1u);
    const Msg& v = all[0];
    ASSERT_EQ(v.size(), 48u);
    // The number from the request returns in the high byte, above the kind 192 of the answer.
    EXPECT_EQ(v[3], (0x23 << 8) | 192);
    // Source words of the first twelve values in the order of the answer; -1 marks a word that is
    // sent as zero. The 32 words from word 8 follow unchanged.
    const int from[] = {60, 61, 41, -1, 40, 51, 53, 54, 55, 46, 44, 45};
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(v[4 + k], from[k] < 0 ? 0 : ver[from[k]]) << k;
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(v[16 + k], ver[8 + k]);
    EXT_AG_interface.AG_responseVersion(ver.data());  // answered once
    EXPECT_TRUE(drain().empty());
}

TEST_F(AgAssist, DatabaseRequestQueriesAndReportsTheStatusBlock) {
    configure(0x0404);
    drain();
    g_sdb_status.alm_week_low = 0x1234;
    g_sdb_status.eph_week_high = 2400;
    g_sdb_status.toe_newest = 450;
    for (int p = 1; p <= 32; ++p)
        g_sdb_status.iod[p - 1] = (p % 3 == 0) ? 0xFFFF : (uint16_t)(0x500 + p);
    g_sdb_status.eph_query_mask = 0;
    g_sdb_status.alm_query_mask = 0;
    Msg m = input(AGPS_IN_SDB, AGPS_W_REQUEST);
    EXPECT_EQ(deliver(m), 0);
    EXPECT_EQ(g_sdb_status.eph_query_mask, 0xFFFFFFFFu);
    EXPECT_EQ(g_sdb_status.alm_query_mask, 0xFFFFFFFFu);
    auto all = of(drain(), QBPMSG_PROTO_AGPS_OUT);
    ASSERT_EQ(all.size(), 1u);
    const Msg& s = all[0];
    ASSERT_EQ(s.size(), 26u);
    EXPECT_EQ(s[3], 193);
    // The week is sent in ten bits: 2400 - 2048 = 352.
    EXPECT_EQ(s[4], 2400 & 0x3FF);
    EXPECT_EQ(s[5], 2);
    EXPECT_EQ(s[6], 2);
    EXPECT_EQ(s[7], 0x34);
    uint32_t mask = 0;
    for (int p = 1; p <= 32; ++p)
        if (p % 3 != 0)
            mask |= 1u << (p - 1);
    EXPECT_EQ(qbp_get32(s.data(), 8), mask);
    // The report keeps the low byte of the issue number and packs two satellites into a word, the
    // lower PRN in the high byte. PRN 3 has no ephemeris and therefore shows 0xFF in the next
    // word.
    EXPECT_EQ(s[10], 0x0102);   // PRNs 1 and 2
    EXPECT_EQ(s[11], 0xFF04);   // PRNs 3 and 4
}

TEST_F(AgAssist, MeasurementAndLocationReportOfAFix) {
    configure(0x0404);
    drain();
    Msg fix(90, 0);
    QBP_InitQbpMsg(fix.data(), 90, QBPMSG_DATA_NAVIGATION, QBP_PORT_NAV);
    qbp_put32(fix.data(), 6, 345678900);
    QPOSLIB_DBL_dbl2qbp(fix.data() + 20, 0.5);
    QPOSLIB_DBL_dbl2qbp(fix.data() + 23, -0.25);
    // Beyond the 16-bit altitude of the report, which must stop at 32767 instead of turning
    // negative.
    QPOSLIB_DBL_dbl2qbp(fix.data() + 26, 40000.7);
    // The report cuts this to the whole number 12 without rounding.
    QPOSLIB_DBL_dbl2qbp(fix.data() + 47, 12.9);
    QPOSLIB_DBL_dbl2qbp(fix.data() + 50, 1.0);
    QPOSLIB_DBL_dbl2qbp(fix.data() + 62, 30.0);
    QPOSLIB_DBL_dbl2qbp(fix.data() + 68, 5.0);
    qbp_put32(fix.data(), 80, 0x11);
    // The high byte is the fix type, 3 here, and appears in word 6 of the report.
    fix[86] = 0x0301;
    EXT_AG_interface.AG_sendMeasurementLocation(fix.data());
    EXPECT_EQ(g_ag_first_fix, 1);
    auto all = drain();
    ASSERT_EQ(all.size(), 1u);
    const Msg& r = all[0];
    ASSERT_EQ(r.size(), 30u);
    EXPECT_EQ(r[3], 128);
    EXPECT_EQ(qbp_get32(r.data(), 4), 345678900u);
    EXPECT_EQ(r[6], 3);
    EXPECT_EQ(r[7], 57);          // 1 rad in whole degrees
    EXPECT_EQ(r[8], 12);
    EXPECT_EQ(r[9], 0xFFFF);
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(r.data() + 10), 0.5 * 180.0 / M_PI, 1e-7);
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(r.data() + 13), -0.25 * 180.0 / M_PI, 1e-7);
    EXPECT_EQ(r[16], 32767);      // altitude limited
    EXPECT_EQ(r[17], 100);
    EXPECT_EQ(qbp_get32(r.data(), 18), 10u);
    EXPECT_EQ(qbp_get32(r.data(), 20), 10u);
    EXPECT_EQ(r[23], 100);

    // After an extra configuration: a 2D fix without its report bit and a
    // quality above its limit are not reported.
    Msg cfg = input(AGPS_IN_EXTRA_CFG, AGPS_W_EXTRA_CFG);
    // The high byte sets a quality limit of 20. The low byte holds the report bits and is zero, so
    // 2D fixes are left out.
    cfg[6] = (20 << 8) | 0;
    deliver(cfg);
    drain();
    EXT_AG_interface.AG_sendMeasurementLocation(fix.data());   // 30 above 20
    EXPECT_TRUE(drain().empty());
    // Exactly at the limit the fix is still reported; the comparison refuses only larger values.
    QPOSLIB_DBL_dbl2qbp(fix.data() + 62, 20.0);
    EXT_AG_interface.AG_sendMeasurementLocation(fix.data());
    EXPECT_EQ(drain().size(), 1u);
    // The quality is now acceptable, so the type 2 alone suppresses the report.
    fix[86] = 0x0201;
    EXT_AG_interface.AG_sendMeasurementLocation(fix.data());
    EXPECT_TRUE(drain().empty());
}

// Location reports of fixes that come faster than the receiver reads each
// reach it with their own fix time, in order.
TEST_F(AgAssist, ReportsOfFixesSentBeforeTheReceiverReadsStayDistinct) {
    configure(0x0404);
    drain();
    Msg fix(90, 0);
    QBP_InitQbpMsg(fix.data(), 90, QBPMSG_DATA_NAVIGATION, QBP_PORT_NAV);
    qbp_put32(fix.data(), 80, 0x11);
    fix[86] = 0x0301;
    // The port is not read between the calls. A report built in one shared buffer and passed on by
    // reference would show 3000 three times.
    for (uint32_t t = 1000; t <= 3000; t += 1000) {
        qbp_put32(fix.data(), 6, t);
        EXT_AG_interface.AG_sendMeasurementLocation(fix.data());
    }
    std::vector<uint32_t> times;
    for (const Msg& r : of(drain(), QBPMSG_PROTO_AGPS_OUT))
        if (r[3] == AGPS_OUT_MEAS_LOCATION)
            times.push_back(qbp_get32(r.data(), 4));
    EXPECT_EQ(times, (std::vector<uint32_t>{1000, 2000, 3000}));
}

TEST_F(AgAssist, UtcAndIonosphereBeyondTheirBroadcastFieldsAreRefusedAndSetNothing) {
    configure(0x0404);
    drain();
    Msg m = input(AGPS_IN_UTC_IONO, AGPS_W_UTC_IONO);
    m[4] = 0x0007;
    m[5] = 2350;
    qbp_put32(m.data(), 6, 345600);
    m[8] = 147;
    m[9] = 18;
    m[12] = 7;
    m[13] = 18;
    // The ends of the fields' ranges are taken.
    QPOSLIB_DBL_dbl2qbp(m.data() + 14, -2.0);
    QPOSLIB_DBL_dbl2qbp(m.data() + 17, -std::ldexp(1.0, -27));
    QPOSLIB_DBL_dbl2qbp(m.data() + 20, -std::ldexp(1.0, -23));
    QPOSLIB_DBL_dbl2qbp(m.data() + 41, -std::ldexp(1.0, 23));
    EXPECT_EQ(deliver(m), 0);
    const SDB_UTC* u = SDB_GetUtcPtr();
    const SDB_IONO* io = SDB_GetIonoPtr();
    EXPECT_EQ(u->a0, -2.0);
    EXPECT_EQ(u->a1, -std::ldexp(1.0, -27));
    EXPECT_EQ(io->alpha[0], -std::ldexp(1.0, -23));
    EXPECT_EQ(io->beta[3], -std::ldexp(1.0, 23));
    drain();

    // Three-word doubles: mantissa low, high, then exponent (value =
    // mantissa * 2^(exponent - 31)).
    struct Bad {
        uint16_t at, w0, w1, w2;
    };
    // The first row reads 0x50000000 * 2^(2 - 31) = 2.5. The exponent is signed, so 0xFFE7 is -25
    // and 0x40000000 * 2^(-25 - 31) gives 2^-26. The exponent 0x7FFF marks an infinity whose sign
    // is taken from the mantissa.
    const Bad bad[] = {
        {14, 0x0000, 0x5000, 2},        // A0 2.5 s
        {14, 0x0000, 0x4000, 1001},     // A0 2^1000 s
        {14, 0x0000, 0x4000, 0x7FFF},   // A0 infinite
        {17, 0x0000, 0x4000, 0xFFE7},   // A1 2^-26
        {17, 0x0000, 0xC000, 0x7FFF},   // A1 minus infinity
        {20, 0x0000, 0x4000, 0xFFEB},   // alpha0 2^-22 s
        {29, 0x0000, 0xC000, 0x7FFF},   // alpha3 minus infinity
        {32, 0x0000, 0x4000, 20},       // beta0 2^19 s
        {41, 0x0000, 0x4000, 0x7FFF},   // beta3 infinite
    };
    // A new receive week; as long as the records still show 2350, none of the refused messages has
    // been stored, not even in part.
    m[5] = 2360;
    for (const Bad& b : bad) {
        Msg x = m;
        // Announces just the model that holds the bad value, UTC for words below 20 and the
        // ionosphere from word 20, so that model's own check has to refuse it.
        x[4] = b.at >= 20 ? 0x0005 : 0x0003;
        x[b.at] = b.w0;
        x[b.at + 1] = b.w1;
        x[b.at + 2] = b.w2;
        EXPECT_EQ(deliver(x), -1) << b.at << " " << b.w2;
        EXPECT_EQ(u->a0, -2.0);
        EXPECT_EQ(u->rx_week, 2350);
        EXPECT_EQ(io->rx_week, 2350);
        EXPECT_EQ(io->alpha[0], -std::ldexp(1.0, -23));
        auto all = drain();
        ASSERT_EQ(all.size(), 1u);
        expect_native_ack(all[0], 11, 0xFFFF);
    }
    // Without the UTC flag the A0 and A1 words are not looked at.
    Msg iono = m;
    iono[4] = 0x0005;
    // Makes A0 infinite, as in the third row above. The message is still taken, because the UTC
    // bit is missing: the receive week moves on while A0 keeps its old value.
    iono[15] = 0x4000;
    iono[16] = 0x7FFF;
    EXPECT_EQ(deliver(iono), 0);
    EXPECT_EQ(u->rx_week, 2360);
    EXPECT_EQ(u->a0, -2.0);
}

// The UTC model's leap seconds, event day and weeks as a broadcast page
// could give them, near the leap count the engine knows (its default of 18,
// or a broadcast page's): a refused model sets nothing and is answered with
// code 0xFFFF for frame 11; a taken one is stored and published.
TEST_F(AgAssist, UtcModelWithImplausibleLeapSecondsOrDatesIsRefused) {
    configure(0x0404);
    drain();
    struct Row {
        const char* what;
        int16_t dtls, dtlsf;
        uint16_t dn, tot, wnt, wnlsf;
        int16_t brdcLeap;  // the broadcast page's count (0: none, default 18)
        bool taken;
    };
    const uint16_t wnt = 2350 & 0xFF, lsf = 1929 & 0xFF;
    // The count may differ from the known one by at most 6, which gives 12 to 24 around 18 and up
    // to 19 around a broadcast 13. The count after the event may differ from the present one by at
    // most 1. The time 148 * 4096 = 606208 s lies beyond the week of 604800 s.
    const Row rows[] = {
        {"now", 18, 18, 7, 147, wnt, lsf, 0, true},
        {"100 and 100", 100, 100, 7, 147, wnt, lsf, 0, false},
        {"2005: 13", 13, 13, 7, 147, wnt, lsf, 0, true},
        {"2010: 15", 15, 15, 7, 147, wnt, lsf, 0, true},
        {"event announced 16 to 17", 16, 17, 1, 0, wnt, lsf, 0, true},
        {"negative event 18 to 17", 18, 17, 4, 0, wnt, lsf, 0, true},
        {"low end 12", 12, 12, 7, 147, wnt, lsf, 0, true},
        {"below 11", 11, 11, 7, 147, wnt, lsf, 0, false},
        {"high end 24", 24, 25, 7, 147, wnt, lsf, 0, true},
        {"above 25", 25, 25, 7, 147, wnt, lsf, 0, false},
        {"negative -18", -18, -18, 7, 147, wnt, lsf, 0, false},
        {"event of 2 s", 18, 20, 7, 147, wnt, lsf, 0, false},
        {"event of -2 s", 18, 16, 7, 147, wnt, lsf, 0, false},
        {"day 0", 18, 18, 0, 147, wnt, lsf, 0, false},
        {"day 8", 18, 18, 8, 147, wnt, lsf, 0, false},
        {"day 1", 18, 18, 1, 147, wnt, lsf, 0, true},
        {"tot 148 beyond the week", 18, 18, 7, 148, wnt, lsf, 0, false},
        {"WNt 256", 18, 18, 7, 147, 256, lsf, 0, false},
        {"WNlsf 256", 18, 18, 7, 147, wnt, 256, 0, false},
        {"WNlsf 255", 18, 18, 7, 147, wnt, 255, 0, true},
        {"broadcast 13, given 13", 13, 13, 7, 147, wnt, lsf, 13, true},
        {"broadcast 13, given 19", 19, 19, 7, 147, wnt, lsf, 13, true},
        {"broadcast 13, given 20", 20, 20, 7, 147, wnt, lsf, 13, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SDB_UTC* u = SDB_GetUtcPtr();
        // A broadcast page makes its own count the reference for the check; with the defaults it
        // is 18. The record is set up again for each row, because an accepted row overwrites it.
        u->source = r.brdcLeap ? SDB_UTC_SOURCE_BRDC : SDB_UTC_SOURCE_DEFAULTS;
        u->dt_ls = r.brdcLeap ? r.brdcLeap : 18;
        u->dt_lsf = u->dt_ls;
        u->dn = 7;
        // No row sends week 1, so a change of this field shows that the model was stored.
        u->rx_week = 1;
        const SDB_UTC before = *u;
        Msg m = input(AGPS_IN_UTC_IONO, AGPS_W_UTC_IONO);
        m[4] = 0x0003;
        m[5] = 2350;
        qbp_put32(m.data(), 6, 345600);
        m[8] = r.tot;
        m[9] = (uint16_t)r.dtls;
        // Negative counts such as -18 travel as two's complement words and must be read back as
        // signed numbers.
        m[10] = r.wnt;
        m[11] = r.wnlsf;
        m[12] = r.dn;
        m[13] = (uint16_t)r.dtlsf;
        const int16_t res = deliver(m);
        auto all = drain();
        auto acks = of(all, QBPMSG_PROTO_AGPS_OUT);
        // Taken or refused, a model gets exactly one acknowledgement. Without this check the
        // status tests below would read a message that may not exist.
        ASSERT_EQ(acks.size(), 1u);
        if (r.taken) {
            EXPECT_EQ(res, 0);
            EXPECT_EQ(u->dt_ls, r.dtls);
            EXPECT_EQ(u->dt_lsf, r.dtlsf);
            EXPECT_EQ(u->dn, r.dn);
            EXPECT_EQ(u->rx_week, 2350);
            EXPECT_EQ(u->source, SDB_UTC_SOURCE_ASSIST);
            expect_native_ack(acks[0], 11, 0);
            EXPECT_EQ(of(all, QBPMSG_SDB_UTC).size(), 1u);
        } else {
            EXPECT_EQ(res, -1);
            EXPECT_EQ(u->dt_ls, before.dt_ls);
            EXPECT_EQ(u->dt_lsf, before.dt_lsf);
            EXPECT_EQ(u->dn, before.dn);
            EXPECT_EQ(u->tot, before.tot);
            EXPECT_EQ(u->rx_week, before.rx_week);
            EXPECT_EQ(u->source, before.source);
            expect_native_ack(acks[0], 11, 0xFFFF);
            EXPECT_TRUE(of(all, QBPMSG_SDB_UTC).empty());
        }
    }
}
