// Power control is not built yet.
#include "rm_pc.h"

void RM_PC_processTrackerDutyCyclingInfo(QbpMsg*) {}
void RM_PC_IT_update(void) {}
