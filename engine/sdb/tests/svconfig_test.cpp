// Satellite configuration code table (page 25 repetition, configuration
// change, orbital-plane check), the suspect and monitoring records with
// their store, read and erase requests, the self-prediction invalidation
// report, and the read-backs of the three records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "agps_interface.h"
#include "krn_trace.h"
#include "nav_config.h"
#include "page25_words.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "sdb_core.h"
#include "sdb_restore.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

typedef std::vector<uint16_t> Msg;
const uint16_t kRecPort = 22;
vrtest::BusRecorder g_rec;

const double kOmegaDotE = 7.2921151467e-5;

void SetTime(uint16_t week, uint32_t tow_ms) {
    UD_TM_data.current.week = week;
    UD_TM_data.current.tow_ms = tow_ms;
}

class SvConfig : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_DATA_CFG, QBPMSG_DEBUG_DATA, QBPMSG_DEBUG_TEXT});
        memset(g_sdb_AlmanacSvconfigHealth, 0, sizeof g_sdb_AlmanacSvconfigHealth);
        sdb_svcode_Init(0);
        sdb_svsuspect_Init();
        sdb_rtm_Init();
        SetTime(1590, 345600000u);
        Trace_LogLevel = 0;
    }
    void TearDown() override {
        SetTime(UD_TM_WEEK_UNKNOWN, UD_TM_TOW_UNKNOWN);
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
    }
    static std::vector<Msg> Drain(uint16_t id) {
        std::vector<Msg> out;
        for (const auto& m : vrtest::bus_drain(kRecPort))
            if (m[0] == id)
                out.push_back(m);
        return out;
    }
};

// Seven equal receptions of a new configuration change the table, six do
// not; only the low 3 bits of each field count (bit 3 is the A-S flag); a
// code 3 from "nothing known" is recorded as 2. A word with errors leaves
// the fields of its six PRNs alone.
TEST_F(SvConfig, Page25ConfigurationNeedsSevenEqualReceptions) {
    uint8_t fields[33] = {};
    for (int prn = 1; prn <= 32; prn++)
        fields[prn] = (uint8_t)(((prn * 5) % 8) | ((prn & 1) << 3));
    const Page25Words page(fields);
    for (int n = 1; n <= 8; n++) {
        ASSERT_EQ(sdb_svconfig_Encode(page.w, 0), 0);
        for (uint16_t prn = 1; prn <= 32; prn++) {
            const uint16_t code = fields[prn] & 7u;
            const uint16_t entry = g_sdb_AlmanacSvconfigHealth[prn];
            EXPECT_EQ((entry >> 9) & 7u, code) << prn;
            // The start entry is code 7 with count 7.
            EXPECT_EQ(entry >> 13, (uint16_t)(n < 7 && code != 7 ? n : 7)) << prn << " reception " << n;
            EXPECT_EQ(entry & 0x1FFu, 0x1E0u) << prn;   // start value of bits 5-8 kept
            const bool known = n >= 7 && code != 7;
            EXPECT_EQ(db_getSvConfigCode(prn), known ? (code == 3 ? 2 : code) : 7) << prn << " " << n;
            EXPECT_EQ(db_getSvConfigValidity(prn), known ? 2 : 7) << prn << " " << n;
            EXPECT_EQ(db_getSvConfigCodeModifier(prn), known ? 0 : 3) << prn << " " << n;
        }
    }
    // Another code for all; word 5 (PRNs 11 to 16) fails its parity.
    uint8_t other[33] = {};
    for (int prn = 1; prn <= 32; prn++)
        other[prn] = (uint8_t)(((prn * 5) % 8) ^ 1);
    const Page25Words second(other);
    for (int n = 1; n <= 7; n++)
        ASSERT_EQ(sdb_svconfig_Encode(second.w, 7u << 12), 0);
    for (uint16_t prn = 1; prn <= 32; prn++) {
        const bool skipped = prn >= 11 && prn <= 16;
        const uint16_t code = (uint16_t)((skipped ? fields[prn] : other[prn]) & 7u);
        EXPECT_EQ((g_sdb_AlmanacSvconfigHealth[prn] >> 9) & 7u, code) << prn;
        EXPECT_EQ(db_getSvConfigCode(prn), code == 3 ? 2 : code) << prn;
    }
}

