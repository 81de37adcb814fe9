// Navigation task: registration and subscription, the dispatch of every
// message id to its handlers (against the recording doubles), gating while
// the receiver manager is stopped, the epoch pipeline with its timing
// message, the start/stop acknowledgements from the task's own buffers,
// short messages, and the task's start and stop on the kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agps_interface.h"
#include "aiding_orders.h"
#include "kavex_entry_double.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_core_calls.h"
#include "nav_state.h"
#include "nav_task.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qpos_kernel.h"
#include "rm_core.h"
#include "sbas_interface.h"
#include "vr_bus_recorder.h"

namespace {

// Drives the navigation task from outside, first by calling NAV_dispatch directly and finally as a
// real task on the kernel. A message goes in as an array of words; the handlers behind the
// dispatcher log their names in g_navCoreCalls, and whatever the task sends is collected on a
// recorder port and taken off with drain. The tests compare both records with the expected order.
// The interface tables, RM_EV_data and the call log are globals shared by the tests, so the
// fixture resets them, and a test that repeats NAV_init or fills the tables must clear the log
// again afterwards.
typedef std::vector<uint16_t> Msg;
// Handler names in the order they were called. An argument follows the name: a message as its id
// in hex, a plain number in decimal.
typedef std::vector<std::string> Calls;

// A bus port of the test that records what the navigation task sends.
const uint16_t kRecPort = 20;
vrtest::BusRecorder g_rec;

// Routes the given ids to the recorder port. Messages with other ids do not show up in drain, so a
// test names everything it wants to count.
void record_ids(std::initializer_list<uint16_t> ids) { vrtest::bus_record(&g_rec, kRecPort, ids); }

// Copies of the messages queued for the recorder, taken off.
std::vector<Msg> drain() { return vrtest::bus_drain(kRecPort); }

// Header of three words, id, flags and payload length, then the payload as zeros. The vector is
// exactly 3 + payload words long; payload word 0 is m[3].
Msg make(uint16_t id, uint16_t payload, uint16_t flags = 0) {
    Msg m(3u + payload, 0);
    m[0] = id;
    m[1] = flags;
    m[2] = payload;
    return m;
}

// Feature entries that log into the same call log.
void sbas_main(QbpMsg* m) { nav_core_call("SBAS_main", m); }
void sbas_track(void) { nav_core_call("SBAS_handle_track"); }
void sbas_config(QbpMsg* m) { nav_core_call("SBAS_config", m); }
void sbas_complete(void) { nav_core_call("SBAS_config_complete"); }
void sbas_init(void) { nav_core_call("SBAS_initialize"); }
void ag_timebase(QbpMsg* m) { nav_core_call("AG_timebaseMsgHandler", m); }
void ag_app(QbpMsg* m) { nav_core_call("AG_process_app_data", m); }
void ag_time(QbpMsg* m) { nav_core_call("AG_processAssistTime", m); }
// The 77 is written into the status and logged by ag_process, so the entry "AG_processMessage 77"
// proves that the same status reached the second call.
void ag_receive(QbpMsg* m, AG_MSG_STATUS* s) {
    nav_core_call("AG_receiveMessage", m);
    s->subId = 77;
}
void ag_process(AG_MSG_STATUS* s) { nav_core_call("AG_processMessage", (uint32_t)s->subId); }
void ag_output(QbpMsg* m) { nav_core_call("AG_configOutput", m); }
void ag_version(QbpMsg* m) { nav_core_call("AG_responseVersion", m); }
void ag_error(QbpMsg* m) { nav_core_call("AG_responseError", m); }
void ag_track(void) { nav_core_call("AG_trackHandler"); }
void ag_aq_init(int16_t mode) { nav_core_call("AG_AQ_init", (uint32_t)mode); }
void ag_clear(void) { nav_core_call("AG_clearExtraConf"); }
int esp_update(QbpMsg* m) {
    nav_core_call("ESPOD_update", m);
    return 0;
}
int ee_init(void) {
    nav_core_call("EEOD_init");
    return 0;
}

// Each table is zeroed before it is filled, so an entry without a double here is null rather than
// left over from another test.
void fill_features(void) {
    memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
    memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
    memset(&EEOD_interface, 0, sizeof EEOD_interface);
    memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
    EXT_SBAS_interface.SBAS_main = sbas_main;
    EXT_SBAS_interface.SBAS_handle_track = sbas_track;
    EXT_SBAS_interface.SBAS_config = sbas_config;
    EXT_SBAS_interface.SBAS_config_complete = sbas_complete;
    EXT_SBAS_interface.SBAS_initialize = sbas_init;
    EXT_AG_interface.AG_timebaseMsgHandler = ag_timebase;
    EXT_AG_interface.AG_process_app_data = ag_app;
    EXT_AG_interface.AG_processAssistTime = ag_time;
    EXT_AG_interface.AG_receiveMessage = ag_receive;
    EXT_AG_interface.AG_processMessage = ag_process;
    EXT_AG_interface.AG_configOutput = ag_output;
    EXT_AG_interface.AG_responseVersion = ag_version;
    EXT_AG_interface.AG_responseError = ag_error;
    EXT_AG_interface.AG_trackHandler = ag_track;
    EXT_AG_interface.AG_AQ_init = ag_aq_init;
    EXT_AG_interface.AG_clearExtraConf = ag_clear;
    ESPOD_interface.ESPOD_update = esp_update;
    EEOD_interface.EEOD_init = ee_init;
}

// Leaves every entry null, the state of a build in which none of these features is present.
void clear_features(void) {
    memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
    memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
    memset(&EEOD_interface, 0, sizeof EEOD_interface);
    memset(&ESPOD_interface, 0, sizeof ESPOD_interface);
}

// Collects everything traced since the last clear, so that the order of lines can be checked with
// find.
std::string g_trace;
void sink(const char* t) { g_trace += t; }

class NavTask : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        KRN_TraceSetSink(sink);
        g_trace.clear();
        // Must precede NAV_init, which calls the initialisers it finds in the tables.
        clear_features();
        // Zero does not count as stopped: the tests that leave it so expect track and acquisition
        // messages to be handled. The value 1 is the one that gates them.
        RM_EV_data = 0;
        NAV_init();
        // Comes last, so that the calls made by NAV_init are not mistaken for those of the test.
        nav_core_calls_reset();
    }
    // The tables and the trace sink outlive the fixture object, so they are put back for whichever
    // test runs next.
    void TearDown() override {
        clear_features();
        RM_EV_data = 0;
        KRN_TraceSetSink(nullptr);
    }
};

