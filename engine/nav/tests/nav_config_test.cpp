// Configuration receivers: scripted section echoes fill every configuration
// record (each field checked against the echo's byte layout), wrong ids are
// reported and still copied, unusable datums and bad PRNs from storage are
// refused; the start-up ordering's requests after the storage notices and
// the item chain one satellite at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "aiding_orders.h"
#include "krn_trace.h"
#include "nav_config.h"
#include "nav_core_calls.h"
#include "nav_task.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rm_core.h"
#include "sdb_restore.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

typedef std::vector<uint16_t> Msg;
typedef std::vector<std::string> Calls;

const uint16_t kRecPort = 20;
vrtest::BusRecorder g_rec;

void record(std::initializer_list<uint16_t> ids) { vrtest::bus_record(&g_rec, kRecPort, ids); }

std::vector<Msg> drain() { return vrtest::bus_drain(kRecPort); }

// An echo of `bytes` bytes in all (header included) with section `section`.
Msg echo(uint16_t id, uint16_t section, uint32_t bytes) {
    // An odd byte count is rounded up to whole words. For 30 bytes this gives 15 words, and m[2]
    // becomes 12 because the length word leaves out the three words before the section.
    Msg m((bytes + 1) / 2, 0);
    m[0] = id;
    m[1] = QBP_PORT_SAPP;
    m[2] = (uint16_t)(m.size() - 3);
    m[3] = section;
    return m;
}
// The byte offset counts from the start of the message and must be even: byte 12 is word 6.
void put16(Msg& m, uint32_t byte, uint16_t v) { m[byte / 2] = v; }
// A double takes three words on the bus, so one written at byte 20 covers bytes 20 to 25 and the
// next can start at 26. Overlapping offsets overwrite each other without notice.
void putd(Msg& m, uint32_t byte, double v) { QPOSLIB_DBL_dbl2qbp(&m[byte / 2], v); }
// Sends a value through the 48-bit bus format and back. Three words cannot hold every double
// exactly, so a value such as 1/297 has to be compared with what survives the trip, not with the
// literal.
double qd(double v) {
    uint16_t w[3];
    QPOSLIB_DBL_dbl2qbp(w, v);
    return QPOSLIB_DBL_qbp2dbl(w);
}

class NavConfig : public ::testing::Test {
protected:
    // The interface tables are cleared first, so that their handlers are null unless a test
    // installs its own. The call log is reset after NAV_init, so calls made during initialisation
    // do not show up in a test's expectations.
    void SetUp() override {
        QBP_InitQbpLibrary();
        memset(&EEOD_interface, 0, sizeof EEOD_interface);
        memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
        RM_EV_data = 0;
        NAV_init();
        nav_core_calls_reset();
        record({QBPMSG_DATA_CFG, QBPMSG_DEBUG_DATA, QBPMSG_ASSERT});
    }
    // The tables are global and outlive the fixture. Without this, handlers installed by one test
    // would still be called in the next.
    void TearDown() override {
        memset(&EEOD_interface, 0, sizeof EEOD_interface);
        memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
    }
    // Assertion reports sent since the last call: "line source".
    std::vector<std::string> asserts() {
        // Draining takes all recorded messages off the port, so configuration requests and debug
        // messages waiting there are lost as well. A test that needs them must call drain() itself
        // first.
        std::vector<std::string> out;
        for (const Msg& m : drain())
            if (m[0] == QBPMSG_ASSERT) {
                char name[64];
                qbp_copy_text(name, sizeof name, m.data(), 4, 64);
                out.push_back(std::to_string(m[3]) + " " + name);
            }
        return out;
    }
};

TEST_F(NavConfig, StartValues) {
    // Walking over the raw bytes also covers members that no expectation names, so a new field
    // with a start value other than zero will fail here.
    for (const uint8_t* p = (const uint8_t*)&CF_DY_data; p < (const uint8_t*)(&CF_DY_data + 1); ++p)
        ASSERT_EQ(*p, 0);
    EXPECT_EQ(CF_AN_data, 0);
    EXPECT_EQ(CF_CL_data, 0);
    EXPECT_EQ(CF_DA_data.index, 1);
    EXPECT_EQ(CF_DA_data.a, 0.0);
    EXPECT_EQ(CF_PP_data.update_timeout, 0);
    EXPECT_EQ(CF_IT_data.sleep_time, 0u);
    EXPECT_EQ(CF_CO_data.flags, 0);
    // The algorithm record does not start as zeros. These values hold until an algorithm or
    // version echo replaces them, and -1 in tracker_dc_caps stays until a version echo brings the
    // capabilities.
    EXPECT_EQ(CF_AL_data.lna_config, 1);
    EXPECT_EQ(CF_AL_data.channels, 12);
    EXPECT_EQ(CF_AL_data.tcxo_ppb, 500);
    EXPECT_EQ(CF_AL_data.tracker_dc_caps, -1);
}

