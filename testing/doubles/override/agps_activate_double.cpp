// Recording double of the assistance activation (wins over the real one in
// the tests that list it): registers the real assistance frame package, as
// the feature does, and leaves the entry table empty.
#include "agps_proto.h"
#include "aiding_entries.h"
#include "entry_call_log.h"

void AGPS_activate(void) {
    entry_call_log("AGPS_activate");
    (void)AGPS_proto_activate();
}
