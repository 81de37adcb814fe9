// Recording double of the assistance and extended-ephemeris entries.
// AGPS_activate registers the real assistance frame package, as the feature
// does. The self-prediction entries are recorded by
// ahead/esp_entries_double.cpp.
#include <string>

#include "agps_proto.h"
#include "aiding_entries.h"
#include "entry_call_log.h"

void EETP_activate(void) { entry_call_log("EETP_activate"); }

void AGPS_activate(void) {
    entry_call_log("AGPS_activate");
    (void)AGPS_proto_activate();
}

