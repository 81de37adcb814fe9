// The navigation state record and its reset values.
#include "nav_state.h"

#include <cstring>

// Holds the one navigation state record and puts it back to its starting values, most of them
// zero.
NAV_STATE NavState;

void NAV_resetState(NAV_STATE* s) {
    if (!s)
        return;
    memset(s, 0, sizeof *s);
    s->mode = NAV_MODE_INITIAL;
    s->control = NAV_CONTROL_INITIAL;
    s->wait_limit = NAV_WAIT_LIMIT_INITIAL;
    s->static_period = 10;
    s->alt_max = NAV_ALT_MAX_INITIAL;
    s->alt_min = NAV_ALT_MIN_INITIAL;
    // Span of the initial altitude limits, 2000 - (-60).
    s->alt_unc = 2060.0;
    s->nav_mode = 1;
    s->tcxo_ppb = 500;
}
