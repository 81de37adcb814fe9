// The NMEA subsystem on bus port 5: start and stop, the message handler,
// the output mask over the hosted ports, the version line gate, the
// configuration requests, the request records with their echoes, and the
// external OK and ERR answers.
#include <cstring>

#include "krn_trace.h"
#include "nmea.h"
#include "qbp_ring.h"

// Turns bus messages into NMEA output and keeps command answers in the order the commands arrived
// on each port. SubsNMEATask drives it all: it copies a message, lets overdue answers go, then
// branches on the id. A stored command is a record in NMEA_requests that goes from pending to
// ready to free; while g_answering points at one, NMEA_send_answer collects messages in it, and
// release() sends them after the echo. Flags in NMEASubsData gate the version line and navigation
// output. Init_Subsystem_NMEA must run first, since it clears this state and sends the first
// subscription.
NMEA_SUBS_DATA NMEASubsData;
NMEA_PORT_DATA NMEA_portData[NMEA_MAX_PORTS];
NMEA_REQUEST NMEA_requests[NMEA_REQUESTS];
QBP_RING_DEFINE(NMEA_textRing, NMEA_TEXT_RING, NMEA_TEXT_RING_WORDS, QBPMSG_PROTO_NMEA);
QBP_RING_DEFINE(NMEA_gsvRing, NMEA_GSV_RING, NMEA_W_GSV, QBPMSG_PROTO_NMEA);

// The closing 0 ends the list for SubscribeSub, so an id of 0 cannot be subscribed and a new id
// must go before it.
const uint16_t NMEA_startupIds[] = {0x0807, 0x0806, 0x020C, 0x0301, 0x0401, 0x0409, 0x0408,
                                    0x0403, 0x080D, 0x0217, 0x0213, 0x0602, 0x080C, 0};
// Subscribed once a port is first configured for NMEA, not at start; NMEA_F_SUBSCRIBED records
// that this has happened.
const uint16_t NMEA_outputIds[] = {0x0206, 0x0207, 0x0216, 0x0502, 0x080A, 0x0803, 0x021A, 0};
const uint16_t NMEA_stopIds[] = {0x0807, 0x0806, 0x020C, 0x080B, 0x080C, 0x0301, 0x0502, 0x0401,
                                 0x0403, 0x0408, 0x0409, 0x0206, 0x0803, 0x080A, 0x0207, 0x0216,
                                 0x0303, 0x0305, 0x0208, 0x0603, 0x0217, 0x0213, 0x0602, 0};