// SetUp has already run NAV_init with empty tables. It is run again here with the tables filled,
// so that the feature initialisers appear in the log as well.
TEST_F(NavTask, InitCallsTheModulesInOrderAndBuildsTheTaskBlock) {
    fill_features();
    // Fills the state with a pattern that is not zero, so a field that NAV_init forgets to set
    // cannot pass by accident.
    memset(&NavState, 0x5A, sizeof NavState);
    nav_core_calls_reset();
    NAV_init();
    const Calls want = {"EEOD_init", "MP_init", "RM_init", "SDB_DB_init", "SDB_SI_init",
                        "SDB_INT_init", "SDB_Init 0", "NAV_InitAiding", "NAV_configure 1",
                        "SBAS_initialize", "AG_AQ_init 1", "AG_clearExtraConf"};
    EXPECT_EQ(g_navCoreCalls, want);
    const uint16_t* f = NAV_main_data.fix_msg;
    // Header words: id, sending port 3, payload length. The buffer is thus 3 + 133 = 136 words in
    // use.
    EXPECT_EQ((Msg{f[0], f[1], f[2]}), (Msg{0x0206, 3, 133}));
    const uint16_t* s = NAV_main_data.sat_msg;
    EXPECT_EQ((Msg{s[0], s[1], s[2]}), (Msg{0x0207, 3, 355}));
    const uint16_t* t = NAV_main_data.timing_msg;
    EXPECT_EQ((Msg{t[0], t[1], t[2]}), (Msg{0x0605, 3, 25}));
    EXPECT_EQ(NAV_main_data.run, 0);
    // NavState at its reset values.
    EXPECT_EQ(NavState.mode, 0x8005);
    EXPECT_EQ(NavState.control, 0x0320);
    EXPECT_EQ(NavState.status, 0);
    EXPECT_EQ(NavState.wait_limit, 60000);
    EXPECT_EQ(NavState.static_period, 10);
    EXPECT_EQ(NavState.alt_max, 2000);
    EXPECT_EQ(NavState.alt_min, -60);
    // This equals the height span of the two limits above, 2000 - (-60) = 2060.
    EXPECT_EQ(NavState.alt_unc, 2060.0);
    EXPECT_EQ(NavState.nav_mode, 1u);
    EXPECT_EQ(NavState.tcxo_ppb, 500);
    EXPECT_EQ(NavState.kalman, nullptr);
    EXPECT_EQ(NavState.used_mask, 0);
    EXPECT_EQ(NavState.dop[8], 0.0);
    // The four debug messages: header and kind, the rest zero.
    struct { const uint16_t* m; uint16_t words, kind; } dbg[] = {
        {NAV_DBG_data.kind6, 48, 6}, {NAV_DBG_data.kind2, 86, 2},
        {NAV_DBG_data.kind3, 110, 3}, {NAV_DBG_data.kind8, 190, 8}};
    for (auto& d : dbg) {
        EXPECT_EQ((Msg{d.m[0], d.m[1], d.m[2], d.m[3]}),
                  (Msg{0x0603, 3, (uint16_t)(d.words - 3), d.kind}));
        EXPECT_EQ(d.m[d.words - 1], 0);
    }
    // Clearing must wipe the contents but keep the header and kind, or the message could no longer
    // be told from the others. Word 40 stands for the contents, word 3 is the kind.
    NAV_DBG_data.kind2[40] = 9;
    NAV_DBG_lsq_clear();
    EXPECT_EQ(NAV_DBG_data.kind2[40], 0);
    EXPECT_EQ(NAV_DBG_data.kind2[3], 2);
}

