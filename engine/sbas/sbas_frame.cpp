// SBAS feature frame: the state record, the life cycle (initialise, start,
// stop, clear), the start condition, the main entry for GEO messages and
// acquisition failures, the per-epoch track handling with its debug message,
// and the GEO almanac and usage queries.
#include <cstring>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "rm_sv.h"
#include "sbas_data.h"
#include "sbas_decoder.h"
#include "sbas_igpwin.h"
#include "sbas_select.h"
#include "ud_tm.h"
#include "ud_up.h"

namespace {

// Gates, starts and stops SBAS processing and feeds it from two sides. SBAS_handle_track runs per
// epoch: it counts good GPS epochs, compares the tracked GEOs with those of the previous epoch,
// then takes the position and moves the grid window. SBAS_main takes the messages, and it is there
// that the feature really starts or stops, by comparing the request, the configuration and the
// start count with the running flag. All of this state lives in SBAS_data, so SBAS_initialize must
// come before any other call.
const uint16_t kDebugPort = 3;
const uint16_t kTrackedChannels = 16;   // tracker channel entries of `MP_QT_data`
const uint16_t kWeakCn0 = 20;           // dB-Hz
const double kRadToDeg = 57.29577951308232;
const uint32_t kSbasPrnBits = 0x7FFFFu; // bits PRN-120 of PRNs 120..138
// 0x0202 payload: PRN in word 0, message bits in words 7..22.
const uint16_t kSubframeMinPlen = 7 + 2 * 8;
// 0x0205 payload: kind in word 0, PRN mask in words 1-2.
const uint16_t kAcqFailureMinPlen = 3;

int sbas_prn(uint16_t prn) { return prn >= SBAS_PRN_FIRST && prn <= SBAS_PRN_LAST; }

// Enables of the algorithm configuration: SBAS on, no assisted acquisition,
// no duty cycling.
int config_allows(void) {
    return CF_AL_data.sbas_mode != 0 && CF_AL_data.acq_mode == 0 && CF_AL_data.tracker_dc == 0;
}

uint16_t channel_prn(uint16_t k) { return (uint16_t)(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] & 0xFFu); }
uint16_t channel_cn0(uint16_t k) { return (uint16_t)(MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] & 0xFFu); }

// Bit PRN-120 for every tracker channel holding an SBAS PRN.
uint32_t tracked_sbas_mask(void) {
    // PRN 123 sets bit 3, giving 0x8. Two channels on the same PRN set the same bit, so the mask
    // tells which GEOs are tracked, not how many channels hold them.
    uint32_t mask = 0;
    for (uint16_t k = 0; k < kTrackedChannels; ++k) {
        const uint16_t prn = channel_prn(k);
        if (sbas_prn(prn))
            mask |= 1u << (prn - SBAS_PRN_FIRST);
    }
    return mask;
}

// Position and time of this epoch into `SBAS_data`, when both are known.
void take_position(void) {
    // Cleared first, so that each early return leaves the epoch without a position; the old
    // coordinates stay in place but must not be used while this is 0.
    SBAS_data.pos_valid = 0;
    const UD_TM_time& t = UD_TM_data.current;
    if (t.week == 0xFFFFu || t.tow_ms == 0xFFFFFFFFu)
        return;
    if (UD_UP_data.x == 0.0 && UD_UP_data.y == 0.0 && UD_UP_data.z == 0.0)
        return;
    // The source angles are in radians, while the grid window works in degrees.
    SBAS_data.lat = UD_UP_data.lat * kRadToDeg;
    SBAS_data.lon = UD_UP_data.lon * kRadToDeg;
    SBAS_data.x = UD_UP_data.x;
    SBAS_data.y = UD_UP_data.y;
    SBAS_data.z = UD_UP_data.z;
    SBAS_data.week = t.week;
    SBAS_data.tow_ms = t.tow_ms;
    SBAS_data.pos_valid = 1;
}

// Debug message: time of week, then six words for every cache entry whose
// satellite direction is known.
void send_debug(void) {
    // The buffer is reused every time: SBAS_initialize wrote its header and the kind in payload
    // word 0, so only the later words and the length are set here.
    QbpMsg* m = SBAS_data.debug_msg;
    qbp_put32(m, QBP_W_PAYLOAD + 1, SBAS_data.tow_ms);
    uint16_t n = 0;
    for (uint16_t i = 0; i < SBAS_IONO_CACHE_SIZE && n < SBAS_DEBUG_MAX_SATS; ++i) {
        const SBAS_IONO_ENTRY& e = SBAS_data.iono[i];
        if (e.prn == 0)
            continue;
        RM_SV_direction dir;
        memset(&dir, 0, sizeof dir);
        if (RM_SV_get_SatelliteDirection(e.prn, &dir) == 0xFFFEu)
            continue;
        // The count n grows only for entries that were sent, which packs the records without gaps;
        // the third one (n = 2) begins at payload word 15.
        QbpMsg* w = m + QBP_W_PAYLOAD + 3 + 6 * n;
        w[0] = e.prn;
        w[1] = (uint16_t)dir.elevation;
        w[2] = e.delay;
        w[3] = e.sigma;
        // Fixed point with 8 fraction bits: 1.5 is sent as 384. The clamp comes before the
        // narrowing cast, which keeps the low 16 bits.
        w[4] = (uint16_t)KRN_ClampI32(RM_SV_get_iono(e.prn) * 256.0);
        w[5] = e.flags;
        ++n;
    }
    m[QBP_W_PLEN] = (uint16_t)(3 + 6 * n);
    (void)QBP_RingSend(&QBP_epochRing, m);
}

}  // namespace

