// Assisted acquisition: the satellites whose assistance arrived are searched
// by the chip in three search modes; success and failure reports advance
// each satellite's state; the search is given back to the receiver
// manager's own planning after 60 track epochs or when phase 2 ends.
#include <cstring>

#include "ag_data.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_sv.h"
#include "sdb_ephe.h"
#include "ud_tm.h"
#include "ud_up.h"

// Turns arriving assistance into satellite search requests and steers the later searches by the
// chip's reports. Ephemeris, almanac, time and position events fill or walk g_ag_listAcq and start
// mode 0 for satellites that are visible and not yet tracked. ag_acqHandler first stores a report
// and then plans: failures lead to mode 1, while a handover with an acquisition time leads to
// further mode 2 rounds through ag_par. ag_trackHandler rebuilds the track list, starts the first
// mode 2 round on bit sync and counts the epochs. The PRN lists and the per-satellite words in
// g_ag_acqPrn are the state these paths share.
#define AG_TRACK_EPOCHS 60
#define AG_CHANNELS 16

static const uint16_t kModeWord[3] = {0xA000, 0x9000, 0x0200};

static bool gps_prn(uint16_t prn) { return prn >= 1 && prn <= AG_PRN_MAX; }

static void engine_pair(uint32_t* t1, uint32_t* t2) {
    *t1 = (uint32_t)UD_TM_data.current.epoch_ms;
    *t2 = UD_TM_data.current.epoch_sub;
}

// Each mode owns two bits from bit 9 + 2 * mode, so modes 0 to 2 fill bits 9 to 14 and a larger
// mode would not fit. Setting mode 1 to AG_ST_FOUND clears bits 11 and 12 and ORs in 0x1800.
static void set_mode_state(uint16_t prn, uint16_t mode, uint16_t state) {
    uint16_t& w = g_ag_acqPrn[prn];
    w = (uint16_t)((w & ~(3u << AG_ACQ_STATE_SHIFT(mode))) | ((state & 3u) << AG_ACQ_STATE_SHIFT(mode)));
}

int16_t sdb_agps_SendPrnEnable(uint16_t prn, uint32_t t1, uint32_t t2, uint16_t command, uint16_t mode,
                               uint16_t tag) {
    (void)command;
    (void)tag;
    if (!gps_prn(prn) || mode > 2)
        return -1;
    // The buffer is obtained before any state changes, so a -2 return leaves the satellite's word
    // as it was.
    QbpMsg* r = RM_GC_getSat();
    if (!r)
        return -2;
    // From here ag_getAcqState counts the satellite, if it is in g_ag_listAcq, until count_result
    // records a report for it.
    set_mode_state(prn, mode, AG_ST_REQUESTED);
    uint16_t& w = g_ag_acqPrn[prn];
    // Only the latest mode is kept, in bits 4 to 8; ag_acq reads it back with ag_lastMode to
    // choose the step after a failure.
    w = (uint16_t)((w & ~(0x1Fu << AG_ACQ_MODE_SHIFT)) | ((uint16_t)mode << AG_ACQ_MODE_SHIFT));
    int32_t dop[2] = {0, 0};
    r[3] = 10;
    if (RM_AQ_sv.doppler(prn, dop) == 0xFFFE) {
        r[4] = 0;
        r[5] = 4500;
    } else {
        // The window in hertz, held at 0xFFFF like the receiver manager's own
        // requests: a large position uncertainty must not wrap it small.
        uint32_t window = (uint32_t)dop[1] / 1000u;
        // The cast keeps the sign in two's complement: -2500999 divides to -2500 and is sent as
        // 0xF63C.
        r[4] = (uint16_t)(int16_t)(dop[0] / 1000);
        r[5] = window > 0xFFFFu ? (uint16_t)0xFFFF : (uint16_t)window;
    }
    r[6] = 0;
    r[7] = 0;
    r[8] = 0xFFFF;
    r[9] = kModeWord[mode];
    r[10] = 0x7FFF;
    if (mode == 2) {
        RM_AQ_codePhase q;
        memset(&q, 0, sizeof q);
        q.epoch_ms = t1;
        q.epoch_sub = t2;
        q.bit_edge_ms = 0x7FFF;
        q.window = 0xFFFF;
        // A bit edge still at 0x7FFF counts as no prediction, so words 7, 8 and 10 are replaced
        // together or keep their defaults.
        if (RM_AQ_sv.code_phase(prn, &q) == 1 && q.bit_edge_ms != 0x7FFF) {
            r[7] = q.code_phase;
            r[8] = q.window;
            r[10] = q.bit_edge_ms;
        }
    }
    r[11] = 20;
    qbp_put32(r, 12, t1);
    // PRN 1 is bit 0 and PRN 32 is bit 31; the range check at the top keeps the shift valid.
    qbp_put32(r, 14, 1u << (prn - 1));
    RM_GC_sendSat(r);
    return 0;
}