// Follows the bus set-up through register, subscribe, unsubscribe, resynchronise and unregister.
// Each state is read from the routing table, where bit 3 of an entry stands for port 3.
TEST_F(NavTask, RegistrationAndSubscription) {
    record_ids({QBPMSG_REGISTRATION, QBPMSG_UNREGISTRATION});
    NAV_register(QBPMSG_REGISTRATION);
    NAV_subscribe(QBPMSG_SUBSCRIBE);
    std::vector<Msg> got = drain();
    ASSERT_EQ(got.size(), 1u);
    const Msg& r = got[0];
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ((Msg{r[0], r[1], r[2]}), (Msg{0x0101, 3, 33}));
    // The name is packed two characters to a word with the first in the high byte, so "Nav"
    // becomes 0x4E61 and 0x7600. The words after it are zero.
    EXPECT_EQ(r[3], ('N' << 8) | 'a');
    EXPECT_EQ(r[4], ('v' << 8) | 0);
    for (size_t i = 5; i < r.size(); ++i)
        EXPECT_EQ(r[i], 0) << i;
    // Every one of the 44 ids reaches port 3, and only those of the list.
    for (uint16_t id : NAV_subscribedIds)
        EXPECT_TRUE(QBP_route[qbp_id_index(id)] & (1u << 3)) << std::hex << id;
    // Counting bit 3 over the whole table catches ids routed to the port without being in the
    // list, which the loop above would miss.
    int routed = 0;
    for (int i = 0; i < QBP_NUM_IDS; ++i)
        routed += (QBP_route[i] >> 3) & 1;
    EXPECT_EQ(routed, 44);
    // A bus synchronisation subscribes again.
    NAV_subscribe(QBPMSG_UNSUBSCRIBE);
    for (uint16_t id : NAV_subscribedIds)
        EXPECT_FALSE(QBP_route[qbp_id_index(id)] & (1u << 3)) << std::hex << id;
    Msg sync = make(QBPMSG_SYNCHRONIZE, 1, 1);
    NAV_dispatch(sync.data());
    for (uint16_t id : NAV_subscribedIds)
        EXPECT_TRUE(QBP_route[qbp_id_index(id)] & (1u << 3)) << std::hex << id;
    NAV_register(QBPMSG_UNREGISTRATION);
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], 0x0102);
}

// ------------------------------------------------ the dispatch table

struct DispatchCase {
    uint16_t id;
    bool gated;    // not handled while the receiver manager is stopped
    Calls calls;   // with every feature entry present
};

