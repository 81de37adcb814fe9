// The navigation task: initialisation of the navigation core, the task's
// loop on bus port 3, the dispatch table and the epoch pipeline, and the
// stop.
#include "nav_task.h"

#include <cstring>

#include "agps_interface.h"
#include "aiding_orders.h"
#include "krn_trace.h"
#include "mp_mm.h"
#include "mp_qt.h"
#include "nav_aiding.h"
#include "nav_config.h"
#include "nav_entries.h"
#include "nav_fix.h"
#include "nav_geometry.h"
#include "nav_report.h"
#include "nav_state.h"
#include "nmea_upcalls.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "rm_core.h"
#include "rm_nv.h"
#include "rm_pc.h"
#include "rm_tt.h"
#include "sbas_interface.h"
#include "sdb_core.h"
#include "sdb_int.h"
#include "sdb_si.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "ud_uv.h"
#include "user_hooks.h"

// Runs the navigation task: it takes messages from its bus port, finds the handler for each id in
// a table and hands the message the handler returns to the user protocol routine. The tracker
// message drives a whole epoch, from measurement through the fix solution to the receiver manager
// and the outgoing messages, with a time stamp taken between the steps. The working data and
// message buffers are static, so initialisation has to clear and fill them before the task is
// created. Stopping clears the run flag and then posts a message, because the loop looks at the
// flag only between waits.
NAV_MAIN_DATA NAV_main_data;
NAV_DBG_DATA NAV_DBG_data;

// Sent as the payload of both the subscribe and the unsubscribe message, so the two cover the same
// ids. The array size is also the payload length sent; fewer initialisers than that would send
// zero ids at the end.
const uint16_t NAV_subscribedIds[NAV_SUBSCRIBE_IDS] = {
    0x0202, 0x0204, 0x0205, 0x020F, 0x0201, 0x0203, 0x0302, 0x0412, 0x0413, 0x0407, 0x0402,
    0x0408, 0x0401, 0x040A, 0x040C, 0x0409, 0x040E, 0x040F, 0x0415, 0x0416, 0x0410, 0x0411,
    0x0417, 0x0418, 0x0802, 0x0502, 0x070B, 0x0806, 0x0807, 0x0809, 0x080B, 0x0808, 0x080F,
    0x0701, 0x020C, 0x0214, 0x070D, 0x0218, 0x0414, 0x0810, 0x0211, 0x0812, 0x0813, 0x0814};

