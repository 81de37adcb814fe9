// Receiver manager: initialisation and the handlers the navigation task
// calls for each message kind.
#include "agps_interface.h"
#include "aiding_orders.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_nv.h"
#include "rm_pc.h"
#include "rm_rtc.h"
#include "rm_sv.h"
#include "rm_tt.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "ud_tm.h"
#include "user_hooks.h"

// 1 while the start half of a restart request is still owed to the chip.
static uint16_t startBit;
// Answer to the self-prediction status query (kept until the next query).
static uint16_t espStatusMsg[10];

void RM_init(void) {
    RM_RF_init();
    RM_RO_init();
    // The command buffers are zeroed before the first clock message is
    // built in them: a queued message must stay as sent until the chip link
    // has read it.
    RM_GC_Init();
    RM_XO_Init();
    RM_NV_init();
    RM_AQ_init();
    RM_PC_init();
    RM_SV_init();
    // State 0 is not 2, so the first start notice after initialisation runs the whole start
    // sequence in RM_EV_handleInfoStartGW.
    RM_EV_data = 0;
    RM_TT_init();
}

void RM_processDataTrack(void) {
    RM_XO_push_track();
    RM_RO_trackHandler();
    RM_SV_trackHandler();
    RM_PC_trackHandler();
    RM_AQ_trackHandler();
    RM_NV_execute();
}

void RM_processDataAcqSuccess(QbpMsg* msg) {
    RM_XO_push_acquisition();
    RM_SV_acqHandler(msg);
    // The hook is optional. It gets 8 here and 10 from the failure handler, so one entry can tell
    // the two outcomes apart.
    if (EXT_AG_interface.AG_acqHandler)
        (void)EXT_AG_interface.AG_acqHandler(msg, 8);
    RM_AQ_acqSuccessHandler();
}

void RM_processDataAcqFailure(QbpMsg* msg) {
    RM_AQ_acqFailureHandler();
    if (EXT_AG_interface.AG_acqHandler)
        (void)EXT_AG_interface.AG_acqHandler(msg, 10);
}

// Message word k, 0 past the end of the message.
static uint16_t word(const QbpMsg* m, uint32_t k) { return k < qbp_total_words(m) ? m[k] : (uint16_t)0; }

void RM_processConfigVersion(QbpMsg* msg) {
    if (!msg)
        return;
    RM_RF_config(msg);
    // The word is read as signed. Zero, which is also what a message too short to hold word 55
    // gives, leaves the ppm value alone.
    int16_t drift = (int16_t)word(msg, 55);
    if (drift != 0)
        RM_RO_Set_ppm(drift);
    if (word(msg, 42) & 0x0001u) {
        RM_NV_NvRequest();
        RM_XO_initConfig();
    }
}

void RM_processConfigControl(QbpMsg* msg) {
    if (!msg)
        return;
    // The tag is brought down to the low bits because RM_GC_sendCmd shifts it up again, so the
    // chip command carries the tag of the request.
    uint16_t tag = (uint16_t)(word(msg, QBP_W_FLAGS) >> QBP_FLAG_TAG_SHIFT);
    uint16_t code = word(msg, 6);
    uint32_t mask = ((uint32_t)word(msg, 8) << 16) | word(msg, 9);
    // The clear mask is applied before the code is examined, so it takes effect for every code,
    // unknown ones included, and ahead of any stop or start.
    RM_IM_process_control(mask);
    switch (code) {
    case 0:
        // Code 0 sends a start only when an earlier code 4 left one owed. Clearing the flag first
        // means a second code 0 sends nothing.
        if (startBit) {
            startBit = 0;
            RM_GC_sendCmd(tag, RM_GC_CMD_START, 0);
        }
        break;
    case 1:
        RM_EV_handleControlStop();
        RM_GC_sendCmd(tag, RM_GC_CMD_STOP, 0);
        break;
    case 2:
        RM_GC_sendCmd(tag, RM_GC_CMD_START, 0);
        break;
    case 3: {
        // Hours, minutes and seconds become one count: 1, 2, 3 gives 3600 + 120 + 3 = 3723. Even
        // three words of 65535 stay within int32.
        int32_t seconds = (int32_t)word(msg, 10) * 3600 + (int32_t)word(msg, 11) * 60 + word(msg, 12);
        RM_EV_handleControlStop();
        USER_pause_kavex();
        RM_GC_sendCmd(tag, RM_GC_CMD_SLEEP, seconds);
        UD_TM_Init();
        break;
    }
    case 4:
        RM_EV_handleControlStop();
        RM_GC_sendCmd(tag, RM_GC_CMD_STOP, 0);
        // A restart owes its start from here. With mask bit 0x00100, which made
        // RM_IM_process_control queue a storage request, the start waits for a later code 0;
        // otherwise the debt is cancelled and the start follows the stop at once.
        startBit = 1;
        if (mask & 0x00100u)
            break;
        startBit = 0;
        RM_GC_sendCmd(tag, RM_GC_CMD_START, 0);
        break;
    default:
        break;
    }
}

void RM_processNvdataLgf(QbpMsg* msg) {
    RM_NV_loadNvData(msg);
    RM_IM_process_LGFdata();
}

void RM_processFshLgf(QbpMsg* msg) {
    RM_NV_loadFshData(msg);
    RM_IM_process_LGFdata();
}

void RM_processConfigDynamics(void) {
    RM_NV_validateLgf();
    RM_IM_process_LGFdata();
}

void RM_processControlRtcRead(QbpMsg* msg) { RM_RO_process_rtc_read(msg); }

void RM_processEspStatusQuery(QbpMsg* msg) {
    uint16_t* m = espStatusMsg;
    QBP_InitQbpMsg(m, 10, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = 23;
    m[4] = 0x3100;
    m[5] = 34;
    const UD_TM_time& now = UD_TM_data.current;
    // The flag is 1 only when both week and time of week are set. The raw values go out either
    // way, so a reader must check the flag first.
    m[6] = (now.week != 0xFFFF && now.tow_ms != 0xFFFFFFFFu) ? 1 : 0;
    m[7] = now.week;
    qbp_put32(m, 8, now.tow_ms);
    if (msg)
        m[QBP_W_FLAGS] = (uint16_t)((m[QBP_W_FLAGS] & ~QBP_FLAG_TAG_MASK) | (msg[QBP_W_FLAGS] & QBP_FLAG_TAG_MASK));
    if (Trace_LogLevel & TRACE_RM_DB)
        QPOS_DbgMsgF("RM MAIN: ESP STATUS QUERY");
    QBP_SendQbpMsg(m);
}

// The reset runs only from state 2, so a stop notice that follows RM_EV_handleControlStop, which
// leaves state 1, does not repeat it.
void RM_EV_handleInfoStopGW(uint16_t word0) {
    if (RM_EV_data == 2)
        RM_EV_navigationStop();
    if (word0 == 1)
        UD_TM_Init();
    RM_EV_data = 0;
}

void RM_EV_handleInfoStartGW(uint16_t word0) {
    if (word0 == 1)
        USER_resume_kavex();
    // A repeated start notice while running must not clear the clock and search state again, so
    // only the resume call above can still take effect.
    if (RM_EV_data != 2) {
        RM_RO_Clear();
        UD_TM_Start();
        if (EXT_SBAS_interface.SBAS_start)
            EXT_SBAS_interface.SBAS_start();
        RM_SV_Start();
        RM_AQ_startup();
        if (ESPOD_interface.ESPOD_sendEspCmd)
            (void)ESPOD_interface.ESPOD_sendEspCmd(5, 0);
        RM_PC_Start();
    }
    RM_EV_data = 2;
}