// A confirmed change: validity 1 becomes 0 and the code is taken as it is;
// otherwise validity 2 and a code 3 recorded as 2; the modifier becomes 0.
TEST_F(SvConfig, ConfigurationChangeByValidity) {
    struct Case {
        uint16_t validity, code;
        uint16_t want_code, want_validity;
    } cases[] = {{7, 3, 2, 2}, {2, 3, 2, 2}, {1, 3, 3, 0}, {0, 3, 2, 2}, {1, 5, 5, 0}, {7, 4, 4, 2}};
    for (const auto& c : cases) {
        db_setSvConfigValidity(9, c.validity);
        db_setSvConfigCodeModifier(9, 3);
        db_updateSvConfig(9, c.code);
        EXPECT_EQ(db_getSvConfigCode(9), c.want_code) << c.validity << " " << c.code;
        EXPECT_EQ(db_getSvConfigValidity(9), c.want_validity) << c.validity << " " << c.code;
        EXPECT_EQ(db_getSvConfigCodeModifier(9), 0) << c.validity << " " << c.code;
        EXPECT_EQ(DB_getSvConfigCode(9), c.want_code);
        EXPECT_EQ(DB_getSvConfigValidity(9), c.want_validity);
    }
}

// PRNs outside 1 to 32 read as nothing known and change nothing; setters
// mask the code and modifier and refuse a validity above 7.
TEST_F(SvConfig, AccessorsBounds) {
    for (uint16_t prn : {0, 33, 0xFFFF}) {
        EXPECT_EQ(DB_getSvConfigCode(prn), 7);
        EXPECT_EQ(DB_getSvConfigCodeModifier(prn), 3);
        EXPECT_EQ(DB_getSvConfigValidity(prn), 7);
        db_setSvConfigCode(prn, 1);
        SDB_SvLan lan = {};
        lan.prn = prn;
        EXPECT_EQ(db_getSvLAN(&lan), -3);
    }
    const Msg before(sdb_qbp_SvCodeMsg, sdb_qbp_SvCodeMsg + SDB_SVCODE_MSG_WORDS);
    db_setSvConfigValidity(4, 8);
    EXPECT_EQ(Msg(sdb_qbp_SvCodeMsg, sdb_qbp_SvCodeMsg + SDB_SVCODE_MSG_WORDS), before);
    db_setSvConfigCode(4, 0x0D);
    db_setSvConfigCodeModifier(4, 0x06);
    db_setSvConfigValidity(4, 1);
    EXPECT_EQ(sdb_qbp_SvCodeMsg[SDB_SVCODE_ENTRY(4)], 0x9FF5);
    SDB_SvLan lan = {};
    lan.prn = 4;
    EXPECT_EQ(db_getSvLAN(&lan), -1);   // code 5, no reference yet
    db_setSvConfigCode(4, 7);
    EXPECT_EQ(db_getSvLAN(&lan), -2);
}