namespace {

const char kName[] = "Nav";

uint16_t registering[NAV_REGISTER_WORDS];
uint16_t stQbpSubscribe[QBP_HDR_WORDS + NAV_SUBSCRIBE_IDS];
// Static because it is still queued on the task's port when Stop_Subsystem_NAV goes on.
QPOS_MSG stStopMsg;
// Used in rotation, so a reply keeps its content until NAV_ACK_BUFFERS further notices have been
// acknowledged.
uint16_t ackMsg[NAV_ACK_BUFFERS][NAV_ACK_WORDS];
unsigned ackNext;

void trace_lifecycle(const char* fmt) {
    if (Trace_LogLevel & TRACE_LIFECYCLE)
        QPOS_DbgMsgF(fmt, kName);
}

// Asked by NAV_dispatch for the table entries marked skip_when_stopped; no value but 1 counts as
// stopped.
bool stopped(void) { return RM_EV_data == 1; }

// Slot k takes two words from word 4 + 2k: slot 0 is words 4-5 and slot 10, the last one NAV_epoch
// writes, is words 24-25. The timing message must therefore hold at least 26 words.
void stamp(int k) {
    qbp_put32(NAV_main_data.timing_msg, 4u + 2u * (unsigned)k, QPOS_getms());
}

// The acknowledgement of a chip notice: a copy of the notice in one of the
// task's own buffers, with the reply id and sender port 3; the other flag
// bits are kept except the chip-line mark (the bus would take the reply for
// the chip's own and never route it back to the chip). A notice longer than
// the buffer is cut to it.
QbpMsg* acknowledge(const QbpMsg* m, uint16_t id) {
    uint16_t* a = ackMsg[ackNext];
    ackNext = (ackNext + 1u) % NAV_ACK_BUFFERS;
    uint32_t words = qbp_total_words(m);
    if (words > NAV_ACK_WORDS)
        words = NAV_ACK_WORDS;
    // Clears the whole buffer, so a short notice leaves no words of an earlier, longer reply
    // behind it.
    memset(a, 0, sizeof ackMsg[0]);
    memcpy(a, m, words * sizeof(uint16_t));
    a[QBP_W_ID] = id;
    // The old sender bits must be cleared before the port number is ORed in, or the two numbers
    // would mix.
    a[QBP_W_FLAGS] =
        (uint16_t)((m[QBP_W_FLAGS] & ~(QBP_FLAG_SENDER_MASK | QBP_FLAG_FROM_CHIP)) | NAV_PORT);
    // Computed from the words really copied, so a notice that was cut does not announce more
    // payload than the reply holds.
    a[QBP_W_PLEN] = (uint16_t)(words - QBP_HDR_WORDS);
    QBP_SendQbpMsg(a);
    return a;
}

// Payload word 0 of a notice, 0 when it has none.
uint16_t notice_word(const QbpMsg* m) {
    return qbp_plen(m) >= 1 ? m[QBP_W_PAYLOAD] : 0;
}

// ------------------------------------------------------------ handlers

void sbas_main(QbpMsg* m) {
    if (EXT_SBAS_interface.SBAS_main)
        EXT_SBAS_interface.SBAS_main(m);
}

// Repeats the full subscription that NAV_task made when it started.
QbpMsg* h_synchronize(QbpMsg* m) {
    NAV_subscribe(QBPMSG_SUBSCRIBE);
    return m;
}
// The whole epoch runs inside this call; the tracker message goes to the protocol routine only
// afterwards.
QbpMsg* h_track(QbpMsg* m) {
    NAV_epoch(m);
    return m;
}
QbpMsg* h_subframe(QbpMsg* m) {
    SDB_main(m);
    sbas_main(m);
    return m;
}
QbpMsg* h_sdb(QbpMsg* m) {
    SDB_main(m);
    return m;
}
QbpMsg* h_acq_success(QbpMsg* m) {
    MP_processDataAcqSuccess(m);
    RM_processDataAcqSuccess(m);
    return m;
}
QbpMsg* h_acq_failure(QbpMsg* m) {
    MP_MM_receiveAcqFailure(m);
    sbas_main(m);
    RM_processDataAcqFailure(m);
    return m;
}
QbpMsg* h_cfg_response(QbpMsg* m) {
    SDB_main(m);
    if (EXT_AG_interface.AG_process_app_data)
        EXT_AG_interface.AG_process_app_data(m);
    return m;
}
QbpMsg* h_timepulse(QbpMsg* m) {
    if (EXT_AG_interface.AG_timebaseMsgHandler)
        EXT_AG_interface.AG_timebaseMsgHandler(m);
    return m;
}
// Three payload words, m[3] to m[5], come before the content, so a payload of 10 words passes on 7
// words from m + 6. With exactly 3 the content length is 0; a shorter payload is not passed on.
QbpMsg* h_file_response(QbpMsg* m) {
    if (qbp_plen(m) >= 3)
        (void)USER_nav_data_content((uint16_t)(m[4] & 0xFFu), m[3], m + 6,
                                    (uint16_t)(qbp_plen(m) - 3));
    return m;
}
QbpMsg* h_time_assist(QbpMsg* m) {
    if (EXT_AG_interface.AG_processAssistTime)
        EXT_AG_interface.AG_processAssistTime(m);
    return m;
}
QbpMsg* h_p2p(QbpMsg* m) {
    CF_CO_p2pMessageHandler(m);
    return m;
}
QbpMsg* h_agps_in(QbpMsg* m) {
    AG_MSG_STATUS decoded;
    // Zeroed first because AG_processMessage is called even if no AG_receiveMessage hook has
    // filled the record.
    memset(&decoded, 0, sizeof decoded);
    if (EXT_AG_interface.AG_receiveMessage)
        EXT_AG_interface.AG_receiveMessage(m, &decoded);
    if (EXT_AG_interface.AG_processMessage)
        EXT_AG_interface.AG_processMessage(&decoded);
    return m;
}
QbpMsg* h_cfg_output(QbpMsg* m) {
    if (EXT_AG_interface.AG_configOutput)
        EXT_AG_interface.AG_configOutput(m);
    return m;
}
QbpMsg* h_dynamics(QbpMsg* m) {
    CF_DY_processConfigMessage(m);
    // Gets no message of its own, so the new dynamics setting has to be processed first.
    RM_processConfigDynamics();
    return m;
}
QbpMsg* h_lgf(QbpMsg* m) {
    RM_processFshLgf(m);
    return m;
}
QbpMsg* h_control(QbpMsg* m) {
    CF_CL_processConfigMessage(m);
    RM_processConfigControl(m);
    return m;
}
// The version message also goes through the algorithm configuration, the same CF_AL handler that
// h_algorithm uses.
QbpMsg* h_version(QbpMsg* m) {
    CF_AL_processConfigMessage(m);
    if (EXT_AG_interface.AG_responseVersion)
        EXT_AG_interface.AG_responseVersion(m);
    RM_processConfigVersion(m);
    return m;
}
QbpMsg* h_algorithm(QbpMsg* m) {
    CF_AL_processConfigMessage(m);
    CF_AN_processConfigMessage(m);
    return m;
}
QbpMsg* h_datum(QbpMsg* m) {
    CF_DA_processConfigMessage(m);
    // Set before the SBAS hook is called, which takes no argument and could learn of the datum
    // only from stored state.
    CF_CO_data.flags |= CF_CO_DATUM_RECEIVED;
    if (EXT_SBAS_interface.SBAS_config_complete)
        EXT_SBAS_interface.SBAS_config_complete();
    return m;
}
QbpMsg* h_pospinning(QbpMsg* m) {
    CF_PP_processConfigMessage(m);
    return m;
}
QbpMsg* h_sbas_scoring(QbpMsg* m) {
    if (EXT_SBAS_interface.SBAS_config)
        EXT_SBAS_interface.SBAS_config(m);
    return m;
}
QbpMsg* h_integrity_config(QbpMsg* m) {
    SDB_INT_ProcessConfig(m);
    return m;
}
QbpMsg* h_force_lgf(QbpMsg* m) {
    RM_NV_forcedLgf(m);
    return m;
}
QbpMsg* h_interval(QbpMsg* m) {
    CF_IT_processConfigMessage(m);
    return m;
}
QbpMsg* h_rtc_calibration(QbpMsg* m) {
    CF_RC_processConfigMessage(m);
    return m;
}
QbpMsg* h_error(QbpMsg* m) {
    if (EXT_AG_interface.AG_responseError)
        EXT_AG_interface.AG_responseError(m);
    return m;
}
QbpMsg* h_nv_data(QbpMsg* m) {
    RM_processNvdataLgf(m);
    return m;
}
QbpMsg* h_rtc_read(QbpMsg* m) {
    RM_processControlRtcRead(m);
    return m;
}
QbpMsg* h_pps_ack(QbpMsg* m) {
    RM_TT_handlePPS_ack(m);
    return m;
}
// The stop is handled before it is acknowledged. The reply is returned in place of the notice, so
// the protocol routine sees the acknowledgement.
QbpMsg* h_info_stop(QbpMsg* m) {
    RM_EV_handleInfoStopGW(notice_word(m));
    return acknowledge(m, QBPMSG_INFO_STOP_ACK);
}
QbpMsg* h_info_start(QbpMsg* m) {
    RM_EV_handleInfoStartGW(notice_word(m));
    return acknowledge(m, QBPMSG_INFO_START_ACK);
}
// Serves both the started and the ready notice; only the id is passed on, which is how the callee
// tells them apart.
QbpMsg* h_storage_up(QbpMsg* m) {
    CF_CO_AppMsgHandler(qbp_id(m));
    return m;
}
QbpMsg* h_store_lgf(QbpMsg* m) {
    RM_NV_storeLgf(m);
    return m;
}
QbpMsg* h_integrity_store(QbpMsg* m) {
    SDB_INT_StoreState();
    return m;
}
QbpMsg* h_esp_update(QbpMsg* m) {
    if (ESPOD_interface.ESPOD_update)
        (void)ESPOD_interface.ESPOD_update(m);
    return m;
}
QbpMsg* h_esp_status_query(QbpMsg* m) {
    RM_processEspStatusQuery(m);
    return m;
}
QbpMsg* h_tracker_dc(QbpMsg* m) {
    RM_PC_processTrackerDutyCyclingInfo(m);
    return m;
}

// The return value is what NAV_task gives to the protocol routine: the message itself, or for the
// info stop and start notices their acknowledgement.
typedef QbpMsg* (*NAV_HANDLER)(QbpMsg* msg);

struct NavDispatchEntry {
    uint16_t id;
    // Nonzero: while the receiver is stopped the message bypasses its handler but is still
    // returned to the caller.
    uint16_t skip_when_stopped;
    NAV_HANDLER handler;
};

// Searched from the top and the first match wins, so a second entry for an id would never be
// reached. Tracking, subframe, acquisition, time pulse and RTC read messages are skipped while
// stopped; configuration and data messages are still taken. QBPMSG_INFO_START must keep its 0, or
// the notice that starts the receiver again would be dropped.
const NavDispatchEntry kDispatch[] = {
    {QBPMSG_SYNCHRONIZE, 0, h_synchronize},
    {QBPMSG_TRACK, 1, h_track},
    {QBPMSG_SUBFRAME, 1, h_subframe},
    {QBPMSG_RAW_NAVBITS, 1, h_sdb},
    {QBPMSG_ACQ_SUCCESS, 1, h_acq_success},
    {QBPMSG_ACQ_FAILURE, 1, h_acq_failure},
    {QBPMSG_DATA_CFG_RESPONSE, 0, h_cfg_response},
    {QBPMSG_DATA_TIMEPULSE, 1, h_timepulse},
    {QBPMSG_DATA_FILE_RESPONSE_APP, 0, h_file_response},
    {QBPMSG_DATA_TIME_ASSIST, 0, h_time_assist},
    {QBPMSG_DATA_P2P_RESPONSE, 0, h_p2p},
    {QBPMSG_PROTO_AGPS_IN, 0, h_agps_in},
    {QBPMSG_CFG_OUTPUT, 0, h_cfg_output},
    {QBPMSG_CFG_DYNAMICS, 0, h_dynamics},
    {QBPMSG_SDB_EPHEMERIS_DATA, 0, h_sdb},
    {QBPMSG_SDB_ALMANAC_DATA, 0, h_sdb},
    {QBPMSG_CFG_LGF, 0, h_lgf},
    {QBPMSG_CFG_CONTROL, 0, h_control},
    {QBPMSG_CFG_VERSION, 0, h_version},
    {QBPMSG_CFG_ALGORITHM, 0, h_algorithm},
    {QBPMSG_CFG_DATUM, 0, h_datum},
    {QBPMSG_CFG_POSPINNING, 0, h_pospinning},
    {QBPMSG_SDB_RTM_DATA, 0, h_sdb},
    {QBPMSG_CFG_SBAS_SCORING, 0, h_sbas_scoring},
    {QBPMSG_SDB_INTEGRITY_CONFIG, 0, h_integrity_config},
    {QBPMSG_SDB_UTC_DATA, 0, h_sdb},
    {QBPMSG_SDB_IONO_DATA, 0, h_sdb},
    {QBPMSG_CFG_FORCE_LGF, 0, h_force_lgf},
    {QBPMSG_SDB_SVCODE_DATA, 0, h_sdb},
    {QBPMSG_SDB_SVSUSPECT_DATA, 0, h_sdb},
    {QBPMSG_CFG_INTERVAL_TRACKING, 0, h_interval},
    {QBPMSG_CFG_RTC_CALIBRATION, 0, h_rtc_calibration},
    {QBPMSG_ERROR, 0, h_error},
    {QBPMSG_NV_DATA, 0, h_nv_data},
    {QBPMSG_RTC_READ, 1, h_rtc_read},
    {QBPMSG_PPS_ACK, 0, h_pps_ack},
    {QBPMSG_INFO_STOP, 0, h_info_stop},
    {QBPMSG_INFO_STARTED, 0, h_storage_up},
    {QBPMSG_INFO_READY, 0, h_storage_up},
    {QBPMSG_STORE_LGF, 0, h_store_lgf},
    {QBPMSG_INFO_START, 0, h_info_start},
    {QBPMSG_INTEGRITY_STORE, 0, h_integrity_store},
    {QBPMSG_INFO_ESP_UPDATE, 0, h_esp_update},
    {QBPMSG_ESP_STATUS_QUERY, 0, h_esp_status_query},
    {QBPMSG_TRACKER_DC_INFO_1, 0, h_tracker_dc},
    {QBPMSG_TRACKER_DC_INFO_2, 0, h_tracker_dc},
};

// The kind goes into the first payload word after the header is built; it tells apart the debug
// messages, which share one id.
void build_debug(uint16_t* m, uint16_t words, uint16_t kind) {
    QBP_InitQbpMsg(m, words, QBPMSG_DEBUG_DATA, NAV_PORT);
    m[QBP_W_PAYLOAD] = kind;
}

}  // namespace

