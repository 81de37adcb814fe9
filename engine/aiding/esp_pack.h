// Self-prediction files as word arrays (flash words, high word first for
// 32-bit values): layout, seed decoding, packing of points and of the saved
// integration state.
#pragma once
#include <cstdint>

// Word offsets inside a prediction file (file byte offset / 2).
enum {
    ESP_F_TOW = 0,        // u32 time of week of point 0, s
    ESP_F_WEEK = 2,       // full week of point 0
    ESP_F_LEAP = 3,
    ESP_F_COUNT = 4,      // points computed
    ESP_F_CODE = 5,       // satellite code of the seed
    ESP_F_TGD = 6,
    ESP_F_SEEDWEEK = 7,
    ESP_F_TOC = 8,        // u32
    ESP_F_AF0 = 10,       // s32
    ESP_F_AF1 = 12,
    ESP_F_AF2 = 13,
    ESP_F_SEEDCODE = 14,
    ESP_F_SEEDTIME = 16,  // u32
    ESP_F_SEEDS = 18,     // 30 x u32
    ESP_F_REFPOS = 270,   // 3 x s32
    ESP_F_REFVEL = 276,   // 3 x s32
    ESP_F_REFPOSF = 282,  // 3 x QBP double
    ESP_F_REFVELF = 291,  // 3 x QBP double
    ESP_F_POINTS = 300,
    ESP_POINT_WORDS = 14,
    ESP_HEADER_WORDS = 14,
    ESP_SEED_WORDS = 30,
    ESP_SEED_RECORD_WORDS = 64,  // seeds file: 32 records of 128 bytes
    ESP_STEP_S = 896,
    ESP_WEEK_S = 604800,
};

// File words of a prediction file for P points: P x 14 + 524.
static inline uint32_t esp_file_words(uint16_t points) { return (uint32_t)points * 14u + 524u; }
// Prediction buffer / file-serving buffer words: P x 14 + 530.
static inline uint32_t esp_buffer_words(uint16_t points) { return (uint32_t)points * 14u + 530u; }

// Seed word k (0..29) of a prediction file.
uint32_t esp_seed_word(const uint16_t* file, int k);

// Full week of a 10-bit broadcast week: the full week nearest `ref` (a full
// week); a ref outside the plausible weeks (0: none) takes the engine's
// best reference (UD_TM_ExtendWeek).
uint16_t esp_full_week(uint16_t week10, uint16_t ref);

// Ephemeris parameter vector (30 doubles) of the seed words; the week is
// resolved against refWeek (see esp_full_week).
void esp_decode_params(const uint16_t* file, uint16_t prn, uint16_t refWeek, double p[30]);

// Solar radiation class of a satellite code (configuration code bits 0-2,
// modifier bits 3-4).
int esp_get_sv_type(uint16_t code);

// Point k: position km, velocity km/s, error word; count becomes k + 1.
void esp_pred_put(uint16_t* file, int k, const double pos[3], const double vel[3], uint32_t err);
// One point block (ESP_POINT_WORDS words, of a file or of a point-read
// reply) as km, km/s and its error word (no rounding undone).
void esp_point_get(const uint16_t* block, double pos[3], double vel[3], uint32_t* err);
// Point k back as km and km/s (no rounding undone).
void esp_pred_get(const uint16_t* file, int k, double pos[3], double vel[3], uint32_t* err);
void esp_pred_acc_put(uint16_t* file, const double pos[3], const double vel[3]);
void esp_pred_acc_get(const uint16_t* file, double pos[3], double vel[3]);

// Seconds of week and week normalised so that 0 <= tow < 604800.
void esp_norm_time(int64_t tow, int32_t week, uint32_t* towOut, uint16_t* weekOut);
// (tow1, week1) - (tow2, week2) in seconds.
int64_t esp_time_diff(uint32_t tow1, uint16_t week1, uint32_t tow2, uint16_t week2);