// The orbital-plane check against the reference of the PRN (week 1590, toe
// 345600 s, validity 2): after more than three days the node longitude must
// lie within |dt| / 86400 x 0.00009 rad of the one predicted from the
// reference (0.000270001 rad at 259201 s); within three days, without a
// usable reference or with validity 1 or 7 the new ephemeris becomes the
// reference.
TEST_F(SvConfig, OrbitalPlaneCheck) {
    const double ref_omega0 = 1.25, ref_odot = -8.1e-9;
    struct Case {
        uint16_t validity;
        int32_t dt;      // s after the reference
        double d;        // node offset, rad
        int16_t result;
    } cases[] = {
        {2, 259201, 0.0003, -1}, {2, 259201, 0.0002, 0},  {2, -259201, 0.0003, -1},
        {2, -259201, -0.0002, 0}, {0, 864000, 0.00089, 0}, {0, 864000, 0.00091, -1},
        {2, 259200, 0.5, 1},     {2, -259200, 0.5, 1},     {1, 604800, 0.5, 1},
        {7, 604800, 0.5, 1},
    };
    for (const auto& c : cases) {
        sdb_svcode_Init(0);
        db_setSvConfigCode(12, 1);
        db_setSvConfigValidity(12, c.validity);
        SDB_EpheDecoded ref;
        memset(&ref, 0, sizeof ref);
        ref.prn = 12;
        ref.week_toe = 1590;
        ref.toe = 345600.0;
        ref.omega0 = ref_omega0;
        ref.omega_dot = ref_odot;
        ASSERT_EQ(db_svtype_check(&ref), 1);   // no reference yet
        const int64_t t = 1590LL * 604800 + 345600 + c.dt;
        SDB_EpheDecoded e = ref;
        e.week_toe = (uint16_t)(t / 604800);
        e.toe = (double)(t % 604800);
        const double predicted = (ref_odot - kOmegaDotE) * c.dt + (ref_omega0 - 345600.0 * kOmegaDotE);
        e.omega0 = std::remainder(predicted - c.d + e.toe * kOmegaDotE, 2 * M_PI);
        e.omega_dot = -8.0e-9;
        EXPECT_EQ(db_svtype_check(&e), c.result) << c.validity << " " << c.dt << " " << c.d;
        SDB_SvLan lan = {};
        lan.prn = 12;
        ASSERT_EQ(db_getSvLAN(&lan), 0);
        const bool replaced = c.result == 1;
        EXPECT_EQ(lan.week, replaced ? e.week_toe : 1590);
        EXPECT_EQ(lan.toe, replaced ? (uint32_t)e.toe : 345600u);
        EXPECT_NEAR(lan.omega0, replaced ? e.omega0 : ref_omega0, 2e-9);   // QBP double
        EXPECT_NEAR(lan.omega_dot, replaced ? -8.0e-9 : ref_odot, 1e-17);
    }
    // Configuration code 7: never a reference, so always the new one.
    sdb_svcode_Init(0);
    SDB_EpheDecoded e;
    memset(&e, 0, sizeof e);
    e.prn = 3;
    e.week_toe = 1590;
    EXPECT_EQ(db_svtype_check(&e), 1);
    SDB_SvLan lan = {};
    lan.prn = 3;
    EXPECT_EQ(db_getSvLAN(&lan), -2);
    for (int16_t prn : {0, 33, -1}) {
        e.prn = prn;
        EXPECT_EQ(db_svtype_check(&e), 1);
    }
}

// The self-prediction invalidation report: PRN p's reason at message byte
// 12 + 32 - p (byte 2k the high byte of word k); the same words on every
// host.
TEST_F(SvConfig, InvalidationReportImage) {
    QBP_InitQbpMsg(g_sdb_dbgEspErase, SDB_DBG_ESP_WORDS, QBPMSG_DEBUG_DATA, QBP_PORT_NAV);
    g_sdb_dbgEspErase[3] = 20;
    const struct {
        uint16_t prn, reason;
    } entries[] = {{1, 1}, {32, 3}, {6, 2}, {17, 1}, {6, 3}, {0, 2}, {33, 2}};
    for (const auto& e : entries)
        db_updateEspEraseMsg(e.prn, e.reason);
    const Msg golden = {0x0603, 0x0003, 19, 20, 0x8001, 0x0021, 0x0300, 0, 0, 0, 0,
                        0,      0,      0x0001, 0, 0, 0, 0, 0, 0x0300, 0, 0x0001};
    Msg byBytes(SDB_DBG_ESP_WORDS, 0);
    byBytes[0] = 0x0603, byBytes[1] = 3, byBytes[2] = 19, byBytes[3] = 20;
    qbp_put32(byBytes.data(), 4, (1u << 0) | (1u << 31) | (1u << 5) | (1u << 16));
    uint16_t reasons[33] = {};
    reasons[1] = 1, reasons[6] = 3, reasons[17] = 1, reasons[32] = 3;
    for (int p = 1; p <= 32; p++) {
        const int byte = 12 + 32 - p;
        byBytes[byte / 2] |= (uint16_t)(reasons[p] << (byte % 2 ? 0 : 8));
    }
    const Msg got(g_sdb_dbgEspErase, g_sdb_dbgEspErase + SDB_DBG_ESP_WORDS);
    EXPECT_EQ(got, golden);
    EXPECT_EQ(got, byBytes);
}

