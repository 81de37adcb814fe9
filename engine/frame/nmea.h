// The NMEA package of the host port and the NMEA subsystem (bus port 5):
// sentence framing and checksum, the input and output wrappers, the message
// handler with its output mask, the standard sentences, the $PQLM command
// decoder and the $PQLM reports and configuration replies.
//
// Text inside a QBPMSG_PROTO_NMEA message starts at word 3 in the message's
// byte view (byte 2k the high byte of word k); the length word counts
// characters, not words. Every text buffer here is large enough that the
// message's length word, read as a word count, stays inside it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nmea_upcalls.h"
#include "protocol_package.h"
#include "qbp_bus.h"
#include "qbp_msg.h"
#include "qpos_kernel.h"

#define NMEA_PROTOCOL_KEY 0x0000
#define NMEA_BUS_PORT 5
#define NMEA_MAX_SENTENCE 128          // characters, line feed included
#define NMEA_INPUT_BUFFERS 8
#define NMEA_INPUT_BUFFER_BYTES 264
#define NMEA_INPUT_WORDS (NMEA_INPUT_BUFFER_BYTES / 2)
#define NMEA_MAX_PORTS COM_MAX_HOSTED_PORTS
#define NMEA_REQUEST_WORDS 134

// Flags of NMEASubsData.
#define NMEA_F_SUBSCRIBED   0x0001u
#define NMEA_F_BUSY         0x0002u
#define NMEA_F_VER_DUE      0x0004u
#define NMEA_F_VER_READY    0x0008u
#define NMEA_F_VER_ASKED    0x0010u
#define NMEA_F_PORTS_READY  0x0040u
#define NMEA_F_TDC          0x0080u

// Commands read in one burst are decoded before the bus's receivers run,
// and their answers are turned into replies before the host port writes the
// first one: every hosted port may have all its input buffers waiting, so
// the request records, the command outputs and the configuration replies
// are rings of that many entries, used in turn.
#define NMEA_REQUESTS (NMEA_INPUT_BUFFERS * NMEA_MAX_PORTS)
#define NMEA_CMDOUT_RING NMEA_REQUESTS
#define NMEA_CFGREPLY_RING NMEA_REQUESTS

// Request states.
#define NMEA_REQ_PENDING 0x0100u
#define NMEA_REQ_SWITCH  0x0200u
#define NMEA_REQ_SET     0x0400u
#define NMEA_REQ_CONFIG  0x0800u
#define NMEA_REQ_READY   0x1000u  // answered, held behind an earlier command of the port

// Per-port context in the host-port layer's context slot.
typedef struct NMEA_CONTEXT {
    int16_t inIndex;        // 0..7: next input buffer
    uint16_t crlfPending;   // 1 until the first write
    uint16_t portIndex;
    uint16_t busPort;
    uint16_t sentenceMask;  // 0 while the port does not speak NMEA
    uint16_t subMsg[2][6];
    uint16_t subIndex;
    QPOS_TASK* owner;       // port 0 only
} NMEA_CONTEXT;
static_assert(sizeof(NMEA_CONTEXT) <= PROTOCOL_CONTEXT_BYTES, "context slot");
static_assert(NMEA_INPUT_BUFFERS * NMEA_INPUT_BUFFER_BYTES <= COM_INPUT_AREA_BYTES, "input area");

typedef struct NMEA_PORT_DATA {
    uint16_t protocol;      // protocol word as last configured
    uint16_t mask;          // sentence mask
} NMEA_PORT_DATA;

// Sizes of the message buffers, in words.
enum {
    NMEA_W_CMDOUT = 42,
    NMEA_W_ERROR = 34,
    NMEA_W_CFGREPLY = 206,
    NMEA_W_VERSION = 206,
    NMEA_W_DTM = 56,
    NMEA_W_GGA = 86,
    NMEA_W_GLL = 56,
    NMEA_W_GSA = 72,
    NMEA_W_RMC = 78,
    NMEA_W_VTG = 48,
    NMEA_W_ZDA = 46,
    NMEA_W_FOM = 180,       // the FOM line is always whole, whatever the value
    NMEA_W_QUAL = 78,
    NMEA_W_CLK = 42,
    NMEA_W_GSV = 3 + 3600 + 1,  // NMEA_GSV_TEXT_MAX characters and the NUL
    NMEA_W_SDB = 66,
    NMEA_W_AGC = 112,
    NMEA_W_ESP = 88,
    NMEA_W_TDC = 66,
    NMEA_W_SUB = 27,        // 3 header words, 23 ids and the 0
    NMEA_W_AGCCOPY = 20
};

