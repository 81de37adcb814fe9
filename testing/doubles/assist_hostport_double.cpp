/*
 * Drives one protocol package by hand, in place of the reader and main tasks. assist_host_start
 * must come first, as it fills the ASSIST_HOST that the other two calls use. Input then goes from
 * the serial port through in_wrapper, while bus messages go through proto_routine and then
 * out_wrapper.
 */
#include "assist_hostport_double.h"

#include <cstring>

#include "qbp_bus.h"

void assist_host_start(ASSIST_HOST* h, KAVEX_PROTOCOL_PACKAGE* pkg, QPOS_COM_PORT* port,
                       uint16_t busPort, uint16_t portIndex) {
    memset(h->ctx, 0, sizeof h->ctx);
    memset(h->input, 0, sizeof h->input);
    h->pkg = pkg;
    h->port = port;
    h->busPort = busPort;
    h->portIndex = portIndex;
    // The kernel port is set up before the bus and the package are given its address.
    QPOS_InitPort(&h->kport, 0x0010, &h->task);
    QBP_SetSubsQbpPort(busPort, &h->kport);
    if (pkg->proto_init)
        pkg->proto_init(h->ctx, &h->kport, busPort, portIndex);
    if (pkg->proto_subscribe)
        pkg->proto_subscribe(h->ctx, nullptr, QBPMSG_SUBSCRIBE, busPort);
}

int assist_host_read_once(ASSIST_HOST* h) {
    int octet = PROTOCOL_get_first_octet(h->port);
    // A zero octet counts as none, just like a negative result.
    if (octet <= 0)
        return -100;
    if (!h->pkg->in_wrapper)
        return -1;
    return h->pkg->in_wrapper(h->ctx, (uint16_t)octet, h->input, h->port);
}

int assist_host_pump(ASSIST_HOST* h) {
    int n = 0;
    while (QBP_IsMsgAvailable(h->busPort) == 0) {
        if (QBP_IsQbpMsg(h->busPort) == -1) {
            QBP_GetMsg(h->busPort);
            continue;
        }
        QbpMsg* m = QBP_GetQbpMsg(h->busPort);
        if (!m)
            continue;
        if (h->pkg->proto_routine)
            h->pkg->proto_routine(h->ctx, m);
        if (h->pkg->out_wrapper)
            h->pkg->out_wrapper(h->ctx, m, h->output, h->port);
        ++n;
    }
    return n;
}
