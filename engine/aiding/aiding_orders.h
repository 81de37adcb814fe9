// Ordering side of the extended-ephemeris and self-prediction features: the
// entries the navigation task and the satellite database call to order
// stored items one satellite at a time and to convert the answers. Each
// table is filled when its feature is activated; every entry may be null
// and is tested before each call.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

typedef struct EEOD_INTERFACE {
    int (*EEOD_init)(void);
    int (*EEOD_clear)(void);
    int (*EEOD_updateOrderList)(uint32_t prn_mask, uint16_t week, uint32_t tow_s);
    // Every peer-to-peer answer 0x0218.
    int (*EEOD_update)(QbpMsg* msg);
    // Section-22 item of an answer into a 116-byte ephemeris record: 0 done.
    int (*EEOD_convEphe)(QbpMsg* msg, uint16_t* record);
    int32_t (*EEOD_getFitPeriod)(void);
    // Fills the request buffer with the next single-item read of section
    // 22: 0 done, -1 nothing to order.
    int (*EEOD_buildEEOrder)(uint16_t* request);
} EEOD_INTERFACE;

typedef struct ESPOD_INTERFACE {
    int (*ESPOD_init)(void);
    int (*ESPOD_clear)(void);
    int (*ESPOD_updateOrderList)(uint32_t prn_mask, uint16_t week, uint32_t tow_s);
    // Every peer-to-peer answer 0x0218 and the notice 0x0810.
    int (*ESPOD_update)(QbpMsg* msg);
    int (*ESPOD_setNotAvailable)(uint16_t prn);
    // Next single-item read of section 23: 0 done, -1 nothing to order.
    int (*ESPOD_buildEspOrder)(uint16_t* request);
    // Section-23 item into an ephemeris record for the GPS week and whole
    // second of week: 0 done.
    int (*ESPOD_convEphe)(QbpMsg* msg, uint16_t* record, uint16_t week, uint32_t tow_s);
    int (*ESPOD_sendEspCmd)(uint16_t type, int32_t value);
    int (*ESPOD_sendIntegrityData)(QbpMsg* msg);
} ESPOD_INTERFACE;

extern EEOD_INTERFACE EEOD_interface;
extern ESPOD_INTERFACE ESPOD_interface;
