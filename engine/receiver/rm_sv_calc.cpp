// Satellite prediction calculations: one satellite of the visibility list,
// list slots, validity stamp, local frame, direction, Doppler and its
// uncertainty, absolute code phase, ionospheric and tropospheric delays.
#include <cmath>
#include <cstring>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "nav_geom.h"
#include "nav_state.h"
#include "rm_aq.h"
#include "rm_sv_int.h"
#include "ud_up.h"
#include "ud_uv.h"

// Predicts where each GPS satellite stands and how its signal arrives, using the current user
// position, velocity and time. For one satellite, sv_update_prn takes the cached orbit position,
// turns it into direction, Doppler and Doppler uncertainty, and stores the result in the
// visibility list with its mask bits. Directions are measured against the north, east and up
// vectors in RM_SV_data, so sv_LocalUnitVect must run after a position change before they are
// computed. Code phase and scheduled Doppler work from a time given by the caller and leave the
// list alone, while the ionospheric delay reads a list entry and the list's stamp.
SV_DATA sv_data;
RM_SV_DATA RM_SV_data;

// 1000 cos^2(10 deg k).
const int16_t CosineMap[10] = {1000, 970, 883, 750, 587, 413, 250, 117, 30, 0};

// Position sensitivity of the Doppler, ten columns per row, read as 10 * row + col. A value times
// 0.001 is mHz per metre of position uncertainty, so 279 at 100,000 m adds 27,900 mHz.
const int16_t PosDuncTable[100] = {
    168, 50,  850, 236, 400, 571, 735, 874, 968, 1002,
    210, 145, 168, 279, 426, 586, 741, 874, 964, 996,
    299, 272, 296, 375, 491, 624, 757, 872, 950, 978,
    398, 392, 419, 479, 568, 672, 777, 867, 929, 951,
    493, 499, 526, 574, 640, 716, 792, 857, 900, 917,
    578, 589, 613, 650, 696, 748, 798, 841, 870, 880,
    647, 659, 678, 704, 733, 765, 795, 820, 837, 842,
    698, 708, 721, 736, 752, 768, 783, 795, 803, 806,
    730, 735, 741, 747, 754, 759, 764, 768, 771, 772,
    741, 741, 741, 741, 741, 741, 741, 741, 741, 741,
};

// Same row and column layout as PosDuncTable, but multiplied by the time uncertainty term.
const int16_t TimeDuncTable[100] = {
    155, 46, 78, 218, 370, 527, 678, 807, 894, 926,
    153, 45, 77, 215, 364, 518, 666, 791, 876, 906,
    146, 43, 75, 206, 347, 491, 628, 744, 821, 849,
    134, 38, 70, 191, 319, 448, 569, 670, 737, 760,
    119, 33, 64, 170, 280, 391, 492, 575, 630, 649,
    100, 26, 55, 143, 234, 322, 402, 466, 508, 523,
    78,  19, 44, 112, 180, 246, 304, 349, 379, 389,
    53,  12, 31, 77,  122, 164, 201, 230, 248, 255,
    27,  6,  16, 39,  61,  82,  99,  112, 121, 124,
    0,   0,  0,  0,   0,   0,   0,   0,   0,   0,
};

static const double kC = 299792458.0;
// Hz per m/s of range rate. The minus sign makes a growing range lower the Doppler: +100 m/s gives
// about -525.5 Hz.
static const double kDopplerPerMps = -5.2550354685707275;   // -L1 / c

// Needs a PRN of 1 to 32, giving bits 0 to 31; 0 would make the shift count invalid.
static inline uint32_t prn_bit(uint16_t prn) { return 1u << (prn - 1); }

int sv_PredictionPossible(void) {
    const UD_TM_time& c = UD_TM_data.current;
    return c.week != UD_TM_WEEK_UNKNOWN && c.tow_ms != UD_TM_TOW_UNKNOWN &&
           UD_UP_data.uncertainty <= SV_POS_UNC_MAX;
}

// Free slots hold PRN 0, so asking for 0 finds the first free slot rather than a satellite.
uint16_t sv_VisListIndex(uint16_t prn) {
    for (uint16_t k = 0; k < SV_LIST_SIZE; ++k)
        if (sv_data.list[k].prn == prn)
            return k;
    return RM_SV_NONE;
}

