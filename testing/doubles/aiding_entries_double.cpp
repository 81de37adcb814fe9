// Recording double of the assistance, extended-ephemeris and self-prediction
// entries. AGPS_activate registers the real assistance frame package, as the
// feature does; ESP_activate takes its days as the feature does.
#include <string>

#include "agps_proto.h"
#include "aiding_entries.h"
#include "entry_call_log.h"

void EETP_activate(void) { entry_call_log("EETP_activate"); }

void ESP_activate(void) {
    ESP_USER_SETUP setup;
    setup.days = 3;
    USER_SDK_ESP_init(&setup);
    entry_call_log("ESP_activate days=" + std::to_string(setup.days));
}

void AGPS_activate(void) {
    entry_call_log("AGPS_activate");
    (void)AGPS_proto_activate();
}

void Init_Subsystem_ESP(void) { entry_call_log("Init_Subsystem_ESP"); }
void Stop_Subsystem_ESP(void) { entry_call_log("Stop_Subsystem_ESP"); }
