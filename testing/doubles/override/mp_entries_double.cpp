// Recording double of the measurement entries of the navigation task, linked
// ahead of the real ones. MP_init builds the channel table's header (0x0603
// sub-id 1, sender port 3) as the intake does, so the table the navigation
// task posts is a valid message.
#include "mp_qt.h"
#include "nav_core_calls.h"

void MP_init(void) {
    nav_core_call("MP_init");
    QBP_InitQbpMsg(MP_QT_data, MP_QT_WORDS, QBPMSG_DEBUG_DATA, QBP_PORT_NAV);
    MP_QT_data[3] = 1;
}
void MP_processDataTrack(QbpMsg* msg) { nav_core_call("MP_processDataTrack", msg); }
void MP_processDataAcqSuccess(QbpMsg* msg) { nav_core_call("MP_processDataAcqSuccess", msg); }
