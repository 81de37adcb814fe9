// Prediction calculation on a prediction file: from count 0 the seed is
// decoded and fitted and points 0 to 16 written; later calls extend the file
// point by point from the saved integration state.
#pragma once
#include <atomic>
#include <cstdint>

typedef struct ESP_CALC_CTX {
    uint16_t* file;                        // prediction file words
    uint16_t prn;
    uint16_t points;                       // P
    uint16_t leap;
    uint16_t refWeek;                      // week of the seed's cycle; 0 = engine's
    const std::atomic<int32_t>* workState; // computes while 2 (may be null)
    const std::atomic<int16_t>* runFlag;   // 0 running (may be null)
} ESP_CALC_CTX;

// Point limit of one call from count n.
uint16_t ESP_calcLimit(uint16_t count, uint16_t points);

// One call: extends the file up to the limit, or until told to stop.
// Returns the count reached.
uint16_t ESP_calcPredictionsOn(const ESP_CALC_CTX* ctx);

// The worker thread's computation on the prediction buffer of the task.
void ESP_calcPredictions(void);
