// SBAS selection: the search requests (0x0706) and disables (0x0707) sent for
// scripted acquisition and tracking events, scorings and their storage, the
// entry ranking, the elevation factor against the textbook look-angle of a
// GEO, and type-17 almanacs built from the public message format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "krn_trace.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "rm_gc.h"
#include "sbas_data.h"
#include "sbas_msg.h"
#include "sbas_select.h"
#include "sdb_int.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

using Words = std::vector<uint16_t>;

vrtest::BusRecorder g_chip;
vrtest::BusRecorder g_store;
std::string g_trace;

const double kR = 6378137.0;
const double kPi = 3.141592653589793;
const double kDeg = kPi / 180.0;

uint32_t bit(int prn) { return 1u << (prn - 120); }

// Scoring words with the given (PRN, score) pairs, all others 0.
void put_score(uint16_t* w, int prn, int s) { w[(prn - 120) / 4] |= (uint16_t)(s << (4 * ((prn - 120) % 4))); }

class Sel : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_chip, QBP_PORT_CHIP, {QBPMSG_GC_SAT_SEARCH, QBPMSG_GC_DISABLE});
        vrtest::bus_record(&g_store, QBP_PORT_SAPP, {QBPMSG_DATA_CFG});
        RM_GC_Init();
        memset(&SBAS_data, 0, sizeof SBAS_data);
        memset(&CF_AL_data, 0, sizeof CF_AL_data);
        CF_AL_data.channels = 16;
        UD_TM_data.current.flags = UD_TM_FLAG_EPOCH_VALID;
        UD_TM_data.current.epoch_ms = 0x12345678;
        g_trace.clear();
        KRN_TraceSetSink([](const char* t) { g_trace += t; g_trace += "\n"; });
        if (!saved_) {
            old_level_ = Trace_LogLevel;
            saved_ = true;
        }
        Trace_LogLevel |= TRACE_SBAS;
        SBAS_SEL_Init();
    }
    void TearDown() override {
        Trace_LogLevel = old_level_;
        KRN_TraceSetSink(nullptr);
    }

    // Scorings in through 0x0410 (payload words 3-7).
    void scorings(std::initializer_list<std::pair<int, int>> s) {
        uint16_t m[12];
        QBP_InitQbpMsg(m, 12, QBPMSG_CFG_SBAS_SCORING, QBP_PORT_SAPP);
        uint16_t w[5] = {};
        for (auto& p : s)
            put_score(w, p.first, p.second);
        for (int k = 0; k < 5; ++k)
            m[QBP_W_PAYLOAD + 3 + k] = w[k];
        SBAS_SEL_Config(m);
    }

    // Everything sent to the chip since the last call, as a script:
    // "S<prn>" for a search request, "E" end-search, "D<mask hex>" drop.
    std::string chip() {
        std::string out;
        for (const Words& w : vrtest::bus_drain(QBP_PORT_CHIP)) {
            if (w[0] == QBPMSG_GC_SAT_SEARCH) {
                uint32_t m = qbp_get32(w.data(), RM_GC_SAT_W_MASK);
                int prn = -1;
                for (int b = 0; b < 19; ++b)
                    if (m == (1u << b))
                        prn = 120 + b;
                out += "S" + std::to_string(prn) + " ";
            } else if (w[0] == QBPMSG_GC_DISABLE) {
                EXPECT_EQ(qbp_get32(w.data(), RM_GC_DIS_W_GPS_SEARCH), 0u);
                EXPECT_EQ(qbp_get32(w.data(), RM_GC_DIS_W_GPS_TRACK), 0u);
                if (qbp_get32(w.data(), RM_GC_DIS_W_SBAS_SEARCH) == 0xFFFFFFFFu)
                    out += "E ";
                uint32_t drop = qbp_get32(w.data(), RM_GC_DIS_W_SBAS_TRACK);
                if (drop) {
                    char t[16];
                    snprintf(t, sizeof t, "D%X ", (unsigned)drop);
                    out += t;
                }
            }
        }
        return out;
    }

    std::vector<Words> stores() { return vrtest::bus_drain(QBP_PORT_SAPP); }

    // Stored scoring of a PRN in a 0x020B storage request.
    static int stored(const Words& w, int prn) {
        return (w[QBP_W_PAYLOAD + 3 + (prn - 120) / 4] >> (4 * ((prn - 120) % 4))) & 0xF;
    }

    static int count(const std::string& hay, const std::string& needle) {
        int n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
            ++n;
        return n;
    }

    uint32_t old_level_ = 0;
    bool saved_ = false;
};