// ------------------------------------------------------------ initialisation

void NAV_DBG_init(void) {
    build_debug(NAV_DBG_data.kind6, 48, 6);
    build_debug(NAV_DBG_data.kind2, 86, 2);
    build_debug(NAV_DBG_data.kind3, 110, 3);
    build_debug(NAV_DBG_data.kind8, 190, 8);
}

// Builds the kind 2 message anew; the size has to stay equal to the one in NAV_DBG_init.
void NAV_DBG_lsq_clear(void) { build_debug(NAV_DBG_data.kind2, 86, 2); }

// The reset must come first: it zeroes the entire record, the aiding block included, and would
// wipe whatever the later steps set.
void NAV_init_module(void) {
    NAV_resetState(&NavState);
    NAV_InitAiding(&NavState.aiding);
    // Derived from the limits rather than fixed: with the reset values 2000 - (-60) = 2060 m, the
    // same figure NAV_resetState stores.
    NavState.alt_unc = (double)NavState.alt_max - (double)NavState.alt_min;
    (void)NAV_configure(&NavState, 1, 500);
    // The heading filter lies outside NavState, so the reset above does not reach it.
    memset(&FltHdg, 0, sizeof FltHdg);
    NAV_DBG_init();
}

void NAV_init(void) {
    // Also clears the run flag, the port and the task record, so this must not be called while the
    // task is running. The message headers are built after it for the same reason.
    memset(&NAV_main_data, 0, sizeof NAV_main_data);
    QBP_InitQbpMsg(NAV_main_data.fix_msg, NAV_FIX_WORDS, QBPMSG_DATA_NAVIGATION, NAV_PORT);
    QBP_InitQbpMsg(NAV_main_data.sat_msg, NAV_SAT_WORDS, QBPMSG_DATA_SATELLITE, NAV_PORT);
    QBP_InitQbpMsg(NAV_main_data.timing_msg, NAV_TIMING_WORDS, QBPMSG_DEBUG_NAV_TIMING, NAV_PORT);
    if (EEOD_interface.EEOD_init)
        (void)EEOD_interface.EEOD_init();
    CF_DY_init();
    CF_AL_init();
    CF_PP_init();
    CF_DA_init();
    CF_AN_init();
    CF_CO_init();
    CF_CL_init();
    CF_IT_init();
    MP_init();
    RM_init();
    SDB_DB_init();
    SDB_SI_init();
    SDB_INT_init();
    (void)SDB_Init(0);
    UD_DBG_init();
    UD_TM_Init();
    UD_UV_init();
    UD_UP_init();
    // Runs after the configuration, measurement, receiver manager and satellite database modules
    // have been initialised.
    NAV_init_module();
    if (EXT_SBAS_interface.SBAS_initialize)
        EXT_SBAS_interface.SBAS_initialize();
    if (EXT_AG_interface.AG_AQ_init)
        EXT_AG_interface.AG_AQ_init(1);
    if (EXT_AG_interface.AG_clearExtraConf)
        EXT_AG_interface.AG_clearExtraConf();
}

