// Satellite prediction: the public entries of the visibility list, the
// direction, Doppler, code-phase and delay predictions and the code-phase
// reference.
#include <cmath>
#include <cstring>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_sv_int.h"
#include "rm_xo.h"
#include "ud_up.h"

// Predicts direction, Doppler, code phase and signal delays for satellites, mostly from the shared
// visibility list in sv_data. Queries look up a PRN's list entry and compute it when it is
// missing, while time events age the list and mark entries for renewal. Tracking and acquisition
// handlers feed a code-phase reference taken from one received satellite. Code-phase requests use
// absolute time when it is accurate enough; otherwise they need that reference to have been stored
// first, and they shift the prediction by the error seen on the reference satellite.
static inline bool gps_prn(uint16_t prn) { return prn >= 1 && prn <= 32; }
static inline bool sbas_prn(uint16_t prn) { return prn >= 120 && prn <= 138; }

void RM_SV_init(void) {
    memset(&RM_SV_data, 0, sizeof RM_SV_data);
    memset(&sv_data, 0, sizeof sv_data);
}

void RM_SV_Clear_list(void) {
    memset(sv_data.list, 0, sizeof sv_data.list);
    memset(&sv_data.stamp, 0, sizeof sv_data.stamp);
    sv_data.ref.status = 0;
    sv_data.refresh_mask = 0;
}

void RM_SV_Start(void) {
    sv_data.ref.status = 0;
    if (Trace_LogLevel & TRACE_RM)
        QPOS_DbgMsgF("Start SV");
}

void RM_SV_Stop(void) {
    RM_SV_Clear_list();
    sv_data.ref.status = 0;
}

void RM_SV_TimeEventHandler(void) {
    // A stamp that fails the 30000 limit empties the list. One that fails just the 1000 limit
    // marks a single PRN and is renewed, so the 32 mask bits take turns instead of being
    // recomputed together.
    if (sv_StampValidation(&sv_data.stamp, 30000) != 1) {
        sv_data.list_valid = 0;
        RM_SV_Clear_list();
    } else if (sv_StampValidation(&sv_data.stamp, 1000) != 1) {
        sv_data.refresh_counter = sv_data.refresh_counter >= 31 ? 0 : (uint16_t)(sv_data.refresh_counter + 1);
        sv_data.refresh_mask |= 1u << sv_data.refresh_counter;
        sv_SetCurrentStamp(&sv_data.stamp);
    }
}


uint16_t RM_SV_AlmanacEventHandler(uint16_t x) { return x; }

uint32_t RM_SV_get_vis_validity_mask(void) {
    // Called for its effect on orbit_mask; its own result is not used.
    RM_SV_get_vis_sats_mask();
    return sv_data.orbit_mask;
}

uint16_t RM_SV_get_doppler(uint16_t prn, int32_t* out) {
    out[0] = 0;
    out[1] = 0;
    if (!sv_PredictionPossible() || !gps_prn(prn))
        return RM_SV_NONE;
    const uint32_t bit = 1u << (prn - 1);
    // A satellite with a known orbit that is not visible is refused, while one without a known
    // orbit goes on to the list lookup.
    if ((sv_data.orbit_mask & bit) && !(sv_data.visible_mask & bit))
        return RM_SV_NONE;
    uint16_t k = sv_VisListIndex(prn);
    if ((sv_data.refresh_mask & bit) || k >= SV_LIST_SIZE) {
        k = sv_update_prn(prn);
        // Results from 0xFFF9 up are failure codes, not list indexes.
        if (k >= 0xFFF9u)
            return RM_SV_NONE;
    }
    if (k >= SV_LIST_SIZE)
        return RM_SV_NONE;
    // Cleared after success alone, so a failed renewal is tried again on the next request.
    sv_data.refresh_mask &= ~bit;
    out[0] = sv_data.list[k].doppler;
    out[1] = (int32_t)sv_data.list[k].doppler_unc;
    return k;
}

int32_t RM_SV_get_scheduled_doppler(uint16_t prn, uint16_t week, uint32_t tow_ms) {
    return sv_predict_doppler(prn, week, tow_ms);
}