// Sends each id once while running and once while stopped. The log is compared as a whole, so a
// missing, an extra and a misplaced call all fail.
TEST_F(NavTask, EveryIdReachesItsHandlersInOrder) {
    const DispatchCase cases[] = {
        {0x0202, true, {"SDB_main 0x0202", "SBAS_main 0x0202"}},
        {0x0203, true, {"SDB_main 0x0203"}},
        {0x0204, true, {"MP_processDataAcqSuccess 0x0204", "RM_processDataAcqSuccess 0x0204"}},
        {0x0205, true,
         {"MP_MM_receiveAcqFailure 0x0205", "SBAS_main 0x0205", "RM_processDataAcqFailure 0x0205"}},
        {0x020C, false, {"SDB_main 0x020C", "AG_process_app_data 0x020C"}},
        {0x020F, true, {"AG_timebaseMsgHandler 0x020F"}},
        {0x0211, false, {}},
        {0x0214, false, {"AG_processAssistTime 0x0214"}},
        {0x0218, false, {"SDB_PutEphe", "ESPOD_update 0x0218", "RM_AQ_processEvents"}},
        {0x0302, false, {"AG_receiveMessage 0x0302", "AG_processMessage 77"}},
        {0x0401, false, {"AG_configOutput 0x0401"}},
        {0x0402, false, {"RM_processConfigDynamics"}},
        {0x0405, false, {"SDB_main 0x0405"}},
        {0x0406, false, {"SDB_main 0x0406"}},
        {0x0407, false, {"RM_processFshLgf 0x0407"}},
        {0x0408, false, {"RM_processConfigControl 0x0408"}},
        {0x0409, false, {"AG_responseVersion 0x0409", "RM_processConfigVersion 0x0409"}},
        {0x040A, false, {}},
        {0x040C, false, {"SBAS_config_complete"}},
        {0x040E, false, {}},
        {0x040F, false, {"SDB_main 0x040F"}},
        {0x0410, false, {"SBAS_config 0x0410"}},
        {0x0411, false, {"SDB_INT_ProcessConfig 0x0411"}},
        {0x0412, false, {"SDB_main 0x0412"}},
        {0x0413, false, {"SDB_main 0x0413"}},
        {0x0414, false, {"RM_NV_forcedLgf 0x0414"}},
        {0x0415, false, {"SDB_main 0x0415"}},
        {0x0416, false, {"SDB_main 0x0416"}},
        {0x0417, false, {}},
        {0x0418, false, {}},
        {0x0502, false, {"AG_responseError 0x0502"}},
        {0x0701, false, {"RM_processNvdataLgf 0x0701"}},
        {0x070B, true, {"RM_processControlRtcRead 0x070B"}},
        {0x070D, false, {"RM_TT_handlePPS_ack 0x070D"}},
        {0x0802, false, {"RM_EV_handleInfoStopGW 5"}},
        {0x0806, false, {}},
        {0x0807, false, {}},
        {0x0808, false, {"RM_NV_storeLgf 0x0808"}},
        {0x0809, false, {"RM_EV_handleInfoStartGW 5"}},
        {0x080F, false, {"SDB_INT_StoreState"}},
        {0x0810, false, {"ESPOD_update 0x0810"}},
        {0x0812, false, {"RM_processEspStatusQuery 0x0812"}},
        {0x0813, false, {"RM_PC_processTrackerDutyCyclingInfo 0x0813"}},
        {0x0814, false, {"RM_PC_processTrackerDutyCyclingInfo 0x0814"}},
        // No handler: only the user hook sees them.
        {0x080B, false, {}},
        {0x080E, false, {}},
        {0x0301, false, {}},
        {0x0206, false, {}},
    };
    for (int stoppedState = 0; stoppedState < 2; ++stoppedState) {
        for (const DispatchCase& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.id << " run state " << stoppedState);
            // A fresh start for each row, so that settings changed by one message do not affect
            // the next.
            NAV_init();
            fill_features();
            // Set after NAV_init and before the dispatch: 1 is stopped, 2 is running.
            RM_EV_data = stoppedState ? 1 : 2;
            // From the second row on the tables are already filled when NAV_init runs, so its
            // feature calls must be dropped from the log here.
            nav_core_calls_reset();
            Msg m = make(c.id, 70);
            // The argument of the two notices 0x0802 and 0x0809, seen again as the 5 in their
            // expected log entries. The payload of 70 words gives the other handlers room to read.
            m[3] = 5;
            QbpMsg* hooked = NAV_dispatch(m.data());
            // Only gated messages go quiet when stopped; configuration and notices must give the
            // same log in both states.
            Calls want = (stoppedState && c.gated) ? Calls{} : c.calls;
            EXPECT_EQ(g_navCoreCalls, want);
            // The user hook gets the message itself, except for the chip's
            // notices, which it gets as their acknowledgement.
            if (c.id == 0x0802 || c.id == 0x0809)
                EXPECT_EQ(qbp_id(hooked), c.id + 1);
            else
                EXPECT_EQ(hooked, m.data());
        }
    }
}

// SetUp left every table entry null, so calling one without a check would crash. A missing entry
// must drop only its own step: 0x0205 loses SBAS_main, but the handlers before and after it still
// run.
TEST_F(NavTask, AbsentFeatureEntriesAreSkippedAndTheNextHandlerRuns) {
    const DispatchCase cases[] = {
        {0x0202, true, {"SDB_main 0x0202"}},
        {0x0205, true, {"MP_MM_receiveAcqFailure 0x0205", "RM_processDataAcqFailure 0x0205"}},
        {0x020C, false, {"SDB_main 0x020C"}},
        {0x0409, false, {"RM_processConfigVersion 0x0409"}},
        {0x0302, false, {}},
        {0x0810, false, {}},
        {0x0410, false, {}},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        nav_core_calls_reset();
        Msg m = make(c.id, 70);
        NAV_dispatch(m.data());
        EXPECT_EQ(g_navCoreCalls, c.calls);
    }
}

