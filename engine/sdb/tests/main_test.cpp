// Satellite database entries of the navigation task: the start state, the
// generic reset of the bookkeeping, the message dispatch and the work of
// one track epoch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mp_qt.h"
#include "nav_config.h"
#include "nav_core_calls.h"
#include "qbp_bus.h"
#include "qpos_kernel.h"
#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_db_double.h"
#include "sdb_pool.h"
#include "sdb_rawdata.h"
#include "sdb_sf.h"
#include "sdb_si.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

typedef std::vector<uint16_t> Msg;
typedef std::vector<std::string> Calls;
const uint16_t kRecPort = 23;
vrtest::BusRecorder g_rec;

// Takes what the recorder holds for the test port, one word vector per message with the id in word
// 0. Tests drain before an action to discard older messages and after it to read the result.
std::vector<Msg> Drain() { return vrtest::bus_drain(kRecPort); }

// Keeps the messages of one id in the order they were recorded. With the default sub of -1 the
// sub-id in word 3 is never read, so that form also suits messages that carry none.
std::vector<Msg> Only(const std::vector<Msg>& v, uint16_t id, int sub = -1) {
    std::vector<Msg> out;
    for (const auto& m : v)
        if (m[0] == id && (sub < 0 || m[3] == sub))
            out.push_back(m);
    return out;
}

// Header of a 0x0603 message of the database with its sub-id.
Msg DebugHeader(uint16_t words, uint16_t sub) {
    // Word 2 holds the length without the three header words, so a message of 20 words carries 17
    // there. The payload after the sub-id stays zero, which is the start value the reset is
    // expected to restore.
    Msg m(words, 0);
    m[0] = QBPMSG_DEBUG_DATA;
    m[1] = QBP_PORT_NAV;
    m[2] = (uint16_t)(words - 3);
    m[3] = sub;
    return m;
}

// Counts the calls through the raw-data hook. The counter is global because the hook is a plain
// function pointer, and a test has to zero it itself.
int g_rawInits;
int RawInit(void) {
    g_rawInits++;
    return 1;
}

// The time of week is in seconds and a multiple of 16, so the 16-second units of the records hold
// it exactly: 345600 / 16 = 21600, which fits a 16-bit word while 345600 does not.
const uint16_t kWeek = 1590;
const uint32_t kTow = 345600;

// The tests work on process-wide tables, so the fixture sets time, flags and integrity states
// before each one and runs the module's own initialisation on top of them.
class SdbMain : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_DEBUG_DATA, QBPMSG_SDB_EPHEMERIS_STATUS, QBPMSG_SDB_EPHEMERIS});
        UD_TM_data.current.week = kWeek;
        UD_TM_data.current.tow_ms = kTow * 1000u;
        CF_AL_data.sdb_flags = 0x0004;
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        memset(g_sdbIntegrityStatus, 0, sizeof g_sdbIntegrityStatus);
        // The time and flags above are in place before the initialisation runs. The call log and
        // the bus are emptied last, so a test sees only what it causes itself.
        SDB_Init(0);
        SDB_SI_init();
        nav_core_calls_reset();
        Drain();
    }
    void TearDown() override {
        // The interface table outlives the test, so a hook left here would also be called by the
        // SDB_Init of the next SetUp.
        RAWDATA_interface.rawdata_init = nullptr;
        Drain();
    }
    // Complete broadcast record (4 h fit) of the PRN in the slot.
    static void Put(int slot, uint16_t prn) {
        // Writes straight into the pool instead of going through the message intake. Words not set
        // here keep what sdb_ephe_RecordInit gave them, so that call has to come first.
        SDB_EpheRecord* r = &Ec[slot];
        sdb_ephe_RecordInit(r, 0);
        r->w[SDB_EW_N1] = r->w[SDB_EW_N2] = r->w[SDB_EW_N3] = 0;
        r->w[SDB_EW_PRN] = prn;
        // Both reference times equal the current time of the fixture, 21600 in units of 16 s, and
        // the week words below match it, so the record's age is zero.
        r->w[SDB_EW_TOE] = r->w[SDB_EW_TOC] = (uint16_t)(kTow / 16);
        r->w[SDB_EW_IOD] = 5 | SDB_IOD_QUEUED;
        r->w[SDB_EW_WEEK_TOE] = r->w[SDB_EW_WEEK_TOC] = kWeek;
        r->w[SDB_EW_COLLECT] = (uint16_t)(kTow / 16);
        r->w[SDB_EW_SIGNAL] = 0xFC00u | 100u;
    }
};

