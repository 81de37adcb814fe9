// Pseudoranges of a track epoch: channel timing, the millisecond ambiguity
// (method A per channel, method B from a reference satellite), bit
// synchronisation errors, satellite clock, ionosphere and troposphere
// corrections, and the engine time corrections they imply.
#include "mp_pr.h"

#include <cmath>

#include "krn_clamp.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "rm_sv.h"
#include "sbas_interface.h"
#include "sdb_si.h"
#include "ud_tm.h"
#include "ud_up.h"

// Turns the channel timing of a track message into corrected pseudoranges in MP_PR_data.
// MP_PR_calculatePseudorange copies the engine time and position, looks up satellite positions,
// and then runs method A or B as MP_PR_SelectPRCalculationMethod decides. Both methods take a
// channel's code phase from CalculateChannelTiming, predict its transit time from the engine
// position, and resolve the whole milliseconds between the two. Failures are ORed into the channel
// table's error words, which later steps read back through Usable. The steps also share g_sat,
// g_cp and g_hasCp, so their order within an epoch matters.
MP_PR_DATA MP_PR_data;

namespace {

const double kWeek = 604800000.0;
const double kHalfWeek = 302400000.0;

// Channel timing record.
struct Timing {
    uint16_t week;
    double tow;   // ms
    double cp;    // code phase, ms
};

// Satellite position of a channel for this epoch.
struct SatPos {
    bool ok;
    double pos[3];
    double dt;    // s
};

// Filled by CalculateSVPosition and cleared before an epoch's positions are looked up, so ok
// cannot be left over from an earlier epoch.
SatPos g_sat[16];
// Set by CalculateChannelTiming even when the channel has no own time of week, because the
// predicted branches need just the code phase.
bool g_hasCp[16];
double g_cp[16];

uint16_t Channels() { return CF_AL_data.channels > 16 ? 16 : CF_AL_data.channels; }
uint16_t* Entry(uint16_t ch) { return &MP_QT_data[MP_QT_ENTRY(ch)]; }
// Looks at the low 16 bits alone: 0x18800 (no position) makes a channel unusable, but 0x200000 (no
// pseudorange) does not, so callers must test for a missing code phase themselves.
bool Usable(uint16_t ch) { return (MP_QT_error(ch) & 0xFFFFu) == 0; }
bool OwnTow(uint16_t ch) { return (MP_QT_flags(ch) & (MP_QT_FLAG_NO_08 | MP_QT_FLAG_NO_20)) == 0; }
uint16_t Prn(uint16_t ch) { return MP_QT_flags(ch) & 0xFF; }
uint16_t Age(uint16_t ch) { return Entry(ch)[MP_QT_W_AGE] & 0xFF; }
// Channel records start at word 6 and take 18 words, so channel 2 begins at word 42.
const uint16_t* Rec(const QbpMsg* msg, uint16_t ch) { return msg + 6 + 18u * ch; }

// Rounds halves away from zero, so -2.5 gives -3 and errors of either sign are treated alike.
int32_t RoundAway(double v) { return KRN_ClampI32(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

void UpdatePRHandler() {
    const UD_TM_time& c = UD_TM_data.current;
    MP_PR_data.week = c.week;
    MP_PR_data.tow_ms = (double)c.tow_ms;
    MP_PR_data.sub_ms = c.tow_frac;
    MP_PR_data.time_unc = c.uncertainty;
    MP_PR_data.pos[0] = UD_UP_data.x;
    MP_PR_data.pos[1] = UD_UP_data.y;
    MP_PR_data.pos[2] = UD_UP_data.z;
    MP_PR_data.pos_unc = UD_UP_data.uncertainty;
    // Both parts are in ms: 100000 units of 10 ns make 1 ms, and 150 km of position uncertainty
    // adds about 0.5 ms. Half a millisecond is the most a prediction may be off before rounding
    // picks the wrong whole millisecond, hence the 0.5 limits further on.
    MP_PR_data.comb_unc = MP_PR_data.time_unc / 100000.0 + MP_PR_data.pos_unc * 1000.0 / MP_C;
}

const SatPos& CalculateSVPosition(uint16_t ch) {
    SDB_SI_time t = SDB_SI_time();
    t.time_mode = 0;
    t.epoch = UD_TM_data.current.epoch_ms;
    // Uses the transit time left by the last prediction, or the 75 ms default;
    // CalculatePredictedRange refines it afterwards.
    const SDB_SI_entry* e = SDB_SI_SVPos(Prn(ch), 1, &t, MP_PR_data.transit[ch], 6);
    SatPos& s = g_sat[ch];
    s.ok = e != nullptr;
    if (e) {
        s.pos[0] = e->x;
        s.pos[1] = e->y;
        s.pos[2] = e->z;
        s.dt = e->dt;
    } else {
        MP_QT_orError(ch, MP_QT_ERR_NO_POS);
    }
    return s;
}

void CalculatePredictedRange(uint16_t ch, const SatPos& s) {
    double d[3];
    const double r = RM_SV_RangeCalc(d, MP_PR_data.pos, s.pos);
    MP_PR_data.range[ch] = r;
    MP_PR_data.transit[ch] = r / MP_C * 1000.0;
}

// 0 with the timing record (and transit) formed; -1 with 0x200000 set or
// without an own time of week (code phase only).
int CalculateChannelTiming(const QbpMsg* msg, uint16_t ch, Timing* tm, double* transit) {
    const uint16_t* r = Rec(msg, ch);
    const uint16_t W = r[8];
    g_hasCp[ch] = false;
    if (W >= 1024) {
        MP_QT_orError(ch, MP_QT_ERR_NO_PR);
        return -1;
    }
    tm->week = 0;
    tm->tow = 0.0;
    // 1023 chips last 1 ms, and r[7] is a fraction of a chip: W = 511 with r[7] = 32768 gives
    // 511.5 / 1023 = 0.5 ms.
    tm->cp = (W + r[7] / 65536.0) / 1023.0;
    g_hasCp[ch] = true;
    g_cp[ch] = tm->cp;
    if (!OwnTow(ch))
        return -1;
    const uint32_t S = qbp_get32(r, 12);
    const uint16_t B = r[10], M = r[9];
    // These limits keep the sum below inside one week: 604794000 + 20 * 299 + 19 = 604799999 ms.
    if (!(S <= 604794000u && B < 300 && M < 20)) {
        MP_QT_orError(ch, MP_QT_ERR_NO_PR);
        return -1;
    }
    const double T = (double)S + 20.0 * B + M;
    const UD_TM_time& c = UD_TM_data.current;
    const double d = (double)c.tow_ms - T;
    const double f = c.tow_frac - tm->cp;
    tm->tow = T;
    tm->week = c.week;
    // A gap of half a week or more means that a week boundary lies between transmission and
    // reception, so the transmit week differs from the engine's.
    if (d >= kHalfWeek)
        tm->week = (uint16_t)(c.week + 1);
    else if (d <= -kHalfWeek)
        tm->week = (uint16_t)(c.week - 1);
    if (transit) {
        // Example: reception at 40 ms and transmission at 604799965 ms give d = -604799925, and
        // adding a week gives a transit of 75 ms.
        if (d > -kHalfWeek && d < kHalfWeek)
            *transit = d + f;
        else if (d <= -kHalfWeek)
            *transit = d + kWeek + f;
        else
            *transit = d - kWeek + f;  // reception in the week before the transmission
    }
    return 0;
}

}  // namespace

int MP_PR_CalculateChannelTiming(const QbpMsg* msg, uint16_t ch, uint16_t* week, double* tow, double* cp,
                                 double* transit) {
    // The zeroed record means that week and tow come back as 0 on failure, while cp is still valid
    // if the code phase was. The transit is written on success alone.
    Timing tm = Timing();
    const int r = CalculateChannelTiming(msg, ch, &tm, transit);
    *week = tm.week;
    *tow = tm.tow;
    *cp = tm.cp;
    return r;
}

void MP_PR_AtmosphericDelays(uint16_t ch, double* iono, double* tropo) {
    *iono = *tropo = 0.0;
    // With aiding flags set both delays stay 0, so the pseudorange gets no atmospheric correction.
    if (CF_AL_data.aiding_flags != 0)
        return;
    const uint16_t prn = Prn(ch);
    double i = -1.0;
    if (EXT_SBAS_interface.SBAS_get_iono)
        i = EXT_SBAS_interface.SBAS_get_iono(prn, 0.0);
    // -1.0 stands for "no SBAS value", either because the hook is absent or because it returned
    // that; the other ionosphere source then takes over.
    if (i == -1.0)
        i = RM_SV_get_iono(prn);
    *iono = i;
    *tropo = RM_SV_get_tropo(prn);
}

namespace {

void CalculateChannelPredictedTiming(uint16_t ch, const Timing& tm, Timing* out) {
    // A channel of age 0 may still hold the transit of its previous satellite. This must run
    // before CalculateSVPosition, which reads the transit.
    if (Age(ch) == 0)
        MP_PR_data.transit[ch] = MP_TRANSIT_DEFAULT;
    if (OwnTow(ch)) {
        *out = tm;
        return;
    }
    const UD_TM_time& c = UD_TM_data.current;
    out->week = c.week;
    double v = (double)c.tow_ms - MP_PR_data.transit[ch] + c.tow_frac;
    // Transmission fell in the previous week: 40 ms - 75 ms + 0.25 ms = -34.75 becomes
    // 604799965.25, split into 604799965 whole ms and 0.25 ms.
    if (v < 0) {
        v += kWeek;
        out->week = (uint16_t)(c.week - 1);
    }
    out->tow = std::floor(v);
    out->cp = v - out->tow;
}

void ApplyIonoTropoPRCorrections(uint16_t ch) {
    double iono, tropo;
    MP_PR_AtmosphericDelays(ch, &iono, &tropo);
    MP_PR_data.pseudorange[ch] -= iono;
    MP_PR_data.pseudorange[ch] -= tropo;
}

void ApplyPRCorrections(uint16_t ch, double dt) {
    ApplyIonoTropoPRCorrections(ch);
    // dt is in seconds, so a satellite clock 10 microseconds ahead lengthens the pseudorange by
    // about 2998 m.
    MP_PR_data.pseudorange[ch] += dt * MP_C;
}

}  // namespace

// Majority of the bit-synchronisation errors of the mask's usable channels
// (at most two distinct values): 0 with the result, -1 when none.
int MP_PR_CalculateTimeOffset(const int32_t* errors, uint16_t mask, int32_t* result) {
    // Both slots start at 0, so an error of 0 may match a slot not yet counted, which simply
    // claims it. A third distinct value ends the vote with -1.
    int32_t value[2] = {0, 0};
    int count[2] = {0, 0};
    for (uint16_t ch = 0; ch < 16; ++ch) {
        if (!(mask & (1u << ch)) || !Usable(ch))
            continue;
        const int32_t v = errors[ch];
        int s;
        if (value[0] == v)
            s = 0;
        else if (value[1] == v)
            s = 1;
        else if (count[0] == 0)
            s = 0;
        else if (count[1] == 0)
            s = 1;
        else
            return -1;
        value[s] = v;
        ++count[s];
    }
    // A tie has no majority, and no votes at all is the tie 0 to 0. Errors 5, 5, 0 give 5; errors
    // 1, 1, 0, 0 give -1.
    if (count[0] == count[1])
        return -1;
    *result = count[0] > count[1] ? value[0] : value[1];
    return 0;
}

void MP_PR_RemoveBitSyncError(const int32_t* errors, uint16_t mask, int32_t limit) {
    for (uint16_t ch = 0; ch < 16; ++ch) {
        const int32_t e = errors[ch];
        if (!(mask & (1u << ch)) || !Usable(ch) || e == 0)
            continue;
        const int32_t a = e < 0 ? -e : e;
        // Errors are whole milliseconds. Beyond the limit the pseudorange is left as it is and the
        // channel is flagged instead.
        if (a > limit)
            MP_QT_orError(ch, MP_QT_ERR_BITSYNC);
        else
            MP_PR_data.pseudorange[ch] -= e * MP_MS_RANGE;
        // Bits 8-11 record the size of the error, capped at 15 to fit; the age and the flags above
        // are preserved. An error of -20 is stored as 15.
        uint16_t& w = Entry(ch)[MP_QT_W_AGE];
        w = (uint16_t)((w & 0xF0FF) | ((a > 15 ? 15 : a) << 8));
    }
}

uint16_t MP_PR_SelectPRCalculationMethod(void) {
    // Method B derives the time from the position, so it is considered just when the position is
    // good to 150 km and the combined uncertainty is too large to resolve milliseconds.
    if (!(MP_PR_data.pos_unc < 150000.0 && MP_PR_data.comb_unc >= 0.5))
        return 0;
    int n = 0, o = 0, s = 0;
    for (uint16_t ch = 0; ch < 16; ++ch) {
        if (!Usable(ch) || SDB_SI_SVPosAvailable(Prn(ch)) != 0)
            continue;
        ++n;
        if (OwnTow(ch)) {
            ++o;
            if (MP_QT_flags(ch) & MP_QT_FLAG_SYNC)
                ++s;
        }
    }
    const uint16_t src = UD_TM_data.current.source;
    const bool srcOk = !(src == 4 || src == 13 || (src == 2 && NavState.fix_count != 0));
    // Enough own times of week can fix the time by themselves, unless the present time source
    // rules this out. With no channel counted, o == n holds as 0 == 0.
    if ((o > 6 || (o == n && NavState.fix_count == 0)) && srcOk)
        return 0;
    // Method A still serves if some channel is synchronised and the valid fix is not dead
    // reckoned.
    if (s == 0 || !(NavState.mode & NAV_MODE_FIX_VALID) || (NavState.mode & NAV_MODE_DEAD_RECKONED))
        return 1;
    return 0;
}

static void CalculatePRMethodA(const QbpMsg* msg) {
    int32_t e[16] = {0};
    uint16_t ownMask = 0;
    const double sub = MP_PR_data.sub_ms;
    for (uint16_t ch = 0; ch < Channels(); ++ch) {
        if (!Usable(ch))
            continue;
        const bool own = OwnTow(ch) && !(MP_QT_flags(ch) & MP_QT_FLAG_1000);
        // Without an own transmit time, the whole milliseconds must come from a good enough
        // prediction of time or position.
        if (!(own || MP_PR_data.comb_unc < 0.5 ||
              ((NavState.mode & NAV_MODE_FIX_VALID) && MP_PR_data.pos_unc < 150000.0))) {
            MP_QT_orError(ch, MP_QT_ERR_NO_PR);
            continue;
        }
        Timing tm = Timing(), pt;
        double t = 0.0;
        const int timed = CalculateChannelTiming(msg, ch, &tm, &t);
        CalculateChannelPredictedTiming(ch, tm, &pt);
        // The missing code phase and the failed timing are tested apart from Usable, since
        // 0x200000 lies outside the bits it checks.
        if (!Usable(ch) || !g_hasCp[ch] || (own && timed != 0))
            continue;  // no code phase or no transmit time: no pseudorange
        const SatPos& s = CalculateSVPosition(ch);
        if (!s.ok)
            continue;
        CalculatePredictedRange(ch, s);
        uint16_t& age = Entry(ch)[MP_QT_W_AGE];
        if (own) {
            MP_PR_data.pseudorange[ch] = t * MP_MS_RANGE;
            ApplyPRCorrections(ch, s.dt);
            t = MP_PR_data.pseudorange[ch] * 1000.0 / MP_C;
            // Whole milliseconds by which the corrected measured transit exceeds the predicted
            // one; 0 when bit synchronisation and engine time are right.
            e[ch] = RoundAway(t - MP_PR_data.transit[ch]);
            age |= 0x4000;
            if (Usable(ch)) {
                MP_PR_data.pseudorange[ch] = t * MP_MS_RANGE;
                // Just these channels may vote on the time offset; predicted ones were fitted to
                // the engine time and would say nothing about it.
                ownMask |= (uint16_t)(1u << ch);
            }
        } else {
            // Picks the N that brings the result within half a millisecond of the prediction. With
            // cp 0.3, sub 0.1, dt 0 and transit 75.1, x is 75.8, N is 75 and t is 74.8 ms.
            const double x = tm.cp - sub - s.dt * 1000.0 + 0.5 + MP_PR_data.transit[ch];
            const double N = std::trunc(x);
            t = N + (sub - tm.cp);
            if (Usable(ch)) {
                MP_PR_data.pseudorange[ch] = t * MP_MS_RANGE;
                ApplyPRCorrections(ch, s.dt);
            }
            // 0x4000 marks method A and 0x2000 a pseudorange that leans on the predicted range, so
            // this branch sets both.
            age |= 0x6000;
        }
    }
    if (MP_PR_data.comb_unc < 0.5) {
        if (NavState.control & NAV_CONTROL_PLAUSIBILITY)
            MP_PR_RemoveBitSyncError(e, ownMask, 10);
    } else if ((NavState.mode & NAV_MODE_FIX_VALID) && MP_PR_data.pos_unc < 150000.0) {
        int32_t E = 0;
        if (MP_PR_CalculateTimeOffset(e, ownMask, &E) == 0) {
            MP_PR_data.ms_offset = (int16_t)(E > 32767 ? 32767 : (E < -32768 ? -32768 : E));
            // A common excess means that engine time is late, so it is moved back: errors 3, 3, 3,
            // 4 give E = 3 and a correction of -3 ms.
            UD_TM_SetMsCorrection(-(double)E, 10000, UD_TM_SRC_PR_CORR);
            UpdatePRHandler();
            MP_PR_data.method = 0;
        } else {
            MP_PR_data.method = 1;
        }
        // The pseudoranges were formed with the time before the correction, so the common error
        // comes out here along with the individual ones.
        MP_PR_RemoveBitSyncError(e, ownMask, 100);
    }
}

static void CalculatePRMethodB(const QbpMsg* msg) {
    uint16_t order[16];
    int16_t elev[16];
    int n = 0;
    uint16_t maxCn0 = 0;
    for (uint16_t ch = 0; ch < Channels(); ++ch) {
        if (!Usable(ch))
            continue;
        Timing tm = Timing(), pt;
        CalculateChannelTiming(msg, ch, &tm, nullptr);
        CalculateChannelPredictedTiming(ch, tm, &pt);
        if (!Usable(ch) || !CalculateSVPosition(ch).ok)
            continue;
        RM_SV_direction dir = RM_SV_direction();
        const int16_t el = RM_SV_get_SatelliteDirection(Prn(ch), &dir) == 0xFFFE ? 0 : dir.elevation;
        int at = n;
        // Insertion sort by falling elevation; channels of equal elevation keep their channel
        // order.
        while (at > 0 && elev[at - 1] < el) {
            elev[at] = elev[at - 1];
            order[at] = order[at - 1];
            --at;
        }
        elev[at] = el;
        order[at] = ch;
        ++n;
        const uint16_t cn0 = Entry(ch)[MP_QT_W_CN0] & 0xFF;
        if (cn0 > maxCn0)
            maxCn0 = cn0;
    }
    int ref = -1;
    for (int i = 0; i < n && ref < 0; ++i) {
        const uint16_t ch = order[i];
        // The highest satellite within 5 dB of the strongest becomes the reference: with a maximum
        // of 45 it needs at least 40.
        if (Usable(ch) && g_sat[ch].ok && g_hasCp[ch] && (Entry(ch)[MP_QT_W_CN0] & 0xFF) + 5 >= maxCn0)
            ref = ch;
    }
    if (ref >= 0) {
        const uint16_t ch = (uint16_t)ref;
        const SatPos& s = g_sat[ch];
        CalculatePredictedRange(ch, s);
        // The sub-millisecond engine time that makes the reference's measured transit equal the
        // predicted one: transit 75.25, cp 0.5 and dt 0 give 75.75, so sub is 0.75.
        const double v = MP_PR_data.transit[ch] + g_cp[ch] - s.dt * 1000.0;
        const double sub = v - std::floor(v);
        // No satellite clock term is needed: dt was taken off in v and would be added back here,
        // so the two cancel.
        MP_PR_data.pseudorange[ch] = MP_PR_data.range[ch];
        ApplyIonoTropoPRCorrections(ch);
        UD_TM_SetMsCorrection(sub - UD_TM_data.current.tow_frac, 1000000, UD_TM_SRC_PR_CORR);
        // Must precede the loop below, which measures the other channels against the refreshed
        // sub_ms.
        UpdatePRHandler();
        Entry(ch)[MP_QT_W_AGE] |= 0x2000;
    }
    const double sub = MP_PR_data.sub_ms;
    for (uint16_t ch = 0; ch < Channels(); ++ch) {
        // Without a reference, ref is -1 and matches no channel, so they are computed with the
        // unchanged engine time.
        if (ch == ref || !Usable(ch) || !g_sat[ch].ok || !g_hasCp[ch])
            continue;
        const SatPos& s = g_sat[ch];
        CalculatePredictedRange(ch, s);
        const double N = std::trunc(g_cp[ch] - s.dt * 1000.0 - sub + 0.5 + MP_PR_data.transit[ch]);
        MP_PR_data.pseudorange[ch] = (sub - g_cp[ch] + N) * MP_MS_RANGE;
        ApplyPRCorrections(ch, s.dt);
        Entry(ch)[MP_QT_W_AGE] |= 0x2000;
    }
}

void MP_PR_CheckMsErrorsInStartup(void) {
    double r[16], sorted[16];
    int n = 0;
    for (uint16_t ch = 0; ch < 16; ++ch) {
        if (!Usable(ch))
            continue;
        // Positive when the pseudorange is too short. The receiver clock error is common to the
        // channels and leaves with the median.
        r[ch] = MP_PR_data.range[ch] - MP_PR_data.pseudorange[ch];
        int at = n++;
        while (at > 0 && sorted[at - 1] > r[ch]) {
            sorted[at] = sorted[at - 1];
            --at;
        }
        sorted[at] = r[ch];
    }
    if (n < 4)
        return;
    // Mean of the two middle values, which are the same element when n is odd.
    const double m = (sorted[n / 2] + sorted[(n - 1) / 2]) / 2.0;
    int32_t k[16] = {0};
    int K = 0;
    for (uint16_t ch = 0; ch < 16; ++ch) {
        if (!Usable(ch))
            continue;
        k[ch] = RoundAway((r[ch] - m) * 1000.0 / MP_C);
        if (k[ch] != 0)
            ++K;
    }
    // One outlier needs 4 channels, two need 6 and three need 8, so that the median rests on
    // channels that agree.
    if (K < 1 || K > 3 || (K > 1 && n < 6) || (K > 2 && n < 8))
        return;
    // Residuals 0, 0, 0 and 299792 m have median 0, so the last channel gets k = 1 and is
    // lengthened by one millisecond of range. Errors of 10 ms or more are left alone.
    for (uint16_t ch = 0; ch < 16; ++ch)
        if (Usable(ch) && k[ch] != 0 && k[ch] > -10 && k[ch] < 10)
            MP_PR_data.pseudorange[ch] += k[ch] * MP_MS_RANGE;
}

void MP_PR_init(void) {
    MP_PR_data = MP_PR_DATA();
    for (double& t : MP_PR_data.transit)
        t = MP_TRANSIT_DEFAULT;
    // Huge uncertainties make the 150 km and 0.5 ms tests fail until UpdatePRHandler copies real
    // values.
    MP_PR_data.pos_unc = 1e10;
    MP_PR_data.comb_unc = 1e10;
    for (SatPos& s : g_sat)
        s = SatPos();
}

void MP_PR_calculatePseudorange(QbpMsg* msg) {
    // 5000000 units of 10 ns are 50 ms; with time that uncertain no pseudorange is formed.
    if (UD_TM_data.current.uncertainty >= 5000000u) {
        for (uint16_t ch = 0; ch < 16; ++ch)
            MP_QT_orError(ch, MP_QT_ERR_NO_PR);
        return;
    }
    UpdatePRHandler();
    for (SatPos& s : g_sat)
        s = SatPos();
    // Runs before the method is chosen so that channels without a satellite position are already
    // flagged and drop out of its counts.
    for (uint16_t ch = 0; ch < Channels(); ++ch)
        if (Usable(ch) && (OwnTow(ch) || MP_PR_data.comb_unc < 0.5))
            CalculateSVPosition(ch);
    MP_PR_data.method = MP_PR_SelectPRCalculationMethod();
    if (MP_PR_data.method == 0)
        CalculatePRMethodA(msg);
    else
        CalculatePRMethodB(msg);
    // Comes last because it compares the finished pseudoranges with the predicted ranges.
    if ((NavState.mode & NAV_MODE_NO_FIX_YET) && MP_PR_data.pos_unc < 150000.0 && CF_AL_data.aiding_flags != 0)
        MP_PR_CheckMsErrorsInStartup();
}
