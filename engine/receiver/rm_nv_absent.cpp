// The last good fix's message entries are not built yet.
#include "rm_nv.h"

void RM_NV_forcedLgf(QbpMsg*) {}
void RM_NV_storeLgf(QbpMsg*) {}
