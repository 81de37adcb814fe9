// Assistance and extended ephemeris are not built yet: their entry tables
// stay empty. The assistance frame package of the host port is real and is
// registered.
#include "agps_proto.h"
#include "aiding_entries.h"

EXT_AG_INTERFACE EXT_AG_interface;

void EETP_activate(void) {}
void AGPS_activate(void) { (void)AGPS_proto_activate(); }
