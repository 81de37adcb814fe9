// Recording double of the extended-ephemeris activation (wins over the real
// one in the tests that list it).
#include "aiding_entries.h"
#include "entry_call_log.h"

void EETP_activate(void) { entry_call_log("EETP_activate"); }