// Every field of the bookkeeping that the generic reset owns, with its
// start value; the test writes other values first.
struct Field {
    // One live variable and its expected bytes. data points at the variable itself, so the test
    // can both spoil it and compare it; start has to be exactly bytes long, which the test asserts
    // before comparing.
    const char* name;
    void* data;
    size_t bytes;
    std::vector<uint8_t> start;   // one byte pattern repeated, or the image
};

std::vector<uint8_t> Fill(size_t bytes, uint8_t b) { return std::vector<uint8_t>(bytes, b); }
// Copies the value as it lies in memory, so the expected bytes follow the host's byte order and
// can be compared with memcmp. For an array, T is the whole array type and all its elements are
// copied.
template <typename T> std::vector<uint8_t> Image(const T& v) {
    std::vector<uint8_t> out(sizeof v);
    memcpy(out.data(), &v, sizeof v);
    return out;
}

std::vector<Field> GenericFields() {
    // Only element 0 is 16; the other 32 are zero by the rules of aggregate initialisation.
    uint32_t left[33] = {16};
    const uint16_t one = 1, minus1 = 0xFFFF;
    // The first argument is the full message length in words and has to match the size of the
    // global buffer, otherwise the size assertion of the test fails.
    Msg e16 = DebugHeader(20, 16), c17 = DebugHeader(6, 17), a18 = DebugHeader(20, 18),
        t19 = DebugHeader(36, 19), p20 = DebugHeader(22, 20), s32 = DebugHeader(20, 32);
    // A Msg is a vector, so Image would copy the vector object and not its words; this copies the
    // elements.
    auto img = [](const Msg& m) {
        std::vector<uint8_t> out(m.size() * 2);
        memcpy(out.data(), m.data(), out.size());
        return out;
    };
    return {
        {"g_db_epheConfigTypeSrc", g_db_epheConfigTypeSrc, sizeof g_db_epheConfigTypeSrc,
         Fill(sizeof g_db_epheConfigTypeSrc, 0xFF)},
        {"g_sdb_ephe_TypeSrcToe_table", g_sdb_ephe_TypeSrcToe_table,
         sizeof g_sdb_ephe_TypeSrcToe_table, Fill(sizeof g_sdb_ephe_TypeSrcToe_table, 0xFF)},
        {"g_db_epheErase", g_db_epheErase, sizeof g_db_epheErase, Fill(sizeof g_db_epheErase, 0)},
        {"g_db_almErase", g_db_almErase, sizeof g_db_almErase, Fill(sizeof g_db_almErase, 0)},
        {"g_db_epheErased", &g_db_epheErased, 2, Fill(2, 0)},
        {"g_db_almErased", &g_db_almErased, 2, Fill(2, 0)},
        {"g_db_epheTimeLeft", g_db_epheTimeLeft, sizeof g_db_epheTimeLeft, Image(left)},
        {"g_db_epheEstimates", g_db_epheEstimates, sizeof g_db_epheEstimates,
         Fill(sizeof g_db_epheEstimates, 0)},
        {"g_sdb_ephe_Exist", &g_sdb_ephe_Exist, 4, Fill(4, 0)},
        {"g_sdb_alm_Exist", &g_sdb_alm_Exist, 4, Fill(4, 0)},
        {"g_sdb_EpheStoreBufferFree", &g_sdb_EpheStoreBufferFree, 2, Image(one)},
        {"g_sdb_AlmStoreBufferFree", &g_sdb_AlmStoreBufferFree, 2, Image(one)},
        {"g_sdb_EphStoreIntervalCounter", &g_sdb_EphStoreIntervalCounter, 2, Fill(2, 0)},
        {"g_sdb_AlmStoreIntervalCounter", &g_sdb_AlmStoreIntervalCounter, 2, Fill(2, 0)},
        {"g_sdb_EpheIntervalQbpSendCounter", &g_sdb_EpheIntervalQbpSendCounter, 2, Fill(2, 0)},
        {"g_sdb_EpheRawMsgIndex", &g_sdb_EpheRawMsgIndex, 2, Fill(2, 0)},
        {"g_sdb_LegacySubframeMessages", &g_sdb_LegacySubframeMessages, 2, Image(one)},
        {"g_sdb_WeekCandidate", &g_sdb_WeekCandidate, 2, Image(minus1)},
        {"g_sdb_WeekValidationCounter", &g_sdb_WeekValidationCounter, 2, Fill(2, 0)},
        {"g_sdb_Subframe", &g_sdb_Subframe, 2, Image(minus1)},
        {"g_sdb_SubframeOld", &g_sdb_SubframeOld, 2, Image(minus1)},
        {"0x0603 sub-id 16", g_sdb_dbgEpheErase, sizeof g_sdb_dbgEpheErase, img(e16)},
        {"0x0603 sub-id 17", g_sdb_dbgChanged, sizeof g_sdb_dbgChanged, img(c17)},
        {"0x0603 sub-id 18", g_sdb_dbgAlmErase, sizeof g_sdb_dbgAlmErase, img(a18)},
        {"0x0603 sub-id 19", g_sdb_dbgTypeSrc, sizeof g_sdb_dbgTypeSrc, img(t19)},
        {"0x0603 sub-id 20", g_sdb_dbgEspErase, sizeof g_sdb_dbgEspErase, img(p20)},
        {"0x0603 sub-id 32", g_sdb_dbgSummary, sizeof g_sdb_dbgSummary, img(s32)},
    };
}