// Stores of the code table and the suspect record: the whole message with
// the current week and TOW in seconds (unknown: 0xFFFF and -1); the code
// table store traces "SV conf store" under TRACE_RM_DB.
TEST_F(SvConfig, CodeTableAndSuspectStores) {
    db_updateSvConfig(2, 5);
    sdb_svsuspect_SetMask(0x80000401u);
    SetTime(1590, 345599999u);
    sdb_svconfig_Store();
    sdb_svsuspect_Store();
    std::vector<Msg> sent = Drain(QBPMSG_DATA_CFG);
    ASSERT_EQ(sent.size(), 2u);
    Msg code(SDB_SVCODE_MSG_WORDS, 0);
    const Msg head = {0x020B, 3, 327, 25, 0x1001, 0, 1590, 0, 0x0005, 0x45FF};
    std::copy(head.begin(), head.end(), code.begin());
    for (int prn = 1; prn <= 32; prn++) {
        code[10 * prn] = prn == 2 ? 0xAFE5 : 0xFFFF;   // other bits of "nothing known" stay
        code[10 * prn + 1] = 0xFFFF, code[10 * prn + 2] = 0xFFFF, code[10 * prn + 3] = 0xFFFF;
    }
    EXPECT_EQ(sent[0], code);
    EXPECT_EQ(sent[1], Msg({0x020B, 3, 9, 26, 0x1001, 0, 1590, 0, 0x0005, 0x45FF, 0x8000, 0x0401}));
    EXPECT_TRUE(Drain(QBPMSG_DEBUG_TEXT).empty());

    SetTime(UD_TM_WEEK_UNKNOWN, UD_TM_TOW_UNKNOWN);
    Trace_LogLevel = TRACE_RM_DB;
    sdb_svconfig_Store();
    sdb_svsuspect_Store();
    const std::vector<Msg> all = vrtest::bus_drain(kRecPort);
    std::vector<Msg> stores, texts;
    for (const auto& m : all)
        (m[0] == QBPMSG_DATA_CFG ? stores : texts).push_back(m);
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(Msg(stores[0].begin() + 6, stores[0].begin() + 10), Msg({0xFFFF, 0, 0xFFFF, 0xFFFF}));
    EXPECT_EQ(Msg(stores[1].begin() + 6, stores[1].begin() + 10), Msg({0xFFFF, 0, 0xFFFF, 0xFFFF}));
    ASSERT_EQ(texts.size(), 1u);
    std::string text;
    for (size_t k = 3; k < texts[0].size(); k++)
        for (int b : {8, 0})
            if (char c = (char)(texts[0][k] >> b))
                text += c;
    EXPECT_NE(text.find("SV conf store"), std::string::npos) << text;
}