uint16_t RM_SV_get_SatelliteDirection(uint16_t prn, RM_SV_direction* out) {
    memset(out, 0, sizeof *out);
    if (!sv_PredictionPossible())
        return RM_SV_NONE;
    if (gps_prn(prn)) {
        uint16_t k = sv_VisListIndex(prn);
        // An existing entry is used even when its renewal is due, unlike in RM_SV_get_doppler.
        if (k >= SV_LIST_SIZE) {
            k = sv_update_prn(prn);
            if (k > 0xFFF8u || k >= SV_LIST_SIZE)
                return RM_SV_NONE;
        }
        out->azimuth = sv_data.list[k].azimuth;
        out->elevation = sv_data.list[k].elevation;
        out->range = sv_data.list[k].range;
        return k;
    }
    // SBAS satellites are computed directly from the almanac, so success returns 0 and not a list
    // index.
    if (sbas_prn(prn) && EXT_SBAS_interface.SBAS_get_almanac != nullptr) {
        SBAS_GEO_ALMANAC a;
        memset(&a, 0, sizeof a);
        if (EXT_SBAS_interface.SBAS_get_almanac(prn, &a) != 0) {
            SatAzEl(nullptr, &a, out);
            return 0;
        }
    }
    return RM_SV_NONE;
}

uint16_t RM_SV_peek_SatelliteDirection(uint16_t prn, RM_SV_direction* out) {
    memset(out, 0, sizeof *out);
    if (!gps_prn(prn))
        return RM_SV_NONE;
    // Computes straight from the orbit data without touching the visibility list, and returns 1 on
    // success. If the first lookup finds nothing, a second one with other selectors is tried.
    SDB_SI_time t;
    memset(&t, 0, sizeof t);
    t.time_mode = 0;
    t.epoch = UD_TM_data.current.epoch_ms;
    const SDB_SI_entry* s = SDB_SI_SVPos(prn, 1, &t, SV_TRANSIT_MS, 11);
    if (s == nullptr)
        s = SDB_SI_SVPos(prn, 0, &t, SV_TRANSIT_MS, 10);
    if (s == nullptr)
        return RM_SV_NONE;
    SatAzEl(s, nullptr, out);
    return 1;
}

double RM_SV_get_iono(uint16_t prn) {
    if (sv_data.list_valid == 0)
        RM_SV_get_vis_sats_mask();
    if (!gps_prn(prn))
        return 0.0;
    const uint16_t k = sv_VisListIndex(prn);
    const SDB_IONO* iono = SDB_GetIonoPtr();
    if (k >= SV_LIST_SIZE || iono == nullptr)
        return 0.0;
    // The factor is the speed of light in m/s, turning a delay in seconds into metres.
    return SV_SatIono(k, iono) * 299792458.0;
}

double RM_SV_get_tropo(uint16_t prn) {
    if (sv_data.list_valid == 0)
        RM_SV_get_vis_sats_mask();
    if (!gps_prn(prn) || sv_VisListIndex(prn) >= SV_LIST_SIZE)
        return 0.0;
    RM_SV_direction d;
    if (RM_SV_get_SatelliteDirection(prn, &d) == RM_SV_NONE)
        return 0.0;
    // The stored elevation is in milliradians; the model takes radians.
    return SV_SatTropo(d.elevation / 1000.0);
}

double RM_SV_RangeCalc(double* out, const double* a, const double* b) {
    for (int k = 0; k < 3; ++k)
        out[k] = a[k] - b[k];
    return std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
}

int16_t RM_SV_FreqDiff(uint16_t prn) {
    double measured;
    const uint16_t ch = MP_QT_searchChannel(prn);
    // Channels 0 to 15 supply a tracked Doppler. Otherwise entry 16, the acquisition entry, is
    // used if it holds this PRN.
    if (ch < 16)
        measured = MP_DR_data.doppler[ch];
    else if ((MP_QT_flags(16) & 0xFF) == prn && prn != 0)
        measured = MP_DR_data.acq_doppler;
    else
        return 0x4000;
    int32_t out[2];
    if (RM_SV_get_doppler(prn, out) == RM_SV_NONE)
        return 0x4000;
    // The prediction is in mHz and is cut to whole Hz: 1250 Hz measured against 1000400 mHz gives
    // 250. Larger differences are held to the 16-bit range.
    const int32_t predicted = out[0] / 1000;
    const int32_t d = KRN_ClampI32(measured - (double)predicted);
    if (d > 32767)
        return 32767;
    if (d < -32768)
        return -32768;
    return (int16_t)d;
}

