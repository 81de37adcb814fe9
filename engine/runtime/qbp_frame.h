// The chip-link frame: the same bytes on the chip line, on a host port that
// speaks the QBP binary protocol, and as each record of a ".qbp" log.
//
//   FC D2 | N (words, high byte first) | ms clock: low half, high half, each
//   high byte first | message in link order, every 16-bit pair sent second
//   byte first | sequence (bits 0-6 number, bit 7 restart) | 12 34
//
// The frame is 2N + 12 bytes and is produced and parsed field by field on
// every host.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "qbp_upcalls.h"

typedef struct QBP_LINK_STATE {
    uint16_t flags;   // bit 0: expected receive sequence known
    uint16_t txSeq;   // next transmit sequence (0x80 = restart with 0)
    uint16_t rxSeq;   // expected receive sequence
} QBP_LINK_STATE;

#define QBP_LINK_RX_KNOWN   0x0001u
#define QBP_SEQ_RESTART     0x0080u
#define QBP_SEND_MAX_WORDS  7250    // largest message that can be sent (N)
#define QBP_RECV_MAX_WORDS  320     // chip line and QBP binary host port
#define QBP_FRAME_OVERHEAD  12      // bytes around the message
#define QBP_RECORD_EXTRA    6       // words around the message in a log record

void QBP_InitLinkState(QBP_LINK_STATE* link);  // flags 0, transmit 0x80, receive 0

// Chip-link synchronisation: 3 after the bus is initialised, 0 from the
// first well-formed frame received from the chip on.
extern uint16_t QBP_globalState;
void QBP_SetState(uint16_t state);

// Builds one frame's bytes into out (2N + 12 bytes). Returns the byte count,
// or -1 when the id has no layout, N is above 7250 or out is too small; the
// transmit sequence advances only for a built frame.
int32_t qbp_frame_build(QBP_LINK_STATE* link, const QbpMsg* msg, uint32_t ms, uint8_t* out,
                        uint32_t outBytes);

// Writes one message as a frame; 0, or -1 (no layout, too large, write failed).
int QBP_SendUart(QBP_LINK_STATE* link, QPOS_COM_PORT* port, QbpMsg* msg);
// Reads the rest of a frame whose first octet was read. 0 with the message in
// host order in buffer, else -1. Refused: N above maxWords or below 3, a
// payload length other than N - 3, a message shorter than its layout, a bad
// tail, no layout.
int QBP_ReceiveUart(QBP_LINK_STATE* link, uint16_t firstOctet, QPOS_COM_PORT* port,
                    uint16_t* buffer, uint16_t maxWords);
int KAVEX_ReadQbpMsgFromUart(QBP_LINK_STATE* link, uint16_t firstOctet, QPOS_COM_PORT* port,
                             uint16_t* buffer);

// One log record in words (the frame before byte-pair exchange: each word's
// low byte goes first once written). Returns plen + 9, the size only when
// out is null, 0 when out is smaller than that or the id has no layout.
int32_t QPOSLIB_encapTransferMsg(QBP_LINK_STATE* link, uint16_t* out, const QbpMsg* msg,
                                 uint32_t outWords);

// Bytes of log record words as they go to the file: the words' bytes
// exchanged (QPOSLIB_swapOctets), then each word high byte first. out holds
// 2 * count bytes.
void qbp_record_to_bytes(const uint16_t* record, uint32_t count, uint8_t* out);