// ------------------------------------------------------------ messages

void NAV_subscribe(uint16_t id) {
    uint16_t* m = stQbpSubscribe;
    m[QBP_W_ID] = id;
    // The flags word is the bare port number, which names the sender, with no other flag set.
    m[QBP_W_FLAGS] = NAV_PORT;
    m[QBP_W_PLEN] = NAV_SUBSCRIBE_IDS;
    memcpy(m + QBP_HDR_WORDS, NAV_subscribedIds, sizeof NAV_subscribedIds);
    QBP_SendQbpMsg(m);
    (void)USER_protocol_subscribe(NAV_PROTOCOL_KEY, id, NAV_PORT);
}

void NAV_register(uint16_t id) {
    QBP_InitQbpMsg(registering, NAV_REGISTER_WORDS, QBPMSG_REGISTRATION, NAV_PORT);
    qbp_put_text(registering, QBP_W_PAYLOAD, 4, kName);
    // Replaces the id given to QBP_InitQbpMsg, so the same code builds the registration and the
    // unregistration.
    registering[QBP_W_ID] = id;
    QBP_SendQbpMsg(registering);
}

// The order is the data flow: measurements first, then the solution made from them, then the
// modules that follow the fix, and the reports last. The difference of two neighbouring stamps is
// the time of the step between them, so stamp 3 minus stamp 2 is the solution in milliseconds.
void NAV_epoch(QbpMsg* m) {
    stamp(0);
    QBP_RingSaveAgain();   // saves refused since the last epoch
    stamp(1);
    MP_processDataTrack(m);
    // An epoch that could not be measured carries no fix on: the stored
    // fix is not dead-reckoned through it.
    if (MP_epochRefused) {
        // Both bits are cleared after the measurement step has set its verdict and before
        // NAV_CalcNavSolution runs, so the solution already starts without them. The other control
        // and mode bits stay.
        NavState.control &= (uint16_t)~NAV_CONTROL_DR_ALLOWED;
        NavState.mode &= (uint16_t)~NAV_MODE_DEAD_RECKONED;
    }
    stamp(2);
    NAV_CalcNavSolution();
    stamp(3);
    RM_processDataTrack();
    stamp(4);
    if (EXT_AG_interface.AG_trackHandler)
        EXT_AG_interface.AG_trackHandler();
    if (EXT_SBAS_interface.SBAS_handle_track)
        EXT_SBAS_interface.SBAS_handle_track();
    stamp(5);
    SDB_trackHandler();
    stamp(6);
    NAV_sendFix();
    stamp(7);
    NAV_sendSatData();
    stamp(8);
    (void)QBP_RingSend(&QBP_epochRing, MP_QT_data);
    UD_DBG_send();
    stamp(9);
    RM_PC_IT_update();
    // The last stamp has to be written before the timing message is sent, or the message would
    // carry the value of the epoch before.
    stamp(10);
    (void)QBP_RingSend(&QBP_epochRing, NAV_main_data.timing_msg);
}

