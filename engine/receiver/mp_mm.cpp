// Measurement monitors and quality checks: the track monitor (C/N0, weak
// signals, status flags, integrity, cross-correlation), the acquisition
// success monitor and the quality checks of a track epoch (pseudorange
// window, elevation mask, pairwise consistency, C/N0 consistency).
#include <cmath>
#include <cstdlib>

#include "agps_interface.h"
#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_mm.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "rm_sv.h"
#include "sdb_int.h"
#include "sdb_rawdata.h"
#include "ud_tm.h"
#include "ud_up.h"

// Channel record k of a track message: field at byte offset b of the record.
#define MM_REC(k, b) (6 + 18 * (k) + (b) / 2)

// Judges the measurements of a track epoch and of an acquisition success by setting error bits in
// the quality table, where entries 0 to 15 are tracker channels and 16 is the latest acquisition.
// The track monitor copies the message records into the table and marks weak, failed-integrity and
// cross-correlated channels. The position check runs before pseudoranges are calculated and may
// discard a position the tracked satellites contradict. The quality checks follow; the elevation
// and C/N0 checks skip channels already in error, so the order of the checks affects the result.
static inline uint16_t& qt(uint16_t k, uint16_t w) { return MP_QT_data[MP_QT_ENTRY(k) + w]; }
// One word holds both figures: C/N0 in the low byte, signal quality in the high byte.
static inline uint16_t qt_cn0(uint16_t k) { return qt(k, MP_QT_W_CN0) & 0xFF; }
static inline uint16_t qt_quality(uint16_t k) { return (uint16_t)(qt(k, MP_QT_W_CN0) >> 8); }
static inline void qt_clearLoss(uint16_t k) { qt(k, MP_QT_W_LOSS) &= (uint16_t)~0x0700u; }

// Tracker channels the message holds records for.
static uint16_t mm_channelCount(const QbpMsg* msg) {
    uint32_t n = CF_AL_data.channels;
    if (n > 16)
        n = 16;
    const uint32_t words = qbp_total_words(msg);
    // MM_REC(n, 0) is the word just past record n - 1, so n records need 6 + 18 n words. A message
    // of 200 words holds 10 channels (186 words), since 11 would need 204.
    while (n > 0 && MM_REC(n, 0) > words)
        --n;
    return (uint16_t)n;
}

