// Time transfer's PPS acknowledgement is not built yet.
#include "rm_tt.h"

void RM_TT_handlePPS_ack(QbpMsg*) {}