namespace {

uint16_t g_cfgRequest[2][8];   // the two start-up configuration requests
uint16_t g_stopNmea[16];       // the stop acknowledgement passed on
uint16_t g_local[NMEA_LOCAL_WORDS];

NMEA_REQUEST* g_answering;  // the request NMEA_send_answer adds to

// Tests just these two bits because state also carries others, such as the switch flag and the
// number in its low byte.
int in_use(const NMEA_REQUEST* r) { return (r->state & (NMEA_REQ_PENDING | NMEA_REQ_READY)) != 0; }

// A free record whose sent answer the bus still holds is not written yet.
int reusable(const NMEA_REQUEST* r) { return !in_use(r) && !nmea_queued(r, sizeof *r); }

// Words a message takes in a request's held answers: text messages take
// their characters and the NUL only.
uint32_t held_words(const uint16_t* m) {
    // A text message's length word counts characters, so the sum adds one for the NUL and rounds
    // up to whole words: 5 characters give (5+2)/2 = 3 words, 6 give 4. Storing and sending both
    // use this function, which keeps their offsets in step.
    return qbp_id(m) == QBPMSG_PROTO_NMEA ? QBP_HDR_WORDS + (m[QBP_W_PLEN] + 2u) / 2u : qbp_total_words(m);
}

// Sends the answer held in a request: the echo, then its messages.
void send_held(NMEA_REQUEST* r) {
    // The echo goes first, so the held messages follow the command they belong to. Its length is
    // worked out from the text at this point, because NMEA_store_request writes the text without
    // setting a length here.
    if (r->echo) {
        char text[NMEA_MAX_SENTENCE + 1];
        qbp_copy_text(text, sizeof text, r->msg, QBP_W_PAYLOAD, NMEA_MAX_SENTENCE + 1);
        r->msg[QBP_W_PLEN] = NMEA_calcPackedStrLen(text);
        NMEA_protocol_send_qbp(r->msg);
    }
    // Held messages lie back to back with no index table, so each start is found by adding the
    // size of the one before. Bit k of heldDirect tells whether message k goes straight to the bus
    // or through the protocol routine.
    uint16_t at = 0;
    for (uint16_t k = 0; k < r->heldCount && at < r->heldUsed; ++k) {
        uint16_t* m = r->held + at;
        at = (uint16_t)(at + held_words(m));
        if (r->heldDirect & (1u << k))
            QBP_SendQbpMsg(m);
        else
            NMEA_protocol_send_qbp(m);
    }
}

// The oldest request of the tag's port in use (waiting or answered).
NMEA_REQUEST* oldest_of(uint16_t tag) {
    uint16_t n = NMEA_request_count();
    uint16_t now = NMEASubsData.requestSeq;
    NMEA_REQUEST* first = nullptr;
    for (uint16_t i = 0; i < n; ++i) {
        NMEA_REQUEST* r = &NMEA_requests[i];
        if (!in_use(r) || nmea_tag(r->msg) != tag)
            continue;
        // Compares ages, not sequence numbers, so the order survives the 16-bit counter wrapping.
        // With requestSeq at 2, records 65535 and 1 have ages 3 and 1, and 65535 is rightly the
        // older.
        if (!first || (uint16_t)(now - r->seq) > (uint16_t)(now - first->seq))
            first = r;
    }
    return first;
}

// Sends, in command order, the answers of the tag's port that no earlier
// waiting command holds back any more. A waiting command that holds an
// answer back longer than NMEA_ANSWER_WAIT_MS is given up.
void release(uint16_t tag) {
    // Each pass either returns or frees one record, so the loop ends. Records of other tags are
    // left alone: a slow command on one port does not hold back another.
    for (;;) {
        NMEA_REQUEST* first = oldest_of(tag);
        if (!first)
            return;
        if (first->state & NMEA_REQ_PENDING) {
            // A pending command is given up just when a ready answer of the same tag waits behind
            // it. With nothing behind it, it stays pending past the time limit and can still be
            // answered.
            int held = 0;
            for (uint16_t i = 0; i < NMEA_request_count() && !held; ++i)
                held = (NMEA_requests[i].state & NMEA_REQ_READY) && nmea_tag(NMEA_requests[i].msg) == tag;
            // The unsigned difference stays correct when the millisecond counter wraps.
            if (!held || (uint32_t)(QPOS_getms() - first->since) < NMEA_ANSWER_WAIT_MS)
                return;
            first->state = 0;
            continue;
        }
        // The state is saved before it is cleared, because the switch flag and its low byte are
        // needed after sending. Until the bus lets go of the record, reusable() keeps it from
        // being overwritten although it is already free.
        uint16_t state = first->state;
        first->state = 0;
        send_held(first);
        // The switch is completed after the echo has been handed over, and not at all for an
        // answer without echo.
        if (first->echo && (state & NMEA_REQ_SWITCH))
            PROTOCOL_complete_switch(NMEA_BUS_PORT, (uint16_t)(state & 0xFF));
    }
}

// Echoes a request found for an answer; nothing without one.
void answer(NMEA_REQUEST* r) {
    if (r)
        NMEA_reply_request(r, nmea_tag(r->msg));
}

// Port index from a reply tag (tag 0: port 0); -1 when out of range.
int port_of_tag(uint16_t tag) {
    // Tags count from 1, so tag 3 means port 2; tags 0 and 1 both mean port 0.
    int port = tag == 0 ? 0 : tag - 1;
    return port < NMEA_hosted_ports() ? port : -1;
}

void port_configuration(const uint16_t* m) {
    uint16_t port = m[7];
    if (port >= NMEA_hosted_ports())
        return;
    NMEA_SUBS_DATA* d = &NMEASubsData;
    uint16_t bit = (uint16_t)(1u << port);
    // A high byte of 0 marks the port as an NMEA port. The whole word is stored as the port's
    // protocol below, and the DATA_CMD_RESPONSE case tests the same byte before it answers.
    if ((m[6] >> 8) == 0) {
        NMEA_portData[port].mask = m[13];
        d->nmeaPorts |= bit;
    } else {
        d->nmeaPorts &= (uint16_t)~bit;
    }
    NMEA_portData[port].protocol = m[6];
    // The shared mask is rebuilt from all hosted ports: masks 0x0003 and 0x0010 give 0x0013.
    uint16_t mask = 0;
    for (uint16_t i = 0; i < NMEA_hosted_ports(); ++i)
        mask |= NMEA_portData[i].mask;
    d->sentenceMask = mask;
    if (d->nmeaPorts != 0) {
        // The subscription must come before the version call, which sends nothing while
        // NMEA_F_SUBSCRIBED is clear. The flag also stops later port configurations from
        // subscribing again.
        if (!(d->flags & NMEA_F_SUBSCRIBED)) {
            SubscribeSub(QBPMSG_SUBSCRIBE, NMEA_outputIds);
            d->flags |= NMEA_F_SUBSCRIBED;
        }
        NMEA_send_version_string();
    }
    d->cfgReceived |= 1;
    d->configuredPorts |= bit;
}

}  // namespace