// The order matters because later steps use what earlier ones produce: measurements come first,
// then the solution, then the modules that follow it, and only then the fix and satellite
// messages.
TEST_F(NavTask, TrackEpochRunsThePipelineInOrderAndSendsTableAndTiming) {
    fill_features();
    record_ids({QBPMSG_DEBUG_DATA, QBPMSG_DEBUG_NAV_TIMING});
    Msg track = make(QBPMSG_TRACK, 223);
    NAV_dispatch(track.data());
    const Calls want = {"MP_processDataTrack 0x0201", "NAV_CalcNavSolution", "RM_processDataTrack",
                        "AG_trackHandler",            "SBAS_handle_track",   "SDB_trackHandler",
                        "NAV_sendFix",                "NAV_sendSatData",     "RM_PC_IT_update"};
    EXPECT_EQ(g_navCoreCalls, want);
    std::vector<Msg> got = drain();
    // The channel table (0x0603 sub-id 1), the user-data debug message
    // (0x0603 kind 7), then the timing message.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), (size_t)MP_QT_WORDS);
    EXPECT_EQ((Msg{got[0][0], got[0][3]}), (Msg{0x0603, 1}));
    EXPECT_EQ((Msg{got[1][0], got[1][3]}), (Msg{0x0603, 7}));
    const Msg& t = got[2];
    ASSERT_EQ(t.size(), 28u);
    EXPECT_EQ((Msg{t[0], t[1], t[2], t[3]}), (Msg{0x0605, 3, 25, 0}));
    // Stamp k is a 32-bit value in two words starting at word 4 + 2k, so stamp 3 begins at word
    // 10.
    uint32_t prev = qbp_get32(t.data(), 4);
    for (unsigned k = 1; k < NAV_TIMING_STAMPS; ++k) {
        uint32_t s = qbp_get32(t.data(), 4 + 2 * k);
        // Checked before the difference, which is unsigned and would wrap to a huge value if a
        // stamp went backwards. Neighbouring stamps may be equal.
        EXPECT_LE(prev, s) << k;
        EXPECT_LE(s - prev, 1000u) << k;
        prev = s;
    }
    EXPECT_EQ((Msg{t[26], t[27]}), (Msg{0, 0}));
}

// A saver of the engine's own state, as the last good fix's: it sends its
// newest state from the store ring and asks to be called again when the
// ring refuses it.
uint16_t g_saveState;
uint16_t g_saveMsg[8];
// Passes itself to QBP_RingSave as the function to call again. Since the message is rebuilt from
// scratch on each call, nothing of a refused attempt has to be kept.
void save_state(void) {
    QBP_InitQbpMsg(g_saveMsg, 8, QBPMSG_NV_DATA, NAV_PORT);
    g_saveMsg[3] = g_saveState;
    (void)QBP_RingSave(&QBP_storeRing, g_saveMsg, save_state);
}

// Takes everything off the recorder and keeps the state word of the save messages. Emptying the
// recorder also frees the ring's buffers for the next save.
std::vector<uint16_t> saved_states() {
    std::vector<uint16_t> out;
    for (const Msg& m : drain())
        if (m[0] == QBPMSG_NV_DATA)
            out.push_back(m[3]);
    return out;
}

// A save refused while every buffer of its ring is unread (outside a task,
// where the ring cannot wait) is received after the next navigation epoch,
// with the state at that epoch, and only once.
TEST_F(NavTask, ARefusedSaveGoesWithTheNextEpoch) {
    record_ids({QBPMSG_NV_DATA});
    std::vector<uint16_t> first;
    // One save more than the ring has buffers. The recorder has not been read yet, so the last one
    // finds no free buffer and is refused.
    for (uint16_t k = 1; k <= QBP_STORE_RING_BUFFERS + 1; ++k) {
        g_saveState = k;
        save_state();
        if (k <= QBP_STORE_RING_BUFFERS)
            first.push_back(k);
    }
    EXPECT_EQ(QBP_RingSavesKept(), 1);
    // This check must come before the epoch: reading the messages makes room, without which the
    // repeated save would be refused again.
    EXPECT_EQ(saved_states(), first);
    // Different from every state saved so far, so receiving 42 shows that the saver was called
    // again and that the refused message was not simply resent.
    g_saveState = 42;
    Msg track = make(QBPMSG_TRACK, 223);
    NAV_dispatch(track.data());
    EXPECT_EQ(saved_states(), std::vector<uint16_t>{42});
    EXPECT_EQ(QBP_RingSavesKept(), 0);
    // A second epoch finds no save waiting; a repeat here would mean the request was not removed
    // once served.
    NAV_dispatch(track.data());
    EXPECT_EQ(saved_states(), std::vector<uint16_t>{});
}

