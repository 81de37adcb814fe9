// Acquisition monitor: the failure word of the channel table.
#include "krn_trace.h"
#include "mp_mm.h"
#include "mp_qt.h"

void MP_MM_receiveAcqFailure(QbpMsg* msg) {
    if (msg == nullptr)
        return;
    if (qbp_id(msg) != QBPMSG_ACQ_FAILURE)
        QPOS_AssertHandler((uint16_t)__LINE__, "MM_acqMonitor", 14);
    uint32_t word = 0;
    if (qbp_total_words(msg) >= 6 && msg[3] == 0)
        word = qbp_get32(msg, 4);
    qbp_put32(MP_QT_data, MP_QT_W_ACQ_FAIL, word);
}