// The monitoring record goes to flash on the tenth frame start or at the
// first one after a change; without a known time the store is skipped but
// the counter and changed mask are reset all the same.
TEST_F(SvConfig, MonitoringRecordStores) {
    g_sdb_IcdUraHealthAlert[SDB_RTM_PRN(1)] = 0x1234;
    g_sdb_IcdUraHealthAlert[SDB_RTM_PRN(32)] = 0x8F1A;
    for (int n = 1; n <= 9; n++)
        sdb_rtm_Store();
    EXPECT_TRUE(Drain(QBPMSG_DATA_CFG).empty());
    SetTime(1590, 345600000u + 47999u);
    sdb_rtm_Store();
    std::vector<Msg> sent = Drain(QBPMSG_DATA_CFG);
    ASSERT_EQ(sent.size(), 1u);
    Msg want(SDB_RTM_STORE_WORDS, 0);
    const Msg head = {0x020B, 3, 41, 19, 0x1001, 0, 1590, 21602};
    std::copy(head.begin(), head.end(), want.begin());
    want[6 + SDB_RTM_PRN(1)] = 0x1234;
    want[6 + SDB_RTM_PRN(32)] = 0x8F1A;
    EXPECT_EQ(sent[0], want);
    // A change stores at the next frame start.
    qbp_put32(g_sdb_IcdUraHealthAlert, SDB_RTM_CHANGED, 1u << 4);
    sdb_rtm_Store();
    EXPECT_EQ(Drain(QBPMSG_DATA_CFG).size(), 1u);
    sdb_rtm_Store();
    EXPECT_TRUE(Drain(QBPMSG_DATA_CFG).empty());
    // Without time: nothing sent, counter and mask reset.
    SetTime(UD_TM_WEEK_UNKNOWN, 345600000u);
    qbp_put32(g_sdb_IcdUraHealthAlert, SDB_RTM_CHANGED, 1u << 4);
    sdb_rtm_Store();
    EXPECT_TRUE(Drain(QBPMSG_DATA_CFG).empty());
    EXPECT_EQ(qbp_get32(g_sdb_IcdUraHealthAlert, SDB_RTM_CHANGED), 0u);
    EXPECT_EQ(g_sdb_IcdUraHealthAlert[SDB_RTM_COUNTER], 0);
    EXPECT_EQ(g_sdb_IcdUraHealthAlert[SDB_RTM_WEEK], 1590);   // from the last store
    // The read request asks for 38 words of section 19.
    sdb_rtm_Retrieve();
    sent = Drain(QBPMSG_DATA_CFG);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Msg({0x020B, 3, 5, 19, 0, 0, 38, 0}));
}

// Section erases: one 8-word erase request each; the three sections of this
// module alternate between two buffers, so two requests can be on the bus.
TEST_F(SvConfig, SectionErases) {
    for (uint16_t section : {19, 25, 26, 20, 21}) {
        for (int n = 0; n < 3; n++)
            sdb_sectionEraseFlash(section);
        std::vector<const uint16_t*> ptrs;
        while (QBP_IsMsgAvailable(kRecPort) == 0) {
            QbpMsg* m = QBP_GetQbpMsg(kRecPort);
            if (m == nullptr)
                continue;
            ptrs.push_back(m);
            EXPECT_EQ(Msg(m, m + qbp_total_words(m)), Msg({0x020B, 3, 5, section, 2, 0, 0, 0})) << section;
        }
        ASSERT_EQ(ptrs.size(), 3u) << section;
        if (section == 19 || section == 25 || section == 26) {
            EXPECT_NE(ptrs[0], ptrs[1]) << section;
            EXPECT_EQ(ptrs[0], ptrs[2]) << section;
        }
    }
    for (uint16_t section : {0, 5, 22, 27})
        sdb_sectionEraseFlash(section);
    EXPECT_TRUE(Drain(QBPMSG_DATA_CFG).empty());
}

// Erase by list and by data set: the PRNs go into the start-up ordering's
// erase masks, which asks for one peer-to-peer erase at a time (almanacs
// first, highest PRN first); other kinds do nothing.
TEST_F(SvConfig, ListAndDataSetEraseOrders) {
    CF_CO_init();
    sdb_listEraseFlash(1, 0x80000003u);
    EXPECT_EQ(sdb_datasetEraseFlash(7, 2), 0);
    EXPECT_EQ(sdb_datasetEraseFlash(7, 3), -1);
    sdb_listEraseFlash(0, 0xFFu);
    sdb_listEraseFlash(3, 0xFFu);
    std::vector<Msg> got;
    for (int n = 0; n < 6; n++) {
        for (const auto& m : Drain(QBPMSG_DATA_CFG))
            got.push_back(m);
        uint16_t answer[6];
        QBP_InitQbpMsg(answer, 6, QBPMSG_DATA_P2P_RESPONSE, 7);
        answer[4] = 1;   // nothing follows
        CF_CO_p2pMessageHandler(answer);
    }
    auto req = [](uint16_t section, uint16_t prn) {
        Msg m(14, 0);
        m[0] = 0x020B, m[1] = 0x0803, m[2] = 11, m[3] = section, m[4] = 0x4002, m[5] = prn;
        return m;
    };
    EXPECT_EQ(got, std::vector<Msg>({req(5, 32), req(6, 7), req(5, 2), req(5, 1)}));
    EXPECT_EQ(CF_CO_data.eph_erase_mask | CF_CO_data.alm_erase_mask | CF_CO_data.eph_read_mask, 0u);
    CF_CO_init();
}

