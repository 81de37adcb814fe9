/*
 * Runs a main task and a reader task for each hosted port and passes traffic between the bus, the
 * serial port and one shared set of packages. nmea_host_start fills the port records and creates
 * the tasks, and each task finds its record through self(). The main task hands bus messages to
 * the packages and applies configuration messages, the first of which releases the reader. The
 * reader offers incoming octets to the input wrappers. nmea_host_stop clears the run flag, then
 * signals the reader and posts to the main task's port so that both loops can end.
 */
#include "nmea_hostport_double.h"

#include <cstring>

#include "qbp_bus.h"
#include "qbp_platform.h"

namespace {

const uint16_t kBusPorts[COM_MAX_HOSTED_PORTS] = {1, 20, 21, 22, 23, 24};

struct HostPort {
    int run;
    uint16_t index, bus, state, protocol;
    QPOS_TASK mainTask, readerTask;
    QPOS_MSG_PORT port;
    QPOS_COM_PORT* serial;
    alignas(16) uint8_t input[COM_INPUT_AREA_BYTES];
    alignas(16) uint8_t output[COM_OUTPUT_AREA_BYTES];
    alignas(16) uint8_t ctx[PROTOCOL_CONTEXT_SLOTS][PROTOCOL_CONTEXT_BYTES];
    uint16_t sub[8];
    QPOS_MSG stopItem[2];
};

HostPort g_ports[COM_MAX_HOSTED_PORTS];
KAVEX_PROTOCOL_PACKAGE* g_pkgs[8];
int g_count;
uint16_t g_hosted;
uint16_t g_readyMask;
uint16_t g_readyMsg[4];

// Task functions take no argument, so the running task is matched against the task objects stored
// in the port records.
HostPort* self(void) {
    QPOS_TASK* t = QPOS_FindTask(nullptr);
    for (uint16_t i = 0; i < g_hosted; ++i)
        if (&g_ports[i].mainTask == t || &g_ports[i].readerTask == t)
            return &g_ports[i];
    return nullptr;
}

// The low byte of the key picks the context, so ids that differ by a multiple of
// PROTOCOL_CONTEXT_SLOTS share one.
void* slot(HostPort* h, KAVEX_PROTOCOL_PACKAGE* p) { return h->ctx[(p->key & 0xFF) % PROTOCOL_CONTEXT_SLOTS]; }

KAVEX_PROTOCOL_PACKAGE* current(HostPort* h) {
    for (int i = 0; i < g_count; ++i)
        if ((g_pkgs[i]->key & 0xFF) == (h->protocol >> 8))
            return g_pkgs[i];
    return nullptr;
}

void configure(HostPort* h, QbpMsg* m) {
    if (m[7] != h->index)
        return;
    // Looked up before h->protocol changes, because current() reads that field and the old package
    // must be unsubscribed with its own context.
    KAVEX_PROTOCOL_PACKAGE* old = h->state == 2 ? current(h) : nullptr;
    if (old && old->proto_subscribe)
        old->proto_subscribe(slot(h, old), m, QBPMSG_UNSUBSCRIBE, h->bus);
    int first = h->state != 2;
    h->protocol = m[6];
    h->state = 2;
    KAVEX_PROTOCOL_PACKAGE* p = current(h);
    if (p && p->proto_subscribe)
        p->proto_subscribe(slot(h, p), m, QBPMSG_SUBSCRIBE, h->bus);
    if (first)
        QPOS_SetSignal(&h->readerTask, 0x0001);
    // Each port's main task can get here, so testing and updating the shared mask must be one
    // step. With 3 hosted ports the ready message goes out once, when the mask reaches (1 << 3) -
    // 1 = 7.
    QPOS_Forbid();
    if (!(g_readyMask & (1u << h->index))) {
        g_readyMask |= (uint16_t)(1u << h->index);
        if (g_readyMask == (uint16_t)((1u << g_hosted) - 1)) {
            QBP_InitQbpMsg(g_readyMsg, 4, QBPMSG_INFO_PORTS_READY, 1);
            QBP_SendQbpMsg(g_readyMsg);
        }
    }
    QPOS_Permit();
}

void com_main(void) {
    HostPort* h = self();
    if (!h)
        return;
    QPOS_InitPort(&h->port, 0x0010, &h->mainTask);
    QBP_SetSubsQbpPort(h->bus, &h->port);
    QBP_InitQbpMsg(h->sub, 8, QBPMSG_SUBSCRIBE, h->bus);
    h->sub[3] = QBPMSG_CFG_OUTPUT;
    QBP_SendQbpMsg(h->sub);
    h->serial = h->index == 0 ? KAVEX_OpenSubsComPort(h->bus) : nullptr;
    for (int i = 0; i < g_count; ++i)
        if (g_pkgs[i]->proto_init)
            g_pkgs[i]->proto_init(slot(h, g_pkgs[i]), &h->port, h->bus, h->index);
    while (h->run) {
        QBP_WaitMsg(h->bus);
        while (QBP_IsMsgAvailable(h->bus) == 0) {
            if (QBP_IsQbpMsg(h->bus) == -1) {
                QBP_GetMsg(h->bus);
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(h->bus);
            if (!m)
                continue;
            for (int i = 0; i < g_count; ++i)
                if (g_pkgs[i]->proto_routine)
                    g_pkgs[i]->proto_routine(slot(h, g_pkgs[i]), m);
            if (h->state == 2) {
                KAVEX_PROTOCOL_PACKAGE* p = current(h);
                if (p && p->out_wrapper && h->serial)
                    p->out_wrapper(slot(h, p), m, h->output, h->serial);
            }
            // Comes last, so a port's first configuration message does not reach the output
            // wrapper of the package it selects.
            if (qbp_id(m) == QBPMSG_CFG_OUTPUT)
                configure(h, m);
        }
    }
}

void com_uart(void) {
    HostPort* h = self();
    if (!h)
        return;
    // Holds the reader back until the port is first configured or is being stopped.
    QPOS_WaitSignal(0x0001);
    while (h->run && h->serial) {
        int octet = PROTOCOL_get_first_octet(h->serial);
        if (octet == 0) {
            QPOS_Yield();
            continue;
        }
        for (int i = 0; i < g_count && h->run; ++i)
            if (g_pkgs[i]->in_wrapper)
                g_pkgs[i]->in_wrapper(slot(h, g_pkgs[i]), (uint16_t)octet, h->input, h->serial);
    }
}

}  // namespace

void nmea_host_start(KAVEX_PROTOCOL_PACKAGE* const* packages, int count, uint16_t hostedPorts) {
    g_count = count > 8 ? 8 : count;
    for (int i = 0; i < g_count; ++i)
        g_pkgs[i] = packages[i];
    g_hosted = hostedPorts > COM_MAX_HOSTED_PORTS ? COM_MAX_HOSTED_PORTS : hostedPorts;
    g_readyMask = 0;
    for (uint16_t i = 0; i < g_hosted; ++i) {
        HostPort* h = &g_ports[i];
        // Cleared and filled before the tasks are created, because both task functions depend on
        // these fields from their first lines.
        memset(h, 0, sizeof *h);
        h->run = -1;
        h->index = i;
        h->bus = kBusPorts[i];
        QPOS_CreateTask(&h->mainTask, "COM", com_main, 39, 700);
        QPOS_CreateTask(&h->readerTask, "COM_UART", com_uart, 70, 460);
    }
}

void nmea_host_stop(void) {
    for (uint16_t i = 0; i < g_hosted; ++i) {
        HostPort* h = &g_ports[i];
        if (!h->run)
            continue;
        // Cleared before the wake-ups below, so that both loops find it zero when they next test
        // it.
        h->run = 0;
        QPOS_SetSignal(&h->readerTask, 0x0001);
        if (h->serial) {
            KAVEX_CloseSubsComPort(h->bus);
            h->serial = nullptr;
        }
        memset(&h->stopItem[0], 0, sizeof h->stopItem[0]);
        QPOS_PutMsg(&h->port, &h->stopItem[0]);
        QBP_CleanSubsQbpPort(h->bus);
    }
}

void* nmea_host_context(uint16_t portIndex, uint16_t protocolId) {
    if (portIndex >= COM_MAX_HOSTED_PORTS)
        return nullptr;
    // Same slot rule as slot(), so for ids up to 255 a test sees the very context the package
    // works on.
    return g_ports[portIndex].ctx[protocolId % PROTOCOL_CONTEXT_SLOTS];
}