// ---- search requests ----------------------------------------------------------

TEST_F(Sel, SearchRequestWords) {
    struct Case {
        uint16_t prn;
        uint16_t time_flags;
        uint16_t sensitivity;   // default scoring 2 (PRN 120) or 0 (PRN 121)
        uint16_t flags;
        uint32_t mask;
    } cases[] = {
        {120, UD_TM_FLAG_EPOCH_VALID, 0x4000, 5, 0x1},
        {121, 0, 0x8000, 1, 0x2},
        {138, UD_TM_FLAG_EPOCH_VALID, 0x4000, 5, 0x40000},
    };
    for (const Case& c : cases) {
        UD_TM_data.current.flags = c.time_flags;
        EXT_SBAS_startSearch(c.prn);
        auto sent = vrtest::bus_drain(QBP_PORT_CHIP);
        ASSERT_EQ(sent.size(), 1u);
        const Words& w = sent[0];
        ASSERT_EQ(w.size(), 16u);
        EXPECT_EQ(w[0], 0x0706);
        EXPECT_EQ(w[1] & 0x1F, QBP_PORT_NAV);
        const Words payload(w.begin() + 3, w.begin() + 12);
        EXPECT_EQ(payload, (Words{1, 0, 200, 0, 0, 0xFFFF, c.sensitivity, 0x7FFF, c.flags})) << c.prn;
        EXPECT_EQ(qbp_get32(w.data(), 12), 0x12345678u);
        EXPECT_EQ(qbp_get32(w.data(), 14), c.mask);
    }
    EXPECT_EQ(g_trace.find("ASSERTION"), std::string::npos);
}

// A PRN outside 120..138 is reported and searched for no satellite.
TEST_F(Sel, SearchRequestForUnknownPrnHasEmptyMask) {
    for (uint16_t prn : {0, 1, 119, 139, 200, 0xFFFF}) {
        g_trace.clear();
        EXT_SBAS_startSearch(prn);
        auto sent = vrtest::bus_drain(QBP_PORT_CHIP);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(qbp_get32(sent[0].data(), 14), 0u) << prn;
        EXPECT_NE(g_trace.find("ASSERTION FAILED: SBAS_control: line 30"), std::string::npos) << prn;
    }
}

// ---- scripted searches ----------------------------------------------------------

TEST_F(Sel, DefaultScoringsReadAtDatumConfiguration) {
    SBAS_SEL_Start();
    EXPECT_EQ(chip(), "");   // scorings not taken in yet
    SBAS_SEL_ConfigComplete();
    // Default scorings 2 for 120, 124, 129, 135, 137, 138 rank those first.
    EXPECT_NE(g_trace.find("0: 120 129 135 124 138"), std::string::npos) << g_trace;
    EXPECT_NE(g_trace.find("1: 137 126 "), std::string::npos) << g_trace;
    EXPECT_EQ(chip(), "S120 ");
    // A later 0x0410 is taken in again; the outstanding search stays alone.
    scorings({{131, 5}});
    EXPECT_EQ(chip(), "");
}