// The stored monitoring record is merged when it is less than an hour old
// (not from the future, and only with a known time): per nibble the live
// one takes the stored one when its count is 0, adds the counts (at most 7)
// when the states agree, and stays otherwise. Only the PRN words are
// merged: the live time, changed mask, entry 0 and store counter stay.
TEST_F(SvConfig, StoredMonitoringRecordMerge) {
    const uint16_t live_prn1 = 0x0A3B;
    const uint16_t stored_prn1 = 0x5D26;
    struct Case {
        int32_t age_s;   // now minus stored time
        bool week_known;
        bool merged;
    } cases[] = {{0, true, true},   {3599, true, true},   {3600, true, false},
                 {-1, true, false}, {1200, false, false}};
    for (const auto& c : cases) {
        sdb_rtm_Init();
        uint16_t* live = g_sdb_IcdUraHealthAlert;
        live[SDB_RTM_WEEK] = 1500, live[SDB_RTM_TOW16] = 0x1111;
        qbp_put32(live, SDB_RTM_CHANGED, 0x00010000u);
        live[4] = 0x0101;
        live[SDB_RTM_COUNTER] = 3;
        live[SDB_RTM_PRN(1)] = live_prn1;
        live[SDB_RTM_PRN(32)] = 0x0000;
        uint16_t stored[SDB_RTM_WORDS] = {};
        stored[SDB_RTM_WEEK] = 1590;
        stored[SDB_RTM_TOW16] = 21600;   // 345600 s
        qbp_put32(stored, SDB_RTM_CHANGED, 0xFFFF00FFu);
        stored[4] = 0x7777;
        stored[SDB_RTM_COUNTER] = 0x7775;
        stored[SDB_RTM_PRN(1)] = stored_prn1;
        stored[SDB_RTM_PRN(32)] = 0x9F00;
        stored[SDB_RTM_PRN(2)] = 0x0001;
        SetTime(c.week_known ? 1590 : UD_TM_WEEK_UNKNOWN, (uint32_t)(345600 + c.age_s) * 1000u);
        const Msg before(live, live + SDB_RTM_WORDS);
        EXPECT_EQ(SDB_PutRtm(stored), 0);
        Msg want = before;
        if (c.merged) {
            // Bits 12-15: live 0 (count 0) takes 5; 8-11: live A (state, 2)
            // and stored D (state, 5) sum to 7 (capped); 4-7: live 3 (no
            // state) and stored 2 give 5; 0-3: live B (state) and stored 6
            // (no state) stay.
            want[SDB_RTM_PRN(1)] = 0x5F5B;
            want[SDB_RTM_PRN(32)] = 0x9F00;
            want[SDB_RTM_PRN(2)] = 0x0001;
        }
        EXPECT_EQ(Msg(live, live + SDB_RTM_WORDS), want) << c.age_s << " " << c.week_known;
    }
}

