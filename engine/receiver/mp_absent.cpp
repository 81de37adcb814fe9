// Measurement intake is not built yet: the channel table stays zero (no
// message id, so the bus drops it) and the entries do nothing.
#include "mp_qt.h"

uint16_t MP_QT_data[MP_QT_WORDS];

void MP_init(void) {}
void MP_processDataTrack(QbpMsg*) {}
void MP_processDataAcqSuccess(QbpMsg*) {}
