// QBP binary protocol package.
#include "qbp_proto.h"

#include <cstring>

#include "qbp_bus.h"

// Carries QBP messages between a host port's serial line and the bus. Activation registers the
// function table; QBP_proto_init must then prepare each context, which holds the link state,
// receive position and subscription messages. Incoming frames are restamped with the port's
// identity and sent to the bus, while outgoing messages pass a user hook before they are framed.
KAVEX_PROTOCOL_PACKAGE qbp_package;

int QBP_proto_activate(void) {
    memset(&qbp_package, 0, sizeof qbp_package);
    qbp_package.key = QBP_PROTO_KEY;
    qbp_package.proto_init = QBP_proto_init;
    qbp_package.in_wrapper = QBP_proto_in_wrapper;
    qbp_package.out_wrapper = QBP_proto_out_wrapper;
    qbp_package.proto_routine = QBP_proto_routine;
    qbp_package.proto_subscribe = QBP_proto_subscribe;
    PROTOCOL_add(&qbp_package);
    return 0;
}

int QBP_proto_init(void* ctx, QPOS_MSG_PORT* port, uint16_t busPort, uint16_t portIndex) {
    (void)port;
    if (!ctx)
        return -1;
    // Clearing the context also zeroes both subscription ids, which marks that there is nothing to
    // unsubscribe yet.
    QBP_PROTO_CONTEXT* c = static_cast<QBP_PROTO_CONTEXT*>(ctx);
    *c = QBP_PROTO_CONTEXT();
    c->busPort = busPort;
    c->portIndex = portIndex;
    QBP_InitLinkState(&c->link);
    return 0;
}

int QBP_proto_in_wrapper(void* ctx, uint16_t firstOctet, void* inputArea, QPOS_COM_PORT* port) {
    if (!ctx || !inputArea)
        return 0;
    QBP_PROTO_CONTEXT* c = static_cast<QBP_PROTO_CONTEXT*>(ctx);
    uint16_t* buf = static_cast<uint16_t*>(inputArea) + (size_t)c->rxIndex * QBP_RECV_MAX_WORDS;
    // Without a message rxIndex stays put, so the next call reads into the same buffer.
    if (KAVEX_ReadQbpMsgFromUart(&c->link, firstOctet, port, buf) != 0)
        return 0;
    // An outside client speaks for this port only: the sender is the
    // package's bus port and the message never counts as the chip's.
    uint16_t flags = buf[QBP_W_FLAGS];
    // With bus port 1 and port index 0, incoming flags 0x0A03 become 0x0800 here and 0x2801 after
    // the next two steps.
    flags &= (uint16_t)~(QBP_FLAG_SENDER_MASK | QBP_FLAG_FROM_CHIP | QBP_FLAG_TAG_MASK);
    flags |= (uint16_t)(c->busPort & QBP_FLAG_SENDER_MASK);
    flags |= (uint16_t)(((c->portIndex + 1u) << QBP_FLAG_TAG_SHIFT) & QBP_FLAG_TAG_MASK);
    buf[QBP_W_FLAGS] = flags;
    QBP_SendQbpMsg(buf);
    // The bus queues a pointer, so the next frame goes to another buffer; this one is reused after
    // two further messages.
    c->rxIndex = (uint16_t)((c->rxIndex + 1) % QBP_PROTO_RX_BUFFERS);
    return 0;
}

int QBP_proto_out_wrapper(void* ctx, QbpMsg* msg, void* outputArea, QPOS_COM_PORT* port) {
    (void)outputArea;
    if (!ctx || !msg)
        return 0;
    QBP_PROTO_CONTEXT* c = static_cast<QBP_PROTO_CONTEXT*>(ctx);
    // Keeps a client from getting back messages sent under its own port.
    if (qbp_sender(msg) == c->busPort)
        return 0;
    void* out = msg;
    uint32_t bytes = qbp_total_words(msg) * 2u;
    uint16_t len = (uint16_t)(bytes > 0xFFFFu ? 0xFFFFu : bytes);
    // The hook may point out at another message, or suppress sending by leaving it null or len 0.
    USER_protocol_send_bin(QBP_PROTO_KEY, c->portIndex, c->busPort, msg, &out, &len);
    if (out && len)
        QBP_SendUart(&c->link, port, static_cast<QbpMsg*>(out));
    return 0;
}

int QBP_proto_routine(void* ctx, QbpMsg* msg) {
    (void)ctx;
    (void)msg;
    return 0;
}

// For 0x00050201 successive calls return 0x0201, 0x0202, 0x0204, then 0. The cursor holds the next
// bit to test plus one, and 17 means exhausted.
uint16_t QBPMSG_id(uint32_t maskWord, uint16_t* cursor) {
    uint16_t base = (uint16_t)(maskWord & 0xFFFFu);
    if (!cursor || base == 0)
        return 0;
    if (*cursor == 0) {
        *cursor = 1;
        return base;
    }
    for (uint16_t k = (uint16_t)(*cursor - 1); k < 16; ++k)
        if (maskWord & (1u << (16 + k))) {
            *cursor = (uint16_t)(k + 2);
            return (uint16_t)(base + 1 + k);
        }
    *cursor = 17;
    return 0;
}

int QBP_proto_subscribe(void* ctx, const void* arg, uint16_t kind, uint16_t busPort) {
    if (!ctx)
        return -1;
    QBP_PROTO_CONTEXT* c = static_cast<QBP_PROTO_CONTEXT*>(ctx);
    if (kind == QBPMSG_UNSUBSCRIBE) {
        uint16_t* last = c->subMsg[c->subIndex];
        if (last[QBP_W_ID] != 0) {
            // Rewrites the last subscription in place, so the same id list is withdrawn.
            last[QBP_W_ID] = QBPMSG_UNSUBSCRIBE;
            last[QBP_W_FLAGS] = (uint16_t)((last[QBP_W_FLAGS] & ~QBP_FLAG_SENDER_MASK) |
                                           (busPort & QBP_FLAG_SENDER_MASK));
            QBP_SendQbpMsg(last);
        }
        return 0;
    }
    // Alternating two buffers leaves the previous message intact, as the bus may still have it
    // queued.
    c->subIndex = (uint16_t)((c->subIndex + 1) % 2);
    uint16_t* m = c->subMsg[c->subIndex];
    QBP_InitQbpMsg(m, QBP_PROTO_SUB_WORDS, QBPMSG_SUBSCRIBE, c->busPort);
    int n = 0;
    const uint32_t* words = static_cast<const uint32_t*>(arg);
    for (; words && *words && n < QBP_PROTO_SUB_IDS; ++words) {
        uint16_t cursor = 0, id;
        while (n < QBP_PROTO_SUB_IDS && (id = QBPMSG_id(*words, &cursor)) != 0)
            m[QBP_W_PAYLOAD + n++] = id;
    }
    // At most 14 ids precede this terminator, so it lands at word 17 at the latest, the last of
    // the 18.
    m[QBP_W_PAYLOAD + n] = 0;
    QBP_SendQbpMsg(m);
    return 0;
}
