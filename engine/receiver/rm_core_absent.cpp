// The receiver manager's message entries are not built yet: they do nothing.
#include "rm_core.h"

void RM_init(void) {}
void RM_processDataTrack(void) {}
void RM_processDataAcqSuccess(QbpMsg*) {}
void RM_processDataAcqFailure(QbpMsg*) {}
void RM_processConfigDynamics(void) {}
void RM_processConfigControl(QbpMsg*) {}
void RM_processConfigVersion(QbpMsg*) {}
void RM_processNvdataLgf(QbpMsg*) {}
void RM_processFshLgf(QbpMsg*) {}
void RM_processControlRtcRead(QbpMsg*) {}
void RM_processEspStatusQuery(QbpMsg*) {}
void RM_EV_handleInfoStopGW(uint16_t) {}
void RM_EV_handleInfoStartGW(uint16_t) {}