// Section of a request whose answer may come under any section.
#define NMEA_REQ_ANY_SECTION 0xFFFFu
// What a request waits for.
#define NMEA_REQ_KIND_READ  0x0001u   // section data
#define NMEA_REQ_KIND_WRITE 0x0002u   // a write acknowledgement
#define NMEA_REQ_KIND_ANY   0x0003u

// Room for the messages of one answer besides the echo: the first ESP
// line and a configuration reply, or an error line.
#define NMEA_HELD_WORDS (NMEA_W_ESP + NMEA_W_CFGREPLY)
#define NMEA_HELD_MAX 3
// A command that waits this long for its answer while a later command of
// its port has one is given up (ms).
#define NMEA_ANSWER_WAIT_MS 5000u

typedef struct NMEA_REQUEST {
    uint16_t state;
    uint16_t msg[NMEA_REQUEST_WORDS];
    uint16_t seq;           // order of storing: answers go to the oldest first
    uint16_t section;       // section the command asked for
    uint16_t kind;          // NMEA_REQ_KIND_*
    uint32_t since;         // ms, when the command was stored
    // The answer while it waits for the port's earlier commands.
    uint16_t echo;          // the echo goes out first
    uint16_t heldCount;     // messages in held, one after another
    uint16_t heldDirect;    // bit k: message k bypasses the user send hook
    uint16_t heldUsed;      // words of held in use
    uint16_t held[NMEA_HELD_WORDS];
} NMEA_REQUEST;

typedef struct NMEA_SUBS_DATA {
    int16_t zoneHours;      // 999: not known
    int16_t zoneMinutes;
    uint16_t sentenceMask;
    uint16_t flags;
    uint32_t clockFreq;     // Hz
    uint16_t cfgRequested;
    uint16_t cfgReceived;   // 1 ports, 2 version, 4 user
    uint16_t configuredPorts;
    uint16_t requestIndex;
    uint16_t requestSeq;
    uint16_t nmeaPorts;
    uint16_t ionoSource;
    uint32_t epheExist;
    uint32_t almExist;
    uint16_t agc[NMEA_W_AGCCOPY];
    uint16_t cmdOut[NMEA_CMDOUT_RING][NMEA_W_CMDOUT];  // used in turn
    uint16_t cmdOutIndex;
    uint16_t cfgReply[NMEA_CFGREPLY_RING][NMEA_W_CFGREPLY];  // used in turn
    uint16_t cfgReplyIndex;
    uint16_t version[NMEA_W_VERSION];
    uint16_t dtm[NMEA_W_DTM];
    uint16_t gga[NMEA_W_GGA];
    uint16_t gll[NMEA_W_GLL];
    uint16_t gsa[NMEA_W_GSA];
    uint16_t rmc[NMEA_W_RMC];
    uint16_t vtg[NMEA_W_VTG];
    uint16_t zda[NMEA_W_ZDA];
    uint16_t fom[NMEA_W_FOM];
    uint16_t qual[NMEA_W_QUAL];
    uint16_t clk[NMEA_W_CLK];
    uint16_t gsv[NMEA_W_GSV];
    uint16_t sdb[NMEA_W_SDB];
    uint16_t agcText[NMEA_W_AGC];
    uint16_t esp[NMEA_W_ESP];
    uint16_t tdc[NMEA_W_TDC];
    uint16_t sub[NMEA_W_SUB];
} NMEA_SUBS_DATA;

extern NMEA_SUBS_DATA NMEASubsData;
extern NMEA_PORT_DATA NMEA_portData[NMEA_MAX_PORTS];
extern NMEA_REQUEST NMEA_requests[NMEA_REQUESTS];
extern KAVEX_PROTOCOL_PACKAGE nmea_package;

// Id lists (zero-terminated).
extern const uint16_t NMEA_startupIds[];
extern const uint16_t NMEA_outputIds[];
extern const uint16_t NMEA_stopIds[];

