// Assistance frame protocol package of the host port: "#!GSMA" / "KAP200"
// frames in, 0x0302 messages to the assistance subsystem; its 0x0303
// messages out as frames.
//
// Frame: prefix (6), id (1), payload length L (2, high byte first, <= 1024),
// payload (bit fields, most significant bit first), '*', the 8-bit sum of
// every byte from the prefix through the '*', CR.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qbp_msg.h"
#include "protocol_package.h"
#include "qbp_upcalls.h"

#define AGPS_PROTO_KEY 0x0404
#define AGPS_PREFIX_LEN 6
#define AGPS_MAX_PAYLOAD 1024
#define AGPS_MAX_FRAME (AGPS_PREFIX_LEN + 3 + AGPS_MAX_PAYLOAD + 3)

// Results of the input wrapper.
#define AGPS_RX_NOT_MINE (-1)
#define AGPS_RX_TOO_LONG (-5)
#define AGPS_RX_REFUSED (-10)

// Port read flag and result of the serial port objects: a read that sees no
// new byte for about a second gives up (a frame cut short).
#define AGPS_COM_GAP 0x0002
#define AGPS_COM_TIMEOUT (-2)

// Codes of a refused frame (answered with an acknowledge).
enum {
    AGPS_CODE_OK = 0,
    AGPS_CODE_UNHANDLED = 1,
    AGPS_CODE_NO_STAR = 2,
    AGPS_CODE_NO_CR = 3,
    AGPS_CODE_CHECKSUM = 4,
    AGPS_CODE_SHAPE = 5,
    AGPS_CODE_REQUEST_TYPE = 6,
    AGPS_CODE_PRN = 7,
    AGPS_CODE_SWITCH = 8,
    AGPS_CODE_SHORT = 9     // payload ends before its fields
};

// Sub-ids of QBPMSG_PROTO_AGPS_IN (word 3).
enum {
    AGPS_IN_SUBFRAME = 0x10,
    AGPS_IN_UTC_IONO = 0x11,
    AGPS_IN_TIME = 0x20,
    AGPS_IN_LOCATION = 0x21,
    AGPS_IN_FW_VERSION = 0x40,
    AGPS_IN_SDB = 0x41,
    AGPS_IN_SWITCH = 0x42,
    AGPS_IN_EXTRA_CFG = 0x43,
    AGPS_IN_LOC_REQUEST = 0x50
};

// Message sizes in words, header included.
enum {
    AGPS_W_SUBFRAME = 26,
    AGPS_W_UTC_IONO = 44,
    AGPS_W_TIME = 14,
    AGPS_W_LOCATION = 32,
    AGPS_W_REQUEST = 12,
    AGPS_W_EXTRA_CFG = 25,
    AGPS_W_LOC_REQUEST = 5,
    AGPS_W_NATIVE_ACK = 12,
    AGPS_W_GENERIC_ACK = 8,
    AGPS_W_SUB = 6
};

// Kinds of QBPMSG_PROTO_AGPS_OUT (low byte of word 3).
enum {
    AGPS_OUT_MEAS_LOCATION = 128,
    AGPS_OUT_FW_VERSION = 192,
    AGPS_OUT_SDB_STATUS = 193,
    AGPS_OUT_ACK = 208,
    AGPS_OUT_GPS_INIT = 210
};

// A full navigation model is 16 satellites of three subframes each.
#define AGPS_SUBFRAME_RING 48
#define AGPS_UTC_RING 2

// ------------------------------------------------------------ bit fields
typedef struct AGPS_BITS {
    uint8_t* buf;
    uint32_t size;   // bytes available
    uint32_t pos;    // bit position
    int overrun;     // a read or write went past the end
} AGPS_BITS;

void AGPS_init(AGPS_BITS* b, void* buf, uint32_t size);
// Appends the n low bits of value (n 1..32); -1 when n is out of range or
// the buffer is full.
int AGPS_putData(AGPS_BITS* b, uint32_t value, int n);
// Next n bits (1..32) as an unsigned value; bits past the end read as 0 and
// set the overrun mark.
uint32_t AGPS_getData(AGPS_BITS* b, int n);
// The same, sign-extended from n bits.
int32_t AGPS_getSigned(AGPS_BITS* b, int n);
void AGPS_skip(AGPS_BITS* b, int n);

uint8_t AGPS_ChecksumCreate(const uint8_t* data, size_t n);
// Code of a complete frame of `len` bytes: 0 good, 2 no '*', 3 no CR,
// 4 checksum.
int AGPS_msgCheck(const uint8_t* frame, size_t len);