TEST_F(Sel, SearchSequenceOfScriptedEvents) {
    scorings({{131, 6}, {127, 5}, {122, 4}, {135, 3}});
    EXPECT_EQ(chip(), "");   // stopped
    SBAS_SEL_Start();
    EXPECT_EQ(chip(), "S131 ");
    // No second search while one is outstanding.
    SBAS_SEL_CheckSearch();
    EXPECT_EQ(chip(), "");
    // Acquisition failure ends the search; the next tick decides again.
    SBAS_SEL_HandlePrnAcqFailure(bit(131));
    EXPECT_EQ(chip(), "E ");
    EXPECT_NE(g_trace.find("SBAS acq failure PRN = 131"), std::string::npos);
    SBAS_SEL_HandleTick();
    EXPECT_EQ(chip(), "S127 ");
    SBAS_SEL_HandleTick();   // nothing to re-check
    EXPECT_EQ(chip(), "");
    // Success: the search ends and the next GEO is searched (three channels).
    SBAS_SEL_HandlePrnSuccess(bit(127));
    EXPECT_EQ(chip(), "E S122 ");
    SBAS_SEL_HandlePrnSuccess(bit(122));
    EXPECT_EQ(chip(), "E S135 ");
    SBAS_SEL_HandlePrnSuccess(bit(135));
    // Three GEOs acquired: no further search.
    EXPECT_EQ(chip(), "E ");
    EXPECT_EQ(SBAS_data.search_set, bit(127) | bit(122) | bit(135));
    // One is lost: the next tick searches again, skipping those visited.
    SBAS_SEL_HandlePrnTrackFailure(bit(122) | bit(131));
    EXPECT_EQ(SBAS_data.search_set, bit(127) | bit(135));
    EXPECT_EQ(chip(), "");
    SBAS_SEL_HandleTick();
    std::string s = chip();
    EXPECT_EQ(s.size(), 5u) << s;
    for (const char* visited : {"S131", "S127", "S122", "S135"})
        EXPECT_EQ(s.find(visited), std::string::npos) << s;
    // A lost GEO outside the search set changes nothing.
    SBAS_SEL_HandlePrnAcqFailure(SBAS_data.commanded >= 120 ? bit(SBAS_data.commanded) : 0);
    chip();
    SBAS_SEL_HandlePrnTrackFailure(bit(133));
    SBAS_SEL_HandleTick();
    SBAS_SEL_HandleTick();
    EXPECT_EQ(count(chip(), "S"), 1);   // only the re-check of the failure
}

TEST_F(Sel, InconsistentEventsAreReported) {
    scorings({{131, 6}});
    SBAS_SEL_Start();
    EXPECT_EQ(chip(), "S131 ");
    SBAS_SEL_HandlePrnAcqFailure(bit(125));
    EXPECT_NE(g_trace.find("ASSERTION FAILED: SBAS_selection: line 879"), std::string::npos);
    SBAS_SEL_HandleTick();
    EXPECT_EQ(count(chip(), "S"), 1);
    const uint16_t prn = SBAS_data.commanded;
    SBAS_SEL_HandlePrnSuccess(bit(prn == 137 ? 136 : 137));
    EXPECT_NE(g_trace.find("ASSERTION FAILED: SBAS_selection: line 837"), std::string::npos);
    // Processing goes on: the commanded GEO joins the search set.
    EXPECT_EQ(SBAS_data.search_set, bit(prn));
}

// With 12 tracker channels one GEO is enough unless it is in test mode.
TEST_F(Sel, OneChannelSearchesASecondGeoOnlyForATestGeo) {
    CF_AL_data.channels = 12;
    SBAS_SEL_ConfigComplete();
    SBAS_SEL_Start();
    EXPECT_EQ(chip(), "S120 ");
    SBAS_SEL_HandlePrnSuccess(bit(120));
    EXPECT_EQ(chip(), "E ");
    SBAS_SEL_CheckSearch();
    EXPECT_EQ(chip(), "");
    SBAS_SEL_SetPrnTestStatus(120, 1);
    EXPECT_EQ(chip(), "S129 ");
    EXPECT_EQ(SBAS_data.search_set, bit(120));   // kept with one channel
}

// With three channels a searched test-mode GEO is dropped.
TEST_F(Sel, ThreeChannelsRemoveTestGeo) {
    scorings({{131, 6}, {127, 5}, {122, 4}});
    SBAS_SEL_Start();
    SBAS_SEL_HandlePrnSuccess(bit(131));
    SBAS_SEL_HandlePrnSuccess(bit(127));
    SBAS_SEL_HandlePrnSuccess(bit(122));
    EXPECT_EQ(chip(), "S131 E S127 E S122 E ");
    SBAS_SEL_SetPrnTestStatus(127, 1);
    std::string s = chip();
    EXPECT_EQ(s.substr(0, 4), "D80 ") << s;
    EXPECT_EQ(count(s, "S"), 1) << s;
    EXPECT_NE(g_trace.find("Removing test PRN..."), std::string::npos);
    EXPECT_EQ(SBAS_data.search_set, bit(131) | bit(122));
}

