// The package list of the host port and the calls the packages share.
#include <cstring>

#include "protocol_package.h"
#include "qbp_comops.h"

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
