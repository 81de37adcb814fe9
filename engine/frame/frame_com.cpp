// Host-port subsystem "COM": per hosted port a main task that hands the
// port's bus messages to the protocol packages and applies the port
// configuration, and a reader task that offers every first octet read from
// the port to the packages.
#include <cstring>

#include "krn_trace.h"
#include "nmea_upcalls.h"
#include "protocol_package.h"
#include "qbp_bus.h"
#include "qbp_comops.h"
#include "qbp_platform.h"
#include "qpos_kernel.h"
#include "user_hooks.h"

// Connects each hosted serial port to the message bus through a pair of tasks, which find their
// record in g_stCOM by task address. The main task attaches the bus port, subscribes, opens the
// serial port, initializes the packages and then handles messages. The configuration it receives
// picks the package whose out_wrapper writes the output, and releases the reader task. The reader
// offers input to every package with an in_wrapper, whichever protocol is configured. Packages
// must be in kavex_protocols before the tasks start, or their proto_init is missed.
COM_PORT g_stCOM[COM_MAX_HOSTED_PORTS];
uint16_t comReadyMask;
uint16_t comReadyNum;

// Each package has its own input area, so one package's frame never
// overwrites what another still holds.
alignas(16) static uint8_t g_stCOM_input_buffers[COM_MAX_HOSTED_PORTS][PROTOCOL_CONTEXT_SLOTS]
                                                [COM_INPUT_AREA_BYTES];
alignas(16) static uint8_t g_stCOM_output_buffers[COM_MAX_HOSTED_PORTS][COM_OUTPUT_AREA_BYTES];
static uint16_t comReadyMsg[4];
// Bus port of each hosted port, by index: port 0 uses 1, port 1 uses 20.
static const uint16_t subsIds[COM_MAX_HOSTED_PORTS] = {1, 20, 21, 22, 23, 24};
static uint16_t com_hostedPorts;

static const char kComName[] = "COM";

// A count above the array size is cut to it. Zero stays zero, and Init_Subsystem_COM then creates
// no tasks.
static uint16_t com_ports(void) {
    uint16_t n = USER_getComSubsHostedPortsNum();
    if (n > COM_MAX_HOSTED_PORTS)
        n = COM_MAX_HOSTED_PORTS;
    return n;
}

static void com_trace(uint32_t bit, const char* text) {
    if (Trace_LogLevel & bit)
        QPOS_DbgMsgF("%s", text);
}

// fmt is itself the format and must hold exactly one %s, which takes the subsystem name.
static void com_trace_name(uint32_t bit, const char* fmt) {
    if (Trace_LogLevel & bit)
        QPOS_DbgMsgF(fmt, kComName);
}

// Picks a package's context and input area from the low byte of its key. Packages whose low bytes
// give the same remainder would share both, so registered keys need different ones.
static uint16_t slot_of(const KAVEX_PROTOCOL_PACKAGE* p) {
    return (uint16_t)((p->key & 0xFF) % PROTOCOL_CONTEXT_SLOTS);
}

// Valid only while node is the first member of the package record, since the list links the
// address of that member.
static KAVEX_PROTOCOL_PACKAGE* pkg(LIST_NODE* n) {
    return reinterpret_cast<KAVEX_PROTOCOL_PACKAGE*>(n);
}

// protocolId is a slot number as slot_of gives it, not a package key; a number out of range yields
// null.
uint8_t* COM_input_area(uint16_t portIndex, uint16_t protocolId) {
    if (portIndex >= COM_MAX_HOSTED_PORTS || protocolId >= PROTOCOL_CONTEXT_SLOTS)
        return nullptr;
    return g_stCOM_input_buffers[portIndex][protocolId];
}

// The task functions take no argument, so the caller is recognized by comparing the current task
// with both task records of each port. Any other caller reaches the assertion and gets null.
COM_PORT* COM_getPortHnd(void) {
    QPOS_TASK* t = QPOS_FindTask(nullptr);
    for (uint16_t i = 0; i < com_hostedPorts; ++i)
        if (t && (&g_stCOM[i].mainTask == t || &g_stCOM[i].readerTask == t))
            return &g_stCOM[i];
    QPOS_AssertHandler(44, "com.c", (uint16_t)sizeof "com.c");
    return nullptr;
}