void SubscribeSub(uint16_t id, const uint16_t* list) {
    uint16_t* m = NMEASubsData.sub;
    QBP_InitQbpMsg(m, NMEA_W_SUB, id, NMEA_BUS_PORT);
    uint16_t n = 0;
    // One payload word stays reserved for the closing 0, so a list that is too long is cut without
    // notice. A null list sends the 0 alone, and the length word includes it: 7 ids give length 8.
    while (list && n + 1 < NMEA_W_SUB - QBP_HDR_WORDS && list[n] != 0) {
        m[QBP_W_PAYLOAD + n] = list[n];
        ++n;
    }
    m[QBP_W_PAYLOAD + n] = 0;
    m[QBP_W_PLEN] = (uint16_t)(n + 1);
    QBP_SendQbpMsg(m);
}

void Init_Subsystem_NMEA(QPOS_MSG_PORT* port) {
    NMEA_SUBS_DATA* d = &NMEASubsData;
    // Clears everything before the subscription goes out, because its replies are handled with
    // this state and the subscription message itself is built in d->sub.
    memset(d, 0, sizeof *d);
    memset(NMEA_portData, 0, sizeof NMEA_portData);
    memset(NMEA_requests, 0, sizeof NMEA_requests);
    g_answering = nullptr;
    d->zoneHours = 999;
    d->zoneMinutes = 0;
    d->sentenceMask = 0;
    d->ionoSource = 2;
    d->flags = NMEA_F_VER_DUE;
    QBP_SetSubsQbpPort(NMEA_BUS_PORT, port);
    SubscribeSub(QBPMSG_SUBSCRIBE, NMEA_startupIds);
}

void Stop_Subsystem_NMEA(void) {
    SubscribeSub(QBPMSG_UNSUBSCRIBE, NMEA_stopIds);
    if (Trace_LogLevel & (TRACE_NMEA | TRACE_LIFECYCLE))
        QPOS_DbgMsgF("Stop_Subsystem_NMEA has been called");
}

void NMEA_protocol_send_qbp(QbpMsg* msg) {
    QbpMsg* out = USER_protocol_send_qbp(NMEA_PROTOCOL_KEY, msg);
    if (!out)
        return;
    // The ring is chosen by the message's full size, but held_words sets what is copied, so a text
    // message leaves behind any words after its NUL.
    QBP_MSG_RING* ring = qbp_total_words(out) <= NMEA_TEXT_RING_WORDS ? &NMEA_textRing : &NMEA_gsvRing;
    (void)QBP_RingSendWords(ring, out, held_words(out));
}

void NMEA_send_version_string(void) {
    NMEA_SUBS_DATA* d = &NMEASubsData;
    uint16_t f = d->flags;
    // The steps that set READY, SUBSCRIBED and PORTS_READY each call this function afterwards, so
    // they may come in any order and the last one sends the line. Clearing DUE and ASKED then
    // prevents a repeat until one of them is set again.
    if ((f & NMEA_F_VER_READY) && (f & (NMEA_F_VER_DUE | NMEA_F_VER_ASKED)) && (f & NMEA_F_SUBSCRIBED) &&
        !(f & NMEA_F_BUSY) && (f & NMEA_F_PORTS_READY)) {
        NMEA_protocol_send_qbp(d->version);
        d->flags &= (uint16_t)~(NMEA_F_VER_DUE | NMEA_F_VER_ASKED);
    }
}

