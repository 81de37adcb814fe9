// The package list of the host port and the calls the packages share.
#include <cstring>

#include "nmea_upcalls.h"
#include "protocol_package.h"
#include "qbp_bus.h"
#include "qbp_comops.h"
#include "qpos_kernel.h"

LIST_HEADER kavex_protocols;
static int protocol_listCreated;

void PROTOCOL_create_list(void) {
    if (protocol_listCreated)
        return;
    LIST_NewList(&kavex_protocols);
    protocol_listCreated = 1;
}

void PROTOCOL_reset_list(void) {
    LIST_NewList(&kavex_protocols);
    protocol_listCreated = 1;
}

void PROTOCOL_add(KAVEX_PROTOCOL_PACKAGE* package) {
    if (!package)
        return;
    PROTOCOL_create_list();
    // A record already in the list is moved to the tail, never linked twice.
    for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n; n = LIST_NextNode(n))
        if (n == &package->node) {
            LIST_Remove(n);
            break;
        }
    memset(&package->node, 0, sizeof package->node);
    LIST_AddTail(&kavex_protocols, &package->node);
}

KAVEX_PROTOCOL_PACKAGE* PROTOCOL_get(uint16_t word) {
    PROTOCOL_create_list();
    uint16_t key = (uint16_t)(word | (word >> 8) | (uint16_t)(word << 8));
    for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n; n = LIST_NextNode(n)) {
        KAVEX_PROTOCOL_PACKAGE* p = reinterpret_cast<KAVEX_PROTOCOL_PACKAGE*>(n);
        if (p->key == key)
            return p;
    }
    return nullptr;
}

int PROTOCOL_get_first_octet(QPOS_COM_PORT* port) {
    for (;;) {
        uint8_t b[2] = {0, 0};
        if (qbp_com_read(port, b, 1, 1) != 0)
            return 0;
        if (b[1] != 0)  // the octet arrives in the low byte of the pair
            return b[1];
    }
}

// One switch-completion message per hosted port, used in turn: the storable
// application reads each before the next switch of that port.
#define PROTOCOL_COM_DATA_WORDS 6
static uint16_t PROTOCOL_com_data[COM_MAX_HOSTED_PORTS][PROTOCOL_COM_DATA_WORDS];
static uint16_t protocol_comDataIndex;

void PROTOCOL_complete_switch(uint16_t busPort, uint16_t value) {
    uint16_t ports = USER_getComSubsHostedPortsNum();
    if (ports == 0 || ports > COM_MAX_HOSTED_PORTS)
        ports = ports ? COM_MAX_HOSTED_PORTS : 1;
    QPOS_Forbid();
    if (protocol_comDataIndex >= ports)
        protocol_comDataIndex = 0;
    uint16_t* m = PROTOCOL_com_data[protocol_comDataIndex];
    protocol_comDataIndex = (uint16_t)(protocol_comDataIndex + 1);
    if (protocol_comDataIndex >= ports)
        protocol_comDataIndex = 0;
    QBP_InitQbpMsg(m, PROTOCOL_COM_DATA_WORDS, QBPMSG_DATA_CFG, busPort);
    m[3] = 0;       // section 0: port configuration
    m[4] = 0x8000;  // read at once
    m[5] = value;   // port-configuration entry
    QBP_SendQbpMsg(m);
    QPOS_Permit();
}
