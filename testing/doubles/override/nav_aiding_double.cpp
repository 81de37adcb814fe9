// Recording double of the aiding entries the navigation start-up calls.
#include "nav_aiding.h"
#include "nav_core_calls.h"

void NAV_InitAiding(NavAidBlock*) { nav_core_call("NAV_InitAiding"); }
int16_t NAV_configure(struct NAV_STATE*, uint32_t mode, int16_t tcxo_ppb) {
    nav_core_call("NAV_configure", mode);
    (void)tcxo_ppb;
    return mode > 1 ? -1 : 0;
}