void SBAS_initialize(void) {
    // Must precede the channel setup, which writes 255 into fields that would otherwise be wiped.
    // It also drops the start request, so SBAS_start has to be called afterwards.
    memset(&SBAS_data, 0, sizeof SBAS_data);
    for (uint16_t c = 0; c < KAVEX_SBAS_SAT_NUM; ++c)
        SBAS_InitChannel(c);
    SBAS_SEL_Init();
    QBP_InitQbpMsg(SBAS_data.debug_msg, SBAS_DEBUG_WORDS, QBPMSG_DEBUG_DATA, kDebugPort);
    SBAS_data.debug_msg[QBP_W_PAYLOAD] = SBAS_DEBUG_KIND;
}

// Counts epochs in a row with at least four GPS satellites, of which at most two are below 20
// dB-Hz. The count stops at 3, which opens the gate, and a single bad epoch sets it back to 0. Six
// satellites with three weak ones therefore close the gate at once.
void SBAS_MonitorStartCondition(void) {
    uint16_t gps = 0, weak = 0;
    for (uint16_t k = 0; k < kTrackedChannels; ++k) {
        const uint16_t prn = channel_prn(k);
        if (prn < 1 || prn > 32)
            continue;
        ++gps;
        if (channel_cn0(k) < kWeakCn0)
            ++weak;
    }
    if (gps >= 4 && weak <= 2) {
        if (SBAS_data.start_count < 3) {
            ++SBAS_data.start_count;
            if (SBAS_data.start_count == 3)
                SBAS_trace("SBAS pause OFF");
        }
    } else {
        if (SBAS_data.start_count == 3)
            SBAS_trace("SBAS pause ON");
        SBAS_data.start_count = 0;
    }
}

void SBAS_HandleStart(void) {
    SBAS_trace("SBAS started 0x%X", (unsigned)SBAS_data.flags);
    SBAS_SEL_Start();
    SBAS_data.pos_valid = 0;
}

// Leaves the running flag to the caller. SBAS_main passes 1 for send_disable when a condition is
// lost, SBAS_stop passes 0.
void SBAS_HandleStop(int send_disable) {
    SBAS_trace("SBAS stopped");
    SBAS_SEL_Stop(send_disable);
    SBAS_data.pos_valid = 0;
    // Almanacs and search history are not in this mask, so they survive a stop.
    if (EXT_SBAS_interface.SBAS_clear)
        EXT_SBAS_interface.SBAS_clear(SBAS_CLEAR_IONO | SBAS_CLEAR_INTEGRITY);
}

void SBAS_main(QbpMsg* msg) {
    if (msg == nullptr || !(SBAS_data.flags & SBAS_FLAG_START_REQ))
        return;
    // Checked per message, so a gate that closes between messages stops the feature when the next
    // one arrives.
    if (!config_allows() || SBAS_data.start_count < 3) {
        if (SBAS_data.flags & SBAS_FLAG_RUNNING) {
            SBAS_HandleStop(1);
            SBAS_data.flags &= (uint16_t)~SBAS_FLAG_RUNNING;
        }
        return;
    }
    // The message that triggers the start is not lost: it goes on to be handled below.
    if (!(SBAS_data.flags & SBAS_FLAG_RUNNING)) {
        SBAS_HandleStart();
        SBAS_data.flags |= SBAS_FLAG_RUNNING;
    }
    const uint16_t plen = msg[QBP_W_PLEN];
    const QbpMsg* p = msg + QBP_W_PAYLOAD;
    if (msg[QBP_W_ID] == QBPMSG_SUBFRAME) {
        // The length test comes first, so that the PRN and all 16 message words are present before
        // they are read.
        if (plen >= kSubframeMinPlen && sbas_prn(p[0]))
            SBAS_HandleMsg(msg);
    } else if (msg[QBP_W_ID] == QBPMSG_ACQ_FAILURE) {
        if (plen >= kAcqFailureMinPlen && p[0] == 1)
            SBAS_SEL_HandlePrnAcqFailure(qbp_get32(msg, QBP_W_PAYLOAD + 1) & kSbasPrnBits);
    }
}

