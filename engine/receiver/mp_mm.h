// Measurement monitors: the acquisition failure intake.
#pragma once

#include "qbp_msg.h"

// An acquisition failure 0x0205.
void MP_MM_receiveAcqFailure(QbpMsg* msg);