void COM_proto_subscribe(COM_PORT* port, QbpMsg* msg, uint16_t request) {
    if (!port)
        return;
    // PROTOCOL_get merges the high and low bytes, so only the high one is passed: protocol 0x0909
    // is looked up as 0x0900 and finds key 0x0909.
    KAVEX_PROTOCOL_PACKAGE* p = PROTOCOL_get((uint16_t)(port->protocol & 0xFF00));
    if (p && p->proto_subscribe)
        p->proto_subscribe(port->ctx[slot_of(p)], msg, request, port->busPort);
}

int Com_OpenUartPort(COM_PORT* port) {
    if (!port)
        return -1;
    // A port that is already open is kept, so a second call changes nothing and returns 0.
    if (!port->serial)
        port->serial = KAVEX_OpenSubsComPort(port->busPort);
    return port->serial ? 0 : -1;
}

void Com_RegisterSub(COM_PORT* port, uint16_t id) {
    memset(port->regMsg, 0, sizeof port->regMsg);
    QBP_InitQbpMsg(port->regMsg, COM_REG_WORDS, id, port->busPort);
    QBP_SendQbpMsg(port->regMsg);
}

void Com_SubscribeQbpMsg(COM_PORT* port, uint16_t id) {
    memset(port->subMsg, 0, sizeof port->subMsg);
    QBP_InitQbpMsg(port->subMsg, COM_SUB_WORDS, id, port->busPort);
    port->subMsg[3] = QBPMSG_CFG_OUTPUT;
    port->subMsg[4] = QBPMSG_INFO_STARTED;
    port->subMsg[5] = QBPMSG_INFO_READY;
    port->subMsg[6] = QBPMSG_DATA_FILE_RESPONSE_APP;
    QBP_SendQbpMsg(port->subMsg);
    // Only port 0 calls the user hook, so a request is announced once per package and not once per
    // port. id may also be the unsubscribe.
    if (port->portIndex == 0)
        for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n; n = LIST_NextNode(n))
            if (pkg(n)->proto_routine)
                USER_protocol_subscribe(pkg(n)->key, id, port->busPort);
}

// Asks for the port's configuration until it has arrived. While a request is outstanding, a READY
// notice is ignored but a STARTED notice sends the request again.
void Com_ConfigureRequest(COM_PORT* port, uint16_t notice) {
    if (port->state == COM_STATE_CONFIGURED)
        return;
    if (port->state == COM_STATE_REQUESTED && notice == QBPMSG_INFO_READY)
        return;
    memset(port->cfgReq, 0, sizeof port->cfgReq);
    QBP_InitQbpMsg(port->cfgReq, COM_CFGREQ_WORDS, QBPMSG_DATA_CFG, port->busPort);
    port->cfgReq[3] = 0;
    port->cfgReq[4] = 0;
    port->cfgReq[5] = (uint16_t)(port->portIndex + 1);
    QBP_SendQbpMsg(port->cfgReq);
    port->state = COM_STATE_REQUESTED;
}

static void com_configure(COM_PORT* port, QbpMsg* m) {
    // After three header words a payload of 9 reaches word 11, the last word of the speed. Every
    // main task subscribes to this id, so each drops configurations meant for another port.
    if (qbp_plen(m) < 9 || m[7] != port->portIndex)
        return;
    uint32_t speed = qbp_get32(m, 10);
    // The first configuration sets the speed at once. On a configured port only a changed speed
    // touches the serial port, and only after the delay.
    if (port->state != COM_STATE_CONFIGURED) {
        if (port->serial)
            qbp_com_set_speed(port->serial, speed);
    } else if (speed != port->speed) {
        QPOS_Delay(250);
        if (port->serial)
            qbp_com_set_speed(port->serial, speed);
    }
    port->speed = speed;
    if (port->state != COM_STATE_CONFIGURED) {
        port->protocol = m[6];
        port->state = COM_STATE_CONFIGURED;
        QPOS_SetSignal(&port->readerTask, 0x0001);
        COM_proto_subscribe(port, m, QBPMSG_SUBSCRIBE);
    } else {
        // The unsubscribe must come before protocol changes: COM_proto_subscribe finds the package
        // through port->protocol and would otherwise address the new one.
        COM_proto_subscribe(port, m, QBPMSG_UNSUBSCRIBE);
        port->protocol = m[6];
        COM_proto_subscribe(port, m, QBPMSG_SUBSCRIBE);
        Com_SubscribeQbpMsg(port, QBPMSG_SUBSCRIBE);
    }
    // The ready mask and count are shared by the main tasks of all ports, so they change with task
    // switching off. The bit makes each port count once, however often it is reconfigured: with
    // three ports the message goes out when the mask reaches 7 and the count 3.
    QPOS_Forbid();
    uint16_t bit = (uint16_t)(1u << port->portIndex);
    if (!(comReadyMask & bit)) {
        comReadyMask = (uint16_t)(comReadyMask | bit);
        comReadyNum = (uint16_t)(comReadyNum + 1);
        if (comReadyNum == com_hostedPorts) {
            QBP_InitQbpMsg(comReadyMsg, 4, QBPMSG_INFO_PORTS_READY, 1);
            comReadyMsg[3] = 0;
            QBP_SendQbpMsg(comReadyMsg);
        }
    }
    QPOS_Permit();
}

