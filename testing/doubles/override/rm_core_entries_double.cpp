// Recording double of the receiver manager's message entries, linked ahead
// of the real ones by the navigation task test.
#include "nav_core_calls.h"
#include "rm_core.h"

// Each entry hands its name to nav_core_call, some with the message pointer or a number, and does
// nothing else. No receiver manager state changes and no message is read here, so a test checks
// which calls came and in what order, not their effects.
void RM_init(void) { nav_core_call("RM_init"); }
void RM_processDataTrack(void) { nav_core_call("RM_processDataTrack"); }
void RM_processDataAcqSuccess(QbpMsg* m) { nav_core_call("RM_processDataAcqSuccess", m); }
void RM_processDataAcqFailure(QbpMsg* m) { nav_core_call("RM_processDataAcqFailure", m); }
void RM_processConfigDynamics(void) { nav_core_call("RM_processConfigDynamics"); }
void RM_processConfigControl(QbpMsg* m) { nav_core_call("RM_processConfigControl", m); }
void RM_processConfigVersion(QbpMsg* m) { nav_core_call("RM_processConfigVersion", m); }
void RM_processNvdataLgf(QbpMsg* m) { nav_core_call("RM_processNvdataLgf", m); }
void RM_processFshLgf(QbpMsg* m) { nav_core_call("RM_processFshLgf", m); }
void RM_processControlRtcRead(QbpMsg* m) { nav_core_call("RM_processControlRtcRead", m); }
void RM_processEspStatusQuery(QbpMsg* m) { nav_core_call("RM_processEspStatusQuery", m); }
// The cast widens w without a sign: 0xFFFF is passed on as 65535.
void RM_EV_handleInfoStopGW(uint16_t w) { nav_core_call("RM_EV_handleInfoStopGW", (uint32_t)w); }
void RM_EV_handleInfoStartGW(uint16_t w) { nav_core_call("RM_EV_handleInfoStartGW", (uint32_t)w); }