// ------------------------------------------------------------ package
void NMEA_activate(void);
int NMEA_proto_init(void* ctx, QPOS_MSG_PORT* port, uint16_t busPort, uint16_t portIndex);
int NMEA_receive_msg(void* ctx, uint16_t firstOctet, void* inputArea, QPOS_COM_PORT* port);
int NMEA_send_message(void* ctx, QbpMsg* msg, void* outputArea, QPOS_COM_PORT* port);
int NMEA_proto_routine(void* ctx, QbpMsg* msg);
int NMEA_proto_subscribe(void* ctx, const void* idList, uint16_t id, uint16_t busPort);
int NMEA_proto_close(void* ctx);

// Number of hosted ports, bounded by the tables here (1..NMEA_MAX_PORTS).
uint16_t NMEA_hosted_ports(void);
// 1 while the bus still holds, for some receiver, a message posted from
// inside [begin, begin + bytes): the buffer must not be written yet.
int nmea_queued(const void* begin, size_t bytes);
// Sentences of a port's input area still on the bus plus the port's
// commands waiting for or holding answers.
uint16_t nmea_port_load(const void* inputArea, uint16_t portIndex);
// Longest wait of the input wrapper for a buffer the bus still holds (ms).
#define NMEA_INPUT_WAIT_MS 2000u

// ------------------------------------------------------------ subsystem
void Init_Subsystem_NMEA(QPOS_MSG_PORT* port);
void Stop_Subsystem_NMEA(void);
void SubsNMEATask(QbpMsg* msg);
void SubscribeSub(uint16_t id, const uint16_t* list);
// The package's text rings: sentences of up to NMEA_TEXT_RING_WORDS words,
// and the longer GSV groups.
#define NMEA_TEXT_RING 64
#define NMEA_TEXT_RING_WORDS 210
#define NMEA_GSV_RING 4
// Sends a message of the package (after the user hook) as a copy in a
// buffer of the text rings: the package builds its next sentences before
// the host port, which reads on the same task, has written these.
void NMEA_protocol_send_qbp(QbpMsg* msg);
void NMEA_send_version_string(void);
void NMEA_force_send_version_string(void);
void NMEA_ConfigureRequest(uint16_t id);
// Stores a command in a free request record whose last answer the bus no
// longer holds; null (traced) when no record can take it.
NMEA_REQUEST* NMEA_store_request(const QbpMsg* msg);
// The oldest pending request with the tag (any section, any kind).
NMEA_REQUEST* NMEA_get_request(uint16_t tag);
// The oldest pending request with the tag that waits for an answer of this
// section and of one of the kinds; null when none.
NMEA_REQUEST* NMEA_find_request(uint16_t tag, uint16_t section, uint16_t kinds);
// Number of request records in use (8 per hosted port).
uint16_t NMEA_request_count(void);
// Echoes the request (found by tag when null) as its answer.
void NMEA_reply_request(NMEA_REQUEST* req, uint16_t tag);
// Answers of one port go out in the order of its commands. A request is
// answered with its echo (when echo is set) followed by the messages sent
// with NMEA_send_answer while it was being answered; the answer waits until
// every earlier command of the port has been answered or given up. With
// echo clear and nothing added the request is just done.
void NMEA_answer_request(NMEA_REQUEST* req, int echo);
// The request that NMEA_send_answer adds to (null: send at once).
void NMEA_set_answering(NMEA_REQUEST* req);
// Sends an answer message (direct: without the user send hook), or adds a
// copy of it to the request being answered.
void NMEA_send_answer(QbpMsg* msg, int direct);
void NMEA_encode_external_ok(uint16_t tag, uint16_t first, uint16_t second);
void NMEA_encode_external_error(const QbpMsg* msg, uint16_t first, uint16_t second, uint16_t third);
// Takes the next command output buffer.
uint16_t* NMEA_next_cmd_out(void);
// Takes the next configuration reply buffer.
uint16_t* NMEA_next_cfg_reply(void);

// Reply tag (flags bits 13-15) and text of a message.
static inline uint16_t nmea_tag(const QbpMsg* m) { return (uint16_t)(m[QBP_W_FLAGS] >> QBP_FLAG_TAG_SHIFT); }
static inline void nmea_set_tag(QbpMsg* m, uint16_t tag) {
    m[QBP_W_FLAGS] = (uint16_t)((m[QBP_W_FLAGS] & ~QBP_FLAG_TAG_MASK) | ((tag & 7u) << QBP_FLAG_TAG_SHIFT));
}
// Copies the text of a message of `words` words into dst (dst_size bytes).
size_t nmea_msg_text(char* dst, size_t dst_size, const QbpMsg* m, size_t words);
// Starts a text message in buf (words), puts the text (cut to the room) and
// sets the length word to the text length. Returns the length.
uint16_t nmea_put_msg_text(QbpMsg* buf, size_t words, const char* text);

