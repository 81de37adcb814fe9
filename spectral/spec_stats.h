// Statistics schedule of vornspecd: per-sample step, medium- and
// long-term rings, invalidation around the operating channel.
#pragma once
#include "specd.h"

// LT point range around the operating channel, each end clamped to the grid.
void spec_inval_range(const struct spectral_context* ctx, int* start, int* end);