uint16_t sv_cache_query(uint16_t prn) { return sv_VisListIndex(prn); }

// Only the PRN is zeroed, which frees the slot; the mask bits are left to the caller.
static void sv_RemoveFromList(uint16_t prn) {
    const uint16_t k = sv_VisListIndex(prn);
    if (k < SV_LIST_SIZE)
        sv_data.list[k].prn = 0;
}

// Does not look for the PRN elsewhere, so the caller must rule out an existing entry first or the
// list gets a duplicate.
uint16_t sv_PutIntoFreeSlot(const SV_list_entry* entry) {
    for (uint16_t k = 0; k < SV_LIST_SIZE; ++k)
        if (sv_data.list[k].prn == 0) {
            sv_data.list[k] = *entry;
            return k;
        }
    return RM_SV_LIST_FULL;
}

// Replaces the lowest satellite, but only one under 100 mrad and strictly lower than the newcomer.
// With low entries at 80 and 40 mrad, a newcomer at 60 takes the slot of the 40, and one at 40 is
// refused.
uint16_t sv_ConditionalInsert(const SV_list_entry* entry) {
    uint16_t low = RM_SV_LIST_FULL;
    for (uint16_t k = 0; k < SV_LIST_SIZE; ++k) {
        const SV_list_entry& e = sv_data.list[k];
        if (e.prn != 0 && e.elevation < 100 && (low == RM_SV_LIST_FULL || e.elevation < sv_data.list[low].elevation))
            low = k;
    }
    if (low == RM_SV_LIST_FULL || sv_data.list[low].elevation >= entry->elevation)
        return RM_SV_LIST_FULL;
    sv_data.list[low] = *entry;
    return low;
}

// Looking up the PRN first keeps one entry per satellite; a free slot comes next, and eviction is
// the last resort.
uint16_t sv_ListUpdate(const SV_list_entry* entry) {
    if (entry->elevation < 0)
        return RM_SV_BELOW_HORIZON;
    const uint16_t k = sv_VisListIndex(entry->prn);
    if (k < SV_LIST_SIZE) {
        sv_data.list[k] = *entry;
        return k;
    }
    const uint16_t f = sv_PutIntoFreeSlot(entry);
    if (f != RM_SV_LIST_FULL)
        return f;
    return sv_ConditionalInsert(entry);
}

// The lookup with second argument 1 is preferred, and 0 is tried only when it returns null. Time
// mode 0 passes just the receiver epoch; week and time of week stay zero.
static SDB_SI_entry* sv_CurrentPosition(uint16_t prn, uint16_t tag1, uint16_t tag0) {
    SDB_SI_time t;
    memset(&t, 0, sizeof t);
    t.time_mode = 0;
    t.epoch = UD_TM_data.current.epoch_ms;
    SDB_SI_entry* s = SDB_SI_SVPos(prn, 1, &t, SV_TRANSIT_MS, tag1);
    if (s == nullptr)
        s = SDB_SI_SVPos(prn, 0, &t, SV_TRANSIT_MS, tag0);
    return s;
}

// Returns the slot index, or a code from 0xFFFB up. When prediction is not possible, it returns
// before touching the list or masks.
uint16_t sv_update_prn(uint16_t prn) {
    if (prn == 0 || prn > 32)
        return RM_SV_BAD_PRN;
    if (!sv_PredictionPossible())
        return RM_SV_NO_ORBIT;
    const SDB_SI_entry* s = sv_CurrentPosition(prn, 1, 0);
    if (s == nullptr) {
        sv_RemoveFromList(prn);
        sv_data.visible_mask &= ~prn_bit(prn);
        sv_data.orbit_mask &= ~prn_bit(prn);
        return RM_SV_NO_ORBIT;
    }
    sv_data.orbit_mask |= prn_bit(prn);
    SV_list_entry e;
    memset(&e, 0, sizeof e);
    e.prn = prn;
    RM_SV_direction d;
    SatAzEl(s, nullptr, &d);
    e.azimuth = d.azimuth;
    e.elevation = d.elevation;
    e.range = d.range;
    // The old entry must be removed here, because sv_ListUpdate refuses a negative elevation
    // without clearing what it already holds.
    if (e.elevation < 0) {
        sv_RemoveFromList(prn);
        sv_data.visible_mask &= ~prn_bit(prn);
        return RM_SV_BELOW_HORIZON;
    }
    e.doppler = KRN_ClampI32(sv_DopplerCalc(s, nullptr) * 1000.0);
    sv_DopplerUncertaintyCalc(s, &e);
    const uint16_t r = sv_ListUpdate(&e);
    if (r < SV_LIST_SIZE)
        sv_data.visible_mask |= prn_bit(prn);
    return r;
}

