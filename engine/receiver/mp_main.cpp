// Measurement processing entries of the navigation task: start, the track
// epoch (channel count, epoch consistency, the stages in order) and the
// acquisition success.
#include "applog.h"
#include "krn_trace.h"
#include "mp_mm.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "mp_td.h"
#include "nav_config.h"
#include "sdb_si.h"

namespace {

// Refused epochs of the stall in progress. The first stall of an engine run
// is reported at its start and its end; later ones are only counted.
uint32_t s_stallEpochs;
enum { STALL_UNREPORTED, STALL_REPORTED, STALL_OVER } s_stallReport;
bool s_oddLengthReported;

void note_refused(uint32_t first, uint32_t trailing) {
    ++MP_epochsRefused;
    ++s_stallEpochs;
    if (s_stallReport != STALL_UNREPORTED)
        return;
    s_stallReport = STALL_REPORTED;
    QPOS_AssertHandler(2, "MP_main", (uint16_t)sizeof("MP_main"));
    KSF_LogMsgF("WARNING: MP_main: track epochs not processed from chip epoch %lu ms: the track message's "
                "epoch counts disagree (%lu ms at its end); no fix until they agree\n",
                (unsigned long)first, (unsigned long)trailing);
}

void note_processed(void) {
    if (s_stallReport == STALL_REPORTED) {
        s_stallReport = STALL_OVER;
        KSF_LogMsgF("INFO: MP_main: track epochs processed again after %lu not processed\n",
                    (unsigned long)s_stallEpochs);
    }
    s_stallEpochs = 0;
}

}  // namespace

void MP_init(void) {
    MP_epochRefused = 0;
    MP_epochsRefused = 0;
    s_stallEpochs = 0;
    s_stallReport = STALL_UNREPORTED;
    s_oddLengthReported = false;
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
    // Each message's own length gives its channel count.
    const uint16_t plen = qbp_plen(msg);
    uint16_t channels = (uint16_t)qbp_track_channels_of(plen);
    if (channels != 0) {
        MP_channelCountDetected = channels;
    } else {
        channels = 12;
        if (!s_oddLengthReported) {
            s_oddLengthReported = true;
            QPOS_AssertHandler(1, "MP_main", (uint16_t)sizeof("MP_main"));
        }
    }
    CF_AL_takeTrackChannels(channels);
    const uint32_t words = qbp_total_words(msg);
    const uint32_t first = words >= 6 ? qbp_get32(msg, 4) : 0;
    // The repeated count ends the message; a message too short for its
    // channels carries none.
    const bool whole = words >= 6 + 18u * channels + 4u;
    const uint32_t trailing = whole ? qbp_get32(msg, words - 2) : 0;
    const bool agree = whole && trailing == first;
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
    MP_epochRefused = !agree || again != first;
    if (MP_epochRefused) {
        for (uint16_t k = 0; k < 16; ++k)
            MP_QT_orError(k, MP_QT_ERR_EPOCH);
        note_refused(first, trailing);
    } else {
        note_processed();
    }
}

void MP_processDataAcqSuccess(QbpMsg* msg) {
    MP_DR_calculateDoppler(msg);
    MP_MM_receiveAcqSuccess(msg);
    MP_TD_receiveAcqSuccess(msg);
}