TEST_F(NavTask, WhileStoppedTheChipDataIsNotHandledButConfigurationIs) {
    fill_features();
    record_ids({QBPMSG_DEBUG_DATA, QBPMSG_DEBUG_NAV_TIMING, QBPMSG_DATA_CFG,
                QBPMSG_INFO_STOP_ACK, QBPMSG_INFO_START_ACK});
    // Set after the tables are filled, so an empty log below is due to the gating and not to
    // missing entries.
    RM_EV_data = 1;
    // The track message plus the ids marked as gated in the dispatch table. A payload of 223 words
    // is long enough for a full track message, so none is dropped for being short.
    for (uint16_t id : {0x0201, 0x0202, 0x0203, 0x0204, 0x0205, 0x020F, 0x070B}) {
        Msg m = make(id, 223);
        NAV_dispatch(m.data());
    }
    EXPECT_TRUE(g_navCoreCalls.empty());
    EXPECT_TRUE(drain().empty());  // no table, no timing message
    // Configuration echoes, the storage notice and the chip notices are.
    Msg cl = make(QBPMSG_CFG_CONTROL, 11);
    // Word 6 is the fourth payload word. The value 11 here must end up as CF_CL_NO_FIX, which
    // shows that the echo was really processed.
    cl[6] = 11;
    NAV_dispatch(cl.data());
    EXPECT_EQ(CF_CL_data, CF_CL_NO_FIX);
    Msg up = make(QBPMSG_INFO_STARTED, 1);
    NAV_dispatch(up.data());
    Msg stop = make(QBPMSG_INFO_STOP, 1);
    NAV_dispatch(stop.data());
    std::vector<Msg> got = drain();
    // The started notice may cause several configuration messages, so only the first and the last
    // message are pinned down.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0][0], QBPMSG_DATA_CFG);
    EXPECT_EQ(got.back()[0], QBPMSG_INFO_STOP_ACK);
}

// ------------------------------------------------ acknowledgements

TEST_F(NavTask, NoticesAreAcknowledgedFromOwnBuffersAndTheReceivedOneIsLeftAlone) {
    record_ids({QBPMSG_INFO_STOP_ACK, QBPMSG_INFO_START_ACK});
    // The flags check which bits survive. The first set is 0xAA00; clearing 0x021F, which is bit 9
    // and the low five bits, gives 0xA800, and the task's port 3 makes it 0xA803. The second set,
    // 0x400C, becomes 0x4003 in the same way: the sender's 12 is replaced by 3 and the upper bits
    // stay.
    struct { uint16_t id, ack, flags, arg; } cases[] = {
        {QBPMSG_INFO_STOP, QBPMSG_INFO_STOP_ACK, 0x0200 | 0x0800 | (5u << 13) | 0, 1},
        {QBPMSG_INFO_START, QBPMSG_INFO_START_ACK, (2u << 13) | 12, 0x1234},
    };
    std::vector<Msg> acks;
    std::vector<const QbpMsg*> ackBuffers;
    for (auto& c : cases) {
        Msg in = make(c.id, 2, c.flags);
        in[3] = c.arg;
        in[4] = 0xBEEF;
        // A full copy taken before the dispatch, so that a change to any word of the received
        // message is noticed.
        const Msg before = in;
        QbpMsg* hooked = NAV_dispatch(in.data());
        EXPECT_EQ(in, before);  // the sender's buffer is not touched
        EXPECT_NE(hooked, in.data());
        std::vector<Msg> got = drain();
        ASSERT_EQ(got.size(), 1u);
        const Msg& a = got[0];
        const Msg want = {c.ack, (uint16_t)((c.flags & ~0x021Fu) | 3), 2, c.arg, 0xBEEF};
        EXPECT_EQ(a, want);
        // The hook sees the acknowledgement with the same contents as the one sent on the bus.
        EXPECT_EQ(Msg(hooked, hooked + 5), want);
        acks.push_back(a);
        ackBuffers.push_back(hooked);
    }
    // The argument is logged in decimal, so 0x1234 appears as 4660.
    EXPECT_EQ(g_navCoreCalls,
              (Calls{"RM_EV_handleInfoStopGW 1", "RM_EV_handleInfoStartGW 4660"}));
    // The first acknowledgement's buffer still holds it after the second.
    EXPECT_NE(ackBuffers[0], ackBuffers[1]);
    EXPECT_EQ(Msg(ackBuffers[0], ackBuffers[0] + 5), acks[0]);
    // A notice without payload: argument 0, acknowledged without payload.
    Msg bare = make(QBPMSG_INFO_STOP, 0);
    NAV_dispatch(bare.data());
    std::vector<Msg> got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Msg{QBPMSG_INFO_STOP_ACK, 3, 0}));
}

// ------------------------------------------------ short messages

