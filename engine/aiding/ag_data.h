// Assistance feature: its records (port output configuration, request
// ring, acknowledgement buffers, time-pulse and assistance-time record, PRN
// lists, handover slots, per-satellite search state) and the functions the
// feature's modules share. Everything runs in the navigation task.
#pragma once
#include <cstdint>

#include "agps_interface.h"
#include "qbp_msg.h"

// ------------------------------------------------------------ ports
#define AG_HOSTED_PORTS 1
#define AG_PROTOCOL_UNSET 0x7FFFu

typedef struct AG_COM_OUTPUT {
    uint16_t protocol;        // high byte output, low byte input protocol
    uint16_t portIndex;
    uint16_t interval;
    uint32_t baud;
    uint32_t nmeaMask;
} AG_COM_OUTPUT;
extern AG_COM_OUTPUT AGPS_com_output[AG_HOSTED_PORTS];
extern uint16_t g_agps_in_enabled;    // bit per port index
extern uint16_t g_agps_out_enabled;   // bit (8 + port index)

// ------------------------------------------------------------ requests
#define AG_REQUEST_RING 6
#define AG_REQ_IN_USE 0x0100u
#define AG_REQ_SWITCH 0x0200u
typedef struct AG_REQUEST {
    uint16_t flags;
    uint16_t hostPort;
    uint16_t protocol;
    uint16_t frameId;
    uint16_t status;
} AG_REQUEST;
extern AG_REQUEST g_ag_requests[AG_REQUEST_RING * AG_HOSTED_PORTS];
extern uint16_t g_ag_request_wr_index;

// Acknowledgement buffers (rings of 6 per hosted port).
#define AG_ACK_RING 6
#define AG_W_NATIVE_ACK 12
#define AG_W_GENERIC_ACK 8
extern uint16_t g_ag_nativeAck[AG_ACK_RING * AG_HOSTED_PORTS][AG_W_NATIVE_ACK];
extern uint16_t g_ag_genericAck[AG_ACK_RING * AG_HOSTED_PORTS][AG_W_GENERIC_ACK];
extern uint16_t g_ag_qbpNativeAckIndex;
extern uint16_t g_ag_qbpGenericAckIndex;

// ------------------------------------------------------------ `ag`
#define AG_FLAG_PULSE 0x0001u
#define AG_FLAG_TIME 0x0002u
#define AG_VERSION_PENDING 0x8000u
typedef struct AG_RECORD {
    uint16_t pulseCount;
    uint16_t flags;
    uint32_t pulseWord;       // words 4-5 of the time-pulse message
    uint32_t tickScaled;
    uint16_t timeCount;
    uint32_t towMs;
    uint32_t towFrac;         // 2^-32 s
    uint16_t versionRequest;
    int16_t epheError;
} AG_RECORD;
extern AG_RECORD ag;

// g_ag_assistanceReceived bits.
#define AG_RX_UTC 0x01u
#define AG_RX_IONO 0x02u
#define AG_RX_TOW 0x04u
#define AG_RX_WEEK 0x08u
#define AG_RX_POS 0x10u
#define AG_RX_RTM 0x20u
extern uint16_t g_ag_assistanceReceived;

#define AG_EXTRA_CONF_WORDS 21
extern uint16_t g_ag_extraConf[AG_EXTRA_CONF_WORDS];   // message words 4-24
extern uint16_t g_ag_extraConfReceived;

// ------------------------------------------------------------ PRN lists
#define AG_LIST_WORDS 21
#define AG_LIST_ENTRIES 20
#define AG_PRN_MAX 32
extern uint16_t g_ag_listAcq[AG_LIST_WORDS];
extern uint16_t g_ag_listFound[AG_LIST_WORDS];
extern uint16_t g_ag_listHandoverExpected[AG_LIST_WORDS];
extern uint16_t g_ag_listTrack[AG_LIST_WORDS];
extern uint16_t g_ag_listFailed[AG_LIST_WORDS];

int16_t sdb_agps_PrnListAdd(uint16_t* list, uint16_t prn, uint16_t tag);
int16_t sdb_agps_PrnListRemove(uint16_t* list, uint16_t prn, uint16_t tag);
int16_t sdb_agps_PrnListTest(const uint16_t* list, uint16_t prn);
void sdb_agps_PrnListCopy(uint16_t* dst, const uint16_t* src, uint16_t tag);
void sdb_agps_PrnListClear(uint16_t* list, uint16_t tag);
uint16_t sdb_agps_PrnListGet(const uint16_t* list);
uint16_t sdb_agps_PrnListCount(const uint16_t* list);
int16_t sdb_agps_PrnListDiff(uint16_t* out, const uint16_t* a, const uint16_t* b);

