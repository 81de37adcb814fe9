// Measurement processing entries of the navigation task: start, the track
// epoch (channel count, epoch consistency, the stages in order) and the
// acquisition success.
#include "krn_trace.h"
#include "mp_mm.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "mp_td.h"
#include "nav_config.h"
#include "sdb_si.h"

uint16_t MP_channelCountDetected;

// Word of the track message's trailing epoch count, and the message words
// it needs, for a channel count.
static size_t TrailWord(uint16_t channels) { return channels == 16 ? 296 : 224; }

void MP_init(void) {
    MP_DR_init();
    MP_PR_init();
    MP_QT_init();
    MP_TD_Init();
}

void MP_preProcessDataTrack(QbpMsg* msg) {
    SDB_SI_cacheClear();
    qbp_put32(MP_QT_data, MP_QT_W_IN_TRACK, 0);
    qbp_put32(MP_QT_data, MP_QT_W_LEFT, 0);
    MP_QT_shiftMemory();
    const uint32_t words = qbp_total_words(msg);
    for (uint16_t i = 0; i < 16; ++i) {
        uint16_t prn = 0, status = 0;
        const size_t base = 6 + 18u * i;
        if (i < CF_AL_data.channels && base + 17 < words) {
            prn = msg[base];
            status = msg[base + 1];
        }
        if (prn != 0 && !(status & 0x80))
            MP_QT_initializeChannel(i);
        MP_QT_setPrn(i, prn);
    }
}

void MP_processDataTrack(QbpMsg* msg) {
    if (!MP_channelCountDetected) {
        const uint16_t plen = qbp_plen(msg);
        if (plen == 223) {
            CF_AL_data.channels = 12;
        } else if (plen == 295) {
            CF_AL_data.channels = 16;
        } else {
            CF_AL_data.channels = 12;
            QPOS_AssertHandler(1, "MP_main", (uint16_t)sizeof("MP_main"));
        }
        MP_channelCountDetected = 1;
    }
    const uint32_t words = qbp_total_words(msg);
    const size_t trail = TrailWord(CF_AL_data.channels);
    const uint32_t first = words >= 6 ? qbp_get32(msg, 4) : 0;
    // A message too short for its channel count carries no trailing count.
    const uint16_t nch = CF_AL_data.channels > 16 ? 16 : CF_AL_data.channels;
    const bool agree = words >= trail + 2 && words >= 6 + 18u * nch && qbp_get32(msg, trail) == first;
    MP_preProcessDataTrack(msg);
    if (agree) {
        MP_DR_calculateDoppler(msg);
        MP_MM_receiveTrack(msg);
        MP_TD_TowCalc(msg);
        if (!(CF_CL_data & CF_CL_NO_FIX)) {
            MP_QM_PositionCheck();
            MP_PR_calculatePseudorange(msg);
            MP_QM_QualityChecks();
        }
    }
    const uint32_t again = words >= 6 ? qbp_get32(msg, 4) : 0;
    if (!agree || again != first) {
        for (uint16_t k = 0; k < 16; ++k)
            MP_QT_orError(k, MP_QT_ERR_EPOCH);
        QPOS_AssertHandler(2, "MP_main", (uint16_t)sizeof("MP_main"));
    }
}

void MP_processDataAcqSuccess(QbpMsg* msg) {
    MP_DR_calculateDoppler(msg);
    MP_MM_receiveAcqSuccess(msg);
    MP_TD_receiveAcqSuccess(msg);
}
