// Geometry helpers of the fix: the heading filter record.
#pragma once
#include <cstdint>

typedef struct FLT_HDG {
    double h[3];              // previous headings, rad (h[2] the newest)
    double filtered;          // filtered heading, rad
    int16_t updates;          // saturating at 4
} FLT_HDG;

extern FLT_HDG FltHdg;
