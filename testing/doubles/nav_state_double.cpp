// Double of the navigation state record (set by the test).
#include "nav_state.h"

NAV_STATE NavState;
