// Host frames through the real assistance frame package into the feature
// and its answers back out as frames: a measurement request sets the time
// (10-bit week in the current cycle, as the calendar gives it), an extra
// configuration is acknowledged, a refused time is answered negatively.
#include <sstream>

#include "../../frame/tests/assist_fixture.h"
#include "ag_data.h"
#include "nav_config.h"
#include "rm_gc.h"
#include "ud_tm.h"
#include "ud_up.h"

using namespace atest;

namespace {

Bytes bits(std::initializer_list<std::pair<uint32_t, int>> fields) {
    uint8_t buf[64] = {0};
    AGPS_BITS b;
    AGPS_init(&b, buf, sizeof buf);
    for (auto& f : fields)
        AGPS_putData(&b, f.first, f.second);
    return Bytes(buf, buf + (b.pos + 7) / 8);
}

class AgFrames : public Assist {
protected:
    uint16_t cfgOut[14] = {};
    void SetUp() override {
        Assist::SetUp();
        CF_AL_init();
        UD_TM_Init();
        UD_UP_init();
        RM_GC_Init();
        AGPS_activate();   // the real entry table in place of the recorders
        EXT_AG_interface.AG_clearExtraConf();
        EXT_AG_interface.AG_AQ_init(0);
        set_protocol(0x0404);
        QBP_InitQbpMsg(cfgOut, 14, QBPMSG_CFG_OUTPUT, QBP_PORT_SAPP);
        cfgOut[6] = 0x0404;
        EXT_AG_interface.AG_configOutput(cfgOut);
        assist_host_pump(&h);
        written();
    }
    void TearDown() override {
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        Assist::TearDown();
    }
};

}  // namespace

TEST_F(AgFrames, MeasurementRequestSetsTheCalendarTime) {
    // 2026-12-17 15:30:00 UTC, from python3's datetime and the leap seconds.
    std::string out;
    ASSERT_EQ(vrtest::run("python3 -c \"\nimport datetime\n"
                          "t=datetime.datetime(2026,12,17,15,30,0)\ntai=0\n"
                          "for l in open('/usr/share/zoneinfo/leap-seconds.list'):\n"
                          "  if l.startswith('#') or not l.strip(): continue\n"
                          "  s,n=l.split()[:2]\n"
                          "  if datetime.datetime(1900,1,1)+datetime.timedelta(seconds=int(s))<=t: tai=int(n)\n"
                          "g=t-datetime.datetime(1980,1,6)+datetime.timedelta(seconds=tai-19)\n"
                          "s=g.days*86400+g.seconds\nprint(s//604800, s%604800*1000)\n\"",
                          &out),
              0);
    unsigned week = 0, tow = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%u %u", &week, &tow), 2) << out;
    ASSERT_EQ(tow % 80, 0u);
    Bytes p = bits({{1, 2}, {1, 3}, {0, 3}, {week & 0x3FF, 10}, {tow / 80, 23}, {10, 16}, {0, 7}});
    EXPECT_EQ(feed(frame("#!GSMA", 4, p)), std::vector<int>{0});
    EXPECT_EQ(UD_TM_data.current.week, week);
    EXPECT_EQ(UD_TM_data.current.tow_ms, tow);
    EXPECT_EQ(UD_TM_data.current.uncertainty, 100000u);   // 1 ms in 10 ns
    // The time itself is not answered; the request for a location is.
    assist_host_pump(&h);
    EXPECT_EQ(hex(written()), hex(frame("#!GSMA", 0, {4, 0})));
}

TEST_F(AgFrames, ExtraConfigurationIsAcknowledgedAsAFrame) {
    Bytes p = bits({{0, 1}, {0, 3}, {0, 7}, {0, 3}, {0, 2}, {0, 16}, {0, 16}, {6000, 16}});
    EXPECT_EQ(feed(frame("#!GSMA", 12, p)), std::vector<int>{0});
    assist_host_pump(&h);
    EXPECT_EQ(hex(written()), hex(frame("#!GSMA", 0, {12, 0})));
    EXPECT_EQ(g_ag_extraConfReceived, 1);
}

TEST_F(AgFrames, TimeOfWeekBeyondTheWeekIsRefused) {
    // Time of week 604800.08 s: the message carries no valid time of week
    // and the feature answers the control frame id 4 with code -2.
    Bytes p = bits({{1, 2}, {1, 3}, {0, 3}, {300, 10}, {7560001, 23}, {10, 16}, {0, 7}});
    EXPECT_EQ(feed(frame("#!GSMA", 4, p)), std::vector<int>{0});
    assist_host_pump(&h);
    EXPECT_EQ(UD_TM_data.current.tow_ms, UD_TM_TOW_UNKNOWN);
    Bytes nack = frame("#!GSMA", 0, {4, 0xFE}), ack = frame("#!GSMA", 0, {4, 0});
    nack.insert(nack.end(), ack.begin(), ack.end());
    EXPECT_EQ(hex(written()), hex(nack));
}
