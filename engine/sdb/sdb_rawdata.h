// Raw navigation-data feature of the satellite database: its entry table and
// activation. Every entry may be null and is tested before each call; until
// the satellite database is built the daemon links an inert activation
// (sdb_absent.cpp) that leaves the table empty.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

typedef struct RAWDATA_INTERFACE {
    int (*rawdata_init)(void);
    int (*rawdata_handler)(QbpMsg* msg);  // one 0x0203 message
    int (*get_sync)(uint16_t prn);
} RAWDATA_INTERFACE;

extern RAWDATA_INTERFACE RAWDATA_interface;

void RAWDATA_activate(void);
