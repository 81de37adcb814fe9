// Recording double of the measurement monitors' acquisition failure intake,
// linked ahead of the real one.
#include "mp_mm.h"
#include "nav_core_calls.h"

void MP_MM_receiveAcqFailure(QbpMsg* msg) { nav_core_call("MP_MM_receiveAcqFailure", msg); }