// ------------------------------------------------------------ text
uint8_t NMEA_calc_crc(const char** cursor);
void NMEA_add_crc(char* text);
int NMEA_check_crc(const char* text);
uint16_t NMEA_calcPackedStrLen(const char* text);
void NMEA_encode_err(char* buffer, uint16_t first, uint16_t second, uint16_t third);
void NMEA_encode_ok(char* buffer, uint16_t first, uint16_t second);
// Turns msg (words long) into the error answer with the code.
void NMEA_encode_error(QbpMsg* msg, size_t words, uint16_t code);
const char* NMEA_get_begin_pos(const char* text, size_t limit);
const char* NMEA_get_end_pos(const char* text, size_t limit);
uint16_t NMEA_calc_mask(const char* text);

// ------------------------------------------------------------ sentences
void NMEA_build(const QbpMsg* msg, NMEA_SUBS_DATA* data);
// Builders write at most `limit` characters (the NUL not counted) into text,
// which holds limit + 1 bytes. `words` is the input message's word count
// as received (its fields beyond are read as 0).
void NMEA_encode_gga(const QbpMsg* fix, char* text);
void NMEA_encode_gll(const QbpMsg* fix, char* text);
void NMEA_encode_gsa(const QbpMsg* fix, char* text);
// text holds NMEA_GSV_TEXT_MAX + 1 bytes.
void NMEA_encode_gsv(const QbpMsg* sat, char* text);
void NMEA_encode_rmc(const QbpMsg* fix, char* text);
void NMEA_encode_vtg(const QbpMsg* fix, char* text);
void NMEA_encode_dtm(const QbpMsg* fix, char* text);
void NMEA_encode_zda(const QbpMsg* pps, char* text, const NMEA_SUBS_DATA* data);

// Messages are read from a zero-padded copy of this many words, so a field
// beyond what a message holds reads as 0; at most this many satellite items.
#define NMEA_LOCAL_WORDS 1024
#define NMEA_SAT_MAX_ITEMS 46
// GSV: every sentence of a group is whole (checksum and CR LF included) and
// at most NMEA_GSV_SENTENCE_MAX characters; a group holds them all.
#define NMEA_GSV_SENTENCE_MAX 300
#define NMEA_GSV_MAX_SENTENCES ((NMEA_SAT_MAX_ITEMS + 3) / 4)
#define NMEA_GSV_TEXT_MAX (NMEA_GSV_MAX_SENTENCES * NMEA_GSV_SENTENCE_MAX)
static_assert(NMEA_W_GSV >= 3 + NMEA_GSV_TEXT_MAX + 1, "GSV buffer");
// Copies msg (its plen + 3 words, at most NMEA_LOCAL_WORDS) into dst and
// zeroes the rest of dst.
void nmea_pad_copy(uint16_t* dst, const QbpMsg* msg);

// ------------------------------------------------------------ reports
void NMEA_encode_fom(const QbpMsg* fix, char* text, size_t size);
void NMEA_encode_qlt(const QbpMsg* fix, char* text);
void NMEA_encode_clk(const QbpMsg* fix, char* text, const NMEA_SUBS_DATA* data);
void NMEA_encode_agc(const uint16_t* agc, char* text);
void NMEA_encode_sdb(const QbpMsg* sat, char* text, const NMEA_SUBS_DATA* data);
void NMEA_encode_tracker_dc_debug(const QbpMsg* dbg, char* text);
// Text of a configuration answer (at most 200 characters). The first ESP
// line (section 23) goes into espLine (at most 82 characters) when not null.
void NMEA_encode_cfg_reply(const QbpMsg* answer, char* text, char* espLine);
// Builds the reply into the next reply buffer and returns it.
uint16_t* NMEA_prepare_cfg_reply(const QbpMsg* answer);
void NMEA_prepare_version(const QbpMsg* echo);

// ------------------------------------------------------------ decoder
void NMEA_decode(const QbpMsg* msg);
// Typed field parser into out[0..outWords).
int put_data(const char** input, const char* types, uint16_t* out, size_t outWords);
int GetNumber(const char** cursor, uint16_t* value, int count);
