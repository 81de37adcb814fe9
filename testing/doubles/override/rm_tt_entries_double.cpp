// Recording double of the PPS acknowledgement entry; a test that lists this
// file among its sources gets it ahead of the real entry.
#include "nav_core_calls.h"
#include "rm_tt.h"

void RM_TT_handlePPS_ack(QbpMsg* m) { nav_core_call("RM_TT_handlePPS_ack", m); }
