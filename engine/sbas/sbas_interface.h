// SBAS corrections feature: its entry table and activation. Every entry may
// be null and is tested before each call.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

typedef struct SBAS_GEO_ALMANAC {
    uint16_t health;   // health-and-status byte of message type 17, low 8 bits
    double x, y, z;    // ECEF, m
} SBAS_GEO_ALMANAC;

typedef struct EXT_SBAS_INTERFACE {
    void (*SBAS_initialize)(void);                              // 0
    double (*SBAS_get_iono)(uint16_t prn, double unused);       // 1: -1.0 none
    void (*SBAS_main)(QbpMsg* msg);                             // 2
    void (*SBAS_handle_track)(void);                            // 3
    void (*SBAS_config)(QbpMsg* msg);                           // 4
    void (*SBAS_config_complete)(void);                         // 5
    void (*SBAS_stop)(void);                                    // 6
    void (*SBAS_start)(void);                                   // 7
    int (*SBAS_is_running)(void);                               // 8
    int (*SBAS_get_almanac)(uint16_t prn, SBAS_GEO_ALMANAC* a); // 9
    int (*SBAS_get_usage)(uint16_t prn);                        // 10
    void (*SBAS_clear)(uint16_t mask);                          // 11
} EXT_SBAS_INTERFACE;

extern EXT_SBAS_INTERFACE EXT_SBAS_interface;

void EXT_SBAS_activate(void);
