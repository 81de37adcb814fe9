// Scripted double of the least-squares RAIM test, linked ahead of the real
// one: answers from nav_raim_script in turn (the last answer repeats) and
// records the masks it was given.
#include <cstddef>
#include <vector>

#include "nav_aiding.h"

std::vector<uint16_t> nav_raim_script;
std::vector<uint16_t> nav_raim_masks;

uint16_t NAV_LsqRAIM(NAV_VOLATILE*, const SDB_SI_entry* const*, uint16_t mask, const double*, int16_t, double) {
    std::size_t n = nav_raim_masks.size();
    nav_raim_masks.push_back(mask);
    if (nav_raim_script.empty())
        return 0;
    return nav_raim_script[n < nav_raim_script.size() ? n : nav_raim_script.size() - 1];
}