double RM_SV_pos_unc(double x, uint16_t prn) {
    int32_t out[2];
    const uint16_t k = RM_SV_get_doppler(prn, out);
    // This also catches the failure code, which is no valid list index; a zero factor would divide
    // by zero.
    if (k >= SV_LIST_SIZE || sv_data.list[k].pos_factor == 0)
        return 65534.0;
    return (x - (double)out[0]) / (sv_data.list[k].pos_factor / 1000.0);
}

uint16_t RM_SV_get_status(void) { return sv_data.ref.status; }

void RM_SV_clear_relative_pred(void) { sv_data.ref.status = 0; }

// Code error (1/64 chip) that the time uncertainty causes through a Doppler.
static int32_t sv_TimeCodeError(double doppler_mhz) {
    // Time error in seconds times Doppler in Hz times the 0.1903 m L1 wavelength gives metres, and
    // 0.2184 turns metres into 1/64 chips. One second of uncertainty at 5000 Hz gives about 208.
    const double u = (double)UD_TM_data.current.uncertainty * 1e-8 * doppler_mhz / 1000.0 * (-0.19029367279836487) *
                     0.21839108440813412;
    const int32_t v = KRN_ClampI32(u);
    return v < 0 ? -v : v;
}

uint16_t RM_SV_get_code_phase(uint16_t prn, struct RM_AQ_CODE_PHASE* request) {
    // The request starts out as unanswered: 0x7FFF stands for an unknown bit edge and 0xFFFF for
    // no window.
    request->code_phase = 0;
    request->bit_edge_ms = 0x7FFF;
    request->window = 0xFFFF;
    if (!sv_PredictionPossible() || !gps_prn(prn))
        return RM_SV_NONE;
    if (sv_data.list_valid != 0 && (sv_data.orbit_mask & (1u << (prn - 1))) &&
        sv_VisListIndex(prn) >= SV_LIST_SIZE)
        return RM_SV_NONE;
    UD_TM_time t;
    if (!UD_TM_GpsTimeAtEpoch(&t, request->epoch_ms, request->epoch_sub))
        return RM_SV_NONE;
    const uint32_t unc = UD_TM_data.current.uncertainty;
    // 50000 units are 0.5 ms, half a C/A code period. Below that, time alone settles the code
    // phase and no reference is needed.
    if (unc < 50000u)
        return sv_CodePhaseCalc(prn, request, &t) == 1 ? 1 : RM_SV_NONE;

    SV_reference& ref = sv_data.ref;
    if (!(ref.status & RM_SV_REF_HELD))
        return RM_SV_NONE;
    const double delta = UD_TM_GetDeltaEpoch3((int32_t)request->epoch_ms, request->epoch_sub, (int32_t)ref.epoch_ms,
                                              ref.epoch_sub);
    const int32_t dtr = KRN_ClampI32(delta);
    // The reference is dropped when it is 30 s or more from the request or the time uncertainty
    // reaches 3 s.
    if (dtr <= -30000 || dtr >= 30000 || unc >= 300000000u) {
        ref.status &= (uint16_t)~(RM_SV_REF_HELD | RM_SV_REF_EDGE_KNOWN);
        return RM_SV_NONE;
    }
    // Reference propagated to the requested epoch.
    const bool known = (ref.status & RM_SV_REF_EDGE_KNOWN) != 0 && ref.ms_edge != 0xFFFF;
    const double k = RM_RF_data.ms_scale * 1575420000.0 / (1575420000.0 - (double)xo.offset);
    int32_t code;
    int32_t ms = 0;
    int32_t g;
    int32_t edge = ref.ms_edge;   // working copy of the reference ms-to-edge
    // Moving forward in time takes the elapsed part of a millisecond off the code phase. If that
    // wraps, one more millisecond comes off the distance to the bit edge: with edge 3 and b 5 the
    // result is 18, or 17 after a wrap. The modulo keeps it within 0 to 19.
    if (ref.epoch_ms < request->epoch_ms) {
        const double e = k * delta;
        const int32_t a = KRN_ClampI32(std::fmod(e, 1.0) * SV_CODE_MODULUS);
        const int32_t b = known ? KRN_ClampI32(std::fmod(e, 20.0)) : 0;
        if ((int32_t)ref.code < a) {
            code = (int32_t)ref.code - a + SV_CODE_MODULUS;
            if (known) {
                if (edge < b + 1)
                    edge += 20;
                ms = ((edge - b - 1) % 20 + 20) % 20;
            }
        } else {
            code = (int32_t)ref.code - a;
            if (known) {
                if (edge < b)
                    edge += 20;
                ms = ((edge - b) % 20 + 20) % 20;
            }
        }
        // The search window widens by 0.003 chip per elapsed millisecond, so 10000 ms add 1920
        // units, or 30 chips.
        g = KRN_ClampI32(e * 0.003 * 64.0);
    } else if (ref.epoch_ms > request->epoch_ms) {
        // The same propagation backwards: the elapsed part is added, and a code wrap moves the
        // edge one millisecond further away.
        const double e = k * UD_TM_GetDeltaEpoch3((int32_t)ref.epoch_ms, ref.epoch_sub, (int32_t)request->epoch_ms,
                                                  request->epoch_sub);
        const int32_t a = KRN_ClampI32(std::fmod(e, 1.0) * SV_CODE_MODULUS);
        code = ((int32_t)ref.code + a) % SV_CODE_MODULUS;
        if (known) {
            const int32_t b = KRN_ClampI32(std::fmod(e, 20.0));
            if ((int32_t)ref.code + a > SV_CODE_MODULUS)
                edge += 1;
            ms = ((edge + b) % 20 + 20) % 20;
        }
        g = KRN_ClampI32(e * 0.192);
    } else {
        code = ref.code;
        ms = ref.ms_edge;
        g = 0;
    }

    // Offset between prediction and propagation on the reference satellite.
    RM_AQ_codePhase pr;
    memset(&pr, 0, sizeof pr);
    pr.epoch_ms = request->epoch_ms;
    pr.epoch_sub = request->epoch_sub;
    // An error in the time shifts the predictions of different satellites almost equally.
    // Predicting the reference satellite and comparing it with its propagated measurement
    // therefore yields a correction for the requested one.
    if (sv_CodePhaseCalc(ref.prn, &pr, &t) != 1)
        return RM_SV_NONE;
    int32_t dop[2];
    if (RM_SV_get_doppler(ref.prn, dop) == RM_SV_NONE)
        return RM_SV_NONE;
    const int32_t u1 = sv_TimeCodeError(dop[0]);
    int32_t o = (int32_t)pr.code_phase - code;
    int32_t borrow = 0;
    // A negative code offset borrows one millisecond from the edge offset. With predicted edge 4,
    // propagated edge 10 and a borrow, 4 - 10 - 1 = -7 becomes 13.
    if (o < 0) {
        o += SV_CODE_MODULUS;
        borrow = 1;
    }
    int32_t m = 0;
    if (known) {
        m = (int32_t)pr.bit_edge_ms - ms - borrow;
        if (m < 0)
            m += 20;
    }

    // The requested satellite, moved by the same offset.
    if (sv_CodePhaseCalc(prn, request, &t) != 1)
        return RM_SV_NONE;
    if (RM_SV_get_doppler(prn, dop) == RM_SV_NONE) {
        // The calculation above has already worked on the request, so the window is set back to
        // none before failing.
        request->window = 0xFFFF;
        return RM_SV_NONE;
    }
    const int32_t u2 = sv_TimeCodeError(dop[0]);
    // Applies the offset with the same kind of borrow. With m = 13, a predicted edge of 2 and no
    // borrow, -11 becomes 9.
    int32_t c = (int32_t)request->code_phase - o;
    int32_t borrow2 = 0;
    if (c < 0) {
        c += SV_CODE_MODULUS;
        borrow2 = 1;
    }
    request->code_phase = (uint16_t)c;
    if (!known) {
        // Without a known edge on the reference the whole-millisecond offset is unknown, so the
        // predicted edge is withdrawn.
        request->bit_edge_ms = 0x7FFF;
    } else {
        int32_t b2 = (int32_t)request->bit_edge_ms - m - borrow2;
        if (b2 < 0)
            b2 += 20;
        request->bit_edge_ms = (uint16_t)b2;
    }
    const uint16_t us = (uint16_t)(u1 + u2);
    // The window adds up the time error on both satellites, UD_UP_data.uncertainty converted from
    // metres to 1/64 chips, and the growth g from the reference's age. It is at least 200 units,
    // about 3 chips.
    int32_t w = (uint16_t)KRN_ClampU32(std::trunc((double)us + UD_UP_data.uncertainty * 0.21839108440813412));
    w += g;
    if (w < 200)
        w = 200;
    request->window = (uint16_t)w;
    return 1;
}

