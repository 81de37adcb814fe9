// Receiver clock offset estimate (TCXO offset at L1).
#pragma once
#include <cstdint>

typedef struct RM_XO_DATA {
    int16_t offset;           // Hz at L1, centre of the interval
    uint16_t uncertainty;     // Hz, half-width of the interval
    uint16_t fix_based;       // 1 while the estimate comes from a fix
    uint16_t configured;      // 1 after the configuration-driven re-initialisation
} RM_XO_DATA;

extern RM_XO_DATA xo;