void NMEA_force_send_version_string(void) {
    NMEA_SUBS_DATA* d = &NMEASubsData;
    // Skips the due, busy and subscription tests and leaves DUE as it is. Sending through
    // NMEA_send_answer lets the line become part of a command's answer when one is open.
    if ((d->flags & NMEA_F_VER_READY) && (d->flags & NMEA_F_PORTS_READY))
        NMEA_send_answer(d->version, 0);
}

void NMEA_ConfigureRequest(uint16_t id) {
    NMEA_SUBS_DATA* d = &NMEASubsData;
    // INFO_READY asks just once, whereas any other id, such as INFO_STARTED, repeats both
    // requests. Each request has its own static buffer, so writing the second leaves the first
    // intact if the bus still holds it.
    if (id == QBPMSG_INFO_READY && d->cfgRequested)
        return;
    uint16_t* a = g_cfgRequest[0];
    QBP_InitQbpMsg(a, 8, QBPMSG_DATA_CFG, NMEA_BUS_PORT);
    a[3] = 0;
    a[4] = 0x0400;
    a[5] = 0x7F;
    a[6] = 1;
    a[QBP_W_PLEN] = (uint16_t)(NMEA_hosted_ports() + 3);
    QBP_SendQbpMsg(a);
    uint16_t* b = g_cfgRequest[1];
    QBP_InitQbpMsg(b, 8, QBPMSG_DATA_CFG, NMEA_BUS_PORT);
    b[3] = 128;
    b[4] = 0x0400;
    b[5] = 0x7F;
    b[6] = 9;
    b[7] = 3;
    b[QBP_W_PLEN] = 5;
    QBP_SendQbpMsg(b);
    d->cfgRequested = 1;
}

uint16_t NMEA_request_count(void) { return (uint16_t)(NMEA_INPUT_BUFFERS * NMEA_hosted_ports()); }

NMEA_REQUEST* NMEA_store_request(const QbpMsg* msg) {
    NMEA_SUBS_DATA* d = &NMEASubsData;
    uint16_t n = NMEA_request_count();
    // The number of records follows the number of hosted ports, so the saved index is brought back
    // into range first.
    if (d->requestIndex >= n)
        d->requestIndex = 0;
    // The next free record in turn; when every record is in use, the
    // command that waits longest is given up and the answers held behind
    // it go out.
    NMEA_REQUEST* r = nullptr;
    for (uint16_t k = 0; k < n && !r; ++k) {
        NMEA_REQUEST* c = &NMEA_requests[(d->requestIndex + k) % n];
        if (reusable(c))
            r = c;
    }
    if (!r) {
        for (uint16_t i = 0; i < n; ++i) {
            NMEA_REQUEST* c = &NMEA_requests[i];
            if (in_use(c) && (!r || (uint16_t)(d->requestSeq - c->seq) > (uint16_t)(d->requestSeq - r->seq)))
                r = c;
        }
        if (!r) {
            // Every record's answer still waits on the bus.
            KRN_TraceF("WARNING: NMEA: no free request record, command dropped\n");
            return nullptr;
        }
        KRN_TraceF("WARNING: NMEA: no free request record, oldest command given up\n");
        // The record is freed before release() runs; otherwise it would still count as the oldest
        // pending command and keep blocking the answers behind it.
        r->state = 0;
        release(nmea_tag(r->msg));
    }
    // The next search starts behind this record, wrapping at the end: with 6 records, record 5
    // sets the index to 0.
    d->requestIndex = (uint16_t)((r - NMEA_requests + 1) % n);
    r->state = NMEA_REQ_PENDING;
    r->seq = d->requestSeq++;
    // With these two defaults the record matches a search for any section or kind, until its
    // fields are narrowed.
    r->section = NMEA_REQ_ANY_SECTION;
    r->kind = NMEA_REQ_KIND_ANY;
    r->since = QPOS_getms();
    r->echo = 0;
    r->heldCount = 0;
    r->heldDirect = 0;
    r->heldUsed = 0;
    QBP_InitQbpMsg(r->msg, 3, QBPMSG_PROTO_NMEA, NMEA_BUS_PORT);
    char text[NMEA_MAX_SENTENCE + 1];
    nmea_msg_text(text, sizeof text, msg, msg ? qbp_total_words(msg) : 0);
    nmea_set_tag(r->msg, msg ? nmea_tag(msg) : 0);
    qbp_put_text(r->msg, QBP_W_PAYLOAD, NMEA_MAX_SENTENCE + 1, text);
    return r;
}