void sv_SetCurrentStamp(SV_stamp* stamp) {
    const UD_TM_time& c = UD_TM_data.current;
    stamp->week = c.week;
    stamp->tow_ms = c.tow_ms;
    stamp->tow_sub = c.tow_frac;
    stamp->x = KRN_ClampI32(UD_UP_data.x);
    stamp->y = KRN_ClampI32(UD_UP_data.y);
    stamp->z = KRN_ClampI32(UD_UP_data.z);
    stamp->pos_unc = UD_UP_data.uncertainty;
}

// The same limit number bounds both the time difference and the distance in metres, and both must
// be strictly below it. Failure is 0xFFFF, not 0, so callers must compare the result with 1.
uint16_t sv_StampValidation(const SV_stamp* stamp, uint32_t limit) {
    const int64_t dt = UD_TM_DiffToCurrentTime(stamp->week, stamp->tow_ms);
    const uint64_t adt = (uint64_t)(dt < 0 ? -dt : dt);
    const uint32_t dist = KRN_ClampU32(UD_UP_calcDistanceTo(stamp->x, stamp->y, stamp->z));
    const double dunc = std::fabs(stamp->pos_unc - UD_UP_data.uncertainty);
    if (adt < limit && dist < limit && dunc < 30000.0)
        return 1;
    return 0xFFFF;
}

// Up is the direction from the Earth's centre, not the ellipsoid normal. For a user on the x axis,
// north is (0, 0, 1), east (0, 1, 0) and up (1, 0, 0).
void sv_LocalUnitVect(void) {
    const double x = UD_UP_data.x, y = UD_UP_data.y, z = UD_UP_data.z;
    const double rho = std::sqrt(x * x + y * y);
    const double r = std::sqrt(x * x + y * y + z * z);
    // The negated comparisons also return for NaN coordinates, which a plain <= test would let
    // through.
    if (!(rho > 0.0) || !(r > 0.0))
        return;   // no frame on the axis; the previous one stays
    RM_SV_DATA& f = RM_SV_data;
    f.north[0] = -x / rho * z / r;
    f.north[1] = -y / rho * z / r;
    f.north[2] = rho / r;
    f.east[0] = -y / rho;
    f.east[1] = x / rho;
    f.east[2] = 0.0;
    f.up[0] = x / r;
    f.up[1] = y / r;
    f.up[2] = z / r;
}

static double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The almanac is read only when satellite is null, so one of the two must be given. The offset
// from user to satellite is projected on the local frame; the range comes from the unscaled
// offset.
double SatAzEl(const SDB_SI_entry* satellite, const SBAS_GEO_ALMANAC* almanac, RM_SV_direction* out) {
    double s[3];
    double a;
    if (satellite != nullptr) {
        s[0] = satellite->x;
        s[1] = satellite->y;
        s[2] = satellite->z;
        a = satellite->r;
    } else {
        s[0] = almanac->x;
        s[1] = almanac->y;
        s[2] = almanac->z;
        a = std::sqrt(dot3(s, s));
    }
    if (!(a > 0.0))
        a = 1.0;   // the scale does not change the angles
    const double d[3] = {s[0] - UD_UP_data.x, s[1] - UD_UP_data.y, s[2] - UD_UP_data.z};
    const double n = dot3(d, RM_SV_data.north) / a;
    const double e = dot3(d, RM_SV_data.east) / a;
    const double u = dot3(d, RM_SV_data.up) / a;
    // atan2 gives -pi to pi, clockwise from north; negative angles gain a full turn in mrad. Due
    // west is about -1571 and becomes about 4712, which fits int16_t.
    int32_t az = KRN_ClampI32(std::atan2(e, n) * 1000.0);
    if (az < 0)
        az = KRN_ClampI32(az + 6283.1853071796);
    out->azimuth = (int16_t)az;
    out->elevation = (int16_t)KRN_ClampI32(std::atan2(u, std::sqrt(n * n + e * e)) * 1000.0);
    out->range = std::sqrt(dot3(d, d));
    return out->range;
}