void SBAS_handle_track(void) {
    SBAS_HandleTick();
    SBAS_MonitorStartCondition();
    if (config_allows() && SBAS_data.start_count >= 3) {
        const uint32_t tracked = tracked_sbas_mask();
        // With 0b0101 before and 0b0110 now, gained is 0b0010 and lost is 0b0001. The previous
        // mask is stored only while the gate is open, so changes during a pause show up at the
        // first epoch after it.
        const uint32_t gained = tracked & ~SBAS_data.prev_tracked;
        const uint32_t lost = SBAS_data.prev_tracked & ~tracked;
        if (gained)
            SBAS_SEL_HandlePrnSuccess(gained);
        if (lost) {
            SBAS_SEL_HandlePrnTrackFailure(lost);
            SBAS_HandleLostPrnData(lost);
        }
        SBAS_data.prev_tracked = tracked;
        take_position();
        // The window is moved before the search check and the debug message, so both run with the
        // grid at the new position.
        if (SBAS_data.pos_valid) {
            SBAS_UpdatePosition();
            SBAS_SEL_CheckSearch();
            send_debug();
        }
    }
    // Set even when the gate is closed or no position is known.
    SBAS_data.flags |= SBAS_FLAG_CACHE_STALE;
}

void SBAS_config(QbpMsg* msg) {
    if (msg != nullptr)
        SBAS_SEL_Config(msg);
}

void SBAS_config_complete(void) { SBAS_SEL_ConfigComplete(); }

// Only records the request; the start itself waits for the next message in SBAS_main that finds
// the gate open.
void SBAS_start(void) { SBAS_data.flags |= SBAS_FLAG_START_REQ; }

// Zeroing the count means that a restart needs three good epochs again.
void SBAS_stop(void) {
    SBAS_data.flags &= (uint16_t)~SBAS_FLAG_START_REQ;
    SBAS_data.start_count = 0;
    if (SBAS_data.flags & SBAS_FLAG_RUNNING) {
        SBAS_HandleStop(0);
        SBAS_data.flags &= (uint16_t)~SBAS_FLAG_RUNNING;
    }
}

// Returns the flag bit itself, so test for nonzero rather than for 1.
int SBAS_is_running(void) { return SBAS_data.flags & SBAS_FLAG_RUNNING; }

int SBAS_get_almanac(uint16_t prn, SBAS_GEO_ALMANAC* a) {
    if (a == nullptr || !sbas_prn(prn))
        return 0;
    for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i) {
        const SBAS_SEARCH_ENTRY& e = SBAS_data.table[i];
        if (e.prn != prn)
            continue;
        if (!(e.flags & SBAS_SE_ALMANAC))
            return 0;
        // The health value sits above the flag bits of the same word.
        a->health = (uint16_t)(e.flags >> SBAS_SE_HEALTH_SHIFT);
        // Table coordinates are raw counts: x = 100 becomes 260000. The z count has a step ten
        // times larger.
        a->x = e.x * 2600.0;
        a->y = e.y * 2600.0;
        a->z = e.z * 26000.0;
        return 1;
    }
    return 0;
}

// Gives 3 when the GEO's channel is in use for integrity or ionosphere, otherwise 2, also when the
// PRN has no channel.
int SBAS_get_usage(uint16_t prn) {
    const int16_t c = SBAS_GetChannelByPrn(prn);
    if (c < 0 || c >= KAVEX_SBAS_SAT_NUM)
        return 2;
    const SBAS_CHANNEL& ch = SBAS_data.ch[c];
    if (ch.flags & SBAS_CH_INTEGRITY)
        return 3;
    // Both IGP records must have at least one of the low three coverage bits in common; coverage
    // 0x1 with 0x2 does not count.
    if ((ch.flags & SBAS_CH_IONO_USED) && (ch.igp[0].coverage & ch.igp[1].coverage & 0x7u))
        return 3;
    return 2;
}

// Each bit is handled on its own, so several kinds of data can be erased in one call.
void SBAS_clear(uint16_t mask) {
    if (mask & SBAS_CLEAR_IONO) {
        for (uint16_t c = 0; c < KAVEX_SBAS_SAT_NUM; ++c)
            SBAS_ClearIonoChannelData(c);
        SBAS_trace("SBAS iono erased");
    }
    if (mask & SBAS_CLEAR_ALMANAC) {
        SBAS_SEL_ClearAlmanacData();
        SBAS_trace("SBAS almanacs erased");
    }
    if (mask & SBAS_CLEAR_INTEGRITY) {
        for (uint16_t c = 0; c < KAVEX_SBAS_SAT_NUM; ++c)
            SBAS_ClearIntegrityChannelData(c);
        SBAS_trace("SBAS integrity erased");
    }
    if (mask & SBAS_CLEAR_HISTORY) {
        SBAS_SEL_ClearPrehistory();
        SBAS_trace("SBAS prehistory erased");
    }
}
