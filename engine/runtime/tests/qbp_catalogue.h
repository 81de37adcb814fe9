// Walks the message catalogue: calls f(id) for every id, in catalogue order
// (groups and their sizes as the catalogue has them).
#pragma once
#include <cstdint>

#include "qbp_msg.h"

template <class F>
void qbp_each_catalogue_id(F f) {
    for (uint16_t g = 1; g <= QBP_NUM_GROUPS; ++g)
        for (uint16_t k = 1; k <= QBP_groupSizes[g - 1]; ++k)
            f((uint16_t)(g << 8 | k));
}