// Picks the oldest pending record whose tag matches and whose kind shares a bit with kinds. The
// section matches when equal or when either side is NMEA_REQ_ANY_SECTION. Ready records are
// skipped, as their answer is already complete.
NMEA_REQUEST* NMEA_find_request(uint16_t tag, uint16_t section, uint16_t kinds) {
    uint16_t n = NMEA_request_count();
    uint16_t now = NMEASubsData.requestSeq;
    NMEA_REQUEST* best = nullptr;
    for (uint16_t i = 0; i < n; ++i) {
        NMEA_REQUEST* r = &NMEA_requests[i];
        if (!(r->state & NMEA_REQ_PENDING) || nmea_tag(r->msg) != tag || !(r->kind & kinds))
            continue;
        if (section != NMEA_REQ_ANY_SECTION && r->section != NMEA_REQ_ANY_SECTION && r->section != section)
            continue;
        if (!best || (uint16_t)(now - r->seq) > (uint16_t)(now - best->seq))
            best = r;
    }
    return best;
}

NMEA_REQUEST* NMEA_get_request(uint16_t tag) {
    return NMEA_find_request(tag, NMEA_REQ_ANY_SECTION, NMEA_REQ_KIND_ANY);
}

void NMEA_reply_request(NMEA_REQUEST* req, uint16_t tag) {
    // A given request wins over the tag; without one, the tag's oldest pending command is taken,
    // and if there is none the call does nothing.
    NMEA_answer_request(req ? req : NMEA_get_request(tag), 1);
}

// Closes a request, so its held messages must be complete before this call. Sending may come
// later: if commands A and B wait on one port and B is answered first, B stays ready until A is
// answered, then A and B go out in that order. A second call for the same request has no effect.
void NMEA_answer_request(NMEA_REQUEST* req, int echo) {
    if (!req || !(req->state & NMEA_REQ_PENDING))
        return;
    if (g_answering == req)
        g_answering = nullptr;
    req->echo = echo ? 1 : 0;
    req->state = (uint16_t)((req->state & ~NMEA_REQ_PENDING) | NMEA_REQ_READY);
    release(nmea_tag(req->msg));
}

void NMEA_set_answering(NMEA_REQUEST* req) {
    // Passing null, or a request no longer pending, closes collection, and later answers go
    // directly to the bus.
    g_answering = req && (req->state & NMEA_REQ_PENDING) ? req : nullptr;
}

void NMEA_send_answer(QbpMsg* msg, int direct) {
    if (!msg)
        return;
    NMEA_REQUEST* r = g_answering;
    if (!r) {
        if (direct)
            QBP_SendQbpMsg(msg);
        else
            NMEA_protocol_send_qbp(msg);
        return;
    }
    uint32_t words = held_words(msg);
    // An answer that does not fit is dropped whole, so heldUsed never passes NMEA_HELD_WORDS and
    // the subtraction cannot go negative.
    if (r->heldCount >= NMEA_HELD_MAX || words > (uint32_t)(NMEA_HELD_WORDS - r->heldUsed))
        return;
    memcpy(r->held + r->heldUsed, msg, words * sizeof(uint16_t));
    // Puts a NUL right after the last character, in the byte that held_words counted for it, so
    // the copy is terminated whatever the source had there.
    if (qbp_id(msg) == QBPMSG_PROTO_NMEA)
        qbp_put_byte(r->held + r->heldUsed, 2u * QBP_W_PAYLOAD + msg[QBP_W_PLEN], 0);
    if (direct)
        r->heldDirect = (uint16_t)(r->heldDirect | (1u << r->heldCount));
    r->heldUsed = (uint16_t)(r->heldUsed + words);
    ++r->heldCount;
}

