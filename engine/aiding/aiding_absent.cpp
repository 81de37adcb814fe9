// Assistance, extended ephemeris and self-prediction are not built yet: their
// entry tables stay empty and no self-prediction task is created. The
// assistance frame package of the host port is real and is registered.
#include "agps_proto.h"
#include "aiding_entries.h"

EXT_AG_INTERFACE EXT_AG_interface;

void EETP_activate(void) {}
void ESP_activate(void) {}
void AGPS_activate(void) { (void)AGPS_proto_activate(); }
void Init_Subsystem_ESP(void) {}
void Stop_Subsystem_ESP(void) {}
