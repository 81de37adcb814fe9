// Power control and duty cycling: the entries the navigation task calls.
#pragma once

#include "qbp_msg.h"

// Tracker duty-cycling notices 0x0813 and 0x0814.
void RM_PC_processTrackerDutyCyclingInfo(QbpMsg* msg);
// Interval navigation, after the epoch's reports.
void RM_PC_IT_update(void);