// A restart of navigation puts every field of the bookkeeping back to its
// start value, whichever of the two resets runs.
TEST_F(SdbMain, GenericResetRestoresEveryBookkeepingField) {
    // Runs the same check through three entries: the two reset functions directly, then the full
    // SDB_Init, which has to include the reset.
    for (int entry = 0; entry < 3; entry++) {
        std::vector<Field> fields = GenericFields();
        // No start value consists of 0x5A bytes, so a field that the reset leaves out shows up as
        // a difference.
        for (auto& f : fields)
            memset(f.data, 0x5A, f.bytes);
        // This count is not in the field list, so it is spoiled and checked on its own.
        g_sdb_SfPtrs.count = 3;
        if (entry == 0)
            db_initGeneric();
        else if (entry == 1)
            SDB_DB_initGeneric();
        else
            SDB_Init(0);
        for (const auto& f : fields) {
            // Stops before memcmp could read past the end of a start image that is shorter than
            // the field.
            ASSERT_EQ(f.start.size(), f.bytes) << f.name;
            EXPECT_EQ(memcmp(f.data, f.start.data(), f.bytes), 0) << f.name << " entry " << entry;
        }
        EXPECT_EQ(g_sdb_SfPtrs.count, 0) << entry;
    }
}

// The start state: settings, status block, pools, tables and the calls of
// the modules' start values.
TEST_F(SdbMain, InitState) {
    // Each setting gets a value other than the one expected later, so a default that SDB_Init does
    // not write cannot pass by chance.
    g_sdb_UraIndexMax = 3;
    g_sdb_FitPeriodModifier = -7;
    g_sdb_EpheIntervalQbpSend = 9;
    g_sdb_AlmIntervalQbpSend = 9;
    g_sdb_utcIonoIntervalQbpSend = 9;
    g_sdb_AlmanacValidHours = 9;
    g_sdb_AlmanacValidCount = 9;
    g_sdb_EphePrnQbpSend = 9;
    g_sdb_AlmPrnQbpSend = 9;
    g_sdb_AlmIndex = 9;
    g_sdb_EpheMsgIndex = 9;
    memset(&g_sdb_status, 0x11, sizeof g_sdb_status);
    memset(g_sdb_AlmanacWeekToa, 0, sizeof g_sdb_AlmanacWeekToa);
    memset(g_sdb_AlmStored, 0, sizeof g_sdb_AlmStored);
    memset(g_sdb_UIStored, 0x22, sizeof g_sdb_UIStored);
    memset(&UIc, 0, sizeof UIc);
    memset(g_sdb_AlmanacSvconfigHealth, 0, sizeof g_sdb_AlmanacSvconfigHealth);
    g_sdb_AlmanacSvconfigHealth[7] = 0x0E00;
    // An old record together with a queue entry pointing at it: after the start the queue may not
    // keep the pointer, and the record may not show up in the removal bookkeeping.
    Put(5, 7);
    g_sdb_EpheStoreQueue[2] = &Ec[5];
    g_rawInits = 0;
    RAWDATA_interface.rawdata_init = RawInit;
    nav_core_calls_reset();

    EXPECT_EQ(SDB_Init(4), 0);

    EXPECT_EQ(g_rawInits, 1);
    EXPECT_TRUE(g_navCoreCalls.empty());
    EXPECT_EQ(UIc.mask_a, 0xFFFF);
    EXPECT_EQ(UIc.mask_b, 0xFFFF);
    // The got column is read when this table is built, so the table has to stand after the
    // SDB_Init call.
    const struct {
        const char* name;
        int got, want;
    } settings[] = {
        {"g_sdb_UraIndexMax", g_sdb_UraIndexMax, 14},
        {"g_sdb_FitPeriodModifier", g_sdb_FitPeriodModifier, 0},
        {"g_sdb_EpheIntervalQbpSend", g_sdb_EpheIntervalQbpSend, 1},
        {"g_sdb_AlmIntervalQbpSend", g_sdb_AlmIntervalQbpSend, 2},
        {"g_sdb_utcIonoIntervalQbpSend", g_sdb_utcIonoIntervalQbpSend, 5},
        {"g_sdb_AlmanacValidHours", g_sdb_AlmanacValidHours, 2160},
        {"g_sdb_AlmanacValidCount", g_sdb_AlmanacValidCount, 4},
        {"g_sdb_EphePrnQbpSend", g_sdb_EphePrnQbpSend, 1},
        {"g_sdb_AlmPrnQbpSend", g_sdb_AlmPrnQbpSend, 0},
        {"g_sdb_AlmIndex", g_sdb_AlmIndex, 0},
        {"g_sdb_EpheMsgIndex", g_sdb_EpheMsgIndex, 0},
        {"alm_week_low", g_sdb_status.alm_week_low, 0xFFFF},
        {"eph_week_high", g_sdb_status.eph_week_high, 0xFFFF},
        {"toe_newest", g_sdb_status.toe_newest, 0xFFFF},
        {"health word 0", g_sdb_AlmanacSvconfigHealth[0], 0xFFFF},
        {"health word of PRN 7", g_sdb_AlmanacSvconfigHealth[7], 0xFFFF},
        {"health word of PRN 32", g_sdb_AlmanacSvconfigHealth[32], 0xFFFF},
        {"configuration code of PRN 7", DB_getSvConfigCode(7), 7},
        {"configuration validity of PRN 7", DB_getSvConfigValidity(7), 7},
    };
    for (const auto& s : settings)
        EXPECT_EQ(s.got, s.want) << s.name;
    EXPECT_EQ(g_sdb_status.eph_query_mask, 0u);
    EXPECT_EQ(g_sdb_status.alm_query_mask, 0u);
    for (int k = 0; k < 32; k++) {
        EXPECT_EQ(g_sdb_status.iod[k], 0xFFFF) << k;
        EXPECT_EQ(g_sdb_AlmStored[k], 0xFFFF) << k;
    }
    // This table is checked at indices 0 to 32, one more than the per-satellite arrays above,
    // which are checked at 0 to 31.
    for (int k = 0; k <= 32; k++)
        EXPECT_EQ(g_sdb_AlmanacWeekToa[k], 0xFFFF) << k;
    for (uint16_t k : g_sdb_UIStored)
        EXPECT_EQ(k, 0);
    for (const auto* q : g_sdb_EpheStoreQueue)
        EXPECT_EQ(q, nullptr);
    // Zeroed before the record initialisation so that bytes it may leave alone compare equal to
    // the zeroed pool instead of holding stack contents.
    SDB_EpheRecord fresh;
    memset(&fresh, 0, sizeof fresh);
    sdb_ephe_RecordInit(&fresh, 0);
    for (const auto& r : Ec)
        EXPECT_EQ(memcmp(&r, &fresh, sizeof fresh), 0);
    // The pool was zeroed first: its old record leaves no removal entry.
    for (uint32_t w : g_db_epheErase)
        EXPECT_EQ(w, 0u);
    EXPECT_EQ(g_db_epheErased, 0);
}