static void com_handle(COM_PORT* port, QbpMsg* m) {
    // Every package routine sees each message, even before the port is configured; only output is
    // limited to the configured package. Both run before the switch below, so a message with a new
    // configuration still passes through the old protocol's out_wrapper.
    for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n; n = LIST_NextNode(n))
        if (pkg(n)->proto_routine)
            pkg(n)->proto_routine(port->ctx[slot_of(pkg(n))], m);
    if (port->state == COM_STATE_CONFIGURED) {
        KAVEX_PROTOCOL_PACKAGE* p = PROTOCOL_get((uint16_t)(port->protocol & 0xFF00));
        if (p && p->out_wrapper)
            p->out_wrapper(port->ctx[slot_of(p)], m, port->outputArea, port->serial);
    }
    switch (qbp_id(m)) {
    case QBPMSG_CFG_OUTPUT:
        com_configure(port, m);
        break;
    case QBPMSG_SYNCHRONIZE:
        if (port->state == COM_STATE_CONFIGURED)
            COM_proto_subscribe(port, nullptr, QBPMSG_SUBSCRIBE);
        Com_SubscribeQbpMsg(port, QBPMSG_SUBSCRIBE);
        break;
    case QBPMSG_DATA_FILE_RESPONSE_APP:
        // Payload words 3 to 5 precede the data, so a payload of 10 passes 7 words starting at
        // word 6.
        if (port->portIndex == 0 && qbp_plen(m) >= 3)
            USER_com_data_content((uint16_t)(m[4] & 0xFF), m[3], m + 6,
                                  (uint16_t)(qbp_plen(m) - 3));
        break;
    case QBPMSG_INFO_STARTED:
    case QBPMSG_INFO_READY:
        Com_ConfigureRequest(port, qbp_id(m));
        break;
    default:
        break;
    }
}

void Com_MainTask(void) {
    COM_PORT* port = COM_getPortHnd();
    if (!port)
        return;
    QPOS_InitPort(&port->msgPort, 0x0010, &port->mainTask);
    QBP_SetSubsQbpPort(port->busPort, &port->msgPort);
    Com_SubscribeQbpMsg(port, QBPMSG_SUBSCRIBE);
    Com_RegisterSub(port, QBPMSG_REGISTRATION);
    com_trace(TRACE_LIFECYCLE, "COM started");
    if (Com_OpenUartPort(port) != 0) {
        com_trace(TRACE_CHIP_LINK, "COM: Uart port cannot be opened.");
        com_trace_name(TRACE_CHIP_LINK, "%s task: UART port has not been opened.");
        return;
    }
    for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n; n = LIST_NextNode(n)) {
        KAVEX_PROTOCOL_PACKAGE* p = pkg(n);
        if (p->proto_init)
            p->proto_init(port->ctx[slot_of(p)], &port->msgPort, port->busPort, port->portIndex);
        if (port->portIndex == 0)
            USER_protocol_init(p->key);
    }
    while (port->run) {
        // The stop item that Stop_Subsystem_COM puts on the port ends this wait. It is no QBP
        // message, so it is only taken off, and the tests of run then end both loops.
        QBP_WaitMsg(port->busPort);
        while (port->run && QBP_IsMsgAvailable(port->busPort) == 0) {
            if (QBP_IsQbpMsg(port->busPort) != 0) {
                QBP_GetMsg(port->busPort);  // the stop item
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(port->busPort);
            if (m)
                com_handle(port, m);
        }
    }
}

// line is a fixed number for the assertion handler that tells the two calls in Com_UartTask apart.
static void com_signal_check(uint16_t line) {
    if (QPOS_ChangeSignal(0, 0x0200) & 0x0200)
        QPOS_AssertHandler(line, "com.c", (uint16_t)sizeof "com.c");
}