int16_t ag_sendPrnToAcq(uint16_t prn, uint32_t t1, uint32_t t2, uint16_t mode, uint16_t tag) {
    if (!gps_prn(prn))
        return -1;
    if (sdb_agps_SendPrnEnable(prn, t1, t2, 0, mode, tag) != 0)
        return -2;
    // ag_trackHandler looks for this bit to learn whether an assisted search was ever sent, so it
    // is set only after a successful send.
    g_ag_acqPrn[prn] |= AG_ACQ_REQUESTED;
    (void)sdb_agps_PrnListAdd(g_ag_listHandoverExpected, prn, tag);
    return 0;
}

int16_t ag_getAcqState(uint16_t mode) {
    if (mode > 2)
        return -1;
    int16_t n = 0;
    for (int i = 0; i < AG_LIST_ENTRIES; ++i) {
        uint16_t p = g_ag_listAcq[i];
        // Empty entries are zero and fail gps_prn, which also keeps the index inside g_ag_acqPrn.
        // A satellite taken off g_ag_listAcq is no longer counted, even if its request is still
        // open.
        if (gps_prn(p) && ag_modeState(g_ag_acqPrn[p], mode) == AG_ST_REQUESTED)
            ++n;
    }
    return n;
}

static void ag_acquire(uint16_t prn, uint32_t t1, uint32_t t2, uint16_t tag) {
    // The list test returns 0 for a satellite that is present, so this skips satellites already
    // tracked.
    if (sdb_agps_PrnListTest(g_ag_listTrack, prn) == 0)
        return;
    (void)ag_sendPrnToAcq(prn, t1, t2, 0, tag);
}

static bool assisted_ready(void) {
    return CF_AL_data.acq_mode != 0 && UD_UP_data.uncertainty < 1e8 &&
           UD_TM_data.current.uncertainty <= 999999999u;
}

static bool visible(uint16_t prn) { return (RM_AQ_sv.vis_sats_mask() >> (prn - 1)) & 1u; }

static void ag_acq_ephemerisAlmanac(uint16_t prn, uint16_t x) {
    // The satellite is listed before readiness is checked, so a record that comes ahead of time or
    // position waits for ag_acq_timeLocation. A satellite already listed gives a positive result
    // and goes on to a new request.
    if (sdb_agps_PrnListAdd(g_ag_listAcq, prn, x) < 0)
        return;
    if (!assisted_ready())
        return;
    if (visible(prn)) {
        uint32_t t1, t2;
        engine_pair(&t1, &t2);
        ag_acquire(prn, t1, t2, 1);
    } else {
        (void)sdb_agps_PrnListRemove(g_ag_listAcq, prn, 1);
    }
}

static void ag_acq_timeLocation(uint16_t x) {
    if (!assisted_ready())
        return;
    // Removal closes the gap in the live list, so walking that list directly would skip the entry
    // after each removed one.
    uint16_t copy[AG_LIST_WORDS];
    sdb_agps_PrnListCopy(copy, g_ag_listAcq, x);
    uint32_t t1, t2;
    engine_pair(&t1, &t2);
    for (int i = 0; i < AG_LIST_ENTRIES && copy[i] != 0; ++i) {
        uint16_t p = copy[i];
        if (!gps_prn(p))
            continue;
        if (visible(p))
            ag_acquire(p, t1, t2, x);
        else
            (void)sdb_agps_PrnListRemove(g_ag_listAcq, p, x);
    }
}

int ag_newEphemeris(const void* record, int16_t kind) {
    (void)kind;
    if (!record)
        return 0;
    const SDB_EpheRecord* r = static_cast<const SDB_EpheRecord*>(record);
    ag_acq_ephemerisAlmanac(r->w[SDB_EW_PRN], 1);
    return 0;
}

int AG_newAlmanac(uint16_t prn) {
    ag_acq_ephemerisAlmanac(prn, 0);
    return 0;
}

int ag_newAlmanacEntry(const void* record) {
    if (record)
        ag_acq_ephemerisAlmanac(*static_cast<const uint16_t*>(record), 0);
    return 0;
}

void ag_timeArrived(void) { ag_acq_timeLocation(3); }
void ag_locationArrived(void) { ag_acq_timeLocation(2); }

