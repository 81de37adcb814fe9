// Chip real-time clock: writes of the current GPS time (0x070A), the read
// back at chip start (0x070B) turned into a time stamp of source 4, and
// setting the host clock from GPS UTC after a fix.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "ud_tm.h"

// State flags (also sent in 0x070A).
#define RM_RO_F_READ_ENABLE_CHANGE 0x0001u
#define RM_RO_F_TIME_VALID         0x0002u
#define RM_RO_F_ERASED             0x0008u
#define RM_RO_F_PERIODIC           0x0010u

#define RM_RO_DRIFT_DEFAULT 100   // tenths of ppm
#define RM_RO_UNC_UNKNOWN 0xFFFFFFFEu
#define RM_RO_READ_WORDS 36
#define RM_RO_WRITE_WORDS 18

// 0x070B, message words.
#define RM_RO_RD_W_STATUS 3
#define RM_RO_RD_W_EPOCH_MS 4     // int32
#define RM_RO_RD_W_EPOCH_SUB 6    // uint32
#define RM_RO_RD_W_READ_SUB 8     // sub-count of the read instant
#define RM_RO_RD_W_READ_TICKS 9
#define RM_RO_RD_W_READ_SEC 10    // uint32
#define RM_RO_RD_W_PAIR_A 12      // int32 ms, uint32 sub
#define RM_RO_RD_W_WRITE_SUB 16
#define RM_RO_RD_W_WRITE_TICKS 17
#define RM_RO_RD_W_WRITE_SEC 18   // uint32
#define RM_RO_RD_W_PAIR_B 20      // int32 ms, uint32 sub
#define RM_RO_RD_W_UNC_BASE 24    // uint32, 10 ns
#define RM_RO_RD_W_TOW 26         // uint32, ms
#define RM_RO_RD_W_FRAC 28        // uint32, fraction x 4294967295
#define RM_RO_RD_W_WEEK 30
#define RM_RO_RD_W_CAL_INTERVAL 31  // s
#define RM_RO_RD_W_DRIFT_SUM 32   // int32
#define RM_RO_RD_W_DRIFT_COUNT 34 // uint32

// Read status bits.
#define RM_RO_ST_HOST_TIME 0x0002u
#define RM_RO_ST_UNTRUSTED 0x0008u

// RTC time: whole seconds (GPS week x 604800 + seconds of the week) and
// ticks of 1/32768 s.
typedef struct RM_RO_RTC {
    uint32_t seconds;
    uint16_t ticks;
} RM_RO_RTC;

// Time-of-week value: fraction (ms, 0 <= f <= 1), time of week (ms), weeks.
typedef struct RM_RO_TOW {
    double frac;
    uint32_t tow_ms;
    uint16_t weeks;
} RM_RO_TOW;

typedef struct RM_RO_DATA {
    UD_TM_time read_stamp;    // uncertainty also: that of the time last written
    UD_TM_time write_stamp;
    uint16_t read_disable;
    uint16_t flags;
    uint32_t reserved;
    int16_t drift;            // tenths of ppm
    uint16_t epoch_count;
} RM_RO_DATA;

typedef struct RM_RO_WRITEMSG {
    uint32_t index;
    uint16_t msg[2][RM_RO_WRITE_WORDS];
} RM_RO_WRITEMSG;

extern RM_RO_DATA RM_RO_data;
extern RM_RO_WRITEMSG RM_RO_writemsg;

void RM_RO_init(void);
// As RM_RO_init, keeping a non-zero drift word.
void RM_RO_Clear(void);
void RM_RO_trackHandler(void);
void RM_RO_TimeEventHandler(void);
void RM_RO_ForceWrite(void);
void RM_RO_RTC_read_enable(uint16_t flag);
void RM_RO_RTC_erase_accurate_time(void);
void RM_RO_Set_ppm(int16_t drift);
// 0x070B from the chip or from playback.
void RM_RO_process_rtc_read(QbpMsg* msg);
void RO_update_write(void);
void RO_send_RTC_write(void);

RM_RO_RTC RM_RO_RTC_Diff(RM_RO_RTC a, RM_RO_RTC b);
void RM_RO_RTC2Tow(RM_RO_RTC rtc, RM_RO_TOW* out);
RM_RO_TOW RM_RO_AddTow(RM_RO_TOW t, RM_RO_TOW d);
RM_RO_TOW RM_RO_SubtractTow(RM_RO_TOW t, RM_RO_TOW d);