// One channel, the searched GEO in test mode and every other GEO below the
// elevation limit: the walk ends without a search.
TEST_F(Sel, WalkWithNothingToCommandEnds) {
    CF_AL_data.channels = 12;
    SBAS_SEL_ConfigComplete();
    SBAS_SEL_Start();
    SBAS_SEL_HandlePrnSuccess(bit(120));
    chip();
    // User on the +X axis, every GEO on the far side of the Earth.
    SBAS_data.x = kR;
    SBAS_data.pos_valid = 1;
    for (auto& e : SBAS_data.table) {
        e.flags |= SBAS_SE_ALMANAC;
        e.x = -16217;
    }
    g_trace.clear();
    SBAS_SEL_SetPrnTestStatus(120, 1);
    EXPECT_EQ(chip(), "");
    const int below = count(g_trace, "below elevation limit");
    EXPECT_GE(below, 18);
    EXPECT_LE(below, 2 * 19);
    EXPECT_EQ(SBAS_data.commanded, 0);
}

TEST_F(Sel, StopSendsDisableWhenAsked) {
    SBAS_SEL_ConfigComplete();
    SBAS_SEL_Start();
    EXPECT_EQ(chip(), "S120 ");
    SBAS_SEL_Stop(0);
    EXPECT_EQ(chip(), "");
    SBAS_SEL_Start();
    EXPECT_EQ(chip(), "S120 ");
    SBAS_SEL_Stop(1);
    EXPECT_EQ(chip(), "E DFFFFFFFF ");
    EXPECT_TRUE(SBAS_data.flags & SBAS_FLAG_SEL_STOPPED);
    SBAS_SEL_CheckSearch();
    SBAS_SEL_SetPrnCoverageMask(125, 0x2);
    EXPECT_EQ(chip(), "");
}

// ---- scorings -----------------------------------------------------------------

TEST_F(Sel, SuccessRaisesScoringAndHalvesAboveSeven) {
    scorings({{120, 7}, {121, 2}, {122, 1}, {123, 3}, {138, 15}});
    SBAS_SEL_Start();
    // 138 (15) is searched first; fail it so that 120 (7) comes next.
    EXPECT_EQ(chip(), "S138 ");
    SBAS_SEL_HandlePrnAcqFailure(bit(138));
    SBAS_SEL_HandleTick();
    EXPECT_EQ(chip(), "E S120 ");
    stores();
    SBAS_SEL_HandlePrnSuccess(bit(120));
    SBAS_SEL_HandleTick();
    auto st = stores();
    ASSERT_EQ(st.size(), 1u);
    const Words& w = st[0];
    ASSERT_EQ(w.size(), 12u);
    EXPECT_EQ(w[0], QBPMSG_DATA_CFG);
    EXPECT_EQ(w[1] & 0x1F, QBP_PORT_NAV);
    EXPECT_EQ(w[2], 9);
    EXPECT_EQ(w[3], 14);
    EXPECT_EQ(w[4], 0x1001);
    EXPECT_EQ(w[5], 0);
    EXPECT_EQ(w[11], 0);
    // 8 -> 4, 2 -> 1, 1 stays, 3 -> 1, 15 -> 7.
    EXPECT_EQ(stored(w, 120), 4);
    EXPECT_EQ(stored(w, 121), 1);
    EXPECT_EQ(stored(w, 122), 1);
    EXPECT_EQ(stored(w, 123), 1);
    EXPECT_EQ(stored(w, 138), 7);
    EXPECT_EQ(stored(w, 130), 0);
    EXPECT_NE(g_trace.find("SBAS store scorings"), std::string::npos);
}

// The first store comes at the first tick after a success, the next one no
// sooner than 61 ticks later.
TEST_F(Sel, ScoringStoreCadence) {
    scorings({{131, 6}, {127, 5}});
    SBAS_SEL_Start();
    SBAS_SEL_HandlePrnSuccess(bit(131));
    stores();
    SBAS_SEL_HandleTick();
    ASSERT_EQ(stores().size(), 1u);
    SBAS_SEL_HandlePrnSuccess(bit(127));
    int ticks = 0;
    while (stores().empty() && ticks < 200) {
        SBAS_SEL_HandleTick();
        ++ticks;
    }
    EXPECT_EQ(ticks, 61);
    for (int k = 0; k < 100; ++k)
        SBAS_SEL_HandleTick();
    EXPECT_TRUE(stores().empty());   // nothing changed since
}