void ag_revert_acquisition(uint16_t x) {
    (void)x;
    // With acq_mode at zero, assisted_ready fails and ag_acqHandler returns at once, so those
    // paths send nothing more. The lists and satellite words keep their contents.
    CF_AL_data.acq_mode = 0;
    RM_GC_sendCmd(0, 2, 0);
    RM_GC_sendCmd(0, 3, 0);
    RM_AQ_startup();
}

void ag_revert_navigation(uint16_t x) {
    (void)x;
    CF_AL_data.aiding_flags = 0;
}

static bool candidate(uint16_t p) {
    // Non-zero means absent, so a candidate is neither tracked nor already found.
    return sdb_agps_PrnListTest(g_ag_listTrack, p) != 0 && sdb_agps_PrnListTest(g_ag_listFound, p) != 0;
}

int16_t ag_par(uint32_t t1, uint32_t t2, uint16_t x) {
    // The round is counted before it runs: calls 1 and 2 send searches, and call 3 reverts and
    // returns 0. A round that sends nothing reverts as well.
    ++g_ag_roundsPhase2;
    if (g_ag_roundsPhase2 > 2) {
        ag_revert_acquisition(x);
        return 0;
    }
    uint16_t copy[AG_LIST_WORDS];
    sdb_agps_PrnListCopy(copy, g_ag_listAcq, x);
    int16_t sent = 0;
    for (int i = 0; i < AG_LIST_ENTRIES && copy[i] != 0; ++i) {
        uint16_t p = copy[i];
        if (!gps_prn(p) || !candidate(p))
            continue;
        if (visible(p)) {
            // count_result credits a report to the lowest mode still marked requested, so a
            // leftover mode 0 or 1 request would swallow the mode 2 report. An open mode 0 request
            // would also hold up ag_acq.
            set_mode_state(p, 0, AG_ST_NONE);
            set_mode_state(p, 1, AG_ST_NONE);
            if (ag_sendPrnToAcq(p, t1, t2, 2, 8) == 0)
                ++sent;
        } else {
            (void)sdb_agps_PrnListRemove(g_ag_listAcq, p, x);
        }
    }
    if (sent == 0)
        ag_revert_acquisition(x);
    return sent;
}

int16_t AG_par(uint32_t t1, uint32_t t2, uint16_t x) { return ag_par(t1, t2, x); }

static void count_result(uint16_t prn, uint16_t state) {
    uint16_t& w = g_ag_acqPrn[prn];
    uint16_t n = (uint16_t)((w >> AG_ACQ_COUNT_SHIFT) & 7u);
    // The count has three bits and stops at 7; one more step would wrap it to 0.
    if (n < 7)
        ++n;
    w = (uint16_t)((w & ~(7u << AG_ACQ_COUNT_SHIFT)) | (n << AG_ACQ_COUNT_SHIFT));
    for (uint16_t m = 0; m <= 2; ++m)
        if (ag_modeState(w, m) == AG_ST_REQUESTED) {
            set_mode_state(prn, m, state);
            break;
        }
}

static int ag_acq_getData(QbpMsg* msg, int16_t type) {
    if (type == 8) {
        // Word 16 is the last one read below, so 17 words are needed.
        if (qbp_total_words(msg) < 17)
            return -1;
        uint16_t prn = msg[3];
        if (!gps_prn(prn))
            return -1;
        // A satellite keeps its slot for later reports. With no slot left, neither the found list
        // nor the satellite's state changes.
        AG_HANDOVER* s = sdb_agps_handover_GetPtrFree(prn);
        if (!s)
            return -2;
        s->state = 0;
        s->prn = prn;
        for (int k = 0; k < 5; ++k)
            s->v[k] = qbp_get32(msg, 4 + 2 * (size_t)k);
        for (int k = 0; k < 3; ++k)
            s->w[k] = msg[14 + k];
        (void)sdb_agps_PrnListAdd(g_ag_listFound, prn, 8);
        count_result(prn, AG_ST_FOUND);
        (void)sdb_agps_PrnListRemove(g_ag_listHandoverExpected, prn, 8);
        return 0;
    }
    if (type == 10) {
        // The failure mask is read from MP_QT_data, so for this type msg only has to be non-null.
        uint32_t mask = qbp_get32(MP_QT_data, MP_QT_W_ACQ_FAIL);
        for (uint16_t p = AG_PRN_MAX; p >= 1; --p) {
            if (!((mask >> (p - 1)) & 1u))
                continue;
            (void)sdb_agps_PrnListAdd(g_ag_listFailed, p, 10);
            (void)sdb_agps_PrnListRemove(g_ag_listHandoverExpected, p, 10);
            count_result(p, AG_ST_FAILED);
        }
        return 0;
    }
    return -1;
}