// Projects the velocity relative to the user on the line of sight. A projection of -500 m/s gives
// about +2627.5 Hz. Pass a zero vector, not null, to leave out the user's motion.
double sv_DopplerCalc(const SDB_SI_entry* satellite, const double* velocity) {
    const double pos[3] = {UD_UP_data.x, UD_UP_data.y, UD_UP_data.z};
    double los[3];
    NAV_ComputeLos(satellite, pos, los);
    const double user[3] = {UD_UV_data.vx, UD_UV_data.vy, UD_UV_data.vz};
    const double* v = velocity != nullptr ? velocity : user;
    const double rel[3] = {satellite->vx - v[0], satellite->vy - v[1], satellite->vz - v[2]};
    return dot3(los, rel) * kDopplerPerMps;
}

// CosineMap falls with k, so this returns the first k from 1 whose value is strictly below x. For
// 800 it passes 970 and 883 and stops at 750, giving 3; zero or less gives 9.
uint16_t sv_find_unc_table_index(int32_t x) {
    for (uint16_t k = 1; k <= 9; ++k)
        if (CosineMap[k] < x)
            return k;
    return 9;
}

// The temporaries let out be the same array as a or b.
void sv_Cross3(double* out, const double* a, const double* b) {
    const double r0 = a[1] * b[2] - a[2] * b[1];
    const double r1 = a[2] * b[0] - a[0] * b[2];
    const double r2 = a[0] * b[1] - a[1] * b[0];
    out[0] = r0;
    out[1] = r1;
    out[2] = r2;
}

double sv_Dot3_squared(const double* a, const double* b) {
    const double d = dot3(a, b);
    return d * d;
}

// Squaring drops the sign, so opposite vectors give the same result as parallel ones, and no
// square root is needed.
double sv_CosSquared_VectorAngle(const double* a, const double* b) {
    const double den = dot3(a, a) * dot3(b, b);
    if (!(den > 0.0))
        return 0.0;   // a zero vector has no angle
    return sv_Dot3_squared(a, b) / den;
}

// Here n is the normal of the plane through satellite position and velocity, and a tells how far
// the user is from that plane. m lies in the plane, at right angles to the user vector, and b
// compares it with the satellite position. With a = 0.1 and b = 0.8 the row is 9 - 8 = 1 and the
// column 3, selecting 279 and 215.
void sv_DopplerUncertaintyCalc(const SDB_SI_entry* satellite, SV_list_entry* entry) {
    const double s[3] = {satellite->x, satellite->y, satellite->z};
    const double v[3] = {satellite->vx, satellite->vy, satellite->vz};
    const double p[3] = {UD_UP_data.x, UD_UP_data.y, UD_UP_data.z};
    double n[3], m[3];
    sv_Cross3(n, s, v);
    const double a = sv_CosSquared_VectorAngle(n, p);
    sv_Cross3(m, n, p);
    const double b = sv_CosSquared_VectorAngle(m, s);
    const uint16_t col = sv_find_unc_table_index(KRN_ClampI32(b * 1000.0 + 0.5));
    const uint16_t row = (uint16_t)(9 - sv_find_unc_table_index(KRN_ClampI32(a * 1000.0 + 0.5)));
    const int16_t pf = PosDuncTable[10 * row + col];
    entry->pos_factor = pf;
    const double tunc = (double)UD_TM_data.current.uncertainty * 1e-8 + 30.0;
    // The constant term is 25 times larger without a valid fix.
    const double fix = (NavState.mode & NAV_MODE_FIX_VALID) ? 21.02014187428291 : 525.5035468570727;
    const double u = pf * 0.001 * UD_UP_data.uncertainty + TimeDuncTable[10 * row + col] * 0.001 * tunc + fix;
    uint32_t unc = KRN_ClampU32(u);
    // Small sums are raised to the 15 Hz floor: a factor of 279 at 10,000 m gives only about 2,800
    // mHz.
    if (unc < 15000u)
        unc = 15000u;
    entry->doppler_unc = unc;
}

