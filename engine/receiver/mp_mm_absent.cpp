// Measurement monitors are not built yet.
#include "mp_mm.h"

void MP_MM_receiveAcqFailure(QbpMsg*) {}