namespace {

// The next buffer of a ring in turn that the bus no longer holds; when the
// bus holds all of them, the next in turn (traced).
uint16_t* next_free(uint16_t* ring, uint16_t count, uint16_t words, uint16_t* index) {
    // Tries each buffer once from the saved index: with 4 buffers and index 3 the order is 3, 0,
    // 1, 2. If 3 is still held and 0 is free, 0 is returned and the index becomes 1.
    uint16_t i = (uint16_t)(*index % count);
    for (uint16_t k = 0; k < count; ++k) {
        uint16_t j = (uint16_t)((i + k) % count);
        if (!nmea_queued(ring + (size_t)j * words, words * sizeof(uint16_t))) {
            i = j;
            break;
        }
        if (k + 1 == count)
            KRN_TraceF("WARNING: NMEA: every output buffer still waits on the bus\n");
    }
    *index = (uint16_t)((i + 1) % count);
    return ring + (size_t)i * words;
}

}  // namespace

// Every call moves the ring on, so call it once per message and keep the pointer. OK and ERR
// answers share these buffers.
uint16_t* NMEA_next_cmd_out(void) {
    NMEA_SUBS_DATA* d = &NMEASubsData;
    return next_free(&d->cmdOut[0][0], NMEA_CMDOUT_RING, NMEA_W_CMDOUT, &d->cmdOutIndex);
}

uint16_t* NMEA_next_cfg_reply(void) {
    NMEA_SUBS_DATA* d = &NMEASubsData;
    return next_free(&d->cfgReply[0][0], NMEA_CFGREPLY_RING, NMEA_W_CFGREPLY, &d->cfgReplyIndex);
}

void NMEA_encode_external_ok(uint16_t tag, uint16_t first, uint16_t second) {
    char text[24];
    NMEA_encode_ok(text, first, second);
    uint16_t* m = NMEA_next_cmd_out();
    nmea_put_msg_text(m, NMEA_W_CMDOUT, text);
    nmea_set_tag(m, tag);
    // Goes out at once, even while a request is being answered; the error function below uses
    // NMEA_send_answer instead, so its text can be held in order.
    NMEA_protocol_send_qbp(m);
}

void NMEA_encode_external_error(const QbpMsg* msg, uint16_t first, uint16_t second, uint16_t third) {
    // Several errors may wait on the bus at once: each takes its own buffer.
    uint16_t* m = NMEA_next_cmd_out();
    uint16_t id = msg ? qbp_id(msg) : 0;
    // These ids carry error numbers that the caller has picked out; any other message, or null,
    // gets the general error 7.
    if (id == QBPMSG_DATA_CMD_RESPONSE || id == QBPMSG_ERROR || id == QBPMSG_INFO_ERROR) {
        char text[32];
        NMEA_encode_err(text, first, second, third);
        nmea_put_msg_text(m, NMEA_W_ERROR, text);
    } else {
        QBP_InitQbpMsg(m, NMEA_W_ERROR, 0, 0);
        NMEA_encode_error(m, NMEA_W_ERROR, 7);
    }
    nmea_set_tag(m, msg ? nmea_tag(msg) : 0);
    NMEA_send_answer(m, 0);
}