TEST_F(NavConfig, EchoesFillEveryRecordFromTheirByteLayout) {
    // Dynamics, section 1: eight words from byte 12, the C/N0 floor at 28.
    Msg dy = echo(QBPMSG_CFG_DYNAMICS, 1, 30);
    // Word i lands at byte 12 + 2 * i, so -420 goes to byte 26 and 27 to byte 28, the last word of
    // the 30-byte echo. The negative altitude shows that the receiver reads the word as signed.
    const uint16_t dyv[] = {50, 100, 10, 5, 100, 10, 50000, (uint16_t)-420, 27};
    for (int i = 0; i < 9; ++i)
        put16(dy, 12 + 2 * i, dyv[i]);
    NAV_dispatch(dy.data());
    EXPECT_EQ(CF_DY_data.word0, 50);
    EXPECT_EQ(CF_DY_data.max_speed, 100);
    EXPECT_EQ(CF_DY_data.word2, 10);
    EXPECT_EQ(CF_DY_data.max_vspeed, 5);
    EXPECT_EQ(CF_DY_data.word4, 100);
    EXPECT_EQ(CF_DY_data.max_hacc, 10);
    EXPECT_EQ(CF_DY_data.max_alt, 50000);
    EXPECT_EQ(CF_DY_data.min_alt, -420);
    EXPECT_EQ(CF_DY_data.spare, 0);
    EXPECT_EQ(CF_DY_data.min_cn0, 27);

    // Algorithm, section 11: each field at its own byte, distinct values.
    Msg al = echo(QBPMSG_CFG_ALGORITHM, 11, 44);
    // Each word carries its own offset: byte 22 holds 0x100 + 22. A field read one word too early
    // would show 0x100 + 20, so the failing value names the byte it came from.
    for (uint32_t b = 12; b < 44; b += 2)
        put16(al, b, (uint16_t)(0x100 + b));
    // Overwrites the pattern at byte 26 with a negative number. This word goes to CF_AN_data and
    // not into the algorithm record, which is why it is checked apart from its neighbours below.
    put16(al, 26, (uint16_t)-35);   // antenna delay
    // Clears the port so that the count of one below covers only what the algorithm echo itself
    // sends.
    drain();
    NAV_dispatch(al.data());
    const CF_AL_DATA& a = CF_AL_data;
    EXPECT_EQ(a.nav_algorithm, 0x100 + 12);
    EXPECT_EQ(a.allow_2d, 0x100 + 14);
    EXPECT_EQ(a.alt_aiding, 0x100 + 16);
    EXPECT_EQ(a.timeout_2d_start, 0x100 + 18);
    EXPECT_EQ(a.timeout_2d_reacq, 0x100 + 20);
    EXPECT_EQ(a.min_soft_elev, 0x100 + 22);
    EXPECT_EQ(a.min_hard_elev, 0x100 + 24);
    EXPECT_EQ(CF_AN_data, -35);
    EXPECT_EQ(a.sdb_flags, 0x100 + 28);
    EXPECT_EQ(a.tracker_dc, 0x100 + 30);
    EXPECT_EQ(a.search_dc, 0x100 + 32);
    EXPECT_EQ(a.lna_config, 0x100 + 34);
    EXPECT_EQ(a.sbas_mode, 0x100 + 36);
    EXPECT_EQ(a.prefilter, 0x100 + 38);
    EXPECT_EQ(a.raim_mode, 0x100 + 40);
    EXPECT_EQ(a.post_filter, 0x100 + 42);
    EXPECT_EQ(a.aiding_flags, 0);
    EXPECT_EQ(a.acq_mode, 0);
    // ... and its debug message 0x0603 kind 9 goes out.
    std::vector<Msg> sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    // The bus copy must match al_debug_msg word for word, so the buffer has to be complete before
    // it is sent.
    EXPECT_EQ(sent[0], Msg(a.al_debug_msg, a.al_debug_msg + CF_AL_DEBUG_WORDS));
    EXPECT_EQ((Msg{sent[0][0], sent[0][1], sent[0][2], sent[0][3]}), (Msg{0x0603, 3, 13, 9}));

    // Version, section 9: capabilities only under bit 0 of byte 84.
    Msg ver = echo(QBPMSG_CFG_VERSION, 9, 118);
    put16(ver, 84, 0x0001);
    put16(ver, 92, (uint16_t)-250);
    put16(ver, 104, 7);
    put16(ver, 116, 16);
    // The receiver manager takes its sample clock (16368000 Hz) from the
    // same section.
    put16(ver, 96, 0x00F9);
    // With the word at byte 96 as the high half, this gives 0x00F9 * 65536 + 0xC180 = 16368000.
    put16(ver, 98, 0xC180);
    NAV_dispatch(ver.data());
    EXPECT_EQ(a.tcxo_ppb, -250);
    EXPECT_EQ(a.tracker_dc_caps, 7);
    EXPECT_EQ(a.channels, 16);
    // Bit 0 is now clear while bit 1 is set. The 9 at byte 104 must therefore be ignored and the
    // earlier 7 kept, whereas the channel count at byte 116 is taken without regard to the bit.
    put16(ver, 84, 0x0002);
    put16(ver, 104, 9);
    put16(ver, 116, 12);
    NAV_dispatch(ver.data());
    EXPECT_EQ(a.tracker_dc_caps, 7);
    EXPECT_EQ(a.channels, 12);

    // Datum, section 13.
    Msg da = echo(QBPMSG_CFG_DATUM, 13, 50);
    put16(da, 12, (uint16_t)-87);
    put16(da, 14, (uint16_t)-98);
    put16(da, 16, (uint16_t)-121);
    const double aInt = 6378388.0, fInt = 1.0 / 297.0;
    putd(da, 20, aInt);
    putd(da, 26, fInt);
    // Sixteen characters fill the name field completely, leaving no room for a terminator. That is
    // why the received name is compared below with an explicit length of 16.
    const char name[17] = "EUROPEAN 1950 AB";
    // Two characters share a word, the first in the high byte: 'E' and 'U' give 0x4555. The even
    // step assigns the whole word and the odd step ORs into it, so the loop has to run upwards.
    for (int i = 0; i < 16; ++i)
        da[(32 + i) / 2] = (uint16_t)((i & 1) ? (da[(32 + i) / 2] | (uint8_t)name[i])
                                              : ((uint8_t)name[i] << 8));
    put16(da, 48, 42);
    NAV_dispatch(da.data());
    // The expected e2 and b start from the flattening as the receiver sees it after the bus
    // format. For 1/297, e2 = 2f - f * f is about 0.0067227 and b is about 21476 m shorter than a.
    const double f = qd(fInt);
    EXPECT_EQ(CF_DA_data.a, qd(aInt));
    EXPECT_DOUBLE_EQ(CF_DA_data.e2, 2 * f - f * f);
    EXPECT_DOUBLE_EQ(CF_DA_data.b, (1 - f) * qd(aInt));
    EXPECT_EQ(CF_DA_data.dx, -87);
    EXPECT_EQ(CF_DA_data.dy, -98);
    EXPECT_EQ(CF_DA_data.dz, -121);
    EXPECT_EQ(CF_DA_data.index, 42);
    EXPECT_EQ(std::string(CF_DA_data.name, 16), std::string(name, 16));
    EXPECT_TRUE(CF_CO_data.flags & CF_CO_DATUM_RECEIVED);
    // A flattening of 0 is a sphere: e2 0, b = a.
    putd(da, 26, 0.0);
    NAV_dispatch(da.data());
    EXPECT_EQ(CF_DA_data.e2, 0.0);
    EXPECT_EQ(CF_DA_data.b, CF_DA_data.a);

    // Position pinning, section 17.
    Msg pp = echo(QBPMSG_CFG_POSPINNING, 17, 28);
    // 12.5 and 0.75 have short binary fractions and pass through the bus format unchanged, so they
    // can be compared directly without qd().
    putd(pp, 12, 12.5);
    putd(pp, 18, 0.75);
    put16(pp, 24, 600);
    put16(pp, 26, 30);
    NAV_dispatch(pp.data());
    EXPECT_EQ(CF_PP_data.pos_threshold, 12.5);
    EXPECT_EQ(CF_PP_data.vel_threshold, 0.75);
    EXPECT_EQ(CF_PP_data.update_timeout, 600);
    EXPECT_EQ(CF_PP_data.deep_mode_delay, 30);

    // Interval navigation, section 28: the sleep time high word first.
    Msg it = echo(QBPMSG_CFG_INTERVAL_TRACKING, 28, 24);
    put16(it, 12, 0x0003);
    put16(it, 16, 0x0001);
    // High word 1 and low word 0x86A0 give 65536 + 34464 = 100000. Swapped halves would give a far
    // larger number, so the value checks the word order too.
    put16(it, 18, 0x86A0);
    put16(it, 20, 45);
    put16(it, 22, 90);
    NAV_dispatch(it.data());
    EXPECT_EQ(CF_IT_data.control, 3);
    EXPECT_EQ(CF_IT_data.sleep_time, 100000u);
    EXPECT_EQ(CF_IT_data.fix_time, 45);
    EXPECT_EQ(CF_IT_data.wait_time, 90);

    // Real-time-clock calibration, section 29.
    Msg rc = echo(QBPMSG_CFG_RTC_CALIBRATION, 29, 16);
    put16(rc, 12, 1);
    put16(rc, 14, 3600);
    NAV_dispatch(rc.data());
    EXPECT_EQ(CF_RC_data.enable, 1);
    EXPECT_EQ(CF_RC_data.interval, 3600);
    // Covers the echoes since the last drain: each went to the receiver for its id, so none of
    // them may have reported a wrong one.
    EXPECT_TRUE(asserts().empty());
}