TEST_F(NavTask, MessagesWithoutPayloadAreReadOnlyWithinTheirLength) {
    // Each message sits in a heap buffer of exactly its header; every
    // handler of the task reads nothing behind it (the sanitizer lane
    // checks the reads) and the configuration records keep their values.
    fill_features();
    record_ids({QBPMSG_DATA_CFG});
    CF_CO_data.flags = CF_CO_REQUESTS_SENT;   // no start-up requests
    // Copies of the configuration records, compared byte by byte after the loop. A handler that
    // took values from beyond the message would most likely change one of them.
    const CF_DY_DATA dy = CF_DY_data;
    const CF_DA_DATA da = CF_DA_data;
    const CF_PP_DATA pp = CF_PP_data;
    const CF_IT_DATA it = CF_IT_data;
    const CF_RC_DATA rc = CF_RC_data;
    const uint16_t channels = CF_AL_data.channels;
    const int16_t an = CF_AN_data;
    for (uint16_t id : {0x0211, 0x0218, 0x0402, 0x0408, 0x0409, 0x040A, 0x040C, 0x040E, 0x0417,
                        0x0418, 0x0802, 0x0809, 0x0806, 0x0807}) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        // Allocated at exactly three words rather than on a larger stack array, so that a read of
        // word 3 is already outside the block and can be detected.
        uint16_t* m = new uint16_t[3];
        m[0] = id;
        m[1] = 7;
        m[2] = 0;
        NAV_dispatch(m);
        delete[] m;
    }
    EXPECT_EQ(memcmp(&dy, &CF_DY_data, sizeof dy), 0);
    EXPECT_EQ(memcmp(&da, &CF_DA_data, sizeof da), 0);
    EXPECT_EQ(memcmp(&pp, &CF_PP_data, sizeof pp), 0);
    EXPECT_EQ(memcmp(&it, &CF_IT_data, sizeof it), 0);
    EXPECT_EQ(memcmp(&rc, &CF_RC_data, sizeof rc), 0);
    EXPECT_EQ(CF_AL_data.channels, channels);
    EXPECT_EQ(CF_AN_data, an);
    EXPECT_EQ(CF_CL_data, 0);
    // Takes off any configuration messages the loop caused, so that they are not left queued on
    // the recorder port.
    drain();
}

// ------------------------------------------------ on the kernel

namespace kern {

// Memory handed to QPOS_StartKernel as the kernel's heap, 14 * 0x8000 = 458752 bytes. It is static
// because it has to outlive the call that hands it over.
alignas(16) uint8_t g_heap[14 * 0x8000];
alignas(16) uint8_t g_mainStack[0x4000];

QPOS_TASK g_testerTask;
// Starts at a value that is not success, so a 0 seen after the run must have come from the init
// call.
int g_initResult = -5;
// Set as the tester's last step before it stops the kernel. Without it, a kernel that ended early
// would leave results that look merely incomplete.
bool g_done;
std::vector<Msg> g_seen;          // what the recorder got while the task ran
uint16_t g_started[4] = {QBPMSG_INFO_STARTED, QBP_PORT_SAPP, 1, 0};
uint16_t g_track[3 + 223];
uint16_t g_control[3 + 11];
// Two counts in one number: messages seen while stopped in the units, those seen while running in
// the tens. The expected 10 means none while stopped and one while running.
int g_tracksHandled;
std::vector<std::string> g_afterStop;

// Plays the rest of the system from a second task. The delays give the navigation task time to
// run; results go into globals, which the test checks once the kernel has ended.
void tester_task(void) {
    record_ids({QBPMSG_DATA_CFG, QBPMSG_DEBUG_NAV_TIMING});
    QPOS_Delay(5);
    // The storage's start notice: the section list and the port list.
    QBP_SendQbpMsg(g_started);
    QPOS_Delay(5);
    // Empties the recorder before the track messages, so that the counts further down do not
    // include the configuration messages.
    for (Msg& m : drain())
        g_seen.push_back(m);
    // Track messages while stopped are not handled; running, they are.
    g_track[0] = QBPMSG_TRACK;
    g_track[1] = 0;
    g_track[2] = 223;
    RM_EV_data = 1;
    QBP_SendQbpMsg(g_track);
    // The wait also separates the two sends of g_track, as the same buffer is sent again after the
    // state has changed to running.
    QPOS_Delay(5);
    g_tracksHandled = (int)drain().size();
    RM_EV_data = 2;
    QBP_SendQbpMsg(g_track);
    QPOS_Delay(5);
    g_tracksHandled += 10 * (int)drain().size();
    g_done = true;
    QPOS_StopKernel();
}

// Runs as the kernel's main hook: the navigation subsystem is brought up before the tester exists,
// so the tester can expect to find it there.
void kmain(void) {
    g_initResult = Init_Subsystem_NAV_FUTURE();
    QPOS_CreateTask(&g_testerTask, "Tester", tester_task, 39, 1000);
}

// Runs as the stop hook. The queued message would set CF_CL_data as in the stopped-state test
// above, so finding 0 there afterwards shows that it was dropped.
void kstop(void) {
    // A message queued for the task when it is stopped is not handled.
    g_control[0] = QBPMSG_CFG_CONTROL;
    g_control[1] = 0;
    g_control[2] = 11;
    g_control[6] = 11;
    QBP_SendQbpMsg(g_control);
    nav_core_calls_reset();
    Stop_Subsystem_NAV();
    // Called a second time on purpose: stopping a subsystem that is already stopped must do
    // nothing beyond tracing its first line.
    Stop_Subsystem_NAV();
    g_afterStop = g_navCoreCalls;
}

}  // namespace kern