// Runs in two passes, because the cross-correlation test needs the strongest C/N0 of the whole
// epoch. MP_DR_calculateDoppler must have run on the same message, as that test compares Dopplers.
void MP_MM_receiveTrack(QbpMsg* msg) {
    if (msg == nullptr)
        return;
    const uint16_t count = mm_channelCount(msg);
    const int32_t floor = CF_DY_data.min_cn0;
    uint16_t maxC = 0, maxQ = 0;
    for (uint16_t i = 0; i < count; ++i) {
        if (MP_QT_error(i) != 0)
            continue;
        const uint16_t* rec = &msg[MM_REC(i, 0)];
        const int16_t n = (int16_t)rec[3];
        int32_t q = (int8_t)(rec[4] >> 8);
        if (q < 0)
            q = 0;
        MP_QT_setFineCn0(i, n);
        // The raw value counts 1/256 steps and is rounded to the nearest whole: 10112, which is
        // 39.5, becomes 40. Zero and negative values become 0.
        const uint16_t c = n <= 0 ? 0 : (uint16_t)((n + 128) / 256);
        if (c > maxC)
            maxC = c;
        qt(i, MP_QT_W_CN0) = (uint16_t)((qt(i, MP_QT_W_CN0) & 0xFF00u) | (c & 0xFF));
        const uint16_t age = qt(i, MP_QT_W_AGE) & 0xFF;
        bool weak;
        // A young channel is judged by this epoch's value alone, an older one by a stored fine
        // value with a margin of 3. With a floor of 20, a value of 19 is weak at age 3, but at age
        // 4 fine value 2 must fall below 17.
        if (age < 4)
            weak = c < floor;
        else
            weak = MP_QT_getFineCn0(i, 2) < floor - 3;
        // From age 8 a lasting shortfall counts too: with a floor of 20, fine value 3 below 20
        // together with fine value 2 below 22.
        if (age >= 8 && MP_QT_getFineCn0(i, 3) < floor && MP_QT_getFineCn0(i, 2) < floor + 2)
            weak = true;
        if (weak)
            MP_QT_orError(i, MP_QT_ERR_WEAK);
        // Sets a mark beside the age in the same word; the cross-correlation pass exempts channels
        // that carry it.
        if (c > 40)
            qt(i, MP_QT_W_AGE) |= 0x1000u;
        if (c < 16) {
            qt(i, MP_QT_W_FLAGS) |= MP_QT_FLAG_WEAK;
            qt_clearLoss(i);
        }
        if (c == 0)
            MP_QT_setMemory(i, MP_QT_MEM_CN0_ZERO);
        if ((uint16_t)q > maxQ)
            maxQ = (uint16_t)q;
        qt(i, MP_QT_W_CN0) = (uint16_t)((qt(i, MP_QT_W_CN0) & 0x00FFu) | ((uint16_t)q << 8));

        const uint16_t s = rec[1];
        const uint16_t prn = qt(i, MP_QT_W_FLAGS) & 0xFF;
        uint16_t& flags = qt(i, MP_QT_W_FLAGS);
        if (!(s & 0x0400)) {
            flags |= MP_QT_FLAG_NO_400;
            qt_clearLoss(i);
        }
        // Either source is enough to set the sync flag: the raw data module, whose hook may be
        // absent, or the status bit below.
        if (RAWDATA_interface.get_sync != nullptr && RAWDATA_interface.get_sync(prn) == 2)
            flags |= MP_QT_FLAG_SYNC;
        if (s & 0x0010)
            flags |= MP_QT_FLAG_SYNC;
        if (!(s & 0x0004)) {
            flags |= MP_QT_FLAG_NO_04;
            qt_clearLoss(i);
        }
        if (!(s & 0x0002)) {
            flags |= MP_QT_FLAG_NO_02;
            qt_clearLoss(i);
        }
        if (s & 0x1000) {
            flags |= MP_QT_FLAG_1000;
            qt_clearLoss(i);
        }
        if (!(s & 0x0020))
            flags |= MP_QT_FLAG_NO_20;
        if (!(s & 0x0008))
            flags |= MP_QT_FLAG_NO_08;

        // Packs the top three bits of rec[1] into bits 0 to 2 and those of rec[2] into bits 3 to
        // 5. The other bits must survive, as 0x0100 carries last epoch's cross-correlation verdict
        // to the second pass.
        qt(i, MP_QT_W_STATUS) = (uint16_t)((qt(i, MP_QT_W_STATUS) & ~0x003Fu) | ((s >> 13) & 7u) |
                                           (((rec[2] >> 13) & 7u) << 3));
        qt(i, MP_QT_W_QIDX) = rec[6];
        if (prn >= 1 && prn <= 32 && SDB_INT_GetIntegrityStatus(prn) == -1)
            MP_QT_orError(i, MP_QT_ERR_INTEGRITY);
        qt(i, MP_QT_W_BIT) = (uint16_t)(((rec[5] & 0xFFu) << 8) | (rec[9] & 0xFFu));
        // Code phase counted back from the 1023-chip code length, in 1/64 chip: 1000.5 chips gives
        // 22.5 * 64 = 1440. A phase of 0 gives 65472, which still fits the 16-bit word.
        const double code = (1023.0 - ((double)rec[8] + rec[7] / 65536.0)) * 64.0;
        qt(i, MP_QT_W_CODE) = (uint16_t)KRN_ClampI32(code);
    }
    MP_QT_data[MP_QT_W_TRACK_MAX] = (uint16_t)(((maxC & 0xFFu) << 8) | (maxQ & 0xFFu));

    // Cross-correlation: a weak channel whose Doppler is a whole kHz away
    // from a much stronger one.
    for (uint16_t i = 0; i < count; ++i) {
        if (MP_QT_error(i) & 0x20u)
            continue;
        int32_t threshold = 80;
        // A channel flagged last time is held to a wider limit, 25 Hz instead of 8 Hz, so it does
        // not flicker at the edge. The mark is cleared here and returns only if the match is found
        // again.
        if (qt(i, MP_QT_W_STATUS) & 0x0100u) {
            threshold = 250;
            qt(i, MP_QT_W_STATUS) &= (uint16_t)~0x0100u;
        }
        const int32_t ci = qt_cn0(i);
        // If even the strongest channel is less than 21 above this one, no partner can qualify and
        // the inner loop is spared.
        if ((qt(i, MP_QT_W_AGE) & 0x1000u) || (qt(i, MP_QT_W_GOOD_BAD) & 0xFF) >= 5 || ci + 21 > (int32_t)maxC)
            continue;
        const int64_t di = KRN_ClampI64(10.0 * MP_DR_data.doppler[i]);
        for (uint16_t j = 0; j < count; ++j) {
            if (j == i || (MP_QT_error(j) & 0x20u) || (int32_t)qt_cn0(j) < ci + 21)
                continue;
            int64_t d = di - KRN_ClampI64(10.0 * MP_DR_data.doppler[j]);
            if (d < 0)
                d = -d;
            // Folds the difference to its distance from the nearest multiple of 1 kHz, the line
            // spacing of a code that repeats each millisecond. In tenths of a hertz, 2500 Hz
            // against -497 Hz gives 29970, which folds to -30, or 3 Hz, and counts as a match.
            d = ((d + 5000) % 10000) - 5000;
            if (d < 0)
                d = -d;
            if (d < threshold) {
                MP_QT_orError(i, MP_QT_ERR_XCORR);
                qt(i, MP_QT_W_STATUS) |= 0x0100u;
                qt_clearLoss(i);
                MP_QT_setMemory(i, MP_QT_MEM_XCORR);
                break;
            }
        }
    }
}