TEST_F(NavConfig, ControlCommandsSwitchTheFixOnAndOff) {
    // Command 11 sets the switch, 10 clears it and 12 leaves it as it was: after 11 it stays 1,
    // and on its own it stays 0. The last command that has an effect decides.
    struct { std::vector<uint16_t> commands; uint16_t want; } cases[] = {
        {{11}, 1}, {{11, 10}, 0}, {{11, 12}, 1}, {{12}, 0}, {{10, 11}, 1},
    };
    for (auto& c : cases) {
        // Puts the switch back to 0, since otherwise the result of one sequence would be the
        // starting point of the next.
        CF_CL_init();
        for (uint16_t cmd : c.commands) {
            Msg m = echo(QBPMSG_CFG_CONTROL, 10, 20);
            put16(m, 12, cmd);
            NAV_dispatch(m.data());
        }
        EXPECT_EQ(CF_CL_data, c.want) << c.commands.size();
    }
    // Another id changes nothing.
    CF_CL_init();
    Msg m = echo(QBPMSG_CFG_DYNAMICS, 1, 30);
    put16(m, 12, 11);
    // The receiver is called directly because NAV_dispatch would route this id elsewhere. The word
    // at byte 12 is the switch-on command 11, so only the id check can keep the value at 0.
    CF_CL_processConfigMessage(m.data());
    EXPECT_EQ(CF_CL_data, 0);
}