// The defaults of the UTC and ionosphere block are loaded and sent, UTC
// first; the week-cycle count starts at 1.
TEST_F(SdbMain, DbInitLoadsAndSendsTheDefaults) {
    // SetUp does not ask for these two ids, so they have to be requested before SDB_DB_init sends
    // them.
    vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_SDB_UTC, QBPMSG_SDB_IONO});
    // A nonzero pattern, so the count of 1 below can only come from the initialisation.
    memset(&db, 0x5A, sizeof db);
    SDB_DB_init();
    EXPECT_EQ(db.week_cycles, 1);
    std::vector<Msg> sent = Drain();
    // Has to be an ASSERT, because both elements are indexed next. The source sits in word 19 of
    // the UTC message but in word 4 of the ionosphere message.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], QBPMSG_SDB_UTC);
    EXPECT_EQ(sent[0][19], SDB_UTC_SOURCE_DEFAULTS);
    EXPECT_EQ(sent[1][0], QBPMSG_SDB_IONO);
    EXPECT_EQ(sent[1][4], SDB_UTC_SOURCE_DEFAULTS);
}

// Dispatch by message id: subframes of GPS PRNs go through the intake's
// buffer (a new-format marker clears the legacy flag), other PRNs are left
// alone; storage echoes and answers reach their handlers; every other id
// changes nothing.
TEST_F(SdbMain, MainDispatchesByMessageId) {
    // Static, because a lambda can become a plain function pointer only without captures, and it
    // can use a static local without capturing it. The separate assignment restarts the count when
    // the test is repeated in one process.
    static int rawCalls;
    rawCalls = 0;
    RAWDATA_interface.rawdata_handler = [](QbpMsg*) {
        rawCalls++;
        return 0;
    };
    // Each row gives a message and its expected traces. For subframes the legacy column tells
    // whether the PRN was accepted: 0x0105 has low byte 5 and clears the flag, while 0x0121 has
    // low byte 33, above the 32 GPS PRNs, and leaves it at 1.
    struct Case {
        uint16_t id;
        uint16_t word3;   // PRN of a subframe, else payload
        Calls calls;
        int raw;
        uint16_t legacy;   // legacy flag afterwards
    } cases[] = {
        {QBPMSG_SUBFRAME, 5, {}, 0, 0},
        {QBPMSG_SUBFRAME, 0, {}, 0, 1},
        {QBPMSG_SUBFRAME, 33, {}, 0, 1},
        {QBPMSG_SUBFRAME, 0x0105, {}, 0, 0},   // the PRN is the low byte
        {QBPMSG_SUBFRAME, 0x0121, {}, 0, 1},
        {QBPMSG_RAW_NAVBITS, 1, {}, 1, 1},
        {QBPMSG_ACQ_SUCCESS, 1, {}, 0, 1},
        {QBPMSG_DATA_CFG_RESPONSE, 5, {}, 0, 1},
        {QBPMSG_SDB_RTM_DATA, 0, {}, 0, 1},
        {QBPMSG_SDB_UTC_DATA, 0, {}, 0, 1},
        {QBPMSG_SDB_IONO_DATA, 0, {}, 0, 1},
        {QBPMSG_SDB_SVCODE_DATA, 0, {}, 0, 1},
        {QBPMSG_SDB_SVSUSPECT_DATA, 0, {}, 0, 1},
        {QBPMSG_SDB_EPHEMERIS_DATA, 0, {}, 0, 1},
        {QBPMSG_SDB_ALMANAC_DATA, 0, {}, 0, 1},
        {0x0201, 0, {}, 0, 1},
    };
    for (const auto& c : cases) {
        nav_core_calls_reset();
        // Set again for each row, since an accepted subframe clears it and the next row would
        // otherwise start from 0.
        g_sdb_LegacySubframeMessages = 1;
        uint16_t msg[SDB_SF_MSG_WORDS];
        QBP_InitQbpMsg(msg, SDB_SF_MSG_WORDS, c.id, 1);
        msg[3] = c.word3;
        msg[6] = 0x8000;   // bit 31 of the u32 at byte 12: new-format subframe
        if (c.id == QBPMSG_SDB_RTM_DATA)
            msg[6] = 0x1234;   // the record from byte 12
        SDB_main(msg);
        EXPECT_EQ(g_navCoreCalls, c.calls) << std::hex << c.id << " " << c.word3;
        EXPECT_EQ(rawCalls, c.raw) << std::hex << c.id;
        EXPECT_EQ(g_sdb_LegacySubframeMessages, c.legacy) << std::hex << c.id << " " << c.word3;
        // The intake may not hold on to a subframe once SDB_main returns, so the count has to be
        // back at zero after every row.
        EXPECT_EQ(g_sdb_SfPtrs.count, 0) << std::hex << c.id;
        rawCalls = 0;
    }
    // TearDown clears only rawdata_init, so this hook has to be removed here.
    RAWDATA_interface.rawdata_handler = nullptr;
    // A 0x040F too short to hold the record is not handed over.
    nav_core_calls_reset();
    // Six words are 12 bytes, and the record starts at byte 12, so this message ends just where
    // the record would begin.
    uint16_t shortRtm[6];
    QBP_InitQbpMsg(shortRtm, 6, QBPMSG_SDB_RTM_DATA, 1);
    SDB_main(shortRtm);
    // A null message also has to return without any recorded call.
    SDB_main(nullptr);
    EXPECT_TRUE(g_navCoreCalls.empty());
}