// A null message comes back as null, and one with an id not in the table comes back unchanged. The
// caller passes the result on either way, so the protocol routine also sees messages nobody
// handled here.
QbpMsg* NAV_dispatch(QbpMsg* m) {
    if (!m)
        return m;
    uint16_t id = qbp_id(m);
    for (const NavDispatchEntry& e : kDispatch) {
        if (e.id != id)
            continue;
        if (e.skip_when_stopped && stopped())
            return m;
        return e.handler(m);
    }
    return m;
}

// ------------------------------------------------------------ task

void NAV_task(void) {
    NAV_MAIN_DATA& d = NAV_main_data;
    // The port has to be ready before the bus is told of it, and the bus has to know it before the
    // subscription brings messages in.
    QPOS_InitPort(&d.port, NAV_SIGNAL, &d.task);
    QBP_SetSubsQbpPort(NAV_PORT, &d.port);
    NAV_subscribe(QBPMSG_SUBSCRIBE);
    NAV_register(QBPMSG_REGISTRATION);
    USER_nav_startup();
    for (;;) {
        // Tested once per wake-up, after the queue has been emptied. Clearing the flag alone does
        // not end a task that is waiting; it also needs a signal.
        if (d.run == 0)
            return;
        (void)QPOS_WaitSignal(NAV_SIGNAL);
        // The result 0 means that a message is waiting, so the loop empties the queue before it
        // waits again; several messages may arrive under one signal.
        while (QBP_IsMsgAvailable(NAV_PORT) == 0) {
            // Nonzero marks a message that is not a bus message, such as the one posted by
            // Stop_Subsystem_NAV. It is taken off the queue and dropped, since its only purpose is
            // to wake the task.
            if (QBP_IsQbpMsg(NAV_PORT) != 0) {
                (void)QBP_GetMsg(NAV_PORT);
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(NAV_PORT);
            // Nothing was fetched, so the queue is asked again instead of dispatching a null
            // message.
            if (!m)
                continue;
            (void)USER_protocol_routine(NAV_PROTOCOL_KEY, NAV_dispatch(m));
        }
    }
}

int Init_Subsystem_NAV_FUTURE(void) {
    NAV_init();
    // Set after NAV_init, which zeroes the block, and before the task is created: a task that
    // found 0 here would return at its first test.
    NAV_main_data.run = 1;
    return QPOS_CreateTask(&NAV_main_data.task, kName, NAV_task, NAV_PRIORITY, NAV_STACK);
}

void Stop_Subsystem_NAV(void) {
    if (Trace_LogLevel & TRACE_LIFECYCLE)
        QPOS_DbgMsgF("%s", "Stop_Subsystem_NAV has been called");
    NAV_MAIN_DATA& d = NAV_main_data;
    // Never started or already stopped: nothing is subscribed or registered, so a second call has
    // no effect.
    if (d.run == 0)
        return;
    memset(&stStopMsg, 0, sizeof stStopMsg);
    QPOS_Forbid();
    // Has to be 0 before the stop message is posted. The message wakes the task, which drops it,
    // tests the flag and returns; in the reverse order the task could test the old value and wait
    // again.
    d.run = 0;
    (void)QPOS_Permit();
    // The port exists once the task has started.
    if (d.port.owner)
        QPOS_PutMsg(&d.port, &stStopMsg);
    // The messages of the start are undone in the same order, subscription and then registration,
    // before the port is taken off the bus.
    NAV_subscribe(QBPMSG_UNSUBSCRIBE);
    trace_lifecycle("%s subsystem has unsubscribed from QBP messages.");
    NAV_register(QBPMSG_UNREGISTRATION);
    trace_lifecycle("%s subsystem has unregistered own QBP messages.");
    (void)QBP_CleanSubsQbpPort(NAV_PORT);
    trace_lifecycle("%s subsystem has cleaned QBP protocol.");
    trace_lifecycle("%s subsystem has finished.");
    // Gives up the processor so that the woken task can get its turn to leave the loop.
    QPOS_Yield();
}