TEST_F(Sel, HistoryClearStoresDefaultsAtOnce) {
    scorings({{131, 9}});
    SBAS_SEL_ClearPrehistory();
    auto st = stores();
    ASSERT_EQ(st.size(), 1u);
    const int defaults[19] = {2, 0, 0, 0, 2, 0, 1, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 2, 2};
    for (int p = 120; p <= 138; ++p)
        EXPECT_EQ(stored(st[0], p), defaults[p - 120]) << p;
    EXPECT_TRUE(SBAS_data.flags & SBAS_FLAG_HISTORY_CLEARED);
}

TEST_F(Sel, ShortOrForeignConfigurationIsIgnored) {
    uint16_t m[12];
    QBP_InitQbpMsg(m, 7, QBPMSG_CFG_SBAS_SCORING, QBP_PORT_SAPP);   // payload 4 words
    SBAS_SEL_Config(m);
    QBP_InitQbpMsg(m, 12, QBPMSG_DATA_CFG, QBP_PORT_SAPP);
    SBAS_SEL_Config(m);
    SBAS_SEL_Config(nullptr);
    EXPECT_FALSE(SBAS_data.flags & SBAS_FLAG_SCORE_READ);
    EXPECT_EQ(SBAS_SEL_GetScore(120), 2);
}

// ---- ranking -----------------------------------------------------------------

TEST_F(Sel, CoverageComparison) {
    const uint16_t K = SBAS_SE_COV_KNOWN;
    struct Case {
        uint16_t a, b;
        int want;
    } cases[] = {
        {K | 0x1, 0, -1}, {K, 0, 0},      {0x3, 0, 0},          {0, K | 0x2, 1},
        {0, K, 0},        {K | 0x3, K | 0x1, -1}, {K | 0x1, K | 0x6, 1}, {K | 0x8, K | 0x1, 1},
        {K | 0x1, K | 0x8, -1}, {K | 0x9, K | 0xA, 0}, {K | 0x2, K | 0x4, 0},
    };
    for (const Case& c : cases) {
        SBAS_data.table[0].flags = c.a;
        SBAS_data.table[1].flags = c.b;
        EXPECT_EQ(SBAS_CompareCoverageMasks(0, 1), c.want) << std::hex << c.a << " " << c.b;
    }
}

// sin^2 of the elevation of a GEO over a user on a sphere against the
// textbook look angle: tan(el) = (cos g - R/r) / sin g, cos g = cos(lat) cos(dlon).
TEST_F(Sel, ElevationFactorMatchesLookAngle) {
    SBAS_SEARCH_ENTRY& e = SBAS_data.table[0];   // PRN 120
    e.flags = SBAS_SE_ALMANAC;
    e.x = 16000;
    e.y = 2500;
    e.z = 0;
    const double gx = 16000 * 2600.0, gy = 2500 * 2600.0;
    const double r = std::hypot(gx, gy), glon = std::atan2(gy, gx);
    const double rows[][2] = {{0, 0}, {40, 10}, {-60, -30}, {75, 5}, {10, 70}, {0, 81}};
    for (const auto& row : rows) {
        const double lat = row[0] * kDeg, lon = glon + row[1] * kDeg;
        SBAS_data.x = kR * std::cos(lat) * std::cos(lon);
        SBAS_data.y = kR * std::cos(lat) * std::sin(lon);
        SBAS_data.z = kR * std::sin(lat);
        const double g = std::acos(std::cos(lat) * std::cos(row[1] * kDeg));
        const double el = std::atan2(std::cos(g) - kR / r, std::sin(g));
        const double f = SBAS_GetElevationFactor(120);
        if (el > 0)
            EXPECT_NEAR(f, std::sin(el) * std::sin(el), 1e-9) << row[0] << " " << row[1];
        else
            EXPECT_EQ(f, -1.0) << row[0] << " " << row[1];
    }
    e.flags = 0;
    EXPECT_EQ(SBAS_GetElevationFactor(120), -1.0);
    EXPECT_EQ(SBAS_GetElevationFactor(119), -1.0);
}

