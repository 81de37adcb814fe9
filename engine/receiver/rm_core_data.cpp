// Receiver manager records: the RF settings taken from the version section
// and the engine run state.
#include <cmath>

#include "krn_trace.h"
#include "rm_core.h"

RM_RF_DATA RM_RF_data = {0.0, 1.0, 0.0, 0.0, 0, 0, 0, 0};
int16_t RM_EV_data;

void RM_RF_init(void) {
    RM_RF_data.sample_clock = 0.0;
    RM_RF_data.ms_scale = 1.0;
    RM_RF_data.doppler_per_hz = 0.0;
    RM_RF_data.hz_per_doppler = 0.0;
    RM_RF_data.tcxo_ppb = 0;
    RM_RF_data.rf_type = 0;
}

// Message word k, 0 past the end of the message.
static uint16_t word(const QbpMsg* m, uint32_t k) { return k < qbp_total_words(m) ? m[k] : (uint16_t)0; }
static uint32_t word32(const QbpMsg* m, uint32_t k) {
    return ((uint32_t)word(m, k) << 16) | word(m, k + 1);
}

static void rf_assert(uint16_t line) {
    QPOS_AssertHandler(line, "RF_config", (uint16_t)sizeof "RF_config");
}

void RM_RF_config(QbpMsg* msg) {
    if (!msg)
        return;
    if (qbp_id(msg) != QBPMSG_CFG_VERSION)
        rf_assert(29);
    double clock = (double)(int32_t)word32(msg, 48) + (double)(int16_t)word(msg, 50) / 32768.0;
    if (!(clock > 0.0)) {
        // Without a sample clock the Doppler scales cannot be formed: the
        // previous settings stay.
        rf_assert(38);
        return;
    }
    RM_RF_data.sample_clock = clock;
    RM_RF_data.ms_scale = 1.0 + (double)(int32_t)word32(msg, 56) / 1023.0 / 67108864.0;
    RM_RF_data.doppler_per_hz = ldexp(1.0, 38) / clock;
    RM_RF_data.hz_per_doppler = 1.0 / RM_RF_data.doppler_per_hz;
    RM_RF_data.tcxo_ppb = word(msg, 46);
    RM_RF_data.tcxo_add_ppb = word(msg, 47);
    RM_RF_data.sub_per_ms = (int16_t)word(msg, 59);
    RM_RF_data.rf_type = word(msg, 51);
}
