// Recording double of the PPS acknowledgement entry.
#include "nav_core_calls.h"
#include "rm_tt.h"

void RM_TT_handlePPS_ack(QbpMsg* m) { nav_core_call("RM_TT_handlePPS_ack", m); }
