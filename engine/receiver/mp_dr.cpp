// Doppler of the tracker channels and of the latest acquisition success.
#include "krn_trace.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "rm_core.h"

// Scales the raw Doppler counts of a track or acquisition success message by
// RM_RF_data.hz_per_doppler and turns them into speed with the carrier wavelength, MP_C / MP_L1.
// Tracker channels fill the arrays by channel number, while an acquisition has its own fields and
// puts its satellite in entry 16 of the quality table.
MP_DR_DATA MP_DR_data;

void MP_DR_init(void) { MP_DR_data = MP_DR_DATA(); }

static void Assert(uint16_t line) {
    QPOS_AssertHandler(line, "DR_calculateDoppler", (uint16_t)sizeof("DR_calculateDoppler"));
}

void MP_DR_calculateDoppler(QbpMsg* msg) {
    const double scale = RM_RF_data.hz_per_doppler;
    const uint32_t words = qbp_total_words(msg);
    if (qbp_id(msg) == QBPMSG_TRACK) {
        const uint16_t n = CF_AL_data.channels > 16 ? 16 : CF_AL_data.channels;
        for (uint16_t k = 0; k < n; ++k) {
            const size_t w = 6 + 18u * k + 14;
            // The value takes words w and w + 1, which for channel 0 are 20 and 21. A skipped
            // channel keeps the Doppler of an earlier epoch.
            if ((MP_QT_error(k) >> 16) != 0 || w + 1 >= words)
                continue;
            MP_DR_data.doppler[k] = qbp_get_i32(msg, w) * scale;
            MP_DR_data.speed[k] = MP_DR_data.doppler[k] * MP_C / MP_L1;
        }
    } else if (qbp_id(msg) == QBPMSG_ACQ_SUCCESS) {
        // A message too short for its Doppler words reports no satellite.
        const uint16_t prn = words >= 8 ? msg[3] : 0;
        // Entry 16 is set even when prn is 0; the acquisition fields then keep their earlier
        // values.
        MP_QT_setPrn(16, prn);
        if (prn == 0)
            return;
        if (!((prn >= 1 && prn <= 32) || (prn >= 120 && prn <= 138)))
            Assert(1);
        MP_DR_data.acq_doppler = qbp_get_i32(msg, 4) * scale;
        MP_DR_data.acq_speed = MP_DR_data.acq_doppler * MP_C / MP_L1;
        MP_DR_data.acq_doppler_unc = qbp_get_i32(msg, 6) * scale;
    } else {
        Assert(2);
    }
}