TEST_F(NavConfig, WrongIdsAreReportedAndCopiedAllTheSame) {
    // One message serves all three receivers, so it carries doubles where position pinning and the
    // datum expect them: at byte 12, and at bytes 20 and 26. The datum has to be a usable one, or
    // it would be refused for that reason instead.
    Msg m = echo(QBPMSG_CFG_OUTPUT, 1, 50);
    put16(m, 14, 77);
    putd(m, 12, 3.0);
    putd(m, 20, 6378137.0);
    putd(m, 26, 1 / 298.257223563);
    drain();
    // (The report is one buffer: read after each call.)
    CF_DY_processConfigMessage(m.data());
    // The number and the name both come from the report, so these strings have to change together
    // with the receivers' assertion calls.
    EXPECT_EQ(asserts(), (std::vector<std::string>{"30 DY_processConfigMessage"}));
    CF_PP_processConfigMessage(m.data());
    EXPECT_EQ(asserts(), (std::vector<std::string>{"30 PP_processConfigMessage"}));
    CF_DA_processConfigMessage(m.data());
    EXPECT_EQ(asserts(), (std::vector<std::string>{"32 DA_processConfigMessage"}));
    // max_speed sits at byte 14, inside the three words of the double stored at byte 12. The
    // expected value is therefore read back from the message.
    EXPECT_EQ(CF_DY_data.max_speed, m[7]);
    EXPECT_EQ(CF_PP_data.pos_threshold, QPOSLIB_DBL_qbp2dbl(&m[6]));
    EXPECT_EQ(CF_DA_data.a, qd(6378137.0));
    // The algorithm receiver takes only its two ids.
    const CF_AL_DATA before = CF_AL_data;
    CF_AL_processConfigMessage(m.data());
    EXPECT_EQ(memcmp(&before, &CF_AL_data, sizeof before), 0);
}

TEST_F(NavConfig, AnUnusableDatumFromStorageKeepsThePreviousOne) {
    Msg good = echo(QBPMSG_CFG_DATUM, 13, 50);
    putd(good, 20, 6378137.0);
    putd(good, 26, 1 / 298.257223563);
    put16(good, 48, 1);
    NAV_dispatch(good.data());
    const CF_DA_DATA kept = CF_DA_data;
    // The rest of the test means something only if the first datum was accepted. Otherwise it
    // would compare start values with start values.
    ASSERT_TRUE(CF_DA_isUsable(&kept));
    drain();
    // Each pair breaks one limit: an axis of zero, negative or far too large, or a flattening that
    // is negative or as large as 0.5 or 1. With a flattening of 1 the semi-minor axis (1 - f) * a
    // would be 0.
    struct { double a, f; } bad[] = {
        {0.0, 1 / 298.257223563}, {-6378137.0, 0.0}, {6378137.0, 0.5}, {6378137.0, -0.01},
        {1e12, 0.0}, {6378137.0, 1.0},
    };
    for (auto& b : bad) {
        Msg m = echo(QBPMSG_CFG_DATUM, 13, 50);
        putd(m, 20, b.a);
        putd(m, 26, b.f);
        // The shift and the index are valid on their own. They are set so that a receiver which
        // stores some fields before it checks the ellipsoid fails the comparison of the whole
        // record.
        put16(m, 12, 500);
        put16(m, 48, 77);
        NAV_dispatch(m.data());
        EXPECT_EQ(memcmp(&kept, &CF_DA_data, sizeof kept), 0) << b.a << " " << b.f;
        // One report for each refusal. The call also empties the port, so the next case starts
        // counting from zero.
        EXPECT_EQ(asserts().size(), 1u);
    }
}