static void ag_acq(void) {
    // Planning waits until no listed satellite has an open mode 0 search.
    if (ag_getAcqState(0) != 0)
        return;
    uint32_t t1, t2;
    const AG_HANDOVER* hot = ag_getHot();
    if (hot) {
        engine_pair(&t1, &t2);
        // An engine time of zero is replaced by the acquisition time stored with the latest
        // handover.
        if (t1 == 0) {
            t1 = hot->v[AG_HO_ACQ_TIME];
            t2 = hot->v[AG_HO_ACQ_TIME + 1];
        }
        // The first mode 2 round belongs to ag_trackHandler; later rounds start here once no mode
        // 2 search is open. While a hot handover exists, the failed list is not worked through.
        if (g_ag_roundsPhase2 >= 1 && ag_getAcqState(2) == 0)
            (void)ag_par(t1, t2, 1);
        return;
    }
    engine_pair(&t1, &t2);
    uint16_t copy[AG_LIST_WORDS];
    sdb_agps_PrnListCopy(copy, g_ag_listFailed, 0);
    for (int i = 0; i < AG_LIST_ENTRIES && copy[i] != 0; ++i) {
        // The entry leaves the failed list before its case is decided, so each failure is handled
        // once.
        uint16_t p = copy[i];
        (void)sdb_agps_PrnListRemove(g_ag_listFailed, p, 0);
        if (!gps_prn(p) || sdb_agps_PrnListTest(g_ag_listAcq, p) != 0)
            continue;
        switch (ag_lastMode(g_ag_acqPrn[p])) {
        case 0:
            (void)ag_sendPrnToAcq(p, t1, t2, 1, 7);
            break;
        case 1: {
            // While other mode 1 searches are open this failure starts nothing. When none is open,
            // mode 1 is repeated for all candidates, the failed list is cleared and the walk ends.
            if (ag_getAcqState(1) > 0)
                break;
            uint16_t acq[AG_LIST_WORDS];
            sdb_agps_PrnListCopy(acq, g_ag_listAcq, 6);
            for (int k = 0; k < AG_LIST_ENTRIES && acq[k] != 0; ++k)
                if (gps_prn(acq[k]) && candidate(acq[k]))
                    (void)ag_sendPrnToAcq(acq[k], t1, t2, 1, 6);
            sdb_agps_PrnListClear(g_ag_listFailed, 6);
            return;
        }
        case 2:
            (void)ag_sendPrnToAcq(p, t1, t2, 2, 4);
            break;
        default:
            break;
        }
    }
}

int ag_acqHandler(QbpMsg* msg, int16_t type) {
    if (CF_AL_data.acq_mode == 0 || !msg)
        return 0;
    int r = ag_acq_getData(msg, type);
    if (r != 0)
        return r;
    ag_acq();
    return 0;
}

void ag_trackHandler(void) {
    if (CF_AL_data.acq_mode != 0) {
        // Rebuilding the list on each call lets a satellite that lost tracking become a candidate
        // again.
        sdb_agps_PrnListClear(g_ag_listTrack, 20);
        for (uint16_t k = 0; k < AG_CHANNELS; ++k) {
            uint16_t f = MP_QT_flags(k);
            uint32_t status = MP_QT_error(k);
            if ((status & 0xA0u) || (f & 0x6000u))
                continue;
            (void)sdb_agps_PrnListAdd(g_ag_listTrack, (uint16_t)(f & 0xFF), 20);
        }
        if (!g_ag_bitsync_available && (RM_SV_get_status() & 0x40u)) {
            bool requested = false;
            for (int i = 0; i < AG_LIST_ENTRIES; ++i) {
                uint16_t p = g_ag_listAcq[i];
                if (gps_prn(p) && (g_ag_acqPrn[p] & AG_ACQ_REQUESTED))
                    requested = true;
            }
            if (requested) {
                // Set before the call, this flag allows one start from here until sdb_agps_Init
                // clears it.
                g_ag_bitsync_available = 1;
                uint32_t t1, t2;
                engine_pair(&t1, &t2);
                (void)ag_par(t1, t2, 2);
            }
        }
    }
    // acq_mode is tested again because ag_par above may just have reverted the search.
    if (CF_AL_data.acq_mode != 0 && g_ag_count_track < AG_TRACK_EPOCHS) {
        ++g_ag_count_track;
        if (g_ag_count_track == AG_TRACK_EPOCHS)
            ag_revert_acquisition(0);
    }
    if (CF_AL_data.aiding_flags != 0 && (NavState.mode & NAV_MODE_KALMAN))
        ag_revert_navigation(0);
}