// ------------------------------------------------------------ port context
typedef struct AGPS_CONTEXT {
    int16_t frameBytes;       // bytes of the frame being read
    uint16_t busPort;
    uint16_t portIndex;
    int16_t subframeIdx;      // 0..AGPS_SUBFRAME_RING - 1
    int16_t utcIdx;           // 0..1
    uint16_t genericAck[AGPS_W_GENERIC_ACK];
    uint16_t nativeAck[AGPS_W_NATIVE_ACK];
    uint16_t protoWord;       // high byte: the port's active protocol id
    uint16_t subMsg[2][AGPS_W_SUB];
    uint16_t subIndex;
} AGPS_CONTEXT;
static_assert(sizeof(AGPS_CONTEXT) <= PROTOCOL_CONTEXT_BYTES, "context slot");

// The package's part of the host port's input area: the frame being read
// (with room to re-read the bytes after a refused frame) and the message
// buffers of the input handlers.
typedef struct AGPS_INPUT_AREA {
    uint8_t frame[AGPS_MAX_FRAME + 4];
    uint16_t subframe[AGPS_SUBFRAME_RING][AGPS_W_SUBFRAME];
    uint16_t utcIono[AGPS_UTC_RING][AGPS_W_UTC_IONO];
    uint16_t time[AGPS_W_TIME];
    uint16_t location[AGPS_W_LOCATION];
    uint16_t locRequest[AGPS_W_LOC_REQUEST];
    uint16_t extraCfg[AGPS_W_EXTRA_CFG];
    uint16_t fwVersion[AGPS_W_REQUEST];
    uint16_t sdb[AGPS_W_REQUEST];
    uint16_t protoSwitch[AGPS_W_REQUEST];
} AGPS_INPUT_AREA;
// Bytes the host port's input area must offer this package.
#define AGPS_INPUT_AREA_BYTES (sizeof(AGPS_INPUT_AREA))
static_assert(AGPS_INPUT_AREA_BYTES <= COM_INPUT_AREA_BYTES, "input area");

extern KAVEX_PROTOCOL_PACKAGE agps_3gpp_package;

int AGPS_proto_activate(void);
void AGPS_init_data(void);
int AGPS_3GPP_proto_init(void* ctx, QPOS_MSG_PORT* port, uint16_t busPort, uint16_t portIndex);
int AGPS_proto_subscribe(void* ctx, const void* arg, uint16_t request, uint16_t sender);
int AGPS_proto_routine(void* ctx, QbpMsg* msg);
// inputArea: an AGPS_INPUT_AREA.
int AGPS_3GPP_proto_in_wrapper(void* ctx, uint16_t firstOctet, void* inputArea, QPOS_COM_PORT* port);
int AGPS_3GPP_proto_out_wrapper(void* ctx, QbpMsg* msg, void* outputArea, QPOS_COM_PORT* port);

// Reads one frame whose first octet was taken by the host-port reader and
// handles it; 0, -1 (not ours), -5 (length) or -10 (refused and answered).
int AGPS_receiveUART(AGPS_CONTEXT* c, uint16_t firstOctet, AGPS_INPUT_AREA* area,
                     QPOS_COM_PORT* port);
void AGPS_receiveError(AGPS_CONTEXT* c, uint16_t protocol, uint16_t id, uint16_t code);
void AGPS_responseNativeAck(uint16_t tag, uint16_t* msg, uint16_t protocol, uint16_t id,
                            uint16_t code);
void AGPS_responseGenericAck(uint16_t tag, uint16_t* msg, uint16_t id, uint16_t code,
                             uint16_t extra, uint16_t flags);

// Builds the frame of a 0x0303 message into out (AGPS_MAX_FRAME bytes);
// returns its length, 0 when the message gives no frame.
uint16_t AGPS_3GPP_BuildOutputMessage(const QbpMsg* msg, uint8_t* out);

void AGPS_3GPP_IN_QBP_SendQbpMsg(uint16_t portIndex, uint16_t busPort, QbpMsg* msg);
void AGPS_3GPP_OUT_QBP_SendQbpMsg(QbpMsg* msg);

// ------------------------------------------------------------ input handlers
// Dispatches a checked frame by id; 0 or the code to answer with.
int AGPS_3GPP_msgHandler(AGPS_CONTEXT* c, const uint8_t* frame, AGPS_INPUT_AREA* area,
                         uint16_t version);

// Uncertainty codes of the geographical shapes, in metres.
uint32_t AGPS_uncertaintyMetres(uint32_t k);        // 10 x (1.1^K - 1)
uint32_t AGPS_altUncertaintyMetres(uint32_t k);     // 45 x (1.025^K - 1)
uint32_t AGPS_uncertaintyCode(uint32_t metres);
uint32_t AGPS_altUncertaintyCode(uint32_t metres);
// Subframe words 1 and 2 (telemetry, handover) of a 0x10 message.
void AGPS_AssistSubframeHeader(uint16_t* msg, uint32_t subframeId);