void MP_MM_receiveAcqSuccess(QbpMsg* msg) {
    if (msg == nullptr)
        return;
    if (qbp_id(msg) != QBPMSG_ACQ_SUCCESS)
        QPOS_AssertHandler((uint16_t)__LINE__, "MM_acqMonitor", 14);
    // Words up to 15 are read below; a shorter message leaves entry 16 as it was.
    if (qbp_total_words(msg) < 16)
        return;
    // Already in whole units here, unlike the 1/256 steps of the track records.
    const uint16_t c = msg[14];
    qt(16, MP_QT_W_CN0) = (uint16_t)((qt(16, MP_QT_W_CN0) & 0xFF00u) | (c & 0xFFu));
    if (c < 25)
        MP_QT_orError(16, MP_QT_ERR_WEAK);
    if (c >= 40)
        qt(16, MP_QT_W_AGE) |= 0x1000u;
    qt(16, MP_QT_W_CODE) = (uint16_t)(qbp_get32(msg, 8) & 0xFFFFu);
    qt(16, MP_QT_W_ACQ) = msg[15];
}

void MP_QM_PR_InRange(uint16_t narrow) {
    const double lo = narrow ? 17000000.0 : 15000000.0;
    const double hi = narrow ? 30000000.0 : 40000000.0;
    for (uint16_t i = 0; i < 16; ++i) {
        if (MP_QT_error(i) != 0)
            continue;
        const double pr = MP_PR_data.pseudorange[i];
        // Written as a negated test so that a NaN pseudorange is flagged as well.
        if (!(pr > lo && pr < hi))
            MP_QT_orError(i, MP_QT_ERR_PR_RANGE);
    }
}