// User latitude (on the GEO's meridian) at which the GEO stands at el.
double lat_for_elevation(double r, double el) {
    double lo = 0, hi = kPi / 2;
    for (int k = 0; k < 100; ++k) {
        const double g = (lo + hi) / 2;
        if (std::atan2(std::cos(g) - kR / r, std::sin(g)) > el)
            lo = g;
        else
            hi = g;
    }
    return lo;
}

TEST_F(Sel, ElevationLimitOfTheWalk) {
    struct Case {
        double el_deg;
        bool almanac;
        bool commanded;
    } cases[] = {{4.8, true, false}, {4.8, false, true}, {5.0, true, true}, {-3.0, true, false}};
    for (const Case& c : cases) {
        SetUp();
        SBAS_SEL_ConfigComplete();   // 120 ranks first
        SBAS_data.pos_valid = 1;
        SBAS_data.x = kR;            // user elsewhere: every GEO below the limit
        for (auto& e : SBAS_data.table) {
            e.flags = SBAS_SE_ALMANAC;
            e.x = -16217;
        }
        SBAS_SEARCH_ENTRY& e = SBAS_data.table[SBAS_SEL_GetSearchPrnIndex(120)];
        e.flags = c.almanac ? SBAS_SE_ALMANAC : 0;
        e.x = 16217;
        const double r = 16217 * 2600.0;
        const double lat = c.el_deg > 0 ? lat_for_elevation(r, c.el_deg * kDeg) : 84.0 * kDeg;
        SBAS_data.x = kR * std::cos(lat);
        SBAS_data.z = kR * std::sin(lat);
        SBAS_SEL_Start();
        EXPECT_EQ(chip(), c.commanded ? "S120 " : "") << c.el_deg << " " << c.almanac;
        if (!c.commanded) {
            EXPECT_NE(g_trace.find("SBAS PRN 120 below elevation limit"), std::string::npos);
        }
    }
}

TEST_F(Sel, EqualElevationsDoNotSwap) {
    SBAS_data.pos_valid = 1;
    SBAS_data.x = kR;
    for (int i = 0; i < 2; ++i) {
        SBAS_data.table[i].flags = SBAS_SE_ALMANAC;
        SBAS_data.table[i].x = 16217;
    }
    EXPECT_EQ(SBAS_CompareElevations(0, 1), -1);
    EXPECT_EQ(SBAS_CompareElevations(1, 0), -1);
    SBAS_data.table[1].x = 16000;
    SBAS_data.table[1].y = 2000;   // lower
    EXPECT_EQ(SBAS_CompareElevations(0, 1), -1);
    EXPECT_EQ(SBAS_CompareElevations(1, 0), 1);
    SBAS_data.pos_valid = 0;
    EXPECT_EQ(SBAS_CompareElevations(1, 0), 0);
}

// ---- redundant GEOs --------------------------------------------------------------

class Redundant : public Sel {
protected:
    // 120 and 126 of provider 1, 131 of provider 2; all three acquired, with
    // almanacs from a type-17 message and coverage 0x3, 0x2, 0x6.
    void acquire_three(double lon = 8.0) {
        scorings({{120, 6}, {126, 5}, {131, 4}});
        SBAS_data.lat = 47.0;
        SBAS_data.lon = lon;
        SBAS_SEL_Start();
        SBAS_SEL_HandlePrnSuccess(bit(120));
        SBAS_SEL_HandlePrnSuccess(bit(126));
        SBAS_SEL_HandlePrnSuccess(bit(131));
        ASSERT_EQ(chip(), "S120 E S126 E S131 E ");
        std::vector<vr_gnss::SbasGeoAlmParams> alm(3);
        const int prn[3] = {120, 126, 131}, health[3] = {0x10, 0x10, 0x20};
        for (int k = 0; k < 3; ++k) {
            alm[k].prn = prn[k];
            alm[k].health = health[k];
            alm[k].x = 42164000.0 * std::cos((k * 20.0 - 15.0) * kDeg);
            alm[k].y = 42164000.0 * std::sin((k * 20.0 - 15.0) * kDeg);
        }
        uint32_t words[8];
        vr_gnss::SbasToWords(vr_gnss::SbasType17(alm, 0), words);
        uint16_t pos = 14;
        SBAS_SEL_UpdateGeoAlmanacs(words, &pos);
        SBAS_SEL_SetPrnCoverageMask(120, 0x3);
        SBAS_SEL_SetPrnCoverageMask(126, 0x2);
    }
};