// ------------------------------------------------------------ handover
#define AG_HANDOVER_SLOTS 16
typedef struct AG_HANDOVER {
    int16_t state;
    uint16_t prn;             // 0 free
    uint32_t v[5];            // success words 4-5, 6-7, 8-9, 10-11, 12-13
    uint16_t w[3];            // success words 14, 15, 16
} AG_HANDOVER;
#define AG_HO_ACQ_TIME 3      // index in v of the acquisition time
extern AG_HANDOVER g_ag_dataHandover[AG_HANDOVER_SLOTS];

AG_HANDOVER* sdb_agps_handover_GetPtr(uint16_t prn);
AG_HANDOVER* sdb_agps_handover_GetPtrFree(uint16_t prn);
AG_HANDOVER* ag_getHot(void);

// ------------------------------------------------------------ search state
#define AG_ACQ_REQUESTED 0x0001u
#define AG_ACQ_COUNT_SHIFT 1
#define AG_ACQ_MODE_SHIFT 4
#define AG_ACQ_STATE_SHIFT(mode) (9 + 2 * (mode))
enum { AG_ST_NONE = 0, AG_ST_REQUESTED = 1, AG_ST_FAILED = 2, AG_ST_FOUND = 3 };
extern uint16_t g_ag_acqPrn[AG_PRN_MAX + 1];

static inline uint16_t ag_modeState(uint16_t word, uint16_t mode) {
    return (uint16_t)((word >> AG_ACQ_STATE_SHIFT(mode)) & 3u);
}
static inline uint16_t ag_lastMode(uint16_t word) {
    return (uint16_t)((word >> AG_ACQ_MODE_SHIFT) & 0x1Fu);
}

extern uint32_t g_ag_maskHot;
extern uint16_t g_ag_count_track;
extern uint16_t g_ag_roundsPhase2;
extern uint16_t g_ag_bitsync_available;
extern uint16_t g_ag_first_fix;
extern uint16_t g_ag_delayServerToClient;
extern uint16_t g_ag_qbpSharedIndex;
extern uint16_t g_ag_paramFirmwareVersion[8];
extern uint16_t g_ag_paramProtocolSwitch[8];

int16_t sdb_agps_Init(int16_t x);

// ------------------------------------------------------------ feature (slots)
void ag_mod(void);
void ag_init(int16_t mode);
void ag_clearExtraConf(void);
void ag_timebaseMsgHandler(QbpMsg* msg);
uint32_t ag_getTimebaseEntry(void);
int16_t AG_getTimebase(uint64_t* out1, uint64_t* out2);
void ag_configOutput(QbpMsg* msg);
void ag_process_app_data(QbpMsg* msg);
void ag_responseError(QbpMsg* msg);
void ag_setEphemerisError(int16_t error, int16_t prn);
int ag_utcParameters(void);
int ag_ionoParameters(void);
int ag_rtmData(void);
void ag_processAssistTime(QbpMsg* msg);

void AG_store_request(uint16_t port, uint16_t protocol, uint16_t frameId, uint16_t status,
                      uint16_t flags);
AG_REQUEST* AG_get_request(uint16_t port);
void AGPS_routineResponse(uint16_t port, uint16_t a, uint16_t frameId, uint16_t status,
                          uint16_t flags);
// Port configuration entry of a host port number (port - 1, entry 0 for port
// 0), or null for a port beyond the hosted ones.
AG_COM_OUTPUT* ag_portEntry(uint16_t port);
// Assistance trace line (Trace_LogLevel 0x400000).
void ag_trace(const char* fmt, ...);
// Full week of a week in an assistance message 0x0302: a week of 1024 or
// more is taken as given, a 10-bit week is placed by UD_TM_ExtendWeek.
uint16_t ag_assistWeek(uint16_t week);

// ------------------------------------------------------------ records
void ag_receiveMessageEntry(QbpMsg* msg, AG_MSG_STATUS* status);
void ag_processMessageEntry(AG_MSG_STATUS* status);
void ag_responseVersion(QbpMsg* msg);
void ag_sendMeasurementLocation(QbpMsg* msg);
void sdb_agps_GpsInitialized(void);

// ------------------------------------------------------------ assisted acquisition
int ag_newEphemeris(const void* record, int16_t kind);
int ag_newAlmanacEntry(const void* record);
int AG_newAlmanac(uint16_t prn);
void ag_timeArrived(void);
void ag_locationArrived(void);
int ag_acqHandler(QbpMsg* msg, int16_t type);
void ag_trackHandler(void);
int16_t ag_sendPrnToAcq(uint16_t prn, uint32_t t1, uint32_t t2, uint16_t mode, uint16_t tag);
int16_t sdb_agps_SendPrnEnable(uint16_t prn, uint32_t t1, uint32_t t2, uint16_t command,
                               uint16_t mode, uint16_t tag);
int16_t ag_getAcqState(uint16_t mode);
int16_t ag_par(uint32_t t1, uint32_t t2, uint16_t x);
int16_t AG_par(uint32_t t1, uint32_t t2, uint16_t x);
void ag_revert_acquisition(uint16_t x);
void ag_revert_navigation(uint16_t x);