// Channels the elevation mask flags: those at or below `mask` degrees, or
// below `fallback` when fewer than four are above `mask`, and those without
// a direction; none when no direction is known.
static uint16_t mm_elevationFlags(uint16_t mask, uint16_t fallback) {
    // Both masks are gathered in one pass, since the choice between them depends on the final
    // count above the stricter one.
    uint16_t primary = 0, secondary = 0, known = 0, above = 0;
    for (uint16_t i = 0; i < 16; ++i) {
        if (MP_QT_error(i) != 0)
            continue;
        RM_SV_direction d;
        if (RM_SV_get_SatelliteDirection(qt(i, MP_QT_W_FLAGS) & 0xFF, &d) == RM_SV_NONE) {
            primary |= (uint16_t)(1u << i);
            secondary |= (uint16_t)(1u << i);
            continue;
        }
        ++known;
        // The elevation is in milliradians: 262 gives about 15 degrees.
        const double deg = d.elevation * 57.29577951308232 / 1000.0;
        if (deg <= mask)
            primary |= (uint16_t)(1u << i);
        else
            ++above;
        if (deg < fallback)
            secondary |= (uint16_t)(1u << i);
    }
    // With no direction known, all error-free channels would be flagged and no first solution
    // could be made.
    if (known == 0)
        return 0;
    // Four satellites are needed to solve three coordinates and the clock, hence the looser mask
    // when fewer pass.
    return above < 4 ? secondary : primary;
}

// A tracked satellite this far below a position's horizon cannot be
// received there (10 km up, the horizon dips about 3 degrees).
#define MM_FAR_BELOW_DEG (-5.0)

// Whether the tracked satellites outweigh the position: fewer than four are
// left by the mask's flags, and those far below its horizon are at least
// half as many as those left. One channel far below against three left is
// taken for a false channel, not a wrong position; two, or one against two
// or fewer, are not.
static bool mm_positionContradicted(uint16_t flagged) {
    uint16_t left = 0, below = 0;
    for (uint16_t i = 0; i < 16; ++i) {
        if (MP_QT_error(i) != 0)
            continue;
        if (!(flagged & (1u << i)))
            ++left;
        RM_SV_direction d;
        if (RM_SV_peek_SatelliteDirection(qt(i, MP_QT_W_FLAGS) & 0xFF, &d) != RM_SV_NONE &&
            d.elevation * 57.29577951308232 / 1000.0 < MM_FAR_BELOW_DEG)
            ++below;
    }
    return below > 0 && left < 4 && 2 * below >= left;
}

void MP_QM_ELE_Check(uint16_t mask, uint16_t fallback) {
    const uint16_t flagged = mm_elevationFlags(mask, fallback);
    for (uint16_t i = 0; i < 16; ++i)
        if (flagged & (1u << i))
            MP_QT_orError(i, MP_QT_ERR_ELEV);
}

void MP_QM_PositionCheck(void) {
    // Only a position the measurements have not solved (assistance, last
    // good fix); a receiver tracks only satellites above its horizon.
    if (UD_UP_source == UD_UP_SRC_FIX || !(UD_UP_data.uncertainty < UD_UP_UNC_UNKNOWN))
        return;
    // The masks are the ones MP_QM_QualityChecks applies later; here the flags are only weighed
    // and no channel is marked.
    const uint16_t flagged = mm_elevationFlags(CF_AL_data.min_soft_elev, CF_AL_data.min_hard_elev);
    if (flagged == 0 || !mm_positionContradicted(flagged))
        return;
    // Forgotten, with the directions and corrections drawn from it: the
    // measurements solve alone, as when a solution contradicts it.
    UD_UP_data.uncertainty = UD_UP_UNC_UNKNOWN;
    RM_SV_PositionEventHandler();
}

void MP_QM_CheckDiff(uint16_t mode, double limit) {
    uint16_t conflicts[16] = {0};
    uint16_t pairs = 0, highest = 0;
    if (mode == 0) {
        for (uint16_t i = 0; i < 16; ++i) {
            if (MP_QT_error(i) & 0xFFFFu)
                continue;
            for (uint16_t j = (uint16_t)(i + 1); j < 16; ++j) {
                if (MP_QT_error(j) & 0xFFFFu)
                    continue;
                // Each pair too far apart counts against both its channels, since the pair alone
                // cannot show which one is wrong.
                if (std::fabs(MP_PR_data.pseudorange[i] - MP_PR_data.pseudorange[j]) > limit) {
                    ++conflicts[i];
                    ++conflicts[j];
                    ++pairs;
                }
            }
        }
        for (uint16_t i = 0; i < 16; ++i)
            if (conflicts[i] > highest)
                highest = conflicts[i];
    }
    uint16_t level;
    if (pairs == 0)
        return;
    // A channel is marked when its conflicts exceed the level. One pair marks both channels; two
    // pairs sharing a channel mark only that one, while two separate pairs mark all four. Three or
    // more wholly separate pairs mark none. One outlier against five agreeing channels has 5
    // conflicts and the others 1 each, so only the outlier goes.
    if (pairs == 1)
        level = 0;
    else if (pairs == 2)
        level = highest == 2 ? 1 : 0;
    else if (highest < 2)
        return;
    else
        level = 1;
    const uint32_t bit = mode == 0 ? MP_QT_ERR_PR_DIFF : 0x1u;
    for (uint16_t i = 0; i < 16; ++i)
        if (conflicts[i] > level)
            MP_QT_orError(i, bit);
}