// Uses the present user position, velocity and local frame even for another time, so the result is
// only as good as the user staying put.
int32_t sv_predict_doppler(uint16_t prn, uint16_t week, uint32_t tow_ms) {
    if (prn == 0 || prn > 32 || UD_UP_data.uncertainty > SV_POS_UNC_MAX || week == UD_TM_WEEK_UNKNOWN ||
        tow_ms == UD_TM_TOW_UNKNOWN)
        return RM_SV_NO_DOPPLER;
    SDB_SI_time t;
    memset(&t, 0, sizeof t);
    t.time_mode = 1;
    t.week = week;
    t.tow_ms = tow_ms;
    t.tow_sub_ms = 0.0;
    t.epoch = 0;
    SDB_SI_entry* s = SDB_SI_SVPos(prn, 1, &t, SV_TRANSIT_MS, 12);
    if (s == nullptr)
        s = SDB_SI_SVPos(prn, 0, &t, SV_TRANSIT_MS, 13);
    if (s == nullptr)
        return RM_SV_NO_DOPPLER;
    RM_SV_direction d;
    SatAzEl(s, nullptr, &d);
    if (d.elevation < 0)
        return RM_SV_NO_DOPPLER;
    return KRN_ClampI32(sv_DopplerCalc(s, nullptr) * 1000.0);
}

// Unlike the Doppler prediction, this has no fallback to the lookup with argument 0. g is
// satellite clock offset minus travel time in ms; it is split into whole milliseconds m and a
// fraction f.
uint16_t sv_CodePhaseCalc(uint16_t prn, struct RM_AQ_CODE_PHASE* request, const UD_TM_time* t) {
    if (UD_UP_data.uncertainty > SV_POS_UNC_MAX || t->week == UD_TM_WEEK_UNKNOWN || t->tow_ms == UD_TM_TOW_UNKNOWN)
        return RM_SV_NONE;
    SDB_SI_time st;
    memset(&st, 0, sizeof st);
    st.time_mode = 1;
    st.week = t->week;
    st.tow_ms = t->tow_ms;
    st.tow_sub_ms = t->tow_frac;
    st.uncertainty = (int32_t)t->uncertainty;
    st.epoch = t->epoch_ms;
    const SDB_SI_entry* s = SDB_SI_SVPos(prn, 1, &st, SV_TRANSIT_MS, 3);
    if (s == nullptr)
        return RM_SV_NONE;
    const double d[3] = {s->x - UD_UP_data.x, s->y - UD_UP_data.y, s->z - UD_UP_data.z};
    const double range = std::sqrt(dot3(d, d));
    const double g = (s->dt - range / kC) * 1000.0;
    const double gi = std::trunc(g);
    int64_t m = (int64_t)KRN_ClampI32(gi) + (int64_t)t->tow_ms;
    double f;
    if (g < 0.0) {
        const double dd = gi - g;
        // Keeps f within 0 to 1 by borrowing a millisecond when needed. With g = -70.048, a
        // tow_frac of 0.25 gives f = 0.202, while 0.01 gives f = 0.962 and takes one from m.
        if (dd <= t->tow_frac) {
            f = t->tow_frac + (g - gi);
        } else {
            f = (g - gi) + t->tow_frac + 1.0;
            m -= 1;
        }
    } else {
        QPOS_AssertHandler((uint16_t)__LINE__, "SV_calc", 8);
        f = 0.0;
    }
    // The phase counts down in 1/64 chip: f = 0 gives 65472, and f = 0.202 gives (1023 - 206) * 64
    // = 52288.
    request->code_phase = (uint16_t)((1023 - KRN_ClampI32(f * 1023.0)) * 64);
    // Adding 20 before the second remainder handles a negative m just after the week starts: -3
    // becomes 17.
    const int64_t mm = ((m % 20) + 20) % 20;
    // The outer fmod turns a full 20 ms into 0 when m is on a bit edge and f is 0.
    request->bit_edge_ms = (uint16_t)KRN_ClampI32(std::fmod(20.0 - (double)mm - f, 20.0));
    // The window is in 1/64 chip: 1000 m of position uncertainty is about 3.4 chips, or 218 units.
    // It is then held between 1000 and 32736, half a code period.
    const double w = std::trunc((double)UD_TM_data.current.uncertainty * 65472.0 / 100000.0) +
                     UD_UP_data.uncertainty * 64.0 * 0.0034123606938770957;
    int32_t wi = KRN_ClampI32(w);
    if (wi < 1000)
        wi = 1000;
    if (wi > 32736)
        wi = 32736;
    request->window = (uint16_t)wi;
    return 1;
}