// The code table read back: header time and every entry copied, the
// repetition entries restarted with the stored code (count 1, bits 0-8
// kept); with at least ten reference weeks within 7 weeks of the store the
// week-cycle count is their average's count of 1024-week cycles.
TEST_F(SvConfig, CodeTableReadBack) {
    struct Case {
        uint16_t header_week;
        int near;        // entries with a reference week within 7 weeks
        uint16_t cycles; // expected count (the previous value 9 when not set)
    } cases[] = {{2400, 10, 2}, {2400, 9, 9}, {2050, 12, 1}, {2054, 32, 2}, {0xFFFF, 32, 9}};
    for (const auto& c : cases) {
        sdb_svcode_Init(0);
        for (auto& e : g_sdb_AlmanacSvconfigHealth)
            e = 0x0155;
        db.week_cycles = 9;
        uint16_t echo[SDB_SVCODE_MSG_WORDS];
        QBP_InitQbpMsg(echo, SDB_SVCODE_MSG_WORDS, QBPMSG_SDB_SVCODE_DATA, 7);
        echo[3] = 25;
        echo[6] = c.header_week;
        qbp_put32(echo, 8, 400000u);
        for (int prn = 1; prn <= 32; prn++) {
            uint16_t* e = &echo[10 * prn];
            e[0] = (uint16_t)(0x2000 | (prn % 8) | ((prn % 4) << 3));
            e[1] = prn <= c.near ? (uint16_t)(c.header_week - (prn % 8)) : (uint16_t)(c.header_week - 8);
            if (prn == 32 && c.near < 32)
                e[1] = 0xFFFF;
            qbp_put32(e, 2, 7200u * (uint32_t)prn);
            QPOSLIB_DBL_dbl2qbp(e + 4, 0.1 * prn - 1.0);
            QPOSLIB_DBL_dbl2qbp(e + 7, -8.0e-9 - prn * 1e-11);
        }
        EXPECT_EQ(SDB_PutSvcode(echo), 0);
        EXPECT_EQ(db.week_cycles, c.cycles) << c.header_week << " " << c.near;
        EXPECT_EQ(Msg(sdb_qbp_SvCodeMsg + 6, sdb_qbp_SvCodeMsg + SDB_SVCODE_MSG_WORDS),
                  Msg(echo + 6, echo + SDB_SVCODE_MSG_WORDS));
        EXPECT_EQ(Msg(sdb_qbp_SvCodeMsg, sdb_qbp_SvCodeMsg + 6), Msg({0x020B, 3, 327, 25, 0x1001, 0}));
        for (uint16_t prn = 1; prn <= 32; prn++) {
            EXPECT_EQ(g_sdb_AlmanacSvconfigHealth[prn], (uint16_t)(0x2155 | ((prn % 8) << 9))) << prn;
            EXPECT_EQ(db_getSvConfigCode(prn), prn % 8);
            EXPECT_EQ(db_getSvConfigCodeModifier(prn), prn % 4);
            EXPECT_EQ(db_getSvConfigValidity(prn), 2);
        }
    }
    // A message too short for the table changes nothing.
    const Msg before(sdb_qbp_SvCodeMsg, sdb_qbp_SvCodeMsg + SDB_SVCODE_MSG_WORDS);
    uint16_t shortEcho[40];
    QBP_InitQbpMsg(shortEcho, 40, QBPMSG_SDB_SVCODE_DATA, 7);
    EXPECT_EQ(SDB_PutSvcode(shortEcho), 0);
    EXPECT_EQ(Msg(sdb_qbp_SvCodeMsg, sdb_qbp_SvCodeMsg + SDB_SVCODE_MSG_WORDS), before);
}

// The suspect record read back: week, TOW and mask copied, the mask
// returned; a short message keeps the record.
TEST_F(SvConfig, SuspectReadBack) {
    uint16_t echo[12] = {QBPMSG_SDB_SVSUSPECT_DATA, 7, 9, 26, 0, 0, 1591, 0, 0x0001, 0x2345, 0x4000, 0x0010};
    EXPECT_EQ(SDB_PutSvsuspect(echo), 0x40000010u);
    EXPECT_EQ(DB_getMaskSuspect(), 0x40000010u);
    EXPECT_EQ(Msg(sdb_qbp_SvSuspectMsg, sdb_qbp_SvSuspectMsg + 12),
              Msg({0x020B, 3, 9, 26, 0x1001, 0, 1591, 0, 0x0001, 0x2345, 0x4000, 0x0010}));
    echo[2] = 6;
    echo[11] = 0x0FFF;
    EXPECT_EQ(SDB_PutSvsuspect(echo), 0x40000010u);
}

}  // namespace
