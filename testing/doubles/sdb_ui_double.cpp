// Double of the UTC and ionosphere page decoder: page 18 is dropped.
#include "sdb_calls.h"

int16_t sdb_ui_Encode(const uint32_t*, uint32_t, uint16_t) { return 0; }