uint16_t sv_update_relative_code_phases(uint16_t code, uint16_t prn, uint16_t ms, const UD_TM_time* t) {
    SV_reference& r = sv_data.ref;
    r.code = code;
    r.prn = prn;
    r.ms_edge = ms;
    r.epoch_ms = (uint32_t)t->epoch_ms;
    r.epoch_sub = t->epoch_sub;
    r.status |= RM_SV_REF_HELD;
    // All ones means the edge is unknown, so a flag left by an earlier reference has to be
    // cleared.
    if (ms != 0xFFFF)
        r.status |= RM_SV_REF_EDGE_KNOWN;
    else
        r.status &= (uint16_t)~RM_SV_REF_EDGE_KNOWN;
    return 1;
}

// The time of day comes from the list's stamp, not the current time, so the stamp must be set
// first. The index must belong to an occupied slot, since the PRN is not checked.
double SV_SatIono(uint16_t index, const SDB_IONO* parameters) {
    if (index >= SV_LIST_SIZE || parameters == nullptr)
        return 0.0;
    const double pi = 3.1415926535898;
    const SV_list_entry& e = sv_data.list[index];
    const double el = e.elevation * 0.00031830988618379;   // semicircles
    const double az = e.azimuth / 1000.0;                  // rad
    return RM_SV_Klobuchar(UD_UP_data.lat / pi, UD_UP_data.lon / pi, el, az, sv_data.stamp.tow_ms, parameters);
}

// Finds where the signal crosses the ionosphere, its geomagnetic latitude and local time, then
// models the delay as a half cosine over a constant night level.
double RM_SV_Klobuchar(double lat, double lon, double el, double az, uint32_t tow_ms, const SDB_IONO* parameters) {
    const double pi = 3.1415926535898;
    const double psi = 0.0137 / (el + 0.11) - 0.022;
    double phi_i = lat + psi * std::cos(az);
    if (phi_i > 0.416)
        phi_i = 0.416;
    else if (phi_i < -0.416)
        phi_i = -0.416;
    const double lam_i = lon + psi * std::sin(az) / std::cos(phi_i * pi);
    const double phi_m = phi_i + 0.064 * std::cos((lam_i - 1.617) * pi);
    // Local time of day at the pierce point: the time of week is taken
    // within its day first, so that every day of the week is in range.
    double t = 43200.0 * lam_i + (double)((tow_ms / 1000u) % 86400u);
    // One correction is enough: a longitude within about one semicircle shifts the time by about
    // 43200 s at most.
    if (t >= 86400.0)
        t -= 86400.0;
    else if (t < 0.0)
        t += 86400.0;
    const double* al = parameters->alpha;
    const double* be = parameters->beta;
    double amp = al[0] + phi_m * (al[1] + phi_m * (al[2] + phi_m * al[3]));
    if (amp < 0.0)
        amp = 0.0;
    double per = be[0] + phi_m * (be[1] + phi_m * (be[2] + phi_m * be[3]));
    if (per < 72000.0)
        per = 72000.0;
    const double x = 6.2831853071796 * (t - 50400.0) / per;
    // Slant factor for the longer path at low elevation: about 1.0004 at the zenith (el = 0.5) and
    // 3.38 at the horizon.
    const double f = 1.0 + 16.0 * std::pow(0.53 - el, 3.0);
    // The cosine, written as a series, peaks at 50400 s, 14:00 local time. Beyond a quarter period
    // from it only the 5 ns night level remains.
    if (std::fabs(x) < 1.57)
        return f * (5e-9 + amp * (1.0 - x * x / 2.0 + x * x * x * x / 24.0));
    return f * 5e-9;
}

// The 0.0121 keeps the result finite at the horizon: about 204 m at elevation 0 and 2.44 m
// overhead. Elevation must not be negative, as the divisor reaches zero just below the horizon.
double SV_SatTropo(double elevation) { return 2.47 / (std::sin(elevation) + 0.0121); }
