// Test double of the user hooks on the bus side of the host-port packages:
// messages pass unchanged.
#include "agps_upcalls.h"

QbpMsg* USER_protocol_receive_qbp(uint16_t key, uint16_t portIndex, uint16_t busPort, QbpMsg* msg) {
    (void)key; (void)portIndex; (void)busPort;
    return msg;
}

QbpMsg* USER_protocol_send_qbp(uint16_t key, QbpMsg* msg) {
    (void)key;
    return msg;
}
