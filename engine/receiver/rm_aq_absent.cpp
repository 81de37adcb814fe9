// Search planning is not built yet.
#include "rm_aq.h"

void RM_AQ_processEvents(void) {}
