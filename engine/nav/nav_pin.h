// Position pinning: holds the position of a receiver at rest.
#pragma once
#include <cstdint>

#include "nav_state.h"
#include "ud_up.h"
#include "ud_uv.h"

struct SDB_SI_ENTRY;

// Once per accepted fix: may replace the position by the held one and zero
// the velocity, in place. channels and clock are not used.
void NAV_openLoopPinning(const struct SDB_SI_ENTRY* const channels[16], UD_position* position,
                         UD_velocity* velocity, const double* clock, NAV_STATE* state);
// One static epoch: the ECEF position becomes the held position.
void NAV_StaticFilter(UD_position* position, NAV_STATE* state);
// Leaves the static state.
void NAV_exitStatic(NAV_STATE* state);
