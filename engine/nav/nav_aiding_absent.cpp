// Aiding is not built yet: the block and the mode keep their reset values.
#include "nav_aiding.h"

void NAV_InitAiding(NavAidBlock*) {}
int16_t NAV_configure(struct NAV_STATE*, uint32_t mode, int16_t) { return mode > 1 ? -1 : 0; }