TEST_F(Redundant, SameProviderWithFewerBandsRemovedBeforeFullPass) {
    acquire_three();
    EXPECT_EQ(chip(), "");
    SBAS_SEL_SetPrnCoverageMask(131, 0x6);
    std::string s = chip();
    EXPECT_EQ(s.substr(0, 4), "D40 ") << s;   // 126
    EXPECT_EQ(count(s, "S"), 1) << s;
    for (const char* p : {"S120", "S126", "S131"})
        EXPECT_EQ(s.find(p), std::string::npos) << s;
    EXPECT_NE(g_trace.find("Trying to search prn from a different service provider..."), std::string::npos);
    EXPECT_EQ(SBAS_data.search_set, bit(120) | bit(131));
}

// After a full pass a redundant GEO is dropped only when the user has moved
// more than 100 km since the last success.
TEST_F(Redundant, AfterFullPassOnlyAMoveRemoves) {
    struct Case {
        double dlat_km, dlon_km;
        bool removed;
    } cases[] = {{0, 0, false}, {95, 0, false}, {105, 0, true}, {0, 95, false}, {0, 105, true},
                 {-72, -72, true}, {60, 60, false}};
    const double km_per_deg = 2 * kPi * 6378.137 / 360;
    for (const Case& c : cases) {
        SetUp();
        acquire_three();
        SBAS_data.flags |= SBAS_FLAG_PASS_DONE;
        const double lat = 47.0 + c.dlat_km / km_per_deg;
        SBAS_data.lat = lat;
        SBAS_data.lon = 8.0 + c.dlon_km / (km_per_deg * std::cos((47.0 + lat) / 2 * kDeg));
        g_trace.clear();
        SBAS_SEL_SetPrnCoverageMask(131, 0x6);
        std::string s = chip();
        EXPECT_EQ(s.find("D40") != std::string::npos, c.removed) << c.dlat_km << " " << c.dlon_km << " " << s;
        EXPECT_EQ(g_trace.find("Position is changed significantly!") != std::string::npos, c.removed);
    }
}

// Across the 180th meridian the move is measured the short way.
TEST_F(Redundant, MoveAcrossTheAntimeridianIsMeasuredTheShortWay) {
    struct Case {
        double from, to;
        bool removed;
    } cases[] = {{179.9, -179.9, false}, {-179.9, 179.9, false}, {179.0, -179.0, true},
                 {8.0, 8.1, false}};
    for (const Case& c : cases) {
        SetUp();
        acquire_three(c.from);
        SBAS_data.flags |= SBAS_FLAG_PASS_DONE;
        SBAS_data.lon = c.to;
        SBAS_SEL_SetPrnCoverageMask(131, 0x6);
        std::string s = chip();
        EXPECT_EQ(s.find("D40") != std::string::npos, c.removed) << c.from << " " << c.to << " " << s;
    }
}

TEST_F(Sel, GeoWithFlaggedIntegrityIsDropped) {
    SDB_INT_clear(1);
    SDB_INT_SetHealthStatus(131, 2, 0);
    ASSERT_EQ(SDB_INT_GetIntegrityStatus(131), -1);
    scorings({{131, 6}, {127, 5}});
    SBAS_data.lat = 10;
    SBAS_SEL_Start();
    SBAS_SEL_HandlePrnSuccess(bit(131));
    EXPECT_EQ(chip(), "S131 D800 E S127 ");
    EXPECT_EQ(SBAS_data.search_set, 0u);
    EXPECT_EQ(SBAS_data.success_lat, 0.0);
    SBAS_SEL_HandlePrnSuccess(bit(127));
    EXPECT_EQ(SBAS_data.success_lat, 10.0);
    SDB_INT_clear(1);
}