void SubsNMEATask(QbpMsg* msg) {
    if (!msg)
        return;
    NMEA_SUBS_DATA* d = &NMEASubsData;
    // Fixed word positions are read from this copy, because msg may end before them; the protocol
    // routines get the original msg. The buffer is shared, so this function must not be entered
    // again while it runs.
    uint16_t* m = g_local;
    nmea_pad_copy(m, msg);
    uint16_t id = qbp_id(m);
    uint16_t tag = nmea_tag(m);
    // Answers held back by a command that waits too long go out.
    for (uint16_t i = 0; i < NMEA_request_count(); ++i)
        if (NMEA_requests[i].state & NMEA_REQ_READY)
            release(nmea_tag(NMEA_requests[i].msg));
    switch (id) {
    // Nothing of its own to do, but the loop above has already run, so even this message lets
    // overdue answers go.
    case 0x0000:
        break;
    case QBPMSG_SYNCHRONIZE:
        SubscribeSub(QBPMSG_SUBSCRIBE, NMEA_startupIds);
        // Repeats the current state of the output subscription, so the flag and the bus agree
        // again.
        SubscribeSub((d->flags & NMEA_F_SUBSCRIBED) ? QBPMSG_SUBSCRIBE : QBPMSG_UNSUBSCRIBE, NMEA_outputIds);
        break;
    case QBPMSG_DATA_NAVIGATION:
    case QBPMSG_DATA_SATELLITE:
    case QBPMSG_PPS_TIME: {
        // While busy, navigation, satellite and time messages are dropped, not stored for later.
        if (d->flags & NMEA_F_BUSY)
            break;
        QbpMsg* r = USER_protocol_routine(NMEA_PROTOCOL_KEY, msg);
        if (r)
            NMEA_build(r, d);
        break;
    }
    case QBPMSG_DATA_CFG_RESPONSE: {
        // Section data answers a read, a written status a write; a refusal
        // either.
        uint16_t status = (uint16_t)(m[4] & 7u);
        uint16_t kinds = status == 0 ? NMEA_REQ_KIND_READ : status == 1 ? NMEA_REQ_KIND_WRITE : NMEA_REQ_KIND_ANY;
        NMEA_REQUEST* req = NMEA_find_request(tag, m[3], kinds);
        int echo = 0;
        // Example: status 1 finds a waiting write; if it is marked SET, its echo is the whole
        // answer. Status 3 leaves echo at 0, so the refusal text goes out alone.
        if (req) {
            // A refusal has no echo; a SET is answered by its echo alone.
            if ((m[4] & 7u) != 3) {
                if (req->state & NMEA_REQ_SET) {
                    NMEA_answer_request(req, 1);
                    break;
                }
                echo = 1;
            }
        } else if (m[3] != 9) {
            break;
        }
        // The reply is the rest of the request's answer.
        NMEA_set_answering(req);
        QbpMsg* r = USER_protocol_routine(NMEA_PROTOCOL_KEY, msg);
        if (r) {
            NMEA_build(r, d);
            if (m[3] == 9)
                d->flags &= (uint16_t)~NMEA_F_VER_ASKED;
        }
        NMEA_set_answering(nullptr);
        // Must follow the build: once a request is answered it is no longer pending and can take
        // no more messages.
        NMEA_answer_request(req, echo);
        break;
    }
    case QBPMSG_SDB_IONO:
        d->ionoSource = m[4];
        break;
    case QBPMSG_SDB_EPHEMERIS_RAW:
        d->epheExist = qbp_get32(m, 8);
        d->almExist = qbp_get32(m, 10);
        break;
    case QBPMSG_DATA_CMD_RESPONSE: {
        int port = port_of_tag(tag);
        if (port < 0 || (NMEA_portData[port].protocol >> 8) != 0)
            break;
        // Bit 0 selects OK or ERR. Bit 1 asks for a switch, which is completed after the OK has
        // been handed over.
        if (m[3] & 1u) {
            NMEA_encode_external_ok(tag, m[5], m[4]);
            if (m[3] & 2u)
                PROTOCOL_complete_switch(m[5], m[7]);
        } else {
            NMEA_encode_external_error(m, m[5], m[4], m[6]);
        }
        break;
    }
    case QBPMSG_PROTO_NMEA: {
        QbpMsg* r = USER_protocol_routine(NMEA_PROTOCOL_KEY, msg);
        if (r)
            NMEA_decode(r);
        break;
    }
    case QBPMSG_CFG_OUTPUT:
        port_configuration(m);
        break;
    case QBPMSG_CFG_USER:
        answer(NMEA_find_request(tag, 3, NMEA_REQ_KIND_WRITE));
        // The casts keep negative offsets: 0xFFFB is read as -5.
        d->zoneHours = (int16_t)m[6];
        d->zoneMinutes = (int16_t)m[7];
        d->cfgReceived |= 4;
        break;
    case QBPMSG_CFG_CONTROL:
        switch (m[6]) {
        // Busy holds back navigation output and the gated version line; codes 10 and 11 leave it
        // unchanged, and all others clear it.
        case 1: case 3: case 4:
            d->flags |= NMEA_F_BUSY;
            break;
        case 10: {
            // The version line is stored in the request first and answer() closes it after, so the
            // port sees the echo, then the version. Without a request the line goes out directly.
            NMEA_REQUEST* req = NMEA_find_request(tag, 10, NMEA_REQ_KIND_WRITE);
            NMEA_set_answering(req);
            NMEA_force_send_version_string();
            NMEA_set_answering(nullptr);
            answer(req);
            break;
        }
        case 11:
            answer(NMEA_find_request(tag, 10, NMEA_REQ_KIND_WRITE));
            break;
        default:
            d->flags &= (uint16_t)~NMEA_F_BUSY;
            break;
        }
        break;
    case QBPMSG_CFG_VERSION: {
        answer(NMEA_find_request(tag, 9, NMEA_REQ_KIND_ANY));
        d->cfgReceived |= 2;
        d->clockFreq = qbp_get32(m, 44);
        QbpMsg* r = USER_protocol_routine(NMEA_PROTOCOL_KEY, msg);
        // The report carries a section that names a version: one without a
        // version text (a chip's, replayed from a log) never replaces it,
        // whichever comes first.
        if (r && qbp_total_words(r) > 8 && qbp_get_byte(r, 16) != 0) {
            static uint16_t echo[NMEA_LOCAL_WORDS];
            nmea_pad_copy(echo, r);
            NMEA_prepare_version(echo);
            d->flags |= NMEA_F_VER_READY;
            NMEA_send_version_string();
        }
        break;
    }
    case QBPMSG_ERROR: {
        NMEA_REQUEST* req = NMEA_get_request(tag);
        // An error with no waiting command is ignored here, while INFO_ERROR below is reported
        // without one.
        if (req) {
            NMEA_set_answering(req);
            NMEA_encode_external_error(m, qbp_sender(m), m[3], m[4]);
            NMEA_set_answering(nullptr);
            NMEA_answer_request(req, 0);
        }
        break;
    }
    case QBPMSG_DEBUG_CHIP:
        if (m[3] == 1)
            memcpy(d->agc, m, sizeof d->agc);
        break;
    case QBPMSG_DEBUG_DATA:
        if ((d->flags & NMEA_F_TDC) && m[3] == 34) {
            char text[64];
            NMEA_encode_tracker_dc_debug(m, text);
            nmea_put_msg_text(d->tdc, NMEA_W_TDC, text);
            NMEA_protocol_send_qbp(d->tdc);
        }
        break;
    case QBPMSG_INFO_STOP_ACK: {
        uint32_t words = qbp_total_words(msg);
        // A longer acknowledgement is cut to the 16 words of g_stopNmea, and the length word is
        // then set to match what was copied.
        if (words > sizeof g_stopNmea / sizeof g_stopNmea[0])
            words = sizeof g_stopNmea / sizeof g_stopNmea[0];
        memcpy(g_stopNmea, m, words * sizeof(uint16_t));
        g_stopNmea[QBP_W_PLEN] = (uint16_t)(words - QBP_HDR_WORDS);
        g_stopNmea[QBP_W_ID] = QBPMSG_INFO_STOP_NMEA;
        // Replaces the sender with this subsystem's port and clears the chip mark, so the message
        // counts as coming from here.
        g_stopNmea[QBP_W_FLAGS] = (uint16_t)((g_stopNmea[QBP_W_FLAGS] & ~QBP_FLAG_SENDER_MASK & ~QBP_FLAG_FROM_CHIP) |
                                             NMEA_BUS_PORT);
        QBP_SendQbpMsg(g_stopNmea);
        // Makes the version line due again, so the START_ACK after the next start can send it.
        d->flags |= NMEA_F_VER_DUE;
        answer(NMEA_find_request(tag, 10, NMEA_REQ_KIND_WRITE));
        d->flags &= (uint16_t)~NMEA_F_BUSY;
        break;
    }
    case QBPMSG_INFO_STARTED:
    case QBPMSG_INFO_READY:
        NMEA_ConfigureRequest(id);
        break;
    case QBPMSG_INFO_START_ACK:
        d->flags &= (uint16_t)~NMEA_F_BUSY;
        // Must come after busy is cleared, as the gate refuses to send while it is set.
        NMEA_send_version_string();
        break;
    case QBPMSG_INFO_ERROR:
        NMEA_encode_external_error(m, qbp_sender(m), m[3], 0);
        break;
    case QBPMSG_INFO_PORTS_READY:
        d->flags |= NMEA_F_PORTS_READY;
        NMEA_send_version_string();
        break;
    default:
        USER_protocol_routine(NMEA_PROTOCOL_KEY, msg);
        break;
    }
}