void RM_SV_trackHandler(void) {
    const UD_TM_time t = UD_TM_data.current;
    int32_t best = -1;
    bool taken = false;
    uint16_t code = 0, prn = 0, ms = 0xFFFF;
    for (uint16_t i = 0; i < 16; ++i) {
        const uint16_t base = MP_QT_ENTRY(i);
        const uint16_t flags = MP_QT_data[base + MP_QT_W_FLAGS];
        const uint16_t p = flags & 0xFF;
        const int32_t cn0 = MP_QT_data[base + MP_QT_W_CN0] & 0xFF;
        if (!gps_prn(p) || (flags & MP_QT_FLAG_NO_04))
            continue;
        // A weak channel is accepted as well when acq_mode is set and the upper half of its error
        // word is zero.
        if (!(cn0 > 24 || (CF_AL_data.acq_mode != 0 && (MP_QT_error(i) >> 16) == 0)))
            continue;
        // The first acceptable channel with bit timing, meaning NO_08 is clear, wins and ends the
        // scan. Until then the highest cn0 leads, with 0xFFFF marking its edge as unknown.
        if (!(flags & MP_QT_FLAG_NO_08) || cn0 > best) {
            taken = true;
            best = cn0;
            prn = p;
            code = MP_QT_data[base + MP_QT_W_CODE];
            ms = 0xFFFF;
            if (!(flags & MP_QT_FLAG_NO_08)) {
                const int32_t bit = MP_QT_data[base + MP_QT_W_BIT] & 0xFF;
                // A code of 1023 is a full period, so it becomes 0 and the edge distance gains one
                // millisecond: bit 5 gives 15 instead of 14.
                if (code == 1023) {
                    code = 0;
                    ms = (uint16_t)(20 - bit);
                } else {
                    ms = (uint16_t)(19 - bit);
                }
                break;
            }
        }
    }
    if (taken)
        sv_update_relative_code_phases(code, prn, ms, &t);
}