void Com_UartTask(void) {
    COM_PORT* port = COM_getPortHnd();
    if (!port)
        return;
    // The signal comes from the first configuration or from Stop_Subsystem_COM, which is why run
    // and serial are checked right after it.
    QPOS_WaitSignal(0x0001);
    if (!port->run || !port->serial)
        return;
    qbp_com_set_task(port->serial, 6, 0x0200, &port->readerTask);
    while (port->run && port->serial) {
        int octet = PROTOCOL_get_first_octet(port->serial);
        com_signal_check(399);
        // PROTOCOL_get_first_octet skips zero octets itself, so 0 here means that the read failed,
        // not that a zero octet arrived.
        if (octet == 0) {
            QPOS_Yield();
            continue;
        }
        // run and serial are tested again before each package, because Stop_Subsystem_COM may
        // clear them between two calls.
        for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n && port->run && port->serial;
             n = LIST_NextNode(n)) {
            KAVEX_PROTOCOL_PACKAGE* p = pkg(n);
            if (!p->in_wrapper)
                continue;
            uint16_t s = slot_of(p);
            p->in_wrapper(port->ctx[s], (uint16_t)octet,
                          port->inputArea + (uint32_t)s * COM_INPUT_AREA_BYTES, port->serial);
            com_signal_check(413);
        }
    }
}

int Init_Subsystem_COM(void) {
    // Set before any task exists, since COM_getPortHnd searches only this many records.
    com_hostedPorts = com_ports();
    comReadyMask = 0;
    comReadyNum = 0;
    // Creates the list only if there is none yet, so packages that Kavex_activate_features has
    // added stay in it.
    PROTOCOL_create_list();
    for (uint16_t i = 0; i < com_hostedPorts; ++i) {
        COM_PORT* port = &g_stCOM[i];
        memset(port, 0, sizeof *port);
        // Task switching stays off until the record is filled and both tasks are created, so that
        // neither task starts on a half-built record.
        QPOS_Forbid();
        port->run = -1;
        port->state = COM_STATE_NONE;
        port->busPort = subsIds[i];
        port->portIndex = i;
        // An engine restart starts every package on empty areas.
        memset(g_stCOM_input_buffers[i], 0, sizeof g_stCOM_input_buffers[i]);
        memset(g_stCOM_output_buffers[i], 0, sizeof g_stCOM_output_buffers[i]);
        port->inputArea = &g_stCOM_input_buffers[i][0][0];
        port->outputArea = g_stCOM_output_buffers[i];
        int ok = QPOS_CreateTask(&port->mainTask, "COM", Com_MainTask, 39, 700) == 0;
        if (ok)
            ok = QPOS_CreateTask(&port->readerTask, "COM_UART", Com_UartTask, 70, 460) == 0;
        QPOS_Permit();
        if (!ok) {
            com_trace_name(TRACE_QBP_ERROR,
                           "%s subsystem cannot create tasks. The system has been shutdown");
            Stop_Subsystem_COM();
            break;
        }
    }
    return 0;
}

void Stop_Subsystem_COM(void) {
    com_trace(TRACE_LIFECYCLE, "Stop_Subsystem_COM has been called");
    for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n; n = LIST_NextNode(n))
        USER_protocol_close(pkg(n)->key);
    for (uint16_t i = 0; i < com_hostedPorts; ++i) {
        COM_PORT* port = &g_stCOM[i];
        // A port that is not running is skipped, so a second stop sends nothing for it.
        if (!port->run)
            continue;
        QPOS_Forbid();
        // Cleared before the signal and the stop item are sent, so that a woken task finds 0 and
        // leaves its loop.
        port->run = 0;
        QPOS_Permit();
        if (port->serial) {
            QPOS_SetSignal(&port->readerTask, 0x0001);
            KAVEX_CloseSubsComPort(port->busPort);
            port->serial = nullptr;
        }
        memset(port->stopItem, 0, sizeof port->stopItem);
        QPOS_PutMsg(&port->msgPort, &port->stopItem[0]);
        Com_SubscribeQbpMsg(port, QBPMSG_UNSUBSCRIBE);
        com_trace_name(TRACE_LIFECYCLE, "%s subsystem has unsubscribed from QBP messages.");
        Com_RegisterSub(port, QBPMSG_UNREGISTRATION);
        com_trace_name(TRACE_LIFECYCLE, "%s subsystem has unregistered own QBP messages.");
        // Comes after the unsubscribe and unregister messages, which still go out under this bus
        // port.
        QBP_CleanSubsQbpPort(port->busPort);
        com_trace_name(TRACE_LIFECYCLE, "%s subsystem has cleaned QBP protocol.");
        com_trace_name(TRACE_LIFECYCLE, "%s subsystem has finished.");
        QPOS_Yield();
    }
}