void MP_QM_PowerRaim(void) {
    int32_t lo = 255, hi = -1;
    for (uint16_t i = 0; i < 16; ++i) {
        if (MP_QT_error(i) != 0)
            continue;
        const int32_t c = qt_cn0(i);
        if (c < lo)
            lo = c;
        if (c > hi)
            hi = c;
    }
    // hi still at -1 means no channel is free of errors.
    if (hi < 0)
        return;
    const int32_t spread = hi - lo;
    int32_t n40 = 0, n37 = 0, n34 = 0, n31 = 0, n27 = 0, n25 = 0, weak = 0, weakMax = 0;
    for (uint16_t i = 0; i < 16; ++i) {
        if (MP_QT_error(i) != 0)
            continue;
        const int32_t c = qt_cn0(i);
        n40 += c >= 40;
        n37 += c >= 37;
        n34 += c >= 34;
        n31 += c >= 31;
        n27 += c >= 27;
        n25 += c >= 25;
        // Weak channels count only when the epoch spans more than 15 between strongest and
        // weakest; low quality raises the weak limit from 23 to 26.
        if (spread > 15 && (c < 23 || (qt_quality(i) < 16 && c < 26))) {
            ++weak;
            if (c > weakMax)
                weakMax = c;
        }
    }
    int32_t t = 0;
    if (CF_AL_data.raim_mode & 0x0400u) {
        // Picks the highest level that still leaves at least seven or eight channels. With five at
        // 37 or more and eight at 34 or more, the threshold is 34 and the weaker ones are dropped.
        if (n40 >= 7)
            t = 40;
        else if (n37 >= 7)
            t = 37;
        else if (n34 >= 8)
            t = 34;
        else if (n31 >= 8)
            t = 31;
        else if (n27 >= 8)
            t = 27;
    }
    // Before a first fix or during reacquisition this replaces the threshold above, even with a
    // lower one. Weak channels at 20 and 22 beside three at 25 or more give 23, dropping both;
    // with no weak channel it is 1, dropping only a C/N0 of 0.
    if (((NavState.mode & NAV_MODE_NO_FIX_YET) || (NavState.control & NAV_CONTROL_REACQ_PENDING)) &&
        ((n25 > 1 && weak < 2) || (n25 > 2 && weak < 3)))
        t = weakMax + 1;
    for (uint16_t i = 0; i < 16; ++i)
        if (MP_QT_error(i) == 0 && (int32_t)qt_cn0(i) < t)
            MP_QT_orError(i, MP_QT_ERR_CN0_LOW);
}

void MP_QM_QualityChecks(void) {
    // The narrow window applies only when the time uncertainty is 0; otherwise clock error may
    // push good pseudoranges outside it.
    MP_QM_PR_InRange(UD_TM_data.current.uncertainty == 0 ? 1 : 0);
    MP_QM_ELE_Check(CF_AL_data.min_soft_elev, CF_AL_data.min_hard_elev);
    MP_QM_CheckDiff(0, 8000000.0);
    MP_QM_CheckDiff(1, 10000.0);
    // Comes after the other checks so that its channel counts cover only what they left; the
    // optional hook then sees the finished marks.
    MP_QM_PowerRaim();
    if (EXT_AG_interface.AG_mod != nullptr)
        EXT_AG_interface.AG_mod();
}