// One track epoch: the background's messages (status, summary, selected
// origins), the almanac and UTC/ionosphere send rotations after the
// ephemeris one, then the integrity epoch work; the almanac store timer
// frees its buffer every 20 epochs.
TEST_F(SdbMain, TrackHandlerRunsTheEpochWork) {
    Put(0, 3);
    Put(1, 9);
    Ec[1].w[SDB_EW_ORIGIN] = 0x0004;   // extended ephemeris
    // Bit n stands for PRN n + 1, so these are PRN 3 and PRN 20. PRN 20 has an almanac but no
    // ephemeris, PRN 9 the reverse, and PRN 3 has both.
    g_sdb_alm_Exist = (1u << 2) | (1u << 19);
    // Marks PRN 20 as changed beforehand, since it has no ephemeris whose selection could set the
    // bit. The epoch has to report the mask and then clear it, which is checked further down.
    qbp_put32(g_sdb_dbgChanged, 4, 1u << 19);
    g_sdbIntegrityStatus[3] = 1;
    g_sdbIntegrityStatus[9] = -1;
    g_sdbIntegrityStatus[20] = 3;

    SDB_trackHandler();

    const Calls want = {"SDB_INT_Track"};
    EXPECT_EQ(g_navCoreCalls, want);
    std::vector<Msg> sent = Drain();
    auto st = Only(sent, QBPMSG_SDB_EPHEMERIS_STATUS);
    ASSERT_EQ(st.size(), 1u);
    // PRNs 3 and 9 have records, giving 0x00000104. The status message carries the complement,
    // 0xFFFFFEFB, with a bit set for each PRN that lacks an ephemeris.
    const uint32_t have = (1u << 2) | (1u << 8);
    EXPECT_EQ(qbp_get32(st[0].data(), 6), ~have);
    auto sum = Only(sent, QBPMSG_DEBUG_DATA, 32);
    ASSERT_EQ(sum.size(), 1u);
    // Four words up to and including the sub-id, then one byte for each of the 32 PRNs, which is
    // 16 words.
    ASSERT_EQ(sum[0].size(), 20u);
    // The integrity field has two bits: 1 gives 0x40, 3 gives 0xC0, and -1 is expected as 2, hence
    // 0x80. PRN 3 adds up to 0x71 and PRN 9 to 0x93. A PRN without an ephemeris shows type 7, so
    // PRN 1 reads 0x0E.
    struct Prn {
        uint16_t prn;
        uint8_t byte;   // integrity << 6 | almanac << 5 | changed << 4 | type << 1 | ephemeris
    } prns[] = {{3, 0x40 | 0x20 | 0x10 | 0x01},   // a first selection counts as changed
                {9, 0x80 | 0x10 | (1 << 1) | 0x01},
                {20, 0xC0 | 0x20 | 0x10 | 0x0E},
                {1, 0x0E}, {32, 0x0E}};
    for (const auto& p : prns) {
        // The helpers give the 32-bit word and the shift of the PRN's byte. The word index is
        // doubled because the message counts in 16-bit words, and the payload starts at word 4.
        const uint32_t w = qbp_get32(sum[0].data(), 4 + 2 * (size_t)sdb_prnByteWord(p.prn));
        EXPECT_EQ((w >> sdb_prnByteShift(p.prn)) & 0xFFu, p.byte) << p.prn;
    }
    auto org = Only(sent, QBPMSG_DEBUG_DATA, 19);
    ASSERT_EQ(org.size(), 1u);
    // The origin of a PRN is at word 3 + PRN, since word 3 is the sub-id and PRN 1 comes right
    // after it.
    EXPECT_EQ(org[0][3 + 9], 0x0004);
    EXPECT_EQ(Only(sent, QBPMSG_DEBUG_DATA, 17).size(), 1u);
    EXPECT_EQ(qbp_get32(g_sdb_dbgChanged, 4), 0u);

    // The call above was epoch 1, so the loop starts at 2 and the store timer runs out at 20 and
    // 40. The flag is taken away before each epoch, so it reads 1 only where that very epoch gave
    // it back.
    for (int epoch = 2; epoch <= 40; epoch++) {
        nav_core_calls_reset();
        g_sdb_AlmStoreBufferFree = 0;
        SDB_trackHandler();
        const bool store = epoch % 20 == 0;
        EXPECT_EQ(g_sdb_AlmStoreBufferFree, store ? 1 : 0) << epoch;
        EXPECT_EQ(g_navCoreCalls.back(), "SDB_INT_Track") << epoch;
    }
    Drain();
}

