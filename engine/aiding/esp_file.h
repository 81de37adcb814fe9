// Self-prediction file serving (inside the storable application) and order
// state (navigation task, configuration coordinator).
#pragma once
#include <cstdint>

#include "esp_pack.h"

// Largest configured days and points.
enum { ESP_MAX_DAYS = 5, ESP_MAX_POINTS = ESP_MAX_DAYS * 96 + 2, ESP_MAX_BUFFER_WORDS = ESP_MAX_POINTS * 14 + 530 };

typedef struct ESP_FS_DATA {
    uint16_t replyBuf[ESP_MAX_BUFFER_WORDS];
    uint16_t inBuf[ESP_MAX_BUFFER_WORDS];
    uint16_t reply[160];
    int16_t inBufFull;
    uint16_t query[42];
} ESP_FS_DATA;

typedef struct ESP_OD_DATA {
    uint16_t cmd[5][6];
    uint16_t cmdIndex;
    uint32_t notAvailable;
    uint32_t orders;
    uint16_t week;
    uint32_t tow;
    uint32_t integrity;
} ESP_OD_DATA;

extern ESP_FS_DATA ESP_FS_data;
extern ESP_OD_DATA ESP_OD_data;

// Configured points P (ESP_interface.points; the largest when not set).
uint16_t ESP_points(void);

int ESPFS_init(void);
int ESPFS_storeInbuff(uint16_t* message);
uint16_t* ESPFS_readInbuff(void);
uint16_t* ESPFS_mallocReplybuff(void);
int ESPFS_send(uint16_t file, uint16_t* request);
uint16_t ESPFS_getMaxSize(uint16_t section);

int ESPOD_init(void);
int ESPOD_clear(void);
int ESPOD_updateOrderList(uint32_t mask, uint16_t week, uint32_t tow);
int ESPOD_update(uint16_t* message);
int ESPOD_setNotAvailable(uint16_t prn);
int ESPOD_buildEspOrder(uint16_t* message);
int ESPOD_convEphe(const uint16_t* reply, uint16_t* record, uint16_t week, uint32_t tow);
int ESPOD_sendEspCmd(uint16_t type, uint32_t value);
int ESPOD_sendIntegrityData(const uint16_t* table);