void RM_SV_acqHandler(const QbpMsg* msg) {
    // The epoch is read from words 10 to 13, so 14 words are the minimum.
    if (msg == nullptr || qbp_total_words(msg) < 14)
        return;
    const uint16_t base = MP_QT_ENTRY(16);
    const uint16_t prn = MP_QT_data[base + MP_QT_W_FLAGS] & 0xFF;
    if (!gps_prn(prn) || !(MP_QT_error(16) == 0 || CF_AL_data.acq_mode != 0))
        return;
    // An acquisition brings no bit edge, so it must not replace a reference that has one.
    if (sv_data.ref.status & RM_SV_REF_EDGE_KNOWN)
        return;
    const uint32_t ems = qbp_get32(msg, 10);
    const uint32_t esub = qbp_get32(msg, 12);
    const int32_t d = KRN_ClampI32(
        UD_TM_GetDeltaEpoch3((int32_t)sv_data.ref.epoch_ms, sv_data.ref.epoch_sub, (int32_t)ems, esub));
    // A reference within 30 ms of this acquisition is kept.
    if (d > -30 && d < 30)
        return;
    // Starts from the current time so that t has defined contents whatever the conversion does;
    // the epoch is then set to that of the message, to which the code phase belongs.
    UD_TM_time t = UD_TM_data.current;
    UD_TM_GpsTimeAtEpoch(&t, ems, esub);
    t.epoch_ms = (int32_t)ems;
    t.epoch_sub = esub;
    sv_update_relative_code_phases(MP_QT_data[base + MP_QT_W_CODE], prn, 0xFFFF, &t);
}