TEST_F(Sel, BadHealthDropsSearchedGeo) {
    scorings({{131, 6}, {127, 5}});
    SBAS_SEL_Start();
    SBAS_SEL_HandlePrnSuccess(bit(131));
    chip();
    SBAS_SEL_HandlePrnBadHealth(125);   // not searched
    EXPECT_EQ(chip(), "");
    SBAS_SEL_HandlePrnAcqFailure(bit(127));
    chip();
    SBAS_SEL_HandlePrnBadHealth(131);
    std::string s = chip();
    EXPECT_EQ(s.substr(0, 4), "D800") << s;
    EXPECT_EQ(count(s, "S"), 1) << s;
    EXPECT_NE(g_trace.find("SBAS remove prn = 131"), std::string::npos);
}

// ---- type-17 almanacs ---------------------------------------------------------------

TEST_F(Sel, GeoAlmanacsFromType17) {
    std::vector<vr_gnss::SbasGeoAlmParams> alm(3);
    alm[0] = {1, 127, 0x51, 1e7, 2e7, 3e6, 0, 0, 0};        // wrong data ID: skipped
    alm[1] = {0, 100, 0x31, 1e7, 2e7, 3e6, 0, 0, 0};        // wrong PRN: skipped
    alm[2] = {0, 133, 0x3C, -41000000.0, 9802600.0, -3900000.0, 40, -30, 60};
    vr_gnss::SbasMsg m = vr_gnss::SbasType17(alm, 1234);
    uint32_t words[8];
    vr_gnss::SbasToWords(m, words);
    uint16_t pos = 14;
    SBAS_SEL_UpdateGeoAlmanacs(words, &pos);
    EXPECT_EQ(pos, 14 + 3 * 67);
    const vr_gnss::SbasGeoAlmFields f = vr_gnss::SbasType17Fields(m, 2);
    const SBAS_SEARCH_ENTRY& e = SBAS_data.table[SBAS_SEL_GetSearchPrnIndex(133)];
    EXPECT_EQ(e.prn, 133);
    EXPECT_EQ(e.flags >> 8, 0x3C);
    EXPECT_TRUE(e.flags & SBAS_SE_ALMANAC);
    EXPECT_EQ(e.x, f.x);
    EXPECT_EQ(e.y, f.y);
    EXPECT_EQ(e.z, f.z);
    EXPECT_EQ(e.x, -15769);   // -41000000 / 2600
    EXPECT_EQ(e.z, -150);     // -3900000 / 26000
    EXPECT_EQ(SBAS_SEL_GetServiceProviderId(133), 3);
    EXPECT_EQ(SBAS_SEL_GetServiceProviderId(127), -1);
    EXPECT_FALSE(SBAS_data.table[SBAS_SEL_GetSearchPrnIndex(127)].flags & SBAS_SE_ALMANAC);
    EXPECT_NE(g_trace.find("SBAS almanac wrong id"), std::string::npos);
    EXPECT_NE(g_trace.find("SBAS almanac wrong prn = 100"), std::string::npos);
    EXPECT_NE(g_trace.find("SBAS almanac prn = 133"), std::string::npos);
    SBAS_SEL_ClearAlmanacData();
    EXPECT_EQ(SBAS_SEL_GetServiceProviderId(133), -1);
    EXPECT_TRUE(SBAS_data.flags & SBAS_FLAG_ALM_CLEARED);
}

// History and almanacs cleared: the next start begins from PRN order.
TEST_F(Sel, StartAfterClearsReordersFromPrnOrder) {
    scorings({{131, 6}});
    EXPECT_EQ(SBAS_data.table[0].prn, 131);
    SBAS_SEL_ClearPrehistory();
    SBAS_SEL_ClearAlmanacData();
    SBAS_SEL_Start();
    // Default scorings, sorted from PRN order as at the first reading.
    EXPECT_EQ(chip(), "S120 ");
    EXPECT_EQ(SBAS_data.table[1].prn, 129);
    EXPECT_FALSE(SBAS_data.flags & (SBAS_FLAG_HISTORY_CLEARED | SBAS_FLAG_ALM_CLEARED));
}

}  // namespace