// The position cache starts empty with its failure report built.
TEST_F(SdbMain, SiInitBuildsTheFailureReportAndEmptiesTheCache) {
    Put(0, 3);
    // sqrt(A) 5153.6 m^1/2 (record words 33-34, 2^-19): an orbit the cache
    // can compute.
    const uint32_t sqrt_a = (uint32_t)std::lround(5153.6 * 524288.0);
    // The scaled value rounds to 2701970637, or 0xA10CCCCD, stored high half first: 0xA10C in word
    // 33 and 0xCCCD in word 34.
    Ec[0].w[33] = (uint16_t)(sqrt_a >> 16);
    Ec[0].w[34] = (uint16_t)sqrt_a;
    SDB_SI_time now = {0, 0, 0, 0.0, 0, 0};
    // Fills the cache and proves it, because the check for an empty cache at the end would
    // otherwise pass without SDB_SI_init doing anything.
    ASSERT_NE(SDB_SI_SVPos(3, 1, &now, SDB_SI_TRANSIT_DEFAULT_MS, 4), nullptr);
    ASSERT_NE(SDB_SI_cacheGet(3), nullptr);
    // Spoils the sub-id and the payload of the report, so the comparison below shows that both
    // were built again.
    si_qbp_debug[3] = 0;
    qbp_put32(si_qbp_debug, 4, 0xFFFFFFFFu);
    SDB_SI_init();
    // Length 3 is the six words less the header. Sub-id 18 is also used by the almanac erase
    // message, whose 20 words give length 17.
    const uint16_t built[SDB_SI_DEBUG_WORDS] = {QBPMSG_DEBUG_DATA, QBP_PORT_NAV, 3, 18, 0, 0};
    EXPECT_EQ(memcmp(si_qbp_debug, built, sizeof built), 0);
    EXPECT_EQ(SDB_SI_cacheGet(3), nullptr);
}

}  // namespace
