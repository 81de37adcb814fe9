// Last good fix: the NVRAM and flash images and the getters.
#pragma once
#include <cstdint>

#define RM_NV_NVRAM_WORDS 40
#define RM_NV_FLASH_WORDS 26
// Validity word of each image (message word).
#define RM_NV_NVRAM_VALIDITY_WORD 13
#define RM_NV_FLASH_VALIDITY_WORD 16
// Validity bit: host time taken at an engine start.
#define RM_NV_VALID_HOST_TIME 0x0020u

typedef struct RM_NV_DATA {
    uint16_t nvram[RM_NV_NVRAM_WORDS];   // message 0x0701
    uint16_t flash[RM_NV_FLASH_WORDS];   // storage request 0x020B, section 8
    uint16_t flags;
    struct {
        uint16_t week;
        uint32_t tow_ms;
        uint16_t quality;
    } nv_cache;
    struct {
        uint16_t week;
        uint32_t tow_ms;
        int32_t x, y, z;
        int16_t clock_hz;
        uint16_t quality;
    } fsh_cache;
    uint32_t selected;        // 0 none, 1 NVRAM copy, 2 flash copy
    uint16_t nv_quality;
    uint16_t fsh_quality;
    uint32_t fsh_interval_ms;
    int32_t nv_interval_ms;
} RM_NV_DATA;

extern RM_NV_DATA RM_NV_data;

// Week and time of week (ms) of the selected copy; 0 when none is selected.
uint16_t RM_NV_getLgfWeek(void);
uint32_t RM_NV_getLgfTow(void);

#include "qbp_msg.h"

// Forced last good fix (section echo 0x0414).
void RM_NV_forcedLgf(QbpMsg* msg);
// Store request of the last good fix (0x0808).
void RM_NV_storeLgf(QbpMsg* msg);
