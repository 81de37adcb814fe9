// Extended-ephemeris orders: which satellites to ask the storage for, one
// at a time, the fit period their answers belong to, and the conversion of
// an answer into the satellite database's ephemeris record.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

#define EEOD_ORDER_WORDS 8

typedef struct EEOD_DATA {
    uint16_t periodWeek;
    int32_t fitPeriod;        // s; -1 unknown
    uint32_t periodStart;     // time of week, s
    uint32_t answered;        // bit p-1: PRN p answered in the period
    uint16_t orderWeek;
    uint16_t orderTow16;
    uint32_t pending;         // PRNs still to be ordered
} EEOD_DATA;

extern EEOD_DATA EEOD_data;

int EEOD_init(void);
int EEOD_clear(void);
int EEOD_updateOrderList(uint32_t mask, uint16_t week, uint32_t tow_s);
int EEOD_update(QbpMsg* reply);
int32_t EEOD_getFitPeriod(void);
int EEOD_buildEEOrder(uint16_t* message);
// 42-word reply 0x0218 into the 58-word ephemeris record: 0, or -1.
int EEOD_convEphe(QbpMsg* reply, uint16_t* record);