TEST_F(NavConfig, EchoesTooShortForTheirFieldsChangeNothing) {
    // The count reaches one byte into the last field. For dynamics (29 - 1) / 2 gives 14 words,
    // bytes 0 to 27, so the floor at byte 28 is missing. For control 13 gives 6 words, and the
    // command at byte 12 is missing.
    struct { uint16_t id; uint32_t bytes; } cases[] = {
        {QBPMSG_CFG_DYNAMICS, 29}, {QBPMSG_CFG_ALGORITHM, 43}, {QBPMSG_CFG_VERSION, 117},
        {QBPMSG_CFG_DATUM, 49},    {QBPMSG_CFG_POSPINNING, 27}, {QBPMSG_CFG_INTERVAL_TRACKING, 23},
        {QBPMSG_CFG_RTC_CALIBRATION, 15}, {QBPMSG_CFG_CONTROL, 13},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        // One word less than the last field needs, in a heap buffer of
        // exactly that size.
        uint32_t words = (c.bytes - 1) / 2;
        // The filler differs from the start values, so any field taken from the short message
        // shows up in the comparisons. A read past the end leaves the allocation, where a memory
        // checker can report it.
        std::vector<uint16_t> m(words, 0x7777);
        m[0] = c.id;
        m[1] = 7;
        // The length word tells the true, short size. It is what a receiver has to go by, as it
        // gets only a pointer.
        m[2] = (uint16_t)(words - 3);
        m[3] = 1;
        // Starts each case from the initial values. Without it the antenna delay stored by the
        // short algorithm echo would still be there in the version case, which expects 0.
        NAV_init();
        const CF_DY_DATA dy = CF_DY_data;
        const CF_AL_DATA al = CF_AL_data;
        const CF_DA_DATA da = CF_DA_data;
        const CF_PP_DATA pp = CF_PP_data;
        const CF_IT_DATA it = CF_IT_data;
        const CF_RC_DATA rc = CF_RC_data;
        NAV_dispatch(m.data());
        EXPECT_EQ(memcmp(&dy, &CF_DY_data, sizeof dy), 0);
        EXPECT_EQ(memcmp(&al, &CF_AL_data, sizeof al), 0);
        EXPECT_EQ(memcmp(&da, &CF_DA_data, sizeof da), 0);
        EXPECT_EQ(memcmp(&pp, &CF_PP_data, sizeof pp), 0);
        EXPECT_EQ(memcmp(&it, &CF_IT_data, sizeof it), 0);
        EXPECT_EQ(memcmp(&rc, &CF_RC_data, sizeof rc), 0);
        EXPECT_EQ(CF_CL_data, 0);
        // The antenna delay (byte 26) is within the short algorithm echo.
        EXPECT_EQ(CF_AN_data, c.id == QBPMSG_CFG_ALGORITHM ? 0x7777 : 0);
    }
}

// ------------------------------------------------ start-up ordering

Msg notice(uint16_t id) { return Msg{id, QBP_PORT_SAPP, 1, 0}; }

// Six words of header and answer fields come before the item, which therefore starts at byte 12.
// Item words are prn * 100 + i, so PRN 12 carries 1200, 1201 and so on, and a record stored for
// the wrong satellite can be told apart.
Msg reply(uint16_t section, uint16_t status, uint16_t prn, uint16_t itemWords) {
    Msg m(6u + itemWords, 0);
    m[0] = QBPMSG_DATA_P2P_RESPONSE;
    m[1] = QBP_PORT_SAPP;
    m[2] = (uint16_t)(m.size() - 3);
    m[3] = section;
    m[4] = status;
    m[5] = prn;
    for (uint16_t i = 0; i < itemWords; ++i)
        m[6 + i] = (uint16_t)(prn * 100 + i);
    return m;
}

