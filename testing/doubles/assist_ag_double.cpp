/*
 * Records what the navigation side receives, so tests can look at it without the real assistance
 * feature. assist_ag_double_install puts the two recorders in EXT_AG_interface, and
 * assist_nav_bind readies the port and subscribes it. After that, assist_nav_pump drains the bus
 * queue and passes each 0x0302 message to the receive entry, then the process entry.
 */
#include "assist_ag_double.h"

#include <cstring>

#include "qbp_bus.h"
#include "qpos_kernel.h"

std::vector<std::vector<uint16_t>> g_agReceived;
int g_agProcessed;

static QPOS_TASK g_navTask;
static QPOS_MSG_PORT g_navPort;
static uint16_t g_navSub[4];

static void rec_receive(QbpMsg* msg, AG_MSG_STATUS* status) {
    g_agReceived.emplace_back(msg, msg + qbp_total_words(msg));
    memset(status, 0, sizeof *status);
    status->subId = msg[3];
    // The host port travels in the upper bits of the flags word, so the shift alone extracts it.
    status->hostPort = (uint16_t)(msg[QBP_W_FLAGS] >> QBP_FLAG_TAG_SHIFT);
}

static void rec_process(AG_MSG_STATUS* status) {
    (void)status;
    ++g_agProcessed;
}

void assist_ag_double_install(void) {
    memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
    EXT_AG_interface.AG_receiveMessage = rec_receive;
    EXT_AG_interface.AG_processMessage = rec_process;
    g_agReceived.clear();
    g_agProcessed = 0;
}

void assist_nav_bind(void) {
    QPOS_InitPort(&g_navPort, 0x0100, &g_navTask);
    QBP_SetSubsQbpPort(QBP_PORT_NAV, &g_navPort);
    QBP_InitQbpMsg(g_navSub, 4, QBPMSG_SUBSCRIBE, QBP_PORT_NAV);
    g_navSub[3] = QBPMSG_PROTO_AGPS_IN;
    QBP_SendQbpMsg(g_navSub);
}

int assist_nav_pump(void) {
    int n = 0;
    // Zero means a message is waiting.
    while (QBP_IsMsgAvailable(QBP_PORT_NAV) == 0) {
        if (QBP_IsQbpMsg(QBP_PORT_NAV) == -1) {
            // Taking the non-bus message off the queue lets the loop reach those behind it.
            QBP_GetMsg(QBP_PORT_NAV);
            continue;
        }
        QbpMsg* m = QBP_GetQbpMsg(QBP_PORT_NAV);
        if (!m || m[QBP_W_ID] != QBPMSG_PROTO_AGPS_IN)
            continue;
        AG_MSG_STATUS st;
        if (EXT_AG_interface.AG_receiveMessage)
            EXT_AG_interface.AG_receiveMessage(m, &st);
        if (EXT_AG_interface.AG_processMessage)
            EXT_AG_interface.AG_processMessage(&st);
        ++n;
    }
    return n;
}
