#include "bus_protocol_double.h"

#include "qbp_comops.h"

std::vector<KAVEX_PROTOCOL_PACKAGE*> g_busProtocols;

void PROTOCOL_add(KAVEX_PROTOCOL_PACKAGE* package) {
    if (package)
        g_busProtocols.push_back(package);
}

int PROTOCOL_get_first_octet(QPOS_COM_PORT* port) {
    for (;;) {
        uint8_t b[2];
        if (qbp_com_read(port, b, 1, 1) != 0)
            return 0;
        if (b[1] != 0)  // the octet arrives in the low byte of the pair
            return b[1];
    }
}