TEST(NavKernel, StartsRegistersHandlesAndStops) {
    g_trace.clear();
    KRN_TraceSetSink(sink);
    clear_features();
    kavex_entry_double_reset();
    KRN_GetSignals(nullptr);
    QBP_InitQbpLibrary();
    QPOS_TIME_addition = 0;
    QPOS_Init();
    kern::g_done = false;
    kern::g_seen.clear();
    RM_EV_data = 0;
    // The lifecycle lines are traced only with this level bit set. The old level is kept and put
    // back after the run, as it is a global.
    uint32_t level = Trace_LogLevel;
    Trace_LogLevel |= TRACE_LIFECYCLE;
    // Both hooks must be in place before the kernel starts, since it is from them that the
    // subsystem is started and stopped.
    g_kavexMainHook = kern::kmain;
    g_kavexStopHook = kern::kstop;
    ASSERT_EQ(QPOS_StartKernel(14, kern::g_mainStack, sizeof kern::g_mainStack, kern::g_heap,
                               sizeof kern::g_heap, 0),
              0);
    // Returns once the tester has called QPOS_StopKernel; the checks below therefore look at a
    // finished system.
    EXPECT_EQ(QPOS_RunKernel(QPOS_RUN_UNTIL_SHUTDOWN, 0), QPOS_STATE_SHUTDOWN);
    QPOS_Release();
    KRN_TraceSetSink(nullptr);
    kavex_entry_double_reset();
    Trace_LogLevel = level;
    // Global state is restored before the next ASSERT, which would leave the function at once if
    // it failed.
    RM_EV_data = 0;
    ASSERT_TRUE(kern::g_done);
    EXPECT_EQ(kern::g_initResult, 0);
    // Section list, port list, then the first item request.
    ASSERT_EQ(kern::g_seen.size(), 3u);
    EXPECT_EQ(kern::g_seen[0],
              Msg(CF_CO_initConfigMessage, CF_CO_initConfigMessage + CF_CO_INIT_WORDS));
    // Seven words: a header with payload length 4, followed by the four payload words.
    EXPECT_EQ(kern::g_seen[1], (Msg{0x020B, 3, 4, 0, 0x0400, 0x007F, 1}));
    EXPECT_EQ(kern::g_seen[2][5], 32);
    // One timing message: the track while running only.
    EXPECT_EQ(kern::g_tracksHandled, 10);
    // The stop: the queued control echo is not handled; the task is gone.
    EXPECT_EQ(CF_CL_data, 0);
    // The stop must undo the whole set-up: the run flag, the port's entry in the bus and the
    // routes of every subscribed id.
    EXPECT_EQ(NAV_main_data.run, 0);
    EXPECT_EQ(QBP_msgPorts[3], nullptr);
    for (uint16_t id : NAV_subscribedIds)
        EXPECT_FALSE(QBP_route[qbp_id_index(id)] & (1u << 3)) << std::hex << id;
    const char* lines[] = {"Stop_Subsystem_NAV has been called",
                           "Nav subsystem has unsubscribed from QBP messages.",
                           "Nav subsystem has unregistered own QBP messages.",
                           "Nav subsystem has cleaned QBP protocol.",
                           "Nav subsystem has finished."};
    // Each search begins where the previous line was found, so the lines must appear in this
    // order. A line that is missing leaves the position as it was, and the remaining ones are
    // still checked.
    size_t at = 0;
    for (const char* l : lines) {
        size_t p = g_trace.find(l, at);
        EXPECT_NE(p, std::string::npos) << l;
        if (p != std::string::npos)
            at = p;
    }
    // The second stop only traces its first line.
    size_t first = g_trace.find(lines[0]);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(g_trace.find(lines[0], first + 1), std::string::npos);
    EXPECT_EQ(g_trace.find(lines[4], g_trace.find(lines[4]) + 1), std::string::npos);
}

}  // namespace
