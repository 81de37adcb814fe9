// The QBP binary protocol package of the host port: QBP messages in the
// chip-link frame, both ways.
#pragma once
#include <cstdint>

#include "qbp_frame.h"
#include "qbp_upcalls.h"

#define QBP_PROTO_KEY 0x0101
#define QBP_PROTO_RX_BUFFERS 3
#define QBP_PROTO_SUB_WORDS 18
#define QBP_PROTO_SUB_IDS 14

// Per-port context, laid over the host-port record's context slot.
typedef struct QBP_PROTO_CONTEXT {
    uint16_t busPort;
    uint16_t portIndex;
    uint16_t rxIndex;    // 0..2
    uint16_t subIndex;   // 0 or 1: the message built last
    uint16_t subMsg[2][QBP_PROTO_SUB_WORDS];
    QBP_LINK_STATE link;
} QBP_PROTO_CONTEXT;
static_assert(sizeof(QBP_PROTO_CONTEXT) <= PROTOCOL_CONTEXT_BYTES, "context slot");

extern KAVEX_PROTOCOL_PACKAGE qbp_package;

int QBP_proto_activate(void);
int QBP_proto_init(void* ctx, QPOS_MSG_PORT* port, uint16_t busPort, uint16_t portIndex);
// Reads a frame into the next of three 320-word buffers of the input area.
int QBP_proto_in_wrapper(void* ctx, uint16_t firstOctet, void* inputArea, QPOS_COM_PORT* port);
int QBP_proto_out_wrapper(void* ctx, QbpMsg* msg, void* outputArea, QPOS_COM_PORT* port);
int QBP_proto_routine(void* ctx, QbpMsg* msg);
// arg: 32-bit id mask words ending at 0, or null.
int QBP_proto_subscribe(void* ctx, const void* arg, uint16_t kind, uint16_t busPort);

// Id mask word: low 16 bits a base id, bit 16 + k selects base + 1 + k. The
// first call (cursor 0) gives the base, later calls the selected ids in
// ascending order, then 0. A base of 0 gives nothing.
uint16_t QBPMSG_id(uint32_t maskWord, uint16_t* cursor);
