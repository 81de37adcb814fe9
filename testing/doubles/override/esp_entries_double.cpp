// Recording double of the self-prediction entries of the engine start and
// stop; ESP_activate takes its days as the feature does.
#include <string>

#include "aiding_entries.h"
#include "entry_call_log.h"

void ESP_activate(void) {
    ESP_USER_SETUP setup;
    setup.days = 3;
    USER_SDK_ESP_init(&setup);
    entry_call_log("ESP_activate days=" + std::to_string(setup.days));
}

void Init_Subsystem_ESP(void) { entry_call_log("Init_Subsystem_ESP"); }
void Stop_Subsystem_ESP(void) { entry_call_log("Stop_Subsystem_ESP"); }