// (section, operation, PRN) of an item request, checking its form.
std::vector<uint16_t> item(const Msg& r) {
    // A function that returns a value cannot use ASSERT_EQ, so a malformed request is noted here
    // and the test goes on. The length word 11 is the 14 words less the first three.
    EXPECT_EQ(r.size(), 14u);
    EXPECT_EQ((Msg{r[0], r[1], r[2]}), (Msg{0x020B, 0x0803, 11}));
    return {r[3], r[4], r[5]};
}

TEST_F(NavConfig, StorageNoticeSendsTheSectionAndPortListsThenTheFirstItem) {
    NAV_dispatch(notice(QBPMSG_INFO_STARTED).data());
    std::vector<Msg> s = drain();
    ASSERT_EQ(s.size(), 3u);
    const Msg list = {0x020B, 3, 20, 0x0080, 0x0400, 0x007F, 17, 8, 1, 9, 25, 26,
                      19,     20, 21, 10,     28,     29,     11, 14, 4, 13, 0x0400};
    // The order of the sections is part of the comparison. The list includes the sections whose
    // echoes the receivers above are tested with, and the datum's 13 is the last section number in
    // it.
    EXPECT_EQ(s[0], list);
    EXPECT_EQ(s[1], (Msg{0x020B, 3, 4, 0, 0x0400, 0x007F, 1}));
    EXPECT_EQ(item(s[2]), (std::vector<uint16_t>{6, 0x4000, 32}));
    // PRN n is bit n - 1 of the mask. The bit is cleared when the request goes out, not when the
    // answer arrives, so after asking for PRN 32 only the top bit is gone.
    EXPECT_EQ(CF_CO_data.alm_read_mask, 0x7FFFFFFFu);
    EXPECT_EQ(CF_CO_data.flags, CF_CO_REQUESTS_SENT | CF_CO_ITEM_PENDING);

    // A second 0x0806 before the datum echo repeats the lists (the item
    // request is outstanding); 0x0807 after them sends nothing.
    NAV_dispatch(notice(QBPMSG_INFO_STARTED).data());
    s = drain();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], list);
    NAV_dispatch(notice(QBPMSG_INFO_READY).data());
    EXPECT_TRUE(drain().empty());
    // After the datum echo a third notice sends nothing.
    Msg da = echo(QBPMSG_CFG_DATUM, 13, 50);
    // The echo carries nothing but zeros after its section word. Its arrival is what ends the
    // repeated lists, not the quality of the datum in it.
    NAV_dispatch(da.data());
    drain();
    NAV_dispatch(notice(QBPMSG_INFO_STARTED).data());
    EXPECT_TRUE(drain().empty());
    // 0x0807 before anything was sent does send.
    CF_CO_init();
    NAV_dispatch(notice(QBPMSG_INFO_READY).data());
    // Both lists and the item request go out again, so after CF_CO_init none of the sent, pending
    // and datum flags holds them back.
    EXPECT_EQ(drain().size(), 3u);
}

