// Statistics schedule of vornspecd: per-sample step, medium- and
// long-term rings, invalidation around the operating channel.
#pragma once
#include "scand.h"

// LT point range around the operating channel, each end clamped to the grid.
void scan_inval_range(const struct spectral_context* ctx, int* start, int* end);
