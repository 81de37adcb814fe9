// Navigation state read across the navigation task (the fields time,
// position and velocity keeping read; the navigation task owns the record).
#pragma once
#include <cstdint>

#define NAV_MODE_FIX_VALID 0x0010u

typedef struct NAV_STATE {
    uint16_t status;
    uint16_t mode;
    uint16_t control;
} NAV_STATE;

extern NAV_STATE NavState;