// Orders the two fake features still have to give. Each builder counts its own down and then
// returns -1, which lets the chain move on or end.
int g_eeOrders, g_espOrders;
int ee_build(uint16_t* r) {
    if (g_eeOrders == 0)
        return -1;
    --g_eeOrders;
    QBP_InitQbpMsg(r, 8, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    r[1] |= QBP_FLAG_FIRST_ONLY;
    r[3] = 22;
    r[4] = 0x4000;
    r[5] = 7;
    return 0;
}
int esp_build(uint16_t* r) {
    if (g_espOrders == 0)
        return -1;
    --g_espOrders;
    QBP_InitQbpMsg(r, 8, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    r[3] = 23;
    r[4] = 0x4000;
    r[5] = 9;
    return 0;
}
// Fills the whole record even when it returns -1 for a PRN other than 7, so a caller that ignores
// the result would be caught storing it.
int ee_conv(QbpMsg* m, uint16_t* record) {
    nav_core_call("EEOD_convEphe", m);
    for (int i = 0; i < SDB_EPHE_RECORD_WORDS; ++i)
        record[i] = (uint16_t)(0xE000 + i);
    return m[5] == 7 ? 0 : -1;
}
int ee_update(QbpMsg* m) {
    nav_core_call("EEOD_update", (uint32_t)m[3]);
    return 0;
}
uint16_t g_convWeek;
uint32_t g_convTow;
// Accepts only PRN 9 and keeps the week and time of week it was given, so that the test can check
// which time the caller passed.
int esp_conv(QbpMsg* m, uint16_t* record, uint16_t week, uint32_t tow) {
    nav_core_call("ESPOD_convEphe", (uint32_t)m[5]);
    g_convWeek = week;
    g_convTow = tow;
    record[0] = 0xA5A5;
    return m[5] == 9 ? 0 : -1;
}
int esp_na(uint16_t prn) {
    nav_core_call("ESPOD_setNotAvailable", (uint32_t)prn);
    return 0;
}
int esp_update(QbpMsg* m) {
    nav_core_call("ESPOD_update", (uint32_t)m[3]);
    return 0;
}

// ESPOD_convEphe is left null here on purpose of the last step: an answer for section 23 that
// cannot be converted has to end in ESPOD_setNotAvailable.
TEST_F(NavConfig, ItemChainAsksOneSatelliteAtATimeInMaskOrderThenTheFeatures) {
    EEOD_interface.EEOD_buildEEOrder = ee_build;
    EEOD_interface.EEOD_convEphe = ee_conv;
    EEOD_interface.EEOD_update = ee_update;
    ESPOD_interface.ESPOD_buildEspOrder = esp_build;
    ESPOD_interface.ESPOD_update = esp_update;
    ESPOD_interface.ESPOD_setNotAvailable = esp_na;
    g_eeOrders = 1;
    g_espOrders = 1;
    // Bit 4 is PRN 5 and bit 2 is PRN 3, to be erased; 0x3 is PRNs 1 and 2, to be read. The
    // expected order is almanac erasures, ephemeris erasures, ephemeris reads, almanac reads, then
    // the two features, with the highest PRN first inside a mask.
    CF_CO_data.alm_erase_mask = 1u << 4;
    CF_CO_data.eph_erase_mask = 1u << 2;
    CF_CO_data.eph_read_mask = 0x3;
    CF_CO_data.alm_read_mask = 1u << 31;
    CF_CO_P2POrder();
    CF_CO_P2POrder();   // one outstanding at a time
    std::vector<Msg> s = drain();
    ASSERT_EQ(s.size(), 1u);
    std::vector<std::vector<uint16_t>> asked{item(s[0])};
    // Each answer (even a refusal) orders the next.
    for (int i = 0; i < 8; ++i) {
        // Answers the latest request with its own section and PRN. The second answer carries
        // status 3, and the chain must go on after it just the same.
        Msg r = reply(asked.back()[0], i == 1 ? 3 : 0, asked.back()[2], 58);
        // Reset before each answer, so that after the loop the log holds only the calls caused by
        // the last one.
        nav_core_calls_reset();
        NAV_dispatch(r.data());
        s = drain();
        if (s.empty())
            break;
        ASSERT_EQ(s.size(), 1u);
        // Requests for stored items have 14 words and get the full form check. Those built by the
        // fake features have another size, so only their section, operation and PRN are taken.
        if (s[0].size() == 14u)
            asked.push_back(item(s[0]));
        else
            asked.push_back({s[0][3], s[0][4], s[0][5]});
    }
    const std::vector<std::vector<uint16_t>> want = {
        {6, 0x4002, 5}, {5, 0x4002, 3}, {5, 0x4000, 2}, {5, 0x4000, 1},
        {6, 0x4000, 32}, {22, 0x4000, 7}, {23, 0x4000, 9}};
    EXPECT_EQ(asked, want);
    // The last answer (section 23, no converter): not available, then the
    // bookkeeping of both features and, nothing being outstanding, the
    // search planner.
    EXPECT_EQ(g_navCoreCalls, (Calls{"ESPOD_setNotAvailable 9", "EEOD_update 23",
                                     "ESPOD_update 23", "RM_AQ_processEvents"}));
    EXPECT_EQ(CF_CO_data.flags & CF_CO_ITEM_PENDING, 0);
}

TEST_F(NavConfig, BothReadMasksFullAsksEphemerisOf32Then31) {
    // Marks the lists as already sent, so the chain can be started directly without a storage
    // notice.
    CF_CO_data.flags = CF_CO_REQUESTS_SENT;
    CF_CO_data.eph_read_mask = 0xFFFFFFFFu;
    CF_CO_data.alm_read_mask = 0xFFFFFFFFu;
    CF_CO_P2POrder();
    std::vector<Msg> s = drain();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(item(s[0]), (std::vector<uint16_t>{5, 0x4000, 32}));
    NAV_dispatch(reply(5, 0, 32, 58).data());
    s = drain();
    ASSERT_EQ(s.size(), 1u);
    // Asking for PRN 32 cleared its bit, so 31 is now the highest one left. The almanac mask is
    // still full but has to wait for the ephemeris reads.
    EXPECT_EQ(item(s[0]), (std::vector<uint16_t>{5, 0x4000, 31}));
}

TEST_F(NavConfig, AnswersAreStoredByTheirSectionAndBadPrnsAreRefused) {
    EEOD_interface.EEOD_convEphe = ee_conv;
    ESPOD_interface.ESPOD_convEphe = esp_conv;
    ESPOD_interface.ESPOD_setNotAvailable = esp_na;
    UD_TM_data.current.source = UD_TM_SRC_HOST;
    UD_TM_data.current.week = 2300;
    UD_TM_data.current.tow_ms = 123456789;
    // Holds an answer and the calls it must cause before the closing RM_AQ_processEvents. Full
    // records have 58 words for section 5 and 19 for section 6, and one word less is refused. PRNs
    // outside 1 to 32 cause no call, not even ESPOD_setNotAvailable for PRN 40.
    struct Case {
        Msg reply;
        Calls calls;
    } cases[] = {
        {reply(5, 0, 12, 58), {"SDB_PutEphe"}},
        {reply(5, 1, 12, 58), {}},                 // status not 0
        {reply(5, 0, 12, 57), {}},                 // record cut short
        {reply(6, 0, 12, 19), {"SDB_PutAlm 12"}},
        {reply(6, 0, 0, 19), {}},
        {reply(6, 0, 33, 19), {}},
        {reply(6, 0, 0xFFFF, 19), {}},
        {reply(6, 0, 12, 18), {}},
        {reply(22, 0, 7, 30), {"EEOD_convEphe 0x0218", "SDB_PutEphe"}},
        {reply(22, 0, 8, 30), {"EEOD_convEphe 0x0218"}},
        {reply(23, 0, 9, 30), {"ESPOD_convEphe 9", "SDB_PutEphe"}},
        {reply(23, 0, 10, 30), {"ESPOD_convEphe 10", "ESPOD_setNotAvailable 10"}},
        {reply(23, 0, 40, 30), {}},
        {reply(23, 2, 10, 30), {}},
        {reply(4, 0, 10, 30), {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reply[3] << " " << c.reply[4] << " " << c.reply[5]
                                        << " " << c.reply.size());
        nav_core_calls_reset();
        // Makes the answer look awaited. No mask is set in this test, so no further request
        // follows and the pending flag must be clear afterwards, even when the answer was refused.
        CF_CO_data.flags = CF_CO_REQUESTS_SENT | CF_CO_ITEM_PENDING;
        NAV_dispatch(c.reply.data());
        Calls want = c.calls;
        // The search planner runs once nothing is outstanding, whether or not the answer could be
        // stored.
        want.push_back("RM_AQ_processEvents");
        EXPECT_EQ(g_navCoreCalls, want);
        EXPECT_EQ(CF_CO_data.flags, CF_CO_REQUESTS_SENT);
    }
    // The stored records: the item from byte 12 as it came, the features'
    // conversions as they made them.
    ASSERT_EQ(g_navPutEphe.size(), 0u);   // reset by the last case
    nav_core_calls_reset();
    NAV_dispatch(reply(5, 0, 12, 58).data());
    NAV_dispatch(reply(6, 0, 3, 19).data());
    NAV_dispatch(reply(22, 0, 7, 30).data());
    NAV_dispatch(reply(23, 0, 9, 30).data());
    ASSERT_EQ(g_navPutEphe.size(), 3u);
    Msg eph = reply(5, 0, 12, 58);
    // Skipping six words leaves the item itself, which must be stored without any part of the
    // answer's header.
    EXPECT_EQ(g_navPutEphe[0], Msg(eph.begin() + 6, eph.end()));
    EXPECT_EQ(g_navPutEphe[1][0], 0xE000);
    // Index 57 is the last of the 58 words, so the converted record must arrive whole.
    EXPECT_EQ(g_navPutEphe[1][57], 0xE000 + 57);
    EXPECT_EQ(g_navPutEphe[2][0], 0xA5A5);
    Msg alm = reply(6, 0, 3, 19);
    // The recorded almanac call starts with the PRN, followed by the 19 item words: 3, 300, 301
    // and so on.
    Msg wantAlm{3};
    wantAlm.insert(wantAlm.end(), alm.begin() + 6, alm.end());
    ASSERT_EQ(g_navPutAlm.size(), 1u);
    EXPECT_EQ(g_navPutAlm[0], wantAlm);
    // The prediction is converted for the current GPS time in whole seconds.
    EXPECT_EQ(g_convWeek, 2300);
    EXPECT_EQ(g_convTow, 123456u);
    // Without a current time the week and time of week are the unknown ones.
    UD_TM_Init();
    NAV_dispatch(reply(23, 0, 9, 30).data());
    EXPECT_EQ(g_convWeek, UD_TM_WEEK_UNKNOWN);
    // The unknown time of week is divided by 1000 like any other, so the converter has to
    // recognise the quotient and not UD_TM_TOW_UNKNOWN itself.
    EXPECT_EQ(g_convTow, UD_TM_TOW_UNKNOWN / 1000u);
}

}  // namespace
